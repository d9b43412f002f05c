// One logged event of 10 parameters to its stored row, through the measurement core's pipeline
// on its worker queue (checks, daily counts, aggregates, metadata, raw event; one transaction
// per event) into a real database file, against the floor of the same row built, encoded and
// stored by hand: one prepared INSERT into a raw_events table of the same shape (the table and
// its indexes copied from the pipeline's file), in one exclusive transaction, on a connection
// opened with the pipeline's flags and journal and sync settings, on the same disk. Wall time
// and whole-process CPU (the pipeline works on its worker thread). Beside it, the worker
// latency of one event from the call that logs it to the moment it is stored, as percentiles
// (counters), and the CPU of one event stored with 0 to 100,000 events (the limit) already
// queued. Counters user_us and sys_us: the process's user and system CPU per event. Ratio at
// the end.
#include <sqlite3.h>
#include <sys/resource.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMScheduler.h"
#include "bench/analytics_started_core.h"
#include "bench/ratio_reporter.h"
#include "bench/wire_bytes.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "tests/support/temp_home.h"

namespace {

constexpr int kLatencySamples = 1000;

// The logged parameters, as plain values, for both sides.
using PlainValue = std::variant<std::int64_t, double, const char*>;
constexpr std::pair<const char*, PlainValue> kTenParameters[] = {{"file_type", "pdf"},
                                                                 {"source", "drop"},
                                                                 {"pages", std::int64_t{12}},
                                                                 {"size_kb", std::int64_t{2048}},
                                                                 {"duration", 1.25},
                                                                 {"renamed", std::int64_t{1}},
                                                                 {"pattern", "date-title"},
                                                                 {"language", "en"},
                                                                 {"folder_depth", std::int64_t{3}},
                                                                 {"result", "ok"}};
constexpr const char* kEventName = "file_renamed";
constexpr const char* kOrigin = "app";

const platform::Dictionary& tenParameters() {
  static const auto* const parameters = [] {
    auto* dictionary = new platform::Dictionary;
    for (const auto& [name, value] : kTenParameters)
      std::visit([&, name = name](auto v) { dictionary->set(name, platform::Value(v)); }, value);
    return dictionary;
  }();
  return *parameters;
}

// The process's user and system CPU per iteration, as counters.
class Usage {
 public:
  Usage() { getrusage(RUSAGE_SELF, &start_); }
  void report(benchmark::State& state) const {
    rusage end{};
    getrusage(RUSAGE_SELF, &end);
    const auto us = [](const timeval& a, const timeval& b) {
      return (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_usec - a.tv_usec);
    };
    state.counters["user_us"] = us(start_.ru_utime, end.ru_utime) / state.iterations();
    state.counters["sys_us"] = us(start_.ru_stime, end.ru_stime) / state.iterations();
  }

 private:
  rusage start_{};
};

double now() { return platform::Clock::current().now().timeIntervalSince1970(); }

std::shared_ptr<APMEvent> sampleEvent(double timestamp = now()) {
  return APMEvent::initWithOrigin(kOrigin, true, kEventName, timestamp, 0, tenParameters());
}

std::int64_t rawEventCount(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_stmt* count = nullptr;
  std::int64_t rows = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM raw_events", -1, &count, nullptr) == SQLITE_OK &&
      sqlite3_step(count) == SQLITE_ROW) {
    rows = sqlite3_column_int64(count, 0);
  }
  sqlite3_finalize(count);
  sqlite3_close(db);
  return rows;
}

// A started core, published as the engine's shared instance while the benchmark runs, as the
// app's core is: parts of the pipeline (conditional user properties) reach it that way.
class PublishedCore {
 public:
  explicit PublishedCore(benchmark::State& state) : core_(bench_core::startedCore(state)) {
    if (core_) APMMeasurementSetSharedInstance(core_);
  }
  ~PublishedCore() {
    if (core_) APMMeasurementSetSharedInstance(nullptr);
  }
  PublishedCore(const PublishedCore&) = delete;
  PublishedCore& operator=(const PublishedCore&) = delete;
  APMMeasurement* operator->() const { return core_.get(); }
  explicit operator bool() const { return core_ != nullptr; }

  // Runs the block on the worker thread, where logged events are handled, and waits for it: a
  // synchronous dispatch from here would run it on this thread, the main one, where the
  // pipeline's thread checks fail and log.
  void onWorker(const std::function<void()>& block) const {
    platform::Semaphore done;
    core_->scheduleOnWorkerQueueBlockID("bench", [&] {
      block();
      done.signal();
    });
    done.wait();
  }

 private:
  std::shared_ptr<APMMeasurement> core_;
};

void EventStored_Project(benchmark::State& state) {
  testing_support::TemporaryHome home;
  const PublishedCore core(state);
  if (!core) return;
  const std::int64_t before = rawEventCount(core->database()->sqliteStore()->databasePath());
  Usage usage;
  for (auto _ : state) core.onWorker([&] { core->handleEventOnWorkerQueue(sampleEvent()); });
  usage.report(state);
  // A figure for events the limits dropped would flatter the pipeline.
  if (rawEventCount(core->database()->sqliteStore()->databasePath()) !=
      before + static_cast<std::int64_t>(state.iterations())) {
    state.SkipWithError("not every event was stored");
  }
}

