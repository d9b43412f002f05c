// The table-schema operations of APMSqliteStore: a table described as column lists is created
// when missing, checked and extended when present, and rebuilt with its rows when the declared
// types of its columns changed. Nothing is kept between calls; everything is read back from
// the database each time.
#include <sqlite3.h>

#include <set>
#include <utility>

#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/messages/APMServices.h"

namespace {

using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

bool isPrimaryKeyEntry(const std::pair<std::string, std::string>& entry) {
  return entry.first == kAPMPrimaryKeyColumnEntry;
}

std::string firstWord(const std::string& declaration) {
  return declaration.substr(0, declaration.find(' '));
}

std::string joined(const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return list;
}

}  // namespace

// Builds the CREATE TABLE IF NOT EXISTS statement from the elementary entries in their given
// order, and one ALTER TABLE ADD COLUMN statement for each add-on, keyed by column name. It then
// passes the elementary names, minus the table-level key, to the statement-based overload as the
// required columns.
bool APMSqliteStore::ensureTableWithName(const std::string& tableName,
                                         const APMColumnInfo& elementaryColumnInfo,
                                         const APMColumnInfo& addOnColumnInfo, ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for ensure table") ||
      !APMCheckCondition(!elementaryColumnInfo.empty(), error, kArgumentError,
                         "Received empty elementary column info for ensure table")) {
    return false;
  }
  std::string createSQL = "CREATE TABLE IF NOT EXISTS " + tableName + " ( ";
  for (const auto& [name, declaration] : elementaryColumnInfo) {
    createSQL += name + " " + declaration + ", ";
  }
  // The loop leaves ", " after the last entry, and these two characters become the closing ");".
  // The empty check above guarantees at least one entry. Example: ("id", "INTEGER"), ("name",
  // "TEXT") on table t gives "CREATE TABLE IF NOT EXISTS t ( id INTEGER, name TEXT);".
  createSQL.replace(createSQL.size() - 2, 2, ");");

  Dictionary addOnColumns;
  for (const auto& [name, type] : addOnColumnInfo) {
    // An add-on without a name is skipped, so no ALTER statement with an empty column is ever
    // built.
    if (name.empty()) continue;
    addOnColumns.set(name, Value("ALTER TABLE " + tableName + " ADD COLUMN " + name + " " + type));
  }

  std::vector<std::string> requiredColumnNames;
  for (const auto& entry : elementaryColumnInfo) {
    // The key entry is named "PRIMARY KEY" and never appears among the table's columns, so listing
    // it as required would make validation always fail.
    if (!isPrimaryKeyEntry(entry)) requiredColumnNames.push_back(entry.first);
  }
  return ensureTableWithName(tableName, createSQL, requiredColumnNames, addOnColumns, error);
}

// Runs the CREATE statement only when the table is absent, then validates the table either way.
// The validation therefore also extends a table that was just created with any add-ons the CREATE
// lacked.
bool APMSqliteStore::ensureTableWithName(const std::string& tableName, const std::string& createSQL,
                                         const std::vector<std::string>& requiredColumnNames,
                                         const Dictionary& addOnColumns, ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for ensure table") ||
      !APMCheckCondition(!requiredColumnNames.empty(), error, kArgumentError,
                         "Received no table columns for ensure table") ||
      !APMCheckCondition(!createSQL.empty(), error, kArgumentError,
                         "Received empty create statement for ensure table") ||
      !APMCheckCondition(sqliteHandle() != nullptr, error, kStateError,
                         "Ensure table failed. Database not open.")) {
    return false;
  }
  const std::optional<bool> exists = tableExists(tableName, error);
  // No value means the existence lookup itself failed, which is different from the table being
  // absent.
  if (!exists) return false;
  if (!*exists && !executeSQL(createSQL, error)) return false;
  // A validation that could read no columns yields no value, which is reported here as failure.
  return validateTableWithName(tableName, requiredColumnNames, addOnColumns, error).value_or(false);
}

