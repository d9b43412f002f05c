// The measurement core's life, one process per case: creation, the enable decision, the set-up
// at the first start, the wipe on an app-identifier change, first open, updates, sessions and
// the non-personalized-ads property. Each "launch" is a core of its own over the same test
// database and persisted configuration.
#include "analytics/engine/core/APMMeasurement.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/audiences/experiments/APMEManager.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/data/model/APMRawEventData.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/reporters/APMScreenViewReporter.h"
#include "analytics/engine/reporters/APMSessionReporter.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/engine/tests/recording_core.h"
#include "analytics/engine/tests/stored_events.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/run_loop.h"
#include "tests/support/main_queue.h"

namespace {

using analytics_test::integerOf;
using analytics_test::RecordingCore;
using analytics_test::Stored;
using analytics_test::storedEvents;
using platform::Value;

constexpr const char* kAppID = "1:123:ios:abc";
constexpr const char* kDatabaseName = "lifecycle-test.sql";
// 2023-11-14 22:13:20 UTC: 13 minutes and 20 seconds into an hour.
constexpr double kMidHour = 1'700'000'000;
// The whole hour that kMidHour falls in: 1,700,000,000 minus the 800 seconds past the hour gives
// 1,699,999,200.
constexpr double kWholeHour = 1'699'999'200;

// Collects only the event names in stored order, so a whole event sequence can be compared with
// one vector equality.
std::vector<std::string> namesOf(const std::vector<Stored>& events) {
  std::vector<std::string> names;
  for (const Stored& event : events) names.push_back(event.name);
  return names;
}

class APMMeasurementLifecycleTest : public analytics_test::MeasurementCoreTest {
 protected:
  // The base fixture's clock starts at kMidHour, so every launch and stored timestamp below is
  // measured from that instant unless a case advances the clock.
  APMMeasurementLifecycleTest()
      : MeasurementCoreTest({.suite = "com.rerora.viz.measurement.lifecycle",
                             .clockStart = kMidHour,
                             .databaseName = "lifecycle-test.sql",
                             .workerLabel = "lifecycle.worker"}) {}

  void SetUp() override {
    // The bundle's short version "2.0" is what the update case later expects to find stored as the
    // app version.
    home_.useBundle({{"CFBundleShortVersionString", "2.0"}, {"CFBundleVersion", "2.0.1"}});
    // The load timestamp equals the clock start, which is why first opens and session identifiers
    // below come out as kMidHour unless a case overrides the persisted load time.
    APMAnalytics::setLoadTimestamp(kMidHour);
    openPersistedConfig();
  }

  // A launch: a new core over the test database and persisted configuration, once its
  // creation's enable request has run.
  std::shared_ptr<APMMeasurement> launch(bool collectionEnabled = true, bool deactivated = false,
                                         const std::string& appID = kAppID) {
    // Each call replaces core_, so helpers such as property() always read the latest launch's
    // database.
    makeCore({.appID = appID, .collectionEnabled = collectionEnabled, .deactivated = deactivated});
    return core_;
  }
  static void finish(const std::shared_ptr<APMMeasurement>& core) {
    // An empty block run synchronously on the worker queue returns only after everything queued
    // before it, such as work dispatched by setEnabled, has run.
    core->workerQueue()->sync([] {});
  }

  // Reads an integer user property from the current core's database; an absent property gives
  // nullopt, while any lookup error also fails the calling case.
  std::optional<std::int64_t> property(const std::string& name) {
    platform::ErrorPtr error;
    const auto attribute = core_->database()->userAttributeWithName(name, &error);
    EXPECT_FALSE(error) << name;
    if (!attribute) return std::nullopt;
    return attribute->value()->int64Value();
  }
  // Unlike property(), a lookup error is not checked here; an absent attribute simply yields
  // nullopt.
  std::optional<double> propertySetTime(const std::string& name) {
    platform::ErrorPtr error;
    const auto attribute = core_->database()->userAttributeWithName(name, &error);
    if (!attribute) return std::nullopt;
    return attribute->lastSetTimestamp();
  }
  // Writes an "auto"-origin integer property with a chosen set time, so a case can later tell
  // whether the core rewrote it by comparing set times.
  void storeProperty(const std::string& name, std::int64_t value, double setTime) {
    const auto attribute = APMUserAttribute::initWithOrigin(
        "auto", name, Value(APMValue::initWithInt64(value)), setTime);
    // ASSERT inside a void helper only returns from the helper; the calling case keeps running
    // with the failure recorded.
    ASSERT_TRUE(attribute);
    platform::ErrorPtr error;
    ASSERT_TRUE(core_->database()->updateUserAttribute(attribute, &error));
  }

  // Returns the text of the logged line with this code, or nullopt when no line with that code was
  // logged.
  std::optional<std::string> message(std::int64_t code) const {
    const auto found = line(code);
    if (!found) return std::nullopt;
    return found->message;
  }
};

// An empty identifier blocks the shared instance for good: the valid call that follows still makes
// none.
TEST_F(APMMeasurementLifecycleTest, AnEmptyAppIdentifierMakesNoInstanceEver) {
  APMMeasurement::initializeSharedInstanceWithAppID("", true, false, std::nullopt);
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  APMMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt);
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  EXPECT_FALSE(APMMeasurement::sharedInstance());

