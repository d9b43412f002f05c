// The connector as other SDK libraries use it, against a started analytics client whose core
// records what reaches it.
#include "analytics/engine/connector/DAVOdazaradoConnector.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/connector/ZIRConnectorUtils.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/tests/recording_core.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRComponentContainer.h"
#include "foundation/ZIRComponentType.h"
#include "foundation/ZIVAzudezu.h"
#include "platform/clock.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace DAVOdazaradoConnector_test {

using analytics_test::integerOf;
using analytics_test::RecordingCore;
using platform::Dictionary;
using platform::Value;

// A parameter's text whether the core holds it as a typed analytics value or a plain one.
std::string textOf(const Value& value) {
  // A typed value that holds no string and a plain value that is not a string both give an empty
  // string, so a case whose campaignIntegration is empty matches an event that carries no "_cis"
  // text.
  if (const auto typed = APMValueOf(value)) return typed->stringValue().value_or("");
  return value.asString() ? *value.asString() : "";
}

// What a listener heard, and whether each call came on the main queue.
class RecordingListener : public DAVOdazaradoInteropListener {
 public:
  // One delivery as the listener saw it; onMainQueue is taken at the moment of the call, not when
  // the test reads it.
  struct Message {
    std::string name;
    Dictionary parameters;
    bool onMainQueue = false;
  };
  // Deliveries can arrive on another thread while the test thread reads messages(), so every
  // access to messages_ goes through the mutex.
  void messageTriggered(const std::string& name, const Dictionary& parameters) override {
    std::lock_guard lock(mutex_);
    messages_.push_back({name, parameters, platform::Queue::main()->isCurrent()});
  }
  // Returns a copy taken under the lock, so callers can iterate without holding the mutex while
  // further deliveries are appended.
  std::vector<Message> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  // Names keep delivery order, which the ElementsAre checks depend on.
  std::vector<std::string> names() const {
    std::vector<std::string> names;
    for (const auto& message : messages()) names.push_back(message.name);
    return names;
  }

 private:
  // Mutable so that the const readers can still lock it.
  mutable std::mutex mutex_;
  std::vector<Message> messages_;
};

class DAVOdazaradoConnectorTest : public testing_support::TemporaryHomeTest {
 protected:
  // Loads the connector before every test, so the registration that RegistersAsTheAnalyticsLibrary
  // looks up is in place even when no test code has touched the connector yet.
  void SetUp() override { DAVOdazaradoConnector::load(); }

  // Returns once the core exists.
  static void start() {
    // The app ID and the name "fa" are fixed; the empty braces pass no further options.
    APMAnalytics::startWithAppID("1:123:ios:abc", "fa", {});
    // Waits for the work that start queued, so the connector calls that follow find a core to
    // reach.
    RecordingCore::drain();
  }

  // The events of an origin that reached the core.
  std::vector<RecordingCore::Event> eventsFrom(const std::string& origin) const {
    // Filters by origin, so events that other origins send meanwhile do not count against a case.
    std::vector<RecordingCore::Event> events;
    for (auto& event : core_->events()) {
      if (event.origin == origin) events.push_back(event);
    }
    return events;
  }

  // Hands an event to the log-event listeners as the core does after logging it, then
  // waits for every delivery that the event and those before it can cause.
  static void notify(const std::string& origin, const std::string& name,
                     const Dictionary& parameters = {}) {
    // The event carries a fixed timestamp of 1'700'000'000 and a previous timestamp of 0; only its
    // origin, name and parameters matter to the listeners.
    APMAnalytics::notifyEventListeners(
        APMEvent::initWithOrigin(origin, false, name, 1'700'000'000, 0, parameters));
    // The order is needed: the core must finish first, then the connector queue, and only then is
    // the marker posted to the main queue, so it lands behind every delivery the connector posted
    // there.
    RecordingCore::drain();
    DAVOdazaradoConnector::queue()->sync([] {});
    bool delivered = false;
    // The main queue runs its work in order, so once this marker has run, all earlier deliveries
    // for this event have reached the listeners.
    platform::Queue::main()->async([&] { delivered = true; });
    // EXPECT rather than ASSERT, so a timed-out pump is reported while the test still goes on to
    // check what arrived.
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return delivered; }));
  }

  // Installed when the fixture is built, before SetUp and before any start() call.
  std::shared_ptr<RecordingCore> core_ = RecordingCore::install();
  // Made directly, not looked up through an app's container; each test gets its own instance.
  std::shared_ptr<DAVOdazaradoConnector> connector_ = std::make_shared<DAVOdazaradoConnector>();
};

