// The internal API in a process of its own per case: the start is once per process and the
// operation queue holds everything logged before it.
#include "analytics/engine/front/APMAnalytics.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/audiences/purchases/APMInAppPurchaseTransactionReporter.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/reporters/APMScreenViewReporter.h"
#include "analytics/engine/tests/recording_core.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "foundation/DAVOdazaradoConfiguration.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIVAzudezu.h"
#include "platform/notification_center.h"
#include "platform/store_kit.h"
#include "tests/support/allocation_count.h"
#include "tests/support/der_builder.h"
#include "tests/support/main_queue.h"
#include "tests/support/scripted_store.h"
#include "tests/support/temp_home.h"

namespace {

using analytics_test::integerOf;
using analytics_test::RecordingCore;
using analytics_test::ScopedMonitor;

// The app ID every start uses, unless a case passes its own.
constexpr const char* kConfiguredAppID = "1:123:ios:abc";

// TemporaryHomeTest provides home_, where the purchase case writes its receipt.
class APMAnalyticsTest : public testing_support::TemporaryHomeTest {
 protected:
  // Starts with origin "fa" and, by default, no options.
  static void start(const platform::Dictionary& options = {}) {
    APMAnalytics::startWithAppID(kConfiguredAppID, "fa", options);
  }
  // Drains the core first, so lines logged by queued work are present before filtering.
  std::vector<std::int64_t> codes() const {
    RecordingCore::drain();
    std::vector<std::int64_t> codes;
    for (const auto& line : monitor_->lines()) {
      // Only the internal API's own lines; the data side's checks log theirs too.
      if (line.messageCode >= 25000 && line.messageCode <= 25055) codes.push_back(line.messageCode);
    }
    return codes;
  }

  // Members are built in declaration order: the recording core is installed before the monitor is
  // made, and destroyed after it.
  std::shared_ptr<RecordingCore> core_ = RecordingCore::install();
  ScopedMonitor monitor_;
};

TEST_F(APMAnalyticsTest, EventsLoggedBeforeStartArriveAfterItInOrderWithTheirCallTimes) {
  // A manual clock makes timestamps exact: event i is logged at 1,700,000,000 + i.
  testing_support::ManualClockScope clock;
  for (int i = 0; i < 10; ++i) {
    // The parameter n = i lets the order of arrival be checked.
    APMAnalytics::logEventWithOrigin("app", "event_" + std::to_string(i), {{"n", i}});
    clock.advance(1);
  }
  // Nothing moves before start: there is no core to take the events.
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  EXPECT_TRUE(core_->events().empty());

  // Events read right after start must already hold all ten queued ones.
  start();
  const auto events = core_->events();
  ASSERT_EQ(events.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(events[i].name, "event_" + std::to_string(i));
    EXPECT_EQ(events[i].origin, "app");
    EXPECT_TRUE(events[i].isPublicEvent);
    // The timestamp is the time of the call, not of start: event 3 carries 1,700,000,003 although
    // start ran at 1,700,000,010.
    EXPECT_EQ(events[i].timestamp, 1'700'000'000.0 + i);
    EXPECT_EQ(events[i].parameters["n"], platform::Value(i));
    EXPECT_TRUE(events[i].enabled);
  }
}

TEST_F(APMAnalyticsTest, ConcurrentProducersKeepTheirOwnOrderAndTimestampsNeverGoBack) {
  start();
  constexpr int kProducers = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each producer logs under its own name, so order can be checked per producer.
    producers.emplace_back([p] {
      for (int n = 0; n < kEach; ++n) {
        APMAnalytics::logEventWithOrigin("app", "producer_" + std::to_string(p), {{"n", n}});
      }
    });
  }
  for (auto& producer : producers) producer.join();

  const auto events = core_->events();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kProducers * kEach));
  // next[name] starts at 0 through the map default, and each event must carry the next number for
  // its name.
  std::map<std::string, std::int64_t> next;
  double previous = 0;
  for (const auto& event : events) {
    EXPECT_EQ(event.parameters["n"].integerValue(), next[event.name]++) << event.name;
    // Checked across all producers together, not per producer.
    EXPECT_GE(event.timestamp, previous);
    previous = event.timestamp;
  }
}

