/*
 * Tests the metrics controller against MetricsRecordStorage, an in-memory store that holds one
 * archived metrics record and implements only the metrics calls of the storage protocol. The
 * controller is given the store at construction. Each drop report, delegate callback, offer or
 * reset becomes one fetchAndUpdateMetricsWithHandler call that runs on the store's serial queue.
 * Tests therefore settle the returned promise, or pump the main queue, before reading the record
 * back. A manual clock keeps now() fixed between the controller call and the expected record, so
 * start dates compare exactly.
 */
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetricsController.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORLogCapture.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORRegistrarTestFakes.h"
#include "platform/dispatch.h"
#include "platform/keyed_archive.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

using platform::Date;

// Keeps the metrics record as the store does: archived, read and rewritten on its own queue
// inside fetchAndUpdateMetricsWithHandler, written only when the handler's record differs.
class MetricsRecordStorage : public RDTCORStoragePromiseProtocol {
 public:
  // A serial queue runs updates one at a time and off the caller's thread, so a record read right
  // after a controller call may not yet show the update.
  MetricsRecordStorage() : queue_(platform::Queue::serial("test.MetricsRecordStorage")) {}

  void setRecord(const std::shared_ptr<RDTCORMetricsMetadata>& record) {
    std::lock_guard lock(mutex_);
    // The record is kept as archived bytes, so each read unarchives a new object and later changes
    // to the caller's object never reach the store; a null record clears it.
    archive_ = record ? platform::KeyedArchiver::archivedData(platform::SecureCodingPtr(record))
                      : std::nullopt;
  }
  std::shared_ptr<RDTCORMetricsMetadata> record() const {
    std::lock_guard lock(mutex_);
    return readLocked();
  }
  int updates() const {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  // Updates that wrote the record.
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  // The lock is taken only around the read and the write, not while the handler runs. Every call
  // counts as an update, but only a changed record counts as a write.
  ZBLPromisePtr fetchAndUpdateMetricsWithHandler(MetricsHandler handler) override {
    return ZBLPromise::async(
        queue_, [this, handler](ZBLPromise::Fulfill fulfill, ZBLPromise::Reject) {
          std::shared_ptr<RDTCORMetricsMetadata> fetched;
          {
            std::lock_guard lock(mutex_);
            fetched = readLocked();
          }
          // The missing-record test expects this error's domain in the controller's log line.
          const platform::ErrorPtr error =
              fetched ? nullptr : platform::makeError(platform::kCocoaErrorDomain, 260);
          const auto updated = handler(fetched, error);
          {
            std::lock_guard lock(mutex_);
            // A null result, or one equal to the fetched record, leaves the archive as it is. A
            // non-null result with nothing fetched is always written.
            if (updated && !(fetched && fetched->isEqualToMetricsMetadata(*updated))) {
              archive_ = platform::KeyedArchiver::archivedData(platform::SecureCodingPtr(updated));
              ++writes_;
            }
            ++updates_;
          }
          fulfill(nullptr);
        });
  }
  // The tests expect this cache size of 1234 in the metrics that getAndResetMetrics and
  // metricsForUpload return.
  ZBLPromisePtr fetchStorageMetadata() override {
    return ZBLPromise::resolvedWith(
        RDTCORStorageMetadata::metadataWithCurrentCacheSize(1234, kRDTCORFlatFileStorageSizeLimit));
  }

  ZBLPromisePtr batchIDsForTarget(RDTCORTarget) override { return unused(); }
  ZBLPromisePtr removeBatchWithID(std::int64_t, bool) override { return unused(); }
  ZBLPromisePtr removeBatchesWithIDs(const std::set<std::int64_t>&, bool) override {
    return unused();
  }
  ZBLPromisePtr removeAllBatchesForTarget(RDTCORTarget, bool) override { return unused(); }
  ZBLPromisePtr hasEventsForTarget(RDTCORTarget) override { return unused(); }
  ZBLPromisePtr batchWithEventSelector(const std::shared_ptr<RDTCORStorageEventSelector>&,
                                       platform::Date) override {
    return unused();
  }

 private:
  // The controller should never need event operations here. A call adds a non-fatal failure and
  // still resolves, so the case keeps running.
  static ZBLPromisePtr unused() {
    ADD_FAILURE() << "the metrics controller asked for an event operation";
    return ZBLPromise::resolvedWith(nullptr);
  }
  // The caller must hold mutex_. Only the metrics metadata class may be unarchived; with no
  // archive this returns null.
  std::shared_ptr<RDTCORMetricsMetadata> readLocked() const {
    if (!archive_) return nullptr;
    return platform::recordAs<RDTCORMetricsMetadata>(
        platform::KeyedUnarchiver::unarchivedObject({kRDTCORMetricsMetadataClassName}, *archive_));
  }

  platform::QueuePtr queue_;
  mutable std::mutex mutex_;
  std::optional<platform::Data> archive_;
  int updates_ = 0;
  int writes_ = 0;
};

// The mapping ID becomes the log-source key in the dropped-event counts.
std::shared_ptr<RDTCOREvent> event(const std::string& mappingID) {
  return RDTCOREvent::initWithMappingID(mappingID, RDTCORTargetCSH);
}

// The counts map a log source to reason→count pairs, so {"1206", {{2, 3}}} means three drops of
// source 1206 for reason 2.
std::shared_ptr<RDTCORMetricsMetadata> record(double startSeconds,
                                              RDTCORDroppedEventCounterByLogSource counts) {
  return RDTCORMetricsMetadata::metadataWithCollectionStartDate(
      Date::fromTimeIntervalSince1970(startSeconds),
      RDTCORLogSourceMetrics::initWithDroppedEventCounterByLogSource(std::move(counts)));
}

class RDTCORMetricsControllerTest : public ::testing::Test {
 protected:
  // The bundle identifier set here is the one the tests expect in the returned metrics.
  void SetUp() override {
    RDTCORMetricsLoad();
    home_.useBundle({{"CFBundleIdentifier", "com.example.counted"}});
  }

