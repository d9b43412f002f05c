/*
 * Runs one upload of a target's stored events as a promise chain on the uploader's queue. The
 * chain checks readiness, takes a per-user file lock, returns stale batches to the pool, takes a
 * new batch and appends a metrics event. It then POSTs the batch and keeps or deletes its events
 * according to the HTTP status. The answer also sets the target's next upload time through the
 * metadata provider, from the decoded body, a Retry-After header or a 15-minute default; an upload
 * that gets no answer is reported instead. State read from other threads (the task in flight, the
 * sent body, the background task) sits behind mutex_, and a background task covers the whole
 * chain.
 */
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploadOperation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string_view>
#include <utility>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORConsoleLogger.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORKCTMessages.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetrics.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTCompressionHelper.h"
#include "foundation/ZULURLSessionPromise.h"
#include "platform/clock.h"
#include "platform/date.h"
#include "platform/format.h"
#include "platform/home_claim.h"

namespace {

// A batch taken for an upload returns to the pool if it is still around after this long.
constexpr double kBatchLifetimeSeconds = 600;
// Without an answer that says otherwise, the service is left alone for 15 minutes.
constexpr std::uint64_t kDefaultWaitMillis = 900'000;
// A wait added to the wall time must not overflow it; this is hundreds of millions of years.
constexpr std::uint64_t kLongestWaitMillis =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2);

// Both version strings go only into the User-Agent header built in constructRequestWithURL.
constexpr const char* kTransportVersion = "0.0.1";
constexpr const char* kSupportVersion = "0.0.1";

// The short target name placed in the User-Agent; a target outside the four listed yields
// "unknown" rather than failing the request.
const char* targetName(RDTCORTarget target) {
  switch (target) {
  case RDTCORTargetKCT:
    return "kct";
  case RDTCORTargetFLL:
    return "fll";
  case RDTCORTargetCSH:
    return "csh";
  case RDTCORTargetINT:
    return "int";
  default:
    return "unknown";
  }
}

// Seconds of a "Retry-After" that is a non-negative decimal number ("120", "120.5"), whole
// seconds kept; none for anything else (an HTTP date included). A negative count would wrap
// to a wait of ages as an unsigned number.
std::optional<std::uint64_t> retryAfterSeconds(std::string_view text) {
  // Only spaces and tabs are trimmed, so text with any other surrounding character fails the final
  // length check.
  const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  // i ends as the count of characters accepted, which the checks below compare against the text's
  // length.
  std::size_t i = 0;
  std::uint64_t seconds = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // Saturates instead of wrapping: once another digit would pass kLongestWaitMillis, the count
    // stays at kLongestWaitMillis and later digits leave it there.
    seconds =
        seconds > (kLongestWaitMillis - digit) / 10 ? kLongestWaitMillis : seconds * 10 + digit;
  }
  // Text that does not begin with a digit, such as a date starting with a weekday name, gives no
  // value.
  if (i == 0) return std::nullopt;
  // A fraction is skipped, not rounded: "120.5" leaves seconds at 120, and "120." is accepted as
  // 120 too.
  if (i < text.size() && text[i] == '.') {
    std::size_t fraction = i + 1;
    while (fraction < text.size() && text[fraction] >= '0' && text[fraction] <= '9') ++fraction;
    i = fraction;
  }
  // Anything left after the number rejects the whole value, so "120s" gives none rather than 120.
  if (i != text.size()) return std::nullopt;
  return seconds;
}

// The file whose lock one uploading process holds; it lives beside the store's folders.
constexpr const char* kUploadLockFileName = "upload.lock";

// Used only in the debug log of a built request; the address printed identifies the request object
// for that log line.
std::string describeRequest(const platform::URLRequest& request) {
  return platform::format("<URLRequest: %p> { URL: %@ }",
                          {static_cast<const void*>(&request), request.url});
}

}  // namespace

