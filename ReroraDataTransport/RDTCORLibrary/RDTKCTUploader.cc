#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploader.h"

#include <algorithm>
#include <utility>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORConsoleLogger.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCOREndpoints.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORRegistrar.h"
#include "platform/clock.h"

namespace {

// The wait after the first upload in a row that got no answer (the upload timer's interval),
// doubled after each further one up to the wait the service is given after an answer it
// could not read.
constexpr double kFirstUnansweredWaitSeconds = 30;
constexpr double kLongestUnansweredWaitSeconds = 900;
// The upload timer may fire this much off its interval (its leeway): a request that comes
// that little early still counts as on time.
constexpr double kUnansweredWaitTolerance = 5;

// The wait after the given number of uploads in a row that got no answer (at least one).
double unansweredWait(int count) {
  double wait = kFirstUnansweredWaitSeconds;
  for (int i = 1; i < count && wait < kLongestUnansweredWaitSeconds; ++i) wait *= 2;
  return std::min(wait, kLongestUnansweredWaitSeconds);
}

}  // namespace

void RDTKCTUploader::load() {
  static std::once_flag once;
  std::call_once(once, [] {
    const auto uploader = sharedInstance();
    const auto registrar = RDTCORRegistrar::sharedInstance();
    for (const RDTCORTarget target :
         {RDTCORTargetKCT, RDTCORTargetFLL, RDTCORTargetCSH, RDTCORTargetINT}) {
      registrar->registerUploader(uploader, target);
    }
  });
}

std::shared_ptr<RDTKCTUploader> RDTKCTUploader::sharedInstance() {
  // Kept until exit: operations may still run while the process winds down.
  static const auto* shared =
      new std::shared_ptr<RDTKCTUploader>(std::make_shared<RDTKCTUploader>());
  return *shared;
}

RDTKCTUploader::RDTKCTUploader()
    : uploadQueue_(platform::Queue::serial("com.rerora.RDTKCTUploader")),
      uploadSession_(std::make_shared<RDTKCTUploadSession>()) {
  uploadOperationQueue_.setName("com.rerora.RDTKCTUploader.uploadOperationQueue");
  uploadOperationQueue_.setMaxConcurrentOperationCount(1);
}

std::optional<platform::URL> RDTKCTUploader::serverURLForTarget(RDTCORTarget target) {
  return RDTCOREndpoints::uploadURLForTarget(target);
}

void RDTKCTUploader::uploadTarget(RDTCORTarget target, RDTCORUploadConditions conditions) {
  const auto storage = RDTCORRegisteredStorage(target);
  const auto metricsController = RDTCORRegisteredMetricsController(target);
  if (!storage) {
    RDTCORLogError(RDTCORMCEGeneralError,
                   "Failed to upload target: %ld - could not find corresponding storage instance.",
                   {target});
    return;
  }
  if (nothingDueForTarget(target, conditions, *storage)) return;
  const auto operation = std::make_shared<RDTKCTUploadOperation>(
      target, conditions, serverURLForTarget(target), uploadQueue_, storage, shared_from_this(),
      metricsController, uploadSession_);
  RDTCORLogDebug("Upload operation created: %@, target: %@", {operation->description(), target});

  std::weak_ptr<RDTKCTUploader> weakSelf = weak_from_this();
  std::weak_ptr<RDTKCTUploadOperation> weakOperation = operation;
  operation->setCompletionBlock([weakSelf, weakOperation] {
    const auto self = weakSelf.lock();
    const auto operation = weakOperation.lock();
    if (!self || !operation) {
      RDTCORLogDebug("Internal inconsistency: RDTKCTUploader was deallocated during upload.");
      return;
    }
    RDTCORLogDebug("Upload operation finished: %@, uploadAttempted: %@",
                   {operation->description(), operation->uploadAttempted()});
    self->operationFinished(*operation);
  });

  {
    std::lock_guard lock(operationsMutex_);
    std::erase_if(queuedOperations_, [](const auto& queued) { return queued.expired(); });
    queuedOperations_.push_back(operation);
  }
  uploadOperationQueue_.addOperation(operation);
  RDTCORLogDebug("Upload operation scheduled: %@, operation count: %@",
                 {operation->description(),
                  static_cast<std::uint64_t>(uploadOperationQueue_.operationCount())});
}

