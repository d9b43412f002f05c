// A fault while the report folder's disk is full (a small file system of memory of the child's
// own, filled up, or a file size limit that leaves each file a few KiB): the record still holds
// the signal and the threads when the disk filled after set-up or had less room than the record's
// at set-up, one cut by the little room left at the fault ends at a whole line and is sent saying
// it was cut, and a record the crash could not write at all is never taken for a crash.
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/models/ZIRCRSReportAdapter.h"
#include "crash/tests/context_init_data.h"
#include "crash/tests/full_disk.h"
#include "crash/tests/report_message_files.h"
#include "foundation/tests/log_capture.h"
#include "platform/json.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace zircrs_full_disk_test {

namespace fs = std::filesystem;

constexpr const char* kCaseVariable = "ZIRCRS_FULL_DISK_CASE";
constexpr const char* kDiskVariable = "ZIRCRS_FULL_DISK_FOLDER";
constexpr const char* kCopyVariable = "ZIRCRS_FULL_DISK_COPY";
using crash_test::fillUp;
using crash_test::kNoFileSystemOfItsOwn;
using crash_test::leaveRoomForEachFile;
using crash_test::ownMountNamespace;

// --- The child: its own small disk, on which a process of its own starts the capture and faults.

// Threads that wait for the fault, so that the record's threads line is longer than the room the
// fault finds.
void startWaitingThreads(int count) {
  for (int i = 0; i < count; ++i) {
    std::thread([] {
      for (;;) pause();
    }).detach();
  }
}

TEST(ZIRCRSFullDiskChild, DISABLED_Fault) {
  const std::string name = std::getenv(kCaseVariable);
  const fs::path disk = std::getenv(kDiskVariable);
  const fs::path copy = std::getenv(kCopyVariable);
  // A disk smaller than the record's room, or one of the usual size that fills.
  const char* size = name == "less_room_than_the_record_at_set_up" ? "size=256k" : "size=2m";
  const bool ownDisk = name != "a_few_kib_at_the_fault";
  if (ownDisk &&
      (!ownMountNamespace() || mount("vilmo-full-disk", disk.c_str(), "tmpfs", 0, size) != 0)) {
    std::_Exit(kNoFileSystemOfItsOwn);
  }
  const fs::path report = disk / "report";
  fs::create_directories(report);

  const pid_t faulting = fork();
  if (faulting == 0) {
    if (name == "full_before_set_up" && !fillUp(disk)) std::_Exit(3);
    const ZIRCRSContextInitData data = crash_test::contextInitData(report, disk);
    if (!ZIRCRSContextInitialize(&data) || !ZIRCRSContextIsInitialized()) std::_Exit(4);
    if ((name == "full_after_set_up" || name == "less_room_than_the_record_at_set_up") &&
        !fillUp(disk)) {
      std::_Exit(3);
    }
    if (name == "a_few_kib_at_the_fault") {
      startWaitingThreads(16);
      leaveRoomForEachFile(6 * 1024);
    }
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

  static std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Each line of a record, which must end with its newline.
  static std::vector<std::string> wholeLines(std::string_view record) {
    std::vector<std::string> lines;
    while (!record.empty()) {
      const std::size_t end = record.find('\n');
      EXPECT_NE(end, std::string_view::npos) << "a line without its newline: " << record;
      lines.emplace_back(record.substr(0, end));
      record = end == std::string_view::npos ? std::string_view() : record.substr(end + 1);
    }
    return lines;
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

// Less room than the whole record's at set-up: what there is stays set aside for the record, which
// a disk full by the fault then still takes whole.
TEST_F(ZIRCRSFullDiskTest, ADiskWithLessRoomThanTheRecordsAtSetUpKeepsWhatItHasForIt) {
  const std::optional<fs::path> report = faultOnAFullDisk("less_room_than_the_record_at_set_up");
  if (!report) GTEST_SKIP() << "no file system of the child's own can be mounted here";
  const std::vector<std::string> names = sectionNames(*report / "signal.clsrecord");
  ASSERT_GE(names.size(), 2u) << testing::PrintToString(names);
  EXPECT_EQ(names.front(), "signal");
  EXPECT_EQ(names[1], "threads");
  EXPECT_EQ(names.back(), "storage");
  // The other records share the little room left at set-up, the metadata's among them: the
  // identity a report made at set-up has is given.
  const auto read = ZIRCRSInternalReport::initWithPath(report->string(), std::string("run"));
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->isCrash());
}

// A few KiB left at the fault, less than the threads' line: every record ends at its last whole
// line, and what the next launch sends of the crash parses whole, is there once and says that
// its threads were lost.
TEST_F(ZIRCRSFullDiskTest, AFaultWithAFewKiBLeftIsSentAsCutNeverAsWhole) {
  const std::optional<fs::path> report = faultOnAFullDisk("a_few_kib_at_the_fault");
  ASSERT_TRUE(report.has_value());
  for (const char* name : {"signal.clsrecord", "binary_images.clsrecord", "metadata.clsrecord"}) {
    SCOPED_TRACE(name);
    for (const std::string& line : wholeLines(readAll(*report / name))) {
      EXPECT_TRUE(platform::json::parse(line).has_value()) << line;
    }
  }
  EXPECT_EQ(sectionNames(*report / "signal.clsrecord"), std::vector<std::string>{"signal"});
  const auto read = ZIRCRSInternalReport::initWithPath(report->string());
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->isCrash());

  const platform::Data message =
      ZIRCRSReportAdapter::initWithPathAndInstallID(
          report->string(), "1:123:mac:abc", std::string("install"), std::nullopt, std::nullopt)
          ->transportBytes();
  const auto files = crash_testing::reportFiles(
      std::string_view(reinterpret_cast<const char*>(message.bytes()), message.length()));
  ASSERT_TRUE(files.has_value());
  std::vector<std::string_view> signalRecords;
  for (const crash_testing::ReportFile& file : *files) {
    if (file.name == "signal.clsrecord") signalRecords.push_back(file.contents);
  }
  ASSERT_EQ(signalRecords.size(), 1u);
  const std::vector<std::string> lines = wholeLines(signalRecords.front());
  ASSERT_EQ(lines.size(), 2u) << signalRecords.front();
  const std::optional<platform::Value> signal = platform::json::parse(lines[0]);
  ASSERT_TRUE(signal.has_value()) << lines[0];
  const std::string* cause = (*signal)["signal"]["name"].asString();
  ASSERT_NE(cause, nullptr) << lines[0];
  EXPECT_EQ(*cause, "SIGSEGV");
  EXPECT_EQ(lines[1], "{\"cut\":{\"threads\":false}}");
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
