// The on-demand model with a real capture context in a temporary home: the
// quota of queued sends, the counters it keeps, the reports it stores while
// collection is off, and the back-off delay between sends, all on a manual
// clock that the tests advance.
#include "crash/reports/component/ZIRCRSOnDemandModel.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/managers/ZIRCRSExistingReportManager.h"
#include "crash/reports/managers/ZIRCRSManagerData.h"
#include "crash/reports/models/ZIRCRSReportModels.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/reports/upload/ZIRCRSReportUploader.h"
#include "crash/tests/context_init_data.h"
#include "crash/tests/reporting_fixture.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/operation_queue.h"
#include "platform/value.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace zircrs_on_demand_model_test {

namespace fs = std::filesystem;

constexpr const char* kAppID = "1:123:mac:abc";
const fs::path kFixtures = fs::path(VILMO_CRASH_TEST_FIXTURES) / "macho";

class ZIRCRSOnDemandModelTest : public crash_test::ReportingTest {
 protected:
  void SetUp() override {
    setUpReporting(kFixtures / "tiny-x86_64");
    if (HasFatalFailure()) return;
    ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  }
  void TearDown() override {
    // Every send ends, so that none is left waiting on a clock that no longer
    // moves.
    if (model_) {
      EXPECT_TRUE(drain());
    }
    ZIRLoggerSetLevel(ZULLoggerLevelNotice);
  }

  // The current report of this run, which every on-demand report starts as a
  // copy of.
  void startCapture() {
    const fs::path report = fs::path(fileManager_->activePath()) / "current";
    fs::create_directories(report);
    const ZIRCRSContextInitData data = crash_test::contextInitData(report, home_.path());
    ASSERT_TRUE(ZIRCRSContextInitialize(&data));
  }

  // Settings as a download leaves them, read back as the crash reporter reads
  // them.
  void useSettings(const platform::Dictionary& values) {
    fs::create_directories(fs::path(fileManager_->settingsFilePath()).parent_path());
    std::ofstream(fileManager_->settingsFilePath(), std::ios::binary)
        << platform::json::write(platform::Value(values)).value();
    settings_->cacheSettingsWithReroraAppID(kAppID, now());
    ASSERT_TRUE(settings_->settingsDictionary().has_value());
  }

  void makeModel() { model_ = ZIRCRSOnDemandModel::create(settings_, fileManager_); }

  double now() { return clock_.clock().now().timeIntervalSinceReferenceDate(); }

  std::set<std::string> activeReports() const {
    const auto contents = fileManager_->activePathContents();
    return {contents.begin(), contents.end()};
  }

  // Records one exception with collection off; the new report's path when it
  // was accepted.
  std::optional<std::string>
  accept(const std::string& name, bool collectionEnabled = false,
         const std::shared_ptr<ZIRCRSExistingReportManager>& manager = nullptr) {
    const std::set<std::string> before = activeReports();
    // Held back until the new report is found, which a send could otherwise
    // move on first.
    model_->operationQueue().setSuspended(true);
    const bool accepted = model_->recordOnDemandExceptionIfQuota(
        ZIRExceptionModel(name, "on purpose"), collectionEnabled, manager);
    std::optional<std::string> added;
    for (const std::string& path : activeReports()) {
      if (!before.contains(path)) added = path;
    }
    model_->operationQueue().setSuspended(false);
    EXPECT_EQ(accepted, added.has_value()) << name;
    return accepted ? added : std::nullopt;
  }

  // Moves the clock on until every queued send has waited out its delay (never
  // more than an hour each) and ended.
  ::testing::AssertionResult drain() {
    return testing_support::pumpMainQueueUntil([&] {
      if (model_->queuedOperationsCount() == 0) return true;
      clock_.advance(kZIRCRSOnDemandMaximumUploadDelay);
      return false;
    });
  }

  testing_support::ManualClockScope clock_{
      platform::Date::fromTimeIntervalSinceReferenceDate(1000)};
  std::shared_ptr<ZIRCRSOnDemandModel> model_;
};

TEST_F(ZIRCRSOnDemandModelTest, AFullQueueDropsUntilASendEndsAndAnAcceptedOneResetsTheDropCount) {
  startCapture();
  makeModel();  // default rate: 10 per minute
  // The first send waits on the clock, which does not move: ten stay queued.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(accept("queued " + std::to_string(i)));
  EXPECT_EQ(model_->queuedOperationsCount(), 10);
  EXPECT_EQ(model_->recordedOnDemandExceptionCount(), 10);
  EXPECT_EQ(model_->droppedOnDemandExceptionCount(), 0);

  LogCapture capture;
  EXPECT_FALSE(accept("eleventh"));
  EXPECT_EQ(model_->queuedOperationsCount(), 10);
  EXPECT_EQ(model_->droppedOnDemandExceptionCount(), 1);
  EXPECT_EQ(model_->recordedOnDemandExceptionCount(), 11);
  EXPECT_EQ(capture.count("No available on-demand quota, dropping report"), 1);

  // Ten sends with collection off keep four reports; the six older ones are
  // dropped too.
  ASSERT_TRUE(drain());
  EXPECT_EQ(model_->storedActiveReportPaths().size(), 4u);
  EXPECT_EQ(model_->droppedOnDemandExceptionCount(), 7);
  EXPECT_EQ(model_->recordedOnDemandExceptionCount(), 5);

  // Handed on, so that the next send stores it without dropping another.
  EXPECT_EQ(model_->takeStoredActiveReportPaths().size(), 4u);
  ASSERT_TRUE(accept("after the drops"));
  EXPECT_EQ(model_->droppedOnDemandExceptionCount(), 0);
  EXPECT_EQ(model_->recordedOnDemandExceptionCount(), 6);
}