TEST_F(APMAnalyticsTest, AnEventCostsItsCallerOneAllocationAndKeepsItsPlaceAmongBlocks) {
  testing_support::ManualClockScope clock;
  VEVEza::configureWithOptions(ZIVAzudezu::initWithReroraAppID(kConfiguredAppID, "123"));
  // A block that shows where it ran among the events, as an event the core is handed there.
  const auto mark = [](const std::string& name) {
    // The block runs on the operation queue and logs straight to the core, so its event marks
    // where the block ran.
    APMAnalytics::queueOperationWithBlock([name] {
      APMMeasurement::sharedInstance()->logEventWithOrigin("app", true, name, {}, 0, true, false,
                                                           false, nullptr, {});
    });
  };
  const platform::Dictionary parameters{{"screen", "rename"}, {"count", 3}};

  // The user data holds what comes after it in the operation queue for half a second.
  APMAnalytics::setUserData({{"email_address", "a@b.c"}});
  DAVOdazarado::logEventWithName("held_1", parameters);
  DAVOdazarado::logEventWithName("held_2", parameters);
  mark("block_1");
  DAVOdazarado::logEventWithName("held_3", parameters);
  // Syncing both the operation queue and the core's worker queue shows that nothing got through
  // while the hold was on.
  APMAnalytics::queue()->sync([] {});
  APMMeasurement::sharedInstance()->workerQueue()->sync([] {});
  EXPECT_EQ(core_->eventCountSoFar(), 0u);
  // Half a second on the manual clock lifts the hold; the events arrive in call order, with
  // block_1 between held_2 and held_3.
  clock.advance(0.5);
  EXPECT_EQ(core_->names(), (std::vector<std::string>{"held_1", "held_2", "block_1", "held_3"}));
  EXPECT_EQ(core_->userData().size(), 1u);

  // With nothing held an event passes the operation queue by. What the first ones make once
  // (the queues' lines, their workers) is not counted. Names and texts too long for a string
  // to hold inline cost no copy of their own either.
  const platform::Dictionary usage{{"device_id", "8F0C1D2E-0000-4000-8000-000000000001"},
                                   {"os_version", "Debian GNU/Linux 12 (bookworm)"},
                                   {"rename_preview_apply_file_cnt", 3}};
  const std::string name = "rename_preview_apply";
  // Twenty warm-up calls take the one-time costs before anything is counted.
  for (int i = 0; i < 20; ++i) DAVOdazarado::logEventWithName(name, usage);
  RecordingCore::drain();
  std::vector<std::uint64_t> counts(30);
  for (std::uint64_t& count : counts) {
    {
      // Counts allocations made on this thread while the scope is open.
      testing_support::ThreadAllocationCount allocations;
      DAVOdazarado::logEventWithName(name, usage);
      count = allocations.count();
    }
    // As the application's events do, each finds the queues idle.
    RecordingCore::drain();
  }
  // Each of the 30 measured calls may cost at most one allocation.
  EXPECT_THAT(counts, testing::Each(testing::Le(1u)));
  mark("block_2");
  DAVOdazarado::logEventWithName("last", parameters);

  const auto events = core_->events();
  // 4 held events + 20 warm-up + 30 counted + block_2 + last = 56.
  ASSERT_EQ(events.size(), 4u + 20 + counts.size() + 2);
  for (std::size_t i = 4; i < 4 + 20 + counts.size(); ++i) {
    EXPECT_EQ(events[i].name, name);
    EXPECT_EQ(events[i].parameters, usage);
    // The clock stays at the half second, so every one of these events carries 1,700,000,000.5.
    EXPECT_EQ(events[i].timestamp, 1'700'000'000.5);
  }
  // block_2 and last keep their call order after the counted events.
  EXPECT_EQ(events[events.size() - 2].name, "block_2");
  EXPECT_EQ(events.back().name, "last");
}

TEST_F(APMAnalyticsTest, ScreenViewsGoToTheReporterAndNeverToTheCore) {
  start();
  APMAnalytics::logEventWithOrigin("app", "screen_view", {{"screen_name", "rename"}});
  // Both forms of the call are checked: the one without a flag and the one passing false.
  APMAnalytics::logEventWithOrigin("app", false, "screen_view", {});
  APMAnalytics::logEventWithOrigin("app", "after", {});
  // The reporter's own queue hands on its screen views in its own time.
  APMScreenViewReporter::sharedInstance()->getScreenName(nullptr, nullptr);
  auto names = core_->names();
  std::sort(names.begin(), names.end());
  // Each screen_view reaches the core only as _vs; none arrives under its own name.
  EXPECT_EQ(names, (std::vector<std::string>{"_vs", "_vs", "after"}));
}

TEST_F(APMAnalyticsTest, ASecondStartCreatesNothingMore) {
  int willStart = 0;
  // Counts how many times kWillStartNotification is posted.
  const auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      APMAnalytics::kWillStartNotification, nullptr, nullptr,
      [&](const platform::Notification&) { ++willStart; });
  start();
  RecordingCore::drain();
  const auto core = APMMeasurement::sharedInstance();
  ASSERT_TRUE(core);
  // A second start, even with another app ID, is ignored.
  APMAnalytics::startWithAppID("1:999:ios:def", "fa", {});
  RecordingCore::drain();
  EXPECT_EQ(APMMeasurement::sharedInstance(), core);
  // The core is the same object, and the notification came once.
  EXPECT_EQ(willStart, 1);
  platform::NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(APMAnalyticsTest, OtherOriginsAreRefusedWhileThePublicFrontExists) {
  RecordingCore::drain();  // the recorder registered the front
  // Origin "am" is refused with 25026, and no core is created.
  APMAnalytics::startWithAppID(kConfiguredAppID, "am", {});
  RecordingCore::drain();
  EXPECT_FALSE(APMMeasurement::hasSharedInstance());
  EXPECT_EQ(codes(), std::vector<std::int64_t>{25026});
}

TEST_F(APMAnalyticsTest, DeactivationWinsOverEveryEnablingRequest) {
  // Enabling and deactivation are both requested; deactivation wins.
  start({{APMAnalytics::kOptionCollectionEnabled, true},
         {APMAnalytics::kOptionCollectionDeactivated, true},
         {APMAnalytics::kOptionLogTag, "tag"}});
  EXPECT_FALSE(APMAnalytics::analyticsEnabled());
  APMAnalytics::setAnalyticsEnabled(true, true);
  EXPECT_FALSE(APMAnalytics::analyticsEnabled());
  // The persisted state still records each request, 1 after enabling and 2 after disabling, while
  // analyticsEnabled stays false.
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 1);
  APMAnalytics::logEventWithOrigin("app", "while_off", {});
  const auto events = core_->events();
  ASSERT_EQ(events.size(), 1u);
  // The event still reaches the core, marked as not enabled.
  EXPECT_FALSE(events[0].enabled);

  APMAnalytics::setAnalyticsEnabled(false, true);
  EXPECT_FALSE(APMAnalytics::analyticsEnabled());
  EXPECT_EQ(APMPersistedConfig::sharedInstance()->measurementEnabledState(), 2);
}

