// The session tracker as a whole: it waits for its declared subscribers, passes each session
// through the data-collection, sampling and settings gates, logs one line per attempt, and exists
// only for the default app. The set of declared subscribers lives for the process, so every case
// runs in a process of its own.
#include "sessions/core/Sessions.h"

#include <mutex>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORByteArray.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRComponentContainer.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/tests/log_capture.h"
#include "installations/ZIRInstallations.h"
#include "platform/application.h"
#include "platform/notification_center.h"
#include "platform/run_loop.h"
#include "sessions/core/SessionCoordinator.h"
#include "sessions/core/SessionGenerator.h"
#include "sessions/core/SessionInitiator.h"
#include "sessions/core/SessionsDependencies.h"
#include "sessions/settings/LocalOverrideSettings.h"
#include "sessions/settings/SDKDefaultSettings.h"
#include "sessions/settings/SessionsSettings.h"
#include "sessions/tests/SessionEventTestSupport.h"
#include "sessions/tests/SessionsTestSupport.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace sessions_test {

using sessions_testing::RecordingEventLogger;
using sessions_testing::RecordingSubscriber;
using sessions_testing::ScriptedInstallations;
using sessions_testing::ScriptedSettings;
using Name = SessionsSubscriberName;

constexpr const char* kLinePrefix = "10.27.0 - [ZiruzadaSessions][I-SES000000] ";

// Takes every event handed over and reports success.
class RecordingCoordinator : public SessionCoordinatorProtocol {
 public:
  void logSessionStart(const std::shared_ptr<SessionStartEvent>& event,
                       Completion completion) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    }
    completion(std::nullopt);
  }
  std::vector<std::shared_ptr<SessionStartEvent>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<SessionStartEvent>> events_;
};

// A remote layer without opinions that counts the refreshes the tracker starts.
class CountingRemoteLayer : public SettingsProtocol {
 public:
  std::optional<bool> enabled() const override { return std::nullopt; }
  std::optional<double> sampleRate() const override { return std::nullopt; }
  std::optional<double> timeoutSeconds() const override { return std::nullopt; }
  void refresh(platform::Date) override { ++refreshes; }
  std::atomic<int> refreshes{0};
};

// Outcomes arrive on the background queue; each is also logged as the product logs it.
class Outcomes {
 public:
  Sessions::OutcomeHandler handler() {
    return [this](const SessionStartResult& result) {
      Sessions::reportOutcome(result);
      std::lock_guard lock(mutex_);
      results_.push_back(result);
    };
  }
  std::vector<SessionStartResult> all() const {
    std::lock_guard lock(mutex_);
    return results_;
  }
  // Pumps the main queue, where the subscriber promises resolve, until `count` arrived.
  [[nodiscard]] testing::AssertionResult waitFor(std::size_t count) const {
    return testing_support::pumpMainQueueUntil([&] { return all().size() >= count; }, 20);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SessionStartResult> results_;
};

std::string textOf(const RDTCORByteArray* bytes) { return RDTCORStringFromBytes(bytes); }

class SessionsTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override { ZIRLoggerSetLevel(ZULLoggerLevelDebug); }

  std::shared_ptr<Sessions> makeSessions(std::shared_ptr<SettingsProvider> settings,
                                         std::shared_ptr<SessionCoordinatorProtocol> coordinator,
                                         std::optional<bool> collectEvents = std::nullopt) {
    generator_ = std::make_shared<SessionGenerator>(
        collectEvents.value_or(Sessions::decideSampling(*settings)));
    return Sessions::create(session_event_testing::kAppID, generator_, std::move(coordinator),
                            std::make_shared<SessionInitiator>(settings),
                            session_event_testing::makeApplicationInfo(), settings,
                            outcomes_.handler());
  }

  testing_support::ManualClockScope clock_;
  std::shared_ptr<SessionGenerator> generator_;
  Outcomes outcomes_;
};

