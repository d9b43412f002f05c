// One bundling pass of the measurement core over 1000 stored raw events of one hour and one
// metadata bundle, into a real database file: read and check the run, update the aggregates,
// evaluate the audiences, queue the bundle and delete the run, in one transaction. Measured
// with no audiences and with 10, 100 and 1000 audiences of 10 event filters each on the logged
// event's name, so that every event is evaluated against every audience; the goal is the pass
// with 100 audiences at most three times the pass with none. Then a pass of five events under
// hostile audience definitions, against the same pass without audiences.
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/audiences/audiences/APMAudience.h"
#include "analytics/audiences/tests/audience_test_support.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "bench/analytics_started_core.h"
#include "platform/clock.h"
#include "tests/support/temp_home.h"

namespace {

constexpr int kEventsPerPass = 1000;

constexpr int kFiltersPerAudience = 10;

// Filter f of audience a, on the renamed file's parameters (a pdf of `i % 60` pages dropped
// in): page counts above a threshold or within a range, the file type equal to one (without
// case) or in a list, the source's beginning. Plain filters, as configurations mostly hold:
// once true they are settled, and the others are evaluated again at every event.
std::shared_ptr<APMPBFilter> parameterFilterAt(int a, int f) {
  using namespace audience_test;
  switch (f % 5) {
  case 0:
    return parameterFilter("pages", numberFilter(kGreater, std::to_string((a * 7 + f) % 97)),
                           nullptr);
  case 1:
    return parameterFilter("file_type", nullptr, stringFilter(kExact, "PDF"));
  case 2:
    return parameterFilter("source", nullptr, stringFilter(kBeginsWith, "dr"));
  case 3:
    return parameterFilter(
        "pages",
        numberFilter(kBetween, std::nullopt, std::to_string(a % 60), std::to_string(a % 60 + 2)),
        nullptr);
  default:
    return parameterFilter("file_type", nullptr,
                           stringFilter(kInList, std::nullopt, false, {"png", "jpg"}));
  }
}

// Stored as rows: a configuration holds at most 500 audiences.
bool storeAudiences(APMDatabase& database, int count) {
  if (count == 0) return true;
  std::vector<APMEventFilterPtr> filters;
  for (int a = 0; a < count; ++a) {
    for (int f = 0; f < kFiltersPerAudience; ++f) {
      auto message =
          audience_test::eventFilter(f, std::string("file_renamed"), {parameterFilterAt(a, f)});
      auto filter = std::make_shared<APMEventFilter>();
      filter->audienceID = a + 1;
      filter->filterID = f;
      filter->eventName = "file_renamed";
      filter->data = message->protoBuffer().value();
      filters.push_back(filter);
    }
  }
  return database.performTransaction([&] { return database.updateEventFilters(filters, nullptr); });
}

// The run of one pass: stored as the pipeline stores events, all in the current hour. Without
// parameters, each event has the renamed file's.
bool plantRun(APMMeasurement& core, int count = kEventsPerPass,
              const std::string& name = "file_renamed",
              const std::optional<platform::Dictionary>& parameters = std::nullopt) {
  APMDatabase& database = *core.database();
  auto metadata = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  nano_set_int32(metadata.get(), APMPBMeasurementBundleFields::kProtocolVersion, 1);
  nano_set_string_field(metadata.get(), APMPBMeasurementBundleFields::kAppID, "1:123:ios:abc");
  if (!database.insertIfNotExistsRawEventMetadata(metadata.get(), nullptr)) return false;
  const std::int64_t fingerprint = apm_64LSBMD5(*metadata->protoBuffer());
  const double now = platform::Clock::current().now().timeIntervalSince1970();
  const double hour = std::floor(now / 3600) * 3600;
  return database.performTransaction([&] {
    for (int i = 0; i < count; ++i) {
      const platform::Dictionary renamed{
          {"file_type", "pdf"}, {"pages", i % 60}, {"source", "drop"}, {"renamed", 1}};
      auto event = APMEvent::initWithOrigin("app", false, name, hour + i % 3600, 0,
                                            parameters.value_or(renamed));
      if (!event || !database.insertRawEvent(event, fingerprint, false, nullptr)) return false;
    }
    return true;
  });
}

void BundlingPass(benchmark::State& state) {
  testing_support::TemporaryHome home;
  const auto core = bench_core::startedCore(state);
  if (!core) return;
  const auto config = core->remoteConfigInstance();
  config->cachedValueByRemoteConfigKeys().setObject(platform::Value("10485760"),
                                                    "measurement.upload.max_batch_size");
  bool ready = false;
  core->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
    ready = storeAudiences(*core->database(), static_cast<int>(state.range(0)));
  });
  if (!ready) {
    state.SkipWithError("audiences were not stored");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    bool planted = false;
    core->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
      // What the start logged (first open, session) and the last pass queued go first.
      for (const char* table : {"queue", "raw_events", "raw_events_metadata"}) {
        core->database()->sqliteStore()->deleteAllRecordsFromTableWithName(table, nullptr);
      }
      planted = plantRun(*core);
    });
    if (!planted) {
      state.SkipWithError("raw events were not stored");
      return;
    }
    state.ResumeTiming();
    bool bundled = false;
    core->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench",
                                                        [&] { bundled = core->bundleRawEvents(); });
    state.PauseTiming();
    std::int64_t events = 0;
    core->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", [&] {
      const auto bundles = core->database()->queryBundlesWithCountLimit(10, 1 << 30, nullptr);
      if (bundles && bundles->size() == 1) {
        events = static_cast<std::int64_t>(
            APMMessagesAt<APMPBEvent>(bundles->front().bundle.get(),
                                      APMPBMeasurementBundleFields::kEvents)
                .size());
      }
    });
    state.ResumeTiming();
    // A pass that bundled fewer events would flatter the figure.
    if (!bundled || events != kEventsPerPass) {
      state.SkipWithError("the pass did not bundle the whole run");
      return;
    }
  }
}
BENCHMARK(BundlingPass)
    ->ArgName("audiences")
    ->Arg(0)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The largest definitions the default limits allow (100 audiences of 10 filters), each filter
