// A crash of the built application comes back as an uploaded report on its next launch, and the
// report says where it happened. One row per cause, each in a temporary home of its own with its
// service addresses on loopback fakes: the application sent SIGSEGV or SIGABRT from outside, or
// a child of this program that runs the application's start-up and then faults (a null write, a
// store at a function's first instruction, abort, a trap, an escaping exception, a fault in a
// library opened late, two threads faulting at once, a stack overflow, an exception thrown with
// the heap used up, a stack overflow on a thread a library started, a null write on a small stack
// without an alternate one, a call through a null function pointer, a fault below a frame without
// call-frame tables, a fault in a library's destructor as it is closed). The program has no way to
// make itself crash; the faults live here. The uploaded report is read as the collection service
// gets it: the crashed thread's record and its symbolicated frames must name the faulting function
// and reach the thread's entry, and where the child took glibc's backtrace() just before its fault,
// the report's frames below that function must be backtrace()'s. Real faults: this program runs
// from the plain build, without the sanitizers.
#include <QApplication>
#include <dlfcn.h>
#include <execinfo.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/KCTTestMessages.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/reports/managers/ZIRCRSExistingReportManager.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/tests/full_disk.h"
#include "crash/tests/report_message_files.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/json.h"
#include "platform/notification_center.h"
#include "platform/thread.h"
#include "platform/url_session.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_collection_service.h"
#include "tests/support/foreign_thread.h"
#include "tests/support/temp_home.h"
#include "vilmo/LoadHooks.h"
#include "vilmo/tests/app_child_environment.h"
#include "vilmo/tests/crash_reports.h"
#include "vilmo/vilmo_test_app_newApp.h"

// Its first instruction is the store, so the thread stops at the function's very first byte: no
// prologue has run, the return address is the one the call pushed, and a name looked up a byte
// before the stop would be the function placed before this one. Written out, as no compiler
// setting gives that shape in both the unoptimised and the optimised build.
extern "C" void crash_end_to_end_store_at_entry(int* target);
asm(R"(
  .pushsection .text
  .globl crash_end_to_end_store_at_entry
  .type crash_end_to_end_store_at_entry, @function
crash_end_to_end_store_at_entry:
  .cfi_startproc
  movl $1, (%rdi)
  ret
  .cfi_endproc
  .size crash_end_to_end_store_at_entry, .-crash_end_to_end_store_at_entry
  .popsection
)");

// Keeps a frame pointer but has no call-frame table (no .cfi directives, so no entry in
// .eh_frame), like start files' code and hand-written assembly: a walk leaves its frame only by
// the frame pointer. Calls the function it is given.
extern "C" void crash_end_to_end_call_without_tables(void (*function)());
asm(R"(
  .pushsection .text
  .globl crash_end_to_end_call_without_tables
  .type crash_end_to_end_call_without_tables, @function
crash_end_to_end_call_without_tables:
  pushq %rbp
  movq %rsp, %rbp
  callq *%rdi
  popq %rbp
  ret
  .size crash_end_to_end_call_without_tables, .-crash_end_to_end_call_without_tables
  .popsection
)");

namespace crash_end_to_end_test {

namespace fs = std::filesystem;

using vilmo_test::crashReportsReceived;
using vilmo_test::directoriesIn;
using vilmo_test::holdsACrash;
using vilmo_test::kAlreadyRunningLine;
using vilmo_test::kBroughtForwardLine;
using vilmo_test::kCrashReporterStartedLine;
using vilmo_test::reportIdentifierIn;
using vilmo_test::sectionsOf;

const std::vector<std::string> kArguments{"-ZIRDebugEnabled", "-ZIRLoggerForceSTDERR"};
constexpr const char* kChildTest = "CrashEndToEndChild.DISABLED_FaultsOnceStarted";
// The row whose fault the child makes, by name.
constexpr const char* kCauseVariable = "VILMO_TEST_CAUSE";
// When set, the seconds between the end of the launch and the child's fault (none: the next turn
// of the main queue).
constexpr const char* kFaultDelayVariable = "VILMO_TEST_FAULT_DELAY";
// When set, the bytes each file of the child may grow to from just before its fault on, as a disk
// with that little room left.
constexpr const char* kRoomAtTheFaultVariable = "VILMO_TEST_ROOM_AT_THE_FAULT";
// Real seconds: each row starts the whole application twice.
constexpr double kPatience = 90;

constexpr const char* kSignalRecord = "signal.clsrecord";
constexpr const char* kExceptionRecord = "exception.clsrecord";
// The library the child opens once the crash reporter is set up, beside this program, and its
// faulting function.
constexpr const char* kFaultLibrary = "libvilmo_crash_fault_library.so";
constexpr const char* kFaultLibraryFunction = "crash_end_to_end_library_fault";
// The library's pointer its static object writes through as the library is closed, and that
// object's destructor.
constexpr const char* kFaultLibraryWriteAtClose = "crash_end_to_end_library_write_at_close";
constexpr const char* kFaultLibraryDestructor =
    "(anonymous namespace)::WritesAtClose::~WritesAtClose";
// What the child writes glibc's backtrace() to, in the temporary home.
constexpr const char* kBacktraceFile = "backtrace";
// The stack of the thread whose handler has no alternate stack to run on.
constexpr std::size_t kSmallStack = 64 * 1024;
// What the child names the threads it faults on.
constexpr const char* kWorkerName = "crash.worker";
// The thread each URL session drives its transfers on.
constexpr const char* kURLSessionThreadName = "url.session";
// Where a thread of the project starts (its body runs inside the helper's own function), and
// where the main thread does.
constexpr const char* kProjectThreadEntry = "platform::startThread";
constexpr const char* kMainEntry = "main";

// ---- The faults of the child, each in a function of its own for the report to name. Out of
// line, so that the optimised build keeps them as the functions they are.

[[gnu::noinline]] void writeThroughNull() {
  // Both volatile: neither the address nor the write may be reasoned away.
  volatile int* volatile target = nullptr;
  *target = 1;
}

[[gnu::noinline]] void abortHere() { std::abort(); }

[[gnu::noinline]] void trapHere() { __builtin_trap(); }

[[gnu::noinline]] void throwOutOfABlock() {
  throw std::runtime_error("escaped a block of the main queue");
}

// Stores what it does not want folded away (the work after a call that keeps the call a call,
// and not a jump that leaves the caller's frame off the stack).
volatile int gKept = 0;

// glibc's backtrace() as its caller sees it: from the return address into the caller outward, one
// frame a line, the address in hex, then (for the failure message only) the file and the name
// dladdr finds. Written to the temporary home, which the child has as its HOME.
[[gnu::noinline]] void writeBacktraceOfCaller() {
  void* frames[64];
  const int count = backtrace(frames, std::size(frames));
  std::ofstream out(fs::path(std::getenv("HOME")) / kBacktraceFile);
  // The first frame is this function's own.
  for (int i = 1; i < count; ++i) {
    Dl_info found{};
    const bool known = dladdr(frames[i], &found) != 0;
    out << std::hex << reinterpret_cast<std::uintptr_t>(frames[i]) << " "
        << (known && found.dli_fname ? fs::path(found.dli_fname).filename().string() : "?") << " "
        << (known && found.dli_sname ? found.dli_sname : "?") << "\n";
  }
  if (!out.flush()) std::_Exit(8);
}

// The call pushes its return address and goes to 0: the thread stops at PC 0 with its caller's
// return address at the stack pointer.
[[gnu::noinline]] void callThroughNull() {
  writeBacktraceOfCaller();
  void (*volatile function)() = nullptr;
  function();
  gKept = 1;
}

// The fault is one call below a frame that has no call-frame table. backtrace() stops at such a
// frame, so it is taken in the caller of that frame.
[[gnu::noinline]] void faultBelowAFrameWithoutTables() {
  writeBacktraceOfCaller();
  crash_end_to_end_call_without_tables(writeThroughNull);
  gKept = 1;
}

[[gnu::noinline]] void traceAndWriteThroughNull() {
  writeBacktraceOfCaller();
  volatile int* volatile target = nullptr;
  *target = 1;
}

// The thread's own stack is all its handler has: the alternate stack is switched off, and what
// 64 KiB leave after the C library's thread block and these few frames is the handler's.
void* runWithoutAnAlternateStack(void*) {
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  if (sigaltstack(&off, nullptr) != 0) std::_Exit(6);
  traceAndWriteThroughNull();
  return nullptr;
}

void writeThroughNullOnASmallStack() {
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 ||
      pthread_attr_setstacksize(&attributes, kSmallStack) != 0 ||
      pthread_create(&thread, &attributes, runWithoutAnAlternateStack, nullptr) != 0) {
    std::_Exit(6);
  }
  pthread_join(thread, nullptr);
}

