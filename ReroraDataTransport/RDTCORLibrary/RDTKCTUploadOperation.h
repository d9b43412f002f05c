// RDTKCTUploadOperation: one upload attempt for a target on the uploader's operation queue:
// checks readiness, takes a batch from the store, adds the dropped-event metrics event, POSTs
// the batch to the collection service and settles the batch and the next upload time from
// the answer.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORClock.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetricsControllerProtocol.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORStorageProtocol.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORUploadCoordinator.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploadSession.h"
#include "platform/data.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/operation_queue.h"
#include "platform/url_session.h"
#include "promises/zbl_promise.h"

class RDTCORMetrics;
class ZULURLSessionDataResponse;

inline constexpr const char* kRDTKCTUploaderErrorDomain = "RDTKCTUploader";
inline constexpr const char* kRDTKCTUploadBackgroundTaskName = "RDTKCTUploader-upload";

// Where an upload operation reads and leaves a target's next upload time, and its API key.
class RDTKCTUploadMetadataProvider {
 public:
  virtual ~RDTKCTUploadMetadataProvider() = default;
  // The earliest moment the target may upload again, or nullptr when it may now.
  virtual std::shared_ptr<RDTCORClock> nextUploadTimeForTarget(RDTCORTarget target) = 0;
  virtual void setNextUploadTime(std::shared_ptr<RDTCORClock> time, RDTCORTarget target) = 0;
  virtual std::optional<std::string> APIKeyForTarget(RDTCORTarget target) = 0;
  // An upload of the target begun at the given uptime got no answer at all. The target then
  // waits before its next attempt: 30 s after one such upload, twice as long after each
  // further one in a row, at most 15 minutes.
  virtual void uploadWentUnanswered(RDTCORTarget target, double attemptUptime) = 0;
  // The collection service answered an upload of the target, whatever the status.
  virtual void uploadWasAnswered(RDTCORTarget target) = 0;
  // Whether the target still waits after unanswered uploads. A change of the network since
  // the last of them ends the wait.
  virtual bool waitsAfterUnansweredUploads(RDTCORTarget target) = 0;
};

class RDTKCTUploadLock;

class RDTKCTUploadOperation : public platform::Operation {
 public:
  // The metadata provider is held weakly (it owns the queue the operation runs on); the
  // metrics controller may be null. The batch goes out through the uploader's session.
  RDTKCTUploadOperation(RDTCORTarget target, RDTCORUploadConditions conditions,
                        std::optional<platform::URL> uploadURL, platform::QueuePtr queue,
                        std::shared_ptr<RDTCORStoragePromiseProtocol> storage,
                        const std::shared_ptr<RDTKCTUploadMetadataProvider>& metadataProvider,
                        std::shared_ptr<RDTCORMetricsControllerProtocol> metricsController,
                        std::shared_ptr<RDTKCTUploadSession> uploadSession);
  ~RDTKCTUploadOperation() override;

  // Runs the upload chain on the uploader's queue; the operation finishes when it ends.
  void main() override;
  bool isAsynchronous() const override { return true; }
  // Whether the batch went out to the service (or its send was at least begun).
  bool uploadAttempted() const { return uploadAttempted_.load(); }
  // Whether the operation may still send and has not told its metadata provider how the
  // service took the upload (answered, or not at all).
  bool awaitsOutcome() const { return !outcomeTold_.load() && !isCancelled() && !isFinished(); }
  // Whether it told that outcome.
  bool toldOutcome() const { return outcomeTold_.load(); }

  RDTCORTarget target() const { return target_; }
  RDTCORUploadConditions conditions() const { return conditions_; }
  const std::optional<platform::URL>& uploadURL() const { return uploadURL_; }
  // "<RDTKCTUploadOperation: 0x…>"
  std::string description() const;

  // The application whose background tasks cover an upload; the shared one unless replaced.
  void setApplication(std::shared_ptr<RDTCORApplicationProtocol> application);