TEST_F(APMAnalyticsTest, ConfigurationNotificationsSwitchCollection) {
  // The configuration object is handed over wrapped in APMAnalyticsConfigurationValue; its
  // notifications are the ones listened to.
  auto configuration = std::make_shared<DAVOdazaradoConfiguration>();
  start({{APMAnalytics::kOptionConfiguration,
          platform::Value(std::make_shared<APMAnalyticsConfigurationValue>(configuration))}});
  EXPECT_TRUE(APMAnalytics::analyticsEnabled());
  // Disabling through this object turns collection off at once.
  configuration->setAnalyticsCollectionEnabled(false, false);
  EXPECT_FALSE(APMAnalytics::analyticsEnabled());
  // Another sender is not listened to; a value that is not a number is refused.
  DAVOdazaradoConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(true, false);
  EXPECT_FALSE(APMAnalytics::analyticsEnabled());
  configuration->postNotificationName(DAVOdazaradoConfiguration::kSetEnabledNotification,
                                      platform::Value("yes"));
  EXPECT_FALSE(APMAnalytics::analyticsEnabled());
  // Options without a log tag, the first app ID this home has seen, the refused value.
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{25030, 25020, 25000}));
}

TEST_F(APMAnalyticsTest, RefusedNamesBecomeErrorEventsAndAreNotLogged) {
  start();
  // Each case gives a name, the error code expected in _err, and the text expected in _ev.
  struct Case {
    std::optional<std::string> name;
    std::int64_t code;
    std::string reported;
  } const cases[] = {
      {"first_open", 13, "first_open"},
      {"ziruzada_thing", 13, "ziruzada_thing"},
      {"rerora_x", 13, "rerora_x"},
      {"da_x", 13, "da_x"},
      {"1starts_with_digit", 2, "1starts_with_digit"},
      {"has space", 2, "has space"},
      {std::nullopt, 2, "(nil)"},
  };
  // A valid name logged in between changes nothing for a refused one logged again.
  for (const Case& c : cases) {
    core_->clear();
    // A missing name goes down the same path and is reported as "(nil)".
    APMAnalytics::logEventWithOrigin("app", c.name, {});
    APMAnalytics::logEventWithOrigin("app", "valid", {});
    APMAnalytics::logEventWithOrigin("app", c.name, {});
    const auto events = core_->events();
    ASSERT_EQ(events.size(), 3u) << c.reported;
    EXPECT_EQ(events[1].name, "valid");
    // Both refused calls become auto-origin, non-public _err events; the valid event between them
    // is unaffected.
    for (const auto& event : {events[0], events[2]}) {
      EXPECT_EQ(event.name, "_err");
      EXPECT_EQ(event.origin, "auto");
      EXPECT_FALSE(event.isPublicEvent);
      // The code is read from _err, and the refused name from _ev through APMValueOf.
      EXPECT_EQ(integerOf(event.parameters["_err"]), c.code) << c.reported;
      const auto reported = APMValueOf(event.parameters["_ev"]);
      ASSERT_TRUE(reported) << c.reported;
      EXPECT_EQ(reported->stringValue(), c.reported);
    }
  }
}

