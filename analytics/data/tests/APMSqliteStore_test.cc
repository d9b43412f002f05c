// The SQLite store: opening and recovering damaged files, the statement cache, record writes
// and reads, transactions and the way SQLite failures are reported.

#include "analytics/data/database/APMSqliteStore.h"

#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/tests/sqlite_test_support.h"
#include "analytics/messages/APMServices.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/child_process.h"
#include "tests/support/file_privilege.h"
#include "tests/support/temp_home.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Array;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

// These cases test the SQLite store against real files in a temporary home: opening, recovering
// damaged or misplaced files, statement caching, record writes and reads, transactions and error
// reporting. Free helpers write raw bytes, count the statements prepared on a connection, record
// statement texts, look for monitor lines by code and read files whole. The fixture puts the
// database in a Measurement folder that does not exist yet, and finds set-aside copies by the
// ".damaged-" part of their names. Some cases start this same test binary again as a child process
// that runs one disabled test, passing the file path through the environment. That child either
// holds a lock or reads the file in a fresh process.
void writeBytes(const std::filesystem::path& path, const std::string& bytes, std::streamoff at = 0,
                bool truncate = true) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out |
                              (truncate ? std::ios::trunc : std::ios::openmode{}));
  // An in|out stream cannot create a file, so a missing file is opened again output-only, which
  // creates it.
  if (!file) file.open(path, std::ios::binary | std::ios::out);
  file.seekp(at);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Walks every statement still prepared on the connection. Cached statements stay prepared, so
// comparing the count with a baseline shows what the store keeps.
int preparedStatementCount(sqlite3* handle) {
  int count = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(handle, nullptr); s; s = sqlite3_next_stmt(handle, s)) {
    ++count;
  }
  return count;
}

// Collects the text of every statement the connection runs, in order.
void traceStatements(sqlite3* handle, std::vector<std::string>* executed) {
  // The recorded text is the unexpanded statement with its ? marks, so repeated writes compare
  // equal whatever values they bind.
  sqlite3_trace_v2(
      handle, SQLITE_TRACE_STMT,
      [](unsigned, void* context, void*, void* text) {
        static_cast<std::vector<std::string>*>(context)->emplace_back(
            static_cast<const char*>(text));
        return 0;
      },
      executed);
}

// Message codes are compared only as numbers.
bool hasLine(const ScopedMonitor& monitor, std::int64_t code) {
  for (const auto& line : monitor->lines()) {
    if (line.messageCode == code) return true;
  }
  return false;
}

// A missing file reads as an empty string.
std::string bytesOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class APMSqliteStoreTest : public testing_support::TemporaryHomeTest {
 protected:
  // The files beside the database whose names say they were set aside.
  std::vector<std::filesystem::path> setAsideFiles() const {
    std::vector<std::filesystem::path> files;
    // Only the database's own folder is scanned, and ".damaged-" may appear anywhere in a name.
    for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
      if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
        files.push_back(entry.path());
      }
    }
    return files;
  }

  // The lines of the monitor that name the file, as their texts.
  std::vector<std::string> linesNaming(const std::filesystem::path& file) const {
    return analytics_test::contextsHolding(*monitor_, file.string());
  }

  // The Measurement folder does not exist at first, so the first open must create it.
  std::filesystem::path path() const { return home_.path() / "Measurement" / "test.sql"; }

  std::unique_ptr<APMSqliteStore> open(ErrorPtr* error = nullptr) {
    return APMSqliteStore::initWithDatabasePath(path().string(), error);
  }

  // A store with table t (a INTEGER primary key, b REAL, c TEXT, d BLOB).
  std::unique_ptr<APMSqliteStore> openWithTable() {
    // a is the primary key, so an upsert with an existing a replaces that row.
    auto store = open();
    EXPECT_TRUE(store);
    EXPECT_TRUE(store->executeSQL(
        "CREATE TABLE t (a INTEGER NOT NULL PRIMARY KEY, b REAL, c TEXT, d BLOB)", nullptr));
    return store;
  }

  ScopedMonitor monitor_;
};

TEST_F(APMSqliteStoreTest, OpensANewFileInFoldersItCreates) {
  ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store) << error->description();
  EXPECT_NE(store->sqliteHandle(), nullptr);
  EXPECT_EQ(store->databasePath(), path().string());
  EXPECT_TRUE(std::filesystem::exists(path()));

  // An empty path is refused with code 1 in the store's error domain before any file is touched.
  EXPECT_FALSE(APMSqliteStore::initWithDatabasePath("", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kAPMErrorDomain);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Received empty database path on init");
}

TEST_F(APMSqliteStoreTest, ADamagedFileIsSetAsideAndCreatedAnew) {
  // A file SQLite does not take for a database, and one whose table pages are overwritten.
  const std::vector<std::function<void()>> damages = {
      [&] { writeBytes(path(), std::string(8192, 'x')); },
      [&] {
        {
          // The store closes at the end of this scope, so nothing it holds can rewrite the pages
          // after they are damaged.
          auto store = openWithTable();
          for (int i = 0; i < 500; ++i) {
            ASSERT_TRUE(
                store->upsertRecord({{"a", i}, {"c", std::string(100, 'v')}}, "t", nullptr));
          }
        }
        // This writes without truncating, 8 bytes into the second 4096-byte block, so the file
        // header stays and only later pages are overwritten.
        writeBytes(path(), std::string(3000, '\x7f'), 4096 + 8, false);
      },
  };
  for (std::size_t i = 0; i < damages.size(); ++i) {
    SCOPED_TRACE(i);
    // Each damage starts from an empty folder, so exactly one set-aside file is expected
    // afterwards.
    std::filesystem::remove_all(path().parent_path());
    std::filesystem::create_directories(path().parent_path());
    damages[i]();
    // The bytes and the count of lines naming the path are taken before the open, to prove the
    // copy is byte-identical and exactly one new line was added.
    const std::string damaged = bytesOf(path());
    const std::size_t said = linesNaming(path()).size();
    ErrorPtr error;
    auto store = open(&error);
    ASSERT_TRUE(store);
    // The new file starts empty and takes a table and a row.
    EXPECT_EQ(store->tableExists("t", nullptr), std::optional<bool>(false));
    EXPECT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER)", nullptr));
    EXPECT_TRUE(store->upsertRecord({{"a", 1}}, "t", nullptr));
    // Kept beside the new file as it was found, and said once.
    const auto aside = setAsideFiles();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(bytesOf(aside[0]), damaged);
    EXPECT_EQ(linesNaming(path()).size(), said + 1);
  }
}

