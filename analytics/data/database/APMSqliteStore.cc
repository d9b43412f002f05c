/*
 * Keeps one SQLite connection to a database file and runs the analytics store's reads and writes
 * through it, from opening and validating the file to reporting failures. initWithDatabasePath
 * opens the file, clears an immutable flag and runs an integrity check; on damage it sets the file
 * aside and tries once more, and a file left off for any reason is recorded in a process-wide set
 * and refused until the process ends. Queries go through statementForQuery and must come back
 * through cleanUpStatement, which resets statements kept in the cache and finalizes the rest.
 * Upserts, updates and transaction texts keep their own prepared statements, and closeDatabase
 * finalizes every kept statement before it closes the connection. Each failure sets an error
 * carrying SQLite's code and message, read from the connection before it closes.
 */
#include "analytics/data/database/APMSqliteStore.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/messages/APMServices.h"
#include "platform/files.h"
#include "platform/set_aside.h"
#include "platform/sqlite_database.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

// The connection reads and writes, creates the file when it is missing, and uses SQLite's
// serialized threading mode.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
static_assert(kOpenFlags == 0x10006);

// Each log line goes to the shared monitor with its level, its code and any context values.
void logToMonitor(std::int64_t level, std::int64_t code, const char* message,
                  const Array& contexts = {}) {
  APMServicesMonitor()->logWithLevel(level, code, message, contexts);
}

// Case-insensitive substring test over ASCII letters, trying each start position in turn; for
// example "delete from t where id=5" contains "WHERE", found at position 14.
bool containsCaseInsensitive(const std::string& text, const std::string& word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    std::size_t j = 0;
    // The cast to unsigned char keeps std::tolower defined for bytes above 127.
    while (j < word.size() && std::tolower(static_cast<unsigned char>(text[i + j])) ==
                                  std::tolower(static_cast<unsigned char>(word[j]))) {
      ++j;
    }
    // j reaches the word's length only when every letter matched from this start.
    if (j == word.size()) return true;
  }
  return false;
}

// Used to accept only queries whose first letters spell "select" in any case: "Select * FROM t"
// passes, while " SELECT" with a leading space or a query that begins with WITH does not.
bool startsWithCaseInsensitive(const std::string& text, const std::string& prefix) {
  if (prefix.size() > text.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i]))) {
      return false;
    }
  }
  return true;
}

// The kinds bindValue can bind; any other kind would come back from it as SQLITE_MISUSE, so
// records are screened with this first.
bool isStorable(const Value& value) {
  return value.isNull() || value.isNumber() || value.isString() || value.isData();
}

// A failed file operation as the file manager reports it.
ErrorPtr fileError(std::int64_t code, const std::string& path, int posixCode) {
  // The file-manager error carries the path under the file-path key and errno as an underlying
  // POSIX error, so a reader sees both which file and why.
  return platform::makeError(platform::kCocoaErrorDomain, code,
                             Dictionary{{platform::kFilePathErrorKey, Value(path)}},
                             platform::makeError(platform::kPOSIXErrorDomain, posixCode));
}

// Clears the file's immutable flag when it is set. A file system that keeps no such flags
// has nothing to clear. A link is never opened: what it names is not ours.
bool clearImmutableFlag(const std::string& path, ErrorPtr* error) {
  // O_NONBLOCK keeps the open from waiting on a special file such as a FIFO, and O_CLOEXEC keeps
  // the descriptor out of any child process.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (error) *error = fileError(platform::kFileReadUnknownError, path, errno);
    return false;
  }
  bool ok = true;
  int flags = 0;
  // A failed FS_IOC_GETFLAGS counts as no flag to clear, so only a failed clear makes the call
  // fail.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0) {
    flags &= ~FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) {
      // Reported as a permission failure: the flag was found but could not be removed, and on
      // Linux changing it needs CAP_LINUX_IMMUTABLE.
      if (error) *error = fileError(platform::kFileWriteNoPermissionError, path, errno);
      ok = false;
    }
  }
  ::close(fd);
  return ok;
}

// Where the store's lines about its file go: the one line the opener writes when it sets a
// file aside or leaves one as it is, and the store's own of the same kinds.
void logFileLine(const std::string& line) {
  // Each line goes out as the context of one monitor entry, so the opener's lines and the store's
  // own share one code and message.
  logToMonitor(1, 34023, "Database file not used as found", {Value(line)});
}

// The files found busy or forbidden in this run: each stays as it is and unused until the next
// launch, so that a second attempt neither waits for the lock again nor says so again. Each
// path maps to whether it was busy.
struct FilesLeftOff {
  // Guards paths, since stores on different threads may open or give up files at the same time.
  std::mutex mutex;
  std::map<std::string, bool> paths;
};

FilesLeftOff& filesLeftOff() {
  // Allocated once and never deleted, so it stays usable even from code that runs while statics
  // are being destroyed; the function-local static is initialized once, on first use.
  static FilesLeftOff* const files = new FilesLeftOff;  // used until the process ends
  return *files;
}

bool isLeftOff(const std::string& path) {
  FilesLeftOff& files = filesLeftOff();
  std::lock_guard lock(files.mutex);
  // Any entry counts, busy or not.
  return files.paths.count(path) != 0;
}

void leaveOff(const std::string& path, bool busy) {
  FilesLeftOff& files = filesLeftOff();
  std::lock_guard lock(files.mutex);
  // emplace leaves an existing entry untouched, so a path keeps the busy flag it was first
  // recorded with.
  files.paths.emplace(path, busy);
}

// Extended codes keep their primary code in the low byte, so for example SQLITE_BUSY_SNAPSHOT
// masks down to SQLITE_BUSY and SQLITE_LOCKED_SHAREDCACHE to SQLITE_LOCKED.
bool isBusyCode(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

}  // namespace

// Only stores state; nothing touches the file until openAndValidateDatabase runs.
APMSqliteStore::APMSqliteStore(std::string databasePath, platform::SQLiteSchema schema)
    : databasePath_(std::move(databasePath)), schema_(std::move(schema)) {}

// Finalizes every kept statement and closes the connection, if one is open.
APMSqliteStore::~APMSqliteStore() { closeDatabase(); }

std::unique_ptr<APMSqliteStore> APMSqliteStore::initWithDatabasePath(const std::string& path,
                                                                     ErrorPtr* error) {
  // The schema passed on has only anyPlainTable set; the opener reads it, and this file only hands
  // it over.
  platform::SQLiteSchema anyPlainTable;
  anyPlainTable.anyPlainTable = true;
  return initWithDatabasePath(path, std::move(anyPlainTable), error);
}

