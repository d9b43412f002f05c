// The analytics database's own layer: the thirteen-table schema and its upgrades of older
// files, initialisation with its recovery from a file that cannot be validated, the one
// metadata row, transactions and the generic typed-row operations with their caps.

#include "analytics/data/database/APMDatabaseCore.h"

#include <sqlite3.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/database/APMAppMetadata.h"
#include "analytics/data/tests/sqlite_test_support.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

class TestDatabase final : public APMDatabaseCore {
 public:
  TestDatabase() = default;
};

// Runs statements on a file outside the store, as an older release would have written it.
void runSQL(const std::string& path, const std::string& sql) {
  // Works through a raw sqlite3 handle that is closed before the store opens the file, so the
  // store meets the file exactly as written. A failed ASSERT here returns only from this helper.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  EXPECT_TRUE(analytics_test::executedSQL(db, sql));
  sqlite3_close(db);
}

class APMDatabaseCoreTest : public testing_support::TemporaryHomeTest {
 protected:
  std::string path() const { return (home_.path() / "measurement.sql").string(); }

  // Each call makes a new database object on the same path. On failure it returns nullptr and
  // leaves the cause in *error when error is given.
  std::unique_ptr<TestDatabase> open(ErrorPtr* error = nullptr) {
    auto database = std::make_unique<TestDatabase>();
    if (!database->initializeDatabaseResourcesWithContext("Init", path(), error)) return nullptr;
    return database;
  }

  // A failed query yields an empty vector, so here a broken query and an empty table look alike.
  std::vector<Dictionary> rows(TestDatabase& database, const std::string& query) {
    return database.sqliteStore()
        ->recordsForQuery(query, {}, nullptr)
        .value_or(std::vector<Dictionary>{});
  }

  // Fills exactly the four NOT NULL columns of events; the remaining columns are left NULL.
  static Dictionary eventRow(const std::string& name, std::int64_t count) {
    return Dictionary{{"name", name},
                      {"lifetime_count", count},
                      {"current_bundle_count", count},
                      {"last_fire_timestamp", 1.5}};
  }

  ScopedMonitor monitor_;
};

// Expected columns of every table: name and declared type text, in table order, elementary
// columns first, then the add-on columns; raw_events' timestamp as modified.
struct ExpectedTable {
  // compositeKey lists, in key order, the columns of a PRIMARY KEY declared over several columns;
  // it is empty when a column's own declaration carries the key.
  const char* name;
  std::vector<std::pair<std::string, std::string>> columns;
  std::vector<std::string> compositeKey;
};

const std::vector<ExpectedTable>& expectedSchema() {
  // Thirteen tables. raw_events.timestamp is REAL here, although older files declared it INTEGER.
  static const std::vector<ExpectedTable> kTables = {
      {"app_metadata",
       {{"last_bundle_index", "INTEGER NOT NULL"},
        {"last_bundle_end_timestamp", "REAL NOT NULL"},
        {"last_bundle_start_timestamp", "REAL"},
        {"day", "INTEGER"},
        {"daily_conversions_count", "INTEGER"},
        {"daily_events_count", "INTEGER"},
        {"daily_public_events_count", "INTEGER"},
        {"daily_error_events_count", "INTEGER"},
        {"remote_config_data", "BLOB"},
        {"remote_config_timestamp", "REAL"},
        {"daily_real_time_conversion_events_count", "INTEGER"},
        {"daily_real_time_dcu_events_count", "INTEGER"}},
       {}},
      {"raw_events_metadata",
       {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
       {}},
      {"raw_events",
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "REAL NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"is_realtime", "INTEGER"}},
       {}},
      {"events",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"},
        {"last_bundled_timestamp", "REAL"},
        {"last_sampled_complex_event_id", "INTEGER"},
        {"last_sampling_rate", "INTEGER"},
        {"last_exempt_from_sampling", "INTEGER"},
        {"last_bundled_day", "INTEGER"},
        {"current_session_count", "INTEGER"}},
       {}},
      {"user_attributes",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"set_timestamp", "REAL NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"origin", "TEXT"}},
       {}},
      {"queue",
       {{"data", "BLOB NOT NULL"},
        {"bundle_end_timestamp", "REAL NOT NULL"},
        {"is_realtime", "INTEGER"},
        {"retry_count", "INTEGER"}},
       {}},
      {"event_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"session_scoped", "INTEGER"}},
       {"audience_id", "filter_id"}},
      {"property_filters",
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {"session_scoped", "INTEGER"}},
       {"audience_id", "filter_id"}},
      {"audience_filter_values",
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"current_results", "BLOB"},
        {"previous_results", "BLOB"}},
       {}},
      {"purchase_transactions", {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}},
      {"subscriptions", {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}},
      {"conditional_properties",
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"origin", "TEXT NOT NULL"},
        {"value", "BLOB NOT NULL"},
        {"creation_timestamp", "REAL NOT NULL"},
        {"active", "INTEGER NOT NULL"},
        {"trigger_timeout", "REAL NOT NULL"},
        {"triggered_timestamp", "REAL NOT NULL"},
        {"time_to_live", "REAL NOT NULL"},
        {"trigger_event_name", "TEXT"},
        {"timed_out_event", "BLOB"},
        {"triggered_event", "BLOB"},
        {"expired_event", "BLOB"}},
       {}},
      {"main_event_params",
       {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"children_to_process", "INTEGER NOT NULL"},
        {"main_event", "BLOB NOT NULL"}},
       {}},
  };
  return kTables;
}

