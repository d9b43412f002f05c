// Campaign links and the deferred deep link, one process per case: what an opened link turns
// into, the attribution cache, and the deferred request against a loopback ad service with its
// retry count. Each "launch" is a core of its own over the same persisted configuration.
#include "analytics/engine/core/APMMeasurement.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/tests/identity_test_support.h"
#include "analytics/data/tests/remote_config_test_support.h"
#include "analytics/engine/attribution/APMAttributionCache.h"
#include "analytics/engine/tests/measurement_core_test.h"
#include "analytics/engine/tests/recording_core.h"
#include "analytics/engine/tests/stored_events.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/object_runtime.h"
#include "platform/process_info.h"
#include "tests/support/fake_ad_services.h"
#include "tests/support/fake_analytics_service.h"
#include "tests/support/main_queue.h"

// A namespace of the file's own: its test programs compile several files as one.
namespace deep_links_test {
namespace {

using analytics_test::Stored;
using platform::Value;
using testing_support::FakeAdServices;
using Answer = FakeAdServices::Answer;
using Parameters = std::map<std::string, Value>;

// The app ID used for the identity, for each core made by launch(), and for every configuration
// the fake analytics service encodes.
constexpr const char* kAppID = "1:123:ios:abc";
// The bundle info key that useBundle sets to true to switch the deferred request on; bundles
// without it are the cases in which no start-up asks on its own.
constexpr const char* kDeferredKey = "RERORA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED";
// 2023-11-14 22:13:20 UTC: 13 minutes and 20 seconds into an hour.
constexpr double kStart = 1'700'000'000;
// The age limit in seconds given to APMIsDeepLinkExpired; the clock is moved past it to make a
// cached launch link stale.
constexpr double kTTL = 604800;
// The advertising identifier the component returns in cases that set one; the deferred request
// sends it unchanged as "rdid".
constexpr const char* kIdentifier = "5D2C1A4B-0000-4000-8000-00000000ABCD";

// Each case runs in a process of its own, so settings made before the first launch hold for the
// whole case, and several launches in one case share the persisted configuration.
class APMMeasurementDeepLinksTest : public analytics_test::MeasurementCoreTest {
 protected:
  // The fixture's clock starts at kStart, so the cached-link timestamps and the previous-hour
  // values below follow from that value.
  APMMeasurementDeepLinksTest()
      : MeasurementCoreTest(
            {.suite = "com.rerora.viz.measurement.deeplinks", .clockStart = kStart}) {}

  // Runs before every case: it points both service hosts at the loopback fakes, routes identity
  // lookups to component_, and opens the persisted configuration that every later launch reads.
  void SetUp() override {
    // Taken from the environment, so the core reaches the fake ad service and the fake analytics
    // service rather than real hosts.
    setEnvironment(ZIRServiceHosts::kAdServicesHostEnvironment, service_.baseURL());
    setEnvironment(ZIRServiceHosts::kAnalyticsServiceHostEnvironment, analytics_.baseURL());
    // The registered class method returns the shared component_, so any later change a case makes
    // to it, such as a new identifier or status, is what the identity sees on its next look.
    platform::ObjectRuntime::registerClass(kAPMPlatformIdentitySupportClassName)
        .addClassMethod<APMIdentitySupportSharedInstance>(
            kAPMIdentitySupportSharedInstanceSelector,
            std::function<APMIdentitySupportSharedInstance>([c = component_] { return c; }));
    // No advertising identifier, tracking not authorized: the state of this platform.
    component_->setStatus(true, true, 2);
    // With no identifier here, a case that needs one must set it before useBundle, which waits for
    // the identity to report that same value.
    component_->setResettableDeviceID(std::nullopt);
    // Opened before any launch, so persisted_ is ready for the helpers that read the retrieval
    // mark and the retry count.
    openPersistedConfig();
  }

  // The bundle is read once per process, so each case chooses before its first launch whether
  // the deferred request is switched on and what the bundle is called.
  void useBundle(bool deferredEnabled, const std::string& bundleID = "com.example.vilmo") {
    // The bundle ID set here reaches the deferred request unchanged as its "bundleid" query item.
    platform::Dictionary info{{"CFBundleIdentifier", bundleID}};
    if (deferredEnabled) info.set(kDeferredKey, Value(true));
    home_.useBundle(info);
    // A reader waits only briefly for the component's identifier; the identity is to see the
    // one the case set from its first look.
    const auto support = APMDefaultIdentitySupport::sharedInstance();
    // The value the case set on the component; the pump below fails the case if the identity does
    // not report it within its wait.
    const auto expected = component_->resettableDeviceID();
    ASSERT_TRUE(testing_support::pumpMainQueueUntil(
        [&] { return support->resettableDeviceID() == expected; }));
    // Set after the identity has settled, so each later launch finds both the identifier and the
    // app ID in place.
    APMIdentity::sharedInstance()->setAppIDFromVIZ(kAppID);
  }
  // Each launch has a network client of its own.
  void launch() {
    // Wrapping the helpers stops launch at the first fatal failure, so a core is never made
    // without its network client.
    ASSERT_NO_FATAL_FAILURE(makeNetwork());
    ASSERT_NO_FATAL_FAILURE(makeCore({.appID = kAppID, .network = true}));
    ASSERT_TRUE(core_->database());
  }
  // The service answers each later configuration request with the next of these, in order.
  void scriptConfigurations(const std::vector<std::shared_ptr<APMPBMeasurementConfig>>& configs) {
    // Waits for any request in flight first, so the scripted answers are used by the fetches that
    // follow, one per fetch and in the given order.
    awaitNoRequestPending();
    for (const auto& config : configs) {
      analytics_.scriptConfig({200, testing_support::FakeAnalyticsService::encodeConfig(*config)});
    }
  }
  // Fetches the next scripted configuration and waits until it is handled.
  void fetchNextConfiguration() {
    awaitNoRequestPending();
    fetchConfiguration(analytics_);
  }