  // The steps of the chain, each on the uploader's queue.
  // Fulfilled with null when ready, else rejected with the generic error.
  ZBLPromisePtr isReadyToUploadTarget(RDTCORTarget target, RDTCORUploadConditions conditions);
  bool readyToUploadTarget(RDTCORTarget target, RDTCORUploadConditions conditions);
  std::shared_ptr<RDTCORStorageEventSelector>
  eventSelectorTarget(RDTCORTarget target, RDTCORUploadConditions conditions);
  // A promise of a std::shared_ptr<RDTCORUploadBatch>: the batch plus the metrics event, or
  // the batch unchanged when the metrics cannot be had.
  ZBLPromisePtr batchByAddingMetricsEventToBatch(const std::shared_ptr<RDTCORUploadBatch>& batch,
                                                 RDTCORTarget target);
  // The removal of the batch once the answer (or the failure) decided its fate.
  ZBLPromisePtr uploadBatch(const std::shared_ptr<RDTCORUploadBatch>& batch, RDTCORTarget target,
                            const std::shared_ptr<RDTCORStoragePromiseProtocol>& storage);
  // A promise of a std::shared_ptr<ZULURLSessionDataResponse>, rejected when nothing answered.
  ZBLPromisePtr sendURLRequestWithBatch(const std::shared_ptr<RDTCORUploadBatch>& batch,
                                        RDTCORTarget target);
  platform::Data constructRequestProtoWithEvents(const RDTCOREventSet& events);
  // None for missing or empty data, or no URL.
  std::optional<platform::URLRequest>
  constructRequestWithURL(const std::optional<platform::URL>& url, RDTCORTarget target,
                          const platform::Data& data);
  ZBLPromisePtr processResponse(const ZULURLSessionDataResponse& response,
                                const std::shared_ptr<RDTCORUploadBatch>& batch,
                                const std::shared_ptr<RDTCORStoragePromiseProtocol>& storage);
  void updateNextUploadTimeWithResponse(const ZULURLSessionDataResponse& response,
                                        RDTCORTarget target);
  // Domain "RDTKCTUploader", code -1, the reason as the failure reason.
  static platform::ErrorPtr genericRejectedPromiseErrorWithReason(const std::string& reason);

  // A redirect of this operation's upload, as the session's delegate would get it. 301, 302,
  // 307 and 308 are followed with the request rebuilt for the new address, with the body:
  // this target's headers at the upload address's origin, target 1000's (no key) anywhere
  // else. Other redirects as proposed, which leave credentials behind on their own.
  void willPerformHTTPRedirection(
      const std::shared_ptr<platform::URLSession>& session,
      const std::shared_ptr<platform::URLSessionTask>& task,
      const platform::HTTPURLResponse& response, const platform::URLRequest& newRequest,
      std::function<void(std::optional<platform::URLRequest>)> completionHandler);

 private:
  std::shared_ptr<RDTKCTUploadOperation> sharedSelf();
  void runUploadChain();
  void beginBackgroundTask();
  void endBackgroundTask();

  const RDTCORTarget target_;
  const RDTCORUploadConditions conditions_;
  const std::optional<platform::URL> uploadURL_;
  const platform::QueuePtr uploaderQueue_;
  const std::shared_ptr<RDTCORStoragePromiseProtocol> storage_;
  const std::weak_ptr<RDTKCTUploadMetadataProvider> metadataProvider_;
  const std::shared_ptr<RDTCORMetricsControllerProtocol> metricsController_;
  const std::shared_ptr<RDTKCTUploadSession> uploadSession_;

  // Touched only on the uploader's queue.
  std::shared_ptr<RDTCORMetrics> currentMetrics_;
  // Held from taking the batches to the end of the chain, so that another process of the same
  // user (a second window of the application) never takes, returns or deletes them meanwhile.
  std::unique_ptr<RDTKCTUploadLock> uploadLock_;
  // The metrics event added to the batch in flight, which a 400 must not count as dropped.
  std::shared_ptr<RDTCOREvent> metricsEvent_;

  std::atomic<bool> uploadAttempted_{false};
  std::atomic<bool> outcomeTold_{false};
  // When the chain began (platform uptime): the wait after an unanswered upload counts from
  // the request that started it, as the timer's interval does.
  double attemptUptime_ = 0;

  // Guards the task (also cancelled by a background task's expiry, on any thread), the body
  // sent (also read by a redirect, on the session's queue), and the background task.
  mutable std::mutex mutex_;
  // The upload in flight, from just before it starts until it settled.
  std::shared_ptr<platform::URLSessionTask> currentTask_;
  platform::Data sentBody_;
  std::shared_ptr<RDTCORApplicationProtocol> application_;
  std::shared_ptr<RDTCORBackgroundTask> backgroundTask_;
};