// Every column of the table in order, with its declared type word, NOT NULL and key position.
void expectTableMatches(APMDatabaseCore& database, const ExpectedTable& table) {
  SCOPED_TRACE(table.name);
  const auto info =
      database.sqliteStore()
          ->recordsForQuery(std::string("SELECT * FROM pragma_table_info('") + table.name + "')",
                            {}, nullptr)
          .value_or(std::vector<Dictionary>{});
  ASSERT_EQ(info.size(), table.columns.size());
  for (std::size_t i = 0; i < info.size(); ++i) {
    const auto& [name, declaration] = table.columns[i];
    SCOPED_TRACE(name);
    EXPECT_EQ(*info[i]["name"].asString(), name);
    // The declared type is the first word of the declaration: "INTEGER NOT NULL PRIMARY KEY" gives
    // "INTEGER". A one-word declaration such as "BLOB" has no space, so find returns npos and
    // substr keeps the whole string.
    EXPECT_EQ(*info[i]["type"].asString(), declaration.substr(0, declaration.find(' ')));
    EXPECT_EQ(info[i]["notnull"].integerValue() != 0,
              declaration.find("NOT NULL") != std::string::npos);
    // pk is 1 for a single-column key. For a composite key it is the position in compositeKey plus
    // one, so filter_id in event_filters expects 2. Columns outside the key expect 0.
    std::int64_t keyPosition = declaration.find("PRIMARY KEY") != std::string::npos ? 1 : 0;
    for (std::size_t k = 0; k < table.compositeKey.size(); ++k) {
      if (table.compositeKey[k] == name) keyPosition = static_cast<std::int64_t>(k) + 1;
    }
    EXPECT_EQ(info[i]["pk"].integerValue(), keyPosition);
  }
}

TEST_F(APMDatabaseCoreTest, CreatesTheThirteenTablesWithExactlyTheirColumns) {
  auto database = open();
  ASSERT_TRUE(database);

  // sqlite_master sorted by name and the expected names sorted by std::sort agree, because
  // SQLite's default binary collation compares these ASCII names byte by byte, as std::string
  // does.
  std::vector<std::string> tables;
  for (const Dictionary& row :
       rows(*database, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
    tables.push_back(*row["name"].asString());
  }
  std::vector<std::string> expectedNames;
  for (const ExpectedTable& table : expectedSchema()) expectedNames.push_back(table.name);
  std::sort(expectedNames.begin(), expectedNames.end());
  EXPECT_EQ(tables, expectedNames);

  for (const ExpectedTable& table : expectedSchema()) expectTableMatches(*database, table);
}

TEST_F(APMDatabaseCoreTest, CreatesTheMetadataRowOnceAndLeavesAnExistingOneAlone) {
  {
    // The first opening creates rowid 1 with zero values. The block then ends, closing the store
    // before the second opening looks at the row.
    auto database = open();
    ASSERT_TRUE(database);
    const auto row = rows(*database, "SELECT rowid, * FROM app_metadata");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0]["rowid"].integerValue(), 1);
    EXPECT_EQ(row[0]["last_bundle_index"], Value(0));
    EXPECT_EQ(row[0]["last_bundle_start_timestamp"], Value(0.0));
    EXPECT_EQ(row[0]["last_bundle_end_timestamp"], Value(0.0));
    ErrorPtr error;
    ASSERT_TRUE(database->updateDataType(
        Dictionary{{"last_bundle_index", 7}, {"last_bundle_end_timestamp", 12.5}}, "app_metadata",
        "rowid", Value("1"), &error));
  }
  // Reopening keeps 7 and 12.5 and adds no second row, so an existing metadata row is left as it
  // is.
  auto database = open();
  ASSERT_TRUE(database);
  const auto row = rows(*database, "SELECT rowid, * FROM app_metadata");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0]["rowid"].integerValue(), 1);
  EXPECT_EQ(row[0]["last_bundle_index"], Value(7));
  EXPECT_EQ(row[0]["last_bundle_end_timestamp"], Value(12.5));
}