// An exclusive lock on the transport's lock file, shared by every process of the user: the
// store's folders are, too.
class RDTKCTUploadLock {
 public:
  // The lock; a lock file that cannot be opened locks nothing rather than stopping every upload,
  // and on storage that keeps no locks, a copy holding the home by its claim is its only user.
  // Otherwise none, and why: another process holds it, or the storage keeps no locks and nothing
  // tells whether another copy uploads.
  static std::unique_ptr<RDTKCTUploadLock> tryLock(std::string* refusal) {
    // The lock file sits in the transport's root directory, the same one every process of the user
    // resolves.
    const std::string path = (RDTCORRootDirectory() / kUploadLockFileName).string();
    // O_CREAT makes the file on first use, O_NOFOLLOW refuses a symbolic link in the file's place,
    // O_CLOEXEC keeps the descriptor out of spawned processes, and 0600 limits it to the user.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      RDTCORLogDebug("The upload lock could not be opened: %@", {path});
      // A descriptor of -1 marks a lock that holds nothing; the destructor then closes nothing.
      return std::unique_ptr<RDTKCTUploadLock>(new RDTKCTUploadLock(-1));
    }
    // LOCK_NB makes a held lock fail at once instead of blocking the uploader's queue until the
    // other process finishes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // errno is saved before any further call can overwrite it.
      const int error = errno;
      if (platform::lockIsOursUnderClaim(error)) {
        return std::unique_ptr<RDTKCTUploadLock>(new RDTKCTUploadLock(fd));
      }
      ::close(fd);
      *refusal = platform::isNoLocksError(error)
                     ? "The storage of the transport's events keeps no locks, and this copy holds "
                       "no claim on its home."
                     : "Another process is uploading the transport's events.";
      return nullptr;
    }
    // The lock lasts as long as this descriptor stays open; closing it in the destructor releases
    // it.
    return std::unique_ptr<RDTKCTUploadLock>(new RDTKCTUploadLock(fd));
  }
  ~RDTKCTUploadLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RDTKCTUploadLock(const RDTKCTUploadLock&) = delete;
  RDTKCTUploadLock& operator=(const RDTKCTUploadLock&) = delete;

 private:
  // Private, so a lock comes only from tryLock.
  explicit RDTKCTUploadLock(int fd) : fd_(fd) {}
  const int fd_;
};

// Nothing runs here; the work begins when the operation queue calls main.
RDTKCTUploadOperation::RDTKCTUploadOperation(
    RDTCORTarget target, RDTCORUploadConditions conditions, std::optional<platform::URL> uploadURL,
    platform::QueuePtr queue, std::shared_ptr<RDTCORStoragePromiseProtocol> storage,
    const std::shared_ptr<RDTKCTUploadMetadataProvider>& metadataProvider,
    std::shared_ptr<RDTCORMetricsControllerProtocol> metricsController,
    std::shared_ptr<RDTKCTUploadSession> uploadSession)
    : target_(target), conditions_(conditions), uploadURL_(std::move(uploadURL)),
      uploaderQueue_(std::move(queue)), storage_(std::move(storage)),
      metadataProvider_(metadataProvider), metricsController_(std::move(metricsController)),
      uploadSession_(std::move(uploadSession)) {}

RDTKCTUploadOperation::~RDTKCTUploadOperation() = default;

// shared_from_this requires the operation to be owned by a std::shared_ptr; every callback holds
// the copy returned here, which keeps the operation alive until the chain ends.
std::shared_ptr<RDTKCTUploadOperation> RDTKCTUploadOperation::sharedSelf() {
  return std::static_pointer_cast<RDTKCTUploadOperation>(shared_from_this());
}

std::string RDTKCTUploadOperation::description() const {
  return platform::format("<RDTKCTUploadOperation: %p>", {static_cast<const void*>(this)});
}

void RDTKCTUploadOperation::setApplication(std::shared_ptr<RDTCORApplicationProtocol> application) {
  std::lock_guard lock(mutex_);
  application_ = std::move(application);
}

// Returns as soon as the chain is queued; the operation counts as finished only when the chain's
// always block calls finish.
void RDTKCTUploadOperation::main() {
  RDTCORLogDebug("Upload operation started: %@", {description()});
  runUploadChain();
}

