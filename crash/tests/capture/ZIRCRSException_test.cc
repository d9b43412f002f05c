// Exception recording: uncaught C++ exceptions through the terminate handler (in child processes,
// which die of it), the earlier terminate handler, custom exceptions into their storage, and the
// on-demand road that copies the current report; exceptions the application object reports, through
// the hook put in place of its method. The context and the terminate handler are
// process-wide: each case runs in a process of its own.
#include "crash/capture/ZIRCRSException.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"
#include "crash/reports/component/ZIRCRSExceptionModelRecorder.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/models/ZIRCRSReportModels.h"
#include "crash/reports/processing/ZIRCRSProcessReportOperation.h"
#include "crash/reports/processing/ZIRCRSSymbolResolver.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/tests/context_init_data.h"
#include "crash/tests/record_files.h"
#include "foundation/ZULLogger.h"
#include "platform/application.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/object_runtime.h"
#include "platform/run_loop.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"
#include "platform/value.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace zircrs_exception_test {

namespace fs = std::filesystem;

// These are the sections the crash-time recorder appends, in this order, after the first
// (exception) section of a record.
const std::vector<std::string> kCrashTimeSections = {
    "threads", "runtime", "dispatch_queue_names", "thread_names", "process_stats", "storage"};

std::string readFile(const fs::path& path) {
  // A file that cannot be opened reads as the empty text, so missing files can be checked by their
  // content.
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

std::vector<platform::Value> sectionsOf(const fs::path& path) {
  // An unreadable or missing record gives no sections.
  return ZIRCRSFileReadSections(path.string().c_str(), false)
      .value_or(std::vector<platform::Value>{});
}

std::string sectionName(const platform::Value& section) {
  // Each well-formed section is a dictionary with exactly one key, its name. Anything else reads
  // as "(malformed)".
  const auto keys =
      section.asDictionary() ? section.asDictionary()->keys() : std::vector<std::string>{};
  return keys.size() == 1 ? keys[0] : "(malformed)";
}

using crash_test::hexText;

// The section names after the first one.
std::vector<std::string> tailNames(const std::vector<platform::Value>& sections) {
  std::vector<std::string> names;
  for (std::size_t i = 1; i < sections.size(); ++i) names.push_back(sectionName(sections[i]));
  return names;
}

// ---- Children: set up the context in the folder the parent names, then terminate.

// Set before the context so that it is the terminate handler the installation finds.
char earlierMarkerPath[512];
// Uses only open, close and _exit. The parent tells it ran from the marker file and from exit
// status 3 instead of SIGABRT.
[[noreturn]] void earlierTerminateHandler() {
  const int fd = ::open(earlierMarkerPath, O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd >= 0) ::close(fd);
  _exit(3);
}

// Unknown kinds, including the default "other", throw a double.
[[noreturn]] void throwOfKind(const std::string& kind) {
  if (kind == "c-string") throw "the text of the throw";
  if (kind == "runtime-error") throw std::runtime_error("what it says");
  if (kind == "int") throw 42;
  if (kind == "string") throw std::string("a std string");
  if (kind == "platform-exception") throw platform::Exception("SomeName", "some reason");
  throw 0.5;
}

[[noreturn]] void throwUncaught(const std::string& kind) {
  // noexcept: the exception goes to std::terminate rather than to the test framework.
  [&]() noexcept { throwOfKind(kind); }();
  // This line is not reached, because an exception leaving the noexcept lambda ends in
  // std::terminate.
  std::abort();
}

class ZIRCRSExceptionChild : public testing_support::TemporaryHomeTest {};

// The DISABLED_ prefix keeps this out of normal runs. The parent starts it in a child process by
// name with its settings in the environment.
TEST_F(ZIRCRSExceptionChild, DISABLED_InitializeThenTerminate) {
  const char* dir = std::getenv("ZIRCRS_EXCEPTION_DIR");
  ASSERT_NE(dir, nullptr);
  const fs::path root(dir);
  const char* earlierText = std::getenv("ZIRCRS_EXCEPTION_EARLIER");
  const std::string earlier = earlierText != nullptr ? earlierText : "none";
  // "plain" installs a foreign handler before initialisation. "ours" installs the recorder's own
  // handler, so initialisation finds itself as the earlier handler.
  if (earlier == "plain") {
    std::snprintf(earlierMarkerPath, sizeof earlierMarkerPath, "%s",
                  (root / "earlier-ran").string().c_str());
    std::set_terminate(earlierTerminateHandler);
  } else if (earlier == "ours") {
    std::set_terminate(ZIRCRSTerminateHandler);
  }
  const ZIRCRSContextInitData data = crash_test::contextInitData(root / "report", root);
  ASSERT_TRUE(ZIRCRSContextInitialize(&data));
  ASSERT_TRUE(ZIRCRSContextIsInitialized());
  // Initialisation must leave the recorder's handler installed, whatever was installed before.
  EXPECT_EQ(std::get_terminate(), &ZIRCRSTerminateHandler);
  // The abort that ends the child leaves no core file to write.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  const char* kind = std::getenv("ZIRCRS_EXCEPTION_THROW");
  // With the recorder's handler in place, this ends the child in the recording path.
  throwUncaught(kind != nullptr ? kind : "other");
}

// Where the block's exception is made: tells the parent the return address into its caller,
// which the exception's second frame must hold.
[[gnu::noinline]] void raiseFromMainQueueBlock() {
  // The address is printed in decimal so the parent can parse it with stoull and compare it with
  // the second recorded frame.
  std::fprintf(stderr, "caller-return=%llu\n",
               static_cast<unsigned long long>(
                   reinterpret_cast<std::uintptr_t>(__builtin_return_address(0))));
  throw platform::Exception("VilmoTestException", "raised in a main-queue block");
}

TEST_F(ZIRCRSExceptionChild, DISABLED_InitializeThenRaiseInAMainQueueBlock) {
  const char* dir = std::getenv("ZIRCRS_EXCEPTION_DIR");
  ASSERT_NE(dir, nullptr);
  const fs::path root(dir);
  const char* crashDefault = std::getenv("ZIRCRS_EXCEPTION_CRASH_DEFAULT");
  // The crash-on-exceptions default is registered only when asked. Without it, initialisation must
  // leave the application's method unhooked.
  if (crashDefault != nullptr && std::string(crashDefault) == "1") {
    platform::UserDefaults::standard()->registerDefaults(
        {{platform::kApplicationCrashOnExceptionsKey, true}});
  }
  // The parent reads what the platform and the console said from the child's output.
  platform::SystemLog::setCaptureSink([](const platform::SystemLog::Entry& entry) {
    std::fprintf(stderr, "logged: %s\n", entry.message.c_str());
  });
  // The application object is loaded before initialisation, so its exception-reporting method
  // exists to be hooked.
  platform::Application::load();
  const ZIRCRSContextInitData data = crash_test::contextInitData(root / "report", root);
  ASSERT_TRUE(ZIRCRSContextInitialize(&data));
  ASSERT_TRUE(ZIRCRSContextIsInitialized());
  // Prints any start-up warning about the hook, which the parent looks for in the output.
  ZIRCRSExceptionVerifyHandlers();
  // Console lines are written on the logger's queue.
  ZULLoggerFlush();
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);

  // The exception is raised inside a main-queue block, so it reaches the application's reporting
  // method rather than this test.
  platform::Queue::main()->async([] { raiseFromMainQueueBlock(); });
  platform::RunLoop::drain();
  // This line is printed only if the process survives the exception. The parent treats it as proof
  // the application went on.
  std::fprintf(stderr, "the application went on\n");
}

