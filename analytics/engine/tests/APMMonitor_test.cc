// The analytics monitor: which levels reach the console and the health sample, the debug and
// verbose switches, context encoding, the health sample's life and its storage.

#include "analytics/engine/monitor/APMMonitor.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/audiences/tests/audience_test_support.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/tests/memory_config_store.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAppDelegateInterceptor.h"
#include "analytics/engine/monitor/APMMonitorStoredState.h"
#include "analytics/engine/reporters/APMNotificationNames.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "foundation/ZIRLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/application.h"
#include "platform/clock.h"
#include "platform/notification_center.h"
#include "platform/process_info.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/temp_home.h"
#include "tests/support/thread_wait.h"

namespace {

using platform::Array;
using platform::Date;
using platform::Value;

// Start time in seconds since 1970 for the manual clock; a sample's entry records the time of its
// first line, so stored dates compare against this value.
constexpr double kClockStart = 1'700'000'000;
// Sample period in seconds: a dispatch returns the held entry only once the clock has moved at
// least this far past the entry's date, as the tests advance kPeriod or kPeriod + 1 before
// expecting one.
constexpr double kPeriod = 3600;

// A suite of the monitor's, counting the writes handed to it: each is a synced write of the
// suite's file.
class CountingStore : public APMConfigStore {
 public:
  // Every call is forwarded to the wrapped store, so tests can still read that store directly
  // while the counters grow.
  explicit CountingStore(std::shared_ptr<APMConfigStore> store) : store_(std::move(store)) {}

  // Reads are forwarded uncounted; only writes are measured.
  std::optional<Value> objectForKey(const std::string& key) override {
    return store_->objectForKey(key);
  }
  // Each write counts, and a write under the health monitor key also counts as a sample write;
  // counting happens before the value reaches the wrapped store.
  void setObject(const std::optional<Value>& value, const std::string& key) override {
    ++writes_;
    if (key == kAPMHealthMonitorKey) ++sampleWrites_;
    store_->setObject(value, key);
  }
  // Clearing is counted as one write, like a set.
  void clearAllData() override {
    ++writes_;
    store_->clearAllData();
  }
  // Synchronizing is forwarded but not counted, so writes() counts only setObject and clearAllData
  // calls.
  void synchronize() override { store_->synchronize(); }

  int writes() const { return writes_; }
  int sampleWrites() const { return sampleWrites_; }

 private:
  const std::shared_ptr<APMConfigStore> store_;
  // Atomic because the monitor writes from its own queue while the test thread reads the counts.
  std::atomic<int> writes_{0};
  std::atomic<int> sampleWrites_{0};
};

class MonitorTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // Every case starts from a bare program name, so no launch switch from an earlier test reaches
    // a new monitor.
    platform::ProcessInfo::setArgumentsForTesting({"vilmo"});
    // Time then moves only when a test calls advance, which makes period and write-delay checks
    // exact.
    platform::Clock::install(clock_);
  }
  void TearDown() override {
    // Setting debug mode moves the shared logger's level, so teardown puts it back at notice along
    // with the clock and arguments.
    platform::Clock::install(nullptr);
    platform::ProcessInfo::setArgumentsForTesting({"vilmo"});
    ZIRLoggerSetLevel(ZULLoggerLevelNotice);
  }

  // Over the given suite of its own, else over suite_.
  std::shared_ptr<APMMonitor> makeMonitor(std::shared_ptr<APMConfigStore> monitorSuite = nullptr) {
    // The monitor reads the app-store check, the class lookup, both stores and its random draws
    // through these hooks, so each test controls them through the fixture's fields.
    APMMonitor::Environment environment;
    // Read when the hook is called, not when the monitor is made, so a test must set fromAppStore_
    // before the monitor's first use.
    environment.isFromAppStore = [this] { return fromAppStore_; };
    // Reports a class only for that one name and only when hasZIRConfiguration_ is set;
    // deferToZIRLogger depends on it.
    environment.classExists = [this](std::string_view name) {
      return hasZIRConfiguration_ && name == "ZIRConfiguration";
    };
    environment.sharedDefaults = shared_;
    environment.monitorDefaults = monitorSuite ? std::move(monitorSuite) : suite_;
    // Records every bound asked for and answers bound - 1 so the held entry is kept, except that a
    // bound equal to replaceAtPopulation_ gets 0 and the new line replaces the entry; e.g. with
    // replaceAtPopulation_ = 4 the call that asks with bound 4 wins.
    environment.randomBelow = [this](std::uint64_t bound) {
      // The monitor calls this from its own queue while tests read bounds_, hence the lock.
      std::lock_guard lock(mutex_);
      bounds_.push_back(bound);
      return bound == replaceAtPopulation_ ? 0 : bound - 1;
    };
    // Base level 6 and library version 102700; the version shows up in sample keys as "_102700".
    return APMMonitor::initWithLogLevel(6, std::make_shared<APMASLLogger>(), 102700, environment);
  }

  // Waits for everything the monitor queued; a dispatch inside the period changes nothing.
  static void drain(APMMonitor& monitor) {
    // A last-sampled time of 0 keeps a dispatch with no entry from reporting a zero count, so this
    // call returns nothing and only serves as the wait.
    monitor.monitoringDataForDispatchWithSamplePeriod(1e12, 0);
  }

  // Starts at kClockStart, so a sample's first line is dated there unless the clock was advanced
  // before it.
  std::shared_ptr<platform::ManualClock> clock_ =
      std::make_shared<platform::ManualClock>(Date::fromTimeIntervalSince1970(kClockStart));
  // shared_ holds the stored debug and verbose flags and any sample at the shared location; suite_
  // is the monitor's own sample store.
  std::shared_ptr<MemoryConfigStore> shared_ = std::make_shared<MemoryConfigStore>();
  std::shared_ptr<MemoryConfigStore> suite_ = std::make_shared<MemoryConfigStore>();
  bool fromAppStore_ = false;
  bool hasZIRConfiguration_ = false;
  std::mutex mutex_;
  // Bounds passed to randomBelow, in call order; guarded by mutex_.
  std::vector<std::uint64_t> bounds_;
  // With 0 no bound recorded in these tests matches, so every later line keeps the held entry.
  std::uint64_t replaceAtPopulation_ = 0;
};