std::unique_ptr<APMSqliteStore> APMSqliteStore::initWithDatabasePath(const std::string& path,
                                                                     platform::SQLiteSchema schema,
                                                                     ErrorPtr* error) {
  if (!APMCheckCondition(!path.empty(), error, kArgumentError,
                         "Received empty database path on init")) {
    return nullptr;
  }
  // A path given up earlier in this process fails at once with a state error, without touching the
  // file or logging again.
  if (isLeftOff(path)) {
    APMSetError(error, kStateError, "Database file left as it is until the next launch");
    return nullptr;
  }
  // Every store this returns has passed the integrity check on its file.
  std::unique_ptr<APMSqliteStore> store(new APMSqliteStore(path, std::move(schema)));
  if (store->openAndValidateDatabase(error)) return store;
  // Only damage gives way to a fresh file, with one more try. A file that was busy or
  // forbidden is kept whole for a later launch, and this run does without it.
  if (store->foundDamage_ && store->closeAndSetAsideDatabase("failed integrity check") &&
      store->openAndValidateDatabase(error)) {
    return store;
  }
  // Reached when the failure was not damage, or when the set-aside or the retry failed too; the
  // path is then refused for the rest of the process, and foundBusy_ records whether the last
  // attempt met a busy or locked file.
  leaveOff(path, store->foundBusy_);
  return nullptr;
}

// Tells a file left off because it was busy or locked from one left off for any other reason; a
// path never left off answers false.
bool APMSqliteStore::isLeftOffBusy(const std::string& path) {
  FilesLeftOff& files = filesLeftOff();
  std::lock_guard lock(files.mutex);
  const auto found = files.paths.find(path);
  return found != files.paths.end() && found->second;
}

// Returns true with an open, checked connection; on false the connection is closed, and
// foundDamage_ and foundBusy_ tell initWithDatabasePath which kind of failure it met.
bool APMSqliteStore::openAndValidateDatabase(ErrorPtr* error) {
  // Reset first, because the retry in initWithDatabasePath reads them after the second attempt and
  // must not see the first attempt's answers.
  foundDamage_ = false;
  foundBusy_ = false;
  // A file or a link where the folder belongs is set aside once, and the folder made 0700.
  const std::filesystem::path parent = std::filesystem::path(databasePath_).parent_path();
  // A path with no folder part, such as "store.db", uses the working folder as it is.
  if (!parent.empty() && !platform::makeStoreFolder("Database folder", parent, error)) {
    return false;
  }
  struct stat attributes {};
  // lstat rather than stat, so a link at the path is examined itself instead of followed.
  if (::lstat(databasePath_.c_str(), &attributes) == 0) {
    // Anything but a file is the opener's to set aside.
    if (S_ISREG(attributes.st_mode) && !clearImmutableFlag(databasePath_, error)) {
      // The file stays where it is and this attempt ends; foundDamage_ stays false, so no
      // set-aside follows.
      platform::sayLeftAsItIs(databasePath_, SQLITE_CANTOPEN, errno, logFileLine);
      return false;
    }
  } else if (errno != ENOENT) {
    // errno is saved before fileError and the log line can change it.
    const int saved = errno;
    if (error) *error = fileError(platform::kFileReadUnknownError, databasePath_, saved);
    platform::sayLeftAsItIs(databasePath_, SQLITE_CANTOPEN, saved, logFileLine);
    return false;
  }

  platform::SQLiteOpenOptions options;
  options.flags = kOpenFlags;
  options.schema = schema_;
  options.log = logFileLine;
  sqlite3* handle = nullptr;
  // The opener sets damage aside itself and says in one line why any failure left the file.
  const int result = platform::openSQLiteDatabase(databasePath_, options, &handle);
  // Kept even when the open failed, so setDatabaseError can read the connection's message and
  // closeDatabase can then close the half-made connection.
  sqliteHandle_ = handle;
  if (result != SQLITE_OK) {
    // Only a busy or locked result marks foundBusy_; foundDamage_ stays false here, since the
    // opener sets damage aside itself.
    foundBusy_ = isBusyCode(result);
    if (handle) {
      // With a connection the error carries SQLite's own message; this must run before
      // closeDatabase clears the handle.
      setDatabaseError(error, "initialize sqlite handle");
    } else {
      // Without a connection SQLite cannot say more than its code.
      APMSetError(error, kDatabaseError,
                  "Database operation \"initialize sqlite handle\" failed with sqlite code " +
                      std::to_string(result));
    }
    closeDatabase();
    return false;
  }

  ErrorPtr backupError;
  // Failing to keep the file out of backups is only logged; the store still opens.
  if (!APMExcludePathFromBackup(databasePath_, &backupError)) {
    logToMonitor(4, 34017, "Failed to exclude database file from backup",
                 {backupError ? Value(backupError->description()) : Value()});
  }

  const int check = integrityCheck();
  if (check != SQLITE_OK) {
    // Written before closeDatabase, while the connection still holds the code and message of the
    // failed check.
    setDatabaseError(error, "validate database");
    // A result isPassingSQLiteFailure accepts leaves the file as it is with one logged line; any
    // other result counts as damage, which initWithDatabasePath sets aside before its single
    // retry.
    if (platform::isPassingSQLiteFailure(check)) {
      foundBusy_ = isBusyCode(check);
      platform::sayLeftAsItIs(databasePath_, check, sqlite3_system_errno(sqliteHandle_),
                              logFileLine);
    } else {
      foundDamage_ = true;
    }
    closeDatabase();
    return false;
  }
  return true;
}

// A later check of an already open connection; unlike the open path it neither closes the
// connection nor sets the file aside.
bool APMSqliteStore::validateDatabaseWithError(ErrorPtr* error) {
  if (!APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Validate database failed. Database not open.")) {
    return false;
  }
  if (integrityCheck() == SQLITE_OK) return true;
  setDatabaseError(error, "validate database");
  return false;
}