// Threads of the project's own, released together, each storing through a null pointer.
void storeAtEntryOnWorkers(int count) {
  std::atomic<int> arrived{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < count; ++i) {
    workers.push_back(platform::startThread([&arrived, count] {
      pthread_setname_np(pthread_self(), kWorkerName);
      arrived.fetch_add(1);
      while (arrived.load() < count) {
      }
      crash_end_to_end_store_at_entry(nullptr);
    }));
  }
  for (std::thread& worker : workers) worker.join();
}

void storeAtEntryOnAWorker() { storeAtEntryOnWorkers(1); }
void storeAtEntryOnTwoWorkersAtOnce() { storeAtEntryOnWorkers(2); }

// Opened with the loader itself, not platform::SharedLibrary, which would tell the crash reporter
// of it: the fault follows at once, before any rescan of the loaded images could record it.
void* openTheFaultLibrary() {
  const fs::path library = fs::read_symlink("/proc/self/exe").parent_path() / kFaultLibrary;
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) std::_Exit(5);
  return handle;
}

void* symbolOfTheFaultLibrary(void* handle, const char* name) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) std::_Exit(5);
  return symbol;
}

void faultInALibraryOpenedNow() {
  reinterpret_cast<void (*)()>(
      symbolOfTheFaultLibrary(openTheFaultLibrary(), kFaultLibraryFunction))();
}

// The library's static object writes through null as the library is closed: the loader calls the
// start files' code, which has no call-frame table, and that calls the C library's finalizer,
// which runs the destructor. backtrace() stops at the frame without tables, so it is taken in
// the function that closes the library.
[[gnu::noinline]] void closeALibraryWhoseDestructorFaults() {
  void* handle = openTheFaultLibrary();
  *static_cast<volatile int**>(symbolOfTheFaultLibrary(handle, kFaultLibraryWriteAtClose)) =
      nullptr;
  writeBacktraceOfCaller();
  dlclose(handle);
  gKept = 1;
}

// Each frame keeps a page in use across the call, so that nothing folds the recursion away. The
// depth bound is never reached; it keeps the compiler from calling the recursion endless.
[[gnu::noinline]] int overflowTheStack(volatile char* previous, long depth) {
  volatile char page[4096];
  page[0] = previous == nullptr ? 0 : previous[0];
  page[sizeof page - 1] = static_cast<char>(depth);
  if (depth > (1L << 40)) return page[0];
  return overflowTheStack(page, depth + 1) + page[0];
}

// Installed without SA_ONSTACK: it runs on the interrupted thread's own stack, which it uses up.
void overflowOnThisThread(int) { overflowTheStack(nullptr, 0); }

// The start routine of a thread a library started with the C library's pthread_create, unseen
// by the application. backtrace() cannot run on the overflowed stack, so it is taken before the
// recursion starts: below the recursion the report's frames must be its frames. (The frames gdb
// shows for the child's core are those too.)
[[gnu::noinline]] void* traceAndOverflowTheStack(void*) {
  writeBacktraceOfCaller();
  gKept = overflowTheStack(nullptr, 0);
  return nullptr;
}

void overflowOnALibrarysThread() {
  if (!testing_support::runOnForeignThread(traceAndOverflowTheStack, nullptr)) std::_Exit(5);
}

// The application's URL sessions run nothing of a caller's on their threads (completions and
// delegates go to queues), so a signal sent to one of those threads runs the overflow there.
void overflowTheURLSessionThread() {
  // The shared session starts its thread with its first task; the request goes nowhere.
  platform::URLSession::sharedSession()
      ->dataTask(platform::URLRequest(platform::URL("http://127.0.0.1:1/")), {})
      ->resume();
  struct sigaction action {};
  action.sa_handler = overflowOnThisThread;
  sigemptyset(&action.sa_mask);
  if (sigaction(SIGUSR2, &action, nullptr) != 0) std::_Exit(6);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(entry.path() / "comm");
      std::string name;
      if (!std::getline(comm, name) || name != kURLSessionThreadName) continue;
      const pid_t thread = std::stoi(entry.path().filename().string());
      if (syscall(SYS_tgkill, getpid(), thread, SIGUSR2) != 0) std::_Exit(6);
      // The overflow ends the process from that thread.
      for (;;) pause();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::_Exit(6);
}

// The blocks that use up the heap, chained through themselves (keeping them takes no memory of
// its own). Volatile: the optimiser would otherwise drop allocations nothing reads.
void* volatile gHeapKept = nullptr;

// Volatile: an allocation freed unread may be left out altogether.
void makeThisThreadsArena() {
  void* volatile block = std::malloc(64);
  std::free(block);
}

// A thread that allocates for the first time while the heap is used up (a stand-in timer
// thread taking the duty, a worker started meanwhile) cannot map an arena of its own, and
// without one every allocation it makes fails: it would throw before the heap's user and be
// recorded as the crash. A thread that ends leaves its arena to the next thread that needs one,
// so a good number are made and ended just before the heap is used up, kept for those (a thread
// started in between takes one too).
void leaveSpareArenas() {
  constexpr int kSpareArenas = 64;
  std::vector<std::thread> threads;
  for (int i = 0; i < kSpareArenas; ++i) {
    threads.push_back(platform::startThread([] { makeThisThreadsArena(); }));
  }
  for (std::thread& thread : threads) thread.join();
}

// Uses up the heap, keeping every block, then allocates once more: the std::bad_alloc escapes.
[[gnu::noinline]] void allocateWithTheHeapUsedUp() {
  leaveSpareArenas();
  // The address space runs out, not the machine: a little above what the process maps now.
  long pages = 0;
  {
    std::ifstream statm("/proc/self/statm");
    statm >> pages;
  }
  const rlim_t bound = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{64} << 20);
  const rlimit limit{bound, bound};
  if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(7);
  for (std::size_t size = std::size_t{1} << 20; size >= sizeof(void*); size /= 2) {
    while (void* block = std::malloc(size)) {
      *static_cast<void**>(block) = gHeapKept;
      gHeapKept = block;
    }
  }
  for (;;) gHeapKept = new void*(gHeapKept);
}