// ---- Parents.

class ZIRCRSExceptionTest : public testing_support::TemporaryHomeTest {
 protected:
  // The child writes its records here, as root/"report" from the directory the parent passes.
  void SetUp() override { fs::create_directories(report_); }

  testing_support::ChildTestResult runChild(const std::string& kind,
                                            const std::string& earlier = "none") {
    // Runs the child test with this test's home as the directory, the kind to throw, and the
    // earlier-handler choice.
    return testing_support::runTestInChildProcess(
        "ZIRCRSExceptionChild.DISABLED_InitializeThenTerminate",
        {{"ZIRCRS_EXCEPTION_DIR", home_.path().string()},
         {"ZIRCRS_EXCEPTION_THROW", kind},
         {"ZIRCRS_EXCEPTION_EARLIER", earlier}});
  }

  fs::path exceptionFile() const { return report_ / "exception.clsrecord"; }

  const fs::path report_ = home_.path() / "report";
};

// Each case gives the name recorded at crash time, which comes from the raw type name
// ("St13runtime_error", "i"), and the demangled name after processing. An int carries no reason,
// so the reason is empty.
TEST_F(ZIRCRSExceptionTest, UncaughtExceptionsAreRecordedWithTheProcessThenAbort) {
  // The type as the dying process can name it without allocating, and as the processed report
  // names it.
  struct Case {
    const char* kind;
    const char* name;
    const char* processedName;
    const char* reason;
  };
  const Case cases[] = {
      {"c-string", "const char *", "const char *", "the text of the throw"},
      {"string", "std::string", "std::string", "a std string"},
      {"runtime-error", "St13runtime_error", "std::runtime_error", "what it says"},
      {"int", "i", "int", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // Clears the previous case's record and marker, so each case checks only its own child's
    // output.
    fs::remove(exceptionFile());
    fs::remove(home_.path() / "previously-crashed");
    const auto result = runChild(c.kind);
    EXPECT_EQ(result.termSignal, SIGABRT) << result.output;

    const auto sections = sectionsOf(exceptionFile());
    ASSERT_FALSE(sections.empty()) << result.output;
    const platform::Value& exception = sections[0]["exception"];
    ASSERT_TRUE(exception.isDictionary()) << readFile(exceptionFile());
    // The keys must appear in exactly this order.
    EXPECT_EQ(exception.asDictionary()->keys(),
              (std::vector<std::string>{"type", "name", "reason", "time"}));
    EXPECT_EQ(*exception["type"].asString(), "c++");
    EXPECT_EQ(hexText(exception["name"]), c.name);
    EXPECT_EQ(hexText(exception["reason"]), c.reason);
    EXPECT_GT(exception["time"].asUInt().value_or(0), 0u);
    // The crash-time recorder's sections follow, in order, and the next launch is told.
    EXPECT_EQ(tailNames(sections), kCrashTimeSections);
    // The marker file tells the next launch that this run crashed.
    EXPECT_TRUE(fs::exists(home_.path() / "previously-crashed"));
    EXPECT_NE(readFile(report_ / "sdk.log").find("C++ terminate handler invoked"),
              std::string::npos);

    // Opens the on-disk report by its directory and identifier, so processing can rewrite the
    // exception record in place.
    const auto report = ZIRCRSInternalReport::initWithPath(std::optional<std::string>(report_),
                                                           std::optional<std::string>("report"));
    ASSERT_TRUE(report);
    // Processing runs synchronously here. Afterwards only the name is demangled and the reason is
    // unchanged.
    std::make_shared<ZIRCRSProcessReportOperation>(report, std::make_shared<ZIRCRSSymbolResolver>())
        ->start();
    const auto processed = sectionsOf(exceptionFile());
    ASSERT_FALSE(processed.empty());
    EXPECT_EQ(hexText(processed[0]["exception"]["name"]), c.processedName);
    EXPECT_EQ(hexText(processed[0]["exception"]["reason"]), c.reason);
  }
}

// The terminate handler skips platform exceptions and leaves them to the application hook. No
// application is loaded in this child, so nothing is recorded, yet the process still aborts.
TEST_F(ZIRCRSExceptionTest, PlatformExceptionIsLeftToTheApplicationHook) {
  const auto result = runChild("platform-exception");
  EXPECT_EQ(result.termSignal, SIGABRT) << result.output;
  EXPECT_TRUE(sectionsOf(exceptionFile()).empty()) << readFile(exceptionFile());
  EXPECT_NE(readFile(report_ / "sdk.log").find("Skipping ObjC exception at this point"),
            std::string::npos);
}

// This is the warning printed at start-up when the crash-on-exceptions default is not set.
constexpr const char* kZIRCRSCrashDefaultNotSetWarning =
    "Warning: NSApplicationCrashOnExceptions is not set. This will result in poor top-level "
    "uncaught exception reporting.";

TEST_F(ZIRCRSExceptionTest, AReportedExceptionIsRecordedWithItsFramesThenTheProcessAborts) {
  // The crash default is set to "1", so the application's reporting method is hooked in this
  // child.
  const auto result = testing_support::runTestInChildProcess(
      "ZIRCRSExceptionChild.DISABLED_InitializeThenRaiseInAMainQueueBlock",
      {{"ZIRCRS_EXCEPTION_DIR", home_.path().string()}, {"ZIRCRS_EXCEPTION_CRASH_DEFAULT", "1"}});
  EXPECT_EQ(result.termSignal, SIGABRT) << result.output;

  const auto sections = sectionsOf(exceptionFile());
  ASSERT_FALSE(sections.empty()) << result.output;
  const platform::Value& exception = sections[0]["exception"];
  ASSERT_TRUE(exception.isDictionary()) << readFile(exceptionFile());
  EXPECT_EQ(exception.asDictionary()->keys(),
            (std::vector<std::string>{"type", "name", "reason", "time", "frames"}));
  EXPECT_EQ(*exception["type"].asString(), "objective-c");
  EXPECT_EQ(hexText(exception["name"]), "VilmoTestException");
  EXPECT_EQ(hexText(exception["reason"]), "raised in a main-queue block");
  // Address-only frames; the second is where the raising function was called from.
  ASSERT_GE(exception["frames"].count(), 2u);
  EXPECT_EQ(exception["frames"][0].asDictionary()->keys(),
            (std::vector<std::string>{"pc", "offset", "line"}));
  // The child printed the return address into its caller. The second frame's pc must equal it.
  const std::size_t at = result.output.find("caller-return=");
  ASSERT_NE(at, std::string::npos) << result.output;
  EXPECT_EQ(exception["frames"][1]["pc"].asUInt(),
            std::stoull(result.output.substr(at + std::strlen("caller-return="))));
  EXPECT_EQ(tailNames(sections), kCrashTimeSections);

  // Then the application's own method ran: it logged and aborted, which the signal path
  // recorded as well.
  EXPECT_NE(result.output.find(
                "logged: Uncaught exception VilmoTestException: raised in a main-queue block"),
            std::string::npos)
      << result.output;
  // The hook must not let the application continue after the exception.
  EXPECT_EQ(result.output.find("the application went on"), std::string::npos);
  // The application's own abort after the hook also went through the signal recorder, leaving a
  // non-empty signal record.
  EXPECT_GT(fs::file_size(report_ / "signal.clsrecord"), 0u);
  EXPECT_NE(readFile(report_ / "sdk.log").find("Recording an NSException"), std::string::npos);
  // Hooked as asked: neither start-up warning about the application's reporting.
  EXPECT_EQ(result.output.find(kZIRCRSCrashDefaultNotSetWarning), std::string::npos);
  EXPECT_EQ(result.output.find("cannot be intercepted"), std::string::npos) << result.output;
}

TEST_F(ZIRCRSExceptionTest, WithoutTheCrashDefaultNothingIsHookedAndTheApplicationGoesOn) {
  // No crash default is passed, so the child runs unhooked.
  const auto result = testing_support::runTestInChildProcess(
      "ZIRCRSExceptionChild.DISABLED_InitializeThenRaiseInAMainQueueBlock",
      {{"ZIRCRS_EXCEPTION_DIR", home_.path().string()}});
  // The child test passes because the application logs the exception and returns.
  EXPECT_TRUE(result.passed()) << result.output;
  EXPECT_NE(result.output.find("the application went on"), std::string::npos) << result.output;
  EXPECT_NE(result.output.find(kZIRCRSCrashDefaultNotSetWarning), std::string::npos)
      << result.output;
  EXPECT_NE(result.output.find(
                "logged: Uncaught exception VilmoTestException: raised in a main-queue block"),
            std::string::npos)
      << result.output;
  // Nothing is recorded, since the exception never reached the recorder.
  EXPECT_TRUE(sectionsOf(exceptionFile()).empty()) << readFile(exceptionFile());
  EXPECT_EQ(readFile(report_ / "sdk.log").find("Recording an NSException"), std::string::npos);
}

TEST_F(ZIRCRSExceptionTest, EarlierTerminateHandlerRunsAfterRecording) {
  // The foreign handler is installed first, so after recording it runs and exits with status 3.
  const auto result = runChild("runtime-error", "plain");
  EXPECT_EQ(result.exitStatus, 3) << result.output;
  EXPECT_TRUE(fs::exists(home_.path() / "earlier-ran"));
  // The application's handler says what it will; the runtime's line is ours to write only
  // without one.
  EXPECT_EQ(result.output.find("terminate called"), std::string::npos) << result.output;
  const auto sections = sectionsOf(exceptionFile());
  ASSERT_FALSE(sections.empty());
  EXPECT_EQ(sectionName(sections[0]), "exception");
  EXPECT_EQ(tailNames(sections), kCrashTimeSections);
}

TEST_F(ZIRCRSExceptionTest, EarlierHandlerThatIsOursIsNotCalledAgain) {
  // The recorder's own handler was the earlier one. Chaining to it would record a second time, so
  // the recorder must detect this and log an error instead.
  const auto result = runChild("int", "ours");
  EXPECT_EQ(result.termSignal, SIGABRT) << result.output;
  // Called again, it would have recorded a second time into the same file.
  int exceptions = 0;
  for (const platform::Value& section : sectionsOf(exceptionFile())) {
    if (sectionName(section) == "exception") ++exceptions;
  }
  EXPECT_EQ(exceptions, 1);
  EXPECT_NE(readFile(report_ / "sdk.log").find("Error: original handler was set recursively"),
            std::string::npos);
}

// ---- In this process: custom and on-demand exceptions.

class ZIRCRSExceptionRecordTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // A bundle identifier gives the file manager an active path. The report lives under it as
    // "report-1", so on-demand copies have a parent folder.
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    report_ = fs::path(ZIRCRSFileManager().activePath()) / "report-1";
    fs::create_directories(report_);
    const ZIRCRSContextInitData data = crash_test::contextInitData(report_, home_.path());
    ASSERT_TRUE(ZIRCRSContextInitialize(&data));
    ASSERT_TRUE(ZIRCRSContextIsInitialized());
  }

  fs::path report_;
};

