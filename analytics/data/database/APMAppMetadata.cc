/*
 * Converts the app metadata row into two in-memory objects and back: one tracks the bundle index
 * and its time window, the other holds the counters for a single day. Factory functions build the
 * objects. The record readers fall back to 0, or to the caller's current day, where a column holds
 * no number. The record writers emit every field under the column names the readers expect.
 * Counter updates take the caller's day number from APMDayNumber and clear every counter when it
 * differs from the stored day, so callers must use the same day numbering on every call.
 */
#include "analytics/data/database/APMAppMetadata.h"

#include <cmath>
#include <limits>

#include "analytics/messages/APMServices.h"

namespace {

// One upper bound serves three checks: the bundle index rollover, the double-to-int32 range check
// and the day number clamp.
constexpr std::int32_t kMaxInt32 = std::numeric_limits<std::int32_t>::max();

// The counters wrap as 32-bit values do instead of overflowing a signed int.
std::int32_t wrappingAdd(std::int32_t value, std::int32_t amount) {
  // Unsigned addition is defined modulo 2^32, and converting back gives the wrapped signed value,
  // so kMaxInt32 plus 1 becomes the smallest int32 instead of undefined behaviour.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value) +
                                   static_cast<std::uint32_t>(amount));
}

// A stored column read as a 32-bit counter: numbers only, anything larger cut to its low
// 32 bits as the row model keeps them; a null or another kind gives nothing.
std::optional<std::int32_t> int32Column(const platform::Dictionary& record, const char* column) {
  const platform::Value& value = record[column];
  if (!value.isNumber()) return std::nullopt;
  // Integer forms are tried first and narrowed by cast; only a number that neither accessor yields
  // reaches the double path below.
  if (auto integer = value.asInt()) return static_cast<std::int32_t>(*integer);
  if (auto unsignedInteger = value.asUInt()) return static_cast<std::int32_t>(*unsignedInteger);
  const double number = value.doubleValue();
  // A double outside the int32 range, NaN or infinity gives 0 rather than nothing, so the caller's
  // value_or default does not apply to it.
  if (!std::isfinite(number) || number < std::numeric_limits<std::int32_t>::min() ||
      number > kMaxInt32)
    return 0;
  return static_cast<std::int32_t>(number);
}

// A null or non-numeric column reads as 0, so a row without timestamps yields a zero start and
// end.
double doubleColumn(const platform::Dictionary& record, const char* column) {
  const platform::Value& value = record[column];
  return value.isNumber() ? value.doubleValue() : 0;
}

}  // namespace

std::shared_ptr<APMAppMetadata> APMAppMetadata::initWithLastBundleIndex(
    std::int32_t lastBundleIndex, double lastBundleStartTimestamp, double lastBundleEndTimestamp) {
  // The index read from a stored row passes through this check too, so a negative stored value
  // makes APMAppMetadataFromRecord return null.
  if (lastBundleIndex < 0) {
    APMServicesMonitor()->logWithLevel(
        2, 4000, "Failed to create app metadata object. Received negative last bundle index.");
    return nullptr;
  }
  return std::shared_ptr<APMAppMetadata>(
      new APMAppMetadata(lastBundleIndex, lastBundleStartTimestamp, lastBundleEndTimestamp));
}

// Wrapping to 0 rather than to a negative value keeps the index acceptable to
// initWithLastBundleIndex after a write and a read of the row. The wrap is also logged.
void APMAppMetadata::incrementLastBundleIndex() {
  if (lastBundleIndex_ == kMaxInt32) {
    lastBundleIndex_ = 0;
    APMServicesMonitor()->logWithLevel(5, 4001, "Bundle index overflow. Bundle index reset to 0.");
    return;
  }
  ++lastBundleIndex_;
}

std::shared_ptr<APMDailyCounts>
APMDailyCounts::initWithDay(std::int32_t day, std::int32_t conversionsCount,
                            std::int32_t allEventsCount, std::int32_t publicEventsCount,
                            std::int32_t errorEventsCount, std::int32_t realtimeCount,
                            std::int32_t dcuRealtimeCount) {
  // The default constructor is private, so the object is built here with new rather than
  // make_shared, and each field is then copied in without checks.
  std::shared_ptr<APMDailyCounts> counts(new APMDailyCounts);
  counts->day_ = day;
  counts->conversionsCount_ = conversionsCount;
  counts->allEventsCount_ = allEventsCount;
  counts->publicEventsCount_ = publicEventsCount;
  counts->errorEventsCount_ = errorEventsCount;
  counts->realtimeCount_ = realtimeCount;
  counts->dcuRealtimeCount_ = dcuRealtimeCount;
  return counts;
}

// Zeroes every counter for the new day, including the error and realtime ones.
void APMDailyCounts::resetWithNewDay(std::int32_t day) {
  day_ = day;
  conversionsCount_ = 0;
  allEventsCount_ = 0;
  publicEventsCount_ = 0;
  errorEventsCount_ = 0;
  realtimeCount_ = 0;
  dcuRealtimeCount_ = 0;
}

void APMDailyCounts::incrementCountsForCurrentDay(std::int32_t day, bool isPublicEvent,
                                                  bool isConversion) {
  // Counts a single event, exactly as if the effective count were 1.
  incrementCountsForCurrentDay(day, isPublicEvent, isConversion, 1);
}

