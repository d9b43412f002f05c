/*
 * Keeps the upload queue. insertBundle checks a bundle, runs the periodic stale-data sweep first,
 * then gzips the encoding and stores it with its end time in seconds, its real-time flag and its
 * retry count. Reads go through readBundles: it inflates and decodes each row with
 * APMBundleRowFromRecord, which writes the stored retry count back into the bundle. It then
 * deletes the rows that fail to rebuild, and a rule given by each query decides which bundles join
 * the batch. After an upload attempt, the caller either raises the retry counters of the row ids
 * it got or deletes those rows.
 */
#include "analytics/data/database/APMDatabaseUploadQueue.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/seams/APMDataServices.h"
#include "foundation/ZULGzip.h"
#include "platform/clock.h"

namespace {

// Field indexes of the bundle message (tags 6, 14 and 39).
constexpr std::int32_t kBundleEndTimestampMillisIndex = 5;
constexpr std::int32_t kBundleAppIDIndex = 14;
constexpr std::int32_t kBundleRetryCountIndex = 35;

// Column names of the queue table; the reads also select the implicit rowid.
constexpr const char* kQueueColumnData = "data";
constexpr const char* kQueueColumnBundleEndTimestamp = "bundle_end_timestamp";
constexpr const char* kQueueColumnIsRealtime = "is_realtime";
constexpr const char* kQueueColumnRetryCount = "retry_count";

// Seconds since 1970 as a double, from the platform clock; every age and sweep check below
// compares against it.
double now() { return platform::Clock::current().now().timeIntervalSince1970(); }

// Nothing when the query failed or its result is NULL or not an integer; otherwise any nonzero
// number is true.
std::optional<bool> boolForNumber(const std::optional<platform::Value>& number) {
  if (!number) return std::nullopt;
  const auto value = number->asInt();
  if (!value) return std::nullopt;
  return *value != 0;
}

// The encoded bytes of the retry count field: its key (tag 39 takes two bytes) and its value
// as a varint, a negative one sign-extended to ten bytes.
std::int64_t retryCountFieldSize(std::int32_t value) {
  // Widening through int64 first sign-extends a negative value, so -1 becomes 2^64-1 and needs ten
  // varint bytes, giving 12 in all.
  auto bits = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  // Two key bytes plus the varint's first byte; each further 7 bits adds one byte, e.g. 300 needs
  // two varint bytes and gives 4.
  std::int64_t size = 2 + 1;
  while (bits >= 0x80) {
    bits >>= 7;
    ++size;
  }
  return size;
}

}  // namespace

std::optional<APMQueuedBundle> APMBundleRowFromRecord(const platform::Dictionary& record,
                                                      platform::ErrorPtr* error) {
  if (record.empty()) {
    APMSetError(error, 3, "Cannot process empty rowData");
    return std::nullopt;
  }
  const platform::Value* dataValue = record.find(kQueueColumnData);
  const platform::Data* compressed = dataValue != nullptr ? dataValue->asData() : nullptr;
  if (compressed == nullptr || compressed->length() == 0) {
    APMSetError(error, 3, "Cannot decompress an empty bundle data");
    return std::nullopt;
  }
  platform::ErrorPtr inflateError;
  const auto inflated = zul_dataByInflatingGzippedData(*compressed, &inflateError);
  // A failed inflate and an empty result are both refused with code 2, carrying the inflater's
  // description when it gave one.
  if (!inflated || inflated->length() == 0) {
    APMSetError(error, 2,
                inflateError ? std::optional<std::string>(inflateError->localizedDescription())
                             : std::nullopt);
    return std::nullopt;
  }
  auto bundle = APMPBMeasurementBundle::initWithBuffer(&*inflated);
  if (!bundle) {
    APMSetError(error, 2, "Unable to parse bundle from decompressed data");
    return std::nullopt;
  }
  // The inflated bytes are the bundle's encoding; only a retry count written into it changes
  // that, by the size of the field alone, so nothing is encoded again to measure it.
  auto encodedSize = static_cast<std::int64_t>(inflated->length());
  // Only a positive stored count replaces the bundle's field; zero, a negative or a non-numeric
  // value leaves the decoded bundle as it was. Example: the field held 1 (3 bytes) and the row
  // holds 3 (3 bytes), so encodedSize stays the same.
  if (const platform::Value* retryCount = record.find(kQueueColumnRetryCount);
      retryCount != nullptr && !retryCount->isNull()) {
    // A damaged row may hold anything here; the message field is 32-bit.
    const std::int64_t count = retryCount->asInt().value_or(0);
    if (count > 0) {
      if (nano_has_field(bundle.get(), kBundleRetryCountIndex))
        encodedSize -= retryCountFieldSize(nano_get_int32(bundle.get(), kBundleRetryCountIndex));
      // Clamping to kAPMQueuedBundleRetryLimit, the int32 maximum, keeps the narrowing cast
      // lossless.
      const auto retries = static_cast<std::int32_t>(std::min(count, kAPMQueuedBundleRetryLimit));
      nano_set_int32(bundle.get(), kBundleRetryCountIndex, retries);
      encodedSize += retryCountFieldSize(retries);
    }
  }
  const platform::Value* rowID = record.find("rowid");
  // A row without an integer rowid is refused without setting the error.
  if (rowID == nullptr || !rowID->asInt()) return std::nullopt;
  return APMQueuedBundle{std::move(bundle), *rowID->asInt(), encodedSize};
}

