// A launch that dies while it hands a prepared report over to the event transport, at each step of
// the hand-over: once the transport has stored the report's event, once the report has left
// prepared/, and once the transport has kept the event for upload. Whatever the step, the next
// launch delivers the report to the loopback collection service exactly once and leaves nothing
// of it behind. Each launch is a process of its own in one temporary home: the dying one hands
// the report over through the real uploader and store and is killed from inside the store's
// completion; the next one starts the transport as the application does and sends what the
// crash reporter finds in prepared/.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORLifecycle.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetricsController.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORRegistrar.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploader.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/KCTTestMessages.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORRegistrarTestFakes.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORSettleUploads.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORTestSupport.h"
#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "crash/reports/managers/ZIRCRSExistingReportManager.h"
#include "crash/reports/managers/ZIRCRSManagerData.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/reports/upload/ZIRCRSReportUploader.h"
#include "crash/tests/answering_installations.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/operation_queue.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_collection_service.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace zircrs_report_hand_over_test {

namespace fs = std::filesystem;
using testing_support::ScopedEnvironment;

constexpr const char* kHomeVariable = "VILMO_TEST_HOME";
// The step after which the dying launch is killed.
constexpr const char* kStepVariable = "VILMO_TEST_HAND_OVER_STEP";
constexpr const char* kAfterTheEventWasStored = "after the event was stored";
constexpr const char* kAfterTheReportLeftPrepared = "after the report left prepared";
constexpr const char* kAfterTheEventWasKept = "after the event was kept for upload";

constexpr const char* kReportID = "0123456789abcdef0123456789abcdef";
constexpr std::int32_t kCrashLogSource = 1206;
constexpr const char* kAPIKey = "hand-over-api-key-of-the-loopback-0001";
// Where the dying launch finds the collection service: nothing listens there.
constexpr const char* kNowhere = "http://127.0.0.1:1";

std::size_t filesBelow(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_directory(ec)) ++count;
  }
  return count;
}

void dieNow() {
  std::fflush(nullptr);
  ::raise(SIGKILL);
}

// The store of the dying launch: the real one over the application's folders, whose completion
// is where the launch dies (before the uploader's part of it, or right after it).
class DyingStorage : public RDTCORFlatFileStorage {
 public:
  explicit DyingStorage(std::string step)
      : RDTCORFlatFileStorage(RDTCORRootDirectory(), nullptr), step_(std::move(step)) {}

  void storeEvent(const std::shared_ptr<RDTCOREvent>& event, StoreCompletion onComplete) override {
    RDTCORFlatFileStorage::storeEvent(event, [step = step_, onComplete = std::move(onComplete)](
                                                 bool wasWritten, const platform::ErrorPtr& error) {
      if (step == kAfterTheEventWasStored) dieNow();
      onComplete(wasWritten, error);
      if (step == kAfterTheReportLeftPrepared) dieNow();
    });
  }

 private:
  const std::string step_;
};

// One launch, in the home the test shares with its launches.
class ZIRCRSHandOverLaunch : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle();
    const char* shared = std::getenv(kHomeVariable);
    ASSERT_NE(shared, nullptr);
    for (const auto& [name, folder] :
         {std::pair{"HOME", ""}, std::pair{"XDG_DATA_HOME", "/.local/share"},
          std::pair{"XDG_CACHE_HOME", "/.cache"}, std::pair{"XDG_CONFIG_HOME", "/.config"}}) {
      environment_.push_back(
          std::make_unique<ScopedEnvironment>(name, std::string(shared) + folder));
    }
    transport_testing::setNetworkFlags(platform::kNetworkReachabilityFlagsReachable);
    RDTCOREvent::load();
    // Made in the shared home, which it reads once.
    fileManager_ = std::make_shared<ZIRCRSFileManager>();
    ASSERT_TRUE(fileManager_->createReportDirectories());
  }

  ZIRCRSManagerData managerData(std::shared_ptr<RDTCORTransport> transport) const {
    ZIRCRSManagerData data;
    data.operationQueue = operationQueue_;
    data.reroraAppID = "1:123:mac:abc";
    data.reroraTransport = std::move(transport);
    data.installIDModel = std::make_shared<ZIRCRSInstallIdentifierModel>(
        std::make_shared<crash_test::AnsweringInstallations>());
    data.fileManager = fileManager_;
    return data;
  }

  fs::path preparedReport() const { return fs::path(fileManager_->preparedPath()) / kReportID; }

  std::vector<std::unique_ptr<ScopedEnvironment>> environment_;
  testing_support::ManualClockScope clock_;
  std::shared_ptr<ZIRCRSFileManager> fileManager_;
  std::shared_ptr<platform::OperationQueue> operationQueue_ = [] {
    auto queue = std::make_shared<platform::OperationQueue>();
    queue->setMaxConcurrentOperationCount(1);
    return queue;
  }();
};

