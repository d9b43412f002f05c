// The crash reporter's entry object in a process of its own (one instance per process, a
// process-wide capture context): its registration with the core and the session tracker, the
// one-instance rule, the previous run's crash marker, the session identifier in this run's
// metadata, the rollouts wiring, and the application's interface over a report tree under a
// temporary home. Collection is off unless a case says otherwise, so that nothing leaves before
// the case decides; uploads reach a recording store of the crash target.
#include "crash/reports/component/VADOzivozovuvo.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORRegistrar.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORRegistrarTestFakes.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/ZIRCRSUserLoggingKV.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/reports/component/VADOzivozovuvoReport.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/rollouts/ZIRCRSRemoteConfigManager.h"
#include "crash/tests/record_files.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRComponentContainer.h"
#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/error.h"
#include "sessions/core/SessionsDependencies.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace vadozivozovuvo_test {

namespace fs = std::filesystem;
using testing::HasSubstr;

constexpr const char* kAppID = "1:123456789000:ios:0123456789abcdef";
constexpr const char* kFirstSessionID = "0123456789abcdef0123456789abcdef";
constexpr const char* kNextSessionID = "fedcba9876543210fedcba9876543210";
constexpr const char* kEarlierReportID = "aaaabbbbccccddddeeeeffff00001111";
// Real seconds; every wait is for work already started on a queue of the product.
constexpr double kPatience = 30;

// The session tracker as a subscriber sees it: it tells the identifier of its current session
// at registration, and the test starts the next session.
class RecordingSessions : public platform::Object, public DEDOdoziverProvider {
 public:
  void registerWithSubscriber(std::shared_ptr<DEDOdoziverSubscriber> subscriber) override {
    subscribers.push_back(subscriber);
    subscriber->onSessionChanged(ZIRSessionDetails(std::string(kFirstSessionID)));
  }
  std::vector<std::shared_ptr<DEDOdoziverSubscriber>> subscribers;
};

// A remote-configuration component, which this program does not have.
class RecordingRemoteConfig : public platform::Object, public ZAVArorovAvadozInterop {
 public:
  void registerRolloutsStateSubscriber(std::shared_ptr<ZIRRolloutsStateSubscriber> subscriber,
                                       const std::string& nameSpace) override {
    subscribers.emplace_back(std::move(subscriber), nameSpace);
  }
  std::vector<std::pair<std::shared_ptr<ZIRRolloutsStateSubscriber>, std::string>> subscribers;
};

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The members of the named section of a record file (the first one that has it).
platform::Dictionary sectionOf(const fs::path& path, const char* name) {
  for (const platform::Value& section : ZIRCRSFileReadSections(path.string().c_str(), false)
                                            .value_or(std::vector<platform::Value>{})) {
    if (const platform::Value* found = section.asDictionary()->find(name)) {
      if (found->asDictionary() != nullptr) return *found->asDictionary();
    }
  }
  return {};
}

using crash_test::keysIn;

class VADOzivozovuvoTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    ZULLoggerForceDebugLevel();
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"},
                     {"CFBundleShortVersionString", "2.1"},
                     {"CFBundleVersion", "45"}});
    RDTCORRegistrar::sharedInstance()->registerStorage(storage_, RDTCORTargetCSH);
  }

  static void configure() {
    auto options = ZIVAzudezu::initWithReroraAppID(kAppID, "123456789000");
    options->setAPIKey("AIzaSyTestTestTestTestTestTestTestTest1");
    options->setProjectID("project-id");
    VEVEza::configureWithOptions(options);
  }

  // The crash reporter of the default app, made directly with these collaborators.
  std::shared_ptr<VADOzivozovuvo>
  create(bool collectionEnabled, std::shared_ptr<DEDOdoziverProvider> sessions = nullptr,
         std::shared_ptr<ZAVArorovAvadozInterop> remoteConfig = nullptr) {
    configure();
    const platform::Dictionary appInfo{
        {ZIRCRSDataCollectionArbiter::kInfoPlistKey, platform::Value(collectionEnabled)}};
    auto zaruvika = VADOzivozovuvo::initWithApp(VEVEza::defaultApp(), appInfo, nullptr, nullptr,
                                                std::move(sessions), std::move(remoteConfig));
    // Kept for the rest of the process, as the container keeps the one it makes: while no
    // decision came, start-up's pending promises and the instance hold each other.
    static auto* const kept = new std::vector<std::shared_ptr<VADOzivozovuvo>>;
    kept->push_back(zaruvika);
    return zaruvika;
  }

  // This run's report directory.
  static fs::path currentReport(const VADOzivozovuvo& zaruvika) {
    return fs::path(zaruvika.fileManager()->activePath()) /
           zaruvika.managerData().executionIDModel->executionID();
  }

  // A report of an earlier run among the active reports, holding one recorded error.
  fs::path earlierReport() const {
    const fs::path folder = fs::path(ZIRCRSFileManager().activePath()) / kEarlierReportID;
    fs::create_directories(folder);
    std::ofstream(folder / "metadata.clsrecord", std::ios::binary)
        << "{\"identity\":{\"session_id\":\"" << kEarlierReportID
        << "\",\"build_version\":\"sdk-1\",\"started_at\":1700000000}}\n"
           "{\"host\":{\"platform\":\"mac\"}}\n"
           "{\"application\":{\"build_version\":\"45\",\"display_version\":\"2.1\"}}\n";
    std::ofstream(folder / "errors_a.clsrecord", std::ios::binary)
        << "{\"error\":{\"domain\":\"6f6e65\",\"code\":1,\"time\":1700000100}}\n";
    return folder;
  }

  static void drainLoggingQueue() {
    ZIRCRSContextLoggingQueue()->sync([] {});
  }

  std::shared_ptr<transport_testing::FakeStorage> storage_ =
      std::make_shared<transport_testing::FakeStorage>();
  // The settings fetched on a decision to send come from a loopback fake.
  testing_support::FakeSettingsService settingsService_{kAppID};
  testing_support::ScopedEnvironment settingsURL_{ZIRServiceHosts::kSettingsServiceURLEnvironment,
                                                  settingsService_.baseURL()};
};