TEST_F(APMAnalyticsTest, SessionIDBeforeStartAnswersLaterWithUninitialized) {
  // A promise lets the answer be awaited whatever thread it comes on.
  std::promise<std::pair<std::int64_t, platform::ErrorPtr>> answered;
  // An answer given within the call would come on the calling thread; an answer on another
  // thread may still come before the call has returned, so the thread is what is compared.
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> answeredOnCaller{false};
  APMAnalytics::sessionIDWithCompletion([&](std::int64_t sessionID, platform::ErrorPtr error) {
    answeredOnCaller = std::this_thread::get_id() == caller;
    answered.set_value({sessionID, error});
  });
  auto future = answered.get_future();
  // Waits at most ten seconds for the answer.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [sessionID, error] = future.get();
  EXPECT_FALSE(answeredOnCaller);
  // Before start the answer is session 0 with error 13 in kAPMErrorDomain.
  EXPECT_EQ(sessionID, 0);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), kAPMErrorDomain);
  EXPECT_EQ(error->code(), 13);
  EXPECT_EQ(error->localizedDescription(), "Analytics uninitialized");

  // A null completion is not called; it is logged as 25050.
  APMAnalytics::sessionIDWithCompletion(nullptr);
  EXPECT_EQ(codes(), std::vector<std::int64_t>{25050});
}

