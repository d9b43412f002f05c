// The run's one crash claim, which the fault-signal handler and the terminate handler share: an
// exception escaping on one thread and a null write on another, released together, leave one
// whole record of whichever cause came first, and the process ends by that cause.
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"
#include "crash/tests/context_init_data.h"
#include "crash/tests/record_files.h"
#include "platform/value.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace zircrs_crash_time_claim_test {

namespace fs = std::filesystem;

constexpr const char* kDelayVariable = "ZIRCRS_CRASH_CLAIM_FAULT_DELAY_US";
constexpr const char* kReportVariable = "ZIRCRS_CRASH_CLAIM_REPORT";
constexpr const char* kRootVariable = "ZIRCRS_CRASH_CLAIM_ROOT";

const std::vector<std::string> kCrashTimeSections = {
    "threads", "runtime", "dispatch_queue_names", "thread_names", "process_stats", "storage"};

// --- The child ------------------------------------------------------------------------------

[[noreturn]] void throwIt() { throw std::runtime_error("escaping"); }

void spinFor(std::int64_t microseconds) {
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const std::int64_t elapsed =
        (now.tv_sec - start.tv_sec) * 1'000'000 + (now.tv_nsec - start.tv_nsec) / 1000;
    if (elapsed >= microseconds) return;
  }
}

TEST(ZIRCRSCrashTimeClaimChild, DISABLED_TerminateAndFaultAtOnce) {
  const ZIRCRSContextInitData data =
      crash_test::contextInitData(std::getenv(kReportVariable), std::getenv(kRootVariable));
  ASSERT_TRUE(ZIRCRSContextInitialize(&data));
  ASSERT_TRUE(ZIRCRSContextIsInitialized());
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  // The fault's head start given away, so that the rounds try both orders and the moments
  // between.
  const std::int64_t faultDelay = std::atoll(std::getenv(kDelayVariable));

  std::atomic<int> arrived{0};
  const auto barrier = [&arrived] {
    arrived.fetch_add(1);
    while (arrived.load() < 2) {
    }
  };
  std::thread terminating([&] {
    barrier();
    // noexcept: the exception goes to std::terminate.
    [&]() noexcept { throwIt(); }();
  });
  std::thread faulting([&] {
    barrier();
    spinFor(faultDelay);
    *static_cast<volatile int*>(nullptr) = 1;
  });
  terminating.join();
  faulting.join();
}

// --- The parent -----------------------------------------------------------------------------

using crash_test::namesOf;
using crash_test::readFile;
using crash_test::sectionsOf;

class ZIRCRSCrashTimeClaimTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override { home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}}); }

  testing_support::ChildTestResult crash(int faultDelayMicroseconds) {
    fs::remove_all(report_);
    fs::create_directories(report_);
    return testing_support::runTestInChildProcess(
        "ZIRCRSCrashTimeClaimChild.DISABLED_TerminateAndFaultAtOnce",
        {{kDelayVariable, std::to_string(faultDelayMicroseconds)},
         {kReportVariable, report_.string()},
         {kRootVariable, home_.path().string()}});
  }

  // A whole record: every line one section, the first named `first`, the crash-time recorder's
  // after it in order, one thread marked as the crashed one.
  void expectWhole(const fs::path& path, const std::string& first) {
    const std::vector<platform::Value> sections = sectionsOf(path);
    std::vector<std::string> expected{first};
    expected.insert(expected.end(), kCrashTimeSections.begin(), kCrashTimeSections.end());
    ASSERT_EQ(namesOf(sections), expected) << readFile(report_ / "sdk.log");
    const std::string text = readFile(path);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
              sections.size());
    const platform::Array* threads = sections[1]["threads"].asArray();
    ASSERT_NE(threads, nullptr);
    EXPECT_EQ(std::count_if(threads->begin(), threads->end(),
                            [](const platform::Value& thread) {
                              return thread["crashed"].asBool().value_or(false);
                            }),
              1);
  }

  const fs::path report_ = home_.path() / "reports" / "report-1";
};