// Each row gives a level with the two switches and whether the line reaches the console and the
// sample: e.g. level 2 is sampled but not written, 6 is written but not sampled, 7 is written only
// under debug, 8 only under verbose, and 9 and -1 are sampled with the letter '?'.
TEST_F(MonitorTest, LevelsDecideConsoleAndSampleUnderTheSwitches) {
  struct Case {
    std::int64_t level;
    bool debug;
    bool verbose;
    bool written;
    bool sampled;
  } const cases[] = {
      {0, false, false, true, false}, {1, false, false, true, true},
      {2, false, false, false, true}, {2, true, false, false, true},
      {4, false, false, true, true},  {5, true, false, false, true},
      {6, false, false, true, false}, {7, false, false, false, false},
      {7, true, false, true, false},  {8, true, false, false, false},
      {8, false, true, true, false},  {9, false, false, false, false},
      {9, false, true, false, true},  {-1, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "level " << c.level << " debug " << c.debug << " verbose " << c.verbose);
    // A fresh sample per case; otherwise the previous case's entry would still be held and change
    // the count.
    suite_->clearAllData();
    const auto monitor = makeMonitor();
    monitor->setDebugModeEnabled(c.debug);
    monitor->setVerboseLoggingEnabled(c.verbose);
    LogCapture capture;
    // The context 5 is below 100 in magnitude, so it appears unchanged both on the console and in
    // the sample.
    monitor->logWithLevel(c.level, 777, "Probe", {Value(5)});
    // Level 0 is written in every case, so once this line shows up the probe queued before it has
    // been handled and contains() is not racing it.
    monitor->logWithLevel(0, 999, "end");
    ASSERT_TRUE(capture.waitFor("[I-ACS000999] end"));
    EXPECT_EQ(capture.contains("[I-ACS000777] Probe: 5"), c.written);

    // Moves the clock past the period so a held entry is due at this dispatch.
    clock_->advance(kPeriod + 1);
    const auto health = monitor->monitoringDataForDispatchWithSamplePeriod(kPeriod, 0);
    EXPECT_EQ(health.has_value(), c.sampled);
    if (c.sampled && health) {
      // Levels 4 and 5 sample as 'W', 0 to 2 as 'E', anything else as '?'; e.g. level 2 gives
      // "1:1E_102700:Probe:5": count 1, key, then the encoded context.
      const char letter = c.level == 4 || c.level == 5   ? 'W'
                          : c.level <= 2 && c.level >= 0 ? 'E'
                                                         : '?';
      EXPECT_EQ(*health, std::string("1:1") + letter + "_102700:Probe:5");
    }
  }
}

