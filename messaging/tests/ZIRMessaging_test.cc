#include "messaging/ZIRMessaging.h"

#include <gtest/gtest.h>

#include "foundation/VEVEza.h"
#include "foundation/ZIRComponentContainer.h"
#include "foundation/ZIRHeartbeatLogger.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/ZULUserDefaults.h"
#include "foundation/tests/log_capture.h"
#include "messaging/common/ZIRMessagingDirectories.h"
#include "messaging/extension/ZIRMessagingExtensionHelper.h"
#include "messaging/rmq/ZIRMessagingRmqManager.h"
#include "messaging/rmq/ZIRMessagingSyncMessageManager.h"
#include "messaging/tests/message_id_store_rows.h"
#include "messaging/token/ZIRMessagingTokenManager.h"
#include "messaging/topics/ZIRMessagingPubSub.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "tests/support/temp_home.h"

namespace {

constexpr const char* kSenderID = "123";
constexpr const char* kAppID = "1:123:ios:abc";

class ZIRMessagingTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override { ZIRMessaging::load(); }

  static void configure() {
    VEVEza::configureWithOptions(ZIVAzudezu::initWithReroraAppID(kAppID, kSenderID));
  }

  // How often the log holds the text, once every queued line is written.

  static std::vector<std::string> storedMessageIDs(ZIRMessaging& messaging) {
    return messaging_testing::storedMessageIDs(messaging.rmq2Manager());
  }
};

TEST_F(ZIRMessagingTest, NoInstanceBeforeConfigure) {
  LogCapture capture;
  EXPECT_EQ(ZIRMessaging::messaging(), nullptr);
  EXPECT_TRUE(capture.contains("[ZiruzadaCore][I-COR000003] The default Ziruzada app has not yet "
                               "been configured."));
}

TEST_F(ZIRMessagingTest, OneInstancePerDefaultApp) {
  configure();
  const auto messaging = ZIRMessaging::messaging();
  ASSERT_NE(messaging, nullptr);
  EXPECT_EQ(ZIRMessaging::messaging(), messaging);

  messaging->setAPNSToken(platform::Data::fromString("token"));
  VEVEza::resetApps();
  configure();
  const auto next = ZIRMessaging::messaging();
  ASSERT_NE(next, nullptr);
  EXPECT_NE(next, messaging);
  EXPECT_EQ(next->APNSToken(), std::nullopt);
}

TEST_F(ZIRMessagingTest, RegistersWithTheCoreAndLivesOnlyInTheDefaultApp) {
  EXPECT_NE(VEVEza::ziruzadaUserAgent().find("zere-zcm/10.27.0"), std::string::npos);
  configure();
  // Made when the default app was configured, and kept in its container.
  const auto messaging = ZIRMessaging::messaging();
  ASSERT_NE(messaging, nullptr);
  EXPECT_EQ(VEVEza::defaultApp()->container()->instanceForProtocol(ZIRMessagingInterop::protocol()),
            messaging);

  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  LogCapture capture;
  VEVEza::configureWithName("second", ZIVAzudezu::initWithReroraAppID(kAppID, kSenderID));
  EXPECT_EQ(
      VEVEza::appNamed("second")->container()->instanceForProtocol(ZIRMessagingInterop::protocol()),
      nullptr);
  EXPECT_TRUE(capture.contains("10.27.0 - [ZiruzadaMessaging][I-ZCM001001] Ziruzada Messaging "
                               "only works with the default app."));
}