  // Waits until the deferred request of a launch is answered and handled (the stored
  // retrieval mark or retry count changes). Without a stored configuration the request waits
  // for the configuration fetch, which is made here.
  void awaitDeferredAnswer(std::size_t requests) {
    // A snapshot of the mark and the count; the answer counts as handled once either of them
    // differs from this pair.
    const auto before = std::pair(retrievalComplete(), persisted_->deferredDeepLinkRetryCount());
    // A launch with a stored configuration sends the request on its own; otherwise the request
    // waits for a configuration, so one is fetched here.
    if (service_.deepLinkRequests().size() < requests) {
      onWorker([&] { core_->fetchRemoteConfig(); });
    }
    ASSERT_TRUE(testing_support::pumpMainQueueUntil(
        [&] { return service_.deepLinkRequests().size() >= requests; }));
    // This fails the case if the answer leaves both values as they were, which is why the answer
    // tests reset them before each launch.
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] {
      return std::pair(retrievalComplete(), persisted_->deferredDeepLinkRetryCount()) != before;
    }));
    // An empty task on the worker runs after any work the answer queued there, so the checks that
    // follow see its whole outcome.
    onWorker([] {});
  }

  // The campaign events stored since the last call, which takes every raw event away (a
  // launch may also drop old ones as stale).
  std::vector<Stored> newCampaignEvents() {
    // Only the two campaign event names are kept; every other stored event is still deleted below.
    std::vector<Stored> campaigns;
    for (Stored& event : analytics_test::storedEvents(core_)) {
      if (event.name == "_cmp" || event.name == "_cmpx") campaigns.push_back(std::move(event));
    }
    // The delete runs on the worker, as the other database work here does, and empties raw_events,
    // so the next call returns only the events stored after this one.
    onWorker([&] {
      platform::ErrorPtr error;
      EXPECT_TRUE(core_->database()->sqliteStore()->executeSQL("DELETE FROM raw_events", &error));
    });
    return campaigns;
  }
  void open(const std::string& url, std::optional<platform::Dictionary> extras = std::nullopt,
            std::optional<std::int64_t> clickMillis = std::nullopt) {
    // Every opened link uses kStart as its time; clickMillis and the extras are passed through
    // unchanged, and either may be absent.
    onWorker([&] { core_->handleOpenURLOnWorkerQueue(url, clickMillis, kStart, extras); });
  }
  // The event's parameters without the origin every event carries.
  static Parameters campaignParameters(const Stored& event) {
    // A copy, so the stored event itself keeps its "_o" entry.
    Parameters parameters = event.parameters;
    parameters.erase("_o");
    return parameters;
  }
  // Read on the worker; nullopt when no "_gbraid" attribute is stored.
  std::optional<std::string> gbraidProperty() {
    std::optional<std::string> value;
    onWorker([&] {
      platform::ErrorPtr error;
      const auto attribute = core_->database()->userAttributeWithName("_gbraid", &error);
      // Only a found attribute sets the value, so a missing row gives nullopt, not an empty
      // string.
      if (attribute) value = attribute->value()->stringValue();
    });
    return value;
  }
  // nullopt while no mark is stored; otherwise the stored value as an integer, which the answer
  // tests expect to be 0 or 1.
  std::optional<std::int64_t> retrievalComplete() {
    const auto stored = persisted_->deferredDeepLinkRetrievalComplete();
    if (!stored) return std::nullopt;
    return analytics_test::integerOf(*stored);
  }

  // The fake ad service records each deferred request it gets, and its deepLinkRequests() list
  // grows across all launches of a case.
  FakeAdServices service_;
  testing_support::FakeAnalyticsService analytics_{kAppID};
  // Made afresh for each case and shared with the identity through SetUp's class method.
  std::shared_ptr<analytics_test::FakeIdentitySupport> component_ =
      std::make_shared<analytics_test::FakeIdentitySupport>();
};