// The file another process holds in an exclusive transaction, and one whose mode forbids it:
// the store waits a bounded time, then gives up for the run with one line naming the file and
// the cause, and loses nothing. The next launch, with the file free, reads every row.
TEST_F(APMSqliteStoreTest, AFileBusyOrForbiddenIsKeptWholeAndOffForTheRun) {
  struct Case {
    const char* name;
    const char* cause;
  };
  for (const Case c : {Case{"held", "(busy: another process holds its lock)"},
                       Case{"forbidden", "(no permission: Permission denied)"}}) {
    SCOPED_TRACE(c.name);
    const auto file = path().parent_path() / (std::string(c.name) + ".sql");
    {
      // 100 rows are written, and the store is closed before the file is held or locked.
      auto store = APMSqliteStore::initWithDatabasePath(file.string(), nullptr);
      ASSERT_TRUE(store);
      ASSERT_TRUE(store->executeSQL("CREATE TABLE t (a INTEGER NOT NULL PRIMARY KEY)", nullptr));
      for (int i = 0; i < 100; ++i) ASSERT_TRUE(store->upsertRecord({{"a", i}}, "t", nullptr));
    }
    const std::string bytes = bytesOf(file);
    const std::map<std::string, std::string> environment{{"VILMO_TEST_STORE_PATH", file.string()}};
    std::optional<testing_support::RunningChild> holder;
    if (std::string(c.name) == "held") {
      // Starts this binary again with only the holder test allowed. The case waits up to 30 for
      // the holder's marker line, so the lock is held before the opens are tried.
      holder.emplace("/proc/self/exe",
                     std::vector<std::string>{"--gtest_also_run_disabled_tests",
                                              "--gtest_filter=APMSqliteStoreChild."
                                              "DISABLED_HoldsTheFileInAnExclusiveTransaction"},
                     environment);
      ASSERT_TRUE(holder->waitForOutput("holding the file", 30)) << holder->output();
    } else {
      // Removing every permission bit makes the open fail for a non-root user.
      std::filesystem::permissions(file, std::filesystem::perms::none);
    }
    // Both attempts fail; the expected lines below show that only the first one records a line.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // Root's privilege would open the file whatever its mode.
      testing_support::WithoutFileReadPrivilege asUser;
      ErrorPtr error;
      EXPECT_FALSE(APMSqliteStore::initWithDatabasePath(file.string(), &error));
      EXPECT_TRUE(error);
    }
    // Said by the first attempt alone: the second gives up at once.
    EXPECT_EQ(linesNaming(file), std::vector<std::string>{"SQLite file " + file.string() +
                                                          " is left as it is " + c.cause});
    if (holder) {
      // Killing the holder ends its sleep and releases its lock.
      holder->sendSignal(SIGKILL);
      holder->waitForExit(10);
    }
    // Owner read and write are restored so the bytes can be compared and the child can open the
    // file.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    // Neither the busy file nor the forbidden file was changed or set aside: they are not treated
    // as damaged.
    EXPECT_EQ(bytesOf(file), bytes);
    EXPECT_TRUE(setAsideFiles().empty());
    // Off for the rest of this run, free or not.
    EXPECT_FALSE(APMSqliteStore::initWithDatabasePath(file.string(), nullptr));
    const auto next = testing_support::runTestInChildProcess(
        "APMSqliteStoreChild.DISABLED_ReadsEveryRow", environment);
    EXPECT_TRUE(next.passed()) << next.output;
  }
}

// Run by the case above as other processes.
TEST(APMSqliteStoreChild, DISABLED_HoldsTheFileInAnExclusiveTransaction) {
  // The file path arrives through the environment.
  const char* path = std::getenv("VILMO_TEST_STORE_PATH");
  ASSERT_TRUE(path);
  sqlite3* db = nullptr;
  // A raw connection is used here, so none of the store's open handling runs in the holder.
  ASSERT_EQ(sqlite3_open(path, &db), SQLITE_OK);
  // BEGIN EXCLUSIVE takes the lock at once. The marker is flushed so the parent sees it while the
  // lock is still held.
  ASSERT_TRUE(analytics_test::executedSQL(db, "BEGIN EXCLUSIVE"));
  std::printf("holding the file\n");
  std::fflush(stdout);
  // Until the case ends it.
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

TEST(APMSqliteStoreChild, DISABLED_ReadsEveryRow) {
  const char* path = std::getenv("VILMO_TEST_STORE_PATH");
  ASSERT_TRUE(path);
  ErrorPtr error;
  // A new process has no memory of the refusal, so the open succeeds and all 100 rows are there.
  auto store = APMSqliteStore::initWithDatabasePath(path, &error);
  ASSERT_TRUE(store) << error->description();
  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), std::optional<std::int64_t>(100));
}

TEST_F(APMSqliteStoreTest, AFolderAtTheDatabasePathIsSetAsideWithWhatItHolds) {
  // Never removed: it is moved beside itself whole, and the store starts from a new file.
  std::filesystem::create_directories(path());
  // A file inside the folder shows that the folder is moved with its contents.
  writeBytes(path() / "keep", "kept");
  ErrorPtr error;
  auto store = open(&error);
  ASSERT_TRUE(store) << (error ? error->description() : "");
  EXPECT_TRUE(std::filesystem::is_regular_file(path()));
  std::size_t setAside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path().parent_path())) {
    // The set-aside name is the database file name followed by ".damaged-".
    if (entry.path().filename().string().starts_with(path().filename().string() + ".damaged-")) {
      ++setAside;
      EXPECT_TRUE(std::filesystem::exists(entry.path() / "keep"));
    }
  }
  EXPECT_EQ(setAside, 1u);
  EXPECT_TRUE(hasLine(monitor_, 34023));
  EXPECT_FALSE(hasLine(monitor_, 34019));
}

