/*
 * Stores experiment snapshots in three SQLite tables of one file: pending, activated and launched.
 * Each row is keyed by SDK name and holds the encoded snapshot, its time and an optional
 * manual-activation flag. openStore admits only those tables and columns and sets the file aside
 * when its tables do not match. Every read goes through readSnapshots, which measures rows first,
 * charges them to an APMESnapshotBudget, decodes only rows that fit, and deletes rows it cannot
 * use or that lie past the budget. upsertSnapshot refuses a snapshot that a fresh budget would not
 * accept when reading. Activation splits a snapshot's experiments between the launched (ID 0) and
 * activated tables, then removes that name's pending rows up to its time.
 */
#include "analytics/audiences/experiments/APMEDatabase.h"

#include <algorithm>
#include <utility>

#include "analytics/audiences/experiments/APMEManager.h"
#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMServices.h"
#include "platform/date.h"
#include "platform/format.h"

namespace {

using platform::Array;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

// These column names are shared by the schema, the record dictionaries and the SQL built with
// format.
constexpr const char* kSDKNameColumn = "sdk_name";
constexpr const char* kSnapshotProtoColumn = "snapshotProto";
constexpr const char* kTimestampColumn = "timestamp";
constexpr const char* kManuallyActivatedColumn = "manually_activated";

// Error-out codes: a bad argument, and stored state that cannot be used.
constexpr std::int64_t kArgumentErrorCode = 1;
constexpr std::int64_t kStoreErrorCode = 2;
// Both texts are set on the error together with the table name after readSnapshots deleted rows.
// The snapshots it read are still returned.
constexpr const char* kInvalidSnapshotText = "Received an invalid snapshot from database";
constexpr const char* kBeyondStartText = "Snapshots beyond what one start reads";
// The size of a row as the budget counts it, without reading its values.
constexpr const char* kRowBytesColumn = "row_bytes";

// The three tables have these columns, in this order, and never had others. Never destroyed,
// like the two below: the worker queue may still be opening the file while the process exits.
const APMColumnInfo& snapshotColumns() {
  static const auto* const kColumns = new APMColumnInfo{
      {kSDKNameColumn, "TEXT NOT NULL PRIMARY KEY"},
      {kSnapshotProtoColumn, "BLOB NOT NULL"},
      {kTimestampColumn, "REAL NOT NULL"},
      {kManuallyActivatedColumn, "INTEGER"},
  };
  return *kColumns;
}

const std::vector<std::string>& tableNames() {
  static const auto* const kTables = new std::vector<std::string>{
      APMEDatabase::kPendingTable, APMEDatabase::kActivatedTable, APMEDatabase::kLaunchedTable};
  return *kTables;
}

// What the opener lets through from the file on disk: these tables with these columns only.
platform::SQLiteSchema fileSchema() {
  platform::SQLiteSchema schema;
  for (const std::string& table : tableNames()) {
    // Every table gets the same four columns with their declarations; the shape's other two
    // members stay empty.
    platform::SQLiteTableShape shape{table, {}, {}};
    for (const auto& [name, declaration] : snapshotColumns()) {
      shape.columns.push_back({name, {declaration}});
    }
    schema.tables.push_back(std::move(shape));
  }
  return schema;
}

// The store at the path with the three tables in place; null (logged) otherwise, the file
// set aside when its tables were the wrong shape, so that the next start begins afresh.
std::unique_ptr<APMSqliteStore> openStore(const std::string& path, const std::string& context) {
  ErrorPtr openError;
  // A failure is logged with the context ("Init" or "Reset") and the open error.
  auto store = APMSqliteStore::initWithDatabasePath(path, fileSchema(), &openError);
  if (!store) {
    APMELog(1, 810001, platform::format("Failed to open database (%@)", {Value(context)}),
            {APMErrorContext::value(openError)});
    return nullptr;
  }
  for (const std::string& table : tableNames()) {
    ErrorPtr tableError;
    // The first table that cannot be ensured ends set-up, and the tables after it are not tried.
    if (store->ensureTableWithName(table, snapshotColumns(), {}, &tableError)) continue;
    APMELog(1, 810004, "Failed to ensure table. Table, error",
            {Value(table), APMErrorContext::value(tableError)});
    APMELog(1, 810002,
            platform::format("Failed to create or validate required database tables (%@)",
                             {Value(context)}));
    // A file of another shape is set aside with its journal files, so that the next start
    // begins afresh; one that was busy or forbidden is kept for a later launch.
    if (!store->closeAfterFailedSetUp("tables not as declared")) {
      APMELog(
          4, 810003,
          platform::format("Failed to delete old database file after failed validation. Error (%@)",
                           {Value(context)}),
          {Value(path)});
    }
    return nullptr;
  }
  return store;
}

}  // namespace

