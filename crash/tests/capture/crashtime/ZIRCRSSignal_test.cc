// The fault-signal handlers, in child processes that really fault (or are sent the signal):
// what the record file holds, how the child ends, the earlier handler called once, two threads
// faulting at once, a fault while recording ending the process with status 1, and SIGTERM left
// to the application's own handler.
#include "crash/capture/crashtime/ZIRCRSSignal.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/ZIRCRSSignalSetUp.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/tests/context_init_data.h"
#include "platform/dispatch.h"
#include "platform/thread.h"
#include "platform/value.h"
#include "tests/support/child_process.h"
#include "tests/support/foreign_thread.h"
#include "tests/support/temp_home.h"

namespace zircrs_signal_test {

constexpr const char* kCaseVariable = "ZIRCRS_SIGNAL_TEST_CASE";
constexpr const char* kReportVariable = "ZIRCRS_SIGNAL_TEST_REPORT";
constexpr const char* kRootVariable = "ZIRCRS_SIGNAL_TEST_ROOT";
// The exit status of a child that cannot filter its own system calls here.
constexpr int kNoSystemCallFilter = 77;

void say(const char* text) {
  const ssize_t written = write(STDERR_FILENO, text, std::string_view(text).size());
  (void)written;
}

// --- The children ---------------------------------------------------------------------------

int earlierSegvCalls = 0;

// As a handler chained in front of a library usually is: it puts the default back and returns,
// so that the fault recurs and ends the process.
void earlierSegvHandler(int, siginfo_t*, void*) {
  ++earlierSegvCalls;
  say(earlierSegvCalls == 1 ? "earlier handler called once\n" : "earlier handler called again\n");
  signal(SIGSEGV, SIG_DFL);
}

void quitRequested(int) {
  say("quit requested\n");
  _exit(0);
}

void installHandler(int signal, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction action {};
  action.sa_sigaction = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO;
  sigaction(signal, &action, nullptr);
}

void busError() {
  // A page of a file that has no bytes behind it.
  FILE* file = tmpfile();
  auto* page = static_cast<volatile char*>(
      mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fileno(file), 0));
  page[0] = 1;
}

// Each frame keeps a buffer alive across the call, so that nothing folds the recursion away.
// The depth bound is never reached; it keeps the compiler from calling the recursion endless.
int overflowStack(volatile char* previous, long depth) {
  volatile char buffer[1024];
  buffer[0] = previous[0];
  if (depth > (1L << 40)) return buffer[0];
  return overflowStack(buffer, depth + 1) + buffer[0];
}

// Two threads released together, each writing through a null pointer.
void faultOnTwoThreadsAtOnce() {
  std::atomic<int> arrived{0};
  const auto fault = [&arrived] {
    arrived.fetch_add(1);
    while (arrived.load() < 2) {
    }
    *static_cast<volatile int*>(nullptr) = 1;
  };
  std::thread first(fault);
  std::thread second(fault);
  first.join();
  second.join();
}

// From here on the calling thread gets SIGSYS when it lists a directory, which the recorder does
// to find the process's threads: a fault of the recording thread in the middle of the record.
bool trapDirectoryListingOnThisThread() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_getdents64, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

int divideByZero() {
  volatile int zero = 0;
  volatile int one = 1;
  return one / zero;
}