TEST_F(APMSqliteStoreTest, WhatIsNotAFolderWhereTheFolderBelongsIsSetAsideOnce) {
  // A file, and a link to a folder outside the home: neither is written through or removed.
  const std::filesystem::path folder = path().parent_path();
  // A sibling of the home, so a link to it leads outside the home.
  const std::filesystem::path outside =
      home_.path().parent_path() / (home_.path().filename().string() + "-outside");
  std::filesystem::create_directories(outside);
  const std::vector<std::function<void()>> plants = {
      [&] { writeBytes(folder, "kept"); },
      [&] { std::filesystem::create_directory_symlink(outside, folder); },
  };
  for (std::size_t i = 0; i < plants.size(); ++i) {
    SCOPED_TRACE(i);
    // remove_all deletes a symlink itself, not its target. Earlier set-aside entries are removed
    // too, so each plant starts from zero.
    std::filesystem::remove_all(folder);
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
      if (entry.path().filename().string().starts_with("Measurement.damaged-")) {
        std::filesystem::remove(entry.path());
      }
    }
    plants[i]();
    ErrorPtr error;
    auto store = open(&error);
    ASSERT_TRUE(store) << (error ? error->description() : "");
    // symlink_status rejects a link to a folder. The folder must be a real directory with mode
    // 0700.
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(folder)));
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::size_t setAside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
      if (entry.path().filename().string().starts_with("Measurement.damaged-")) ++setAside;
    }
    EXPECT_EQ(setAside, 1u);
    // Nothing was written through the link into the outside folder.
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // Once: a second open finds the folder it made.
    store.reset();
    EXPECT_TRUE(open());
    setAside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
      if (entry.path().filename().string().starts_with("Measurement.damaged-")) ++setAside;
    }
    EXPECT_EQ(setAside, 1u);
  }
  std::filesystem::remove_all(outside);
}

TEST_F(APMSqliteStoreTest, AnImmutableFileIsUnlockedBeforeOpening) {
  { ASSERT_TRUE(openWithTable()); }
  // setImmutable returns false where the flag cannot be set, and the case is skipped there.
  if (!testing_support::setImmutable(path(), true)) GTEST_SKIP() << "no immutable flag here";
  ErrorPtr error;
  auto store = open(&error);
  // The flag is cleared right after the open, whatever the result, so the file can be removed
  // afterwards.
  testing_support::setImmutable(path(), false);
  ASSERT_TRUE(store) << error->description();
  // Still the same database, and writable.
  EXPECT_TRUE(store->upsertRecord({{"a", 1}}, "t", &error)) << error->description();
}

TEST_F(APMSqliteStoreTest, DeletingRemovesTheJournalWalAndSharedMemoryFiles) {
  auto store = openWithTable();
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    // Stale side files are planted beside the database to show that deleting removes them even
    // though the store did not write them.
    writeBytes(path().string() + suffix, "stale");
  }
  EXPECT_TRUE(store->closeAndDeleteDatabase());
  EXPECT_EQ(store->sqliteHandle(), nullptr);
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(path().string() + suffix)) << suffix;
  }
  // Nothing left to delete is no failure.
  EXPECT_TRUE(store->closeAndDeleteDatabase());
}

TEST_F(APMSqliteStoreTest, RefusesTextsWithMoreThanOneStatement) {
  auto store = openWithTable();
  // The text after the first statement must be empty: a second statement, a trailing "; " or an
  // extra ";" are all refused with code 1.
  for (const std::string sql : {"SELECT 1; SELECT 2", "SELECT 1; ", "SELECT 1;;"}) {
    ErrorPtr error;
    EXPECT_EQ(store->prepareSQL(sql, &error), nullptr) << sql;
    ASSERT_TRUE(error) << sql;
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(), "Query contained more than one SQL statement.");
  }
  // A single statement with its semicolon is accepted. The returned statement is not cached, so
  // the caller finalizes it.
  sqlite3_stmt* statement = store->prepareSQL("SELECT 1;", nullptr);
  EXPECT_NE(statement, nullptr);
  sqlite3_finalize(statement);
}

// A query with ? marks or without a WHERE clause is kept; one with a literal condition is not.
// Each query runs twice, and the prepared count rises by one for each kept query only.
TEST_F(APMSqliteStoreTest, CachesParameterisedAndUnconditionalQueriesOnly) {
  auto store = openWithTable();
  sqlite3* handle = store->sqliteHandle();
  const int baseline = preparedStatementCount(handle);

  struct Case {
    std::string query;
    Array parameters;
    bool cached;
  };
  const std::vector<Case> cases = {
      {"SELECT a FROM t WHERE a=?", {Value(1)}, true},
      {"SELECT count(1) FROM t", {}, true},
      {"SELECT a FROM t where a=1", {}, false},
  };
  int expected = baseline;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    for (int round = 0; round < 2; ++round) {
      sqlite3_stmt* statement = store->statementForQuery(c.query, c.parameters, nullptr);
      ASSERT_NE(statement, nullptr);
      sqlite3_step(statement);
      // cleanUpStatement receives the query text together with the statement, so it can tell a
      // kept statement from one that must go.
      store->cleanUpStatement(statement, c.query);
    }
    if (c.cached) ++expected;
    EXPECT_EQ(preparedStatementCount(handle), expected);
  }

  ErrorPtr error;
  // A query with marks but no values is refused with code 1 before anything is prepared.
  EXPECT_EQ(store->statementForQuery("SELECT a FROM t WHERE b=?", {}, &error), nullptr);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Received empty parameters");

  // A literal condition handed values it has no mark for fails to bind; the statement made
  // for it must not outlive the call.
  error.reset();
  EXPECT_FALSE(store->recordsForQuery("SELECT a FROM t WHERE a=1", {Value(1)}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3);
  EXPECT_EQ(preparedStatementCount(handle), expected);

  // Closing finalizes the kept statements; the close must record no line with code 34018.
  store->closeDatabase();
  EXPECT_EQ(store->sqliteHandle(), nullptr);
  EXPECT_FALSE(hasLine(monitor_, 34018));
}