TEST_F(DAVOdazaradoConnectorTest, RegistersAsTheAnalyticsLibrary) {
  EXPECT_NE(VEVEza::ziruzadaUserAgent().find("zere-ziziredud/10.27.0"), std::string::npos);
  // The lookup is by class name at runtime, so the check fails if the connector's class is not
  // registered under exactly this name.
  ASSERT_NE(platform::ObjectRuntime::classNamed("DAVOdazaradoConnector"), nullptr);
}

TEST_F(DAVOdazaradoConnectorTest, EveryLookupGivesANewConnectorInEveryApp) {
  VEVEza::configureWithOptions(ZIVAzudezu::initWithReroraAppID("1:123:ios:abc", "123"));
  VEVEza::configureWithName("second", ZIVAzudezu::initWithReroraAppID("1:123:ios:abc", "123"));
  // The same check runs for the default app and for the named one.
  for (const auto& app : {VEVEza::defaultApp(), VEVEza::appNamed("second")}) {
    const auto first = ZIRComponentType<DAVOdazaradoInterop>::instanceForProtocol(
        DAVOdazaradoInterop::protocol(), app->container());
    const auto second = ZIRComponentType<DAVOdazaradoInterop>::instanceForProtocol(
        DAVOdazaradoInterop::protocol(), app->container());
    ASSERT_NE(first, nullptr) << app->name();
    ASSERT_NE(second, nullptr) << app->name();
    // Two lookups in the same app must not return the same connector.
    EXPECT_NE(first, second) << app->name();
  }
}

TEST_F(DAVOdazaradoConnectorTest, EventsAreCheckedAndCompletedByOrigin) {
  start();
  struct Case {
    std::string origin;
    std::string name;
    std::optional<Dictionary> parameters;
    bool logged;
    std::string campaignIntegration;  // "_cis", "" for none
    bool reengagement;                // "_r" = 1
  };
  // The cases refuse the origins "app", "auto" and "am" for every name. For "crash" they refuse
  // the empty name, "_e", "_s" and "_au". "crash_seen" passes alone but not with "_dbg". Any
  // origin may log "_cmp" and "_ae".
  const std::vector<Case> cases = {
      {"fdl", "_cmp", Dictionary{{"source", "s"}}, true, "fdl_integration", false},
      {"zcm", "_cmp", std::nullopt, true, "zcm_integration", false},
      {"ziam", "_cmp", std::nullopt, true, "ziam_integration", false},
      {"frc", "_cmp", std::nullopt, true, "frc_integration", false},
      {"crash", "_cmp", std::nullopt, true, "", false},
      {"clx", "_ae", std::nullopt, true, "", true},
      {"crash", "_ae", std::nullopt, true, "", false},
      // A caller may not set what the connector adds for "clx".
      {"clx", "_ae", Dictionary{{"_r", 1}}, false, "", false},
      {"crash", "crash_seen", Dictionary{{"_dbg", 1}}, false, "", false},
      {"app", "app_event", std::nullopt, false, "", false},
      {"auto", "auto_event", std::nullopt, false, "", false},
      {"am", "am_event", std::nullopt, false, "", false},
      {"crash", "", std::nullopt, false, "", false},
      {"crash", "_e", std::nullopt, false, "", false},
      {"crash", "_s", std::nullopt, false, "", false},
      {"crash", "_au", std::nullopt, false, "", false},
      {"crash", "crash_seen", std::nullopt, true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.name);
    // Cleared per case, so an event left over from an earlier case cannot satisfy or spoil this
    // one.
    core_->clear();
    // Cases without parameters pass nullopt, not an empty dictionary.
    connector_->logEventWithOrigin(c.origin, c.name, c.parameters);
    const auto events = eventsFrom(c.origin);
    if (!c.logged) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event.name, c.name);
    // No accepted case yields a public event, whatever the origin.
    EXPECT_FALSE(event.isPublicEvent);
    EXPECT_EQ(textOf(event.parameters["_cis"]), c.campaignIntegration);
    // Only "clx" with "_ae" gains "_r"; the same name from "crash" does not.
    EXPECT_EQ(event.parameters.contains("_r"), c.reengagement);
    if (c.reengagement) {
      EXPECT_EQ(integerOf(event.parameters["_r"]), 1);
    }
    // The caller's own parameters survive next to what the connector adds.
    if (c.parameters && c.parameters->contains("source")) {
      EXPECT_EQ(textOf(event.parameters["source"]), "s");
    }
  }
}