// Returns SQLITE_OK only for a first row holding exactly "ok"; a prepare or step error passes its
// own code through, and any other answer becomes SQLITE_CORRUPT.
int APMSqliteStore::integrityCheck() {
  // The check reads every page of a file found on disk: its memory is bounded like the
  // schema's.
  platform::SQLiteValidationScope heapLimit;
  sqlite3_stmt* statement = nullptr;
  int rc = sqlite3_prepare_v2(sqliteHandle_, "PRAGMA integrity_check", -1, &statement, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(statement);
  if (rc == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(statement, 0);
    // Any answer but a lone "ok" tells of damage.
    rc = sqlite3_column_count(statement) == 1 && text != nullptr &&
                 sqlite3_column_bytes(statement, 0) == 2 && std::memcmp(text, "ok", 2) == 0
             ? SQLITE_OK
             : SQLITE_CORRUPT;
  } else if (rc == SQLITE_DONE) {
    // A check that returns no row at all proves nothing, so it counts as damage too.
    rc = SQLITE_CORRUPT;
  }
  // Finalized on every path that prepared it, so the statement never keeps the connection from
  // closing.
  sqlite3_finalize(statement);
  return rc;
}

// Does nothing when no handle is open, so the destructor can follow an explicit close.
void APMSqliteStore::closeDatabase() {
  if (!sqliteHandle_) return;
  // sqlite3_close fails with SQLITE_BUSY while prepared statements remain, so every kept statement
  // is finalized first.
  finalizeAndClearStatements();
  const int result = sqlite3_close(sqliteHandle_);
  if (result != SQLITE_OK) {
    logToMonitor(1, 34018, "Failed to close database. Got error code", {Value(result)});
  }
  // Cleared even when the close failed, so the store never uses that handle again.
  sqliteHandle_ = nullptr;
}

// Returns false when any of the files exists and could not be unlinked; files that are not there
// count as removed.
bool APMSqliteStore::closeAndDeleteDatabase() {
  closeDatabase();
  bool ok = true;
  // Files only: a folder at the path is not the store's to remove, whatever it holds.
  auto remove = [&ok](const std::string& path) {
    struct stat attributes {};
    // A path lstat cannot see is skipped, with no log and no failure.
    if (::lstat(path.c_str(), &attributes) != 0) return;
    // A failure to clear the flag is left for the unlink below to report.
    if (S_ISREG(attributes.st_mode)) clearImmutableFlag(path, nullptr);
    if (::unlink(path.c_str()) != 0) {
      const ErrorPtr removeError = fileError(platform::kFileWriteUnknownError, path, errno);
      logToMonitor(1, 34019, "Failed to delete database. Error",
                   {Value(removeError->description())});
      ok = false;
    }
  };
  remove(databasePath_);
  // The same removal for each companion file SQLite keeps beside the database, named by appending
  // a suffix to its path.
  for (const char* suffix : platform::kSQLiteCompanionSuffixes) remove(databasePath_ + suffix);
  return ok;
}

// Returns true when the file was moved aside or was not there; any other lstat failure returns
// false with nothing moved.
bool APMSqliteStore::closeAndSetAsideDatabase(const std::string& why) {
  closeDatabase();
  struct stat attributes {};
  if (::lstat(databasePath_.c_str(), &attributes) != 0) return errno == ENOENT;
  // An immutable file cannot be moved.
  if (S_ISREG(attributes.st_mode)) clearImmutableFlag(databasePath_, nullptr);
  // The opener's helper moves the file and logs one line through logFileLine with the given
  // reason.
  return platform::setAsideDamagedSQLiteFile(databasePath_, why, logFileLine);
}

// With no connection there is nothing to do. A failure isPassingSQLiteFailure accepts leaves the
// file in place and records the path as left off; any other failure sets the file aside, and the
// result is whether that worked.
bool APMSqliteStore::closeAfterFailedSetUp(const std::string& what) {
  if (!sqliteHandle_) return true;
  // Read before closeDatabase, which would discard the connection and its last code.
  const int rc = sqlite3_extended_errcode(sqliteHandle_);
  if (platform::isPassingSQLiteFailure(rc)) {
    platform::sayLeftAsItIs(databasePath_, rc, sqlite3_system_errno(sqliteHandle_), logFileLine);
    closeDatabase();
    // Recorded after the close, so the next initWithDatabasePath for this path fails at once.
    leaveOff(databasePath_, isBusyCode(rc));
    return true;
  }
  return closeAndSetAsideDatabase(what);
}

// Each kept statement is finalized once and forgotten: the query cache and the upsert list are
// emptied, and the transaction slots go back to null so runTransactionStatement prepares them
// again on a new connection.
void APMSqliteStore::finalizeAndClearStatements() {
  for (auto& [query, statement] : statementCache_) sqlite3_finalize(statement);
  statementCache_.clear();
  for (sqlite3_stmt*& statement : transactionStatements_) {
    sqlite3_finalize(statement);
    statement = nullptr;
  }
  for (const UpsertStatement& kept : upsertStatements_) sqlite3_finalize(kept.statement);
  upsertStatements_.clear();
}

// ---- Introspection

std::optional<bool> APMSqliteStore::tableExists(const std::string& tableName, ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for table exists") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Table exists failed. Database not open.")) {
    return std::nullopt;
  }
  // The name is bound rather than written into the text, so it needs no quoting; the statement is
  // prepared fresh and finalized each call.
  sqlite3_stmt* statement =
      prepareSQL("SELECT name FROM sqlite_master WHERE type='table' AND name=?", error);
  if (!statement) return std::nullopt;
  const Array parameters{Value(tableName)};
  if (!bindValues(parameters, statement, error)) {
    sqlite3_finalize(statement);
    return std::nullopt;
  }
  // Any result but a row, an error included, reads as not existing.
  const bool exists = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  return exists;
}

std::optional<std::vector<std::string>>
APMSqliteStore::columnsForTableWithName(const std::string& tableName, ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for get columns") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Get table columns failed. Database not open.")) {
    return std::nullopt;
  }
  const std::string query = "PRAGMA table_info(" + tableName + ")";
  sqlite3_stmt* statement = statementForQuery(query, error);
  if (!statement) return std::nullopt;
  std::vector<std::string> columns;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // table_info puts each column's name in result column 1 and its declared type in column 2.
    const unsigned char* name = sqlite3_column_text(statement, 1);
    if (name && *name) columns.emplace_back(reinterpret_cast<const char*>(name));
  }
  // Resets the cached statement for the next call rather than finalizing it.
  cleanUpStatement(statement, query);
  return columns;
}

std::optional<std::map<std::string, std::string>>
APMSqliteStore::columnInfoForTableWithName(const std::string& tableName, ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for column info") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Get table column info failed. Database not open.")) {
    return std::nullopt;
  }
  const std::string query = "PRAGMA table_info(" + tableName + ")";
  sqlite3_stmt* statement = statementForQuery(query, error);
  if (!statement) return std::nullopt;
  std::map<std::string, std::string> info;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const unsigned char* name = sqlite3_column_text(statement, 1);
    const unsigned char* type = sqlite3_column_text(statement, 2);
    // A column with no declared type is left out, so increaseColumn treats it as unknown.
    if (!name || !*name || !type || !*type) continue;
    info[reinterpret_cast<const char*>(name)] = reinterpret_cast<const char*>(type);
  }
  cleanUpStatement(statement, query);
  return info;
}

// ---- Records and queries

std::optional<std::int64_t> APMSqliteStore::rowCountForTableWithName(const std::string& tableName,
                                                                     ErrorPtr* error) {
  // An empty column name makes the overload below count every row.
  return rowCountForTableWithName(tableName, std::string(), std::nullopt, error);
}

std::optional<std::int64_t>
APMSqliteStore::rowCountForTableWithName(const std::string& tableName,
                                         const std::string& columnName,
                                         const std::optional<Value>& columnValue, ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for row count") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Row count failed. Database not open.")) {
    return std::nullopt;
  }
  std::string query = "SELECT count(1) FROM " + tableName;
  Array parameters;
  // Filtering needs both a column and a value; with either missing the whole table is counted. For
  // example ("events", "name", "x") gives "SELECT count(1) FROM events WHERE name=?" with "x"
  // bound.
  if (!columnName.empty() && columnValue) {
    query += " WHERE " + columnName + "=?";
    parameters.push_back(*columnValue);
  }
  // A filtered text has a '?' and one value, and an unfiltered one has no WHERE, so either is kept
  // in the statement cache.
  const std::optional<Value> count = numberForQuery(query, parameters, error);
  if (!count) return std::nullopt;
  // count(1) yields a row even for an empty table, so a missing count here means the query itself
  // failed.
  return count->integerValue();
}