TEST_F(ZIRCRSExceptionRecordTest, CustomExceptionsGoToTheirStorageAsOneLine) {
  // Rollouts are passed as JSON text and stored parsed, as shown by the lookup below.
  ZIRCRSExceptionRecord(ZIRCRSExceptionTypeCustom, "NoFrames", "plain", {},
                        R"([{"rollout_id":"r1","variant_id":"v"}])");
  // Through the public interface's model: an absent reason is the empty text.
  ZIRStackFrame full;
  full.setAddress(0x1000);
  full.setSymbol("main");
  full.setOffset(16);
  full.setLibrary("/bin/app");
  full.setFileName("main.cc");
  full.setLineNumber(12);
  // The reason is absent here, and it must be recorded as the empty text.
  ZIRExceptionModel model("WithFrames", std::nullopt);
  // The second frame has only an address, so it must be written with just pc, offset and line.
  model.setStackTrace({full, ZIRStackFrame::stackFrameWithAddress(0x2000)});
  ZIRCRSExceptionRecordCustomModel(model, std::nullopt);

  // The first custom-exception file ends in "_a".
  const fs::path path = report_ / "custom_exception_a.clsrecord";
  const std::string text = readFile(path);
  // Each custom exception is one line, so two records give exactly two newlines.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
  const auto sections = sectionsOf(path);
  ASSERT_EQ(sections.size(), 2u) << text;

  const platform::Value& first = sections[0]["exception"];
  EXPECT_EQ(first.asDictionary()->keys(),
            (std::vector<std::string>{"type", "name", "reason", "time", "rollouts"}));
  EXPECT_EQ(*first["type"].asString(), "custom");
  EXPECT_EQ(hexText(first["name"]), "NoFrames");
  EXPECT_EQ(hexText(sections[1]["exception"]["reason"]), "");
  EXPECT_EQ(*first["rollouts"][0]["rollout_id"].asString(), "r1");

  const platform::Value& second = sections[1]["exception"];
  EXPECT_EQ(second.asDictionary()->keys(),
            (std::vector<std::string>{"type", "name", "reason", "time", "frames"}));
  ASSERT_EQ(second["frames"].count(), 2u);
  const platform::Value& topFrame = second["frames"][0];
  EXPECT_EQ(topFrame.asDictionary()->keys(),
            (std::vector<std::string>{"pc", "symbol", "offset", "library", "file", "line"}));
  EXPECT_EQ(topFrame["pc"].asUInt(), 0x1000u);
  EXPECT_EQ(hexText(topFrame["symbol"]), "main");
  EXPECT_EQ(topFrame["offset"].asUInt(), 16u);
  EXPECT_EQ(hexText(topFrame["library"]), "/bin/app");
  EXPECT_EQ(hexText(topFrame["file"]), "main.cc");
  EXPECT_EQ(topFrame["line"].asUInt(), 12u);
  EXPECT_EQ(second["frames"][1].asDictionary()->keys(),
            (std::vector<std::string>{"pc", "offset", "line"}));

  // No crash-time sections and no fatal record for custom ones.
  EXPECT_FALSE(fs::exists(report_ / "exception.clsrecord"));
  // The context counts custom exceptions recorded into the current report.
  EXPECT_EQ(_zircrs_context.writable->logging.customExceptionCount, 2u);
}