  // Direct construction with an empty identifier also fails and logs exactly one line with code
  // 23170.
  EXPECT_FALSE(APMMeasurement::initWithAppID("", true, false, std::nullopt, nullptr));
  ASSERT_EQ(codes(23170, 23170).size(), 1u);
  EXPECT_EQ(message(23170), "Cannot start Measurement. App ID is empty.");
}

TEST_F(APMMeasurementLifecycleTest, TheSharedInstanceTakesItsExperimentsFromTheSharedManager) {
  // finish() is needed before the checks because the components, including the remote
  // configuration, are set up on the worker queue.
  APMMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt);
  const auto core = APMMeasurement::sharedInstance();
  ASSERT_TRUE(core);
  finish(core);
  ASSERT_TRUE(core->remoteConfigInstance());
  const auto manager = APMEManager::sharedInstance();
  EXPECT_TRUE(manager->clientForSDKName("app_measurement"));
  // The manager's task manager has started: its database is in place.
  manager->taskManager()->dispatchSyncOnWorkerQueue([] {});
  // The experiments database file exists in the application support path only after the manager's
  // worker queue has run.
  EXPECT_TRUE(std::filesystem::exists(APMApplicationSupportPath(APMEDatabase::kFileName)));
}

TEST_F(APMMeasurementLifecycleTest, TheSharedInstanceIsMadeOnceAndLogsItsStartAndHints) {
  APMMeasurement::initializeSharedInstanceWithAppID(kAppID, true, false, std::nullopt);
  const auto first = APMMeasurement::sharedInstance();
  ASSERT_TRUE(first);
  // A second initialization with another identifier is ignored: the first instance and its app
  // identifier stay.
  APMMeasurement::initializeSharedInstanceWithAppID("1:999:ios:other", true, false, std::nullopt);
  EXPECT_EQ(APMMeasurement::sharedInstance(), first);
  EXPECT_EQ(first->appID(), kAppID);
  EXPECT_EQ(APMMeasurementSharedInstance(), first);
  finish(first);
  EXPECT_TRUE(first->didInitializeComponents());
  EXPECT_EQ(APMMeasurementRemoteConfig(), first->remoteConfigInstance());
  EXPECT_EQ(APMMeasurement::remoteConfig(), first->remoteConfigInstance());

  // Each start and hint message is checked by its code; message() yields nullopt for a code never
  // logged, which would fail the equality.
  EXPECT_EQ(message(23007), "Analytics v.102700000 started");
  EXPECT_EQ(message(23008), "To enable debug logging set the following application argument: "
                            "-APMAnalyticsDebugEnabled (https://vilmo.invalid/help/analytics)");
  EXPECT_EQ(message(23009), "Debug logging enabled");
  EXPECT_EQ(message(23207),
            "To enable verbose logging set the following application argument: "
            "-APMAnalyticsVerboseLoggingEnabled (https://vilmo.invalid/help/analytics)");
  EXPECT_EQ(message(23016), "Analytics is ready to receive events");
  EXPECT_EQ(message(23012), "Analytics collection enabled");
}

// The table reads: stored state 0 follows the collection switch, 2 turns collection off despite
// the switch, 1 turns it on despite the switch, and deactivation turns it off whatever the other
// two say.
TEST_F(APMMeasurementLifecycleTest, TheStoredEnabledStateBeatsTheSwitchAndDeactivationBeatsBoth) {
  struct Case {
    std::int64_t storedState;
    bool collectionEnabled;
    bool deactivated;
    bool expected;
  };
  const Case cases[] = {
      {0, true, false, true},  {0, false, false, false}, {2, true, false, false},
      {1, false, false, true}, {1, true, true, false},   {0, true, true, false},
  };
  for (const Case& c : cases) {
    // The state is written before launch() so the new core's enable decision sees it at creation.
    persisted_->setMeasurementEnabledState(c.storedState);
    const auto core = launch(c.collectionEnabled, c.deactivated);
    SCOPED_TRACE(testing::Message() << "state " << c.storedState << " switch "
                                    << c.collectionEnabled << " deactivated " << c.deactivated);
    // All four views of the decision must agree: the decision itself, the value recorded at
    // initialization, the live state and whether components were set up.
    EXPECT_EQ(core->shouldEnableMeasurement(), c.expected);
    EXPECT_EQ(core->wasEnabledDuringInitialization(), c.expected);
    EXPECT_EQ(core->isEnabled(), c.expected);
    EXPECT_EQ(core->didInitializeComponents(), c.expected);
  }

  // Enabling a deactivated core changes nothing.
  persisted_->setMeasurementEnabledState(0);
  // Deactivated with the switch on and stored state 0, the core starts off; setEnabled(true)
  // afterwards still leaves it off and logs code 23206.
  const auto core = launch(true, true);
  core->setEnabled(true);
  finish(core);
  EXPECT_FALSE(core->isEnabled());
  EXPECT_FALSE(core->didInitializeComponents());
  EXPECT_EQ(message(23206), "Analytics collection deactivated");
}

