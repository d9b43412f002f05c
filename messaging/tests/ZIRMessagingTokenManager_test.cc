// The token manager against the fake messaging service (check-in and register) and the fake
// installations service: declined requests, cached fresh tokens, device push token changes,
// the refresh policy at start-up and cancelled fetches.
#include "messaging/token/ZIRMessagingTokenManager.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZULUserDefaults.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/tests/token_services_fixture.h"
#include "messaging/token/ZIRMessagingAuthService.h"
#include "messaging/token/ZIRMessagingTokenInfo.h"
#include "messaging/token/ZIRMessagingTokenStore.h"
#include "platform/date.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/url_session.h"
#include "tests/support/main_queue.h"

namespace zir_messaging_token_manager_test {

using namespace messaging_token_testing;
using Endpoint = FakeMessagingService::Endpoint;

const platform::Data kDeviceToken(std::vector<std::uint8_t>{0x0A, 0xFF});

struct Answer {
  bool called = false;
  bool onMainThread = false;
  std::optional<std::string> token;
  platform::ErrorPtr error;
};

class TokenManagerTest : public TokenServicesTest {
 protected:
  void SetUp() override {
    TokenServicesTest::SetUp();
    manager_ = ZIRMessagingTokenManager::initWithHeartbeatLogger(heartbeat_);
    manager_->setZcmSenderID(kSenderID);
    manager_->setZiruzadaAppID(kAppID);
  }

  static platform::Dictionary options(bool sandbox) {
    platform::Dictionary options;
    options.set(kZIRMessagingTokenOptionsAPNSKey, kDeviceToken);
    options.set(kZIRMessagingTokenOptionsAPNSIsSandboxKey, sandbox);
    return options;
  }

  // Asks for a token and pumps the main queue until the handler ran.
  Answer token(const platform::Dictionary& options, const std::string& scope = "*") {
    Answer answer;
    manager_->tokenWithAuthorizedEntity(
        kSenderID, scope, options,
        [&](const std::optional<std::string>& token, platform::ErrorPtr error) {
          answer.called = true;
          answer.onMainThread = platform::RunLoop::isMainThread();
          answer.token = token;
          answer.error = std::move(error);
        });
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return answer.called; }));
    return answer;
  }

  std::size_t registerRequests() const { return messaging_.requests(Endpoint::Register).size(); }

  std::shared_ptr<ZIRMessagingTokenManager> manager_;
};

TEST_F(TokenManagerTest, ARequestWithoutADevicePushTokenIsDeclinedWithoutAsking) {
  platform::Dictionary noDeviceToken;
  noDeviceToken.set(kZIRMessagingTokenOptionsAPNSIsSandboxKey, false);
  const Answer answer = token(noDeviceToken);
  EXPECT_TRUE(answer.onMainThread);
  EXPECT_EQ(answer.token, std::nullopt);
  ASSERT_NE(answer.error, nullptr);
  EXPECT_EQ(answer.error->domain(), kZIRMessagingErrorDomain);
  EXPECT_EQ(answer.error->code(), 505);
  EXPECT_EQ(answer.error->localizedFailureReason(),
            "No APNS token specified before fetching ZCM Token");
  EXPECT_TRUE(messaging_.requests().empty());
  EXPECT_TRUE(installations_.requests().empty());
}

TEST_F(TokenManagerTest, AFreshCachedTokenIsAnsweredWithoutATokenRequest) {
  const Answer first = token(options(false));
  ASSERT_EQ(first.error, nullptr) << first.error->description();
  ASSERT_TRUE(first.token);
  EXPECT_TRUE(first.onMainThread);
  EXPECT_EQ(registerRequests(), 1u);
  EXPECT_EQ(
      FakeMessagingService::formField(messaging_.requests(Endpoint::Register)[0], "apns_token"),
      "p_0aff");
  const auto stored = manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->token(), *first.token);

  const Answer cached = token(options(false));
  EXPECT_EQ(cached.error, nullptr);
  EXPECT_EQ(cached.token, first.token);
  EXPECT_EQ(registerRequests(), 1u);

  // The same device token in the other push environment is another registration.
  const Answer sandbox = token(options(true));
  EXPECT_EQ(sandbox.error, nullptr);
  EXPECT_EQ(registerRequests(), 2u);
  EXPECT_NE(sandbox.token, first.token);
}