TEST_F(APMSqliteStoreTest, BuildsTheUpsertAndUpdateTexts) {
  auto store = openWithTable();
  struct Case {
    Dictionary record;
    std::string sql;
  };
  const std::vector<Case> cases = {
      {{{"a", 1}, {"b", 2.5}}, "INSERT OR REPLACE INTO t (a, b) VALUES (?, ?);"},
      {{{"a", 1}}, "INSERT OR REPLACE INTO t (a) VALUES (?);"},
  };
  for (const Case& c : cases) {
    sqlite3_stmt* statement = store->upsertStatementForRecord(c.record, "t", nullptr);
    ASSERT_NE(statement, nullptr);
    EXPECT_EQ(std::string(sqlite3_sql(statement)), c.sql);
    sqlite3_finalize(statement);
  }
  const Dictionary record{{"b", 1.0}, {"c", "x"}};
  // The update text joins "column=?" pairs with commas and no spaces, and ends with the key
  // condition.
  sqlite3_stmt* update = store->updateStatementForRecord(record, "t", "a", Value(1), nullptr);
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(std::string(sqlite3_sql(update)), "UPDATE t SET b=?,c=? WHERE a=?");
  sqlite3_finalize(update);
}

TEST_F(APMSqliteStoreTest, ValuesOfKindsThatCannotBeStoredAreReportedAsErrors) {
  auto store = openWithTable();
  // A Date and an Array have no storage class to bind to. Both the upsert and the update refuse
  // them with code 1, and no row is written.
  for (const Value& bad : {Value(platform::Date()), Value(Array{Value(1)})}) {
    SCOPED_TRACE(bad.description());
    ErrorPtr error;
    EXPECT_FALSE(store->upsertRecord({{"a", 1}, {"c", bad}}, "t", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(),
              "Failed to bind parameter of unexpected type to upsert statement");

    error = nullptr;
    EXPECT_FALSE(store->updateRecord({{"c", bad}}, "t", "a", Value(1), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(),
              "Failed to bind parameter of unexpected type to update statement");
  }
  EXPECT_TRUE(hasLine(monitor_, 34020));
  EXPECT_TRUE(hasLine(monitor_, 34021));
  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 0);
}

TEST_F(APMSqliteStoreTest, WritesAndReadsEveryStorageClass) {
  auto store = openWithTable();
  // A blob of the bytes 0, 1 and 2.
  const platform::Data blob = platform::Data::fromString(std::string("\0\1\2", 3));
  // A NUL inside a text is part of it.
  const std::string text("text\0 \xc3\xa9", 8);
  ErrorPtr error;
  ASSERT_TRUE(store->upsertRecord({{"a", 1}, {"b", 2.5}, {"c", text}, {"d", blob}}, "t", &error))
      << error->description();
  // The second row holds a NULL, a Boolean and an empty blob.
  ASSERT_TRUE(store->upsertRecord({{"a", 2}, {"b", Value()}, {"c", true}, {"d", platform::Data()}},
                                  "t", &error));

  const auto rows = store->recordsForQuery("SELECT a, b, c, d FROM t ORDER BY a", {}, &error);
  ASSERT_TRUE(rows) << error->description();
  ASSERT_EQ(rows->size(), 2u);
  const Dictionary& first = (*rows)[0];
  EXPECT_EQ(first["a"].type(), Value::Type::Int);
  EXPECT_EQ(first["a"].asInt(), 1);
  EXPECT_EQ(first["b"].type(), Value::Type::Double);
  EXPECT_EQ(first["b"].asDouble(), 2.5);
  EXPECT_EQ(*first["c"].asString(), text);
  ASSERT_TRUE(first["d"].asData());
  EXPECT_EQ(*first["d"].asData(), blob);

  const Dictionary& second = (*rows)[1];
  EXPECT_TRUE(second.contains("b"));
  EXPECT_TRUE(second["b"].isNull());
  // A Boolean binds as its integer, which the TEXT column keeps as text.
  EXPECT_EQ(second["c"], Value("1"));
  // SQLite hands out no pointer for an empty blob: the column is left out of the row.
  EXPECT_FALSE(second.contains("d"));
  EXPECT_TRUE(hasLine(monitor_, 34004));

  // Replace by key, update by key, update all, delete.
  ASSERT_TRUE(store->upsertRecord({{"a", 1}, {"c", "new"}}, "t", nullptr));
  // The upsert names only a and c, so the replaced row loses b. A NULL result comes back as
  // nullopt.
  EXPECT_EQ(store->numberForQuery("SELECT b FROM t WHERE a=1", {}, nullptr), std::nullopt);
  ASSERT_TRUE(store->updateRecord({{"b", 7.0}}, "t", "a", Value(2), nullptr));
  EXPECT_EQ(store->numberForQuery("SELECT b FROM t WHERE a=?", {Value(2)}, nullptr), Value(7.0));
  ASSERT_TRUE(store->updateAllRecordsInTableWithName("t", "c", Value("all"), nullptr));
  // Counts only the rows whose c equals "all"; both rows match after the update-all.
  EXPECT_EQ(store->rowCountForTableWithName("t", "c", Value("all"), nullptr), 2);
  ASSERT_TRUE(store->deleteRecordFromTableWithName("t", "a", Value(1), nullptr));
  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 1);
  // The return value is the number of rows deleted, 0 when the condition matches nothing.
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "a > ?", {Value(100)}, nullptr), 0);
  EXPECT_EQ(store->deleteRecordsFromTableWithName("t", "a = ?", {Value(2)}, nullptr), 1);
  ASSERT_TRUE(store->upsertRecord({{"a", 3}}, "t", nullptr));
  ASSERT_TRUE(store->deleteAllRecordsFromTableWithName("t", nullptr));
  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 0);
}