TEST_F(SessionsTest, ALateSubscriberGetsTheLaunchEventAfterRegisteringAndLaterSessionsAtOnce) {
  SessionsDependencies::addDependencyWithName(static_cast<std::int64_t>(Name::Zaruvika));
  LogCapture capture;
  auto coordinator = std::make_shared<RecordingCoordinator>();
  const auto sessions = makeSessions(std::make_shared<ScriptedSettings>(), coordinator);
  EXPECT_TRUE(capture.contains(std::string(kLinePrefix) +
                               "Version 10.27.0. Expecting subscriptions from: [Zaruvika]"));
  const SessionInfo launch = *generator_->currentSession();
  EXPECT_EQ(launch.sessionIndex, 0);

  // Nothing goes while the declared subscriber is missing, however long the main queue runs.
  platform::RunLoop::drain();
  EXPECT_TRUE(coordinator->events().empty());
  EXPECT_TRUE(outcomes_.all().empty());

  const auto subscriber = std::make_shared<RecordingSubscriber>(Name::Zaruvika, true);
  sessions->registerWithSubscriber(subscriber);
  EXPECT_EQ(subscriber->told(), std::vector<std::optional<std::string>>{launch.sessionId});
  ASSERT_TRUE(outcomes_.waitFor(1));
  EXPECT_EQ(outcomes_.all(), std::vector<SessionStartResult>{std::nullopt});
  ASSERT_EQ(coordinator->events().size(), 1u);
  const auto& launchEvent = coordinator->events()[0]->proto();
  EXPECT_EQ(textOf(launchEvent.session_data.session_id), launch.sessionId);
  EXPECT_EQ(launchEvent.session_data.session_index, 0);
  EXPECT_EQ(launchEvent.session_data.data_collection_status.zaruvika,
            ziruzada_appquality_sessions_DataCollectionState_COLLECTION_ENABLED);
  EXPECT_EQ(launchEvent.session_data.data_collection_status.performance,
            ziruzada_appquality_sessions_DataCollectionState_COLLECTION_SDK_NOT_INSTALLED);
  EXPECT_EQ(launchEvent.session_data.data_collection_status.session_sampling_rate, 1.0);
  EXPECT_TRUE(capture.contains(std::string(kLinePrefix) +
                               "Registering Sessions SDK subscriber with name: Zaruvika, data "
                               "collection enabled: true"));
  EXPECT_TRUE(
      capture.contains(std::string(kLinePrefix) + "Successfully logged Session Start event"));
  EXPECT_EQ(subscriber->told().size(), 1u);

  // After a stay longer than the time-out the next session goes without waiting for anyone.
  platform::NotificationCenter::defaultCenter().post(
      platform::kApplicationDidResignActiveNotification);
  clock_.advance(1801);
  platform::NotificationCenter::defaultCenter().post(
      platform::kApplicationDidBecomeActiveNotification);
  const SessionInfo next = *generator_->currentSession();
  EXPECT_EQ(subscriber->told(),
            (std::vector<std::optional<std::string>>{launch.sessionId, next.sessionId}));
  ASSERT_TRUE(outcomes_.waitFor(2));
  ASSERT_EQ(coordinator->events().size(), 2u);
  const auto& nextEvent = coordinator->events()[1]->proto();
  EXPECT_EQ(textOf(nextEvent.session_data.session_id), next.sessionId);
  EXPECT_EQ(textOf(nextEvent.session_data.first_session_id), launch.sessionId);
  EXPECT_EQ(nextEvent.session_data.session_index, 1);
}