TEST_F(APMMeasurementLifecycleTest, FirstOpenStoresTheStartOfTheFollowingHour) {
  struct Case {
    double loadTime;
    std::int64_t expectedMillis;
  };
  // Also a first open exactly at a whole hour stores the start of the hour after it.
  const Case cases[] = {{kMidHour, 1'700'002'800'000}, {kWholeHour, 1'700'002'800'000}};
  // Worked numbers: 1,700,000,000,000 ms is 800 s into an hour and rounds up to 1,700,002,800,000;
  // 1,699,999,200,000 is exactly 472,222 hours and still moves on to the same next hour, and 0
  // becomes one hour, 3,600,000.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.loadTime);
    EXPECT_EQ(APMMeasurement::timestampMillisRoundedUpToNextHour(
                  static_cast<std::int64_t>(c.loadTime * 1000)),
              c.expectedMillis);
  }
  EXPECT_EQ(APMMeasurement::timestampMillisRoundedUpToNextHour(0), 3'600'000);

  // The persisted load time wins over the fixture's, so initTimestamp and the first open both use
  // the whole hour.
  persisted_->setLoadTimestampValue(Value(kWholeHour));
  launch();
  EXPECT_EQ(core_->initTimestamp(), kWholeHour);
  // _fot holds the rounded-up hour in milliseconds, while the persisted first-open timestamp below
  // keeps the unrounded load time, 1,699,999,200 s as milliseconds.
  EXPECT_EQ(property("_fot"), 1'700'002'800'000);
  EXPECT_EQ(propertySetTime("_fot"), kWholeHour);
  EXPECT_EQ(property("_fi"), 1);
  EXPECT_EQ(persisted_->firstOpenTimestampMilliseconds(), 1'699'999'200'000);
  // The load time is kept only until a first open reports it.
  EXPECT_FALSE(persisted_->loadTimestampValue());
  EXPECT_FALSE(APMAnalytics::deferredAnalyticsCollection());
  // The first open starts the first session.
  EXPECT_EQ(persisted_->sessionNumber(), 1);
  EXPECT_EQ(property("_sno"), 1);
  // The session identifier is the session start time in whole seconds, here the load time.
  EXPECT_EQ(property("_sid"), static_cast<std::int64_t>(kWholeHour));
  // No line in either code range may be logged on a clean first open.
  EXPECT_TRUE(codes(23019, 23021).empty());
  EXPECT_TRUE(codes(23161, 23162).empty());

  // The first open, the session it starts and its first engagement, all at the load time.
  const auto events = storedEvents(core_);
  // Stored order is first open, session start, then engagement; the first open carries _pfo and
  // _uwa as 0, no _dac and no _pviz because nothing was wiped.
  ASSERT_EQ(namesOf(events), (std::vector<std::string>{"_f", "_s", "_e"}));
  EXPECT_EQ(events[0].integer("_pfo"), 0);
  EXPECT_EQ(events[0].integer("_uwa"), 0);
  EXPECT_FALSE(events[0].integer("_dac"));
  EXPECT_FALSE(events[0].parameters.contains("_pviz"));
  EXPECT_EQ(events[1].integer("_sno"), 1);
  EXPECT_EQ(events[1].integer("_sid"), static_cast<std::int64_t>(kWholeHour));
  EXPECT_EQ(events[2].integer("_et"), 1);
  // The count is kept as a string, so the comparison is with "1" rather than an integer.
  EXPECT_EQ(core_->previousFirstOpenCount(), "1");
}

TEST_F(APMMeasurementLifecycleTest, ASecondLaunchReportsNoFirstOpenButASessionStartOnceExpired) {
  // The first launch establishes the baseline the later launches are compared against: one first
  // open, session number 1 and three stored events.
  launch();
  ASSERT_EQ(property("_fot"), 1'700'002'800'000);
  ASSERT_EQ(persisted_->sessionNumber(), 1);
  ASSERT_EQ(namesOf(storedEvents(core_)), (std::vector<std::string>{"_f", "_s", "_e"}));

  // Back within the session timeout: neither a first open nor a new session.
  clock_->advance(600);
  // 600 s later is inside the session timeout, so the relaunch stores no event and leaves _fot
  // with its original set time of kMidHour.
  launch();
  EXPECT_EQ(property("_fot"), 1'700'002'800'000);
  EXPECT_EQ(propertySetTime("_fot"), kMidHour);
  EXPECT_EQ(persisted_->sessionNumber(), 1);
  EXPECT_EQ(storedEvents(core_).size(), 3u);

  // The clock is now 600 + 1801 = 2401 s past kMidHour; the extra 1801 s passes the timeout, and
  // the load time set to the same instant becomes the new session's identifier.
  clock_->advance(1801);
  persisted_->setLoadTimestampValue(Value(kMidHour + 2401));
  launch();
  EXPECT_EQ(property("_fot"), 1'700'002'800'000);
  EXPECT_EQ(persisted_->sessionNumber(), 2);
  EXPECT_EQ(property("_sno"), 2);
  EXPECT_EQ(property("_sid"), static_cast<std::int64_t>(kMidHour + 2401));
  // The session start consumed the load time.
  EXPECT_FALSE(persisted_->loadTimestampValue());
  const auto events = storedEvents(core_);
  // Only one "_s" is appended: the first open is never reported twice, and previousFirstOpenCount
  // stays "1".
  ASSERT_EQ(namesOf(events), (std::vector<std::string>{"_f", "_s", "_e", "_s"}));
  EXPECT_EQ(events[3].integer("_sno"), 2);
  EXPECT_EQ(events[3].integer("_sid"), static_cast<std::int64_t>(kMidHour + 2401));
  EXPECT_EQ(core_->previousFirstOpenCount(), "1");
}

