// The opener of our SQLite files: what it refuses and sets aside, what it takes as ours, and
// the bounds every connection it makes keeps.
#include "platform/sqlite_database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system_log.h"
#include "platform/termination.h"
#include "tests/support/child_process.h"
#include "tests/support/file_privilege.h"
#include "tests/support/no_locks.h"
#include "tests/support/temp_home.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a path that is missing or cannot be opened gives an empty string,
// which the link test below takes as never created.
std::string bytesOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Writes a file as another program (or an older release) would, with no bounds at all.
void plant(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  // sqlite3_open makes the file if it is absent, so planting into an emptied home yields a new
  // database holding only what sql creates.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* message = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
  // message stays null on success, hence the guard before streaming it.
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
  sqlite3_free(message);
  sqlite3_close(db);
}

std::vector<std::string> objectsIn(sqlite3* db) {
  std::vector<std::string> objects;
  sqlite3_stmt* statement = nullptr;
  // sqlite_master also lists the indexes SQLite makes for a key or UNIQUE constraint. Ordering by
  // name lets two listings of one file compare equal, and an empty list means a file with no
  // objects.
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT type || ' ' || name FROM sqlite_master ORDER BY name",
                               -1, &statement, nullptr),
            SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    objects.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  return objects;
}

// The files beside the database whose names say they were set aside.
std::vector<fs::path> setAsideFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".damaged-") != std::string::npos) {
      files.push_back(entry.path());
    }
  }
  // Sorted by name, the shm copy comes first: after store.db its '-' sorts before the '.' of the
  // database's own copy, which the tests rely on when they index the list.
  std::sort(files.begin(), files.end());
  return files;
}

// A table as two releases wrote it: a composite key, a column whose type changed, a column a
// later release added.
SQLiteSchema declaredSchema() {
  // Each column maps to the declarations it may carry, and b takes either of its two types.
  // sqlite_sequence is listed because SQLite creates it itself for an AUTOINCREMENT table such as
  // u, with columns that carry no type, hence the empty declarations.
  return SQLiteSchema{{{"t",
                        {{"a", {"INTEGER NOT NULL"}},
                         {"b", {"INTEGER NOT NULL", "REAL NOT NULL"}},
                         {"c", {"TEXT"}},
                         {"d", {"BLOB NOT NULL DEFAULT x''"}}},
                        {"PRIMARY KEY (a, b)"},
                        {"CREATE INDEX t_c_index ON t (c)"}},
                       {"u", {{"id", {"INTEGER PRIMARY KEY AUTOINCREMENT"}}}, {}},
                       {"sqlite_sequence", {{"name", {""}}, {"seq", {""}}}, {}}},
                      false};
}

// A file planted before a test case opens it, named for the case.
struct PlantedFile {
  const char* label;
  std::string sql;
};

// t as first written, with only a and b under the composite key; cases append further objects to
// it.
const char* const kOurTable = "CREATE TABLE t ( a INTEGER NOT NULL, b INTEGER NOT NULL, "
                              "PRIMARY KEY (a, b));";

// Each test gets an empty temporary home, every SystemLog message captured into lines_ under
// mutex_, and at most one connection of its own in db_, closed on teardown.
class SQLiteDatabaseTest : public testing_support::TemporaryHomeTest {
 protected:
  SQLiteDatabaseTest() {
    SystemLog::setCaptureSink([this](const SystemLog::Entry& entry) {
      std::lock_guard lock(mutex_);
      lines_.push_back(entry.message);
    });
  }
  ~SQLiteDatabaseTest() override {
    // The sink captures this, so it is cleared before the members it writes go away.
    SystemLog::setCaptureSink(nullptr);
    if (db_) sqlite3_close(db_);
  }

  fs::path path() const { return home_.path() / "store.db"; }