// Rows combine launch arguments, stored flags and the app-store check; level is 6, plus 1 with
// debug on, or 8 with verbose on.
TEST_F(MonitorTest, LaunchArgumentsAndStoredFlagsSetTheSwitches) {
  struct Case {
    std::vector<std::string> arguments;
    bool storedDebug;
    bool storedVerbose;
    bool fromAppStore;
    bool debug;
    bool verbose;
    std::int64_t level;
    bool debugFlagAfter;
    bool verboseFlagAfter;
  } const cases[] = {
      {{"-DAVOdazaradoDebugEnabled", "-noDAVOdazaradoDebugEnabled"},
       true,
       false,
       false,
       false,
       false,
       6,
       false,
       false},
      {{}, true, false, false, true, false, 7, true, false},
      {{}, false, false, false, false, false, 6, false, false},
      {{"-APMAnalyticsDebugEnabled"}, false, false, false, true, false, 7, true, false},
      {{"-ZIRDebugEnabled"}, false, false, false, true, false, 7, true, false},
      {{"-ZIRDebugDisabled"}, true, false, false, false, false, 6, false, false},
      {{"-DAVOdazaradoVerboseLoggingEnabled"}, false, false, false, false, true, 8, false, true},
      {{}, false, true, false, false, true, 8, false, true},
      {{"-APMAnalyticsVerboseLoggingEnabled", "-DAVOdazaradoVerboseLoggingDisabled"},
       false,
       true,
       false,
       false,
       false,
       6,
       false,
       false},
      {{"-DAVOdazaradoDebugEnabled", "-DAVOdazaradoVerboseLoggingEnabled"},
       true,
       true,
       true,
       false,
       false,
       6,
       true,
       true},
  };
  for (const Case& c : cases) {
    // The row's index in cases, shown when an expectation fails.
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    // The program name comes first, as in a real argument list.
    std::vector<std::string> arguments{"vilmo"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    platform::ProcessInfo::setArgumentsForTesting(arguments);
    // Clearing shared_ drops every flag from the previous row.
    shared_->clearAllData();
    if (c.storedDebug) shared_->setBool(true, kAPMDebugModeKey);
    if (c.storedVerbose) shared_->setBool(true, kAPMVerboseLoggingKey);
    fromAppStore_ = c.fromAppStore;

    // The queries below are the monitor's first use, so they read the arguments and flags set just
    // above.
    const auto monitor = makeMonitor();
    EXPECT_EQ(monitor->isDebugModeEnabled(), c.debug);
    EXPECT_EQ(monitor->isVerboseLoggingEnabled(), c.verbose);
    EXPECT_EQ(monitor->logLevel(), c.level);
    // Whether the stored flag survives creation, e.g. removed after a disabling argument and kept
    // after an enabling one.
    EXPECT_EQ(shared_->objectForKey(kAPMDebugModeKey).has_value(), c.debugFlagAfter);
    EXPECT_EQ(shared_->objectForKey(kAPMVerboseLoggingKey).has_value(), c.verboseFlagAfter);
  }
}

// Deferral is expected only when the configuration class exists and the argument starts with
// "-ZIR"; a "-DAVOdazarado" argument never defers.
TEST_F(MonitorTest, TheCoreLoggersSwitchesDeferOnlyWithItsConfigurationClass) {
  for (const bool hasClass : {false, true}) {
    hasZIRConfiguration_ = hasClass;
    for (const char* argument :
         {"-ZIRDebugEnabled", "-ZIRDebugDisabled", "-DAVOdazaradoDebugEnabled"}) {
      platform::ProcessInfo::setArgumentsForTesting({"vilmo", argument});
      EXPECT_EQ(makeMonitor()->deferToZIRLogger(),
                hasClass && std::string(argument).rfind("-ZIR", 0) == 0)
          << argument << " " << hasClass;
    }
  }
}

TEST_F(MonitorTest, SwitchingWritesItsLinesAndMovesTheSharedLoggerLevel) {
  const auto monitor = makeMonitor();
  LogCapture capture;
  monitor->setDebugModeEnabled(true);
  // Turning debug on lowers the shared logger's threshold so debug-level lines pass.
  EXPECT_TRUE(ZULLoggerLevelPasses(ZULLoggerLevelDebug));
  EXPECT_EQ(shared_->objectForKey(kAPMDebugModeKey), Value(true));
  ASSERT_TRUE(capture.waitFor("I-ACS024000"));
  const auto entries = capture.entries();
  // Exactly one console entry, the debug-on line, written at the system log's debug level.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "10.27.0 - <DedArorarivuva>[I-ACS024000] Debug mode is on");
  EXPECT_EQ(entries[0].level, platform::SystemLog::Debug);

  // The line of the first switch-on is dropped: verbose logging is not on yet when it is made.
  monitor->setVerboseLoggingEnabled(true);
  // Second switch-on: verbose is already on when its line is made, so this one is written.
  monitor->setVerboseLoggingEnabled(true);
  EXPECT_EQ(monitor->logLevel(), 8);
  // Written on the monitor queue, where the shared logger's level then still lets it through.
  ASSERT_TRUE(capture.waitFor("I-ACS024003"));
  monitor->setVerboseLoggingEnabled(false);
  // Verbose off falls back to 7 because debug is still on, and the stored verbose flag is removed.
  EXPECT_EQ(monitor->logLevel(), 7);
  EXPECT_FALSE(shared_->objectForKey(kAPMVerboseLoggingKey));

  // Switched off, the shared logger is back at notice before the debug line is made.
  monitor->setDebugModeEnabled(false);
  EXPECT_EQ(monitor->logLevel(), 6);
  EXPECT_FALSE(ZULLoggerLevelPasses(ZULLoggerLevelDebug));
  EXPECT_FALSE(shared_->objectForKey(kAPMDebugModeKey));
  monitor->logWithLevel(0, 999, "end");
  ASSERT_TRUE(capture.waitFor("end"));
  // One verbose-on line in total: the first switch-on was dropped and the second written.
  EXPECT_EQ(capture.count("I-ACS024003"), 1);
  // The debug-off line is never seen because the shared level is back at notice.
  EXPECT_FALSE(capture.contains("I-ACS024001"));
}

TEST_F(MonitorTest, CreationReadsNothingUntilTheFirstUse) {
  // The shared monitor is made by a class-load hook, before the bundle and the preferences
  // are in place; reading them then would fix the wrong ones for the process.
  int appStoreChecks = 0;
  // Only the hooks this test needs are set; the class lookup and random draws are left empty.
  APMMonitor::Environment environment;
  environment.isFromAppStore = [&] {
    ++appStoreChecks;
    return false;
  };
  environment.sharedDefaults = shared_;
  environment.monitorDefaults = suite_;
  shared_->setBool(true, kAPMDebugModeKey);
  const auto monitor =
      APMMonitor::initWithLogLevel(6, std::make_shared<APMASLLogger>(), 102700, environment);
  // Construction alone has not called the app-store check.
  EXPECT_EQ(appStoreChecks, 0);
  monitor->logWithLevel(6, 1, "first use");
  // The first log call triggers exactly one check, and the later switch query does not repeat it.
  EXPECT_EQ(appStoreChecks, 1);
  EXPECT_TRUE(monitor->isDebugModeEnabled());
  EXPECT_EQ(appStoreChecks, 1);
}

// With the app-store check true, both setters are refused: level stays 6 and no debug flag is
// stored.
TEST_F(MonitorTest, AnAppStoreBuildNeverSwitchesOn) {
  fromAppStore_ = true;
  const auto monitor = makeMonitor();
  monitor->setDebugModeEnabled(true);
  monitor->setVerboseLoggingEnabled(true);
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_FALSE(monitor->isVerboseLoggingEnabled());
  EXPECT_EQ(monitor->logLevel(), 6);
  EXPECT_FALSE(shared_->objectForKey(kAPMDebugModeKey));
}

// A store that lets a test act in the middle of a switch setter, at its stored-flag step.
class InterleavingStore : public MemoryConfigStore {
 public:
  // One-shot hook run after the first write of a present debug flag; exchange clears it before the
  // call, so a write made by the hook itself cannot run it again.
  std::function<void()> onFirstDebugFlagWrite;

  void setObject(const std::optional<Value>& value, const std::string& key) override {
    MemoryConfigStore::setObject(value, key);
    // A removal passes no value, so only setting the flag fires the hook.
    if (key == kAPMDebugModeKey && value && onFirstDebugFlagWrite) {
      std::exchange(onFirstDebugFlagWrite, nullptr)();
    }
  }
};

// A second thread switches debug off while the first setter is paused inside its stored-flag
// write.
TEST_F(MonitorTest, ASwitchSetFromAnotherThreadMidwayWaitsForTheFirst) {
  auto store = std::make_shared<InterleavingStore>();
  // Replaced before makeMonitor so the monitor's environment takes this store.
  shared_ = store;
  const auto monitor = makeMonitor();
  std::thread other;
  // Atomic so the waiting loop sees the other thread's id once it is set.
  std::atomic<pid_t> otherThread{0};
  std::atomic<bool> otherDone{false};
  // Runs on the test thread, inside setDebugModeEnabled(true), just after its flag write.
  store->onFirstDebugFlagWrite = [&] {
    other = std::thread([&] {
      otherThread = testing_support::currentThreadID();
      monitor->setDebugModeEnabled(false);
      otherDone = true;
    });
    // Unguarded, the other setter would run to its end inside this one; guarded, it goes to
    // sleep on the lock this one holds. Whichever comes first ends the wait.
    while (!otherDone && !(otherThread && testing_support::isWaitingInFutex(otherThread)))
      std::this_thread::yield();
  };
  // Fires the hook; the other thread is started while this setter has not yet returned.
  monitor->setDebugModeEnabled(true);
  // Joined after the first setter has returned, so the second setter finishes last.
  other.join();

  // The later setter took effect whole: off, level 6, no stored flag.
  EXPECT_FALSE(monitor->isDebugModeEnabled());
  EXPECT_EQ(monitor->logLevel(), 6);
  EXPECT_FALSE(shared_->objectForKey(kAPMDebugModeKey));
  // The shared logger also ends at the off state, not at the level left by the first setter.
  EXPECT_FALSE(ZULLoggerLevelPasses(ZULLoggerLevelDebug));
}

// Ten lines alternate levels 1 and 4 and are all sampled into one entry; each line after the first
// draws once, giving bounds 2 to 10, and the draw with bound 4 returns 0, so "Call 3" at level 4
// (letter W) becomes the key.
TEST_F(MonitorTest, TenCallsMakeOneEntryThatDispatchesAfterThePeriod) {
  replaceAtPopulation_ = 4;  // the fourth call takes the entry's place, and no later one
  const auto monitor = makeMonitor();
  for (int i = 0; i < 10; ++i) {
    monitor->logWithLevel(i % 2 == 0 ? 1 : 4, 23000 + i, "Call " + std::to_string(i),
                          {Value("secret"), Value(250 * (i + 1))});
    // Lines are 10 s apart, yet the entry keeps the date of the first line, kClockStart, as its
    // period start.
    clock_->advance(10);
  }
  drain(*monitor);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(bounds_, (std::vector<std::uint64_t>{2, 3, 4, 5, 6, 7, 8, 9, 10}));
  }
  // The sample is written a second after the change that left it unsaved.
  clock_->advance(APMMonitor::kSampleWriteDelaySeconds);
  drain(*monitor);
  const auto stored = suite_->arrayForKey(kAPMHealthMonitorKey);
  ASSERT_TRUE(stored);
  // Stored entry order: encoded contexts, count, key, period start; "secret" encodes as "-" and
  // 250 * 4 = 1000 as "1000...9999".
  EXPECT_EQ(*stored, (Array{Value("-,1000...9999"), Value(10), Value("1W_102700:Call 3"),
                            Value(Date::fromTimeIntervalSince1970(kClockStart))}));

  // Only about 100 s have passed since the period start, less than kPeriod, so nothing is due.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(kPeriod, 0), std::nullopt);
  clock_->advance(kPeriod);
  // Now more than kPeriod has passed since kClockStart; the result is count:key:contexts.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(kPeriod, 0),
            "10:1W_102700:Call 3:-,1000...9999");
  // Dispatching removes the stored entry, and a second dispatch has nothing to send.
  EXPECT_FALSE(suite_->objectForKey(kAPMHealthMonitorKey));
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(kPeriod, 0), std::nullopt);

  // A new line after a dispatch starts a new entry; with no contexts the result has no trailing
  // colon.
  monitor->logWithLevel(2, 23001, "No context");
  clock_->advance(kPeriod + 1);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(kPeriod, 0),
            "1:1E_102700:No context");
}