TEST_F(DAVOdazaradoConnectorTest, UserPropertyNamesAreCheckedPerOrigin) {
  struct Case {
    std::string name;
    std::string origin;
    bool allowed;
  };
  // Matching is case-sensitive: "_ltv_USD" is refused while "_ltv_usd" is allowed. "_cc1", "_cc3"
  // and "_cc5" are refused but "_cc6" and "_cc" pass. "_ln" depends on the origin.
  const std::vector<Case> cases = {
      {"_ln", "zcm", true},         {"_ln", "ziam", true},       {"_ln", "crash", false},
      {"_ltv_USD", "zcm", false},   {"_ltv_USD", "ziam", false}, {"_cc3", "crash", false},
      {"_cc1", "crash", false},     {"_cc5", "crash", false},    {"_ltv_usd", "crash", true},
      {"_cc6", "crash", true},      {"_cc", "crash", true},      {"_fot", "crash", false},
      {"_id", "zcm", false},        {"_fi", "zcm", false},       {"_lte", "zcm", false},
      {"_sid", "zcm", false},       {"_sno", "zcm", false},      {"", "crash", false},
      {"favourite", "crash", true},
  };
  for (const auto& c : cases) {
    // Checked on the utility alone; no client is started yet.
    EXPECT_EQ(ZIRConnectorUtils::isUserPropertyAllowed(c.name, c.origin), c.allowed)
        << c.name << " from " << c.origin;
  }

  // Through the connector: refused origins and names never reach the core.
  start();
  // "colour" is refused from "app", "auto" and "am" only because of the origin, since it passes
  // from "crash"; "_cc6" shows that "clx" may set properties.
  const std::vector<Case> set = {{"_ln", "zcm", true},         {"_ln", "crash", false},
                                 {"_ltv_usd", "crash", true},  {"_cc6", "clx", true},
                                 {"_ltv_USD", "crash", false}, {"_cc3", "crash", false},
                                 {"colour", "app", false},     {"colour", "auto", false},
                                 {"colour", "am", false},      {"colour", "crash", true}};
  for (const auto& c : set) {
    core_->clear();
    connector_->setUserPropertyWithOrigin(c.origin, c.name, Value("blue"));
    const auto attributes = core_->userAttributes();
    if (!c.allowed) {
      // A refused pair must leave the core with no user attribute at all.
      EXPECT_TRUE(attributes.empty()) << c.name << " from " << c.origin;
      continue;
    }
    ASSERT_EQ(attributes.size(), 1u) << c.name << " from " << c.origin;
    EXPECT_EQ(attributes[0].name, c.name);
    EXPECT_EQ(attributes[0].origin, c.origin);
  }
}

