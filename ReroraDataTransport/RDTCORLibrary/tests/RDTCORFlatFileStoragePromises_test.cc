// The store's promise operations, on stores of their own over a temporary folder.
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorage.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetrics.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORTestSupport.h"
#include "promises/zbl_promise.h"
#include "tests/support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using platform::Data;
using platform::Date;
using transport_testing::BytesObject;

// Holds both results of a settled promise, so a case can check the value, the error or both.
struct Outcome {
  ZBLObject value;
  platform::ErrorPtr error;
};

// Blocks until the promise settles; a rejection fills error and leaves value empty.
Outcome await(const ZBLPromisePtr& promise) {
  Outcome outcome;
  outcome.value = ZBLPromiseAwait(promise, &outcome.error);
  return outcome;
}

class RDTCORFlatFileStoragePromisesTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    RDTCOREvent::load();
    RDTCORMetricsLoad();
  }

  // The sync with an empty block returns only after the store's queued write has run, so the event
  // is on disk when this returns.
  void storeEvent(RDTCORTarget target = 1000) {
    auto event = RDTCOREvent::initWithMappingID("1249", target);
    event->setDataObject(std::make_shared<BytesObject>());
    storage_->storeEvent(event, nullptr);
    storage_->storageQueue()->sync([] {});
  }

  // Gives an empty set when the value is not an array, e.g. the nil a target without batches
  // resolves to.
  std::set<std::int64_t> batchIDsOf(const ZBLObject& value) {
    std::set<std::int64_t> ids;
    if (const platform::Value* array = value.asValue(); array && array->asArray()) {
      for (const platform::Value& id : *array->asArray()) ids.insert(id.integerValue());
    }
    return ids;
  }

  // The metrics record lives in the library-data folder under the store's root.
  fs::path metricsPath() const {
    return root_ / "RDTCORFlatFileStorage" / "rdt_library_data" / "metrics_metadata";
  }

  fs::path root_ = home_.path() / "root";
  std::shared_ptr<RDTCORFlatFileStorage> storage_ =
      std::make_shared<RDTCORFlatFileStorage>(root_, nullptr);
};

TEST_F(RDTCORFlatFileStoragePromisesTest, BatchesAreMadeListedAndRemovedThroughPromises) {
  // On an empty store, batching rejects with domain "RDTCORFlatFileStorage", code -1 and a fixed
  // reason.
  const Outcome none = await(
      storage_->batchWithEventSelector(RDTCORStorageEventSelector::eventSelectorForTarget(1000),
                                       Date::now().addingTimeInterval(600)));
  ASSERT_TRUE(none.error);
  EXPECT_EQ(none.error->domain(), "RDTCORFlatFileStorage");
  EXPECT_EQ(none.error->code(), -1);
  EXPECT_EQ(none.error->localizedFailureReason(), "There are no events for the selector.");

  // With nothing to remove, the promise resolves with a null placeholder and no error, and the
  // target's batch IDs resolve to nil.
  const Outcome nothingToRemove = await(storage_->removeAllBatchesForTarget(1000, false));
  EXPECT_EQ(nothingToRemove.error, nullptr);
  EXPECT_TRUE(nothingToRemove.value.isNullPlaceholder());
  EXPECT_TRUE(await(storage_->batchIDsForTarget(1000)).value.isNil());

  const Outcome noEvents = await(storage_->hasEventsForTarget(1000));
  ASSERT_TRUE(noEvents.value.asValue());
  EXPECT_EQ(noEvents.value.asValue()->asBool(), false);

  storeEvent();
  storeEvent();
  storeEvent(1001);
  EXPECT_EQ(await(storage_->hasEventsForTarget(1000)).value.asValue()->asBool(), true);
  std::set<std::int64_t> made;
  // One batch per target: target 1000 has two loose events, target 1001 has one.
  for (RDTCORTarget target : {1000, 1001}) {
    const Outcome batch = await(
        storage_->batchWithEventSelector(RDTCORStorageEventSelector::eventSelectorForTarget(target),
                                         Date::now().addingTimeInterval(600)));
    ASSERT_EQ(batch.error, nullptr);
    const auto uploadBatch = batch.value.as<RDTCORUploadBatch>();
    ASSERT_TRUE(uploadBatch);
    EXPECT_EQ(uploadBatch->events().size(), target == 1000 ? 2u : 1u);
    made.insert(uploadBatch->batchID());
  }
  // The empty selection above made no batch: its ID went to the first one.
  EXPECT_EQ(made, (std::set<std::int64_t>{0, 1}));
  EXPECT_EQ(batchIDsOf(await(storage_->batchIDsForTarget(1000)).value), std::set<std::int64_t>{0});
  // Batching took every loose event of target 1000, so none are left.
  EXPECT_EQ(await(storage_->hasEventsForTarget(1000)).value.asValue()->asBool(), false);

  // Back into the pool for target 1000; the other target's batch stays.
  const Outcome removed = await(storage_->removeAllBatchesForTarget(1000, false));
  EXPECT_EQ(removed.error, nullptr);
  EXPECT_TRUE(removed.value.isNullPlaceholder());
  EXPECT_EQ(await(storage_->hasEventsForTarget(1000)).value.asValue()->asBool(), true);
  EXPECT_EQ(batchIDsOf(await(storage_->batchIDsForTarget(1001)).value), std::set<std::int64_t>{1});

  // With true, batch 1 is deleted; ID 99 matches no batch and still causes no error.
  const Outcome deleted = await(storage_->removeBatchesWithIDs({1, 99}, true));
  EXPECT_EQ(deleted.error, nullptr);
  EXPECT_TRUE(deleted.value.isNullPlaceholder());
  EXPECT_EQ(await(storage_->hasEventsForTarget(1001)).value.asValue()->asBool(), false);
  EXPECT_TRUE(await(storage_->batchIDsForTarget(1001)).value.isNil());

  // Deleting an unknown batch ID resolves without error.
  const Outcome one = await(storage_->removeBatchWithID(5, true));
  EXPECT_EQ(one.error, nullptr);
}