TEST_F(TokenManagerTest, TheSameDevicePushTokenTwiceDoesNothingTheSecondTime) {
  int refreshes = 0;
  std::optional<std::string> announced;
  auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      kZIRMessagingRegistrationTokenRefreshNotification, nullptr, nullptr,
      [&](const platform::Notification& notification) {
        ++refreshes;
        if (auto* token =
                notification.userInfo.find(kZIRMessagingRegistrationTokenRefreshTokenKey)) {
          announced = *token->asString();
        }
      });
  // No stored token yet: the default token is fetched for the new device token.
  manager_->setAPNSToken(platform::Value(kDeviceToken), platform::Dictionary{{"APNSTokenType", 2}});
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*") != nullptr; }));
  EXPECT_EQ(registerRequests(), 1u);
  const auto current = manager_->currentAPNSInfo();
  ASSERT_NE(current, nullptr);
  EXPECT_FALSE(current->sandbox());

  // Again, even naming the sandbox: nothing changes and nothing is asked.
  const std::size_t requestsBefore =
      messaging_.requests().size() + installations_.requests().size();
  manager_->setAPNSToken(platform::Value(kDeviceToken), platform::Dictionary{{"APNSTokenType", 1}});
  platform::RunLoop::drain();
  EXPECT_EQ(manager_->currentAPNSInfo(), current);
  EXPECT_EQ(messaging_.requests().size() + installations_.requests().size(), requestsBefore);
  platform::NotificationCenter::defaultCenter().removeObserver(observer);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(announced, manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*")->token());
}

TEST_F(TokenManagerTest, ACancelledFetchReportsCancellationAndStoresNothing) {
  testing_support::ScriptedAnswer slow{200, "token=never"};
  slow.delaySeconds = 30;
  messaging_.script(Endpoint::Register, slow);
  Answer answer;
  int calls = 0;
  manager_->tokenWithAuthorizedEntity(
      kSenderID, "*", options(false),
      [&](const std::optional<std::string>& token, platform::ErrorPtr error) {
        ++calls;
        answer.called = true;
        answer.token = token;
        answer.error = std::move(error);
      });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return registerRequests() == 1; }));
  manager_->stopAllTokenOperations();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return answer.called; }));
  platform::RunLoop::drain();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(answer.token, std::nullopt);
  ASSERT_NE(answer.error, nullptr);
  EXPECT_EQ(answer.error->domain(), platform::kURLErrorDomain);
  EXPECT_EQ(answer.error->code(), platform::URLErrorCancelled);
  EXPECT_EQ(manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*"), nullptr);
}

TEST_F(TokenManagerTest, AtStartAStaleDefaultTokenIsKeptAndAnotherStaleOneRemoved) {
  testing_support::ManualClockScope clock;
  // The locale the last check-in reported, as a check-in leaves it.
  ZULUserDefaults::standardUserDefaults()->setObject(ZIRMessagingPreferredLocale(),
                                                     kZIRMessagingUserDefaultsLocaleKey);
  struct Case {
    std::string scope;
    bool refreshDefault;
    bool kept;
  };
  const Case cases[] = {{"*", true, true}, {"topic-scope", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    auto record = std::make_shared<ZIRMessagingTokenInfo>(kSenderID, c.scope, "fid-1:old",
                                                          ZIRMessagingCurrentAppVersion(), kAppID);
    bool saved = false;
    manager_->tokenStore()->saveTokenInfo(record, [&](platform::ErrorPtr) { saved = true; });
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return saved; }));
    // A record is fresh for less than seven days.
    EXPECT_FALSE(manager_->checkTokenRefreshPolicyWithIID("fid-1"));
    clock.advance(604800);
    EXPECT_EQ(manager_->checkTokenRefreshPolicyWithIID("fid-1"), c.refreshDefault);
    platform::RunLoop::drain();
    EXPECT_EQ(manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, c.scope) != nullptr, c.kept);
    bool removed = false;
    manager_->deleteAllTokensLocallyWithHandler([&](platform::ErrorPtr) { removed = true; });
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return removed; }));
  }
}

}  // namespace zir_messaging_token_manager_test