  // Pumps the main queue until the promise settles.
  static void settle(const ZBLPromisePtr& promise) {
    ASSERT_NE(promise, nullptr);
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !promise->isPending(); }));
  }

  // Reads the manual clock, so the value only changes when clock_.advance is called.
  static double now() { return Date::now().timeIntervalSince1970(); }

  testing_support::TemporaryHome home_;
  testing_support::ManualClockScope clock_;
  std::shared_ptr<MetricsRecordStorage> storage_ = std::make_shared<MetricsRecordStorage>();
  std::shared_ptr<RDTCORMetricsController> controller_ =
      std::make_shared<RDTCORMetricsController>(storage_);
};

// An empty event list is fulfilled with nil before any store call.
TEST_F(RDTCORMetricsControllerTest, EmptyDropSettlesAtOnceWithoutTouchingTheStore) {
  const auto promise = controller_->logEventsDroppedForReason(2, {});
  ASSERT_NE(promise, nullptr);
  EXPECT_TRUE(promise->isFulfilled());
  EXPECT_TRUE(promise->value().isNil());
  EXPECT_EQ(storage_->updates(), 0);
  EXPECT_EQ(storage_->record(), nullptr);
}

TEST_F(RDTCORMetricsControllerTest, DropsAreCountedIntoTheStoredWindow) {
  const double start = now();
  // The default-constructed event has no mapping ID and is not counted, so five events give 1206→3
  // and 1974→1.
  const auto first = controller_->logEventsDroppedForReason(
      RDTCOREventDropReasonStorageFull, {event("1206"), event("1974"), event("1206"),
                                         std::make_shared<RDTCOREvent>(), event("1206")});
  settle(first);
  EXPECT_TRUE(first->isFulfilled());
  ASSERT_NE(storage_->record(), nullptr);
  EXPECT_EQ(*storage_->record(), *record(start, {{"1206", {{2, 3}}}, {"1974", {{2, 1}}}}));

  // A later report keeps the window's start and adds to its counts.
  clock_.advance(300);
  settle(
      controller_->logEventsDroppedForReason(RDTCOREventDropReasonMessageTooOld, {event("1206")}));
  // Reason 1 is added next to reason 2 for 1206, and the window still starts at start, not start +
  // 300.
  EXPECT_EQ(*storage_->record(), *record(start, {{"1206", {{1, 1}, {2, 3}}}, {"1974", {{2, 1}}}}));
}

TEST_F(RDTCORMetricsControllerTest, StoreDelegateCallsCountExpiredAndRefusedEvents) {
  storage_->setRecord(record(now(), {}));
  transport_testing::FakeStorage store;
  controller_->storageDidRemoveExpiredEvents(store, {event("1206"), event("1974")});
  controller_->storageDidDropEvent(store, event("1206"));
  // Each callback is one store update, so waiting for two updates means both were counted. Expiry
  // counts under reason 1 and a refused event under reason 2, so 1206 gets {1,1} and {2,1}.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return storage_->updates() == 2; }));
  EXPECT_EQ(storage_->record()->logSourceMetrics()->droppedEventCounterByLogSource(),
            (RDTCORDroppedEventCounterByLogSource{{"1206", {{1, 1}, {2, 1}}}, {"1974", {{1, 1}}}}));
}

