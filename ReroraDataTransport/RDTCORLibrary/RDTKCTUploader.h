// RDTKCTUploader: the uploader of targets 1000 to 1003: one upload operation at a time per
// request of the upload coordinator, and the per-target next upload times the collection
// service asks for.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORClock.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORUploadCoordinator.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploadOperation.h"
#include "platform/dispatch.h"
#include "platform/operation_queue.h"
#include "platform/reachability.h"
#include "platform/url_session.h"

class RDTKCTUploader : public RDTCORUploader,
                       public RDTKCTUploadMetadataProvider,
                       public std::enable_shared_from_this<RDTKCTUploader> {
 public:
  // Registers the shared uploader for targets 1000, 1001, 1002 and 1003. Once per process.
  static void load();
  static std::shared_ptr<RDTKCTUploader> sharedInstance();

  static std::optional<platform::URL> serverURLForTarget(RDTCORTarget target);

  // Queues one upload operation for the target's registered store and metrics controller,
  // unless what the uploader and the store know in memory says the operation would upload
  // nothing: then the request ends here, so that an idle upload timer reads no file and wakes
  // no other thread.
  void uploadTarget(RDTCORTarget target, RDTCORUploadConditions conditions) override;

  // None while the target's store knows it holds no event for it; else how long the target
  // still waits after unanswered uploads or for the time the service asked for (0: not at all).
  // While an upload of the target is under way: the wait it starts if it gets no answer.
  std::optional<double> secondsUntilUploadMayBeDue(RDTCORTarget target) override;
  void setDueTimesChangedHandler(std::function<void()> handler) override;

  std::shared_ptr<RDTCORClock> nextUploadTimeForTarget(RDTCORTarget target) override;
  void setNextUploadTime(std::shared_ptr<RDTCORClock> time, RDTCORTarget target) override;
  // The shared key for 1001, 1002 and 1003; none for the others.
  std::optional<std::string> APIKeyForTarget(RDTCORTarget target) override;
  void uploadWentUnanswered(RDTCORTarget target, double attemptUptime) override;
  void uploadWasAnswered(RDTCORTarget target) override;
  bool waitsAfterUnansweredUploads(RDTCORTarget target) override;

  // At most one operation runs at a time.
  platform::OperationQueue& uploadOperationQueue() { return uploadOperationQueue_; }
  // "com.rerora.RDTKCTUploader": every step of every operation runs on it.
  const platform::QueuePtr& uploadQueue() const { return uploadQueue_; }
  // The session every operation of this uploader sends through.
  const std::shared_ptr<RDTKCTUploadSession>& uploadSession() const { return uploadSession_; }

  // Use sharedInstance; public only for make_shared and tests.
  RDTKCTUploader();

 private:
  // Not forced, and no network, or the store holds no events for the target, or the target
  // waits after unanswered uploads or for the time the service asked for.
  bool nothingDueForTarget(RDTCORTarget target, RDTCORUploadConditions conditions,
                           const RDTCORStoragePromiseProtocol& storage);

  // Forgets the finished operation; after an upload attempt of a timer tick's operation, drops
  // the tick operations queued behind it (forced ones stay).
  void operationFinished(const RDTKCTUploadOperation& finished);
  // Whether an operation for the target may still send and has not settled its outcome.
  bool uploadAwaitsOutcome(RDTCORTarget target);

  platform::OperationQueue uploadOperationQueue_;
  // The operations added and not finished, in the order added.
  std::mutex operationsMutex_;
  std::vector<std::weak_ptr<RDTKCTUploadOperation>> queuedOperations_;
  std::function<void()> dueTimesChangedHandler_;
  platform::QueuePtr uploadQueue_;
  const std::shared_ptr<RDTKCTUploadSession> uploadSession_;
  // The uploads of a target that got no answer, in a row.
  struct UnansweredUploads {
    int count = 0;
    // No attempt before this uptime.
    double waitUntilUptime = 0;
    // The network they failed on.
    platform::NetworkReachabilityFlags reachability = 0;
  };

  // Guards both maps.
  std::mutex nextUploadTimeMutex_;
  std::map<RDTCORTarget, std::shared_ptr<RDTCORClock>> nextUploadTimeByTarget_;
  std::map<RDTCORTarget, UnansweredUploads> unansweredUploadsByTarget_;
};