void APMDailyCounts::incrementCountsForCurrentDay(std::int32_t day, bool isPublicEvent,
                                                  bool isConversion,
                                                  std::int32_t effectiveEventCount) {
  // The rollover happens before adding, so the first event of a new day starts from zero. Example:
  // stored day 5 with all=40, then a call for day 6, public, count 3 leaves day 6 with all=3,
  // public=3 and every other counter 0.
  if (day != day_) resetWithNewDay(day);
  allEventsCount_ = wrappingAdd(allEventsCount_, effectiveEventCount);
  if (isPublicEvent) publicEventsCount_ = wrappingAdd(publicEventsCount_, effectiveEventCount);
  // A conversion counts once, whatever number of events it stands for.
  if (isConversion) conversionsCount_ = wrappingAdd(conversionsCount_, 1);
}

void APMDailyCounts::incrementErrorEventsCountForCurrentDay(std::int32_t day) {
  if (day != day_) resetWithNewDay(day);
  // An error event also counts toward all events, so allEventsCount includes errors.
  allEventsCount_ = wrappingAdd(allEventsCount_, 1);
  errorEventsCount_ = wrappingAdd(errorEventsCount_, 1);
}

void APMDailyCounts::incrementRealtimeCountsForCurrentDay(std::int32_t day) {
  if (day != day_) resetWithNewDay(day);
  // Realtime events leave allEventsCount untouched; only their own counter moves.
  realtimeCount_ = wrappingAdd(realtimeCount_, 1);
}

void APMDailyCounts::incrementDCURealtimeCountsForCurrentDay(std::int32_t day) {
  if (day != day_) resetWithNewDay(day);
  dcuRealtimeCount_ = wrappingAdd(dcuRealtimeCount_, 1);
}

void APMDailyCounts::decrementAllEventsCount() {
  // This is not tied to a day and never triggers a reset. A count of 1, 0 or a wrapped negative
  // value ends at 0, and 5 becomes 4.
  allEventsCount_ = allEventsCount_ > 1 ? allEventsCount_ - 1 : 0;
}

std::shared_ptr<APMAppMetadata> APMAppMetadataFromRecord(const platform::Dictionary& record,
                                                         platform::ErrorPtr* error) {
  // Only a fully empty dictionary is an error; a row with every column null still yields an object
  // with index 0 and zero timestamps.
  if (record.empty()) {
    APMSetError(error, 3, "Received empty dictionary for getting app metadata");
    return nullptr;
  }
  // A file from before the start time existed holds null there.
  return APMAppMetadata::initWithLastBundleIndex(
      int32Column(record, "last_bundle_index").value_or(0),
      doubleColumn(record, "last_bundle_start_timestamp"),
      doubleColumn(record, "last_bundle_end_timestamp"));
}

std::optional<platform::Dictionary> APMAppMetadataRecord(const APMAppMetadata* appMetadata,
                                                         platform::ErrorPtr* error) {
  if (appMetadata == nullptr) {
    APMSetError(error, 3, "Received empty app metadata for getting dictionary representation");
    return std::nullopt;
  }
  // The row key is included so this record names row 1 when written. The daily counts record below
  // carries no key and relies on the key passed to the update.
  return platform::Dictionary{
      {kAPMAppMetadataRowIDColumn, kAPMAppMetadataRowID},
      {"last_bundle_index", appMetadata->lastBundleIndex()},
      {"last_bundle_start_timestamp", appMetadata->lastBundleStartTimestamp()},
      {"last_bundle_end_timestamp", appMetadata->lastBundleEndTimestamp()},
  };
}

std::shared_ptr<APMDailyCounts> APMDailyCountsFromRecord(const platform::Dictionary& record,
                                                         std::int32_t currentDay,
                                                         platform::ErrorPtr* error) {
  if (record.empty()) {
    APMSetError(error, 3, "Received empty dictionary for getting daily counts");
    return nullptr;
  }
  // The day falls back to the caller's day only when the column holds no number; each counter
  // falls back to 0.
  return APMDailyCounts::initWithDay(
      int32Column(record, "day").value_or(currentDay),
      int32Column(record, "daily_conversions_count").value_or(0),
      int32Column(record, "daily_events_count").value_or(0),
      int32Column(record, "daily_public_events_count").value_or(0),
      int32Column(record, "daily_error_events_count").value_or(0),
      int32Column(record, "daily_real_time_conversion_events_count").value_or(0),
      int32Column(record, "daily_real_time_dcu_events_count").value_or(0));
}

std::optional<platform::Dictionary> APMDailyCountsRecord(const APMDailyCounts* dailyCounts,
                                                         platform::ErrorPtr* error) {
  if (dailyCounts == nullptr) {
    APMSetError(error, 3, "Received empty daily counts for getting dictionary representation");
    return std::nullopt;
  }
  // These column names match those read by APMDailyCountsFromRecord, so a write followed by a read
  // restores the same values.
  return platform::Dictionary{
      {"day", dailyCounts->day()},
      {"daily_conversions_count", dailyCounts->conversionsCount()},
      {"daily_events_count", dailyCounts->allEventsCount()},
      {"daily_public_events_count", dailyCounts->publicEventsCount()},
      {"daily_error_events_count", dailyCounts->errorEventsCount()},
      {"daily_real_time_conversion_events_count", dailyCounts->realtimeCount()},
      {"daily_real_time_dcu_events_count", dailyCounts->dcuRealtimeCount()},
  };
}

std::int32_t APMDayNumber(double now, double midnightOffset) {
  // Example: now 90000 with offset 3600 gives floor(86400/86400) = 1, and now 89999 gives 0. A
  // time before the offset gives a negative day, so now 0 with offset 3600 gives -1.
  const double day = std::floor((now - midnightOffset) / 86400.0);
  // A clock or offset far out of range must not make the conversion undefined.
  if (!std::isfinite(day)) return 0;
  // Days beyond the int32 range clamp to its limits rather than wrapping.
  if (day < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  if (day > kMaxInt32) return kMaxInt32;
  return static_cast<std::int32_t>(day);
}