// The window starts an hour back and the clock moves 100 s. The metrics run from that start to
// now, and the stored window restarts empty at now.
TEST_F(RDTCORMetricsControllerTest, GetAndResetHandsOutTheWindowAndRestartsIt) {
  const double start = now() - 3600;
  storage_->setRecord(record(start, {{"1206", {{2, 3}}}}));
  clock_.advance(100);
  const auto promise = controller_->getAndResetMetrics();
  settle(promise);
  ASSERT_TRUE(promise->isFulfilled()) << promise->description();
  const auto metrics = promise->value().as<RDTCORMetrics>();
  ASSERT_NE(metrics, nullptr);
  EXPECT_EQ(*metrics, RDTCORMetrics(Date::fromTimeIntervalSince1970(start), Date::now(),
                                    RDTCORLogSourceMetrics::initWithDroppedEventCounterByLogSource(
                                        {{"1206", {{2, 3}}}}),
                                    1234, 20'000'000, "com.example.counted"));
  EXPECT_EQ(*storage_->record(), *record(now(), {}));
}

TEST_F(RDTCORMetricsControllerTest, GetAndResetWithoutRecordRejectsAndStartsAFreshWindow) {
  // Lowering the level to debug lets the controller's error line reach the capture.
  const transport_testing::LogCapture log(RDTCORLoggingLevelDebug);
  const auto promise = controller_->getAndResetMetrics();
  settle(promise);
  EXPECT_TRUE(log.contains("Error fetching metrics metadata: Error Domain=NSCocoaErrorDomain"));
  ASSERT_TRUE(promise->isRejected());
  EXPECT_EQ(promise->error()->domain(), ZBLPromiseErrorDomain);
  EXPECT_EQ(promise->error()->code(), ZBLPromiseErrorCodeValidationFailure);
  // Even after the rejection, a fresh empty window starting now has been written.
  ASSERT_NE(storage_->record(), nullptr);
  EXPECT_EQ(*storage_->record(), *record(now(), {}));
}

// An offered start at or before the stored one moves the start back and merges the counts, so
// (2,3) plus (2,1) gives (2,4). A later start leaves the record untouched. With no record, an
// offered start after now gives an empty window at now.
TEST_F(RDTCORMetricsControllerTest, OfferedMetricsWidenTheWindowOnlyBackwards) {
  const double current = now();
  const RDTCORDroppedEventCounterByLogSource stored = {{"1206", {{2, 3}}}};
  const RDTCORDroppedEventCounterByLogSource offered = {{"1206", {{2, 1}}}, {"1974", {{5, 2}}}};
  const RDTCORDroppedEventCounterByLogSource merged = {{"1206", {{2, 4}}}, {"1974", {{5, 2}}}};
  struct Case {
    const char* name;
    std::shared_ptr<RDTCORMetricsMetadata> before;
    double offeredStart;
    std::shared_ptr<RDTCORMetricsMetadata> after;
  };
  const std::vector<Case> cases = {
      {"older than the window", record(current - 60, stored), current - 600,
       record(current - 600, merged)},
      {"same start", record(current - 60, stored), current - 60, record(current - 60, merged)},
      {"newer than the window", record(current - 60, stored), current - 30,
       record(current - 60, stored)},
      {"no record, started before now", nullptr, current - 600, record(current - 600, offered)},
      {"no record, started now", nullptr, current, record(current, offered)},
      {"no record, started after now", nullptr, current + 60, record(current, {})},
  };
  for (const Case& c : cases) {
    storage_->setRecord(c.before);
    const auto metrics = std::make_shared<RDTCORMetrics>(
        Date::fromTimeIntervalSince1970(c.offeredStart), Date::now(),
        RDTCORLogSourceMetrics::initWithDroppedEventCounterByLogSource(offered), 10, 20, "id");
    const auto promise = controller_->offerMetrics(metrics);
    settle(promise);
    EXPECT_TRUE(promise->isFulfilled()) << c.name;
    ASSERT_NE(storage_->record(), nullptr) << c.name;
    EXPECT_EQ(*storage_->record(), *c.after) << c.name;
  }

  const int updates = storage_->updates();
  // A null offer is fulfilled without a store update.
  const auto none = controller_->offerMetrics(nullptr);
  EXPECT_TRUE(none->isFulfilled());
  EXPECT_EQ(storage_->updates(), updates);
}

