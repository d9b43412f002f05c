/*
 * Wraps one serial worker queue on which blocks run under an identifier, either asynchronously or
 * synchronously. An empty block is never dispatched; it is logged with its identifier instead.
 * logWithBlockID loads the measurement core before going through the installed services monitor.
 * The background-thread check likewise loads the core first and then defers to the shared check
 * function.
 */
#include "analytics/engine/core/APMScheduler.h"

#include <cstdint>
#include <utility>

#include "analytics/data/seams/APMDataServices.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMServices.h"
#include "platform/format.h"

namespace {

void logWithBlockID(std::int64_t level, std::int64_t messageCode, const char* message,
                    const std::string& blockID) {
  // The core's monitor is the one installed for every analytics class; going through the
  // installed one lets a test stand in for it.
  APMMeasurement::load();
  APMServicesMonitor()->logWithLevel(level, messageCode, platform::format(message, {blockID}));
}

}  // namespace

APMScheduler::APMScheduler(std::string label)
    : workerQueue_(platform::Queue::serial(std::move(label))) {}

APMScheduler::APMScheduler(platform::QueuePtr workerQueue) : workerQueue_(std::move(workerQueue)) {}

void APMScheduler::scheduleOnWorkerQueueBlockID(const std::string& blockID, platform::Task block) {
  if (!block) {
    logWithBlockID(1, 30005, "Nil block dispatched asynchronously on worker queue. Block ID=%@.",
                   blockID);
    return;
  }
  workerQueue_->async(std::move(block));
}

void APMScheduler::dispatchSyncOnWorkerQueueBlockID(const std::string& blockID,
                                                    const platform::Task& block) {
  if (!block) {
    logWithBlockID(1, 30002, "Nil block dispatched synchronously on worker queue. Block ID=%@.",
                   blockID);
    return;
  }
  bool finished = false;
  // The wrapper sets finished only after block() has returned inside it, so the check after sync
  // logs code 30004 only when that point was not reached.
  workerQueue_->sync([&] {
    block();
    finished = true;
  });
  if (!finished) logWithBlockID(4, 30004, "Synchronous task failed. Block ID=%@", blockID);
}

bool APMScheduler::checkOnBackgroundThreadWithMethodName(const std::string& methodName) {
  APMMeasurement::load();
  return APMSchedulerCheckOnBackgroundThread(methodName);
}
