/*
 * Keeps per-event aggregates (counts, fire and bundle times, sampling state) in the "events"
 * table, plus a snapshot copy in a second table that can be taken and later restored. Reads
 * rebuild rows through eventAggregatesFromRecord using the core's typed-row templates, and writes
 * upsert one record per name under the events table limit. createEventsSnapshotTable replaces any
 * earlier snapshot with a copy of the live table. restoreFromEventsSnapshotTable copies the
 * snapshot back, keeps a live "_f" row that the snapshot lacks or holds at zero, and then empties
 * the snapshot. It deletes live rows before it can fail, so it relies on the caller's transaction
 * to undo a partial restore.
 */
#include "analytics/data/database/APMDatabaseEventAggregates.h"

#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/messages/APMServices.h"

namespace {

// The one event name whose live row restoreFromEventsSnapshotTable carries over the snapshot's
// copy.
constexpr const char* kFirstOpenEvent = "_f";

// A row of "events" or "events_snapshot"; null for a row that a damaged file left without
// its name, counts or fire time. Add-on columns that an older file lacks read as their
// defaults.
std::shared_ptr<APMEventAggregates> eventAggregatesFromRecord(const platform::Dictionary& record,
                                                              platform::ErrorPtr*) {
  // Only these four columns are required, and the name must be a string; every later column falls
  // back to a default.
  const std::string* name = record["name"].asString();
  const platform::Value& lifetimeCount = record["lifetime_count"];
  const platform::Value& currentBundleCount = record["current_bundle_count"];
  const platform::Value& lastFireTimestamp = record["last_fire_timestamp"];
  if (name == nullptr || !lifetimeCount.isNumber() || !currentBundleCount.isNumber() ||
      !lastFireTimestamp.isNumber()) {
    return nullptr;
  }
  // A null session count reads as 0, so a row written before that column existed still rebuilds.
  const platform::Value& currentSessionCount = record["current_session_count"];
  auto aggregates = APMEventAggregates::initWithName(
      *name, lifetimeCount.intValue(), currentBundleCount.intValue(),
      currentSessionCount.isNull() ? 0 : currentSessionCount.intValue(),
      lastFireTimestamp.doubleValue());
  if (aggregates == nullptr) return nullptr;

  aggregates->setLastBundledTimestamp(record["last_bundled_timestamp"].doubleValue());
  const platform::Value& complexEventID = record["last_sampled_complex_event_id"];
  if (complexEventID.isNumber()) aggregates->setLastSampledComplexEventID(complexEventID);
  const platform::Value& samplingRate = record["last_sampling_rate"];
  // A null sampling rate reads as 1, not 0.
  aggregates->setLastSamplingRate(samplingRate.isNull() ? 1 : samplingRate.intValue());
  aggregates->setLastExemptFromSampling(record["last_exempt_from_sampling"].boolValue());
  aggregates->setLastBundledDay(record["last_bundled_day"].intValue());
  return aggregates;
}

}  // namespace

std::optional<platform::Value>
APMDatabaseEventAggregates::publicEventCount(platform::ErrorPtr* error) {
  APMSqliteStore* store = openSqliteStore(error);
  if (store == nullptr) return std::nullopt;
  // The ESCAPE makes '_' literal, so names starting with an underscore (such as "_f") are
  // excluded. Unescaped, '_%' matches every non-empty name, and the count would include only empty
  // names.
  return store->numberForQuery("SELECT count(1) FROM events WHERE name NOT LIKE '!_%' ESCAPE '!'",
                               {}, error);
}

std::optional<std::vector<std::shared_ptr<APMEventAggregates>>>
APMDatabaseEventAggregates::allEventAggregates(platform::ErrorPtr* error) {
  // Rows that fail to rebuild are dropped silently here; the error-out goes to the block, which
  // ignores it.
  return allDataTypesFromTableWithName<APMEventAggregates>(kAPMEventsTable, kAPMEventsTableLimit,
                                                           error, eventAggregatesFromRecord);
}

std::shared_ptr<APMEventAggregates>
APMDatabaseEventAggregates::eventAggregatesWithName(const std::string& name,
                                                    platform::ErrorPtr* error) {
  return eventAggregatesWithName(name, kAPMEventsTable, error);
}

std::shared_ptr<APMEventAggregates>
APMDatabaseEventAggregates::eventAggregatesSnapshotWithName(const std::string& name,
                                                            platform::ErrorPtr* error) {
  APMSqliteStore* store = openSqliteStore(error);
  if (store == nullptr) return nullptr;
  // A missing snapshot table, or a failed check, yields null instead of querying a table that is
  // not there.
  const std::optional<bool> exists = store->tableExists(kAPMEventsSnapshotTable, error);
  if (!exists || !*exists) return nullptr;
  return eventAggregatesWithName(name, kAPMEventsSnapshotTable, error);
}

std::shared_ptr<APMEventAggregates> APMDatabaseEventAggregates::eventAggregatesWithName(
    const std::string& name, const std::string& tableName, platform::ErrorPtr* error) {
  // The read fails with code 2 only when matching rows exist and none rebuilds. Otherwise the
  // first rebuilt match is returned, and upserting by name keeps that to one row.
  const auto rows = dataTypesFromTableWithName<APMEventAggregates>(
      tableName, "name", platform::Value(name), error, eventAggregatesFromRecord);
  if (!rows || rows->empty()) return nullptr;
  return rows->front();
}