void runCase(std::string_view name) {
  if (name == "null_write") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (name == "abort") {
    std::abort();
  } else if (name == "divide") {
    const volatile int quotient = divideByZero();
    (void)quotient;
  } else if (name == "trap") {
    __builtin_trap();
  } else if (name == "bus") {
    busError();
  } else if (name == "overflow") {
    volatile char start = 0;
    const volatile int depth = overflowStack(&start, 0);
    (void)depth;
  } else if (name == "worker_overflow") {
    // Asynchronously, so that the job surely runs on a worker and not on this thread.
    std::promise<void> done;
    platform::Queue::global(platform::Queue::QoS::Default)->async([&done] {
      volatile char start = 0;
      const volatile int depth = overflowStack(&start, 0);
      (void)depth;
      done.set_value();
    });
    done.get_future().wait();
  } else if (name == "thread_overflow") {
    platform::startThread([] {
      volatile char start = 0;
      const volatile int depth = overflowStack(&start, 0);
      (void)depth;
    }).join();
  } else if (name == "library_thread_overflow") {
    testing_support::runOnForeignThread(
        [](void*) -> void* {
          volatile char start = 0;
          const volatile int depth = overflowStack(&start, 0);
          (void)depth;
          return nullptr;
        },
        nullptr);
  } else if (name == "breakpoint") {
    __asm__ volatile("int3");
  } else if (name.starts_with("kill_")) {
    kill(getpid(), std::atoi(name.substr(5).data()));
  } else if (name == "chained") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (name == "two_at_once") {
    faultOnTwoThreadsAtOnce();
  } else if (name == "fault_while_recording") {
    if (!trapDirectoryListingOnThisThread()) {
      say("no system call filter\n");
      std::_Exit(kNoSystemCallFilter);
    }
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (name == "marked_crashed") {
    // As when another road has already taken the run's one crash.
    ZIRCRSContextMarkAndCheckIfCrashed();
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (name == "null_info") {
    ZIRCRSSignalHandler(SIGSEGV, nullptr, nullptr);
  } else if (name == "term") {
    kill(getpid(), SIGTERM);
  } else if (name == "check") {
    say("check with ours\n");
    ZIRCRSSignalCheckHandlers();
    signal(SIGILL, SIG_IGN);
    say("check with one replaced\n");
    ZIRCRSSignalCheckHandlers();
    std::_Exit(0);
  }
  say("survived\n");
}

TEST(ZIRCRSSignalChild, DISABLED_Crash) {
  const std::string name = std::getenv(kCaseVariable);
  if (name == "chained") installHandler(SIGSEGV, earlierSegvHandler);
  if (name == "fault_while_recording" || name == "marked_crashed") {
    // exit would run it from inside the handler; _exit does not.
    std::atexit([] { say("atexit ran\n"); });
  }
  if (name == "term") {
    // As the application's quit path does before the crash reporter starts.
    struct sigaction action {};
    action.sa_handler = quitRequested;
    sigaction(SIGTERM, &action, nullptr);
  }
  const ZIRCRSContextInitData data =
      crash_test::contextInitData(std::getenv(kReportVariable), std::getenv(kRootVariable));
  ASSERT_TRUE(ZIRCRSContextInitialize(&data));
  ASSERT_TRUE(ZIRCRSContextIsInitialized());
  say("ready\n");
  runCase(name);
}

// --- The parent -----------------------------------------------------------------------------

class ZIRCRSSignalTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
    std::filesystem::create_directories(report_);
  }

  testing_support::ChildTestResult crash(const std::string& name) {
    return testing_support::runTestInChildProcess("ZIRCRSSignalChild.DISABLED_Crash",
                                                  {{kCaseVariable, name},
                                                   {kReportVariable, report_.string()},
                                                   {kRootVariable, home_.path().string()}});
  }

  std::vector<platform::Value> sections() const {
    const std::string path = (report_ / "signal.clsrecord").string();
    auto read = ZIRCRSFileReadSections(path.c_str(), false);
    return read ? *read : std::vector<platform::Value>{};
  }

  static std::vector<std::string> sectionNames(const std::vector<platform::Value>& sections) {
    std::vector<std::string> names;
    for (const platform::Value& section : sections) {
      const platform::Dictionary* object = section.asDictionary();
      if (object != nullptr && !object->keys().empty()) names.push_back(object->keys().front());
    }
    return names;
  }

  const std::filesystem::path report_ = home_.path() / "reports" / "report-1";
};

const std::vector<std::string> kCrashTimeSections = {
    "signal",       "threads",       "runtime", "dispatch_queue_names",
    "thread_names", "process_stats", "storage"};

