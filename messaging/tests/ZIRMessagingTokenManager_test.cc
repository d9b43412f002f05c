// The token manager against the fake messaging service (check-in and register) and the fake
// installations service: declined requests, cached fresh tokens, device push token changes,
// the refresh policy at start-up and cancelled fetches.
#include "messaging/token/ZIRMessagingTokenManager.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULUserDefaults.h"
#include "foundation/tests/log_capture.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/keychain/ZIRMessagingKeychain.h"
#include "messaging/tests/token_services_fixture.h"
#include "messaging/token/ZIRMessagingAuthService.h"
#include "messaging/token/ZIRMessagingTokenInfo.h"
#include "messaging/token/ZIRMessagingTokenStore.h"
#include "platform/date.h"
#include "platform/files.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "platform/url_session.h"
#include "tests/support/main_queue.h"

namespace zir_messaging_token_manager_test {

using namespace messaging_token_testing;
using Endpoint = FakeMessagingService::Endpoint;

// Two-byte device push token used by every test in this fixture; with the production environment
// the register form is expected to carry it as "p_0aff".
const platform::Data kDeviceToken(std::vector<std::uint8_t>{0x0A, 0xFF});

// Everything one token handler reported, filled in by the closure in token(); called is what the
// pump loop waits for.
struct Answer {
  bool called = false;
  // Recorded so tests can check that the handler is delivered on the main thread, even when the
  // manager declines without sending anything.
  bool onMainThread = false;
  std::optional<std::string> token;
  platform::ErrorPtr error;
};

// Token manager tests; manager_, messaging_, installations_, heartbeat_ and kSenderID come from
// TokenManagerServicesTest.
class TokenManagerTest : public TokenManagerServicesTest {
 protected:
  // Builds request options with kDeviceToken and the push environment flag; the manager keeps
  // separate registrations for sandbox true and false, as
  // AFreshCachedTokenIsAnsweredWithoutATokenRequest shows.
  static platform::Dictionary options(bool sandbox) {
    platform::Dictionary options;
    options.set(kZIRMessagingTokenOptionsAPNSKey, kDeviceToken);
    options.set(kZIRMessagingTokenOptionsAPNSIsSandboxKey, sandbox);
    return options;
  }

  // Asks for a token and pumps the main queue until the handler ran.
  Answer token(const platform::Dictionary& options, const std::string& scope = "*") {
    Answer answer;
    // The handler captures answer by reference, so the pump below must finish before answer goes
    // out of scope; if the handler never runs, the EXPECT fails and an Answer with called false is
    // returned.
    manager_->tokenWithAuthorizedEntity(
        kSenderID, scope, options,
        [&](const std::optional<std::string>& token, platform::ErrorPtr error) {
          answer.called = true;
          answer.onMainThread = platform::RunLoop::isMainThread();
          answer.token = token;
          answer.error = std::move(error);
        });
    // EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions
    // returning void, and this helper returns the Answer.
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return answer.called; }));
    return answer;
  }

  // Counts only requests to the register endpoint, which both token fetches and deletes use;
  // check-in requests are not included.
  std::size_t registerRequests() const { return messaging_.requests(Endpoint::Register).size(); }
};

// The options name the environment but carry no device push token, so the manager must fail with
// code 505 on the main thread.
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
  // Both fakes being empty shows that the decline comes before check-in and before any
  // installations auth token is asked for.
  EXPECT_TRUE(messaging_.requests().empty());
  EXPECT_TRUE(installations_.requests().empty());
}