  // Any earlier connection is closed first so the opener never meets a handle of ours on the file,
  // and a timeout of zero keeps the options' default. The result is SQLite's code, which callers
  // mask with 0xff where an extended code may come back.
  int open(const SQLiteSchema& schema = declaredSchema(), int busyTimeoutMilliseconds = 0) {
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    SQLiteOpenOptions options;
    options.schema = schema;
    if (busyTimeoutMilliseconds > 0) options.busyTimeoutMilliseconds = busyTimeoutMilliseconds;
    return openSQLiteDatabase(path().string(), options, &db_);
  }

  // Returns a copy taken under the lock, so callers may index it while the sink appends.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  // An empty home and log holding only the planted file, for the next case of a table.
  void plantAlone(const PlantedFile& file) {
    // Removing the home also removes the companions and set-aside files of the previous case, so
    // each case counts from zero.
    fs::remove_all(home_.path());
    fs::create_directories(home_.path());
    {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }
    plant(path(), file.sql);
  }

  sqlite3* db_ = nullptr;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(SQLiteDatabaseTest, AFileWithAnythingWeNeverWriteIsSetAsideAndAFreshOneOpens) {
  const std::string ours = kOurTable;
  // Each case adds to a plain t one thing the declared schema never holds. That may be a trigger,
  // view, extra index or statistics, an unknown table or column, or a declaration, constraint,
  // quoting, comment or name spelled otherwise.
  const PlantedFile cases[] = {
      {"trigger", ours + "CREATE TRIGGER g AFTER INSERT ON t BEGIN DELETE FROM t; END;"},
      {"view", ours + "CREATE VIEW v AS SELECT * FROM t;"},
      {"index of our own", ours + "CREATE INDEX i ON t (b);"},
      {"expression index", ours + "CREATE INDEX i ON t (a + b);"},
      {"declared index over another column", ours + "CREATE INDEX t_c_index ON t (b);"},
      {"declared index made unique", ours + "ALTER TABLE t ADD COLUMN c TEXT;"
                                            "CREATE UNIQUE INDEX t_c_index ON t (c);"},
      {"declared index with a condition", ours + "ALTER TABLE t ADD COLUMN c TEXT;"
                                                 "CREATE INDEX t_c_index ON t (c) WHERE c > 0;"},
      {"declared index with a collation", ours + "ALTER TABLE t ADD COLUMN c TEXT;"
                                                 "CREATE INDEX t_c_index ON t (c COLLATE "
                                                 "NOCASE);"},
      {"declared index, descending", ours + "ALTER TABLE t ADD COLUMN c TEXT;"
                                            "CREATE INDEX t_c_index ON t (c DESC);"},
      {"declared text under another name", ours + "ALTER TABLE t ADD COLUMN c TEXT;"
                                                  "CREATE INDEX t_c_index2 ON t (c);"},
      {"statistics", ours + "INSERT INTO t VALUES (1, 1); ANALYZE;"},
      {"virtual table", ours + "CREATE VIRTUAL TABLE f USING fts5(x);"},
      {"unknown table", ours + "CREATE TABLE other (a INTEGER);"},
      {"unknown column", "CREATE TABLE t (a INTEGER NOT NULL, e TEXT);"},
      {"other declaration", "CREATE TABLE t (a INTEGER, b INTEGER NOT NULL);"},
      {"other constraint", "CREATE TABLE t (a INTEGER NOT NULL, b REAL NOT NULL, UNIQUE (a));"},
      {"check", "CREATE TABLE t (a INTEGER NOT NULL CHECK (length(randomblob(a)) > 0));"},
      {"table check", "CREATE TABLE t (a INTEGER NOT NULL, CHECK (a > 0));"},
      {"default expression", "CREATE TABLE t (a INTEGER NOT NULL, c TEXT DEFAULT (hex(1)));"},
      {"generated column", "CREATE TABLE t (a INTEGER NOT NULL, c TEXT AS (a * 2));"},
      {"collation", "CREATE TABLE t (a INTEGER NOT NULL, c TEXT COLLATE NOCASE);"},
      {"foreign key", "CREATE TABLE u (id INTEGER PRIMARY KEY AUTOINCREMENT);"
                      "CREATE TABLE t (a INTEGER NOT NULL REFERENCES u (id));"},
      {"quoted name", "CREATE TABLE \"t\" (a INTEGER NOT NULL);"},
      {"comment", "CREATE TABLE t (a INTEGER NOT NULL /* ours? */);"},
      {"without rowid", "CREATE TABLE t (a INTEGER NOT NULL, b INTEGER NOT NULL, "
                        "PRIMARY KEY (a, b)) WITHOUT ROWID;"},
      {"other case", "CREATE TABLE T (a INTEGER NOT NULL);"},
  };
  for (const PlantedFile& c : cases) {
    SCOPED_TRACE(c.label);
    plantAlone(c);
    // A companion left beside the new file would be taken for its own.
    std::ofstream(path().string() + "-shm") << "stale";
    const std::string planted = bytesOf(path());

    // Open still succeeds: the planted file and the stale shm are both moved aside, and a file
    // with no objects takes their place.
    ASSERT_EQ(open(), SQLITE_OK);
    EXPECT_TRUE(objectsIn(db_).empty());
    const auto aside = setAsideFiles(home_.path());
    ASSERT_EQ(aside.size(), 2u);
    // rfind with a start of 0 is a prefix test.
    EXPECT_EQ(aside[0].filename().string().rfind("store.db-shm.damaged-", 0), 0u) << aside[0];
    EXPECT_EQ(bytesOf(aside[0]), "stale");
    EXPECT_EQ(aside[1].filename().string().rfind("store.db.damaged-", 0), 0u) << aside[1];
    EXPECT_EQ(bytesOf(aside[1]), planted);
    EXPECT_FALSE(fs::exists(path().string() + "-shm"));
    // There is one line only, naming the database's set-aside copy; the shm copy gets none.
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("set aside as " + aside[1].string()), std::string::npos)
        << lines()[0];
    // The fresh file is usable as ours.
    char* message = nullptr;
    // Creating t succeeds only because the fresh file holds no t of its own.
    EXPECT_EQ(sqlite3_exec(db_, kOurTable, nullptr, nullptr, &message), SQLITE_OK) << message;
    sqlite3_free(message);
  }
}

