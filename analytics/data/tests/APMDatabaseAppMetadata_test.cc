// The one metadata row: bundle sequence, daily counts on the device's day, and the stored
// measurement configuration with its time.

#include "analytics/data/database/APMDatabaseAppMetadata.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

using platform::Data;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

// The persisted-config key this fixture writes before opening the database. SetUp stores 3600
// seconds under it, and the day numbers expected below depend on that value.
constexpr const char* kMidnightOffsetKey = "/rerora/measurement/midnight_offset";
// Field indices shared by configWithAppID and the reads in the configuration test. The version
// sits at index 0 and the app ID at index 1, and a write and its read must use the same index.
constexpr std::int32_t kAppIDIndex = 1;
constexpr std::int32_t kVersionIndex = 0;

// Opens in one step: it prepares the database resources at the path and only then attaches the
// persisted config. On failure it returns false and leaves no config attached.
class MetadataDatabase final : public APMDatabaseAppMetadata {
 public:
  bool open(const std::string& path, std::shared_ptr<APMPersistedConfig> config) {
    // The error pointer is null, so any failure detail is dropped and only the bool reaches the
    // assertion in SetUp.
    if (!initializeDatabaseResourcesWithContext("Init", path, nullptr)) return false;
    setPersistedConfig(std::move(config));
    return true;
  }
};

// Each test gets its own temporary home, so the measurement.sql file under it starts fresh every
// time.
class APMDatabaseAppMetadataTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    config_ = APMPersistedConfig::initWithSuiteName("app-metadata-test");
    ASSERT_TRUE(config_);
    // The offset is set on the shared config object before the database is opened, so the database
    // has it from the first read.
    config_->setDouble(3600, kMidnightOffsetKey);
    ASSERT_TRUE(database_.open((home_.path() / "measurement.sql").string(), config_));
  }

  // An empty appID leaves the app ID field unset rather than writing an empty string; the refusal
  // case in the configuration test depends on that.
  static std::shared_ptr<APMPBMeasurementConfig> configWithAppID(const std::string& appID,
                                                                 std::int64_t version) {
    auto config = APMPBMeasurementConfig::initWithMessageInfo(nullptr);
    if (!appID.empty()) nano_set_string_field(config.get(), kAppIDIndex, appID);
    nano_set_int64(config.get(), kVersionIndex, version);
    return config;
  }

  // Members are constructed in declaration order, so the manual clock exists before the database.
  // The time is 89999 s. The expected days match (now − 3600) / 86400 rounded down: 86399 gives
  // day 0, and 90000 gives 86400, which is day 1.
  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(86400 + 3599)};
  std::shared_ptr<APMPersistedConfig> config_;
  MetadataDatabase database_;
};

TEST_F(APMDatabaseAppMetadataTest, AFreshRowReadsAsZeroesTodayAndNoConfiguration) {
  ErrorPtr error;
  // A freshly opened database already holds the single metadata row, so the query returns an
  // object with zeroed fields rather than nothing.
  auto metadata = database_.queryAppMetadata(&error);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->lastBundleIndex(), 0);
  EXPECT_EQ(metadata->lastBundleStartTimestamp(), 0);
  EXPECT_EQ(metadata->lastBundleEndTimestamp(), 0);

  // 86400 + 3599 s with a midnight offset of 3600 s is still day 0; one second later, day 1.
  auto counts = database_.dailyCounts(&error);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->day(), 0);
  // The six counters are checked through their sum, so one assertion covers all of them on the
  // fresh row.
  EXPECT_EQ(counts->allEventsCount() + counts->conversionsCount() + counts->publicEventsCount() +
                counts->errorEventsCount() + counts->realtimeCount() + counts->dcuRealtimeCount(),
            0);
  // No counts are written between the two reads, so the change from day 0 to day 1 comes from the
  // clock alone.
  clock_.clock().setNow(platform::Date::fromTimeIntervalSince1970(86400 + 3600));
  EXPECT_EQ(database_.dailyCounts(&error)->day(), 1);

  // With no configuration stored, both reads come back empty and the error stays unset: absence is
  // not treated as a failure.
  EXPECT_FALSE(database_.queryMeasurementConfigWithError(&error));
  EXPECT_FALSE(database_.lastRemoteConfigUpdateTimestamp(&error));
  EXPECT_FALSE(error);
}

TEST_F(APMDatabaseAppMetadataTest, BundleSequenceAndDailyCountsAreWrittenAndReadBack) {
  // The fractional timestamps check that the doubles come back exactly as written.
  auto metadata = APMAppMetadata::initWithLastBundleIndex(12, 100.25, 200.5);
  ErrorPtr error;
  ASSERT_TRUE(database_.updateAppMetadata(metadata.get(), &error));
  auto read = database_.queryAppMetadata(&error);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->lastBundleIndex(), 12);
  EXPECT_EQ(read->lastBundleStartTimestamp(), 100.25);
  EXPECT_EQ(read->lastBundleEndTimestamp(), 200.5);

  // A stored day is kept even when today is later.
  auto counts = APMDailyCounts::initWithDay(19000, 1, 2, 3, 4, 5, 6);
  ASSERT_TRUE(database_.updateDailyCounts(counts.get(), &error));
  auto readCounts = database_.dailyCounts(&error);
  ASSERT_TRUE(readCounts);
  EXPECT_EQ(readCounts->day(), 19000);
  EXPECT_EQ(readCounts->conversionsCount(), 1);
  EXPECT_EQ(readCounts->allEventsCount(), 2);
  EXPECT_EQ(readCounts->publicEventsCount(), 3);
  EXPECT_EQ(readCounts->errorEventsCount(), 4);
  EXPECT_EQ(readCounts->realtimeCount(), 5);
  EXPECT_EQ(readCounts->dcuRealtimeCount(), 6);
  // The two groups do not touch each other.
  EXPECT_EQ(database_.queryAppMetadata(&error)->lastBundleIndex(), 12);

  // A null object is refused with code 3 on both update paths; the same error variable is
  // overwritten by the second call.
  EXPECT_FALSE(database_.updateAppMetadata(nullptr, &error));
  EXPECT_EQ(error->code(), 3);
  EXPECT_FALSE(database_.updateDailyCounts(nullptr, &error));
  EXPECT_EQ(error->code(), 3);
}