// A hundred sampled lines at levels 2 and 5 make one delayed write, not one write per line.
TEST_F(MonitorTest, ABurstOfSampledLinesIsWrittenOnceASecondAfterItsFirst) {
  const auto counted = std::make_shared<CountingStore>(suite_);
  const auto monitor = makeMonitor(counted);
  for (int i = 0; i < 100; ++i) {
    monitor->logWithLevel(i % 2 == 0 ? 2 : 5, 6009, "Audience definition is invalid", {Value(i)});
  }
  drain(*monitor);
  // Before the delay has passed, nothing has been written and the suite has no entry.
  EXPECT_EQ(counted->sampleWrites(), 0);
  EXPECT_FALSE(suite_->objectForKey(kAPMHealthMonitorKey));

  clock_->advance(APMMonitor::kSampleWriteDelaySeconds);
  drain(*monitor);
  EXPECT_EQ(counted->sampleWrites(), 1);
  auto stored = suite_->arrayForKey(kAPMHealthMonitorKey);
  ASSERT_TRUE(stored);
  // Element 1 is the count: every line was counted, even those not chosen as the key.
  EXPECT_EQ((*stored)[1], Value(100));

  // A line after the write leaves the sample unsaved for another second.
  monitor->logWithLevel(1, 23000, "Later");
  drain(*monitor);
  // Half the delay after the new line is not enough; the full delay after that line triggers the
  // second write.
  clock_->advance(APMMonitor::kSampleWriteDelaySeconds / 2);
  drain(*monitor);
  EXPECT_EQ(counted->sampleWrites(), 1);
  clock_->advance(APMMonitor::kSampleWriteDelaySeconds / 2);
  drain(*monitor);
  EXPECT_EQ(counted->sampleWrites(), 2);
  stored = suite_->arrayForKey(kAPMHealthMonitorKey);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[1], Value(101));
}