// Things no database can be stood in the file's place and stopped the store at every launch:
// each is set aside with one line and a new file made.
// A link, dangling or not, is set aside too: what it names lies outside the store's folder and
// is never created, read or written.
TEST_F(SQLiteDatabaseTest, WhatIsNoFileAtThePathIsSetAsideForANewFile) {
  const fs::path outside = home_.path().parent_path() / (home_.path().filename().string() + "-out");
  const std::string ours = kOurTable;
  // Each entry holds what is made, the path the log line names, and how to make it; only the last
  // puts its link at the journal's path rather than the database's.
  const std::vector<std::tuple<const char*, fs::path, std::function<void()>>> places{
      {"a folder", path(), [&] { fs::create_directories(path() / "inside"); }},
      {"a pipe", path(), [&] { ASSERT_EQ(::mkfifo(path().c_str(), 0600), 0); }},
      {"a device", path(), [&] { fs::create_symlink("/dev/zero", path()); }},
      {"a loop of links", path(), [&] { fs::create_symlink(path(), path()); }},
      {"a link", path(), [&] { fs::create_symlink(outside, path()); }},
      {"a link", path(),
       [&] {
         plant(outside, ours + "INSERT INTO t VALUES (1, 1);");
         fs::create_symlink(outside, path());
       }},
      {"a link", path().string() + "-journal",
       [&] { fs::create_symlink(outside, path().string() + "-journal"); }},
  };
  for (const auto& [what, linkAt, make] : places) {
    SCOPED_TRACE(what + (" at " + linkAt.filename().string()));
    // plantAlone empties the home; the database it plants and any outside file are then removed,
    // so make starts from nothing.
    plantAlone({what, ""});
    fs::remove(path());
    fs::remove(outside);
    make();
    // This is empty when the outside file does not exist, as in the cases that never plant it.
    const std::string before = bytesOf(outside);
    ASSERT_EQ(open(), SQLITE_OK);
    // symlink_status looks at the path itself, so a link left there would fail this check even if
    // it named a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path())));
    const auto aside = setAsideFiles(home_.path());
    ASSERT_EQ(aside.size(), 1u);
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_EQ(lines()[0], "SQLite file " + linkAt.string() + " is damaged (" + what +
                              "); set aside as " + aside[0].string());
    char* message = nullptr;
    EXPECT_EQ(sqlite3_exec(db_, (ours + "INSERT INTO t VALUES (2, 2);").c_str(), nullptr, nullptr,
                           &message),
              SQLITE_OK)
        << message;
    sqlite3_free(message);
    sqlite3_close(db_);
    db_ = nullptr;
    // The outside file is neither changed nor, when it was absent, created, though rows were just
    // written to a new file at the store's path.
    EXPECT_EQ(bytesOf(outside), before);
    EXPECT_EQ(fs::exists(outside), !before.empty());
  }
  fs::remove(outside);
}

