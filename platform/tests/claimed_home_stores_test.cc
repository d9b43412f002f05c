// SQLite files of a home held by its claim, where the storage keeps no locks: two connections
// of the copy still take turns, a lock left by a killed copy stops nothing, and a file kept as a
// write-ahead log still opens. Each case holds the claim, which is the process's, so each runs
// in a process of its own.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/home_claim.h"
#include "platform/sqlite_database.h"
#include "tests/support/temp_home.h"

namespace platform {
namespace claimed_home_stores_test {

namespace fs = std::filesystem;

SQLiteSchema itemsSchema() {
  return SQLiteSchema{{{"items", {{"id", {"INTEGER PRIMARY KEY"}}, {"v", {"TEXT"}}}, {}}}};
}

int exec(sqlite3* db, const std::string& sql) {
  return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
}

class ClaimedHomeStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_);
    ASSERT_EQ(claim_.tryClaim().kind, HomeClaim::Outcome::Held);
    ASSERT_TRUE(homeHeldByClaim());
  }

  sqlite3* open(int busyTimeout = 0, bool writeAheadLog = false) {
    SQLiteOpenOptions options;
    options.schema = itemsSchema();
    options.busyTimeoutMilliseconds = busyTimeout;
    options.writeAheadLog = writeAheadLog;
    sqlite3* db = nullptr;
    EXPECT_EQ(openSQLiteDatabase(path_, options, &db), SQLITE_OK) << (db ? sqlite3_errmsg(db) : "");
    return db;
  }

  testing_support::TemporaryHome home_;
  const fs::path folder_ = home_.dataHome() / "stores";
  const std::string path_ = (folder_ / "items.sqlite").string();
  HomeClaim claim_{home_.dataHome() / "com.example.claim"};
};

TEST_F(ClaimedHomeStoresTest, TwoConnectionsOfTheCopyStillTakeTurns) {
  sqlite3* first = open();
  ASSERT_EQ(exec(first, "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT)"), SQLITE_OK);
  sqlite3* second = open();
  ASSERT_EQ(exec(first, "BEGIN IMMEDIATE; INSERT INTO items (v) VALUES ('first')"), SQLITE_OK);
  // Locked by a folder beside the file, not by the storage's locks.
  EXPECT_TRUE(fs::is_directory(path_ + ".lock"));
  EXPECT_EQ(exec(second, "INSERT INTO items (v) VALUES ('second')"), SQLITE_BUSY);
  ASSERT_EQ(exec(first, "COMMIT"), SQLITE_OK);
  EXPECT_FALSE(fs::exists(path_ + ".lock"));
  EXPECT_EQ(exec(second, "INSERT INTO items (v) VALUES ('second')"), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(first, "SELECT count(*) FROM items", -1, &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 2);
  sqlite3_finalize(count);
  sqlite3_close(first);
  sqlite3_close(second);
}

// A copy killed within a transaction leaves its lock folder; the next copy to hold the home
// removes it at its first open of the file, and no later open takes a live one for it.
TEST_F(ClaimedHomeStoresTest, ALockFolderAKilledCopyLeftIsRemovedAtTheFirstOpenOnly) {
  fs::create_directory(path_ + ".lock");
  sqlite3* first = open();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(fs::exists(path_ + ".lock"));
  ASSERT_EQ(exec(first, "CREATE TABLE items (id INTEGER PRIMARY KEY, v TEXT)"), SQLITE_OK);
  ASSERT_EQ(exec(first, "BEGIN IMMEDIATE; INSERT INTO items (v) VALUES ('first')"), SQLITE_OK);
  // A later open waits for the live transaction's lock rather than remove it.
  SQLiteOpenOptions options;
  options.schema = itemsSchema();
  options.busyTimeoutMilliseconds = 200;
  sqlite3* second = nullptr;
  EXPECT_EQ(openSQLiteDatabase(path_, options, &second), SQLITE_BUSY);
  sqlite3_close(second);
  EXPECT_TRUE(fs::is_directory(path_ + ".lock"));
  EXPECT_EQ(exec(first, "COMMIT"), SQLITE_OK);
  EXPECT_EQ(openSQLiteDatabase(path_, options, &second), SQLITE_OK);
  sqlite3_close(first);
  sqlite3_close(second);
}

// A file some run kept as a write-ahead log, as the keychain keeps its own: its index lives in
// the one connection's memory, which holds the file for its life.
TEST_F(ClaimedHomeStoresTest, AWriteAheadLogFileOpensAndKeepsWhatIsWritten) {
  sqlite3* before = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &before), SQLITE_OK);
  ASSERT_EQ(exec(before, "PRAGMA journal_mode=WAL; CREATE TABLE items (id INTEGER PRIMARY KEY, "
                         "v TEXT); INSERT INTO items (v) VALUES ('kept')"),
            SQLITE_OK);
  sqlite3_close(before);

  sqlite3* db = open(/*busyTimeout=*/0, /*writeAheadLog=*/true);
  ASSERT_NE(db, nullptr);
  ASSERT_EQ(exec(db, "PRAGMA journal_mode=WAL; INSERT INTO items (v) VALUES ('added')"), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  // As a run with locks reads it again.
  claim_.release();
  sqlite3* after = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &after), SQLITE_OK);
  sqlite3_stmt* rows = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(after, "SELECT group_concat(v) FROM items", -1, &rows, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(rows), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)), "kept,added");
  sqlite3_finalize(rows);
  sqlite3_close(after);
}

}  // namespace claimed_home_stores_test
}  // namespace platform
