/*
 * Records purchase fingerprints and subscription ids that have already been reported, so each
 * counts once, and keeps the main event of a complex event with the number of its children still
 * to process. A shared helper runs a bound EXISTS query and writes only keys it did not find.
 * After each new insert, purchase fingerprints are trimmed to the newest
 * kAPMDeduplicationKeepLimit rows; subscriptions are trimmed only through a separate call. Main
 * events are stored as proto blobs in main_event_params, keyed by event id, and decoded again on
 * read.
 */
#include "analytics/data/database/APMDatabasePurchases.h"

#include <utility>

#include "analytics/data/database/APMDatabaseConditionalProperties.h"

namespace {

constexpr const char* kColumnEventID = "event_id";
constexpr const char* kColumnChildrenToProcess = "children_to_process";
constexpr const char* kColumnMainEvent = "main_event";

// True when the key is new and now written; false when it was there already.
std::optional<bool> insertIfNotDuplicate(APMSqliteStore* store, const std::string& existsQuery,
                                         const char* tableName, const char* columnName,
                                         const std::string& key, platform::ErrorPtr* error) {
  const auto exists = store->numberForQuery(existsQuery, {key}, error);
  // A failed query or a result that is not an integer gives nullopt, so callers can tell an error
  // apart from a duplicate.
  if (!exists || !exists->asInt()) return std::nullopt;
  if (*exists->asInt() != 0) return false;
  if (!store->upsertRecord(platform::Dictionary{{columnName, key}}, tableName, error)) {
    return std::nullopt;
  }
  return true;
}

}  // namespace

std::optional<bool>
APMDatabasePurchases::insertIfNotDuplicatePurchaseFingerprint(const std::string& fingerprint,
                                                              platform::ErrorPtr* error) {
  // An empty key is answered like a duplicate: false, no error, and nothing is written.
  if (fingerprint.empty()) return false;
  const auto inserted = insertIfNotDuplicate(
      sqliteStore(),
      "SELECT EXISTS (SELECT 1 FROM purchase_transactions WHERE fingerprint = ? LIMIT 1)",
      kAPMPurchaseTransactionsTable, "fingerprint", fingerprint, error);
  // Duplicates and failures return here, so the table is trimmed only after a key was actually
  // added.
  if (!inserted || !*inserted) return inserted;
  // The newest rows come first, OFFSET skips the 1000 that are kept, and LIMIT -1 takes all the
  // rest; with 1003 rows, the three lowest rowids go. If the trim fails, nullopt is returned even
  // though the fingerprint is already written.
  if (!sqliteStore()->deleteRecordsFromTableWithName(
          kAPMPurchaseTransactionsTable,
          "rowid IN (SELECT rowid FROM purchase_transactions ORDER BY rowid DESC LIMIT -1 "
          "OFFSET ?)",
          {kAPMDeduplicationKeepLimit}, error)) {
    return std::nullopt;
  }
  return true;
}

std::optional<bool>
APMDatabasePurchases::insertIfNotDuplicateSubscriptionID(const std::string& subscriptionID,
                                                         platform::ErrorPtr* error) {
  if (subscriptionID.empty()) return false;
  return insertIfNotDuplicate(
      sqliteStore(),
      "SELECT EXISTS (SELECT 1 FROM subscriptions WHERE subscription_id = ? LIMIT 1)",
      kAPMSubscriptionsTable, "subscription_id", subscriptionID, error);
}

std::optional<std::int64_t>
APMDatabasePurchases::deleteSubscriptionsOverLimit(platform::ErrorPtr* error) {
  // Gives the number of rows removed, or 0 when 1000 or fewer exist.
  return sqliteStore()->deleteRecordsFromTableWithName(
      kAPMSubscriptionsTable,
      "rowid IN (SELECT rowid FROM subscriptions ORDER BY rowid DESC LIMIT -1 OFFSET ?)",
      {kAPMDeduplicationKeepLimit}, error);
}

std::optional<APMComplexEvent>
APMDatabasePurchases::mainEventAndChildCountPairWithEventID(std::int64_t eventID,
                                                            platform::ErrorPtr* error) {
  const auto records = sqliteStore()->recordsForQuery(
      "SELECT * FROM main_event_params WHERE event_id=? LIMIT 1", {eventID}, error);
  if (!records || records->empty()) return std::nullopt;
  const platform::Dictionary& record = records->front();
  const platform::Value* blob = record.find(kColumnMainEvent);
  std::shared_ptr<APMEvent> mainEvent =
      blob != nullptr ? APMEventFromProtoData(*blob, nullptr) : nullptr;
  // A missing or undecodable blob is an error, not an absent row.
  if (!mainEvent) {
    APMSetError(error, 3, "Main event blob is nil in database");
    return std::nullopt;
  }
  const platform::Value* children = record.find(kColumnChildrenToProcess);
  // A count that is missing or not an integer makes the stored pair unusable, so nothing is
  // returned.
  if (children == nullptr || !children->asInt()) {
    APMSetError(error, 3, "Complex event does not have children count in database");
    return std::nullopt;
  }
  return APMComplexEvent{std::move(mainEvent), *children->asInt()};
}

bool APMDatabasePurchases::updateComplexEventForAudienceEvaluationWithEventID(
    std::int64_t eventID, std::int64_t childEventCount,
    const std::shared_ptr<const APMEvent>& mainEvent, platform::ErrorPtr* error) {
  if (!mainEvent) {
    APMSetError(error, 1, "Received nil main event");
    return false;
  }
  auto blob = APMProtoDataFromEvent(*mainEvent);
  // An empty blob is refused here, because it would only fail later when read back.
  if (!blob || blob->length() == 0) {
    APMSetError(error, 1, "Cannot create the main event blob");
    return false;
  }
  const platform::Dictionary record{{kColumnMainEvent, std::move(*blob)},
                                    {kColumnEventID, eventID},
                                    {kColumnChildrenToProcess, childEventCount}};
  return sqliteStore()->upsertRecord(record, kAPMMainEventParamsTable, error);
}

bool APMDatabasePurchases::deleteComplexEventForAudienceEvaluationWithEventID(
    std::int64_t eventID, platform::ErrorPtr* error) {
  // True whenever the delete ran, even if no row had that event id.
  return sqliteStore()
      ->deleteRecordsFromTableWithName(kAPMMainEventParamsTable, "event_id=?", {eventID}, error)
      .has_value();
}
