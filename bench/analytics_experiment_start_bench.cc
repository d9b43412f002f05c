// Peak memory of the experiment client's start (the task manager opens its database, applies
// the pending snapshots, reads the three tables and hands them to the manager, which copies
// them) with a 5 MB database against the same start with an empty one. The 5 MB are five
// pending rows of just under 1 MiB, each a snapshot of 170,000 experiments, as a damaged or
// planted file may hold; a third start reads the most the bounds let through. Each start gets a
// fresh copy of its file; the counter "peak_kib" is the growth of the process's resident set from
// just before the start to its highest point during it (the high-water mark is reset first, and
// freed memory handed back). Pin it to one core and interleave the repetitions:
//   taskset -c 6 analytics_experiment_start_bench --benchmark_enable_random_interleaving=true
#include <malloc.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "analytics/audiences/experiments/APMEDatabase.h"
#include "analytics/audiences/experiments/APMEManager.h"
#include "analytics/audiences/experiments/APMETaskManager.h"
#include "analytics/data/tests/memory_config_store.h"
#include "bench/allocation_counter.h"
#include "bench/wire_bytes.h"
#include "platform/date.h"
#include "tests/support/temp_home.h"

namespace {

constexpr int kRows = 5;
constexpr std::size_t kExperimentsPerRow = 170000;

using bench_wire::putVarint;

std::string field(std::uint32_t number, const std::string& bytes) {
  std::string out;
  bench_wire::putBytesField(out, number, bytes);
  return out;
}

// A Snapshot message of experiments without flags, six bytes each, their IDs all distinct.
std::string snapshotOfManyExperiments(const std::string& SDKName) {
  std::string out = field(1, SDKName);
  for (std::size_t e = 0; e < kExperimentsPerRow; ++e) {
    std::string experiment("\x08", 1);
    putVarint(experiment, 0x4000 + e);
    out += field(2, experiment);
  }
  return out;
}

// A Snapshot message as large as one start may read four of: 1000 experiments of 10 flags,
// each with an 88-byte string value, 966 kB in all.
std::string snapshotAtTheBounds(const std::string& SDKName) {
  std::string out = field(1, SDKName);
  for (std::size_t e = 1; e <= APMESnapshotBudget::kMaxExperimentsPerSnapshot; ++e) {
    std::string experiment("\x08", 1);
    putVarint(experiment, e);
    for (int f = 0; f < 10; ++f) {
      experiment += field(2, field(1, "f" + std::to_string(f)) + field(3, std::string(88, 'v')));
    }
    out += field(2, experiment);
  }
  return out;
}

// Kibibytes of one line of /proc/self/status ("VmRSS:", "VmHWM:").
long statusKiB(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return 0;
}

struct Files {
  testing_support::TemporaryHome home;
  std::filesystem::path empty = home.path() / "empty.sql";
  std::filesystem::path full = home.path() / "full.sql";
  std::filesystem::path bounds = home.path() / "bounds.sql";
  std::filesystem::path live = home.path() / APMEDatabase::kFileName;

  Files() {
    // Made by the database itself, so that every file has its tables and nothing else.
    APMEDatabase::initWithPath(empty.string());
    fill(full, "INSERT INTO pending_snapshot_table VALUES (?, ?, ?, 0)", kRows,
         snapshotOfManyExperiments);
    fill(bounds, "INSERT INTO activated_snapshot_table VALUES (?, ?, ?, NULL)",
         APMESnapshotBudget::kLargestSnapshots, snapshotAtTheBounds);
  }

  void fill(const std::filesystem::path& path, const char* statement, std::size_t rows,
            std::string (*snapshot)(const std::string&)) const {
    std::filesystem::copy_file(empty, path);
    sqlite3* handle = nullptr;
    sqlite3_open(path.c_str(), &handle);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(handle, statement, -1, &insert, nullptr);
    for (std::size_t row = 0; row < rows; ++row) {
      const std::string name = "sdk_" + std::to_string(row);
      const std::string proto = snapshot(name);
      sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, proto.data(), static_cast<int>(proto.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, platform::Date::now().timeIntervalSince1970());
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_close(handle);
  }
};

Files& files() {
  static Files* const shared = new Files;
  return *shared;
}

void start(benchmark::State& state, const std::filesystem::path& database) {
  long peak = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(database, files().live,
                               std::filesystem::copy_options::overwrite_existing);
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = statusKiB("VmRSS:");
    const std::uint64_t allocationsBefore = bench_allocations::count;
    state.ResumeTiming();

    {
      const auto taskManager = APMETaskManager::initWithQueue(
          platform::Queue::serial("APMExperimentWorkerQueue"), nullptr, nullptr,
          std::make_shared<MemoryConfigStore>(), files().live.string(),
          platform::Date::now().timeIntervalSince1970());
      const auto manager = APMEManager::initWithTaskManager(taskManager);
      taskManager->dispatchSyncOnWorkerQueue([&] { taskManager->startTaskManagerOnWorkerQueue(); });
      manager->dispatchSyncOnSerialQueue([] {});
    }

    state.PauseTiming();
    peak += statusKiB("VmHWM:") - before;
    allocations += bench_allocations::count - allocationsBefore;
    state.ResumeTiming();
  }
  state.counters["peak_kib"] =
      benchmark::Counter(static_cast<double>(peak), benchmark::Counter::kAvgIterations);
  state.counters["allocations"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

void StartWithFiveMegabytes(benchmark::State& state) { start(state, files().full); }
void StartEmpty(benchmark::State& state) { start(state, files().empty); }
// The most a start takes in: four activated snapshots at the bounds of one, all delivered.
void StartAtTheBounds(benchmark::State& state) { start(state, files().bounds); }

BENCHMARK(StartWithFiveMegabytes)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(StartEmpty)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);
BENCHMARK(StartAtTheBounds)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(5);

}  // namespace