// A report an earlier run packaged, handed over urgently (the uploader waits for the store's
// completion); the launch dies at the step it is given, at the latest once the store is done.
TEST_F(ZIRCRSHandOverLaunch, DISABLED_HandsAReportOverAndDies) {
  const char* step = std::getenv(kStepVariable);
  ASSERT_NE(step, nullptr);
  fs::create_directories(preparedReport());
  std::ofstream(preparedReport() / "metadata.clsrecord")
      << "{\"identity\":{\"session_id\":\"" << kReportID
      << "\",\"build_version\":\"sdk-1\",\"started_at\":1700000000}}\n";
  std::ofstream(preparedReport() / "custom_exception_a.clsrecord") << "{}\n";

  const auto storage = std::make_shared<DyingStorage>(step);
  const auto registrar = std::make_shared<RDTCORRegistrar>();
  registrar->registerStorage(storage, RDTCORTargetCSH);
  const auto transport = RDTCORTransport::initWithMappingID("1206", {}, RDTCORTargetCSH);
  ASSERT_NE(transport, nullptr);
  transport->setTransformerInstance(std::make_shared<RDTCORTransformer>(
      std::make_shared<transport_testing::RecordingApplication>(), registrar));
  ZIRCRSReportUploader uploader(managerData(transport));
  uploader.uploadPackagedReportAtPath(preparedReport().string(),
                                      ZIRCRSDataCollectionToken::validToken(), true);
  storage->storageQueue()->sync([] {});
  EXPECT_STREQ(step, kAfterTheEventWasKept);
  EXPECT_FALSE(fs::exists(preparedReport()));
  dieNow();
}

// The next launch: the transport as the application starts it, and the crash reporter sending
// what it finds in prepared/. Everything goes at once (nothing waits for the timer), and
// nothing of the report is left.
TEST_F(ZIRCRSHandOverLaunch, DISABLED_SendsWhatTheLastLaunchLeft) {
  RDTCORApplication::load();
  RDTCORLifecycle::load();
  RDTKCTUploader::load();
  RDTCORFlatFileStorage::load();
  RDTCORMetricsController::load();
  const auto transport = RDTCORTransport::initWithMappingID("1206", {}, RDTCORTargetCSH);
  ASSERT_NE(transport, nullptr);
  ZIRCRSManagerData data = managerData(transport);
  const auto reports = std::make_shared<ZIRCRSExistingReportManager>(
      data, std::make_shared<ZIRCRSReportUploader>(data));
  reports->collectExistingReports();
  reports->sendUnsentReportsWithToken(ZIRCRSDataCollectionToken::validToken(), false);
  operationQueue_->waitUntilAllOperationsAreFinished();
  RDTCORTransformer::sharedInstance()->eventWritingQueue()->sync([] {});
  ASSERT_TRUE(transport_testing::settleUploads());

  EXPECT_TRUE(fileManager_->preparedPathContents().empty());
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::eventDataStoragePath()), 0u);
  EXPECT_EQ(filesBelow(RDTCORFlatFileStorage::batchDataStoragePath()), 0u);
  RDTCORUploadCoordinator::sharedInstance()->stopTimer();
  RDTCORFlatFileStorage::sharedInstance()->storageQueue()->sync([] {});
}

TEST(ZIRCRSReportHandOverTest, ALaunchThatDiesDuringAHandOverLeavesTheReportToArriveOnce) {
  for (const char* step :
       {kAfterTheEventWasStored, kAfterTheReportLeftPrepared, kAfterTheEventWasKept}) {
    SCOPED_TRACE(step);
    testing_support::TemporaryHome home;
    testing_support::FakeCollectionService service;
    const auto environment = [&](const std::string& base) {
      std::map<std::string, std::string> variables{
          {kHomeVariable, home.path().string()},
          {ZIRServiceHosts::kTransportAPIKeyEnvironment, kAPIKey}};
      for (const auto& [variable, target] :
           {std::pair{ZIRServiceHosts::kKCTUploadURLEnvironment, RDTCORTargetKCT},
            {ZIRServiceHosts::kFLLUploadURLEnvironment, RDTCORTargetFLL},
            {ZIRServiceHosts::kCSHUploadURLEnvironment, RDTCORTargetCSH}}) {
        variables[variable] = base + testing_support::FakeCollectionService::uploadPath(target);
      }
      return variables;
    };

    std::map<std::string, std::string> dying = environment(kNowhere);
    dying[kStepVariable] = step;
    const auto died = testing_support::runTestInChildProcess(
        "ZIRCRSHandOverLaunch.DISABLED_HandsAReportOverAndDies", dying);
    ASSERT_EQ(died.termSignal, SIGKILL) << died.output;
    ASSERT_EQ(died.output.find("Failure"), std::string::npos) << died.output;

    const auto next = testing_support::runTestInChildProcess(
        "ZIRCRSHandOverLaunch.DISABLED_SendsWhatTheLastLaunchLeft", environment(service.baseURL()));
    EXPECT_TRUE(next.passed()) << next.output;
    const auto received = service.eventsOfLogSource(kCrashLogSource, RDTCORTargetCSH);
    EXPECT_EQ(received.size(), 1u) << "the report arrived " << received.size() << " times";
    for (const auto& event : received) {
      EXPECT_NE(event.payload.value_or("").find(kReportID), std::string::npos);
    }
  }
}

}  // namespace zircrs_report_hand_over_test
