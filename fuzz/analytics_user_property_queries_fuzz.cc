// Drives the measurement core's user-property queries over `user_attributes` rows of any shape,
// as a damaged disk hands them back: names, values, origins and times of any kind, blobs
// included. Then every read of them: all properties with and without the internal ones, one
// property by name, the session identifier, whether a user identifier is stored and the
// advertising-identifier reset marker. Nothing may crash or hang; every query is answered;
// answers carry only named strings and numbers, never more than the table holds; a session
// identifier comes with no error and an error with no identifier.
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMScheduler.h"
#include "fuzz/analytics_fuzz_core.h"
#include "fuzz/fuzz_input.h"
#include "platform/dispatch.h"
#include "platform/value.h"

namespace {

using fuzz::fuzzCheck;

constexpr int kMaxPropertyRows = 8;
constexpr int kMaxQueries = 6;
// The most rows the store reads back for one query.
constexpr std::size_t kTableLimit = 1000;
// A query that is not answered by then has hung.
constexpr double kAnswerSeconds = 30;

constexpr const char* kQueriedPropertyNames[] = {"_id",  "_lair",  "_sid",  "_npa", "_fot",
                                                 "_sno", "colour", "level", "ratio"};
constexpr const char* kQueriedOrigins[] = {"app", "auto", "am", ""};

fuzz::StartedCore& queriedCore() {
  static fuzz::StartedCore* const shared =
      fuzz::startCore("vilmo-fuzz-user-property-queries", fuzz::kCoreAppID);
  return *shared;
}

void plantPropertyRows(fuzz::FuzzInput& input, const std::string& path) {
  const fuzz::BehindTheCore writer(path, {"user_attributes"});
  sqlite3* db = writer.connection();
  if (db == nullptr) return;
  for (int rows = input.byte() % (kMaxPropertyRows + 1); rows > 0; --rows) {
    const platform::Value name = input.byte() < 208
                                     ? platform::Value(fuzz::nameFrom(input, kQueriedPropertyNames))
                                     : fuzz::anyColumnValue(input);
    const platform::Value origin = input.byte() < 192
                                       ? platform::Value(fuzz::nameFrom(input, kQueriedOrigins))
                                       : fuzz::anyColumnValue(input);
    fuzz::executeBound(db,
                       "INSERT OR REPLACE INTO user_attributes (name, set_timestamp, value, "
                       "origin) VALUES (?, ?, ?, ?)",
                       {name, fuzz::anyColumnValue(input), fuzz::anyColumnValue(input), origin});
  }
}

void queryAll(APMMeasurement& measurement, bool includeInternal) {
  platform::Semaphore answered;
  platform::Dictionary answer;
  measurement.userPropertiesIncludingInternal(includeInternal,
                                              [&](const platform::Dictionary& properties) {
                                                answer = properties;
                                                answered.signal();
                                              });
  fuzzCheck(answered.wait(kAnswerSeconds), "the properties query is answered");
  fuzzCheck(answer.size() <= kTableLimit, "no more properties than the table holds");
  for (const auto& [name, value] : answer) {
    fuzzCheck(!name.empty(), "an answered property has a name");
    fuzzCheck(value.isString() || value.isNumber(), "an answered property is a string or number");
    fuzzCheck(includeInternal || name[0] != '_', "a public answer holds no internal property");
  }
}

void queryOne(APMMeasurement& measurement, const std::string& name) {
  platform::Semaphore answered;
  std::shared_ptr<const APMUserAttribute> answer;
  measurement.userAttributeWithName(name, [&](std::shared_ptr<const APMUserAttribute> found) {
    answer = std::move(found);
    answered.signal();
  });
  fuzzCheck(answered.wait(kAnswerSeconds), "the property query is answered");
  fuzzCheck(!answer || (answer->name() == name && answer->value()),
            "a found property is the one asked for, with a value");
}

void querySessionID(APMMeasurement& measurement) {
  platform::Semaphore answered;
  std::int64_t sessionID = -1;
  platform::ErrorPtr error;
  measurement.sessionIDWithCompletion([&](std::int64_t id, platform::ErrorPtr failure) {
    sessionID = id;
    error = std::move(failure);
    answered.signal();
  });
  fuzzCheck(answered.wait(kAnswerSeconds), "the session query is answered");
  fuzzCheck(!error || (sessionID == 0 && error->code() == 13),
            "a session error has code 13 and no identifier");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::StartedCore& state = queriedCore();
  APMMeasurement& measurement = *state.measurement;
  fuzz::FuzzInput input(data, size);
  measurement.scheduler()->dispatchSyncOnWorkerQueueBlockID(
      "fuzz", [&] { plantPropertyRows(input, state.databasePath); });
  for (int queries = 1 + input.byte() % kMaxQueries; queries > 0; --queries) {
    switch (input.byte() % 5) {
    case 0:
      queryAll(measurement, input.byte() % 2 == 1);
      break;
    case 1:
      queryOne(measurement, fuzz::nameFrom(input, kQueriedPropertyNames));
      break;
    case 2:
      querySessionID(measurement);
      break;
    default:
      measurement.scheduler()->dispatchSyncOnWorkerQueueBlockID("fuzz", [&] {
        const bool hadUserID = measurement.hasUserPropertyUserIDOnWorkerQueue();
        measurement.setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
        // The marker is only ever added beside a stored user identifier.
        if (!hadUserID) {
          fuzzCheck(measurement.hasUserPropertyUserIDOnWorkerQueue() == hadUserID,
                    "looking at the marker stores no user identifier");
        }
      });
      break;
    }
  }
  return 0;
}