// a different pattern that backtracks on the events' value until its search gives up.
std::vector<std::shared_ptr<APMPBAudience>> hostileAudiences() {
  using namespace audience_test;
  std::vector<std::shared_ptr<APMPBAudience>> result;
  for (int a = 0; a < 100; ++a) {
    std::vector<std::shared_ptr<APMPBEventFilter>> filters;
    for (int f = 0; f < 10; ++f) {
      const std::string pattern = "^(a|a)*$|" + std::to_string(a * 10 + f);
      filters.push_back(
          eventFilter(f, std::string("level_up"),
                      {parameterFilter("v", nullptr, stringFilter(kRegex, pattern))}));
    }
    result.push_back(audience(a + 1, filters));
  }
  return result;
}

enum HostileCase : std::int64_t {
  kNoAudiences = 0,
  // The definitions are stored again before every pass: no pattern has been found out yet, so
  // the pass spends its whole allowance. The worst a pass can cost.
  kHostileFresh = 1,
  // The definitions stay: after the first passes every pattern is known to run out and is
  // left alone.
  kHostileSettled = 2,
};

// A pass over five events under the hostile definitions, against the same pass without
// audiences. The counters are the audience work per pass.
void HostileAudiencesPass(benchmark::State& state) {
  testing_support::TemporaryHome home;
  const auto core = bench_core::startedCore(state);
  if (!core) return;
  const auto hostileCase = static_cast<HostileCase>(state.range(0));
  // Appended rather than concatenated, which g++ 12's optimiser takes for an overflow.
  std::string backtracking(40, 'a');
  backtracking.push_back('b');
  const platform::Dictionary parameters{{"v", backtracking}};
  const auto onWorker = [&](const std::function<void()>& work) {
    core->scheduler()->dispatchSyncOnWorkerQueueBlockID("bench", work);
  };
  // Without a fault, true after one pass that bundled all five events.
  const auto pass = [&](bool timed) {
    bool planted = false;
    onWorker([&] {
      for (const char* table : {"queue", "raw_events", "raw_events_metadata"})
        core->database()->sqliteStore()->deleteAllRecordsFromTableWithName(table, nullptr);
      if (hostileCase == kHostileFresh && !core->audience()->updateAudiences(hostileAudiences()))
        return;
      planted = plantRun(*core, 5, "level_up", parameters);
    });
    if (!planted) {
      state.SkipWithError("the run or the definitions were not stored");
      return false;
    }
    if (timed) state.ResumeTiming();
    bool bundled = false;
    onWorker([&] { bundled = core->bundleRawEvents(); });
    if (timed) state.PauseTiming();
    if (!bundled) state.SkipWithError("the pass made no bundle");
    return bundled;
  };
  if (hostileCase != kNoAudiences) {
    bool stored = false;
    onWorker([&] { stored = core->audience()->updateAudiences(hostileAudiences()); });
    if (!stored) {
      state.SkipWithError("audiences were not stored");
      return;
    }
  }
  if (hostileCase == kHostileSettled) {
    // Until a pass searches no pattern any more.
    for (int warmUp = 0; warmUp < 100; ++warmUp) {
      const auto before = core->audience()->workCounts().searches;
      if (!pass(false)) return;
      if (core->audience()->workCounts().searches == before) break;
    }
  }
  const auto start = core->audience()->workCounts();
  for (auto _ : state) {
    state.PauseTiming();
    if (!pass(true)) return;
    state.ResumeTiming();
  }
  const auto end = core->audience()->workCounts();
  const auto perPass = [&](std::int64_t total) {
    return benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
  };
  state.counters["work_units"] = perPass(end.units - start.units);
  state.counters["searches"] = perPass(end.searches - start.searches);
}
BENCHMARK(HostileAudiencesPass)
    ->ArgName("case")
    ->Arg(kNoAudiences)
    ->Arg(kHostileFresh)
    ->Arg(kHostileSettled)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
