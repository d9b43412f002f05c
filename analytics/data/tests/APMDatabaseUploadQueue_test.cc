/*
 * Tests the upload queue of APMDatabaseUploadQueue against a real database file in a temporary
 * home. The clock is pinned at kNow, and a recording monitor captures logged message codes. Rows
 * enter either through insertBundle, which checks a bundle and gzips it, or through putRow, which
 * writes columns directly to imitate a damaged or older file. Reads through
 * queryBundlesWithCountLimit and queryBundlesWithRowIDs return APMQueuedBundle rows and drop rows
 * that cannot be read. The stale-data sweep depends on the persisted last-sweep timestamp, which
 * SetUp sets to kNow, so a test must advance the clock past the remote-config interval before an
 * insert sweeps.
 */
#include "analytics/data/database/APMDatabaseUploadQueue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "foundation/ZULGzip.h"
#include "platform/value.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Array;
using platform::Data;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

// Field indexes in the bundle message used with the nano_ accessors: the end time in milliseconds,
// the OS version string used for padding, the app ID and the retry count.
constexpr std::int32_t kEndTimestampMillisIndex = 5;
constexpr std::int32_t kOSVersionIndex = 9;
constexpr std::int32_t kBundleAppIDIndex = 14;
constexpr std::int32_t kRetryCountIndex = 35;

// Fixed current time in seconds since 1970; the clock is set to it and most bundle end times are
// given relative to it.
constexpr double kNow = 1'700'000'000;

// The queue family on a file of its own; the raw-events side of the sweep is a stand-in
// that records its calls and fails on request.
class QueueDatabase final : public APMDatabaseUploadQueue {
 public:
  // Initializes the database resources at path first and attaches the persisted config only after
  // that; if initialization fails the config is never set and the fixture's ASSERT stops the test.
  bool open(const std::string& path, std::shared_ptr<APMPersistedConfig> config) {
    if (!initializeDatabaseResourcesWithContext("Init", path, nullptr)) return false;
    setPersistedConfig(std::move(config));
    return true;
  }
  // Replaces the raw-events half of the sweep. It records each maxAge it is asked for so tests can
  // count sweeps, and when failRawEventSweep is set it fills error with code 2 and returns false,
  // so a test can see how a failing sweep affects insertion.
  bool deleteStaleRawEventsDataOlderThanMaxAge(double maxAge, ErrorPtr* error) override {
    rawEventSweeps.push_back(maxAge);
    if (failRawEventSweep) APMSetError(error, 2, "raw events sweep failed");
    return !failRawEventSweep;
  }

  std::vector<double> rawEventSweeps;
  bool failRawEventSweep = false;
};

// A bundle that encodes to exactly `size` bytes, padded through a string field.
std::shared_ptr<APMPBMeasurementBundle> bundleOfSize(std::size_t size, std::int64_t endMillis) {
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  nano_set_string_field(bundle.get(), kBundleAppIDIndex, "1:123:ios:abc");
  nano_set_int64(bundle.get(), kEndTimestampMillisIndex, endMillis);
  // Searches for the padding length. Each attempt sets the OS version to padding bytes, measures
  // the unzipped encoding and grows padding by the shortfall. The encoding need not grow one byte
  // per padding byte, so several tries may be needed. Example: if the first try encodes to 30
  // bytes and size is 400, the next try pads 370 bytes.
  std::size_t padding = 0;
  for (int attempt = 0; attempt < 8; ++attempt) {
    nano_set_string_field(bundle.get(), kOSVersionIndex, std::string(padding, 'p'));
    const std::size_t encoded = bundle->protoBuffer()->length();
    if (encoded == size) return bundle;
    padding = padding + size - encoded;
  }
  // No attempt hit the size; the test is marked failed but still gets a bundle so it can go on.
  ADD_FAILURE() << "no padding gives " << size << " bytes";
  return bundle;
}

