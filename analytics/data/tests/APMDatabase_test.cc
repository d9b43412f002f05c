// The database the engine opens: by name in the analytics directory, with the engine's second
// attempt after a file that could not be validated, and every family over the one store.

#include "analytics/data/database/APMDatabase.h"

#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/temp_home.h"

namespace {

using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

// The file name every test here passes to initWithDatabaseName; the expected on-disk path is built
// from it with APMApplicationSupportPath.
constexpr const char* kName = "rerora-app-measurement.sql";

// Fixture shared by the database tests: each test gets a config built in SetUp and a recording
// monitor that stays in scope for the whole test.
class APMDatabaseTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // initWithSuiteName may return null, and ASSERT_TRUE stops the test there rather than passing
    // a null config into the database.
    config_ = APMPersistedConfig::initWithSuiteName("database-test");
    ASSERT_TRUE(config_);
  }

  analytics_test::ScopedMonitor monitor_;
  std::shared_ptr<APMPersistedConfig> config_;
};

// An empty name makes initWithDatabaseName return nothing and fill the error with code 1 and a
// fixed description.
TEST_F(APMDatabaseTest, AnEmptyNameGivesNoDatabase) {
  ErrorPtr error;
  EXPECT_FALSE(APMDatabase::initWithDatabaseName("", config_, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Received empty database name in init");
}

// The store's path is the application-support path for kName, and the file exists on disk once
// init returns.
TEST_F(APMDatabaseTest, OpensTheNamedFileInTheAnalyticsDirectoryWithItsRowAndConfig) {
  ErrorPtr error;
  auto database = APMDatabase::initWithDatabaseName(kName, config_, &error);
  ASSERT_TRUE(database) << (error ? error->description() : "");
  EXPECT_EQ(database->persistedConfig(), config_);
  EXPECT_EQ(database->sqliteStore()->databasePath(), APMApplicationSupportPath(kName));
  EXPECT_TRUE(std::filesystem::exists(APMApplicationSupportPath(kName)));
  auto metadata = database->queryAppMetadata(&error);
  ASSERT_TRUE(metadata);
  // A freshly created database reports 0 as its last bundle index.
  EXPECT_EQ(metadata->lastBundleIndex(), 0);
  ASSERT_TRUE(database->dailyCounts(&error));

  // After reset() the same config is still attached and app metadata can still be queried, so the
  // object stays usable.
  ASSERT_TRUE(database->reset(&error));
  EXPECT_EQ(database->persistedConfig(), config_);
  EXPECT_TRUE(database->queryAppMetadata(&error));
}

// The first open of a file whose queue table fails validation returns null, and a second call with
// the same arguments succeeds.
TEST_F(APMDatabaseTest, TheSecondAttemptAfterAFileThatFailsValidationWorks) {
  const std::string path = APMApplicationSupportPath(kName);
  // sqlite3_open creates the file but not its parent directory, so the analytics directory is made
  // first.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // A table lacking a required column: the opener takes it, the table validation does not.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE queue (data BLOB NOT NULL);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // The handle is closed before the database opens the same file, so the two connections never
  // overlap.
  sqlite3_close(db);

  ErrorPtr error;
  EXPECT_FALSE(APMDatabase::initWithDatabaseName(kName, config_, &error));
  // Same name, config and error pointer as the failed call; only the earlier attempt differs.
  auto database = APMDatabase::initWithDatabaseName(kName, config_, &error);
  ASSERT_TRUE(database);
  EXPECT_TRUE(database->queryAppMetadata(&error));
}

// APMDatabase is also an APMDatabaseUploadQueue, and a sweep through that view removes the row
// insertDataType wrote, so both work on one store.
TEST_F(APMDatabaseTest, TheQueueSweepReachesTheRawEventsOfTheSameStore) {
  ErrorPtr error;
  auto database = APMDatabase::initWithDatabaseName(kName, config_, &error);
  ASSERT_TRUE(database);
  ASSERT_TRUE(database->insertDataType(Dictionary{{"name", "_e"},
                                                  {"timestamp", 1.0},
                                                  {"metadata_fingerprint", 3},
                                                  {"data", platform::Data::fromString("x")}},
                                       kAPMRawEventsTable, &error));
  // Binding the reference shows the conversion; the sweep below goes through the queue interface
  // only.
  APMDatabaseUploadQueue& queue = *database;
  // The row is stamped 1.0, far older than 60 seconds before now, so the test expects the raw
  // events table to end up with 0 rows.
  EXPECT_TRUE(queue.deleteStaleRawEventsDataOlderThanMaxAge(60, &error));
  EXPECT_EQ(database->sqliteStore()->rowCountForTableWithName(kAPMRawEventsTable, nullptr), 0);
}

}  // namespace
