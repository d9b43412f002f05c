// The lock a running process keeps on its report folder, as another process sees it: held while
// the holder lives (a shell holding it with flock(1), or this process), free once the holder
// ended or moved on, never passed to a program the holder started.
#include "crash/reports/storage/ZIRCRSReportFolderLock.h"

#include <sys/file.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "crash/tests/held_report_folders.h"
#include "platform/home_claim.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace zircrs_report_folder_lock_test {

namespace fs = std::filesystem;

class ZIRCRSReportFolderLockTest : public testing_support::TemporaryHomeTest {
 protected:
  fs::path folder(const std::string& name) {
    const fs::path path = home_.path() / name;
    fs::create_directories(path);
    return path;
  }
};

TEST_F(ZIRCRSReportFolderLockTest, AnotherProcessHoldsTheFolderUntilItEnds) {
  const fs::path report = folder("report");
  EXPECT_FALSE(ZIRCRSReportFolderIsHeld(report));
  {
    const auto holder = crash_test::holdInAnotherProcess({report});
    ASSERT_TRUE(crash_test::folderBecomesHeld(report));
    // A look does not take the lock away from its holder.
    EXPECT_TRUE(ZIRCRSReportFolderIsHeld(report));
    EXPECT_FALSE(ZIRCRSHoldReportFolderLock(report));
    holder->sendSignal(SIGKILL);
    holder->waitForExit(crash_test::kHolderPatience);
  }
  // Killed: the kernel let go with the process.
  EXPECT_TRUE(crash_test::folderBecomesHeld(report, false));
  EXPECT_TRUE(ZIRCRSHoldReportFolderLock(report));
  EXPECT_TRUE(ZIRCRSReportFolderIsHeld(report));
}

TEST_F(ZIRCRSReportFolderLockTest, ThisProcessHoldsOneFolderAndStartedProgramsHoldNone) {
  const fs::path first = folder("first");
  const fs::path second = folder("second");
  ASSERT_TRUE(ZIRCRSHoldReportFolderLock(first));
  EXPECT_TRUE(ZIRCRSReportFolderIsHeld(first));
  EXPECT_FALSE(ZIRCRSReportFolderIsHeld(second));
  // Had the program been given the folder's descriptor, it would keep the lock once this
  // process let go of it.
  testing_support::RunningChild started("/usr/bin/sleep", {"60"});
  ASSERT_TRUE(ZIRCRSHoldReportFolderLock(second));
  // Until it has executed, the program's copy of this process's descriptors holds the lock too.
  EXPECT_TRUE(crash_test::folderBecomesHeld(first, false));
  EXPECT_TRUE(ZIRCRSReportFolderIsHeld(second));
}

TEST_F(ZIRCRSReportFolderLockTest, WhatIsNoFolderIsNeitherHeldNorLocked) {
  const fs::path file = home_.path() / "file";
  std::ofstream(file) << "x";
  const fs::path target = folder("target");
  const fs::path link = home_.path() / "link";
  fs::create_directory_symlink(target, link);
  for (const fs::path& path : {home_.path() / "missing", file, link}) {
    SCOPED_TRACE(path.string());
    EXPECT_FALSE(ZIRCRSHoldReportFolderLock(path));
    EXPECT_FALSE(ZIRCRSReportFolderIsHeld(path));
  }
  EXPECT_FALSE(ZIRCRSReportFolderIsHeld(target));
}

// A file system that keeps no locks (or any other failure but "held") says nothing of the
// lock's state: the folder counts as held, so that no other launch takes a running copy's
// report for an earlier run's; and this process's own lock is not taken.
TEST_F(ZIRCRSReportFolderLockTest, ALockStateThatCannotBeKnownCountsAsHeld) {
  const fs::path report = folder("report");
  static int failure = 0;
  struct Case {
    int error;
    bool held;
  };
  for (const Case c : {Case{0, false}, Case{EWOULDBLOCK, true}, Case{ENOLCK, true}, Case{EIO, true},
                       Case{EBADF, true}}) {
    SCOPED_TRACE(c.error);
    failure = c.error;
    const ZIRCRSFolderLockCall flockCall = ZIRCRSSetFolderLockCall([](int fd, int operation) {
      if (failure == 0) return ::flock(fd, operation);
      errno = failure;
      return -1;
    });
    EXPECT_EQ(ZIRCRSReportFolderIsHeld(report), c.held);
    EXPECT_EQ(ZIRCRSHoldReportFolderLock(report), !c.held);
    ZIRCRSSetFolderLockCall(flockCall);
  }
}

// Where the storage keeps no locks and the copy holds its home by the claim, nobody else uses the
// home: a folder without locks is an earlier run's, this process's own folder is still known as
// held, and a failure that is no "no locks" still says nothing of the state. The claim is the
// process's, so this runs in one of its own.
TEST_F(ZIRCRSReportFolderLockTest, DISABLED_UnderTheHomesClaimOnlyThisProcesssFolderIsHeld) {
  platform::HomeClaim claim(home_.path() / "home.claim");
  ASSERT_EQ(claim.tryClaim().kind, platform::HomeClaim::Outcome::Held);
  static int failure = ENOLCK;
  const ZIRCRSFolderLockCall flockCall = ZIRCRSSetFolderLockCall([](int, int) {
    errno = failure;
    return -1;
  });
  const fs::path own = folder("own");
  const fs::path earlier = folder("earlier");
  EXPECT_TRUE(ZIRCRSHoldReportFolderLock(own));
  EXPECT_TRUE(ZIRCRSReportFolderIsHeld(own));
  EXPECT_FALSE(ZIRCRSReportFolderIsHeld(earlier));
  failure = EIO;
  EXPECT_TRUE(ZIRCRSReportFolderIsHeld(earlier));
  // Without the claim, no lock is known to be had.
  failure = ENOLCK;
  claim.release();
  EXPECT_TRUE(ZIRCRSReportFolderIsHeld(earlier));
  EXPECT_FALSE(ZIRCRSHoldReportFolderLock(earlier));
  ZIRCRSSetFolderLockCall(flockCall);
}

TEST(ZIRCRSReportFolderLockClaimTest, UnderTheHomesClaimOnlyThisProcesssFolderIsHeld) {
  const auto result = testing_support::runTestInChildProcess(
      "ZIRCRSReportFolderLockTest.DISABLED_UnderTheHomesClaimOnlyThisProcesssFolderIsHeld");
  EXPECT_TRUE(result.passed()) << result.output;
}

}  // namespace zircrs_report_folder_lock_test
