// A measurement core for the targets that drive it: made over a temporary database with no
// network, and started on its worker queue, as the first start of an app does.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "analytics/data/APMPersistedConfig.h"
#include "analytics/engine/APMAlarm.h"
#include "analytics/engine/APMMeasurement.h"
#include "analytics/engine/APMScheduler.h"
#include "fuzz/fuzz_input.h"

namespace fuzz {

inline std::shared_ptr<APMMeasurement>
startedMeasurementCore(const std::shared_ptr<APMPersistedConfig>& persisted,
                       const std::string& appID) {
  auto scheduler = std::make_shared<APMScheduler>(APMMeasurement::kWorkerQueueLabel);
  auto alarm =
      APMAlarm::initWithDispatchQueue(scheduler->workerQueue(), APMMeasurement::kAlarmName);
  auto measurement = APMMeasurement::initWithDatabaseName(
      APMMeasurement::kDatabaseName, persisted, nullptr, std::move(scheduler), std::move(alarm),
      appID, true, false, std::nullopt, nullptr);
  fuzzCheck(measurement != nullptr, "the core is made");
  bool started = false;
  measurement->scheduler()->dispatchSyncOnWorkerQueueBlockID(
      "fuzz", [&] { started = measurement->startMeasurementOnWorkerQueue(); });
  fuzzCheck(started && measurement->database(), "the core starts with its database");
  return measurement;
}

}  // namespace fuzz