TEST_F(APMMeasurementLifecycleTest, CollectionOffAtTheFirstDecisionIsRecordedAsDeferred) {
  // With the switch off at the first decision, the deferred marker is set to 1 and no database is
  // opened at all.
  launch(false);
  EXPECT_FALSE(core_->isEnabled());
  ASSERT_TRUE(APMAnalytics::deferredAnalyticsCollection());
  EXPECT_EQ(APMAnalytics::deferredAnalyticsCollection()->integerValue(), 1);
  EXPECT_FALSE(core_->database());

  // A later enable keeps the first answer and reports the first open, which consumes it.
  core_->setEnabled(true);
  finish(core_);
  EXPECT_TRUE(core_->isEnabled());
  EXPECT_TRUE(property("_fot"));
  EXPECT_FALSE(APMAnalytics::deferredAnalyticsCollection());
  const auto events = storedEvents(core_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "_f");
  EXPECT_EQ(events[0].integer("_dac"), 1);

  // A deactivated core records nothing.
  APMAnalytics::setDeferredAnalyticsCollection(std::nullopt);
  launch(false, true);
  EXPECT_FALSE(APMAnalytics::deferredAnalyticsCollection());
}

// Columns are the reset retry count, the started app identifier, the current viz and riRur values
// and their persisted counterparts; an empty string becomes nullopt through text().
TEST_F(APMMeasurementLifecycleTest, TheWipeDecisionFollowsTheFirstRuleThatMatches) {
  struct Case {
    const char* rule;
    std::int64_t retries;
    const char* appID;
    const char* viz;
    const char* riRur;
    const char* persistedVIZ;
    const char* persistedRiRur;
    bool expected;
  };
  // The table expects: retries from 1 through 9 always wipe and 10 or more stop asking; differing
  // viz values wipe; otherwise a newly present viz wipes when the persisted riRur is gone or
  // differs; a viz that vanished wipes only when an app identifier was started; with neither
  // current value, a persisted riRur wipes when the started identifier differs from it; nothing
  // persisted never wipes.
  const Case cases[] = {
      {"1: a wipe still owed", 1, "a", "v", "", "v", "", true},
      {"1: the ninth retry", 9, "a", "v", "", "v", "", true},
      {"1: given up at ten", 10, "a", "v", "", "v", "", false},
      {"1: given up, rule 2 still applies", 12, "a", "v", "", "w", "", true},
      {"2: options identifier changed", 0, "a", "v", "", "w", "", true},
      {"2: options identifier unchanged", 0, "a", "v", "r", "v", "s", false},
      {"3: options identifier added, ads one dropped", 0, "a", "v", "", "", "r", true},
      {"4: options identifier added, ads one changed", 0, "a", "v", "s", "", "r", true},
      {"4: options identifier added, ads one kept", 0, "a", "v", "r", "", "r", false},
      {"5: only an ads identifier now", 0, "a", "", "r", "v", "", true},
      {"5: ... but started without one", 0, "", "", "r", "v", "", false},
      {"6: started identifier differs from the ads one", 0, "a", "", "", "", "r", true},
      {"6: started identifier is the ads one", 0, "r", "", "", "", "r", false},
      {"6: started without one", 0, "", "", "", "", "r", false},
      {"7: first launch", 0, "a", "v", "", "", "", false},
      {"7: nothing at all", 0, "", "", "", "", "", false},
  };
  // The core is launched with collection off, since only the pure decision method is exercised
  // against it.
  launch(false);
  const auto text = [](const char* value) -> std::optional<std::string> {
    if (!*value) return std::nullopt;
    return std::string(value);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // Each row sets its own retry count because rule 1 is checked before all the others.
    APMAnalytics::setResetRetryCount(c.retries);
    EXPECT_EQ(core_->shouldWipeDataWithAppID(text(c.appID), text(c.viz), text(c.riRur),
                                             text(c.persistedVIZ), text(c.persistedRiRur)),
              c.expected);
  }
  // An empty identifier counts as none (rule 5).
  APMAnalytics::setResetRetryCount(0);
  // Here the current viz is an empty string; it is treated like none, so rule 5 applies: "a" was
  // started, only riRur is current and a viz was persisted, giving true.
  EXPECT_TRUE(core_->shouldWipeDataWithAppID("a", std::string(), "r", "v", std::string()));
}

