// The joined installation identifier and token: what each combination of answers gives, and the
// bounded wait, which runs on the installed clock so that a test moves it on instead of waiting.
#include "sessions/core/InstallationsProtocol.h"

#include <mutex>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "installations/ZIRInstallationsErrors.h"
#include "sessions/core/ZiruzadaSessionsError.h"
#include "sessions/tests/SessionsTestSupport.h"
#include "tests/support/main_queue.h"

namespace installations_protocol_test {

using sessions_testing::ScriptedInstallations;
using sessions_testing::testError;

// The results of fetches running on threads of their own.
class Results {
 public:
  void add(const InstallationsResult& result) {
    std::lock_guard lock(mutex_);
    results_.push_back(result);
  }
  // The real-time bound is a guard against a hang, never a measure.
  [[nodiscard]] testing::AssertionResult waitFor(std::size_t count, double guardSeconds = 20) {
    return testing_support::pumpMainQueueUntil([&] { return all().size() >= count; }, guardSeconds);
  }
  std::vector<InstallationsResult> all() {
    std::lock_guard lock(mutex_);
    return results_;
  }

 private:
  std::mutex mutex_;
  std::vector<InstallationsResult> results_;
};

TEST(InstallationsProtocolTest, TheAnswersJoinIntoIdentifierAndTokenOrTheIdentifiersError) {
  const auto offline = testError(1, "offline");
  struct Case {
    const char* name;
    ScriptedInstallations::IdentifierAnswer identifier;
    ScriptedInstallations::TokenAnswer token;
    std::optional<InstallationIDAndToken> expected;
    // For a failure: the error expected, or none for "an error of the installations domain".
    platform::ErrorPtr expectedError;
  } const cases[] = {
      {"both", {"fid", nullptr}, {"token", nullptr}, InstallationIDAndToken{"fid", "token"}, {}},
      {"token failed",
       {"fid", nullptr},
       {std::nullopt, offline},
       InstallationIDAndToken{"fid", ""},
       {}},
      {"identifier failed", {std::nullopt, offline}, {"token", nullptr}, std::nullopt, offline},
      // Neither an identifier nor an error: a failure all the same, not a caller left waiting.
      {"neither", {std::nullopt, nullptr}, {"token", nullptr}, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedInstallations installations;
    installations.identifierAnswer = c.identifier;
    installations.tokenAnswer = c.token;
    Results results;
    std::thread caller([&] {
      installations.fetchInstallationIDAndToken(
          [&](const InstallationsResult& result) { results.add(result); });
    });
    ASSERT_TRUE(results.waitFor(1));
    caller.join();
    ASSERT_EQ(results.all().size(), 1u);
    const InstallationsResult result = results.all().front();
    if (c.expected) {
      const auto* found = std::get_if<InstallationIDAndToken>(&result);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->installationID, c.expected->installationID);
      EXPECT_EQ(found->authToken, c.expected->authToken);
      continue;
    }
    const auto* error = std::get_if<platform::ErrorPtr>(&result);
    ASSERT_NE(error, nullptr);
    ASSERT_NE(*error, nullptr);
    if (c.expectedError) {
      EXPECT_EQ(*error, c.expectedError);
    } else {
      EXPECT_EQ((*error)->domain(), ZIRInstallationsErrorDomain);
    }
  }
}

TEST(InstallationsProtocolTest, TheWaitEndsTenSecondsOnWithTheTimeOutAndIgnoresLateAnswers) {
  testing_support::ManualClockScope clock;
  ScriptedInstallations installations;
  installations.holdIdentifier = true;
  installations.holdToken = true;
  Results results;
  std::thread caller([&] {
    installations.fetchInstallationIDAndToken(
        [&](const InstallationsResult& result) { results.add(result); });
  });
  // The deadline is set before the requests go out.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return installations.requests() >= 2; }));

  clock.advance(9.999);
  EXPECT_TRUE(results.all().empty());
  clock.advance(0.001);
  // Ended by the clock, not by ten real seconds going by: the guard is shorter than that.
  ASSERT_TRUE(results.waitFor(1, 5));
  caller.join();

  const InstallationsResult result = results.all().front();
  const auto* error = std::get_if<platform::ErrorPtr>(&result);
  ASSERT_NE(error, nullptr);
  ASSERT_NE(*error, nullptr);
  EXPECT_EQ((*error)->domain(), kZiruzadaSessionsErrorDomain);
  EXPECT_EQ(ZiruzadaSessionsError::textOf(*error), "SessionInstallationsTimeOutError");

  // The answers that come after the wait reach a holder nobody reads.
  installations.answerHeld();
  EXPECT_EQ(results.all().size(), 1u);
}

TEST(InstallationsProtocolTest, AnAppWithoutInstallationsFailsAtOnce) {
  InstallationsAdapter adapter(nullptr);
  std::optional<InstallationsResult> result;
  adapter.fetchInstallationIDAndToken([&](const InstallationsResult& r) { result = r; });
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(std::holds_alternative<platform::ErrorPtr>(*result));
}

}  // namespace installations_protocol_test