TEST_F(APMAnalyticsTest, UserIDSetsRefusesAndRemovesWithItsSetTime) {
  start();
  // A string is set, the integer 12 is refused with 25004, and nullopt removes the value.
  APMAnalytics::setUserID(platform::Value("someone"));
  APMAnalytics::setUserID(platform::Value(12));
  APMAnalytics::setUserID(std::nullopt);
  const auto attributes = core_->userAttributes();
  ASSERT_EQ(attributes.size(), 3u);
  EXPECT_EQ(attributes[0].name, "_id");
  EXPECT_EQ(attributes[0].value, platform::Value("someone"));
  EXPECT_EQ(attributes[0].origin, "app");
  EXPECT_EQ(attributes[1].name, "_id");
  // Only the removal reaches the core after the refused call: an _id with no value, then an _lair
  // with no value.
  EXPECT_FALSE(attributes[1].value);
  EXPECT_EQ(attributes[2].name, "_lair");
  EXPECT_FALSE(attributes[2].value);
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{25020, 25004}));
}

TEST_F(APMAnalyticsTest, ThePersonalizedAdsSwitchIsStoredAndBecomesTheNonPersonalizedProperty) {
  start();
  // "NO" becomes _npa 1, "YES" becomes _npa 0, and nullopt removes _npa, each with origin auto.
  APMAnalytics::setUserPropertyString(platform::Value("NO"), "allow_personalized_ads");
  APMAnalytics::setUserPropertyString(platform::Value("YES"), "allow_personalized_ads");
  APMAnalytics::setUserPropertyString(std::nullopt, "allow_personalized_ads");
  const auto attributes = core_->userAttributes();
  ASSERT_EQ(attributes.size(), 3u);
  for (const auto& attribute : attributes) {
    EXPECT_EQ(attribute.name, "_npa");
    EXPECT_EQ(attribute.origin, "auto");
  }
  EXPECT_EQ(attributes[0].value, platform::Value(1));
  EXPECT_EQ(attributes[1].value, platform::Value(0));
  EXPECT_FALSE(attributes[2].value);
  // The stored switch reads false at the end.
  EXPECT_FALSE(APMPersistedConfig::sharedInstance()->allowPersonalizedAds());
}

TEST_F(APMAnalyticsTest, InvalidConsentValuesAreDroppedOneByOneAndAnEmptyResultIsDiscarded) {
  // The only key has an invalid value, so dropping it empties the settings and the whole call is
  // discarded: two codes, and nothing persisted.
  APMAnalytics::setConsent({{"analytics_storage", "unknown"}});
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{25042, 25041}));
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), APMConsentSettingsUtil::kSourceNone);
  EXPECT_FALSE(APMAnalytics::consentSettings1P());
}

TEST_F(APMAnalyticsTest, FrameworkConsentPersistsAsItsOwnLayerAndLoadsBackCapped) {
  // Passing a layer name stores into the TCF layer, which records source 5.
  APMAnalytics::sharedInstance()->setConsent({{"ad_storage", "denied"}}, "consent_settings_tcf");
  EXPECT_EQ(APMAnalytics::persistedConsentSource(), 5);
  const auto stored = APMAnalytics::consentSettingsTCF();
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["ad_storage"], platform::Value("denied"));

  // A lower-priority layer does not overwrite it.
  APMAnalytics::setConsent({{"ad_storage", "granted"}});
  // The lower layer is refused with 25043.
  EXPECT_EQ(codes(), std::vector<std::int64_t>{25043});

  // Clears the settings in memory, then loads them back from storage: source 5 and ad storage
  // denied again.
  APMConsentSettingsUtil::clearAllSettings();
  APMAnalytics::loadPersistedConsentSettings();
  EXPECT_EQ(APMConsentSettingsUtil::consentSource(), 5);
  EXPECT_TRUE(APMConsentSettingsUtil::isAdStorageDenied());
}