TEST_F(TokenManagerTest, AFreshCachedTokenIsAnsweredWithoutATokenRequest) {
  const Answer first = token(options(false));
  ASSERT_EQ(first.error, nullptr) << first.error->description();
  ASSERT_TRUE(first.token);
  EXPECT_TRUE(first.onMainThread);
  // The first fetch sends exactly one register request.
  EXPECT_EQ(registerRequests(), 1u);
  EXPECT_EQ(
      FakeMessagingService::formField(messaging_.requests(Endpoint::Register)[0], "apns_token"),
      "p_0aff");
  // The fetched token is stored under (sender, "*"), and this stored record is what lets the
  // second call skip the service.
  const auto stored = manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->token(), *first.token);

  // Same options again: answered from the stored record, so the register count stays at one.
  const Answer cached = token(options(false));
  EXPECT_EQ(cached.error, nullptr);
  EXPECT_EQ(cached.token, first.token);
  EXPECT_EQ(registerRequests(), 1u);

  // The same device token in the other push environment is another registration.
  const Answer sandbox = token(options(true));
  EXPECT_EQ(sandbox.error, nullptr);
  EXPECT_EQ(registerRequests(), 2u);
  // The fake issues a different token for the sandbox registration.
  EXPECT_NE(sandbox.token, first.token);
}

// Setting the device push token with nothing stored starts one default token fetch and one refresh
// notification; setting the same bytes again changes nothing.
TEST_F(TokenManagerTest, TheSameDevicePushTokenTwiceDoesNothingTheSecondTime) {
  int refreshes = 0;
  std::optional<std::string> announced;
  // The observer counts refresh notifications and keeps the token from userInfo when one is
  // present; it is removed before the final counts are checked.
  auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      kZIRMessagingRegistrationTokenRefreshNotification, nullptr, nullptr,
      [&](const platform::Notification& notification) {
        ++refreshes;
        // find yields a pointer, null when the key is absent, in which case announced keeps its
        // earlier value.
        if (auto* token =
                notification.userInfo.find(kZIRMessagingRegistrationTokenRefreshTokenKey)) {
          announced = *token->asString();
        }
      });
  // No stored token yet: the default token is fetched for the new device token.
  manager_->setAPNSToken(platform::Value(kDeviceToken), platform::Dictionary{{"APNSTokenType", 2}});
  // The fetch is asynchronous; the cached record appearing shows it finished.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*") != nullptr; }));
  EXPECT_EQ(registerRequests(), 1u);
  const auto current = manager_->currentAPNSInfo();
  ASSERT_NE(current, nullptr);
  // With APNSTokenType 2 the stored info reports sandbox() false.
  EXPECT_FALSE(current->sandbox());

  // Again, even naming the sandbox: nothing changes and nothing is asked.
  const std::size_t requestsBefore =
      messaging_.requests().size() + installations_.requests().size();
  manager_->setAPNSToken(platform::Value(kDeviceToken), platform::Dictionary{{"APNSTokenType", 1}});
  // Drain runs anything the second call queued, so a late request would still be counted.
  platform::RunLoop::drain();
  // Pointer equality: the stored APNS info object is not even replaced.
  EXPECT_EQ(manager_->currentAPNSInfo(), current);
  EXPECT_EQ(messaging_.requests().size() + installations_.requests().size(), requestsBefore);
  platform::NotificationCenter::defaultCenter().removeObserver(observer);
  // Only the first call announced a token, and it is the stored default token.
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(announced, manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*")->token());
}

TEST_F(TokenManagerTest, ACancelledFetchReportsCancellationAndStoresNothing) {
  // The register reply is held back 30 seconds so the fetch is still waiting when
  // stopAllTokenOperations runs.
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
  // Waiting until the request reached the fake makes the stop hit a request in flight rather than
  // one not yet sent.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return registerRequests() == 1; }));
  manager_->stopAllTokenOperations();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return answer.called; }));
  // Draining after the first answer gives a second handler call, if one were queued, the chance to
  // be counted.
  platform::RunLoop::drain();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(answer.token, std::nullopt);
  ASSERT_NE(answer.error, nullptr);
  EXPECT_EQ(answer.error->domain(), platform::kURLErrorDomain);
  // The error is the URL session's own cancellation error, not one in the messaging domain.
  EXPECT_EQ(answer.error->code(), platform::URLErrorCancelled);
  // Nothing is stored, since no reply was ever read.
  EXPECT_EQ(manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*"), nullptr);
}

