// The crash-time recorder in child processes that really die: a library the program opened with
// dlopen itself after set-up, unknown to the binary-image queue, is added to the images record
// when the process faults in it and its frames are unwound; an exception that escapes once the
// heap is used up is still recorded whole, its type named when the report is processed; and the
// crashed thread's frames, against the C library's backtrace of the same stack taken just before
// the fault, for a fault on a thread with a 64 KiB stack and no alternate one (the handler runs
// on what is left of it), a call through a null function pointer, a fault in a destructor that
// the start files' code without call-frame information runs when a library is closed, and faults
// while the process exits: in an exit handler, in a library's destructor the loader runs, and in
// a static object's destructor the start files' code runs for the loader.
#include <dlfcn.h>
#include <execinfo.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/processing/ZIRCRSProcessReportOperation.h"
#include "crash/reports/processing/ZIRCRSSymbolResolver.h"
#include "crash/tests/context_init_data.h"
#include "crash/tests/heap_watch.h"
#include "crash/tests/record_files.h"
#include "platform/dispatch.h"
#include "platform/value.h"
#include "tests/support/child_process.h"
#include "tests/support/sanitizers.h"
#include "tests/support/temp_home.h"

namespace zircrs_crash_time_record_test {

namespace fs = std::filesystem;

constexpr const char* kReportVariable = "ZIRCRS_CRASH_TIME_REPORT";
constexpr const char* kRootVariable = "ZIRCRS_CRASH_TIME_ROOT";

const std::vector<std::string> kCrashTimeSections = {
    "threads", "runtime", "dispatch_queue_names", "thread_names", "process_stats", "storage"};

void say(std::string_view text) {
  const ssize_t written = write(STDERR_FILENO, text.data(), text.size());
  (void)written;
}

void setUpContextInChild() {
  const ZIRCRSContextInitData data =
      crash_test::contextInitData(std::getenv(kReportVariable), std::getenv(kRootVariable));
  ASSERT_TRUE(ZIRCRSContextInitialize(&data));
  ASSERT_TRUE(ZIRCRSContextIsInitialized());
  // The images loaded so far are listed and their record closed.
  ZIRCRSContextBinaryImageQueue()->sync([] {});
  // The abort or fault that ends the child leaves no core file to write.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

// --- The children ---------------------------------------------------------------------------

using LibraryFault = int (*)(volatile int* target);

// Where the library is called from; the parent finds the return address into it.
__attribute__((noinline)) int callIntoLibrary(LibraryFault fault) {
  const int written = fault(nullptr);
  asm volatile("" ::: "memory");
  return written + 1;
}

TEST(ZIRCRSCrashTimeRecordChild, DISABLED_FaultInADirectlyOpenedLibrary) {
  setUpContextInChild();
  void* library = dlopen(VILMO_DIRECTLY_OPENED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto fault = reinterpret_cast<LibraryFault>(dlsym(library, "vilmo_directly_opened_fault"));
  ASSERT_NE(fault, nullptr) << dlerror();
  std::fprintf(stderr, "caller=%llu\n",
               static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&callIntoLibrary)));
  std::fflush(stderr);
  const volatile int written = callIntoLibrary(fault);
  (void)written;
  say("survived\n");
}

// The C library's backtrace of the calling function's stack, on standard error for the parent:
// "backtrace=" and the return addresses in decimal, innermost first. The first is the return
// into the calling function from this call.
__attribute__((noinline)) void sayBacktrace() {
  void* frames[64];
  const int count = backtrace(frames, static_cast<int>(std::size(frames)));
  std::string text = "backtrace=";
  for (int i = 1; i < count; ++i) {
    text += std::to_string(reinterpret_cast<std::uintptr_t>(frames[i])) + " ";
  }
  say(text + "\n");
}

__attribute__((noinline)) void sayBacktraceThenWriteToNull() {
  sayBacktrace();
  *static_cast<volatile int*>(nullptr) = 1;
  asm volatile("" ::: "memory");
}

void* faultOnThisThread(void*) {
  // The thread runs on its own small stack alone.
  stack_t none{};
  none.ss_flags = SS_DISABLE;
  if (sigaltstack(&none, nullptr) != 0) say("sigaltstack failed\n");
  sayBacktraceThenWriteToNull();
  return nullptr;
}

TEST(ZIRCRSCrashTimeRecordChild, DISABLED_FaultOnASmallStackWithoutAnAlternateOne) {
  setUpContextInChild();
  // backtrace loads its unwinder on its first call: not on the small stack.
  sayBacktrace();
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 65536), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, faultOnThisThread, nullptr), 0);
  pthread_join(thread, nullptr);
  say("survived\n");
}