// Configuring the default app starts the client: its directories, its parts, the sender and
// app identifiers of the options; teardown lets the parts go.
TEST_F(ZIRMessagingTest, ConfigureStartsEveryPartAndTeardownDropsThem) {
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  LogCapture capture;
  configure();
  const auto messaging = ZIRMessaging::messaging();
  ASSERT_NE(messaging, nullptr);

  EXPECT_TRUE(ZIRMessagingDirectories::hasSubDirectory(kZIRMessagingSubDirectoryName));
  EXPECT_TRUE(ZIRMessagingDirectories::hasSubDirectory(kZIRMessagingInstanceIDSubDirectoryName));
  ASSERT_NE(messaging->tokenManager(), nullptr);
  EXPECT_EQ(messaging->tokenManager()->zcmSenderID(), kSenderID);
  EXPECT_EQ(messaging->tokenManager()->ziruzadaAppID(), kAppID);
  ASSERT_NE(messaging->pubsub(), nullptr);
  EXPECT_EQ(messaging->pubsub()->tokenManager(), messaging->tokenManager());
  ASSERT_NE(messaging->rmq2Manager(), nullptr);
  EXPECT_EQ(messaging->rmq2Manager()->databaseName(), "rmq2");
  EXPECT_EQ(messaging->rmq2Manager()->rmqId(), 1);  // loaded from the fresh store
  ASSERT_NE(messaging->syncMessageManager(), nullptr);
  EXPECT_EQ(messaging->syncMessageManager()->rmqManager(), messaging->rmq2Manager());
  ASSERT_NE(messaging->reachabilityChecker(), nullptr);
  EXPECT_TRUE(messaging->reachabilityChecker()->isActive());
  EXPECT_EQ(messaging->heartbeatLogger(), VEVEza::defaultApp()->heartbeatLogger());
  EXPECT_EQ(messaging->messagingUserDefaults(), ZULUserDefaults::standardUserDefaults());
  EXPECT_TRUE(capture.contains("[ZiruzadaMessaging][I-ZCM002000] ZIRMessaging library version "));
  // One extension helper for the whole process.
  ASSERT_NE(ZIRMessaging::extensionHelper(), nullptr);
  EXPECT_EQ(ZIRMessaging::extensionHelper(), ZIRMessaging::extensionHelper());

  messaging->teardown();
  EXPECT_EQ(messaging->pubsub(), nullptr);
  EXPECT_EQ(messaging->rmq2Manager(), nullptr);
  EXPECT_EQ(messaging->syncMessageManager(), nullptr);
  EXPECT_TRUE(capture.contains("[I-ZCM002001] Did successfully teardown"));
  // Received messages still answer once the store is gone.
  EXPECT_EQ(messaging->appDidReceiveMessage({{"rcm.message_id", "late"}}).status(),
            ZIRMessagingMessageStatusNew);
}

// Options without a sender are a setup mistake the developer must see: an error line and an
// exception, never a client that silently cannot fetch tokens.
TEST_F(ZIRMessagingTest, OptionsWithoutASenderAreRefusedLoudly) {
  configure();
  for (const std::optional<std::string>& sender :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    auto options = ZIVAzudezu::initWithReroraAppID(kAppID, kSenderID);
    options->setRCMSenderID(sender);
    const auto messaging =
        ZIRMessaging::initWithAnalytics(nullptr, ZULUserDefaults::standardUserDefaults(), nullptr);
    messaging->start();
    LogCapture capture;
    try {
      messaging->configureMessagingWithOptions(options);
      ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& exception) {
      EXPECT_EQ(exception.name(), "com.rerora.zcm");
      EXPECT_EQ(exception.reason(),
                "Could not configure Ziruzada Messaging. RCMSenderID must not be nil or empty.");
    }
    EXPECT_TRUE(
        capture.contains("[I-ZCM001000] Ziruzada not set up correctly, nil or empty senderID."));
    EXPECT_EQ(messaging->tokenManager()->zcmSenderID(), "");
  }
}

// A new device push token is kept, announced on a later turn of the main queue and handed to
// the token manager; the same token again does neither.
TEST_F(ZIRMessagingTest, APNSTokenIsAnnouncedOncePerChange) {
  configure();
  const auto messaging = ZIRMessaging::messaging();
  EXPECT_EQ(messaging->APNSToken(), std::nullopt);

  std::vector<platform::Dictionary> posted;
  const auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      "com.ziruzada.iid.notif.apns-token", nullptr, nullptr,
      [&](const platform::Notification& notification) { posted.push_back(notification.userInfo); });
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  LogCapture capture;

  const platform::Data token(std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef});
  messaging->setAPNSToken(token);
  EXPECT_EQ(messaging->APNSToken(), token);
  EXPECT_TRUE(posted.empty());  // not posted inside the call
  platform::RunLoop::drain();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].find("APNSTokenType")->integerValue(), 0);
  EXPECT_EQ(*posted[0].find("token")->asData(), token);

  messaging->setAPNSToken(token);
  platform::RunLoop::drain();
  EXPECT_EQ(posted.size(), 1u);
  // The token manager says so when it is handed the token it has: it never was.
  EXPECT_FALSE(capture.contains("Trying to reset APNS token to the same value"));

  const platform::Data sandbox(std::vector<std::uint8_t>{0x01, 0x02});
  messaging->setAPNSToken(sandbox, 1);
  EXPECT_EQ(messaging->APNSToken(), sandbox);
  platform::RunLoop::drain();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[1].find("APNSTokenType")->integerValue(), 1);
  platform::NotificationCenter::defaultCenter().removeObserver(observer);
}

