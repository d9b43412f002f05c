/*
 * Tests APMPersistedConfig over an in-memory CountingStore. The cases cover creation by suite name
 * and takeover of a legacy preferences file, typed reads that treat wrong kinds as absent, and the
 * midnight offset that is drawn once until clearValues. They also cover the delayed synchronize
 * that a write schedules on the config's serial queue. Each test gets a fresh store and config
 * inside a temporary home, with a manual clock, so delayed work runs only after the test advances
 * time and drains the queue with settle(). One case runs a disabled test in a child process to
 * check that the shared instance's last change reaches its plist file when that process exits.
 */
#include "analytics/data/configuration/APMPersistedConfig.h"

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/tests/memory_config_store.h"
#include "analytics/data/tests/store_test_support.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "platform/user_defaults.h"
#include "tests/support/child_process.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

using analytics_test::inodeOf;
using platform::Value;
namespace fs = std::filesystem;

// A store in memory that counts its synchronizes.
class CountingStore : public MemoryConfigStore {
 public:
  // Only counts, with nothing written anywhere, so a test can tell exactly how many synchronizes
  // the config asked for and when.
  void synchronize() override { ++synchronizes; }

  // Atomic because synchronizes arrive from the config's serial queue and from a worker thread
  // while the test thread reads the count.
  std::atomic<int> synchronizes{0};
};

class APMPersistedConfigTest : public testing_support::TemporaryHomeTest {
 protected:
  // The config is named "test" and is given store_, so every read and write in these cases goes to
  // the counting store and never to a file.
  void SetUp() override {
    store_ = std::make_shared<CountingStore>();
    config_ = std::make_shared<APMPersistedConfig>("test", store_);
  }
  // An empty sync returns only after work already queued ahead of it has run, so tests call it
  // after clock_.advance and before checking synchronizes.
  void settle() {
    config_->serialQueue()->sync([] {});
  }

  // Time moves only through advance(), which lets the tests put each delayed synchronize at an
  // exact moment.
  testing_support::ManualClockScope clock_;
  std::shared_ptr<CountingStore> store_;
  std::shared_ptr<APMPersistedConfig> config_;
};

// initWithSuiteName refuses a missing or empty name with nullptr. sharedInstance hands out one
// object on every call, and that object is backed by an APMPersistentDictionary in the application
// support folder.
TEST_F(APMPersistedConfigTest, CreationNeedsANameAndTakesOverALegacySuiteFile) {
  EXPECT_EQ(APMPersistedConfig::initWithSuiteName(std::nullopt), nullptr);
  EXPECT_EQ(APMPersistedConfig::initWithSuiteName(""), nullptr);

  // The legacy file lives in the preferences directory, and its parent is created first because
  // the write needs an existing folder.
  const fs::path legacy = APMPreferencesPlistPath("legacy");
  fs::create_directories(legacy.parent_path());
  ASSERT_TRUE(platform::plist::writeFile(
      Value(platform::Dictionary{{"/rerora/measurement/app_instance_id", Value("ABC")}}),
      legacy.string(), platform::plist::Format::XML));
  const auto config = APMPersistedConfig::initWithSuiteName("legacy");
  ASSERT_TRUE(config);
  EXPECT_EQ(config->name(), "legacy");
  EXPECT_EQ(config->appInstanceID(), "ABC");
  // After the takeover the value is served by the config while the legacy path no longer exists.
  EXPECT_FALSE(fs::exists(legacy));

  const auto shared = APMPersistedConfig::sharedInstance();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared, APMPersistedConfig::sharedInstance());
  EXPECT_EQ(shared->name(), "com.rerora.viz.measurement");
  EXPECT_EQ(std::dynamic_pointer_cast<APMPersistentDictionary>(shared->userDefaults())->filePath(),
            APMApplicationSupportPlistPath("com.rerora.viz.measurement"));
}

// Runs in the parent's temporary home and exits well before the delayed write is due.
TEST(APMPersistedConfigExitChild, DISABLED_ChangesTheSharedInstanceAndExits) {
  // The DISABLED_ prefix keeps gtest from running this in a normal pass; the parent test below
  // starts it by its full name.
  APMPersistedConfig::sharedInstance()->setString("written at exit", "/test/last_change");
}

TEST_F(APMPersistedConfigTest, TheSharedInstancesLastChangeIsWrittenAtExit) {
  // passed() requires a clean exit of the child; the plist on disk must then hold the child's
  // value, so the change was written out at exit and not lost.
  const auto result = testing_support::runTestInChildProcess(
      "APMPersistedConfigExitChild.DISABLED_ChangesTheSharedInstanceAndExits");
  ASSERT_TRUE(result.passed()) << result.output;
  const auto stored =
      platform::plist::readFile(APMApplicationSupportPlistPath("com.rerora.viz.measurement"), 1 << 20);
  ASSERT_TRUE(stored && stored->asDictionary());
  const Value* change = stored->asDictionary()->find("/test/last_change");
  ASSERT_NE(change, nullptr);
  EXPECT_EQ(*change, Value("written at exit"));
}

