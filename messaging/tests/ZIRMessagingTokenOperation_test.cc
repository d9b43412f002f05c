// Register and unregister requests against the fake messaging service on 127.0.0.1, with the
// installations client of a configured default app talking to the fake installations service:
// the headers and the form as sent, the reading of the replies, the requests never sent, the
// retries after "PHONE_REGISTRATION_ERROR" on the manual clock and cancellation.
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/VEVEza.h"
#include "foundation/ZIRHeartbeatLogger.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "installations/ZIRInstallations.h"
#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/tests/token_services_fixture.h"
#include "messaging/token/ZIRMessagingTokenDeleteOperation.h"
#include "messaging/token/ZIRMessagingTokenFetchOperation.h"
#include "messaging/token/ZIRMessagingTokenManager.h"
#include "platform/operation_queue.h"
#include "platform/plist.h"
#include "platform/run_loop.h"
#include "platform/url_session.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/fake_messaging_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace zir_messaging_token_operation_test {

using namespace messaging_token_testing;
using testing_support::ScriptedAnswer;
using Form = std::vector<std::pair<std::string, std::string>>;
using Endpoint = FakeMessagingService::Endpoint;

// What the operation handed to its handlers; written on whatever thread finishes it.
class Outcome {
 public:
  // Returns a closure capturing this, so the Outcome must outlive every call of it; each call
  // overwrites the last values and increments calls_.
  ZIRMessagingTokenOperation::CompletionHandler handler() {
    return [this](ZIRMessagingTokenOperationResult result, const std::optional<std::string>& token,
                  platform::ErrorPtr error) {
      // Locked because the handler may run on a session thread while the test thread reads.
      std::lock_guard lock(mutex_);
      ++calls_;
      result_ = result;
      token_ = token;
      error_ = std::move(error);
    };
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  ZIRMessagingTokenOperationResult result() const {
    std::lock_guard lock(mutex_);
    return result_;
  }
  std::optional<std::string> token() const {
    std::lock_guard lock(mutex_);
    return token_;
  }
  platform::ErrorPtr error() const {
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;
  // Starts as Succeeded, so tests check calls() before relying on result().
  ZIRMessagingTokenOperationResult result_ = ZIRMessagingTokenOperationSucceeded;
  std::optional<std::string> token_;
  platform::ErrorPtr error_;
};

// Operation tests; SetUp registers kDeviceID with kSecret at the fake, so requests signed with the
// fixture's check-in credentials are accepted.
class TokenOperationTest : public messaging_token_testing::TokenServicesTest {
 protected:
  void SetUp() override {
    TokenServicesTest::SetUp();
    // The base SetUp runs first, so the fake exists when the device is added.
    messaging_.addDevice({kDeviceID, kSecret});
  }

  std::shared_ptr<ZIRMessagingTokenFetchOperation>
  fetchOperation(platform::Dictionary options = {},
                 std::shared_ptr<ZIRMessagingCheckinPreferences> preferences = nullptr) {
    // A fetch for kSenderID, scope "*" and installation "fid-1"; null preferences mean the
    // fixture's checkin().
    return std::make_shared<ZIRMessagingTokenFetchOperation>(kSenderID, "*", std::move(options),
                                                             preferences ? preferences : checkin(),
                                                             "fid-1", heartbeat_);
  }

  // Starts the operation outside any queue and pumps the main queue until it finished.
  void run(const std::shared_ptr<ZIRMessagingTokenOperation>& operation, Outcome& outcome) {
    // The handler is added before start so that no completion is missed.
    operation->addCompletionHandler(outcome.handler());
    operation->start();
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return outcome.calls() > 0; }));
  }
};