// Every identified message is recorded in the store, also when seen again; a message seen
// before in this process is taken (status 1) but goes no further; an empty dictionary is
// left alone (status 0) and one without an identifier is never a duplicate.
TEST_F(ZIRMessagingTest, ReceivedMessagesAreRecordedAndDuplicatesStopEarly) {
  configure();
  const auto messaging = ZIRMessaging::messaging();
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  // The contextual-message check logs this for a plain message: once while an identified
  // message is de-duplicated, and once more when the message reaches the contextual handling.
  const std::string checked = "Received message missing local start time";
  struct Case {
    const char* name;
    platform::Dictionary userInfo;
    ZIRMessagingMessageStatus status;
    int contextualChecks;
  } const cases[] = {
      {"empty", {}, ZIRMessagingMessageStatusUnknown, 0},
      {"new", {{"rcm.message_id", "0:1700000000%abc"}}, ZIRMessagingMessageStatusNew, 2},
      {"seen again", {{"rcm.message_id", "0:1700000000%abc"}}, ZIRMessagingMessageStatusNew, 1},
      {"other", {{"rcm.message_id", "it's"}}, ZIRMessagingMessageStatusNew, 2},
      {"no identifier",
       {{"aps", platform::Dictionary{{"alert", "Hi"}}}},
       ZIRMessagingMessageStatusNew,
       1},
      {"no identifier again",
       {{"aps", platform::Dictionary{{"alert", "Hi"}}}},
       ZIRMessagingMessageStatusNew,
       1},
      {"identifier not text", {{"rcm.message_id", 42}}, ZIRMessagingMessageStatusNew, 1},
      {"empty identifier", {{"rcm.message_id", ""}}, ZIRMessagingMessageStatusNew, 1},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    EXPECT_EQ(messaging->appDidReceiveMessage(c.userInfo).status(), c.status) << c.name;
    EXPECT_EQ(capture.count(checked), c.contextualChecks) << c.name;
  }
  EXPECT_EQ(messaging->loggedMessageIDs(), (std::set<std::string>{"0:1700000000%abc", "it's"}));
  EXPECT_EQ(storedMessageIDs(*messaging),
            (std::vector<std::string>{"0:1700000000%abc", "0:1700000000%abc", "it's"}));
  EXPECT_EQ(ZIRMessagingMessageStatusUnknown, 0);
  EXPECT_EQ(ZIRMessagingMessageStatusNew, 1);
}

// What is remembered is bounded: the most recent identifiers only, and none past the longest
// the service gives (such a message is handled as one without an identifier, and not stored).
TEST_F(ZIRMessagingTest, RememberedMessageIdentifiersAreBoundedInCountAndLength) {
  configure();
  const auto messaging = ZIRMessaging::messaging();
  const std::string tooLong(ZIRMessaging::kMaxMessageIDLength + 1, 'x');
  messaging->appDidReceiveMessage({{"rcm.message_id", tooLong}});
  EXPECT_TRUE(messaging->loggedMessageIDs().empty());
  EXPECT_TRUE(storedMessageIDs(*messaging).empty());
  const std::size_t count = ZIRMessaging::kMaxLoggedMessageIDs + 5;
  for (std::size_t i = 0; i < count; ++i) {
    messaging->appDidReceiveMessage({{"rcm.message_id", "id-" + std::to_string(i)}});
  }
  const auto remembered = messaging->loggedMessageIDs();
  EXPECT_EQ(remembered.size(), ZIRMessaging::kMaxLoggedMessageIDs);
  EXPECT_FALSE(remembered.contains("id-4"));
  EXPECT_TRUE(remembered.contains("id-5"));
  EXPECT_TRUE(remembered.contains("id-" + std::to_string(count - 1)));
}