// Rows written one after the other with the same columns: each runs the same text with its
// own values, and the table changing between two rows gives the errors and rows a first write
// would give. The store still closes cleanly and deletes its file.
TEST_F(APMSqliteStoreTest, RowsOfTheSameColumnsRunTheSameTextWithTheirOwnValues) {
  auto store = openWithTable();
  std::vector<std::string> executed;
  traceStatements(store->sqliteHandle(), &executed);
  // Every row names a, c and d in the same order, so each runs this one text.
  const std::string text = "INSERT OR REPLACE INTO t (a, c, d) VALUES (?, ?, ?);";
  const std::vector<Dictionary> rows = {
      {{"a", 1}, {"c", "one"}, {"d", platform::Data::fromString("blob 1")}},
      {{"a", 2}, {"c", Value()}, {"d", platform::Data::fromString("2")}},
      {{"a", 3}, {"c", "three"}, {"d", Value()}},
  };
  for (const Dictionary& row : rows) ASSERT_TRUE(store->upsertRecord(row, "t", nullptr));
  // Three runs of the same text. The read-back below shows each row kept its own values, including
  // the NULL and the blob.
  EXPECT_EQ(executed, std::vector<std::string>(3, text));
  const auto read = store->recordsForQuery("SELECT a, c, d FROM t ORDER BY a", {}, nullptr);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    for (const char* column : {"a", "c", "d"})
      EXPECT_EQ((*read)[i][column], rows[i][column]) << column;
  }

  struct Change {
    const char* sql;
    bool stored;
    const char* operation;
  };
  // Each change replaces t between two writes. With no table, the prepare fails with code 1.
  // Columns in another order still take the row, because columns are named. A NOT NULL c refuses
  // the NULL with constraint code 19.
  const std::vector<Change> changes = {
      {"DROP TABLE t", false, "\"prepare statement\" failed with sqlite code 1"},
      {"CREATE TABLE t (c TEXT, d BLOB, a INTEGER PRIMARY KEY)", true, nullptr},
      {"CREATE TABLE t (a INTEGER, c TEXT NOT NULL, d BLOB)", false,
       "\"execute statement\" failed with sqlite code 19"},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.sql);
    // Each change starts with no table t.
    store->executeSQL("DROP TABLE IF EXISTS t", nullptr);
    // The first change is itself the drop, and it would fail if run a second time.
    if (std::string(change.sql) != "DROP TABLE t") {
      ASSERT_TRUE(store->executeSQL(change.sql, nullptr));
    }
    ErrorPtr error;
    EXPECT_EQ(store->upsertRecord({{"a", 4}, {"c", Value()}, {"d", Value()}}, "t", &error),
              change.stored);
    if (change.operation == nullptr) {
      EXPECT_EQ(store->rowCountForTableWithName("t", "a", Value(4), nullptr), 1);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), 3);
      EXPECT_NE(error->localizedDescription().find(change.operation), std::string::npos)
          << error->localizedDescription();
    }
  }

  store->closeDatabase();
  EXPECT_FALSE(hasLine(monitor_, 34018));
  // The reopened file has the last change's table, whose c is NOT NULL, so this row gives c a
  // value.
  auto again = open();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->upsertRecord({{"a", 5}, {"c", "x"}, {"d", Value()}}, "t", nullptr));
  EXPECT_TRUE(again->closeAndDeleteDatabase());
  EXPECT_FALSE(hasLine(monitor_, 34018));
  EXPECT_FALSE(std::filesystem::exists(path()));
}

// Kept statements are told apart by table and by columns in order: rows of other tables or
// other column lists, written in turn, each run their own text and land where they belong,
// and a value that cannot be stored is refused as on a first write.
TEST_F(APMSqliteStoreTest, RowsRunTheTextOfTheirOwnTableAndColumns) {
  auto store = openWithTable();
  ASSERT_TRUE(store->executeSQL("CREATE TABLE u (a INTEGER PRIMARY KEY, c TEXT)", nullptr));
  std::vector<std::string> executed;
  traceStatements(store->sqliteHandle(), &executed);
  struct Row {
    const char* table;
    Dictionary record;
    const char* text;
  };
  // Key order in a record sets column order in the text: {c, a} runs "(c, a)", which is a
  // different text from "(a, c)".
  const std::vector<Row> rows = {
      {"t", {{"a", 1}, {"c", "t1"}}, "INSERT OR REPLACE INTO t (a, c) VALUES (?, ?);"},
      {"u", {{"a", 1}, {"c", "u1"}}, "INSERT OR REPLACE INTO u (a, c) VALUES (?, ?);"},
      {"t", {{"c", "t2"}, {"a", 2}}, "INSERT OR REPLACE INTO t (c, a) VALUES (?, ?);"},
      {"t",
       {{"a", 3}, {"c", "t3"}, {"b", 0.5}},
       "INSERT OR REPLACE INTO t (a, c, b) VALUES (?, ?, ?);"},
      {"t", {{"a", 4}}, "INSERT OR REPLACE INTO t (a) VALUES (?);"},
      {"u", {{"a", 2}, {"c", "u2"}}, "INSERT OR REPLACE INTO u (a, c) VALUES (?, ?);"},
      {"t", {{"a", 5}, {"c", "t5"}}, "INSERT OR REPLACE INTO t (a, c) VALUES (?, ?);"},
      {"t", {{"c", "t6"}, {"a", 6}}, "INSERT OR REPLACE INTO t (c, a) VALUES (?, ?);"},
  };
  std::vector<std::string> texts;
  for (const Row& row : rows) {
    ASSERT_TRUE(store->upsertRecord(row.record, row.table, nullptr)) << row.text;
    texts.emplace_back(row.text);
  }
  EXPECT_EQ(executed, texts);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // Each row is read back by its key, and every column written must match.
    const auto read = store->recordsForQuery(
        std::string("SELECT * FROM ") + row.table + " WHERE a = ?", {row.record["a"]}, nullptr);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    for (const auto& [column, value] : row.record) EXPECT_EQ(read->front()[column], value);
  }

  ErrorPtr error;
  // The Date is refused while binding, so row 7 is never stored.
  EXPECT_FALSE(store->upsertRecord({{"a", 7}, {"c", platform::Date()}}, "t", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(),
            "Failed to bind parameter of unexpected type to upsert statement");
  EXPECT_TRUE(hasLine(monitor_, 34020));
  EXPECT_EQ(store->rowCountForTableWithName("t", "a", Value(7), nullptr), 0);
  // The kept statement still serves the next row.
  ASSERT_TRUE(store->upsertRecord({{"a", 8}, {"c", "t8"}}, "t", nullptr));
  EXPECT_EQ(store->rowCountForTableWithName("t", "a", Value(8), nullptr), 1);
}