using Callee = void (*)();

// Calls through the pointer; the call's return address lies in this function.
__attribute__((noinline)) void callThrough(Callee callee) {
  sayBacktrace();
  callee();
  asm volatile("" ::: "memory");
}

TEST(ZIRCRSCrashTimeRecordChild, DISABLED_CallThroughANullFunctionPointer) {
  setUpContextInChild();
  Callee volatile callee = nullptr;
  callThrough(callee);
  say("survived\n");
}

__attribute__((noinline)) void closeLibrary(void* library) {
  sayBacktrace();
  dlclose(library);
  asm volatile("" ::: "memory");
}

TEST(ZIRCRSCrashTimeRecordChild, DISABLED_FaultInADestructorRunAtClose) {
  setUpContextInChild();
  void* library = dlopen(VILMO_DIRECTLY_OPENED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto* target = static_cast<volatile int**>(dlsym(library, "vilmo_directly_opened_write_at_close"));
  ASSERT_NE(target, nullptr) << dlerror();
  *target = nullptr;
  closeLibrary(library);
  say("survived\n");
}

// The exit-time library's hooks (crash/tests/exit_time_library.cc).
extern "C" void (*volatile vilmo_exit_time_destructor_hook)();
extern "C" void (*volatile vilmo_exit_time_static_object_hook)();

__attribute__((noinline)) void writeToNull() {
  *static_cast<volatile int*>(nullptr) = 1;
  asm volatile("" ::: "memory");
}

// Where the exit-time library lies, on standard error for the parent: "library=" and the base.
void sayExitTimeLibrary() {
  Dl_info info{};
  if (dladdr(const_cast<void (**)()>(&vilmo_exit_time_destructor_hook), &info) == 0) return;
  say("library=" + std::to_string(reinterpret_cast<std::uintptr_t>(info.dli_fbase)) + "\n");
}

TEST(ZIRCRSCrashTimeRecordChild, DISABLED_FaultInAnExitHandler) {
  setUpContextInChild();
  // backtrace loads its unwinder on its first call: not while the process exits.
  sayBacktrace();
  ASSERT_EQ(std::atexit(sayBacktraceThenWriteToNull), 0);
  std::exit(0);
}

TEST(ZIRCRSCrashTimeRecordChild, DISABLED_FaultInADestructorTheLoaderRunsAtExit) {
  setUpContextInChild();
  sayBacktrace();
  vilmo_exit_time_destructor_hook = sayBacktraceThenWriteToNull;
  std::exit(0);
}

// The library's destructor function takes the backtrace, and its static object's destructor,
// which the loader's next call runs through the start files' code, faults.
TEST(ZIRCRSCrashTimeRecordChild, DISABLED_FaultInAStaticObjectsDestructorAtExit) {
  setUpContextInChild();
  sayBacktrace();
  sayExitTimeLibrary();
  vilmo_exit_time_destructor_hook = sayBacktrace;
  vilmo_exit_time_static_object_hook = writeToNull;
  std::exit(0);
}

// Escapes its noexcept caller to the terminate handler.
void* volatile gLastBlock = nullptr;

TEST(ZIRCRSCrashTimeRecordChild, DISABLED_BadAllocEscapesWithTheHeapUsedUp) {
  setUpContextInChild();
  say("heap used up\n");
  crash_test::useUpHeapOnThisThread();
  []() noexcept { gLastBlock = ::operator new(64); }();
  say("survived\n");
}

// --- The parents ----------------------------------------------------------------------------

using crash_test::namesOf;
using crash_test::readFile;
using crash_test::sectionsOf;

// The names of the sections after the first.
std::vector<std::string> tailNamesOf(const std::vector<platform::Value>& sections) {
  std::vector<std::string> names = namesOf(sections);
  if (!names.empty()) names.erase(names.begin());
  return names;
}

using crash_test::hexText;

class ZIRCRSCrashTimeRecordTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    fs::create_directories(report_);
  }

  testing_support::ChildTestResult runChild(const std::string& name) {
    return testing_support::runTestInChildProcess(
        "ZIRCRSCrashTimeRecordChild." + name,
        {{kReportVariable, report_.string()}, {kRootVariable, home_.path().string()}});
  }

  const fs::path report_ = home_.path() / "reports" / "report-1";
};