TEST_F(APMDatabaseCoreTest, UpgradesAFileWrittenBeforeTheAddOnColumnsKeepingItsRows) {
  // The file has the older shape: raw_events.timestamp is INTEGER, the add-on columns are missing,
  // and several tables are missing altogether.
  runSQL(path(),
         "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, "
         "last_bundle_end_timestamp REAL NOT NULL);"
         "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) "
         "VALUES (1, 41, 99.5);"
         "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
         "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL);"
         "INSERT INTO raw_events VALUES ('_e', 1700000000, -5, x'0102');"
         "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, lifetime_count INTEGER NOT NULL, "
         "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL);"
         "INSERT INTO events VALUES ('_s', 3, 2, 4.0);"
         "CREATE TABLE user_attributes (name TEXT NOT NULL PRIMARY KEY, "
         "set_timestamp REAL NOT NULL, value BLOB NOT NULL);"
         "CREATE TABLE queue (data BLOB NOT NULL, bundle_end_timestamp REAL NOT NULL);"
         "CREATE TABLE event_filters (audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, "
         "event_name TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY (audience_id, filter_id));"
         "CREATE TABLE property_filters (audience_id INTEGER NOT NULL, "
         "filter_id INTEGER NOT NULL, property_name TEXT NOT NULL, data BLOB NOT NULL, "
         "PRIMARY KEY (audience_id, filter_id));");

  auto database = open();
  ASSERT_TRUE(database);
  // After the upgrade every table, the missing ones included, matches the current schema column
  // for column.
  for (const ExpectedTable& table : expectedSchema()) expectTableMatches(*database, table);

  const auto rawEvents = rows(*database, "SELECT * FROM raw_events");
  ASSERT_EQ(rawEvents.size(), 1u);
  EXPECT_EQ(rawEvents[0]["name"], Value("_e"));
  // The integer stored under the old declaration now reads back as a double, 1700000000.0.
  EXPECT_EQ(rawEvents[0]["timestamp"], Value(1700000000.0));
  EXPECT_TRUE(rawEvents[0]["timestamp"].asDouble());
  EXPECT_EQ(rawEvents[0]["metadata_fingerprint"], Value(-5));
  EXPECT_TRUE(rawEvents[0]["is_realtime"].isNull());

  // The existing metadata row stays as it was; its new columns read null.
  const auto metadata = rows(*database, "SELECT rowid, * FROM app_metadata");
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0]["last_bundle_index"], Value(41));
  // A new file gets 0.0 in this column, but the upgraded row reads NULL: the upgrade adds columns
  // without rewriting existing rows.
  EXPECT_TRUE(metadata[0]["last_bundle_start_timestamp"].isNull());
  EXPECT_EQ(rows(*database, "SELECT * FROM events").size(), 1u);
}

// The files beside the database whose names say they were set aside.
std::vector<std::filesystem::path> setAsideFiles(const std::filesystem::path& folder) {
  // Only the file name is searched for ".damaged-"; the database and the other files in the folder
  // are ignored.
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
      files.push_back(entry.path());
    }
  }
  return files;
}

TEST_F(APMDatabaseCoreTest, SetsAsideAFileThatCannotBeValidatedSoTheSecondAttemptStartsAfresh) {
  // A table lacking required columns, the one it has declared as we write it: the opener
  // takes the file, and the table validation refuses it.
  runSQL(path(),
         "CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY); INSERT INTO events VALUES ('x');");

  ErrorPtr error;
  // The first opening fails and reports an error, yet it moves the file aside. The original path
  // is gone, and exactly one ".damaged-" file sits beside it.
  EXPECT_FALSE(open(&error));
  EXPECT_TRUE(error);
  EXPECT_TRUE(logged(*monitor_, 12047));
  EXPECT_TRUE(logged(*monitor_, 12002));
  EXPECT_FALSE(logged(*monitor_, 12003));
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(setAsideFiles(home_.path()).size(), 1u);

  // The second opening builds the full schema from nothing: 13 tables, an empty events table and
  // one metadata row.
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_EQ(rows(*database, "SELECT name FROM sqlite_master WHERE type = 'table'").size(), 13u);
  EXPECT_TRUE(rows(*database, "SELECT * FROM events").empty());
  EXPECT_EQ(rows(*database, "SELECT * FROM app_metadata").size(), 1u);
}