TEST_F(ZIRCRSSignalTest, FaultsAndSignalsFromOutsideAreRecordedAndEndTheProcessBySameSignal) {
  struct Case {
    const char* name;
    int signal;
  };
  const Case kCases[] = {
      {"null_write", SIGSEGV},
      {"abort", SIGABRT},
      {"divide", SIGFPE},
      {"trap", SIGILL},
      {"bus", SIGBUS},
      // On the context's alternate stack, which the thread that set up the context runs with.
      {"overflow", SIGSEGV},
      // On the alternate stack every dispatch worker has.
      {"worker_overflow", SIGSEGV},
      // On the alternate stack of any other thread the project starts.
      {"thread_overflow", SIGSEGV},
      // On the one a thread gets that a library starts with pthread_create.
      {"library_thread_overflow", SIGSEGV},
      {"breakpoint", SIGTRAP},
      {"kill_6", SIGABRT},
      {"kill_7", SIGBUS},
      {"kill_8", SIGFPE},
      {"kill_4", SIGILL},
      {"kill_11", SIGSEGV},
      {"kill_31", SIGSYS},
      {"kill_5", SIGTRAP},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(report_ / "signal.clsrecord");
    const auto result = crash(c.name);
    EXPECT_NE(result.output.find("ready\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.termSignal, c.signal) << result.output;
    EXPECT_EQ(result.output.find("survived"), std::string::npos) << result.output;

    const auto records = sections();
    EXPECT_EQ(sectionNames(records), kCrashTimeSections) << result.output;
    if (records.empty()) continue;
    const platform::Value& record = records.front()["signal"];
    EXPECT_EQ(record["number"].asUInt(), static_cast<std::uint64_t>(c.signal));
    ASSERT_NE(record["name"].asString(), nullptr);
    EXPECT_EQ(*record["name"].asString(), ZIRCRSSignalNameForSignal(c.signal));
    if (c.signal == SIGABRT) {
      ASSERT_NE(record["code_name"].asString(), nullptr);
      EXPECT_EQ(*record["code_name"].asString(), "ABORT");
    } else {
      EXPECT_TRUE(record["code_name"].isNull());
    }
    const auto keys =
        record.asDictionary() ? record.asDictionary()->keys() : std::vector<std::string>{};
    EXPECT_EQ(keys, (std::vector<std::string>{"number", "code", "address", "name", "code_name",
                                              "errno", "time"}));
  }
}

TEST_F(ZIRCRSSignalTest, NameTableIsKeyedBySignal) {
  EXPECT_STREQ(ZIRCRSSignalNameForSignal(SIGBUS), "SIGBUS");
  EXPECT_STREQ(ZIRCRSSignalNameForSignal(SIGSYS), "SIGSYS");
  EXPECT_STREQ(ZIRCRSSignalNameForSignal(10), "UNKNOWN");
  EXPECT_STREQ(ZIRCRSSignalNameForSignal(12), "UNKNOWN");
  EXPECT_STREQ(ZIRCRSSignalNameForSignal(SIGTERM), "UNKNOWN");
  EXPECT_STREQ(ZIRCRSSignalCodeNameForSignal(SIGABRT), "ABORT");
  EXPECT_EQ(ZIRCRSSignalCodeNameForSignal(SIGSEGV), nullptr);
}

TEST_F(ZIRCRSSignalTest, EarlierHandlerIsCalledOnceAfterTheRecord) {
  const auto result = crash("chained");
  EXPECT_EQ(result.termSignal, SIGSEGV) << result.output;
  EXPECT_NE(result.output.find("earlier handler called once\n"), std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("called again"), std::string::npos) << result.output;
  EXPECT_EQ(sectionNames(sections()), kCrashTimeSections) << result.output;
}

TEST_F(ZIRCRSSignalTest, AbsentInfoRecordsOnlyErrnoAndTime) {
  const auto result = crash("null_info");
  EXPECT_EQ(result.termSignal, SIGSEGV) << result.output;
  const auto records = sections();
  EXPECT_EQ(sectionNames(records), kCrashTimeSections) << result.output;
  ASSERT_FALSE(records.empty());
  const platform::Dictionary* record = records.front()["signal"].asDictionary();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->keys(), (std::vector<std::string>{"errno", "time"}));
}

TEST_F(ZIRCRSSignalTest, TwoThreadsFaultingAtOnceEndByTheFirstSignalWithAWholeRecord) {
  // The second fault lands while the first is recorded in nearly every round; the rounds make
  // sure of it, and of every way the two can interleave.
  constexpr int kRounds = 20;
  const std::filesystem::path marker = home_.path() / "previously-crashed";
  int roundsThatWaited = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove(report_ / "signal.clsrecord");
    std::filesystem::remove(marker);
    const auto result = crash("two_at_once");
    ASSERT_EQ(result.termSignal, SIGSEGV) << result.output;

    const auto records = sections();
    ASSERT_EQ(sectionNames(records), kCrashTimeSections) << result.output;
    EXPECT_EQ(records.front()["signal"]["number"].asUInt(), static_cast<std::uint64_t>(SIGSEGV));
    // The main thread and the two that faulted; the one recorded as crashed is the first.
    const platform::Array* threads = records[1]["threads"].asArray();
    ASSERT_NE(threads, nullptr);
    EXPECT_GE(threads->size(), 3u);
    int crashed = 0;
    for (const platform::Value& thread : *threads) {
      if (thread["crashed"].asBool().value_or(false)) ++crashed;
    }
    EXPECT_EQ(crashed, 1);
    EXPECT_TRUE(std::filesystem::exists(marker));

    std::ifstream log(report_ / "sdk.log");
    const std::string lines((std::istreambuf_iterator<char>(log)),
                            std::istreambuf_iterator<char>());
    if (lines.find("is being recorded, waiting") != std::string::npos) ++roundsThatWaited;
  }
  EXPECT_GT(roundsThatWaited, 0);
}

