/*
 * Keeps counts of lost events, per log source and reason, inside the metrics record the store
 * holds. Every change goes through the store's fetchAndUpdateMetricsWithHandler: the handler gets
 * the stored record, or an error when there is none, and returns the record to write, or nullptr
 * to write nothing. Drops are merged into the stored window, and the counts of a failed upload are
 * offered back. Reads for upload take the window and combine it with the store's metadata, and a
 * finished upload subtracts what it sent. The shared instance works over the shared flat file
 * store.
 */
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetricsController.h"

#include <mutex>
#include <utility>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORConsoleLogger.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORRegistrar.h"
#include "platform/date.h"
#include "platform/dispatch.h"

namespace {

// A null error is logged as an empty value rather than skipped.
void logFetchError(const platform::ErrorPtr& error) {
  RDTCORLogDebug("Error fetching metrics metadata: %@",
                 {error ? platform::Value(error->description()) : platform::Value()});
}

// The record a snapshot of the window was taken from: written on the store's queue, read
// later on another.
class FetchedRecord {
 public:
  void set(std::shared_ptr<RDTCORMetricsMetadata> metadata) {
    std::lock_guard lock(mutex_);
    metadata_ = std::move(metadata);
  }
  std::shared_ptr<RDTCORMetricsMetadata> get() const {
    std::lock_guard lock(mutex_);
    return metadata_;
  }

 private:
  // Mutable so that the const get can still lock it.
  mutable std::mutex mutex_;
  std::shared_ptr<RDTCORMetricsMetadata> metadata_;
};

}  // namespace

void RDTCORMetricsController::load() {
  static std::once_flag once;
  // call_once makes repeated load calls register the shared controller only once, with CSH
  // registered before FLL.
  std::call_once(once, [] {
    RDTCORMetricsLoad();
    const auto registrar = RDTCORRegistrar::sharedInstance();
    registrar->registerMetricsController(sharedInstance(), RDTCORTargetCSH);
    registrar->registerMetricsController(sharedInstance(), RDTCORTargetFLL);
  });
}

std::shared_ptr<RDTCORMetricsController> RDTCORMetricsController::sharedInstance() {
  // Never destroyed, like the store it reports to.
  static const auto* instance = new std::shared_ptr<RDTCORMetricsController>(
      std::make_shared<RDTCORMetricsController>(RDTCORFlatFileStorage::sharedInstance()));
  return *instance;
}

RDTCORMetricsController::RDTCORMetricsController(
    std::shared_ptr<RDTCORStoragePromiseProtocol> storage)
    : storage_(std::move(storage)) {}

ZBLPromisePtr RDTCORMetricsController::logEventsDroppedForReason(RDTCOREventDropReason reason,
                                                                 const RDTCOREventSet& events) {
  // An empty set resolves at once with null and never touches the store.
  if (events.empty()) return ZBLPromise::resolvedWith(nullptr);
  const auto dropped = RDTCORLogSourceMetrics::metricsWithEvents(events, reason);
  return storage_->fetchAndUpdateMetricsWithHandler(
      [dropped](const std::shared_ptr<RDTCORMetricsMetadata>& fetched,
                const platform::ErrorPtr& error) {
        // A stored window keeps its start date and gains the new drops merged into its counts.
        if (fetched) {
          return RDTCORMetricsMetadata::metadataWithCollectionStartDate(
              fetched->collectionStartDate(),
              fetched->logSourceMetrics()->logSourceMetricsByMergingWithLogSourceMetrics(*dropped));
        }
        // With nothing stored, a window starts now holding only these drops.
        logFetchError(error);
        return RDTCORMetricsMetadata::metadataWithCollectionStartDate(platform::Date::now(),
                                                                      dropped);
      });
}

ZBLPromisePtr RDTCORMetricsController::getAndResetMetrics() {
  // The stored window restarts now, whatever was there.
  return metricsOfStoredWindow(true);
}

ZBLPromisePtr RDTCORMetricsController::offerMetrics(const std::shared_ptr<RDTCORMetrics>& metrics) {
  if (!metrics) return ZBLPromise::resolvedWith(nullptr);
  return storage_->fetchAndUpdateMetricsWithHandler(
      [metrics](const std::shared_ptr<RDTCORMetricsMetadata>& fetched,
                const platform::ErrorPtr& error) {
        // Start dates are compared as seconds since 1970.
        const double offeredStart = metrics->collectionStartDate().timeIntervalSince1970();
        if (fetched) {
          // A stored window that began earlier wins: stored start 100 and offered start 150 keeps
          // the stored record unchanged. With an offered start of 80, the counts are merged and
          // the window starts at 80.
          if (offeredStart > fetched->collectionStartDate().timeIntervalSince1970()) {
            return fetched;
          }
          return RDTCORMetricsMetadata::metadataWithCollectionStartDate(
              metrics->collectionStartDate(),
              fetched->logSourceMetrics()->logSourceMetricsByMergingWithLogSourceMetrics(
                  *metrics->logSourceMetrics()));
        }
        logFetchError(error);
        const platform::Date now = platform::Date::now();
        // With nothing stored, an offered start later than now is not trusted, and an empty window
        // starting now is written instead. Otherwise the offered metrics become the stored window.
        if (offeredStart > now.timeIntervalSince1970()) {
          return RDTCORMetricsMetadata::metadataWithCollectionStartDate(
              now, RDTCORLogSourceMetrics::metrics());
        }
        return RDTCORMetricsMetadata::metadataWithCollectionStartDate(
            metrics->collectionStartDate(), metrics->logSourceMetrics());
      });
}