std::shared_ptr<APMPBMeasurementBundle> bundleEndingAt(double seconds) {
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  nano_set_string_field(bundle.get(), kBundleAppIDIndex, "1:123:ios:abc");
  // Seconds become integer milliseconds and any fraction is cut off; bundleEndingAt(0) gives a
  // zero end time, which insertBundle refuses.
  nano_set_int64(bundle.get(), kEndTimestampMillisIndex, static_cast<std::int64_t>(seconds * 1000));
  return bundle;
}

std::vector<std::int64_t> rowIDsOf(const std::vector<APMQueuedBundle>& bundles) {
  std::vector<std::int64_t> ids;
  for (const auto& bundle : bundles) ids.push_back(bundle.rowID);
  return ids;
}

class APMDatabaseUploadQueueTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    config_ = APMPersistedConfig::initWithSuiteName("upload-queue-test");
    ASSERT_TRUE(config_);
    // The sweep has just run: inserting bundles does not sweep unless a test says so.
    config_->setLastDeleteStaleBundlesTimestamp(kNow);
    // The database file lives in the temporary home, so each test starts with an empty queue.
    ASSERT_TRUE(database_.open((home_.path() / "queue.sql").string(), config_));
  }

  // A row written past the insertion checks, as a damaged or older file would hold it.
  std::int64_t putRow(Value data, std::int64_t retryCount = 0, double end = kNow) {
    // Writes the columns directly, bypassing insertBundle's checks, then takes MAX(rowid) as the
    // id of the row just written; this holds only while no row with a larger id exists.
    EXPECT_TRUE(database_.sqliteStore()->upsertRecord(Dictionary{{"data", std::move(data)},
                                                                 {"bundle_end_timestamp", end},
                                                                 {"is_realtime", std::int64_t{0}},
                                                                 {"retry_count", retryCount}},
                                                      kAPMQueueTable, nullptr));
    return *database_.sqliteStore()
                ->numberForQuery("SELECT MAX(rowid) FROM queue", {}, nullptr)
                ->asInt();
  }
  std::int64_t putBundle(const APMPBMeasurementBundle& bundle, std::int64_t retryCount = 0) {
    // Stores the bundle's bytes gzipped, as insertBundle stores them, so the row reads back like
    // an inserted one but carries the retry count given here.
    return putRow(*zul_dataByGzippingData(*bundle.protoBuffer()), retryCount);
  }
  std::int64_t retryCountOfRow(std::int64_t rowID) {
    return *database_.sqliteStore()
                ->numberForQuery("SELECT retry_count FROM queue WHERE rowid = ?", {rowID}, nullptr)
                ->asInt();
  }
  std::int64_t rowCount() {
    return *database_.sqliteStore()->rowCountForTableWithName(kAPMQueueTable, nullptr);
  }

  // Pins the current time at kNow for every test; advance moves it forward, which the sweep test
  // uses to get past the interval.
  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kNow)};
  ScopedMonitor monitor_;
  std::shared_ptr<APMPersistedConfig> config_;
  QueueDatabase database_;
};

