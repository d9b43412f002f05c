// The facade's token and topic calls against the loopback messaging and installations fakes,
// and how it tells its delegate of a changed default token.
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZIRLogger.h"
#include "foundation/tests/log_capture.h"
#include "messaging/ZIRMessaging.h"
#include "messaging/tests/token_services_fixture.h"
#include "messaging/token/ZIRMessagingTokenManager.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "tests/support/main_queue.h"

namespace {

using messaging_token_testing::TokenServicesTest;
using testing_support::FakeMessagingService;
using testing_support::pumpMainQueueUntil;

// A delegate that answers the token message and records what it was told.
class RecordingDelegate : public ZIRMessagingDelegate {
 public:
  void messagingDidReceiveRegistrationToken(ZIRMessaging& messaging,
                                            const std::optional<std::string>& token) override {
    EXPECT_TRUE(platform::RunLoop::isMainThread());
    EXPECT_EQ(&messaging, ZIRMessaging::messaging().get());
    tokens.push_back(token);
  }
  std::vector<std::optional<std::string>> tokens;
};

// A delegate that does not answer it.
class DeafDelegate : public ZIRMessagingDelegate {};

struct Outcome {
  bool called = false;
  std::optional<std::string> token;
  platform::ErrorPtr error;
};

class ZIRMessagingFacadeCallsTest : public TokenServicesTest {
 protected:
  void SetUp() override {
    platform::Class& recording =
        platform::ObjectRuntime::registerClass<RecordingDelegate>("RecordingDelegate");
    addMessagingDelegateMethods<RecordingDelegate>(recording);
    addMessagingDelegateMethods<DeafDelegate>(
        platform::ObjectRuntime::registerClass<DeafDelegate>("DeafDelegate"));
    ZIRMessaging::load();
    TokenServicesTest::SetUp();
    facade_ = ZIRMessaging::messaging();
    ASSERT_NE(facade_, nullptr);
    refreshed_ = platform::NotificationCenter::defaultCenter().addObserver(
        kZIRMessagingRegistrationTokenRefreshedNotification, nullptr, nullptr,
        [this](const platform::Notification& notification) {
          const platform::Value* token =
              notification.userInfo.find(kZIRMessagingRegistrationTokenRefreshedTokenKey);
          announced_.push_back(token && token->asString() ? std::optional(*token->asString())
                                                          : std::nullopt);
        });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(refreshed_);
  }

  // Hands the facade a device push token and waits for the registration token it brings.
  std::string obtainToken() {
    facade_->setDelegate(delegate_);
    facade_->setAPNSToken(platform::Data(std::vector<std::uint8_t>{0xab, 0xcd}));
    EXPECT_TRUE(pumpMainQueueUntil([&] { return !delegate_->tokens.empty(); }));
    return facade_->ZCMToken().value_or("");
  }

  static void postRefresh(platform::Dictionary userInfo) {
    platform::NotificationCenter::defaultCenter().post(
        kZIRMessagingRegistrationTokenRefreshNotification, nullptr, std::move(userInfo));
  }

  std::vector<std::string> pathsAsked() const {
    std::vector<std::string> paths;
    for (const auto& request : messaging_.requests()) paths.push_back(request.path);
    return paths;
  }