// ---- The floor: the row built, encoded and stored by hand.

// The row the pipeline stores for a logged event: its name and time in columns of their own,
// and in "data" the event's parameters (the origin last) and its time in milliseconds.
class FloorRow {
 public:
  void build(double timestamp) {
    using namespace bench_wire;
    timestamp_ = timestamp;
    data_.clear();
    for (const auto& [name, value] : kTenParameters) addParam(name, value);
    addParam("_o", PlainValue(kOrigin));
    putVarintField(data_, 3,
                   static_cast<std::uint64_t>(static_cast<std::int64_t>(timestamp * 1000)));
  }
  // One prepared INSERT, bound to this row.
  bool insert(sqlite3_stmt* insert, std::int64_t fingerprint, std::int64_t realtime) const {
    sqlite3_bind_text(insert, 1, kEventName, -1, SQLITE_STATIC);
    sqlite3_bind_double(insert, 2, timestamp_);
    sqlite3_bind_int64(insert, 3, fingerprint);
    sqlite3_bind_blob(insert, 4, data_.data(), static_cast<int>(data_.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 5, realtime);
    const bool done = sqlite3_step(insert) == SQLITE_DONE;
    sqlite3_reset(insert);
    return done;
  }
  const std::string& data() const { return data_; }

 private:
  void addParam(const char* name, const PlainValue& value) {
    using namespace bench_wire;
    param_.clear();
    putBytesField(param_, 1, name);
    if (const auto* integer = std::get_if<std::int64_t>(&value))
      putVarintField(param_, 3, static_cast<std::uint64_t>(*integer));
    else if (const auto* number = std::get_if<double>(&value))
      putDoubleField(param_, 5, *number);
    else
      putBytesField(param_, 2, std::get<const char*>(value));
    putBytesField(data_, 1, param_);
  }

  double timestamp_ = 0;
  std::string data_;
  std::string param_;
};

// What the floor takes from the pipeline's own file: the raw-event table and its indexes as
// created there, the connection's journal mode and sync level, and a stored row to compare
// with (its time, fingerprint, data and real-time flag).
struct PipelineFile {
  std::vector<std::string> schema;
  std::string journalMode;
  std::int64_t synchronous = -1;
  double timestamp = 0;
  std::int64_t fingerprint = 0;
  std::string data;
  std::int64_t realtime = 0;
};

std::optional<PipelineFile> readPipelineFile(benchmark::State& state) {
  const PublishedCore core(state);
  if (!core) return std::nullopt;
  constexpr double kStoredAt = 1'700'000'000.25;
  PipelineFile file;
  bool read = false;
  core.onWorker([&] {
    core->handleEventOnWorkerQueue(sampleEvent(kStoredAt));
    sqlite3* db = core->database()->sqliteStore()->sqliteHandle();
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT sql FROM sqlite_master WHERE tbl_name = 'raw_events' AND sql "
                       "IS NOT NULL ORDER BY type DESC",
                       -1, &statement, nullptr);
    while (sqlite3_step(statement) == SQLITE_ROW)
      file.schema.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    sqlite3_finalize(statement);
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW)
      file.journalMode = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    sqlite3_finalize(statement);
    sqlite3_prepare_v2(db, "PRAGMA synchronous", -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW)
      file.synchronous = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_prepare_v2(db,
                       "SELECT timestamp, metadata_fingerprint, data, is_realtime FROM raw_events "
                       "WHERE name = 'file_renamed' ORDER BY rowid DESC LIMIT 1",
                       -1, &statement, nullptr);
    if (sqlite3_step(statement) == SQLITE_ROW) {
      file.timestamp = sqlite3_column_double(statement, 0);
      file.fingerprint = sqlite3_column_int64(statement, 1);
      file.data.assign(static_cast<const char*>(sqlite3_column_blob(statement, 2)),
                       static_cast<std::size_t>(sqlite3_column_bytes(statement, 2)));
      file.realtime = sqlite3_column_int64(statement, 3);
      read = true;
    }
    sqlite3_finalize(statement);
  });
  if (!read || file.schema.empty() || file.journalMode.empty() || file.synchronous < 0) {
    state.SkipWithError("the pipeline's file did not read");
    return std::nullopt;
  }
  return file;
}

