/*
 * Tests the purchases store on a fresh database file in a temporary home. Purchase fingerprints
 * and subscription IDs each report new only once, and empty ones are refused. Fingerprints are
 * trimmed to the newest thousand as they are inserted, while subscriptions are trimmed only by an
 * explicit call. Complex events keyed by event ID are replaced, read back byte for byte and
 * deleted, and are refused when null or damaged. Each test gets its own fixture, so SetUp
 * initializes the database before any call.
 */
#include "analytics/data/database/APMDatabasePurchases.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "analytics/messages/tests/recording_monitor.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace {

using platform::Data;
using platform::Dictionary;
using platform::ErrorPtr;
using platform::Value;

// The fixture holds this empty final subclass by value; it adds nothing to the store.
class PurchasesDatabase final : public APMDatabasePurchases {};

class APMDatabasePurchasesTest : public testing_support::TemporaryHomeTest {
 protected:
  // Initialization must succeed before any table is touched, and ASSERT stops the test otherwise.
  void SetUp() override {
    ASSERT_TRUE(database_.initializeDatabaseResourcesWithContext(
        "Init", (home_.path() / "purchases.sql").string(), nullptr));
  }
  // Row count of the named table, read straight from the SQLite store.
  std::int64_t rows(const char* table) {
    return *database_.sqliteStore()->rowCountForTableWithName(table, nullptr);
  }

  // Declared before database_, so it is constructed first and destroyed last, outliving the
  // database.
  analytics_test::ScopedMonitor monitor_;
  PurchasesDatabase database_;
};

TEST_F(APMDatabasePurchasesTest, AFingerprintIsNewOnceAndTheNewestThousandAreKept) {
  ErrorPtr error;
  // The first insert reports new (true), and the repeat reports a duplicate (false) and adds no
  // row.
  EXPECT_EQ(database_.insertIfNotDuplicatePurchaseFingerprint("fp-0", &error), true);
  EXPECT_EQ(database_.insertIfNotDuplicatePurchaseFingerprint("fp-0", &error), false);
  EXPECT_EQ(rows(kAPMPurchaseTransactionsTable), 1);
  // An empty fingerprint is refused as false and writes nothing, so the count stays 1.
  EXPECT_EQ(database_.insertIfNotDuplicatePurchaseFingerprint("", &error), false);
  EXPECT_EQ(rows(kAPMPurchaseTransactionsTable), 1);

  // The thousand inserts run in one transaction, and any insert that does not report new aborts
  // it.
  ASSERT_TRUE(database_.performTransaction([&] {
    for (int i = 1; i <= 1000; ++i) {
      if (database_.insertIfNotDuplicatePurchaseFingerprint("fp-" + std::to_string(i), nullptr) !=
          true)
        return false;
    }
    return true;
  }));
  // fp-0 plus fp-1..fp-1000 make 1001 inserts, yet 1000 rows remain, so insertion itself trims to
  // the newest thousand.
  EXPECT_EQ(rows(kAPMPurchaseTransactionsTable), 1000);
  // The oldest was trimmed away and counts as new again; the newest is still known.
  EXPECT_EQ(database_.insertIfNotDuplicatePurchaseFingerprint("fp-1000", &error), false);
  EXPECT_EQ(database_.insertIfNotDuplicatePurchaseFingerprint("fp-0", &error), true);
  // No call above set an error, including the duplicates and the refused empty fingerprint.
  EXPECT_FALSE(error);
}

TEST_F(APMDatabasePurchasesTest, SubscriptionIDsAreTrimmedOnlyOnRequest) {
  // An empty ID is refused and leaves no row.
  EXPECT_EQ(database_.insertIfNotDuplicateSubscriptionID("", nullptr), false);
  EXPECT_EQ(rows(kAPMSubscriptionsTable), 0);
  ASSERT_TRUE(database_.performTransaction([&] {
    for (int i = 0; i < 1003; ++i) {
      if (database_.insertIfNotDuplicateSubscriptionID("sub-" + std::to_string(i), nullptr) != true)
        return false;
    }
    return true;
  }));
  // A duplicate inside the kept range reports false.
  EXPECT_EQ(database_.insertIfNotDuplicateSubscriptionID("sub-7", nullptr), false);
  // 1003 rows remain: unlike fingerprints, subscription inserts do not trim.
  EXPECT_EQ(rows(kAPMSubscriptionsTable), 1003);
  // Returns how many rows went: 1003 - 1000 = 3, the oldest ones.
  EXPECT_EQ(database_.deleteSubscriptionsOverLimit(nullptr), 3);
  EXPECT_EQ(rows(kAPMSubscriptionsTable), 1000);
  // sub-0 was among the three trimmed, so it is new again, while sub-1002, the newest, is still
  // known.
  EXPECT_EQ(database_.insertIfNotDuplicateSubscriptionID("sub-0", nullptr), true);
  EXPECT_EQ(database_.insertIfNotDuplicateSubscriptionID("sub-1002", nullptr), false);
}

TEST_F(APMDatabasePurchasesTest, ComplexEventRoundTripsAndIsReplacedAndDeleted) {
  ErrorPtr error;
  // An unknown event ID gives an empty answer, not an error.
  EXPECT_EQ(database_.mainEventAndChildCountPairWithEventID(42, &error), std::nullopt);
  EXPECT_FALSE(error);

  const auto event =
      APMEvent::initWithOrigin("app", true, "purchase", 100, 90, Dictionary{{"value", 3.5}});
  ASSERT_TRUE(event);
  ASSERT_TRUE(database_.updateComplexEventForAudienceEvaluationWithEventID(42, 3, event, &error));
  // Writing the same event ID again replaces the row, leaving one row with the second child count,
  // 2.
  ASSERT_TRUE(database_.updateComplexEventForAudienceEvaluationWithEventID(42, 2, event, &error));
  EXPECT_EQ(rows(kAPMMainEventParamsTable), 1);

  const auto pair = database_.mainEventAndChildCountPairWithEventID(42, &error);
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->childrenToProcess, 2);
  EXPECT_EQ(pair->mainEvent->name(), "purchase");
  // The stored event decodes to the same wire bytes as the original.
  EXPECT_EQ(*pair->mainEvent->protoEvent()->protoBuffer(), *event->protoEvent()->protoBuffer());

  ASSERT_TRUE(database_.deleteComplexEventForAudienceEvaluationWithEventID(42, &error));
  EXPECT_EQ(database_.mainEventAndChildCountPairWithEventID(42, &error), std::nullopt);
  EXPECT_FALSE(error);

  // A null main event is refused with code 1 before anything is written.
  EXPECT_FALSE(database_.updateComplexEventForAudienceEvaluationWithEventID(1, 1, nullptr, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 1);
  EXPECT_EQ(error->localizedDescription(), "Received nil main event");
}

TEST_F(APMDatabasePurchasesTest, DamagedComplexEventRowsAreRefused) {
  // The row is written around the store's API with a blob the decoder refuses, so only the read
  // path is tested.
  ASSERT_TRUE(database_.sqliteStore()->upsertRecord(
      Dictionary{{"event_id", std::int64_t{7}},
                 {"children_to_process", std::int64_t{1}},
                 {"main_event", Data::fromString("\xff\xff\xff")}},
      kAPMMainEventParamsTable, nullptr));
  ErrorPtr error;
  // Reading it gives no pair and an error with code 3, not a partial result.
  EXPECT_EQ(database_.mainEventAndChildCountPairWithEventID(7, &error), std::nullopt);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), 3);
  EXPECT_EQ(error->localizedDescription(), "Main event blob is nil in database");
}

}  // namespace
