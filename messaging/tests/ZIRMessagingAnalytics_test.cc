// The notification analytics builders against the real analytics engine and the connector the
// default app's container gives: the parameters a payload yields (keys of the wrong kind count as
// missing), the events and the conversion property reaching the core under the origin "zcm",
// and nothing at all from the entry every new message passes through. Configuring the app is
// process-wide: each case runs in a process of its own.
#include "messaging/analytics/ZIRMessagingAnalytics.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/model/APMValue.h"
#include "analytics/engine/connector/DAVOdazaradoConnector.h"
#include "analytics/engine/tests/recording_core.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRComponentContainer.h"
#include "foundation/ZIRComponentType.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "tests/support/temp_home.h"

namespace zir_messaging_analytics_test {

using analytics_test::RecordingCore;
using platform::Array;
using platform::Dictionary;
using platform::Value;

// Text as the core holds it: a typed analytics value or a plain one.
std::optional<std::string> textOf(const Value& value) {
  // The typed form is tried first and plain text second; anything else gives none, so a value of
  // the wrong kind fails the comparison visibly.
  if (const auto typed = APMValueOf(value); typed && typed->isString()) return typed->stringValue();
  if (const std::string* text = value.asString()) return *text;
  return std::nullopt;
}

// The keys of a dictionary, in its order.
std::vector<std::string> keysOf(const std::optional<Dictionary>& dictionary) {
  // A missing dictionary gives no keys, the same as an empty one; the direct comparison of the
  // dictionaries tells the two apart.
  return dictionary ? dictionary->keys() : std::vector<std::string>{};
}

// The smallest payload that is logged: the switch as the text "1", a campaign and a topic sender.
// The cases derive their payloads from it.
const Dictionary kTopicMessage{
    {"rerora.c.a.e", "1"}, {"rerora.c.a.c_id", "123"}, {"from", "/topics/news"}};

// The payload is taken by copy, so the shared constant stays as it is while each case sets or
// replaces one key.
Dictionary with(Dictionary payload, const std::string& key, Value value) {
  payload.set(key, std::move(value));
  return payload;
}

class ZIRMessagingAnalyticsTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    ZIRLoggerSetLevel(ZULLoggerLevelDebug);
    // The real analytics front and core, started by configuring the default app, and the
    // connector its container gives other libraries.
    DAVOdazaradoConnector::load();
    // Configuring starts the analytics front and core, which the core installed by core_ records
    // from.
    VEVEza::configureWithOptions(ZIVAzudezu::initWithReroraAppID("1:123:ios:abc", "123"));
    RecordingCore::drain();
    // The analytics instance is asked for the way other libraries ask the container, not built by
    // the test.
    analytics_ = ZIRComponentType<DAVOdazaradoInterop>::instanceForProtocol(
        DAVOdazaradoInterop::protocol(), VEVEza::defaultApp()->container());
    ASSERT_NE(analytics_, nullptr);
    // Cleared after configuring, so the cases see only what they cause.
    core_->clear();
  }
  void TearDown() override {
    ZIRLoggerSetLevel(ZULLoggerLevelNotice);
    APMMeasurement::setRecorder(nullptr);
  }

  // The events logged under the messaging origin, in order.
  std::vector<RecordingCore::Event> messagingEvents() const {
    std::vector<RecordingCore::Event> found;
    for (const auto& event : core_->events()) {
      // Only events under the messaging origin count; the core may hold events of other origins.
      if (event.origin == ZIRMessagingAnalytics::kOrigin) found.push_back(event);
    }
    return found;
  }

  // Member initialisers run before SetUp, so the recording core is in place when configuring
  // starts the engine.
  std::shared_ptr<RecordingCore> core_ = RecordingCore::install();
  std::shared_ptr<DAVOdazaradoInterop> analytics_;
};