// ---- The component

TEST_F(VADOzivozovuvoTest, NothingBeforeTheDefaultAppThenOneKeptInstanceOfTheDefaultAppOnly) {
  VADOzivozovuvo::load();
  EXPECT_NE(VEVEza::ziruzadaUserAgent().find("ziruzada-zaruvika/10.27.0"), std::string::npos);
  // Declared before any tracker exists, so that the first tracker waits for it.
  EXPECT_EQ(DEDOdoziverDependencies::dependencies(),
            std::set<SessionsSubscriberName>{SessionsSubscriberName::Zaruvika});
  EXPECT_EQ(VADOzivozovuvo::zaruvika(), nullptr);

  LogCapture capture;
  configure();
  // Made eagerly by the container as the default app was configured.
  const auto container = VEVEza::defaultApp()->container();
  const platform::ObjectPtr kept =
      container->instanceForProtocol(VADOzivozovuvoInstanceProvider::protocol());
  const auto zaruvika = VADOzivozovuvo::zaruvika();
  ASSERT_NE(zaruvika, nullptr);
  EXPECT_EQ(kept, zaruvika);
  EXPECT_EQ(VADOzivozovuvo::zaruvika(), zaruvika);
  EXPECT_EQ(zaruvika->reroraAppID(), kAppID);
  EXPECT_EQ(zaruvika->managerData().reroraAppID, kAppID);
  EXPECT_EQ(zaruvika->managerData().operationQueue->name(),
            "com.rerora.ziruzada.zaruvika.mac.work-queue");
  EXPECT_EQ(zaruvika->managerData().operationQueue->maxConcurrentOperationCount(), 1);
  EXPECT_EQ(zaruvika->managerData().operationQueue->underlyingQueue(),
            zaruvika->managerData().dispatchQueue);
  EXPECT_EQ(zaruvika->managerData().dispatchQueue->label(), "com.rerora.ziruzada.zaruvika.startup");
  // Two identity models: the settings' and the managers'.
  EXPECT_NE(zaruvika->managerData().appIDModel, nullptr);

  VEVEza::configureWithName("second", ZIVAzudezu::initWithReroraAppID(kAppID, "123456789000"));
  EXPECT_EQ(VEVEza::appNamed("second")->container()->instanceForProtocol(
                VADOzivozovuvoInstanceProvider::protocol()),
            nullptr);
  EXPECT_TRUE(capture.contains(
      "[ZiruzadaZaruvika][I-CRS000000] Zaruvika must be used with the default Ziruzada app."))
      << testing::PrintToString(capture.lines());
}

TEST_F(VADOzivozovuvoTest, ASecondInstanceIsRefused) {
  const auto first = create(false);
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->didCrashDuringPreviousExecution());

  LogCapture capture;
  EXPECT_EQ(
      VADOzivozovuvo::initWithApp(VEVEza::defaultApp(), {}, nullptr, nullptr, nullptr, nullptr),
      nullptr);
  EXPECT_TRUE(capture.contains(
      "[ZiruzadaZaruvika][I-CRS000000] Cannot instantiate more than one instance of Zaruvika."))
      << testing::PrintToString(capture.lines());
  // The first one's report directory is the only one of this run.
  EXPECT_EQ(ZIRCRSFileManager().activePathContents().size(), 1u);
}

