// A started measurement core for the analytics benches, its database in the current home.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <benchmark/benchmark.h>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMScheduler.h"

namespace bench_core {

// Null after marking the run skipped.
inline std::shared_ptr<APMMeasurement> startedCore(benchmark::State& state) {
  // The persisted configuration gets a suite name of its own for the benches.
  auto persisted = APMPersistedConfig::initWithSuiteName("com.rerora.viz.measurement.bench");
  // The scheduler is made first because the alarm is bound to its worker queue.
  auto scheduler = std::make_shared<APMScheduler>(APMMeasurement::kWorkerQueueLabel);
  auto alarm =
      APMAlarm::initWithDispatchQueue(scheduler->workerQueue(), APMMeasurement::kAlarmName);
  // The persisted configuration, the scheduler and the alarm are moved into the core, so after
  // this line they are reached only through the core, for example core->scheduler().
  auto core = APMMeasurement::initWithDatabaseName(
      APMMeasurement::kDatabaseName, std::move(persisted), nullptr, std::move(scheduler),
      std::move(alarm), "1:123:ios:abc", true, false, std::nullopt, nullptr);
  bool started = false;
  if (core) {
    // The call is synchronous, so capturing by reference is sound. The start counts only if it
    // succeeds on the worker queue and the core then has a database.
    core->scheduler()->dispatchSyncOnWorkerQueueBlockID(
        "bench", [&] { started = core->startMeasurementOnWorkerQueue() && core->database(); });
  }
  // A core that failed to build and a core that did not start both end here.
  if (!started) {
    state.SkipWithError("core did not start");
    return nullptr;
  }
  return core;
}

}  // namespace bench_core