// Another process holds the file in an exclusive transaction at start, as a look with another
// program may: both of the engine's attempts fail, the first after a bounded wait and with one
// line naming the file and the cause, the second at once, and the next launch reads every row.
TEST_F(APMDatabaseCoreTest, AFileHeldByAnotherProcessAtStartKeepsEveryRow) {
  {
    // Fifty rows are written and the store is closed when the block ends, before another process
    // touches the file.
    auto database = open();
    ASSERT_TRUE(database);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(database->sqliteStore()->upsertRecord(eventRow("e" + std::to_string(i), i),
                                                        "events", nullptr));
    }
  }
  // The environment carries the store path to both child processes, which read it from
  // VILMO_TEST_STORE_PATH.
  const std::map<std::string, std::string> environment{{"VILMO_TEST_STORE_PATH", path()}};
  {
    // The holder is the store's own child case, in this program too.
    testing_support::RunningChild holder(
        "/proc/self/exe",
        {"--gtest_also_run_disabled_tests",
         "--gtest_filter=APMSqliteStoreChild.DISABLED_HoldsTheFileInAnExclusiveTransaction"},
        environment);
    // The holder runs a disabled test of this same executable, and the check proceeds only once it
    // has printed that it holds the file.
    ASSERT_TRUE(holder.waitForOutput("holding the file", 30)) << holder.output();
    ErrorPtr error;
    EXPECT_FALSE(open(&error));
    EXPECT_FALSE(open(&error));
    // Waiting for exit after the kill means the holder's lock is released before the next process
    // opens the file.
    holder.sendSignal(SIGKILL);
    holder.waitForExit(10);
  }
  // Across both failed openings, exactly one monitored line mentions the path, and it gives the
  // busy cause.
  EXPECT_EQ(analytics_test::contextsHolding(*monitor_, path()),
            std::vector<std::string>{"SQLite file " + path() +
                                     " is left as it is (busy: another process holds its "
                                     "lock)"});
  // A busy file is not set aside, unlike one that fails validation.
  EXPECT_TRUE(setAsideFiles(home_.path()).empty());
  const auto next = testing_support::runTestInChildProcess(
      "APMDatabaseCoreChild.DISABLED_ReadsEveryRow", environment);
  EXPECT_TRUE(next.passed()) << next.output;
}

TEST(APMDatabaseCoreChild, DISABLED_ReadsEveryRow) {
  // The DISABLED_ prefix keeps this out of ordinary runs; it runs when started by name with
  // VILMO_TEST_STORE_PATH set to the file the parent wrote.
  const char* path = std::getenv("VILMO_TEST_STORE_PATH");
  ASSERT_TRUE(path);
  TestDatabase database;
  ErrorPtr error;
  ASSERT_TRUE(database.initializeDatabaseResourcesWithContext("Init", path, &error))
      << error->description();
  EXPECT_EQ(database.sqliteStore()->rowCountForTableWithName("events", nullptr),
            std::optional<std::int64_t>(50));
}