// Splits a record into column names and value pointers in the record's iteration order, which is
// the order of the placeholders built from them. The pointers refer into record, which must stay
// alive until they are bound. At the first value isStorable rejects, it logs once, empties values
// and returns false.
bool APMSqliteStore::collectRecord(const Dictionary& record, std::int64_t logCode,
                                   const char* logMessage, std::vector<std::string>* columns,
                                   std::vector<const Value*>* values) {
  for (const auto& [key, value] : record) {
    if (!isStorable(value)) {
      logToMonitor(4, logCode, logMessage);
      // columns may keep names already added; every caller discards both lists on false.
      values->clear();
      return false;
    }
    columns->push_back(key);
    values->push_back(&value);
  }
  return true;
}

// Builds the insert text and fills values to match its placeholders. For record {a: 1, b: "x"} and
// table t the lists become "a, b, " and "?, ?, "; replacing each final ", " gives "INSERT OR
// REPLACE INTO t (a, b) VALUES (?, ?);".
std::optional<std::string> APMSqliteStore::upsertTextForRecord(const Dictionary& record,
                                                               const std::string& tableName,
                                                               ErrorPtr* error,
                                                               std::vector<const Value*>* values) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for upsert") ||
      !APMCheckCondition(!record.empty(), error, kArgumentError,
                         "Received empty record for upsert")) {
    return std::nullopt;
  }
  std::vector<std::string> columns;
  if (!collectRecord(record, 34020, "Record has value of unexpected type", &columns, values)) {
    // Reported, so that a caller never takes a dropped record for a stored one.
    APMSetError(error, kArgumentError,
                "Failed to bind parameter of unexpected type to upsert statement");
    return std::nullopt;
  }
  std::string columnList;
  std::string placeholders;
  for (const std::string& column : columns) {
    columnList += column + ", ";
    placeholders += "?, ";
  }
  // Needs at least one column, which the empty-record check above ensures; each list then ends in
  // ", ".
  columnList.replace(columnList.size() - 2, 2, ") VALUES (");
  placeholders.replace(placeholders.size() - 2, 2, ");");
  // The closing ";" leaves no tail after the statement, so prepareSQL accepts the text.
  return "INSERT OR REPLACE INTO " + tableName + " (" + columnList + placeholders;
}

// Returns a prepared statement with its values bound but not stepped; it sits in no cache, so the
// caller steps it and must finalize it.
sqlite3_stmt* APMSqliteStore::upsertStatementForRecord(const Dictionary& record,
                                                       const std::string& tableName,
                                                       ErrorPtr* error) {
  std::vector<const Value*> values;
  const std::optional<std::string> sql = upsertTextForRecord(record, tableName, error, &values);
  if (!sql) return nullptr;
  sqlite3_stmt* statement = prepareSQL(*sql, error);
  if (!statement) return nullptr;
  if (!bindValuePointers(values, statement, error)) {
    // The text is never in the query cache, so this finalizes the statement.
    cleanUpStatement(statement, *sql);
    return nullptr;
  }
  return statement;
}

// Same contract as the upsert one: bound, not stepped, and owned by the caller.
sqlite3_stmt* APMSqliteStore::updateStatementForRecord(const Dictionary& record,
                                                       const std::string& tableName,
                                                       const std::string& columnName,
                                                       const std::optional<Value>& columnValue,
                                                       ErrorPtr* error) {
  if (!APMCheckCondition(!record.empty(), error, kArgumentError, "Empty record for update") ||
      !APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Empty table name for update") ||
      !APMCheckCondition(!columnName.empty(), error, kArgumentError,
                         "Empty column name for update") ||
      !APMCheckCondition(columnValue.has_value(), error, kArgumentError,
                         "Nil column value for update")) {
    return nullptr;
  }
  std::vector<const Value*> values;
  const std::optional<std::string> sql =
      updateTextForRecord(record, tableName, columnName, *columnValue, error, &values);
  if (!sql) return nullptr;
  sqlite3_stmt* statement = prepareSQL(*sql, error);
  if (!statement) return nullptr;
  if (!bindValuePointers(values, statement, error)) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  return statement;
}

// For record {count: 5}, table t, column id and value 7 the text is "UPDATE t SET count=? WHERE
// id=?" and values ends as [5, 7]. Both callers check that the record is not empty before calling.
std::optional<std::string>
APMSqliteStore::updateTextForRecord(const Dictionary& record, const std::string& tableName,
                                    const std::string& columnName, const Value& columnValue,
                                    ErrorPtr* error, std::vector<const Value*>* values) {
  std::vector<std::string> columns;
  if (!collectRecord(record, 34021, "Record has value of unexpected type (update)", &columns,
                     values)) {
    APMSetError(error, kArgumentError,
                "Failed to bind parameter of unexpected type to update statement");
    return std::nullopt;
  }
  std::string assignments;
  for (const std::string& column : columns) assignments += column + "=?,";
  // Drops the trailing comma.
  assignments.pop_back();
  // The key value goes last, to fill the WHERE placeholder after the assignments.
  values->push_back(&columnValue);
  return "UPDATE " + tableName + " SET " + assignments + " WHERE " + columnName + "=?";
}

bool APMSqliteStore::upsertRecord(const Dictionary& record, const std::string& tableName,
                                  ErrorPtr* error) {
  if (!APMCheckCondition(!record.empty(), error, kArgumentError,
                         "Received empty record for upsert") ||
      !APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for upsert") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Upsert record failed. Database not open.")) {
    return false;
  }
  // A row's statement is prepared once per text and kept, unseen by callers: each row runs
  // the same text with its own values. The text follows from the table and the record's
  // columns in order, so a kept statement is found by those without writing the text again;
  // only a step that fails goes the long way below.
  if (auto cached = findUpsertStatement(record, tableName); cached != upsertStatements_.end()) {
    sqlite3_stmt* statement = cached->statement;
    bool allBound = true;
    int position = 0;
    // Binds in the record's iteration order, the order whose columns matched the kept statement,
    // starting at position 1 as SQLite numbers them.
    for (const auto& [column, value] : record) {
      if (bindValue(statement, ++position, value) != SQLITE_OK) {
        allBound = false;
        setDatabaseError(error, "bind values");
      }
    }
    // A failed bind leaves the statement kept and unstepped; only its bindings are cleared.
    if (!allBound) {
      sqlite3_clear_bindings(statement);
      return false;
    }
    const bool done = sqlite3_step(statement) == SQLITE_DONE;
    // Reset and cleared either way, so the kept statement is ready for the next row and holds none
    // of this row's values.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (done) return true;
    // The table may have changed under the kept statement: a fresh one fails (or succeeds)
    // the way the row's first statement did, with the same error.
    sqlite3_finalize(statement);
    // A failed step wrote nothing, so the long way below runs the same row once more on a fresh
    // statement.
    upsertStatements_.erase(cached);
  }
  std::vector<const Value*> values;
  // Also reports an unstorable value, which findUpsertStatement never matches.
  const std::optional<std::string> sql = upsertTextForRecord(record, tableName, error, &values);
  if (!sql) return false;
  sqlite3_stmt* statement = runFreshStatement(*sql, values, error);
  if (!statement) return false;
  std::vector<std::string> columns;
  columns.reserve(record.size());
  for (const auto& [column, value] : record) columns.push_back(column);
  // Kept under the table and its columns in record order. The long way adds an entry only when
  // none matched or the matching one was erased, so no table and column list is kept twice.
  upsertStatements_.push_back({tableName, std::move(columns), statement});
  return true;
}

