// The row models of the metadata row: the bundle sequence with its overflow reset, and the
// daily counters with their day changes, which wrap instead of overflowing.

#include "analytics/data/database/APMAppMetadata.h"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "analytics/messages/tests/recording_monitor.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

// Upper and lower limits of a 32-bit counter. Adding one to kMax is expected to give kMin, so the
// wrap tests below compare against these two values.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// An ordinary increment from 0 gives 1 and logs nothing. Only the step from kMax goes back to 0,
// with exactly one warning. The timestamps passed at creation are not changed by that reset.
TEST(APMAppMetadataTest, BundleIndexStartsAgainAtZeroAfterTheLargestWithOneLog) {
  ScopedMonitor monitor;
  auto metadata = APMAppMetadata::initWithLastBundleIndex(0, 1.5, 2.5);
  ASSERT_TRUE(metadata);
  metadata->incrementLastBundleIndex();
  EXPECT_EQ(metadata->lastBundleIndex(), 1);
  // The monitor keeps every line from its creation onward. The single line counted later can only
  // come from the overflow if this first increment logged nothing.
  EXPECT_TRUE(monitor->lines().empty());

  // The same monitor stays in use after the object is replaced, so the line count below covers
  // both objects.
  metadata = APMAppMetadata::initWithLastBundleIndex(kMax, 1.5, 2.5);
  ASSERT_TRUE(metadata);
  metadata->incrementLastBundleIndex();
  EXPECT_EQ(metadata->lastBundleIndex(), 0);
  const auto lines = monitor->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 5);
  EXPECT_EQ(lines[0].messageCode, 4001);
  EXPECT_EQ(lines[0].message, "Bundle index overflow. Bundle index reset to 0.");
  EXPECT_EQ(metadata->lastBundleStartTimestamp(), 1.5);
  EXPECT_EQ(metadata->lastBundleEndTimestamp(), 2.5);
}

// A negative index gives no object at all, not a clamped one. It is logged at level 2, where the
// overflow above was logged at level 5.
TEST(APMAppMetadataTest, NegativeBundleIndexGivesNoObjectAndIsLogged) {
  ScopedMonitor monitor;
  EXPECT_FALSE(APMAppMetadata::initWithLastBundleIndex(-1, 0, 0));
  const auto lines = monitor->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].messageCode, 4000);
  EXPECT_EQ(lines[0].message,
            "Failed to create app metadata object. Received negative last bundle index.");
}