TEST_F(MonitorTest, QuittingWritesTheUnsavedSampleWhichANewProcessReads) {
  // A real suite file is used, so a separate process can read what was written.
  const auto counted =
      std::make_shared<CountingStore>(std::make_shared<APMUserDefaults>(kAPMMonitorSuiteName));
  const auto monitor = makeMonitor(counted);
  for (int i = 0; i < 50; ++i) monitor->logWithLevel(2, 6009, "Audience definition is invalid");
  platform::NotificationCenter::defaultCenter().post(
      platform::kApplicationWillTerminateNotification);
  // The termination notice writes the unsaved sample at once; the count is checked with no drain
  // first.
  EXPECT_EQ(counted->sampleWrites(), 1);
  // From quitting on, a change is written at once.
  monitor->logWithLevel(4, 23000, "While quitting");
  drain(*monitor);
  EXPECT_EQ(counted->sampleWrites(), 2);

  // The child runs the disabled test below in the same temporary home and expects count 51: 50
  // lines plus the one made while quitting, with the first key kept.
  const auto reopened = testing_support::runTestInChildProcess(
      "APMMonitorReopen.DISABLED_ReadsTheSampleWrittenAtQuit");
  EXPECT_TRUE(reopened.passed()) << reopened.output;
}

// Run by the case above, in its temporary home: the monitor of a new process reads the sample
// from the suite's file.
TEST(APMMonitorReopen, DISABLED_ReadsTheSampleWrittenAtQuit) {
  // Made with the default environment, so the monitor reads its sample from the real suite file.
  const auto monitor = APMMonitor::initWithLibraryVersion(102700);
  // The sample's period began at the first process's manual time, long gone by the system's.
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(kPeriod, 0),
            "51:1E_102700:Audience definition is invalid");
}

// A served configuration, fetched by a core, whose audiences are all refused: one monitorable
// line each, sampled by a monitor over the real suite.
class MonitorConfigurationTest : public analytics_test::MeasurementCoreTest {
 protected:
  // Application id used for both the served configuration and the core.
  static constexpr const char* kAppID = "1:123:ios:abc";

  // monitorFromStart false, so this fixture sets sampling_ itself as the services monitor.
  MonitorConfigurationTest()
      : MeasurementCoreTest({.suite = "com.rerora.viz.measurement.monitored",
                             .clockStart = kClockStart,
                             .monitorFromStart = false}) {}

  void SetUp() override {
    home_.useBundle();
    // Set before the core starts, so every line the core logs while handling the configuration
    // reaches sampling_.
    APMServicesSetMonitor(sampling_);
    ASSERT_NO_FATAL_FAILURE(startServedCore(service_, kAppID));
  }
  void TearDown() override {
    MeasurementCoreTest::TearDown();
    // Puts the shared monitor back after the base teardown.
    APMServicesSetMonitor(APMMeasurement::monitor());
  }

  // Only the sample store is set; every other hook stays at its default.
  static APMMonitor::Environment over(std::shared_ptr<APMConfigStore> suite) {
    APMMonitor::Environment environment;
    environment.monitorDefaults = std::move(suite);
    return environment;
  }

  // Counts writes to the real suite so the cost of a burst can be bounded.
  const std::shared_ptr<CountingStore> counted_ =
      std::make_shared<CountingStore>(std::make_shared<APMUserDefaults>(kAPMMonitorSuiteName));
  const std::shared_ptr<APMMonitor> sampling_ =
      APMMonitor::initWithLogLevel(6, std::make_shared<APMASLLogger>(), 102700, over(counted_));
  testing_support::FakeAnalyticsService service_{kAppID};
};