// Prepares, binds and steps a statement once, then returns it reset and cleared so the caller can
// keep it for later rows; the caller owns it. On any failure the statement is finalized and null
// returned.
sqlite3_stmt* APMSqliteStore::runFreshStatement(const std::string& sql,
                                                const std::vector<const Value*>& values,
                                                ErrorPtr* error) {
  sqlite3_stmt* statement = prepareSQL(sql, error);
  if (!statement) return nullptr;
  if (!bindValuePointers(values, statement, error)) {
    sqlite3_finalize(statement);
    return nullptr;
  }
  // Any result but SQLITE_DONE, a returned row included, counts as failure.
  if (sqlite3_step(statement) != SQLITE_DONE) {
    setDatabaseError(error, "execute statement");
    sqlite3_finalize(statement);
    return nullptr;
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
  return statement;
}

// Linear scan of the kept upserts. A match needs the same table, the same number of columns, the
// same column names in the same order and every value storable; a kept (t, [a, b]) matches a
// record {a, b} for t but not {a} or {a, c}.
std::vector<APMSqliteStore::UpsertStatement>::iterator
APMSqliteStore::findUpsertStatement(const Dictionary& record, const std::string& tableName) {
  for (auto kept = upsertStatements_.begin(); kept != upsertStatements_.end(); ++kept) {
    if (kept->tableName != tableName || kept->columns.size() != record.size()) continue;
    bool same = true;
    std::size_t i = 0;
    for (const auto& [column, value] : record) {
      // A value that cannot be stored goes the long way, which reports it.
      if (column != kept->columns[i++] || !isStorable(value)) {
        same = false;
        break;
      }
    }
    if (same) return kept;
  }
  return upsertStatements_.end();
}

bool APMSqliteStore::updateRecord(const Dictionary& record, const std::string& tableName,
                                  const std::string& columnName,
                                  const std::optional<Value>& columnValue, ErrorPtr* error) {
  if (!APMCheckCondition(!record.empty(), error, kArgumentError, "Empty record for update") ||
      !APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Empty table name for update") ||
      !APMCheckCondition(!columnName.empty(), error, kArgumentError,
                         "Empty column name for update") ||
      !APMCheckCondition(columnValue.has_value(), error, kArgumentError,
                         "Nil column value for update") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Update record failed. Database not open.")) {
    return false;
  }
  std::vector<const Value*> values;
  // Built before any lookup, since the whole text is the cache key.
  std::optional<std::string> sql =
      updateTextForRecord(record, tableName, columnName, *columnValue, error, &values);
  if (!sql) return false;
  // The daily counts are updated for every stored event: a text's statement is prepared once
  // and kept. A kept one that fails is dropped, and the row goes the long way below, which
  // fails (or succeeds) as the text's first statement did, with the same error.
  if (auto cached = statementCache_.find(*sql); cached != statementCache_.end()) {
    sqlite3_stmt* statement = cached->second;
    // A bind failure here is not reported: the long way binds again and reports it.
    const bool done =
        bindValuePointers(values, statement, nullptr) && sqlite3_step(statement) == SQLITE_DONE;
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (done) return true;
    // The failed statement is finalized and its entry removed, so runFreshStatement can prepare a
    // new one under the same text.
    sqlite3_finalize(statement);
    statementCache_.erase(cached);
  }
  sqlite3_stmt* statement = runFreshStatement(*sql, values, error);
  if (!statement) return false;
  // Shares the cache with statementForQuery, so closeDatabase finalizes it with the rest.
  statementCache_.emplace(std::move(*sql), statement);
  return true;
}

bool APMSqliteStore::updateAllRecordsInTableWithName(const std::string& tableName,
                                                     const std::string& columnName,
                                                     const std::optional<Value>& columnValue,
                                                     ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Empty table name for update") ||
      !APMCheckCondition(!columnName.empty(), error, kArgumentError,
                         "Empty column name for update") ||
      !APMCheckCondition(columnValue.has_value(), error, kArgumentError,
                         "Nil column value for update") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Update record failed. Database not open.")) {
    return false;
  }
  // One bound value and a '?' in the text, so statementForQuery caches this text per table and
  // column.
  return runQuery("UPDATE " + tableName + " SET " + columnName + "=?", Array{*columnValue},
                  "update all records value", error);
}

bool APMSqliteStore::increaseColumn(const std::string& columnName, std::int64_t value,
                                    const std::string& tableName, const std::string& condition,
                                    const Array& parameterValues, ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Empty table name for increase column") ||
      !APMCheckCondition(!columnName.empty(), error, kArgumentError,
                         "Empty column name for increase column") ||
      !APMCheckCondition(!condition.empty(), error, kArgumentError,
                         "Empty condition for increase column") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Increase column failed. Database not open.")) {
    return false;
  }
  // Errors from the lookup are dropped; an unknown table or column surfaces as the argument error
  // below.
  const auto info = columnInfoForTableWithName(tableName, nullptr);
  const bool known = info && info->contains(columnName);
  if (!APMCheckCondition(known, error, kArgumentError, "Invalid column or table name")) {
    return false;
  }
  // Declared types are compared after upper-casing, so "integer" passes while "INT" or "BIGINT" do
  // not.
  std::string type = info->at(columnName);
  for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (!APMCheckCondition(type == "INTEGER", error, kArgumentError, "Column type is not integer.")) {
    return false;
  }
  // The amount is written as a literal, so each amount makes its own text: column count, amount 3,
  // table t and condition "id=?" give "UPDATE t SET count = count + 3 WHERE id=?". A condition
  // with '?' must come with parameterValues, or statementForQuery rejects it.
  return runQuery("UPDATE " + tableName + " SET " + columnName + " = " + columnName + " + " +
                      std::to_string(static_cast<long long>(value)) + " WHERE " + condition,
                  parameterValues, "increase records value", error);
}

bool APMSqliteStore::deleteRecordFromTableWithName(const std::string& tableName,
                                                   const std::string& columnName,
                                                   const std::optional<Value>& columnValue,
                                                   ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for delete record") ||
      !APMCheckCondition(!columnName.empty(), error, kArgumentError,
                         "Received empty column for delete record") ||
      !APMCheckCondition(columnValue.has_value(), error, kArgumentError,
                         "Received nil value for delete record") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Delete record failed. Database not open.")) {
    return false;
  }
  // Prepared fresh and finalized on each call, never cached.
  sqlite3_stmt* statement =
      prepareSQL("DELETE FROM " + tableName + " WHERE " + columnName + "=?", error);
  if (!statement) return false;
  // The one value is bound at position 1.
  if (!bindValuePointers({&*columnValue}, statement, error)) {
    sqlite3_finalize(statement);
    return false;
  }
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, "delete record");
  sqlite3_finalize(statement);
  return done;
}

