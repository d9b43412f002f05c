// ZIRCRSOnDemandModel: rations the exceptions the application asks to have sent at once. It
// accepts at most as many queued reports as the settings' upload rate, writes each accepted one
// into a report directory of its own, hands it for an urgent upload when collection is on or
// keeps the four newest while it is off, and spaces the sends with a back-off delay that grows
// while senders keep the queue full and decays otherwise. Not for the crash path.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/operation_queue.h"

class ZIRCRSDataCollectionToken;
class ZIRCRSExistingReportManager;
class ZIRCRSFileManager;
class ZIRCRSSettings;
class ZIRExceptionModel;

// The most reports kept while collection is off; the oldest goes when another comes.
inline constexpr std::size_t kZIRCRSOnDemandMaximumStoredReports = 4;
// The longest wait between two sends, in seconds.
inline constexpr double kZIRCRSOnDemandMaximumUploadDelay = 3600;
// The back-off exponent's bounds, and its value before the first send.
inline constexpr double kZIRCRSOnDemandMaximumStep = 100;
inline constexpr double kZIRCRSOnDemandStepNotStarted = -1;

// Made through create() only: the send operations keep the model alive until they end. One
// recursive lock guards the counters, the back-off state and the stored paths; accepting runs
// on the caller's thread under it, the sends run one at a time on the model's own operation
// queue (each waiting there on the installed platform::Clock), never on the main queue.
class ZIRCRSOnDemandModel : public std::enable_shared_from_this<ZIRCRSOnDemandModel> {
 public:
  static std::shared_ptr<ZIRCRSOnDemandModel>
  create(std::shared_ptr<ZIRCRSSettings> settings, std::shared_ptr<ZIRCRSFileManager> fileManager);
  ~ZIRCRSOnDemandModel();
  ZIRCRSOnDemandModel(const ZIRCRSOnDemandModel&) = delete;
  ZIRCRSOnDemandModel& operator=(const ZIRCRSOnDemandModel&) = delete;

  // True when the exception was accepted: written into a new report and its send queued. The
  // existing-report manager uploads it when collection is on; it may be null while off.
  bool recordOnDemandExceptionIfQuota(
      const ZIRExceptionModel& exception, bool dataCollectionEnabled,
      const std::shared_ptr<ZIRCRSExistingReportManager>& existingReportManager);

  // Whether the queued sends have reached the settings' upload rate (0 makes it always full).
  bool isQueueFull() const;
  // The back-off exponent for now, stored when it changed.
  double calculateStepDuration();
  // Seconds until the next send may go, at most an hour.
  double calculateUploadDelay();
  // Blocks the calling thread for that many seconds of the installed clock.
  void implementOnDemandUploadDelay(int delaySeconds);
  // The new report directory holding the exception, or none when it could not be written
  // (no capture context, for one).
  std::optional<std::string> recordOnDemandExceptionWithModel(const ZIRExceptionModel& exception);

  // The counters, each read and changed under the model's lock.
  int recordedOnDemandExceptionCount() const;
  void setRecordedOnDemandExceptionCount(int count);
  void incrementRecordedOnDemandExceptionCount();
  void decrementRecordedOnDemandExceptionCount();
  int droppedOnDemandExceptionCount() const;
  void setDroppedOnDemandExceptionCount(int count);
  void incrementDroppedOnDemandExceptionCount();
  void decrementDroppedOnDemandExceptionCount();
  void resetDroppedOnDemandExceptionCount();
  int queuedOperationsCount() const;
  void setQueuedOperationsCount(int count);
  void incrementQueuedOperationsCount();
  void decrementQueuedOperationsCount();

  // Seconds since 1 January 2001 of the last change of the back-off step.
  double lastUpdated() const;
  // The back-off exponent, kZIRCRSOnDemandStepNotStarted until the first send.
  double currentStep() const;

  // The reports kept while collection was off, newest first.
  std::vector<std::string> storedActiveReportPaths() const;
  // Hands them over and empties the list in one step, so that a send storing a path meanwhile
  // loses nothing.
  std::vector<std::string> takeStoredActiveReportPaths();

  const std::shared_ptr<ZIRCRSSettings>& settings() const { return settings_; }
  const std::shared_ptr<ZIRCRSFileManager>& fileManager() const { return fileManager_; }
  // One send at a time; each runs on dispatchQueue().
  platform::OperationQueue& operationQueue() { return operationQueue_; }
  const platform::QueuePtr& dispatchQueue() const { return dispatchQueue_; }

 private:
  ZIRCRSOnDemandModel(std::shared_ptr<ZIRCRSSettings> settings,
                      std::shared_ptr<ZIRCRSFileManager> fileManager);
  // The queued work of one accepted exception.
  void
  sendOnDemandReport(const std::string& path,
                     const std::shared_ptr<ZIRCRSDataCollectionToken>& token,
                     bool dataCollectionEnabled,
                     const std::shared_ptr<ZIRCRSExistingReportManager>& existingReportManager);
  static double nowSinceReferenceDate();

  const std::shared_ptr<ZIRCRSSettings> settings_;
  const std::shared_ptr<ZIRCRSFileManager> fileManager_;
  platform::OperationQueue operationQueue_;
  const platform::QueuePtr dispatchQueue_;

  mutable std::recursive_mutex lock_;
  int recordedOnDemandExceptionCount_ = 0;              // under lock_
  int droppedOnDemandExceptionCount_ = 0;               // under lock_
  int queuedOperationsCount_ = 0;                       // under lock_
  double lastUpdated_;                                  // under lock_
  double currentStep_ = kZIRCRSOnDemandStepNotStarted;  // under lock_
  std::vector<std::string> storedActiveReportPaths_;    // under lock_
};