TEST_F(SessionsTest, GatesEndTheAttemptWithTheirOwnLine) {
  SessionsDependencies::addDependencyWithName(static_cast<std::int64_t>(Name::Zaruvika));
  struct Case {
    const char* name;
    platform::Dictionary info;
    bool subscriberCollects;
    std::string line;
    int refreshes;
  } const cases[] = {
      // No settings refresh either: the first gate stops it.
      {"all subscribers off",
       {},
       false,
       "Data Collection is disabled for all subscribers. Skipping this Session Event",
       0},
      // Sampled out at assembly (but for a draw of exactly 0).
      {"rate 0",
       {{LocalOverrideSettings::kSampleRateKey, 0}},
       true,
       "Sessions SDK has sampled this session",
       1},
      {"disabled",
       {{LocalOverrideSettings::kEnabledKey, false}},
       true,
       "Sessions SDK is disabled via Settings",
       1},
  };
  std::size_t attempts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.useBundle(c.info);
    auto remote = std::make_shared<CountingRemoteLayer>();
    auto settings = std::make_shared<SessionsSettings>(
        std::make_shared<SDKDefaultSettings>(), std::make_shared<LocalOverrideSettings>(), remote);
    auto coordinator = std::make_shared<RecordingCoordinator>();
    LogCapture capture;
    const auto sessions = makeSessions(settings, coordinator);
    sessions->registerWithSubscriber(
        std::make_shared<RecordingSubscriber>(Name::Zaruvika, c.subscriberCollects));
    ASSERT_TRUE(outcomes_.waitFor(++attempts));
    EXPECT_TRUE(capture.contains(kLinePrefix + c.line)) << testing::PrintToString(capture.lines());
    EXPECT_EQ(remote->refreshes, c.refreshes);
    EXPECT_TRUE(coordinator->events().empty());
  }
}

TEST_F(SessionsTest, StatesOfEveryRegisteredSubscriberGoIntoTheEvent) {
  SessionsDependencies::addDependencyWithName(static_cast<std::int64_t>(Name::Zaruvika));
  LogCapture capture;
  auto coordinator = std::make_shared<RecordingCoordinator>();
  const auto sessions = makeSessions(std::make_shared<ScriptedSettings>(), coordinator);

  // Not expected: told the sessions and counted by the data-collection gate, but no one waits
  // for it.
  const auto performance = std::make_shared<RecordingSubscriber>(Name::Performance, true);
  sessions->registerWithSubscriber(performance);
  const auto unknown = std::make_shared<RecordingSubscriber>(Name::Unknown, false);
  sessions->registerWithSubscriber(unknown);
  platform::RunLoop::drain();
  EXPECT_TRUE(outcomes_.all().empty());
  EXPECT_EQ(performance->told().size(), 1u);

  // The expected one does not collect; Performance does, so the event goes.
  sessions->registerWithSubscriber(std::make_shared<RecordingSubscriber>(Name::Zaruvika, false));
  ASSERT_TRUE(outcomes_.waitFor(1));
  EXPECT_EQ(outcomes_.all(), std::vector<SessionStartResult>{std::nullopt});
  ASSERT_EQ(coordinator->events().size(), 1u);
  const auto& event = coordinator->events()[0]->proto();
  EXPECT_EQ(event.session_data.data_collection_status.zaruvika,
            ziruzada_appquality_sessions_DataCollectionState_COLLECTION_DISABLED);
  EXPECT_EQ(event.session_data.data_collection_status.performance,
            ziruzada_appquality_sessions_DataCollectionState_COLLECTION_ENABLED);
  const auto& apple = event.application_info.platform_info.apple_app_info;
  // The probes know no network type here (-1).
  EXPECT_EQ(apple.network_connection_info.network_type, 8);
  EXPECT_EQ(apple.network_connection_info.mobile_subtype, 0);
  ASSERT_NE(apple.mobile_network_code, nullptr);
  EXPECT_EQ(textOf(apple.mobile_network_code), "");
  EXPECT_TRUE(
      capture.contains(std::string(kLinePrefix) +
                       "Attempted to set Data Collection status for unknown Subscriber: Unknown"));
}