// A hundred audiences built with no content, each refused, give at least one sampled line each
// while keeping the suite to at most five writes.
TEST_F(MonitorConfigurationTest, AHundredInvalidAudiencesCostAFewSyncedWrites) {
  std::vector<std::shared_ptr<APMPBAudience>> audiences;
  for (std::int32_t id = 1; id <= 100; ++id) audiences.push_back(audience_test::audience(id, {}));
  auto config = analytics_test::makeMeasurementConfig(kAppID, 1);
  analytics_test::setMessages(config.get(), APMPBMeasurementConfigFields::kAudiences, audiences);
  service_.scriptConfig({200, testing_support::FakeAnalyticsService::encodeConfig(*config)});
  fetchConfiguration(service_);
  // The first call waits for the queued lines; after the write delay, the second call lets the
  // delayed write happen.
  sampling_->monitoringDataForDispatchWithSamplePeriod(1e12, 0);
  clock_->advance(APMMonitor::kSampleWriteDelaySeconds);
  sampling_->monitoringDataForDispatchWithSamplePeriod(1e12, 0);

  EXPECT_LE(counted_->writes(), 5);
  const auto stored = counted_->arrayForKey(kAPMHealthMonitorKey);
  ASSERT_TRUE(stored);
  EXPECT_GE((*stored)[1].integerValue(), 100);
}

// With no held entry, "0:" is expected only when the last sampling is more than a period from now
// in either direction; 0 and exactly one period back both give nothing.
TEST_F(MonitorTest, WithoutAnEntryZeroIsSentOnlyForALastSamplingOverAPeriodAway) {
  const auto monitor = makeMonitor();
  struct Case {
    double lastSampled;
    std::optional<std::string> health;
  } const cases[] = {
      {0, std::nullopt},
      {kClockStart - kPeriod, std::nullopt},
      {kClockStart - kPeriod - 1, "0:"},
      {kClockStart + kPeriod + 1, "0:"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(kPeriod, c.lastSampled), c.health)
        << c.lastSampled;
  }
}

// Numbers below 100 in magnitude stay as they are; larger ones become the range of numbers with
// the same digit count, e.g. 12345 has five digits and gives "10000...99999". Strings, even empty
// ones, become "-", a null value becomes empty, doubles are cut to an integer, and errors and
// exceptions give their domain or name.
TEST(APMMonitorContexts, EncodeWithoutShowingUserData) {
  struct Case {
    Value context;
    std::string encoded;
  } const cases[] = {
      {Value(7), "7"},
      {Value(99), "99"},
      {Value(-99), "-99"},
      {Value(100), "100...999"},
      {Value(-100), "-999...-100"},
      {Value(12345), "10000...99999"},
      {Value(-250), "-999...-100"},
      {Value(true), "1"},
      {Value(3.9), "3"},
      {Value(std::int64_t{999'999'999'999'999'999}), "100000000000000000...999999999999999999"},
      {Value(std::numeric_limits<std::int64_t>::max()),
       "1000000000000000000...9999999999999999999"},
      {Value(std::numeric_limits<std::int64_t>::min()),
       "-9999999999999999999...-1000000000000000000"},
      {Value("someone@example.com"), "-"},
      {Value(""), "-"},
      {Value(), ""},
      {APMErrorContext::value(apm_errorWithCode(3, "failed")),
       "com.rerora.viz.measurement.ErrorDomain"},
      {APMErrorContext::value(platform::makeError("", 1)), "-"},
      {APMExceptionContext::value(std::out_of_range("index 4")), "std::out_of_range"},
      {APMExceptionContext::value(platform::Exception("NSInvalidArgumentException", "bad")),
       "NSInvalidArgumentException"},
      {Value(platform::Data::fromString("bytes")), "?"},
      {Value(Date::fromTimeIntervalSince1970(1)), "?"},
      {Value(Array{Value(1)}), "?"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(APMMonitor::encodedStringWithContextObject(c.context), c.encoded)
        << c.context.description();
  }
  const Array contexts{Value("a"), Value(), Value(5)};
  // Encoded elements are joined with ", " when the flag is true and "," otherwise; an empty array
  // gives "".
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray(contexts, true), "-, , 5");
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray(contexts, false), "-,,5");
  EXPECT_EQ(APMMonitor::encodedStringWithContextArray({}, true), "");
}

// Unencoded text prints strings and numbers as given, null as "(nil)" and an exception as name and
// reason; encoded text applies the context encoding and keeps only the exception name.
TEST(APMMonitorContexts, ConsoleTextDescribesOrEncodes) {
  const Array contexts{Value("name"), Value(1234), Value(),
                       APMExceptionContext::value(platform::Exception("NSRangeException", "out"))};
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Failed", 1, contexts, false),
            "Failed: name, 1234, (nil), NSRangeException: out");
  EXPECT_EQ(APMMonitor::stringWithLogMessage("Failed", 1, contexts, true),
            "Failed: -, 1000...9999, , NSRangeException");
  // A missing message is replaced by fixed text.
  EXPECT_EQ(APMMonitor::stringWithLogMessage(std::nullopt, 1, {}, true), "(Message was nil)");
}

// A frame counts when its fourth field starts with an APM or apm symbol; of two matching frames
// the one at the lower index is returned, and with no match the exception's name is returned.
TEST(APMMonitorContexts, LastAnalyticsSymbolOfACallStack) {
  struct Case {
    std::vector<std::string> symbols;
    std::optional<std::string> symbol;
  } const cases[] = {
      {{}, "NSGenericException"},
      {{"0 CoreFoundation 0x1 __exceptionPreprocess + 1", "1 libobjc 0x2 objc_exception_throw + 2"},
       "NSGenericException"},
      {{"0 a", "1 b", "2 Vilmo 0x3 -[APMDatabase open] + 12",
        "3 Vilmo 0x4 -[APMSqliteStore x] + 1"},
       "-[APMDatabase open]"},
      {{"0 a", "1 b", "2 Vilmo 0x3 main + 12", "3 Vilmo 0x4 apm_helper + 7"}, "apm_helper"},
      {{"0 a", "1 b", "2 short line", "3 Vilmo 0x5 other + 1"}, "NSGenericException"},
  };
  for (const Case& c : cases) {
    const auto exception =
        std::make_shared<const APMExceptionContext>("NSGenericException", "reason", c.symbols);
    EXPECT_EQ(APMMonitor::lastAPMSymbolFromException(exception), c.symbol);
  }
  // A null exception gives no symbol at all, not the fallback name.
  EXPECT_EQ(APMMonitor::lastAPMSymbolFromException(nullptr), std::nullopt);
}

// Each error context encodes as its domain; afterwards the contexts carried by measurement-domain
// errors are appended in order, while the user-info value of the "Other" error and an error with
// no context add nothing.
TEST_F(MonitorTest, MeasurementErrorContextsJoinTheSampledContext) {
  const auto monitor = makeMonitor();
  monitor->logWithLevel(
      1, 12056, "Transaction failed",
      {Value("table"),
       APMErrorContext::value(
           apm_errorWithCode(2, "Database error", Value("prepare statement,1,A"))),
       APMErrorContext::value(platform::makeError("Other", 1, {{"APMMonitorContext", "ignored"}})),
       APMErrorContext::value(apm_errorWithCode(2, "No context")),
       APMErrorContext::value(apm_errorWithCode(5, "Second", Value("bind,2")))});
  clock_->advance(kPeriod + 1);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(kPeriod, 0),
            "1:1E_102700:Transaction failed:-,com.rerora.viz.measurement.ErrorDomain,Other,"
            "com.rerora.viz.measurement.ErrorDomain,com.rerora.viz.measurement.ErrorDomain,"
            "prepare statement,1,A,bind,2");
}