void RDTKCTUploadOperation::runUploadChain() {
  auto self = sharedSelf();
  uploaderQueue_->async([self] {
    // Taken first, so a later unanswered upload is timed from the start of this attempt and not
    // from the moment the request failed.
    self->attemptUptime_ = platform::Clock::current().uptime();
    // Begun before any request exists, so an expiry arriving at any point can find and cancel the
    // task in flight.
    self->beginBackgroundTask();
    const RDTCORTarget target = self->target_;
    const RDTCORUploadConditions conditions = self->conditions_;
    const platform::QueuePtr& queue = self->uploaderQueue_;
    const auto storage = self->storage_;
    // Checked both before any store work and again just before sending, so a cancellation during
    // batch building still sends nothing.
    const auto notCancelled = [self](const ZBLObject&) { return !self->isCancelled(); };
    self->isReadyToUploadTarget(target, conditions)
        ->validate(queue, notCancelled)
        ->then(queue,
               [self](const ZBLObject&) -> ZBLObject {
                 std::string refusal;
                 // The lock comes before the store is touched: without it, another process could
                 // return or delete this process's batches while they are in flight.
                 auto lock = RDTKCTUploadLock::tryLock(&refusal);
                 if (!lock) return genericRejectedPromiseErrorWithReason(refusal);
                 self->uploadLock_ = std::move(lock);
                 return ZBLObject::null();
               })
        ->then(queue,
               [storage, target](const ZBLObject&) -> ZBLObject {
                 // Batches of an interrupted earlier upload give their events back to the pool.
                 return storage->removeAllBatchesForTarget(target, false);
               })
        ->then(queue,
               [storage, target](const ZBLObject&) -> ZBLObject {
                 // An empty store ends the chain at the next validate, and the catch below
                 // swallows that rejection.
                 return storage->hasEventsForTarget(target);
               })
        ->validate(queue,
                   [](const ZBLObject& hasEvents) {
                     // Anything that is not a true boolean value counts as no events.
                     const platform::Value* value = hasEvents.asValue();
                     return value != nullptr && value->boolValue();
                   })
        ->then(queue,
               [self, storage, target, conditions](const ZBLObject&) -> ZBLObject {
                 // The batch carries an expiry kBatchLifetimeSeconds (600 s) from now, so its
                 // events return to the pool if the chain never settles it.
                 return storage->batchWithEventSelector(
                     self->eventSelectorTarget(target, conditions),
                     platform::Date::now().addingTimeInterval(kBatchLifetimeSeconds));
               })
        ->then(queue,
               [self, target](const ZBLObject& value) -> ZBLObject {
                 // A missing batch rejects the chain rather than reaching uploadBatch with a null
                 // pointer.
                 const auto batch = value.as<RDTCORUploadBatch>();
                 if (!batch) {
                   return genericRejectedPromiseErrorWithReason("The store answered no batch.");
                 }
                 if (!self->metricsController_) return batch;
                 return self->batchByAddingMetricsEventToBatch(batch, target);
               })
        ->validate(queue, notCancelled)
        ->then(queue,
               [self, storage, target](const ZBLObject& value) -> ZBLObject {
                 // Set before the send begins, so uploadAttempted reports true even if the request
                 // then fails.
                 self->uploadAttempted_ = true;
                 return self->uploadBatch(value.as<RDTCORUploadBatch>(), target, storage);
               })
        // Not ready, nothing to upload, cancelled: nothing was sent and nothing is owed. The
        // metrics were only looked at; they stay stored until the service took them.
        ->catch_(queue, [](const platform::ErrorPtr&) {})
        ->always(queue, [self] {
          // The lock is released before finish, so the next operation, here or in another process,
          // can take it once this one is done.
          self->uploadLock_.reset();
          self->finish();
          self->endBackgroundTask();
        });
  });
}

// Wraps readyToUploadTarget in a promise on the uploader's queue so the chain can reject on a
// refusal.
ZBLPromisePtr RDTKCTUploadOperation::isReadyToUploadTarget(RDTCORTarget target,
                                                           RDTCORUploadConditions conditions) {
  auto self = sharedSelf();
  return ZBLPromise::do_(uploaderQueue_, [self, target, conditions]() -> ZBLObject {
    if (self->readyToUploadTarget(target, conditions)) return ZBLObject::null();
    return genericRejectedPromiseErrorWithReason(platform::format(
        "Target %ld is not ready to upload with condition: %ld", {target, conditions}));
  });
}