// The allocator gives each thread an arena of its own, and a thread whose arena is used up takes
// room from the main thread's arena (and, on the main thread, from any other thread's). So the
// heap is used up on a thread of its own while the main thread waits for it: the main arena's
// one user allocates nothing meanwhile, and the application's other threads (the URL session's
// transfers, the queues' workers) keep their arenas and cannot fail first. The arenas are many
// enough for a thread each (set in the child before anything starts).
void allocateWithTheHeapUsedUpOnAThread() {
  std::thread worker = platform::startThread([] {
    pthread_setname_np(pthread_self(), kWorkerName);
    // Its arena is made now, while the address space still has room for it.
    makeThisThreadsArena();
    allocateWithTheHeapUsedUp();
  });
  worker.join();
}

// ---- The rows

struct Cause {
  const char* name;
  // Sent to the running application with kill; 0 for a fault of the child's own.
  int sentSignal = 0;
  // What the child does on a turn of the main queue once the application has started.
  void (*fault)() = nullptr;
  // The signal the first run dies by.
  int endingSignal = 0;
  // The record the crash is written to, and for an exception record the exception's type.
  const char* crashRecord = kSignalRecord;
  const char* exceptionType = nullptr;

  // What the uploaded report says of the crashed thread. Its name, when set.
  const char* threadName = nullptr;
  // The function named by frame 0, or by one of the first topWithin frames (an abort stops in
  // the C library, an exception in the crash reporter's own recording); none for a signal sent
  // from outside, which stops the thread wherever it was.
  const char* top = nullptr;
  std::size_t topWithin = 1;
  // A call through a null function pointer: frame 0 is the PC 0 and the top is frame 1, the
  // function that made the call.
  bool calledNull = false;
  // When set, a function named above the top one: the one it called to end the process.
  const char* below = nullptr;
  // When set, what the frame right below the top one names (a frame the walk leaves only by its
  // frame pointer).
  const char* next = nullptr;
  // The library of the top frame; unset, this program.
  const char* topLibrary = nullptr;
  // The thread's entry, named further down than the top.
  const char* entry = kMainEntry;
  // When set, the function that took glibc's backtrace() just before the fault (the faulting one
  // or a caller of it): below its frame the report's frames must be backtrace()'s, return address
  // for return address, at least down to the entry.
  const char* traced = nullptr;

  // Children crashed one after the other. Each one's record is checked on disk; the last one's
  // is also uploaded and read back (an upload per round takes the application's start twice).
  int rounds = 1;
};

void PrintTo(const Cause& cause, std::ostream* out) { *out << cause.name; }

const Cause kCauses[] = {
    {.name = "SIGSEGV sent to the application", .sentSignal = SIGSEGV, .endingSignal = SIGSEGV},
    {.name = "SIGABRT sent to the application", .sentSignal = SIGABRT, .endingSignal = SIGABRT},
    {.name = "a null write on the main queue",
     .fault = writeThroughNull,
     .endingSignal = SIGSEGV,
     .top = "crash_end_to_end_test::writeThroughNull"},
    {.name = "abort from a named function on the main queue",
     .fault = abortHere,
     .endingSignal = SIGABRT,
     .top = "crash_end_to_end_test::abortHere",
     .topWithin = 4,
     .below = "abort"},
    {.name = "a std::runtime_error escaping a main-queue block",
     .fault = throwOutOfABlock,
     .endingSignal = SIGABRT,
     .crashRecord = kExceptionRecord,
     .exceptionType = "std::runtime_error",
     .top = "crash_end_to_end_test::throwOutOfABlock",
     .topWithin = 24},
    {.name = "a null write at the first instruction of a function on a worker thread",
     .fault = storeAtEntryOnAWorker,
     .endingSignal = SIGSEGV,
     .threadName = kWorkerName,
     .top = "crash_end_to_end_store_at_entry",
     .entry = kProjectThreadEntry},
    {.name = "a trap in a named function",
     .fault = trapHere,
     .endingSignal = SIGILL,
     .top = "crash_end_to_end_test::trapHere"},
    {.name = "a fault in a library opened after set-up",
     .fault = faultInALibraryOpenedNow,
     .endingSignal = SIGSEGV,
     .top = kFaultLibraryFunction,
     .topLibrary = kFaultLibrary},
    {.name = "two worker threads storing through null at once",
     .fault = storeAtEntryOnTwoWorkersAtOnce,
     .endingSignal = SIGSEGV,
     .threadName = kWorkerName,
     .top = "crash_end_to_end_store_at_entry",
     .entry = kProjectThreadEntry,
     .rounds = 20},
    {.name = "a stack overflow on the URL session's thread",
     .fault = overflowTheURLSessionThread,
     .endingSignal = SIGSEGV,
     .threadName = kURLSessionThreadName,
     .top = "crash_end_to_end_test::overflowTheStack",
     .entry = kProjectThreadEntry},
    {.name = "an uncaught std::bad_alloc with the heap used up",
     .fault = allocateWithTheHeapUsedUpOnAThread,
     .endingSignal = SIGABRT,
     .crashRecord = kExceptionRecord,
     .exceptionType = "std::bad_alloc",
     .threadName = kWorkerName,
     .top = "crash_end_to_end_test::allocateWithTheHeapUsedUp",
     .topWithin = 24,
     .entry = kProjectThreadEntry},
    {.name = "a stack overflow on a thread a library started with the C library's pthread_create",
     .fault = overflowOnALibrarysThread,
     .endingSignal = SIGSEGV,
     .top = "crash_end_to_end_test::overflowTheStack",
     // The start routine: the library only starts the thread, and the C library's own frames
     // below it have no names in its file (backtrace() has them by address).
     .entry = "crash_end_to_end_test::traceAndOverflowTheStack",
     .traced = "crash_end_to_end_test::traceAndOverflowTheStack"},
    {.name = "a null write on a 64 KiB thread stack with the alternate stack switched off",
     .fault = writeThroughNullOnASmallStack,
     .endingSignal = SIGSEGV,
     .top = "crash_end_to_end_test::traceAndWriteThroughNull",
     .entry = "crash_end_to_end_test::runWithoutAnAlternateStack",
     .traced = "crash_end_to_end_test::traceAndWriteThroughNull"},
    {.name = "a call through a null function pointer on the main queue",
     .fault = callThroughNull,
     .endingSignal = SIGSEGV,
     .top = "crash_end_to_end_test::callThroughNull",
     .topWithin = 2,
     .calledNull = true,
     .traced = "crash_end_to_end_test::callThroughNull"},
    {.name = "a null write one call below a frame without call-frame tables",
     .fault = faultBelowAFrameWithoutTables,
     .endingSignal = SIGSEGV,
     .top = "crash_end_to_end_test::writeThroughNull",
     .next = "crash_end_to_end_call_without_tables",
     .traced = "crash_end_to_end_test::faultBelowAFrameWithoutTables"},
    {.name = "a null write in a library's static destructor as the library is closed",
     .fault = closeALibraryWhoseDestructorFaults,
     .endingSignal = SIGSEGV,
     .top = kFaultLibraryDestructor,
     .topLibrary = kFaultLibrary,
     .traced = "crash_end_to_end_test::closeALibraryWhoseDestructorFaults"},
};

// ---- The child: the application's start-up path, then the fault of the row named in
// kCauseVariable.