TEST_F(APMMeasurementDeepLinksTest, AnOpenedLinksQueryBecomesOneCampaignEvent) {
  useBundle(false);
  launch();
  newCampaignEvents();
  // A case with a refusal code expects that code logged exactly once more and no event; a case
  // with expected parameters expects exactly one "_cmp" event.
  struct Case {
    const char* url;
    std::optional<Parameters> expected;  // none: no event
    std::optional<std::int64_t> refusal = std::nullopt;
  };
  // Traced: a repeated key keeps its first value, text after "#" is ignored, "%26" decodes to "&"
  // and "+" to a space, "utm_id" maps to "campaign_id" and "cis" to "_cis", and a lone "dclid"
  // still gives one event, with no parameters left.
  const std::vector<Case> cases = {
      {"https://example.com/?utm_source=news", Parameters{{"source", Value("news")}}},
      {"https://example.com/?utm_source=first&utm_source=second",
       Parameters{{"source", Value("first")}}},
      {"https://example.com/?ref=1&utm_nothing=2", std::nullopt, 23001},
      {"https://example.com/path", std::nullopt, 23000},
      {"https://example.com/?utm_source=&utm_medium=", std::nullopt, 23001},
      // Empty values and keys outside the table are dropped once a required key is set.
      {"https://example.com/?utm_source=&utm_medium=cpc&cp1=&ref=x",
       Parameters{{"medium", Value("cpc")}}},
      {"https://example.com/?utm_campaign=spring%20sale&utm_source=a%26b+c",
       Parameters{{"campaign", Value("spring sale")}, {"source", Value("a&b c")}}},
      {"https://example.com/?utm_source=s#utm_medium=m", Parameters{{"source", Value("s")}}},
      // Every row of the table; the click identifiers go without an advertising identifier.
      {"https://example.com/?aclid=1&anid=2&utm_campaign=3&cis=4&utm_content=5&cp1=6&dclid=7"
       "&gclid=8&gbraid=9&utm_medium=10&utm_source=11&srsltid=12&utm_term=13&utm_id=14"
       "&utm_creative_format=15&utm_marketing_tactic=16&utm_source_platform=17&sfmc_id=18",
       Parameters{{"aclid", Value("1")},
                  {"anid", Value("2")},
                  {"campaign", Value("3")},
                  {"_cis", Value("4")},
                  {"content", Value("5")},
                  {"cp1", Value("6")},
                  {"gbraid", Value("9")},
                  {"medium", Value("10")},
                  {"source", Value("11")},
                  {"term", Value("13")},
                  {"campaign_id", Value("14")},
                  {"creative_format", Value("15")},
                  {"marketing_tactic", Value("16")},
                  {"source_platform", Value("17")},
                  {"sfmc_id", Value("18")}}},
      {"https://example.com/?dclid=7", Parameters{}},
      // Hostile sizes are refused before the query is split.
      {nullptr, std::nullopt, 23001},
  };
  // 9000 characters after the query's start, used by the case whose url is null.
  std::string tooLong = "https://example.com/?utm_source=" + std::string(9000, 'a');
  for (const Case& c : cases) {
    // The case without a url opens tooLong.
    const std::string url = c.url ? c.url : tooLong;
    // The count before the open, so the check below sees exactly one more refusal from this link.
    const std::size_t refusals = c.refusal ? timesLogged(*c.refusal) : 0;
    open(url);
    const auto events = newCampaignEvents();
    if (!c.expected) {
      EXPECT_TRUE(events.empty()) << url;
      if (c.refusal) {
        EXPECT_EQ(timesLogged(*c.refusal), refusals + 1) << url;
      }
      continue;
    }
    // A single event per link, even when the query repeats a key.
    ASSERT_EQ(events.size(), 1u) << url;
    EXPECT_EQ(events[0].name, "_cmp") << url;
    EXPECT_EQ(campaignParameters(events[0]), *c.expected) << url;
  }

  // One required key and 200 more items; it is refused with the same code as the over-long link,
  // and no event is stored.
  std::string manyItems = "https://example.com/?utm_source=s";
  for (int i = 0; i < 200; ++i) manyItems += "&k" + std::to_string(i) + "=v";
  const std::size_t refusals = timesLogged(23001);
  open(manyItems);
  EXPECT_TRUE(newCampaignEvents().empty());
  EXPECT_EQ(timesLogged(23001), refusals + 1);
}

TEST_F(APMMeasurementDeepLinksTest, ExtrasClickTimeAndTheExpiryMarkShapeTheEvent) {
  useBundle(false);
  launch();
  newCampaignEvents();

  // String extras yield to the query; number extras overwrite mapped entries.
  open("https://example.com/?utm_source=query",
       platform::Dictionary{{"utm_source", "extra"},
                            {"utm_medium", "extra-medium"},
                            {"campaign", Value(7)},
                            {"ignored", Value(platform::Array{Value(1)})}},
       1'699'000'000'000);
  // Traced: the query's "query" source wins over the string extra, "utm_medium" from the extras
  // fills the missing medium, the number extra under "campaign" is stored as 7, the array extra is
  // dropped, and clickMillis becomes "click_timestamp".
  auto events = newCampaignEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(campaignParameters(events[0]),
            (Parameters{{"source", Value("query")},
                        {"medium", Value("extra-medium")},
                        {"campaign", Value(7)},
                        {"click_timestamp", Value(1'699'000'000'000)}}));

  // A "(not set)" link whose extras carry "_cc" as the 64-bit value 1 is stored as "_cmpx" with
  // both "(not set)" values kept.
  open("(not set)", platform::Dictionary{{"utm_source", "(not set)"},
                                         {"utm_medium", "(not set)"},
                                         {"_cc", Value(APMValue::initWithInt64(1))}});
  events = newCampaignEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_cmpx");
  EXPECT_EQ(events[0].parameters.at("source"), Value("(not set)"));
  EXPECT_EQ(events[0].parameters.at("medium"), Value("(not set)"));

  // With "_cc" set to 2 the same kind of open is stored as "_cmp".
  open("https://example.com/?utm_source=s", platform::Dictionary{{"_cc", Value(2)}});
  events = newCampaignEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_cmp");
}