APMESnapshotBudget::Verdict APMESnapshotBudget::check(const APMESnapshotShape& shape) const {
  // Past a per-snapshot cap, a snapshot could fit no budget at all. Checking this first makes the
  // row count as damaged and deleted, rather than merely past the budget.
  if (shape.bytes > kMaxSnapshotBytes || shape.experiments > kMaxExperimentsPerSnapshot ||
      shape.flags > kMaxFlagsPerSnapshot) {
    return Verdict::TooLarge;
  }
  // The shape is within the caps but not within what remains, or no snapshot slot is left.
  if (snapshots_ == 0 || shape.bytes > bytes_ || shape.experiments > experiments_ ||
      shape.flags > flags_) {
    return Verdict::Exhausted;
  }
  return Verdict::Fits;
}

void APMESnapshotBudget::spend(const APMESnapshotShape& shape) {
  const auto takeOff = [](std::size_t& left, std::size_t taken) {
    // Subtraction saturates at zero: 5 left with 8 taken leaves 0, never a wrapped value.
    left = taken < left ? left - taken : 0;
  };
  // Spending an empty shape still takes one snapshot slot, which is how unusable rows are charged.
  takeOff(snapshots_, 1);
  takeOff(bytes_, shape.bytes);
  takeOff(experiments_, shape.experiments);
  takeOff(flags_, shape.flags);
}

APMEDatabase::APMEDatabase(Passkey, std::unique_ptr<APMSqliteStore> store)
    : sqliteStore_(std::move(store)) {}

APMEDatabase::~APMEDatabase() = default;

std::unique_ptr<APMEDatabase> APMEDatabase::initWithPath(const std::optional<std::string>& path) {
  // A missing or empty path fails before any file is touched.
  if (!path || path->empty()) {
    APMELog(1, 810000, "Cannot initialize the database with invalid path");
    return nullptr;
  }
  auto store = openStore(*path, "Init");
  if (!store) return nullptr;
  return std::make_unique<APMEDatabase>(Passkey{}, std::move(store));
}

APMSqliteStore* APMEDatabase::openStoreOrError(ErrorPtr* error) const {
  if (!sqliteStore_) {
    // After a failed reset the store is null, so every operation fails here with this error.
    APMSetError(error, kStoreErrorCode, "Experiment database is not open");
    return nullptr;
  }
  return sqliteStore_.get();
}

bool APMEDatabase::performTransaction(const std::function<bool()>& block) {
  ErrorPtr error;
  if (APMSqliteStore* store = openStoreOrError(&error)) {
    if (store->performTransactionWithError(&error, block)) return true;
    // A busy file returns false without logging; callers can ask lastTransactionFoundFileBusy.
    if (store->lastTransactionFoundFileBusy()) return false;
  }
  // This logs both a missing store and a failed transaction; the path is empty when there is no
  // store.
  APMELog(1, 810007,
          platform::format("Transaction failed. %@",
                           {Value(error ? error->localizedDescription() : std::string())}),
          {Value(databasePath())});
  return false;
}

bool APMEDatabase::lastTransactionFoundFileBusy() const {
  return sqliteStore_ && sqliteStore_->lastTransactionFoundFileBusy();
}

std::string APMEDatabase::databasePath() const {
  return sqliteStore_ ? sqliteStore_->databasePath() : std::string();
}

std::optional<APMESnapshotList> APMEDatabase::fetchAllPendingSnapshots(ErrorPtr* error,
                                                                       APMESnapshotBudget* budget) {
  return fetchAllSnapshotsFromTableWithName(kPendingTable, budget, error);
}

std::optional<APMESnapshotList>
APMEDatabase::fetchAllActivatedSnapshots(ErrorPtr* error, APMESnapshotBudget* budget) {
  return fetchAllSnapshotsFromTableWithName(kActivatedTable, budget, error);
}