struct ImageEntry {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  bool holds(std::uint64_t address) const { return address - base < size; }
};

// The "load" line of the image at the path, from the report's images record.
std::optional<ImageEntry> loadedImage(const std::vector<platform::Value>& lines,
                                      const std::string& path) {
  for (const platform::Value& line : lines) {
    const platform::Value& load = line["load"];
    const std::string* loadPath = load["path"].asString();
    if (loadPath == nullptr || *loadPath != path) continue;
    return ImageEntry{load["base"].asUInt().value_or(0), load["size"].asUInt().value_or(0)};
  }
  return std::nullopt;
}

TEST_F(ZIRCRSCrashTimeRecordTest, DirectlyOpenedLibraryIsRecordedAndItsFramesUnwound) {
  const auto result = runChild("DISABLED_FaultInADirectlyOpenedLibrary");
  EXPECT_EQ(result.termSignal, SIGSEGV) << result.output;
  EXPECT_EQ(result.output.find("survived"), std::string::npos) << result.output;
  const std::size_t callerAt = result.output.find("caller=");
  ASSERT_NE(callerAt, std::string::npos) << result.output;
  const std::uint64_t caller = std::stoull(result.output.substr(callerAt + 7));

  // Its image, added by the recorder at crash time.
  const std::optional<ImageEntry> library =
      loadedImage(sectionsOf(report_ / "binary_images.clsrecord"), VILMO_DIRECTLY_OPENED_LIBRARY);
  ASSERT_TRUE(library) << readFile(report_ / "binary_images.clsrecord");
  EXPECT_GT(library->size, 0u);
  EXPECT_NE(readFile(report_ / "binary_images.clsrecord").find("\"uuid\":\""), std::string::npos);

  const std::vector<platform::Value> sections = sectionsOf(report_ / "signal.clsrecord");
  ASSERT_GE(sections.size(), 2u) << result.output;
  EXPECT_EQ(namesOf(sections).front(), "signal");
  EXPECT_EQ(tailNamesOf(sections), kCrashTimeSections);
  const platform::Value& threads = sections[1]["threads"];
  const platform::Value* crashed = nullptr;
  for (std::size_t i = 0; i < threads.count(); ++i) {
    if (threads[i]["crashed"].asBool().value_or(false)) crashed = &threads[i];
  }
  ASSERT_NE(crashed, nullptr) << readFile(report_ / "signal.clsrecord");
  std::vector<std::uint64_t> frames;
  const platform::Value& stacktrace = (*crashed)["stacktrace"];
  for (std::size_t i = 0; i < stacktrace.count(); ++i) {
    frames.push_back(stacktrace[i].asUInt().value_or(0));
  }
  // The faulting function and the one that called it, both in the library; then the program's
  // function that called into it, a few hundred bytes of code at most; and on from there.
  ASSERT_GE(frames.size(), 4u) << readFile(report_ / "signal.clsrecord");
  EXPECT_TRUE(library->holds(frames[0])) << frames[0];
  EXPECT_TRUE(library->holds(frames[1])) << frames[1];
  EXPECT_NE(frames[1], frames[0]);
  EXPECT_GT(frames[2], caller);
  EXPECT_LT(frames[2], caller + 4096);
}

// The numbers after "name=" in the child's output.
std::vector<std::uint64_t> numbersSaid(const std::string& output, const std::string& name) {
  std::vector<std::uint64_t> numbers;
  const std::size_t at = output.rfind(name + "=");
  if (at == std::string::npos) return numbers;
  const std::size_t start = at + name.size() + 1;
  std::istringstream line(output.substr(start, output.find('\n', at) - start));
  for (std::uint64_t number = 0; line >> number;) numbers.push_back(number);
  return numbers;
}