bool RDTKCTUploadOperation::readyToUploadTarget(RDTCORTarget target,
                                                RDTCORUploadConditions conditions) {
  // The order of checks matters: no network refuses even a high-priority upload, and high priority
  // then skips both kinds of wait below.
  if (conditions & RDTCORUploadConditionNoNetwork) {
    RDTCORLogDebug("KCT: Not ready to upload without a network connection.");
    return false;
  }
  if (conditions & RDTCORUploadConditionHighPriority) {
    RDTCORLogDebug("KCT: a high priority event is allowing an upload");
    return true;
  }
  // Once the provider is gone, neither the wait after unanswered uploads nor the next upload time
  // applies, and the target is ready.
  const auto provider = metadataProvider_.lock();
  if (provider && provider->waitsAfterUnansweredUploads(target)) {
    RDTCORLogDebug("KCT: can't upload to target %ld yet: its last uploads got no answer", {target});
    return false;
  }
  // No stored time, or a stored time already passed by the current clock snapshot, allows the
  // upload.
  const auto nextUploadTime = provider ? provider->nextUploadTimeForTarget(target) : nullptr;
  if (!nextUploadTime || RDTCORClock::snapshot()->isAfter(*nextUploadTime)) {
    RDTCORLogDebug("KCT: can upload to target %ld because the request wait time has transpired",
                   {target});
    return true;
  }
  RDTCORLogDebug("KCT: can't upload to target %ld because the backend asked to wait", {target});
  return false;
}

// High priority takes every event of the target; otherwise the network conditions decide which QoS
// tiers may go.
std::shared_ptr<RDTCORStorageEventSelector>
RDTKCTUploadOperation::eventSelectorTarget(RDTCORTarget target, RDTCORUploadConditions conditions) {
  if (conditions & RDTCORUploadConditionHighPriority) {
    return RDTCORStorageEventSelector::eventSelectorForTarget(target);
  }
  std::set<RDTCOREventQoS> qosTiers;
  // Wi-Fi allows all five tiers, and mobile data only Fast and Default; with both flags the set is
  // their union, and with neither it stays empty.
  if (conditions & RDTCORUploadConditionWifiData) {
    qosTiers.insert({RDTCOREventQoSFast, RDTCOREventQoSWifiOnly, RDTCOREventQoSDefault,
                     RDTCOREventQoSTelemetry, RDTCOREventQoSUnknown});
  }
  if (conditions & RDTCORUploadConditionMobileData) {
    qosTiers.insert({RDTCOREventQoSFast, RDTCOREventQoSDefault});
  }
  return std::make_shared<RDTCORStorageEventSelector>(target, std::nullopt, std::nullopt,
                                                      std::move(qosTiers));
}

// The metrics event rides along with real events, so the metrics only go out when a batch does.
ZBLPromisePtr RDTKCTUploadOperation::batchByAddingMetricsEventToBatch(
    const std::shared_ptr<RDTCORUploadBatch>& batch, RDTCORTarget target) {
  // Without a metrics controller the batch goes out unchanged.
  if (!metricsController_) return ZBLPromise::resolvedWith(batch);
  auto self = sharedSelf();
  return metricsController_->metricsForUpload()
      ->then(uploaderQueue_,
             [self, batch, target](const ZBLObject& value) -> ZBLObject {
               const auto metrics = value.as<RDTCORMetrics>();
               // A missing metrics object or event leaves the batch unchanged rather than failing
               // the upload.
               if (!metrics) return batch;
               // Kept so that processResponse can mark exactly these metrics as uploaded after a
               // 2xx answer.
               self->currentMetrics_ = metrics;
               auto event = RDTCOREvent::eventWithMetrics(metrics, target);
               if (!event) return batch;
               // Kept so that a 400 answer can leave this event out of the dropped-event count.
               self->metricsEvent_ = event;
               RDTCOREventSet events = batch->events();
               events.push_back(std::move(event));
               // The new batch keeps the original ID, so removing it by ID still settles the batch
               // the store handed out.
               return std::make_shared<RDTCORUploadBatch>(batch->batchID(), std::move(events));
             })
      ->recover(uploaderQueue_, [batch](const platform::ErrorPtr&) -> ZBLObject { return batch; });
}