std::optional<APMESnapshotList>
APMEDatabase::fetchAllLaunchedSnapshots(ErrorPtr* error, APMESnapshotBudget* budget) {
  return fetchAllSnapshotsFromTableWithName(kLaunchedTable, budget, error);
}

std::optional<APMESnapshotList>
APMEDatabase::fetchAllSnapshotsFromTableWithName(const std::string& tableName,
                                                 APMESnapshotBudget* budget, ErrorPtr* error) {
  // Without a condition every row is read, and the row IDs are dropped from the result.
  auto stored = readSnapshots(tableName, "", {}, budget, error);
  if (!stored) return std::nullopt;
  APMESnapshotList snapshots;
  snapshots.reserve(stored->size());
  for (StoredSnapshot& each : *stored) snapshots.push_back(std::move(each.snapshot));
  return snapshots;
}

std::optional<std::vector<APMEDatabase::StoredSnapshot>>
APMEDatabase::readSnapshots(const std::string& tableName, const std::string& condition,
                            const Array& parameters, APMESnapshotBudget* budget, ErrorPtr* error) {
  APMSqliteStore* store = openStoreOrError(error);
  if (!store) return std::nullopt;
  APMESnapshotBudget ownBudget;
  // With no caller budget a fresh default one is used per call, so its limits hold for this table
  // read only.
  APMESnapshotBudget& left = budget != nullptr ? *budget : ownBudget;
  // The condition is placed into the SQL text, while its values are bound from parameters.
  const std::string where = condition.empty() ? "" : " WHERE " + condition;

  // Sizes first, so that no value of a row is read before the row is known to fit. The scan
  // stops at the first row past the count of snapshots the budget can still take.
  std::optional<std::int64_t> firstBeyond;
  const std::size_t room = left.snapshotsLeft();
  // Rows are measured without reading their values. NULL columns count as 0, so a 1000-byte proto
  // with the name "abc" gives row_bytes 1003, matching what upsertSnapshot counts.
  const auto sizes = store->recordsForQuery(
      platform::format("SELECT rowid, ifnull(length(CAST(%@ AS BLOB)), 0) + "
                       "ifnull(length(CAST(%@ AS BLOB)), 0) AS %@ FROM %@%@ ORDER BY rowid "
                       "LIMIT %ld",
                       {Value(kSnapshotProtoColumn), Value(kSDKNameColumn), Value(kRowBytesColumn),
                        Value(tableName), Value(where), Value(kTableLimit)}),
      parameters, error, [&](std::int64_t index, const Dictionary& row) {
        // With room 2, rows of index 0 and 1 are kept, and index 2 records its rowid as the first
        // one beyond and ends the scan.
        if (static_cast<std::size_t>(index) < room) return true;
        firstBeyond = row["rowid"].integerValue();
        return false;
      });
  if (!sizes) return std::nullopt;

  std::vector<StoredSnapshot> snapshots;
  std::vector<std::int64_t> damaged;
  // Activated snapshots stamped later than now plus kStaleInterval are treated as unusable below.
  const double latestActivation = platform::Date::now().timeIntervalSince1970() + kStaleInterval;
  for (const Dictionary& size : *sizes) {
    const std::int64_t rowID = size["rowid"].integerValue();
    APMESnapshotShape shape{.bytes = static_cast<std::size_t>(
                                std::max<std::int64_t>(size[kRowBytesColumn].integerValue(), 0))};
    auto verdict = left.check(shape);
    // A row too large for any budget costs one slot and is deleted without its values ever being
    // read.
    if (verdict == APMESnapshotBudget::Verdict::TooLarge) {
      left.spend({});
      damaged.push_back(rowID);
      continue;
    }
    // This row and every later row matching the condition are deleted below.
    if (verdict == APMESnapshotBudget::Verdict::Exhausted) {
      firstBeyond = rowID;
      break;
    }
    const auto rows = store->recordsForQuery(
        platform::format("SELECT rowid, * FROM %@ WHERE rowid = ?", {Value(tableName)}),
        {Value(rowID)}, error);
    if (!rows) return std::nullopt;
    // A row gone between the two queries is skipped and costs nothing.
    if (rows->empty()) continue;
    const Dictionary& row = rows->front();
    const Value* proto = row.find(kSnapshotProtoColumn);
    // The shape is read from the bytes before decoding. A row whose shape cannot be read leaves
    // found empty, so it counts as damaged.
    const auto found = proto != nullptr && proto->isData()
                           ? APMESnapshot::shapeOfEncodedSnapshot(proto->asData()->vector())
                           : std::nullopt;
    if (found) {
      shape.experiments = found->experiments;
      shape.flags = found->flags;
      // This second check adds experiments and flags. A TooLarge result here does not break; it
      // leads to the damaged branch, since verdict is no longer Fits.
      verdict = left.check(shape);
      if (verdict == APMESnapshotBudget::Verdict::Exhausted) {
        firstBeyond = rowID;
        break;
      }
    }
    APMESnapshotPtr snapshot =
        found && verdict == APMESnapshotBudget::Verdict::Fits ? snapshotFromRow(row) : nullptr;
    // Only the activated table drops snapshots whose time lies too far ahead.
    if (snapshot && tableName == kActivatedTable && snapshot->timestamp() > latestActivation) {
      snapshot = nullptr;
    }
    if (snapshot) {
      left.spend(shape);
      snapshots.push_back({rowID, std::move(snapshot)});
    } else {
      // Every unusable row still costs a snapshot slot.
      left.spend({});
      damaged.push_back(rowID);
    }
  }

  // Deleted rather than kept for later: a row that cannot be used now never can, and one past
  // the budget would be met again at every start.
  for (const std::int64_t rowID : damaged) {
    // A failed delete returns none, and the snapshots decoded so far are not returned.
    if (!store->deleteRecordFromTableWithName(tableName, "rowid", Value(rowID), error)) {
      return std::nullopt;
    }
  }
  // The range keeps the caller's condition. With "NOT manually_activated = ?" and its parameter 1,
  // the bound values become 1 and the first rowid beyond, so rows outside the condition stay.
  if (firstBeyond) {
    Array beyond = parameters;
    beyond.push_back(Value(*firstBeyond));
    const std::string range =
        condition.empty() ? "rowid >= ?" : "(" + condition + ") AND rowid >= ?";
    if (!store->deleteRecordsFromTableWithName(tableName, range, beyond, error)) {
      return std::nullopt;
    }
  }
  // The error is set even though the snapshots are returned; the damaged text takes precedence
  // over the beyond text.
  if (!damaged.empty()) {
    APMSetErrorWithContext(error, kStoreErrorCode, kInvalidSnapshotText, Value(tableName));
  } else if (firstBeyond) {
    APMSetErrorWithContext(error, kStoreErrorCode, kBeyondStartText, Value(tableName));
  }
  return snapshots;
}