TEST_F(APMDatabaseUploadQueueTest, BatchIsBoundedByCountAndByEncodedSize) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::int64_t countLimit;
    std::int64_t sizeLimit;
    std::size_t taken;
  };
  // Each case lists unzipped encoded sizes in insertion order, the two limits and how many leading
  // rows the batch must take. Rows are taken in order while the running total stays within
  // sizeLimit, stopping at the first row that would pass it. For {400, 400, 300} under 1000, 400 +
  // 400 = 800 fits and adding 300 makes 1100, so two are taken. A first bundle is taken even when
  // it alone exceeds the limit, and no smaller row is tried after the stop.
  const Case cases[] = {
      {"two fit", {400, 400, 300}, 10, 1000, 2},
      {"the total may reach the limit", {400, 400, 100}, 10, 1000, 3},
      {"only the first fits", {400, 400, 100}, 10, 700, 1},
      {"all fit exactly", {400, 400, 100}, 10, 900, 3},
      {"one byte short", {400, 400, 100}, 10, 899, 2},
      {"an oversized first bundle goes alone", {5000, 100}, 10, 1000, 1},
      {"a smaller later bundle is not considered", {400, 700, 100}, 10, 1000, 1},
      {"the count bounds first", {100, 100, 100}, 2, 100000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, so row ids from earlier cases never reach the batch.
    ASSERT_TRUE(
        database_.sqliteStore()->deleteAllRecordsFromTableWithName(kAPMQueueTable, nullptr));
    std::vector<std::int64_t> rowIDs;
    for (std::size_t size : c.sizes) {
      rowIDs.push_back(putBundle(*bundleOfSize(size, static_cast<std::int64_t>(kNow) * 1000)));
    }
    ErrorPtr error;
    const auto batch = database_.queryBundlesWithCountLimit(c.countLimit, c.sizeLimit, &error);
    ASSERT_TRUE(batch) << error->description();
    // The expected batch is the first `taken` ids, in insertion order.
    rowIDs.resize(c.taken);
    EXPECT_EQ(rowIDsOf(*batch), rowIDs);
  }
}

TEST_F(APMDatabaseUploadQueueTest, InsertedBundleReadsBackWithItsColumns) {
  auto bundle = bundleEndingAt(kNow - 10);
  // The retry count set inside the bundle is what insertBundle writes into the retry_count column,
  // as the first row's read-back checks.
  nano_set_int32(bundle.get(), kRetryCountIndex, 4);
  ErrorPtr error;
  ASSERT_TRUE(database_.insertBundle(*bundle, true, &error)) << error->description();
  ASSERT_TRUE(database_.insertBundle(*bundleEndingAt(kNow - 5), false, &error));

  const auto rows = *database_.sqliteStore()->recordsForQuery(
      "SELECT rowid, * FROM queue ORDER BY rowid", {}, nullptr);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["bundle_end_timestamp"].asDouble(), kNow - 10);
  EXPECT_EQ(rows[0]["is_realtime"].asInt(), 1);
  EXPECT_EQ(rows[0]["retry_count"].asInt(), 4);
  EXPECT_EQ(rows[1]["is_realtime"].asInt(), 0);
  EXPECT_EQ(rows[1]["retry_count"].asInt(), 0);
  // Stored compressed.
  EXPECT_EQ(*zul_dataByInflatingGzippedData(*rows[0]["data"].asData()), *bundle->protoBuffer());

  // Reading back restores the stored bytes exactly, with retry count 4 included.
  const auto batch = *database_.queryBundlesWithCountLimit(10, 100000, nullptr);
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(*batch[0].bundle->protoBuffer(), *bundle->protoBuffer());
  EXPECT_EQ(nano_get_int32(batch[0].bundle.get(), kRetryCountIndex), 4);
  // A stored count of 0 leaves the field unset.
  EXPECT_FALSE(nano_has_field(batch[1].bundle.get(), kRetryCountIndex));

  EXPECT_EQ(database_.isQueuedBundleTableEmpty(nullptr), false);
  EXPECT_EQ(database_.containsRealtimeBundlesWithError(nullptr), true);
  // The latest bundle time is the larger end timestamp of the two rows, kNow - 5.
  EXPECT_EQ(database_.queryLatestBundleTime(nullptr), kNow - 5);
  bool savedLogged = false;
  // Each insert is expected to log code 12018 with a single string context. Code 12016, which the
  // max-queue-time test expects for an old bundle, must not appear here because both end times are
  // within seconds of now.
  for (const auto& line : monitor_->lines()) {
    if (line.messageCode != 12018) continue;
    savedLogged = true;
    ASSERT_EQ(line.contexts.size(), 1u);
    EXPECT_TRUE(line.contexts[0].isString());
  }
  EXPECT_TRUE(savedLogged);
  EXPECT_FALSE(logged(*monitor_, 12016));
}