TEST_F(ZIRCRSExceptionRecordTest, OnDemandFatalExceptionLeavesANewReport) {
  // This earlier custom exception must be carried into the on-demand copy.
  ZIRCRSExceptionRecord(ZIRCRSExceptionTypeCustom, "Earlier", "", {}, nullptr);
  ASSERT_TRUE(fs::exists(report_ / "custom_exception_a.clsrecord"));

  // The on-demand call is fatal, with counts of 3 recorded and 1 dropped. Those counts appear
  // below as the last two key-value entries.
  const auto path =
      ZIRCRSExceptionRecordOnDemand(ZIRCRSExceptionTypeCustom, "OnDemand", "why", {}, true, 3, 1);
  ASSERT_TRUE(path.has_value()) << readFile(report_ / "sdk.log");
  const fs::path copy(*path);
  // The copy is a new report folder beside the current one, not the current one itself.
  EXPECT_EQ(copy.parent_path(), report_.parent_path());
  EXPECT_NE(copy, report_);

  // The copy holds the current report's files, the earlier custom exception among them.
  EXPECT_TRUE(fs::exists(copy / "metadata.clsrecord"));
  EXPECT_TRUE(fs::exists(copy / "custom_exception_a.clsrecord"));
  EXPECT_TRUE(fs::exists(copy / "custom_fatal.clsrecord"));
  // The empty "custom_fatal" file marks the copy as a fatal on-demand report.
  EXPECT_EQ(fs::file_size(copy / "custom_fatal.clsrecord"), 0u);

  // The two counts are the last two entries, recorded and then dropped, each stored as decimal
  // text.
  const auto kv = sectionsOf(copy / "internal_incremental_kv.clsrecord");
  ASSERT_GE(kv.size(), 2u);
  const platform::Value& recorded = kv[kv.size() - 2]["kv"];
  const platform::Value& dropped = kv[kv.size() - 1]["kv"];
  EXPECT_EQ(hexText(recorded["key"]), "com.zaruvika.on-demand.recorded-exceptions");
  EXPECT_EQ(hexText(recorded["value"]), "3");
  EXPECT_EQ(hexText(dropped["key"]), "com.zaruvika.on-demand.dropped-exceptions");
  EXPECT_EQ(hexText(dropped["value"]), "1");

  const auto sections = sectionsOf(copy / "exception.clsrecord");
  ASSERT_FALSE(sections.empty());
  EXPECT_EQ(*sections[0]["exception"]["type"].asString(), "custom");
  EXPECT_EQ(hexText(sections[0]["exception"]["name"]), "OnDemand");
  EXPECT_EQ(tailNames(sections), kCrashTimeSections);

  // The current report starts its custom exceptions afresh.
  EXPECT_FALSE(fs::exists(report_ / "custom_exception_a.clsrecord"));
  EXPECT_FALSE(fs::exists(report_ / "custom_exception_b.clsrecord"));
  EXPECT_FALSE(fs::exists(report_ / "exception.clsrecord"));
  EXPECT_EQ(_zircrs_context.writable->logging.customExceptionCount, 0u);
}

