// The measurement core while another program holds its database file, as a sqlite3 shell left
// in a read transaction does: the events and user properties written meanwhile wait and are
// stored, in order, once the lock passes, with one line naming the file; a quit meanwhile ends
// at once and counts what was not stored in one line.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMWaitingWrites.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/engine/tests/stored_events.h"
#include "platform/application.h"
#include "platform/date.h"
#include "tests/support/child_process.h"

// A namespace of the file's own: its test programs compile several files as one.
namespace busy_database_test {

constexpr const char* kAppID = analytics_test::kSharedProcessAppID;
constexpr double kStart = 1'700'000'000;
// The one bound of a whole quit.
constexpr double kQuitBoundSeconds = 10;

// Another program's connection to the file, holding a transaction open until released.
class OtherProgram {
 public:
  // "BEGIN; SELECT ..." leaves a read transaction open, as a shell does after a query in one;
  // "BEGIN EXCLUSIVE" keeps even readers out.
  OtherProgram(const std::string& path, const char* hold) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, hold, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
  }
  ~OtherProgram() {
    release();
    sqlite3_close(db_);
  }
  void release() {
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  // The rows of a table, read through this connection (its lock lets it).
  std::int64_t rows(const char* table) {
    sqlite3_stmt* statement = nullptr;
    const std::string sql = std::string("SELECT count(*) FROM ") + table;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK);
    std::int64_t count = -1;
    if (sqlite3_step(statement) == SQLITE_ROW) count = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return count;
  }

 private:
  sqlite3* db_ = nullptr;
};

class APMMeasurementBusyDatabaseTest : public analytics_test::MeasurementCoreTest {
 protected:
  APMMeasurementBusyDatabaseTest()
      : MeasurementCoreTest({.suite = "busy-database-test",
                             .clockStart = kStart,
                             .monitorFromStart = false,
                             .followUps = 2}) {}

  void SetUp() override {
    home_.useBundle();
    ASSERT_NO_FATAL_FAILURE(openPersistedConfig());
    ASSERT_NO_FATAL_FAILURE(makeCore({.appID = kAppID}));
    ASSERT_TRUE(core_->database());
    publishCore();
    clearTables({"raw_events", "raw_events_metadata", "events", "user_attributes"});
    onWorker([&] { path_ = core_->database()->sqliteStore()->databasePath(); });
    // What the start logged (before the core was published, say) is not the case's.
    monitor_.emplace();
  }

  void logEvent(const std::string& name) {
    core_->logEventWithOrigin("app", true, name, {{"n", platform::Value(name)}}, kStart, true,
                              false, false, nullptr, {});
  }
  void setProperty(const std::string& name, const std::string& value) {
    core_->setUserAttribute(APMUserAttribute::initWithOrigin(
        std::string("app"), name, platform::Value(APMValue::initWithString(value)), kStart));
  }
  std::vector<std::string> storedNames() {
    std::vector<std::string> names;
    for (const auto& stored : analytics_test::storedEvents(core_)) names.push_back(stored.name);
    return names;
  }
  std::optional<std::string> storedProperty(const std::string& name) {
    std::optional<std::string> value;
    onWorker([&] {
      const auto attribute = core_->database()->userAttributeWithName(name, nullptr);
      if (attribute && attribute->value()) value = attribute->value()->value().description();
    });
    return value;
  }
  std::vector<std::string> linesOf(std::int64_t code) const {
    std::vector<std::string> lines;
    for (const auto& line : (*monitor_)->lines()) {
      if (line.messageCode == code) lines.push_back(line.message.value_or(""));
    }
    return lines;
  }
  std::string waitingLine() const {
    return "Events wait for the analytics database " + path_ +
           ": another process holds its lock. They are stored, in order, once it is free";
  }

  std::string path_;
};