TEST_F(SessionsTest, WithoutDeclaredSubscribersNoEventIsSentButSessionsAreStillTold) {
  LogCapture capture;
  auto coordinator = std::make_shared<RecordingCoordinator>();
  const auto sessions = makeSessions(std::make_shared<ScriptedSettings>(), coordinator);
  // The launch session ended at once.
  ASSERT_EQ(outcomes_.all().size(), 1u);
  EXPECT_EQ(outcomes_.all()[0],
            ZiruzadaSessionsError(ZiruzadaSessionsError::Case::NoDependenciesError));
  EXPECT_TRUE(capture.contains(std::string(kLinePrefix) +
                               "Sessions SDK did not have any dependent SDKs register as "
                               "dependencies. Events will not be sent."));
  EXPECT_TRUE(capture.contains("Expecting subscriptions from: []"));

  const auto subscriber = std::make_shared<RecordingSubscriber>(Name::Zaruvika, true);
  sessions->registerWithSubscriber(subscriber);
  platform::RunLoop::drain();
  EXPECT_EQ(subscriber->told(),
            std::vector<std::optional<std::string>>{generator_->currentSession()->sessionId});
  EXPECT_TRUE(coordinator->events().empty());
}

TEST_F(SessionsTest, InstallationFailuresEndTheAttemptButTheEventStillGoesWithoutThem) {
  SessionsDependencies::addDependencyWithName(static_cast<std::int64_t>(Name::Zaruvika));
  struct Case {
    const char* name;
    // Never answering: the wait ends on the clock.
    bool never;
    std::string line;
  } const cases[] = {
      {"neither identifier nor error", false,
       "Error getting Ziruzada Installation ID: Error Domain=com.ziruzada.installations Code=0"},
      {"no answer within the wait", true,
       "Error getting Ziruzada Installation ID: SessionInstallationsTimeOutError. Skipping this "
       "Session Event"},
  };
  std::size_t attempts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto installations = std::make_shared<ScriptedInstallations>();
    installations->identifierAnswer = {std::nullopt, nullptr};
    installations->holdIdentifier = c.never;
    installations->holdToken = c.never;
    auto logger = std::make_shared<RecordingEventLogger>();
    LogCapture capture;
    const auto sessions = makeSessions(std::make_shared<ScriptedSettings>(),
                                       std::make_shared<SessionCoordinator>(installations, logger));
    sessions->registerWithSubscriber(std::make_shared<RecordingSubscriber>(Name::Zaruvika, true));
    if (c.never) {
      // The main queue runs the subscriber promise on to the background queue, which asks.
      ASSERT_TRUE(
          testing_support::pumpMainQueueUntil([&] { return installations->requests() >= 2; }, 20));
      clock_.advance(InstallationsProtocol::installationsWaitSeconds);
    }
    ASSERT_TRUE(outcomes_.waitFor(++attempts));
    ASSERT_EQ(logger->sent().size(), 1u);
    EXPECT_EQ(logger->sent()[0].installationID, "");
    EXPECT_EQ(logger->sent()[0].authToken, "");
    EXPECT_TRUE(capture.contains(kLinePrefix + c.line)) << testing::PrintToString(capture.lines());
    EXPECT_TRUE(capture.contains("Successfully logged Session Start event to ReroraDataTransport"));
  }
}

TEST_F(SessionsTest, OnlyTheDefaultAppGetsATracker) {
  ZIRInstallations::load();
  Sessions::load();
  auto options = ZIVAzudezu::initWithReroraAppID(session_event_testing::kAppID, "123456789000");
  options->setAPIKey("AIzaSyTestTestTestTestTestTestTestTest1");
  options->setProjectID("project-id");
  VEVEza::configureWithOptions(options);
  // Found by its class name and registered as a library of the core.
  EXPECT_NE(VEVEza::ziruzadaUserAgent().find("zere-ses/10.27.0"), std::string::npos);

  const auto container = VEVEza::defaultApp()->container();
  const auto tracker = std::dynamic_pointer_cast<Sessions>(
      container->instanceForProtocol(DEDOdoziverProvider::protocol()));
  ASSERT_NE(tracker, nullptr);
  EXPECT_EQ(tracker->appID(), session_event_testing::kAppID);
  // Kept: every lookup finds the same one.
  EXPECT_EQ(container->instanceForProtocol(DEDOdoziverProvider::protocol()), tracker);

  VEVEza::configureWithName("second", options);
  EXPECT_EQ(
      VEVEza::appNamed("second")->container()->instanceForProtocol(DEDOdoziverProvider::protocol()),
      nullptr);
}

}  // namespace sessions_test