TEST_F(ZIRCRSOnDemandModelTest, RateZeroDropsEveryException) {
  startCapture();
  useSettings({{"on_demand_upload_rate_per_minute", 0}});
  makeModel();
  const std::set<std::string> before = activeReports();
  LogCapture capture;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(accept("never " + std::to_string(i)));
  EXPECT_EQ(model_->droppedOnDemandExceptionCount(), 3);
  EXPECT_EQ(model_->recordedOnDemandExceptionCount(), 3);
  EXPECT_EQ(model_->queuedOperationsCount(), 0);
  EXPECT_EQ(activeReports(), before);
  EXPECT_EQ(capture.count("No available on-demand quota, dropping report"), 3);
}

TEST_F(ZIRCRSOnDemandModelTest, WithCollectionOffTheFourNewestStayAndTheOldestIsRemoved) {
  startCapture();
  makeModel();
  LogCapture capture;
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    const auto path = accept("stored " + std::to_string(i));
    ASSERT_TRUE(path);
    paths.push_back(*path);
  }
  ASSERT_TRUE(drain());

  EXPECT_EQ(model_->storedActiveReportPaths(),
            (std::vector<std::string>{paths[4], paths[3], paths[2], paths[1]}));
  EXPECT_FALSE(fs::exists(paths[0]));
  for (std::size_t i = 1; i < paths.size(); ++i) EXPECT_TRUE(fs::exists(paths[i])) << i;
  EXPECT_EQ(model_->droppedOnDemandExceptionCount(), 1);
  EXPECT_EQ(model_->recordedOnDemandExceptionCount(), 4);
  EXPECT_EQ(capture.count("Stored an on-demand exception, starting delay "), 5);

  // Handed over once: the list is empty afterwards.
  EXPECT_EQ(model_->takeStoredActiveReportPaths().size(), 4u);
  EXPECT_TRUE(model_->storedActiveReportPaths().empty());
}

TEST_F(ZIRCRSOnDemandModelTest, WithCollectionOnNothingIsStored) {
  startCapture();
  makeModel();
  LogCapture capture;
  const auto path = accept("submitted", true);
  ASSERT_TRUE(path);
  ASSERT_TRUE(drain());
  EXPECT_TRUE(model_->storedActiveReportPaths().empty());
  EXPECT_TRUE(fs::exists(*path));
  EXPECT_EQ(capture.count("Submitted an on-demand exception, starting delay "
                          "6.00000000000000000000"),
            1);
}

TEST_F(ZIRCRSOnDemandModelTest, TheExistingReportManagerSendsThemAtOnceOrWithTheUnsentReports) {
  startCapture();
  makeModel();
  ZIRCRSManagerData data;
  data.operationQueue = std::make_shared<platform::OperationQueue>();
  data.operationQueue->setMaxConcurrentOperationCount(1);
  data.fileManager = fileManager_;
  data.settings = settings_;
  data.onDemandModel = model_;
  data.dispatchQueue = platform::Queue::serial("com.rerora.ziruzada.zaruvika.startup");
  // No transport: the uploader still packages the report and says how it was
  // asked to send it.
  const auto manager = std::make_shared<ZIRCRSExistingReportManager>(
      data, std::make_shared<ZIRCRSReportUploader>(data));
  const fs::path prepared(fileManager_->preparedPath());
  LogCapture capture;

  // Collection on: handed over by the send operation and sent urgently on the
  // start-up queue.
  const auto now = accept("now", true, manager);
  ASSERT_TRUE(now);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return capture.count("Submitting report urgently") == 1; }));
  EXPECT_TRUE(fs::exists(prepared / fs::path(*now).filename()));
  EXPECT_FALSE(fs::exists(*now));
  // The next send waits out this one's delay.
  ASSERT_TRUE(drain());

  // Collection off: stored, and sent with the reports of earlier runs once the
  // app says so.
  const auto later = accept("later", false, manager);
  ASSERT_TRUE(later);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return model_->storedActiveReportPaths().size() == 1; }));
  manager->sendUnsentReportsWithToken(ZIRCRSDataCollectionToken::validToken(), false);
  EXPECT_TRUE(model_->storedActiveReportPaths().empty());
  data.operationQueue->waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(fs::exists(prepared / fs::path(*later).filename()));
  EXPECT_EQ(capture.count("Submitting report async"), 1);
}