std::optional<bool> APMDatabaseUploadQueue::isQueuedBundleTableEmpty(platform::ErrorPtr* error) {
  // NOT EXISTS yields 1 for an empty queue, so true means empty.
  return boolForNumber(
      sqliteStore()->numberForQuery("SELECT NOT EXISTS (SELECT 1 FROM queue LIMIT 1)", {}, error));
}

bool APMDatabaseUploadQueue::insertBundle(const APMPBMeasurementBundle& bundle, bool isRealtime,
                                          platform::ErrorPtr* error) {
  const auto encoded = bundle.protoBuffer();
  if (!encoded || encoded->length() == 0) {
    APMSetError(error, 1, "Failed to insert nil bundle");
    return false;
  }
  const auto appID = nano_get_string(&bundle, kBundleAppIDIndex);
  if (!appID || appID->empty()) {
    APMSetError(error, 1, "Failed to insert bundle without App ID");
    return false;
  }
  const std::int64_t endTimestampMillis = nano_get_int64(&bundle, kBundleEndTimestampMillisIndex);
  if (endTimestampMillis <= 0) {
    APMSetError(error, 1, "Failed to insert bundle without valid timestamp");
    return false;
  }
  // The optional is tested for a value, so a sweep that was not due yet (false) lets the insert go
  // on; only a failed sweep stops it.
  if (!maybeDeleteStaleData(error)) return false;

  // Milliseconds to seconds, e.g. 1500 becomes 1.5, the unit the column and the stale sweep
  // compare with now().
  const double endTimestamp = static_cast<double>(endTimestampMillis) / 1000.0;
  // A bundle this far from now, in either direction, is only logged; it is still stored.
  if (std::fabs(now() - endTimestamp) > APMMeasurementRemoteConfig()->maxQueueTime()) {
    APMServicesMonitor()->logWithLevel(4, 12016,
                                       "Storing bundle outside of the max uploading time span");
  }
  auto compressed = zul_dataByGzippingData(*encoded);
  if (!compressed || compressed->length() == 0) {
    APMSetError(error, 2, "Failed to compress bundle");
    return false;
  }
  APMServicesMonitor()->logWithLevel(7, 12018, "Saving bundle. size (bytes)",
                                     {std::to_string(compressed->length())});
  // The retry_count column takes the bundle's own field, so a count already set in the bundle
  // carries over into the row.
  const platform::Dictionary record{
      {kQueueColumnBundleEndTimestamp, endTimestamp},
      {kQueueColumnData, std::move(*compressed)},
      {kQueueColumnIsRealtime, static_cast<std::int64_t>(isRealtime ? 1 : 0)},
      {kQueueColumnRetryCount,
       static_cast<std::int64_t>(nano_get_int32(&bundle, kBundleRetryCountIndex))}};
  return sqliteStore()->upsertRecord(record, kAPMQueueTable, error);
}