TEST_F(TokenOperationTest, RegisterSendsTheCredentialsAndTheFormInOrder) {
  platform::Dictionary options;
  // The same two bytes as in the token manager tests; with sandbox true the form is expected to
  // carry "s_0aff".
  options.set(kZIRMessagingTokenOptionsAPNSKey,
              platform::Data(std::vector<std::uint8_t>{0x0A, 0xFF}));
  options.set(kZIRMessagingTokenOptionsAPNSIsSandboxKey, true);
  options.set(kZIRMessagingTokenOptionsZiruzadaAppIDKey, kAppID);
  auto checkin = this->checkin();
  // The version info string becomes the request's info header.
  checkin->updateWithCheckinPlistContents(
      platform::Dictionary{{ZIRMessagingCheckinPreferences::kVersionInfoKey, "version-info-7"}});
  Outcome outcome;
  run(fetchOperation(options, checkin), outcome);

  ASSERT_EQ(outcome.error(), nullptr) << outcome.error()->description();
  const auto issued = messaging_.tokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(outcome.result(), ZIRMessagingTokenOperationSucceeded);
  // The fake recorded one issued token, and the operation handed exactly that token to its
  // handler.
  EXPECT_EQ(outcome.token(), issued[0].token);

  const auto requests = messaging_.requests(Endpoint::Register);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  // Device ID and secret from SetUp, joined by a colon after "AidLogin".
  EXPECT_EQ(request.header("Authorization"), "AidLogin 4242:777");
  EXPECT_EQ(request.header("app"), kBundleID);
  const auto installation = installations_.installations();
  ASSERT_EQ(installation.size(), 1u);
  // The installations auth token is the one the fake issued for its single installation, obtained
  // before the register request.
  EXPECT_EQ(request.header("x-rerora-ziruzada-installations-auth"), installation[0].authToken);
  EXPECT_EQ(request.header("info"), "version-info-7");
  EXPECT_EQ(request.header("X-ziruzada-client"), VEVEza::ziruzadaUserAgent());
  EXPECT_EQ(request.header("X-ziruzada-client-log-type"), "2");
  // The form is compared as an ordered list, so field order matters: appid is the installation ID
  // "fid-1" and viz_app_id is kAppID.
  EXPECT_EQ(FakeMessagingService::formOf(request),
            (Form{{"X-osv", ZULAppEnvironmentUtil::systemVersion()},
                  {"device", "4242"},
                  {"X-scope", "*"},
                  {"plat", "2"},
                  {"app", kBundleID},
                  {"app_ver", kAppVersion},
                  {"X-cliv", "fiid-10.27.0"},
                  {"sender", kSenderID},
                  {"X-subtype", kSenderID},
                  {"appid", "fid-1"},
                  {"apns_token", "s_0aff"},
                  {"viz_app_id", kAppID}}));
}