TEST_F(APMMeasurementBusyDatabaseTest, WhatIsWrittenWhileAnotherProgramReadsIsStoredInOrderAfter) {
  OtherProgram shell(path_, "BEGIN; SELECT count(*) FROM raw_events;");
  logEvent("first");
  setProperty("favourite_food", "pasta");
  logEvent("second");
  logEvent("third");
  // The first write waited for the lock as long as a statement waits; the others did not try.
  drain();
  EXPECT_EQ(shell.rows("raw_events"), 0);
  EXPECT_EQ(linesOf(23300), std::vector<std::string>{waitingLine()});

  // Still held when the retry comes: still waiting, nothing said again.
  clock_->advance(APMWaitingWrites::kRetrySeconds);
  drain();
  EXPECT_EQ(shell.rows("raw_events"), 0);

  shell.release();
  clock_->advance(APMWaitingWrites::kRetrySeconds);
  drain();
  EXPECT_EQ(storedNames(), (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(storedProperty("favourite_food"), "pasta");
  EXPECT_EQ(linesOf(23300).size(), 1u);
  // No line claims a failure: nothing failed, and nothing was lost.
  EXPECT_TRUE(linesOf(12056).empty());
  EXPECT_TRUE(linesOf(23050).empty());
  EXPECT_TRUE(linesOf(23301).empty());
  bool waiting = true;
  onWorker([&] { waiting = core_->waitingWrites()->isWaiting(); });
  EXPECT_FALSE(waiting);
}

TEST_F(APMMeasurementBusyDatabaseTest, AProgramReadingTheDatabaseAtLaunchDoesNotTurnAnalyticsOff) {
  core_.reset();
  OtherProgram shell(path_, "BEGIN; SELECT count(*) FROM raw_events;");
  ASSERT_NO_FATAL_FAILURE(makeCore({.appID = kAppID}));
  publishCore();
  logEvent("first");
  drain();
  EXPECT_TRUE(linesOf(23011).empty());  // "Failed to start Analytics"
  EXPECT_TRUE(linesOf(12004).empty());
  EXPECT_EQ(linesOf(23300), std::vector<std::string>{waitingLine()});

  shell.release();
  clock_->advance(APMWaitingWrites::kRetrySeconds);
  drain();
  const auto names = storedNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "first"), names.end())
      << testing::PrintToString(names);
}

// Run by the next test in a process of its own: a quit is asked for once per process.
TEST_F(APMMeasurementBusyDatabaseTest, DISABLED_QuitWhileAnotherProgramHoldsTheDatabase) {
  APMAnalytics::unsuspendOperationQueue();
  const auto application = platform::Application::sharedApplication();
  ASSERT_TRUE(application);
  OtherProgram shell(path_, "BEGIN EXCLUSIVE;");
  logEvent("first");
  logEvent("second");
  logEvent("third");
  drain();
  ASSERT_EQ(linesOf(23300), std::vector<std::string>{waitingLine()});

  const auto began = std::chrono::steady_clock::now();
  application->terminate();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took.count(), kQuitBoundSeconds);

  EXPECT_EQ(shell.rows("raw_events"), 0);
  const auto counted = linesOf(23301);
  ASSERT_EQ(counted.size(), 1u);
  // The three events, and whatever the core logged itself on the way out.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(counted[0], match,
                               std::regex("([0-9]+) events not stored: (.*) is busy( \\(.*\\))?")))
      << counted[0];
  EXPECT_GE(std::stoi(match[1].str()), 3) << counted[0];
  EXPECT_EQ(match[2].str(), path_);
}

// Run by the next test in a process of its own. The file is held before analytics starts: the
// start's first read waits for the lock, the events are logged behind it, and the quit comes
// meanwhile. The store is off for the run, and every event is counted.
TEST_F(APMMeasurementBusyDatabaseTest,
       DISABLED_QuitWhileAnotherProgramHeldTheDatabaseFromTheStart) {
  APMAnalytics::unsuspendOperationQueue();
  const auto application = platform::Application::sharedApplication();
  ASSERT_TRUE(application);
  core_.reset();
  OtherProgram shell(path_, "BEGIN EXCLUSIVE;");
  ASSERT_NO_FATAL_FAILURE(makeCore({.appID = kAppID, .awaitStart = false}));
  publishCore();
  logEvent("first");
  logEvent("second");
  logEvent("third");

  const auto began = std::chrono::steady_clock::now();
  application->terminate();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took.count(), kQuitBoundSeconds);
  drain();

  EXPECT_EQ(shell.rows("raw_events"), 0);
  EXPECT_EQ(linesOf(23301), std::vector<std::string>{"3 events not stored: " + path_ + " is busy"});
  EXPECT_TRUE(linesOf(23011).empty());  // "Failed to start Analytics"
}

TEST(APMMeasurementBusyDatabaseQuitTest, AQuitWhileTheDatabaseIsHeldEndsWithinTheBound) {
  for (const char* name :
       {"APMMeasurementBusyDatabaseTest.DISABLED_QuitWhileAnotherProgramHoldsTheDatabase",
        "APMMeasurementBusyDatabaseTest."
        "DISABLED_QuitWhileAnotherProgramHeldTheDatabaseFromTheStart"}) {
    SCOPED_TRACE(name);
    const auto began = std::chrono::steady_clock::now();
    const auto result = testing_support::runTestInChildProcess(name);
    EXPECT_TRUE(result.passed()) << result.output;
    EXPECT_EQ(result.termSignal, 0);
    // Start-up, one wait for the lock, and the quit.
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took.count(), 60) << result.output;
  }
}

}  // namespace busy_database_test
