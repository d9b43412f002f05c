/*
 * Opens the analytics database file and keeps it in the shape declared by a fixed table schema,
 * and gives the table classes shared row helpers. Setup builds a store with fileSchema, which
 * lists every shape the file may hold. ensureAllTables then creates or migrates each table and its
 * indexes, and initializeAppMetadata makes sure the single metadata row exists; reset deletes the
 * file and runs the same path. Transactions go through performTransaction or attemptTransaction,
 * which run a nested block inline and report a busy file separately. The record helpers check
 * their arguments, select rowid with every column, and enforce a row cap on upsert.
 */
#include "analytics/data/database/APMDatabaseCore.h"

#include <string_view>
#include <utility>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/data/database/APMAppMetadata.h"
#include "analytics/data/database/APMDatabaseEventAggregates.h"
#include "analytics/data/database/APMSqliteStoreTableSchema.h"
#include "analytics/data/model/APMLogSupport.h"
#include "analytics/messages/APMServices.h"

using platform::Array;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

namespace {

// An index kept on a table: its name and the column it orders.
struct IndexSchema {
  const char* name;
  const char* column;
};

// One table of the schema: the columns a new table is created with, the columns added to an
// older table that lacks them, the columns whose declared type changed since older files, and
// the indexes kept on it (added to older files that lack them).
struct TableSchema {
  const char* name;
  APMColumnInfo elementaryColumns;
  APMColumnInfo addOnColumns;
  APMModifyColumnInfo modifiedColumns;
  // Defaults to none, so most tables in the schema list only their columns.
  std::vector<IndexSchema> indexes{};
};

// The one text an index is written with; the file check compares what it finds with it.
std::string createIndexText(const TableSchema& table, const IndexSchema& index) {
  return std::string("CREATE INDEX ") + index.name + " ON " + table.name + " (" + index.column +
         ")";
}

// Never destroyed: databases are still opened on worker queues while the process exits.
const std::vector<TableSchema>& databaseSchema() {
  // The reference binds to a heap vector that is never freed. Table order here sets the order of
  // creation in ensureAllTables and of entries in fileSchema.
  static const std::vector<TableSchema>& kSchema = *new std::vector<TableSchema>{
      {kAPMAppMetadataTable,
       {{"last_bundle_index", "INTEGER NOT NULL"}, {"last_bundle_end_timestamp", "REAL NOT NULL"}},
       {{"last_bundle_start_timestamp", "REAL"},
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
      {kAPMRawEventsMetadataTable,
       {{"metadata_fingerprint", "INTEGER NOT NULL PRIMARY KEY"}, {"metadata", "BLOB NOT NULL"}},
       {},
       {}},
      {kAPMRawEventsTable,
       {{"name", "TEXT NOT NULL"},
        {"timestamp", "INTEGER NOT NULL"},
        {"metadata_fingerprint", "INTEGER NOT NULL"},
        {"data", "BLOB NOT NULL"}},
       {{"is_realtime", "INTEGER"}},
       {{"timestamp", "REAL NOT NULL"}},
       // Every stored event asks for the latest time and whether a realtime event waits:
       // answered from these, their cost does not grow with the events queued.
       {{"raw_events_timestamp_index", "timestamp"},
        {"raw_events_is_realtime_index", "is_realtime"}}},
      {kAPMEventsTable,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"lifetime_count", "INTEGER NOT NULL"},
        {"current_bundle_count", "INTEGER NOT NULL"},
        {"last_fire_timestamp", "REAL NOT NULL"}},
       {{"last_bundled_timestamp", "REAL"},
        {"last_sampled_complex_event_id", "INTEGER"},
        {"last_sampling_rate", "INTEGER"},
        {"last_exempt_from_sampling", "INTEGER"},
        {"last_bundled_day", "INTEGER"},
        {"current_session_count", "INTEGER"}},
       {}},
      {kAPMUserAttributesTable,
       {{"name", "TEXT NOT NULL PRIMARY KEY"},
        {"set_timestamp", "REAL NOT NULL"},
        {"value", "BLOB NOT NULL"}},
       {{"origin", "TEXT"}},
       {}},
      {kAPMQueueTable,
       {{"data", "BLOB NOT NULL"}, {"bundle_end_timestamp", "REAL NOT NULL"}},
       {{"is_realtime", "INTEGER"}, {"retry_count", "INTEGER"}},
       {}},
      {kAPMEventFiltersTable,
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"event_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {kAPMPrimaryKeyColumnEntry, "(audience_id, filter_id)"}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {kAPMPropertyFiltersTable,
       {{"audience_id", "INTEGER NOT NULL"},
        {"filter_id", "INTEGER NOT NULL"},
        {"property_name", "TEXT NOT NULL"},
        {"data", "BLOB NOT NULL"},
        {kAPMPrimaryKeyColumnEntry, "(audience_id, filter_id)"}},
       {{"session_scoped", "INTEGER"}},
       {}},
      {kAPMAudienceFilterValuesTable,
       {{"audience_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"current_results", "BLOB"},
        {"previous_results", "BLOB"}},
       {},
       {}},
      {kAPMPurchaseTransactionsTable, {{"fingerprint", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {kAPMSubscriptionsTable, {{"subscription_id", "TEXT NOT NULL PRIMARY KEY"}}, {}, {}},
      {kAPMConditionalPropertiesTable,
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
       {},
       {}},
      {kAPMMainEventParamsTable,
       {{"event_id", "INTEGER NOT NULL PRIMARY KEY"},
        {"children_to_process", "INTEGER NOT NULL"},
        {"main_event", "BLOB NOT NULL"}},
       {},
       {}},
  };
  return kSchema;
}

// The declared type a CREATE TABLE ... AS SELECT text gives a column copied from one of
// ours: SQLite writes the column's affinity, and nothing for a BLOB.
std::string copiedColumnType(const std::string& declaration) {
  // Takes the first word of the declaration: "INTEGER NOT NULL" gives "INT", "REAL NOT NULL" gives
  // "REAL", "BLOB NOT NULL" gives "", and "TEXT NOT NULL PRIMARY KEY" gives "TEXT".
  const std::string type = declaration.substr(0, declaration.find(' '));
  if (type == "INTEGER") return "INT";
  if (type == "BLOB") return "";
  return type;
}

// What the file may hold: each table of the schema with its columns as the elementary, the
// modified and the add-on lists have ever declared them, its composite key, and the snapshot
// of "events" made by copying it.
platform::SQLiteSchema fileSchema() {
  platform::SQLiteSchema schema;
  for (const TableSchema& table : databaseSchema()) {
    platform::SQLiteTableShape shape{table.name, {}, {}};
    // Elementary columns come first, then add-on columns, each in declared order.
    for (const APMColumnInfo* columns : {&table.elementaryColumns, &table.addOnColumns}) {
      for (const auto& [name, declaration] : *columns) {
        // The composite-key entry is not a column: it becomes a table constraint such as the entry
        // followed by "(audience_id, filter_id)".
        if (name == kAPMPrimaryKeyColumnEntry) {
          shape.constraints.push_back(name + " " + declaration);
          continue;
        }
        // The current declaration comes first and any changed one second, so raw events
        // "timestamp" is accepted as "INTEGER NOT NULL" or "REAL NOT NULL".
        std::vector<std::string> declarations{declaration};
        if (const auto modified = table.modifiedColumns.find(name);
            modified != table.modifiedColumns.end()) {
          declarations.push_back(modified->second);
        }
        shape.columns.push_back({name, std::move(declarations)});
      }
    }
    for (const IndexSchema& index : table.indexes) {
      shape.indexes.push_back(createIndexText(table, index));
    }
    // The events snapshot is listed just before the events table; it has the same column names,
    // with the types a copy would give.
    if (shape.name == kAPMEventsTable) {
      platform::SQLiteTableShape snapshot{kAPMEventsSnapshotTable, {}, {}};
      for (const auto& column : shape.columns) {
        // declarations[0] is always the elementary or add-on declaration, never the modified one.
        snapshot.columns.push_back({column.name, {copiedColumnType(column.declarations[0])}});
      }
      schema.tables.push_back(std::move(snapshot));
    }
    schema.tables.push_back(std::move(shape));
  }
  return schema;
}

}  // namespace

// Builds one placeholder per id, e.g. three ids give "rowid IN (?,?,?)"; the caller binds the ids
// themselves, and a single non-number fails the whole call with code 3.
std::optional<std::string> APMRowIDInCondition(const Array& rowIDs, ErrorPtr* error) {
  if (rowIDs.empty()) {
    APMSetError(error, 3, "Received empty row IDs to process");
    return std::nullopt;
  }
  std::string placeholders;
  placeholders.reserve(rowIDs.size() * 2);
  for (const Value& rowID : rowIDs) {
    if (!rowID.isNumber()) {
      APMSetError(error, 3, "Received invalid type for row ID to process");
      return std::nullopt;
    }
    if (!placeholders.empty()) placeholders += ',';
    placeholders += '?';
  }
  return "rowid IN (" + placeholders + ")";
}

APMDatabaseCore::~APMDatabaseCore() = default;

APMSqliteStore* APMDatabaseCore::openSqliteStore(ErrorPtr* error) const {
  APMSqliteStore* store = sqliteStore();
  // When there is no store, the code 2 error is set and the null store is still returned.
  APMCheckCondition(store != nullptr, error, 2, "Database not open");
  return store;
}

bool APMDatabaseCore::initializeDatabaseResourcesWithContext(const std::string& context,
                                                             const std::string& databasePath,
                                                             ErrorPtr* error) {
  // The schema is handed to the store so it can judge the shape of an existing file as it opens
  // it.
  std::unique_ptr<APMSqliteStore> store =
      APMSqliteStore::initWithDatabasePath(databasePath, fileSchema(), error);
  // A store that could not be made leaves the previous one, closed by a reset, in place, so
  // that later calls fail as on a closed database instead of finding no store at all.
  if (!store) return false;
  // The previous store is replaced only after a new one has been made.
  sqliteStore_ = std::move(store);

  // Tables are ensured before the metadata row, since the row is written into one of them.
  if (!ensureAllTables()) {
    APMLog(1, 12002, "Failed to create or validate required database tables (" + context + ")");
    // A file of another shape is set aside with its journal files, so that the second
    // attempt starts afresh; one that was busy or forbidden is kept for a later launch.
    if (!sqliteStore_->closeAfterFailedSetUp("tables not as declared")) {
      APMLog(4, 12003,
             "Failed to delete old database file after failed validation. Error (" + context + ")",
             {Value(databasePath)});
    }
    APMSetError(error, 2, "Failed to create or validate required database tables");
    return false;
  }
  // This failure leaves the new store open and in place, with the error set.
  if (!initializeAppMetadata()) {
    APMLog(1, 12004, "Failed to initialize App Metadata table (" + context + ")");
    APMSetError(error, 2, "Failed to initialize App Metadata table");
    return false;
  }
  return true;
}

bool APMDatabaseCore::reset(ErrorPtr* error) {
  // Without a store there is no path to reopen, so reset fails before touching anything.
  if (!sqliteStore_) {
    APMSetError(error, 2, "Failed to delete database data");
    return false;
  }
  // The path is copied first because the store is closed and its file deleted before setup runs
  // again.
  const std::string databasePath = sqliteStore_->databasePath();
  if (!sqliteStore_->closeAndDeleteDatabase()) {
    APMSetError(error, 2, "Failed to delete database data");
    return false;
  }
  return initializeDatabaseResourcesWithContext("Reset", databasePath, error);
}

bool APMDatabaseCore::performTransaction(const TransactionBlock& block) {
  ErrorPtr error;
  // A missing store is reported as "Database not open" through the same log, with an empty path.
  if (sqliteStore_ == nullptr) {
    error = apm_errorWithCode(2, "Database not open");
  } else if (sqliteStore_->performTransactionWithError(&error, block)) {
    return true;
  }
  // Named, so that a person knows which file to look at.
  APMLog(1, 12056, "Transaction failed. " + (error ? error->localizedDescription() : std::string()),
         {Value(sqliteStore_ ? sqliteStore_->databasePath() : std::string())});
  return false;
}

APMTransactionResult APMDatabaseCore::attemptTransaction(const TransactionBlock& block) {
  // Inside an open transaction the block runs inline: its result only picks Committed or Failed,
  // and the outer transaction decides what is kept.
  if (sqliteStore_ != nullptr && block && sqliteStore_->isInTransaction()) {
    return block() ? APMTransactionResult::Committed : APMTransactionResult::Failed;
  }
  if (sqliteStore_ != nullptr) {
    ErrorPtr error;
    if (sqliteStore_->performTransactionWithError(&error, block)) {
      return APMTransactionResult::Committed;
    }
    // A busy file is returned without logging, so the caller can tell it apart from a real
    // failure.
    if (sqliteStore_->lastTransactionFoundFileBusy()) return APMTransactionResult::Busy;
    APMLog(1, 12056,
           "Transaction failed. " + (error ? error->localizedDescription() : std::string()),
           {Value(sqliteStore_->databasePath())});
    return APMTransactionResult::Failed;
  }
  // Without a store, performTransaction logs "Database not open" and the result is Failed.
  return performTransaction(block) ? APMTransactionResult::Committed : APMTransactionResult::Failed;
}

bool APMDatabaseCore::ensureAllTables() {
  if (!sqliteStore_) return false;
  for (const TableSchema& table : databaseSchema()) {
    // Fresh for each table, so a logged error always belongs to that table.
    ErrorPtr error;
    if (!sqliteStore_->ensureTableWithName(table.name, table.elementaryColumns, table.addOnColumns,
                                           table.modifiedColumns, &error)) {
      // A failure without an error is a failure all the same.
      APMLog(1, 12047, "Failed to ensure table. Table, error",
             {Value(table.name), APMErrorDescriptionContext(error)});
      return false;
    }
    // After the table: a rebuild of the table above drops its indexes with the old copy.
    for (const IndexSchema& index : table.indexes) {
      std::string create = createIndexText(table, index);
      // Inserts after the 12 characters of "CREATE INDEX", giving "CREATE INDEX IF NOT EXISTS
      // ...", so an existing index is no error while fileSchema keeps the plain text.
      create.insert(std::string_view("CREATE INDEX").size(), " IF NOT EXISTS");
      if (!sqliteStore_->executeSQL(create, &error)) {
        APMLog(1, 12047, "Failed to ensure table. Table, error",
               {Value(table.name), APMErrorDescriptionContext(error)});
        return false;
      }
    }
  }
  return true;
}

bool APMDatabaseCore::initializeAppMetadata() {
  // A row already there needs no write: another program reading the file (a sqlite3 shell in a
  // read transaction) then does not keep the database from opening.
  ErrorPtr readError;
  // The read error is ignored: an error or an empty result both fall through to the transaction,
  // which reads again.
  const auto found = dataTypesFromTableWithName<APMAppMetadata>(
      kAPMAppMetadataTable, kAPMAppMetadataRowIDColumn, Value(kAPMAppMetadataRowID), &readError,
      APMAppMetadataFromRecord);
  if (found && !found->empty()) return true;
  return performTransaction([this]() {
    ErrorPtr error;
    // The check is repeated inside the transaction so the write happens only if the row is still
    // missing there.
    auto rows = dataTypesFromTableWithName<APMAppMetadata>(
        kAPMAppMetadataTable, kAPMAppMetadataRowIDColumn, Value(kAPMAppMetadataRowID), &error,
        APMAppMetadataFromRecord);
    if (!rows) {
      APMLog(1, 12005, "Failed to query app metadata");
      return false;
    }
    if (!rows->empty()) return true;

    // A fresh row with index and timestamps at zero; the upsert limit of 1 allows only this one
    // row.
    auto appMetadata = APMAppMetadata::initWithLastBundleIndex(0, 0, 0);
    auto record = APMAppMetadataRecord(appMetadata.get(), &error);
    if (!record || !upsertDataType(record, kAPMAppMetadataTable, kAPMAppMetadataRowIDColumn,
                                   Value(kAPMAppMetadataRowID), 1, &error)) {
      APMLog(1, 12006, "Unable to update the app metadata. Error",
             {APMErrorDescriptionContext(error)});
      return false;
    }
    return true;
  });
}

void APMDatabaseCore::deleteUnreadableRows(const std::string& tableName,
                                           const std::vector<UnreadableRow>& rows,
                                           const UnreadableRowMessages& messages) {
  Array rowIDs;
  for (const UnreadableRow& row : rows) {
    // Rows whose id gives nothing through asInt are skipped, neither logged nor deleted.
    if (!row.rowID.asInt()) continue;
    APMLog(2, messages.rowCode, messages.rowText,
           {row.rowID, row.error ? Value(row.error->localizedDescription()) : Value()});
    rowIDs.push_back(row.rowID);
  }
  // With no deletable ids, no statement is run.
  if (rowIDs.empty()) return;
  ErrorPtr error;
  const auto condition = APMRowIDInCondition(rowIDs, &error);
  // All rows go in one DELETE; its failure is only logged, so the caller still receives the
  // readable rows.
  if (!condition || !sqliteStore_ ||
      !sqliteStore_->deleteRecordsFromTableWithName(tableName, *condition, rowIDs, &error)) {
    APMLog(1, messages.deleteFailureCode, messages.deleteFailureText,
           {error ? Value(error->localizedDescription()) : Value()});
  }
}

std::optional<std::vector<Dictionary>>
APMDatabaseCore::allRecordsFromTableWithName(const std::string& tableName, std::int64_t tableLimit,
                                             ErrorPtr* error, bool hasBlock) {
  // hasBlock tells whether the caller supplied a conversion function; without one the call fails
  // with code 1.
  if (!APMCheckCondition(hasBlock, error, 1, "Received nil block to get all data types")) {
    return std::nullopt;
  }
  if (!APMCheckCondition(sqliteStore_ != nullptr, error, 2, "Database not open")) {
    return std::nullopt;
  }
  // Rows come in rowid order, capped at tableLimit, so with a limit of 1000 only the 1000 lowest
  // row ids are returned.
  const std::string query =
      "SELECT rowid, * FROM " + tableName + " ORDER BY rowid LIMIT " + std::to_string(tableLimit);
  return sqliteStore_->recordsForQuery(query, {}, error);
}

std::optional<std::vector<Dictionary>> APMDatabaseCore::recordsFromTableWithName(
    const std::string& tableName, const std::string& columnName,
    const std::optional<Value>& columnValue, ErrorPtr* error, bool hasBlock) {
  // Checks run in order and stop at the first failure, so only that one error is reported.
  if (!APMCheckCondition(!tableName.empty(), error, 1,
                         "Received empty table name to create data type from table") ||
      !APMCheckCondition(!columnName.empty(), error, 1,
                         "Received empty column name to create data type from table") ||
      !APMCheckCondition(columnValue.has_value() && !columnValue->isNull(), error, 1,
                         "Received nil column value to create data type from table") ||
      !APMCheckCondition(hasBlock, error, 2, "Received nil block to create data type from table") ||
      !APMCheckCondition(sqliteStore_ != nullptr, error, 2, "Database not open")) {
    return std::nullopt;
  }
  // Table and column names are pasted into the text; only the value is bound.
  const std::string query = "SELECT rowid, * FROM " + tableName + " WHERE " + columnName + " = ?";
  return sqliteStore_->recordsForQuery(query, {*columnValue}, error);
}

bool APMDatabaseCore::insertDataType(const std::optional<Dictionary>& record,
                                     const std::string& tableName, ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, 1, "Received empty table name for inserting") ||
      !APMCheckCondition(record.has_value(), error, 2, "Failed to insert empty record") ||
      !APMCheckCondition(sqliteStore_ != nullptr, error, 2, "Database not open")) {
    return false;
  }
  // Unlike upsertDataType, this path counts nothing and enforces no row cap.
  return sqliteStore_->upsertRecord(*record, tableName, error);
}

bool APMDatabaseCore::upsertDataType(const std::optional<Dictionary>& record,
                                     const std::string& tableName, const std::string& columnName,
                                     const Value& columnValue, std::int64_t tableLimit,
                                     ErrorPtr* error) {
  if (!APMCheckCondition(record.has_value(), error, 1, "Received empty data type to upsert") ||
      !APMCheckCondition(!tableName.empty(), error, 1,
                         "Received empty table name for checking upsert") ||
      !APMCheckCondition(sqliteStore_ != nullptr, error, 2, "Database not open")) {
    return false;
  }
  // Both counts are needed: with a limit of 1000 and 1000 rows, a new key is refused with code 2,
  // while an existing key is replaced.
  const auto matchingRows =
      sqliteStore_->rowCountForTableWithName(tableName, columnName, columnValue, error);
  if (!matchingRows) return false;
  const auto allRows = sqliteStore_->rowCountForTableWithName(tableName, error);
  if (!allRows) return false;
  // An existing key is replaced in place; a new one needs room below the cap.
  if (*matchingRows == 0 && *allRows >= tableLimit) {
    APMSetError(error, 2, "Failed to insert data type. Table is full");
    return false;
  }
  return sqliteStore_->upsertRecord(*record, tableName, error);
}

bool APMDatabaseCore::updateDataType(const std::optional<Dictionary>& record,
                                     const std::string& tableName, const std::string& columnName,
                                     const Value& columnValue, ErrorPtr* error) {
  if (!APMCheckCondition(record.has_value(), error, 1, "Received empty data type to update") ||
      !APMCheckCondition(!tableName.empty(), error, 1, "Received empty table name for updating") ||
      !APMCheckCondition(sqliteStore_ != nullptr, error, 2, "Database not open")) {
    return false;
  }
  const auto matchingRows =
      sqliteStore_->rowCountForTableWithName(tableName, columnName, columnValue, error);
  if (!matchingRows) return false;
  // An update never inserts: a key with no row fails with code 2.
  if (*matchingRows == 0) {
    APMSetError(error, 2, "Failed to update record. Item doesn't exist");
    return false;
  }
  return sqliteStore_->updateRecord(*record, tableName, columnName, columnValue, error);
}