TEST_F(ZIRCRSCrashTimeClaimTest, ATerminateAndAFaultAtOnceLeaveOneWholeRecordOfTheFirstCause) {
  constexpr int kRounds = 24;
  int endedByTheException = 0;
  int endedByTheFault = 0;
  int roundsThatWaited = 0;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const auto result = crash(round % 8 * 150);
    const fs::path exception = report_ / "exception.clsrecord";
    const fs::path signal = report_ / "signal.clsrecord";
    if (result.termSignal == SIGABRT) {
      ++endedByTheException;
      // The exception's record, and, of the signal path, only the abort that ends it.
      expectWhole(exception, "exception");
      if (fs::exists(signal)) {
        expectWhole(signal, "signal");
        const auto sections = sectionsOf(signal);
        if (!sections.empty()) {
          EXPECT_EQ(sections.front()["signal"]["number"].asUInt(),
                    static_cast<std::uint64_t>(SIGABRT));
        }
      }
    } else {
      ASSERT_EQ(result.termSignal, SIGSEGV) << result.output;
      ++endedByTheFault;
      expectWhole(signal, "signal");
      const auto sections = sectionsOf(signal);
      if (!sections.empty()) {
        EXPECT_EQ(sections.front()["signal"]["number"].asUInt(),
                  static_cast<std::uint64_t>(SIGSEGV));
      }
      EXPECT_TRUE(sectionsOf(exception).empty())
          << readFile(exception) << "\n" << readFile(report_ / "sdk.log");
    }
    if (readFile(report_ / "sdk.log").find("is being recorded, waiting") != std::string::npos) {
      ++roundsThatWaited;
    }
  }
  std::cout << "ended by the exception " << endedByTheException << ", by the fault "
            << endedByTheFault << ", with the second cause waiting " << roundsThatWaited << " of "
            << kRounds << "\n";
  // The second cause came while the first was recorded in some rounds at least.
  EXPECT_GT(roundsThatWaited, 0);
}

// The recorder stops the other threads while it records, so a thread waiting for the process to
// end can sleep through the holder's second recording (its take-over for the signal its own
// cause raises) and wake to the very stage it saw before. Its time for the end starts afresh
// then: had it run on from before, it would hand its own fault on at once and could end the
// process by the wrong cause.
TEST(ZIRCRSCrashTimeClaimWaitTest, AWaiterStoppedThroughASecondRecordingStartsItsTimeAfresh) {
  static std::atomic<bool> parked{false};
  static std::atomic<bool> resume{false};
  struct sigaction park {};
  park.sa_handler = [](int) {
    parked = true;
    while (!resume) {
    }
  };
  sigemptyset(&park.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &park, nullptr), 0);

  ASSERT_EQ(ZIRCRSCrashTimeClaim(nullptr), ZIRCRSCrashTimeClaimTaken);
  ZIRCRSCrashTimeClaimEnding();
  std::atomic<int> waited{-1};
  std::thread waiter([&] { waited = ZIRCRSCrashTimeWaitForClaimHolder() ? 1 : 0; });
  // Long enough for the waiter to see the ending stage and start its time.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pthread_kill(waiter.native_handle(), SIGUSR2);
  while (!parked) std::this_thread::yield();

  // The second recording, longer than the whole time a waiter gives the end.
  ASSERT_EQ(ZIRCRSCrashTimeClaim(nullptr), ZIRCRSCrashTimeClaimTaken);
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  ZIRCRSCrashTimeClaimEnding();
  resume = true;
  // The waiter must still be waiting for the end, which comes here as the claim given back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(waited.load(), -1) << "the waiter gave up on a process still ending";
  ZIRCRSCrashTimeClaimRelease();
  waiter.join();
  EXPECT_EQ(waited.load(), 1);
}

}  // namespace zircrs_crash_time_claim_test
