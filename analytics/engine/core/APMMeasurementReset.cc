// Resetting the analytics state to a fresh install, and the store queries the upload step
// relies on.
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "analytics/audiences/purchases/APMInAppPurchaseTransactionReporter.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/messages/APMServices.h"

namespace {

using platform::Value;

}  // namespace

// Runs on a background thread and does the wipe synchronously on the worker queue. It returns true
// only when the wipe succeeded and the whole block ran. An identifier that is missing or empty is
// accepted only while analytics storage is denied.
bool APMMeasurement::resetAnalyticsDataWithAppInstanceID(
    const std::optional<std::string>& appInstanceID) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("resetAnalyticsData");
  // Both nullopt and "" count as no identifier. For example, "" with storage granted returns false
  // before anything is wiped.
  const bool hasIdentifier = appInstanceID && !appInstanceID->empty();
  if (!hasIdentifier) {
    // Only denied storage may leave the reset install without an identifier.
    if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
      log(1, 23167, "Cannot reset with an empty app instance ID");
      return false;
    }
    log(7, 23218, "Resetting with an empty app instance ID");
  }
  // Read on the calling thread before the worker block runs. The same value then feeds both
  // initTimestamp_ and the persisted load timestamp, so the two agree.
  const double loadTimestamp = APMAnalytics::loadTimestamp();
  bool reset = false;
  // The block captures locals by reference and writes reset. The result returned below therefore
  // depends on this dispatch finishing the block before it returns.
  scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:3644", [&] {
    // A failed wipe leaves the identifier, the timestamps and the flags untouched, and reset stays
    // false.
    if (!wipeoutAnalyticsDataAndResetComponents()) return;
    // With no identifier the stored ID is cleared with nullopt rather than set to an empty string.
    persistedConfig_->setAppInstanceID(hasIdentifier ? appInstanceID : std::nullopt);
    updatePersistedAppIDFromVIZAndRiRur();
    log(6, 23168, "Analytics data has been reset");
    // The deferred setting is written only when collection is not deactivated and no deferred
    // value reads back as set. The value is 0 for an enabled core and 1 for a disabled one.
    if (!isAnalyticsCollectionDeactivated_ && !APMAnalytics::deferredAnalyticsCollection()) {
      APMAnalytics::setDeferredAnalyticsCollection(Value(enabled_ ? 0 : 1));
    }
    initTimestamp_ = loadTimestamp;
    persistedConfig_->setLoadTimestampValue(Value(loadTimestamp));
    // Only an enabled core writes the ad-personalization property again and reports a new first
    // open after the wipe.
    if (enabled_) {
      setPersonalizedAdsUserPropertyOnWorkerQueue();
      reportFirstOpenOnWorkerQueue();
    }
    reset = true;
  });
  return reset;
}

// Checks the queued bundles first and the raw events second, answering true as soon as either
// table holds rows. A query that fails with an error answers false. A queue query that answers
// nothing without an error falls through to the raw events check.
bool APMMeasurement::hasDataToUpload() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("hasDataToUpload");
  const auto database = this->database();
  if (!database) return false;
  platform::ErrorPtr error;
  const auto queueEmpty = database->isQueuedBundleTableEmpty(&error);
  if (!queueEmpty && error) {
    log(1, 23117, "Failed to check if queue table is empty. Error",
        {APMErrorContext::value(error)});
    return false;
  }
  if (queueEmpty && !*queueEmpty) return true;
  const auto rawEventsEmpty = database->isRawEventsTableEmpty(&error);
  if (!rawEventsEmpty && error) {
    log(1, 23118, "Failed to check if raw events table is empty. Error",
        {APMErrorContext::value(error)});
    return false;
  }
  return rawEventsEmpty && !rawEventsEmpty->boolValue();
}

// The row IDs become a platform array before the database check. An empty rowIDs list still goes
// through a transaction with an empty array.
bool APMMeasurement::removeBundlesFromDatabaseWithIDs(const std::vector<std::int64_t>& rowIDs) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeBundlesFromDatabaseWithIDs");
  const auto database = this->database();
  platform::Array ids;
  ids.reserve(rowIDs.size());
  for (const std::int64_t rowID : rowIDs) ids.emplace_back(rowID);
  if (!database) {
    log(1, 23122, "Failed to delete bundles from database. Error", {platform::Value()});
    return false;
  }
  // While the file is busy the deletion waits, and uploads with it, so that the uploaded
  // bundles are not sent again meanwhile. Only a deletion run at once can fail here.
  auto deleted = std::make_shared<bool>(true);
  // The flag lives in a shared_ptr so that a write run later, after this method has returned,
  // still has a flag to set. The transaction result is handed back to writeWhenDatabaseFree
  // unchanged.
  writeWhenDatabaseFree(0, [database, ids = std::move(ids), deleted] {
    platform::ErrorPtr error;
    const APMTransactionResult result = database->attemptTransaction(
        [&] { return database->deleteBundlesWithRowIDs(ids, &error); });
    if (result == APMTransactionResult::Failed) {
      log(1, 23122, "Failed to delete bundles from database. Error",
          {APMErrorContext::value(error)});
      *deleted = false;
    }
    return result;
  });
  return *deleted;
}