TEST(CrashEndToEndChild, DISABLED_FaultsOnceStarted) {
  const char* named = std::getenv(kCauseVariable);
  ASSERT_NE(named, nullptr);
  const auto row =
      std::find_if(std::begin(kCauses), std::end(kCauses),
                   [named](const Cause& cause) { return cause.name == std::string_view(named); });
  ASSERT_NE(row, std::end(kCauses));
  void (*const fault)() = row->fault;
  ASSERT_NE(fault, nullptr);
  // An arena per thread, whatever the number of processors (see the heap row's fault).
  if (fault == allocateWithTheHeapUsedUpOnAThread) mallopt(M_ARENA_MAX, 1024);
  runClassLoadHooks();
  platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE);
  int argc = 1;
  char name[] = "vilmo";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  // Should the fault not end it, the child ends failed instead of running on.
  ::alarm(60);
  const char* delayText = std::getenv(kFaultDelayVariable);
  const double delay = delayText != nullptr ? std::strtod(delayText, nullptr) : 0;
  const char* roomText = std::getenv(kRoomAtTheFaultVariable);
  const rlim_t room = roomText != nullptr ? std::strtoull(roomText, nullptr, 10) : 0;
  // The launch configures the SDK, which creates the crash reporter and sets up its capture
  // core; the fault comes on a later turn of the main queue (after the delay, when one is given,
  // the main queue running on meanwhile).
  const auto observer = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kApplicationDidFinishLaunchingNotification, nullptr, nullptr,
      [fault, delay, room](const platform::Notification&) {
        platform::Queue::main()->after(delay, [fault, room] {
          if (!ZIRCRSContextIsInitialized()) std::_Exit(3);
          if (room != 0) crash_test::leaveRoomForEachFile(room);
          fault();
          std::_Exit(4);
        });
      });
  vilmo_test_app_newApp::main();
  ADD_FAILURE() << "the application ran to its end";
}

// ---- Reading what the report says

// Each section's name (its one key).
std::vector<std::string> sectionNames(const std::vector<platform::Value>& sections) {
  std::vector<std::string> names;
  for (const platform::Value& section : sections) {
    const platform::Dictionary* object = section.asDictionary();
    names.push_back(object != nullptr && object->size() == 1 ? object->keys().front() : "?");
  }
  return names;
}

// Every section a crash record holds once its writing completed, in order.
std::vector<std::string> wholeRecord(const Cause& cause) {
  return {cause.crashRecord == std::string_view(kSignalRecord) ? "signal" : "exception",
          "threads",
          "runtime",
          "dispatch_queue_names",
          "thread_names",
          "process_stats",
          "storage"};
}

// What the record's first section says of the crash: the signal's number, or the exception's
// type.
std::string causeIn(const std::vector<platform::Value>& sections) {
  if (sections.empty()) return "(no sections)";
  const platform::Value& first = sections.front();
  if (const auto number = first["signal"]["number"].asUInt()) return std::to_string(*number);
  if (const std::string* type = first["exception"]["name"].asString()) {
    return ZIRCRSFileHexDecodeString(*type).value_or("(not hex text)");
  }
  return "(neither a signal nor an exception)";
}

std::string expectedCause(const Cause& cause) {
  return cause.exceptionType != nullptr ? cause.exceptionType : std::to_string(cause.endingSignal);
}

struct Frame {
  // As the record has it: the stopped PC for frame 0, a return address further down.
  std::uintptr_t address = 0;
  // Empty when the frame was not named.
  std::string symbol;
  std::string library;
};

struct CrashedThread {
  std::string name;
  std::vector<Frame> frames;
};

std::ostream& operator<<(std::ostream& out, const CrashedThread& thread) {
  out << "thread \"" << thread.name << "\":";
  for (std::size_t i = 0; i < thread.frames.size(); ++i) {
    out << "\n  #" << i << " " << std::hex << thread.frames[i].address << std::dec << " "
        << (thread.frames[i].symbol.empty() ? "?" : thread.frames[i].symbol) << " ("
        << thread.frames[i].library << ")";
  }
  return out;
}

const std::string* fileIn(const std::map<std::string, std::string>& files,
                          const std::string& name) {
  const auto found = files.find(name);
  return found == files.end() ? nullptr : &found->second;
}

// The thread the record marks as crashed (exactly one must be), with its name from the record
// and its frames from the symbolicated file beside it.
std::optional<CrashedThread> crashedThreadIn(const std::map<std::string, std::string>& files,
                                             const std::string& record) {
  const std::string* raw = fileIn(files, record);
  const std::string* symbolicated = fileIn(files, record + ".symbolicated");
  if (raw == nullptr || symbolicated == nullptr) {
    ADD_FAILURE() << record << " or its symbolicated frames not uploaded";
    return std::nullopt;
  }
  std::optional<std::size_t> crashed;
  int marked = 0;
  const platform::Array* names = nullptr;
  const platform::Array* addresses = nullptr;
  const std::vector<platform::Value> sections = sectionsOf(*raw);
  for (const platform::Value& section : sections) {
    if (const platform::Array* threads = section["threads"].asArray()) {
      for (std::size_t i = 0; i < threads->size(); ++i) {
        if ((*threads)[i]["crashed"].asBool().value_or(false)) {
          crashed = i;
          addresses = (*threads)[i]["stacktrace"].asArray();
          ++marked;
        }
      }
    }
    if (const platform::Array* threadNames = section["thread_names"].asArray()) names = threadNames;
  }
  if (marked != 1) {
    ADD_FAILURE() << marked << " threads marked crashed in " << record;
    return std::nullopt;
  }
  const std::vector<platform::Value> framesFile = sectionsOf(*symbolicated);
  const platform::Array* threads =
      framesFile.empty() ? nullptr : framesFile.front()["threads"].asArray();
  if (threads == nullptr || *crashed >= threads->size() || !(*threads)[*crashed].asArray()) {
    ADD_FAILURE() << "no symbolicated frames for thread " << *crashed << ": " << *symbolicated;
    return std::nullopt;
  }
  CrashedThread thread;
  if (names != nullptr && *crashed < names->size() && (*names)[*crashed].asString()) {
    thread.name = *(*names)[*crashed].asString();
  }
  const platform::Array& frames = *(*threads)[*crashed].asArray();
  // The symbolicated frames are the record's, one for one.
  if (addresses == nullptr || addresses->size() != frames.size()) {
    ADD_FAILURE() << "the record's frames are not the symbolicated ones: " << *raw << "\n"
                  << *symbolicated;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string* symbol = frames[i]["symbol"].asString();
    const std::string* library = frames[i]["library"].asString();
    thread.frames.push_back({static_cast<std::uintptr_t>((*addresses)[i].asUInt().value_or(0)),
                             symbol ? *symbol : "", library ? *library : ""});
  }
  return thread;
}

// Whether a frame's symbol names the function: the very name, or the function's qualified name
// followed by its parameters, at the start or as a template argument (the callable a thread
// runs, when the optimiser folded the function into its caller).
bool names(const std::string& symbol, std::string_view function) {
  if (symbol == function) return true;
  const std::string called = std::string(function) + "(";
  for (std::size_t at = symbol.find(called); at != std::string::npos;
       at = symbol.find(called, at + 1)) {
    if (at == 0 || symbol[at - 1] == '<' || symbol[at - 1] == ' ') return true;
  }
  return false;
}

std::optional<std::size_t> firstFrameNaming(const CrashedThread& thread, std::string_view function,
                                            std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < std::min(to, thread.frames.size()); ++i) {
    if (names(thread.frames[i].symbol, function)) return i;
  }
  return std::nullopt;
}

// The return addresses of the child's backtrace(), from the one into the function that took it
// outward.
std::vector<std::uintptr_t> addressesOf(const std::string& backtrace) {
  std::vector<std::uintptr_t> addresses;
  std::istringstream lines(backtrace);
  for (std::string line; std::getline(lines, line);) {
    std::uintptr_t address = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), address, 16);
    if (error != std::errc() || end == line.data()) break;
    addresses.push_back(address);
  }
  return addresses;
}