void RDTKCTUploader::setDueTimesChangedHandler(std::function<void()> handler) {
  std::lock_guard lock(operationsMutex_);
  dueTimesChangedHandler_ = std::move(handler);
}

bool RDTKCTUploader::uploadAwaitsOutcome(RDTCORTarget target) {
  std::lock_guard lock(operationsMutex_);
  return std::any_of(queuedOperations_.begin(), queuedOperations_.end(), [&](const auto& queued) {
    const auto operation = queued.lock();
    return operation && operation->target() == target && operation->awaitsOutcome();
  });
}

void RDTKCTUploader::operationFinished(const RDTKCTUploadOperation& finished) {
  std::vector<std::shared_ptr<RDTKCTUploadOperation>> dropped;
  std::function<void()> dueTimesChanged;
  {
    std::lock_guard lock(operationsMutex_);
    std::erase_if(queuedOperations_, [&](const auto& queued) {
      const auto operation = queued.lock();
      return !operation || operation.get() == &finished;
    });
    if (finished.uploadAttempted() &&
        !(finished.conditions() & RDTCORUploadConditionHighPriority)) {
      for (const auto& queued : queuedOperations_) {
        const auto operation = queued.lock();
        if (operation && !(operation->conditions() & RDTCORUploadConditionHighPriority)) {
          dropped.push_back(operation);
        }
      }
    }
    // An outcome told was followed by the store's write, which has the coordinator look
    // again; an operation that ends without one, or drops others, changes the answers too.
    if (!finished.toldOutcome() || !dropped.empty()) dueTimesChanged = dueTimesChangedHandler_;
  }
  // One timer tick makes at most one upload: the tick's operations queued behind its upload are
  // dropped, and the next tick asks again. A forced operation is no part of a tick: it stands
  // for an event marked to leave at once (a crash report stored at launch), which must not wait
  // for the next tick (nor for a launch that lives that long) because another target went
  // first; and its own upload leaves the tick's operations to the tick.
  for (const auto& operation : dropped) operation->cancel();
  if (dueTimesChanged) dueTimesChanged();
}

std::optional<double> RDTKCTUploader::secondsUntilUploadMayBeDue(RDTCORTarget target) {
  const auto storage = RDTCORRegisteredStorage(target);
  if (!storage || storage->knowsItHoldsNoEventsForTarget(target)) return std::nullopt;
  const bool underWay = uploadAwaitsOutcome(target);
  double wait = 0;
  const platform::NetworkReachabilityFlags reachability = RDTCORReachability::currentFlags();
  const double now = platform::Clock::current().uptime();
  {
    std::lock_guard lock(nextUploadTimeMutex_);
    const auto found = unansweredUploadsByTarget_.find(target);
    // On another network the wait is over (waitsAfterUnansweredUploads).
    const int unanswered =
        found != unansweredUploadsByTarget_.end() && found->second.reachability == reachability
            ? found->second.count
            : 0;
    if (underWay) {
      // Answered as if the upload under way gets no answer, as the one before it did while the
      // service is away: the timer is then already set for the wait that failure starts, and
      // the thread that sees it need not set it again, which would wake the thread keeping the
      // deadlines only to move its deadline. An answer is followed by the store's write, an
      // end without sending by the handler, and the coordinator then asks again.
      wait = unansweredWait(unanswered + 1) - kUnansweredWaitTolerance;
    } else if (unanswered > 0) {
      wait = found->second.waitUntilUptime - kUnansweredWaitTolerance - now;
    }
  }
  if (const auto next = nextUploadTimeForTarget(target)) {
    const auto current = RDTCORClock::snapshot();
    if (!current->isAfter(*next) && current->kernelBootTime() == next->kernelBootTime()) {
      // The time the service asked for is wall time, which the system clock can move: it is
      // looked at again at least as often as the longest wait after unanswered uploads.
      const auto localMillis = [](const RDTCORClock& clock) {
        return static_cast<double>(clock.timeMillis()) +
               static_cast<double>(clock.timezoneOffsetSeconds());
      };
      const double asked = (localMillis(*next) - localMillis(*current) + 1) / 1000;
      wait = std::max(wait, std::min(asked, kLongestUnansweredWaitSeconds));
    }
  }
  return std::max(wait, 0.0);
}

