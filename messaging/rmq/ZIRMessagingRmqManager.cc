/*
 * Keeps the messaging client's local SQLite store: the sequence number for outgoing messages, the
 * outgoing messages themselves, the identifiers of received messages and the records of silent
 * pushes. Every statement runs on one serial queue that owns the handle. Writes are queued
 * asynchronously, while loadRmqId and querySyncMessageWithRmqID wait on the queue for their
 * answer. The constructor queues the opening, so anything queued after it finds the tables created
 * or the database given up. A table that cannot be created closes the handle and either sets the
 * file aside or leaves it as it is. After that, statements log and return without touching a file,
 * because hasDatabase is false.
 */
#include "messaging/rmq/ZIRMessagingRmqManager.h"

#include <sqlite3.h>
#include <unistd.h>

#include <utility>

#include "messaging/common/ZIRMessagingDirectories.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/sqlite_database.h"
#include "platform/system_log.h"

namespace {

// Event codes handed to the messaging logger; each log call below picks the code for its event.
constexpr std::int64_t kCodeFailedToRemoveTable = 13002;
constexpr std::int64_t kCodeFailedToBindRmqID = 13003;
constexpr std::int64_t kCodeDeletedS2dIDs = 13004;
constexpr std::int64_t kCodeDatabaseError = 13006;
constexpr std::int64_t kCodeCouldNotCreateDatabase = 13007;
constexpr std::int64_t kCodeCouldNotOpenDatabase = 13008;
constexpr std::int64_t kCodeCouldNotCreateTable = 13010;
constexpr std::int64_t kCodeOutstandingMessages = 14000;
constexpr std::int64_t kCodeDeletedSyncMessages = 16001;
constexpr std::int64_t kCodeAddedSyncMessage = 16004;
constexpr std::int64_t kCodeFailedToUpdateAPNSState = 16005;
constexpr std::int64_t kCodeFailedToDeleteSyncMessage = 16007;
constexpr std::int64_t kCodeDeletedSyncMessage = 16008;

// Column names as the CREATE statements below spell them; queries build their text from these
// names.
constexpr const char* kColumnID = "_id";
constexpr const char* kColumnRmqID = "rmq_id";
constexpr const char* kColumnType = "type";
constexpr const char* kColumnData = "data";
constexpr const char* kColumnExpirationTimestamp = "expiration_ts";
constexpr const char* kColumnAPNSReceived = "apns_recv";
constexpr const char* kColumnMCSReceived = "mcs_recv";

// Each CREATE and DROP text has two %@: an empty prefix, then the table name, as
// createTableWithName and dropTableWithName fill them.
constexpr const char* kCreateOutgoingTable =
    "create TABLE IF NOT EXISTS %@%@ (_id INTEGER PRIMARY KEY, rmq_id INTEGER, type INTEGER, ts "
    "INTEGER, data BLOB)";
constexpr const char* kCreateLastRmqIDTable =
    "create TABLE IF NOT EXISTS %@%@ (_id INTEGER PRIMARY KEY, rmq_id INTEGER)";
constexpr const char* kCreateS2dTable =
    "create TABLE IF NOT EXISTS %@%@ (_id INTEGER PRIMARY KEY, rmq_id TEXT)";
constexpr const char* kCreateSyncMessagesTable =
    "create TABLE IF NOT EXISTS %@%@ (_id INTEGER PRIMARY KEY, rmq_id TEXT, expiration_ts "
    "INTEGER, apns_recv INTEGER, mcs_recv INTEGER)";
constexpr const char* kDropTable = "drop TABLE if exists %@%@";
// The de-duplicator looks a silent push up by its identifier on the main thread: without the
// index each look-up reads the whole table. Files of older releases get it when opened.
constexpr const char* kSyncMessagesIndex =
    "CREATE INDEX incomingSyncMessages_rmq_id_index ON incomingSyncMessages (rmq_id)";
// Runs at every opening; IF NOT EXISTS makes it a no-op once the index exists, while
// kSyncMessagesIndex is the schema's form of the same index.
constexpr const char* kCreateSyncMessagesIndex =
    "CREATE INDEX IF NOT EXISTS incomingSyncMessages_rmq_id_index ON incomingSyncMessages "
    "(rmq_id)";

constexpr const char* kMainThreadMessage = "Must not be executing on the main thread.";

// The tables a file of this store may hold, as the releases wrote them; anything else makes
// the platform opener set the file aside. The older identifier table ("s2dRmqIds") kept the
// identifiers as numbers before they became text; it is declared so that such a file is
// upgraded in place rather than set aside.
platform::SQLiteSchema rmqSchema() {
  using Column = platform::SQLiteTableShape::Column;
  // The number form of rmq_id serves the outgoing and last-id tables; the text form serves the
  // received-id and silent-push tables.
  const Column id{kColumnID, {"INTEGER PRIMARY KEY"}};
  const Column numberID{kColumnRmqID, {"INTEGER"}};
  const Column textID{kColumnRmqID, {"TEXT"}};
  platform::SQLiteSchema schema;
  // The old identifier table's rmq_id may be declared INTEGER or TEXT, so a file with either shape
  // passes the opener.
  schema.tables = {
      {kZIRMessagingTableOutgoingRmqMessages,
       {id, numberID, {kColumnType, {"INTEGER"}}, {"ts", {"INTEGER"}}, {kColumnData, {"BLOB"}}},
       {}},
      {kZIRMessagingTableLastRmqId, {id, numberID}, {}},
      {kZIRMessagingTableS2dRmqIds, {id, textID}, {}},
      {kZIRMessagingTableOldS2dRmqIds, {id, {kColumnRmqID, {"INTEGER", "TEXT"}}}, {}},
      {kZIRMessagingTableIncomingSyncMessages,
       {id,
        textID,
        {kColumnExpirationTimestamp, {"INTEGER"}},
        {kColumnAPNSReceived, {"INTEGER"}},
        {kColumnMCSReceived, {"INTEGER"}}},
       {},
       {kSyncMessagesIndex}},
  };
  return schema;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the string may go once the bind returns; the
// explicit length binds an identifier with an embedded zero byte whole.
bool bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  return sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

// The text of a column, "" for a null; bytes as stored, whatever type the row gave them.
std::string columnText(sqlite3_stmt* statement, int column) {
  // sqlite3_column_bytes is read after sqlite3_column_text, so it measures the text form, and the
  // length keeps any embedded zero bytes.
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (!text) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

// The statements that must run on the store's queue refuse any other caller: the main
// thread above all, which must never wait for the disk through them.
bool refuseOffQueue(const platform::QueuePtr& queue) {
  // Returns true when the caller is not on the queue, meaning the statement must not run; each
  // caller then returns false at once.
  if (queue->isCurrent()) return false;
  platform::SystemLog::write(platform::SystemLog::Error, kMainThreadMessage);
  return true;
}

}  // namespace

std::shared_ptr<ZIRMessagingRmqManager>
ZIRMessagingRmqManager::initWithDatabaseName(const std::string& databaseName) {
  return std::make_shared<ZIRMessagingRmqManager>(databaseName);
}

ZIRMessagingRmqManager::ZIRMessagingRmqManager(const std::string& databaseName)
    : databaseOperationQueue_(platform::Queue::serial(kZIRMessagingRmqDatabaseQueueLabel)),
      databaseName_(databaseName) {
  // Only queues the opening; because the queue is serial, the opening runs before any statement
  // queued later.
  openDatabase();
  // -1 marks the sequence as not yet loaded: loadRmqId reads the store only while rmqId_ is
  // negative.
  rmqId_ = -1;
}

ZIRMessagingRmqManager::~ZIRMessagingRmqManager() {
  // The queued statements use the handle: they run first.
  databaseOperationQueue_->sync([this] { closeDatabase(); });
}

// For the name "rmq" this gives rmq.sqlite inside the messaging sub-directory.
std::string ZIRMessagingRmqManager::pathForDatabaseWithName(const std::string& databaseName) {
  const std::string fileName = platform::format("%@.sqlite", {databaseName});
  return (ZIRMessagingDirectories::pathForSubDirectory(kZIRMessagingSubDirectoryName) / fileName)
      .string();
}

std::string ZIRMessagingRmqManager::pathForDatabase() const {
  return pathForDatabaseWithName(databaseName_);
}

// ---- Opening

void ZIRMessagingRmqManager::openDatabase() {
  databaseOperationQueue_->async([this] { openDatabaseOnQueue(); });
}

bool ZIRMessagingRmqManager::openDatabaseOnQueue() {
  const std::string path = pathForDatabase();
  // Checked before opening, because SQLITE_OPEN_CREATE makes the file. The result chooses between
  // the upgrade path and the fresh-file path, and picks which error code the log uses.
  const bool didExist = platform::fileExists(path);
  platform::SQLiteOpenOptions options;
  // The platform has no file-protection classes, so no flag for them.
  options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  options.schema = rmqSchema();
  // The opener's one line on a file it set aside or left as it is stands for the store's own.
  bool said = false;
  // said is read after openSQLiteDatabase returns, so a line already logged by the opener keeps
  // the failure branch below from logging a second one.
  options.log = [&said, didExist](const std::string& line) {
    said = true;
    ZIRMessagingLoggerError(didExist ? kCodeCouldNotOpenDatabase : kCodeCouldNotCreateDatabase,
                            "%@", {line});
  };
  sqlite3* handle = nullptr;
  const int result = platform::openSQLiteDatabase(path, options, &handle);
  if (result != SQLITE_OK) {
    const std::string errorString = platform::format("%d - %s", {result, sqlite3_errstr(result)});
    // A failed open may still hand back a handle; it is closed here so that no descriptor stays
    // open.
    if (handle) sqlite3_close(handle);
    if (said) {
      // Already said, with the path and the cause.
    } else if (didExist) {
      ZIRMessagingLoggerError(kCodeCouldNotOpenDatabase,
                              "Could not open existing RMQ database at path %@, error: %@",
                              {path, errorString});
    } else {
      ZIRMessagingLoggerError(kCodeCouldNotCreateDatabase,
                              "Could not create RMQ database at path %@, error: %@",
                              {path, errorString});
    }
    return false;
  }
  database_ = handle;
  if (didExist) {
    // Runs in place here because this code is on the queue. The text identifier table therefore
    // exists, and the numeric one is dropped, before the other tables are checked, which is why
    // the S2d table is absent from the list below.
    updateDBWithStringRmqID();
    // A file set aside by the opener was replaced by an empty one, and an older file may
    // lack tables: every table is created where it is missing.
    return hasDatabase() &&
           createTableWithName(kZIRMessagingTableIncomingSyncMessages, kCreateSyncMessagesTable) &&
           createTableWithName(kZIRMessagingTableOutgoingRmqMessages, kCreateOutgoingTable) &&
           createTableWithName(kZIRMessagingTableLastRmqId, kCreateLastRmqIDTable) &&
           createSyncMessagesIndex();
  }
  // A failed creation removes the file and ends the store's database: no further tables.
  return createTableWithName(kZIRMessagingTableOutgoingRmqMessages, kCreateOutgoingTable) &&
         createTableWithName(kZIRMessagingTableLastRmqId, kCreateLastRmqIDTable) &&
         createTableWithName(kZIRMessagingTableS2dRmqIds, kCreateS2dTable) &&
         createTableWithName(kZIRMessagingTableIncomingSyncMessages, kCreateSyncMessagesTable) &&
         createSyncMessagesIndex();
}

bool ZIRMessagingRmqManager::createSyncMessagesIndex() {
  if (!hasDatabase()) return false;
  char* errorMessage = nullptr;
  const bool created = sqlite3_exec(database_, kCreateSyncMessagesIndex, nullptr, nullptr,
                                    &errorMessage) == SQLITE_OK;
  if (!created) {
    // The table still answers, only by reading it whole.
    ZIRMessagingLoggerError(
        kCodeCouldNotCreateTable, "Couldn't create index on table: %@ with command: %@ error: %@",
        {kZIRMessagingTableIncomingSyncMessages, kCreateSyncMessagesIndex,
         errorMessage ? platform::Value(std::string(errorMessage)) : platform::Value()});
  }
  sqlite3_free(errorMessage);
  // Returns true even when the index could not be made, so a missing index never fails the
  // opening; only a missing handle does.
  return true;
}

void ZIRMessagingRmqManager::updateDBWithStringRmqID() {
  auto upgrade = [this] {
    // The numeric table is dropped only after the text table exists; if creating the text table
    // fails, the old table is not touched.
    if (!createTableWithName(kZIRMessagingTableS2dRmqIds, kCreateS2dTable)) return;
    dropTableWithName(kZIRMessagingTableOldS2dRmqIds);
  };
  // Run in place when already on the queue, so that the upgrade is done before anything
  // queued after the opening.
  if (databaseOperationQueue_->isCurrent()) {
    upgrade();
  } else {
    databaseOperationQueue_->async(upgrade);
  }
}

bool ZIRMessagingRmqManager::createTableWithName(const std::string& tableName,
                                                 const std::string& command) {
  if (refuseOffQueue(databaseOperationQueue_)) return false;
  // Fills command's two %@ with an empty prefix and tableName, giving "create TABLE IF NOT EXISTS
  // <name> (...)".
  const std::string statement = platform::format(command, {"", tableName});
  if (!hasDatabase()) {
    logError();
    return false;
  }
  char* errorMessage = nullptr;
  if (sqlite3_exec(database_, statement.c_str(), nullptr, nullptr, &errorMessage) == SQLITE_OK) {
    return true;
  }
  const platform::Value message =
      errorMessage ? platform::Value(std::string(errorMessage)) : platform::Value();
  sqlite3_free(errorMessage);
  ZIRMessagingLoggerError(kCodeCouldNotCreateTable,
                          "Couldn't create table: %@ with command: %@ error: %@",
                          {tableName, statement, message});
  // A table that cannot be created ends this store's database for the rest of the process: the
  // handle closes and the file is either set aside or left, depending on the error.
  giveUpDatabase();
  return false;
}

void ZIRMessagingRmqManager::giveUpDatabase() {
  // Both codes are read before closeDatabase, because it clears database_ and would leave nothing
  // to ask.
  const int rc = sqlite3_extended_errcode(database_);
  const int systemErrno = sqlite3_system_errno(database_);
  // The handle is closed before the file goes, so that nothing is written to a file no one
  // can find again and its descriptor is not kept for the life of the process.
  closeDatabase();
  const std::string path = pathForDatabase();
  auto log = [](const std::string& line) {
    ZIRMessagingLoggerError(kCodeCouldNotOpenDatabase, "%@", {line});
  };
  // Only damage makes way for a new file at the next launch: a file that was busy or could
  // not be written keeps every identifier it holds.
  if (platform::isPassingSQLiteFailure(rc)) {
    platform::sayLeftAsItIs(path, rc, systemErrno, log);
  } else {
    platform::setAsideDamagedSQLiteFile(path, "a table cannot be created", log);
  }
}

bool ZIRMessagingRmqManager::dropTableWithName(const std::string& tableName) {
  if (refuseOffQueue(databaseOperationQueue_)) return false;
  const std::string statement = platform::format(kDropTable, {"", tableName});
  char* errorMessage = nullptr;
  // With no handle nothing runs, and the failure is logged the same way as a failed DROP.
  const bool dropped = hasDatabase() && sqlite3_exec(database_, statement.c_str(), nullptr, nullptr,
                                                     &errorMessage) == SQLITE_OK;
  sqlite3_free(errorMessage);
  if (!dropped) {
    ZIRMessagingLoggerError(kCodeFailedToRemoveTable, "Failed to remove table %@", {tableName});
  }
  return dropped;
}

void ZIRMessagingRmqManager::removeDatabase() {
  auto remove = [this] {
    closeDatabase();
    const std::string path = pathForDatabase();
    ::unlink(path.c_str());
    // The companion files are removed too, so none of the old file's companions is left beside a
    // new database at this path.
    for (const char* suffix : platform::kSQLiteCompanionSuffixes) {
      ::unlink((path + suffix).c_str());
    }
  };
  // On the queue the removal runs at once; from elsewhere it is queued, so statements already
  // queued still run against the old handle first.
  if (databaseOperationQueue_->isCurrent()) {
    remove();
  } else {
    databaseOperationQueue_->async(remove);
  }
}

void ZIRMessagingRmqManager::closeDatabase() {
  if (!database_) return;
  // The kept query statement is finalized first, because SQLite will not fully close a handle that
  // still has an unfinalized statement.
  sqlite3_finalize(querySyncMessageStatement_);
  querySyncMessageStatement_ = nullptr;
  sqlite3_close(database_);
  database_ = nullptr;
}

bool ZIRMessagingRmqManager::hasDatabase() const { return database_ != nullptr; }

// ---- Sequence number

void ZIRMessagingRmqManager::loadRmqId() {
  // Only the first call reads the store; later calls keep the in-memory sequence.
  if (rmqId_ >= 0) return;
  // Waits on the queue, so statements queued earlier, the opening among them, run first, and the
  // caller returns with rmqId_ loaded.
  databaseOperationQueue_->sync([this] { loadInitialOutgoingPersistentId(); });
  if (outstandingMessages_.size() > 0) {
    ZIRMessagingLoggerDebug(kCodeOutstandingMessages, "Outstanding categories %ld",
                            {static_cast<std::int64_t>(outstandingMessages_.size())});
  }
}

bool ZIRMessagingRmqManager::loadInitialOutgoingPersistentId() {
  std::int64_t highest = queryHighestRmqId();
  // A result of 0 means an empty outgoing table or a failed read, and the last saved number is
  // used instead. With no outgoing rows and 41 saved, rmqId_ becomes 42.
  if (highest == 0) highest = queryLastRmqId();
  // A hostile file may hold the largest number: the sequence then stays there.
  rmqId_ = highest == INT64_MAX ? highest : highest + 1;
  return true;
}

std::int64_t ZIRMessagingRmqManager::queryHighestRmqId() {
  return queryLargestRmqIdInTable(kZIRMessagingTableOutgoingRmqMessages);
}

std::int64_t ZIRMessagingRmqManager::queryLastRmqId() {
  return queryLargestRmqIdInTable(kZIRMessagingTableLastRmqId);
}

std::int64_t ZIRMessagingRmqManager::queryLargestRmqIdInTable(const char* tableName) {
  if (!hasDatabase()) {
    logError();
    return 0;
  }
  const std::string query = platform::format("SELECT %@ FROM %@ ORDER BY %@ DESC LIMIT %d",
                                             {kColumnRmqID, tableName, kColumnRmqID, 1});
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    logErrorAndFinalizeStatement(statement);
    return 0;
  }
  std::int64_t value = 0;
  const int step = sqlite3_step(statement);
  if (step == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  } else if (step != SQLITE_DONE) {
    logErrorAndFinalizeStatement(statement);
    return 0;
  }
  sqlite3_finalize(statement);
  return value;
}

std::int64_t ZIRMessagingRmqManager::nextRmqId() {
  // Saturates instead of wrapping: from INT64_MAX - 1 it returns INT64_MAX, and it returns that
  // same value on every later call.
  if (rmqId_ < INT64_MAX) ++rmqId_;
  return rmqId_;
}

void ZIRMessagingRmqManager::saveLastOutgoingRmqId(std::int64_t rmqId) {
  databaseOperationQueue_->async([this, rmqId] {
    if (!hasDatabase()) return logError();
    const std::string query =
        platform::format("INSERT OR REPLACE INTO %@ (%@, %@) VALUES (?, ?)",
                         {kZIRMessagingTableLastRmqId, kColumnID, kColumnRmqID});
    sqlite3_stmt* statement = nullptr;
    // _id is bound to the constant 1, so INSERT OR REPLACE keeps a single row that each save
    // overwrites.
    if (sqlite3_prepare_v2(database_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_bind_int(statement, 1, 1) != SQLITE_OK ||
        sqlite3_bind_int64(statement, 2, rmqId) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_DONE) {
      return logErrorAndFinalizeStatement(statement);
    }
    sqlite3_finalize(statement);
  });
}

bool ZIRMessagingRmqManager::saveMessageWithRmqId(std::int64_t rmqId, std::int8_t tag,
                                                  const platform::Data& data) {
  // Runs on the caller's thread, so it must be called on the queue; it reports whether the row was
  // written.
  if (refuseOffQueue(databaseOperationQueue_)) return false;
  if (!hasDatabase()) {
    logError();
    return false;
  }
  const std::string query = platform::format(
      "INSERT INTO %@ (%@, %@, %@) VALUES (?, ?, ?)",
      {kZIRMessagingTableOutgoingRmqMessages, kColumnRmqID, kColumnType, kColumnData});
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
      sqlite3_bind_int64(statement, 1, rmqId) != SQLITE_OK ||
      sqlite3_bind_int(statement, 2, tag) != SQLITE_OK ||
      sqlite3_bind_blob64(statement, 3, data.bytes(), data.length(), SQLITE_TRANSIENT) !=
          SQLITE_OK ||
      sqlite3_step(statement) != SQLITE_DONE) {
    logErrorAndFinalizeStatement(statement);
    return false;
  }
  sqlite3_finalize(statement);
  return true;
}

// ---- Received message identifiers

void ZIRMessagingRmqManager::saveS2dMessageWithRmqId(const std::string& rmqId) {
  // Captures a copy of rmqId, because the caller's string may be gone by the time the queue runs
  // this.
  databaseOperationQueue_->async([this, rmqId] {
    if (!hasDatabase()) return logError();
    const std::string query = platform::format("INSERT INTO %@ (%@) VALUES (?)",
                                               {kZIRMessagingTableS2dRmqIds, kColumnRmqID});
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
        !bindText(statement, 1, rmqId) || sqlite3_step(statement) != SQLITE_DONE) {
      return logErrorAndFinalizeStatement(statement);
    }
    sqlite3_finalize(statement);
  });
}