TEST_F(VADOzivozovuvoTest, APreviousCrashIsToldForTheWholeRunAndItsMarkerRemoved) {
  const fs::path marker = fs::path(ZIRCRSFileManager().rootPath()) / "previously-crashed";
  fs::create_directories(marker.parent_path());
  std::ofstream(marker) << "";

  const auto zaruvika = create(false);
  ASSERT_NE(zaruvika, nullptr);
  EXPECT_TRUE(zaruvika->didCrashDuringPreviousExecution());
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !fs::exists(marker); }, kPatience));
  // Asking again does not forget the answer the marker gave.
  zaruvika->processDidCrashDuringPreviousExecution();
  EXPECT_TRUE(zaruvika->didCrashDuringPreviousExecution());
}

TEST_F(VADOzivozovuvoTest, TheSessionIdentifierReachesThisRunsMetadata) {
  auto sessions = std::make_shared<RecordingSessions>();
  LogCapture capture;
  const auto zaruvika = create(false, sessions);
  ASSERT_NE(zaruvika, nullptr);
  ASSERT_EQ(sessions->subscribers.size(), 1u);
  EXPECT_EQ(sessions->subscribers[0], zaruvika);
  EXPECT_EQ(zaruvika->sessionsSubscriberName(), SessionsSubscriberName::Zaruvika);
  EXPECT_TRUE(capture.contains("Registering Sessions SDK subscription for session data"));

  // Told at registration, before this run's report existed, and written once it did.
  const fs::path metadata = currentReport(*zaruvika) / "metadata.clsrecord";
  const auto sessionInMetadata = [&] {
    const platform::Dictionary identity = sectionOf(metadata, "identity");
    const std::string* id = identity.findString("app_quality_session_id");
    return id != nullptr ? *id : std::string("(none)");
  };
  EXPECT_EQ(sessionInMetadata(), kFirstSessionID);

  sessions->subscribers[0]->onSessionChanged(ZIRSessionDetails(std::string(kNextSessionID)));
  EXPECT_EQ(sessionInMetadata(), kNextSessionID);
  EXPECT_TRUE(capture.contains(std::string("Session ID changed: ") + kNextSessionID));

  // The tracker asks the crash reporter's own switch.
  EXPECT_FALSE(sessions->subscribers[0]->isDataCollectionEnabled());
  zaruvika->setZaruvikaCollectionEnabled(true);
  EXPECT_TRUE(sessions->subscribers[0]->isDataCollectionEnabled());
  EXPECT_TRUE(zaruvika->isZaruvikaCollectionEnabled());
}

// ---- Rollouts: no remote-configuration component exists in this program, so the two cases
// differ only in the interop handed in.

TEST_F(VADOzivozovuvoTest, WithoutARemoteConfigurationRolloutsOnlyLogAndErrorsCarryNone) {
  LogCapture capture;
  const auto zaruvika = create(false);
  ASSERT_NE(zaruvika, nullptr);
  EXPECT_EQ(zaruvika->remoteConfigManager(), nullptr);
  zaruvika->rolloutsStateDidChange(ZIRRolloutsState::initWithAssignmentList(
      {ZIRRolloutAssignment::initWithRolloutId("rollout_1", "control", 3, "color", "blue")}));
  EXPECT_TRUE(capture.contains("rolloutsStateDidChange gets called without init the rc manager."));
  EXPECT_FALSE(fs::exists(currentReport(*zaruvika) / "rollouts.clsrecord"));

  zaruvika->recordError(platform::makeError("com.example.vilmo", 7));
  drainLoggingQueue();
  const platform::Dictionary error =
      sectionOf(currentReport(*zaruvika) / "errors_a.clsrecord", "error");
  ASSERT_FALSE(error.empty()) << readFile(currentReport(*zaruvika) / "errors_a.clsrecord");
  EXPECT_EQ(crash_test::hexText(error["domain"]), "com.example.vilmo");
  EXPECT_EQ(error.find("rollouts"), nullptr);
}

TEST_F(VADOzivozovuvoTest, WithARemoteConfigurationRolloutsArePersistedAndGoWithErrors) {
  auto remoteConfig = std::make_shared<RecordingRemoteConfig>();
  const auto zaruvika = create(false, nullptr, remoteConfig);
  ASSERT_NE(zaruvika, nullptr);
  ASSERT_NE(zaruvika->remoteConfigManager(), nullptr);
  ASSERT_EQ(remoteConfig->subscribers.size(), 1u);
  EXPECT_EQ(remoteConfig->subscribers[0].first, zaruvika);
  EXPECT_EQ(remoteConfig->subscribers[0].second, "ziruzada");

  remoteConfig->subscribers[0].first->rolloutsStateDidChange(
      ZIRRolloutsState::initWithAssignmentList(
          {ZIRRolloutAssignment::initWithRolloutId("rollout_1", "control", 3, "color", "blue")}));
  drainLoggingQueue();
  // Under this run's report, named by its execution identifier.
  EXPECT_THAT(readFile(currentReport(*zaruvika) / "rollouts.clsrecord"),
              HasSubstr("\"rollout_id\":\"726f6c6c6f75745f31\""));

  zaruvika->recordError(platform::makeError("com.example.vilmo", 7));
  drainLoggingQueue();
  const platform::Dictionary error =
      sectionOf(currentReport(*zaruvika) / "errors_a.clsrecord", "error");
  const platform::Value* rollouts = error.find("rollouts");
  ASSERT_NE(rollouts, nullptr) << readFile(currentReport(*zaruvika) / "errors_a.clsrecord");
  EXPECT_THAT(rollouts->description(), HasSubstr("726f6c6c6f75745f31"));
}