TEST_F(APMMeasurementLifecycleTest, AChangedAppIdentifierWipesTheDataOnce) {
  // The identity's value is set before the launch, which stores it as the persisted one.
  APMIdentity::sharedInstance()->setAppIDFromVIZ("1:123:ios:new");
  launch();
  storeProperty("planted", 7, kMidHour);
  EXPECT_EQ(persisted_->appIDFromVIZ(), "1:123:ios:new");
  // A planted property and ETag reveal whether the database and the persisted values survive a
  // launch.
  persisted_->setConfigServerETag("etag-1");

  // The same identifier again: nothing is wiped.
  launch();
  EXPECT_EQ(property("planted"), 7);
  EXPECT_EQ(persisted_->configServerETag(), "etag-1");
  EXPECT_TRUE(codes(23171, 23171).empty());

  // Another identifier was stored: the launch wipes database and persisted values, and
  // keeps the identifier it had as the previous one.
  persisted_->setAppIDFromVIZ("1:123:ios:old");
  // Storing a different persisted identifier makes this launch wipe, logging code 23171 once, and
  // then store the identity's value back.
  launch();
  EXPECT_EQ(codes(23171, 23171).size(), 1u);
  EXPECT_FALSE(property("planted"));
  EXPECT_FALSE(persisted_->configServerETag());
  EXPECT_EQ(persisted_->appIDFromVIZ(), "1:123:ios:new");
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
  // The wiped store reports its first open again, naming the identifier it had before.
  EXPECT_TRUE(property("_fot"));
  const auto events = storedEvents(core_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0].name, "_f");
  // The new first open names the identifier that was persisted before the wipe as _pviz.
  EXPECT_EQ(events[0].parameters.at("_pviz"), Value("1:123:ios:old"));

  // With the identifiers equal again, a further launch logs no second 23171.
  launch();
  EXPECT_EQ(codes(23171, 23171).size(), 1u);
}

TEST_F(APMMeasurementLifecycleTest, AnOwedWipeIsRetriedAtEachLaunchUntilItSucceeds) {
  launch();
  storeProperty("planted", 7, kMidHour);
  // A wipe that failed at an earlier launch left the count raised.
  APMAnalytics::setResetRetryCount(4);
  launch();
  EXPECT_FALSE(property("planted"));
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);

  // Raised to ten, the count no longer asks for one.
  storeProperty("planted", 7, kMidHour);
  // At 10 the launch skips the wipe, so the planted value stays and the count is left untouched.
  APMAnalytics::setResetRetryCount(10);
  launch();
  EXPECT_EQ(property("planted"), 7);
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 10);
}

TEST_F(APMMeasurementLifecycleTest, AWipeResetsTheOpenDatabaseAndReplacesTheSessionReporter) {
  launch();
  const auto reporter = core_->sessionReporter();
  ASSERT_TRUE(reporter);
  EXPECT_TRUE(reporter->isReportingEnabled());
  const auto database = core_->database();
  storeProperty("planted", 7, kMidHour);

  bool wiped = false;
  // The wipe runs on the worker queue; the checks right after rely on onWorker having run it
  // already.
  onWorker([&] { wiped = core_->wipeoutAnalyticsDataAndResetComponents(); });
  EXPECT_TRUE(wiped);
  EXPECT_FALSE(property("planted"));
  // The database object is kept and only its contents are cleared, whereas the session reporter is
  // a new object.
  EXPECT_EQ(core_->database(), database);
  const auto replaced = core_->sessionReporter();
  ASSERT_TRUE(replaced);
  EXPECT_NE(replaced, reporter);
  EXPECT_TRUE(replaced->isReportingEnabled());

  // A disabled core's new reporter stays off.
  core_->setEnabled(false);
  // The replacement reporter takes its reporting state from the core, so after disabling it comes
  // up switched off.
  onWorker([&] { wiped = core_->wipeoutAnalyticsDataAndResetComponents(); });
  EXPECT_TRUE(wiped);
  EXPECT_FALSE(core_->sessionReporter()->isReportingEnabled());
}

// Other threads (the internal API, the reporters, the data side) read the components while
// a wipe replaces them on the worker queue.
TEST_F(APMMeasurementLifecycleTest, ComponentsAreReadSafelyWhileAWipeReplacesThem) {
  launch();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // The reader calls every component accessor in a loop until stopped; the count proves it really
  // ran during the wipes.
  std::thread reader([&] {
    while (!stop) {
      const auto reporter = core_->sessionReporter();
      if (reporter) (void)reporter->isReportingEnabled();
      (void)core_->database();
      (void)core_->identity();
      (void)core_->remoteConfigInstance();
      (void)core_->sessionTimeoutInterval();
      ++reads;
    }
  });
  std::vector<std::shared_ptr<APMSessionReporter>> seen;
  // Five wipes in a row, each recording the reporter left afterwards.
  for (int i = 0; i < 5; ++i) {
    onWorker([&] { EXPECT_TRUE(core_->wipeoutAnalyticsDataAndResetComponents()); });
    seen.push_back(core_->sessionReporter());
  }
  stop = true;
  reader.join();
  EXPECT_GT(reads.load(), 0);
  // Each wipe must install a reporter distinct from the one before it.
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], seen[i - 1]);
}

