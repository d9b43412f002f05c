/*
 * Exercises the message-identifier store against real SQLite files under a temporary home. It
 * covers schema creation, in-place upgrade of an older layout, index creation, sequence-number
 * loading, sync-message storage, lookup, update and deletion, batched deletes, and busy, linked or
 * misplaced files. RawDatabase opens the same file directly through the SQLite C API, so a test
 * can seed a file before the store opens it and inspect it after the store is destroyed. Work the
 * store queues is awaited with drain, or run directly on the store's operation queue through sync.
 * A manual clock pinned at kNow makes expiry deterministic, and LogCapture records the store's log
 * lines for checking.
 */
#include "messaging/rmq/ZIRMessagingRmqManager.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/tests/log_capture.h"
#include "messaging/common/ZIRMessagingDirectories.h"
#include "platform/files.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace messaging_rmq_manager_test {

namespace fs = std::filesystem;

// Fixed clock reading in seconds since 1970, installed by the fixture. Expiries in these tests are
// written as offsets from it, such as kNow + 60.
constexpr std::int64_t kNow = 1'700'000'000;

// The file, read directly and not through the store.
class RawDatabase {
 public:
  // sqlite3_open creates the file when it does not exist. This is how the tests write older or
  // hostile layouts at the store's path before the store opens it. A failed open is only an
  // EXPECT, so the test goes on and reports the failing path.
  explicit RawDatabase(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path;
  }
  // Closing at scope end releases the handle and any lock it holds. The tests rely on this to let
  // the store open the file, and to read it only after the store is gone.
  ~RawDatabase() { sqlite3_close(db_); }
  // Copying is deleted so that two objects never close the same handle.
  RawDatabase(const RawDatabase&) = delete;
  RawDatabase& operator=(const RawDatabase&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    // On failure the statement and SQLite's message are printed. sqlite3_free does nothing with a
    // null pointer, so it is called whether or not an error was set.
    EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
        << sql << ": " << (error ? error : "");
    sqlite3_free(error);
  }
  // One column (the first unless told) of every row, as text.
  std::vector<std::string> column(const std::string& sql, int index = 0) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
    // The null check stops stepping when prepare failed and left no statement. A NULL column
    // becomes the text "(null)", so every row still yields one entry.
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, index);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "(null)");
    }
    sqlite3_finalize(statement);
    return values;
  }
  std::set<std::string> tables() {
    // Only rows of type 'table' are read, so indexes and triggers never appear. The result is a
    // set, so comparisons ignore order.
    const auto names = column("SELECT name FROM sqlite_master WHERE type = 'table'");
    return {names.begin(), names.end()};
  }

 private:
  sqlite3* db_ = nullptr;
};

// The current schema's tables. A file equal to this set after an upgrade also shows that the older
// numeric s2dRmqIds table no longer exists.
const std::set<std::string> kFourTables = {"outgoingRmqMessages", "lastrmqid", "s2dRmqIds_1",
                                           "incomingSyncMessages"};

class ZIRMessagingRmqManagerTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // An empty bundle is installed, then the messaging directory setup runs before any store is
    // opened in the test.
    home_.useBundle({});
    ZIRMessagingDirectories::setupFileManagerSubDirectory();
  }
  // Some tests raise the logger to Debug to capture deletion counts. The level is restored here so
  // later tests start at Notice.
  void TearDown() override { ZULLoggerSetLevel(ZULLoggerLevelNotice); }

  static std::string path() { return ZIRMessagingRmqManager::pathForDatabaseWithName("rmq2"); }
  // Waits for every statement queued so far.
  static void drain(ZIRMessagingRmqManager& store) {
    // An empty block is enough: sync returns once it has run, and it runs after the blocks queued
    // before it.
    store.databaseOperationQueue()->sync([] {});
  }

  // A fixture member, so the clock is in place before SetUp builds anything. Every expiry
  // comparison in the store reads this clock.
  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kNow)};
};

