// APMSqliteStore: the one wrapper over a SQLite database file that the analytics client uses.
// It owns one connection to one file: opening with an integrity check (a damaged file is
// set aside and created anew once; a busy or forbidden one is left as it is and off for the
// run), table introspection, record writes from dictionaries, reads
// that give rows as dictionaries, a cache of prepared statements, exclusive transactions and
// one way of reporting SQLite failures. The table-schema operations (create, validate, add
// columns, rebuild) are in APMSqliteStoreTableSchema.cc.
//
// Failures return false or nothing and write an error of the measurement domain to the
// error-out when one is given: code 1 a bad argument, 2 the database not open or a table not
// in the needed state, 3 SQLite itself failed.
//
// The store takes no locks: the statement cache and the transactions belong to the
// connection, so each store is used from one serial queue at a time.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analytics/data/database/APMSqliteStoreTableSchema.h"
#include "platform/error.h"
#include "platform/sqlite_database.h"
#include "platform/value.h"

struct sqlite3;
struct sqlite3_stmt;

class APMSqliteStore {
 public:
  // Takes the 0-based index of a row and the row; false ends the reading there.
  using RowFilter = std::function<bool(std::int64_t index, const platform::Dictionary& row)>;
  // Runs inside an exclusive transaction; false rolls it back.
  using TransactionBlock = std::function<bool()>;

  // Opens (creating folders and file as needed) and checks the file; a file that fails the
  // integrity check is set aside and opened anew once. Nothing when that fails too. A file that
  // cannot be used for a passing reason (another process's lock held past the busy timeout, no
  // permission) stays as it is, with one line naming it and the cause, and every later store
  // on the path fails at once until the process ends. The file is opened through
  // platform::openSQLiteDatabase, which sets aside a file whose schema is not the one its
  // owner declares; a store given none takes any plain tables.
  static std::unique_ptr<APMSqliteStore> initWithDatabasePath(const std::string& path,
                                                              platform::ErrorPtr* error);
  static std::unique_ptr<APMSqliteStore> initWithDatabasePath(const std::string& path,
                                                              platform::SQLiteSchema schema,
                                                              platform::ErrorPtr* error);
  // Whether the file at the path is left off for this run because another process held its
  // lock: what was to be written to it is then counted as not stored.
  static bool isLeftOffBusy(const std::string& path);
  ~APMSqliteStore();
  APMSqliteStore(const APMSqliteStore&) = delete;
  APMSqliteStore& operator=(const APMSqliteStore&) = delete;

  sqlite3* sqliteHandle() const { return sqliteHandle_; }
  const std::string& databasePath() const { return databasePath_; }

  // Lifecycle.
  bool openAndValidateDatabase(platform::ErrorPtr* error);
  bool validateDatabaseWithError(platform::ErrorPtr* error);
  void closeDatabase();
  // Closes, then removes the file with its journal, WAL and shared-memory files, so that a
  // new database at the path never meets a stale journal of the old one. A missing file
  // counts as removed.
  bool closeAndDeleteDatabase();
  // Closes, then sets the file aside as damaged with its companion files and one line; false
  // when it is still at the path. A missing file counts as done.
  bool closeAndSetAsideDatabase(const std::string& why);
  // After setting up the file (its tables) failed: a failure that passes (busy, no permission,
  // a full disk) closes the store and leaves the file as it is and off for the run, with one
  // line; anything else means the file is not what we keep, and it is set aside as by
  // closeAndSetAsideDatabase. False when a file to set aside is still at the path.
  bool closeAfterFailedSetUp(const std::string& what);
  void finalizeAndClearStatements();

  // Introspection.
  std::optional<bool> tableExists(const std::string& tableName, platform::ErrorPtr* error);
  // Column names in table order; empty for a table that does not exist.
  std::optional<std::vector<std::string>> columnsForTableWithName(const std::string& tableName,
                                                                  platform::ErrorPtr* error);
  // Column name → declared type (its type word alone, as SQLite reports it).
  std::optional<std::map<std::string, std::string>>
  columnInfoForTableWithName(const std::string& tableName, platform::ErrorPtr* error);

