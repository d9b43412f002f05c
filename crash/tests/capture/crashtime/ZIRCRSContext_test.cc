// The capture context: set-up from the init data (paths, limits, queues, the metadata record),
// protection before Initialize returns, the first-crash mark, the crashed marker, the diagnostic
// log of an earlier run, and a traced process that gets no handlers. The context is process-wide:
// each case runs in a process of its own.
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSAllocator.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/ZIRCRSHost.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "crash/tests/context_init_data.h"
#include "foundation/ZULLogger.h"
#include "platform/dispatch.h"
#include "platform/system_log.h"
#include "tests/support/temp_home.h"

namespace zircrs_context_test {

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::string textAt(const char* path) { return path == nullptr ? "(none)" : path; }

bool inRegion(const ZIRCRSAllocatorRegion& region, const void* pointer) {
  const auto address = reinterpret_cast<std::uint64_t>(pointer);
  return address >= region.start && address < region.start + region.size;
}

class ZIRCRSContextTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    std::filesystem::create_directories(report_);
    initData_ = crash_test::contextInitData(report_, home_.path());
  }

  std::string inReport(const char* name) const { return (report_ / name).string(); }

  const std::filesystem::path report_ = home_.path() / "reports" / "active" / "report-1";
  ZIRCRSContextInitData initData_;
};

TEST_F(ZIRCRSContextTest, AbsentInitDataOrRootPathGivesFalse) {
  EXPECT_FALSE(ZIRCRSContextInitialize(nullptr));
  EXPECT_EQ(_zircrs_context.readonly, nullptr);  // nothing started

  initData_.rootPath.reset();
  EXPECT_FALSE(ZIRCRSContextInitialize(&initData_));
  ASSERT_NE(_zircrs_context.readonly, nullptr);  // the allocation stays
  EXPECT_FALSE(ZIRCRSContextIsInitialized());
  EXPECT_EQ(_zircrs_context.readonly->logPath, nullptr);
}

TEST_F(ZIRCRSContextTest, OnlyTheFirstCrashAfterSetUpIsMarked) {
  EXPECT_FALSE(ZIRCRSContextMarkAndCheckIfCrashed());

  ZIRCRSContextAllocate();
  ASSERT_NE(_zircrs_context.writable, nullptr);
  EXPECT_FALSE(ZIRCRSContextMarkAndCheckIfCrashed());
  EXPECT_FALSE(ZIRCRSContextMarkAndCheckIfCrashed());
  EXPECT_FALSE(_zircrs_context.writable->crashOccurred);  // nothing marked before set-up

  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  EXPECT_FALSE(ZIRCRSContextMarkAndCheckIfCrashed());
  EXPECT_TRUE(ZIRCRSContextMarkAndCheckIfCrashed());
  EXPECT_TRUE(ZIRCRSContextMarkAndCheckIfCrashed());

  // A context set up again in the same process is a fresh one.
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  EXPECT_FALSE(ZIRCRSContextMarkAndCheckIfCrashed());
  EXPECT_TRUE(ZIRCRSContextMarkAndCheckIfCrashed());
}

TEST_F(ZIRCRSContextTest, ContextIsInitializedAndProtectedWhenInitializeReturns) {
  // Called from a queue, as the reporting side does. Work the call would leave to the pool may
  // run at once on an idle worker, or only after the caller's task; a few rounds make sure
  // nothing is left to finish behind the caller's back.
  for (int round = 0; round < 20; ++round) {
    bool initialized = false;
    bool protectedOnReturn = false;
    platform::Semaphore done;
    platform::Queue::global()->async([&] {
      if (ZIRCRSContextInitialize(&initData_)) {
        initialized = ZIRCRSContextIsInitialized();
        protectedOnReturn = _zircrs_context.allocator && _zircrs_context.allocator->isProtected;
      }
      done.signal();
    });
    done.wait();
    ASSERT_TRUE(initialized) << "round " << round;
    ASSERT_TRUE(protectedOnReturn) << "round " << round;
  }
  ZIRCRSAllocatorRecord* allocator = _zircrs_context.allocator;
  ASSERT_NE(allocator, nullptr);
  EXPECT_TRUE(inRegion(allocator->readOnly, _zircrs_context.readonly));
  EXPECT_TRUE(inRegion(allocator->readOnly, _zircrs_context.readonly->logPath));
  EXPECT_TRUE(inRegion(allocator->writable, _zircrs_context.writable));

  // From now on copies come from malloc: the protected region is not touched.
  const std::uint64_t cursor = allocator->readOnly.next;
  const char* copy = ZIRCRSDupString("late");
  ASSERT_NE(copy, nullptr);
  EXPECT_FALSE(inRegion(allocator->readOnly, copy));
  EXPECT_EQ(allocator->readOnly.next, cursor);
  std::free(const_cast<char*>(copy));
}

