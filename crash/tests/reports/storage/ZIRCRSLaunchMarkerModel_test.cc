// The launch marker in a temporary Caches: made by a launch that starts, left in place and
// reported by the next launch when the previous one never finished starting, removed once a
// launch has.
#include "crash/reports/storage/ZIRCRSLaunchMarkerModel.h"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/system_log.h"
#include "tests/support/temp_home.h"

namespace zircrs_launch_marker_model_test {

namespace fs = std::filesystem;

constexpr const char* kLastLaunchFailed =
    "[Zaruvika:Crash] Last launch failed: this may indicate a crash shortly after app launch.";

class ZIRCRSLaunchMarkerModelTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    fileManager_ = std::make_shared<ZIRCRSFileManager>();
    ASSERT_TRUE(fileManager_->createReportDirectories());
    ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  }
  void TearDown() override { ZIRLoggerSetLevel(ZULLoggerLevelNotice); }

  fs::path markerPath() const { return fs::path(fileManager_->structurePath()) / "launchmarker"; }
  int linesSaying(LogCapture& capture, const std::string& text) {
    int count = 0;
    for (const auto& entry : capture.entries()) {
      if (entry.message.find(text) != std::string::npos) {
        EXPECT_EQ(entry.level, platform::SystemLog::Debug);
        ++count;
      }
    }
    return count;
  }

  std::shared_ptr<ZIRCRSFileManager> fileManager_;
};

TEST_F(ZIRCRSLaunchMarkerModelTest, MarkerOfAnUnfinishedStartUpIsReportedAndStays) {
  LogCapture capture;
  {
    // A launch that starts and never reaches the end of its start-up.
    ZIRCRSLaunchMarkerModel first(fileManager_);
    EXPECT_FALSE(first.launchFailureMarkerPresent());
    EXPECT_FALSE(first.checkForAndCreateLaunchMarker());
    EXPECT_TRUE(first.launchFailureMarkerPresent());
    EXPECT_TRUE(fs::is_regular_file(markerPath()));
    EXPECT_EQ(fs::file_size(markerPath()), 0u);
    EXPECT_EQ(fs::status(markerPath()).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_EQ(linesSaying(capture, kLastLaunchFailed), 0);

  // The next launch, with its own objects over the same tree.
  auto nextFileManager = std::make_shared<ZIRCRSFileManager>();
  ZIRCRSLaunchMarkerModel next(nextFileManager);
  EXPECT_TRUE(next.checkForAndCreateLaunchMarker());
  EXPECT_TRUE(next.launchFailureMarkerPresent());
  EXPECT_EQ(linesSaying(capture, kLastLaunchFailed), 1);
  EXPECT_TRUE(next.checkForAndCreateLaunchMarker());
  EXPECT_EQ(linesSaying(capture, kLastLaunchFailed), 2);

  // Once a launch has finished starting, the one after it starts clean.
  EXPECT_TRUE(next.removeLaunchFailureMarker());
  EXPECT_FALSE(next.launchFailureMarkerPresent());
  EXPECT_FALSE(ZIRCRSLaunchMarkerModel(nextFileManager).checkForAndCreateLaunchMarker());
  EXPECT_TRUE(fs::exists(markerPath()));
}

TEST_F(ZIRCRSLaunchMarkerModelTest, MarkerIsNotMadeWhereItCannotBeAndNeverWaitsOnAPipe) {
  ZIRCRSLaunchMarkerModel model(fileManager_);
  // Removing a marker that is not there fails, as every removal of a missing item does.
  EXPECT_FALSE(model.removeLaunchFailureMarker());

  // A pipe at the marker's place: opening it for writing must not wait for a reader.
  ASSERT_EQ(mkfifo(markerPath().c_str(), 0644), 0);
  EXPECT_FALSE(model.createLaunchFailureMarker());
  fs::remove(markerPath());

  // Without the reports folder there is nowhere to put it.
  fs::remove_all(fileManager_->structurePath());
  EXPECT_FALSE(model.createLaunchFailureMarker());
  EXPECT_FALSE(model.checkForAndCreateLaunchMarker());
  EXPECT_FALSE(model.launchFailureMarkerPresent());
}

}  // namespace zircrs_launch_marker_model_test