TEST_F(SQLiteDatabaseTest, FilesSQLiteCannotReadAreSetAsideAndEarlierOnesAreNeverReplaced) {
  for (int round = 1; round <= 2; ++round) {
    // 8192 bytes with no SQLite header; a second round must set aside a second file rather than
    // overwrite the first.
    std::ofstream(path()) << std::string(8192, 'x');
    ASSERT_EQ(open(), SQLITE_OK);
    EXPECT_TRUE(objectsIn(db_).empty());
    EXPECT_EQ(setAsideFiles(home_.path()).size(), static_cast<std::size_t>(round));
  }
  // Both copies still hold the round's bytes, so neither replaced the other.
  for (const fs::path& aside : setAsideFiles(home_.path())) {
    EXPECT_EQ(bytesOf(aside), std::string(8192, 'x'));
  }
}

TEST_F(SQLiteDatabaseTest, EveryShapeOurReleasesWroteOpensAsItIs) {
  const PlantedFile cases[] = {
      {"empty file", ""},
      {"as declared", "CREATE TABLE IF NOT EXISTS t ( a INTEGER NOT NULL, b INTEGER NOT NULL, "
                      "PRIMARY KEY (a, b));"
                      "ALTER TABLE t ADD COLUMN c TEXT;"
                      "ALTER TABLE t ADD COLUMN d BLOB NOT NULL DEFAULT x'';"
                      "INSERT INTO t (a, b) VALUES (1, 2);"},
      {"older type and fewer columns", "CREATE TABLE t (a INTEGER NOT NULL, b REAL NOT NULL);"},
      {"declared index", "CREATE TABLE t (a INTEGER NOT NULL, c TEXT);"
                         "create index if not exists t_c_index on t ( c );"},
      {"missing table, other spelling", "create table t (A integer not null)"},
      {"autoincrement keys", "CREATE TABLE u (id INTEGER PRIMARY KEY AUTOINCREMENT);"
                             "INSERT INTO u DEFAULT VALUES;"},
  };
  for (const PlantedFile& c : cases) {
    SCOPED_TRACE(c.label);
    plantAlone(c);
    // The objects are listed by a plain connection before the opener runs, so any object it adds,
    // drops or rewrites shows as a difference.
    sqlite3* before = nullptr;
    ASSERT_EQ(sqlite3_open(path().c_str(), &before), SQLITE_OK);
    const auto objects = objectsIn(before);
    sqlite3_close(before);

    ASSERT_EQ(open(), SQLITE_OK);
    EXPECT_EQ(objectsIn(db_), objects);
    EXPECT_TRUE(setAsideFiles(home_.path()).empty());
    // The streamed message is evaluated only when the expectation fails, that is, when there is a
    // line to index.
    EXPECT_TRUE(lines().empty()) << lines()[0];
  }
}