// A silent push is remembered in the store; when the store has seen it, the call ends there.
// Contextual messages pass the in-process de-duplication, so the store is all that stops a
// silent contextual one; a plain contextual one is handled every time it comes.
TEST_F(ZIRMessagingTest, SilentPushesAreStoredAndContextualOnesHandledEachTime) {
  configure();
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  const auto messaging = ZIRMessaging::messaging();
  const platform::Dictionary silent{{"rcm.message_id", "silent-1"},
                                    {"aps", platform::Dictionary{{"content-available", 1}}}};
  EXPECT_EQ(messaging->appDidReceiveMessage(silent).status(), ZIRMessagingMessageStatusNew);
  const auto stored = messaging->rmq2Manager()->querySyncMessageWithRmqID("silent-1");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(messaging->appDidReceiveMessage(silent).status(), ZIRMessagingMessageStatusNew);

  // Its start has passed and it has no end: handling it logs that it is dropped.
  const std::string handled = "No end date specified for message, start date elapsed.";
  const auto contextual = [](const char* id, bool isSilent) {
    platform::Dictionary message{{"rcm.message_id", id},
                                 {"rerora.c.cm.lt_start", "2001-01-01 00:00:00"}};
    if (isSilent) message.set("aps", platform::Dictionary{{"content-available", true}});
    return message;
  };
  struct Case {
    const char* id;
    bool silent;
    int timesHandled;
  } const cases[] = {{"ctx-plain", false, 2}, {"ctx-silent", true, 1}};
  for (const Case& c : cases) {
    LogCapture capture;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(messaging->appDidReceiveMessage(contextual(c.id, c.silent)).status(),
                ZIRMessagingMessageStatusNew);
    }
    EXPECT_EQ(capture.count(handled), c.timesHandled) << c.id;
  }
  EXPECT_EQ(messaging->loggedMessageIDs(), std::set<std::string>{"silent-1"});
}

TEST_F(ZIRMessagingTest, LinkIsNonEmptyTextOnly) {
  configure();
  const auto messaging = ZIRMessaging::messaging();
  struct Case {
    platform::Dictionary message;
    std::optional<std::string> link;
  } const cases[] = {
      {{{"rcm.app_link", "https://example.com/a?b=c"}}, "https://example.com/a?b=c"},
      {{{"rcm.app_link", ""}}, std::nullopt},
      {{{"rcm.app_link", 7}}, std::nullopt},
      {{{"rcm.message_id", "x"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(messaging->linkURLFromMessage(c.message), c.link)
        << platform::Value(c.message).description();
  }
}

// First match wins: the stored switch, the Info.plist key, the app's data-collection switch.
TEST_F(ZIRMessagingTest, AutoInitFollowsStoredThenPlistThenDataCollection) {
  configure();
  struct Case {
    std::optional<bool> stored;
    std::optional<bool> plist;
    bool dataCollection;
    bool enabled;
  } const cases[] = {
      {false, true, true, false},
      {true, false, false, true},
      {std::nullopt, false, true, false},
      {std::nullopt, true, false, true},
      {std::nullopt, std::nullopt, false, false},
      {std::nullopt, std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    platform::Dictionary info;
    if (c.plist) info.set("ZiruzadaMessagingAutoInitEnabled", *c.plist);
    home_.useBundle(info);
    const auto defaults = std::make_shared<ZULUserDefaults>("messaging-auto-init-test");
    defaults->removeObjectForKey("com.ziruzada.messaging.auto-init.enabled");
    if (c.stored) defaults->setBool(*c.stored, "com.ziruzada.messaging.auto-init.enabled");
    VEVEza::defaultApp()->setDataCollectionDefaultEnabled(c.dataCollection);
    EXPECT_EQ(ZIRMessaging::isAutoInitEnabledWithUserDefaults(defaults), c.enabled)
        << "stored " << (c.stored ? std::to_string(*c.stored) : "-") << " plist "
        << (c.plist ? std::to_string(*c.plist) : "-") << " data " << c.dataCollection;
  }

  // The facade's own switch is stored in the standard defaults and wins from then on.
  home_.useBundle({{"ZiruzadaMessagingAutoInitEnabled", true}});
  const auto messaging = ZIRMessaging::messaging();
  EXPECT_TRUE(messaging->isAutoInitEnabled());
  messaging->setAutoInitEnabled(false);
  EXPECT_FALSE(messaging->isAutoInitEnabled());
  EXPECT_EQ(ZULUserDefaults::standardUserDefaults()->objectForKey(
                "com.ziruzada.messaging.auto-init.enabled"),
            platform::Value(false));
}

}  // namespace
