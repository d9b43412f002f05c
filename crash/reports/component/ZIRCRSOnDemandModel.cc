/*
 * Rate-limits on-demand exception reports. Recording refuses when the count of queued operations
 * has reached the settings' upload rate. Otherwise it writes the exception into a new report
 * directory and enqueues a send on an operation queue that runs one operation at a time. Each send
 * works out a delay from a backoff step, which rises while the queue is full and falls otherwise.
 * It then uploads or stores the report and keeps its queued slot until the delay has passed. The
 * recorded and dropped counters, which each new report carries, are guarded by lock_.
 */
#include "crash/reports/component/ZIRCRSOnDemandModel.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/component/ZIRCRSExceptionModelRecorder.h"
#include "crash/reports/managers/ZIRCRSExistingReportManager.h"
#include "crash/reports/models/ZIRCRSReportModels.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "platform/clock.h"

namespace {

// A wake-up set on the installed clock: the wait of a send can be armed before
// the send hands its report on and be waited for afterwards, so that it counts
// from when the delay was computed.
platform::Semaphore armWakeUp(int delaySeconds) {
  // The signal is scheduled after delaySeconds on the background global queue. Waiting on the
  // returned semaphore blocks until then.
  platform::Semaphore wakeUp;
  platform::Queue::global(platform::Queue::QoS::Background)
      ->after(static_cast<double>(delaySeconds), [wakeUp]() mutable { wakeUp.signal(); });
  return wakeUp;
}

// The computed delay as whole seconds to wait; calculateUploadDelay already
// caps it above.
int wholeSeconds(double delay) {
  // The cast truncates, so 7.9 becomes 7 and a negative delay becomes 0.
  return static_cast<int>(std::clamp(delay, 0.0, kZIRCRSOnDemandMaximumUploadDelay));
}

}  // namespace

std::shared_ptr<ZIRCRSOnDemandModel>
ZIRCRSOnDemandModel::create(std::shared_ptr<ZIRCRSSettings> settings,
                            std::shared_ptr<ZIRCRSFileManager> fileManager) {
  // Instances are only ever made behind a shared_ptr, so the enqueued send can call
  // shared_from_this.
  return std::shared_ptr<ZIRCRSOnDemandModel>(
      new ZIRCRSOnDemandModel(std::move(settings), std::move(fileManager)));
}

ZIRCRSOnDemandModel::ZIRCRSOnDemandModel(std::shared_ptr<ZIRCRSSettings> settings,
                                         std::shared_ptr<ZIRCRSFileManager> fileManager)
    : settings_(std::move(settings)), fileManager_(std::move(fileManager)),
      dispatchQueue_(platform::Queue::serial("com.rerora.ziruzada.zaruvika.on.demand")),
      lastUpdated_(nowSinceReferenceDate()) {
  operationQueue_.setName(std::string("com.rerora.ziruzada.zaruvika.mac") + ".on-demand-queue");
  // With at most one operation on the serial queue, the sends and their waits run strictly in
  // order.
  operationQueue_.setMaxConcurrentOperationCount(1);
  operationQueue_.setUnderlyingQueue(dispatchQueue_);
}

ZIRCRSOnDemandModel::~ZIRCRSOnDemandModel() = default;

double ZIRCRSOnDemandModel::nowSinceReferenceDate() {
  return platform::Clock::current().now().timeIntervalSinceReferenceDate();
}

bool ZIRCRSOnDemandModel::recordOnDemandExceptionIfQuota(
    const ZIRExceptionModel& exception, bool dataCollectionEnabled,
    const std::shared_ptr<ZIRCRSExistingReportManager>& existingReportManager) {
  std::lock_guard lock(lock_);
  // Over quota, the exception counts as both recorded and dropped, and nothing is written.
  if (isQueueFull()) {
    ZIRCRSConsoleDebug("No available on-demand quota, dropping report");
    incrementDroppedOnDemandExceptionCount();
    incrementRecordedOnDemandExceptionCount();
    return false;
  }

  // The token is taken before recording and travels with the send.
  const std::shared_ptr<ZIRCRSDataCollectionToken> token = ZIRCRSDataCollectionToken::validToken();
  // The copy gets the counters as they stood before this exception is counted.
  const std::optional<std::string> path = recordOnDemandExceptionWithModel(exception);
  if (!path) {
    ZIRCRSConsoleError("Error recording on-demand exception");
    return false;
  }

  // This reserves the quota slot before enqueuing. The slot is released only after the send's
  // wait. A success zeroes the dropped count, because the copy just written already carries the
  // earlier drops.
  incrementQueuedOperationsCount();
  incrementRecordedOnDemandExceptionCount();
  resetDroppedOnDemandExceptionCount();
  operationQueue_.addOperationWithBlock([self = shared_from_this(), path = *path, token,
                                         dataCollectionEnabled, existingReportManager] {
    self->sendOnDemandReport(path, token, dataCollectionEnabled, existingReportManager);
  });
  return true;
}