TEST_F(ZIRCRSExceptionRecordTest, OnDemandNonFatalExceptionGoesToTheCopysCustomFile) {
  // Non-fatal, with zero counts: the copy gets neither the fatal marker nor an exception record.
  const auto path =
      ZIRCRSExceptionRecordOnDemand(ZIRCRSExceptionTypeCustom, "Soft", "", {}, false, 0, 0);
  ASSERT_TRUE(path.has_value());
  const fs::path copy(*path);
  EXPECT_FALSE(fs::exists(copy / "custom_fatal.clsrecord"));
  EXPECT_FALSE(fs::exists(copy / "exception.clsrecord"));
  const auto sections = sectionsOf(copy / "custom_exception_a.clsrecord");
  ASSERT_FALSE(sections.empty());
  EXPECT_EQ(hexText(sections[0]["exception"]["name"]), "Soft");
  // Even non-fatal on-demand records carry the crash-time sections.
  EXPECT_EQ(tailNames(sections), kCrashTimeSections);
}

// The process sections share the crash-time recorder's storage: the on-demand record writes them
// holding the crash-time claim, after waiting for a recording of another thread's that holds it,
// and gives the claim back.
TEST_F(ZIRCRSExceptionRecordTest, OnDemandExceptionRecordsTheProcessHoldingTheClaim) {
  // "taken" lets the main thread start the on-demand record only once the other thread holds the
  // claim. "released" is set just before the claim is released.
  std::atomic<bool> taken{false};
  std::atomic<bool> released{false};
  std::thread recorder([&] {
    EXPECT_EQ(ZIRCRSCrashTimeClaim(nullptr), ZIRCRSCrashTimeClaimTaken);
    taken = true;
    // Held until the on-demand record says it waits for it (or long past any copy of the
    // report, when it never does).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls the log until the on-demand record says it is waiting, or until a 20-second deadline.
    while (readFile(report_ / "sdk.log").find("is recording, waiting") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    released = true;
    ZIRCRSCrashTimeClaimRelease();
  });
  while (!taken) std::this_thread::yield();
  const auto path =
      ZIRCRSExceptionRecordOnDemand(ZIRCRSExceptionTypeCustom, "Soft", "", {}, false, 0, 0);
  // The value is read straight after the on-demand call returns. If it is true, the call finished
  // only after the claim was released, so it waited.
  const bool releasedBefore = released;
  recorder.join();
  EXPECT_TRUE(releasedBefore);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(tailNames(sectionsOf(fs::path(*path) / "custom_exception_a.clsrecord")),
            kCrashTimeSections);
  EXPECT_NE(readFile(report_ / "sdk.log").find("is recording, waiting"), std::string::npos);
  // Free again.
  EXPECT_EQ(ZIRCRSCrashTimeClaim(nullptr), ZIRCRSCrashTimeClaimTaken);
  ZIRCRSCrashTimeClaimRelease();
}

// Set up with the crash-on-exceptions default and the application object.
class ZIRCRSExceptionHookTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // The default and the application object must both be in place before initialisation so the
    // hook is installed.
    platform::UserDefaults::standard()->registerDefaults(
        {{platform::kApplicationCrashOnExceptionsKey, true}});
    platform::Application::load();
    // Log entries can arrive from the logger's queue, so the text is guarded by the mutex.
    platform::SystemLog::setCaptureSink([this](const platform::SystemLog::Entry& entry) {
      std::lock_guard lock(mutex_);
      console_ += entry.message + "\n";
    });
    const fs::path report = home_.path() / "report";
    fs::create_directories(report);
    const ZIRCRSContextInitData data = crash_test::contextInitData(report, home_.path());
    ASSERT_TRUE(ZIRCRSContextInitialize(&data));
  }
  // Removes the sink so it cannot outlive this fixture's members.
  void TearDown() override { platform::SystemLog::setCaptureSink(nullptr); }

  std::string console() {
    // Flushes pending log lines first, then returns the text gathered so far and clears it for the
    // next check.
    ZULLoggerFlush();
    std::lock_guard lock(mutex_);
    return std::exchange(console_, {});
  }

  std::mutex mutex_;
  std::string console_;
};