TEST_F(SQLiteDatabaseTest, AStoreWithoutDeclaredTablesStillTakesOnlyThePlainForm) {
  SQLiteSchema anyPlainTable;
  // With anyPlainTable set, a table with a composite key, an untyped column, UNIQUE and a DEFAULT
  // literal is still taken as it is.
  anyPlainTable.anyPlainTable = true;
  plant(path(), "CREATE TABLE anything (x integer not null, y, z TEXT UNIQUE DEFAULT 'z', "
                "PRIMARY KEY (x, y));");
  ASSERT_EQ(open(anyPlainTable), SQLITE_OK);
  EXPECT_EQ(objectsIn(db_).size(), 3u);  // the table and the indexes of its key and UNIQUE
  EXPECT_TRUE(setAsideFiles(home_.path()).empty());

  sqlite3_close(db_);
  db_ = nullptr;
  // plant adds to the existing file, so it now holds both tables; the CHECK on other alone sets
  // the whole file aside.
  plant(path(), "CREATE TABLE other (x INTEGER CHECK (x > 0));");
  ASSERT_EQ(open(anyPlainTable), SQLITE_OK);
  EXPECT_TRUE(objectsIn(db_).empty());
  EXPECT_EQ(setAsideFiles(home_.path()).size(), 1u);
}

// Busy past the wait, or not ours to read or write: the file stays whole, with one line that
// names it and the cause, and opens as it was once free.
TEST_F(SQLiteDatabaseTest, AFileBusyOrForbiddenIsLeftAsItIsWithOneLine) {
  plant(path(), std::string(kOurTable) + "INSERT INTO t VALUES (7, 7);");
  const std::string bytes = bytesOf(path());
  sqlite3* writer = nullptr;
  // An exclusive transaction with an insert in it keeps the write lock held through the open,
  // which waits 200 ms for it.
  const auto holdLock = [&] {
    ASSERT_EQ(sqlite3_open(path().c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1, 1);", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  };
  struct Case {
    const char* label;
    std::function<void()> make;
    int result;
    std::string cause;
  };
  const Case cases[] = {
      {"held by another writer", holdLock, SQLITE_BUSY, "busy: another process holds its lock"},
      {"mode 000", [&] { fs::permissions(path(), fs::perms::none); }, SQLITE_CANTOPEN,
       "no permission: Permission denied"},
      {"mode 0400", [&] { fs::permissions(path(), fs::perms::owner_read); }, SQLITE_READONLY,
       "read-only: no permission to write it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    {
      std::lock_guard lock(mutex_);
      lines_.clear();
    }
    c.make();
    {
      // Root's privilege would let it read and write the file whatever its mode.
      testing_support::WithoutFileReadPrivilege asUser;
      // Masked to the primary code, since the opener may return an extended one.
      EXPECT_EQ(open(declaredSchema(), 200) & 0xff, c.result);
    }
    // Only the busy case opened a writer; its rollback leaves the file's bytes as planted.
    if (writer) {
      sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(writer);
      writer = nullptr;
    }
    // Restores the mode so the checks below and the next case can read and write the file.
    fs::permissions(path(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(setAsideFiles(home_.path()).empty());
    EXPECT_EQ(lines(), std::vector<std::string>{"SQLite file " + path().string() +
                                                " is left as it is (" + c.cause + ")"});
    EXPECT_EQ(bytesOf(path()), bytes);
  }
  ASSERT_EQ(open(), SQLITE_OK);
  // Once free, the file opens as it was: table t and the index SQLite keeps for its key.
  EXPECT_EQ(objectsIn(db_).size(), 2u);
}

TEST_F(SQLiteDatabaseTest, NewFilesArePrivate) {
  ASSERT_EQ(open(), SQLITE_OK);
  struct stat attributes {};
  ASSERT_EQ(::stat(path().c_str(), &attributes), 0);
  // A new file is readable and writable by its owner alone.
  EXPECT_EQ(attributes.st_mode & 0777, 0600u);

  sqlite3_close(db_);
  db_ = nullptr;
  plant(path(), "CREATE VIEW v AS SELECT 1;");
  ::chmod(path().c_str(), 0644);
  // The view sets the 0644 file aside, and the file made in its place is again 0600, not the old
  // mode.
  ASSERT_EQ(open(), SQLITE_OK);
  ASSERT_EQ(::stat(path().c_str(), &attributes), 0);
  EXPECT_EQ(attributes.st_mode & 0777, 0600u);
}

TEST_F(SQLiteDatabaseTest, EachRunOfAStatementIsBounded) {
  ASSERT_EQ(open(), SQLITE_OK);
  struct Case {
    const char* label;
    const char* sql;
    int result;
  };
  // Endless recursion is stopped by the per-run bound, a 100,000,000-byte blob exceeds the value
  // size bound, and ATTACH is refused outright.
  const Case cases[] = {
      {"endless",
       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
       "SELECT count(*) FROM c",
       SQLITE_INTERRUPT},
      {"huge value", "SELECT length(randomblob(100000000))", SQLITE_TOOBIG},
      {"attached file", "ATTACH ':memory:' AS other", SQLITE_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db_, c.sql, -1, &statement, nullptr);
    // A statement refused at prepare keeps that code, so a case may fail at either step.
    if (rc == SQLITE_OK) rc = sqlite3_step(statement);
    EXPECT_EQ(rc, c.result) << sqlite3_errmsg(db_);
    sqlite3_finalize(statement);
  }

  // The bound is per run: a statement run again and again, far past the bound in all, is
  // never stopped.
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_,
                               "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                               "LIMIT 2000000) SELECT count(*) FROM c",
                               -1, &statement, nullptr),
            SQLITE_OK);
  std::int64_t steps = 0;
  while (steps <= kSQLiteStatementStepBudget) {
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW) << sqlite3_errmsg(db_);
    // The last argument resets the counter, so each run's own VM steps are added. The loop ends
    // once their sum passes kSQLiteStatementStepBudget, and every run must have returned its row.
    steps += sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 1);
    // reset, not finalize, so the next run starts the same statement from its first row.
    sqlite3_reset(statement);
  }
  sqlite3_finalize(statement);
}