TEST_F(APMPersistedConfigTest, ValuesRoundTripAndAbsentOnesReadEmpty) {
  // Absent values read as 0.0, 0 or an empty optional, never as an error.
  EXPECT_EQ(config_->lastBackoffTimestamp(), 0.0);
  EXPECT_EQ(config_->sessionNumber(), 0);
  EXPECT_FALSE(config_->appInstanceID());
  EXPECT_FALSE(config_->defaultEventParameters());
  EXPECT_FALSE(config_->unmatchedFirstOpenWithoutIDFA());
  EXPECT_FALSE(config_->previousFirstOpenCount());

  config_->setLastBackoffTimestamp(1700000000.25);
  // INT64_MAX checks that the full 64-bit range survives the round trip.
  config_->setSessionNumber(INT64_MAX);
  config_->setAppInstanceID("0123456789ABCDEF0123456789ABCDEF");
  config_->setOSVersion("12.1");
  config_->setDefaultEventParameters(platform::Dictionary{{"currency", Value("EUR")}});
  config_->setUnmatchedFirstOpenWithoutIDFA(true);
  config_->setPreviousFirstOpenCount(Value("odd"));
  config_->setConfigServerLastModifiedString("Tue, 01 Dec 2026 10:00:00 GMT");

  EXPECT_EQ(config_->lastBackoffTimestamp(), 1700000000.25);
  EXPECT_EQ(config_->sessionNumber(), INT64_MAX);
  EXPECT_EQ(config_->appInstanceID(), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(config_->osVersion(), "12.1");
  EXPECT_EQ(config_->defaultEventParameters(), (platform::Dictionary{{"currency", Value("EUR")}}));
  EXPECT_TRUE(config_->unmatchedFirstOpenWithoutIDFA());
  // Flags are kept as the numbers 0 and 1, not as Booleans.
  EXPECT_EQ(store_->objectForKey("/rerora/measurement/unmatched_first_open")->type(),
            Value::Type::Int);
  // Read back as stored, whatever the kind.
  EXPECT_EQ(config_->previousFirstOpenCount(), Value("odd"));
  EXPECT_EQ(config_->configServerLastModifiedString(), Value("Tue, 01 Dec 2026 10:00:00 GMT"));

  // Setting nullopt removes the stored id, so it reads as absent again.
  config_->setAppInstanceID(std::nullopt);
  EXPECT_FALSE(config_->appInstanceID());
}

TEST_F(APMPersistedConfigTest, WrongKindsReadAsAbsent) {
  // These are written straight into the store, past the typed setters: a string where an integer
  // belongs and an integer where a string belongs.
  store_->setObject(Value("12"), "/rerora/measurement/session_number");
  store_->setObject(Value(12), "/rerora/measurement/app_version");
  EXPECT_EQ(config_->sessionNumber(), 0);
  EXPECT_EQ(config_->int64ForKey("/rerora/measurement/session_number"), 0);
  EXPECT_FALSE(config_->appVersion());
  // An empty key reads as 0 or absent, the same as a missing one.
  EXPECT_EQ(config_->int64ForKey(""), 0);
  EXPECT_FALSE(config_->stringForKey(""));

  // Only numeric values are kept. "yes" is ignored on set, 1 is stored, and the later "no" is
  // ignored too, so 1 remains.
  config_->setSearchAdCampaignValue(Value("yes"));
  EXPECT_FALSE(config_->searchAdCampaignValue());
  config_->setSearchAdCampaignValue(Value(1));
  EXPECT_EQ(config_->searchAdCampaignValue(), Value(1));
  config_->setSearchAdCampaignValue(Value("no"));
  EXPECT_EQ(config_->searchAdCampaignValue(), Value(1));
}

TEST_F(APMPersistedConfigTest, MidnightOffsetIsDrawnOnceUntilCleared) {
  const double offset = config_->midnightOffset();
  EXPECT_GE(offset, 0.0);
  EXPECT_LT(offset, 86400.0);
  // Whole milliseconds are checked by scaling and rounding: 1234.567 becomes 1234567.0 and passes,
  // while 1234.5678 would leave 0.8 and fail.
  const double milliseconds = offset * 1000;
  EXPECT_NEAR(milliseconds, std::round(milliseconds), 1e-6);
  EXPECT_EQ(config_->midnightOffset(), offset);
  EXPECT_EQ(store_->doubleForKey("/rerora/measurement/midnight_offset"), offset);

  config_->setSessionNumber(3);
  config_->setLoadTimestampValue(Value(1.5));
  // clearValues drops the session number, the load timestamp and the stored offset. The next
  // midnightOffset therefore draws and stores a new one, which may or may not equal the old.
  config_->clearValues();
  EXPECT_EQ(config_->sessionNumber(), 0);
  EXPECT_FALSE(config_->loadTimestampValue());
  EXPECT_FALSE(store_->objectForKey("/rerora/measurement/midnight_offset"));
  const double drawn = config_->midnightOffset();
  EXPECT_EQ(store_->doubleForKey("/rerora/measurement/midnight_offset"), drawn);
}

TEST_F(APMPersistedConfigTest, WritesScheduleOneSynchronizeASecondAfterTheLast) {
  config_->setSessionNumber(1);
  // Trace: a write at 0 and a rewrite at 0.5 leave one synchronize due at 1.5. At 1.4 none has
  // run, and at 1.5 exactly one has run.
  clock_.advance(0.5);
  config_->setSessionNumber(2);  // calls off the first
  clock_.advance(0.9);
  settle();
  EXPECT_EQ(store_->synchronizes, 0);
  clock_.advance(0.1);
  settle();
  EXPECT_EQ(store_->synchronizes, 1);

  // These change the store without a synchronize of their own.
  config_->setLoadTimestampValue(Value(1.0));
  config_->setAllowPersonalizedAds(Value(true));
  config_->setDeferredDeepLinkRetrievalComplete(Value(true));
  config_->setSearchAdCampaignValue(Value(1));
  config_->clearValues();
  // Five seconds later the count is still one, so none of the calls above scheduled anything.
  clock_.advance(5);
  settle();
  EXPECT_EQ(store_->synchronizes, 1);

  // On the main thread a synchronize only puts itself off; elsewhere it runs.
  config_->synchronizeToDisk();
  // Called on the test's main thread, the synchronize only reschedules itself and runs one second
  // later.
  EXPECT_EQ(store_->synchronizes, 1);
  clock_.advance(1);
  settle();
  EXPECT_EQ(store_->synchronizes, 2);
  // From a worker thread it runs before join returns.
  std::thread([&] { config_->synchronizeToDisk(); }).join();
  EXPECT_EQ(store_->synchronizes, 3);

  // Going away calls off what is pending.
  config_->setSessionNumber(3);
  // The queue is kept here so it can still be drained after the config is gone.
  const auto queue = config_->serialQueue();
  // Dropping the fixture's only reference destroys the config with a synchronize pending; two
  // seconds later the count is still 3.
  config_.reset();
  clock_.advance(2);
  queue->sync([] {});
  EXPECT_EQ(store_->synchronizes, 3);
}

// Uses a real dictionary file to show that the config's writes and its synchronize lead to a
// single write of the file.
TEST_F(APMPersistedConfigTest, TenWritesWithinHalfASecondMakeOneFileWrite) {
  const auto config = APMPersistedConfig::initWithSuiteName("burst");
  ASSERT_TRUE(config);
  const auto dictionary =
      std::dynamic_pointer_cast<APMPersistentDictionary>(config->userDefaults());
  ASSERT_TRUE(dictionary);
  const std::string path = dictionary->filePath();
  const auto settleFile = [&] { dictionary->serialQueue()->sync([] {}); };

  // Writes land at 0, 0.05 … 0.45, and the clock ends at 0.5.
  for (int i = 0; i < 10; ++i) {
    config->setSessionNumber(i + 1);
    clock_.advance(0.05);
  }
  // The file appears at 1.0, one second after the first write, and not at 1.45 when the config's
  // own synchronize is due.
  clock_.advance(0.49);
  settleFile();
  EXPECT_FALSE(fs::exists(path));
  clock_.advance(0.01);
  settleFile();
  ASSERT_TRUE(fs::exists(path));
  const std::uint64_t written = inodeOf(path);
  // The config's synchronize comes due within these ten seconds; an unchanged inode shows that no
  // second file write replaced the file.
  clock_.advance(10);
  // Drain the config queue first, then the dictionary queue, so any write the synchronize queued
  // has finished before the check.
  config->serialQueue()->sync([] {});
  settleFile();
  EXPECT_EQ(inodeOf(path), written);
  const auto onDisk = platform::plist::readDictionaryFile(path, 1 << 20);
  ASSERT_TRUE(onDisk);
  // The single write holds the last value of the burst.
  EXPECT_EQ((*onDisk)["/rerora/measurement/session_number"], Value(10));
}

// This state bypasses the config's store and goes to the standard user defaults, with 0 when
// unset.
TEST_F(APMPersistedConfigTest, MeasurementEnabledStateLivesInTheAppsPreferences) {
  EXPECT_EQ(config_->measurementEnabledState(), 0);
  config_->setMeasurementEnabledState(2);
  EXPECT_EQ(config_->measurementEnabledState(), 2);
  EXPECT_FALSE(store_->objectForKey("/rerora/measurement/measurement_enabled_state"));
  EXPECT_EQ(platform::UserDefaults::standard()->integerForKey(
                "/rerora/measurement/measurement_enabled_state"),
            2);
}

}  // namespace