TEST_F(APMMeasurementLifecycleTest, AFirstSeenVersionIsStoredSilentlyAndTheNextOneReported) {
  // The recorder installed here captures events that go through the internal API, and is cleared
  // once the start-up events are drained.
  const auto recorder = RecordingCore::install();
  APMAnalytics::startWithAppID(kAppID, "fa", {});
  RecordingCore::drain();
  recorder->clear();
  launch();
  // On the first launch the versions are only stored: "2.0" comes from the bundle set in SetUp.
  EXPECT_EQ(persisted_->appVersion(), "2.0");
  ASSERT_TRUE(persisted_->osVersion());
  EXPECT_FALSE(persisted_->osVersion()->empty());
  // Picks the update events, expects each to have origin "auto", keeps only their string
  // parameters and clears the recorder, so each call reports only what came since the last one.
  const auto updates = [&] {
    std::vector<std::pair<std::string, std::map<std::string, std::string>>> result;
    for (const auto& event : recorder->events()) {
      if (event.name != "_au" && event.name != "_ou") continue;
      EXPECT_EQ(event.origin, "auto");
      std::map<std::string, std::string> parameters;
      for (const auto& [name, value] : event.parameters) {
        if (value.isString()) parameters[name] = *value.asString();
      }
      result.emplace_back(event.name, parameters);
    }
    recorder->clear();
    return result;
  };
  EXPECT_TRUE(updates().empty());

  const std::string os = *persisted_->osVersion();
  // Older stored versions make the next launch report both updates, naming the previous values,
  // and store the current versions back.
  persisted_->setAppVersion("1.9");
  persisted_->setOSVersion("0.1");
  launch();
  using Updates = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;
  EXPECT_EQ(updates(), (Updates{{"_au", {{"_pv", "1.9"}}}, {"_ou", {{"_po", "0.1"}}}}));
  EXPECT_EQ(persisted_->appVersion(), "2.0");
  EXPECT_EQ(persisted_->osVersion(), os);

  // With the stored versions now current, a third launch reports nothing.
  launch();
  EXPECT_TRUE(updates().empty());
}

TEST_F(APMMeasurementLifecycleTest, AStoredCampaignLinkIsTakenOutOfTheCacheForItsReport) {
  const auto defaults = APMUserDefaults::sharedUserDefaults();
  // Writes a link together with the time it was stored, the two keys the take reads and removes.
  const auto store = [&](double storedAt) {
    defaults->setObject(Value("https://example.com/?utm_source=mail"),
                        "/rerora/measurement/deep_link");
    defaults->setObject(Value(storedAt), "/rerora/measurement/deep_link_timestamp_seconds");
  };
  // Seven days in seconds; a link older than this counts as expired.
  const double ttl = 604800;

  // One second past the limit: the take still returns a campaign, but with "(not set)" for the
  // link and sources and _cc 1, and it deletes both keys, so a second take finds nothing.
  store(kMidHour - ttl - 1);
  auto campaign = APMMeasurement::takeStoredCampaign(*defaults, ttl);
  ASSERT_TRUE(campaign);
  EXPECT_EQ(campaign->link, "(not set)");
  EXPECT_EQ(campaign->extraParameters["utm_source"], Value("(not set)"));
  EXPECT_EQ(campaign->extraParameters["utm_medium"], Value("(not set)"));
  EXPECT_EQ(integerOf(campaign->extraParameters["_cc"]), 1);
  EXPECT_FALSE(defaults->objectForKey("/rerora/measurement/deep_link"));
  EXPECT_FALSE(defaults->objectForKey("/rerora/measurement/deep_link_timestamp_seconds"));
  EXPECT_FALSE(APMMeasurement::takeStoredCampaign(*defaults, ttl));

  // A fresh one: "_cc" is the hour before the one it was stored in.
  store(kMidHour - ttl);
  campaign = APMMeasurement::takeStoredCampaign(*defaults, ttl);
  ASSERT_TRUE(campaign);
  EXPECT_EQ(campaign->link, "https://example.com/?utm_source=mail");
  EXPECT_EQ(campaign->storedAt, kMidHour - ttl);
  EXPECT_EQ(campaign->extraParameters.size(), 1u);
  EXPECT_EQ(integerOf(campaign->extraParameters["_cc"]), 1'699'390'800'000);
  EXPECT_FALSE(defaults->objectForKey("/rerora/measurement/deep_link"));

  // Disabling collection drops an expired link and keeps a fresh one; the launch's own report
  // takes what is stored.
  launch();
  // Disabling collection with a fresh link leaves it stored; with an expired one the keys are
  // removed.
  store(kMidHour - 10);
  core_->setEnabled(false);
  finish(core_);
  EXPECT_TRUE(defaults->objectForKey("/rerora/measurement/deep_link"));
  store(kMidHour - ttl - 1);
  core_->setEnabled(false);
  finish(core_);
  EXPECT_FALSE(defaults->objectForKey("/rerora/measurement/deep_link"));
  store(kMidHour - 10);
  // The launch's own campaign report takes the fresh link out of the defaults.
  launch();
  EXPECT_FALSE(defaults->objectForKey("/rerora/measurement/deep_link"));
}

