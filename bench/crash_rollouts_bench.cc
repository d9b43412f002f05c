// One rollouts update persisted: a state of 16 assignments (texts of a typical size) handed to
// the rollouts manager, which keeps them, encodes them as the record line (hex texts in JSON) and
// has the persistence manager append it to the report's "rollouts.clsrecord" on the capture
// core's logging queue, waited for; against the floor of the same work done by hand: the same
// assignments hex-encoded into the same line, handed to a worker thread of its own, which
// appends it to the same file with one write, waited for. Both sides empty the file every 1024
// updates. Ratio printed at the end. Pin it to one core:
//   taskset -c 5 crash_rollouts_bench
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/rollouts/ZIRCRSRemoteConfigManager.h"
#include "crash/rollouts/ZIRCRSRolloutsPersistenceManager.h"
#include "platform/dispatch.h"
#include "platform/files.h"

namespace {

namespace fs = std::filesystem;

constexpr int kAssignments = 16;
constexpr int kUpdatesPerFile = 1024;
constexpr const char* kReportID = "8F3A2C1B4D5E4F60A7B8C9D0E1F20304";

struct Setup {
  std::shared_ptr<ZIRCRSFileManager> fileManager;
  std::shared_ptr<ZIRCRSRemoteConfigManager> manager;
  std::shared_ptr<ZIRRolloutsState> state;
  std::string path;
};

const Setup& setup() {
  static const Setup* const made = [] {
    std::string folder = (platform::temporaryDirectory() / "vilmo-crash-rollouts-XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr) std::abort();
    static const std::string* const root = new std::string(folder);
    std::atexit([] { fs::remove_all(*root); });
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    ZIRCRSContextAllocate();
    auto* s = new Setup;
    s->fileManager = std::make_shared<ZIRCRSFileManager>();
    if (!s->fileManager->createReportDirectories() ||
        !s->fileManager->setupNewPathForExecutionIdentifier(kReportID)) {
      std::abort();
    }
    s->manager = ZIRCRSRemoteConfigManager::initWithRemoteConfig(
        nullptr, ZIRCRSRolloutsPersistenceManager::initWithFileManager(s->fileManager));
    std::vector<std::shared_ptr<ZIRRolloutAssignment>> assignments;
    for (int i = 0; i < kAssignments; ++i) {
      assignments.push_back(ZIRRolloutAssignment::initWithRolloutId(
          "rollout_" + std::to_string(i), "variant_" + std::to_string(i % 3), 40 + i,
          "feature_flag_" + std::to_string(i), "value of the parameter under this variant"));
    }
    s->state = ZIRRolloutsState::initWithAssignmentList(assignments);
    s->path = (fs::path(s->fileManager->activePath()) / kReportID / "rollouts.clsrecord").string();
    return s;
  }();
  return *made;
}

std::string fileContents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The line the manager writes for the state, taken from the file after one update.
const std::string& recordLine() {
  static const std::string* const line = [] {
    const Setup& s = setup();
    ::truncate(s.path.c_str(), 0);
    s.manager->updateRolloutsStateWithRolloutsState(*s.state, kReportID);
    ZIRCRSContextLoggingQueue()->sync([] {});
    return new std::string(fileContents(s.path));
  }();
  return *line;
}

void Update_Project(benchmark::State& state) {
  const Setup& s = setup();
  const std::string& expected = recordLine();
  const auto queue = ZIRCRSContextLoggingQueue();
  ::truncate(s.path.c_str(), 0);
  std::int64_t sinceEmptied = 0;
  for (auto _ : state) {
    s.manager->updateRolloutsStateWithRolloutsState(*s.state, kReportID);
    queue->sync([] {});
    if (++sinceEmptied == kUpdatesPerFile) {
      ::truncate(s.path.c_str(), 0);
      sinceEmptied = 0;
    }
  }
  std::string written;
  for (std::int64_t i = 0; i < sinceEmptied; ++i) written += expected;
  if (expected.empty() || fileContents(s.path) != written) {
    state.SkipWithError("the manager wrote other bytes");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expected.size()));
}

// The record line of the assignments, written by hand: each text as lower-case hex of its bytes.
std::string floorLine(const std::vector<std::shared_ptr<ZIRRolloutAssignment>>& assignments) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string line;
  line.reserve(4096);
  const auto hex = [&](const std::string& text) {
    for (const char c : text) {
      line += kDigits[static_cast<unsigned char>(c) >> 4];
      line += kDigits[static_cast<unsigned char>(c) & 0xf];
    }
  };
  line += R"({"rollouts":[)";
  for (std::size_t i = 0; i < assignments.size(); ++i) {
    const ZIRRolloutAssignment& assignment = *assignments[i];
    line += i == 0 ? R"({"rollout_id":")" : R"(,{"rollout_id":")";
    hex(assignment.rolloutId());
    line += R"(","variant_id":")";
    hex(assignment.variantId());
    line += R"(","template_version":)";
    line += std::to_string(assignment.templateVersion());
    line += R"(,"parameter_key":")";
    hex(assignment.parameterKey());
    line += R"(","parameter_value":")";
    hex(assignment.parameterValue());
    line += R"("})";
  }
  line += "]}\n";
  return line;
}

// A worker thread of the floor's own that appends each line handed to it to the file, with one
// write, while the caller waits.
class Appender {
 public:
  explicit Appender(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}
  ~Appender() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool append(std::string line) {
    std::unique_lock lock(mutex_);
    line_ = std::move(line);
    pending_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !pending_; });
    return written_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return pending_ || stopping_; });
      if (stopping_) return;
      const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      written_ =
          fd >= 0 && ::write(fd, line_.data(), line_.size()) == static_cast<ssize_t>(line_.size());
      if (fd >= 0) ::close(fd);
      pending_ = false;
      changed_.notify_all();
    }
  }

  const std::string path_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string line_;
  bool pending_ = false;
  bool written_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

void Update_Floor(benchmark::State& state) {
  const Setup& s = setup();
  const std::string& expected = recordLine();
  const auto assignments = s.manager->rolloutAssignment();
  if (floorLine(assignments) != expected) {
    state.SkipWithError("the floor's line is not the manager's");
    return;
  }
  Appender appender(s.path);
  ::truncate(s.path.c_str(), 0);
  std::int64_t sinceEmptied = 0;
  for (auto _ : state) {
    if (!appender.append(floorLine(assignments))) {
      state.SkipWithError("write failed");
      break;
    }
    if (++sinceEmptied == kUpdatesPerFile) {
      ::truncate(s.path.c_str(), 0);
      sinceEmptied = 0;
    }
  }
  if (fileContents(s.path).size() != static_cast<std::size_t>(sinceEmptied) * expected.size()) {
    state.SkipWithError("the floor wrote other bytes");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expected.size()));
}

}  // namespace

BENCHMARK(Update_Project)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(Update_Floor)->Unit(benchmark::kMicrosecond)->Repetitions(5);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
