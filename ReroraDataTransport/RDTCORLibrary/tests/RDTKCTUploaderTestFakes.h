// Stand-ins for what an upload operation talks to: an in-memory event store offering the
// promise operations, a metrics controller handing out scripted metrics, and an application
// whose background tasks a test ends by hand. Each records what it was asked.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetrics.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetricsControllerProtocol.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORStorageProtocol.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "promises/zbl_promise.h"

namespace uploader_testing {

// Event data whose transport bytes are exactly the string it was built with; each call makes a new
// Data from the held copy.
class BytesObject : public RDTCOREventDataObject {
 public:
  explicit BytesObject(std::string bytes) : bytes_(std::move(bytes)) {}
  platform::Data transportBytes() const override { return platform::Data::fromString(bytes_); }

 private:
  std::string bytes_;
};

// Builds an event for the target, with the payload wrapped in a BytesObject and the given QoS
// tier. The default mapping ID "1206" is why the tests expect stored events under log source 1206
// in a decoded upload.
inline std::shared_ptr<RDTCOREvent> makeEvent(RDTCORTarget target, RDTCOREventQoS tier,
                                              std::string payload = "payload",
                                              std::string mappingID = "1206") {
  auto event = RDTCOREvent::initWithMappingID(std::move(mappingID), target);
  event->setDataObject(std::make_shared<BytesObject>(std::move(payload)));
  event->setQosTier(tier);
  return event;
}

// Events in a pool and in numbered batches, kept in memory. Every promise settles on the
// store's own queue; the completion forms the uploader never uses answer "nothing".
class InMemoryEventStore : public RDTCORStorageProtocol, public RDTCORStoragePromiseProtocol {
 public:
  // One call to remove a batch, as the store saw it. Defaulted equality lets tests compare the
  // whole list of removals against the expected one.
  struct Removal {
    std::int64_t batchID;
    bool deleteEvents;
    friend bool operator==(const Removal&, const Removal&) = default;
  };

  // Goes straight into the pool, with no promise and no entry in calls(), so a test's setup never
  // shows up among the operations the uploader asked for.
  void add(const std::shared_ptr<RDTCOREvent>& event) {
    std::lock_guard lock(mutex_);
    pool_.push_back(event);
  }
  // A batch left over from an earlier, interrupted upload.
  std::int64_t addLeftoverBatch(RDTCOREventSet events) {
    std::lock_guard lock(mutex_);
    // Shares the counter with the batches the selector makes. A first leftover batch gets 1, and
    // the next selected batch gets 2.
    const std::int64_t id = nextBatchID_++;
    batches_[id] = std::move(events);
    return id;
  }

  // Returns a copy taken under the lock, so a test can iterate it while the store's queue keeps
  // working.
  RDTCOREventSet pool() const {
    std::lock_guard lock(mutex_);
    return pool_;
  }
  // Goes through pool(), which takes the lock itself, so this method must not hold the mutex.
  std::set<RDTCOREventQoS> poolTiers() const {
    std::set<RDTCOREventQoS> tiers;
    for (const auto& event : pool()) tiers.insert(event->qosTier());
    return tiers;
  }
  std::size_t batchCount() const {
    std::lock_guard lock(mutex_);
    return batches_.size();
  }
  std::vector<Removal> removals() const {
    std::lock_guard lock(mutex_);
    return removals_;
  }
  // The promise operations asked for, by name, in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::shared_ptr<RDTCORStorageEventSelector> lastSelector() const {
    std::lock_guard lock(mutex_);
    return lastSelector_;
  }
  // Empty until batchWithEventSelector has run at least once.
  std::optional<platform::Date> lastBatchExpiration() const {
    std::lock_guard lock(mutex_);
    return lastBatchExpiration_;
  }