std::optional<std::int64_t>
APMSqliteStore::deleteRecordsFromTableWithName(const std::string& tableName,
                                               const std::string& condition,
                                               const Array& parameterValues, ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for delete record") ||
      !APMCheckCondition(!condition.empty(), error, kArgumentError,
                         "Received empty condition for delete record") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Delete records with condition failed. Database not open.")) {
    return std::nullopt;
  }
  const std::string query = "DELETE FROM " + tableName + " WHERE " + condition;
  // A condition with '?' is cached per text; one with literal values is not, since it contains
  // WHERE.
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  std::optional<std::int64_t> deleted;
  if (sqlite3_step(statement) == SQLITE_DONE) {
    // sqlite3_changes gives the rows this DELETE removed: three matching rows answer 3, and no
    // match is a success answering 0.
    deleted = sqlite3_changes(sqliteHandle_);
  } else {
    setDatabaseError(error, "delete records with condition");
  }
  cleanUpStatement(statement, query);
  return deleted;
}

bool APMSqliteStore::deleteAllRecordsFromTableWithName(const std::string& tableName,
                                                       ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for delete all records") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Delete all records failed. Database not open.")) {
    return false;
  }
  // No '?' and no WHERE, so the text is cached per table.
  return runQuery("DELETE FROM " + tableName, Array(), "delete all records", error);
}

std::optional<std::vector<Dictionary>> APMSqliteStore::recordsForQuery(const std::string& query,
                                                                       const Array& parameterValues,
                                                                       ErrorPtr* error) {
  // This filter accepts every row.
  return recordsForQuery(query, parameterValues, error,
                         [](std::int64_t, const Dictionary&) { return true; });
}

// Builds one Dictionary per row keyed by column name. filter sees each row's zero-based index and
// its finished Dictionary; returning false drops that row and stops reading, keeping the rows
// before it.
std::optional<std::vector<Dictionary>> APMSqliteStore::recordsForQuery(const std::string& query,
                                                                       const Array& parameterValues,
                                                                       ErrorPtr* error,
                                                                       const RowFilter& filter) {
  if (!APMCheckCondition(!query.empty(), error, kArgumentError,
                         "Received empty query for records for query") ||
      !APMCheckCondition(static_cast<bool>(filter), error, kArgumentError,
                         "Received empty filter for selecting records") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Query records failed. Database not open.") ||
      !APMCheckCondition(startsWithCaseInsensitive(query, "select"), error, kArgumentError,
                         "Received invalid select query")) {
    return std::nullopt;
  }
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;

  std::vector<Dictionary> rows;
  std::int64_t index = 0;
  int step = sqlite3_step(statement);
  while (step == SQLITE_ROW) {
    Dictionary row;
    const int columnCount = sqlite3_column_count(statement);
    row.reserve(static_cast<std::size_t>(columnCount));
    for (int column = 0; column < columnCount; ++column) {
      // A column without a name or a readable value is logged and left out of the row, which is
      // still kept.
      const char* name = sqlite3_column_name(statement, column);
      if (!name) {
        logToMonitor(4, 34003, "Failed to get column name");
        continue;
      }
      std::optional<Value> value = valueAtColumn(column, statement);
      if (!value) {
        logToMonitor(4, 34004, "Value is nil for column", {Value(name)});
        continue;
      }
      row.set(name, std::move(*value));
    }
    // index counts the row before the filter answers, so it ends as the number of rows read, a
    // rejected one included.
    if (!filter(index++, row)) break;
    rows.push_back(std::move(row));
    step = sqlite3_step(statement);
  }
  // A stop by the filter leaves step at SQLITE_ROW and passes here; any other step error discards
  // the rows read so far.
  if (step != SQLITE_ROW && step != SQLITE_DONE) {
    setDatabaseError(error, "query records");
    cleanUpStatement(statement, query);
    return std::nullopt;
  }
  // Since reading stops at the filter's first false, this fires only when the very first row was
  // rejected.
  if (index > 0 && rows.empty()) {
    logToMonitor(4, 34005, "Database contains records that were all filtered out");
  }
  cleanUpStatement(statement, query);
  return rows;
}

// Returns the first column of the first row when it is a number. SELECT max(x) over an empty table
// yields NULL: no value and no error. A text or blob gives no value with an argument error, and no
// row gives a database error; callers tell these apart only by the error.
std::optional<Value> APMSqliteStore::numberForQuery(const std::string& query,
                                                    const Array& parameterValues, ErrorPtr* error) {
  if (!APMCheckCondition(!query.empty(), error, kArgumentError,
                         "Received empty query to get numeric result") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Query numeric result failed. Database not open.")) {
    return std::nullopt;
  }
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return std::nullopt;
  std::optional<Value> number;
  // Only the first row is read; cleanUpStatement resets past the rest.
  if (sqlite3_step(statement) == SQLITE_ROW) {
    std::optional<Value> value = valueAtColumn(0, statement);
    if (value && value->isNull()) {
      // An empty aggregate: no number, and nothing went wrong.
    } else if (value && value->isNumber()) {
      number = std::move(value);
    } else {
      APMSetError(error, kArgumentError, "Found result that was not numeric");
    }
  } else {
    setDatabaseError(error, "query numeric result");
  }
  cleanUpStatement(statement, query);
  return number;
}

// ---- Transactions

bool APMSqliteStore::performTransactionWithError(ErrorPtr* error, const TransactionBlock& block) {
  // Cleared on every call, so a call that fails before BEGIN never reports an earlier call's busy
  // answer.
  beginFoundFileBusy_ = false;
  if (!APMCheckCondition(static_cast<bool>(block), error, kArgumentError,
                         "Received nil transaction block") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError, "Database not open")) {
    return false;
  }
  // EXCLUSIVE takes the write lock at once, so a busy file shows up here rather than partway
  // through the block.
  if (!beginTransaction()) {
    // Masked to the primary code, so any extended busy or locked code counts.
    const int code = sqlite3_errcode(sqliteHandle_) & 0xff;
    beginFoundFileBusy_ = code == SQLITE_BUSY || code == SQLITE_LOCKED;
    APMSetError(error, kDatabaseError, "Failed to begin transaction");
    return false;
  }
  // The block signals success by returning true; false rolls its work back.
  if (block()) {
    if (!endTransaction()) {
      APMSetError(error, kDatabaseError, "Failed to end transaction");
      return false;
    }
    return true;
  }
  APMSetError(error, kDatabaseError, "Transaction failed");
  // A failed rollback is only logged; the caller already has the transaction failure as its error.
  if (!rollbackTransaction()) logToMonitor(1, 34011, "Failed to rollback transaction");
  return false;
}

