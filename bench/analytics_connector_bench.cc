// What logging one event through the connector costs the library that calls it (the origin,
// name and parameter checks, the parameter copy and the front's hand-over) against the floor of
// the application's own logEventWithName on the front. Ratio printed at the end.
#include <memory>

#include <benchmark/benchmark.h>

#include "analytics/engine/connector/DAVOdazaradoConnector.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/front/DAVOdazarado.h"
#include "bench/ratio_reporter.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIVAzudezu.h"
#include "platform/dispatch.h"
#include "tests/support/temp_home.h"

namespace {

void startAnalytics() {
  static testing_support::TemporaryHome* const home = new testing_support::TemporaryHome;
  (void)home;
  static platform::Once start;
  start.call([] {
    DAVOdazarado::load();
    VEVEza::configureWithOptions(ZIVAzudezu::initWithReroraAppID("1:123:ios:abc", "123"));
  });
}

void drainAnalytics() {
  auto done = std::make_shared<platform::Semaphore>();
  APMAnalytics::queueOperationWithBlock([done] {
    APMMeasurement::sharedInstance()->workerQueue()->async([done] { done->signal(); });
  });
  done->wait();
}

const platform::Dictionary& parameters() {
  static const platform::Dictionary parameters{{"screen", "rename"}, {"count", 3}};
  return parameters;
}

void LogEvent_Project(benchmark::State& state) {
  startAnalytics();
  const auto connector = std::make_shared<DAVOdazaradoConnector>();
  for (auto _ : state) connector->logEventWithOrigin("crash", "crash_seen", parameters());
  // Outside the timed loop: the next run starts with empty queues.
  drainAnalytics();
}

void LogEvent_Floor(benchmark::State& state) {
  startAnalytics();
  for (auto _ : state) DAVOdazarado::logEventWithName("drop_files", parameters());
  drainAnalytics();
}

}  // namespace

// A fixed count per run: every event logged is then written by the core before the next run,
// and the escalating counts of a timed run would leave minutes of writing behind.
constexpr int kEventsPerRun = 4000;
BENCHMARK(LogEvent_Project)
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kEventsPerRun)
    ->Repetitions(5);
BENCHMARK(LogEvent_Floor)->Unit(benchmark::kMicrosecond)->Iterations(kEventsPerRun)->Repetitions(5);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