  // The promise operations.
  ZBLPromisePtr batchIDsForTarget(RDTCORTarget target) override {
    // The IDs come from the ordered map, so they are ascending. Each is wrapped as a platform
    // value in one array.
    return settle("batchIDsForTarget", [this, target]() -> ZBLObject {
      platform::Array ids;
      for (const auto& id : batchIDsLocked(target)) ids.push_back(platform::Value(id));
      return platform::Value(std::move(ids));
    });
  }
  // The removal is recorded even when no batch has that ID.
  ZBLPromisePtr removeBatchWithID(std::int64_t batchID, bool deleteEvents) override {
    return settle("removeBatchWithID", [this, batchID, deleteEvents]() -> ZBLObject {
      removeLocked(batchID, deleteEvents);
      return nullptr;
    });
  }
  ZBLPromisePtr removeBatchesWithIDs(const std::set<std::int64_t>& batchIDs,
                                     bool deleteEvents) override {
    // Each ID becomes its own Removal, in the set's ascending order.
    return settle("removeBatchesWithIDs", [this, batchIDs, deleteEvents]() -> ZBLObject {
      for (const auto id : batchIDs) removeLocked(id, deleteEvents);
      return ZBLObject::null();
    });
  }
  // A batch belongs to the target if its first event does. With deleteEvents false, its events go
  // back to the pool.
  ZBLPromisePtr removeAllBatchesForTarget(RDTCORTarget target, bool deleteEvents) override {
    return settle("removeAllBatchesForTarget", [this, target, deleteEvents]() -> ZBLObject {
      for (const auto id : batchIDsLocked(target)) removeLocked(id, deleteEvents);
      return ZBLObject::null();
    });
  }
  // Only the pool counts: events already taken into a batch do not make this true.
  ZBLPromisePtr hasEventsForTarget(RDTCORTarget target) override {
    return settle("hasEventsForTarget", [this, target]() -> ZBLObject {
      return std::any_of(pool_.begin(), pool_.end(),
                         [&](const auto& event) { return event->target() == target; });
    });
  }
  // Remembers the selector and expiry and splits the pool by matches(). If nothing matches, it
  // settles with an error and leaves the pool untouched. Otherwise the matches leave the pool in
  // their order and become a batch under the next ID, and the promise settles with that batch.
  ZBLPromisePtr batchWithEventSelector(const std::shared_ptr<RDTCORStorageEventSelector>& selector,
                                       platform::Date batchExpiration) override {
    return settle("batchWithEventSelector", [this, selector, batchExpiration]() -> ZBLObject {
      lastSelector_ = selector;
      lastBatchExpiration_ = batchExpiration;
      RDTCOREventSet selected;
      RDTCOREventSet rest;
      for (const auto& event : pool_) {
        (matches(*selector, *event) ? selected : rest).push_back(event);
      }
      if (selected.empty()) {
        return platform::makeError(
            "RDTCORFlatFileStorage", -1,
            {{platform::kLocalizedFailureReasonErrorKey, "There are no events for the selector."}});
      }
      pool_ = std::move(rest);
      const std::int64_t id = nextBatchID_++;
      batches_[id] = selected;
      return std::make_shared<RDTCORUploadBatch>(id, std::move(selected));
    });
  }
  // Settles at once on the calling thread, not on the store's queue, and is not recorded in
  // calls().
  ZBLPromisePtr fetchAndUpdateMetricsWithHandler(MetricsHandler) override {
    return ZBLPromise::resolvedWith(nullptr);
  }
  ZBLPromisePtr fetchStorageMetadata() override {
    // Reports a store with zero size.
    return ZBLPromise::resolvedWith(RDTCORStorageMetadata::metadataWithCurrentCacheSize(0, 0));
  }