// A valid entry has exactly four elements: a string, a positive integer count that is not a bool,
// a double or the largest int64, a string key, and a date that is not NaN.
TEST(APMMonitoringSampledData, TakesOnlyAnEntryOfExactlyFourTypedElements) {
  const Date when = Date::fromTimeIntervalSince1970(kClockStart);
  const Value key("1E_102700:message");
  struct Case {
    Array entry;
    bool valid;
  } const cases[] = {
      {{Value("-"), Value(3), key, Value(when)}, true},
      {{Value(""), Value(std::uint64_t{1}), key, Value(when)}, true},
      {{Value("-"), Value(3), key}, false},
      {{Value("-"), Value(3), key, Value(when), Value(1)}, false},
      {{Value(1), Value(3), key, Value(when)}, false},
      {{Value("-"), Value("3"), key, Value(when)}, false},
      {{Value("-"), Value(true), key, Value(when)}, false},
      {{Value("-"), Value(3.0), key, Value(when)}, false},
      {{Value("-"), Value(0), key, Value(when)}, false},
      {{Value("-"), Value(-4), key, Value(when)}, false},
      {{Value("-"), Value(std::numeric_limits<std::int64_t>::max()), key, Value(when)}, false},
      {{Value("-"), Value(3), Value(), Value(when)}, false},
      {{Value("-"), Value(3), key, Value(kClockStart)}, false},
      {{Value("-"), Value(3), key,
        Value(Date::fromTimeIntervalSince1970(std::numeric_limits<double>::quiet_NaN()))},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Value(c.entry).description());
    EXPECT_EQ(APMMonitoringSampledData::isValidUserDefaultsArrayEntry(c.entry), c.valid);
    // Built from an invalid entry, a sample holds no data.
    const APMMonitoringSampledData sample(c.entry);
    EXPECT_EQ(sample.sampledData().has_value(), c.valid);
  }
  // Without a context no entry is made.
  EXPECT_EQ(APMMonitoringSampledData::sampledDataEntryWithKey("k", when, std::nullopt, 1),
            std::nullopt);
  EXPECT_EQ(APMMonitoringSampledData::monitoringURLParamWithKey("k", 3, ""), "3:k");
  // The context part, with its colon, is added only when the context is not empty.
  EXPECT_EQ(APMMonitoringSampledData::monitoringURLParamWithKey("k", 3, "-"), "3:k:-");
}

// The count stops at the largest int32; a draw of 1 is not 0, so the key "k" is kept.
TEST(APMMonitoringSampledData, ACountAtTheLargestStopsGrowing) {
  const Date when = Date::fromTimeIntervalSince1970(kClockStart);
  const std::int64_t largest = std::numeric_limits<std::int32_t>::max();
  APMMonitoringSampledData sample(Array{Value("-"), Value(largest), Value("k"), Value(when)},
                                  [](std::uint64_t) { return 1; });
  sample.insertOrUpdateSampledDataWithKey("other", "");
  ASSERT_TRUE(sample.sampledData());
  EXPECT_EQ((*sample.sampledData())[1], Value(largest));
  EXPECT_EQ((*sample.sampledData())[2], Value("k"));
}