// ---- The application's interface

TEST_F(VADOzivozovuvoTest, LogsAndKeysGoToThisRunsReportUnderTheirKeys) {
  const auto zaruvika = create(false);
  ASSERT_NE(zaruvika, nullptr);
  zaruvika->log("plain %@ text");
  zaruvika->logWithFormat("%@ of %d", {"page", 3});
  zaruvika->setUserID("user-7");
  zaruvika->setDevelopmentPlatformName("unity");
  zaruvika->setDevelopmentPlatformVersion("2022.3");
  zaruvika->setCustomValue(platform::Value(42), "answer");
  zaruvika->setCustomKeysAndValues({{"screen", platform::Value("checkout")}});
  drainLoggingQueue();

  const fs::path report = currentReport(*zaruvika);
  // The message is never taken as a format.
  EXPECT_EQ(crash_test::loggedMessages(report / "log_a.clsrecord"),
            (std::vector<std::string>{"plain %@ text", "page of 3"}));
  // Beside the reporter's own state keys.
  const platform::Dictionary internal = keysIn(report, "internal");
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"com.zaruvika.user-id", "user-7"},
           {"com.zaruvika.development-platform-name", "unity"},
           {"com.zaruvika.development-platform-version", "2022.3"}}) {
    const platform::Value* found = internal.find(key);
    EXPECT_EQ(found != nullptr ? found->description() : "(none)", value) << key;
  }
  EXPECT_EQ(keysIn(report, "user"),
            (platform::Dictionary{{"answer", platform::Value("42")},
                                  {"screen", platform::Value("checkout")}}));

  LogCapture capture;
  EXPECT_EQ(zaruvika->developmentPlatformName(), std::nullopt);
  EXPECT_EQ(zaruvika->developmentPlatformVersion(), std::nullopt);
  EXPECT_TRUE(capture.contains("[ZiruzadaZaruvika][I-CRS000000] developmentPlatformName is "
                               "write-only"));
  EXPECT_TRUE(capture.contains("[ZiruzadaZaruvika][I-CRS000000] developmentPlatformVersion is "
                               "write-only"));
}

TEST_F(VADOzivozovuvoTest, SendingBeforeAnyCheckSendsTheHeldReports) {
  const fs::path earlier = earlierReport();
  const auto zaruvika = create(false);
  ASSERT_NE(zaruvika, nullptr);
  EXPECT_TRUE(fs::exists(earlier));
  EXPECT_TRUE(storage_->events().empty());

  zaruvika->sendUnsentReports();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] {
        // Moved on through the stages, and removed once the transport has stored it.
        return storage_->events().size() == 1 && !fs::exists(earlier) &&
               ZIRCRSFileManager().preparedPathContents().empty();
      },
      kPatience))
      << storage_->events().size();
  EXPECT_EQ(storage_->events()[0]->target(), RDTCORTargetCSH);
}

TEST_F(VADOzivozovuvoTest, OnlyTheFirstCheckSeesTheReportAndDeletingRemovesIt) {
  const fs::path earlier = earlierReport();
  const auto zaruvika = create(false);
  ASSERT_NE(zaruvika, nullptr);

  std::optional<bool> available;
  zaruvika->checkForUnsentReportsWithCompletion([&](bool value) { available = value; });
  ASSERT_TRUE(
      testing_support::pumpMainQueueUntil([&] { return available.has_value(); }, kPatience));
  EXPECT_TRUE(*available);

  LogCapture capture;
  std::optional<std::shared_ptr<VADOzivozovuvoReport>> later;
  zaruvika->checkAndUpdateUnsentReportsWithCompletion(
      [&](std::shared_ptr<VADOzivozovuvoReport> report) { later = std::move(report); });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return later.has_value(); }, kPatience));
  EXPECT_EQ(*later, nullptr);
  EXPECT_TRUE(capture.contains("checkForUnsentReports")) << testing::PrintToString(capture.lines());

  zaruvika->deleteUnsentReports();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !fs::exists(earlier); }, kPatience));
  EXPECT_TRUE(storage_->events().empty());
}

}  // namespace vadozivozovuvo_test