TEST_F(ZIRCRSContextTest, PathsLimitsAndQueuesComeFromTheInitData) {
  struct Case {
    const char* label;
    bool errorsEnabled;
    bool customExceptionsEnabled;
    std::uint32_t errorEntries;
    std::uint32_t customExceptionsRecorded;
  } const cases[] = {
      {"both enabled", true, true, 8, 8},
      {"errors off", false, true, 0, 8},
      {"custom exceptions off", true, false, 8, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    initData_.errorsEnabled = c.errorsEnabled;
    initData_.customExceptionsEnabled = c.customExceptionsEnabled;
    ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
    const ZIRCRSReadOnlyContext& readonly = *_zircrs_context.readonly;
    ZIRCRSWritableContext& writable = *_zircrs_context.writable;

    EXPECT_FALSE(readonly.debuggerAttached);
    EXPECT_EQ(textAt(readonly.logPath), inReport("sdk.log"));
    EXPECT_EQ(textAt(readonly.reportPath), report_.string());
    EXPECT_EQ(textAt(readonly.binaryImagePath), inReport("binary_images.clsrecord"));
    EXPECT_EQ(textAt(readonly.signal.path), inReport("signal.clsrecord"));
    EXPECT_EQ(textAt(readonly.machException.path), inReport("mach_exception.clsrecord"));
    EXPECT_EQ(textAt(readonly.exception.path), inReport("exception.clsrecord"));
    EXPECT_EQ(readonly.exception.maxCustomExceptions, c.customExceptionsRecorded);
    EXPECT_EQ(textAt(readonly.previouslyCrashedFileFullPath),
              (home_.path() / "previously-crashed").string());
    EXPECT_NE(readonly.signalStack, nullptr);
    EXPECT_NE(readonly.machStack, nullptr);
    EXPECT_NE(readonly.signalStack, readonly.machStack);

    EXPECT_EQ(readonly.host.pageSize, ZIRCRSHostGetPageSize());
    EXPECT_EQ(textAt(readonly.host.documentDirectoryPath), (home_.path() / "Documents").string());

    const ZIRCRSUserLoggingReadOnlyContext& logging = readonly.logging;
    EXPECT_EQ(textAt(logging.userKVStorage.incrementalPath),
              inReport("user_incremental_kv.clsrecord"));
    EXPECT_EQ(textAt(logging.userKVStorage.compactedPath), inReport("user_compacted_kv.clsrecord"));
    EXPECT_EQ(logging.userKVStorage.maxCount, 64u);
    EXPECT_EQ(textAt(logging.internalKVStorage.incrementalPath),
              inReport("internal_incremental_kv.clsrecord"));
    EXPECT_EQ(textAt(logging.internalKVStorage.compactedPath),
              inReport("internal_compacted_kv.clsrecord"));
    EXPECT_EQ(logging.internalKVStorage.maxCount, 32u);

    EXPECT_EQ(textAt(logging.logStorage.aPath), inReport("log_a.clsrecord"));
    EXPECT_EQ(textAt(logging.logStorage.bPath), inReport("log_b.clsrecord"));
    EXPECT_EQ(logging.logStorage.maxSize, 64000u);
    EXPECT_EQ(logging.logStorage.maxEntries, 0u);
    EXPECT_TRUE(logging.logStorage.restrictBySize);
    EXPECT_EQ(logging.logStorage.entryCount, nullptr);

    EXPECT_EQ(textAt(logging.errorStorage.aPath), inReport("errors_a.clsrecord"));
    EXPECT_EQ(textAt(logging.errorStorage.bPath), inReport("errors_b.clsrecord"));
    EXPECT_EQ(logging.errorStorage.maxEntries, c.errorEntries);
    EXPECT_FALSE(logging.errorStorage.restrictBySize);
    EXPECT_EQ(logging.errorStorage.entryCount, &writable.logging.errorsCount);

    EXPECT_EQ(textAt(logging.customExceptionStorage.aPath),
              inReport("custom_exception_a.clsrecord"));
    EXPECT_EQ(textAt(logging.customExceptionStorage.bPath),
              inReport("custom_exception_b.clsrecord"));
    EXPECT_EQ(logging.customExceptionStorage.maxEntries, 8u);
    EXPECT_FALSE(logging.customExceptionStorage.restrictBySize);
    EXPECT_EQ(logging.customExceptionStorage.entryCount, &writable.logging.customExceptionCount);

    EXPECT_EQ(writable.internalLogging.logLevel, 1);
    EXPECT_FALSE(writable.crashOccurred);

    ASSERT_NE(ZIRCRSContextLoggingQueue(), nullptr);
    EXPECT_EQ(ZIRCRSContextLoggingQueue()->label(), "com.rerora.ziruzada.zaruvika.mac.logging");
    EXPECT_EQ(ZIRCRSContextBinaryImageQueue()->label(),
              "com.rerora.ziruzada.zaruvika.mac.binary-images");
    EXPECT_EQ(ZIRCRSContextExceptionQueue()->label(), "com.rerora.ziruzada.zaruvika.mac.exception");
    EXPECT_EQ(ZIRCRSContextLoggingQueue()->kind(), platform::Queue::Kind::Serial);

    // The metadata record is written by the set-up.
    const auto sections = ZIRCRSFileReadSections(inReport("metadata.clsrecord").c_str(), false)
                              .value_or(std::vector<platform::Value>{});
    std::vector<std::string> names;
    for (const platform::Value& section : sections) {
      for (const std::string& key : section.asDictionary()->keys()) names.push_back(key);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"identity", "host", "application", "executable"}));
  }
}