// Below the function that took the backtrace, the report's frames are backtrace()'s, return
// address for return address, down to where glibc's walk ended; the report may end sooner only
// once it reached the thread's entry (at entryAt).
void expectTheBacktraceBelow(const CrashedThread& thread, const char* traced, std::size_t entryAt,
                             const std::string& backtrace) {
  const std::vector<std::uintptr_t> expected = addressesOf(backtrace);
  ASSERT_GE(expected.size(), 2u) << "backtrace() gave no caller:\n" << backtrace;
  // Its first frame is in the traced function, where the child called the writer; the report
  // stopped elsewhere in that function (at the fault or at another call), so that frame is
  // matched by name.
  const auto below = std::find_if(thread.frames.begin(), thread.frames.end(),
                                  [&](const Frame& frame) { return frame.address == expected[1]; });
  ASSERT_NE(below, thread.frames.end())
      << "backtrace()'s caller of " << traced << " is not in the " << thread << "\nbacktrace():\n"
      << backtrace;
  const std::size_t from = below - thread.frames.begin();
  ASSERT_GT(from, 0u) << thread;
  EXPECT_TRUE(names(thread.frames[from - 1].symbol, traced))
      << "the frame above backtrace()'s caller is not " << traced << " in the " << thread;
  const std::size_t compared = std::min(thread.frames.size() - from, expected.size() - 1);
  for (std::size_t i = 0; i < compared; ++i) {
    EXPECT_EQ(thread.frames[from + i].address, expected[1 + i])
        << "frame #" << from + i << " of the " << thread << "\nbacktrace():\n"
        << backtrace;
  }
  EXPECT_LE(thread.frames.size() - from, expected.size() - 1)
      << "the walk went on past where backtrace() ended, in the " << thread << "\nbacktrace():\n"
      << backtrace;
  EXPECT_LT(entryAt, from + compared) << "the report ended before the entry in the " << thread;
}

// ---- The test

// A temporary home whose launches reach loopback fakes of the services a crash report needs.
class CrashEndToEndServices : public ::testing::Test {
 protected:
  CrashEndToEndServices() { platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE); }

  // Waits until the running launch has uploaded a crash report; the payload of each crash
  // report the service received (none after a failure).
  std::vector<std::string> awaitCrashReports(const testing_support::RunningChild& app) {
    return services_.awaitCrashReports(app, kPatience);
  }

  testing_support::TemporaryHome home_;
  vilmo_test::CrashReportServices services_;
  testing_support::FakeCollectionService& collection_ = services_.collection;
  const std::map<std::string, std::string> environment_ = services_.environment(home_);
};

class CrashEndToEndTest : public CrashEndToEndServices,
                          public ::testing::WithParamInterface<Cause> {};

TEST_P(CrashEndToEndTest, TheCrashIsUploadedOnTheNextLaunchSayingWhereItHappened) {
  const Cause& cause = GetParam();
  ZIRCRSFileManager files;
  const fs::path marker = fs::path(files.rootPath()) / "previously-crashed";

  // The first run, to its crash: as many times as the row asks, each round's report removed
  // before the next but the last.
  fs::path crashedReport;
  int roundsThatWaited = 0;
  for (int round = 1; round <= cause.rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string output;
    if (cause.sentSignal != 0) {
      testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment_);
      ASSERT_TRUE(app.waitForOutput(kCrashReporterStartedLine, kPatience)) << app.output();
      app.sendSignal(cause.sentSignal);
      // -1: ended by a signal, not by an exit.
      ASSERT_EQ(app.waitForExit(kPatience), -1) << app.output();
    } else {
      std::map<std::string, std::string> childEnvironment = environment_;
      childEnvironment[kCauseVariable] = cause.name;
      // The escaping exception must reach the end of the process, not the test framework.
      childEnvironment["GTEST_CATCH_EXCEPTIONS"] = "0";
      const auto child = testing_support::runTestInChildProcess(kChildTest, childEnvironment);
      ASSERT_EQ(child.termSignal, cause.endingSignal) << child.output;
      output = child.output;
    }
    const std::vector<std::string> crashed = directoriesIn(files.activePath());
    ASSERT_EQ(crashed.size(), 1u);
    crashedReport = fs::path(files.activePath()) / crashed[0];
    EXPECT_TRUE(fs::exists(marker));
    // The record is whole and names the crash the run died of.
    const auto sections =
        ZIRCRSInternalReport::readZIRCRSFileAtPath((crashedReport / cause.crashRecord).string());
    ASSERT_TRUE(sections.has_value()) << cause.crashRecord << " not written\n" << output;
    EXPECT_EQ(sectionNames(*sections), wholeRecord(cause)) << output;
    // An exception's type is checked in the uploaded report: on disk it may still be spelt as
    // the runtime names it, to be made readable when the report is processed.
    if (cause.exceptionType == nullptr) {
      EXPECT_EQ(causeIn(*sections), expectedCause(cause));
    }
    std::ifstream log(crashedReport / "sdk.log");
    const std::string lines((std::istreambuf_iterator<char>(log)),
                            std::istreambuf_iterator<char>());
    if (lines.find("is being recorded, waiting") != std::string::npos) ++roundsThatWaited;
    if (round < cause.rounds) {
      fs::remove_all(crashedReport);
      fs::remove(marker);
    }
  }
  if (cause.rounds > 1) {
    // Faults at once: in some round, at least, the second one came while the first was recorded.
    EXPECT_GT(roundsThatWaited, 0);
  }

  // The next run sends it.
  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment_);
  const std::vector<std::string> received = awaitCrashReports(app);
  ASSERT_EQ(received.size(), 1u);
  const auto payload = crash_testing::reportFiles(received[0]);
  ASSERT_TRUE(payload.has_value()) << "not a report message";
  std::map<std::string, std::string> uploaded;
  for (const crash_testing::ReportFile& file : *payload) {
    uploaded.emplace(file.name, file.contents);
  }
  const std::string symbolicatedRecord = std::string(cause.crashRecord) + ".symbolicated";
  for (const std::string& name :
       {std::string("metadata.clsrecord"), std::string(cause.crashRecord), symbolicatedRecord}) {
    EXPECT_TRUE(uploaded.contains(name)) << name << " not uploaded";
  }

  // What the uploaded report says: the crash, the crashed thread, where it stopped, and that its
  // frames reach where the thread began.
  if (const std::string* record = fileIn(uploaded, cause.crashRecord)) {
    EXPECT_EQ(causeIn(sectionsOf(*record)), expectedCause(cause));
  }
  const std::optional<CrashedThread> thread = crashedThreadIn(uploaded, cause.crashRecord);
  if (thread) {
    if (cause.threadName != nullptr) {
      EXPECT_EQ(thread->name, cause.threadName) << *thread;
    }
    std::size_t entryFrom = 0;
    if (cause.top != nullptr) {
      const auto top = firstFrameNaming(*thread, cause.top, 0, cause.topWithin);
      EXPECT_TRUE(top.has_value())
          << cause.top << " not in the first " << cause.topWithin << " frames of the " << *thread;
      if (cause.calledNull) {
        EXPECT_EQ(top, 1u) << *thread;
        if (!thread->frames.empty()) {
          EXPECT_EQ(thread->frames[0].address, 0u) << *thread;
        }
      }
      if (top) {
        entryFrom = *top + 1;
        if (cause.next != nullptr) {
          EXPECT_TRUE(firstFrameNaming(*thread, cause.next, entryFrom, entryFrom + 1))
              << cause.next << " not right below " << cause.top << " in the " << *thread;
        }
        // Named from the file of this program or of the library, neither of which the launch
        // that sends the report loads.
        const std::string library = cause.topLibrary != nullptr
                                        ? cause.topLibrary
                                        : fs::read_symlink("/proc/self/exe").filename().string();
        EXPECT_EQ(thread->frames[*top].library, library) << *thread;
        if (cause.below != nullptr) {
          EXPECT_TRUE(firstFrameNaming(*thread, cause.below, 0, *top))
              << cause.below << " not above " << cause.top << " in the " << *thread;
        }
      }
    }
    const auto entry = firstFrameNaming(*thread, cause.entry, entryFrom, thread->frames.size());
    EXPECT_TRUE(entry.has_value())
        << "the frames do not reach " << cause.entry << " in the " << *thread;
    if (cause.traced != nullptr && entry) {
      std::ifstream written(home_.path() / kBacktraceFile);
      const std::string backtrace((std::istreambuf_iterator<char>(written)),
                                  std::istreambuf_iterator<char>());
      expectTheBacktraceBelow(*thread, cause.traced, *entry, backtrace);
    }
  }

  // A stop signal quits it the usual way, and leaves no report of its own.
  ASSERT_TRUE(app.waitForOutput(kCrashReporterStartedLine, kPatience)) << app.output();
  app.sendSignal(SIGTERM);
  ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
  EXPECT_FALSE(fs::exists(crashedReport));
  EXPECT_TRUE(directoriesIn(files.processingPath()).empty());
  EXPECT_TRUE(directoriesIn(files.preparedPath()).empty());
  const std::vector<std::string> after = directoriesIn(files.activePath());
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(fs::path(files.activePath()) / after[0], crashedReport);
  EXPECT_FALSE(holdsACrash(fs::path(files.activePath()) / after[0]));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(crashReportsReceived(collection_).size(), 1u);
}