bool RDTKCTUploader::nothingDueForTarget(RDTCORTarget target, RDTCORUploadConditions conditions,
                                         const RDTCORStoragePromiseProtocol& storage) {
  // A forced upload is for an event just stored: it always looks.
  if (conditions & RDTCORUploadConditionHighPriority) return false;
  if (conditions & RDTCORUploadConditionNoNetwork) return true;
  if (storage.knowsItHoldsNoEventsForTarget(target)) return true;
  if (waitsAfterUnansweredUploads(target)) return true;
  const auto nextUploadTime = nextUploadTimeForTarget(target);
  return nextUploadTime && !RDTCORClock::snapshot()->isAfter(*nextUploadTime);
}

std::shared_ptr<RDTCORClock> RDTKCTUploader::nextUploadTimeForTarget(RDTCORTarget target) {
  std::lock_guard lock(nextUploadTimeMutex_);
  const auto it = nextUploadTimeByTarget_.find(target);
  return it == nextUploadTimeByTarget_.end() ? nullptr : it->second;
}

void RDTKCTUploader::setNextUploadTime(std::shared_ptr<RDTCORClock> time, RDTCORTarget target) {
  std::lock_guard lock(nextUploadTimeMutex_);
  if (time) {
    nextUploadTimeByTarget_[target] = std::move(time);
  } else {
    nextUploadTimeByTarget_.erase(target);
  }
}

std::optional<std::string> RDTKCTUploader::APIKeyForTarget(RDTCORTarget target) {
  if (target == RDTCORTargetFLL || target == RDTCORTargetCSH || target == RDTCORTargetINT) {
    return FLLAndCSHAndINTAPIKey();
  }
  return std::nullopt;
}

void RDTKCTUploader::uploadWentUnanswered(RDTCORTarget target, double attemptUptime) {
  const platform::NetworkReachabilityFlags reachability = RDTCORReachability::currentFlags();
  std::lock_guard lock(nextUploadTimeMutex_);
  UnansweredUploads& unanswered = unansweredUploadsByTarget_[target];
  ++unanswered.count;
  const double wait = unansweredWait(unanswered.count);
  unanswered.waitUntilUptime = attemptUptime + wait;
  unanswered.reachability = reachability;
  RDTCORLogDebug(
      "KCT: upload to target %ld got no answer (%ld in a row); the next attempt "
      "waits %ld s",
      {target, static_cast<std::int64_t>(unanswered.count), static_cast<std::int64_t>(wait)});
}

void RDTKCTUploader::uploadWasAnswered(RDTCORTarget target) {
  std::lock_guard lock(nextUploadTimeMutex_);
  unansweredUploadsByTarget_.erase(target);
}

bool RDTKCTUploader::waitsAfterUnansweredUploads(RDTCORTarget target) {
  {
    std::lock_guard lock(nextUploadTimeMutex_);
    if (!unansweredUploadsByTarget_.contains(target)) return false;
  }
  const platform::NetworkReachabilityFlags reachability = RDTCORReachability::currentFlags();
  const double now = platform::Clock::current().uptime();
  std::lock_guard lock(nextUploadTimeMutex_);
  const auto found = unansweredUploadsByTarget_.find(target);
  if (found == unansweredUploadsByTarget_.end()) return false;
  // Another network may well reach the service: the wait starts over from nothing.
  if (found->second.reachability != reachability) {
    unansweredUploadsByTarget_.erase(found);
    return false;
  }
  return now + kUnansweredWaitTolerance < found->second.waitUntilUptime;
}