  // Records: a record maps column names to strings, numbers, data or null.
  std::optional<std::int64_t> rowCountForTableWithName(const std::string& tableName,
                                                       platform::ErrorPtr* error);
  // All rows, or, with a non-empty column name and a value, the rows whose column equals it.
  std::optional<std::int64_t>
  rowCountForTableWithName(const std::string& tableName, const std::string& columnName,
                           const std::optional<platform::Value>& columnValue,
                           platform::ErrorPtr* error);
  bool upsertRecord(const platform::Dictionary& record, const std::string& tableName,
                    platform::ErrorPtr* error);
  bool updateRecord(const platform::Dictionary& record, const std::string& tableName,
                    const std::string& columnName,
                    const std::optional<platform::Value>& columnValue, platform::ErrorPtr* error);
  bool updateAllRecordsInTableWithName(const std::string& tableName, const std::string& columnName,
                                       const std::optional<platform::Value>& columnValue,
                                       platform::ErrorPtr* error);
  bool increaseColumn(const std::string& columnName, std::int64_t value,
                      const std::string& tableName, const std::string& condition,
                      const platform::Array& parameterValues, platform::ErrorPtr* error);
  bool deleteRecordFromTableWithName(const std::string& tableName, const std::string& columnName,
                                     const std::optional<platform::Value>& columnValue,
                                     platform::ErrorPtr* error);
  // The number of rows deleted (0 when none matched), or nothing on failure.
  std::optional<std::int64_t> deleteRecordsFromTableWithName(const std::string& tableName,
                                                             const std::string& condition,
                                                             const platform::Array& parameterValues,
                                                             platform::ErrorPtr* error);
  bool deleteAllRecordsFromTableWithName(const std::string& tableName, platform::ErrorPtr* error);
  std::optional<std::vector<platform::Dictionary>>
  recordsForQuery(const std::string& query, const platform::Array& parameterValues,
                  platform::ErrorPtr* error);
  // A step that fails partway is an error: rows read before it are not handed out as if they
  // were the whole result.
  std::optional<std::vector<platform::Dictionary>>
  recordsForQuery(const std::string& query, const platform::Array& parameterValues,
                  platform::ErrorPtr* error, const RowFilter& filter);
  // The first column of the first row as a number (signed 64-bit or double); nothing for a
  // NULL result (no error) or a result that is not a number.
  std::optional<platform::Value> numberForQuery(const std::string& query,
                                                const platform::Array& parameterValues,
                                                platform::ErrorPtr* error);

  // Transactions: exclusive, and they do not nest.
  bool performTransactionWithError(platform::ErrorPtr* error, const TransactionBlock& block);
  // Whether the last transaction could not begin because another connection (another process
  // reading or writing the file) held its lock past the busy wait: nothing was changed, and
  // the same work can be done once the lock passes.
  bool lastTransactionFoundFileBusy() const { return beginFoundFileBusy_; }
  // Whether a transaction is open on the connection.
  bool isInTransaction() const;
  bool beginTransaction();
  bool endTransaction();
  bool rollbackTransaction();
  // Runs a block of reads in one deferred transaction, so that they lock and check the file
  // once between them instead of once each; the block must not begin a transaction. Without a
  // transaction when none can begin (one is open, or the database is closed).
  void performReads(const std::function<void()>& block);

  // Statements. Texts with "?" and texts without a WHERE clause are prepared once and kept;
  // hand every statement obtained here back through cleanUpStatement with the same text.
  sqlite3_stmt* statementForQuery(const std::string& query, platform::ErrorPtr* error);
  sqlite3_stmt* statementForQuery(const std::string& query, const platform::Array& parameterValues,
                                  platform::ErrorPtr* error);
  void cleanUpStatement(sqlite3_stmt* statement, const std::string& query);
  // A new statement, never cached; refuses a text with anything after its first statement.
  sqlite3_stmt* prepareSQL(const std::string& sql, platform::ErrorPtr* error);
  // Both consume the statement.
  bool executeSQL(const std::string& sql, platform::ErrorPtr* error);
  bool executeSQLStatement(sqlite3_stmt* statement, platform::ErrorPtr* error);
  // Blobs are bound without a copy: the values must outlive the statement's steps.
  bool bindValues(const platform::Array& values, sqlite3_stmt* statement,
                  platform::ErrorPtr* error);
  std::optional<platform::Value> valueAtColumn(int column, sqlite3_stmt* statement);
  // Prepared and bound, to be consumed by the caller; they bind the record's own values, so
  // the record must outlive the statement.
  sqlite3_stmt* upsertStatementForRecord(const platform::Dictionary& record,
                                         const std::string& tableName, platform::ErrorPtr* error);
  sqlite3_stmt* updateStatementForRecord(const platform::Dictionary& record,
                                         const std::string& tableName,
                                         const std::string& columnName,
                                         const std::optional<platform::Value>& columnValue,
                                         platform::ErrorPtr* error);

  // Reporting of SQLite failures.
  std::optional<std::string> lastErrorMessage();
  std::optional<std::string> errorDescriptionForDatabaseOperation(const std::string& operation);
  std::string monitorContextForDatabaseOperation(const std::string& operation);
  void setDatabaseError(platform::ErrorPtr* error, const std::string& operation);