bool APMSqliteStore::isInTransaction() const {
  // SQLite is in autocommit mode exactly when no transaction is open.
  return sqliteHandle_ != nullptr && sqlite3_get_autocommit(sqliteHandle_) == 0;
}

bool APMSqliteStore::beginTransaction() {
  return runTransactionStatement(TransactionStep::Begin, "BEGIN EXCLUSIVE TRANSACTION");
}

bool APMSqliteStore::endTransaction() {
  return runTransactionStatement(TransactionStep::End, "END TRANSACTION");
}

bool APMSqliteStore::rollbackTransaction() {
  return runTransactionStatement(TransactionStep::Rollback, "ROLLBACK");
}

// Runs block inside a deferred transaction when none is open, so its reads see one snapshot;
// inside an open transaction, with no connection or when BEGIN fails, the block runs on its own.
void APMSqliteStore::performReads(const std::function<void()>& block) {
  const bool began =
      sqliteHandle_ != nullptr && sqlite3_get_autocommit(sqliteHandle_) != 0 &&
      runTransactionStatement(TransactionStep::BeginReads, "BEGIN DEFERRED TRANSACTION");
  block();
  // An error in a read may have ended the transaction already.
  if (!began || sqliteHandle_ == nullptr || sqlite3_get_autocommit(sqliteHandle_) != 0) return;
  // A failed commit falls back to rollback, so the connection is not left in a transaction.
  if (!endTransaction()) rollbackTransaction();
}

// Each step has one slot in transactionStatements_, indexed by its enum value; Begin and
// BeginReads use different texts, while End serves both.
bool APMSqliteStore::runTransactionStatement(TransactionStep step, const char* sql) {
  if (sqliteHandle_ == nullptr) return false;
  // Every stored event begins and ends transactions: the texts are prepared once.
  sqlite3_stmt*& statement = transactionStatements_[static_cast<std::size_t>(step)];
  // Prepared on first use; a failed prepare leaves the slot null so the next call tries again.
  if (statement == nullptr &&
      sqlite3_prepare_v2(sqliteHandle_, sql, -1, &statement, nullptr) != SQLITE_OK) {
    sqlite3_finalize(statement);
    statement = nullptr;
    return false;
  }
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  // Reset so the same statement can be stepped on the next call; none of these texts take
  // bindings.
  sqlite3_reset(statement);
  return done;
}

// ---- Statements

sqlite3_stmt* APMSqliteStore::statementForQuery(const std::string& query, ErrorPtr* error) {
  return statementForQuery(query, Array(), error);
}

// Returns a statement ready to step. Each statement from here must go back through
// cleanUpStatement with the same text, which resets a cached one and finalizes one that is not
// cached.
sqlite3_stmt* APMSqliteStore::statementForQuery(const std::string& query,
                                                const Array& parameterValues, ErrorPtr* error) {
  if (auto cached = statementCache_.find(query); cached != statementCache_.end()) {
    sqlite3_stmt* statement = cached->second;
    // A cached statement is rebound only when values are given; cleanUpStatement already cleared
    // its old bindings.
    if (!parameterValues.empty() && !bindValues(parameterValues, statement, error)) {
      return nullptr;
    }
    return statement;
  }
  if (!APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Statement for query failed. Database not open.")) {
    return nullptr;
  }
  bool cache = false;
  // Texts with '?' need values and are cached: "DELETE FROM t WHERE id=?" is one entry whatever id
  // is bound. Texts without '?' are cached unless they contain WHERE, so "SELECT * FROM t" is
  // cached and "DELETE FROM t WHERE id=5" is not.
  if (query.find('?') != std::string::npos) {
    if (!APMCheckCondition(!parameterValues.empty(), error, kArgumentError,
                           "Received empty parameters")) {
      return nullptr;
    }
    cache = true;
  } else {
    // Literal values in a condition would make every text a new entry.
    cache = !containsCaseInsensitive(query, "WHERE");
  }
  sqlite3_stmt* statement = prepareSQL(query, error);
  if (!statement) return nullptr;
  // The cache owns a cached statement until closeDatabase finalizes it.
  if (cache) statementCache_[query] = statement;
  if (!parameterValues.empty() && !bindValues(parameterValues, statement, error)) {
    // Nobody else holds an uncached statement: left alone it would keep the connection
    // from closing.
    if (!cache) sqlite3_finalize(statement);
    // A cached statement stays in the cache after a failed bind.
    return nullptr;
  }
  return statement;
}

// Takes a statement back after use. One whose text is not in the cache is finalized; a cached one
// is reset and cleared, so the next caller starts at the first row with nothing bound.
void APMSqliteStore::cleanUpStatement(sqlite3_stmt* statement, const std::string& query) {
  if (!statement) return;
  auto cached = statementCache_.find(query);
  if (cached == statementCache_.end()) {
    sqlite3_finalize(statement);
    return;
  }
  // A mismatch is logged, and the statement passed in is reset rather than finalized.
  if (cached->second != statement) {
    logToMonitor(5, 34016, "Statement is not the same one in the cache");
  }
  sqlite3_reset(statement);
  sqlite3_clear_bindings(statement);
}

// Prepares exactly one statement from sql without caching it; the caller must finalize it.
sqlite3_stmt* APMSqliteStore::prepareSQL(const std::string& sql, ErrorPtr* error) {
  if (!APMCheckCondition(!sql.empty(), error, kArgumentError,
                         "Received empty SQL string to prepare") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Prepare SQL failed. Database not open.")) {
    return nullptr;
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(sqliteHandle_, sql.c_str(), -1, &statement, &tail) != SQLITE_OK) {
    setDatabaseError(error, "prepare statement");
    sqlite3_finalize(statement);
    return nullptr;
  }
  // Anything after the first statement fails the text, white space included: "SELECT 1;" passes,
  // while "SELECT 1; " and "DELETE FROM t; DELETE FROM u" do not.
  if (tail && *tail) {
    sqlite3_finalize(statement);
    APMSetError(error, kArgumentError, "Query contained more than one SQL statement.");
    return nullptr;
  }
  // sqlite3_prepare_v2 succeeds with a null statement on such input.
  if (!statement) {
    // Only a comment or white space: nothing to run.
    setDatabaseError(error, "prepare statement");
    return nullptr;
  }
  return statement;
}

// Runs a one-off statement that is never cached.
bool APMSqliteStore::executeSQL(const std::string& sql, ErrorPtr* error) {
  if (!APMCheckCondition(!sql.empty(), error, kArgumentError,
                         "Received empty SQL string to execute") ||
      !APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Execute SQL failed. Database not open.")) {
    return false;
  }
  sqlite3_stmt* statement = prepareSQL(sql, error);
  if (!statement) return false;
  // executeSQLStatement takes the statement over and finalizes it on every path.
  return executeSQLStatement(statement, error);
}