TEST_F(RDTCORFlatFileStoragePromisesTest, MetricsAreReadUpdatedAndWrittenOnlyWhenChanged) {
  const auto start = Date::fromTimeIntervalSince1970(1'700'000'000);
  const auto record = RDTCORMetricsMetadata::metadataWithCollectionStartDate(
      start, RDTCORLogSourceMetrics::initWithDroppedEventCounterByLogSource({{"1249", {{2, 3}}}}));

  bool sawNothing = false;
  // With no record on disk, the handler gets a null record together with the read error, and the
  // record it returns is written.
  const Outcome first = await(storage_->fetchAndUpdateMetricsWithHandler(
      [&](const std::shared_ptr<RDTCORMetricsMetadata>& fetched, const platform::ErrorPtr& error) {
        sawNothing = fetched == nullptr && error != nullptr;
        return record;
      }));
  EXPECT_EQ(first.error, nullptr);
  EXPECT_TRUE(sawNothing) << "a missing record comes with its read error";
  ASSERT_TRUE(fs::is_regular_file(metricsPath()));
  // Counted toward the cap like any file the store writes.
  EXPECT_EQ(
      await(storage_->fetchStorageMetadata()).value.as<RDTCORStorageMetadata>()->currentCacheSize(),
      fs::file_size(metricsPath()));

  // An equal record is not written again: the file keeps its old time.
  const struct timeval old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  // The file's time is set back to 1,000,000,000 seconds; if it is unchanged afterwards, the equal
  // record was not rewritten.
  ASSERT_EQ(::utimes(metricsPath().c_str(), old), 0);
  std::shared_ptr<RDTCORMetricsMetadata> seen;
  EXPECT_EQ(await(storage_->fetchAndUpdateMetricsWithHandler(
                      [&](const std::shared_ptr<RDTCORMetricsMetadata>& fetched,
                          const platform::ErrorPtr&) {
                        seen = fetched;
                        return fetched;
                      }))
                .error,
            nullptr);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->isEqualToMetricsMetadata(*record));
  struct stat info {};
  ASSERT_EQ(::stat(metricsPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mtime, 1'000'000'000);

  // A changed record replaces the old one.
  const auto later = RDTCORMetricsMetadata::metadataWithCollectionStartDate(
      start.addingTimeInterval(60), RDTCORLogSourceMetrics::metrics());
  // A record that differs replaces the stored one, and the next call reads it back.
  await(
      storage_->fetchAndUpdateMetricsWithHandler([&](const std::shared_ptr<RDTCORMetricsMetadata>&,
                                                     const platform::ErrorPtr&) { return later; }));
  await(storage_->fetchAndUpdateMetricsWithHandler(
      [&](const std::shared_ptr<RDTCORMetricsMetadata>& fetched, const platform::ErrorPtr&) {
        seen = fetched;
        return nullptr;
      }));
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->isEqualToMetricsMetadata(*later));
}

TEST_F(RDTCORFlatFileStoragePromisesTest, AnUnreadableRecordIsNoFailureButAnUnwritableOneIs) {
  fs::create_directories(metricsPath().parent_path());
  // A file that does not decode is passed on as a read error, yet the promise still resolves
  // without error.
  std::ofstream(metricsPath()) << "not an archive";
  platform::ErrorPtr readError;
  const Outcome unreadable = await(storage_->fetchAndUpdateMetricsWithHandler(
      [&](const std::shared_ptr<RDTCORMetricsMetadata>& fetched, const platform::ErrorPtr& error) {
        EXPECT_EQ(fetched, nullptr);
        readError = error;
        return nullptr;
      }));
  EXPECT_EQ(unreadable.error, nullptr);
  EXPECT_NE(readError, nullptr);

  fs::remove(metricsPath());
  // A folder standing where the record file goes makes the write fail, and that rejects the
  // promise.
  fs::create_directories(metricsPath() / "in the way");
  const Outcome unwritable = await(storage_->fetchAndUpdateMetricsWithHandler(
      [](const std::shared_ptr<RDTCORMetricsMetadata>&, const platform::ErrorPtr&) {
        return RDTCORMetricsMetadata::metadataWithCollectionStartDate(Date::now(), nullptr);
      }));
  EXPECT_NE(unwritable.error, nullptr);
}

TEST_F(RDTCORFlatFileStoragePromisesTest, StorageMetadataReportsTheRootsSizeAndTheCap) {
  storeEvent();
  const Outcome outcome = await(storage_->fetchStorageMetadata());
  const auto metadata = outcome.value.as<RDTCORStorageMetadata>();
  ASSERT_TRUE(metadata);
  std::uint64_t onDisk = 0;
  // The reported size must equal the sum of every regular file under the root; the cap is
  // 20,000,000 bytes.
  for (const auto& entry : fs::recursive_directory_iterator(root_)) {
    if (entry.is_regular_file()) onDisk += entry.file_size();
  }
  EXPECT_EQ(metadata->currentCacheSize(), onDisk);
  EXPECT_EQ(metadata->maxCacheSize(), 20'000'000u);
  // The generic rejection error carries the given reason as its failure reason.
  EXPECT_EQ(
      RDTCORFlatFileStorage::genericRejectedPromiseErrorWithReason("why")->localizedFailureReason(),
      "why");
}

}  // namespace