// The crashed thread's frames in the signal record, which must hold every section whole.
std::vector<std::uint64_t> crashedThreadFrames(const fs::path& record) {
  const std::vector<platform::Value> sections = sectionsOf(record);
  EXPECT_EQ(namesOf(sections).front(), "signal");
  EXPECT_EQ(tailNamesOf(sections), kCrashTimeSections) << readFile(record);
  const std::string text = readFile(record);
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), sections.size());
  std::vector<std::uint64_t> frames;
  if (sections.size() < 2) return frames;
  const platform::Value& threads = sections[1]["threads"];
  for (std::size_t i = 0; i < threads.count(); ++i) {
    if (!threads[i]["crashed"].asBool().value_or(false)) continue;
    const platform::Value& stacktrace = threads[i]["stacktrace"];
    for (std::size_t j = 0; j < stacktrace.count(); ++j) {
      frames.push_back(stacktrace[j].asUInt().value_or(0));
    }
  }
  return frames;
}

// The last `count` frames.
std::vector<std::uint64_t> lastFrames(const std::vector<std::uint64_t>& frames, std::size_t count) {
  return {frames.end() - static_cast<std::ptrdiff_t>(std::min(count, frames.size())), frames.end()};
}

// The crashed thread's frames, each time against the C library's backtrace taken just before the
// fault in the function that faults (or makes the call that does): the walk has the same return
// addresses below that function down to the thread's first one, a frame in that function, and
// above it the frames the backtrace cannot have.
TEST_F(ZIRCRSCrashTimeRecordTest, CrashedThreadsFramesMatchTheLibrarysBacktrace) {
  struct Case {
    const char* child;
    // Frames the walk has above the one in the function that took the backtrace.
    std::size_t framesAbove;
    bool nullPC;
  } const cases[] = {
      {"DISABLED_FaultOnASmallStackWithoutAnAlternateOne", 0, false},
      // The null PC itself.
      {"DISABLED_CallThroughANullFunctionPointer", 1, true},
      // The destructor, the C library's finalizer, the start files' function without call-frame
      // information, the loader's closing functions: at least those.
      {"DISABLED_FaultInADestructorRunAtClose", 4, false},
      // Called by the C library's exit handlers, and by the loader's finalizer called by them.
      {"DISABLED_FaultInAnExitHandler", 0, false},
      {"DISABLED_FaultInADestructorTheLoaderRunsAtExit", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.child);
    fs::remove_all(report_);
    fs::create_directories(report_);
    const auto result = runChild(c.child);
    EXPECT_EQ(result.termSignal, SIGSEGV) << result.output;
    EXPECT_EQ(result.output.find("survived"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("sigaltstack failed"), std::string::npos) << result.output;
    const std::vector<std::uint64_t> expected = numbersSaid(result.output, "backtrace");
    ASSERT_GE(expected.size(), 2u) << result.output;
    const std::vector<std::uint64_t> frames = crashedThreadFrames(report_ / "signal.clsrecord");
    ASSERT_GE(frames.size(), expected.size() + c.framesAbove)
        << readFile(report_ / "signal.clsrecord") << readFile(report_ / "sdk.log");
    const std::vector<std::uint64_t> below(expected.begin() + 1, expected.end());
    EXPECT_EQ(lastFrames(frames, below.size()), below);
    // The frame in the function that took the backtrace, near the return from that call.
    const std::uint64_t inFunction = frames[frames.size() - expected.size()];
    EXPECT_LT(inFunction > expected.front() ? inFunction - expected.front()
                                            : expected.front() - inFunction,
              256u);
    if (c.framesAbove == 0) {
      EXPECT_EQ(frames.size(), expected.size());
    }
    // A PC that points nowhere is a frame as it is.
    EXPECT_EQ(frames.front() == 0, c.nullPC);
  }
}

// A static object's destructor that faults as the process exits: the walk goes through the C
// library's finalizer and the start files' function, which has no call-frame information and
// keeps the loader's register in its frame-pointer slot, to the loader's call that ran it. The
// library's destructor function, which the same loader instruction called just before, took the
// C library's backtrace of the frames from there on: the walk has exactly those below the four
// frames above (the faulting function, the destructor, the finalizer, the start files' function).
TEST_F(ZIRCRSCrashTimeRecordTest, StaticObjectsDestructorAtExitIsWalkedToTheThreadsEntry) {
  const auto result = runChild("DISABLED_FaultInAStaticObjectsDestructorAtExit");
  EXPECT_EQ(result.termSignal, SIGSEGV) << result.output;
  const std::vector<std::uint64_t> said = numbersSaid(result.output, "backtrace");
  ASSERT_GE(said.size(), 3u) << result.output;
  const std::vector<std::uint64_t> library = numbersSaid(result.output, "library");
  ASSERT_EQ(library.size(), 1u) << result.output;
  // From the return into the loader's function on.
  const std::vector<std::uint64_t> below(said.begin() + 1, said.end());
  const std::vector<std::uint64_t> frames = crashedThreadFrames(report_ / "signal.clsrecord");
  ASSERT_EQ(frames.size(), below.size() + 4)
      << readFile(report_ / "signal.clsrecord") << readFile(report_ / "sdk.log");
  EXPECT_EQ(lastFrames(frames, below.size()), below);
  // The destructor and the start files' function lie in the library, the finalizer outside it.
  const auto inLibrary = [&library](std::uint64_t pc) {
    return pc >= library.front() && pc - library.front() < (1u << 20);
  };
  EXPECT_FALSE(inLibrary(frames[0]));
  EXPECT_TRUE(inLibrary(frames[1]));
  EXPECT_FALSE(inLibrary(frames[2]));
  EXPECT_TRUE(inLibrary(frames[3]));
}

TEST_F(ZIRCRSCrashTimeRecordTest, EscapingBadAllocWithTheHeapUsedUpIsRecordedWhole) {
#if VILMO_ADDRESS_SANITIZER || VILMO_THREAD_SANITIZER
  GTEST_SKIP() << "the sanitizers' allocators take the place of the heap this uses up";
#endif
  const auto result = runChild("DISABLED_BadAllocEscapesWithTheHeapUsedUp");
  EXPECT_EQ(result.termSignal, SIGABRT) << result.output;
  EXPECT_NE(result.output.find("heap used up"), std::string::npos) << result.output;
  EXPECT_EQ(result.output.find("survived"), std::string::npos) << result.output;

  const fs::path record = report_ / "exception.clsrecord";
  std::vector<platform::Value> sections = sectionsOf(record);
  ASSERT_FALSE(sections.empty()) << readFile(report_ / "sdk.log");
  const std::vector<std::string> names = namesOf(sections);
  EXPECT_EQ(names.front(), "exception");
  EXPECT_EQ(tailNamesOf(sections), kCrashTimeSections);
  // Every line whole: as many lines as sections.
  const std::string text = readFile(record);
  EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), sections.size());
  EXPECT_NE(readFile(report_ / "sdk.log").find("Finished recording an exception structure"),
            std::string::npos)
      << readFile(report_ / "sdk.log");
  const platform::Value& exception = sections.front()["exception"];
  EXPECT_EQ(*exception["type"].asString(), "c++");
  EXPECT_EQ(hexText(exception["name"]), "St9bad_alloc");
  EXPECT_EQ(hexText(exception["reason"]), "std::bad_alloc");

  // The next launch processes the report: the type gets its readable name.
  const auto report = ZIRCRSInternalReport::initWithPath(std::optional<std::string>(report_),
                                                         std::optional<std::string>("report-1"));
  ASSERT_TRUE(report);
  std::make_shared<ZIRCRSProcessReportOperation>(report, std::make_shared<ZIRCRSSymbolResolver>())
      ->start();
  sections = sectionsOf(record);
  ASSERT_FALSE(sections.empty());
  EXPECT_EQ(hexText(sections.front()["exception"]["name"]), "std::bad_alloc");
  EXPECT_EQ(hexText(sections.front()["exception"]["reason"]), "std::bad_alloc");
  EXPECT_EQ(namesOf(sections), names);
}

}  // namespace zircrs_crash_time_record_test