bool APMDatabaseUploadQueue::incrementRetryCounterForBundlesWithIDs(const platform::Array& rowIDs,
                                                                    platform::ErrorPtr* error) {
  if (rowIDs.empty()) {
    APMSetError(error, 1, "Failed to increment retry counter");
    return false;
  }
  // This check only feeds the log: its error is discarded, and the update's own condition below
  // keeps counters at the limit where they are.
  const auto atLimit = boolForNumber(sqliteStore()->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM queue WHERE retry_count = ? LIMIT 1)",
      {kAPMQueuedBundleRetryLimit}, nullptr));
  if (atLimit.value_or(false)) {
    APMServicesMonitor()->logWithLevel(
        1, 12054, "The number of upload retries exceeds the limit. Will remain unchanged.");
  }
  const auto condition = APMRowIDInCondition(rowIDs, error);
  if (!condition) return false;
  // The row ids fill the condition's placeholders in order, so the limit is appended last to match
  // the trailing '?'.
  platform::Array parameters = rowIDs;
  parameters.emplace_back(kAPMQueuedBundleRetryLimit);
  return sqliteStore()->increaseColumn(kQueueColumnRetryCount, 1, kAPMQueueTable,
                                       *condition + " AND retry_count < ?", parameters, error);
}

namespace {

// Log codes and texts for deleting unreadable queue rows and for a failure of that deletion.
const APMDatabaseCore::UnreadableRowMessages kUnreadableBundleMessages{
    12070, "Deleting queued bundle that cannot be read. Row ID, error", 12071,
    "Failed to delete unreadable queued bundles"};

// Rebuilds the rows in order; those that do not rebuild are deleted, as left in place they
// would come first in every batch for as long as the maximum queue time. `take` decides
// whether a rebuilt bundle joins the result and whether the rows after it are looked at.
template <typename Take>
std::optional<std::vector<APMQueuedBundle>>
readBundles(APMDatabaseCore& database, const std::string& query, const platform::Array& parameters,
            platform::ErrorPtr* error, Take take) {
  const auto records = database.sqliteStore()->recordsForQuery(query, parameters, error);
  if (!records) return std::nullopt;
  std::vector<APMQueuedBundle> bundles;
  std::vector<APMDatabaseCore::UnreadableRow> unreadable;
  for (const platform::Dictionary& record : *records) {
    platform::ErrorPtr rowError;
    auto bundle = APMBundleRowFromRecord(record, &rowError);
    if (!bundle) {
      // The row's error goes with its row id, so the deletion log can report why each row was
      // dropped.
      unreadable.push_back({record["rowid"], std::move(rowError)});
      continue;
    }
    // Rows after the one where take returns false are never rebuilt, so an unreadable row among
    // them stays until a later read reaches it.
    if (!take(std::move(*bundle), bundles)) break;
  }
  // The deletion runs even after an early break, and the batch is returned whatever the deletion
  // does.
  database.deleteUnreadableRows(kAPMQueueTable, unreadable, kUnreadableBundleMessages);
  return bundles;
}

}  // namespace

std::optional<std::vector<APMQueuedBundle>>
APMDatabaseUploadQueue::queryBundlesWithCountLimit(std::int64_t countLimit, std::int64_t sizeLimit,
                                                   platform::ErrorPtr* error) {
  // Running total of encoded sizes, shared by every call of the lambda during this read.
  std::int64_t totalSize = 0;
  return readBundles(*this, "SELECT rowid, data, retry_count FROM queue ORDER BY rowid ASC LIMIT ?",
                     {countLimit}, error,
                     [&](APMQueuedBundle bundle, std::vector<APMQueuedBundle>& taken) {
                       const std::int64_t size = bundle.encodedSize;
                       // The first bundle is always taken even if it alone exceeds sizeLimit; a
                       // later one that would push the total over ends the batch. Example: limit
                       // 100, sizes 60 then 50: 60 is taken, then 110 > 100 stops.
                       if (!taken.empty() && totalSize + size > sizeLimit) return false;
                       totalSize += size;
                       taken.push_back(std::move(bundle));
                       // Continuing only while the total is within the limit stops at once after a
                       // first bundle that passes it, e.g. one of 120 ends the batch at a single
                       // bundle.
                       return totalSize <= sizeLimit;
                     });
}

