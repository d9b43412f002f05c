// The crash-time recorder with 50 other threads running, in two pairs. Each benchmark runs once
// per round, the rounds one after the other with the project and its floor side by side, so that
// the machine's changing load falls on both alike: the ratio of each round is printed at the end,
// and the rounds' minimum and median are what to report.
//   Signal: a fault signal recorded to disk. The handler writes the signal and the whole process
//     (every thread stopped, its registers and stack walked, names, statistics, storage) into
//     "signal.clsrecord", creates the crashed marker and logs to "sdk.log"; against the floor of
//     the same bytes, already in memory, handed to one write per file (the marker created
//     empty). Each run the handler is put back and the crash flag cleared; the signal then goes
//     on to a handler that was there before start-up, which does nothing, so the process lives.
//   Capture: the recorder's part of that, on the bench's own thread: the record file opened as
//     the crash paths open it, every thread stopped and walked, the sections written, the marker
//     created, the file closed. Against the floor of stopping every other thread listed in
//     /proc/self/task with a signal whose handler waits, walking each one's frame-pointer chain
//     in a copy of its stack taken with one fault-safe read, letting them go, and writing the
//     same record, marker and log bytes with one write per file.
// Both sides remove the record file first (the recorder appends to it) and empty the log.
// Pin it to a few cores:
//   taskset -c 4-7 crash_signal_bench
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSSignal.h"
#include "platform/files.h"

namespace {

constexpr int kThreads = 50;
constexpr int kRounds = 7;

void earlierHandler(int, siginfo_t*, void*) {}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The process the signal is recorded in: a context on a temporary report, 50 parked threads.
class Process {
 public:
  Process() {
    std::string folder = (platform::temporaryDirectory() / "vilmo-crash-signal-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    root_ = folder;
    report_ = root_ / "report";
    std::filesystem::create_directories(report_);

    struct sigaction action {};
    action.sa_sigaction = earlierHandler;
    action.sa_flags = SA_SIGINFO;
    sigaction(SIGTRAP, &action, nullptr);

    ZIRCRSContextInitData data;
    data.rootPath = report_.string();
    data.previouslyCrashedFileRootPath = root_.string();
    data.sessionId = "0123456789ABCDEF0123456789ABCDEF";
    if (!ZIRCRSContextInitialize(&data) || !ZIRCRSContextIsInitialized()) std::abort();

    for (int i = 0; i < kThreads; ++i) {
      threads_.emplace_back([this] {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stop_; });
      });
    }
  }

  ~Process() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    std::filesystem::remove_all(root_);
  }

  // One crash: the handler back in place, the flag cleared, the signal raised. The record file
  // is appended to, as a report's files are; each run starts without it, as a run does.
  void crash() {
    ::unlink(record().c_str());
    ::truncate(log().c_str(), 0);
    _zircrs_context.writable->crashOccurred = false;
    struct sigaction action {};
    action.sa_sigaction = ZIRCRSSignalHandler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(SIGTRAP, &action, nullptr);
    raise(SIGTRAP);
  }

  // The recorder alone, on this thread, into the record file as the signal handler opens it.
  void capture() {
    ::unlink(record().c_str());
    ::truncate(log().c_str(), 0);
    ZIRCRSFile file{};
    if (!ZIRCRSCrashTimeRecordFileOpen(&file, record().c_str())) std::abort();
    ZIRCRSCrashTimeRecord(&file, gettid(), nullptr);
    ZIRCRSFileClose(&file);
  }

  std::filesystem::path record() const { return report_ / "signal.clsrecord"; }
  std::filesystem::path marker() const { return root_ / "previously-crashed"; }
  std::filesystem::path log() const { return report_ / "sdk.log"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path report_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
};

Process& process() {
  static Process* const made = new Process;
  return *made;
}

void Signal_Project(benchmark::State& state) {
  Process& p = process();
  for (auto _ : state) p.crash();
  if (readAll(p.record()).find("\"thread_names\"") == std::string::npos) {
    state.SkipWithError("no record written");
  }
}

bool writeFile(const std::filesystem::path& path, const std::string& bytes, int mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
  if (fd < 0) return false;
  const bool written = bytes.empty() || ::write(fd, bytes.data(), bytes.size()) ==
                                            static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return written;
}