TEST_F(APMDatabaseUploadQueueTest, InsertRefusesBundlesWithoutBytesAppIDOrEndTime) {
  auto empty = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  auto withoutAppID = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  nano_set_int64(withoutAppID.get(), kEndTimestampMillisIndex, 5000);
  // An end time of 0 counts as having no valid timestamp.
  auto withoutEnd = bundleEndingAt(0);
  struct Case {
    std::shared_ptr<APMPBMeasurementBundle> bundle;
    const char* message;
  };
  const Case cases[] = {{empty, "Failed to insert nil bundle"},
                        {withoutAppID, "Failed to insert bundle without App ID"},
                        {withoutEnd, "Failed to insert bundle without valid timestamp"}};
  // Every refusal uses code 1 and the message of the first check that fails; nothing is written,
  // as the final emptiness check confirms.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ErrorPtr error;
    EXPECT_FALSE(database_.insertBundle(*c.bundle, false, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 1);
    EXPECT_EQ(error->localizedDescription(), c.message);
  }
  EXPECT_EQ(database_.isQueuedBundleTableEmpty(nullptr), true);
}

TEST_F(APMDatabaseUploadQueueTest, BundleOutsideTheMaxQueueTimeIsStoredWithAWarning) {
  const double maxQueueTime = APMMeasurementRemoteConfig()->maxQueueTime();
  // The end time lies 60 seconds beyond the remote config's max queue time, yet the bundle is
  // still stored; only the logged code 12016 marks it.
  ASSERT_TRUE(database_.insertBundle(*bundleEndingAt(kNow - maxQueueTime - 60), false, nullptr));
  EXPECT_TRUE(logged(*monitor_, 12016));
  EXPECT_EQ(rowCount(), 1);
}

TEST_F(APMDatabaseUploadQueueTest, UnreadableRowsAreDeletedAndDoNotBlockTheQueue) {
  // Three unreadable rows come before the good one: bytes that are not gzip, gzip of bytes that
  // are not a bundle, and empty data.
  const std::int64_t notGzip = putRow(Data::fromString("not gzip at all"));
  const std::int64_t notABundle =
      putRow(*zul_dataByGzippingData(Data::fromString("\xff\xff\xff\xff\xff\xff")));
  const std::int64_t emptyData = putRow(Data());
  const std::int64_t good = putBundle(*bundleEndingAt(kNow));

  // The batch skips the unreadable rows and holds only the good one. Each skipped row is deleted
  // and logged under 12070 with its row id as the first context, in row id order.
  const auto batch = database_.queryBundlesWithCountLimit(10, 100000, nullptr);
  ASSERT_TRUE(batch);
  EXPECT_EQ(rowIDsOf(*batch), std::vector<std::int64_t>{good});
  std::vector<Value> deleted;
  for (const auto& line : monitor_->lines()) {
    if (line.messageCode == 12070) deleted.push_back(line.contexts.at(0));
  }
  EXPECT_EQ(deleted, (std::vector<Value>{notGzip, notABundle, emptyData}));
  EXPECT_EQ(rowCount(), 1);

  // Read by row id, the same.
  const std::int64_t bad = putRow(Data::fromString("junk"));
  // queryBundlesWithRowIDs drops and deletes an unreadable row in the same way, leaving a single
  // row.
  const auto byID = database_.queryBundlesWithRowIDs({bad, good}, nullptr);
  ASSERT_TRUE(byID);
  EXPECT_EQ(rowIDsOf(*byID), std::vector<std::int64_t>{good});
  EXPECT_EQ(rowCount(), 1);
}