TEST_F(ZIRCRSOnDemandModelTest, EachSendWaitsItsDelayOnTheProjectClock) {
  startCapture();
  // Two may queue; each waits 60 / 2 = 30 s while the back-off stays at its
  // first step.
  useSettings({{"on_demand_upload_rate_per_minute", 2}});
  makeModel();
  ASSERT_TRUE(accept("first"));
  ASSERT_TRUE(accept("second"));
  // The first is stored, then waits; the second cannot start before that wait
  // ends.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return model_->storedActiveReportPaths().size() == 1; }));
  clock_.advance(29);
  EXPECT_EQ(model_->storedActiveReportPaths().size(), 1u);
  EXPECT_EQ(model_->queuedOperationsCount(), 2);
  // Half a minute of the manual clock and no real time: a real sleep would
  // outlast the pumping.
  clock_.advance(1);
  ASSERT_TRUE(testing_support::pumpMainQueueUntil(
      [&] { return model_->storedActiveReportPaths().size() == 2; }));
  ASSERT_TRUE(
      testing_support::pumpMainQueueUntil([&] { return model_->queuedOperationsCount() == 1; }));
}

TEST_F(ZIRCRSOnDemandModelTest, TheBackOffGrowsWhileTheQueueIsFullDecaysAfterAndIsCutAtAnHour) {
  makeModel();  // rate 10 per minute, base 1.5, one step per 6 s
  EXPECT_EQ(model_->currentStep(), kZIRCRSOnDemandStepNotStarted);
  EXPECT_DOUBLE_EQ(model_->calculateUploadDelay(), 6);
  EXPECT_EQ(model_->currentStep(), 0);
  EXPECT_DOUBLE_EQ(model_->lastUpdated(), now());

  struct Step {
    const char* what;
    int queued;
    double advance;
    double step;
    double delay;
  };
  const Step steps[] = {
      {"a full queue for a minute: ten steps up", 10, 60, 10, 6 * 57.6650390625},
      {"not full for half a minute: five down", 9, 30, 5, 6 * 7.59375},
      {"not full for long: never below zero", 0, 600, 0, 6},
      {"full for long: never above 100, the delay cut to an hour", 10, 6000, 100, 3600},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    model_->setQueuedOperationsCount(s.queued);
    clock_.advance(s.advance);
    EXPECT_DOUBLE_EQ(model_->calculateUploadDelay(), s.delay);
    EXPECT_EQ(model_->currentStep(), s.step);
    EXPECT_DOUBLE_EQ(model_->lastUpdated(), now());
  }
  model_->setQueuedOperationsCount(0);
}

TEST_F(ZIRCRSOnDemandModelTest, ASlowRateIsCutToAnHourAtTheFirstStep) {
  // 60 / 0.01 = 6000 s.
  useSettings({{"on_demand_upload_rate_per_minute", 0.01}});
  makeModel();
  EXPECT_EQ(model_->calculateUploadDelay(), 3600);
}

TEST_F(ZIRCRSOnDemandModelTest, SettingsOfAnyValueKeepTheStepAndTheDelayInBounds) {
  struct Case {
    const char* what;
    platform::Dictionary settings;
    int queued;
    double advance;
    double step;
    double delay;
  };
  const Case cases[] = {
      {"a negative base to a fractional step: no number, the longest wait",
       {{"on_demand_backoff_base", -1.5}, {"on_demand_backoff_step_duration_seconds", 4}},
       10,
       10,
       2.5,
       3600},
      {"steps of no duration, no time elapsed: no step",
       {{"on_demand_backoff_step_duration_seconds", 0}},
       0,
       0,
       0,
       6},
      {"steps of no duration and a full queue: the top step",
       {{"on_demand_backoff_step_duration_seconds", 0}},
       10,
       1,
       100,
       3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    useSettings(c.settings);
    makeModel();
    EXPECT_DOUBLE_EQ(model_->calculateUploadDelay(), 6);
    model_->setQueuedOperationsCount(c.queued);
    clock_.advance(c.advance);
    EXPECT_EQ(model_->calculateUploadDelay(), c.delay);
    EXPECT_EQ(model_->currentStep(), c.step);
    model_->setQueuedOperationsCount(0);
  }
}

TEST_F(ZIRCRSOnDemandModelTest, WithoutACaptureContextNothingIsQueued) {
  makeModel();
  LogCapture capture;
  EXPECT_FALSE(accept("lost"));
  EXPECT_EQ(model_->queuedOperationsCount(), 0);
  EXPECT_EQ(model_->recordedOnDemandExceptionCount(), 0);
  EXPECT_EQ(model_->droppedOnDemandExceptionCount(), 0);
  EXPECT_EQ(capture.count("Error recording on-demand exception"), 1);
}

}  // namespace zircrs_on_demand_model_test