void ZIRCRSOnDemandModel::sendOnDemandReport(
    const std::string& path, const std::shared_ptr<ZIRCRSDataCollectionToken>& token,
    bool dataCollectionEnabled,
    const std::shared_ptr<ZIRCRSExistingReportManager>& existingReportManager) {
  // The delay is computed and the wake-up armed before the upload or storing, so the time those
  // take counts toward the delay.
  const double delay = calculateUploadDelay();
  platform::Semaphore wakeUp = armWakeUp(wholeSeconds(delay));

  if (dataCollectionEnabled) {
    if (existingReportManager) {
      existingReportManager->handleOnDemandReportUpload(path, token, true);
    }
    ZIRCRSConsoleDebug("Submitted an on-demand exception, starting delay %.20f", delay);
  } else {
    std::optional<std::string> dropped;
    {
      std::lock_guard lock(lock_);
      // Newest reports go first. Beyond the maximum, the oldest is removed and moves from the
      // recorded count to the dropped count.
      storedActiveReportPaths_.insert(storedActiveReportPaths_.begin(), path);
      if (storedActiveReportPaths_.size() > kZIRCRSOnDemandMaximumStoredReports) {
        dropped = storedActiveReportPaths_.back();
        storedActiveReportPaths_.pop_back();
        decrementRecordedOnDemandExceptionCount();
        incrementDroppedOnDemandExceptionCount();
      }
    }
    // Removed outside the lock: the counters already tell, and callers of the
    // lock need not wait for the disk.
    if (dropped) fileManager_->removeItemAtPath(*dropped);
    ZIRCRSConsoleDebug("Stored an on-demand exception, starting delay %.20f", delay);
  }

  // The queued slot stays taken until the wake-up fires.
  wakeUp.wait();
  decrementQueuedOperationsCount();
}

bool ZIRCRSOnDemandModel::isQueueFull() const {
  std::lock_guard lock(lock_);
  // The queue is full when the queued count reaches the rate. For example, a rate of 10 with 10
  // queued operations counts as full.
  return static_cast<double>(queuedOperationsCount_) >= settings_->onDemandUploadRate();
}

double ZIRCRSOnDemandModel::calculateStepDuration() {
  std::lock_guard lock(lock_);
  const double now = nowSinceReferenceDate();
  // The first call starts the step at 0 from the current time.
  if (currentStep_ == kZIRCRSOnDemandStepNotStarted) {
    currentStep_ = 0;
    lastUpdated_ = now;
  }
  double elapsedSteps =
      (now - lastUpdated_) / static_cast<double>(settings_->onDemandBackoffStepDuration());
  // A step duration of 0 with no time elapsed: no step has passed.
  if (std::isnan(elapsedSteps)) elapsedSteps = 0;
  // A full queue climbs by the elapsed steps, and otherwise the step falls. For example, with step
  // 2, 30 s elapsed and a 10 s step duration, that is 3 steps: full gives 5, otherwise the result
  // clamps to 0.
  const double moved = isQueueFull() ? currentStep_ + elapsedSteps : currentStep_ - elapsedSteps;
  // Both bounds hold either way, even when the wall clock was set back.
  const double step = std::clamp(moved, 0.0, kZIRCRSOnDemandMaximumStep);
  // While the step stays the same, for instance held at a bound, lastUpdated_ is kept and the
  // elapsed time keeps growing.
  if (step != currentStep_) {
    currentStep_ = step;
    lastUpdated_ = now;
  }
  return step;
}

