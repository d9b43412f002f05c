// What the targets that drive a started measurement core share: the core itself, one per
// process over a home of its own, and the pieces that plant rows of any kind behind its back
// through a SQLite connection of the target's own.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMScheduler.h"
#include "analytics/messages/APMServices.h"
#include "fuzz/analytics_fuzz_home.h"
#include "fuzz/fuzz_input.h"
#include "platform/value.h"

namespace fuzz {

// The app every started core measures.
constexpr const char* kCoreAppID = "1:123:ios:abc";

struct StartedCore {
  std::shared_ptr<APMPersistedConfig> persisted;
  std::shared_ptr<APMMeasurement> measurement;
  std::string databasePath;
};

// Made over a temporary database with no network, and started on its worker queue, as the
// first start of an app does.
inline std::shared_ptr<APMMeasurement>
startedMeasurementCore(const std::shared_ptr<APMPersistedConfig>& persisted,
                       const std::string& appID) {
  auto scheduler = std::make_shared<APMScheduler>(APMMeasurement::kWorkerQueueLabel);
  auto alarm =
      APMAlarm::initWithDispatchQueue(scheduler->workerQueue(), APMMeasurement::kAlarmName);
  auto measurement = APMMeasurement::initWithDatabaseName(
      APMMeasurement::kDatabaseName, persisted, nullptr, std::move(scheduler), std::move(alarm),
      appID, true, false, std::nullopt, nullptr);
  fuzzCheck(measurement != nullptr, "the core is made");
  bool started = false;
  measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID(
      "fuzz", [&] { started = measurement->startMeasurementOnWorkerQueue(); });
  fuzzCheck(started && measurement->database(), "the core starts with its database");
  return measurement;
}

// Made once, on first use, in a home named after `prefix`, with a silent monitor.
inline StartedCore* startCore(const std::string& prefix, const std::string& appID) {
  isolateHome(prefix);
  APMMeasurement::monitor();
  APMServicesSetMonitor(std::make_shared<SilentMonitor>());
  auto* made = new StartedCore;
  made->persisted = APMPersistedConfig::initWithSuiteName("com.rerora.viz.measurement.fuzz");
  fuzzCheck(made->persisted != nullptr, "the persisted configuration opens");
  made->measurement = startedMeasurementCore(made->persisted, appID);
  made->databasePath = made->measurement->database()->sqliteStore()->databasePath();
  return made;
}

// Mostly one of the names the core knows, so that the state meets the code that reads it.
template <std::size_t N> std::string nameFrom(FuzzInput& input, const char* const (&names)[N]) {
  const std::uint8_t choice = input.byte();
  if (choice < 224) return names[choice % N];
  return input.shortText();
}

inline void bindColumn(sqlite3_stmt* statement, int index, const platform::Value& value) {
  if (value.type() == platform::Value::Type::Int) {
    sqlite3_bind_int64(statement, index, *value.asInt());
  } else if (value.type() == platform::Value::Type::Double) {
    sqlite3_bind_double(statement, index, value.doubleValue());
  } else if (const std::string* text = value.asString()) {
    sqlite3_bind_text(statement, index, text->data(), static_cast<int>(text->size()),
                      SQLITE_TRANSIENT);
  } else if (const platform::Data* data = value.asData()) {
    sqlite3_bind_blob(statement, index, data->bytes(), static_cast<int>(data->length()),
                      SQLITE_TRANSIENT);
  } else {
    sqlite3_bind_null(statement, index);
  }
}

// A connection of the target's own to the core's database, writing behind the core's back as
// another program or a damaged disk would: one transaction that starts by emptying the tables
// and commits when the writer goes.
class BehindTheCore {
 public:
  BehindTheCore(const std::string& path, std::initializer_list<const char*> tables) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      sqlite3_close(db_);
      db_ = nullptr;
      return;
    }
    std::string sql = "BEGIN;";
    for (const char* table : tables) sql += std::string(" DELETE FROM ") + table + ";";
    sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  ~BehindTheCore() {
    if (db_ == nullptr) return;
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  BehindTheCore(const BehindTheCore&) = delete;
  BehindTheCore& operator=(const BehindTheCore&) = delete;

  // Null when the file did not open.
  sqlite3* connection() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

// Runs one statement with the values bound in order; a row the table refuses is no matter.
inline void executeBound(sqlite3* db, const char* sql,
                         std::initializer_list<platform::Value> values) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    return;
  }
  int index = 1;
  for (const platform::Value& value : values) bindColumn(statement, index++, value);
  sqlite3_step(statement);
  sqlite3_finalize(statement);
}

}  // namespace fuzz