APMESnapshotPtr APMEDatabase::snapshotFromRow(const Dictionary& row) {
  const Value* proto = row.find(kSnapshotProtoColumn);
  const Value* timestamp = row.find(kTimestampColumn);
  // A missing or wrongly typed proto or timestamp gives null, which the caller deletes as damaged.
  if (proto == nullptr || !proto->isData() || timestamp == nullptr || !timestamp->isNumber()) {
    return nullptr;
  }
  const auto message = APMPBSnapshot::initWithBuffer(proto->asData());
  if (!message) return nullptr;
  auto snapshot = APMESnapshot::initWithProtobuf(*message);
  if (!snapshot) return nullptr;
  snapshot->setTimestamp(timestamp->doubleValue());
  // The flag is applied only when stored as a number; NULL leaves the snapshot's own value.
  if (const Value* manual = row.find(kManuallyActivatedColumn); manual && manual->isNumber()) {
    snapshot->setManuallyActivated(manual->boolValue());
  }
  return snapshot;
}

bool APMEDatabase::upsertPendingExperimentSnapshots(const APMESnapshotList& snapshots,
                                                    ErrorPtr* error) {
  // The loop stops at the first null snapshot or failed upsert, and upserts already made are not
  // undone here.
  for (const APMESnapshotPtr& snapshot : snapshots) {
    if (!snapshot) {
      APMSetError(error, kArgumentErrorCode, "Received nil pending snapshot");
      return false;
    }
    const auto proto = snapshot->proto();
    if (!proto || !upsertSnapshot(*proto, kPendingTable, snapshot->timestamp(),
                                  snapshot->manuallyActivated(), error)) {
      return false;
    }
  }
  return true;
}

