// What the crashing thread calls once a crash handler has started: neither the heap (malloc,
// calloc, realloc, free) nor a mutex. Child processes with the whole capture context die by a
// fault, by abort() and by each kind of exception the terminate handler tells apart, with the
// test program's stand-ins for those five watching the dying thread from the moment its handler
// starts; the parent checks the death, the record, the C++ runtime's line on standard error and
// that nothing was called. The terminate handler finds the runtime's own handler in place before
// it, as in the application, and must end the process without it.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSTerminateHandler.h"
#include "crash/tests/context_init_data.h"
#include "crash/tests/record_files.h"
#include "crash/tests/heap_watch.h"
#include "platform/value.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace zircrs_crashing_thread_test {

namespace fs = std::filesystem;

constexpr const char* kCaseVariable = "ZIRCRS_CRASHING_THREAD_CASE";
constexpr const char* kReportVariable = "ZIRCRS_CRASHING_THREAD_REPORT";
constexpr const char* kRootVariable = "ZIRCRS_CRASHING_THREAD_ROOT";

const std::vector<std::string> kCrashTimeSections = {
    "threads", "runtime", "dispatch_queue_names", "thread_names", "process_stats", "storage"};

// A class of no standard hierarchy, and one whose mangled name is longer than the room the
// terminate handler has for it.
struct NotStandard {
  int code = 7;
};
#define ZIRCRS_TEST_REPEAT10(name) name##name##name##name##name##name##name##name##name##name
#define ZIRCRS_TEST_TEN_TIMES(name) ZIRCRS_TEST_REPEAT10(name)
struct ZIRCRS_TEST_TEN_TIMES(ZIRCRS_TEST_TEN_TIMES(ALongTypeName)) {};
using LongNamed = ZIRCRS_TEST_TEN_TIMES(ZIRCRS_TEST_TEN_TIMES(ALongTypeName));

// --- The child ------------------------------------------------------------------------------

// Set after the context: the dying thread is watched from the moment the terminate handler
// starts, not before (the throw allocates the exception and unwinds through the loader's lock).
[[noreturn]] void watchThenTerminate() {
  crash_test::watchThisThread();
  ZIRCRSTerminateHandler();
}

template <typename Thrown> [[noreturn]] void throwIt(const Thrown& thrown) { throw thrown; }

template <typename Thrown> [[noreturn]] void throwUncaught(const Thrown& thrown) {
  // noexcept: the exception goes to std::terminate rather than to the test framework.
  [&]() noexcept { throwIt(thrown); }();
  std::abort();
}

void runCase(std::string_view name) {
  if (name == "null_write") {
    crash_test::watchThisThread();
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (name == "abort") {
    crash_test::watchThisThread();
    std::abort();
  } else if (name == "runtime_error") {
    throwUncaught(std::runtime_error("what it says"));
  } else if (name == "not_standard") {
    throwUncaught(NotStandard{});
  } else if (name == "int") {
    throwUncaught(42);
  } else if (name == "long_name") {
    throwUncaught(LongNamed{});
  } else if (name == "c_string") {
    throwUncaught("the text of the throw");
  } else if (name == "string") {
    throwUncaught(std::string("a std string"));
  } else if (name == "exception_pointer") {
    static const std::logic_error kLogicError("pointed at");
    throwUncaught(static_cast<const std::exception*>(&kLogicError));
  }
}

TEST(ZIRCRSCrashingThreadChild, DISABLED_Crash) {
  const ZIRCRSContextInitData data =
      crash_test::contextInitData(std::getenv(kReportVariable), std::getenv(kRootVariable));
  ASSERT_TRUE(ZIRCRSContextInitialize(&data));
  ASSERT_TRUE(ZIRCRSContextIsInitialized());
  std::set_terminate(watchThenTerminate);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  runCase(std::getenv(kCaseVariable));
  std::_Exit(0);
}

// --- The parent -----------------------------------------------------------------------------

using crash_test::hexText;
using crash_test::namesOf;
using crash_test::readFile;
using crash_test::sectionsOf;

class ZIRCRSCrashingThreadTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    if (!crash_test::heapWatchAvailable()) {
      GTEST_SKIP() << "the sanitizers' allocators stand where the watch would";
    }
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    fs::create_directories(report_);
  }

  testing_support::ChildTestResult crash(const std::string& name) {
    fs::remove_all(report_);
    fs::create_directories(report_);
    return testing_support::runTestInChildProcess("ZIRCRSCrashingThreadChild.DISABLED_Crash",
                                                  {{kCaseVariable, name},
                                                   {kReportVariable, report_.string()},
                                                   {kRootVariable, home_.path().string()}});
  }

  // The record's sections, which must all be whole: one line each, the first named `first`,
  // then the crash-time recorder's in order.
  std::vector<platform::Value> wholeRecord(const fs::path& path, const std::string& first) {
    const std::vector<platform::Value> sections = sectionsOf(path);
    std::vector<std::string> expected{first};
    expected.insert(expected.end(), kCrashTimeSections.begin(), kCrashTimeSections.end());
    EXPECT_EQ(namesOf(sections), expected) << readFile(report_ / "sdk.log");
    const std::string text = readFile(path);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), sections.size())
        << text;
    return sections;
  }

  // The lines of the output that the terminate path writes, in order.
  static std::string terminateLines(const std::string& output) {
    std::string lines;
    std::size_t start = 0;
    while (start < output.size()) {
      std::size_t end = output.find('\n', start);
      end = end == std::string::npos ? output.size() : end + 1;
      const std::string_view line(output.data() + start, end - start);
      if (line.starts_with("terminate called") || line.starts_with("  what():  ")) {
        lines += line;
      }
      start = end;
    }
    return lines;
  }

  const fs::path report_ = home_.path() / "reports" / "report-1";
};