void ZIRMessagingRmqManager::deleteMessagesFromTable(const std::string& tableName,
                                                     const std::vector<std::string>& rmqIds) {
  databaseOperationQueue_->async([this, tableName, rmqIds] {
    // An empty list returns before any query is built, so each chunk below holds at least one
    // identifier and has a trailing " OR " to cut.
    if (rmqIds.empty()) return;
    if (!hasDatabase()) return logError();
    int deleted = 0;
    // Chunking bounds each statement's parameter count. With 250 identifiers and a chunk size of
    // 100, the chunks cover 0 to 100, 100 to 200 and 200 to 250.
    for (std::size_t begin = 0; begin < rmqIds.size(); begin += kZIRMessagingRmqDeleteChunkSize) {
      const std::size_t end = std::min(rmqIds.size(), begin + kZIRMessagingRmqDeleteChunkSize);
      // A failed chunk stops the loop, which leaves later chunks undeleted and the summary
      // unlogged.
      if (!deleteChunk(tableName, rmqIds, begin, end, &deleted)) return;
    }
    ZIRMessagingLoggerDebug(kCodeDeletedS2dIDs,
                            "Trying to delete %d s2D ID's, successfully deleted %d",
                            {static_cast<std::int64_t>(rmqIds.size()), deleted});
  });
}