  // The completion forms, needed only to register the store.
  void storeEvent(const std::shared_ptr<RDTCOREvent>& event, StoreCompletion onComplete) override {
    // The only completion form that changes state; the scheduling test's registered store is
    // filled this way.
    add(event);
    if (onComplete) onComplete(true, nullptr);
  }
  // Answers false whatever the pool holds; only the promise form looks at events.
  void hasEventsForTarget(RDTCORTarget, BoolCompletion onComplete) override {
    if (onComplete) onComplete(false);
  }
  void batchWithEventSelector(const std::shared_ptr<RDTCORStorageEventSelector>&, platform::Date,
                              BatchCompletion onComplete) override {
    if (onComplete) onComplete(std::nullopt, std::nullopt);
  }
  void removeBatchWithID(std::int64_t, bool, Completion onComplete) override {
    if (onComplete) onComplete();
  }
  void batchIDsForTarget(RDTCORTarget, BatchIDsCompletion onComplete) override {
    if (onComplete) onComplete(std::nullopt);
  }
  void checkForExpirations() override {}
  void storeLibraryData(const platform::Data&, const std::string&,
                        ErrorCompletion onComplete) override {
    if (onComplete) onComplete(nullptr);
  }
  void libraryDataForKey(const std::string&, FetchCompletion onFetchComplete,
                         ValueProducer) override {
    if (onFetchComplete) onFetchComplete(std::nullopt, nullptr);
  }
  void removeLibraryDataForKey(const std::string&, ErrorCompletion onComplete) override {
    if (onComplete) onComplete(nullptr);
  }
  void storageSizeWithCallback(SizeCallback onComplete) override {
    if (onComplete) onComplete(0);
  }
  std::shared_ptr<RDTCORStorageDelegate> delegate() const override { return nullptr; }
  void setDelegate(const std::shared_ptr<RDTCORStorageDelegate>&) override {}

 private:
  // Runs on the serial queue with the mutex held, recording the name before the work runs. A call
  // that ends in an error is still counted. Work passed here must use the Locked helpers, which do
  // not lock again. The promise settles with whatever the work returns, value or error.
  ZBLPromisePtr settle(std::string call, std::function<ZBLObject()> work) {
    return ZBLPromise::do_(queue_, [this, call = std::move(call), work = std::move(work)] {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      return work();
    });
  }
  // The target must match. Each optional filter applies only when it is present and non-empty; an
  // absent or empty set lets every event through. Example: tiers {4, 3} and an event of tier 5
  // gives false.
  static bool matches(const RDTCORStorageEventSelector& selector, const RDTCOREvent& event) {
    if (event.target() != selector.selectedTarget()) return false;
    const auto& tiers = selector.selectedQosTiers();
    if (tiers && !tiers->empty() && !tiers->count(event.qosTier())) return false;
    const auto& mappingIDs = selector.selectedMappingIDs();
    if (mappingIDs && !mappingIDs->empty() && !mappingIDs->count(event.mappingID())) return false;
    const auto& eventIDs = selector.selectedEventIDs();
    return !eventIDs || eventIDs->empty() || eventIDs->count(event.eventID());
  }
  std::vector<std::int64_t> batchIDsLocked(RDTCORTarget target) const {
    std::vector<std::int64_t> ids;
    for (const auto& [id, events] : batches_) {
      // Empty batches belong to no target. The caller holds the mutex.
      if (!events.empty() && events.front()->target() == target) ids.push_back(id);
    }
    return ids;
  }
  void removeLocked(std::int64_t batchID, bool deleteEvents) {
    // Recorded before the lookup, so an unknown ID still appears in removals().
    removals_.push_back({batchID, deleteEvents});
    const auto it = batches_.find(batchID);
    if (it == batches_.end()) return;
    // Returned events go to the end of the pool, behind any added since the batch was taken.
    if (!deleteEvents) pool_.insert(pool_.end(), it->second.begin(), it->second.end());
    batches_.erase(it);
  }

  // A serial queue, so promises settle in the order the operations were asked for.
  platform::QueuePtr queue_ = platform::Queue::serial("uploader_testing.InMemoryEventStore");
  mutable std::mutex mutex_;
  RDTCOREventSet pool_;
  std::map<std::int64_t, RDTCOREventSet> batches_;
  // Starting at 1 gives a case's first batch the ID 1 that the tests' expected removals name.
  std::int64_t nextBatchID_ = 1;
  std::vector<Removal> removals_;
  std::vector<std::string> calls_;
  std::shared_ptr<RDTCORStorageEventSelector> lastSelector_;
  std::optional<platform::Date> lastBatchExpiration_;
};