// A second launch in the same home while the first runs: the first's window comes forward, the
// second ends at once with status 0 having started nothing of its own (so the first's live
// report stays where it is), and the first's crash afterwards is sent by the next launch, which
// runs: the lock went with the crashed copy.
TEST_F(CrashEndToEndServices, ASecondLaunchBringsTheFirstForwardAndItsCrashIsStillReported) {
  ZIRCRSFileManager files;
  testing_support::RunningChild first(VILMO_EXECUTABLE, kArguments, environment_);
  ASSERT_TRUE(first.waitForOutput(kCrashReporterStartedLine, kPatience)) << first.output();
  const std::vector<std::string> live = directoriesIn(files.activePath());
  ASSERT_EQ(live.size(), 1u);
  {
    const auto started = std::chrono::steady_clock::now();
    testing_support::RunningChild second(VILMO_EXECUTABLE, kArguments, environment_);
    ASSERT_EQ(second.waitForExit(kPatience), 0) << second.output();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_NE(second.output().find(kAlreadyRunningLine), std::string::npos) << second.output();
    EXPECT_EQ(second.output().find("[Ziruzada"), std::string::npos) << second.output();
  }
  EXPECT_TRUE(first.waitForOutput(kBroughtForwardLine, kPatience)) << first.output();
  EXPECT_EQ(directoriesIn(files.activePath()), live);

  first.sendSignal(SIGSEGV);
  ASSERT_EQ(first.waitForExit(kPatience), -1) << first.output();
  ASSERT_TRUE(holdsACrash(fs::path(files.activePath()) / live[0]));
  testing_support::RunningChild next(VILMO_EXECUTABLE, kArguments, environment_);
  EXPECT_EQ(awaitCrashReports(next).size(), 1u);
  ASSERT_TRUE(next.waitForOutput(kCrashReporterStartedLine, kPatience)) << next.output();
  next.sendSignal(SIGTERM);
  EXPECT_EQ(next.waitForExit(kPatience), 0) << next.output();
}

// A copy killed outright leaves its lock file and its socket behind; the next launch takes the
// lock over and runs, and answers the launch after it.
TEST_F(CrashEndToEndServices, AKilledCopysLockIsTakenOverByTheNextLaunch) {
  std::map<std::string, std::string> environment = environment_;
  const fs::path runtime = home_.path() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  environment["XDG_RUNTIME_DIR"] = runtime.string();
  {
    testing_support::RunningChild killed(VILMO_EXECUTABLE, kArguments, environment);
    ASSERT_TRUE(killed.waitForOutput(kCrashReporterStartedLine, kPatience)) << killed.output();
    killed.sendSignal(SIGKILL);
    ASSERT_EQ(killed.waitForExit(kPatience), -1);
  }
  // Its lock beside the data folder, its socket in the runtime folder.
  for (const auto& [folder, left] : {std::pair{home_.dataHome(), ".lock"}, {runtime, ".socket"}}) {
    bool found = false;
    for (const auto& entry : fs::directory_iterator(folder)) {
      found = found || entry.path().extension() == left;
    }
    EXPECT_TRUE(found) << left;
  }
  testing_support::RunningChild next(VILMO_EXECUTABLE, kArguments, environment);
  ASSERT_TRUE(next.waitForOutput(kCrashReporterStartedLine, kPatience)) << next.output();
  {
    testing_support::RunningChild later(VILMO_EXECUTABLE, kArguments, environment);
    ASSERT_EQ(later.waitForExit(kPatience), 0) << later.output();
    EXPECT_NE(later.output().find(kAlreadyRunningLine), std::string::npos) << later.output();
  }
  EXPECT_TRUE(next.waitForOutput(kBroughtForwardLine, kPatience)) << next.output();
  next.sendSignal(SIGTERM);
  EXPECT_EQ(next.waitForExit(kPatience), 0) << next.output();
}

// ---- A crash loop

// Every launch of the loop faults this long after its launch finished (well inside its first
// second), so that it had its chance to send what the launch before it left, as each launch of
// a real crash loop has; the clean launches after it live at most the time of a short session.
constexpr const char* kLoopCause = "a null write on the main queue";
constexpr const char* kLoopFaultDelay = "0.5";
constexpr int kFaultingLaunches = 5;
constexpr int kCleanLaunches = 2;
constexpr double kCleanLaunchSeconds = 10;
// Where a launch finds the collection service while it is down: an address nothing listens on.
constexpr const char* kNowhere = "http://127.0.0.1:1";