// What every stored event runs: a transaction, an update of a row, and the schedule's
// constant queries. Each text is compiled once; a kept update that fails is compiled again
// and fails as the text's first statement does.
TEST_F(APMSqliteStoreTest, TransactionsUpdatesAndConstantQueriesAreCompiledOnce) {
  auto store = openWithTable();
  ASSERT_TRUE(store->upsertRecord({{"a", 1}, {"b", 0.5}, {"c", "x"}}, "t", nullptr));
  // One event is a committed update, a transaction whose block returns false and is rolled back,
  // and a constant EXISTS query.
  const auto storeOneEvent = [&](double b) {
    ErrorPtr error;
    EXPECT_TRUE(store->performTransactionWithError(&error, [&] {
      return store->updateRecord({{"b", b}, {"c", "y"}}, "t", "a", Value(1), &error);
    })) << (error ? error->localizedDescription() : "");
    // A transaction accepts a null error pointer.
    EXPECT_FALSE(store->performTransactionWithError(nullptr, [] { return false; }));
    EXPECT_EQ(store->numberForQuery("SELECT EXISTS (SELECT 1 FROM t WHERE a = ? LIMIT 1)",
                                    {Value(1)}, nullptr),
              Value(1));
  };
  {
    // Installing the authorizer makes SQLite prepare its kept statements again.
    const analytics_test::CompileCounter compiled(store->sqliteHandle());
    storeOneEvent(1.5);
    // The first round compiles its texts; later rounds with other values must compile none.
    const int first = compiled.count();
    EXPECT_GT(first, 0);
    for (double b : {2.5, 3.5}) storeOneEvent(b);
    EXPECT_EQ(compiled.count(), first);
  }
  EXPECT_EQ(store->recordsForQuery("SELECT b, c FROM t", {}, nullptr),
            (std::vector<Dictionary>{{{"b", 3.5}, {"c", "y"}}}));

  struct Change {
    const char* sql;
    bool updated;
    const char* operation;
  };
  // A trigger raising FAIL makes the kept update fail with code 19. Dropping the trigger lets it
  // succeed again. Dropping c makes the text fail to prepare with code 1, and adding c back makes
  // it work again.
  const std::vector<Change> changes = {
      {"CREATE TRIGGER no_updates BEFORE UPDATE ON t BEGIN SELECT RAISE(FAIL, 'refused'); END",
       false, "\"execute statement\" failed with sqlite code 19"},
      {"DROP TRIGGER no_updates", true, nullptr},
      {"ALTER TABLE t DROP COLUMN c", false, "\"prepare statement\" failed with sqlite code 1"},
      {"ALTER TABLE t ADD COLUMN c TEXT", true, nullptr},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.sql);
    ASSERT_TRUE(store->executeSQL(change.sql, nullptr));
    ErrorPtr error;
    EXPECT_EQ(store->updateRecord({{"b", 4.5}, {"c", "z"}}, "t", "a", Value(1), &error),
              change.updated);
    if (change.operation == nullptr) {
      EXPECT_EQ(store->recordsForQuery("SELECT b, c FROM t", {}, nullptr),
                (std::vector<Dictionary>{{{"b", 4.5}, {"c", "z"}}}));
      // The row is reset so that the next successful change is checked against fresh values.
      ASSERT_TRUE(store->updateRecord({{"b", 0.0}, {"c", "y"}}, "t", "a", Value(1), nullptr));
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), 3);
      EXPECT_NE(error->localizedDescription().find(change.operation), std::string::npos)
          << error->localizedDescription();
    }
  }

  // The kept statements go with the connection.
  store->closeDatabase();
  EXPECT_FALSE(hasLine(monitor_, 34018));
}