  // Table schema maintenance.
  bool ensureTableWithName(const std::string& tableName, const APMColumnInfo& elementaryColumnInfo,
                           const APMColumnInfo& addOnColumnInfo, platform::ErrorPtr* error);
  // Creates or checks the table, then rebuilds it, rows kept, when the declared types of the
  // columns differ from the database's.
  bool ensureTableWithName(const std::string& tableName, const APMColumnInfo& elementaryColumnInfo,
                           const APMColumnInfo& addOnColumnInfo,
                           const APMModifyColumnInfo& modifyColumnInfo, platform::ErrorPtr* error);
  bool ensureSchemaOfTableWithName(const std::string& tableName,
                                   const APMColumnInfo& elementaryColumnInfo,
                                   const APMColumnInfo& addOnColumnInfo, platform::ErrorPtr* error);
  // addOnColumns: column name → its ALTER TABLE text (anything else counts as missing).
  bool ensureTableWithName(const std::string& tableName, const std::string& createSQL,
                           const std::vector<std::string>& requiredColumnNames,
                           const platform::Dictionary& addOnColumns, platform::ErrorPtr* error);
  // Nothing when the table's columns could not be read (or it has none).
  std::optional<bool> validateTableWithName(const std::string& tableName,
                                            const std::vector<std::string>& requiredColumnNames,
                                            const platform::Dictionary& addOnColumns,
                                            platform::ErrorPtr* error);
  bool dropTableWithName(const std::string& tableName, platform::ErrorPtr* error);
  bool renameTable(const std::string& tableName, const std::string& newName,
                   platform::ErrorPtr* error);
  // Copies the rows column by column name: every column of the destination that the source
  // also has, whatever their positions.
  bool copyContentsFromTable(const std::string& sourceTable, const std::string& destinationTable,
                             platform::ErrorPtr* error);
  bool createEmptyTable(const std::string& newTable, const std::string& sourceTable,
                        platform::ErrorPtr* error);

 private:
  // The codes of the store's errors, as the top of this file lists them.
  static constexpr std::int64_t kArgumentError = 1;
  static constexpr std::int64_t kStateError = 2;
  static constexpr std::int64_t kDatabaseError = 3;

  // A statement kept by upsertRecord, known by the table and the record's columns in order.
  struct UpsertStatement {
    std::string tableName;
    std::vector<std::string> columns;
    sqlite3_stmt* statement;
  };

  APMSqliteStore(std::string databasePath, platform::SQLiteSchema schema);
  // SQLITE_OK when the file passes the integrity check, SQLITE_CORRUPT when the check finds
  // damage, or the code that stopped the check (a file that needs more than the bounds to be
  // read through stops it with one that is no passing failure, and counts as damaged).
  int integrityCheck();
  bool bindValuePointers(const std::vector<const platform::Value*>& values, sqlite3_stmt* statement,
                         platform::ErrorPtr* error);
  // SQLite's result of binding one value at a 1-based position; SQLITE_MISUSE for a value of
  // a kind that cannot be stored.
  static int bindValue(sqlite3_stmt* statement, int position, const platform::Value& value);
  // Runs a statement that returns no rows through the statement cache; a failure is the
  // database's error for the operation.
  bool runQuery(const std::string& query, const platform::Array& parameterValues,
                const std::string& operation, platform::ErrorPtr* error);
  // The insert-or-replace text of a record and, in `values`, its values in column order;
  // nothing (with the error or the log line) when it has none.
  std::optional<std::string> upsertTextForRecord(const platform::Dictionary& record,
                                                 const std::string& tableName,
                                                 platform::ErrorPtr* error,
                                                 std::vector<const platform::Value*>* values);
  // The update text of a record and, in `values`, its values in column order followed by the
  // key's; nothing (with the error and the log line) for a value that cannot be stored.
  std::optional<std::string>
  updateTextForRecord(const platform::Dictionary& record, const std::string& tableName,
                      const std::string& columnName, const platform::Value& columnValue,
                      platform::ErrorPtr* error, std::vector<const platform::Value*>* values);
  enum class TransactionStep : std::uint8_t { Begin, BeginReads, End, Rollback, Count };
  // Runs the step's text through its kept statement (prepared on first use).
  bool runTransactionStatement(TransactionStep step, const char* sql);
  // The kept statement for the record's table and columns, or the end.
  // Prepares `sql`, runs it once with `values` and hands it back reset, to be kept; nothing,
  // with `error` set, when it could not be prepared, bound or run.
  sqlite3_stmt* runFreshStatement(const std::string& sql,
                                  const std::vector<const platform::Value*>& values,
                                  platform::ErrorPtr* error);
  std::vector<UpsertStatement>::iterator findUpsertStatement(const platform::Dictionary& record,
                                                             const std::string& tableName);
  // The record's columns and values, or nothing (logged with the code) for a value of a kind
  // that cannot be stored.
  bool collectRecord(const platform::Dictionary& record, std::int64_t logCode,
                     const char* logMessage, std::vector<std::string>* columns,
                     std::vector<const platform::Value*>* values);

  sqlite3* sqliteHandle_ = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> statementCache_;
  // upsertRecord's statements, apart from the statement cache so that the statements handed
  // out keep their own rules; few enough (one per table and column set) to be looked through
  // in turn.
  std::vector<UpsertStatement> upsertStatements_;
  std::array<sqlite3_stmt*, static_cast<std::size_t>(TransactionStep::Count)>
      transactionStatements_{};
  std::string databasePath_;
  platform::SQLiteSchema schema_;
  // Whether the last open failed because the file is damaged, the one failure that sets the
  // file aside.
  bool foundDamage_ = false;
  // The last open found the file busy (its lock held past the busy wait).
  bool foundBusy_ = false;
  bool beginFoundFileBusy_ = false;
};