// The crash report events and batches the transport's store holds below the home.
std::vector<fs::path> crashEventsInTheTransport(const fs::path& home) {
  const std::string target = std::to_string(RDTCORTargetCSH);
  std::vector<fs::path> held;
  std::error_code error;
  for (fs::recursive_directory_iterator it(home, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& path = it->path();
    const fs::path folder = path.parent_path();
    const bool event =
        folder.filename() == target && folder.parent_path().filename() == "rdt_event_data";
    const bool batch =
        folder.filename() == "rdt_batch_data" && path.filename().string().starts_with(target + "-");
    if (event || batch) held.push_back(path);
  }
  return held;
}

// The transport's crash report event files that hold the report: events in the pool, and events
// of upload batches. A hidden one is an event still pending its hand-over's commit, which the
// next launch either keeps or drops, by whether the report is still in prepared/.
std::vector<fs::path> transportFilesHolding(const fs::path& home, const std::string& report) {
  const std::string target = std::to_string(RDTCORTargetCSH);
  std::vector<fs::path> holding;
  std::error_code error;
  for (fs::recursive_directory_iterator it(home, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path folder = it->path().parent_path();
    const bool event =
        folder.filename() == target && folder.parent_path().filename() == "rdt_event_data";
    const bool batched = folder.filename().string().starts_with(target + "-") &&
                         folder.parent_path().filename() == "rdt_batch_data";
    if (!(event || batched) || !it->is_regular_file() ||
        it->path().filename().string().starts_with(".")) {
      continue;
    }
    std::ifstream in(it->path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(report) != std::string::npos) holding.push_back(it->path());
  }
  return holding;
}

// Whether an upload batch of crash reports in the transport's store holds the report: the batch
// of an upload the launch did not see through.
bool aTransportBatchHolds(const fs::path& home, const std::string& report) {
  const std::vector<fs::path> holding = transportFilesHolding(home, report);
  return std::any_of(holding.begin(), holding.end(), [](const fs::path& file) {
    return file.parent_path().parent_path().filename() == "rdt_batch_data";
  });
}

// Whether an event in the transport's pool (not in an upload batch) holds the report.
bool anEventInTheTransportPoolHolds(const fs::path& home, const std::string& report) {
  const std::vector<fs::path> holding = transportFilesHolding(home, report);
  return std::any_of(holding.begin(), holding.end(), [](const fs::path& file) {
    return file.parent_path().parent_path().filename() == "rdt_event_data";
  });
}

// Where the report is: the crash store's stages and the transport's files that hold it, one per
// line. A report both in a stage and in the transport, or twice in the transport, is sent twice.
std::string whereTheReportIs(const fs::path& home, const ZIRCRSFileManager& files,
                             const std::string& report) {
  std::string places;
  for (const std::string& stage :
       {files.activePath(), files.processingPath(), files.preparedPath()}) {
    if (fs::exists(fs::path(stage) / report)) {
      places += "  " + report + " in " + fs::path(stage).filename().string() + "/\n";
    }
  }
  for (const fs::path& file : transportFilesHolding(home, report)) {
    places += "  " + report + " in " + fs::relative(file, home).string() + "\n";
  }
  return places;
}

// The collection service up throughout, or down for the first launches (the loop's, and maybe
// the first clean one) and up from then on.
struct CrashLoop {
  const char* name;
  int launchesWithTheCollectorDown = 0;
};

void PrintTo(const CrashLoop& loop, std::ostream* out) { *out << loop.name; }

const CrashLoop kCrashLoops[] = {
    {.name = "CollectorUp"},
    {.name = "CollectorDownForTheLoop", .launchesWithTheCollectorDown = kFaultingLaunches},
    // The last clean launch has no report of its own to hand over: only what the transport kept
    // from earlier launches, and the sessions' events, which the timer's first tick takes first.
    {.name = "CollectorDownForTheLoopAndTheFirstCleanLaunch",
     .launchesWithTheCollectorDown = kFaultingLaunches + 1},
};

class CrashLoopTest : public CrashEndToEndServices,
                      public ::testing::WithParamInterface<CrashLoop> {};

// Launches in a row that each fault within their first second, then clean launches of at most
// ten seconds: each report the crash store keeps (the newest ones its limit allows at each
// launch) reaches the collection service exactly once, none later than the clean launches, and
// nothing of them is left on disk. A report sent during the loop is never sent again, but for the
// one case no sender can tell: a launch that died with the service's answer to an upload on its
// way (the service has the batch, the transport still holds it) sends that batch again. A launch
// that dies while it hands a report over to the transport leaves it in exactly one place.
TEST_P(CrashLoopTest, EveryKeptReportArrivesOnceWithinTheCleanLaunches) {
  const CrashLoop& loop = GetParam();
  ZIRCRSFileManager files;
  // Launches are counted from 1 over the faulting ones and then the clean ones.
  const auto collectorDown = [&](int launch) {
    return launch <= loop.launchesWithTheCollectorDown;
  };
  const auto launchEnvironment = [&](int launch) {
    std::map<std::string, std::string> environment = environment_;
    if (collectorDown(launch)) {
      for (const auto& [variable, target] :
           {std::pair{ZIRServiceHosts::kFLLUploadURLEnvironment, RDTCORTargetFLL},
            {ZIRServiceHosts::kCSHUploadURLEnvironment, RDTCORTargetCSH}}) {
        environment[variable] =
            std::string(kNowhere) + testing_support::FakeCollectionService::uploadPath(target);
      }
    }
    return environment;
  };
  // The loop's reports, in launch order: each one newer than those before it.
  std::vector<std::string> launchOrder;
  // Those of them in the active folder, oldest first.
  const auto activeCrashes = [&] {
    std::vector<std::string> crashes;
    for (const std::string& name : launchOrder) {
      if (holdsACrash(fs::path(files.activePath()) / name)) crashes.push_back(name);
    }
    return crashes;
  };
  // Each launch keeps the newest of the active reports it finds, up to the limit, and deletes
  // the others unsent; a report that left the active folder is the transport's to send.
  std::set<std::string> expected;
  const auto launchKeeps = [&] {
    const std::vector<std::string> crashes = activeCrashes();
    for (std::size_t i = 0; i + kZIRCRSMaximumUnsentReports < crashes.size(); ++i) {
      expected.erase(crashes[i]);
    }
  };
  // Per report, the launches that died with an upload of it cut short after the service had it.
  std::map<std::string, std::size_t> resentAfterACut;
  std::string placesAfterEachLaunch;
  const auto received = [&] {
    std::multiset<std::string> identifiers;
    for (const std::string& payload : crashReportsReceived(collection_)) {
      identifiers.insert(reportIdentifierIn(payload).value_or("(no identifier)"));
    }
    return identifiers;
  };

  for (int launch = 1; launch <= kFaultingLaunches; ++launch) {
    SCOPED_TRACE("faulting launch " + std::to_string(launch));
    launchKeeps();
    const std::vector<std::string> before = directoriesIn(files.activePath());
    std::map<std::string, std::string> environment = launchEnvironment(launch);
    environment[kCauseVariable] = kLoopCause;
    environment[kFaultDelayVariable] = kLoopFaultDelay;
    const auto child = testing_support::runTestInChildProcess(kChildTest, environment);
    ASSERT_EQ(child.termSignal, SIGSEGV) << child.output;
    if (collectorDown(launch)) {
      EXPECT_TRUE(collection_.uploads().empty()) << "the collector was not down";
    }
    std::vector<std::string> made;
    for (const std::string& name : directoriesIn(files.activePath())) {
      if (!std::binary_search(before.begin(), before.end(), name)) made.push_back(name);
    }
    ASSERT_EQ(made.size(), 1u) << child.output;
    ASSERT_TRUE(holdsACrash(fs::path(files.activePath()) / made[0])) << child.output;
    launchOrder.push_back(made[0]);
    expected.insert(made[0]);
    // Kept for the message of a report sent twice, which says from where it went.
    placesAfterEachLaunch += "after faulting launch " + std::to_string(launch) + ":\n";
    for (const std::string& report : launchOrder) {
      placesAfterEachLaunch += whereTheReportIs(home_.path(), files, report);
    }
    const std::multiset<std::string> arrived = received();
    for (const std::string& report : launchOrder) {
      if (arrived.contains(report) && aTransportBatchHolds(home_.path(), report)) {
        ++resentAfterACut[report];
        std::cerr << report << " arrived while a batch of faulting launch " << launch
                  << " still holds it: it will be sent again\n";
      }
      // Never in two places at once: prepared/ and the transport's pool.
      EXPECT_FALSE(fs::exists(fs::path(files.preparedPath()) / report) &&
                   anEventInTheTransportPoolHolds(home_.path(), report))
          << report << " is both prepared and stored as an event";
    }
  }

  // A clean launch ends as soon as it has done what it can: with the collector down, once the
  // crash store has handed every report over to the transport; with it up, once every kept
  // report is in and nothing of them is left for a later launch to send.
  const auto handedOver = [&] {
    return activeCrashes().empty() && directoriesIn(files.processingPath()).empty() &&
           directoriesIn(files.preparedPath()).empty();
  };
  const auto allSent = [&] {
    const std::multiset<std::string> identifiers = received();
    return std::all_of(expected.begin(), expected.end(),
                       [&](const std::string& report) { return identifiers.contains(report); }) &&
           handedOver() && crashEventsInTheTransport(home_.path()).empty();
  };
  for (int clean = 1; clean <= kCleanLaunches && !allSent(); ++clean) {
    SCOPED_TRACE("clean launch " + std::to_string(clean));
    const int launch = kFaultingLaunches + clean;
    launchKeeps();
    const auto done = [&] { return collectorDown(launch) ? handedOver() : allSent(); };
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kCleanLaunchSeconds);
    testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, launchEnvironment(launch));
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // Wakes at the next upload, or a moment later to look at the folders again.
      collection_.waitForUploads(collection_.uploads().size() + 1, 0.05);
    }
    app.sendSignal(SIGTERM);
    ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
  }

  const std::multiset<std::string> arrived = received();
  EXPECT_EQ(std::set<std::string>(arrived.begin(), arrived.end()), expected);
  for (const std::string& report : expected) {
    EXPECT_LE(arrived.count(report), 1 + resentAfterACut[report])
        << report << " sent again; the reports were\n"
        << placesAfterEachLaunch;
  }
  EXPECT_TRUE(handedOver()) << "active: " << testing::PrintToString(activeCrashes())
                            << "\nprocessing: "
                            << testing::PrintToString(directoriesIn(files.processingPath()))
                            << "\nprepared: "
                            << testing::PrintToString(directoriesIn(files.preparedPath()));
  EXPECT_TRUE(crashEventsInTheTransport(home_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(CollectorUpOrDown, CrashLoopTest, testing::ValuesIn(kCrashLoops),
                         [](const testing::TestParamInfo<CrashLoop>& info) {
                           return std::string(info.param.name);
                         });

// A fault with a few KiB of room left for each file, less than the threads' line: the next launch
// sends the crash once, its signal record cut back to whole lines that each parse and ending with
// the line that says it was cut, and the clean launches leave nothing of it in the crash store or
// the transport.
TEST_F(CrashEndToEndServices, AFaultWithAFewKiBLeftIsSentOnceAsCut) {
  ZIRCRSFileManager files;
  std::map<std::string, std::string> faulting = environment_;
  faulting[kCauseVariable] = "a null write on the main queue";
  faulting[kRoomAtTheFaultVariable] = std::to_string(6 * 1024);
  const auto child = testing_support::runTestInChildProcess(kChildTest, faulting);
  ASSERT_EQ(child.termSignal, SIGSEGV) << child.output;
  const std::vector<std::string> crashed = directoriesIn(files.activePath());
  ASSERT_EQ(crashed.size(), 1u) << child.output;
  ASSERT_TRUE(holdsACrash(fs::path(files.activePath()) / crashed[0])) << child.output;

  // Each launch ends once the report is in and nothing of it is left to send; the second one
  // would send again whatever the first left.
  const auto sentAndGone = [&] {
    return !crashReportsReceived(collection_).empty() &&
           !fs::exists(fs::path(files.activePath()) / crashed[0]) &&
           directoriesIn(files.processingPath()).empty() &&
           directoriesIn(files.preparedPath()).empty() &&
           crashEventsInTheTransport(home_.path()).empty();
  };
  for (int launch = 1; launch <= 2; ++launch) {
    SCOPED_TRACE("clean launch " + std::to_string(launch));
    testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment_);
    ASSERT_TRUE(app.waitForOutput(kCrashReporterStartedLine, kPatience)) << app.output();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(kPatience);
    while (!sentAndGone() && std::chrono::steady_clock::now() < deadline) {
      collection_.waitForUploads(collection_.uploads().size() + 1, 0.05);
    }
    app.sendSignal(SIGTERM);
    ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
    ASSERT_TRUE(sentAndGone()) << whereTheReportIs(home_.path(), files, crashed[0]) << app.output();
  }

  const std::vector<std::string> received = crashReportsReceived(collection_);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(reportIdentifierIn(received[0]), crashed[0]);
  const auto payload = crash_testing::reportFiles(received[0]);
  ASSERT_TRUE(payload.has_value()) << "not a report message";
  std::vector<std::string_view> signalRecords;
  for (const crash_testing::ReportFile& file : *payload) {
    if (file.name == kSignalRecord) signalRecords.push_back(file.contents);
  }
  ASSERT_EQ(signalRecords.size(), 1u);
  std::vector<std::string> lines;
  for (std::string_view record = signalRecords[0]; !record.empty();) {
    const std::size_t end = record.find('\n');
    ASSERT_NE(end, std::string_view::npos) << "a line without its newline: " << record;
    lines.emplace_back(record.substr(0, end));
    record.remove_prefix(end + 1);
  }
  ASSERT_GE(lines.size(), 2u) << signalRecords[0];
  for (const std::string& line : lines) {
    EXPECT_TRUE(platform::json::parse(line).has_value()) << line;
  }
  EXPECT_EQ(causeIn(sectionsOf(signalRecords[0])), std::to_string(SIGSEGV));
  EXPECT_TRUE(lines.back() == R"({"cut":{"threads":false}})" ||
              lines.back() == R"({"cut":{"threads":true}})")
      << signalRecords[0];
  // The last launch's own report is all the active folder holds.
  const std::vector<std::string> active = directoriesIn(files.activePath());
  ASSERT_EQ(active.size(), 1u);
  EXPECT_FALSE(holdsACrash(fs::path(files.activePath()) / active[0]));
}

// With the shipped placeholder addresses (hosts that never resolve) the crash reporter's settings
// cannot be fetched: the application starts all the same, says so once, and quits cleanly.
TEST(CrashReporterPlaceholderTest, TheApplicationStartsAndLogsTheSettingsFailureOnce) {
  platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE);
  testing_support::TemporaryHome home;
  const std::map<std::string, std::string> environment = vilmo_test::appChildEnvironment(home);
  constexpr const char* kFailureLine =
      "[ZiruzadaZaruvika][I-CRS000000] Failed to download settings.";
  testing_support::RunningChild app(VILMO_EXECUTABLE, kArguments, environment);
  ASSERT_TRUE(app.waitForOutput(kCrashReporterStartedLine, kPatience)) << app.output();
  ASSERT_TRUE(app.waitForOutput(kFailureLine, kPatience)) << app.output();
  app.sendSignal(SIGTERM);
  ASSERT_EQ(app.waitForExit(kPatience), 0) << app.output();
  const std::string output = app.output();
  const std::size_t first = output.find(kFailureLine);
  EXPECT_EQ(output.find(kFailureLine, first + 1), std::string::npos) << output;
}

INSTANTIATE_TEST_SUITE_P(EachCause, CrashEndToEndTest, testing::ValuesIn(kCauses),
                         [](const testing::TestParamInfo<Cause>& info) {
                           return std::string("Cause") + std::to_string(info.index);
                         });

}  // namespace crash_end_to_end_test