TEST_F(ZIRCRSSignalTest, FaultOfTheRecordingThreadOrAfterAMarkedCrashExitsWithOneAtOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> sections;
    const char* logLine;
  };
  const Case kCases[] = {
      // Cut short where the recorder faulted, after the signal's own line.
      {"fault_while_recording", {"signal"}, "fault while recording a crash"},
      {"marked_crashed", {}, "crash has already occurred"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(report_ / "signal.clsrecord");
    const auto result = crash(c.name);
    if (result.exitStatus == kNoSystemCallFilter) {
      std::cout << "skipped without a system call filter: " << c.name << "\n";
      continue;
    }
    EXPECT_EQ(result.exitStatus, 1) << result.output;
    EXPECT_EQ(result.output.find("atexit ran"), std::string::npos) << result.output;
    EXPECT_EQ(sectionNames(sections()), c.sections) << result.output;
    std::ifstream log(report_ / "sdk.log");
    const std::string lines((std::istreambuf_iterator<char>(log)),
                            std::istreambuf_iterator<char>());
    EXPECT_NE(lines.find(c.logLine), std::string::npos) << lines;
  }
}

TEST_F(ZIRCRSSignalTest, TermIsLeftToTheApplicationsQuitHandler) {
  const auto result = crash("term");
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  EXPECT_NE(result.output.find("quit requested\n"), std::string::npos) << result.output;
  // No record: the file holds only the room set aside for one at set-up.
  EXPECT_EQ(std::filesystem::file_size(report_ / "signal.clsrecord"), 0u);
}

TEST_F(ZIRCRSSignalTest, CheckNamesEachFaultSignalWhoseHandlerIsNotOurs) {
  const auto result = crash("check");
  EXPECT_EQ(result.exitStatus, 0) << result.output;
  const std::string& output = result.output;
  const auto replaced = output.find("check with one replaced\n");
  ASSERT_NE(replaced, std::string::npos) << output;
  // SIGTERM is not ours to handle and not reported.
  EXPECT_EQ(output.find("non-Zaruvika"), output.find("non-Zaruvika", replaced)) << output;
  EXPECT_NE(output.find("[Zaruvika] The signal SIGILL has a non-Zaruvika handler (", replaced),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("non-Zaruvika", output.find("non-Zaruvika", replaced) + 1),
            std::string::npos)
      << output;
}

}  // namespace zircrs_signal_test