bool APMEDatabase::activateSnapshot(const APMESnapshotPtr& snapshot, double timestamp,
                                    ErrorPtr* error) {
  if (!snapshot) {
    APMSetError(error, kArgumentErrorCode, "Received nil pending snapshot");
    return false;
  }
  std::vector<std::shared_ptr<APMEExperiment>> launched;
  std::vector<std::shared_ptr<APMEExperiment>> activated;
  for (auto& experiment : snapshot->experiments()) {
    (experiment->experimentID() == 0 ? launched : activated).push_back(std::move(experiment));
  }
  const auto upsertInto = [&](const std::vector<std::shared_ptr<APMEExperiment>>& experiments,
                              const char* tableName) {
    // An empty group writes nothing and succeeds.
    if (experiments.empty()) return true;
    const auto part = APMESnapshot::initWithSDKName(snapshot->SDKName(), experiments);
    const auto proto = part ? part->proto() : nullptr;
    if (!proto) {
      APMSetError(error, kArgumentErrorCode, "Received nil pending snapshot");
      return false;
    }
    // Passing std::nullopt leaves the manual column out of the record.
    return upsertSnapshot(*proto, tableName, timestamp, std::nullopt, error);
  };
  // Launched rows are written first, so a failure writing the activated rows leaves them in place.
  if (!upsertInto(launched, kLaunchedTable) || !upsertInto(activated, kActivatedTable)) {
    return false;
  }
  APMSqliteStore* store = openStoreOrError(error);
  // Only pending rows of this name stamped at or before the activation time go, so a newer pending
  // snapshot for the name survives.
  return store && store
                      ->deleteRecordsFromTableWithName(
                          kPendingTable,
                          platform::format("%@ = ? AND %@ <= ?",
                                           {Value(kSDKNameColumn), Value(kTimestampColumn)}),
                          {Value(snapshot->SDKName()), Value(timestamp)}, error)
                      .has_value();
}

bool APMEDatabase::activatePendingSnapshotsAutomatically(ErrorPtr* error,
                                                         APMESnapshotBudget* budget) {
  APMSqliteStore* store = openStoreOrError(error);
  if (!store) return false;
  // Rows that cannot be activated are deleted, and said so, without holding up the others.
  ErrorPtr setAside;
  // In SQL, NOT (NULL = 1) is not true, so pending rows stored with no flag are not selected here,
  // just as rows flagged 1 are not.
  const auto pending = readSnapshots(
      kPendingTable, platform::format("NOT %@ = ?", {Value(kManuallyActivatedColumn)}),
      {Value(std::int64_t{1})}, budget, &setAside);
  if (!pending) {
    // A read failure reports its own error, since no activation was attempted.
    if (error) *error = setAside;
    return false;
  }
  for (const StoredSnapshot& each : *pending) {
    // activateSnapshot already removes pending rows of the name up to its time. The rowid delete
    // then covers this row whatever its time, and the first failure stops the loop.
    if (!activateSnapshot(each.snapshot, each.snapshot->timestamp(), error) ||
        !store->deleteRecordFromTableWithName(kPendingTable, "rowid", Value(each.rowID), error)) {
      return false;
    }
  }
  // Rows deleted by the read are still reported, while the call returns true.
  if (setAside && error) *error = setAside;
  return true;
}

bool APMEDatabase::deleteStaleActivatedSnapshots(ErrorPtr* error) {
  APMSqliteStore* store = openStoreOrError(error);
  if (!store) return false;
  // Activated rows stamped at or before now minus kStaleInterval are deleted.
  const double oldest = platform::Date::now().timeIntervalSince1970() - kStaleInterval;
  return store
      ->deleteRecordsFromTableWithName(kActivatedTable,
                                       platform::format("%@ <= ?", {Value(kTimestampColumn)}),
                                       {Value(oldest)}, error)
      .has_value();
}

bool APMEDatabase::deleteActivatedExperimentsOfSDKName(const std::string& SDKName,
                                                       ErrorPtr* error) {
  // An empty name is refused only for the activated table; the other two deletions pass it
  // through.
  if (SDKName.empty()) {
    APMSetError(error, kArgumentErrorCode, "Received empty SDK Name");
    return false;
  }
  return deleteExperimentsOfSDKName(SDKName, kActivatedTable, error);
}