// Both outcomes settle the batch: the answered branch lets the status decide, and the failure
// branch returns the events to the pool.
ZBLPromisePtr
RDTKCTUploadOperation::uploadBatch(const std::shared_ptr<RDTCORUploadBatch>& batch,
                                   RDTCORTarget target,
                                   const std::shared_ptr<RDTCORStoragePromiseProtocol>& storage) {
  auto self = sharedSelf();
  return sendURLRequestWithBatch(batch, target)
      ->chainOnQueue(
          uploaderQueue_,
          [self, batch, target, storage](const ZBLObject& value) -> ZBLObject {
            const auto response = value.as<ZULURLSessionDataResponse>();
            // Set in both branches, so toldOutcome becomes true whether the service answered or
            // not.
            self->outcomeTold_ = true;
            if (const auto provider = self->metadataProvider_.lock()) {
              // Any HTTP status counts as an answer and ends the wait that follows unanswered
              // uploads.
              provider->uploadWasAnswered(target);
            }
            // The next upload time is updated before the batch is settled, whatever the status.
            self->updateNextUploadTimeWithResponse(*response, target);
            return self->processResponse(*response, batch, storage);
          },
          [self, batch, target, storage](const platform::ErrorPtr&) -> ZBLObject {
            // Nothing answered: the events wait for the next attempt, which waits longer after
            // each such upload. The counts were never taken out of the store.
            self->outcomeTold_ = true;
            if (const auto provider = self->metadataProvider_.lock()) {
              provider->uploadWentUnanswered(target, self->attemptUptime_);
            }
            // False keeps the events: they go back to the pool for the next attempt.
            return storage->removeBatchWithID(batch->batchID(), false);
          });
}

ZBLPromisePtr
RDTKCTUploadOperation::sendURLRequestWithBatch(const std::shared_ptr<RDTCORUploadBatch>& batch,
                                               RDTCORTarget target) {
  // The body is kept uncompressed when gzip does not shrink it; constructRequestWithURL detects
  // gzip from the data itself to set Content-Encoding.
  platform::Data body = constructRequestProtoWithEvents(batch->events());
  if (auto gzipped = RDTKCTCompressionHelper::gzippedData(body);
      gzipped && gzipped->size() < body.size()) {
    body = std::move(*gzipped);
  }
  const auto request = constructRequestWithURL(uploadURL_, target, body);
  RDTCORLogDebug("CTT: request containing %lu events for batch: %@ for target: %ld created: %@",
                 {static_cast<std::uint64_t>(batch->events().size()), batch->batchID(), target,
                  request ? describeRequest(*request) : std::string("(null)")});
  // With no request there is nothing to send; the reason names the batch ID and target for the
  // debug log.
  if (!request) {
    return ZBLPromise::resolvedWith(genericRejectedPromiseErrorWithReason(platform::format(
        "No request could be built for batch %@ of target %ld.", {batch->batchID(), target})));
  }
  {
    std::lock_guard lock(mutex_);
    // Saved for willPerformHTTPRedirection, which runs on the session's queue and rebuilds the
    // request from this body.
    sentBody_ = request->body;
  }
  auto self = sharedSelf();
  const auto uploadSession = uploadSession_;
  // Started from this queue rather than the main queue: an upload in an idle application then
  // wakes no thread but the session's.
  return zul_dataTaskPromiseWithRequest(
             uploadSession->session(), *request, uploaderQueue_,
             [self, uploadSession](const std::shared_ptr<platform::URLSessionTask>& task) {
               // Registers the task under its identifier with this operation, so the session's
               // callbacks for that task can reach the operation.
               uploadSession->addTask(task->taskIdentifier(), self);
               std::lock_guard lock(self->mutex_);
               // Stored so that an expiring background task can cancel the request.
               self->currentTask_ = task;
             })
      ->always(uploaderQueue_, [self, uploadSession] {
        std::shared_ptr<platform::URLSessionTask> task;
        {
          std::lock_guard lock(self->mutex_);
          // std::exchange clears the field under the lock, so a background expiry after this point
          // finds no task to cancel.
          task = std::exchange(self->currentTask_, nullptr);
        }
        if (task) uploadSession->removeTask(task->taskIdentifier());
      });
}

platform::Data
RDTKCTUploadOperation::constructRequestProtoWithEvents(const RDTCOREventSet& events) {
  // Encodes the events as the protobuf batch request named by the Content-Type below.
  return KCTEncodeBatchRequest(events);
}