void EventStored_Floor(benchmark::State& state) {
  testing_support::TemporaryHome home;
  const auto pipeline = readPipelineFile(state);
  if (!pipeline) return;
  FloorRow row;
  row.build(pipeline->timestamp);
  if (row.data() != pipeline->data) {
    state.SkipWithError("the floor builds another row");
    return;
  }
  const std::string path = (home.path() / "floor.sql").string();
  sqlite3* db = nullptr;
  sqlite3_stmt* insert = nullptr;
  bool ready =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) == SQLITE_OK &&
      sqlite3_exec(db, ("PRAGMA journal_mode = " + pipeline->journalMode).c_str(), nullptr, nullptr,
                   nullptr) == SQLITE_OK &&
      sqlite3_exec(db, ("PRAGMA synchronous = " + std::to_string(pipeline->synchronous)).c_str(),
                   nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const std::string& sql : pipeline->schema)
    ready = ready && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  ready = ready && sqlite3_prepare_v2(db,
                                      "INSERT INTO raw_events (name, timestamp, "
                                      "metadata_fingerprint, data, is_realtime) VALUES (?, ?, ?, "
                                      "?, ?)",
                                      -1, &insert, nullptr) == SQLITE_OK;
  if (!ready) {
    state.SkipWithError("floor database did not open");
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return;
  }
  Usage usage;
  for (auto _ : state) {
    row.build(
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count());
    const bool stored =
        sqlite3_exec(db, "BEGIN EXCLUSIVE TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK &&
        row.insert(insert, pipeline->fingerprint, pipeline->realtime) &&
        sqlite3_exec(db, "COMMIT TRANSACTION", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!stored) {
      state.SkipWithError("insert failed");
      break;
    }
  }
  usage.report(state);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// One event stored through the whole pipeline while rows wait in raw_events (an offline
// backlog): the events are written before timing, in one statement, as earlier runs of the
// pipeline would have left them. CPU of the whole process, since the work runs on the worker
// queue; the cost should not grow with the backlog.
void EventStored_Backlog(benchmark::State& state) {
  testing_support::TemporaryHome home;
  const PublishedCore core(state);
  if (!core) return;
  const auto event = sampleEvent();
  const auto bytes = event ? event->protoBytes(/*withName=*/false) : std::nullopt;
  if (!bytes) {
    state.SkipWithError("event not encoded");
    return;
  }
  static const char* const kHex = "0123456789abcdef";
  std::string blob;
  for (std::size_t i = 0; i < bytes->length(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes->bytes()[i]);
    blob += kHex[byte >> 4];
    blob += kHex[byte & 15];
  }
  const std::int64_t queued = state.range(0);
  // The start of the core may store events of its own.
  const std::int64_t before = rawEventCount(core->database()->sqliteStore()->databasePath());
  bool planted = true;
  platform::ErrorPtr plantError;
  if (queued > 0) {
    core.onWorker([&] {
      planted = core->database()->sqliteStore()->executeSQL(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n LIMIT " +
              std::to_string(queued) +
              ") INSERT INTO raw_events (name, timestamp, metadata_fingerprint, data, "
              "is_realtime) SELECT 'file_renamed', " +
              std::to_string(now() - 60) + ", 1, x'" + blob + "', 0 FROM n",
          &plantError);
    });
  }
  if (!planted ||
      rawEventCount(core->database()->sqliteStore()->databasePath()) != before + queued) {
    state.SkipWithError(("backlog not written: " +
                         (plantError ? plantError->localizedDescription() : std::string()))
                            .c_str());
    return;
  }
  for (auto _ : state) core.onWorker([&] { core->handleEventOnWorkerQueue(sampleEvent()); });
  // At the limit each event stored makes the oldest one go.
  const std::int64_t limit = APMMeasurementRemoteConfig()->maxEventsStored();
  if (rawEventCount(core->database()->sqliteStore()->databasePath()) !=
      std::min(before + queued + static_cast<std::int64_t>(state.iterations()), limit)) {
    state.SkipWithError("not every event was stored");
  }
}

// One event at a time through the whole road on the worker queue: the call that logs it, the
// worker queue, the pipeline, the stored row; a marker block queued behind the event tells
// when it is done.
void EventLatency(benchmark::State& state) {
  testing_support::TemporaryHome home;
  const auto core = bench_core::startedCore(state);
  if (!core) return;
  using Clock = std::chrono::steady_clock;
  std::vector<double> micros;
  micros.reserve(kLatencySamples);
  for (auto _ : state) {
    for (int i = 0; i < kLatencySamples; ++i) {
      platform::Semaphore stored;
      Clock::time_point done;
      const Clock::time_point start = Clock::now();
      core->logEventWithOrigin("app", true, "file_renamed", tenParameters(), now(), true, false,
                               false, nullptr, {});
      core->scheduleOnWorkerQueueBlockID("bench", [&] {
        done = Clock::now();
        stored.signal();
      });
      stored.wait();
      micros.push_back(std::chrono::duration<double, std::micro>(done - start).count());
    }
  }
  std::sort(micros.begin(), micros.end());
  const auto at = [&](double q) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
  };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = micros.back();
}

}  // namespace

BENCHMARK(EventStored_Project)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(EventStored_Floor)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(EventStored_Backlog)
    ->Arg(0)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(60000)
    ->Arg(100000)  // the default limit: every event deletes one
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(EventLatency)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  // A user with a preferred language, whatever the locale the benchmark is run under: without
  // one, every stored event reads the language again and logs that there is none.
  setenv("LANGUAGE", "en", /*overwrite=*/0);
  return bench_support::runWithRatios(argc, argv);
}