TEST_F(TokenOperationTest, UnregisterSendsTheFormOfItsAction) {
  const std::string osv = ZULAppEnvironmentUtil::systemVersion();
  // The expected form of each case is assembled from head, the case's scope field, common and,
  // when it applies, the case's tail.
  const Form head{{"X-osv", osv}, {"device", "4242"}};
  const Form common{{"plat", "2"},
                    {"app", kBundleID},
                    {"app_ver", kAppVersion},
                    {"X-cliv", "fiid-10.27.0"},
                    {"delete", "true"}};
  struct Case {
    // nullopt leaves entity, scope or installation ID unset.
    std::optional<std::string> entity, scope, instanceID;
    ZIRMessagingTokenAction action;
    Form scopeField, tail;
  };
  const Case cases[] = {
      {kSenderID,
       "*",
       "fid-1",
       ZIRMessagingTokenActionDeleteToken,
       {{"X-scope", "*"}},
       {{"sender", kSenderID}, {"appid", "fid-1"}}},
      {"*",
       "*",
       "fid-1",
       ZIRMessagingTokenActionDeleteTokenAndIID,
       {{"X-scope", "*"}},
       {{"iid-operation", "delete"}, {"sender", "*"}, {"appid", "fid-1"}}},
      // The reinstall clean-up: no entity, no scope, no installation identifier.
      {std::nullopt, std::nullopt, std::nullopt, ZIRMessagingTokenActionDeleteToken, {}, {}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    Outcome outcome;
    // Requests accumulate at the fake across cases, hence the count of i + 1.
    run(std::make_shared<ZIRMessagingTokenDeleteOperation>(c.entity, c.scope, checkin(),
                                                           c.instanceID, c.action, heartbeat_),
        outcome);
    EXPECT_EQ(outcome.result(), ZIRMessagingTokenOperationSucceeded);
    const auto requests = messaging_.requests(Endpoint::Register);
    ASSERT_EQ(requests.size(), i + 1);
    const auto& request = requests.back();
    EXPECT_EQ(request.header("Authorization"), "AidLogin 4242:777");
    // Delete requests carry neither the info header nor the log type header, unlike register
    // requests.
    EXPECT_FALSE(request.header("info"));
    EXPECT_FALSE(request.header("X-ziruzada-client-log-type"));
    Form expected = head;
    expected.insert(expected.end(), c.scopeField.begin(), c.scopeField.end());
    expected.insert(expected.end(), common.begin(), common.end());
    // The tail is expected for DeleteTokenAndIID or when an entity is given; the third case has
    // neither and its tail is empty.
    if (c.action == ZIRMessagingTokenActionDeleteTokenAndIID || c.entity) {
      expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    }
    EXPECT_EQ(FakeMessagingService::formOf(request), expected);
  }
}

TEST_F(TokenOperationTest, RegisterRepliesAreReadLineByLineAndKeyByKey) {
  const std::string invalid = "Invalid fetch response, expected 'token' or 'Error' key";
  struct Case {
    ScriptedAnswer answer;
    ZIRMessagingTokenOperationResult result;
    std::optional<std::string> token;
    std::int64_t code;
    std::string reason;
  };
  // Each case: the scripted reply, the expected result, token, error code and failure reason.
  const Case cases[] = {
      {{200, "token=abc\nother=1"}, ZIRMessagingTokenOperationSucceeded, "abc", 0, ""},
      // A line without "=" is ignored, parts after a second "=" are dropped, the last wins.
      {{200, "garbage\ntoken=x\ntoken=abc=def"}, ZIRMessagingTokenOperationSucceeded, "abc", 0, ""},
      // The HTTP status is not examined.
      {{500, "token=abc"}, ZIRMessagingTokenOperationSucceeded, "abc", 0, ""},
      {{200, ""}, ZIRMessagingTokenOperationError, std::nullopt, 0, "Empty response."},
      {{200, "\xff\xfe token=abc"},
       ZIRMessagingTokenOperationError,
       std::nullopt,
       0,
       "Empty response."},
      {{200, "Error=RST"},
       ZIRMessagingTokenOperationError,
       std::nullopt,
       2001,
       "Identity is invalid. Server request identity reset."},
      {{200, "Error=AUTH:RST"},
       ZIRMessagingTokenOperationError,
       std::nullopt,
       2001,
       "Identity is invalid. Server request identity reset."},
      {{200, "Error=SERVICE_NOT_AVAILABLE"},
       ZIRMessagingTokenOperationError,
       std::nullopt,
       0,
       invalid},
      {{200, "token=\nError="}, ZIRMessagingTokenOperationError, std::nullopt, 0, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.body);
    // One scripted reply per case, used by this case's register request.
    messaging_.script(Endpoint::Register, c.answer);
    Outcome outcome;
    run(fetchOperation(), outcome);
    EXPECT_EQ(outcome.calls(), 1);
    EXPECT_EQ(outcome.result(), c.result);
    EXPECT_EQ(outcome.token(), c.token);
    if (c.result == ZIRMessagingTokenOperationSucceeded) {
      EXPECT_EQ(outcome.error(), nullptr);
      continue;
    }
    ASSERT_NE(outcome.error(), nullptr);
    EXPECT_EQ(outcome.error()->domain(), kZIRMessagingErrorDomain);
    EXPECT_EQ(outcome.error()->code(), c.code);
    EXPECT_EQ(outcome.error()->localizedFailureReason(), c.reason);
  }

  // A transport error reaches the handler unchanged.
  ScriptedAnswer dropped;
  // The fake closes the connection instead of replying, so the URL session's error is what reaches
  // the handler.
  dropped.dropConnection = true;
  messaging_.script(Endpoint::Register, dropped);
  Outcome outcome;
  run(fetchOperation(), outcome);
  EXPECT_EQ(outcome.result(), ZIRMessagingTokenOperationError);
  ASSERT_NE(outcome.error(), nullptr);
  EXPECT_EQ(outcome.error()->domain(), platform::kURLErrorDomain);
}

TEST_F(TokenOperationTest, UnregisterRepliesSucceedOnlyWithDeletedOrToken) {
  struct Case {
    std::string body;
    bool succeeds;
    std::string reasonPrefix;
  };
  const Case cases[] = {
      {"deleted=123456789000", true, ""},
      {"token=abc", true, ""},
      {"", false, "Empty response."},
      {"Error=AUTHENTICATION_FAILED", false, "Invalid unregister response "},
      {"xdeleted=1", false, "Invalid unregister response "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    messaging_.script(Endpoint::Register, {200, c.body});
    Outcome outcome;
    run(std::make_shared<ZIRMessagingTokenDeleteOperation>(
            kSenderID, "*", checkin(), "fid-1", ZIRMessagingTokenActionDeleteToken, heartbeat_),
        outcome);
    EXPECT_EQ(outcome.token(), std::nullopt);
    if (c.succeeds) {
      EXPECT_EQ(outcome.result(), ZIRMessagingTokenOperationSucceeded);
      EXPECT_EQ(outcome.error(), nullptr);
      continue;
    }
    EXPECT_EQ(outcome.result(), ZIRMessagingTokenOperationError);
    ASSERT_NE(outcome.error(), nullptr);
    EXPECT_EQ(outcome.error()->code(), 0);
    // rfind(prefix, 0) == 0 is a starts-with test; value_or("") makes a missing reason fail unless
    // the prefix is empty.
    EXPECT_EQ(outcome.error()->localizedFailureReason().value_or("").rfind(c.reasonPrefix, 0), 0u);
  }
}

TEST_F(TokenOperationTest, NothingIsSentWithoutCredentialsOrAnAuthToken) {
  // No check-in credentials: error 6 before anything else is asked.
  Outcome noCheckin;
  // Preferences made from empty strings count as no credentials.
  run(fetchOperation({}, std::make_shared<ZIRMessagingCheckinPreferences>("", "")), noCheckin);
  EXPECT_EQ(noCheckin.result(), ZIRMessagingTokenOperationError);
  ASSERT_NE(noCheckin.error(), nullptr);
  EXPECT_EQ(noCheckin.error()->domain(), kZIRMessagingErrorDomain);
  EXPECT_EQ(noCheckin.error()->code(), 6);
  EXPECT_EQ(noCheckin.error()->localizedFailureReason(),
            "Failed to checkin before token registration.");
  // The installations fake was not asked, so the credential check comes before the auth token is
  // fetched.
  EXPECT_TRUE(installations_.requests().empty());

  // The installations service refuses to register the installation: no auth token.
  installations_.scriptStatus(FakeInstallationsService::Operation::Create, 400);
  Outcome noToken;
  run(fetchOperation(), noToken);
  EXPECT_EQ(noToken.result(), ZIRMessagingTokenOperationError);
  ASSERT_NE(noToken.error(), nullptr);
  // The installations client's error is passed on as it is, outside the messaging domain.
  EXPECT_NE(noToken.error()->domain(), kZIRMessagingErrorDomain);
  EXPECT_FALSE(installations_.requests().empty());
  EXPECT_TRUE(messaging_.requests(Endpoint::Register).empty());
}

TEST_F(TokenOperationTest, CancelledOperationsFinishOnceAsCancelledAndSendNothingMore) {
  // Cancelled in its queue before it started.
  platform::OperationQueue queue;
  // The suspended queue keeps the operation from starting until after it is cancelled.
  queue.setSuspended(true);
  auto pending = fetchOperation();
  Outcome pendingOutcome;
  pending->addCompletionHandler(pendingOutcome.handler());
  queue.addOperation(pending);
  queue.cancelAllOperations();
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(pendingOutcome.calls(), 1);
  EXPECT_EQ(pendingOutcome.result(), ZIRMessagingTokenOperationCancelled);
  // Never started, yet its handler ran once with Cancelled and no error.
  EXPECT_EQ(pendingOutcome.error(), nullptr);

  // Cancelled while its reply is on the way: finished at once; a reply read later changes
  // nothing.
  ScriptedAnswer slow{200, "token=late"};
  // The reply is held back so the operation is still waiting when it is cancelled.
  slow.delaySeconds = 30;
  messaging_.script(Endpoint::Register, slow);
  auto waiting = fetchOperation();
  Outcome waitingOutcome;
  waiting->addCompletionHandler(waitingOutcome.handler());
  waiting->start();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return messaging_.requests(Endpoint::Register).size() == 1; }));
  waiting->cancel();
  // Checked right after cancel(): the handler has already run.
  EXPECT_EQ(waitingOutcome.calls(), 1);
  EXPECT_EQ(waitingOutcome.result(), ZIRMessagingTokenOperationCancelled);
  EXPECT_EQ(waitingOutcome.token(), std::nullopt);
  EXPECT_TRUE(waiting->isFinished());
  // The late reply is fed in by hand to show that a finished operation ignores it.
  waiting->handleResponseWithData(platform::Data::fromString("token=late"), std::nullopt, nullptr);
  platform::RunLoop::drain();
  EXPECT_EQ(waitingOutcome.calls(), 1);
  EXPECT_EQ(waitingOutcome.result(), ZIRMessagingTokenOperationCancelled);
  // Nothing was sent again.
  EXPECT_EQ(messaging_.requests(Endpoint::Register).size(), 1u);
}