// With a manual clock: after seven days the policy asks for a refresh of the default-scope record
// and keeps it, while a record of another scope makes it answer false and is removed.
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
  // Each case: the scope of the saved record, the policy's expected answer after seven days, and
  // whether the record is still cached afterwards.
  const Case cases[] = {{"*", true, true}, {"topic-scope", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scope);
    // The record belongs to the same installation ID the policy is asked about, so between the two
    // policy checks only the clock changes.
    auto record = std::make_shared<ZIRMessagingTokenInfo>(kSenderID, c.scope, "fid-1:old",
                                                          ZIRMessagingCurrentAppVersion(), kAppID);
    bool saved = false;
    manager_->tokenStore()->saveTokenInfo(record, [&](platform::ErrorPtr) { saved = true; });
    // saveTokenInfo completes asynchronously; the policy must not be asked before the record is
    // stored.
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return saved; }));
    // A record is fresh for less than seven days.
    EXPECT_FALSE(manager_->checkTokenRefreshPolicyWithIID("fid-1"));
    // 604800 seconds is exactly seven days, so the record is no longer "less than seven days" old.
    clock.advance(604800);
    EXPECT_EQ(manager_->checkTokenRefreshPolicyWithIID("fid-1"), c.refreshDefault);
    // Drain lets any removal the policy queued run before the cache is read.
    platform::RunLoop::drain();
    EXPECT_EQ(manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, c.scope) != nullptr, c.kept);
    bool removed = false;
    // Clears all local records so the next case starts with an empty store; the clock keeps its
    // advanced time.
    manager_->deleteAllTokensLocallyWithHandler([&](platform::ErrorPtr) { removed = true; });
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return removed; }));
  }
}

// Runs a delete call and pumps the main queue until its one answer; answers are counted so
// that a second call of the handler shows.
struct DeleteAnswer {
  // A count rather than a flag, so that a duplicate answer makes the check below fail.
  int calls = 0;
  bool onMainThread = false;
  platform::ErrorPtr error;
};

// call receives the recording handler and must pass it on to one of the manager's delete methods.
template <typename Call> DeleteAnswer deleteAnswerOf(Call call) {
  DeleteAnswer answer;
  call([&](platform::ErrorPtr error) {
    ++answer.calls;
    answer.onMainThread = platform::RunLoop::isMainThread();
    answer.error = std::move(error);
  });
  // EXPECT rather than ASSERT, since the helper returns a value.
  EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return answer.calls > 0; }));
  // Draining after the first answer lets a second, queued answer arrive before the count is
  // checked.
  platform::RunLoop::drain();
  EXPECT_EQ(answer.calls, 1);
  return answer;
}

// Nothing has checked in on this fixture yet, so the delete succeeds without contacting the
// messaging service.
TEST_F(TokenManagerTest, DeletingAllTokensWithoutCheckinSendsNothing) {
  const DeleteAnswer answer =
      deleteAnswerOf([&](auto handler) { manager_->deleteAllTokensWithHandler(handler); });
  EXPECT_TRUE(answer.onMainThread);
  EXPECT_EQ(answer.error, nullptr);
  EXPECT_TRUE(messaging_.requests().empty());
}