// Another program's connection holding the file exclusively until let go.
class ExclusiveHold {
 public:
  // The lock is taken in the constructor, so it is held before the connection under test runs
  // anything.
  explicit ExclusiveHold(const fs::path& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~ExclusiveHold() {
    // Joined before close so the thread's COMMIT never runs on a closed handle.
    if (letter_.joinable()) letter_.join();
    sqlite3_close(db_);
  }
  // From another thread, after the delay: `then` runs, then the lock goes (or stays).
  void after(std::chrono::milliseconds delay, std::function<void()> then, bool release) {
    // Assigning over a thread that is still joinable would end the program, so after is called at
    // most once per hold.
    letter_ = std::thread([this, delay, then = std::move(then), release] {
      std::this_thread::sleep_for(delay);
      if (then) then();
      // Without release the transaction stays open until the destructor closes the connection.
      if (release) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    });
  }

 private:
  sqlite3* db_ = nullptr;
  std::thread letter_;
};

double secondsSince(std::chrono::steady_clock::time_point began) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

TEST_F(SQLiteDatabaseTest, AStatementWaitsForAnotherProgramsLockUntilItPasses) {
  plant(path(), kOurTable);
  // Up to a minute of waiting, against a lock the other connection gives up after 200 ms, so the
  // exclusive insert goes through.
  ASSERT_EQ(open(declaredSchema(), 60000), SQLITE_OK);
  ExclusiveHold other(path());
  other.after(std::chrono::milliseconds(200), nullptr, /*release=*/true);
  EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1, 1); COMMIT", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db_);
}