// Without an advertising identifier and with tracking not authorized, "gclid" goes while
// "gbraid" stays and becomes the "_gbraid" property; with an identifier both stay.
TEST_F(APMMeasurementDeepLinksTest, ClickIdentifiersGoWithoutAnAdvertisingIdentifier) {
  useBundle(false);
  launch();
  newCampaignEvents();
  // The fixture's default state applies here: no advertising identifier, so "gclid" is dropped
  // from the stored event.
  open("https://example.com/?gclid=G1&gbraid=B1&utm_source=s");
  const auto events = newCampaignEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(campaignParameters(events[0]),
            (Parameters{{"gbraid", Value("B1")}, {"source", Value("s")}}));
  EXPECT_EQ(gbraidProperty(), "B1");
}

TEST_F(APMMeasurementDeepLinksTest, ClickIdentifiersStayWithAnAdvertisingIdentifier) {
  // Set before useBundle, which waits until the identity reports this identifier.
  component_->setStatus(true, true, 3);
  component_->setResettableDeviceID(kIdentifier);
  useBundle(false);
  launch();
  newCampaignEvents();
  // With an identifier, all four click identifiers are kept under their own names.
  open("https://example.com/?gclid=G1&dclid=D1&srsltid=S1&gbraid=B1");
  const auto events = newCampaignEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(campaignParameters(events[0]), (Parameters{{"dclid", Value("D1")},
                                                       {"gclid", Value("G1")},
                                                       {"gbraid", Value("B1")},
                                                       {"srsltid", Value("S1")}}));
}

TEST_F(APMMeasurementDeepLinksTest, ALinkOpenedElsewhereReachesTheWorkerQueueButNotFromIt) {
  useBundle(false);
  launch();
  newCampaignEvents();
  // Called from the test thread: the link reaches the worker queue and becomes one event, while
  // the empty link gives none.
  core_->handleNonFirstOpenEventURL("https://example.com/?utm_source=elsewhere", kStart);
  core_->handleNonFirstOpenEventURL("", kStart);
  const auto events = newCampaignEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].parameters.at("source"), Value("elsewhere"));

  // The same call made on the worker queue stores nothing and logs 23163 once; the empty task
  // after it makes sure the call has run before the check.
  onWorker([&] { core_->handleNonFirstOpenEventURL("https://example.com/?utm_source=w", kStart); });
  onWorker([] {});
  EXPECT_TRUE(newCampaignEvents().empty());
  EXPECT_EQ(timesLogged(23163), 1u);
}

TEST_F(APMMeasurementDeepLinksTest, OnlyABrowsingActivityWithAWebPageCarriesALink) {
  // A case with a nonzero code expects that code logged exactly once more; a case with code 0
  // checks only the link that is returned.
  struct Case {
    std::optional<platform::UserActivity> activity;
    std::optional<std::string> link;
    std::int64_t logged;
  };
  // Only the browsing type with a non-empty page yields a link; a missing activity logs 23003, and
  // an empty or absent page or another type logs 23006.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 23003},
      {platform::UserActivity{"NSUserActivityTypeBrowsingWeb", "https://example.com/?utm_id=1", {}},
       "https://example.com/?utm_id=1", 0},
      {platform::UserActivity{"NSUserActivityTypeBrowsingWeb", "", {}}, std::nullopt, 23006},
      {platform::UserActivity{"NSUserActivityTypeBrowsingWeb", std::nullopt, {}}, std::nullopt,
       23006},
      {platform::UserActivity{"com.example.handoff", "https://example.com/", {}}, std::nullopt,
       23006},
  };
  for (const Case& c : cases) {
    const std::size_t logged = c.logged ? timesLogged(c.logged) : 0;
    EXPECT_EQ(APMMeasurement::deepLinkFromUserActivity(c.activity), c.link);
    if (c.logged) {
      EXPECT_EQ(timesLogged(c.logged), logged + 1) << c.logged;
    }
  }
}

