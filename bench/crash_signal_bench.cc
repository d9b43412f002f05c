// A fault signal recorded to disk while 50 other threads run: the handler writes the signal and
// the whole process (every thread stopped, its registers and stack walked, names, statistics,
// storage) into "signal.clsrecord", creates the crashed marker and logs to "sdk.log"; against
// the floor of the same bytes, already in memory, handed to one write per file (the marker
// created empty). Each run the handler is put back and the crash flag cleared; the signal then
// goes on to a handler that was there before start-up, which does nothing, so the process lives.
// Both sides remove the record file first (the handler appends to it) and empty the log.
// Ratio printed at the end. Pin it to a few cores:
//   taskset -c 4-7 crash_signal_bench
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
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
#include "crash/capture/crashtime/ZIRCRSSignal.h"
#include "platform/files.h"

namespace {

constexpr int kThreads = 50;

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

void Signal_Floor(benchmark::State& state) {
  Process& p = process();
  // What one crash writes: the record, and the lines it adds to the log.
  p.crash();
  const std::string record = readAll(p.record());
  const std::string logLines = readAll(p.log());
  const std::filesystem::path record2 = p.record().string() + ".floor";
  const std::filesystem::path marker2 = p.marker().string() + ".floor";
  const std::filesystem::path log2 = p.log().string() + ".floor";
  for (auto _ : state) {
    ::unlink(record2.c_str());
    ::truncate(log2.c_str(), 0);
    if (!writeFile(record2, record, O_APPEND) || !writeFile(marker2, "", O_TRUNC) ||
        !writeFile(log2, logLines, O_APPEND)) {
      state.SkipWithError("write failed");
      break;
    }
  }
  if (readAll(record2) != record) state.SkipWithError("the floor wrote other bytes");
  state.counters["record_bytes"] = static_cast<double>(record.size());
  state.counters["log_bytes"] = static_cast<double>(logLines.size());
}

}  // namespace

BENCHMARK(Signal_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Signal_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