TEST_F(ZIRMessagingRmqManagerTest, AFreshFileHoldsTheFourTablesAndAnOlderOneIsUpgradedInPlace) {
  EXPECT_EQ(fs::path(path()),
            platform::applicationSupportDirectory() / "Rerora/ZiruzadaMessaging/rmq2.sqlite");
  {
    // The store lives in its own scope so that its destruction closes the file before RawDatabase
    // reads it. On an empty file the loaded number is 1.
    auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
    store->loadRmqId();
    EXPECT_EQ(store->rmqId(), 1);
  }
  EXPECT_EQ(RawDatabase(path()).tables(), kFourTables);
  // The fresh file is removed so the second half starts from a hand-made older layout.
  fs::remove(path());

  // An older release's file: identifiers as numbers in "s2dRmqIds", no sync-message table.
  {
    // The older layout has numeric identifiers, no incomingSyncMessages table and a stored last
    // number of 41. The scope closes the file before the store opens it.
    RawDatabase old(path());
    old.exec("CREATE TABLE s2dRmqIds (_id INTEGER PRIMARY KEY, rmq_id INTEGER)");
    old.exec("CREATE TABLE lastrmqid (_id INTEGER PRIMARY KEY, rmq_id INTEGER)");
    old.exec("CREATE TABLE outgoingRmqMessages (_id INTEGER PRIMARY KEY, rmq_id INTEGER, type "
             "INTEGER, ts INTEGER, data BLOB)");
    old.exec("INSERT INTO s2dRmqIds (rmq_id) VALUES (5)");
    old.exec("INSERT INTO lastrmqid (_id, rmq_id) VALUES (1, 41)");
  }
  LogCapture capture;
  {
    auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
    store->loadRmqId();
    // The stored sequence number survived the upgrade.
    EXPECT_EQ(store->rmqId(), 42);
    // A text identifier can only be saved if the upgrade created s2dRmqIds_1 with a TEXT rmq_id
    // column.
    store->saveS2dMessageWithRmqId("0:1700000000%abc");
  }
  RawDatabase upgraded(path());
  EXPECT_EQ(upgraded.tables(), kFourTables);
  // lastrmqid still holds 41: loading computes 42 in memory and does not write it back.
  EXPECT_EQ(upgraded.column("SELECT rmq_id FROM lastrmqid"), std::vector<std::string>{"41"});
  // Only the new text identifier is in the table. The old numeric row with rmq_id 5 is not carried
  // over.
  EXPECT_EQ(upgraded.column("SELECT rmq_id FROM s2dRmqIds_1"),
            std::vector<std::string>{"0:1700000000%abc"});
  // Upgraded, not set aside.
  for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path())) {
    EXPECT_EQ(entry.path().string().find("damaged"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(capture.contains("I-ZCM013006"));
}

TEST_F(ZIRMessagingRmqManagerTest, TheSilentPushLookUpUsesAnIndexThatAnOlderFileGetsAtOpen) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      {"fresh", {}},
      // Written before the index: the same table and rows, nothing else.
      {"older",
       {"CREATE TABLE incomingSyncMessages (_id INTEGER PRIMARY KEY, rmq_id TEXT, expiration_ts "
        "INTEGER, apns_recv INTEGER, mcs_recv INTEGER)",
        "INSERT INTO incomingSyncMessages (rmq_id, expiration_ts, apns_recv, mcs_recv) VALUES "
        "('0:1700000000%kept', 1800000000, 1, 0)"}},
  };
  for (const Case& c : cases) {
    // Each case starts without a file. An empty statement list therefore means the store creates
    // the file itself.
    SCOPED_TRACE(c.name);
    fs::remove(path());
    if (!c.statements.empty()) {
      RawDatabase file(path());
      for (const auto& statement : c.statements) file.exec(statement);
    }
    LogCapture capture;
    {
      auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
      // The row written now is found in both cases. The pre-existing "kept" row is found only in
      // the older file, which shows its rows survived while the index was added.
      store->saveSyncMessageWithRmqID("0:1700000000%new", kNow + 60);
      EXPECT_TRUE(store->querySyncMessageWithRmqID("0:1700000000%new"));
      EXPECT_EQ(static_cast<bool>(store->querySyncMessageWithRmqID("0:1700000000%kept")),
                !c.statements.empty());
    }
    EXPECT_FALSE(capture.contains("I-ZCM013006"));
    // I-ZCM013010 is the table-creation failure line (its text is checked in the busy-file test),
    // so adding the table or index raised no such error.
    EXPECT_FALSE(capture.contains("I-ZCM013010"));
    RawDatabase file(path());
    // Exactly one index exists on the table, and it has this name.
    EXPECT_EQ(file.column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = "
                          "'incomingSyncMessages'"),
              std::vector<std::string>{"incomingSyncMessages_rmq_id_index"});
    // Column 3 of EXPLAIN QUERY PLAN is the detail text. Its last row describes how the table is
    // read, and it must name the index, so a lookup by rmq_id is not a full scan.
    const auto plan =
        file.column("EXPLAIN QUERY PLAN SELECT rmq_id, expiration_ts, apns_recv, mcs_recv FROM "
                    "incomingSyncMessages WHERE rmq_id = 'x'",
                    3);
    ASSERT_FALSE(plan.empty());
    EXPECT_NE(plan.back().find("USING INDEX incomingSyncMessages_rmq_id_index"), std::string::npos)
        << plan.back();
    // Kept, not set aside.
    for (const auto& entry : fs::directory_iterator(fs::path(path()).parent_path())) {
      EXPECT_EQ(entry.path().string().find("damaged"), std::string::npos) << entry.path();
    }
  }
}