// Hands out the metrics it was given (or refuses when it has none) and records drops, offers
// and the metrics the service took.
class RecordingMetricsController : public RDTCORMetricsControllerProtocol {
 public:
  // One call of logEventsDroppedForReason, with the events exactly as passed.
  struct Drop {
    RDTCOREventDropReason reason;
    RDTCOREventSet events;
  };

  // With no metrics, every metricsForUpload call settles with a validation-failure error.
  explicit RecordingMetricsController(std::shared_ptr<RDTCORMetrics> metrics = nullptr)
      : metrics_(std::move(metrics)) {}

  // A window with one count, as a store that dropped an event would leave.
  static std::shared_ptr<RDTCORMetrics> sampleMetrics() {
    // Builds a new object on each call. Tests therefore compare by value (==), not by pointer. The
    // window holds one counter: 3 events of mapping "1206" dropped for StorageFull.
    return std::make_shared<RDTCORMetrics>(
        platform::Date::fromTimeIntervalSince1970(1'699'990'000),
        platform::Date::fromTimeIntervalSince1970(1'700'000'000),
        std::make_shared<RDTCORLogSourceMetrics>(RDTCORDroppedEventCounterByLogSource{
            {"1206", {{RDTCOREventDropReasonStorageFull, 3}}}}),
        1000, 20'000'000, "com.example.vilmo");
  }

  ZBLPromisePtr logEventsDroppedForReason(RDTCOREventDropReason reason,
                                          const RDTCOREventSet& events) override {
    std::lock_guard lock(mutex_);
    // Each call is kept in order, including calls with an empty event set.
    drops_.push_back({reason, events});
    return ZBLPromise::resolvedWith(nullptr);
  }
  // Delegates to metricsForUpload, so it counts toward handedOut() and resets nothing.
  ZBLPromisePtr getAndResetMetrics() override { return metricsForUpload(); }
  ZBLPromisePtr metricsForUpload() override {
    std::lock_guard lock(mutex_);
    // Counted before the check, so a refused request counts too.
    ++handedOut_;
    if (!metrics_) {
      return ZBLPromise::resolvedWith(
          platform::makeError(ZBLPromiseErrorDomain, ZBLPromiseErrorCodeValidationFailure));
    }
    return ZBLPromise::resolvedWith(metrics_);
  }
  ZBLPromisePtr metricsWereUploaded(const std::shared_ptr<RDTCORMetrics>& metrics) override {
    std::lock_guard lock(mutex_);
    // A null entry means the service took a batch that carried no metrics.
    uploaded_.push_back(metrics);
    return ZBLPromise::resolvedWith(nullptr);
  }
  ZBLPromisePtr offerMetrics(const std::shared_ptr<RDTCORMetrics>& metrics) override {
    std::lock_guard lock(mutex_);
    offers_.push_back(metrics);
    return ZBLPromise::resolvedWith(nullptr);
  }
  // Store notifications are ignored here; the controller's counts change only through
  // logEventsDroppedForReason.
  void storageDidRemoveExpiredEvents(RDTCORStorageProtocol&, const RDTCOREventSet&) override {}
  void storageDidDropEvent(RDTCORStorageProtocol&, const std::shared_ptr<RDTCOREvent>&) override {}

  std::vector<Drop> drops() const {
    std::lock_guard lock(mutex_);
    return drops_;
  }
  std::vector<std::shared_ptr<RDTCORMetrics>> offers() const {
    std::lock_guard lock(mutex_);
    return offers_;
  }
  // One entry per batch the service took, null where it went without metrics.
  std::vector<std::shared_ptr<RDTCORMetrics>> uploaded() const {
    std::lock_guard lock(mutex_);
    return uploaded_;
  }
  // How many times metrics were asked for, whether or not any were there to give.
  int handedOut() const {
    std::lock_guard lock(mutex_);
    return handedOut_;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<RDTCORMetrics> metrics_;
  std::vector<Drop> drops_;
  std::vector<std::shared_ptr<RDTCORMetrics>> offers_;
  std::vector<std::shared_ptr<RDTCORMetrics>> uploaded_;
  int handedOut_ = 0;
};

}  // namespace uploader_testing