TEST_F(DAVOdazaradoConnectorTest, QueriesSeeFirstOpenTimeButNoOtherInternalProperty) {
  // Of the internal names only "_fot" is visible. "_" and the empty name are refused, and an
  // underscore that is not the first character, as in "a_b", does not count.
  for (const auto& [name, allowed] : std::vector<std::pair<std::string, bool>>{{"_fot", true},
                                                                               {"_ln", false},
                                                                               {"_id", false},
                                                                               {"_", false},
                                                                               {"", false},
                                                                               {"colour", true},
                                                                               {"a_b", true}}) {
    EXPECT_EQ(ZIRConnectorUtils::isUserPropertyAllowedForQuery(name), allowed) << name;
  }

  start();
  const auto analytics = APMAnalytics::sharedInstance();
  // "_fot" is set as a typed 64-bit value from origin "auto", "_ln" from "zcm" and "colour" from
  // "crash", so the answer mixes origins.
  analytics->setInternalUserProperty(Value(APMValue::initWithInt64(1'700'000'000'000)), "_fot",
                                     "auto");
  analytics->setInternalUserProperty(Value("zcm"), "_ln", "zcm");
  analytics->setInternalUserProperty(Value("blue"), "colour", "crash");
  core_->userAttributes();  // written before the query is asked

  // The callback runs on the connector queue while this thread polls, so the flag is atomic. Its
  // store comes after the writes to properties and onConnectorQueue, which makes those safe to
  // read once the load sees true.
  std::atomic<bool> answered{false};
  bool onConnectorQueue = false;
  Dictionary properties;
  connector_->getUserPropertiesWithCallback([&](const Dictionary& answer) {
    onConnectorQueue = DAVOdazaradoConnector::queue()->isCurrent();
    properties = answer;
    answered = true;
  });
  // The main queue is pumped while waiting, because the test thread would otherwise block any step
  // that runs there.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return answered.load(); }));
  EXPECT_TRUE(onConnectorQueue);
  // "_ln" was stored but is filtered from the answer, leaving only the two allowed names.
  EXPECT_THAT(properties.keys(), testing::UnorderedElementsAre("_fot", "colour"));
  EXPECT_EQ(properties["colour"], Value("blue"));
}

TEST_F(DAVOdazaradoConnectorTest, TheUserPropertyLimitIsAnsweredAlsoOnTheConnectorQueue) {
  start();
  // Different origins get the same limit, which is compared again below from the connector queue.
  const std::int32_t limit = connector_->maxUserProperties("crash");
  EXPECT_EQ(limit, 25);
  // The answer does not come on the connector queue, so a caller there still gets it.
  std::int32_t onQueue = 0;
  DAVOdazaradoConnector::queue()->sync([&] { onQueue = connector_->maxUserProperties("zcm"); });
  EXPECT_EQ(onQueue, limit);
}

