// The raw events a core has stored, read back in order, their parameters as plain values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/model/APMRawEventData.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "platform/value.h"

namespace analytics_test {

// One raw event as stored, its parameters as integers or texts.
struct Stored {
  // Event name as stored, taken from the rebuilt raw event.
  std::string name;
  // Keyed by parameter name; typed wrappers are already unwrapped to their plain value by
  // storedEvents.
  std::map<std::string, platform::Value> parameters;

  // Returns nullopt when the parameter is absent; otherwise it returns whatever integerValue()
  // gives for the stored value, which is not checked here.
  std::optional<std::int64_t> integer(const std::string& parameter) const {
    const auto found = parameters.find(parameter);
    if (found == parameters.end()) return std::nullopt;
    return found->second.integerValue();
  }
};

inline std::vector<Stored> storedEvents(const std::shared_ptr<APMMeasurement>& core) {
  std::vector<Stored> result;
  // sync runs the read on the core's worker queue and waits, so it comes after work already queued
  // there and result is complete on return. An ASSERT_TRUE failing inside the lambda returns only
  // from the lambda, leaving result with the events collected so far.
  core->workerQueue()->sync([&] {
    const auto database = core->database();
    ASSERT_TRUE(database);
    platform::ErrorPtr error;
    // rowid is selected by name because SQLite's * does not include it; ordering by it gives the
    // events in stored order.
    const auto records = database->sqliteStore()->recordsForQuery(
        "SELECT rowid, * FROM raw_events ORDER BY rowid", {}, &error);
    ASSERT_TRUE(records) << (error ? error->description() : "");
    for (const platform::Dictionary& record : *records) {
      const auto data = database->rawEventDataFromDictionary(&record, &error);
      ASSERT_TRUE(data && data->rawEvent());
      Stored stored{data->rawEvent()->name(), {}};
      for (const auto& [name, value] : data->rawEvent()->parameters()) {
        // Parameters that are typed APMValue wrappers become their plain value; any other value is
        // kept as stored.
        const auto typed = APMValueOf(value);
        stored.parameters[name] = typed ? typed->value() : value;
      }
      result.push_back(std::move(stored));
    }
  });
  return result;
}

}  // namespace analytics_test