TEST_F(ZIRMessagingRmqManagerTest, AFileWithMissingTablesOrSetAsideGetsEveryTable) {
  struct Case {
    const char* name;
    std::vector<std::string> statements;
  };
  const std::vector<Case> cases = {
      // Only the sync-message table: a file of some other writer, or half of one.
      {"partial",
       {"CREATE TABLE incomingSyncMessages (_id INTEGER PRIMARY KEY, rmq_id TEXT, expiration_ts "
        "INTEGER, apns_recv INTEGER, mcs_recv INTEGER)"}},
      // A trigger is no schema of ours: the opener sets the file aside for an empty one.
      {"hostile",
       {"CREATE TABLE lastrmqid (_id INTEGER PRIMARY KEY, rmq_id INTEGER)",
        "CREATE TRIGGER t AFTER INSERT ON lastrmqid BEGIN DELETE FROM lastrmqid; END"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file always exists here, so the store sees these tables rather than an empty path.
    fs::remove(path());
    {
      RawDatabase file(path());
      for (const auto& statement : c.statements) file.exec(statement);
    }
    LogCapture capture;
    {
      auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
      // Both cases load 1. In the hostile case the store therefore did not read the trigger's
      // table as a source of a stored number.
      store->loadRmqId();
      EXPECT_EQ(store->rmqId(), 1);
      // If the trigger were still present, it would delete this row right after the insert.
      // Reading "9" back below shows it is gone.
      store->saveLastOutgoingRmqId(9);
    }
    RawDatabase file(path());
    // In the partial case the three missing tables were added next to the existing one.
    EXPECT_EQ(file.tables(), kFourTables);
    EXPECT_EQ(file.column("SELECT rmq_id FROM lastrmqid"), std::vector<std::string>{"9"});
    EXPECT_FALSE(capture.contains("I-ZCM013006"));
  }
}

TEST_F(ZIRMessagingRmqManagerTest, TheSequenceNumberFollowsTheHighestStoredOne) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> outgoing;
    std::optional<std::int64_t> last;
    std::int64_t expected;
  };
  // The loaded number is one past the highest stored one. In the third case the outgoing rows 3, 7
  // and 5 give 7 + 1 = 8. They take precedence over lastrmqid even though its 41 is larger.
  const std::vector<Case> cases = {
      {"empty tables", {}, std::nullopt, 1},
      {"only the last number", {}, 41, 42},
      {"outgoing rows win", {3, 7, 5}, 41, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path());
    {
      auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
      // saveMessageWithRmqId refuses callers off the store's queue (shown at the end of this
      // test), so the inserts run inside sync.
      store->databaseOperationQueue()->sync([&] {
        for (std::int64_t id : c.outgoing) {
          EXPECT_TRUE(store->saveMessageWithRmqId(id, 2, platform::Data::fromString("x")));
        }
      });
      if (c.last) store->saveLastOutgoingRmqId(*c.last);
    }
    // A new store on the same file, so the number comes from disk and not from the first store's
    // memory.
    auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
    store->loadRmqId();
    EXPECT_EQ(store->rmqId(), c.expected);
    // nextRmqId returns the incremented number, and rmqId reports it afterwards.
    EXPECT_EQ(store->nextRmqId(), c.expected + 1);
    // Loaded once: a second load keeps the number in memory.
    store->loadRmqId();
    EXPECT_EQ(store->rmqId(), c.expected + 1);
  }

  // The statements bound to the store's queue refuse a caller elsewhere.
  auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
  LogCapture capture;
  EXPECT_FALSE(store->saveMessageWithRmqId(1, 2, platform::Data::fromString("x")));
  EXPECT_FALSE(store->updateSyncMessageWithRmqID("m", "apns_recv", true));
  // Both refusals are logged with this message.
  EXPECT_TRUE(capture.contains("Must not be executing on the main thread."));
}