bool ZIRMessagingRmqManager::deleteChunk(const std::string& tableName,
                                         const std::vector<std::string>& rmqIds, std::size_t begin,
                                         std::size_t end, int* deleted) {
  // Tables that store rmq_id as text get text binds. The outgoing table's numbers are bound after
  // converting the identifier, so "42" becomes 42.
  const bool asText = tableName == kZIRMessagingTableS2dRmqIds ||
                      tableName == kZIRMessagingTableIncomingSyncMessages;
  std::string query = platform::format("DELETE FROM %@ WHERE ", {tableName});
  // Adds one "rmq_id = ? OR " per identifier. For three identifiers, cutting the last four
  // characters leaves "DELETE FROM <table> WHERE rmq_id = ? OR rmq_id = ? OR rmq_id = ?".
  for (std::size_t i = begin; i < end; ++i) {
    query += platform::format("%@ = ? OR ", {kColumnRmqID});
  }
  query.resize(query.size() - 4);  // the last " OR " goes
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    logErrorAndFinalizeStatement(statement);
    return false;
  }
  for (std::size_t i = begin; i < end; ++i) {
    const std::string& rmqID = rmqIds[i];
    // Parameters are numbered from 1 within each chunk, whatever the chunk's offset in rmqIds.
    const int parameter = static_cast<int>(i - begin + 1);
    if (asText) {
      if (!bindText(statement, parameter, rmqID)) {
        ZIRMessagingLoggerDebug(kCodeFailedToBindRmqID, "Failed to bind rmqID %@", {rmqID});
        ZIRMessagingLoggerError(kCodeFailedToDeleteSyncMessage, "Failed to delete sync message %@",
                                {rmqID});
        continue;
      }
    } else {
      sqlite3_bind_int64(statement, parameter, platform::Value(rmqID).longLongValue());
    }
    ZIRMessagingLoggerInfo(kCodeDeletedSyncMessage,
                           "Successfully deleted sync message from cache %@", {rmqID});
  }
  if (sqlite3_step(statement) != SQLITE_DONE) {
    logErrorAndFinalizeStatement(statement);
    return false;
  }
  *deleted += sqlite3_changes(database_);
  sqlite3_finalize(statement);
  return true;
}