std::optional<platform::URLRequest>
RDTKCTUploadOperation::constructRequestWithURL(const std::optional<platform::URL>& url,
                                               RDTCORTarget target, const platform::Data& data) {
  // An empty body gives no request; willPerformHTTPRedirection then passes none to its completion
  // handler as well.
  if (data.empty()) {
    RDTCORLogDebug("There was no data to construct a request for target %ld.", {target});
    return std::nullopt;
  }
  if (!url) return std::nullopt;
  platform::URLRequest request(*url);
  if (const auto provider = metadataProvider_.lock()) {
    // The key header is set only while the provider is alive and has a key for this target;
    // otherwise the request goes out without it.
    if (const auto key = provider->APIKeyForTarget(target)) {
      request.setValue(*key, "X-Rerora-Api-Key");
    }
  }
  // Checks the bytes themselves, so a body that gzip did not shrink is sent without
  // Content-Encoding.
  if (RDTKCTCompressionHelper::isGzipped(data)) request.setValue("gzip", "Content-Encoding");
  request.setValue("application/x-protobuf", "Content-Type");
  request.setValue("gzip", "Accept-Encoding");
  // The header combines the transport version, the target's short name and the support version.
  request.setValue(platform::format("datatransport/%@ %@support/%@ apple/",
                                    {kTransportVersion, targetName(target), kSupportVersion}),
                   "User-Agent");
  request.httpMethod = "POST";
  request.body = data;
  return request;
}

ZBLPromisePtr RDTKCTUploadOperation::processResponse(
    const ZULURLSessionDataResponse& response, const std::shared_ptr<RDTCORUploadBatch>& batch,
    const std::shared_ptr<RDTCORStoragePromiseProtocol>& storage) {
  // For example, 200 deletes the batch, 503 or 429 returns its events to the pool, and 400 or 403
  // deletes them.
  const long status = response.HTTPResponse().statusCode;
  const bool succeeded = status >= 200 && status <= 299;
  const bool retryLater = status == 404 || status == 429 || (status >= 500 && status <= 599);
  if (succeeded) {
    RDTCORLogDebug("KCT: batch %@ uploaded. Batch will be deleted.", {batch->batchID()});
    const std::int64_t batchID = batch->batchID();
    // True deletes the events: the service has them.
    if (!metricsController_) return storage->removeBatchWithID(batchID, true);
    // The service has the counts: only now do they leave the stored window. Any other answer
    // leaves them there for the next metrics event.
    return metricsController_->metricsWereUploaded(currentMetrics_)
        ->recover(uploaderQueue_, [](const platform::ErrorPtr&) { return ZBLObject::null(); })
        ->then(uploaderQueue_, [storage, batchID](const ZBLObject&) -> ZBLObject {
          return storage->removeBatchWithID(batchID, true);
        });
  }
  if (retryLater) {
    RDTCORLogDebug("KCT: batch %@ upload failed. Batch will attempt to be uploaded later.",
                   {batch->batchID()});
    // 404, 429 and 5xx count as passing failures, so the events stay for a later upload.
    return storage->removeBatchWithID(batch->batchID(), false);
  }
  if (status == 400 && metricsController_) {
    // The metrics event only carries counts; its own loss is not a dropped client event.
    RDTCOREventSet dropped;
    for (const auto& event : batch->events()) {
      // Compares pointers, so only the exact event added by batchByAddingMetricsEventToBatch is
      // left out.
      if (event != metricsEvent_) dropped.push_back(event);
    }
    metricsController_->logEventsDroppedForReason(RDTCOREventDropReasonInvalidPayload, dropped);
  }
  RDTCORLogDebug("KCT: batch %@ upload failed. Batch will be deleted.", {batch->batchID()});
  // Every other status deletes the events, because sending them again would get the same answer.
  return storage->removeBatchWithID(batch->batchID(), true);
}

