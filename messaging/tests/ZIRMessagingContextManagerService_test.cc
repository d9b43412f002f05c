// Contextual local-time messages: which payloads are contextual, when their notification is
// scheduled (at the local start, 10 s from now, or not at all), the calendar trigger in the
// device's time zone, the content and user information taken from the payload (keys of the
// wrong kind count as missing), and the log line of a refused request. "Now" is a manual clock
// and the time zone a fixed one, so every expected calendar time is exact.
#include "messaging/analytics/ZIRMessagingContextManagerService.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/uuid.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"

namespace zir_messaging_context_manager_test {

using platform::Array;
using platform::DateComponents;
using platform::Dictionary;
using platform::UserNotificationCenter;
using platform::UserNotificationRequest;
using platform::Value;
using Service = ZIRMessagingContextManagerService;

// 2023-11-14 22:13:20 UTC, which is 2023-11-15 03:58:20 at 5 h 45 min east of GMT.
constexpr double kNow = 1'700'000'000;
constexpr const char* kTimeZone = "<+0545>-5:45";

// Returns the first pending request whose identifier matches, or nothing.
std::optional<UserNotificationRequest> pendingRequest(const std::string& identifier) {
  for (const auto& request :
       UserNotificationCenter::currentNotificationCenter()->pendingNotificationRequests()) {
    if (request.identifier == identifier) return request;
  }
  return std::nullopt;
}

std::size_t pendingCount() {
  return UserNotificationCenter::currentNotificationCenter()->pendingNotificationRequests().size();
}

class ZIRMessagingContextManagerServiceTest : public ::testing::Test {
 protected:
  // Lowers the log level so the service's lower-level lines are written and can be captured.
  void SetUp() override { ZIRLoggerSetLevel(ZULLoggerLevelDebug); }
  // The centre is the process's own: what a case scheduled or refused stays with the case.
  void TearDown() override {
    // Restores the level and clears the shared centre, because an authorization decision or
    // pending request left behind would change the next test.
    ZIRLoggerSetLevel(ZULLoggerLevelNotice);
    const auto center = UserNotificationCenter::currentNotificationCenter();
    center->setAuthorizationDecision(std::nullopt);
    center->removeAllPendingNotificationRequests();
  }

  // Kept as members so the time zone and the manual clock hold for the whole test, teardown
  // included.
  testing_support::ScopedEnvironment timeZone_{"TZ", kTimeZone};
  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kNow)};
};

TEST_F(ZIRMessagingContextManagerServiceTest, StartAndEndDecideWhetherAndWhenItIsScheduled) {
  LogCapture capture;
  struct Case {
    const char* id;
    std::optional<Value> start;
    std::optional<Value> end;
    bool answer;
    std::optional<DateComponents> scheduledAt;  // none: dropped
    const char* line;                           // the log line that says why, or ""
  };
  // Local now is 03:58:20. A start still ahead is scheduled at that start, whatever the end. A
  // start already past is scheduled 10 seconds from now, at 03:58:30, but only while the end is
  // not yet past.
  const std::vector<Case> cases = {
      {"ahead", "2023-11-15 04:58:20", std::nullopt, true, DateComponents{2023, 11, 15, 4, 58, 20},
       ""},
      {"ahead of an end already past", "2023-11-15 04:58:20", "2023-11-15 01:00:00", true,
       DateComponents{2023, 11, 15, 4, 58, 20}, ""},
      {"past with a future end", "2023-11-15 03:00:00", "2023-11-15 05:00:00", true,
       DateComponents{2023, 11, 15, 3, 58, 30}, ""},
      {"past with the end now", "2023-11-15 03:00:00", "2023-11-15 03:58:20", true,
       DateComponents{2023, 11, 15, 3, 58, 30}, ""},
      {"past without an end", "2023-11-15 03:00:00", std::nullopt, true, std::nullopt,
       "[I-ZCM006003] No end date specified for message, start date elapsed. Message dropped."},
      {"start exactly now", "2023-11-15 03:58:20", "", true, std::nullopt,
       "[I-ZCM006003] No end date specified"},
      {"past with a past end", "2023-11-15 03:00:00", "2023-11-15 03:58:19", true, std::nullopt,
       "[I-ZCM006005] End date 2023-11-15 03:58:19 has already passed. Message dropped."},
      {"start that does not parse", "tomorrow", std::nullopt, false, std::nullopt,
       "[I-ZCM006002] Invalid local start date format tomorrow. Message dropped"},
      {"end that does not parse", "2023-11-15 03:00:00", "2023-11-15", true, std::nullopt,
       "[I-ZCM006004] Invalid local end date format 2023-11-15. Message dropped"},
      {"end of the wrong kind", "2023-11-15 03:00:00", 5, true, std::nullopt,
       "[I-ZCM006004] Invalid local end date format 5. Message dropped"},
      {"start of the wrong kind", 1'700'000'000, std::nullopt, false, std::nullopt, ""},
  };
  // All cases share one centre, so each one is judged by the change in its own pending count.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    Dictionary message{{"rcm.message_id", c.id}};
    if (c.start) message.set(Service::kLocalTimeStartKey, *c.start);
    if (c.end) message.set(Service::kLocalTimeEndKey, *c.end);
    const std::size_t before = pendingCount();
    // The answer reflects whether the start parsed: an end that fails still gives true, even
    // though the message is dropped.
    EXPECT_EQ(Service::handleContextManagerMessage(message), c.answer);
    const auto request = pendingRequest(c.id);
    if (c.scheduledAt) {
      ASSERT_TRUE(request);
      ASSERT_TRUE(request->trigger);
      EXPECT_EQ(request->trigger->dateComponents, *c.scheduledAt);
      EXPECT_FALSE(request->trigger->repeats);
      EXPECT_EQ(pendingCount(), before + 1);
    } else {
      EXPECT_FALSE(request);
      EXPECT_EQ(pendingCount(), before);
    }
    // An empty expected line means the case checks no log text.
    if (*c.line != '\0') {
      EXPECT_TRUE(capture.contains(c.line)) << c.line;
    }
  }
  // Logged for the first case, whose start is still ahead.
  EXPECT_TRUE(capture.contains("[I-ZCM006001] ZIRMessagingAnalytics Received context manager "
                               "message with local time 2023-11-15 04:58:20"));
}