// ---- Silent-push records

void ZIRMessagingRmqManager::saveSyncMessageWithRmqID(const std::string& rmqID,
                                                      std::int64_t expirationTime) {
  databaseOperationQueue_->async([this, rmqID, expirationTime] {
    if (!hasDatabase()) return logError();
    const std::string query =
        platform::format("INSERT INTO %@ (%@, %@, %@, %@) VALUES (?, ?, ?, ?)",
                         {kZIRMessagingTableIncomingSyncMessages, kColumnRmqID,
                          kColumnExpirationTimestamp, kColumnAPNSReceived, kColumnMCSReceived});
    sqlite3_stmt* statement = nullptr;
    // apns_recv is saved as 1 and mcs_recv as 0, marking a record written here as having come
    // through the push service.
    if (sqlite3_prepare_v2(database_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
        !bindText(statement, 1, rmqID) ||
        sqlite3_bind_int64(statement, 2, expirationTime) != SQLITE_OK ||
        sqlite3_bind_int(statement, 3, 1) != SQLITE_OK ||
        sqlite3_bind_int(statement, 4, 0) != SQLITE_OK || sqlite3_step(statement) != SQLITE_DONE) {
      return logErrorAndFinalizeStatement(statement);
    }
    sqlite3_finalize(statement);
    ZIRMessagingLoggerInfo(kCodeAddedSyncMessage, "Added sync message to cache: %@", {rmqID});
  });
}

std::shared_ptr<ZIRMessagingPersistentSyncMessage>
ZIRMessagingRmqManager::querySyncMessageWithRmqID(const std::string& rmqID) {
  std::shared_ptr<ZIRMessagingPersistentSyncMessage> found;
  // Waits on the queue, so found is set when the call returns. The statement kept in
  // querySyncMessageStatement_ is only ever touched from inside this block.
  databaseOperationQueue_->sync([&] {
    if (!hasDatabase()) return logError();
    // Prepared once and kept with the handle: each push is looked up on the main thread.
    if (!querySyncMessageStatement_) {
      // The identifier is a parameter, never part of the text: any identifier can be asked.
      const std::string query = platform::format(
          "SELECT %@ FROM %@ WHERE %@ = ?", {"rmq_id, expiration_ts, apns_recv, mcs_recv",
                                             kZIRMessagingTableIncomingSyncMessages, kColumnRmqID});
      if (sqlite3_prepare_v2(database_, query.c_str(), -1, &querySyncMessageStatement_, nullptr) !=
          SQLITE_OK) {
        logError();
        sqlite3_finalize(querySyncMessageStatement_);
        querySyncMessageStatement_ = nullptr;
        return;
      }
    }
    sqlite3_stmt* statement = querySyncMessageStatement_;
    // Reset and unbound whatever happens, so that the kept statement holds no read open and
    // no copy of the identifier.
    struct Release {
      sqlite3_stmt* statement;
      ~Release() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
      }
    } release{statement};
    if (!bindText(statement, 1, rmqID)) return logError();
    int step = SQLITE_ROW;
    // If several rows share the identifier, the last row stepped is the one returned.
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
      auto message = std::make_shared<ZIRMessagingPersistentSyncMessage>(
          columnText(statement, 0), sqlite3_column_int64(statement, 1));
      message->setApnsReceived(sqlite3_column_int64(statement, 2) != 0);
      message->setMcsReceived(sqlite3_column_int64(statement, 3) != 0);
      found = std::move(message);
    }
    if (step != SQLITE_DONE) {
      // A read cut short answers nothing rather than a row that may not be the last.
      found.reset();
      logError();
    }
  });
  return found;
}