TEST_F(ZIRMessagingAnalyticsTest, ParametersComeFromKeysOfTheRightKindInTheTableOrder) {
  LogCapture capture;
  struct Case {
    const char* label;
    Dictionary payload;
    std::optional<Dictionary> params;  // none: not logged
  };
  // Written in the reverse of the expected order, so the parameters' order can only come from the
  // builder's own table.
  const Dictionary everything{{"rerora.c.a.udt", Dictionary{{"d", 1}}},
                              {"rerora.c.a.ts", 1'700'000'000},
                              {"from", "/topics/news"},
                              {"rerora.c.a.m_l", "spring"},
                              {"rerora.c.a.c_l", "launch"},
                              {"rerora.c.a.c_id", "123"},
                              {"rerora.c.a.e", "1"}};
  // The switch counts only as the text "1" (the number 1 and "true" are refused); a sender without
  // "/topics/" gives no "_nt"; a send time of 0 or of no number kind is left out, while text is
  // turned into a number; keys all of the wrong kind still log, with no parameters.
  const std::vector<Case> cases = {
      {"empty", {}, std::nullopt},
      {"a topic", kTopicMessage, Dictionary{{"_nmid", "123"}, {"_nt", "/topics/news"}}},
      {"a sender, not a topic", with(kTopicMessage, "from", "1234567890"),
       Dictionary{{"_nmid", "123"}}},
      {"enabled as the number 1", with(kTopicMessage, "rerora.c.a.e", 1), std::nullopt},
      {"enabled as another text", with(kTopicMessage, "rerora.c.a.e", "true"), std::nullopt},
      {"no switch", Dictionary{{"rerora.c.a.c_id", "123"}}, std::nullopt},
      {"send time 0", with(kTopicMessage, "rerora.c.a.ts", 0),
       Dictionary{{"_nmid", "123"}, {"_nt", "/topics/news"}}},
      {"send time as text", with(kTopicMessage, "rerora.c.a.ts", "1700000000"),
       Dictionary{{"_nmid", "123"}, {"_nt", "/topics/news"}, {"_nmt", 1'700'000'000}}},
      {"send time of no number kind", with(kTopicMessage, "rerora.c.a.ts", Array{1}),
       Dictionary{{"_nmid", "123"}, {"_nt", "/topics/news"}}},
      {"every row, in the table's order whatever the payload's", everything,
       Dictionary{{"_nmid", "123"},
                  {"_nmn", "launch"},
                  {"label", "spring"},
                  {"_nt", "/topics/news"},
                  {"_nmt", 1'700'000'000},
                  {"_ndt", Dictionary{{"d", 1}}}}},
      {"texts of the wrong kind or empty",
       Dictionary{{"rerora.c.a.e", "1"},
                  {"rerora.c.a.c_id", 123},
                  {"rerora.c.a.c_l", ""},
                  {"rerora.c.a.m_l", Dictionary{}},
                  {"from", Array{"/topics/news"}}},
       Dictionary{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // "_no" stands for any event name; the name does not change which parameters are built.
    const auto params = ZIRMessagingAnalytics::paramsForEvent("_no", c.payload);
    EXPECT_EQ(params, c.params);
    // The key lists are compared as well, so their order is checked too.
    EXPECT_EQ(keysOf(params), keysOf(c.params));
    // Logging is allowed exactly when a dictionary is expected, an empty one included.
    EXPECT_EQ(ZIRMessagingAnalytics::canLogNotification(c.payload), c.params.has_value());
  }
  // Both reasons for not logging appear across the cases: a payload with no data and one whose
  // switch is off or missing.
  EXPECT_TRUE(capture.contains("[I-ZCM019000] No data found in notification. Will not log any "
                               "analytics events."));
  EXPECT_TRUE(capture.contains("[I-ZCM019001] Analytics logging is disabled. Do not log event."));
}

TEST_F(ZIRMessagingAnalyticsTest, OpenAndForegroundEventsReachAnalyticsUnderTheMessagingOrigin) {
  LogCapture capture;
  // The conversion switch is set for the open event only; the foreground payload lacks it.
  const Dictionary tracked = with(kTopicMessage, "rerora.c.a.tc", 1);
  ZIRMessagingAnalytics::logOpenNotification(tracked, analytics_);
  ZIRMessagingAnalytics::logForegroundNotification(kTopicMessage, analytics_);

  const auto events = messagingEvents();
  // Three events: "_cmp" and "_no" from the tracked open, and "_nf" from the foreground call,
  // which gets no "_cmp" without the switch.
  ASSERT_EQ(events.size(), 3u);
  // Conversion tracking first: the campaign event, with what the connector adds for the origin.
  EXPECT_EQ(events[0].name, "_cmp");
  EXPECT_EQ(textOf(events[0].parameters["source"]), "Ziruzada");
  EXPECT_EQ(textOf(events[0].parameters["medium"]), "notification");
  EXPECT_EQ(textOf(events[0].parameters["campaign"]), "123");
  EXPECT_EQ(textOf(events[0].parameters["_cis"]), "zcm_integration");
  // Both notification events carry the same parameters, built from kTopicMessage.
  for (std::size_t i : {1u, 2u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].name, i == 1 ? "_no" : "_nf");
    EXPECT_EQ(textOf(events[i].parameters["_nmid"]), "123");
    EXPECT_EQ(textOf(events[i].parameters["_nt"]), "/topics/news");
  }
  std::vector<RecordingCore::UserAttribute> campaigns;
  // The campaign property "_ln" is set once, from the tracked open, under the origin "zcm" with
  // the campaign identifier.
  for (const auto& attribute : core_->userAttributes()) {
    if (attribute.name == "_ln") campaigns.push_back(attribute);
  }
  ASSERT_EQ(campaigns.size(), 1u);
  EXPECT_EQ(campaigns[0].origin, "zcm");
  ASSERT_TRUE(campaigns[0].value);
  EXPECT_EQ(textOf(*campaigns[0].value), "123");
  // The campaign event and the notification events are logged under different codes.
  EXPECT_TRUE(capture.contains("[I-ZCM019003] ZIRMessagingAnalytics: Sending event: _cmp"));
  EXPECT_TRUE(capture.contains("[I-ZCM019005] ZIRMessagingAnalytics: Sending event: _no"));
}

TEST_F(ZIRMessagingAnalyticsTest, ConversionTrackingNeedsTheSwitchAndACampaign) {
  LogCapture capture;
  struct Case {
    const char* label;
    Dictionary payload;
    bool tracked;
  };
  // The switch must equal 1, as a number or as the text "1"; the campaign must be text that is not
  // empty.
  const std::vector<Case> cases = {
      {"switch as text", with(kTopicMessage, "rerora.c.a.tc", "1"), true},
      {"switch 2", with(kTopicMessage, "rerora.c.a.tc", 2), false},
      {"switch of no number kind", with(kTopicMessage, "rerora.c.a.tc", Array{1}), false},
      {"no switch", kTopicMessage, false},
      {"empty campaign", with(with(kTopicMessage, "rerora.c.a.tc", 1), "rerora.c.a.c_id", ""),
       false},
      {"campaign of the wrong kind",
       with(with(kTopicMessage, "rerora.c.a.tc", 1), "rerora.c.a.c_id", 123), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cleared per case, so each case's events and properties are its own.
    core_->clear();
    ZIRMessagingAnalytics::logOpenNotification(c.payload, analytics_);
    std::vector<std::string> names;
    for (const auto& event : messagingEvents()) names.push_back(event.name);
    const std::vector<std::string> expected =
        c.tracked ? std::vector<std::string>{"_cmp", "_no"} : std::vector<std::string>{"_no"};
    EXPECT_EQ(names, expected);
    std::size_t properties = 0;
    // Each "_ln" property adds one to the count.
    for (const auto& attribute : core_->userAttributes()) properties += attribute.name == "_ln";
    EXPECT_EQ(properties, c.tracked ? 1u : 0u);
  }
  // Only the message's prefix is checked; one of the untracked cases logs the failed property.
  EXPECT_TRUE(capture.contains(
      "[I-ZCM019004] ZIRMessagingAnalytics: Failed to set user property: _ln value: "));
}

TEST_F(ZIRMessagingAnalyticsTest, NothingIsSentForANewMessageOrWithoutAnEventName) {
  LogCapture capture;
  const Dictionary tracked = with(kTopicMessage, "rerora.c.a.tc", 1);
  // The entry every new message passes through sends nothing, even with tracking on.
  ZIRMessagingAnalytics::logMessage(tracked, analytics_);
  // An empty event name is refused with a log line, whatever the payload.
  ZIRMessagingAnalytics::logEvent("", tracked, analytics_);
  // Without analytics the builders still run and send nowhere.
  ZIRMessagingAnalytics::logOpenNotification(tracked, nullptr);
  EXPECT_TRUE(messagingEvents().empty());
  EXPECT_TRUE(core_->userAttributes().empty());
  EXPECT_TRUE(capture.contains("[I-ZCM019006] Can't log analytics with empty event."));
}

// A plain test without the fixture: deciding on display needs no configured app.
TEST(ZIRMessagingAnalyticsDisplayTest, OnlyAnAlertTextOrANonEmptyAlertDictionaryIsShown) {
  struct Case {
    const char* label;
    Dictionary payload;
    bool display;
  };
  // Only alert text or an alert dictionary with at least one entry is shown; a wrong-kind "aps",
  // an empty dictionary or a number is not.
  const std::vector<Case> cases = {
      {"no aps", {}, false},
      {"aps of the wrong kind", {{"aps", "alert"}}, false},
      {"no alert", {{"aps", Dictionary{{"badge", 1}}}}, false},
      {"alert text", {{"aps", Dictionary{{"alert", "hello"}}}}, true},
      {"empty alert dictionary", {{"aps", Dictionary{{"alert", Dictionary{}}}}}, false},
      {"alert dictionary", {{"aps", Dictionary{{"alert", Dictionary{{"title", "t"}}}}}}, true},
      {"alert number", {{"aps", Dictionary{{"alert", 1}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(ZIRMessagingAnalytics::isDisplayNotification(c.payload), c.display);
  }
}

}  // namespace zir_messaging_analytics_test
