/*
 * Tests the process-wide ProcessInfo singleton: arguments, parsing of NUL-separated command-line
 * bytes, live environment lookups, parsing of kernel release strings, host facts, uptime,
 * main-thread identity and unique strings. Every test goes through info(), so state set in one
 * test (arguments, the installed clock, the main thread) is still there in later ones. For that
 * reason the default-argument test is declared first, and the uptime test removes its clock when
 * it finishes.
 */
#include "platform/process_info.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/run_loop.h"
#include "platform/uuid.h"

namespace platform {
namespace {

ProcessInfo& info() { return ProcessInfo::processInfo(); }

// Declared first: the arguments are read at first use unless a test replaced them.
TEST(ProcessInfoTest, ArgumentsDefaultToTheCommandLine) {
  std::vector<std::string> arguments = info().arguments();
  ASSERT_FALSE(arguments.empty());
  // Checks against the test binary's own file name, so renaming the build target breaks this
  // check.
  EXPECT_EQ(std::filesystem::path(arguments[0]).filename(), "platform_fresh_tests");
  EXPECT_EQ(info().processName(), "platform_fresh_tests");
}

TEST(ProcessInfoTest, ArgumentsCanBeHandedOverOrReplaced) {
  const char* argv[] = {"/usr/bin/vilmo", "-NSDebug", "YES"};
  // Takes a count plus C strings shaped like main's argv. The later setArgumentsForTesting call
  // shows that the last call made decides what arguments() returns.
  ProcessInfo::captureArguments(3, argv);
  EXPECT_EQ(info().arguments(), (std::vector<std::string>{"/usr/bin/vilmo", "-NSDebug", "YES"}));
  ProcessInfo::setArgumentsForTesting({"tool", "--flag"});
  EXPECT_EQ(info().arguments(), (std::vector<std::string>{"tool", "--flag"}));
}

TEST(ProcessInfoTest, CommandLineSplitsAtNULs) {
  using namespace std::string_literals;
  using Arguments = std::vector<std::string>;
  // Empty input yields no arguments, while a lone NUL yields one empty argument. In
  // "vilmo\0\0--flag\0" the two NULs in a row keep an empty argument between them, but the
  // trailing NUL ends "--flag" without starting a new one.
  struct Case {
    std::string bytes;
    Arguments arguments;
  } cases[] = {
      {"", {}},
      {"\0"s, {""}},
      {"/usr/bin/vilmo\0-NSDebug\0YES\0"s, {"/usr/bin/vilmo", "-NSDebug", "YES"}},
      {"vilmo\0\0--flag\0"s, {"vilmo", "", "--flag"}},
      // A program that wrote a title over its arguments leaves text after the last NUL.
      {"vilmo: worker\0--flag"s, {"vilmo: worker", "--flag"}},
      {"vilmo: worker   "s, {"vilmo: worker   "}},
  };
  for (const Case& c : cases) {
    // PrintToString escapes the NULs, so a failure message shows which case failed.
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(ProcessInfo::argumentsFromCommandLine(c.bytes), c.arguments);
  }

  // Past the count bound the first arguments are kept and the rest dropped.
  std::string many = "first\0"s;
  // Builds kMaxArgumentCount + 1 arguments, so exactly one trailing "x" must be dropped.
  for (std::size_t i = 0; i < ProcessInfo::kMaxArgumentCount; ++i) many += "x\0"s;
  const Arguments cut = ProcessInfo::argumentsFromCommandLine(many);
  ASSERT_EQ(cut.size(), ProcessInfo::kMaxArgumentCount);
  EXPECT_EQ(cut.front(), "first");
  EXPECT_EQ(cut.back(), "x");
  // Six MiB of NULs, which is 6291456 empty arguments, is still cut down to kMaxArgumentCount.
  EXPECT_EQ(ProcessInfo::argumentsFromCommandLine(std::string(std::size_t{6} << 20, '\0')).size(),
            ProcessInfo::kMaxArgumentCount);
}

TEST(ProcessInfoTest, EnvironmentIsReadLive) {
  // The value itself contains '=', so this checks that only the first '=' separates the name from
  // the value.
  setenv("VILMO_PROCESS_INFO_TEST", "a=b", 1);
  EXPECT_EQ(info().environment()["VILMO_PROCESS_INFO_TEST"], "a=b");
  EXPECT_EQ(info().environmentValue("VILMO_PROCESS_INFO_TEST"), "a=b");
  unsetenv("VILMO_PROCESS_INFO_TEST");
  // Both lookups miss after unsetenv, which shows the environment is not cached.
  EXPECT_FALSE(info().environment().contains("VILMO_PROCESS_INFO_TEST"));
  EXPECT_EQ(info().environmentValue("VILMO_PROCESS_INFO_TEST"), std::nullopt);
}

TEST(ProcessInfoTest, OperatingSystemVersionParsing) {
  struct Case {
    const char* release;
    OperatingSystemVersion expected;
  } cases[] = {
      {"6.1.0-18-amd64", {6, 1, 0}},
      {"5.15.153.1-microsoft-standard-WSL2", {5, 15, 153}},
      {"4.19.112+", {4, 19, 112}},
      {"6.8.0-rc1", {6, 8, 0}},
      {"5.15", {5, 15, 0}},
      {"10", {10, 0, 0}},
      {"3.10.0-1160.el7.x86_64", {3, 10, 0}},
      {"", {0, 0, 0}},
      {"linux", {0, 0, 0}},
      {"6.x.2", {6, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    OperatingSystemVersion version = ProcessInfo::parseOperatingSystemVersion(c.release);
    EXPECT_EQ(version.majorVersion, c.expected.majorVersion);
    EXPECT_EQ(version.minorVersion, c.expected.minorVersion);
    EXPECT_EQ(version.patchVersion, c.expected.patchVersion);
  }
}

TEST(ProcessInfoTest, MachineFacts) {
  EXPECT_EQ(info().processIdentifier(), getpid());
  EXPECT_GT(info().operatingSystemVersion().majorVersion, 0);
  // An rfind at position 0 returning 0 is a prefix test.
  EXPECT_EQ(info().operatingSystemVersionString().rfind("Version ", 0), 0u);
  EXPECT_FALSE(info().hostName().empty());
  EXPECT_FALSE(info().machine().empty());
  EXPECT_GT(info().physicalMemory(), 0u);
  EXPECT_GE(info().activeProcessorCount(), 1);
  EXPECT_LE(info().activeProcessorCount(), info().processorCount());
}

TEST(ProcessInfoTest, UptimeComesFromTheInstalledClock) {
  // systemUptime must return the manual clock's 1234.5 unchanged.
  Clock::install(std::make_shared<ManualClock>(Date::fromTimeIntervalSince1970(1e9), 1234.5));
  EXPECT_EQ(info().systemUptime(), 1234.5);
  // Clears the installed clock so the fixed uptime does not stay in place for later tests in the
  // process.
  Clock::install(nullptr);
}

TEST(ProcessInfoTest, MainThreadIdentity) {
  RunLoop::setMainThread();
  EXPECT_TRUE(info().isMainThread());
  bool onOtherThread = true;
  // Starts true so the check fails if the lambda never assigns a result.
  std::thread([&] { onOtherThread = info().isMainThread(); }).join();
  EXPECT_FALSE(onOtherThread);
}

TEST(ProcessInfoTest, GloballyUniqueStringsAreFreshUUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string text = info().globallyUniqueString();
    EXPECT_TRUE(UUID::fromString(text)) << text;
    seen.insert(text);
  }
  // All 100 strings were inserted, so a set size of 100 proves there were no duplicates.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace platform