TEST_F(ZIRCRSCrashingThreadTest, AFaultAndAnAbortAreRecordedWithoutHeapOrLock) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"null_write", SIGSEGV}, Case{"abort", SIGABRT}}) {
    SCOPED_TRACE(c.name);
    const auto result = crash(c.name);
    EXPECT_EQ(result.termSignal, c.signal) << result.output;
    EXPECT_EQ(result.output.find(crash_test::kForbiddenCallReport), std::string::npos)
        << result.output;
    const auto sections = wholeRecord(report_ / "signal.clsrecord", "signal");
    if (sections.empty()) continue;
    EXPECT_EQ(sections.front()["signal"]["number"].asUInt(), static_cast<std::uint64_t>(c.signal));
  }
}

TEST_F(ZIRCRSCrashingThreadTest, EachKindOfEscapingExceptionIsRecordedWithoutHeapOrLock) {
  // The name and reason as the dying process writes them, before processing names the type, and
  // the lines it writes to standard error as the runtime's handler would, with the type's
  // mangled name; only a standard exception caught by reference shows its text.
  struct Case {
    const char* name;
    std::string recordedName;
    const char* reason;
    std::string lines;
  };
  const auto thrown = [](const std::string& type) {
    return "terminate called after throwing an instance of '" + type + "'\n";
  };
  const std::string longName(typeid(LongNamed).name());
  const std::string cutName = longName.substr(0, kZIRCRSExceptionTypeNameSize - 1);
  const Case cases[] = {
      {"runtime_error", typeid(std::runtime_error).name(), "what it says",
       thrown("St13runtime_error") + "  what():  what it says\n"},
      {"not_standard", typeid(NotStandard).name(), "", thrown(typeid(NotStandard).name())},
      {"int", "i", "", thrown("i")},
      {"long_name", cutName, "", thrown(cutName)},
      {"c_string", "const char *", "the text of the throw", thrown("PKc")},
      {"string", "std::string", "a std string", thrown(typeid(std::string).name())},
      {"exception_pointer", typeid(const std::exception*).name(), "pointed at",
       thrown("PKSt9exception")},
  };
  ASSERT_GT(longName.size(), kZIRCRSExceptionTypeNameSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = crash(c.name);
    EXPECT_EQ(result.termSignal, SIGABRT) << result.output;
    EXPECT_EQ(result.output.find(crash_test::kForbiddenCallReport), std::string::npos)
        << result.output;
    EXPECT_EQ(terminateLines(result.output), c.lines) << result.output;
    const auto sections = wholeRecord(report_ / "exception.clsrecord", "exception");
    if (sections.empty()) continue;
    const platform::Value& exception = sections.front()["exception"];
    EXPECT_EQ(*exception["type"].asString(), "c++");
    EXPECT_EQ(hexText(exception["name"]), c.recordedName);
    EXPECT_EQ(hexText(exception["reason"]), c.reason);
  }
}

}  // namespace zircrs_crashing_thread_test