TEST_F(APMDatabaseAppMetadataTest, WithoutTheRowReadsGiveNothingAndUpdatesFail) {
  // The only metadata row is removed directly through the store, bypassing the class.
  ASSERT_TRUE(database_.sqliteStore()->deleteAllRecordsFromTableWithName("app_metadata", nullptr));
  ErrorPtr error;
  EXPECT_FALSE(database_.queryAppMetadata(&error));
  EXPECT_FALSE(error);
  auto metadata = APMAppMetadata::initWithLastBundleIndex(1, 0, 0);
  // The update does not recreate the missing row. It fails with code 2, and the row count checked
  // below stays 0.
  EXPECT_FALSE(database_.updateAppMetadata(metadata.get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->localizedDescription(), "Failed to update record. Item doesn't exist");
  EXPECT_EQ(database_.sqliteStore()->rowCountForTableWithName("app_metadata", nullptr), 0);
}

TEST_F(APMDatabaseAppMetadataTest, StoresTheConfigurationWithItsTimeAndRefusesOneWithoutAppID) {
  ErrorPtr error;
  // Storing a configuration also stamps its update time from the clock, so the time read back is
  // the fixture's 89999 s.
  ASSERT_TRUE(database_.updateRemoteConfig(configWithAppID("1:123:ios:abc", 7).get(), &error));
  auto stored = database_.queryMeasurementConfigWithError(&error);
  ASSERT_TRUE(stored);
  EXPECT_EQ(nano_get_string(stored.get(), kAppIDIndex), "1:123:ios:abc");
  EXPECT_EQ(nano_get_int64(stored.get(), kVersionIndex), 7);
  auto time = database_.lastRemoteConfigUpdateTimestamp(&error);
  ASSERT_TRUE(time);
  EXPECT_EQ(time->doubleValue(), 86400 + 3599);

  // Refused: the stored one stays.
  EXPECT_FALSE(database_.updateRemoteConfig(configWithAppID("", 8).get(), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Missing Rerora app ID in measurement configuration");
  EXPECT_FALSE(database_.updateRemoteConfig(nullptr, &error));
  EXPECT_EQ(error->localizedDescription(), "Invalid measurement config data");
  EXPECT_EQ(nano_get_int64(database_.queryMeasurementConfigWithError(&error).get(), kVersionIndex),
            7);

  // Setting only the time leaves the bytes as they were.
  const auto before = database_.sqliteStore()->recordsForQuery(
      "SELECT remote_config_data FROM app_metadata", {}, nullptr);
  ASSERT_TRUE(database_.updateRemoteConfigSuccessfulTimestamp(5000.5, &error));
  const auto after = database_.sqliteStore()->recordsForQuery(
      "SELECT remote_config_data FROM app_metadata", {}, nullptr);
  ASSERT_TRUE(before && after);
  EXPECT_EQ((*before)[0]["remote_config_data"], (*after)[0]["remote_config_data"]);
  EXPECT_EQ(database_.lastRemoteConfigUpdateTimestamp(&error)->doubleValue(), 5000.5);
}

TEST_F(APMDatabaseAppMetadataTest, ACorruptStoredConfigurationIsReportedAndKept) {
  const std::uint8_t garbage[] = {0x0a, 0xff, 0xff, 0xff, 0xff, 0x0f};
  // Bytes are written directly into the column of the row with rowid 1, bypassing
  // updateRemoteConfig, so the query has to cope with content it never produced.
  ASSERT_TRUE(
      database_.updateDataType(Dictionary{{"remote_config_data", Data(garbage, sizeof garbage)}},
                               "app_metadata", "rowid", Value("1"), nullptr));
  ErrorPtr error;
  EXPECT_FALSE(database_.queryMeasurementConfigWithError(&error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 2);
  EXPECT_EQ(error->localizedDescription(), "Remote config data is corrupted");
  // Reporting the corruption does not delete the row; exactly one row remains.
  EXPECT_EQ(database_.sqliteStore()->rowCountForTableWithName("app_metadata", nullptr), 1);

  // An empty blob counts as none stored.
  ASSERT_TRUE(database_.updateDataType(Dictionary{{"remote_config_data", Data()}}, "app_metadata",
                                       "rowid", Value("1"), nullptr));
  // The error is cleared so the next check reflects only this query and not the corrupt read
  // before it.
  error = nullptr;
  EXPECT_FALSE(database_.queryMeasurementConfigWithError(&error));
  EXPECT_FALSE(error);
}

}  // namespace