TEST_F(APMSqliteStoreTest, ReadsOnlySelectsAndStopsWhereTheFilterSaysNo) {
  auto store = openWithTable();
  for (int a = 0; a < 5; ++a) ASSERT_TRUE(store->upsertRecord({{"a", a}}, "t", nullptr));

  // The query must begin with "select" at its first character, in any case, so a leading space or
  // a WITH clause is refused.
  for (const std::string query : {" SELECT a FROM t", "WITH x AS (SELECT 1) SELECT * FROM x"}) {
    ErrorPtr error;
    EXPECT_FALSE(store->recordsForQuery(query, {}, &error)) << query;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(), "Received invalid select query");
  }
  const auto all = store->recordsForQuery("sElEcT a FROM t ORDER BY a", {}, nullptr);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 5u);

  std::vector<std::int64_t> seen;
  const auto firstTwo = store->recordsForQuery("SELECT a FROM t ORDER BY a", {}, nullptr,
                                               [&](std::int64_t index, const Dictionary& row) {
                                                 seen.push_back(index);
                                                 return row["a"].integerValue() < 2;
                                               });
  ASSERT_TRUE(firstTwo);
  EXPECT_EQ(firstTwo->size(), 2u);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2}));
  EXPECT_FALSE(hasLine(monitor_, 34005));

  const auto none = store->recordsForQuery("SELECT a FROM t", {}, nullptr,
                                           [](std::int64_t, const Dictionary&) { return false; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A monitor line with code 34005 is expected only here, where the filter refused the very first
  // row.
  EXPECT_TRUE(hasLine(monitor_, 34005));
}

TEST_F(APMSqliteStoreTest, AStepThatFailsWhileReadingRowsIsAnError) {
  auto store = openWithTable();
  // abs() of the smallest integer overflows, so the third row fails to step.
  for (const std::int64_t a : {1LL, 2LL, static_cast<long long>(INT64_MIN)}) {
    ASSERT_TRUE(store->upsertRecord({{"a", a}}, "t", nullptr));
  }
  ErrorPtr error;
  const auto rows = store->recordsForQuery("SELECT abs(a) AS v FROM t ORDER BY a DESC", {}, &error);
  EXPECT_FALSE(rows);
  ASSERT_TRUE(error);
  // The failure reports code 3 and names the "query records" operation.
  EXPECT_EQ(error->code(), 3);
  EXPECT_NE(error->localizedDescription().find("\"query records\""), std::string::npos);
  // The cached statement was reset and serves the next read.
  EXPECT_TRUE(store->recordsForQuery("SELECT abs(a) AS v FROM t ORDER BY a DESC", {}, nullptr,
                                     [](std::int64_t, const Dictionary&) { return false; }));
}

TEST_F(APMSqliteStoreTest, NumbersForQueries) {
  auto store = openWithTable();
  ASSERT_TRUE(store->upsertRecord({{"a", 4}, {"b", 0.5}, {"c", "x"}}, "t", nullptr));
  ErrorPtr error;
  EXPECT_EQ(store->numberForQuery("SELECT a FROM t", {}, &error), Value(4));
  EXPECT_EQ(store->numberForQuery("SELECT b FROM t", {}, &error), Value(0.5));
  // max() over no rows gives one NULL row, so the result is nullopt with no error. A query that
  // returns no row at all instead gives the code 3 error below.
  EXPECT_EQ(store->numberForQuery("SELECT max(a) FROM t WHERE a > 10", {}, &error), std::nullopt);
  EXPECT_FALSE(error);
  // A text result is refused with code 1.
  EXPECT_EQ(store->numberForQuery("SELECT c FROM t", {}, &error), std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Found result that was not numeric");
  error = nullptr;
  EXPECT_EQ(store->numberForQuery("SELECT a FROM t WHERE a = 99", {}, &error), std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3);
}

TEST_F(APMSqliteStoreTest, IncreasesIntegerColumnsOnly) {
  auto store = open();
  ASSERT_TRUE(store->executeSQL(
      "CREATE TABLE c (name TEXT, count integer not null, ratio REAL, label TEXT)", nullptr));
  ASSERT_TRUE(store->upsertRecord({{"name", "x"}, {"count", 1}, {"ratio", 1.0}}, "c", nullptr));
  ErrorPtr error;
  // Adds 5 to count where name is "x": 1 becomes 6.
  ASSERT_TRUE(store->increaseColumn("count", 5, "c", "name = ?", {Value("x")}, &error))
      << error->description();
  EXPECT_EQ(store->numberForQuery("SELECT count FROM c", {}, nullptr), Value(6));

  struct Case {
    std::string column;
    std::string table;
    std::string message;
  };
  // REAL and TEXT columns are refused, and so are an unknown column and an unknown table. All use
  // code 1, and the condition "1" is never run.
  for (const Case& c : std::vector<Case>{{"ratio", "c", "Column type is not integer."},
                                         {"label", "c", "Column type is not integer."},
                                         {"missing", "c", "Invalid column or table name"},
                                         {"count", "nope", "Invalid column or table name"}}) {
    error = nullptr;
    EXPECT_FALSE(store->increaseColumn(c.column, 1, c.table, "1", {}, &error)) << c.column;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(), c.message);
  }
}

TEST_F(APMSqliteStoreTest, TransactionsAreExclusiveRollBackAndDoNotNest) {
  auto store = openWithTable();
  ErrorPtr error;
  // The block returns false, so the upsert inside is rolled back and the transaction reports code
  // 3.
  EXPECT_FALSE(store->performTransactionWithError(&error, [&] {
    EXPECT_TRUE(store->upsertRecord({{"a", 1}}, "t", nullptr));
    return false;
  }));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3);
  EXPECT_EQ(error->localizedDescription(), "Transaction failed");
  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 0);

  // While one runs, another connection can neither read nor write the file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  ErrorPtr innerError;
  EXPECT_TRUE(store->performTransactionWithError(&error, [&] {
    // The store's exclusive transaction stops the other connection even from reading.
    EXPECT_NE(sqlite3_exec(other, "SELECT count(1) FROM t", nullptr, nullptr, nullptr), SQLITE_OK);
    // A second begin inside an open transaction fails. The outer transaction still commits its
    // row.
    EXPECT_FALSE(store->performTransactionWithError(&innerError, [] { return true; }));
    return store->upsertRecord({{"a", 2}}, "t", nullptr);
  }));
  sqlite3_close(other);
  ASSERT_TRUE(innerError);
  EXPECT_EQ(innerError->localizedDescription(), "Failed to begin transaction");
  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 1);
}