// What one crash, or one capture, writes: the record, and the lines it adds to the log.
struct Written {
  std::string record;
  std::string logLines;
};

// The floors' writes: the same bytes into files of their own, one write each.
class FloorFiles {
 public:
  explicit FloorFiles(const Process& p)
      : record_(p.record().string() + ".floor"), marker_(p.marker().string() + ".floor"),
        log_(p.log().string() + ".floor") {}

  bool write(const Written& bytes) const {
    ::unlink(record_.c_str());
    ::truncate(log_.c_str(), 0);
    return writeFile(record_, bytes.record, O_APPEND) && writeFile(marker_, "", O_TRUNC) &&
           writeFile(log_, bytes.logLines, O_APPEND);
  }
  bool wrote(const Written& bytes) const { return readAll(record_) == bytes.record; }

 private:
  std::filesystem::path record_;
  std::filesystem::path marker_;
  std::filesystem::path log_;
};

void Signal_Floor(benchmark::State& state) {
  Process& p = process();
  p.crash();
  const Written bytes{readAll(p.record()), readAll(p.log())};
  const FloorFiles files(p);
  for (auto _ : state) {
    if (!files.write(bytes)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  if (!files.wrote(bytes)) state.SkipWithError("the floor wrote other bytes");
  state.counters["record_bytes"] = static_cast<double>(bytes.record.size());
  state.counters["log_bytes"] = static_cast<double>(bytes.logLines.size());
}

void Capture_Project(benchmark::State& state) {
  Process& p = process();
  for (auto _ : state) p.capture();
  if (readAll(p.record()).find("\"thread_names\"") == std::string::npos) {
    state.SkipWithError("no record written");
  }
}

// ---- The floor's stop and walk ---------------------------------------------------------------

constexpr int kFloorMaxThreads = 256;
constexpr int kFloorStopSignal = SIGUSR2;
// The stack copied for a walk: enough for the parked threads' frames.
constexpr std::size_t kFloorStackPages = 4;
constexpr std::size_t kFloorPage = 4096;
constexpr std::size_t kFloorMaxFrames = 128;

struct FloorStop {
  std::atomic<const ucontext_t*> saved[kFloorMaxThreads];
  std::atomic<int> answered;
  // A futex word: the round whose stopped threads are held, 0 when none are. A thread let go
  // that has not run yet when the next round starts must not take it for its own.
  std::atomic<int> hold;
  int round;
};

FloorStop gFloorStop;

void floorStopHandler(int, siginfo_t* info, void* context) {
  const int index = info->si_value.sival_int;
  const int round = gFloorStop.hold.load(std::memory_order_acquire);
  gFloorStop.saved[index].store(static_cast<const ucontext_t*>(context), std::memory_order_release);
  gFloorStop.answered.fetch_add(1, std::memory_order_acq_rel);
  while (round != 0 && gFloorStop.hold.load(std::memory_order_acquire) == round) {
    syscall(SYS_futex, &gFloorStop.hold, FUTEX_WAIT_PRIVATE, round, nullptr, nullptr, 0);
  }
}

// The ids in /proc/self/task other than the caller's.
int listOtherThreads(pid_t* threads) {
  DIR* directory = ::opendir("/proc/self/task");
  if (directory == nullptr) return 0;
  const pid_t self = gettid();
  int count = 0;
  while (dirent* entry = ::readdir(directory)) {
    const int id = std::atoi(entry->d_name);
    if (id > 0 && id != self && count < kFloorMaxThreads) threads[count++] = id;
  }
  ::closedir(directory);
  return count;
}

// The frame-pointer chain from the saved registers, in a copy of the stack from the stack
// pointer on that ends at the first page that cannot be read.
std::size_t walkFramePointers(pid_t process, const ucontext_t& saved, std::uintptr_t* pcs) {
  alignas(8) static thread_local std::uint8_t copy[kFloorStackPages * kFloorPage];
  const auto sp = static_cast<std::uintptr_t>(saved.uc_mcontext.gregs[REG_RSP]);
  iovec local{copy, sizeof copy};
  iovec remote[kFloorStackPages + 1];
  std::size_t pieces = 0;
  std::uintptr_t at = sp;
  std::size_t left = sizeof copy;
  while (left > 0 && pieces < std::size(remote)) {
    const std::size_t piece = std::min<std::size_t>(left, kFloorPage - (at & (kFloorPage - 1)));
    remote[pieces++] = {reinterpret_cast<void*>(at), piece};
    at += piece;
    left -= piece;
  }
  const ssize_t got = ::process_vm_readv(process, &local, 1, remote, pieces, 0);
  const std::uintptr_t end = sp + (got > 0 ? static_cast<std::size_t>(got) : 0);
  std::size_t frames = 0;
  pcs[frames++] = static_cast<std::uintptr_t>(saved.uc_mcontext.gregs[REG_RIP]);
  std::uintptr_t fp = static_cast<std::uintptr_t>(saved.uc_mcontext.gregs[REG_RBP]);
  while (frames < kFloorMaxFrames && fp >= sp && fp + 16 <= end && fp % 8 == 0) {
    std::uintptr_t frame[2];
    std::memcpy(frame, copy + (fp - sp), sizeof frame);
    if (frame[1] == 0) break;
    pcs[frames++] = frame[1];
    if (frame[0] <= fp) break;
    fp = frame[0];
  }
  return frames;
}

// Stops every other thread, walks each one and lets them go; false when one did not stop.
bool stopWalkAndRelease(pid_t process, std::size_t* framesWalked) {
  pid_t threads[kFloorMaxThreads];
  const int count = listOtherThreads(threads);
  gFloorStop.answered.store(0, std::memory_order_release);
  gFloorStop.round = gFloorStop.round % 1000000 + 1;
  gFloorStop.hold.store(gFloorStop.round, std::memory_order_release);
  for (int i = 0; i < count; ++i) {
    gFloorStop.saved[i].store(nullptr, std::memory_order_relaxed);
    siginfo_t info{};
    info.si_signo = kFloorStopSignal;
    info.si_code = SI_QUEUE;
    info.si_pid = process;
    info.si_uid = getuid();
    info.si_value.sival_int = i;
    syscall(SYS_rt_tgsigqueueinfo, process, threads[i], kFloorStopSignal, &info);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (gFloorStop.answered.load(std::memory_order_acquire) < count &&
         std::chrono::steady_clock::now() < deadline) {
    sched_yield();
  }
  const bool allStopped = gFloorStop.answered.load(std::memory_order_acquire) == count;
  std::size_t frames = 0;
  std::uintptr_t pcs[kFloorMaxFrames];
  for (int i = 0; i < count; ++i) {
    const ucontext_t* saved = gFloorStop.saved[i].load(std::memory_order_acquire);
    if (saved == nullptr) continue;
    frames += walkFramePointers(process, *saved, pcs);
    benchmark::DoNotOptimize(pcs);
  }
  gFloorStop.hold.store(0, std::memory_order_release);
  syscall(SYS_futex, &gFloorStop.hold, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
  *framesWalked = frames;
  return allStopped;
}

void Capture_Floor(benchmark::State& state) {
  Process& p = process();
  p.capture();
  const Written bytes{readAll(p.record()), readAll(p.log())};
  const FloorFiles files(p);
  struct sigaction action {};
  action.sa_sigaction = floorStopHandler;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigaction(kFloorStopSignal, &action, nullptr);
  const pid_t self = getpid();
  std::size_t frames = 0;
  for (auto _ : state) {
    if (!stopWalkAndRelease(self, &frames)) {
      state.SkipWithError("a thread did not stop");
      break;
    }
    if (!files.write(bytes)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  if (!files.wrote(bytes)) state.SkipWithError("the floor wrote other bytes");
  state.counters["record_bytes"] = static_cast<double>(bytes.record.size());
  state.counters["frames"] = static_cast<double>(frames);
}

// Round after round, each pair side by side.
const bool kRegistered = [] {
  for (int round = 0; round < kRounds; ++round) {
    benchmark::RegisterBenchmark("Signal_Project", Signal_Project)
        ->Arg(round)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Signal_Floor", Signal_Floor)
        ->Arg(round)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Capture_Project", Capture_Project)
        ->Arg(round)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Capture_Floor", Capture_Floor)
        ->Arg(round)
        ->Unit(benchmark::kMicrosecond);
  }
  return true;
}();

}  // namespace

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