TEST_F(ZIRCRSContextTest, DiagnosticLogOfAnEarlierRunIsRemovedAtStart) {
  std::mutex mutex;
  std::vector<std::string> consoleLines;
  platform::SystemLog::setCaptureSink([&](const platform::SystemLog::Entry& entry) {
    std::lock_guard lock(mutex);
    consoleLines.push_back(entry.message);
  });
  const auto consoleSaid = [&](const std::string& text) {
    // Console lines are written on the logger's queue.
    ZULLoggerFlush();
    std::lock_guard lock(mutex);
    for (const std::string& line : consoleLines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  };
  const std::filesystem::path log = report_ / "sdk.log";
  const std::string complaint = "Unable to write initialize SDK write paths";

  // None there: no complaint.
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  EXPECT_FALSE(consoleSaid(complaint));

  std::ofstream(log) << "WARN  [earlier:1] a line of the earlier run\n";
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  EXPECT_EQ(readFile(log).find("earlier run"), std::string::npos);
  EXPECT_FALSE(consoleSaid(complaint));

  // One that cannot be removed is reported; the set-up goes on.
  std::filesystem::remove(log);
  std::filesystem::create_directories(log / "inside");
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  EXPECT_TRUE(consoleSaid(complaint + " Is a directory"));
  EXPECT_TRUE(ZIRCRSContextIsInitialized());
  platform::SystemLog::setCaptureSink(nullptr);
}

TEST_F(ZIRCRSContextTest, CrashedMarkerIsCreatedInTheRoot) {
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  ZIRCRSCreateCrashedMarkerFile();
  EXPECT_TRUE(std::filesystem::is_regular_file(home_.path() / "previously-crashed"));
  EXPECT_NE(readFile(report_ / "sdk.log").find("WARN  [ZIRCRSCreateCrashedMarkerFile:"),
            std::string::npos);
  EXPECT_NE(readFile(report_ / "sdk.log").find("] Created the crashed marker file\n"),
            std::string::npos);

  // A root that is gone.
  initData_.previouslyCrashedFileRootPath = (home_.path() / "gone").string();
  ASSERT_TRUE(ZIRCRSContextInitialize(&initData_));
  ZIRCRSCreateCrashedMarkerFile();
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "gone"));
  EXPECT_NE(readFile(report_ / "sdk.log").find("] Unable to create the crashed marker file\n"),
            std::string::npos);
}

TEST_F(ZIRCRSContextTest, PathsAreJoinedIntoTheReadOnlyRegion) {
  ZIRCRSContextAllocate();
  const ZIRCRSAllocatorRegion& region = _zircrs_context.allocator->readOnly;
  const char* joined = ZIRCRSContextAppendToRoot("/var/reports/r1", "sdk.log");
  EXPECT_EQ(textAt(joined), "/var/reports/r1/sdk.log");
  EXPECT_TRUE(inRegion(region, joined));
  EXPECT_EQ(textAt(ZIRCRSContextAppendToRoot("/var/reports/r1/", "sdk.log")),
            "/var/reports/r1/sdk.log");
  EXPECT_EQ(ZIRCRSContextAppendToRoot(nullptr, "sdk.log"), nullptr);
}

TEST_F(ZIRCRSContextTest, TracedProcessGetsEverythingButTheHandlers) {
  // Forked before this process starts any thread, so that the child's queues work.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
    if (!ZIRCRSContextInitialize(&initData_)) _exit(1);
    const ZIRCRSReadOnlyContext& readonly = *_zircrs_context.readonly;
    const bool handlersLeftOut = readonly.signal.path == nullptr &&
                                 readonly.machException.path == nullptr &&
                                 readonly.exception.path == nullptr;
    const bool restSetUp = ZIRCRSContextIsInitialized() && readonly.binaryImagePath != nullptr &&
                           readonly.previouslyCrashedFileFullPath != nullptr &&
                           readonly.logging.userKVStorage.incrementalPath != nullptr &&
                           readonly.host.pageSize != 0;
    _exit(readonly.debuggerAttached && handlersLeftOut && restSetUp ? 0 : 2);
  }
  int status = 0;
  while (waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
    ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(WSTOPSIG(status)));
  }
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "tracing is not allowed here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(readFile(report_ / "sdk.log").find("] Debugger present - not installing handlers\n"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_regular_file(report_ / "metadata.clsrecord"));
}

}  // namespace zircrs_context_test