// Retries are driven through the reply handler directly, so that each delay starts at a
// known instant of the manual clock; each retry then really asks the service again.
TEST_F(TokenOperationTest, PhoneRegistrationErrorsAreRetriedAfterDoublingDelaysTenTimesAProcess) {
  testing_support::ManualClockScope clock;
  const auto phoneError = platform::Data::fromString("Error=PHONE_REGISTRATION_ERROR");
  // A new operation each round; retryCount() is static, so the ten retries are shared by the whole
  // process.
  for (int retry = 0; retry < ZIRMessagingTokenFetchOperation::kMaxRetries; ++retry) {
    SCOPED_TRACE(retry);
    auto operation = fetchOperation();
    Outcome outcome;
    operation->addCompletionHandler(outcome.handler());
    operation->handleResponseWithData(phoneError, std::nullopt, nullptr);
    // ldexp(1.0, retry) is 2^retry seconds: 1 s before the first retry, then 2 s, 4 s and so on.
    const double delay = std::ldexp(1.0, retry);
    // 10 ms short of the delay, the retry must not have fired yet.
    clock.advance(delay - 0.01);
    platform::RunLoop::drain();
    EXPECT_EQ(ZIRMessagingTokenFetchOperation::retryCount(), retry);
    EXPECT_EQ(outcome.calls(), 0);
    // Reaching the full delay fires the retry, which sends a real register request and gets the
    // fake's normal reply.
    clock.advance(0.01);
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return outcome.calls() > 0; }));
    EXPECT_EQ(ZIRMessagingTokenFetchOperation::retryCount(), retry + 1);
    // One register request per retry, since the error replies were only fed in by hand.
    EXPECT_EQ(messaging_.requests(Endpoint::Register).size(), static_cast<std::size_t>(retry + 1));
    EXPECT_EQ(outcome.result(), ZIRMessagingTokenOperationSucceeded);
    EXPECT_EQ(outcome.token(), messaging_.tokens().back().token);
  }

  // The process has used its ten retries: the next such reply is an invalid one.
  auto operation = fetchOperation();
  Outcome outcome;
  operation->addCompletionHandler(outcome.handler());
  operation->handleResponseWithData(phoneError, std::nullopt, nullptr);
  // With no retries left the handler runs within handleResponseWithData itself.
  EXPECT_EQ(outcome.calls(), 1);
  EXPECT_EQ(outcome.result(), ZIRMessagingTokenOperationError);
  ASSERT_NE(outcome.error(), nullptr);
  EXPECT_EQ(outcome.error()->code(), 0);
  EXPECT_EQ(outcome.error()->localizedFailureReason(),
            "Invalid fetch response, expected 'token' or 'Error' key");
}