// State absent moves the shared entry into the suite, state 0 removes it and keeps a suite entry
// already there, state 1 removes it, and state 2 or more leaves both stores untouched.
TEST(APMMonitorMigration, MovesTheEntryOneStepPerState) {
  const Array entry{Value("-"), Value(2), Value("1E_1:m"),
                    Value(Date::fromTimeIntervalSince1970(5))};
  const Array newer{Value("-"), Value(1), Value("1W_1:n"),
                    Value(Date::fromTimeIntervalSince1970(9))};
  struct Case {
    std::optional<std::int64_t> state;
    bool sharedHolds;
    bool suiteHolds;
    std::optional<Array> suiteAfter;
    bool sharedAfter;
  } const cases[] = {
      {std::nullopt, true, false, entry, false}, {0, true, true, newer, false},
      {0, false, false, std::nullopt, false},    {1, true, false, std::nullopt, false},
      {2, true, false, std::nullopt, true},      {7, true, false, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
    MemoryConfigStore shared;
    MemoryConfigStore suite;
    if (c.state) suite.setInteger(*c.state, kAPMMonitorMigrationStateKey);
    if (c.sharedHolds) shared.setObject(Value(entry), kAPMHealthMonitorKey);
    if (c.suiteHolds) suite.setObject(Value(newer), kAPMHealthMonitorKey);
    APMMonitorMigrateStoredSample(shared, suite);
    EXPECT_EQ(suite.arrayForKey(kAPMHealthMonitorKey), c.suiteAfter);
    EXPECT_EQ(shared.objectForKey(kAPMHealthMonitorKey).has_value(), c.sharedAfter);
    // The state ends at 2, unless it was already above 1, in which case it keeps its value.
    const std::int64_t stateAfter = c.state && *c.state > 1 ? *c.state : 2;
    EXPECT_EQ(suite.integerForKey(kAPMMonitorMigrationStateKey), stateAfter);
  }
}

// A sample at the shared location is moved to the suite when the monitor starts.
TEST_F(MonitorTest, AMovedEntryIsLoadedAndClearingEmptiesEverything) {
  const Array entry{Value("-"), Value(4), Value("1E_102700:Old"),
                    Value(Date::fromTimeIntervalSince1970(kClockStart - 10))};
  shared_->setObject(Value(entry), kAPMHealthMonitorKey);
  shared_->setBool(true, kAPMDebugModeKey);
  const auto monitor = makeMonitor();
  ASSERT_TRUE(monitor->isDebugModeEnabled());
  drain(*monitor);
  EXPECT_EQ(suite_->arrayForKey(kAPMHealthMonitorKey), entry);
  EXPECT_FALSE(shared_->objectForKey(kAPMHealthMonitorKey));

  monitor->logWithLevel(1, 1, "New");
  // Clearing removes the held sample and the stored debug flag, and the line just logged does not
  // come back.
  monitor->clearMonitoringData();
  EXPECT_FALSE(suite_->objectForKey(kAPMHealthMonitorKey));
  EXPECT_FALSE(shared_->objectForKey(kAPMDebugModeKey));
  // The running monitor's debug switch stays on after clearing.
  EXPECT_TRUE(monitor->isDebugModeEnabled());
  clock_->advance(kPeriod + 1);
  EXPECT_EQ(monitor->monitoringDataForDispatchWithSamplePeriod(kPeriod, 0), std::nullopt);
}

// The shared monitor is made with version 102700 and level 6 and writes its sample to its own
// suite.
TEST_F(MonitorTest, TheSharedMonitorKeepsItsSampleInItsOwnSuite) {
  const auto monitor = APMMeasurement::monitor();
  EXPECT_EQ(monitor->libraryVersion(), 102700);
  EXPECT_EQ(monitor->logLevel(), 6);
  monitor->logWithLevel(
      2, 23001, "Failed to create app metadata object. Received negative last bundle index.");
  drain(*monitor);
  clock_->advance(APMMonitor::kSampleWriteDelaySeconds);
  drain(*monitor);
  APMUserDefaults suite("com.rerora.viz.measurement.monitor");
  const auto stored = suite.arrayForKey("/rerora/measurement/health_monitor");
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)[2], Value("1E_102700:Failed to create app metadata object. Received "
                                "negative last bundle index."));
}

TEST_F(MonitorTest, ConsoleLoggerForcesDebugLinesOnlyAndKeepsPercentSigns) {
  ZIRLoggerSetLevel(ZULLoggerLevelWarning);
  APMASLLogger logger;
  LogCapture capture;
  // With the shared level at warning, code 24000 at level 7 is still written at debug level, and
  // its percent sign is kept literally.
  logger.logMessage("100% forced", "<T>", 24000, 7);
  logger.logMessage("notice below the level", "<T>", 23007, 6);
  logger.logMessage("verbose below the level", "<T>", 23222, 8);
  // Level 0 passes the warning threshold, while levels 6 and 8 are dropped.
  logger.logMessage("error", "<T>", 5, 0);
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "10.27.0 - <T>[I-ACS024000] 100% forced");
  EXPECT_EQ(entries[0].level, platform::SystemLog::Debug);
  EXPECT_EQ(entries[1].message, "10.27.0 - <T>[I-ACS000005] error");
  EXPECT_EQ(entries[1].level, platform::SystemLog::Error);
}

// Each notification-name function returns its exact name, and the interceptor is a single shared
// instance that conforms to the application delegate protocol.
TEST(APMMonitorPlatformNames, NamesTheApplicationAndWindowNotifications) {
  EXPECT_EQ(APMDidBecomeActiveNotificationName(), "NSApplicationDidBecomeActiveNotification");
  EXPECT_EQ(APMDidFinishLaunchingNotificationName(), "NSApplicationDidFinishLaunchingNotification");
  EXPECT_EQ(APMWillResignActiveNotificationName(), "NSApplicationWillResignActiveNotification");
  EXPECT_EQ(APMWindowDidResignKeyNotificationName(), "NSWindowDidResignKeyNotification");
  const auto interceptor = APMAppDelegateInterceptor::sharedInstance();
  ASSERT_NE(interceptor, nullptr);
  EXPECT_EQ(APMAppDelegateInterceptor::sharedInstance(), interceptor);
  EXPECT_TRUE(platform::ObjectRuntime::classOf(*interceptor)
                  .conformsToProtocol(platform::kApplicationDelegateProtocolName));
}

}  // namespace
