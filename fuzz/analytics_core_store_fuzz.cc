// Drives the measurement core over stored state as a damaged disk hands it back. The input
// is the state first: the daily counts of the "app_metadata" row, then rows of
// "user_attributes", "events" (the event aggregates) and "raw_events_metadata" whose columns
// are of any kind, and the persisted default event parameters, first-open count, feature
// rollouts and session number as values of any shape; then a run of operations on the
// worker queue: user property writes and removals, default event parameters of any shape and
// events logged through the whole pipeline. Nothing may crash or hang; defaults written by
// the core hold only valid names with strings and numbers, within the configured limit; an
// event's own parameters win over the defaults; a property the core says it stored reads
// back with its value.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMScheduler.h"
#include "analytics/messages/APMServices.h"
#include "fuzz/analytics_fuzz_core.h"
#include "fuzz/fuzz_input.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/value.h"

namespace {

using fuzz::fuzzCheck;

constexpr int kMaxRowsPerTable = 6;
constexpr int kMaxStoreOperations = 12;
constexpr int kMaxValueEntries = 8;
constexpr int kMaxValueDepth = 2;

constexpr const char* kStoredPropertyNames[] = {"_id",  "_lair", "_npa", "_fot",  "_fi",
                                                "_sid", "_sno",  "_se",  "colour"};
constexpr const char* kStoredOrigins[] = {"app", "auto", "am", "fa"};
constexpr const char* kStoredEventNames[] = {"_f",  "_s",   "_e",  "_err",     "_ssr",
                                             "_ae", "_iap", "_vs", "purchase", "file_renamed"};
constexpr const char* kStoredParameterNames[] = {
    "a", "b", "value", "currency", "_ffr", "_et", "extend_session", "_did", "items", "_o"};

using fuzz::anyColumnValue;
using fuzz::nameFrom;

// One started core for the process; each input replaces the stored state it works on.
fuzz::StartedCore& storeCore() {
  static fuzz::StartedCore* const shared = fuzz::startCore("vilmo-fuzz-core", fuzz::kCoreAppID);
  return *shared;
}

// Values as stored parameters hold them, keyed by the names the core reads.
const fuzz::ValueShape kStoredValues{
    .maxEntries = kMaxValueEntries, .nulls = true, .key = [](fuzz::FuzzInput& input) {
      return nameFrom(input, kStoredParameterNames);
    }};

platform::Value anyStoredValue(fuzz::FuzzInput& input, int depth) {
  return fuzz::anyValue(input, depth, kStoredValues);
}

platform::Dictionary anyDictionary(fuzz::FuzzInput& input) {
  platform::Dictionary dictionary;
  const int count = input.byte() % (kMaxValueEntries + 1);
  for (int i = 0; i < count; ++i) {
    std::string key = nameFrom(input, kStoredParameterNames);
    dictionary.set(std::move(key), anyStoredValue(input, kMaxValueDepth - 1));
  }
  return dictionary;
}

// The state of the tables the core reads, written behind its back through a connection of
// our own, as another program or a damaged disk would leave it.
void plantStoreRows(fuzz::FuzzInput& input, const std::string& path) {
  const fuzz::BehindTheCore writer(
      path, {"user_attributes", "events", "raw_events", "raw_events_metadata", "subscriptions"});
  sqlite3* db = writer.connection();
  if (db == nullptr) return;
  if (input.byte() % 2 == 1) {
    // Today's index mostly, so that the counts are not simply reset.
    const auto today =
        static_cast<std::int64_t>(platform::Clock::current().now().timeIntervalSince1970() / 86400);
    const platform::Value day = input.byte() < 192 ? platform::Value(today) : anyColumnValue(input);
    fuzz::executeBound(db,
                       "UPDATE app_metadata SET day = ?, daily_conversions_count = ?, "
                       "daily_events_count = ?, daily_public_events_count = ?, "
                       "daily_error_events_count = ?, daily_real_time_conversion_events_count = ?, "
                       "daily_real_time_dcu_events_count = ?",
                       {day, anyColumnValue(input), anyColumnValue(input), anyColumnValue(input),
                        anyColumnValue(input), anyColumnValue(input), anyColumnValue(input)});
  }
  for (int rows = input.byte() % (kMaxRowsPerTable + 1); rows > 0; --rows) {
    const platform::Value name = input.byte() < 224
                                     ? platform::Value(nameFrom(input, kStoredPropertyNames))
                                     : anyColumnValue(input);
    fuzz::executeBound(
        db,
        "INSERT OR REPLACE INTO user_attributes (name, set_timestamp, value, origin) "
        "VALUES (?, ?, ?, ?)",
        {name, anyColumnValue(input), anyColumnValue(input),
         input.byte() < 192 ? platform::Value(nameFrom(input, kStoredOrigins))
                            : anyColumnValue(input)});
  }
  for (int rows = input.byte() % (kMaxRowsPerTable + 1); rows > 0; --rows) {
    const platform::Value name = input.byte() < 224
                                     ? platform::Value(nameFrom(input, kStoredEventNames))
                                     : anyColumnValue(input);
    fuzz::executeBound(db,
                       "INSERT OR REPLACE INTO events (name, lifetime_count, current_bundle_count, "
                       "last_fire_timestamp, current_session_count) VALUES (?, ?, ?, ?, ?)",
                       {name, anyColumnValue(input), anyColumnValue(input), anyColumnValue(input),
                        anyColumnValue(input)});
  }
  for (int rows = input.byte() % (kMaxRowsPerTable + 1); rows > 0; --rows) {
    const platform::Data metadata =
        platform::Data::fromString(input.text(static_cast<std::size_t>(input.integer(2))));
    fuzz::executeBound(
        db,
        "INSERT OR REPLACE INTO raw_events_metadata (metadata_fingerprint, metadata) "
        "VALUES (?, ?)",
        {anyColumnValue(input), platform::Value(metadata)});
  }
}

void plantPersisted(fuzz::FuzzInput& input, APMPersistedConfig& persisted) {
  if (input.byte() % 4 != 0)
    persisted.setDefaultEventParameters(anyDictionary(input));
  else
    persisted.setDefaultEventParameters(std::nullopt);
  persisted.setNumber(anyStoredValue(input, 0), "/rerora/measurement/previous_first_open_count");
  persisted.setNumber(anyStoredValue(input, 0), "/rerora/measurement/ziruzada_feature_rollouts");
  persisted.setNumber(anyStoredValue(input, 0), "/rerora/measurement/session_number");
}

void checkDefaults(APMMeasurement& measurement, APMPersistedConfig& persisted) {
  const auto stored = persisted.defaultEventParameters();
  fuzzCheck(stored.has_value(), "written defaults are stored");
  const auto limit =
      static_cast<std::size_t>(measurement.remoteConfigInstance()->maxPublicEventParams());
  fuzzCheck(stored->size() <= limit, "written defaults keep within the limit");
  for (const auto& [name, value] : *stored) {
    fuzzCheck(value.isNumber() || value.isString(), "a written default is a string or a number");
    fuzzCheck(APMDataTypeValidator::isValidPublicEventParameterName(platform::Value(name)),
              "a written default has a valid name");
  }
}

void setProperty(fuzz::FuzzInput& input, APMMeasurement& measurement) {
  const std::string origin = nameFrom(input, kStoredOrigins);
  const std::string name = nameFrom(input, kStoredPropertyNames);
  const platform::Value value =
      input.byte() % 2 == 1
          ? platform::Value(APMValue::initWithString(platform::Value(input.shortText())))
          : platform::Value(APMValue::initWithInt64(static_cast<std::int64_t>(input.integer(8))));
  const auto attribute = APMUserAttribute::initWithOrigin(
      origin, name, value, platform::Clock::current().now().timeIntervalSince1970());
  if (!attribute) return;
  if (!measurement.setUserPropertyInDatabaseOnWorkerQueue(attribute)) return;
  const auto stored = measurement.database()->userAttributeWithName(name, nullptr);
  fuzzCheck(stored && stored->value() &&
                stored->value()->value().description() == attribute->value()->value().description(),
            "a property the core stored reads back with its value");
}

void logEvent(fuzz::FuzzInput& input, APMMeasurement& measurement) {
  const std::string origin = nameFrom(input, kStoredOrigins);
  const std::string name = nameFrom(input, kStoredEventNames);
  const bool isPublic = !name.empty() && name[0] != '_';
  const platform::Dictionary parameters = anyDictionary(input);

  const platform::Dictionary merged =
      measurement.parametersWithAddedDefaultEventParameters(parameters);
  // Compared as text: a NaN is not equal to itself.
  for (const auto& [key, value] : parameters) {
    fuzzCheck(merged.contains(key) && merged[key].description() == value.description(),
              "an event's own parameters win over the defaults");
  }
  measurement.logEventOnWorkerQueueWithOrigin(
      origin, isPublic, name, parameters, platform::Clock::current().now().timeIntervalSince1970(),
      true, false, false, nullptr, {});
}

void operate(fuzz::FuzzInput& input, fuzz::StartedCore& state) {
  APMMeasurement& measurement = *state.measurement;
  switch (input.byte() % 5) {
  case 0:
    setProperty(input, measurement);
    break;
  case 1: {
    const std::string name = nameFrom(input, kStoredPropertyNames);
    const auto attribute = APMUserAttribute::initWithOrigin(
        nameFrom(input, kStoredOrigins), name, platform::Value(APMValue::initWithInt64(0)), 0);
    if (attribute) measurement.removeUserAttributeOnWorkerQueue(attribute);
    break;
  }
  case 2: {
    const std::optional<platform::Dictionary> given =
        input.byte() % 8 == 0 ? std::nullopt : std::optional(anyDictionary(input));
    measurement.handleSetDefaultEventParametersOnWorkerQueue(given);
    if (measurement.isEnabled()) checkDefaults(measurement, *state.persisted);
    break;
  }
  default:
    logEvent(input, measurement);
    break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartedCore& state = storeCore();
  fuzz::FuzzInput input(data, size);
  state.measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [&] {
    plantStoreRows(input, state.databasePath);
    plantPersisted(input, *state.persisted);
    for (int operations = input.byte() % (kMaxStoreOperations + 1); operations > 0; --operations) {
      operate(input, state);
    }
  });
  return 0;
}