  std::shared_ptr<ZIRMessaging> facade_;
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::vector<std::optional<std::string>> announced_;
  platform::ObserverToken refreshed_;
  testing_support::ScopedEnvironment topicURL_{"RERORA_MESSAGING_TOPIC_SERVICE_URL",
                                               messaging_.baseURL()};
};

// Without a sender nothing is asked of any service: the caller hears why at once (502 for a
// fetch, 7 for a delete), or, without a completion, only the log does.
TEST_F(ZIRMessagingFacadeCallsTest, AnEmptySenderIsRefusedWithoutAskingAnyone) {
  const std::string fetchText = "Couldn't fetch token because a Sender ID was not supplied. A "
                                "valid Sender ID is required to fetch an ZCM token";
  const std::string deleteText = "Couldn't delete token because a Sender ID was not supplied. A "
                                 "valid Sender ID is required to delete an ZCM token";
  struct Case {
    bool fetch;
    bool withCompletion;
    std::int64_t code;
    std::string logged;
  } const cases[] = {
      {true, true, 502, "[I-ZCM002020] " + fetchText},
      {true, false, 502, "[I-ZCM002020] " + fetchText},
      {false, true, 7, "[I-ZCM002021] " + deleteText},
      {false, false, 7, "[I-ZCM002021] " + deleteText},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    Outcome outcome;
    if (c.fetch) {
      facade_->retrieveZCMTokenForSenderID(
          "", c.withCompletion
                  ? ZIRMessaging::TokenCompletion(
                        [&](const std::optional<std::string>& token, platform::ErrorPtr error) {
                          outcome = {true, token, std::move(error)};
                        })
                  : nullptr);
    } else {
      facade_->deleteZCMTokenForSenderID(
          "", c.withCompletion ? ZIRMessaging::ErrorCompletion([&](platform::ErrorPtr error) {
            outcome = {true, std::nullopt, std::move(error)};
          })
                               : nullptr);
    }
    EXPECT_EQ(outcome.called, c.withCompletion);
    if (c.withCompletion) {
      ASSERT_NE(outcome.error, nullptr);
      EXPECT_EQ(outcome.error->domain(), "com.rerora.zcm");
      EXPECT_EQ(outcome.error->code(), c.code);
      EXPECT_EQ(outcome.error->localizedFailureReason(), c.fetch ? fetchText : deleteText);
      EXPECT_EQ(outcome.token, std::nullopt);
    }
    EXPECT_TRUE(capture.contains(c.logged)) << c.logged;
  }
  platform::RunLoop::drain();
  EXPECT_TRUE(messaging_.requests().empty());
  EXPECT_TRUE(installations_.requests().empty());
}

// The device push token reaches the token manager, which checks in and registers; the new
// default token reaches the delegate (on the main thread) and the refreshed notification, and
// later calls are answered from the cache.
TEST_F(ZIRMessagingFacadeCallsTest, TheDevicePushTokenBringsARegistrationToken) {
  const std::string token = obtainToken();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(messaging_.tokens().size(), 1u);
  EXPECT_EQ(token, messaging_.tokens()[0].token);
  EXPECT_EQ(messaging_.tokens()[0].sender, messaging_token_testing::kSenderID);
  EXPECT_EQ(pathsAsked(), (std::vector<std::string>{"/checkin", "/register"}));
  EXPECT_EQ(delegate_->tokens, (std::vector<std::optional<std::string>>{token}));
  EXPECT_EQ(announced_, (std::vector<std::optional<std::string>>{token}));

  Outcome outcome;
  facade_->tokenWithCompletion(
      [&](const std::optional<std::string>& cached, platform::ErrorPtr error) {
        outcome = {true, cached, std::move(error)};
      });
  ASSERT_TRUE(pumpMainQueueUntil([&] { return outcome.called; }));
  EXPECT_EQ(outcome.token, token);
  EXPECT_EQ(outcome.error, nullptr);
  EXPECT_EQ(pathsAsked().size(), 2u);
  EXPECT_EQ(delegate_->tokens.size(), 1u);

  // Deleting it asks the service and tells the delegate the default token is gone.
  Outcome deleted;
  facade_->deleteTokenWithCompletion([&](platform::ErrorPtr error) {
    deleted = {true, std::nullopt, std::move(error)};
  });
  ASSERT_TRUE(pumpMainQueueUntil([&] { return deleted.called && delegate_->tokens.size() == 2; }));
  EXPECT_EQ(deleted.error, nullptr);
  EXPECT_TRUE(messaging_.tokens().empty());
  EXPECT_EQ(delegate_->tokens.back(), std::nullopt);

  // Switching auto-init on asks for a token when none is cached; on again asks nothing.
  facade_->setAutoInitEnabled(false);
  const std::size_t asked = pathsAsked().size();
  facade_->setAutoInitEnabled(true);
  ASSERT_TRUE(pumpMainQueueUntil([&] { return delegate_->tokens.size() == 3; }));
  EXPECT_EQ(pathsAsked().size(), asked + 1);
  EXPECT_EQ(pathsAsked().back(), "/register");
  ASSERT_EQ(messaging_.tokens().size(), 1u);
  EXPECT_EQ(delegate_->tokens.back(), messaging_.tokens()[0].token);
  facade_->setAutoInitEnabled(true);
  platform::RunLoop::drain();
  EXPECT_EQ(pathsAsked().size(), asked + 1);
}

TEST_F(ZIRMessagingFacadeCallsTest, TopicsAreNormalisedOrRefused) {
  struct Case {
    std::string topic;
    std::optional<std::string> normalized;
  } const cases[] = {
      {"news", "/topics/news"},
      {"/topics/news", "/topics/news"},
      {"a-b_c.d~e%20", "/topics/a-b_c.d~e%20"},
      {"", std::nullopt},
      {"/topics/", std::nullopt},
      {"a b", std::nullopt},
      {"/topics/a b", std::nullopt},
      {"caf\xc3\xa9", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZIRMessaging::normalizeTopic(c.topic), c.normalized) << c.topic;
  }
}

// A topic call first needs a registration token: without one it fails with the token's error.
// With one, a prefixed topic is warned about but still sent as given, a bare one gets the
// prefix, and one that cannot be a topic is refused with error 8 and never sent.
TEST_F(ZIRMessagingFacadeCallsTest, TopicCallsNeedATokenAndAValidName) {
  {
    LogCapture capture;
    Outcome outcome;
    facade_->subscribeToTopic("news", [&](platform::ErrorPtr error) {
      outcome = {true, std::nullopt, error};
    });
    ASSERT_TRUE(pumpMainQueueUntil([&] { return outcome.called; }));
    ASSERT_NE(outcome.error, nullptr);
    EXPECT_EQ(outcome.error->code(), 505);  // no device push token yet
    EXPECT_TRUE(capture.contains("[I-ZCM002010] The subscription operation failed due to an "
                                 "error getting the ZCM token: "));
    EXPECT_TRUE(messaging_.requests(FakeMessagingService::Endpoint::Topic).empty());
  }

  obtainToken();
  struct Case {
    std::string topic;
    bool subscribe;
    std::optional<std::string> warning;
    std::optional<std::string> refusal;
    std::optional<std::string> sent;
  } const cases[] = {
      {"/topics/news", true,
       "[I-ZCM002024] Format '/topics/news' is deprecated. Only 'news' should be used in "
       "subscribeToTopic.",
       std::nullopt, "/topics/news"},
      {"sports", true, std::nullopt, std::nullopt, "/topics/sports"},
      {"a b", true, std::nullopt,
       "[I-ZCM002009] Cannot parse topic name: 'a b'. Will not subscribe.", std::nullopt},
      {"/topics/", false,
       "[I-ZCM002024] Format '/topics/' is deprecated. Only '' should be used in "
       "unsubscribeFromTopic.",
       "[I-ZCM002011] Cannot parse topic name: '/topics/'. Will not unsubscribe.", std::nullopt},
      {"news", false, std::nullopt, std::nullopt, "/topics/news"},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    const std::size_t before = messaging_.requests(FakeMessagingService::Endpoint::Topic).size();
    Outcome outcome;
    auto completion = [&](platform::ErrorPtr error) { outcome = {true, std::nullopt, error}; };
    if (c.subscribe) {
      facade_->subscribeToTopic(c.topic, completion);
    } else {
      facade_->unsubscribeFromTopic(c.topic, completion);
    }
    ASSERT_TRUE(pumpMainQueueUntil([&] { return outcome.called; })) << c.topic;
    EXPECT_EQ(capture.contains(c.warning.value_or("[I-ZCM002024]")), c.warning.has_value())
        << c.topic;
    const auto topicRequests = messaging_.requests(FakeMessagingService::Endpoint::Topic);
    if (c.refusal) {
      ASSERT_NE(outcome.error, nullptr) << c.topic;
      EXPECT_EQ(outcome.error->code(), 8);
      const std::string text = c.refusal->substr(c.refusal->find("] ") + 2);
      EXPECT_EQ(outcome.error->localizedFailureReason(), text);
      EXPECT_TRUE(capture.contains(*c.refusal)) << c.topic;
      EXPECT_EQ(topicRequests.size(), before) << c.topic;
      continue;
    }
    EXPECT_EQ(outcome.error, nullptr) << c.topic << " " << outcome.error->description();
    ASSERT_EQ(topicRequests.size(), before + 1) << c.topic;
    const auto& request = topicRequests.back();
    const auto fields = FakeMessagingService::formOf(request);
    const bool namesTopic = std::any_of(fields.begin(), fields.end(), [&](const auto& field) {
      return field.second == *c.sent || field.second == "%2Ftopics%2F" + c.sent->substr(8);
    });
    EXPECT_TRUE(namesTopic) << c.topic << ": " << request.body;
    EXPECT_EQ(request.body.ends_with("&delete=true"), !c.subscribe) << request.body;
  }
}

// The token manager's refresh notification carries the new default token in its user info;
// one that is not text is ignored, the same token twice tells the delegate once, and no
// token when there was one tells it the token is gone.
TEST_F(ZIRMessagingFacadeCallsTest, RefreshNotificationsTellTheDelegateOfEachChange) {
  {
    LogCapture capture;
    facade_->setDelegate(std::make_shared<DeafDelegate>());
    EXPECT_TRUE(capture.contains("[I-ZCM002023] The object <DeafDelegate: 0x"));
    EXPECT_TRUE(capture.contains("does not respond to -messaging:didReceiveRegistrationToken:. "
                                 "Please implement -messaging:didReceiveRegistrationToken: to be "
                                 "provided with an ZCM token."));
  }
  LogCapture capture;
  facade_->setDelegate(delegate_);
  EXPECT_FALSE(capture.contains("[I-ZCM002023]"));
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);