TEST_F(ZIRMessagingRmqManagerTest, SyncMessagesAreFoundByAnyIdentifierAndUpdated) {
  auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
  // Identifiers are parameters, never statement text: quotes and SQL in them are just bytes.
  const std::vector<std::string> identifiers = {"0:17%m1", "it's", "x' OR '1'='1", "",
                                                std::string("nul\0byte", 8)};
  // Expiries run kNow + 10, + 11 and so on in list order. The counter is reset below so each
  // lookup expects the same value. The NUL identifier is built with an explicit length of 8, so
  // reading it back equal shows every byte was kept.
  std::int64_t expiry = kNow + 10;
  for (const auto& id : identifiers) store->saveSyncMessageWithRmqID(id, expiry++);
  expiry = kNow + 10;
  for (const auto& id : identifiers) {
    SCOPED_TRACE(id);
    const auto found = store->querySyncMessageWithRmqID(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->rmqID(), id);
    EXPECT_EQ(found->expirationTime(), expiry++);
    // A newly saved sync message has the APNS flag set and the MCS flag clear.
    EXPECT_TRUE(found->apnsReceived());
    EXPECT_FALSE(found->mcsReceived());
  }
  // "it" is a prefix of "it's". No match shows the lookup compares whole identifiers.
  EXPECT_FALSE(store->querySyncMessageWithRmqID("it"));
  EXPECT_FALSE(store->querySyncMessageWithRmqID("unknown"));

  // The flag update reaches the row of that identifier only.
  store->databaseOperationQueue()->sync(
      [&] { EXPECT_TRUE(store->updateSyncMessageWithRmqID("it's", "mcs_recv", true)); });
  // Only the updated row changes. The update itself ran inside sync because the flag update must
  // run on the store's queue.
  EXPECT_TRUE(store->querySyncMessageWithRmqID("it's")->mcsReceived());
  EXPECT_FALSE(store->querySyncMessageWithRmqID("0:17%m1")->mcsReceived());
}

TEST_F(ZIRMessagingRmqManagerTest, ExpiredAndFinishedSyncMessagesAreDeleted) {
  auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
  // The rows are set up as follows: one expired a second ago; one with both flags after the update
  // below; one with only the APNS flag; one expiring exactly at kNow.
  store->saveSyncMessageWithRmqID("expired", kNow - 1);
  store->saveSyncMessageWithRmqID("finished", kNow + 100);
  store->saveSyncMessageWithRmqID("apns only", kNow + 100);
  store->saveSyncMessageWithRmqID("expires now", kNow);
  store->databaseOperationQueue()->sync(
      [&] { EXPECT_TRUE(store->updateSyncMessageWithRmqID("finished", "mcs_recv", true)); });
  // Debug level is needed for the deletion count to be logged.
  ZULLoggerSetLevel(ZULLoggerLevelDebug);
  LogCapture capture;
  store->deleteExpiredOrFinishedSyncMessages();
  // The deletion is queued, so the checks wait for it.
  drain(*store);
  EXPECT_FALSE(store->querySyncMessageWithRmqID("expired"));
  EXPECT_FALSE(store->querySyncMessageWithRmqID("finished"));
  EXPECT_TRUE(store->querySyncMessageWithRmqID("apns only"));
  // A row whose expiry equals the current time survives, so only expiries strictly before now
  // count as expired. The log reports 2: the expired and the finished rows.
  EXPECT_TRUE(store->querySyncMessageWithRmqID("expires now"));
  EXPECT_TRUE(capture.contains("[I-ZCM016001] Successfully deleted 2 sync messages from store"));

  // The clock decides what has expired.
  clock_.advance(101);
  store->deleteExpiredOrFinishedSyncMessages();
  EXPECT_FALSE(store->querySyncMessageWithRmqID("apns only"));
  EXPECT_FALSE(store->querySyncMessageWithRmqID("expires now"));
}