TEST(APMBundleRowFromRecordTest, ADamagedRowIsRefusedWithWhatWentWrong) {
  const Data bundleBytes = *bundleEndingAt(kNow)->protoBuffer();
  struct Case {
    const char* label;
    Dictionary record;
    std::int64_t code;
    // Empty: the inflater's own description, whatever its wording.
    std::string message;
  };
  // Codes differ by stage. A record with no usable data (empty record, missing data, empty bytes
  // or a value that is not data) gives 3. Data that fails to inflate or to parse as a bundle gives
  // 2.
  const Case cases[] = {
      {"empty record", Dictionary{}, 3, "Cannot process empty rowData"},
      {"no data", Dictionary{{"rowid", 1}}, 3, "Cannot decompress an empty bundle data"},
      {"empty data", Dictionary{{"rowid", 1}, {"data", Data()}}, 3,
       "Cannot decompress an empty bundle data"},
      {"data of another kind", Dictionary{{"rowid", 1}, {"data", "text"}}, 3,
       "Cannot decompress an empty bundle data"},
      {"not gzip", Dictionary{{"rowid", 1}, {"data", Data::fromString("not gzip")}}, 2, ""},
      {"not a bundle",
       Dictionary{{"rowid", 1},
                  {"data", *zul_dataByGzippingData(Data::fromString("\xff\xff\xff\xff"))}},
       2, "Unable to parse bundle from decompressed data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ErrorPtr error;
    EXPECT_FALSE(APMBundleRowFromRecord(c.record, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), c.code);
    // For bytes that are not gzip, only a non-empty description is required, because its wording
    // comes from the inflater.
    if (c.message.empty()) {
      EXPECT_FALSE(error->localizedDescription().empty());
    } else {
      EXPECT_EQ(error->localizedDescription(), c.message);
    }
  }

  // A sound bundle without its row id names no queued bundle.
  EXPECT_FALSE(APMBundleRowFromRecord(
      Dictionary{{"data", *zul_dataByGzippingData(bundleBytes)}, {"retry_count", 2}}, nullptr));
}

// The size a batch counts is the encoding of the bundle handed out, retry count included,
// whatever count the stored bytes carried.
TEST(APMBundleRowFromRecordTest, TheEncodedSizeIsThatOfTheBundleHandedOut) {
  // Each retry count carried in the stored bytes, with nullopt meaning unset, is crossed with each
  // retry_count column value. The column values cover several magnitudes, including 5000000000,
  // which lies beyond the int32 range.
  const std::optional<std::int32_t> stored[] = {std::nullopt, 0, 3, 300, -1, 2147483647};
  const std::int64_t rows[] = {0, 1, 127, 128, 16384, 2147483647, 5000000000};
  for (const std::optional<std::int32_t>& inBytes : stored) {
    for (const std::int64_t inRow : rows) {
      // An unset stored count shows as -99 in the trace.
      SCOPED_TRACE(testing::Message() << "stored " << inBytes.value_or(-99) << ", row " << inRow);
      const auto bundle = bundleEndingAt(kNow);
      if (inBytes) nano_set_int32(bundle.get(), kRetryCountIndex, *inBytes);
      const auto row = APMBundleRowFromRecord(
          Dictionary{{"rowid", 1},
                     {"data", *zul_dataByGzippingData(*bundle->protoBuffer())},
                     {"retry_count", inRow}},
          nullptr);
      ASSERT_TRUE(row);
      // Whatever the two counts are, encodedSize must equal the length of the handed-out bundle's
      // encoding.
      EXPECT_EQ(row->encodedSize, static_cast<std::int64_t>(row->bundle->protoBuffer()->length()));
    }
  }
}

TEST_F(APMDatabaseUploadQueueTest, RetryCountersGrowForTheGivenRowsUpToTheLimit) {
  std::vector<std::int64_t> rowIDs;
  for (int i = 0; i < 10; ++i) rowIDs.push_back(putBundle(*bundleEndingAt(kNow)));
  // A row written directly with its count already at kAPMQueuedBundleRetryLimit.
  const std::int64_t atLimit = putBundle(*bundleEndingAt(kNow), kAPMQueuedBundleRetryLimit);

  ErrorPtr error;
  // Row 4 is incremented by both calls and row 8 by the first. The row at the limit stays at the
  // limit, and code 12054 is expected in the log.
  ASSERT_TRUE(database_.incrementRetryCounterForBundlesWithIDs({rowIDs[4], rowIDs[8]}, &error));
  ASSERT_TRUE(database_.incrementRetryCounterForBundlesWithIDs({rowIDs[4], atLimit}, &error));
  for (std::size_t i = 0; i < rowIDs.size(); ++i) {
    EXPECT_EQ(retryCountOfRow(rowIDs[i]), i == 4 ? 2 : i == 8 ? 1 : 0) << i;
  }
  EXPECT_EQ(retryCountOfRow(atLimit), kAPMQueuedBundleRetryLimit);
  EXPECT_TRUE(logged(*monitor_, 12054));

  // Read back, each bundle carries its row's retry_count in the bundle's retry field.
  const auto read = *database_.queryBundlesWithRowIDs({rowIDs[4], atLimit}, nullptr);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(nano_get_int32(read[0].bundle.get(), kRetryCountIndex), 2);
  EXPECT_EQ(nano_get_int32(read[1].bundle.get(), kRetryCountIndex), kAPMQueuedBundleRetryLimit);

  // An empty id list is refused with code 1.
  EXPECT_FALSE(database_.incrementRetryCounterForBundlesWithIDs({}, &error));
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Failed to increment retry counter");
}

TEST_F(APMDatabaseUploadQueueTest, RowIDConditionRefusesEmptyAndNonNumberIDs) {
  // The condition has one ? placeholder per id.
  EXPECT_EQ(APMRowIDInCondition({Value(5), Value(9), Value(12)}, nullptr), "rowid IN (?,?,?)");
  struct Case {
    Array rowIDs;
    const char* message;
  };
  // An empty list, or any id that is not a number, gives code 3; deleteBundlesWithRowIDs reports
  // the same message.
  const Case cases[] = {{{}, "Received empty row IDs to process"},
                        {{Value(1), Value("2")}, "Received invalid type for row ID to process"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ErrorPtr error;
    EXPECT_FALSE(APMRowIDInCondition(c.rowIDs, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3);
    EXPECT_EQ(error->localizedDescription(), c.message);
    error.reset();
    EXPECT_FALSE(database_.deleteBundlesWithRowIDs(c.rowIDs, &error));
    EXPECT_EQ(error->localizedDescription(), c.message);
  }
}

TEST_F(APMDatabaseUploadQueueTest, DeletesUploadedBundlesByRowID) {
  const std::int64_t first = putBundle(*bundleEndingAt(kNow));
  const std::int64_t second = putBundle(*bundleEndingAt(kNow));
  const std::int64_t third = putBundle(*bundleEndingAt(kNow));
  // Only the listed rows are deleted; the middle row stays.
  ASSERT_TRUE(database_.deleteBundlesWithRowIDs({first, third}, nullptr));
  EXPECT_EQ(rowIDsOf(*database_.queryBundlesWithCountLimit(10, 100000, nullptr)),
            std::vector<std::int64_t>{second});
}

TEST_F(APMDatabaseUploadQueueTest, EmptyQueueAnswersWithoutErrors) {
  ErrorPtr error;
  EXPECT_EQ(database_.isQueuedBundleTableEmpty(&error), true);
  EXPECT_EQ(database_.containsRealtimeBundlesWithError(&error), false);
  EXPECT_EQ(database_.queryLatestBundleTime(&error), std::nullopt);
  // An empty table gives an empty batch rather than a failure, and error stays unset through all
  // four calls.
  const auto batch = database_.queryBundlesWithCountLimit(10, 1000, &error);
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->empty());
  EXPECT_FALSE(error);
}

TEST_F(APMDatabaseUploadQueueTest, StaleBundlesAreThoseFurtherFromNowThanTheAge) {
  // End timestamps of 200 seconds before now, 50 seconds before and 200 seconds after; putRow sets
  // the column directly.
  putRow(*zul_dataByGzippingData(*bundleEndingAt(kNow - 200)->protoBuffer()), 0, kNow - 200);
  const std::int64_t recent =
      putRow(*zul_dataByGzippingData(*bundleEndingAt(kNow - 50)->protoBuffer()), 0, kNow - 50);
  putRow(*zul_dataByGzippingData(*bundleEndingAt(kNow + 200)->protoBuffer()), 0, kNow + 200);

  ErrorPtr error;
  // A negative age is refused with code 1 before any row is touched.
  EXPECT_FALSE(database_.deleteStaleBundlesOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(),
            "Cannot delete stale bundles after negative time period");
  EXPECT_EQ(rowCount(), 3);

  // With age 100, the row 200 seconds old and the row 200 seconds ahead are both deleted, since
  // each is more than 100 seconds from now; only the row 50 seconds old is kept.
  ASSERT_TRUE(database_.deleteStaleBundlesOlderThanMaxAge(100, nullptr));
  EXPECT_EQ(rowIDsOf(*database_.queryBundlesWithCountLimit(10, 100000, nullptr)),
            std::vector<std::int64_t>{recent});
}

TEST_F(APMDatabaseUploadQueueTest, SweepRunsOncePerIntervalAndAFailedOneBlocksInsertion) {
  const auto remoteConfig = APMMeasurementRemoteConfig();
  const double interval = remoteConfig->databaseDeleteStaleBundlesInterval();
  const double maxQueueTime = remoteConfig->maxQueueTime();

  // At kNow the last sweep, set in SetUp, is less than an interval ago, so no sweep runs and the
  // raw-events half is not called.
  EXPECT_EQ(database_.maybeDeleteStaleData(nullptr), false);
  EXPECT_TRUE(database_.rawEventSweeps.empty());

  // Moving one second past the interval makes the next insert sweep. The directly written row ends
  // 10 seconds beyond the max queue time, and the later successful sweep removes it.
  clock_.advance(interval + 1);
  putRow(*zul_dataByGzippingData(*bundleEndingAt(kNow)->protoBuffer()), 0,
         kNow - maxQueueTime - 10);
  // A failed sweep stops the insertion and keeps the last sweep time.
  database_.failRawEventSweep = true;
  ErrorPtr error;
  // The insert reports the raw-events error. The row count of 1 shows that the stale row is still
  // present and the new bundle was not added.
  EXPECT_FALSE(database_.insertBundle(*bundleEndingAt(kNow), false, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->localizedDescription(), "raw events sweep failed");
  EXPECT_EQ(config_->lastDeleteStaleBundlesTimestamp(), kNow);
  EXPECT_EQ(rowCount(), 1);

  database_.failRawEventSweep = false;
  ASSERT_TRUE(database_.insertBundle(*bundleEndingAt(kNow), false, &error));
  // Both attempts swept raw events with maxQueueTime as the age, but only the successful one moved
  // the last-sweep time to the advanced clock.
  EXPECT_EQ(database_.rawEventSweeps, (std::vector<double>{maxQueueTime, maxQueueTime}));
  EXPECT_EQ(config_->lastDeleteStaleBundlesTimestamp(), kNow + interval + 1);
  // The stale row went, the new one is in.
  EXPECT_EQ(rowCount(), 1);
  EXPECT_EQ(database_.queryLatestBundleTime(nullptr), kNow);

  // Right after a sweep the interval has not passed again, so no third raw-events sweep happens.
  EXPECT_EQ(database_.maybeDeleteStaleData(nullptr), false);
  EXPECT_EQ(database_.rawEventSweeps.size(), 2u);
}

}  // namespace