std::optional<std::vector<APMQueuedBundle>>
APMDatabaseUploadQueue::queryBundlesWithRowIDs(const platform::Array& rowIDs,
                                               platform::ErrorPtr* error) {
  const auto condition = APMRowIDInCondition(rowIDs, error);
  if (!condition) return std::nullopt;
  // Every requested row that rebuilds is returned; the query sets no order.
  return readBundles(*this, "SELECT rowid, data, retry_count FROM queue WHERE " + *condition,
                     rowIDs, error,
                     [](APMQueuedBundle bundle, std::vector<APMQueuedBundle>& taken) {
                       taken.push_back(std::move(bundle));
                       return true;
                     });
}

bool APMDatabaseUploadQueue::deleteBundlesWithRowIDs(const platform::Array& rowIDs,
                                                     platform::ErrorPtr* error) {
  const auto condition = APMRowIDInCondition(rowIDs, error);
  if (!condition) return false;
  // Success means the delete ran, whatever count it reports.
  return sqliteStore()
      ->deleteRecordsFromTableWithName(kAPMQueueTable, *condition, rowIDs, error)
      .has_value();
}

std::optional<bool> APMDatabaseUploadQueue::maybeDeleteStaleData(platform::ErrorPtr* error) {
  const auto remoteConfig = APMMeasurementRemoteConfig();
  const double current = now();
  // Without a persisted config the last sweep counts as time zero, so the sweep is due on every
  // call and its time is never kept.
  const double lastSweep =
      persistedConfig() ? persistedConfig()->lastDeleteStaleBundlesTimestamp() : 0;
  // The negated comparison makes a NaN interval count as not due; fabs also makes a last sweep
  // lying further in the future than the interval count as due.
  if (!(std::fabs(current - lastSweep) > remoteConfig->databaseDeleteStaleBundlesInterval())) {
    return false;
  }
  const double maxAge = remoteConfig->maxQueueTime();
  // Raw events go first; the time is saved only when both deletions succeed, so a failed sweep is
  // tried again on the next call.
  if (!deleteStaleRawEventsDataOlderThanMaxAge(maxAge, error)) return std::nullopt;
  if (!deleteStaleBundlesOlderThanMaxAge(maxAge, error)) return std::nullopt;
  if (persistedConfig()) persistedConfig()->setLastDeleteStaleBundlesTimestamp(current);
  return true;
}

bool APMDatabaseUploadQueue::deleteStaleBundlesOlderThanMaxAge(double maxAge,
                                                               platform::ErrorPtr* error) {
  // Written as a negation so that a NaN age is refused too.
  if (!(maxAge >= 0)) {
    APMSetError(error, 1, "Cannot delete stale bundles after negative time period");
    return false;
  }
  return sqliteStore()
      ->deleteRecordsFromTableWithName(
          kAPMQueueTable, "abs(bundle_end_timestamp - cast(? as REAL)) > cast(? as REAL)",
          {now(), maxAge}, error)
      .has_value();
}

std::optional<double> APMDatabaseUploadQueue::queryLatestBundleTime(platform::ErrorPtr* error) {
  const auto latest =
      sqliteStore()->numberForQuery("SELECT MAX(bundle_end_timestamp) FROM queue", {}, error);
  // MAX over an empty queue is NULL, which numberForQuery gives back as nothing without an error.
  if (!latest) return std::nullopt;
  return latest->asDouble();
}

std::optional<bool>
APMDatabaseUploadQueue::containsRealtimeBundlesWithError(platform::ErrorPtr* error) {
  // The flag is bound, so that the statement is prepared once and kept: the schedule asks for
  // every stored event.
  return boolForNumber(sqliteStore()->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM queue WHERE is_realtime = ? LIMIT 1)",
      {platform::Value(std::int64_t{1})}, error));
}