TEST_F(TokenManagerTest, DeletingAllTokensAsksTheServiceToForgetThemAll) {
  struct Case {
    const char* name;
    std::optional<testing_support::ScriptedAnswer> refusal;  // none: the service's own answer
  };
  // Two runs: the fake's normal reply, and a scripted INVALID_SENDER error carried in a 200 reply.
  const Case cases[] = {{"accepted", std::nullopt},
                        {"refused", testing_support::ScriptedAnswer{200, "Error=INVALID_SENDER"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer fetched = token(options(false));
    ASSERT_TRUE(fetched.token);
    // Makes the fetched token the default one, so the test can see deleteAllTokensWithHandler
    // forget it.
    manager_->saveDefaultTokenInfoInKeychain(*fetched.token);
    ASSERT_EQ(manager_->defaultZCMToken(), fetched.token);
    // The refusal is scripted only after the fetch, so that it is the delete's reply.
    if (c.refusal) messaging_.script(Endpoint::Register, *c.refusal);

    const std::size_t before = registerRequests();
    const DeleteAnswer answer =
        deleteAnswerOf([&](auto handler) { manager_->deleteAllTokensWithHandler(handler); });
    EXPECT_TRUE(answer.onMainThread);
    // One register request per delete call.
    ASSERT_EQ(registerRequests(), before + 1);
    const auto request = messaging_.requests(Endpoint::Register).back();
    // Wildcard sender and scope with iid-operation=delete, the DeleteTokenAndIID form also checked
    // in UnregisterSendsTheFormOfItsAction.
    EXPECT_EQ(FakeMessagingService::formField(request, "delete"), "true");
    EXPECT_EQ(FakeMessagingService::formField(request, "iid-operation"), "delete");
    EXPECT_EQ(FakeMessagingService::formField(request, "sender"), "*");
    EXPECT_EQ(FakeMessagingService::formField(request, "X-scope"), "*");
    // Only the presence of appid is checked, not its value.
    EXPECT_TRUE(FakeMessagingService::formField(request, "appid"));
    // The default token is forgotten whatever the service said; the stored records stay.
    EXPECT_EQ(manager_->defaultZCMToken(), std::nullopt);
    EXPECT_NE(manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*"), nullptr);
    if (c.refusal) {
      EXPECT_NE(answer.error, nullptr);
      // After a refusal the fake still holds the tokens it issued; after acceptance it holds none.
      EXPECT_FALSE(messaging_.tokens().empty());
    } else {
      EXPECT_EQ(answer.error, nullptr);
      EXPECT_TRUE(messaging_.tokens().empty());
    }
    // Local clean-up so that the next case fetches afresh.
    deleteAnswerOf([&](auto handler) { manager_->deleteAllTokensLocallyWithHandler(handler); });
  }
}

// deleteWithHandler: a refusal keeps the records, check-in preferences and check-in file and posts
// nothing; acceptance clears them all and posts one refresh notification without a token.
TEST_F(TokenManagerTest, DeletingEverythingClearsTokensAndCheckinOnlyOnceTheServiceAgreed) {
  int refreshes = 0;
  bool announcedAToken = false;
  auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      kZIRMessagingRegistrationTokenRefreshNotification, nullptr, nullptr,
      [&](const platform::Notification& notification) {
        ++refreshes;
        // Overwritten by each notification, so it reflects the last one.
        announcedAToken =
            notification.userInfo.find(kZIRMessagingRegistrationTokenRefreshTokenKey) != nullptr;
      });
  const Answer fetched = token(options(false));
  ASSERT_TRUE(fetched.token);
  manager_->saveDefaultTokenInfoInKeychain(*fetched.token);
  // The fetch left a check-in file, which the accepted delete must remove.
  ASSERT_TRUE(manager_->authService()->hasCheckinPlist());
  // Drain so the fetch's own refresh notification arrives before the counter is reset.
  platform::RunLoop::drain();
  refreshes = 0;  // the fetch announced its token

  // Refused by the service: nothing is cleared here.
  messaging_.script(Endpoint::Register,
                    testing_support::ScriptedAnswer{200, "Error=INVALID_SENDER"});
  DeleteAnswer answer = deleteAnswerOf([&](auto handler) { manager_->deleteWithHandler(handler); });
  EXPECT_NE(answer.error, nullptr);
  EXPECT_NE(manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*"), nullptr);
  EXPECT_NE(manager_->authService()->checkinPreferences(), nullptr);
  EXPECT_TRUE(manager_->authService()->hasCheckinPlist());
  EXPECT_EQ(refreshes, 0);

  // Only one refusal was scripted, so this second call gets the fake's normal reply.
  answer = deleteAnswerOf([&](auto handler) { manager_->deleteWithHandler(handler); });
  EXPECT_TRUE(answer.onMainThread);
  EXPECT_EQ(answer.error, nullptr);
  EXPECT_TRUE(messaging_.tokens().empty());
  EXPECT_EQ(manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*"), nullptr);
  EXPECT_TRUE(manager_->tokenStore()->cachedTokenInfos().empty());
  EXPECT_EQ(manager_->defaultZCMToken(), std::nullopt);
  EXPECT_EQ(manager_->authService()->checkinPreferences(), nullptr);
  EXPECT_FALSE(manager_->authService()->hasCheckinPlist());
  platform::NotificationCenter::defaultCenter().removeObserver(observer);
  EXPECT_EQ(refreshes, 1);
  // The notification posted by the deletion carries no token key.
  EXPECT_FALSE(announcedAToken);

  // The next token request checks in again as a new device.
  const std::size_t devices = messaging_.devices().size();
  const Answer again = token(options(false));
  EXPECT_EQ(again.error, nullptr);
  EXPECT_EQ(messaging_.devices().size(), devices + 1);
}

// A reinstall is simulated by removing only the check-in file; a new manager then sends one delete
// signed with the old credentials and clears them.
TEST_F(TokenManagerTest, AReinstallDeletesTheRegistrationsOfTheEarlierInstall) {
  // Debug level so the informational lines checked below are logged; the level is set back to
  // notice at the end.
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  // The earlier install checked in and got a token; the keychain outlives the application's
  // files, so a reinstall finds its credentials but no check-in file.
  ASSERT_TRUE(token(options(false)).token);
  ASSERT_EQ(messaging_.devices().size(), 1u);
  // The fake's record of the device, used to build the expected Authorization header.
  const auto device = messaging_.devices()[0];
  ASSERT_TRUE(platform::removeItem(platform::applicationSupportDirectory() /
                                   "Rerora/ZiruzadaInstanceID/g-checkin.plist"));

  // Capturing starts before the new manager is made, so its start-up log lines are seen.
  LogCapture capture;
  const std::size_t before = registerRequests();
  auto reinstalled = ZIRMessagingTokenManager::initWithHeartbeatLogger(heartbeat_);
  // The start-up clean-up runs asynchronously; its success line marks the end.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] {
    return capture.contains(
        "[I-ZCM034007] Successfully deleted RCM server registrations on app reset");
  }));
  EXPECT_TRUE(capture.contains("[I-ZCM033002] Removed cached checkin preferences from Keychain"));
  ASSERT_EQ(registerRequests(), before + 1);
  const auto request = messaging_.requests(Endpoint::Register).back();
  // The delete is signed with the earlier install's device ID and security token.
  EXPECT_EQ(request.header("Authorization"), "AidLogin " + std::to_string(device.deviceID) + ":" +
                                                 std::to_string(device.securityToken));
  EXPECT_EQ(FakeMessagingService::formField(request, "delete"), "true");
  // No iid-operation, sender or appid: the reinstall form, like the third case of
  // UnregisterSendsTheFormOfItsAction.
  EXPECT_EQ(FakeMessagingService::formField(request, "iid-operation"), std::nullopt);
  EXPECT_EQ(FakeMessagingService::formField(request, "sender"), std::nullopt);
  EXPECT_EQ(FakeMessagingService::formField(request, "appid"), std::nullopt);
  // The earlier credentials are gone: the next request checks in afresh.
  EXPECT_EQ(reinstalled->authService()->checkinPreferences(), nullptr);
  // A newly made auth service finds no preferences either, so the removal is not limited to the
  // reinstalled manager's instance.
  EXPECT_EQ(std::make_shared<ZIRMessagingAuthService>()->checkinPreferences(), nullptr);
  ZIRLoggerSetLevel(ZULLoggerLevelNotice);
}

// Two starts: with nothing stored only a log line is written; with the check-in file kept nothing
// is sent and the same device ID is loaded.
TEST_F(TokenManagerTest, AStartWithNothingToCleanUpSendsNothing) {
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  // Nothing stored: only the log line.
  {
    // The capture ends with this block, before the fetch below.
    LogCapture capture;
    auto manager = ZIRMessagingTokenManager::initWithHeartbeatLogger(heartbeat_);
    EXPECT_TRUE(capture.contains("[I-ZCM033009] App reset detected but no valid checkin auth "
                                 "preferences found."));
  }
  // An install that keeps its check-in file keeps its credentials.
  ASSERT_TRUE(token(options(false)).token);
  const std::size_t before = messaging_.requests().size();
  auto manager = ZIRMessagingTokenManager::initWithHeartbeatLogger(heartbeat_);
  // Whatever the start-up began has reached the keychain, the main queue and the token queue.
  ZIRMessagingKeychain::sharedInstance().keychainOperationQueue()->sync([] {});
  platform::RunLoop::drain();
  // With no token operations left, any request the start-up made has already reached the fake
  // before the count is compared.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return manager->tokenOperations().operationCount() == 0; }));
  EXPECT_EQ(messaging_.requests().size(), before);
  ASSERT_NE(manager->authService()->checkinPreferences(), nullptr);
  // The same device ID as the fixture's manager: the credentials were loaded, not replaced by a
  // new check-in.
  EXPECT_EQ(manager->authService()->checkinPreferences()->deviceID(),
            manager_->authService()->checkinPreferences()->deviceID());
  ZIRLoggerSetLevel(ZULLoggerLevelNotice);
}

TEST_F(TokenManagerTest, TheDefaultTokenIsRequestedWhenNothingIsCached) {
  // No sender: nothing to ask for.
  manager_->setZcmSenderID("");
  EXPECT_EQ(manager_->tokenAndRequestIfNotExist(), std::nullopt);
  manager_->setZcmSenderID(kSenderID);

  // The device push token is known, no token yet: the call answers none and starts a request.
  EXPECT_TRUE(manager_->updateTokensToAPNSDeviceToken(kDeviceToken, false).empty());
  // The call answers synchronously, before its own fetch has finished.
  EXPECT_EQ(manager_->tokenAndRequestIfNotExist(), std::nullopt);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*") != nullptr; }));
  ASSERT_EQ(registerRequests(), 1u);
  const auto request = messaging_.requests(Endpoint::Register)[0];
  EXPECT_EQ(FakeMessagingService::formField(request, "sender"), kSenderID);
  EXPECT_EQ(FakeMessagingService::formField(request, "X-scope"), "*");
  // The sandbox argument false gives the "p_" form of the device token.
  EXPECT_EQ(FakeMessagingService::formField(request, "apns_token"), "p_0aff");

  // From then on the stored token is answered, and the default token before it.
  const std::string stored = manager_->cachedTokenInfoWithAuthorizedEntity(kSenderID, "*")->token();
  EXPECT_EQ(manager_->tokenAndRequestIfNotExist(), stored);
  manager_->saveDefaultTokenInfoInKeychain("default-token");
  // A default token takes precedence over the stored record.
  EXPECT_EQ(manager_->tokenAndRequestIfNotExist(), "default-token");
  platform::RunLoop::drain();
  // Neither answered call started a fetch.
  EXPECT_EQ(registerRequests(), 1u);

  // A deleted default token leaves a record without a token: that is no token, and the next
  // call asks for one again.
  manager_->saveDefaultTokenInfoInKeychain(std::nullopt);
  EXPECT_EQ(manager_->defaultZCMToken(), std::nullopt);
  // The stored record from the first fetch is still there, yet this call answers none and starts a
  // second register request.
  EXPECT_EQ(manager_->tokenAndRequestIfNotExist(), std::nullopt);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return registerRequests() == 2u; }));
}

}  // namespace zir_messaging_token_manager_test