TEST_F(APMAnalyticsTest, LoadingStoredConsentTakesTheFirstLayerAndCapsItsSource) {
  const platform::Dictionary denied{{"ad_storage", "denied"}};
  struct Case {
    platform::Value source;
    const char* layer;
    platform::Value settings;
    std::int64_t loadedSource;
    bool denied;
  } const cases[] = {
      {30, "consent_settings_3p", denied, 20, true},
      {50, "consent_settings", denied, 40, true},
      {3, "consent_settings_tcf", denied, 3, true},
      {50, "consent_settings_3p", denied, 20, true},
      // Damaged values: a source that is no number means none; a layer that is no
      // dictionary is skipped.
      {"thirty", "consent_settings_3p", denied, 100, false},
      {30, "consent_settings_tcf", "denied", 30, false},
      {30, "consent_settings", platform::Array{1, 2}, 30, false},
  };
  // The table shows the caps: source 30 or 50 from the 3p layer loads as 20, 50 from
  // consent_settings as 40, 3 from the TCF layer stays 3, and a source that is not a number loads
  // as 100.
  const auto defaults = APMAnalytics::userDefaults();
  for (const Case& c : cases) {
    // Each case starts from cleared consent, so layers from earlier cases do not linger.
    APMAnalytics::clearConsent();
    defaults->setObject(c.source, "consent_source");
    defaults->setObject(c.settings, c.layer);
    APMAnalytics::loadPersistedConsentSettings();
    EXPECT_EQ(APMConsentSettingsUtil::consentSource(), c.loadedSource) << c.layer;
    EXPECT_EQ(APMConsentSettingsUtil::isAdStorageDenied(), c.denied) << c.layer;
  }
}

TEST_F(APMAnalyticsTest, ListenersHearEventsUntilRemovedAndBadRemovalsAreLogged) {
  // Removing nullopt or an unknown token and adding a null listener are each logged; their codes
  // head the list checked at the end.
  APMAnalytics::removeLogEventListener(std::nullopt);
  APMAnalytics::removeLogEventListener(42);  // none was ever added
  EXPECT_FALSE(APMAnalytics::addLogEventListener(nullptr));
  start();
  std::atomic<int> heard{0};
  // Only what this test notifies is counted: the started core's own first open and session
  // start reach the listeners as well.
  const auto token = APMAnalytics::addLogEventListener([&](const auto& event) {
    // Only null events are counted, as the comment above explains.
    if (!event) ++heard;
  });
  ASSERT_TRUE(token);
  APMAnalytics::notifyEventListeners(nullptr);
  RecordingCore::drain();
  EXPECT_EQ(heard, 1);
  APMAnalytics::removeLogEventListener(token);
  // The repeated removal finds no listener and is logged again.
  APMAnalytics::removeLogEventListener(token);
  APMAnalytics::notifyEventListeners(nullptr);
  RecordingCore::drain();
  EXPECT_EQ(heard, 1);
  // In order: the two bad removals, the null add, and then the codes logged after start.
  EXPECT_EQ(codes(), (std::vector<std::int64_t>{25013, 25012, 25020, 25014, 25015}));
}

TEST_F(APMAnalyticsTest, ResetChoosesANewInstanceIDThatTheCoreTakes) {
  start();
  const double before = APMAnalytics::loadTimestamp();
  APMAnalytics::resetAnalyticsData();
  // A reset asks for a new first open.
  EXPECT_TRUE(APMAnalytics::needFirstOpenAfterReset());
  RecordingCore::drain();
  // The core took the identifier: the retry count and the pending identifier are gone.
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
  EXPECT_FALSE(APMAnalytics::appInstanceIDAfterReset());
  EXPECT_GE(APMAnalytics::loadTimestamp(), before);
}

