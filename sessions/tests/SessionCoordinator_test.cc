// The coordinator: the event always goes to the logger, with the installation fields filled or
// present and empty, and the outcome says what went wrong first.
#include "sessions/core/SessionCoordinator.h"

#include <gtest/gtest.h>

#include "sessions/core/InstallationsProtocol.h"
#include "sessions/tests/SessionEventTestSupport.h"
#include "sessions/tests/SessionsTestSupport.h"

namespace session_coordinator_test {

using sessions_testing::RecordingEventLogger;
using sessions_testing::ScriptedInstallations;
using sessions_testing::testError;
using Case = ZiruzadaSessionsError::Case;

// What one logSessionStart call produced: every event the logger got and every outcome the
// completion saw.
struct Attempt {
  std::vector<RecordingEventLogger::Sent> sent;
  std::vector<SessionStartResult> outcomes;
};

// A fresh logger and coordinator for each call; loggerAnswer is what the logger reports for the
// send, null meaning it was written.
Attempt logOneEvent(const std::shared_ptr<ScriptedInstallations>& installations,
                    const platform::ErrorPtr& loggerAnswer = nullptr) {
  auto logger = std::make_shared<RecordingEventLogger>();
  logger->answer = loggerAnswer;
  SessionCoordinator coordinator(installations, logger);
  Attempt run;
  // run is captured by reference and read right after the call, so only a completion given before
  // logSessionStart returns is counted.
  coordinator.logSessionStart(
      session_event_testing::makeEvent(),
      [&](const SessionStartResult& result) { run.outcomes.push_back(result); });
  run.sent = logger->sent();
  return run;
}

TEST(SessionCoordinatorTest, TheEventCarriesTheInstallationDataAndFailuresComeAfterTheSend) {
  const auto offline = testError(1, "offline");
  struct Expectation {
    const char* name;
    ScriptedInstallations::IdentifierAnswer identifier;
    ScriptedInstallations::TokenAnswer token;
    std::string sentID;
    std::string sentToken;
    // std::nullopt means success; an error holds its case and the underlying error.
    SessionStartResult outcome;
  } const expectations[] = {
      {"both", {"fid", nullptr}, {"token", nullptr}, "fid", "token", std::nullopt},
      {"token failed", {"fid", nullptr}, {std::nullopt, offline}, "fid", "", std::nullopt},
      {"identifier failed",
       {std::nullopt, offline},
       {"token", nullptr},
       "",
       "",
       ZiruzadaSessionsError(Case::SessionInstallationsError, offline)},
  };
  // A failed token alone is still a success with an empty token; only a failed identifier turns
  // into SessionInstallationsError that wraps the installations' own error.
  for (const Expectation& e : expectations) {
    SCOPED_TRACE(e.name);
    auto installations = std::make_shared<ScriptedInstallations>();
    installations->identifierAnswer = e.identifier;
    installations->tokenAnswer = e.token;
    const Attempt run = logOneEvent(installations);
    // The event is sent in every case, including when the identifier failed.
    ASSERT_EQ(run.sent.size(), 1u);
    // Present even when empty: an empty field is written, an absent one is not.
    EXPECT_EQ(run.sent[0].installationID, e.sentID);
    EXPECT_EQ(run.sent[0].authToken, e.sentToken);
    ASSERT_EQ(run.outcomes.size(), 1u);
    EXPECT_EQ(run.outcomes[0], e.outcome);
  }
}

TEST(SessionCoordinatorTest, InstallationsAnsweringNeitherStillLetTheEventGo) {
  auto installations = std::make_shared<ScriptedInstallations>();
  // Neither an identifier nor an error: the token keeps its default answer, yet both fields go out
  // empty.
  installations->identifierAnswer = {std::nullopt, nullptr};
  const Attempt run = logOneEvent(installations);
  ASSERT_EQ(run.sent.size(), 1u);
  EXPECT_EQ(run.sent[0].installationID, "");
  EXPECT_EQ(run.sent[0].authToken, "");
  ASSERT_EQ(run.outcomes.size(), 1u);
  ASSERT_TRUE(run.outcomes[0].has_value());
  EXPECT_EQ(run.outcomes[0]->errorCase(), Case::SessionInstallationsError);
  // The outcome still carries an underlying error, even though the installations gave none.
  ASSERT_NE(run.outcomes[0]->underlyingError(), nullptr);
}

TEST(SessionCoordinatorTest, ALoggerFailureIsTheOutcomeWhateverTheInstallationsSaid) {
  const auto refused = testError(2, "not written");
  // The same logger refusal, with the installations either answering or failing.
  for (const bool installationsFail : {false, true}) {
    SCOPED_TRACE(installationsFail ? "installations failed too" : "installations answered");
    auto installations = std::make_shared<ScriptedInstallations>();
    if (installationsFail) installations->identifierAnswer = {std::nullopt, testError(1, "x")};
    const Attempt run = logOneEvent(installations, refused);
    ASSERT_EQ(run.sent.size(), 1u);
    ASSERT_EQ(run.outcomes.size(), 1u);
    // The logger's refusal, as DataTransportError, replaces any installations failure in the
    // outcome.
    EXPECT_EQ(run.outcomes[0], ZiruzadaSessionsError(Case::DataTransportError, refused));
  }
}

}  // namespace session_coordinator_test