ZBLPromisePtr RDTCORMetricsController::metricsForUpload() {
  // Kept as it is until the service has the counts: an upload that gets no answer writes
  // nothing.
  return metricsOfStoredWindow(false);
}

ZBLPromisePtr RDTCORMetricsController::metricsOfStoredWindow(bool restartWindow) {
  // The handler runs on the store's queue and the later steps run on the utility queue, so the
  // record is passed between them through this locked holder.
  const auto taken = std::make_shared<FetchedRecord>();
  // Copied so that the later step holds its own reference to the store.
  const auto storage = storage_;
  // Not the main queue: the metrics go with every upload, and in an idle application an
  // upload should wake no thread that has nothing else to do.
  const platform::QueuePtr queue = platform::Queue::global(platform::Queue::QoS::Utility);
  return storage
      ->fetchAndUpdateMetricsWithHandler(
          [taken, restartWindow](const std::shared_ptr<RDTCORMetricsMetadata>& fetched,
                                 const platform::ErrorPtr& error) {
            if (!fetched) logFetchError(error);
            // A null record is stored too, so the validate step rejects the whole chain when no
            // window was stored.
            taken->set(fetched);
            // Restarting writes an empty window starting now. Otherwise nullptr leaves the stored
            // record as it is.
            return restartWindow ? RDTCORMetricsMetadata::metadataWithCollectionStartDate(
                                       platform::Date::now(), RDTCORLogSourceMetrics::metrics())
                                 : nullptr;
          })
      ->validate(queue, [taken](const ZBLObject&) { return taken->get() != nullptr; })
      ->then(queue,
             [storage](const ZBLObject&) { return ZBLObject(storage->fetchStorageMetadata()); })
      ->then(queue, [taken](const ZBLObject& value) {
        // Anything other than storage metadata rejects the chain with a validation failure.
        const auto storageMetadata = value.as<RDTCORStorageMetadata>();
        if (!storageMetadata) {
          return ZBLObject(
              platform::makeError(ZBLPromiseErrorDomain, ZBLPromiseErrorCodeValidationFailure));
        }
        // The taken record is non-null here because the validate step passed.
        return ZBLObject(
            RDTCORMetrics::metricsWithMetricsMetadata(*taken->get(), *storageMetadata));
      });
}

ZBLPromisePtr
RDTCORMetricsController::metricsWereUploaded(const std::shared_ptr<RDTCORMetrics>& metrics) {
  return storage_->fetchAndUpdateMetricsWithHandler(
      [metrics](const std::shared_ptr<RDTCORMetricsMetadata>& fetched,
                const platform::ErrorPtr&) -> std::shared_ptr<RDTCORMetricsMetadata> {
        // Without metrics, a stored window is left alone, and an empty one starting now is written
        // only when none exists.
        if (!metrics) {
          if (fetched) return nullptr;
          return RDTCORMetricsMetadata::metadataWithCollectionStartDate(
              platform::Date::now(), RDTCORLogSourceMetrics::metrics());
        }
        // Only the window the metrics were taken from gives them up; drops counted since they
        // were taken stay.
        if (!fetched || fetched->collectionStartDate() != metrics->collectionStartDate()) {
          // A missing window, or one whose start differs from the metrics' start, is left
          // untouched.
          return nullptr;
        }
        // The window then starts at the metrics' end date: metrics covering T0 to T1 over a window
        // starting at T0 leave a window starting at T1. Its counts are those left after
        // subtracting the uploaded ones.
        return RDTCORMetricsMetadata::metadataWithCollectionStartDate(
            metrics->collectionEndDate(),
            fetched->logSourceMetrics()->logSourceMetricsBySubtractingLogSourceMetrics(
                *metrics->logSourceMetrics()));
      });
}

void RDTCORMetricsController::storageDidRemoveExpiredEvents(RDTCORStorageProtocol&,
                                                            const RDTCOREventSet& events) {
  // The returned promise is dropped, so the store's callback does not wait for the write.
  logEventsDroppedForReason(RDTCOREventDropReasonMessageTooOld, events);
}

void RDTCORMetricsController::storageDidDropEvent(RDTCORStorageProtocol&,
                                                  const std::shared_ptr<RDTCOREvent>& event) {
  // The single event is wrapped in a one-element set so the same counting path is used.
  logEventsDroppedForReason(RDTCOREventDropReasonStorageFull, RDTCOREventSet{event});
}