  struct Step {
    platform::Dictionary userInfo;
    std::vector<std::optional<std::string>> toldSoFar;
  } const steps[] = {
      {{{"token", 2015}}, {}},          {{{"token", "t1"}}, {"t1"}},
      {{{"token", "t1"}}, {"t1"}},      {{{"token", "t2"}}, {"t1", "t2"}},
      {{}, {"t1", "t2", std::nullopt}}, {{}, {"t1", "t2", std::nullopt}},
  };
  for (const Step& step : steps) {
    postRefresh(step.userInfo);
    platform::RunLoop::drain();
    EXPECT_EQ(delegate_->tokens, step.toldSoFar) << platform::Value(step.userInfo).description();
  }
  EXPECT_EQ(announced_, steps[std::size(steps) - 1].toldSoFar);
  EXPECT_TRUE(capture.contains("[I-ZCM002015] Invalid default ZCM token type NSNumber"));
  EXPECT_EQ(facade_->tokenManager()->defaultZCMToken().value_or(""), "");

  // Told from another thread, the delegate still hears on the main thread.
  std::thread([] { postRefresh({{"token", "t3"}}); }).join();
  ASSERT_TRUE(pumpMainQueueUntil([&] { return delegate_->tokens.size() == 4; }));
  EXPECT_EQ(delegate_->tokens.back(), "t3");
}

}  // namespace
