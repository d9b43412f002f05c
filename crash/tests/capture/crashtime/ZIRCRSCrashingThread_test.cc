// What the crashing thread calls once a crash handler has started: neither the heap (malloc,
// calloc, realloc, free) nor a mutex. Child processes with the whole capture context die by a
// fault, by abort() and by each kind of exception the terminate handler tells apart, with the
// test program's stand-ins for those five watching the dying thread from the moment its handler
// starts; the parent checks the death, the record and that nothing was called.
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

// The handler the context finds in place: the one after ours ends the process at once, where
// the C++ library's own would describe the exception, allocating as it does.
[[noreturn]] void abortAtOnce() { std::abort(); }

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
  std::set_terminate(abortAtOnce);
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
  // The name and reason as the dying process writes them, before processing names the type.
  struct Case {
    const char* name;
    std::string recordedName;
    const char* reason;
  };
  const std::string longName(typeid(LongNamed).name());
  const Case cases[] = {
      {"runtime_error", typeid(std::runtime_error).name(), "what it says"},
      {"not_standard", typeid(NotStandard).name(), ""},
      {"int", "i", ""},
      {"long_name", longName.substr(0, kZIRCRSExceptionTypeNameSize - 1), ""},
      {"c_string", "const char *", "the text of the throw"},
      {"string", "std::string", "a std string"},
      {"exception_pointer", typeid(const std::exception*).name(), "pointed at"},
  };
  ASSERT_GT(longName.size(), kZIRCRSExceptionTypeNameSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = crash(c.name);
    EXPECT_EQ(result.termSignal, SIGABRT) << result.output;
    EXPECT_EQ(result.output.find(crash_test::kForbiddenCallReport), std::string::npos)
        << result.output;
    const auto sections = wholeRecord(report_ / "exception.clsrecord", "exception");
    if (sections.empty()) continue;
    const platform::Value& exception = sections.front()["exception"];
    EXPECT_EQ(*exception["type"].asString(), "c++");
    EXPECT_EQ(hexText(exception["name"]), c.recordedName);
    EXPECT_EQ(hexText(exception["reason"]), c.reason);
  }
}

}  // namespace zircrs_crashing_thread_test