// Reads the table's column names and checks that every required name is present. It adds any
// add-on that is missing by running that add-on's stored ALTER statement. It then accepts leftover
// columns only if they allow NULL. No value means the column list could not be read or was empty;
// false means a rule failed or an ALTER failed.
std::optional<bool>
APMSqliteStore::validateTableWithName(const std::string& tableName,
                                      const std::vector<std::string>& requiredColumnNames,
                                      const Dictionary& addOnColumns, ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for validate table") ||
      !APMCheckCondition(!requiredColumnNames.empty(), error, kArgumentError,
                         "Received no table columns for validate table") ||
      !APMCheckCondition(sqliteHandle() != nullptr, error, kStateError,
                         "Validate table failed. Database not open.")) {
    return false;
  }
  const auto columns = columnsForTableWithName(tableName, error);
  // An empty column list, for example for a table that does not exist, gives no value rather than
  // false, so callers can tell it apart from a schema mismatch.
  if (!columns || columns->empty()) return std::nullopt;
  std::set<std::string> remaining(columns->begin(), columns->end());

  for (const std::string& name : requiredColumnNames) {
    if (!remaining.contains(name)) {
      APMSetError(error, kStateError, "Table is missing required columns");
      return false;
    }
  }
  // After this step, remaining holds only the columns that are not required.
  for (const std::string& name : requiredColumnNames) remaining.erase(name);

  for (const auto& [name, alter] : addOnColumns) {
    // An add-on that is already present is taken out of remaining. A column added by its ALTER
    // statement was never in remaining, because the set was built before the loop.
    if (remaining.erase(name) > 0) continue;
    const std::string* alterSQL = alter.asString();
    // A value that is not a string ends validation as false without running anything.
    if (!alterSQL || !executeSQL(*alterSQL, error)) return false;
  }

  if (remaining.empty()) return true;
  // Columns nobody declared are harmless while they allow NULL: inserts leave them empty.
  const std::string query = "PRAGMA table_info(" + tableName + ")";
  sqlite3_stmt* statement = statementForQuery(query, error);
  if (!statement) return false;
  bool valid = true;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    const std::optional<Value> name = valueAtColumn(1, statement);
    const std::optional<Value> notNull = valueAtColumn(3, statement);
    if (name && name->asString() && remaining.contains(*name->asString()) && notNull &&
        notNull->integerValue() != 0) {
      APMSetError(error, kStateError, "Table contains unknown non-optional columns");
      valid = false;
      break;
    }
  }
  // Reached both after the break and after the rows run out, so the statement is finished on
  // either path.
  cleanUpStatement(statement, query);
  return valid;
}

bool APMSqliteStore::ensureTableWithName(const std::string& tableName,
                                         const APMColumnInfo& elementaryColumnInfo,
                                         const APMColumnInfo& addOnColumnInfo,
                                         const APMModifyColumnInfo& modifyColumnInfo,
                                         ErrorPtr* error) {
  // First makes sure the table exists with the original declarations and has every add-on. Without
  // modifications, that is all this overload does.
  if (!ensureTableWithName(tableName, elementaryColumnInfo, addOnColumnInfo, error)) return false;
  if (modifyColumnInfo.empty()) return true;

  // Keeps each entry's name and position and swaps in the new declaration where modifyColumnInfo
  // has one. Example: {"value": "REAL"} turns ("value", "INTEGER") into ("value", "REAL"), and
  // entries not named in the map pass through unchanged.
  auto derive = [&modifyColumnInfo](const APMColumnInfo& columns) {
    APMColumnInfo derived;
    for (const auto& entry : columns) {
      const auto modified = modifyColumnInfo.find(entry.first);
      derived.emplace_back(entry.first,
                           modified == modifyColumnInfo.end() ? entry.second : modified->second);
    }
    return derived;
  };
  // The table-level key stays: a rebuilt table keeps its composite primary key, and with it
  // the replacement of rows by key that its owner relies on.
  return ensureSchemaOfTableWithName(tableName, derive(elementaryColumnInfo),
                                     derive(addOnColumnInfo), error);
}

bool APMSqliteStore::ensureSchemaOfTableWithName(const std::string& tableName,
                                                 const APMColumnInfo& elementaryColumnInfo,
                                                 const APMColumnInfo& addOnColumnInfo,
                                                 ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for ensure table schema") ||
      !APMCheckCondition(!elementaryColumnInfo.empty(), error, kArgumentError,
                         "Received empty column info for ensure table schema")) {
    return false;
  }
  // Errors of the lookup are dropped, so a caller sees the message below instead.
  const auto stored = columnInfoForTableWithName(tableName, nullptr);
  if (!APMCheckCondition(stored && !stored->empty(), error, kStateError,
                         "Table does not exist for ensure table schema")) {
    return false;
  }

  // Elementary declarations are cut to their first word, so "INTEGER NOT NULL" compares as
  // "INTEGER". Add-on types are compared whole.
  std::map<std::string, std::string> expected;
  for (const auto& entry : elementaryColumnInfo) {
    if (isPrimaryKeyEntry(entry) || entry.first.empty() || entry.second.empty()) continue;
    expected[entry.first] = firstWord(entry.second);
  }
  for (const auto& [name, type] : addOnColumnInfo) {
    if (name.empty() || type.empty()) continue;
    expected[name] = type;
  }
  // The whole maps are compared, so an extra column, a missing column or a changed type each leads
  // to a rebuild.
  if (*stored == expected) return true;

  // The rebuild renames the table to "<name>_old", recreates the name with the new declarations,
  // copies the rows across by column name, and drops the old table. All of this runs in one
  // transaction, and && stops at the first failing step. Once the old name is free, the recursive
  // ensure sees no table and so runs its CREATE.
  const std::string oldName = tableName + "_old";
  ErrorPtr transactionError;
  ErrorPtr stepError;
  const bool migrated = performTransactionWithError(&transactionError, [&] {
    return renameTable(tableName, oldName, &stepError) &&
           ensureTableWithName(tableName, elementaryColumnInfo, addOnColumnInfo, &stepError) &&
           copyContentsFromTable(oldName, tableName, &stepError) &&
           dropTableWithName(oldName, &stepError);
  });
  // The transaction's own error takes precedence; otherwise the error of the failing step is
  // reported.
  if (!migrated && error) *error = transactionError ? transactionError : stepError;
  return migrated;
}