TEST_F(APMMeasurementDeepLinksTest, ALaunchLinkIsCachedAndReportedAtTheNextStart) {
  useBundle(false);
  const auto defaults = APMUserDefaults::sharedUserDefaults();
  // A launch URL with a space in its query and no campaign key: nothing is cached.
  APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(
      {"launch", nullptr, {{"UIApplicationLaunchOptionsURLKey", "https://example.com/?x=1 2"}}});
  EXPECT_FALSE(defaults->objectForKey(kAPMDeepLinkKey));
  // A campaign link is cached together with the clock's time, kStart here.
  APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(
      {"launch",
       nullptr,
       {{"UIApplicationLaunchOptionsURLKey", "https://example.com/?utm_source=l"}}});
  EXPECT_EQ(defaults->stringForKey(kAPMDeepLinkKey), "https://example.com/?utm_source=l");
  EXPECT_EQ(defaults->doubleForKey(kAPMDeepLinkTimestampKey), kStart);

  // Stored at the start of this hour: "_cc" is the hour before.
  clock_->advance(600);
  // kStart is 800 seconds into its hour, so that hour starts at 1'699'999'200 and the one before
  // at 1'699'995'600; 600 seconds later is still well within kTTL.
  launch();
  auto events = newCampaignEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_cmp");
  EXPECT_EQ(events[0].parameters.at("source"), Value("l"));
  // The previous-hour value of the stored time, in milliseconds; the cached link is removed once
  // it has been reported.
  EXPECT_EQ(events[0].integer("_cc"), 1'699'995'600'000);
  EXPECT_FALSE(defaults->objectForKey(kAPMDeepLinkKey));

  // Stored at the current clock time, so moving on by kTTL + 1 makes it one second too old for the
  // next launch.
  APMStoreDeepLink(*defaults, "https://example.com/?utm_source=old");
  // The stale link is not reported with its own source: the launch stores "_cmpx" with "(not set)"
  // values and removes the timestamp.
  clock_->advance(kTTL + 1);
  launch();
  events = newCampaignEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "_cmpx");
  EXPECT_EQ(events[0].parameters.at("source"), Value("(not set)"));
  EXPECT_EQ(events[0].parameters.at("medium"), Value("(not set)"));
  EXPECT_FALSE(defaults->objectForKey(kAPMDeepLinkTimestampKey));
}

TEST_F(APMMeasurementDeepLinksTest, ALaunchActivityWithALinkIsPreferredToTheLaunchURL) {
  const auto defaults = APMUserDefaults::sharedUserDefaults();
  // Builds launch options whose activity entry is the dictionary form of a user activity with the
  // given type and page.
  const auto activity = [](const std::string& type, const std::string& url) {
    return Value(platform::Dictionary{{"UIApplicationLaunchOptionsUserActivityKey",
                                       Value(platform::UserActivity{type, url, {}}.dictionary())}});
  };
  const std::string launchURL = "https://example.com/?utm_source=url";
  struct Case {
    const char* name;
    std::optional<Value> activities;
    std::optional<std::string> stored;
    std::int64_t logged;
  };
  // Only a browsing activity whose page is a URL replaces the launch URL; every other case keeps
  // the launch URL, and a non-URL page or non-dictionary options log nothing.
  const std::vector<Case> cases = {
      {"browsing activity",
       activity("NSUserActivityTypeBrowsingWeb", "https://example.com/?utm_source=web"),
       "https://example.com/?utm_source=web", 0},
      {"another kind of activity", activity("com.example.handoff", "https://example.com/"),
       launchURL, 23006},
      {"activity without a page", activity("NSUserActivityTypeBrowsingWeb", ""), launchURL, 23006},
      {"activity page not a URL", activity("NSUserActivityTypeBrowsingWeb", "no link"), launchURL,
       0},
      {"empty activity options", Value(platform::Dictionary{}), launchURL, 0},
      {"options not a dictionary", Value("https://example.com/?utm_source=web"), launchURL, 0},
      {"activity not a dictionary",
       Value(platform::Dictionary{{"UIApplicationLaunchOptionsUserActivityKey", "x"}}), launchURL,
       23003},
  };
  for (const Case& c : cases) {
    // Cleared first, so the stored link reflects only this case's notification.
    APMClearDeepLink(*defaults);
    // Every case carries the same launch URL; only the activity entry changes.
    platform::Dictionary userInfo{{"UIApplicationLaunchOptionsURLKey", launchURL}};
    if (c.activities)
      userInfo.set("UIApplicationLaunchOptionsUserActivityDictionaryKey", *c.activities);
    const std::size_t logged = c.logged ? timesLogged(c.logged) : 0;
    APMMeasurement::handleStoredURLAfterAppLaunchWithNotification({"launch", nullptr, userInfo});
    EXPECT_EQ(defaults->stringForKey(kAPMDeepLinkKey), c.stored) << c.name;
    if (c.logged) {
      EXPECT_EQ(timesLogged(c.logged), logged + 1) << c.name;
    }
  }
}

TEST_F(APMMeasurementDeepLinksTest, TheCacheExpiresByTheAbsoluteAgeOfItsLink) {
  const auto defaults = APMUserDefaults::sharedUserDefaults();
  struct Case {
    std::optional<double> storedAt;
    bool expired;
  };
  // Traced: an age of exactly kTTL is still fresh, one second more expires, a time more than kTTL
  // ahead expires because the age is taken as absolute, and a missing timestamp never expires.
  const std::vector<Case> cases = {
      {kStart - kTTL, false}, {kStart - kTTL - 1, true}, {kStart + kTTL + 1, true},
      {kStart + 10, false},   {std::nullopt, false},
  };
  for (const Case& c : cases) {
    // The link is set again each round, since an expired case removes it.
    defaults->setObject(Value("https://example.com/?utm_source=s"), kAPMDeepLinkKey);
    defaults->setObject(c.storedAt ? std::optional<Value>(Value(*c.storedAt)) : std::nullopt,
                        kAPMDeepLinkTimestampKey);
    // A case is shown by its stored time, or 0 when there is none.
    EXPECT_EQ(APMIsDeepLinkExpired(*defaults, kTTL), c.expired) << c.storedAt.value_or(0);
    // The clear reports true just when the link was expired, and the next check finds the link
    // gone in exactly those cases.
    EXPECT_EQ(APMClearExpiredDeepLink(APMMeasurement::remoteConfig()), c.expired);
    EXPECT_EQ(!defaults->objectForKey(kAPMDeepLinkKey), c.expired);
  }
  // 1'700'000'000'000 ms lies 800 s into the hour that begins at 1'699'999'200'000, so the
  // previous hour begins 3'600'000 ms earlier; an exact hour start, as on the next line, maps to
  // the hour before it as well.
  EXPECT_EQ(APMPreviousHourMillis(1'700'000'000'000), 1'699'995'600'000);
  EXPECT_EQ(APMPreviousHourMillis(1'699'999'200'000), 1'699'995'600'000);
  APMClearDeepLink(*defaults);
  EXPECT_FALSE(defaults->objectForKey(kAPMDeepLinkKey));
}