TEST_F(APMDatabaseCoreTest, SchemaCodePlantedInTheFileIsSetAsideBeforeItCanRun) {
  // Each would run inside the opening: an endless trigger on the metadata row written at the
  // start, a CHECK the integrity check evaluates on every row, a trigger that writes a large
  // value on every open, a view standing in for a table.
  const std::string endless =
      "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c)";
  struct Case {
    const char* label;
    std::string sql;
  };
  // Every case edits a file the store itself wrote. Reopening must set the file aside, log 34023
  // and start again from the expected schema, rather than keep or run what was planted.
  const Case cases[] = {
      {"endless trigger", "DELETE FROM app_metadata; CREATE TRIGGER t BEFORE INSERT ON "
                          "app_metadata BEGIN SELECT " +
                              endless + "; END;"},
      {"check", "DROP TABLE events; CREATE TABLE events (name TEXT NOT NULL PRIMARY KEY, "
                "lifetime_count INTEGER NOT NULL CHECK (length(randomblob(1000)) > 0), "
                "current_bundle_count INTEGER NOT NULL, last_fire_timestamp REAL NOT NULL);"
                "INSERT INTO events VALUES ('e', 1, 1, 1.0);"},
      {"growing trigger", "DELETE FROM app_metadata; CREATE TRIGGER t AFTER INSERT ON "
                          "app_metadata BEGIN INSERT INTO queue (data, bundle_end_timestamp) "
                          "VALUES (randomblob(1000000), 0); END;"},
      {"view", "DROP TABLE queue; CREATE VIEW queue AS SELECT 1 AS data, " + endless +
                   " AS bundle_end_timestamp;"},
      // Indexes: one we never make, ours over another column, ours with a condition that runs
      // on every insert.
      {"index of another's making", "CREATE INDEX raw_events_name_index ON raw_events (name);"},
      {"our index over another column",
       "DROP INDEX raw_events_timestamp_index; "
       "CREATE INDEX raw_events_timestamp_index ON raw_events (name);"},
      {"our index with a condition",
       "DROP INDEX raw_events_is_realtime_index; CREATE INDEX raw_events_is_realtime_index ON "
       "raw_events (is_realtime) WHERE length(hex(zeroblob(1000000))) > 0;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Clearing the home removes the previous case's set-aside file, so the count of one below
    // belongs to this case.
    std::filesystem::remove_all(home_.path());
    std::filesystem::create_directories(home_.path());
    { ASSERT_TRUE(open()); }
    // The clean first opening ran in its own block, so the store had closed the file before this
    // SQL edits it.
    runSQL(path(), c.sql);

    auto database = open();
    ASSERT_TRUE(database);
    EXPECT_TRUE(logged(*monitor_, 34023));
    EXPECT_EQ(setAsideFiles(home_.path()).size(), 1u);
    EXPECT_EQ(rows(*database, "SELECT name FROM sqlite_master WHERE type = 'table'").size(), 13u);
    EXPECT_TRUE(rows(*database, "SELECT name FROM sqlite_master WHERE type IN ('trigger', "
                                "'view') OR sql LIKE '%CHECK%'")
                    .empty());
    // Automatic indexes behind primary keys have NULL sql, and NULL NOT LIKE gives NULL, so they
    // are not counted. Only indexes whose text does not have the form "CREATE INDEX ... ON
    // raw_events (...)" are counted.
    EXPECT_EQ(rows(*database, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql "
                              "NOT LIKE 'CREATE INDEX % ON raw_events (%)'")
                  .size(),
              0u);
    // queue must be an empty table again, not the view or the rows the trigger wrote.
    EXPECT_TRUE(rows(*database, "SELECT * FROM queue").empty());
    EXPECT_EQ(rows(*database, "SELECT * FROM app_metadata").size(), 1u);
  }
}

TEST_F(APMDatabaseCoreTest, AFileThisCodeWroteOrUpgradedReopensAsItIs) {
  // An older file that the first opening below upgrades; the second opening then meets a file this
  // code has already upgraded.
  runSQL(path(),
         "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, "
         "last_bundle_end_timestamp REAL NOT NULL);"
         "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
         "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL);"
         "INSERT INTO raw_events VALUES ('_e', 1700000000, -5, x'0102');"
         "CREATE TABLE event_filters (audience_id INTEGER NOT NULL, filter_id INTEGER NOT NULL, "
         "event_name TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY (audience_id, filter_id));");
  {
    auto database = open();
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->insertDataType(eventRow("_s", 1), "events", nullptr));
    // The snapshot of the aggregates, which a kill can leave in the file.
    ASSERT_TRUE(database->sqliteStore()->createEmptyTable("events_snapshot", "events", nullptr));
    ASSERT_TRUE(
        database->sqliteStore()->copyContentsFromTable("events", "events_snapshot", nullptr));
  }
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_FALSE(logged(*monitor_, 34023));
  EXPECT_TRUE(setAsideFiles(home_.path()).empty());
  EXPECT_EQ(rows(*database, "SELECT * FROM raw_events").size(), 1u);
  EXPECT_EQ(rows(*database, "SELECT * FROM events_snapshot").size(), 1u);
}