bool APMEDatabase::deletePendingExperimentsOfSDKName(const std::string& SDKName, ErrorPtr* error) {
  return deleteExperimentsOfSDKName(SDKName, kPendingTable, error);
}

bool APMEDatabase::deleteLaunchedExperimentSDKName(const std::string& SDKName, ErrorPtr* error) {
  return deleteExperimentsOfSDKName(SDKName, kLaunchedTable, error);
}

bool APMEDatabase::upsertSnapshot(const APMPBSnapshot& snapshot, const std::string& tableName,
                                  double timestamp, const std::optional<bool>& manuallyActivated,
                                  ErrorPtr* error) {
  APMSqliteStore* store = openStoreOrError(error);
  if (!store) return false;
  auto encoded = snapshot.protoBuffer();
  if (!encoded) {
    APMSetError(error, kArgumentErrorCode, "Failed to encode snapshot");
    return false;
  }
  auto name = nano_get_string(&snapshot, APMPBSnapshotFields::kSDKName);
  // Never stored when it could not be read back: the next start would delete the row. The
  // encoding is at most a megabyte here, so its shape costs one pass over it.
  auto shape = encoded->length() > kMaxSnapshotBytes
                   ? std::nullopt
                   : APMESnapshot::shapeOfEncodedSnapshot(encoded->vector());
  if (shape && name) shape->bytes += name->size();
  // A fresh budget applies the same check readSnapshots uses, so a stored row is not set aside for
  // its size alone when read with a full budget.
  if (!shape || APMESnapshotBudget().check(*shape) != APMESnapshotBudget::Verdict::Fits) {
    APMSetError(error, kArgumentErrorCode, "Snapshot is too large to store");
    return false;
  }
  Dictionary record;
  // A snapshot without a name leaves the key out, and the NOT NULL column refuses the row.
  if (name) record.set(kSDKNameColumn, Value(std::move(*name)));
  record.set(kTimestampColumn, Value(timestamp));
  record.set(kSnapshotProtoColumn, Value(std::move(*encoded)));
  if (manuallyActivated) {
    // The flag is stored as 1 or 0, which the pending-activation query compares against 1.
    record.set(kManuallyActivatedColumn, Value(std::int64_t{*manuallyActivated ? 1 : 0}));
  }
  return store->upsertRecord(record, tableName, error);
}

std::optional<std::vector<Dictionary>>
APMEDatabase::allDataTypesFromTableWithName(const std::string& tableName, std::int64_t limit,
                                            ErrorPtr* error) {
  APMSqliteStore* store = openStoreOrError(error);
  if (!store) return std::nullopt;
  // The rows come in rowid order, at most limit of them, each with its rowid.
  return store->recordsForQuery(platform::format("SELECT rowid, * FROM %@ ORDER BY rowid LIMIT %ld",
                                                 {Value(tableName), Value(limit)}),
                                {}, error);
}

bool APMEDatabase::deleteExperimentsOfSDKName(const std::string& SDKName,
                                              const std::string& tableName, ErrorPtr* error) {
  APMSqliteStore* store = openStoreOrError(error);
  // Every row of the table whose sdk_name equals the name is deleted.
  return store &&
         store->deleteRecordFromTableWithName(tableName, kSDKNameColumn, Value(SDKName), error);
}

bool APMEDatabase::reset() {
  if (!sqliteStore_) {
    APMELog(1, 810006, "Cannot re-initialize the database");
    return false;
  }
  const std::string path = sqliteStore_->databasePath();
  // The file is deleted first, so the reopen at the same path starts with empty tables.
  closeAndDelete();
  sqliteStore_ = openStore(path, "Reset");
  // A failed reopen leaves the store null, so later calls fail through openStoreOrError.
  if (!sqliteStore_) {
    APMELog(1, 810006, "Cannot re-initialize the database");
    return false;
  }
  return true;
}

void APMEDatabase::closeAndDelete() {
  // A failed delete is only logged, and the store pointer is kept.
  if (sqliteStore_ && !sqliteStore_->closeAndDeleteDatabase()) {
    APMELog(4, 810005, "Failed to delete database data");
  }
}
