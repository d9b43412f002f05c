// A fault while the report folder's disk is full (a small file system of memory of the child's
// own, filled up): the record still holds the signal and the threads when the disk filled after
// set-up, and a record the crash could not write at all is never taken for a crash.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/tests/context_init_data.h"
#include "crash/tests/full_disk.h"
#include "foundation/tests/log_capture.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace zircrs_full_disk_test {

namespace fs = std::filesystem;

constexpr const char* kCaseVariable = "ZIRCRS_FULL_DISK_CASE";
constexpr const char* kDiskVariable = "ZIRCRS_FULL_DISK_FOLDER";
constexpr const char* kCopyVariable = "ZIRCRS_FULL_DISK_COPY";
using crash_test::fillUp;
using crash_test::kNoFileSystemOfItsOwn;
using crash_test::ownMountNamespace;

// --- The child: its own small disk, on which a process of its own starts the capture and faults.

TEST(ZIRCRSFullDiskChild, DISABLED_Fault) {
  const std::string name = std::getenv(kCaseVariable);
  const fs::path disk = std::getenv(kDiskVariable);
  const fs::path copy = std::getenv(kCopyVariable);
  if (!ownMountNamespace() || mount("vilmo-full-disk", disk.c_str(), "tmpfs", 0, "size=2m") != 0) {
    std::_Exit(kNoFileSystemOfItsOwn);
  }
  const fs::path report = disk / "report";
  fs::create_directories(report);

  const pid_t faulting = fork();
  if (faulting == 0) {
    if (name == "full_before_set_up" && !fillUp(disk)) std::_Exit(3);
    const ZIRCRSContextInitData data = crash_test::contextInitData(report, disk);
    if (!ZIRCRSContextInitialize(&data) || !ZIRCRSContextIsInitialized()) std::_Exit(4);
    if (name == "full_after_set_up" && !fillUp(disk)) std::_Exit(3);
    *static_cast<volatile int*>(nullptr) = 1;
    std::_Exit(5);
  }
  ASSERT_GT(faulting, 0);
  int status = 0;
  ASSERT_EQ(waitpid(faulting, &status, 0), faulting);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The disk goes with this process: what the fault left is looked at from a copy beside it.
  fs::copy(report, copy, fs::copy_options::recursive);
}

// --- The parent ---------------------------------------------------------------------------

class ZIRCRSFullDiskTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override { home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}}); }

  // The report folder the fault left, as the next launch finds it; none when the child could not
  // have a disk of its own.
  std::optional<fs::path> faultOnAFullDisk(const std::string& name) {
    const fs::path disk = home_.path() / ("disk-" + name);
    const fs::path copy = home_.path() / ("report-" + name);
    fs::create_directories(disk);
    const testing_support::ChildTestResult child = testing_support::runTestInChildProcess(
        "ZIRCRSFullDiskChild.DISABLED_Fault",
        {{kCaseVariable, name}, {kDiskVariable, disk.string()}, {kCopyVariable, copy.string()}});
    if (child.exitStatus == kNoFileSystemOfItsOwn) return std::nullopt;
    EXPECT_TRUE(child.passed()) << child.output;
    return copy;
  }

  static std::vector<std::string> sectionNames(const fs::path& record) {
    std::vector<std::string> names;
    const auto sections = ZIRCRSInternalReport::readZIRCRSFileAtPath(record.string());
    for (const platform::Value& section : sections.value_or(std::vector<platform::Value>{})) {
      const platform::Dictionary* object = section.asDictionary();
      if (object != nullptr && !object->keys().empty()) names.push_back(object->keys().front());
    }
    return names;
  }
};

TEST_F(ZIRCRSFullDiskTest, ADiskThatFilledAfterSetUpStillTakesTheWholeRecord) {
  const std::optional<fs::path> report = faultOnAFullDisk("full_after_set_up");
  if (!report) GTEST_SKIP() << "no file system of the child's own can be mounted here";
  const std::vector<std::string> names = sectionNames(*report / "signal.clsrecord");
  ASSERT_GE(names.size(), 2u) << testing::PrintToString(names);
  EXPECT_EQ(names[0], "signal");
  EXPECT_EQ(names[1], "threads");
  const auto read = ZIRCRSInternalReport::initWithPath(report->string());
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->isCrash());
}

TEST_F(ZIRCRSFullDiskTest, ARecordTheCrashCouldNotWriteIsNoCrash) {
  const std::optional<fs::path> report = faultOnAFullDisk("full_before_set_up");
  if (!report) GTEST_SKIP() << "no file system of the child's own can be mounted here";
  // The metadata could not be written either: the identity the report would be read by is
  // given, as a report made at set-up has it.
  LogCapture capture;
  const auto read = ZIRCRSInternalReport::initWithPath(report->string(), std::string("run"));
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->isCrash());
  EXPECT_FALSE(read->hasAnyEvents());
  if (fs::exists(*report / "signal.clsrecord")) {
    EXPECT_EQ(capture.count("The crash record " + (*report / "signal.clsrecord").string() +
                            " holds nothing"),
              1);
  }
}

}  // namespace zircrs_full_disk_test