void ZIRMessagingRmqManager::updateSyncMessageViaAPNSWithRmqID(const std::string& rmqID) {
  databaseOperationQueue_->async([this, rmqID] {
    // This path sets only the APNS column.
    if (!updateSyncMessageWithRmqID(rmqID, kColumnAPNSReceived, true)) {
      ZIRMessagingLoggerError(kCodeFailedToUpdateAPNSState,
                              "Failed to update APNS state for sync message %@", {rmqID});
    }
  });
}

bool ZIRMessagingRmqManager::updateSyncMessageWithRmqID(const std::string& rmqID,
                                                        const std::string& column, bool value) {
  if (refuseOffQueue(databaseOperationQueue_)) return false;
  if (!hasDatabase()) {
    logError();
    return false;
  }
  // The column name and its 0 or 1 are written into the query text; only the identifier is bound
  // as a parameter.
  const std::string query = platform::format(
      "UPDATE %@ SET %@ = %d WHERE %@ = ?",
      {kZIRMessagingTableIncomingSyncMessages, column, value ? 1 : 0, kColumnRmqID});
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(database_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
      !bindText(statement, 1, rmqID) || sqlite3_step(statement) != SQLITE_DONE) {
    logErrorAndFinalizeStatement(statement);
    return false;
  }
  sqlite3_finalize(statement);
  return true;
}