TEST_F(ZIRMessagingRmqManagerTest, DeletionBindsAtMostAHundredIdentifiersPerStatement) {
  auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
  std::vector<std::string> ids;
  // Each of the 250 identifiers holds a quote, so the deletes must bind them as parameters to
  // match them.
  for (int i = 0; i < 250; ++i) {
    ids.push_back("id'" + std::to_string(i));
    store->saveS2dMessageWithRmqId(ids.back());
  }
  store->saveS2dMessageWithRmqId("kept");
  store->databaseOperationQueue()->sync([&] {
    for (std::int64_t id : {7, 8}) store->saveMessageWithRmqId(id, 1, platform::Data());
  });

  // Each DELETE statement run, as the number of identifiers it compares.
  std::vector<int> statements;
  // The trace is installed on the queue, where the store uses its handle. With SQLITE_TRACE_STMT
  // the last callback argument is the statement's unexpanded SQL text, so placeholders are counted
  // rather than values.
  store->databaseOperationQueue()->sync([&] {
    sqlite3_trace_v2(
        store->database(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void*, void* text) -> int {
          const std::string sql = static_cast<const char*>(text);
          // Only statements that begin with DELETE are counted. The count of "rmq_id = ?" in each
          // is the number of identifiers it compares.
          if (sql.rfind("DELETE", 0) != 0) return 0;
          int count = 0;
          for (std::size_t at = sql.find("rmq_id = ?"); at != std::string::npos;
               at = sql.find("rmq_id = ?", at + 1)) {
            ++count;
          }
          static_cast<std::vector<int>*>(context)->push_back(count);
          return 0;
        },
        &statements);
  });
  ZULLoggerSetLevel(ZULLoggerLevelDebug);
  LogCapture capture;
  store->deleteMessagesFromTable("s2dRmqIds_1", ids);
  // Numbers for the other tables.
  store->deleteMessagesFromTable("outgoingRmqMessages", {"7"});
  store->deleteMessagesFromTable("s2dRmqIds_1", {});
  drain(*store);
  // The 250 identifiers run as 100 + 100 + 50. The single outgoing number runs as 1. The empty
  // list runs no DELETE at all.
  EXPECT_EQ(statements, (std::vector<int>{100, 100, 50, 1}));
  EXPECT_TRUE(capture.contains("[I-ZCM013004] Trying to delete 250 s2D ID's, successfully "
                               "deleted 250"));
  EXPECT_TRUE(
      capture.contains("[I-ZCM013004] Trying to delete 1 s2D ID's, successfully deleted 1"));
  EXPECT_TRUE(
      capture.contains("[I-ZCM016008] Successfully deleted sync message from cache id'249"));
  // The trace is removed on the queue where it was installed, before the store is released.
  store->databaseOperationQueue()->sync(
      [&] { sqlite3_trace_v2(store->database(), 0, nullptr, nullptr); });
  store.reset();
  RawDatabase file(path());
  // Of the s2d rows only "kept" remains, and of the outgoing rows only 8.
  EXPECT_EQ(file.column("SELECT rmq_id FROM s2dRmqIds_1"), std::vector<std::string>{"kept"});
  EXPECT_EQ(file.column("SELECT rmq_id FROM outgoingRmqMessages"), std::vector<std::string>{"8"});
}

// Whether some descriptor of this process refers to the file.
bool descriptorRefersTo(const std::string& path) {
  // On Linux each entry in /proc/self/fd is a link to what the descriptor has open. Entries that
  // cannot be read, such as a descriptor closed meanwhile, are skipped. The target is compared as
  // a whole string, so the path must be in the same form as the link target.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const fs::path target = fs::read_symlink(entry.path(), error);
    if (!error && target.string() == path) return true;
  }
  return false;
}

// The lines of the capture that name the file, from their message codes on.
std::vector<std::string> linesNaming(LogCapture& capture, const std::string& path) {
  std::vector<std::string> found;
  for (const std::string& line : capture.lines()) {
    if (line.find(path) == std::string::npos) continue;
    // Any prefix before the message code, such as a timestamp, is cut off so the lines compare
    // exactly. A line without a code is kept whole.
    const std::size_t code = line.find("[I-");
    found.push_back(code == std::string::npos ? line : line.substr(code));
  }
  return found;
}