bool APMSqliteStore::dropTableWithName(const std::string& tableName, ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty table name for drop table")) {
    return false;
  }
  // There is no IF EXISTS, so dropping a table that is not there fails.
  return executeSQL("DROP TABLE " + tableName, error);
}

bool APMSqliteStore::renameTable(const std::string& tableName, const std::string& newName,
                                 ErrorPtr* error) {
  if (!APMCheckCondition(!tableName.empty(), error, kArgumentError,
                         "Received empty old name for rename table") ||
      !APMCheckCondition(!newName.empty(), error, kArgumentError,
                         "Received empty new name for rename table") ||
      !APMCheckCondition(tableName != newName, error, kArgumentError,
                         "Received duplicate name for rename table")) {
    return false;
  }
  // Identical names are rejected above, before any SQL runs.
  return executeSQL("ALTER TABLE " + tableName + " RENAME TO " + newName, error);
}

// Columns present only in the source are left behind, and columns present only in the destination
// get their defaults. The copied columns follow the destination's order.
bool APMSqliteStore::copyContentsFromTable(const std::string& sourceTable,
                                           const std::string& destinationTable, ErrorPtr* error) {
  if (!APMCheckCondition(!sourceTable.empty(), error, kArgumentError,
                         "Received empty source name for copy table") ||
      !APMCheckCondition(!destinationTable.empty(), error, kArgumentError,
                         "Received empty destination name for copy table") ||
      !APMCheckCondition(sourceTable != destinationTable, error, kArgumentError,
                         "Received duplicate name for copy table")) {
    return false;
  }
  // By name, not by position: a column added by ALTER TABLE sits last in the old table and
  // may sit elsewhere in the rebuilt one, and a copy by position would put values into the
  // wrong columns.
  const auto sourceColumns = columnsForTableWithName(sourceTable, error);
  if (!sourceColumns) return false;
  const auto destinationColumns = columnsForTableWithName(destinationTable, error);
  if (!destinationColumns) return false;
  const std::set<std::string> inSource(sourceColumns->begin(), sourceColumns->end());
  std::vector<std::string> common;
  for (const std::string& column : *destinationColumns) {
    if (inSource.contains(column)) common.push_back(column);
  }
  // Without a shared column, the statement below would be "INSERT INTO d () SELECT  FROM s", which
  // is not valid SQL.
  if (!APMCheckCondition(!common.empty(), error, kStateError,
                         "Tables have no columns in common for copy table")) {
    return false;
  }
  // Example: source (id, name, extra) and destination (id, value, name) give "INSERT INTO dst (id,
  // name) SELECT id, name FROM src".
  const std::string columns = joined(common);
  return executeSQL("INSERT INTO " + destinationTable + " (" + columns + ") SELECT " + columns +
                        " FROM " + sourceTable,
                    error);
}

// The first argument is the new table and the second is the source. CREATE TABLE AS with WHERE
// false copies the column names but no rows, and in SQLite no key or constraints either. If
// newTable already exists, it is left as it is and the call still succeeds.
bool APMSqliteStore::createEmptyTable(const std::string& newTable, const std::string& sourceTable,
                                      ErrorPtr* error) {
  if (!APMCheckCondition(!sourceTable.empty(), error, kArgumentError,
                         "Received empty source name for create empty copy") ||
      !APMCheckCondition(!newTable.empty(), error, kArgumentError,
                         "Received empty destination name for create empty copy") ||
      !APMCheckCondition(newTable != sourceTable, error, kArgumentError,
                         "Received duplicate name for create empty copy")) {
    return false;
  }
  return executeSQL("CREATE TABLE IF NOT EXISTS " + newTable + " AS SELECT * FROM " + sourceTable +
                        " WHERE false",
                    error);
}