void ZIRMessagingRmqManager::deleteExpiredOrFinishedSyncMessages() {
  databaseOperationQueue_->async([this] {
    if (!hasDatabase()) return logError();
    // Deletes rows whose expiry is before the current second, or that were received by both
    // routes. With now at 150, a row expiring at 100 goes, and a row expiring at 200 stays unless
    // both flags are 1. Nothing in this file sets mcs_recv to 1, so rows written here leave by
    // expiry alone.
    const std::string query =
        platform::format("DELETE FROM %@ WHERE %@ < %lld OR (%@ = 1 AND %@ = 1)",
                         {kZIRMessagingTableIncomingSyncMessages, kColumnExpirationTimestamp,
                          ZIRMessagingNowSeconds(), kColumnAPNSReceived, kColumnMCSReceived});
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK ||
        sqlite3_step(statement) != SQLITE_DONE) {
      return logErrorAndFinalizeStatement(statement);
    }
    // Read before finalizing, while the DELETE is still the handle's most recent statement.
    const int changes = sqlite3_changes(database_);
    sqlite3_finalize(statement);
    if (changes > 0) {
      ZIRMessagingLoggerDebug(kCodeDeletedSyncMessages,
                              "Successfully deleted %d sync messages from store", {changes});
    }
  });
}

// ---- Errors

std::string ZIRMessagingRmqManager::lastErrorMessage() const {
  // With no handle, this message and SQLITE_CANTOPEN in lastErrorCode give logError something to
  // report for a store that never opened.
  if (!database_) return "no open database";
  return platform::format("%s", {sqlite3_errmsg(database_)});
}

int ZIRMessagingRmqManager::lastErrorCode() const {
  return database_ ? sqlite3_errcode(database_) : SQLITE_CANTOPEN;
}

void ZIRMessagingRmqManager::logError() const {
  ZIRMessagingLoggerError(kCodeDatabaseError, "Error: code (%d) message: %@",
                          {lastErrorCode(), lastErrorMessage()});
}

void ZIRMessagingRmqManager::logErrorAndFinalizeStatement(sqlite3_stmt* statement) const {
  logError();
  // sqlite3_finalize accepts a null statement, so this also serves after a failed prepare.
  sqlite3_finalize(statement);
}