// Steps a cached or fresh statement once and hands it back; the text must finish in one step, so a
// query that returns a row fails with a database error.
bool APMSqliteStore::runQuery(const std::string& query, const Array& parameterValues,
                              const std::string& operation, ErrorPtr* error) {
  sqlite3_stmt* statement = statementForQuery(query, parameterValues, error);
  if (!statement) return false;
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, operation);
  cleanUpStatement(statement, query);
  return done;
}

// Takes ownership: a non-null statement is finalized whether the step succeeds or fails.
bool APMSqliteStore::executeSQLStatement(sqlite3_stmt* statement, ErrorPtr* error) {
  if (!APMCheckCondition(statement != nullptr, error, kArgumentError,
                         "Execute SQL statement failed. Statement is NULL.")) {
    return false;
  }
  if (!APMCheckCondition(sqliteHandle_ != nullptr, error, kStateError,
                         "Execute SQL statement failed. Database not open.")) {
    sqlite3_finalize(statement);
    return false;
  }
  const bool done = sqlite3_step(statement) == SQLITE_DONE;
  if (!done) setDatabaseError(error, "execute statement");
  sqlite3_finalize(statement);
  return done;
}

// The pointers refer into values, which the caller keeps alive through the call.
bool APMSqliteStore::bindValues(const Array& values, sqlite3_stmt* statement, ErrorPtr* error) {
  std::vector<const Value*> pointers;
  pointers.reserve(values.size());
  for (const Value& value : values) pointers.push_back(&value);
  return bindValuePointers(pointers, statement, error);
}

bool APMSqliteStore::bindValuePointers(const std::vector<const Value*>& values,
                                       sqlite3_stmt* statement, ErrorPtr* error) {
  if (!APMCheckCondition(statement != nullptr, error, kArgumentError,
                         "Failed to bind to NULL statement")) {
    return false;
  }
  // Cleared first, so a placeholder beyond the given values binds as NULL rather than keeping a
  // value from an earlier run.
  sqlite3_clear_bindings(statement);
  bool allBound = true;
  // Binding goes on after a failure; the error describes the last failing position, and the result
  // is false if any failed.
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (bindValue(statement, static_cast<int>(i + 1), *values[i]) != SQLITE_OK) {
      allBound = false;
      setDatabaseError(error, "bind values");
    }
  }
  return allBound;
}

int APMSqliteStore::bindValue(sqlite3_stmt* statement, int position, const Value& value) {
  // SQLite binds a null pointer as NULL, so an empty blob points at something.
  static const std::uint8_t kEmptyBlob = 0;
  // Data is checked first. Blobs are bound with SQLITE_STATIC, so SQLite does not copy the bytes
  // and the Data must stay alive while the binding is in use.
  if (const platform::Data* data = value.asData()) {
    const void* bytes = data->empty() ? &kEmptyBlob : data->bytes();
    return sqlite3_bind_blob(statement, position, bytes, static_cast<int>(data->length()),
                             SQLITE_STATIC);
  }
  // Doubles are bound before the general number case, which goes through longLongValue; a double
  // such as 2.5 keeps its fraction, and every other number is bound as a 64-bit integer.
  if (value.type() == Value::Type::Double)
    return sqlite3_bind_double(statement, position, *value.asDouble());
  if (value.isNumber())
    return sqlite3_bind_int64(statement, position,
                              static_cast<sqlite3_int64>(value.longLongValue()));
  if (const std::string* text = value.asString())
    // With its length: a NUL inside the text is kept, not taken as its end.
    return sqlite3_bind_text(statement, position, text->data(), static_cast<int>(text->size()),
                             SQLITE_TRANSIENT);
  if (value.isNull()) return sqlite3_bind_null(statement, position);
  // Any other kind yields SQLITE_MISUSE, which bindValuePointers reports as a failed bind.
  return SQLITE_MISUSE;
}

// Maps the column's storage class to a Value: integers as 64-bit, floats as doubles, text and
// blobs with their byte length so embedded NUL bytes survive, and NULL as an empty Value. A null
// pointer from SQLite for text or a blob, or an unknown type, gives no value.
std::optional<Value> APMSqliteStore::valueAtColumn(int column, sqlite3_stmt* statement) {
  if (!statement) return std::nullopt;
  switch (sqlite3_column_type(statement, column)) {
  case SQLITE_INTEGER:
    return Value(static_cast<std::int64_t>(sqlite3_column_int64(statement, column)));
  case SQLITE_FLOAT:
    return Value(sqlite3_column_double(statement, column));
  case SQLITE_TEXT: {
    const unsigned char* text = sqlite3_column_text(statement, column);
    if (!text) return std::nullopt;
    return Value(std::string(reinterpret_cast<const char*>(text),
                             static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
  }
  case SQLITE_BLOB: {
    const void* blob = sqlite3_column_blob(statement, column);
    if (!blob) return std::nullopt;
    return Value(
        platform::Data(blob, static_cast<std::size_t>(sqlite3_column_bytes(statement, column))));
  }
  case SQLITE_NULL:
    return Value();
  default:
    return std::nullopt;
  }
}

// ---- Reporting

std::optional<std::string> APMSqliteStore::lastErrorMessage() {
  // Logged rather than set as an error, since this only feeds error text.
  if (!sqliteHandle_) {
    logToMonitor(1, 34022, "Failed to get last error message. Database not open");
    return std::nullopt;
  }
  const char* message = sqlite3_errmsg(sqliteHandle_);
  if (!message) return std::nullopt;
  return std::string(message);
}

// For operation "prepare statement", code 1 and message "no such table: t" this reads: Database
// operation "prepare statement" failed with sqlite code 1 and error message "no such table: t".
// With no connection it gives no text.
std::optional<std::string>
APMSqliteStore::errorDescriptionForDatabaseOperation(const std::string& operation) {
  if (!sqliteHandle_) return std::nullopt;
  const std::optional<std::string> message = lastErrorMessage();
  return "Database operation \"" + operation + "\" failed with sqlite code " +
         std::to_string(sqlite3_errcode(sqliteHandle_)) + " and error message \"" +
         message.value_or("(null)") + "\"";
}

// A short comma-separated context: the operation, the SQLite code, and "A" or "NA" for whether
// this process can write the file now, as in "delete record,5,A". With no connection the code is
// SQLITE_MISUSE, and an empty operation reads "Unknown operation".
std::string APMSqliteStore::monitorContextForDatabaseOperation(const std::string& operation) {
  const int code = sqliteHandle_ ? sqlite3_errcode(sqliteHandle_) : SQLITE_MISUSE;
  const bool writable = ::access(databasePath_.c_str(), W_OK) == 0;
  return (operation.empty() ? std::string("Unknown operation") : operation) + "," +
         std::to_string(code) + "," + (writable ? "A" : "NA");
}

// A null error pointer makes this a no-op, so callers that pass nullptr neither build text nor
// query the file system.
void APMSqliteStore::setDatabaseError(ErrorPtr* error, const std::string& operation) {
  if (!error) return;
  APMSetErrorWithContext(error, kDatabaseError, errorDescriptionForDatabaseOperation(operation),
                         Value(monitorContextForDatabaseOperation(operation)));
}