// A table that cannot be made because another process holds the file's write lock past the
// wait: the file keeps every identifier, the store lets go of it and says so once.
TEST_F(ZIRMessagingRmqManagerTest, ABusyFileIsKeptWholeWhenNoTableCanBeCreated) {
  {
    // The older file holds only lastrmqid with 41. That value must still be there at the end.
    RawDatabase old(path());
    old.exec("CREATE TABLE lastrmqid (_id INTEGER PRIMARY KEY, rmq_id INTEGER)");
    old.exec("INSERT INTO lastrmqid (_id, rmq_id) VALUES (1, 41)");
  }
  LogCapture capture;
  std::shared_ptr<ZIRMessagingRmqManager> store;
  {
    RawDatabase writer(path());
    // BEGIN IMMEDIATE takes the write lock and holds it until the rollback. The store's CREATE
    // TABLE therefore fails with "database is locked" once its wait runs out.
    writer.exec("BEGIN IMMEDIATE");
    store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
    // drain lets the store finish opening while the lock is still held.
    drain(*store);
    writer.exec("ROLLBACK");
  }
  EXPECT_TRUE(capture.contains("[I-ZCM013010] Couldn't create table: s2dRmqIds_1 with command: "
                               "create TABLE IF NOT EXISTS s2dRmqIds_1 (_id INTEGER PRIMARY KEY, "
                               "rmq_id TEXT) error: database is locked"));
  // Exactly one line names the file: the busy notice. It carries no set-aside or damage report.
  EXPECT_EQ(linesNaming(capture, path()),
            std::vector<std::string>{"[I-ZCM013008] SQLite file " + path() +
                                     " is left as it is (busy: another process holds its lock)"});
  // No descriptor of this process still points at the file, so the store closed it.
  EXPECT_FALSE(descriptorRefersTo(path()));

  // The store without a database answers nothing, and writes nothing.
  store->loadRmqId();
  // The value 1 and not 42: with no database the stored 41 is never read.
  EXPECT_EQ(store->rmqId(), 1);
  store->saveSyncMessageWithRmqID("m", kNow + 10);
  EXPECT_FALSE(store->querySyncMessageWithRmqID("m"));
  store->deleteMessagesFromTable("s2dRmqIds_1", {"m"});
  store->deleteExpiredOrFinishedSyncMessages();
  drain(*store);
  store.reset();
  RawDatabase file(path());
  // The file is unchanged: no table was added and the stored number is intact.
  EXPECT_EQ(file.tables(), std::set<std::string>{"lastrmqid"});
  EXPECT_EQ(file.column("SELECT rmq_id FROM lastrmqid"), std::vector<std::string>{"41"});
}

// A link at the store's file, even one to nothing, is set aside: SQLite would make the file it
// names wherever that is.
TEST_F(ZIRMessagingRmqManagerTest, ALinkAtTheFileIsSetAsideAndNothingIsMadeOutside) {
  // A sibling of the temporary home that does not exist, so the link at the store's path dangles.
  const fs::path outside = home_.path().parent_path() / (home_.path().filename().string() + "-rmq");
  fs::create_symlink(outside, path());
  LogCapture capture;
  {
    auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
    store->saveS2dMessageWithRmqId("m");
    drain(*store);
  }
  // symlink_status checks for anything at all at the target, including a link. Nothing was created
  // there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
  struct stat attributes {};
  ASSERT_EQ(::lstat(path().c_str(), &attributes), 0);
  EXPECT_TRUE(S_ISREG(attributes.st_mode));
  // The new file is a regular file, not a link, and has only owner read and write permission.
  EXPECT_EQ(attributes.st_mode & 0777, 0600u);
  EXPECT_EQ(RawDatabase(path()).column("SELECT rmq_id FROM s2dRmqIds_1"),
            std::vector<std::string>{"m"});
  const auto lines = linesNaming(capture, path());
  // Exactly one line names the path: the notice that the link was set aside under a ".damaged-"
  // name.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("is damaged (a link); set aside as " + path() + ".damaged-"),
            std::string::npos)
      << lines[0];
}

TEST_F(ZIRMessagingRmqManagerTest, AFileInPlaceOfTheDirectoryIsLogged) {
  const fs::path directory = fs::path(path()).parent_path();
  // The messaging directory is replaced by a regular file, so opening a file inside it fails with
  // "Not a directory".
  fs::remove_all(directory);
  std::ofstream(directory) << "not a directory";
  LogCapture capture;
  auto store = ZIRMessagingRmqManager::initWithDatabaseName("rmq2");
  store->saveS2dMessageWithRmqId("m");
  store->saveSyncMessageWithRmqID("m", kNow + 10);
  // With no database nothing is stored and the number loads as 1.
  EXPECT_FALSE(store->querySyncMessageWithRmqID("m"));
  store->loadRmqId();
  EXPECT_EQ(store->rmqId(), 1);
  drain(*store);
  // Exactly one line names the file, however many calls were made on the store.
  EXPECT_EQ(linesNaming(capture, path()),
            std::vector<std::string>{"[I-ZCM013007] SQLite file " + path() +
                                     " is left as it is (unable to open database file: Not a "
                                     "directory)"});
  // The store leaves the blocking file in place.
  EXPECT_TRUE(fs::is_regular_file(directory));
}

}  // namespace messaging_rmq_manager_test