TEST_F(APMDatabaseCoreTest, AnOlderFileGetsTheRawEventIndexesAndReopensWithThem) {
  // Written before the indexes (and before is_realtime and the REAL timestamp).
  runSQL(path(), "CREATE TABLE raw_events (name TEXT NOT NULL, timestamp INTEGER NOT NULL, "
                 "metadata_fingerprint INTEGER NOT NULL, data BLOB NOT NULL);"
                 "INSERT INTO raw_events VALUES ('_e', 1700000000, -5, x'0102');"
                 "INSERT INTO raw_events VALUES ('_s', 1700000009, -5, x'0102');");
  const std::vector<std::string> indexes{
      "CREATE INDEX raw_events_is_realtime_index ON raw_events (is_realtime)",
      "CREATE INDEX raw_events_timestamp_index ON raw_events (timestamp)"};
  // sql NOT NULL leaves out automatic key indexes, so only explicitly created indexes are
  // compared, in name order.
  auto indexesIn = [&](TestDatabase& database) {
    std::vector<std::string> found;
    for (const Dictionary& row :
         rows(database, "SELECT sql FROM sqlite_master WHERE type = 'index' AND sql NOT NULL "
                        "ORDER BY name")) {
      found.push_back(*row["sql"].asString());
    }
    return found;
  };
  // Both openings must give exactly the two index statements. The second checks that indexes
  // already present are accepted as they are and not recreated.
  for (int opening = 1; opening <= 2; ++opening) {
    SCOPED_TRACE(opening);
    auto database = open();
    ASSERT_TRUE(database);
    EXPECT_FALSE(logged(*monitor_, 34023));
    EXPECT_TRUE(setAsideFiles(home_.path()).empty());
    EXPECT_EQ(indexesIn(*database), indexes);
    EXPECT_EQ(rows(*database, "SELECT * FROM raw_events").size(), 2u);
    // The latest time and the realtime question are answered from them.
    for (const char* query : {"SELECT MAX(timestamp) FROM raw_events",
                              "SELECT EXISTS (SELECT 1 FROM raw_events WHERE is_realtime = 1 "
                              "LIMIT 1)"}) {
      SCOPED_TRACE(query);
      std::string plan;
      sqlite3_stmt* statement = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(database->sqliteStore()->sqliteHandle(),
                                   (std::string("EXPLAIN QUERY PLAN ") + query).c_str(), -1,
                                   &statement, nullptr),
                SQLITE_OK);
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // Column 3 of EXPLAIN QUERY PLAN is the detail text. The steps are joined, and any step
        // using a covering index named raw_events_... passes.
        plan += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3));
        plan += "; ";
      }
      sqlite3_finalize(statement);
      EXPECT_NE(plan.find("USING COVERING INDEX raw_events_"), std::string::npos) << plan;
    }
  }
}

TEST_F(APMDatabaseCoreTest, AMetadataRowThatCannotBeReadOrWrittenFailsTheOpeningWithItsLines) {
  const std::string table =
      "CREATE TABLE app_metadata (last_bundle_index INTEGER NOT NULL, "
      "last_bundle_end_timestamp REAL NOT NULL);"
      "INSERT INTO app_metadata (rowid, last_bundle_index, last_bundle_end_timestamp) ";
  struct Case {
    const char* label;
    std::string sql;
    std::int64_t code;
    const char* message;
  };
  // The codes checked belong to the step that fails; lines with code 4000 are skipped.
  const Case cases[] = {
      // Row 1 holds what no metadata object can be made of.
      {"unreadable row", table + "VALUES (1, -1, 0);", 12005, "Failed to query app metadata"},
      // Row 1 is missing, and the one-row table is full with another.
      {"row 1 cannot be added", table + "VALUES (2, 0, 0);", 12006,
       "Unable to update the app metadata. Error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing the file gives each case only the table its SQL writes.
    std::filesystem::remove(path());
    runSQL(path(), c.sql);
    // Only lines logged after this point, by this opening, are checked.
    const std::size_t before = monitor_->lines().size();
    ErrorPtr error;
    EXPECT_FALSE(open(&error));
    EXPECT_TRUE(error);

    const auto lines = monitor_->lines();
    std::vector<std::pair<std::int64_t, std::int64_t>> codes;
    for (std::size_t i = before; i < lines.size(); ++i) {
      const auto& line = lines[i];
      if (line.messageCode == 4000) continue;  // the refused metadata object's own line
      codes.emplace_back(line.level, line.messageCode);
      if (line.messageCode == c.code) {
        EXPECT_EQ(line.message, c.message);
      }
      if (line.messageCode == 12004) {
        EXPECT_EQ(line.message, "Failed to initialize App Metadata table (Init)");
      }
    }
    // The block's own line, the failed transaction, then the failed initialisation.
    EXPECT_EQ(codes, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {1, c.code}, {1, 12056}, {1, 12004}}));

    // Nothing was written: the file keeps exactly the row it had.
    sqlite3* db = nullptr;
    // The store is gone because the opening returned nullptr, so a raw handle reads the row count.
    ASSERT_EQ(sqlite3_open(path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM app_metadata", -1, &statement, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(statement, 0), 1);
    sqlite3_finalize(statement);
    sqlite3_close(db);
  }
}

TEST_F(APMDatabaseCoreTest, ResetEmptiesTheFileAndRebuildsSchemaAndMetadataRow) {
  auto database = open();
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->insertDataType(eventRow("_s", 1), "events", nullptr));
  ASSERT_TRUE(database->updateDataType(Dictionary{{"last_bundle_index", 9}}, "app_metadata",
                                       "rowid", Value("1"), nullptr));
  ErrorPtr error;
  // reset keeps the same path, empties events and writes a new metadata row with last_bundle_index
  // 0 instead of 9.
  ASSERT_TRUE(database->reset(&error));
  EXPECT_EQ(database->sqliteStore()->databasePath(), path());
  EXPECT_TRUE(rows(*database, "SELECT * FROM events").empty());
  const auto metadata = rows(*database, "SELECT rowid, * FROM app_metadata");
  ASSERT_EQ(metadata.size(), 1u);
  EXPECT_EQ(metadata[0]["last_bundle_index"], Value(0));
}