TEST_F(APMAnalyticsTest, ResetBeforeStartKeepsItsPendingState) {
  // Before start there is no core to take the identifier: each reset adds a retry, and the pending
  // identifier stays.
  APMAnalytics::resetAnalyticsData();
  APMAnalytics::resetAnalyticsData();
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 2);
  const auto pending = APMAnalytics::appInstanceIDAfterReset();
  ASSERT_TRUE(pending);
  // Until the core takes it, appInstanceID answers with the pending identifier.
  EXPECT_EQ(APMAnalytics::appInstanceID(), pending);
  // Damaged stored values read as absent.
  APMAnalytics::userDefaults()->setObject(platform::Value("two"), "reset_retry_count");
  APMAnalytics::userDefaults()->setObject(platform::Value(7), "app_instance_id_after_reset");
  EXPECT_EQ(APMAnalytics::resetRetryCount(), 0);
  EXPECT_FALSE(APMAnalytics::appInstanceIDAfterReset());
}

// A purchase delivered twice by the store (as it does after a relaunch until the app finishes
// it) is reported once.
TEST_F(APMAnalyticsTest, APurchaseDeliveredTwiceIsReportedOnce) {
  testing_support::ScriptedStoreScope store;
  // The scripted store answers one product request: coins at 0.99 USD.
  store.store().enqueueResponse({testing_support::makeProduct("coins", "0.99", "USD", "Coins")});
  testing_support::der::InAppRecord record;
  record.productID = "coins";
  record.transactionID = "1000000001";
  record.originalTransactionID = "1000000001";
  record.purchaseType = 1;
  // A receipt with one in-app record matching the transaction is written under the home and set as
  // the app's receipt URL.
  const auto receipt = testing_support::der::receipt({record});
  const auto path = home_.path() / "receipt";
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(receipt.data()),
             static_cast<std::streamsize>(receipt.size()));
  platform::setAppStoreReceiptURL(path.string());

  platform::PaymentTransaction::Description description;
  description.state = platform::PaymentTransactionState::Purchased;
  description.payment = {"coins", 1};
  description.transactionIdentifier = "1000000001";
  const auto transaction = std::make_shared<platform::PaymentTransaction>(description);
  const auto purchases = [&] {
    std::vector<RecordingCore::Event> found;
    for (const auto& event : core_->events()) {
      if (event.name == "_iap") found.push_back(event);
    }
    return found;
  };

  start();
  platform::PaymentQueue::defaultQueue()->deliverTransactions({transaction});
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return purchases().size() == 1; }));
  EXPECT_EQ(purchases()[0].origin, "auto");
  // 0.99 is reported as 990,000, the price times 1,000,000.
  EXPECT_EQ(purchases()[0].parameters["value"], platform::Value(990'000));

  platform::PaymentQueue::defaultQueue()->deliverTransactions({transaction});
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return monitor_->logged(23141); }));
  APMInAppPurchaseTransactionReporter::sharedInstance()->reportingQueue()->sync([] {});
  EXPECT_EQ(purchases().size(), 1u);
  // Clears the receipt URL set above.
  platform::setAppStoreReceiptURL(std::nullopt);
}

TEST_F(APMAnalyticsTest, PurchasesAreIgnoredWhileCollectionIsOff) {
  testing_support::ScriptedStoreScope store;
  // Collection is off from the start.
  start({{APMAnalytics::kOptionCollectionEnabled, false}});
  platform::PaymentTransaction::Description description;
  description.state = platform::PaymentTransactionState::Purchased;
  description.payment = {"coins", 1};
  description.transactionIdentifier = "1000000001";
  platform::PaymentQueue::defaultQueue()->deliverTransactions(
      {std::make_shared<platform::PaymentTransaction>(description)});
  RecordingCore::drain();
  APMInAppPurchaseTransactionReporter::sharedInstance()->reportingQueue()->sync([] {});
  EXPECT_TRUE(store.store().requests().empty());
  EXPECT_FALSE(monitor_->logged(23139));
}

}  // namespace