// Filtering runs later on the worker queue and the answer arrives on the global queue. If the core
// is gone before the block runs, the callback is never called.
void APMMeasurement::filterPurchaseTransactions(
    std::vector<platform::PaymentTransactionPtr> transactions,
    PurchaseTransactionsCallback callback) {
  scheduleOnWorkerQueueBlockID("APMMeasurement:4063", [weak = weak_from_this(),
                                                       transactions = std::move(transactions),
                                                       callback = std::move(callback)] {
    const auto self = weak.lock();
    if (!self) return;
    APMScheduler::checkOnBackgroundThreadWithMethodName("filterPurchaseTransactions:callback:");
    const auto database = self->database();
    std::vector<platform::PaymentTransactionPtr> filtered;
    for (const auto& transaction : transactions) {
      // Null transactions and every state other than Purchased are dropped without a log line.
      if (!transaction ||
          transaction->transactionState() != platform::PaymentTransactionState::Purchased) {
        continue;
      }
      const Value productID(transaction->payment().productIdentifier);
      const auto fingerprint =
          APMInAppPurchaseTransactionReporter::transactionFingerprint(transaction);
      // A transaction without a usable fingerprint cannot be checked, so it is reported rather
      // than dropped.
      if (!fingerprint || fingerprint->empty()) {
        log(2, 23139,
            "Purchase has nil or empty fingerprint. Purchase will not be checked for "
            "duplicates. Product ID",
            {productID});
        filtered.push_back(transaction);
        continue;
      }
      platform::ErrorPtr error;
      // The optional<bool> reads as follows: true is a new fingerprint, false is a duplicate, and
      // nullopt is a failure or a missing database. Only false drops the purchase; a purchase with
      // nullopt is kept, silently when there is no database.
      const auto isNew =
          database ? database->insertIfNotDuplicatePurchaseFingerprint(*fingerprint, &error)
                   : std::nullopt;
      if (isNew == false) {
        log(4, 23141, "Purchase is a duplicate and will not be reported. Product ID", {productID});
        continue;
      }
      if (!isNew && error) {
        log(1, 23140,
            "Failed to save purchase fingerprint. Purchase will not be checked for "
            "duplicates. Product ID, error",
            {productID, APMErrorContext::value(error)});
      }
      filtered.push_back(transaction);
    }
    platform::Queue::global()->async(
        [callback, filtered = std::move(filtered)] { callback(filtered); });
  });
}

// Returns 0 when there is no database, the query fails, or there are no properties. Otherwise the
// timestamp of "_fot" wins, and after that the earliest lastSetTimestamp among non-null rows. For
// example, rows set at 300, 120 and 500 give 120.
double APMMeasurement::firstOpenTimestamp() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("firstOpenTimestamp");
  const auto database = this->database();
  if (!database) return 0;
  platform::ErrorPtr error;
  const auto attributes = database->userAttributesIncludingInternal(true, &error);
  if (!attributes && error) {
    log(1, 23123, "Unable to query current user properties. Error",
        {APMErrorContext::value(error)});
    return 0;
  }
  if (!attributes || attributes->empty()) {
    log(2, 23124, "Cannot extract first open timestamp. Empty user properties");
    return 0;
  }
  const auto firstOpen =
      std::find_if(attributes->begin(), attributes->end(),
                   [](const auto& attribute) { return attribute && attribute->name() == "_fot"; });
  if (firstOpen != attributes->end()) return (*firstOpen)->lastSetTimestamp();
  // Without the first-open property, the oldest write is the nearest thing to an install time.
  double earliest = 0;
  bool found = false;
  for (const auto& attribute : *attributes) {
    if (!attribute) continue;
    // The found flag lets the first row seed the minimum. Starting from 0 alone would keep every
    // positive timestamp from ever replacing it.
    if (!found || attribute->lastSetTimestamp() < earliest)
      earliest = attribute->lastSetTimestamp();
    found = true;
  }
  return earliest;
}