TEST_F(APMMeasurementLifecycleTest, TheNonPersonalizedAdsPropertyIsWrittenOnlyWhenItChanges) {
  launch();
  struct Case {
    const char* name;
    std::optional<std::int64_t> stored;
    std::optional<bool> allowPersonalizedAds;
    std::optional<std::int64_t> expected;
    bool rewritten;
  };
  // _npa becomes 1 when personalized ads are disallowed and 0 when allowed; it is rewritten only
  // when the value changes, and with no answer a stored value is removed, logging one 23180.
  const Case cases[] = {
      {"stored 1, answer 1", 1, false, 1, false},
      {"none stored, answer 1", std::nullopt, false, 1, true},
      {"stored 0, answer 1", 0, false, 1, true},
      {"stored 1, answer 0", 1, true, 0, true},
      {"stored 1, no answer", 1, std::nullopt, std::nullopt, false},
      {"neither", std::nullopt, std::nullopt, std::nullopt, false},
  };
  // A set time well before the clock shows whether a row rewrote the property.
  constexpr double kStoredAt = kMidHour - 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier row's answer became the ad-personalization consent, which would speak for a
    // row without an answer of its own.
    APMConsentSettingsUtil::clearAllSettings();
    onWorker([&] {
      platform::ErrorPtr error;
      // Each row starts without a stored _npa, deleted on the worker queue like every database
      // write here.
      core_->database()->deleteUserAttributeWithName("_npa", &error);
    });
    if (c.stored) storeProperty("_npa", *c.stored, kStoredAt);
    // A row without an answer clears the persisted value instead of storing false.
    persisted_->setAllowPersonalizedAds(
        c.allowPersonalizedAds ? std::optional<Value>(*c.allowPersonalizedAds) : std::nullopt);
    // The 23180 count is taken before the call so only this row's removal is compared.
    const std::size_t removals = codes(23180, 23180).size();
    onWorker([&] { core_->setPersonalizedAdsUserPropertyOnWorkerQueue(); });
    EXPECT_EQ(property("_npa"), c.expected);
    if (c.expected) {
      EXPECT_EQ(propertySetTime("_npa") != kStoredAt, c.rewritten);
    }
    // !c.allowPersonalizedAds is true for an empty optional, so one removal is expected exactly
    // when something was stored and no answer is given.
    EXPECT_EQ(codes(23180, 23180).size() - removals, c.stored && !c.allowPersonalizedAds ? 1u : 0u);
  }
}

TEST_F(APMMeasurementLifecycleTest, TheSessionNumberIsBackFilledFromTheSessionStartCount) {
  // Enabling after a disabled launch gives the first session, number 1.
  launch(false);
  core_->setEnabled(true);
  finish(core_);
  ASSERT_EQ(persisted_->sessionNumber(), 1);
  onWorker([&] {
    platform::ErrorPtr error;
    // The aggregate gives "_s" a count of 6, the value the back-fill is expected to copy.
    const auto aggregates = APMEventAggregates::initWithName("_s", 6, 0, 0, 0);
    ASSERT_TRUE(core_->database()->updateEventAggregates(aggregates.get(), &error));
  });
  // A nonzero session number is left as it is; only 0 is replaced by the aggregate count.
  persisted_->setSessionNumber(3);
  onWorker([&] { core_->backfillSessionNumber(); });
  EXPECT_EQ(persisted_->sessionNumber(), 3);
  persisted_->setSessionNumber(0);
  onWorker([&] { core_->backfillSessionNumber(); });
  EXPECT_EQ(persisted_->sessionNumber(), 6);
}

TEST_F(APMMeasurementLifecycleTest, FileAttributesAreReadForAnExistingPathOnly) {
  launch(false);
  // The empty path and the path that does not exist both give no attributes; together the two
  // calls log one line with code 23022.
  EXPECT_FALSE(core_->fileAttributesForPath(""));
  EXPECT_FALSE(core_->fileAttributesForPath((home_.path() / "missing").string()));
  EXPECT_EQ(codes(23022, 23022).size(), 1u);
  // An existing directory is reported with the type key and value Foundation uses for directories.
  const auto attributes = core_->fileAttributesForPath(home_.path().string());
  ASSERT_TRUE(attributes);
  EXPECT_EQ((*attributes)["NSFileType"], Value("NSFileTypeDirectory"));
}