TEST_F(RDTCORMetricsControllerTest, CountsSurviveTheUploadRoundTrip) {
  // What a failed upload does: take the counts out, drop more events, hand the counts back.
  const double start = now();
  // Timeline: two drops at start, take at +60, which restarts the window there, a drop at +120,
  // then the taken metrics are offered back. Their older start pulls the window back to start and
  // merges 1206→(2,2) with 1974→(1,1).
  settle(controller_->logEventsDroppedForReason(2, {event("1206"), event("1206")}));
  clock_.advance(60);
  const auto taken = controller_->getAndResetMetrics();
  settle(taken);
  ASSERT_TRUE(taken->isFulfilled());
  clock_.advance(60);
  settle(controller_->logEventsDroppedForReason(1, {event("1974")}));
  settle(controller_->offerMetrics(taken->value().as<RDTCORMetrics>()));
  EXPECT_EQ(*storage_->record(), *record(start, {{"1206", {{2, 2}}}, {"1974", {{1, 1}}}}));
}

// metricsForUpload only reads the window. metricsWereUploaded subtracts the sent counts and
// restarts the window at now only when the stored start equals the metrics' start, so during minus
// sent leaves left. With null metrics it only creates an empty window when none is stored.
TEST_F(RDTCORMetricsControllerTest, AnUploadLooksAtTheWindowAndOnlyTheServiceTakingItEmptiesIt) {
  const double start = now() - 3600;
  const RDTCORDroppedEventCounterByLogSource sent = {{"1206", {{2, 3}}}};
  // Dropped while the batch was on its way: counted after the metrics were taken.
  const RDTCORDroppedEventCounterByLogSource during = {{"1206", {{1, 1}, {2, 3}}},
                                                       {"1974", {{1, 1}}}};
  const RDTCORDroppedEventCounterByLogSource left = {{"1206", {{1, 1}}}, {"1974", {{1, 1}}}};
  struct Case {
    const char* name;
    std::shared_ptr<RDTCORMetricsMetadata> atAnswer;  // the stored window when it came
    bool withMetrics;
    std::shared_ptr<RDTCORMetricsMetadata> after;  // null: nothing written
  };
  // The clock moves 100 s before the loop, so a restarted window begins at now() + 100.
  const double taken = now() + 100;
  const std::vector<Case> cases = {
      {"the window they came from", record(start, during), true, record(taken, left)},
      {"another window since", record(start + 10, during), true, nullptr},
      {"no window since", nullptr, true, nullptr},
      {"a batch without metrics, no window", nullptr, false, record(taken, {})},
      {"a batch without metrics, a window", record(start, during), false, nullptr},
  };
  clock_.advance(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storage_->setRecord(record(start, sent));
    const int writes = storage_->writes();
    const auto promise = controller_->metricsForUpload();
    settle(promise);
    ASSERT_TRUE(promise->isFulfilled()) << promise->description();
    const auto metrics = promise->value().as<RDTCORMetrics>();
    ASSERT_NE(metrics, nullptr);
    EXPECT_EQ(*metrics,
              RDTCORMetrics(Date::fromTimeIntervalSince1970(start), Date::now(),
                            RDTCORLogSourceMetrics::initWithDroppedEventCounterByLogSource(sent),
                            1234, 20'000'000, "com.example.counted"));
    // Only looked at.
    EXPECT_EQ(storage_->writes(), writes);
    EXPECT_EQ(*storage_->record(), *record(start, sent));

    // Puts in the window stored when the upload's answer arrives, as if events had been dropped or
    // the window replaced meanwhile.
    storage_->setRecord(c.atAnswer);
    settle(controller_->metricsWereUploaded(c.withMetrics ? metrics : nullptr));
    if (c.after) {
      ASSERT_NE(storage_->record(), nullptr);
      EXPECT_EQ(*storage_->record(), *c.after);
    } else {
      EXPECT_EQ(storage_->writes(), writes);
    }
  }

  // No window to look at: refused, and nothing written either.
  storage_->setRecord(nullptr);
  const int writes = storage_->writes();
  // Unlike getAndResetMetrics, a missing window here is not replaced with a fresh one.
  const auto none = controller_->metricsForUpload();
  settle(none);
  EXPECT_TRUE(none->isRejected());
  EXPECT_EQ(storage_->writes(), writes);
  EXPECT_EQ(storage_->record(), nullptr);
}

}  // namespace