// Sources in order of precedence: the wait in the decoded body, then a numeric Retry-After, then
// kDefaultWaitMillis.
void RDTKCTUploadOperation::updateNextUploadTimeWithResponse(
    const ZULURLSessionDataResponse& response, RDTCORTarget target) {
  std::optional<std::uint64_t> waitMillis;

  platform::ErrorPtr decodingError;
  const KCTDecodedResponse decoded =
      KCTDecodeResponse(response.HTTPBody().value_or(platform::Data()), &decodingError);
  if (decodingError) {
    RDTCORLogDebug("There was a response decoding error: %@", {decodingError->description()});
  } else if (decoded.has_next_request_wait_millis && decoded.next_request_wait_millis >= 0) {
    // A negative wait is no usable answer: it would allow an upload at once, or (as an
    // unsigned number) forbid one for ages.
    RDTCORLogDebug("KCT: The backend responded asking to not upload for %lld millis from now.",
                   {decoded.next_request_wait_millis});
    // The cast cannot wrap, because the check above excludes negative waits.
    waitMillis = static_cast<std::uint64_t>(decoded.next_request_wait_millis);
  }

  if (!waitMillis) {
    // Consulted only when the body gave no wait; an empty header counts as absent.
    if (const auto retryAfter = response.HTTPResponse().valueForHeaderField("Retry-After");
        retryAfter && !retryAfter->empty()) {
      if (const auto seconds = retryAfterSeconds(*retryAfter)) {
        // Converts seconds to milliseconds without overflow: "120" becomes 120000, while a count
        // above kLongestWaitMillis / 1000 becomes kLongestWaitMillis itself.
        waitMillis = *seconds > kLongestWaitMillis / 1000 ? kLongestWaitMillis : *seconds * 1000;
      }
    }
  }

  if (!waitMillis) {
    RDTCORLogDebug("KCT: The backend response failed to parse, so the next request won't occur "
                   "until 15 minutes from now");
    // Also reached when the body decoded but carried no wait or a negative one, and no usable
    // Retry-After was sent.
    waitMillis = kDefaultWaitMillis;
  }

  const auto provider = metadataProvider_.lock();
  if (!provider) return;
  // std::min also caps a very large wait taken from the body before it is added to the clock.
  provider->setNextUploadTime(
      RDTCORClock::clockSnapshotInTheFuture(std::min(*waitMillis, kLongestWaitMillis)), target);
}

platform::ErrorPtr
RDTKCTUploadOperation::genericRejectedPromiseErrorWithReason(const std::string& reason) {
  // Every rejection in the chain uses this domain and code, so only the failure reason tells them
  // apart.
  return platform::makeError(kRDTKCTUploaderErrorDomain, -1,
                             {{platform::kLocalizedFailureReasonErrorKey, reason}});
}

void RDTKCTUploadOperation::willPerformHTTPRedirection(
    const std::shared_ptr<platform::URLSession>&, const std::shared_ptr<platform::URLSessionTask>&,
    const platform::HTTPURLResponse& response, const platform::URLRequest& newRequest,
    std::function<void(std::optional<platform::URLRequest>)> completionHandler) {
  const long status = response.statusCode;
  // Only these four statuses are rebuilt; any other redirect is passed through unchanged below.
  if (status == 301 || status == 302 || status == 307 || status == 308) {
    platform::Data body;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock, because sendURLRequestWithBatch writes it from the uploader's
      // queue.
      body = sentBody_;
    }
    // The target's own headers (its API key) go only to the server the upload was meant for;
    // a redirect elsewhere is followed with the headers of target 1000, which carry no key.
    const bool sameServer = uploadURL_ && platform::isSameOrigin(newRequest.url, *uploadURL_);
    completionHandler(
        constructRequestWithURL(newRequest.url, sameServer ? target_ : RDTCORTargetKCT, body));
    return;
  }
  completionHandler(newRequest);
}

// The shared application is looked up only when none was set, so setApplication takes effect only
// if it is called before the chain starts.
void RDTKCTUploadOperation::beginBackgroundTask() {
  std::shared_ptr<RDTCORApplicationProtocol> application;
  {
    std::lock_guard lock(mutex_);
    if (!application_) application_ = RDTCORApplication::sharedApplication();
    application = application_;
  }
  // Weak, so that a background task outliving the operation does not keep it alive.
  std::weak_ptr<RDTKCTUploadOperation> weakSelf = sharedSelf();
  auto task = std::make_shared<RDTCORBackgroundTask>(
      application, kRDTKCTUploadBackgroundTaskName, [weakSelf](bool wasRunning) {
        // A handler call for a task that was not running only logs a warning and cancels nothing.
        if (!wasRunning) {
          RDTCORLogWarning(RDTCORMCDDebugLog,
                           "Attempted to cancel invalid background task in RDTKCTUploadOperation.");
          return;
        }
        const auto self = weakSelf.lock();
        if (!self) return;
        std::shared_ptr<platform::URLSessionTask> task;
        {
          std::lock_guard lock(self->mutex_);
          task = self->currentTask_;
        }
        // Cancelled outside the lock; the cancelled request then takes the failure branch of
        // uploadBatch like any other failed send.
        if (task) task->cancel();
      });
  std::lock_guard lock(mutex_);
  backgroundTask_ = std::move(task);
}

void RDTKCTUploadOperation::endBackgroundTask() {
  std::shared_ptr<RDTCORBackgroundTask> task;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and ended outside it, so the end call never runs while mutex_ is held.
    task = backgroundTask_;
  }
  if (task) task->end();
}