bool APMDatabaseEventAggregates::updateEventAggregates(const APMEventAggregates* aggregates,
                                                       platform::ErrorPtr* error) {
  // The null check comes first, so name() is never called on a null pointer.
  if (!APMCheckCondition(aggregates != nullptr, error, 3,
                         "Received empty event aggregates object for getting dictionary "
                         "representation") ||
      !APMCheckCondition(!aggregates->name().empty(), error, 1,
                         "Received event aggregates object with empty name for getting "
                         "dictionary representation")) {
    return false;
  }
  platform::Dictionary record{
      {"name", platform::Value(aggregates->name())},
      {"lifetime_count", platform::Value(aggregates->lifetimeCount())},
      {"current_bundle_count", platform::Value(aggregates->currentBundleCount())},
      {"last_fire_timestamp", platform::Value(aggregates->lastFireTimestamp())},
      {"last_bundled_timestamp", platform::Value(aggregates->lastBundledTimestamp())},
      {"last_sampling_rate", platform::Value(aggregates->lastSamplingRate())},
      {"last_exempt_from_sampling",
       platform::Value(static_cast<std::int64_t>(aggregates->lastExemptFromSampling() ? 1 : 0))},
      {"last_bundled_day", platform::Value(aggregates->lastBundledDay())},
      {"current_session_count", platform::Value(aggregates->currentSessionCount())}};
  // The column is left out of the record when the aggregates hold no complex event id.
  if (const auto& complexEventID = aggregates->lastSampledComplexEventID())
    record.set("last_sampled_complex_event_id", *complexEventID);
  return upsertDataType(record, kAPMEventsTable, "name", platform::Value(aggregates->name()),
                        kAPMEventsTableLimit, error);
}

bool APMDatabaseEventAggregates::clearCurrentSessionCounts(platform::ErrorPtr* error) {
  APMSqliteStore* store = openSqliteStore(error);
  // Sets the session count to 0 on every row and leaves the other counts unchanged.
  return store != nullptr &&
         store->updateAllRecordsInTableWithName(kAPMEventsTable, "current_session_count",
                                                platform::Value(0), error);
}

bool APMDatabaseEventAggregates::deleteAllEventAggregates(platform::ErrorPtr* error) {
  APMSqliteStore* store = openSqliteStore(error);
  return store != nullptr && store->deleteAllRecordsFromTableWithName(kAPMEventsTable, error);
}

bool APMDatabaseEventAggregates::deleteAllEventAggregatesInSnapshot(platform::ErrorPtr* error) {
  APMSqliteStore* store = openSqliteStore(error);
  return store != nullptr &&
         store->deleteAllRecordsFromTableWithName(kAPMEventsSnapshotTable, error);
}

bool APMDatabaseEventAggregates::createEventsSnapshotTable(platform::ErrorPtr* error) {
  APMSqliteStore* store = openSqliteStore(error);
  if (store == nullptr) return false;
  // These two calls pass no error-out, so a failed check or drop goes unreported and
  // createEmptyTable decides the outcome.
  if (store->tableExists(kAPMEventsSnapshotTable, nullptr).value_or(false))
    store->dropTableWithName(kAPMEventsSnapshotTable, nullptr);
  // The new snapshot takes its columns from the live table.
  if (!store->createEmptyTable(kAPMEventsSnapshotTable, kAPMEventsTable, error)) {
    APMServicesMonitor()->logWithLevel(4, 12058, "Failed to ensure event snapshot table");
    return false;
  }
  return store->copyContentsFromTable(kAPMEventsTable, kAPMEventsSnapshotTable, error);
}

bool APMDatabaseEventAggregates::restoreFromEventsSnapshotTable(platform::ErrorPtr* error) {
  APMSqliteStore* store = openSqliteStore(error);
  if (store == nullptr) return false;
  const std::optional<bool> exists = store->tableExists(kAPMEventsSnapshotTable, error);
  // A failed check is a failure, but having no snapshot means there is nothing to restore.
  if (!exists) return false;
  if (!*exists) return true;
  const std::optional<std::int64_t> rows =
      store->rowCountForTableWithName(kAPMEventsSnapshotTable, error);
  if (!rows) return false;
  // An empty snapshot leaves the live table as it is, so an empty copy never wipes live data.
  if (*rows == 0) return true;

  // A damaged live row counts as absent.
  const std::shared_ptr<APMEventAggregates> liveFirstOpen =
      eventAggregatesWithName(kFirstOpenEvent, kAPMEventsTable, nullptr);
  if (!store->deleteAllRecordsFromTableWithName(kAPMEventsTable, error)) return false;
  if (!store->copyContentsFromTable(kAPMEventsSnapshotTable, kAPMEventsTable, error)) return false;

  if (liveFirstOpen != nullptr) {
    // This reads from the snapshot table, which still holds its rows. For example, if the live
    // "_f" row has lifetime 1 and the snapshot has no "_f" row or one at 0, the live row is
    // upserted back.
    const std::shared_ptr<APMEventAggregates> snapshotFirstOpen =
        eventAggregatesWithName(kFirstOpenEvent, kAPMEventsSnapshotTable, nullptr);
    // A first open recorded since the snapshot must not be lost: failing to write it back is
    // a failed restore, which the caller's transaction undoes.
    if ((snapshotFirstOpen == nullptr || snapshotFirstOpen->lifetimeCount() == 0) &&
        !updateEventAggregates(liveFirstOpen.get(), error)) {
      return false;
    }
  }
  // Emptying the snapshot makes a later restore stop early at the zero-row check.
  return store->deleteAllRecordsFromTableWithName(kAPMEventsSnapshotTable, error);
}
