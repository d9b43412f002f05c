// Rollouts records appended to a report's "rollouts.clsrecord" on the capture core's logging
// queue. One process per case: the queue belongs to the process-wide capture context.
#include "crash/rollouts/ZIRCRSRolloutsPersistenceManager.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/data.h"
#include "platform/dispatch.h"
#include "tests/support/temp_home.h"

namespace zircrs_rollouts_persistence_manager_test {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened reads as an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ZIRCRSRolloutsPersistenceManagerTest : public testing_support::TemporaryHomeTest {
 protected:
  // The debug level set here is what lets the console test see its message, and the capture
  // context is allocated before the manager so that its logging queue exists when updates are
  // queued.
  void SetUp() override {
    home_.useBundle();
    ZIRLoggerSetLevel(ZULLoggerLevelDebug);
    ZIRCRSContextAllocate();
    fileManager_ = std::make_shared<ZIRCRSFileManager>();
    ASSERT_TRUE(fileManager_->createReportDirectories());
    persistence_ = ZIRCRSRolloutsPersistenceManager::initWithFileManager(fileManager_);
  }

  // Where each test expects a report's records: the report's own folder under the active path.
  fs::path rolloutsFile(const std::string& reportID) const {
    return fs::path(fileManager_->activePath()) / reportID / "rollouts.clsrecord";
  }

  std::shared_ptr<ZIRCRSFileManager> fileManager_;
  std::shared_ptr<ZIRCRSRolloutsPersistenceManager> persistence_;
};

TEST_F(ZIRCRSRolloutsPersistenceManagerTest, AppendsOneLinePerUpdateOnTheLoggingQueue) {
  // Gives the report its folder; the missing-folder case below shows what an update does without
  // one.
  ASSERT_TRUE(fileManager_->setupNewPathForExecutionIdentifier("report"));
  const auto queue = ZIRCRSContextLoggingQueue();
  ASSERT_TRUE(queue);

  // Held back while the queue is busy with the capture core's own writes.
  queue->suspend();
  // With the queue suspended these calls only queue their writes, which is why the file does not
  // exist yet.
  persistence_->updateRolloutsStateToPersistenceWithRollouts(
      platform::Data::fromString(R"({"rollouts":[]})"), "report");
  persistence_->updateRolloutsStateToPersistenceWithRollouts(
      platform::Data::fromString(R"({"rollouts":[{"rollout_id":"61"}]})"), "report");
  EXPECT_FALSE(fs::exists(rolloutsFile("report")));
  queue->resume();
  // The test relies on this empty block returning only after both queued writes have run.
  queue->sync([] {});
  // Each update adds its data followed by one newline, in call order.
  EXPECT_EQ(readText(rolloutsFile("report")),
            "{\"rollouts\":[]}\n{\"rollouts\":[{\"rollout_id\":\"61\"}]}\n");

  // A later run of the manager appends to what an earlier one left.
  ZIRCRSRolloutsPersistenceManager::initWithFileManager(fileManager_)
      ->updateRolloutsStateToPersistenceWithRollouts(platform::Data::fromString("third"), "report");
  // The third line after the first two shows the new manager appending to the file instead of
  // replacing it.
  queue->sync([] {});
  EXPECT_EQ(readText(rolloutsFile("report")),
            "{\"rollouts\":[]}\n{\"rollouts\":[{\"rollout_id\":\"61\"}]}\nthird\n");
}

TEST_F(ZIRCRSRolloutsPersistenceManagerTest, AReportWithoutItsFolderGetsTheCreationErrorAndNoFile) {
  LogCapture capture;
  // No folder was set up for "missing", so the write on the queue cannot create the file.
  persistence_->updateRolloutsStateToPersistenceWithRollouts(
      platform::Data::fromString(R"({"rollouts":[]})"), "missing");
  // Waits for the queued write so that its error line is in the capture.
  ZIRCRSContextLoggingQueue()->sync([] {});
  EXPECT_THAT(capture.lines(),
              testing::Contains(testing::EndsWith(
                  "Could not create rollouts.clsrecord file. Error was code: 2 - message: No such "
                  "file or directory")));
  // The manager does not create the report's folder when the file cannot be made.
  EXPECT_FALSE(fs::exists(rolloutsFile("missing").parent_path()));
}

TEST_F(ZIRCRSRolloutsPersistenceManagerTest, DebugMessagesGoToTheConsoleAtDebugLevel) {
  LogCapture capture;
  // The capture is read at once, without waiting on any queue, so this call logs before it
  // returns.
  persistence_->debugLogWithMessage("Rollouts excess 100%");
  const auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_THAT(entries[0].message, testing::EndsWith("[I-CRS000000] Rollouts excess 100%"));
  // The entry keeps the debug level on the system log.
  EXPECT_EQ(entries[0].level, platform::SystemLog::Debug);
}

}  // namespace zircrs_rollouts_persistence_manager_test