TEST_F(APMDatabaseCoreTest, TransactionCommitsOnTrueAndRollsBackAndLogsOnFalse) {
  auto database = open();
  ASSERT_TRUE(database);
  EXPECT_TRUE(database->performTransaction(
      [&] { return database->insertDataType(eventRow("_a", 1), "events", nullptr); }));
  // The insert inside succeeds, yet returning false rolls back "_b", leaving "_a" as the only row.
  EXPECT_FALSE(database->performTransaction([&] {
    EXPECT_TRUE(database->insertDataType(eventRow("_b", 1), "events", nullptr));
    return false;
  }));
  ASSERT_TRUE(logged(*monitor_, 12056));
  // Named, so that a person knows which file to look at.
  EXPECT_EQ(monitor_->lineWithCode(12056)->contexts,
            platform::Array{Value(database->sqliteStore()->databasePath())});
  const auto events = rows(*database, "SELECT name FROM events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["name"], Value("_a"));
}

TEST_F(APMDatabaseCoreTest, CappedUpsertReplacesExistingKeysAndRefusesNewOnesAtTheCap) {
  auto database = open();
  ASSERT_TRUE(database);
  // 999 rows stay one below the cap of 1000 used by the upserts that follow.
  ASSERT_TRUE(database->performTransaction([&] {
    for (int i = 0; i < 999; ++i) {
      if (!database->insertDataType(eventRow("e" + std::to_string(i), 1), "events", nullptr))
        return false;
    }
    return true;
  }));

  ErrorPtr error;
  // 999 rows: a new name still fits, which makes 1000.
  EXPECT_TRUE(
      database->upsertDataType(eventRow("new", 1), "events", "name", Value("new"), 1000, &error));
  // 1000 rows: an existing name is replaced, a new one refused.
  EXPECT_TRUE(
      database->upsertDataType(eventRow("e5", 42), "events", "name", Value("e5"), 1000, &error));
  // At 1000 rows the cap refuses only new keys: "new" fit at 999 rows, "e5" is replaced in place,
  // and "another" fails with code 2, leaving the count at 1000.
  EXPECT_FALSE(database->upsertDataType(eventRow("another", 1), "events", "name", Value("another"),
                                        1000, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->localizedDescription(), "Failed to insert data type. Table is full");

  EXPECT_EQ(rows(*database, "SELECT * FROM events").size(), 1000u);
  const auto e5 = rows(*database, "SELECT lifetime_count FROM events WHERE name = 'e5'");
  ASSERT_EQ(e5.size(), 1u);
  EXPECT_EQ(e5[0]["lifetime_count"], Value(42));
}

TEST_F(APMDatabaseCoreTest, UpdateOfAMissingRowFailsAndWritesNothing) {
  auto database = open();
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->insertDataType(eventRow("_s", 1), "events", nullptr));
  ErrorPtr error;
  // A missing key is an error with code 2, not a silent update of zero rows.
  EXPECT_FALSE(database->updateDataType(Dictionary{{"lifetime_count", 5}}, "events", "name",
                                        Value("_missing"), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->localizedDescription(), "Failed to update record. Item doesn't exist");
  const auto events = rows(*database, "SELECT * FROM events");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["lifetime_count"], Value(1));

  // An existing row changes only in the columns the record names.
  EXPECT_TRUE(database->updateDataType(Dictionary{{"lifetime_count", 5}}, "events", "name",
                                       Value("_s"), &error));
  const auto updated = rows(*database, "SELECT * FROM events");
  EXPECT_EQ(updated[0]["lifetime_count"], Value(5));
  EXPECT_EQ(updated[0]["current_bundle_count"], Value(1));
}

TEST_F(APMDatabaseCoreTest, ArgumentChecksComeFirstWithTheirCodesAndMessages) {
  auto database = open();
  ASSERT_TRUE(database);
  using Block = APMDatabaseCore::CreateDataTypeBlock<Dictionary>;
  // Copies each row's dictionary into the object, so every row is accepted. A default-constructed
  // Block() is an empty std::function, which the cases pass as the missing block.
  const Block block = [](const Dictionary& record, ErrorPtr*) {
    return std::make_shared<Dictionary>(record);
  };
  struct Case {
    const char* label;
    std::function<bool(ErrorPtr*)> call;
    std::int64_t code;
    const char* message;
  };
  // Codes differ by method and by argument: a missing block for the by-column read and a missing
  // record for insert give 2, and every other check here gives 1.
  const std::vector<Case> cases = {
      {"all rows without block",
       [&](ErrorPtr* e) {
         return database->allDataTypesFromTableWithName<Dictionary>("events", -1, e, Block())
             .has_value();
       },
       1, "Received nil block to get all data types"},
      {"by column, empty table",
       [&](ErrorPtr* e) {
         return database->dataTypesFromTableWithName<Dictionary>("", "name", Value("x"), e, block)
             .has_value();
       },
       1, "Received empty table name to create data type from table"},
      {"by column, empty column",
       [&](ErrorPtr* e) {
         return database->dataTypesFromTableWithName<Dictionary>("events", "", Value("x"), e, block)
             .has_value();
       },
       1, "Received empty column name to create data type from table"},
      {"by column, no value",
       [&](ErrorPtr* e) {
         return database
             ->dataTypesFromTableWithName<Dictionary>("events", "name", std::nullopt, e, block)
             .has_value();
       },
       1, "Received nil column value to create data type from table"},
      {"by column, no block",
       [&](ErrorPtr* e) {
         return database
             ->dataTypesFromTableWithName<Dictionary>("events", "name", Value("x"), e, Block())
             .has_value();
       },
       2, "Received nil block to create data type from table"},
      {"insert, empty table",
       [&](ErrorPtr* e) { return database->insertDataType(eventRow("a", 1), "", e); }, 1,
       "Received empty table name for inserting"},
      {"insert, no record",
       [&](ErrorPtr* e) { return database->insertDataType(std::nullopt, "events", e); }, 2,
       "Failed to insert empty record"},
      {"upsert, no record",
       [&](ErrorPtr* e) {
         return database->upsertDataType(std::nullopt, "events", "name", Value("a"), 10, e);
       },
       1, "Received empty data type to upsert"},
      {"upsert, empty table",
       [&](ErrorPtr* e) {
         return database->upsertDataType(eventRow("a", 1), "", "name", Value("a"), 10, e);
       },
       1, "Received empty table name for checking upsert"},
      {"update, no record",
       [&](ErrorPtr* e) {
         return database->updateDataType(std::nullopt, "events", "name", Value("a"), e);
       },
       1, "Received empty data type to update"},
      {"update, empty table",
       [&](ErrorPtr* e) {
         return database->updateDataType(eventRow("a", 1), "", "name", Value("a"), e);
       },
       1, "Received empty table name for updating"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ErrorPtr error;
    EXPECT_FALSE(c.call(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    EXPECT_EQ(error->localizedDescription(), c.message);
  }
}

TEST_F(APMDatabaseCoreTest, ReadsRowsInRowIdOrderWithLimitsAndLeavesOutRefusedRows) {
  auto database = open();
  ASSERT_TRUE(database);
  // Inserted as "c", "a", "b", so rowid order differs from name order.
  for (const char* name : {"c", "a", "b"}) {
    ASSERT_TRUE(database->insertDataType(eventRow(name, 1), "events", nullptr));
  }
  // Refuses "a" by returning nullptr, which drops that row from the results. It also checks that
  // each record passed in carries its rowid.
  const APMDatabaseCore::CreateDataTypeBlock<std::string> names =
      [](const Dictionary& record, ErrorPtr*) -> std::shared_ptr<std::string> {
    if (record["name"] == Value("a")) return nullptr;
    EXPECT_TRUE(record.contains("rowid"));
    return std::make_shared<std::string>(*record["name"].asString());
  };
  ErrorPtr error;
  // -1 sets no limit. The result is "c" then "b", in rowid order, with the refused "a" left out.
  auto all = database->allDataTypesFromTableWithName<std::string>("events", -1, &error, names);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(*(*all)[0], "c");
  EXPECT_EQ(*(*all)[1], "b");
  // A limit of 1 yields one object.
  auto limited = database->allDataTypesFromTableWithName<std::string>("events", 1, &error, names);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->size(), 1u);
  // An unknown table gives nullopt.
  EXPECT_FALSE(
      database->allDataTypesFromTableWithName<std::string>("no_such_table", -1, &error, names));

  // No matching row: an empty result, not an error.
  error = nullptr;
  // The error was reset just before, so the EXPECT_FALSE(error) that follows judges this call
  // alone and not the failed table read.
  auto none = database->dataTypesFromTableWithName<std::string>("events", "name", Value("zzz"),
                                                                &error, names);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(error);
  // Rows that came back but none became an object: an error.
  auto refused = database->dataTypesFromTableWithName<std::string>("events", "name", Value("a"),
                                                                   &error, names);
  EXPECT_FALSE(refused);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->localizedDescription(), "Failed to initialize data types from dictionaries");
}

}  // namespace