// initWithDay takes, in order: day, conversions, all events, public events, errors, realtime, DCU
// realtime. On day 11 with count 3, every day-10 counter is zeroed first. The event is public and
// a conversion, so all and public become 3 and conversions becomes 1, whatever the count.
TEST(APMDailyCountsTest, ANewDayZeroesEveryCounterBeforeTheIncrement) {
  auto counts = APMDailyCounts::initWithDay(10, 5, 50, 40, 3, 2, 1);
  counts->incrementCountsForCurrentDay(11, true, true, 3);
  EXPECT_EQ(counts->day(), 11);
  EXPECT_EQ(counts->allEventsCount(), 3);
  EXPECT_EQ(counts->publicEventsCount(), 3);
  EXPECT_EQ(counts->conversionsCount(), 1);
  EXPECT_EQ(counts->errorEventsCount(), 0);
  EXPECT_EQ(counts->realtimeCount(), 0);
  EXPECT_EQ(counts->dcuRealtimeCount(), 0);

  // Same day: added to; a non-public, non-conversion event counts only among all events.
  counts->incrementCountsForCurrentDay(11, false, false);
  // Running total for all events: 3, plus 1 for the plain event (default count), plus 1 for the
  // error event, gives the 5 checked below. Realtime and DCU increments leave the all-events
  // counter alone.
  counts->incrementErrorEventsCountForCurrentDay(11);
  counts->incrementRealtimeCountsForCurrentDay(11);
  counts->incrementDCURealtimeCountsForCurrentDay(11);
  EXPECT_EQ(counts->allEventsCount(), 5);
  EXPECT_EQ(counts->publicEventsCount(), 3);
  EXPECT_EQ(counts->conversionsCount(), 1);
  EXPECT_EQ(counts->errorEventsCount(), 1);
  EXPECT_EQ(counts->realtimeCount(), 1);
  EXPECT_EQ(counts->dcuRealtimeCount(), 1);

  // Every other increment moves to a new day the same way.
  auto errors = APMDailyCounts::initWithDay(11, 7, 7, 7, 7, 7, 7);
  // An error increment on a new day also resets every counter. The error is counted among all
  // events as well, so both read 1.
  errors->incrementErrorEventsCountForCurrentDay(12);
  EXPECT_EQ(errors->day(), 12);
  EXPECT_EQ(errors->allEventsCount(), 1);
  EXPECT_EQ(errors->errorEventsCount(), 1);
  EXPECT_EQ(errors->conversionsCount() + errors->publicEventsCount() + errors->realtimeCount() +
                errors->dcuRealtimeCount(),
            0);
  // A realtime increment on a new day resets the counters and raises only the realtime counter.
  auto realtime = APMDailyCounts::initWithDay(11, 7, 7, 7, 7, 7, 7);
  realtime->incrementRealtimeCountsForCurrentDay(12);
  EXPECT_EQ(realtime->day(), 12);
  EXPECT_EQ(realtime->realtimeCount(), 1);
  EXPECT_EQ(realtime->allEventsCount() + realtime->dcuRealtimeCount(), 0);
  auto dcu = APMDailyCounts::initWithDay(11, 7, 7, 7, 7, 7, 7);
  dcu->incrementDCURealtimeCountsForCurrentDay(12);
  EXPECT_EQ(dcu->day(), 12);
  EXPECT_EQ(dcu->dcuRealtimeCount(), 1);
  EXPECT_EQ(dcu->allEventsCount() + dcu->realtimeCount(), 0);
}

// Each counter starts at kMax and goes up by one, giving kMin. All events goes up twice, once for
// the event and once for the error, so it ends at kMin + 1.
TEST(APMDailyCountsTest, CountersWrapAsThirtyTwoBitValuesAndDecrementStopsAtZero) {
  auto counts = APMDailyCounts::initWithDay(1, kMax, kMax, kMax, kMax, kMax, kMax);
  counts->incrementCountsForCurrentDay(1, true, true, 1);
  counts->incrementErrorEventsCountForCurrentDay(1);
  counts->incrementRealtimeCountsForCurrentDay(1);
  counts->incrementDCURealtimeCountsForCurrentDay(1);
  EXPECT_EQ(counts->conversionsCount(), kMin);
  EXPECT_EQ(counts->allEventsCount(), kMin + 1);
  EXPECT_EQ(counts->publicEventsCount(), kMin);
  EXPECT_EQ(counts->errorEventsCount(), kMin);
  EXPECT_EQ(counts->realtimeCount(), kMin);
  EXPECT_EQ(counts->dcuRealtimeCount(), kMin);

  // A large effective count wraps the same way.
  counts = APMDailyCounts::initWithDay(1, 0, kMax, 0, 0, 0, 0);
  // kMax + kMax = 2^32 − 2, which read as a signed 32-bit value is −2.
  counts->incrementCountsForCurrentDay(1, false, false, kMax);
  EXPECT_EQ(counts->allEventsCount(), -2);

  // A decrement never leaves the counter below zero. Negative starts such as kMin and −1 become 0,
  // and 1 drops to 0 as usual.
  for (std::int32_t start : {kMin, -1, 0, 1}) {
    auto c = APMDailyCounts::initWithDay(1, 0, start, 0, 0, 0, 0);
    c->decrementAllEventsCount();
    EXPECT_EQ(c->allEventsCount(), 0) << start;
  }
  // A positive count above one simply drops by one.
  auto c = APMDailyCounts::initWithDay(1, 0, 5, 0, 0, 0, 0);
  c->decrementAllEventsCount();
  EXPECT_EQ(c->allEventsCount(), 4);
}