TEST_F(ZIRMessagingContextManagerServiceTest, OnlyANonEmptyStartTextMakesAContextualMessage) {
  LogCapture capture;
  struct Case {
    const char* label;
    Dictionary message;
    bool contextual;
  } cases[] = {
      {"no start", {{"rcm.message_id", "m"}}, false},
      {"empty start", {{Service::kLocalTimeStartKey, ""}}, false},
      {"start of the wrong kind",
       {{Service::kLocalTimeStartKey, Array{"2023-11-15 04:58:20"}}},
       false},
      {"start text", {{Service::kLocalTimeStartKey, "anything"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Only a non-empty text start counts; a missing, empty or array start does not.
    EXPECT_EQ(Service::isContextManagerMessage(c.message), c.contextual);
    if (!c.contextual) {
      // A message that is not contextual is also refused by the general handler.
      EXPECT_FALSE(Service::handleContextManagerMessage(c.message));
    }
  }
  EXPECT_TRUE(capture.contains("[I-ZCM006000] Received message missing local start time, not a "
                               "contextual message."));
  // With no start at all the local-time handler itself refuses, saying so.
  EXPECT_FALSE(Service::handleContextManagerLocalTimeMessage({}));
  EXPECT_TRUE(capture.contains("[I-ZCM006002] Invalid local start date format (null). Message "
                               "dropped"));
}

TEST_F(ZIRMessagingContextManagerServiceTest, TheNotificationShowsThePayloadWithoutItsControlKeys) {
  const Dictionary message{{"rcm.message_id", "content-1"},
                           {Service::kLocalTimeStartKey, "2023-11-15 04:58:20"},
                           {"rerora.c.cm.lt_end", "2023-11-15 05:58:20"},
                           {"rerora.c.cm.other", "x"},
                           {"aps", Dictionary{{"content-available", 1}}},
                           {"rcm.notification.content-available", "1"},
                           {"rcm.notification.title", "Title"},
                           {"rcm.notification.body", "Body"},
                           {"rcm.notification.badge", "3"},
                           {"rcm.notification.sound", "chime"},
                           {"rcm.notification.click_action", "OPEN"},
                           {"custom", "value"},
                           {"nested", Dictionary{{"k", 1}}}};
  // The message is accepted, and its request appears at once under "content-1".
  ASSERT_TRUE(Service::handleContextManagerMessage(message));
  const auto request = pendingRequest("content-1");
  ASSERT_TRUE(request);
  const platform::UserNotificationContent& content = request->content;
  EXPECT_EQ(content.title, "Title");
  EXPECT_EQ(content.body, "Body");
  // A badge given as the text "3" is read as the number 3.
  EXPECT_EQ(content.badge, 3);
  EXPECT_EQ(content.sound, "chime");
  EXPECT_EQ(content.categoryIdentifier, "OPEN");
  // Everything else, in the payload's order.
  EXPECT_EQ(
      content.userInfo.keys(),
      (std::vector<std::string>{"rcm.message_id", "rcm.notification.title", "rcm.notification.body",
                                "rcm.notification.badge", "rcm.notification.sound",
                                "rcm.notification.click_action", "custom", "nested"}));
  EXPECT_EQ(content.userInfo["nested"], Value(Dictionary{{"k", 1}}));

  // Content keys of the wrong kind are left out, never guessed.
  struct Case {
    const char* label;
    const char* key;
    Value value;
  } odd[] = {
      {"title number", "rcm.notification.title", 5},
      {"body array", "rcm.notification.body", Array{"b"}},
      {"badge word", "rcm.notification.badge", "three"},
      {"badge negative text", "rcm.notification.badge", "-1"},
      {"sound number", "rcm.notification.sound", 1},
      {"action dictionary", "rcm.notification.click_action", Dictionary{}},
  };
  // Each odd value leaves its content field empty or unset, while the key still reaches userInfo
  // unchanged.
  for (const Case& c : odd) {
    SCOPED_TRACE(c.label);
    const auto made = Service::contentFromContextualMessage(Dictionary{{c.key, c.value}});
    EXPECT_EQ(made.title, "");
    EXPECT_EQ(made.body, "");
    EXPECT_EQ(made.badge, std::nullopt);
    EXPECT_EQ(made.sound, std::nullopt);
    EXPECT_EQ(made.categoryIdentifier, "");
    // Still the user's data, as it came.
    EXPECT_EQ(made.userInfo[c.key], c.value);
  }
  // A badge given as a number is taken as it stands.
  EXPECT_EQ(Service::contentFromContextualMessage({{"rcm.notification.badge", 2}}).badge, 2);
  // "aps" alone leaves nothing in userInfo.
  EXPECT_TRUE(Service::contentFromContextualMessage({{"aps", 1}}).userInfo.empty());
}

TEST_F(ZIRMessagingContextManagerServiceTest, WithoutAMessageIdentifierTheRequestGetsAUUID) {
  const auto before =
      UserNotificationCenter::currentNotificationCenter()->pendingNotificationRequests();
  // Covers a missing identifier, an empty text one and a numeric one.
  for (const Value& id : {Value(), Value(""), Value(42)}) {
    Dictionary message{{Service::kLocalTimeStartKey, "2023-11-15 04:58:20"}};
    if (!id.isNull()) message.set("rcm.message_id", id);
    ASSERT_TRUE(Service::handleContextManagerMessage(message));
  }
  const auto after =
      UserNotificationCenter::currentNotificationCenter()->pendingNotificationRequests();
  // The three new requests are taken to sit after the earlier ones in the pending list.
  ASSERT_EQ(after.size(), before.size() + 3);
  std::vector<std::string> identifiers;
  for (std::size_t i = before.size(); i < after.size(); ++i) {
    // Each replacement identifier must parse as a UUID.
    EXPECT_TRUE(platform::UUID::fromString(after[i].identifier)) << after[i].identifier;
    identifiers.push_back(after[i].identifier);
  }
  // Each message gets its own identifier, so no request replaces another.
  EXPECT_NE(identifiers[0], identifiers[1]);
  EXPECT_NE(identifiers[1], identifiers[2]);
}

TEST_F(ZIRMessagingContextManagerServiceTest, ARefusedRequestIsLogged) {
  LogCapture capture;
  const auto center = UserNotificationCenter::currentNotificationCenter();
  // Refusing authorization makes adding the request fail.
  center->setAuthorizationDecision(false);
  // The handler still answers true, since the start parsed and the request was attempted.
  EXPECT_TRUE(Service::handleContextManagerMessage(
      {{"rcm.message_id", "refused"}, {Service::kLocalTimeStartKey, "2023-11-15 04:58:20"}}));
  // waitFor is used because the failure is logged only once the centre reports back.
  EXPECT_TRUE(capture.waitFor("[I-ZCM006006] Failed scheduling local timezone notification: "
                              "Error Domain=UNErrorDomain Code=1"));
  // The refused request never becomes pending.
  EXPECT_FALSE(pendingRequest("refused"));
}

TEST(ZIRMessagingContextManagerLocalDateTest, OnlyTheExactFormReadsAsALocalCalendarTime) {
  // Central European time is one hour east of GMT in winter and two in summer, so 13:00 in January
  // and 14:00 in July are both noon GMT.
  const testing_support::ScopedEnvironment timeZone("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  struct Case {
    const char* text;
    std::optional<double> seconds;  // since 1970, none: refused
  } cases[] = {
      // Daylight saving decides the offset: noon GMT on both days.
      {"2026-01-15 13:00:00", 1768478400},
      {"2026-07-15 14:00:00", 1784116800},
      {"2024-02-29 00:00:00", 1709161200},
      {"2026-02-29 00:00:00", std::nullopt},
      {"2026-04-31 10:00:00", std::nullopt},
      {"2026-13-01 10:00:00", std::nullopt},
      {"2026-00-01 10:00:00", std::nullopt},
      {"2026-01-01 24:00:00", std::nullopt},
      {"2026-01-01 10:60:00", std::nullopt},
      {"2026-01-01 10:00:60", std::nullopt},
      {"2026-01-01T10:00:00", std::nullopt},
      {"2026-1-01 10:00:00", std::nullopt},
      {"2026-01-01 10:00:00 ", std::nullopt},
      {"+026-01-01 10:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto date = Service::localDateFromString(c.text);
    ASSERT_EQ(date.has_value(), c.seconds.has_value());
    if (date) {
      // The result is compared exactly, in seconds since 1970.
      EXPECT_EQ(date->timeIntervalSince1970(), *c.seconds);
    }
  }
}

}  // namespace zir_messaging_context_manager_test