TEST_F(ZIRCRSExceptionHookTest, VerifyWarnsOnceTheHookIsNoLongerInPlace) {
  ZIRCRSExceptionVerifyHandlers();
  // With the hook in place, checking the handlers prints nothing.
  EXPECT_EQ(console(), "");

  platform::Class* cls = platform::ObjectRuntime::classNamed("NSApplication");
  ASSERT_NE(cls, nullptr);
  // The hook is replaced by a no-op, and replaceMethod hands back the hook it displaced, which is
  // kept as ours. Restoring it below puts the hook back.
  const platform::IMP ours =
      cls->replaceMethod(platform::kApplicationReportExceptionSelector.name,
                         platform::makeImplementation(
                             std::function<void(platform::Object&, const platform::Exception&)>(
                                 [](platform::Object&, const platform::Exception&) {})));
  // Now the method is no longer the hook, so the check must warn.
  ZIRCRSExceptionVerifyHandlers();
  EXPECT_NE(console().find("Warning: top-level NSApplication-reported exceptions cannot be "
                           "intercepted"),
            std::string::npos);

  // A second set-up in the process (a new report) finds its own hook again, not a copy of it
  // saved as the method it replaced.
  cls->replaceMethod(platform::kApplicationReportExceptionSelector.name, ours);
  // Initialising a second report must find the method already hooked. It must leave the hook as it
  // is and not save the hook as the method it replaced.
  const fs::path report = home_.path() / "report-2";
  fs::create_directories(report);
  const ZIRCRSContextInitData data = crash_test::contextInitData(report, home_.path());
  ASSERT_TRUE(ZIRCRSContextInitialize(&data));
  EXPECT_EQ(cls->methodImplementation(platform::kApplicationReportExceptionSelector.name), ours);
  // The saved original must be a real method, distinct from the hook, so calls from the hook do
  // not loop back into it.
  const platform::IMP* saved = _zircrs_context.readonly->exception.savedReportException;
  ASSERT_NE(saved, nullptr);
  EXPECT_NE(*saved, ours);
  EXPECT_NE(*saved, nullptr);
  // The hook is in place again, so the check is silent.
  ZIRCRSExceptionVerifyHandlers();
  EXPECT_EQ(console(), "");
}

}  // namespace zircrs_exception_test