// An empty dictionary and a null object are each refused. The error is set with code 3 and a
// message that names which conversion failed.
TEST(APMAppMetadataRecordTest, RecordsRoundTripAndRefuseEmptyInput) {
  ErrorPtr error;
  EXPECT_FALSE(APMAppMetadataFromRecord(Dictionary{}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3);
  EXPECT_EQ(error->localizedDescription(), "Received empty dictionary for getting app metadata");
  // The same error pointer is reused, so each check reads the message of the call just before it.
  EXPECT_FALSE(APMAppMetadataRecord(nullptr, &error));
  EXPECT_EQ(error->localizedDescription(),
            "Received empty app metadata for getting dictionary representation");
  // The 5 passed here is only a fallback day. The dictionary is empty, so it is never used.
  EXPECT_FALSE(APMDailyCountsFromRecord(Dictionary{}, 5, &error));
  EXPECT_EQ(error->code(), 3);
  EXPECT_EQ(error->localizedDescription(), "Received empty dictionary for getting daily counts");
  EXPECT_FALSE(APMDailyCountsRecord(nullptr, &error));
  EXPECT_EQ(error->localizedDescription(),
            "Received empty daily counts for getting dictionary representation");

  auto metadata = APMAppMetadata::initWithLastBundleIndex(3, 4.5, 5.5);
  auto record = APMAppMetadataRecord(metadata.get(), nullptr);
  ASSERT_TRUE(record);
  // rowid comes out as the string "1", not as a number. The record has four entries: rowid and the
  // three fields.
  EXPECT_EQ((*record)["rowid"], Value("1"));
  EXPECT_EQ(record->size(), 4u);
  auto back = APMAppMetadataFromRecord(*record, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lastBundleIndex(), 3);
  EXPECT_EQ(back->lastBundleStartTimestamp(), 4.5);
  EXPECT_EQ(back->lastBundleEndTimestamp(), 5.5);

  // A row from before the start time existed, or with a null day and counters.
  back = APMAppMetadataFromRecord(Dictionary{{"rowid", 1},
                                             {"last_bundle_index", 2},
                                             {"last_bundle_start_timestamp", nullptr},
                                             {"last_bundle_end_timestamp", 9.0}},
                                  nullptr);
  // A null start timestamp reads as 0, while the other fields keep their values.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lastBundleStartTimestamp(), 0);
  // A null day falls back to the given 77, and a null counter reads as 0.
  auto counts = APMDailyCountsFromRecord(
      Dictionary{{"rowid", 1}, {"day", nullptr}, {"daily_events_count", nullptr}}, 77, nullptr);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->day(), 77);
  EXPECT_EQ(counts->allEventsCount(), 0);

  // The seven entries are rowid, day and the six counters. A day stored in the record wins over
  // the fallback 20000.
  auto original = APMDailyCounts::initWithDay(19000, 1, 2, 3, 4, 5, 6);
  auto countsRecord = APMDailyCountsRecord(original.get(), nullptr);
  ASSERT_TRUE(countsRecord);
  EXPECT_EQ(countsRecord->size(), 7u);
  counts = APMDailyCountsFromRecord(*countsRecord, 20000, nullptr);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->day(), 19000);
  EXPECT_EQ(counts->conversionsCount(), 1);
  EXPECT_EQ(counts->allEventsCount(), 2);
  EXPECT_EQ(counts->publicEventsCount(), 3);
  EXPECT_EQ(counts->errorEventsCount(), 4);
  EXPECT_EQ(counts->realtimeCount(), 5);
  EXPECT_EQ(counts->dcuRealtimeCount(), 6);
}

TEST(APMAppMetadataRecordTest, DayNumberChangesAtTheOffsetMidnight) {
  // The day number is floor((t − second argument) / 86400). Here 86399/86400 gives 0, and exactly
  // 86400/86400 gives 1.
  EXPECT_EQ(APMDayNumber(86400 + 3599, 3600), 0);
  EXPECT_EQ(APMDayNumber(86400 + 3600, 3600), 1);
  // −3600/86400 floors to −1, not 0. An overflowing 1e300 is clamped to kMax, and NaN gives 0.
  EXPECT_EQ(APMDayNumber(0, 3600), -1);
  EXPECT_EQ(APMDayNumber(1e300, 0), kMax);
  EXPECT_EQ(APMDayNumber(std::numeric_limits<double>::quiet_NaN(), 0), 0);
}

}  // namespace