double ZIRCRSOnDemandModel::calculateUploadDelay() {
  const double rate = settings_->onDemandUploadRate();
  const double base = settings_->onDemandBackoffBase();
  // For example, rate 10, base 2 and step 3 give 6 × 2³ = 48 seconds before the cap.
  const double delay = (60.0 / rate) * std::pow(base, calculateStepDuration());
  // Also for settings whose rate and base give no number at all: the longest
  // wait.
  if (!(delay <= kZIRCRSOnDemandMaximumUploadDelay)) return kZIRCRSOnDemandMaximumUploadDelay;
  return delay;
}

void ZIRCRSOnDemandModel::implementOnDemandUploadDelay(int delaySeconds) {
  // The blocking form waits the whole delay on the calling thread.
  armWakeUp(delaySeconds).wait();
}

std::optional<std::string>
ZIRCRSOnDemandModel::recordOnDemandExceptionWithModel(const ZIRExceptionModel& exception) {
  // lock_ is held for the whole recording, so the counters can't change while they are written,
  // and other users of the lock wait for the disk work.
  std::lock_guard lock(lock_);
  return ZIRCRSExceptionRecordOnDemandFromModel(exception, recordedOnDemandExceptionCount_,
                                                droppedOnDemandExceptionCount_);
}

int ZIRCRSOnDemandModel::recordedOnDemandExceptionCount() const {
  std::lock_guard lock(lock_);
  return recordedOnDemandExceptionCount_;
}

void ZIRCRSOnDemandModel::setRecordedOnDemandExceptionCount(int count) {
  std::lock_guard lock(lock_);
  recordedOnDemandExceptionCount_ = count;
}

void ZIRCRSOnDemandModel::incrementRecordedOnDemandExceptionCount() {
  std::lock_guard lock(lock_);
  ++recordedOnDemandExceptionCount_;
}

void ZIRCRSOnDemandModel::decrementRecordedOnDemandExceptionCount() {
  std::lock_guard lock(lock_);
  --recordedOnDemandExceptionCount_;
}

int ZIRCRSOnDemandModel::droppedOnDemandExceptionCount() const {
  std::lock_guard lock(lock_);
  return droppedOnDemandExceptionCount_;
}

void ZIRCRSOnDemandModel::setDroppedOnDemandExceptionCount(int count) {
  std::lock_guard lock(lock_);
  droppedOnDemandExceptionCount_ = count;
}

void ZIRCRSOnDemandModel::incrementDroppedOnDemandExceptionCount() {
  std::lock_guard lock(lock_);
  ++droppedOnDemandExceptionCount_;
}

void ZIRCRSOnDemandModel::decrementDroppedOnDemandExceptionCount() {
  std::lock_guard lock(lock_);
  --droppedOnDemandExceptionCount_;
}

void ZIRCRSOnDemandModel::resetDroppedOnDemandExceptionCount() {
  std::lock_guard lock(lock_);
  droppedOnDemandExceptionCount_ = 0;
}

int ZIRCRSOnDemandModel::queuedOperationsCount() const {
  std::lock_guard lock(lock_);
  return queuedOperationsCount_;
}

void ZIRCRSOnDemandModel::setQueuedOperationsCount(int count) {
  std::lock_guard lock(lock_);
  queuedOperationsCount_ = count;
}

void ZIRCRSOnDemandModel::incrementQueuedOperationsCount() {
  std::lock_guard lock(lock_);
  ++queuedOperationsCount_;
}

void ZIRCRSOnDemandModel::decrementQueuedOperationsCount() {
  std::lock_guard lock(lock_);
  --queuedOperationsCount_;
}

double ZIRCRSOnDemandModel::lastUpdated() const {
  std::lock_guard lock(lock_);
  return lastUpdated_;
}

double ZIRCRSOnDemandModel::currentStep() const {
  std::lock_guard lock(lock_);
  return currentStep_;
}

std::vector<std::string> ZIRCRSOnDemandModel::storedActiveReportPaths() const {
  std::lock_guard lock(lock_);
  return storedActiveReportPaths_;
}

std::vector<std::string> ZIRCRSOnDemandModel::takeStoredActiveReportPaths() {
  std::lock_guard lock(lock_);
  // Hands over the stored paths and empties the list in one locked step.
  return std::exchange(storedActiveReportPaths_, {});
}