// Run by the next test in a process of its own: a quit is asked for once per process.
TEST_F(SQLiteDatabaseTest, DISABLED_AQuitCutsTheWaitForALockShort) {
  plant(path(), kOurTable);
  ASSERT_EQ(open(declaredSchema(), 60000), SQLITE_OK);
  ExclusiveHold other(path());
  // The quit is noted while the lock is still held; the hold keeps the lock until it is destroyed.
  other.after(
      std::chrono::milliseconds(200), [] { Termination::shared().noteQuitRequested(); },
      /*release=*/false);
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) & 0xff, SQLITE_BUSY);
  // Far less than the minute it could wait: the wait saw the quit within a nap or two.
  EXPECT_LT(secondsSince(began), 10);
  // From then on no statement waits at all.
  began = std::chrono::steady_clock::now();
  EXPECT_EQ(sqlite3_exec(db_, "SELECT count(*) FROM t", nullptr, nullptr, nullptr) & 0xff,
            SQLITE_BUSY);
  EXPECT_LT(secondsSince(began), 10);
}

// This way the child's quit never reaches the other tests of this process.
TEST(SQLiteQuitTest, AQuitCutsTheWaitForALockShort) {
  const auto result = testing_support::runTestInChildProcess(
      "SQLiteDatabaseTest.DISABLED_AQuitCutsTheWaitForALockShort");
  EXPECT_TRUE(result.passed()) << result.output;
}

// Run by the next test on storage that keeps no locks: SQLite takes a lock it cannot have for
// one another process holds, and the line tells which it was.
TEST_F(SQLiteDatabaseTest, DISABLED_OnStorageWithoutLocksTheLineSaysSo) {
  // The child's temporary home lies on storage without locks, where the open fails busy after its
  // 200 ms wait.
  EXPECT_EQ(open(declaredSchema(), 200) & 0xff, SQLITE_BUSY);
  EXPECT_EQ(lines(), std::vector<std::string>{"SQLite file " + path().string() +
                                              " is left as it is (no locks: the storage keeps "
                                              "none)"});
}

TEST_F(SQLiteDatabaseTest, OnStorageWithoutLocksNoLineSaysAnotherProcessHoldsTheLock) {
  // The child's own home is made below this one.
  const auto result = testing_support::runTestInChildProcess(
      "SQLiteDatabaseTest.DISABLED_OnStorageWithoutLocksTheLineSaysSo",
      testing_support::withNoLocksBelow(home_.path(), {{"TMPDIR", home_.path().string()}}));
  // Passing means the child logged the no-locks cause and not a busy lock held by another process.
  EXPECT_TRUE(result.passed()) << result.output;
}

TEST_F(SQLiteDatabaseTest, TheValidationHeapLimitHoldsWhileAnyCheckRuns) {
  // A negative argument only reads the limit; zero means none is set, as the test requires at its
  // start.
  ASSERT_EQ(sqlite3_hard_heap_limit64(-1), 0);
  ASSERT_EQ(sqlite3_soft_heap_limit64(-1), 0);
  {
    SQLiteValidationScope outer;
    const sqlite3_int64 limit = sqlite3_hard_heap_limit64(-1);
    EXPECT_GT(limit, sqlite3_memory_used());
    // The hard limit is set above what SQLite already uses, by at most
    // kSQLiteValidationHeapAllowance.
    EXPECT_LE(limit, sqlite3_memory_used() + kSQLiteValidationHeapAllowance);
    {
      SQLiteValidationScope inner;
      EXPECT_NE(sqlite3_hard_heap_limit64(-1), 0);
    }
    // Ending the inner scope leaves a limit in force while the outer scope still runs.
    EXPECT_NE(sqlite3_hard_heap_limit64(-1), 0);
  }
  // Only the end of the outermost scope lifts both limits back to none.
  EXPECT_EQ(sqlite3_hard_heap_limit64(-1), 0);
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), 0);
}

}  // namespace
}  // namespace platform
