// The capture core's diagnostics: the signal-safe formatter of "sdk.log", its level filter and
// its one descriptor per capture context; and the console wrappers over the shared logger.
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/tests/diagnostic_log_scope.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "tests/support/temp_home.h"

namespace zircrs_internal_logging_test {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

std::size_t openDescriptorCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

TEST(ZIRCRSSDKFileLogTest, FormatsEachDirectiveWithWriteAlone) {
  testing_support::TemporaryHome home;
  crash_test_support::DiagnosticLogScope log(home.path());
  struct Case {
    std::string expected;
    std::function<void()> line;
  };
  const std::vector<Case> cases = {
      {"(null)", [] { ZIRCRSSDKFileLog(1, "%s", static_cast<const char*>(nullptr)); }},
      {"text", [] { ZIRCRSSDKFileLog(1, "%s", "text"); }},
      {"0x1000", [] { ZIRCRSSDKFileLog(1, "%p", reinterpret_cast<void*>(0x1000)); }},
      {"0x0", [] { ZIRCRSSDKFileLog(1, "%p", static_cast<void*>(nullptr)); }},
      {"ff", [] { ZIRCRSSDKFileLog(1, "%x", 255u); }},
      {"-5", [] { ZIRCRSSDKFileLog(1, "%d", -5); }},
      {"-2147483648", [] { ZIRCRSSDKFileLog(1, "%d", INT32_MIN); }},
      {"4294967295", [] { ZIRCRSSDKFileLog(1, "%u", UINT32_MAX); }},
      {"18446744073709551615", [] { ZIRCRSSDKFileLog(1, "%zu", SIZE_MAX); }},
      // The 64-bit, byte and character forms the capture core's own lines use.
      {"-7", [] { ZIRCRSSDKFileLog(1, "%zd", static_cast<ssize_t>(-7)); }},
      {"-9223372036854775808", [] { ZIRCRSSDKFileLog(1, "%lld", INT64_MIN); }},
      {"18446744073709551615", [] { ZIRCRSSDKFileLog(1, "%llu", UINT64_MAX); }},
      {"7fffffffffff", [] { ZIRCRSSDKFileLog(1, "%lx", 0x7fffffffffffUL); }},
      {"-3", [] { ZIRCRSSDKFileLog(1, "%i", -3); }},
      {"0x05 0xab 0x100", [] { ZIRCRSSDKFileLog(1, "0x%02x 0x%02x 0x%02x", 5u, 0xabu, 0x100u); }},
      {"entry S", [] { ZIRCRSSDKFileLog(1, "entry %c", 'S'); }},
      // Directives it does not know are written as they stand and take no argument.
      {"%q and x", [] { ZIRCRSSDKFileLog(1, "%q and %s", "x"); }},
      {"%% %l", [] { ZIRCRSSDKFileLog(1, "%% %l"); }},
      {"100%", [] { ZIRCRSSDKFileLog(1, "100%"); }},
  };
  std::string before = log.contents();
  for (const Case& c : cases) {
    c.line();
    std::string after = log.contents();
    EXPECT_EQ(after.substr(before.size()), c.expected);
    before = after;
  }

  // The allocator's own line, with the caller's function and line in front.
  ZIRCRSSDKLogInfo("Mapping: %p %p %p, total: %zu K\n", reinterpret_cast<void*>(0x7f0000001000),
                   reinterpret_cast<void*>(0x7f0000002000), reinterpret_cast<void*>(0x7f000008c000),
                   std::size_t{602112} >> 10);
  EXPECT_THAT(log.contents().substr(before.size()),
              MatchesRegex("INFO  \\[TestBody:[0-9]+\\] Mapping: 0x7f0000001000 0x7f0000002000 "
                           "0x7f000008c000, total: 588 K\n"));
}

TEST(ZIRCRSSDKFileLogTest, WritesOnlyLinesAtOrAboveTheMinimumLevel) {
  testing_support::TemporaryHome home;
  crash_test_support::DiagnosticLogScope log(home.path());
  log.writable().internalLogging.logLevel = ZIRCRSInternalLogLevelWarn;
  // A line below the level costs nothing, not even its arguments: the stack walk passes dozens
  // a frame with the level lowered.
  int evaluated = 0;
  ZIRCRSSDKLogDebug("debug %d\n", ++evaluated);
  ZIRCRSSDKLogInfo("info\n");
  EXPECT_FALSE(std::filesystem::exists(log.logPath()));
  EXPECT_EQ(evaluated, 0);
  ZIRCRSSDKLogWarn("warn %d\n", evaluated += 3);
  ZIRCRSSDKLogError("error\n");
  EXPECT_THAT(log.contents(), MatchesRegex("WARN  \\[[A-Za-z_]+:[0-9]+\\] warn 3\n"
                                           "ERROR \\[[A-Za-z_]+:[0-9]+\\] error\n"));
}

TEST(ZIRCRSSDKFileLogTest, WritesNothingWithoutAContextOrAPath) {
  testing_support::TemporaryHome home;
  crash_test_support::DiagnosticLogScope log(home.path());
  ZIRCRSContext installed = _zircrs_context;
  ZIRCRSReadOnlyContext noPath{};
  noPath.logPath = reinterpret_cast<const char*>(64);
  _zircrs_context.readonly = &noPath;
  ZIRCRSSDKLogError("no path\n");
  _zircrs_context.readonly = nullptr;
  ZIRCRSSDKLogError("no read-only half\n");
  _zircrs_context.readonly = installed.readonly;
  _zircrs_context.writable = nullptr;
  ZIRCRSSDKLogError("no writable half\n");
  _zircrs_context = installed;
  EXPECT_FALSE(std::filesystem::exists(log.logPath()));
  EXPECT_EQ(log.writable().internalLogging.logFd, -1);
}

// Each capture context opens its own log on its first line and keeps that descriptor: a context
// set up again in the same process (its fresh writable half has no descriptor) gets diagnostics
// in its own report.
TEST(ZIRCRSSDKFileLogTest, EachContextOpensItsOwnLogOnce) {
  testing_support::TemporaryHome home;
  std::filesystem::create_directory(home.path() / "first");
  std::filesystem::create_directory(home.path() / "second");
  {
    crash_test_support::DiagnosticLogScope first(home.path() / "first");
    ZIRCRSSDKLogWarn("first context\n");
    EXPECT_GE(first.writable().internalLogging.logFd, 0);
    EXPECT_THAT(first.contents(), HasSubstr("] first context\n"));
    // It names the report's files and identifiers: the owner's alone.
    struct stat info {};
    ASSERT_EQ(::stat(first.logPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The descriptor is kept: a later line goes to the same file, not to a new one.
    std::filesystem::rename(first.logPath(), home.path() / "first" / "moved.log");
    ZIRCRSSDKLogWarn("still first\n");
    EXPECT_FALSE(std::filesystem::exists(first.logPath()));
  }
  std::ifstream moved(home.path() / "first" / "moved.log");
  EXPECT_THAT(std::string(std::istreambuf_iterator<char>(moved), {}), HasSubstr("] still first\n"));
  {
    crash_test_support::DiagnosticLogScope second(home.path() / "second");
    ZIRCRSSDKLogWarn("second context\n");
    EXPECT_THAT(second.contents(), HasSubstr("] second context\n"));
  }
}

TEST(ZIRCRSSDKFileLogTest, ThreadsRacingOnTheFirstLineShareOneDescriptor) {
  testing_support::TemporaryHome home;
  const std::size_t descriptorsBefore = openDescriptorCount();
  {
    crash_test_support::DiagnosticLogScope log(home.path());
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&start, i] {
        start.arrive_and_wait();
        ZIRCRSSDKFileLog(ZIRCRSInternalLogLevelInfo, "line %d\n", i);
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Lines from several threads may interleave, but none is lost.
    const std::string contents = log.contents();
    EXPECT_EQ(std::count(contents.begin(), contents.end(), '\n'), kThreads) << contents;
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_NE(contents.find(static_cast<char>('0' + i)), std::string::npos) << contents;
    }
  }
  // The losers closed their own descriptors; the scope closed the winner's.
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

TEST(ZIRCRSConsoleTest, EachWrapperFormatsAndLogsAtItsLevel) {
  testing_support::TemporaryHome home;
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  LogCapture capture;
  const std::string longText(5000, 'l');
  ZIRCRSConsoleError("Unable to malloc in %s", "ZIRCRSFileInit");
  ZIRCRSConsoleWarning("%d%% of %s", 50, longText.c_str());
  ZIRCRSConsoleInfo("info %lu", 7ul);
  ZIRCRSConsoleDebug("debug");
  const auto entries = capture.entries();
  ZIRLoggerSetLevel(ZULLoggerLevelNotice);
  ASSERT_EQ(entries.size(), 4u);
  const std::string prefix = "10.27.0 - [ZiruzadaZaruvika][I-CRS000000] ";
  EXPECT_EQ(entries[0].message, prefix + "Unable to malloc in ZIRCRSFileInit");
  EXPECT_EQ(entries[0].level, platform::SystemLog::Error);
  EXPECT_EQ(entries[1].message, prefix + "50% of " + longText);
  EXPECT_EQ(entries[1].level, platform::SystemLog::Warning);
  EXPECT_EQ(entries[2].message, prefix + "info 7");
  EXPECT_EQ(entries[2].level, platform::SystemLog::Info);
  EXPECT_EQ(entries[3].message, prefix + "debug");
  EXPECT_EQ(entries[3].level, platform::SystemLog::Debug);
}

}  // namespace zircrs_internal_logging_test