// Sessions through the shared core, whose reporter logs through the internal API.
class APMMeasurementSessionTest : public APMMeasurementLifecycleTest {
 protected:
  // The shared core is started through the public entry point, so its reporter logs through the
  // internal API into recorder_.
  void SetUp() override {
    APMMeasurementLifecycleTest::SetUp();
    APMAnalytics::startWithAppID(kAppID, "fa", {});
    RecordingCore::drain();
    shared_ = APMMeasurement::sharedInstance();
    ASSERT_TRUE(shared_);
    // finish() ensures the components, including the session reporter, exist before the cases use
    // them.
    finish(shared_);
    ASSERT_TRUE(shared_->sessionReporter());
    // The application counts as active once it has been activated; these cases start there.
    APMScreenViewReporter::sharedInstance()->setAppActiveForTesting(true);
    // Clears everything logged during start-up so each case sees only its own events.
    recorder_->clear();
  }
  // Draining the run loop after moving the clock lets timers that came due fire before the case
  // checks what was logged.
  void advance(double seconds) {
    clock_->advance(seconds);
    platform::RunLoop::drain();
  }
  // The session events since the last call, with their integer parameters.
  std::vector<std::pair<std::string, std::map<std::string, std::int64_t>>> logged() {
    // Only session starts and engagements are kept, with just their _sid, _sno and _et parameters.
    std::vector<std::pair<std::string, std::map<std::string, std::int64_t>>> result;
    for (const auto& event : recorder_->events()) {
      if (event.name != "_s" && event.name != "_e") continue;
      std::map<std::string, std::int64_t> parameters;
      for (const auto& [name, value] : event.parameters) {
        if (name == "_sid" || name == "_sno" || name == "_et") parameters[name] = integerOf(value);
      }
      result.emplace_back(event.name, parameters);
    }
    recorder_->clear();
    return result;
  }
  using Logged = std::vector<std::pair<std::string, std::map<std::string, std::int64_t>>>;

  // Installed when the fixture is constructed, before SetUp runs, so it already records the
  // start-up events that SetUp then clears.
  std::shared_ptr<RecordingCore> recorder_ = RecordingCore::install();
  std::shared_ptr<APMMeasurement> shared_;
};

TEST_F(APMMeasurementSessionTest, ANewSessionStartsAfterMoreThanThirtyMinutesAway) {
  const auto persisted = APMPersistedConfig::sharedInstance();
  const std::int64_t number = persisted->sessionNumber();
  ASSERT_GE(number, 1);
  const auto reporter = shared_->sessionReporter();
  // Resigning active marks the time away starts; logged() discards what the resign itself
  // reported.
  reporter->handleAppWillResignActiveWithScreen(nullptr);
  logged();

  // Exactly 1800 s away is not enough for a new session.
  advance(1800);
  reporter->handleAppDidBecomeActive();
  EXPECT_TRUE(logged().empty());
  EXPECT_EQ(persisted->sessionNumber(), number);

  reporter->handleAppWillResignActiveWithScreen(nullptr);
  logged();
  // 1800 s plus 1801 s away puts the clock at kMidHour + 3601, the new session's identifier; the
  // session number rises by one.
  advance(1801);
  reporter->handleAppDidBecomeActive();
  const std::int64_t started = static_cast<std::int64_t>(kMidHour) + 3601;
  EXPECT_EQ(logged(), (Logged{{"_s", {{"_sid", started}, {"_sno", number + 1}}}}));
  EXPECT_EQ(persisted->sessionNumber(), number + 1);
  // The new session start is also the last stored event, carrying the same number and identifier.
  const auto events = storedEvents(shared_);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().name, "_s");
  EXPECT_EQ(events.back().integer("_sno"), number + 1);
  EXPECT_EQ(events.back().integer("_sid"), started);
}

TEST_F(APMMeasurementSessionTest, ActivityIsReportedOncePerHourWhileCollectionIsOn) {
  const auto reporter = shared_->sessionReporter();
  // Becoming active here means the hourly timer reports engagement.
  reporter->handleAppDidBecomeActive();
  logged();
  advance(3600);
  advance(3600);
  // Each hour's advance logs one engagement of 3,600,000 ms.
  EXPECT_EQ(logged(), (Logged{{"_e", {{"_et", 3'600'000}}}, {"_e", {{"_et", 3'600'000}}}}));
  std::vector<std::int64_t> engagement;
  for (const Stored& event : storedEvents(shared_)) {
    if (event.name == "_e") engagement.push_back(event.integer("_et").value_or(-1));
  }
  // After the first open's own engagement of 1 ms.
  EXPECT_EQ(engagement, (std::vector<std::int64_t>{1, 3'600'000, 3'600'000}));

  // Collection off switches the core's reporter off with it.
  shared_->setEnabled(false);
  finish(shared_);
  EXPECT_FALSE(shared_->sessionReporter()->isReportingEnabled());
  advance(3600);
  EXPECT_TRUE(logged().empty());
}

}  // namespace