// ---- Deferred deep link ---------------------------------------------------------------------

TEST_F(APMMeasurementDeepLinksTest, TheDeferredRequestAsksOnceWithItsQueryAndHandlesTheLink) {
  // Identifier set and tracking allowed before useBundle, so the deferred gates let the first
  // launch ask.
  component_->setStatus(true, true, 3);
  component_->setResettableDeviceID(kIdentifier);
  useBundle(true);
  // A 200 answer with a link; it sets the retrieval mark to 0 and leaves no retry.
  service_.scriptDeepLink(
      {200, R"({"deeplink":"https://example.com/p?utm_source=ddl","gclid":"G","timestamp":17})"});
  launch();
  awaitDeferredAnswer(1);

  const auto request = service_.deepLinkRequests().at(0);
  // Consent for the market's rules is on by default: its signals and the region go along.
  EXPECT_EQ(request.queryItems,
            (std::map<std::string, std::string>{{"sdk_version", "102700"},
                                                {"rdid", kIdentifier},
                                                {"id_type", "idfa"},
                                                {"bundleid", "com.example.vilmo"},
                                                {"retry", "0"},
                                                {"gcs", "G1--"},
                                                {"dma", "1"}}));
  // The query must begin with these two items in this order, which the item map alone cannot show.
  EXPECT_EQ(request.query.rfind("sdk_version=102700&rdid=", 0), 0u) << request.query;
  // A handled answer stores completion 0; the retry limit case below stores 1.
  EXPECT_EQ(retrievalComplete(), 0);
  EXPECT_EQ(timesLogged(23197), 1u);
  EXPECT_EQ(timesLogged(23200), 1u);
  EXPECT_EQ(timesLogged(23203), 1u);
  // No delegate takes the link on this platform; it is logged on the main queue.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return timesLogged(23204) == 1; }));

  // A second launch in the same process finds the mark, logs the code the "already complete" gate
  // logs, and sends no second request.
  launch();
  EXPECT_EQ(timesLogged(23194), 1u);
  EXPECT_EQ(service_.deepLinkRequests().size(), 1u);
}

TEST_F(APMMeasurementDeepLinksTest, QueryValuesReachTheServiceIntact) {
  // Reserved query characters, a space and a non-ASCII character in the identifier.
  const std::string identifier = "a&b=c#d %e+f\xC3\xA9";
  // A bundle ID that holds its own "retry" item and a fragment mark.
  const std::string bundleID = "com.example.a&retry=9#x";
  component_->setStatus(true, true, 3);
  component_->setResettableDeviceID(identifier);
  useBundle(true, bundleID);
  service_.scriptDeepLink({204});
  launch();
  awaitDeferredAnswer(1);
  const auto request = service_.deepLinkRequests().at(0);
  // Still seven items: both values arrive as whole single values, and neither adds nor replaces an
  // item.
  EXPECT_EQ(request.queryItems.size(), 7u) << request.query;
  EXPECT_EQ(request.queryItems.at("rdid"), identifier);
  EXPECT_EQ(request.queryItems.at("bundleid"), bundleID);
  EXPECT_EQ(request.queryItems.at("retry"), "0");
}

TEST_F(APMMeasurementDeepLinksTest, EachAnswerCompletesOrCountsARetry) {
  component_->setStatus(true, true, 3);
  component_->setResettableDeviceID(kIdentifier);
  useBundle(true);
  struct Case {
    const char* name;
    Answer answer;
    std::optional<std::int64_t> complete;  // none: counted as a failed attempt
    std::optional<std::int64_t> logged;
  };
  // Traced: server errors, a dropped connection and 404 count a retry; 204 and 304 complete with
  // no link; malformed, too deep or too large bodies complete with 23202; other unusable bodies
  // complete and log nothing checked here.
  const std::vector<Case> cases = {
      {"server error", {500, R"({"deeplink":"https://example.com/"})"}, std::nullopt, 23199},
      {"dropped", {.dropConnection = true}, std::nullopt, 23199},
      {"404", {404}, std::nullopt, 23199},
      {"no link", {204}, 0, 23201},
      {"not modified", {304}, 0, 23201},
      {"not JSON", {200, "{\"deeplink\":"}, 0, 23202},
      {"too deep", {200, std::string(600, '[') + std::string(600, ']')}, 0, 23202},
      {"too large",
       {200, "{\"deeplink\":\"https://e.com/\",\"pad\":\"" + std::string(70000, 'x') + "\"}"},
       0,
       23202},
      {"not an object", {200, "[\"https://example.com/\"]"}, 0, std::nullopt},
      {"link not text", {200, R"({"deeplink":5})"}, 0, std::nullopt},
      {"link not a URL", {200, R"({"deeplink":"not a link"})"}, 0, std::nullopt},
  };
  // Each launch's request takes the next answer.
  for (const Case& c : cases) service_.scriptDeepLink(c.answer);
  // Counts the cases expected to fail, so the total of 23199 logs can be checked after the loop.
  std::int64_t retries = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Reset before each launch, so the gates allow a request and any outcome changes the pair that
    // awaitDeferredAnswer watches.
    persisted_->setDeferredDeepLinkRetrievalComplete(std::nullopt);
    persisted_->setDeferredDeepLinkRetryCount(0);
    const std::size_t logged = c.logged ? timesLogged(*c.logged) : 0;
    const std::size_t successes = timesLogged(23200);
    launch();
    // The fake's request list grows by one per launch, so case i waits for i + 1 requests in all.
    awaitDeferredAnswer(i + 1);
    EXPECT_EQ(retrievalComplete(), c.complete) << c.name;
    // A completed answer leaves the count at 0; a failed one raises it from 0 to 1.
    EXPECT_EQ(persisted_->deferredDeepLinkRetryCount(), c.complete ? 0 : 1) << c.name;
    if (c.logged) {
      EXPECT_EQ(timesLogged(*c.logged), logged + 1) << c.name;
    }
    EXPECT_EQ(timesLogged(23200), successes) << c.name;
    retries += c.complete ? 0 : 1;
  }
  // Three cases fail, so 23199 is logged three times across the loop.
  EXPECT_EQ(timesLogged(23199), static_cast<std::size_t>(retries));
}

TEST_F(APMMeasurementDeepLinksTest, RetriesCountUpToTheLimitAndThenStop) {
  component_->setStatus(true, true, 3);
  component_->setResettableDeviceID(kIdentifier);
  useBundle(true);
  service_.scriptDeepLink({503});
  // Each failed answer raises the stored count, and the next launch sends that count as "retry": 0
  // on the first request and 1 on the second.
  for (int attempt = 0; attempt < 2; ++attempt) {
    launch();
    awaitDeferredAnswer(attempt + 1);
    EXPECT_EQ(service_.deepLinkRequests().back().queryItems.at("retry"), std::to_string(attempt));
  }
  EXPECT_EQ(persisted_->deferredDeepLinkRetryCount(), 2);

  // With retry count 5 and the default limit, the next start-up stores completion 1 and makes
  // no request.
  persisted_->setDeferredDeepLinkRetryCount(5);
  // This launch makes no request and stores completion 1; the check below waits 0.3 s for a third
  // request that must not come.
  launch();
  EXPECT_EQ(retrievalComplete(), 1);
  EXPECT_EQ(timesLogged(23195), 1u);
  EXPECT_FALSE(service_.waitForDeepLinkRequests(3, 0.3));
}

TEST_F(APMMeasurementDeepLinksTest, TheRequestWaitsForEachOfItsGates) {
  component_->setStatus(true, true, 3);
  component_->setResettableDeviceID(kIdentifier);
  useBundle(true);
  launch();
  // Two configurations that switch the deferred setting off and then on; they are used by the two
  // fetch cases, in that order.
  std::vector<std::shared_ptr<APMPBMeasurementConfig>> configs;
  for (const char* value : {"0", "1"}) {
    configs.push_back(analytics_test::makeMeasurementConfig(kAppID, 1));
    analytics_test::setSettings(configs.back().get(), {{"measurement.ddl.enabled", value}});
  }
  scriptConfigurations(configs);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool allowed;
    std::int64_t logged;
  };
  // The cases run in order and each builds on the one before: a case that opens a gate follows the
  // case that closed it, and each case expects its code logged exactly once.
  const std::vector<Case> cases = {
      {"ad storage denied",
       [] {
         APMConsentSettingsUtil::updateSettings({{"ad_storage", "denied"}}, 30);
       },
       false, 23252},
      {"granted again",
       [] {
         APMConsentSettingsUtil::updateSettings({{"ad_storage", "granted"}}, 30);
       },
       true, 23197},
      {"switched off by the service", [&] { fetchNextConfiguration(); }, false, 23193},
      {"switched on again", [&] { fetchNextConfiguration(); }, true, 23197},
      // Tracking is limited when no advertising identifier can be had; the identity looks
      // again only once its cache time has passed.
      {"ad tracking limited",
       [&] {
         component_->setResettableDeviceID(std::nullopt);
         clock_->advance(2);
       },
       false, 23196},
      {"tracking state unknown",
       [&] {
         component_->setResettableDeviceID(kIdentifier);
         component_->setStatus(false, true, 3);
         clock_->advance(2);
       },
       false, 23196},
      {"tracking allowed",
       [&] {
         component_->setStatus(true, true, 3);
         clock_->advance(2);
       },
       true, 23197},
      {"already complete", [&] { persisted_->setDeferredDeepLinkRetrievalComplete(Value(0)); },
       false, 23194},
  };
  for (const Case& c : cases) {
    c.arrange();
    const std::size_t logged = timesLogged(c.logged);
    // Starts as the opposite of the expected answer, so a call that never runs fails the check.
    bool allowed = !c.allowed;
    onWorker([&] { allowed = core_->shouldAllowRequestDeferredDeepLink(); });
    EXPECT_EQ(allowed, c.allowed) << c.name;
    // Each check logs its code, including the allowing code 23197 when every gate is open.
    EXPECT_EQ(timesLogged(c.logged), logged + 1) << c.name;
  }
}

TEST_F(APMMeasurementDeepLinksTest, TheQueryCarriesTheTestFlagAndTheConsentState) {
  component_->setStatus(true, true, 3);
  component_->setResettableDeviceID(kIdentifier);
  // Without the bundle switch no start-up asks on its own: each case asks once.
  useBundle(false);
  launch();
  service_.scriptDeepLink({204});
  using Items = std::map<std::string, std::optional<std::string>>;  // nullopt: absent
  // A case lists only the query items it checks; a nullopt value means that item must be absent.
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    analytics_test::ConsentRows consent;
    platform::Dictionary consentSettings;
    Items expected;
  };
  // Traced: "dma_cps" joins the service names in sorted order, so svc_b and svc_a give
  // "svc_asvc_b"; denied ad user data gives "-"; "npa" is 0 when personalization is granted and 1
  // when denied.
  const std::vector<Case> cases = {
      {"no consent stored",
       {"vilmo"},
       {},
       {},
       {{"ddl_test", std::nullopt}, {"dma_cps", std::nullopt}, {"npa", std::nullopt}}},
      {"test argument", {"vilmo", "-DebugDeferredDeepLink"}, {}, {}, {{"ddl_test", "1"}}},
      {"services in a market region",
       {"vilmo"},
       {.services = {"svc_b", "svc_a"}, .dmaRegion = true},
       {},
       {{"dma", "1"}, {"dma_cps", "svc_asvc_b"}}},
      {"services outside it",
       {"vilmo"},
       {.services = {"svc_b"}, .dmaRegion = false},
       {},
       {{"dma", "0"}, {"dma_cps", std::nullopt}}},
      {"ad user data denied",
       {"vilmo"},
       {.services = {"svc_b"}, .dmaRegion = true},
       {{"ad_user_data", "denied"}},
       {{"dma_cps", "-"}}},
      {"personalization granted",
       {"vilmo"},
       {},
       {{"ad_user_data", "granted"}, {"ad_personalization", "granted"}},
       {{"npa", "0"}, {"dma_cps", std::nullopt}}},
      {"personalization denied", {"vilmo"}, {}, {{"ad_personalization", "denied"}}, {{"npa", "1"}}},
  };
  // One configuration per case carrying that case's consent rows; each round's fetch uses the next
  // one.
  std::vector<std::shared_ptr<APMPBMeasurementConfig>> configs;
  for (const Case& c : cases) {
    configs.push_back(analytics_test::makeMeasurementConfig(kAppID, 1));
    analytics_test::setConsent(configs.back().get(), c.consent);
  }
  scriptConfigurations(configs);
  std::size_t requests = 0;
  for (const Case& c : cases) {
    // Read as the process arguments; the debug argument adds "ddl_test" set to 1.
    platform::ProcessInfo::setArgumentsForTesting(c.arguments);
    fetchNextConfiguration();
    // Settings are not reset between cases, so a case's settings still hold in the cases that
    // follow it.
    if (!c.consentSettings.empty()) APMConsentSettingsUtil::updateSettings(c.consentSettings, 30);
    onWorker([&] { core_->requestDeferredDeepLink(); });
    // Called directly, requestDeferredDeepLink sends a request even though the bundle switch is
    // off; the requests are counted across all cases.
    ASSERT_TRUE(service_.waitForDeepLinkRequests(++requests)) << c.name;
    awaitNoRequestPending();
    const auto items = service_.deepLinkRequests().back().queryItems;
    // Only the listed keys are compared; any other item may hold any value.
    for (const auto& [key, value] : c.expected) {
      const auto found = items.find(key);
      EXPECT_EQ(found != items.end() ? std::optional(found->second) : std::nullopt, value)
          << c.name << ": " << key;
    }
  }
  // Restores plain arguments, so the debug argument does not carry over once the case ends.
  platform::ProcessInfo::setArgumentsForTesting({"vilmo"});
}

TEST_F(APMMeasurementDeepLinksTest, WithoutTheBundleSwitchNothingIsAsked) {
  component_->setStatus(true, true, 3);
  component_->setResettableDeviceID(kIdentifier);
  useBundle(false);
  launch();
  // Starts as true, so only a call that runs and refuses passes the check.
  bool allowed = true;
  onWorker([&] { allowed = core_->shouldAllowRequestDeferredDeepLink(); });
  EXPECT_FALSE(allowed);
  // Waits 0.3 s; no start-up request comes, and the allowing code 23197 is never logged.
  EXPECT_FALSE(service_.waitForDeepLinkRequests(1, 0.3));
  EXPECT_EQ(timesLogged(23197), 0u);
}

}  // namespace
}  // namespace deep_links_test