TEST_F(DAVOdazaradoConnectorTest, ConditionalPropertiesAreSetQueriedAndClearedByOrigin) {
  start();
  // The properties are named "plan" with origin "crash". "triggerEventName" holds a number where a
  // string belongs, and "colour" is not a known key.
  connector_->setConditionalUserProperty({
      {"name", "plan"},
      {"origin", "crash"},
      {"value", "gold"},
      {"triggerTimeout", 3600},
      {"timeToLive", 3600},
      {"creationTimestamp", 1'700'000'000},
      // Unknown keys and values of the wrong kind are passed over, not fatal.
      {"colour", "blue"},
      {"triggerEventName", 7},
      {"expiredEvent", Dictionary{{"origin", "crash"}, {"name", "plan_expired"}}},
  });
  // A second property under origin "clx" with no creationTimestamp; it is still stored.
  connector_->setConditionalUserProperty({{"name", "other"},
                                          {"origin", "clx"},
                                          {"value", "silver"},
                                          {"triggerTimeout", 3600},
                                          {"timeToLive", 3600}});
  // An empty dictionary adds no row, as the exact row lists below show.
  connector_->setConditionalUserProperty({});

  using Rows = std::vector<Dictionary>;
  // An empty prefix returns every property of the origin, and each row holds only name and value.
  EXPECT_EQ(connector_->conditionalUserProperties("crash", ""),
            (Rows{{{"name", "plan"}, {"value", "gold"}}}));
  // The second argument matches by name prefix: "oth" finds "other".
  EXPECT_EQ(connector_->conditionalUserProperties("clx", "oth"),
            (Rows{{{"name", "other"}, {"value", "silver"}}}));
  // "plan" exists only under "crash", so the "clx" query finds nothing.
  EXPECT_TRUE(connector_->conditionalUserProperties("clx", "plan").empty());

  // The property cleared is named by the clear event's first parameter; the name argument is
  // not read.
  connector_->clearConditionalUserProperty("other", "crash", "plan_cleared", {{"plan", "gold"}});
  // With empty parameters there is no first parameter to name a property, and the rows are left as
  // they are.
  connector_->clearConditionalUserProperty("other", "crash", "plan_cleared", {});
  EXPECT_TRUE(connector_->conditionalUserProperties("crash", "").empty());
  // A clear with origin "crash" leaves the "clx" row untouched.
  EXPECT_EQ(connector_->conditionalUserProperties("clx", "").size(), 1u);
}

TEST_F(DAVOdazaradoConnectorTest, EventDictionariesBecomeEventsOnlyWhenWellFormed) {
  // A manual clock fixes "now", so events that fall back to the current time can be compared
  // exactly.
  testing_support::ManualClockScope clock;
  const double now = clock.clock().now().timeIntervalSince1970();
  struct Case {
    const char* label;
    Value dictionary;
    bool made;
    double timestamp;
  };
  // A timestamp that is missing or not a number falls back to now instead of refusing the event. A
  // missing or non-string name, a missing origin, or a value that is not a dictionary gives no
  // event.
  const std::vector<Case> cases = {
      {"full",
       Dictionary{{"origin", "crash"},
                  {"name", "crash_seen"},
                  {"timestamp", 1'600'000'000.5},
                  {"parameters", Dictionary{{"count", 3}}}},
       true, 1'600'000'000.5},
      {"no timestamp", Dictionary{{"origin", "crash"}, {"name", "crash_seen"}}, true, now},
      {"timestamp not a number",
       Dictionary{{"origin", "crash"}, {"name", "crash_seen"}, {"timestamp", "soon"}}, true, now},
      {"no name", Dictionary{{"origin", "crash"}}, false, 0},
      {"name not a string", Dictionary{{"origin", "crash"}, {"name", 5}}, false, 0},
      {"no origin", Dictionary{{"name", "crash_seen"}}, false, 0},
      {"not a dictionary", Value("crash_seen"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto event = DAVOdazaradoConnector::eventFromDictionary(c.dictionary);
    ASSERT_EQ(event != nullptr, c.made);
    if (!event) continue;
    EXPECT_EQ(event->origin(), "crash");
    EXPECT_EQ(event->name(), "crash_seen");
    EXPECT_DOUBLE_EQ(event->timestamp(), c.timestamp);
    // The previous timestamp is 0 for every event made, even when the dictionary gives a
    // timestamp.
    EXPECT_EQ(event->previousTimestamp(), 0);
  }
}

TEST_F(DAVOdazaradoConnectorTest, ListenerParametersAreSimplifiedToNumbersAndStrings) {
  // Typed values are unwrapped to plain numbers and strings, plain numbers and strings pass
  // unchanged, and arrays, dictionaries and data are dropped entirely.
  const Dictionary simplified = DAVOdazaradoConnector::simplifiedParametersFromEventParameters({
      {"int", Value(APMValue::initWithInt64(7))},
      {"double", Value(APMValue::initWithDouble(1.5))},
      {"string", Value(APMValue::initWithString(Value("s")))},
      {"plain_number", 3},
      {"plain_string", "t"},
      {"array", platform::Array{1, 2}},
      {"dictionary", Dictionary{{"a", 1}}},
      {"data", platform::Data{}},
  });
  EXPECT_EQ(simplified, (Dictionary{{"int", 7},
                                    {"double", 1.5},
                                    {"string", "s"},
                                    {"plain_number", 3},
                                    {"plain_string", "t"}}));
  // The unwrapped integer is a plain number, not a wrapped object, although it compares equal
  // either way.
  EXPECT_FALSE(simplified["int"].isObject());
}

TEST_F(DAVOdazaradoConnectorTest, ListenersHearTheirOriginAndTheAppButNeverHiddenEvents) {
  // An app origin is "app" itself or anything that starts with "app+". "apps" and "application"
  // share the letters but not the separator.
  for (const auto& [origin, app] : std::vector<std::pair<std::string, bool>>{{"app", true},
                                                                             {"app+web", true},
                                                                             {"app+", true},
                                                                             {"apps", false},
                                                                             {"application", false},
                                                                             {"crash", false},
                                                                             {"", false}}) {
    EXPECT_EQ(ZIRConnectorUtils::isAppOrigin(origin), app) << origin;
  }
  for (const auto& [origin, allowed] : std::vector<std::pair<std::string, bool>>{
           {"ziam", true}, {"crash", true}, {"clx", true}, {"zcm", false}, {"app", false}}) {
    EXPECT_EQ(ZIRConnectorUtils::isListenerOriginAllowed(origin), allowed) << origin;
  }

  start();
  auto crash = std::make_shared<RecordingListener>();
  auto clx = std::make_shared<RecordingListener>();
  auto zcm = std::make_shared<RecordingListener>();
  // "zcm" may not listen, so this registration takes no effect and zcm hears nothing below.
  connector_->registerAnalyticsListener(zcm, "zcm");
  // A null listener for "crash" is passed over; the real one registered next is the one that
  // hears.
  connector_->registerAnalyticsListener(nullptr, "crash");
  connector_->registerAnalyticsListener(crash, "crash");
  connector_->registerAnalyticsListener(clx, "clx");

  notify("crash", "crash_seen", {{"count", 2}});
  notify("crash", "_xa");
  notify("app", "_xa");
  notify("app", "purchase");
  notify("clx", "clx_seen");
  notify("zcm", "zcm_seen");
  notify("fdl", "fdl_seen");

  // The "crash" listener hears its own "crash_seen" and the app's "purchase", but not "_xa" from
  // either origin. Events from "zcm" and "fdl" go to no listener.
  EXPECT_THAT(crash->names(), testing::ElementsAre("crash_seen", "purchase"));
  EXPECT_THAT(clx->names(), testing::ElementsAre("purchase", "clx_seen"));
  EXPECT_TRUE(zcm->names().empty());
  for (const auto& message : crash->messages()) EXPECT_TRUE(message.onMainQueue);
  ASSERT_FALSE(crash->messages().empty());
  // Delivered parameters are simplified, so the count arrives as a plain 2.
  EXPECT_EQ(crash->messages()[0].parameters["count"], Value(2));
  EXPECT_FALSE(crash->messages()[0].parameters["count"].isObject());
}

TEST_F(DAVOdazaradoConnectorTest, UnregisteringTheLastListenerStopsDeliveryUntilTheNextOne) {
  start();
  auto crash = std::make_shared<RecordingListener>();
  auto replacement = std::make_shared<RecordingListener>();
  auto clx = std::make_shared<RecordingListener>();
  connector_->registerAnalyticsListener(crash, "crash");
  // A second registration for "crash" replaces the first: only the replacement hears "first", and
  // the original hears nothing until it registers again.
  connector_->registerAnalyticsListener(replacement, "crash");
  connector_->registerAnalyticsListener(clx, "clx");
  notify("crash", "first");
  connector_->unregisterAnalyticsListenerWithOrigin("crash");
  // With "crash" unregistered, the app event reaches only "clx".
  notify("app", "second");
  connector_->unregisterAnalyticsListenerWithOrigin("clx");
  // No listener is left, so "third" reaches no one, even the listeners that were unregistered
  // earlier.
  notify("app", "third");
  connector_->registerAnalyticsListener(crash, "crash");
  notify("crash", "fourth");

  EXPECT_THAT(crash->names(), testing::ElementsAre("fourth"));
  EXPECT_THAT(replacement->names(), testing::ElementsAre("first"));
  EXPECT_THAT(clx->names(), testing::ElementsAre("second"));
}

TEST_F(DAVOdazaradoConnectorTest, ListenersChangeWhileEventsAreDelivered) {
  start();
  std::atomic<bool> stop{false};
  // This thread registers and unregisters a "clx" listener as fast as it can, while events are
  // delivered to "crash" from the test thread.
  std::thread changer([&] {
    auto listener = std::make_shared<RecordingListener>();
    while (!stop) {
      connector_->registerAnalyticsListener(listener, "clx");
      connector_->unregisterAnalyticsListenerWithOrigin("clx");
    }
  });
  auto crash = std::make_shared<RecordingListener>();
  connector_->registerAnalyticsListener(crash, "crash");
  // Each notify waits for its delivery, so the count below is exact, not a lower bound.
  for (int i = 0; i < 50; ++i) notify("crash", "crash_seen");
  stop = true;
  changer.join();
  // The churn on "clx" must not cost "crash" any delivery: all 50 events arrive.
  EXPECT_EQ(crash->names().size(), 50u);
}

}  // namespace DAVOdazaradoConnector_test
