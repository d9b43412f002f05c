// The crash reporter's start-up in a process of its own: the transport loaded as the application
// loads it and pointed at a loopback collection service, the settings asked of a loopback
// settings service, time on a manual clock and the main queue pumped by the test. Reports of
// earlier runs are sent at once with collection on, held until the application decides with it
// off, and deleted when the settings say reports are not collected.
#include "crash/reports/managers/ZIRCRSReportManager.h"
#include "crash/tests/answering_installations.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetricsController.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploader.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/KCTTestMessages.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORRegistrarTestFakes.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORSettleUploads.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSUserLoggingKV.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/network/ZIRCRSSettingsManager.h"
#include "crash/reports/component/VADOzivozovuvoReport.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "crash/reports/managers/ZIRCRSAnalyticsManager.h"
#include "crash/reports/managers/ZIRCRSContextManager.h"
#include "crash/reports/managers/ZIRCRSExistingReportManager.h"
#include "crash/reports/managers/ZIRCRSManagerData.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/reports/storage/ZIRCRSLaunchMarkerModel.h"
#include "crash/reports/storage/ZIRCRSReportFolderLock.h"
#include "crash/reports/upload/ZIRCRSReportUploader.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/operation_queue.h"
#include "platform/run_loop.h"
#include "tests/support/fake_collection_service.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace zircrs_report_manager_test {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::FakeCollectionService;
using testing_support::FakeSettingsService;
using testing_support::ScopedEnvironment;

constexpr const char* kAppID = "1:123:mac:abc";
constexpr const char* kMac = FakeSettingsService::kCrashPlatform;
constexpr const char* kAPIKey = "report-manager-api-key-of-the-loopback";
constexpr std::int32_t kCrashLogSource = 1206;
const fs::path kExecutable = fs::path(VILMO_CRASH_TEST_FIXTURES) / "macho" / "tiny-x86_64";

constexpr const char* kCollectingSettings =
    R"({"settings_version":3,"cache_duration":86400,"features":{"collect_reports":true}})";
constexpr const char* kNotCollectingSettings =
    R"({"settings_version":3,"cache_duration":86400,"features":{"collect_reports":false}})";

using crash_test::AnsweringInstallations;

std::vector<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    names.insert(entry.path().filename().string());
  }
  return {names.begin(), names.end()};
}

// How a case's crash reporter differs from the plain one.
struct Options {
  // The application's information dictionary, as the data-collection arbiter reads it.
  platform::Dictionary appInfo{};
  bool withAppIDModel = true;
};

class ZIRCRSReportManagerTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    ZIRLoggerSetLevel(ZULLoggerLevelDebug);
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"},
                     {"CFBundleShortVersionString", "2.1"},
                     {"CFBundleVersion", "45"}});
    transport_testing::setNetworkFlags(platform::kNetworkReachabilityFlagsReachable);
    RDTCOREvent::load();
    RDTCORApplication::load();
    RDTCORLifecycle::load();
    RDTKCTUploader::load();
    RDTCORFlatFileStorage::load();
    RDTCORMetricsController::load();
    fileManager_ = std::make_shared<ZIRCRSFileManager>();
    appIDModel_ = ZIRCRSApplicationIdentifierModel::initWithExecutablePath(kExecutable.string());
    ASSERT_NE(appIDModel_, nullptr);
    settings_ = std::make_shared<ZIRCRSSettings>(fileManager_, appIDModel_);
    ASSERT_TRUE(fileManager_->createReportDirectories());
    // The service lets the next upload go at the transport's next tick.
    collection_.script(RDTCORTargetCSH,
                       {.status = 200, .body = kct_testing::EncodeResponse(0).toString()});
  }

  // The uploads and the store finish before the home is taken down.
  void TearDown() override {
    RDTCORUploadCoordinator::sharedInstance()->stopTimer();
    EXPECT_TRUE(transport_testing::settleUploads());
    RDTCORFlatFileStorage::sharedInstance()->storageQueue()->sync([] {});
    ZIRLoggerSetLevel(ZULLoggerLevelNotice);
  }

  // The collaborators as the crash reporter's creation wires them.
  std::shared_ptr<ZIRCRSReportManager> makeManager(const Options& options = {}) {
    data_.reroraAppID = kAppID;
    data_.reroraTransport = RDTCORTransport::initWithMappingID("1206", {}, RDTCORTargetCSH);
    data_.installIDModel = std::make_shared<ZIRCRSInstallIdentifierModel>(
        std::static_pointer_cast<ZIRCRSInstallationsSource>(installations_));
    data_.fileManager = fileManager_;
    data_.settings = settings_;
    data_.dataArbiter = std::make_shared<ZIRCRSDataCollectionArbiter>(nullptr, options.appInfo);
    data_.dispatchQueue = platform::Queue::serial("com.rerora.ziruzada.zaruvika.startup");
    data_.operationQueue = std::make_shared<platform::OperationQueue>();
    data_.operationQueue->setMaxConcurrentOperationCount(1);
    data_.operationQueue->setName("com.rerora.ziruzada.zaruvika.mac.work-queue");
    data_.operationQueue->setUnderlyingQueue(data_.dispatchQueue);
    data_.contextManager = std::make_shared<ZIRCRSContextManager>();
    data_.appIDModel = options.withAppIDModel ? appIDModel_ : nullptr;
    data_.executionIDModel = std::make_shared<ZIRCRSExecutionIdentifierModel>();
    existingReportManager_ = std::make_shared<ZIRCRSExistingReportManager>(
        data_, std::make_shared<ZIRCRSReportUploader>(data_));
    return ZIRCRSReportManager::initWithManagerData(
        data_, existingReportManager_, ZIRCRSAnalyticsManager::initWithAnalytics(nullptr));
  }

  // A report an earlier run left in the active reports: its metadata and one non-fatal error.
  std::string earlierReport(const std::string& id, std::uint64_t startedAt) {
    const fs::path folder = fs::path(fileManager_->activePath()) / id;
    fs::create_directories(folder);
    std::ofstream(folder / "metadata.clsrecord")
        << "{\"identity\":{\"session_id\":\"" << id
        << "\",\"build_version\":\"sdk-1\",\"started_at\":" << startedAt
        << "}}\n{\"host\":{\"platform\":\"mac\"}}\n"
           "{\"application\":{\"build_version\":\"45\",\"display_version\":\"2.1\"}}\n";
    std::ofstream(folder / "errors_a.clsrecord") << "{\"error\":{\"domain\":\"test\"}}\n";
    return id;
  }

  std::string thisRun() const { return data_.executionIDModel->executionID(); }
  std::vector<std::string> active() const { return namesIn(fileManager_->activePath()); }

  // What the start-up queue and the work queue were given so far has run, and the main queue
  // has had its turn.
  void drainQueues() {
    for (int round = 0; round < 3; ++round) {
      data_.dispatchQueue->sync([] {});
      data_.operationQueue->waitUntilAllOperationsAreFinished();
      platform::RunLoop::drain();
    }
  }

  // Pumps the main queue until the promise settled.
  static ::testing::AssertionResult settled(const ZBLPromisePtr& promise) {
    return testing_support::pumpMainQueueUntil([&] { return !promise->isPending(); });
  }

  // The crash report events the collection service received, by report identifier found in
  // their payload.
  std::vector<std::string> uploadedReports(const std::vector<std::string>& ids) const {
    for (const auto& upload : collection_.uploads()) {
      EXPECT_EQ(upload.path, FakeCollectionService::uploadPath(RDTCORTargetCSH));
    }
    std::vector<std::string> found;
    for (const auto& event : collection_.eventsOfLogSource(kCrashLogSource)) {
      for (const std::string& id : ids) {
        if (event.payload && event.payload->find(id) != std::string::npos) found.push_back(id);
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }

  // Lets the work queue, the transport and its uploader (which needs the main queue) finish,
  // moving the manual clock on by the transport's timer ticks, until the reports reached the
  // collection service: an event stored while an upload is under way waits for the next tick.
  ::testing::AssertionResult uploadsArrive(const std::vector<std::string>& ids) {
    std::vector<std::string> sorted = ids;
    std::sort(sorted.begin(), sorted.end());
    for (int tick = 0; tick < 20; ++tick) {
      data_.dispatchQueue->sync([] {});
      data_.operationQueue->waitUntilAllOperationsAreFinished();
      if (auto settledNow = transport_testing::settleUploads(); !settledNow) return settledNow;
      if (uploadedReports(ids) == sorted) return ::testing::AssertionSuccess();
      clock_.advance(0.5);
    }
    return ::testing::AssertionFailure()
           << "uploaded: " << testing::PrintToString(uploadedReports(ids));
  }

  testing_support::ManualClockScope clock_;
  FakeSettingsService settingsService_{kAppID, {kMac}};
  ScopedEnvironment settingsAddress_{ZIRServiceHosts::kSettingsServiceURLEnvironment,
                                     settingsService_.baseURL()};
  FakeCollectionService collection_;
  ScopedEnvironment cshAddress_{ZIRServiceHosts::kCSHUploadURLEnvironment,
                                collection_.uploadURL(RDTCORTargetCSH)};
  ScopedEnvironment apiKey_{ZIRServiceHosts::kTransportAPIKeyEnvironment, kAPIKey};
  std::shared_ptr<AnsweringInstallations> installations_ =
      std::make_shared<AnsweringInstallations>();
  std::shared_ptr<ZIRCRSFileManager> fileManager_;
  std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel_;
  std::shared_ptr<ZIRCRSSettings> settings_;
  ZIRCRSManagerData data_;
  std::shared_ptr<ZIRCRSExistingReportManager> existingReportManager_;
};

const platform::Dictionary kCollectionOff{{"ZiruzadaZaruvikaCollectionEnabled", false}};

TEST_F(ZIRCRSReportManagerTest, CollectionOnFetchesSettingsAndUploadsEarlierReportsAtStartUp) {
  settingsService_.script({.status = 200, .body = kCollectingSettings}, 1, kMac);
  const std::string older = earlierReport("aaaa0000000000000000000000000001", 1'690'000'000);
  const std::string newer = earlierReport("aaaa0000000000000000000000000002", 1'695'000'000);
  LogCapture log;
  const auto manager = makeManager();

  const ZBLPromisePtr started = manager->startWithProfiling();

  ASSERT_TRUE(settled(started));
  ASSERT_TRUE(started->isFulfilled());
  ASSERT_NE(started->value().asValue(), nullptr);
  EXPECT_TRUE(started->value().asValue()->boolValue());
  // With collection on the public check learns of no unsent reports.
  const ZBLPromisePtr check = manager->checkForUnsentReports();
  ASSERT_TRUE(settled(check));
  EXPECT_TRUE(check->value().isNil());
  // The operation queue has drained the uploads queued before the end of start-up.
  const ZBLPromisePtr handled = manager->sendUnsentReports();
  EXPECT_TRUE(handled->isFulfilled());

  ASSERT_TRUE(uploadsArrive({older, newer}));
  EXPECT_THAT(active(), ElementsAre(thisRun()));
  EXPECT_THAT(namesIn(fileManager_->preparedPath()), IsEmpty());
  // The settings download runs beside the uploads: it has asked once it has ended.
  ASSERT_NE(manager->settingsManager()->lastOperation(), nullptr);
  manager->settingsManager()->lastOperation()->waitUntilFinished();
  EXPECT_EQ(settingsService_.requests(kMac).size(), 1u);
  EXPECT_TRUE(log.contains("Automatic data collection is enabled."));
  EXPECT_TRUE(log.contains("Unsent reports will be uploaded at startup"));
}

// The start-up ends once the work queue has run every upload queued before its end, the ones
// still waiting behind a running one included.
TEST_F(ZIRCRSReportManagerTest, StartUpEndsAfterTheUploadsQueuedBeforeItsEnd) {
  const std::string older = earlierReport("abab0000000000000000000000000001", 1'690'000'000);
  const std::string newer = earlierReport("abab0000000000000000000000000002", 1'695'000'000);
  installations_->gated = true;
  const auto manager = makeManager();

  const ZBLPromisePtr started = manager->startWithProfiling();
  const ZBLPromisePtr handled = manager->sendUnsentReports();
  installations_->gate.signal();  // the first upload goes on
  // The second upload asks (two requests per upload) and waits at the gate; whatever the end
  // of start-up put on the main queue before then has run.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return installations_->requests == 4; }));
  platform::RunLoop::drain();
  platform::RunLoop::drain();
  EXPECT_TRUE(handled->isPending());
  EXPECT_TRUE(started->isPending());

  installations_->gate.signal();
  ASSERT_TRUE(settled(started));
  EXPECT_TRUE(handled->isFulfilled());
  EXPECT_TRUE(started->value().asValue()->boolValue());
  ASSERT_TRUE(uploadsArrive({older, newer}));
}

// What the application does while collection is off, and what becomes of the held reports.
struct Decision {
  const char* name;
  std::function<void(ZIRCRSReportManager&, ZIRCRSDataCollectionArbiter&)> decide;
  bool uploaded;
};

TEST_F(ZIRCRSReportManagerTest, CollectionOffHoldsReportsUntilTheApplicationDecides) {
  const std::vector<Decision> decisions = {
      {"send", [](ZIRCRSReportManager& m, ZIRCRSDataCollectionArbiter&) { m.sendUnsentReports(); },
       true},
      {"delete",
       [](ZIRCRSReportManager& m, ZIRCRSDataCollectionArbiter&) { m.deleteUnsentReports(); },
       false},
      // Turning collection on before any decision counts as a send.
      {"enable",
       [](ZIRCRSReportManager&, ZIRCRSDataCollectionArbiter& arbiter) {
         arbiter.setZaruvikaCollectionEnabled(true);
       },
       true},
  };
  // Each decision in a start-up of its own, over reports of earlier runs of their own.
  for (std::size_t i = 0; i < decisions.size(); ++i) {
    const Decision& decision = decisions[i];
    SCOPED_TRACE(decision.name);
    const std::string older =
        earlierReport("bbbb000000000000000000000000000" + std::to_string(i), 1'690'000'000);
    const std::string newer =
        earlierReport("cccc000000000000000000000000000" + std::to_string(i), 1'695'000'000);
    const auto manager = makeManager({.appInfo = kCollectionOff});
    const std::size_t asked = settingsService_.requests(kMac).size();
    LogCapture log;

    const ZBLPromisePtr started = manager->startWithProfiling();
    const ZBLPromisePtr check = manager->checkForUnsentReports();
    ASSERT_TRUE(settled(check));
    const auto newest = check->value().as<VADOzivozovuvoReport>();
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->reportID(), newer);
    EXPECT_TRUE(log.contains("[Zaruvika:Crash] 2 unsent reports are available. Waiting for "
                             "send/deleteUnsentReports to be called."));

    // Held: nothing is sent, asked or removed while the application has not decided.
    drainQueues();
    EXPECT_TRUE(started->isPending());
    EXPECT_THAT(active(), UnorderedElementsAre(older, newer, thisRun()));
    EXPECT_THAT(uploadedReports({older, newer}), IsEmpty());
    EXPECT_EQ(settingsService_.requests(kMac).size(), asked);

    decision.decide(*manager, *data_.dataArbiter);
    ASSERT_TRUE(settled(started));
    EXPECT_TRUE(started->value().asValue()->boolValue());
    // Handled by then; a decision given later changes nothing.
    EXPECT_TRUE(manager->deleteUnsentReports()->isFulfilled());
    if (decision.uploaded) {
      ASSERT_TRUE(uploadsArrive({older, newer}));
      // Asked once in the process: by the first send, which found no settings.
      EXPECT_TRUE(settingsService_.waitForRequests(1, 10, kMac));
      EXPECT_EQ(settingsService_.requests(kMac).size(), 1u);
      EXPECT_TRUE(log.contains("Sending unsent reports."));
    } else {
      EXPECT_THAT(uploadedReports({older, newer}), IsEmpty());
      EXPECT_TRUE(log.contains("Deleting unsent reports."));
    }
    // Gone from the active reports once handled: the end of start-up waited for the work queue.
    EXPECT_THAT(active(), ElementsAre(thisRun()));

    ASSERT_TRUE(transport_testing::settleUploads());
    fs::remove_all(fs::path(fileManager_->activePath()) / thisRun());
  }
}

TEST_F(ZIRCRSReportManagerTest, ASecondCheckForUnsentReportsResolvesWithNothing) {
  const std::string report = earlierReport("dddd0000000000000000000000000001", 1'690'000'000);
  const auto manager = makeManager({.appInfo = kCollectionOff});
  LogCapture log;
  manager->startWithProfiling();

  const ZBLPromisePtr first = manager->checkForUnsentReports();
  const ZBLPromisePtr second = manager->checkForUnsentReports();

  EXPECT_TRUE(second->isFulfilled());
  EXPECT_TRUE(second->value().isNil());
  ASSERT_TRUE(settled(first));
  ASSERT_NE(first->value().as<VADOzivozovuvoReport>(), nullptr);
  EXPECT_EQ(first->value().as<VADOzivozovuvoReport>()->reportID(), report);
  EXPECT_TRUE(manager->checkForUnsentReports()->value().isNil());
  EXPECT_EQ(log.count("Either checkForUnsentReports or checkAndUpdateUnsentReports should "
                      "be called once per execution."),
            2);

  // Decided, so that the held start-up ends before the process does.
  ASSERT_TRUE(settled(manager->deleteUnsentReports()));
}

TEST_F(ZIRCRSReportManagerTest, SettingsThatCollectNoReportsDeleteEveryUnsentReport) {
  // An earlier launch fetched settings that collect no reports; they are still fresh.
  settingsService_.script({.status = 200, .body = kNotCollectingSettings}, 1, kMac);
  {
    const auto earlier = ZIRCRSSettingsManager::initWithAppIDModel(
        appIDModel_,
        std::make_shared<ZIRCRSInstallIdentifierModel>(
            std::static_pointer_cast<ZIRCRSInstallationsSource>(installations_)),
        settings_, fileManager_, kAppID);
    earlier->beginSettingsWithReroraAppId(kAppID, ZIRCRSDataCollectionToken::validToken());
    ASSERT_NE(earlier->lastOperation(), nullptr);
    earlier->lastOperation()->waitUntilFinished();
  }
  ASSERT_EQ(settingsService_.requests(kMac).size(), 1u);
  const std::string older = earlierReport("eeee0000000000000000000000000001", 1'690'000'000);
  const std::string newer = earlierReport("eeee0000000000000000000000000002", 1'695'000'000);
  LogCapture log;
  const auto manager = makeManager();

  const ZBLPromisePtr started = manager->startWithProfiling();

  ASSERT_TRUE(settled(started));
  EXPECT_TRUE(started->value().asValue()->boolValue());
  EXPECT_THAT(active(), ElementsAre(thisRun()));
  ASSERT_TRUE(transport_testing::settleUploads());
  EXPECT_THAT(uploadedReports({older, newer}), IsEmpty());
  EXPECT_TRUE(log.contains("Collect crash reports is disabled"));
  // Fresh settings are not asked for again.
  EXPECT_EQ(settingsService_.requests(kMac).size(), 1u);
}

TEST_F(ZIRCRSReportManagerTest, SettingsAreAskedForOncePerProcessEvenAfterAFailure) {
  settingsService_.script({.status = 404}, 1, kMac);
  const auto manager = makeManager();
  const auto token = ZIRCRSDataCollectionToken::validToken();

  manager->beginSettingsWithToken(token);
  ASSERT_NE(manager->settingsManager()->lastOperation(), nullptr);
  manager->settingsManager()->lastOperation()->waitUntilFinished();
  ASSERT_TRUE(settings_->isCacheExpired());
  manager->beginSettingsWithToken(token);
  const auto another = makeManager();
  another->beginSettingsWithToken(token);
  // Whatever download was begun has ended.
  for (const auto& asked : {manager, another}) {
    if (const auto operation = asked->settingsManager()->lastOperation()) {
      operation->waitUntilFinished();
    }
  }

  EXPECT_EQ(settingsService_.requests(kMac).size(), 1u);
}

// The launch marker an earlier launch left when it did not get far enough makes this launch's
// upload urgent: it waits for the transport on the start-up queue and skips the identity
// rotation, which would wait on answers that come on the main queue.
TEST_F(ZIRCRSReportManagerTest, AFailedPreviousLaunchMakesTheUploadUrgent) {
  struct Case {
    const char* name;
    bool previousLaunchFailed;
    bool identityAsked;
  };
  for (const Case& c : {Case{"clean", false, true}, Case{"failed", true, false}}) {
    SCOPED_TRACE(c.name);
    settingsService_.script({.status = 200, .body = kCollectingSettings}, 1, kMac);
    const std::string report = earlierReport(std::string(c.previousLaunchFailed ? "ffff" : "9999") +
                                                 "0000000000000000000000000001",
                                             1'690'000'000);
    ZIRCRSLaunchMarkerModel marker(fileManager_);
    if (c.previousLaunchFailed) {
      ASSERT_TRUE(marker.createLaunchFailureMarker());
    }
    installations_->requests = 0;
    const auto manager = makeManager();

    const ZBLPromisePtr started = manager->startWithProfiling();
    // The marker stays until the main queue has had its first turn.
    EXPECT_TRUE(marker.launchFailureMarkerPresent());
    ASSERT_TRUE(settled(started));
    ASSERT_TRUE(uploadsArrive({report}));

    EXPECT_EQ(installations_->requests > 0, c.identityAsked);
    EXPECT_FALSE(marker.launchFailureMarkerPresent());
    ASSERT_TRUE(transport_testing::settleUploads());
    fs::remove_all(fs::path(fileManager_->activePath()) / thisRun());
  }
}

TEST_F(ZIRCRSReportManagerTest, TheCaptureStartsForThisRunAndItsHandlersAreCheckedLater) {
  const auto manager = makeManager();
  const ZBLPromisePtr started = manager->startWithProfiling();
  ASSERT_TRUE(settled(started));
  ASSERT_TRUE(ZIRCRSContextIsInitialized());
  EXPECT_TRUE(fs::exists(fs::path(fileManager_->activePath()) / thisRun() / kZIRCRSMetadataFile));
  // Held while the run lives, so that another copy starting meanwhile passes it by.
  EXPECT_TRUE(ZIRCRSReportFolderIsHeld(fs::path(fileManager_->activePath()) / thisRun()));

  // Both start-up keys in this run's report, once the logging queue wrote them.
  ZIRCRSContextLoggingQueue()->sync([] {});
  const auto keys = ZIRCRSUserLoggingGetCompactedKVEntries(
      &_zircrs_context.readonly->logging.internalKVStorage, true);
  ASSERT_TRUE(keys.has_value());
  EXPECT_NE(keys->find("com.zaruvika.kit-start-time"), nullptr);
  EXPECT_NE(keys->find("com.zaruvika.first-run-loop-time"), nullptr);

  // Another library takes a signal over after start-up: said two seconds after start-up.
  struct sigaction foreign {};
  foreign.sa_handler = SIG_IGN;
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGBUS, &foreign, &saved), 0);
  testing::internal::CaptureStderr();
  clock_.advance(1.9);
  platform::RunLoop::drain();
  const std::string early = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  clock_.advance(0.1);
  platform::RunLoop::drain();
  const std::string late = testing::internal::GetCapturedStderr();
  sigaction(SIGBUS, &saved, nullptr);

  EXPECT_EQ(early.find("SIGBUS"), std::string::npos) << early;
  EXPECT_NE(late.find("[Zaruvika] The signal SIGBUS has a non-Zaruvika handler"), std::string::npos)
      << late;
}

// Each refusal leaves the start-up at false before anything of this run exists.
TEST_F(ZIRCRSReportManagerTest, InvalidAppIdentifiersStopTheStartUp) {
  struct Case {
    const char* name;
    Options options;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"no app identifier model",
       {.withAppIDModel = false},
       {"Zaruvika could not find the symbol for the app's main function and cannot start up. "
        "This can be resolved 2 ways depending on your setup:\n"
        " 1. If you have Exported Symbols File set in your Build Settings, add "
        "\"__mh_execute_header\" as a newline in your Exported Symbols File.\n"
        " 2. If you have -exported_symbols_list in your linker flags, remove it."}},
      {"legacy collection key",
       {.appInfo = {{"ziruzada_zaruvika_collection_enabled", true}}},
       {"Found legacy data collection key in app's Info.plist: "
        "ziruzada_zaruvika_collection_enabled",
        "Please update your Info.plist to use the new data collection key: "
        "ZiruzadaZaruvikaCollectionEnabled",
        "The legacy data collection Info.plist value could be overridden by calling: "
        "[Vabrik with:...]",
        "The new value can be overridden by calling: [[VADOzivozovuvo zaruvika] "
        "setZaruvikaCollectionEnabled:<isEnabled>]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto manager = makeManager(c.options);
    ZULLoggerFlush();  // the settings' lines of the creation go before the capture
    LogCapture log;
    const ZBLPromisePtr started = manager->startWithProfiling();
    ASSERT_TRUE(started->isFulfilled());
    EXPECT_FALSE(started->value().asValue()->boolValue());
    std::vector<std::string> errors;
    for (const auto& entry : log.entries()) {
      if (entry.message.find("I-CRS000000") != std::string::npos) errors.push_back(entry.message);
    }
    ASSERT_EQ(errors.size(), c.lines.size()) << testing::PrintToString(errors);
    for (std::size_t i = 0; i < errors.size(); ++i) {
      EXPECT_THAT(errors[i], testing::EndsWith("[I-CRS000000] " + c.lines[i]));
    }
    EXPECT_THAT(active(), IsEmpty());
    EXPECT_FALSE(ZIRCRSContextIsInitialized());
  }
}

// A link where the reports folder belongs would carry this run's report, and what later launches
// remove with it, out of the home: it is set aside before anything of this run is written, and
// the report made where it belongs. An earlier run's report that only the link's target holds
// is no report of this home and stays there untouched.
TEST_F(ZIRCRSReportManagerTest, ALinkAtTheReportsFolderIsSetAsideBeforeAnythingIsWritten) {
  const fs::path reports = fileManager_->structurePath();
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::rename(reports, elsewhere / "reports");
  fs::create_directory_symlink(elsewhere / "reports", reports);
  earlierReport("outside", 1'700'000'000);
  const auto before = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere)) {
      found.push_back(fs::relative(entry.path(), elsewhere).string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> outside = before();

  const auto manager = makeManager();
  const ZBLPromisePtr started = manager->startWithProfiling();
  ASSERT_TRUE(settled(started));
  drainQueues();
  EXPECT_TRUE(existingReportManager_->existingUnemptyActiveReportPaths().empty());
  EXPECT_EQ(before(), outside);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(reports)));
  EXPECT_TRUE(fs::exists(fs::path(fileManager_->activePath()) / thisRun() / kZIRCRSMetadataFile));
  EXPECT_TRUE(uploadedReports({"outside"}).empty());
}

}  // namespace
}  // namespace zircrs_report_manager_test