TEST_F(TokenOperationTest, ARetryNeverFiresAfterCancel) {
  testing_support::ManualClockScope clock;
  // Cancelled by the token manager (which ends it at once) or by its queue (which only marks
  // it): either way the retry asks nothing and the handler hears "cancelled" once.
  const std::function<void(ZIRMessagingTokenFetchOperation&)> cancels[] = {
      [](ZIRMessagingTokenFetchOperation& operation) { operation.cancel(); },
      [](ZIRMessagingTokenFetchOperation& operation) {
        static_cast<platform::Operation&>(operation).cancel();
      },
  };
  for (std::size_t i = 0; i < std::size(cancels); ++i) {
    SCOPED_TRACE(i);
    auto operation = fetchOperation();
    Outcome outcome;
    operation->addCompletionHandler(outcome.handler());
    operation->handleResponseWithData(platform::Data::fromString("Error=PHONE_REGISTRATION_ERROR"),
                                      std::nullopt, nullptr);
    cancels[i](*operation);
    // 600 seconds is far past the 1-second delay the first retry would wait.
    clock.advance(600);
    platform::RunLoop::drain();
    EXPECT_EQ(outcome.calls(), 1);
    EXPECT_EQ(outcome.result(), ZIRMessagingTokenOperationCancelled);
    // No retry was counted and no register request was sent.
    EXPECT_EQ(ZIRMessagingTokenFetchOperation::retryCount(), 0);
    EXPECT_TRUE(messaging_.requests(Endpoint::Register).empty());
  }
}

TEST_F(TokenOperationTest, ARetriedRegisterEndsWithTheTokenOfTheLaterReply) {
  testing_support::ManualClockScope clock;
  // Two replies, used in order: the error for the first request, the token for the retry.
  messaging_.script(Endpoint::Register, {200, "Error=PHONE_REGISTRATION_ERROR"});
  messaging_.script(Endpoint::Register, {200, "token=second"});
  auto operation = fetchOperation();
  Outcome outcome;
  operation->addCompletionHandler(outcome.handler());
  operation->start();
  // When the first reply is read is not known here: the clock moves on a second at a time.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] {
    // The clock moves only while the operation is unfinished, so the 1-second retry delay is
    // reached soon after the first reply is read.
    if (outcome.calls() == 0) clock.advance(1);
    return outcome.calls() > 0;
  }));
  EXPECT_EQ(outcome.result(), ZIRMessagingTokenOperationSucceeded);
  EXPECT_EQ(outcome.token(), "second");
  EXPECT_EQ(messaging_.requests(Endpoint::Register).size(), 2u);
  // Exactly one retry was counted.
  EXPECT_EQ(ZIRMessagingTokenFetchOperation::retryCount(), 1);
}

}  // namespace zir_messaging_token_operation_test