// Reads grouped in one deferred transaction: the file is locked once for all of them, and a
// group inside a transaction neither ends it nor fails.
TEST_F(APMSqliteStoreTest, GroupedReadsShareOneTransactionAndLeaveAnOpenOneOpen) {
  auto store = openWithTable();
  sqlite3* handle = store->sqliteHandle();
  std::vector<int> autocommit;
  // Records whether the connection is in autocommit mode before and after a read; 0 means a
  // transaction is open.
  const auto reads = [&] {
    autocommit.push_back(sqlite3_get_autocommit(handle));
    EXPECT_EQ(store->numberForQuery("SELECT count(1) FROM t", {}, nullptr), Value(0));
    autocommit.push_back(sqlite3_get_autocommit(handle));
  };
  store->performReads(reads);
  EXPECT_EQ(autocommit, (std::vector<int>{0, 0}));
  // After the group the connection is back in autocommit mode, so its read lock is gone.
  EXPECT_NE(sqlite3_get_autocommit(handle), 0);

  // Another connection writes between two groups; the second sees the row.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path().c_str(), &other), SQLITE_OK);
  // This write from another connection is possible only because the first group released the file.
  EXPECT_EQ(sqlite3_exec(other, "INSERT INTO t (a) VALUES (1)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  store->performReads(
      [&] { EXPECT_EQ(store->numberForQuery("SELECT count(1) FROM t", {}, nullptr), Value(1)); });

  autocommit.clear();
  EXPECT_TRUE(store->performTransactionWithError(nullptr, [&] {
    EXPECT_TRUE(store->executeSQL("DELETE FROM t", nullptr));
    // Called inside an open transaction, the group neither commits nor fails. The outer block
    // still sees the transaction open and commits the delete.
    store->performReads(reads);
    return sqlite3_get_autocommit(handle) == 0;
  }));
  EXPECT_EQ(autocommit, (std::vector<int>{0, 0}));
  EXPECT_EQ(store->rowCountForTableWithName("t", nullptr), 0);

  store->closeDatabase();
  bool ran = false;
  // On a closed database the block still runs.
  store->performReads([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(APMSqliteStoreTest, ReportsSQLiteFailuresWithOperationCodeAndMessage) {
  auto store = openWithTable();
  ErrorPtr error;
  EXPECT_FALSE(store->executeSQL("SELECT * FROM missing", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3);
  // The text shows the operation, the SQLite code and SQLite's message. The monitor context joins
  // the operation and the code with commas.
  EXPECT_EQ(error->localizedDescription(),
            "Database operation \"prepare statement\" failed with sqlite code 1 and error message "
            "\"no such table: missing\"");
  EXPECT_EQ(error->userInfo()[kAPMMonitorContextKey], Value("prepare statement,1,A"));
  // An empty operation name becomes "Unknown operation".
  EXPECT_EQ(store->monitorContextForDatabaseOperation(""), "Unknown operation,1,A");

  error = nullptr;
  ASSERT_TRUE(store->executeSQL("CREATE TABLE n (x TEXT NOT NULL)", nullptr));
  EXPECT_FALSE(store->upsertRecord({{"x", Value()}}, "n", &error));
  ASSERT_TRUE(error);
  // Storing a NULL in a NOT NULL column fails at execution with constraint code 19.
  EXPECT_NE(error->localizedDescription().find("\"execute statement\" failed with sqlite code 19"),
            std::string::npos);
}

TEST_F(APMSqliteStoreTest, ChecksArgumentsFirstAndRefusesWorkOnAClosedDatabase) {
  auto store = openWithTable();
  // Every call below runs on a closed database. Bad arguments are refused with code 1 before the
  // closed state is checked, and calls with valid arguments fail with code 2.
  store->closeDatabase();
  using Op = std::function<bool(ErrorPtr*)>;
  struct Case {
    const char* name;
    Op op;
    std::int64_t code;
    const char* message;
  };
  APMSqliteStore& s = *store;
  const std::vector<Case> cases = {
      {"upsert empty", [&](ErrorPtr* e) { return s.upsertRecord({}, "t", e); }, 1,
       "Received empty record for upsert"},
      {"upsert table",
       [&](ErrorPtr* e) {
         return s.upsertRecord({{"a", 1}}, "", e);
       },
       1, "Received empty table name for upsert"},
      {"upsert closed",
       [&](ErrorPtr* e) {
         return s.upsertRecord({{"a", 1}}, "t", e);
       },
       2, "Upsert record failed. Database not open."},
      {"update nil",
       [&](ErrorPtr* e) {
         // A key value of nullopt is refused as nil with code 1.
         return s.updateRecord({{"a", 1}}, "t", "a", std::nullopt, e);
       },
       1, "Nil column value for update"},
      {"update closed",
       [&](ErrorPtr* e) {
         return s.updateRecord({{"a", 1}}, "t", "a", Value(1), e);
       },
       2, "Update record failed. Database not open."},
      {"row count", [&](ErrorPtr* e) { return s.rowCountForTableWithName("", e).has_value(); }, 1,
       "Received empty table name for row count"},
      {"row count closed",
       [&](ErrorPtr* e) { return s.rowCountForTableWithName("t", e).has_value(); }, 2,
       "Row count failed. Database not open."},
      {"statement closed",
       [&](ErrorPtr* e) { return s.statementForQuery("SELECT 1", e) != nullptr; }, 2,
       "Statement for query failed. Database not open."},
      {"delete nil",
       [&](ErrorPtr* e) { return s.deleteRecordFromTableWithName("t", "a", std::nullopt, e); }, 1,
       "Received nil value for delete record"},
      {"delete closed",
       [&](ErrorPtr* e) { return s.deleteRecordsFromTableWithName("t", "1", {}, e).has_value(); },
       2, "Delete records with condition failed. Database not open."},
      {"records filter",
       [&](ErrorPtr* e) { return s.recordsForQuery("SELECT 1", {}, e, nullptr).has_value(); }, 1,
       "Received empty filter for selecting records"},
      {"transaction block", [&](ErrorPtr* e) { return s.performTransactionWithError(e, nullptr); },
       1, "Received nil transaction block"},
      {"transaction closed",
       [&](ErrorPtr* e) { return s.performTransactionWithError(e, [] { return true; }); }, 2,
       "Database not open"},
      {"execute empty", [&](ErrorPtr* e) { return s.executeSQL("", e); }, 1,
       "Received empty SQL string to execute"},
      {"execute null", [&](ErrorPtr* e) { return s.executeSQLStatement(nullptr, e); }, 1,
       "Execute SQL statement failed. Statement is NULL."},
      {"prepare closed", [&](ErrorPtr* e) { return s.prepareSQL("SELECT 1", e) != nullptr; }, 2,
       "Prepare SQL failed. Database not open."},
      {"bind null", [&](ErrorPtr* e) { return s.bindValues({Value(1)}, nullptr, e); }, 1,
       "Failed to bind to NULL statement"},
      {"validate closed", [&](ErrorPtr* e) { return s.validateDatabaseWithError(e); }, 2,
       "Validate database failed. Database not open."},
      {"exists closed", [&](ErrorPtr* e) { return s.tableExists("t", e).has_value(); }, 2,
       "Table exists failed. Database not open."},
  };
  for (const Case& c : cases) {
    ErrorPtr error;
    EXPECT_FALSE(c.op(&error)) << c.name;
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(error->code(), c.code) << c.name;
    EXPECT_EQ(error->localizedDescription(), c.message) << c.name;
  }
  // A closed database has no SQLite error message to report.
  EXPECT_EQ(s.lastErrorMessage(), std::nullopt);
  EXPECT_TRUE(hasLine(monitor_, 34022));
}

}  // namespace
