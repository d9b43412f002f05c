/*
 * Checks how APMInAppPurchaseTransactionReporter turns payment-queue transactions into "auto"
 * events by matching each one against a DER receipt written under a temporary home and against
 * products from a scripted store. The fixture first loads six products into the process's shared
 * product cache and waits for the answer, so each report finds its price, currency and title
 * cached. Each case then writes a receipt, points the receipt URL at it and reports one
 * transaction. It then compares the single recorded event and the monitor codes logged after a
 * mark taken beforehand. Amounts are compared in millionths of the currency unit. Further tests
 * cover unreadable receipts, transaction fingerprints, the payment-queue entry that fetches only
 * missing products, a failed product request, and the parsing of receipt dates.
 */
#include "analytics/audiences/purchases/APMInAppPurchaseTransactionReporter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analytics/audiences/purchases/APMInAppPurchaseProductCache.h"
#include "analytics/data/tests/recording_internal_events.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/data.h"
#include "platform/date.h"
#include "platform/store_kit.h"
#include "platform/value.h"
#include "tests/support/der_builder.h"
#include "tests/support/main_queue.h"
#include "tests/support/scripted_store.h"
#include "tests/support/temp_home.h"

namespace purchase_reporter_test {

using platform::Date;
using platform::Dictionary;
using platform::PaymentTransaction;
using platform::PaymentTransactionPtr;
using platform::PaymentTransactionState;
using platform::Value;
using testing_support::der::InAppRecord;

// kPurchased and kPurchasedText name the same instant, once as seconds since 1970 and once as
// receipt text, as the date-parsing test confirms. kEarlierText is one month before it.
constexpr double kPurchased = 1'700'000'000;
constexpr const char* kPurchasedText = "2023-11-14T22:13:20Z";
constexpr const char* kEarlierText = "2023-10-14T22:13:20Z";

using Parameters = std::map<std::string, Value>;

// Copies a Dictionary into an ordered map, so a whole parameter set can be compared in one
// EXPECT_EQ whatever its key order.
Parameters asMap(const Dictionary& dictionary) {
  Parameters map;
  for (const std::string& key : dictionary.keys()) map.emplace(key, dictionary[key]);
  return map;
}

Value n(std::int64_t value) { return Value(value); }

// The form of the _did parameter the cases expect: apm_64LSBMD5 over the joined identifiers. For
// example, digest("1000coins") is for transaction 1000 of product coins.
std::int64_t digest(const std::string& text) {
  return apm_64LSBMD5(platform::Data::fromString(text));
}

// A transaction as the payment queue hands it on; an original identifier makes an original
// transaction to point at.
PaymentTransactionPtr
transaction(const std::string& productID, std::optional<std::string> id,
            std::optional<std::string> originalID = std::nullopt, std::int64_t quantity = 1,
            PaymentTransactionState state = PaymentTransactionState::Purchased,
            double date = kPurchased) {
  // Only the reported transaction takes the given state, quantity and date. The original it points
  // at is always Purchased with quantity 1, and a nullopt id leaves the transaction without an
  // identifier.
  PaymentTransaction::Description description;
  description.state = state;
  description.payment = {productID, quantity};
  description.transactionIdentifier = std::move(id);
  if (originalID) {
    PaymentTransaction::Description original;
    original.state = PaymentTransactionState::Purchased;
    original.payment = {productID, 1};
    original.transactionIdentifier = originalID;
    description.originalTransaction = std::make_shared<PaymentTransaction>(original);
  }
  description.transactionDate = Date::fromTimeIntervalSince1970(date);
  return std::make_shared<PaymentTransaction>(description);
}

platform::ProductPtr subscription(const std::string& id, const std::string& price,
                                  std::optional<platform::ProductDiscount> introductory) {
  // A USD product titled "Plan". Its optional introductory discount carries the offer price and
  // payment mode used by the discounted cases.
  platform::Product::Description description;
  description.productIdentifier = id;
  description.price = platform::StoreDecimal::fromString(price);
  description.currencyCode = "USD";
  description.localizedTitle = "Plan";
  description.introductoryPrice = std::move(introductory);
  return std::make_shared<platform::Product>(description);
}

InAppRecord record(const std::string& productID, const std::string& id,
                   const std::string& originalID, std::int64_t type,
                   const std::string& date = kPurchasedText) {
  // The cases pair purchase type 1 with consumables, 0 with a non-consumable, 2 with a
  // non-renewing subscription and 3 with renewing subscriptions. The date defaults to the
  // kPurchased instant.
  InAppRecord r;
  r.productID = productID;
  r.transactionID = id;
  r.originalTransactionID = originalID;
  r.purchaseType = type;
  r.purchaseDate = date;
  return r;
}

InAppRecord withFlags(InAppRecord r, std::optional<std::uint64_t> webOrder, bool freeTrial,
                      bool introductory = false) {
  // A flag is set only when it is true, so false leaves the record's default. The web order line
  // id becomes part of the subscription digests.
  r.webOrderLineItemID = webOrder;
  if (freeTrial) r.freeTrial = 1;
  if (introductory) r.introductoryOffer = 1;
  return r;
}

class APMInAppPurchaseTransactionReporterTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    // "nocurrency" has no currency code, and "weekly" offers its introductory period free at price
    // 0. The wait is capped at ten seconds, and if it fails the test stops before any case runs.
    store_.store().enqueueResponse(
        {testing_support::makeProduct("coins", "0.99", "USD", "Coins"),
         testing_support::makeProduct("pro", "4.99", "USD", "Pro"),
         testing_support::makeProduct("pass", "19.99", "USD", "Pass"),
         testing_support::makeProduct("nocurrency", "1.00", std::nullopt, "Nothing"),
         subscription("monthly", "9.99",
                      platform::ProductDiscount{platform::StoreDecimal::fromString("1.99"),
                                                platform::ProductDiscountPaymentMode::PayAsYouGo}),
         subscription("weekly", "2.99",
                      platform::ProductDiscount{platform::StoreDecimal::fromString("0"),
                                                platform::ProductDiscountPaymentMode::FreeTrial})});
    std::promise<void> answered;
    APMInAppPurchaseProductCache::sharedInstance()->requestProductsWithProductIdentifiers(
        {"coins", "pro", "pass", "nocurrency", "monthly", "weekly"}, platform::Queue::global(),
        [&](APMProductsByIdentifier, std::set<std::string>, platform::ErrorPtr) {
          answered.set_value();
        });
    ASSERT_EQ(answered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // Clears the receipt URL so that one test's receipt file is not read by the next.
  void TearDown() override { platform::setAppStoreReceiptURL(std::nullopt); }

  void useReceipt(const std::vector<InAppRecord>& records,
                  const std::string& fileName = "receipt") {
    // The bytes are written in binary before the URL is set. The file name counts: the case that
    // writes "sandboxReceipt" expects an extra sandbox parameter.
    const auto path = home_.path() / fileName;
    const auto bytes = testing_support::der::receipt(records);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    platform::setAppStoreReceiptURL(path.string());
  }

  testing_support::ScriptedStoreScope store_;
  analytics_test::ScopedMonitor monitor_;
  analytics_test::ScopedInternalEvents events_;
  std::shared_ptr<APMInAppPurchaseTransactionReporter> reporter_ =
      std::make_shared<APMInAppPurchaseTransactionReporter>();
};

TEST_F(APMInAppPurchaseTransactionReporterTest, EachKindOfTransactionGivesItsEvent) {
  struct Case {
    const char* what;
    std::vector<InAppRecord> receipt;
    PaymentTransactionPtr transaction;
    std::optional<std::string> name;  // none: no event
    Parameters parameters;
    // A monitor code that must appear among the lines logged while the case runs; other codes may
    // appear too.
    std::optional<std::int64_t> code;
    std::string receiptFile = "receipt";
  };
  // coins at 0.99 USD with quantity 1, so price and value are both 990'000 millionths.
  const Parameters coins = {{"product_id", Value("coins")}, {"price", n(990'000)},
                            {"value", n(990'000)},          {"quantity", n(1)},
                            {"currency", Value("USD")},     {"product_name", Value("Coins")}};
  // Copies base and overwrites or adds the keys from more, so a case states only what differs from
  // the shared set.
  const auto plus = [](Parameters base, const Parameters& more) {
    for (const auto& [key, value] : more) base[key] = value;
    return base;
  };
  const Parameters monthly = {{"product_id", Value("monthly")}, {"price", n(9'990'000)},
                              {"value", n(9'990'000)},          {"quantity", n(1)},
                              {"currency", Value("USD")},       {"product_name", Value("Plan")}};
  // Worked traces: quantity 3 leaves price at 990'000 and makes value 2'970'000. A subscription's
  // _did joins the original transaction id, the web order line id and the product, as in "2000" +
  // "12" + "monthly". An introductory price of 1.99 bought twice gives price 1'990'000 and value
  // 3'980'000, with the list price kept as original_price. A transaction whose original id is set,
  // as in the restore and repurchase cases, gives "_iapx".
  const std::vector<Case> cases = {
      {"a consumable bought once",
       {record("coins", "1000", "1000", 1)},
       transaction("coins", "1000"),
       "_iap",
       plus(coins, {{"_did", n(digest("1000coins"))}}),
       40021},
      {"price 0.99 and quantity 3",
       {record("coins", "1000", "1000", 1)},
       transaction("coins", "1000", std::nullopt, 3),
       "_iap",
       plus(coins, {{"value", n(2'970'000)}, {"quantity", n(3)}, {"_did", n(digest("1000coins"))}}),
       40021},
      {"a consumable whose record has another original",
       {record("coins", "1001", "1000", 1)},
       transaction("coins", "1001"),
       "_iap",
       coins,
       40007},
      {"a product missing from the receipt",
       {record("pro", "1", "1", 0)},
       transaction("coins", "1000"),
       "_iapx",
       coins,
       40020},
      {"a product missing from a sandbox receipt",
       {record("pro", "1", "1", 0)},
       transaction("coins", "1000"),
       "_iapx",
       plus(coins, {{"sandbox", n(1)}}),
       40020,
       "sandboxReceipt"},
      {"a non-consumable restored",
       {record("pro", "2000", "1999", 0)},
       transaction("pro", "2000", "1999"),
       "_iapx",
       {{"product_id", Value("pro")},
        {"price", n(4'990'000)},
        {"value", n(4'990'000)},
        {"quantity", n(1)},
        {"currency", Value("USD")},
        {"product_name", Value("Pro")}},
       40005},
      {"a non-renewing subscription",
       {record("pass", "5000", "5000", 2)},
       transaction("pass", "5000"),
       "_iap",
       {{"product_id", Value("pass")},
        {"price", n(19'990'000)},
        {"value", n(19'990'000)},
        {"quantity", n(1)},
        {"currency", Value("USD")},
        {"product_name", Value("Pass")},
        {"subscription", n(1)},
        {"_did", n(digest("5000pass"))}},
       40025},
      {"a renewal after a free trial",
       {withFlags(record("monthly", "2000", "2000", 3, kEarlierText), 11, true),
        withFlags(record("monthly", "2001", "2000", 3), 12, false)},
       transaction("monthly", "2001", "2000"),
       "_assc",
       plus(monthly, {{"_did", n(digest("200012monthly"))}}),
       40008},
      {"a renewal after a paid period",
       {withFlags(record("monthly", "2000", "2000", 3, kEarlierText), 11, false),
        withFlags(record("monthly", "2001", "2000", 3), 12, false)},
       transaction("monthly", "2001", "2000"),
       "_assr",
       plus(monthly, {{"_did", n(digest("200012monthly"))}}),
       40008},
      {"a free-trial start",
       {withFlags(record("monthly", "3000", "3000", 3), 21, true)},
       transaction("monthly", "3000"),
       "_iap",
       plus(monthly, {{"subscription", n(1)},
                      {"_did", n(digest("300021monthly"))},
                      {"free_trial", n(1)},
                      {"price_is_discounted", n(1)},
                      {"original_price", n(9'990'000)},
                      {"price", n(0)},
                      {"value", n(0)}}),
       40009},
      {"a free-trial repurchase",
       {withFlags(record("monthly", "3001", "3000", 3), 21, true)},
       transaction("monthly", "3001", "3000"),
       "_iapx",
       plus(monthly, {{"_did", n(digest("300021monthly"))},
                      {"free_trial", n(1)},
                      {"price_is_discounted", n(1)},
                      {"original_price", n(9'990'000)},
                      {"price", n(0)},
                      {"value", n(0)}}),
       40011},
      {"an introductory offer paid as it goes",
       {withFlags(record("monthly", "4000", "4000", 3), 31, false, true)},
       transaction("monthly", "4000", std::nullopt, 2),
       "_iap",
       plus(monthly, {{"subscription", n(1)},
                      {"_did", n(digest("400031monthly"))},
                      {"price_is_discounted", n(1)},
                      {"original_price", n(9'990'000)},
                      {"price", n(1'990'000)},
                      {"value", n(3'980'000)},
                      {"quantity", n(2)}}),
       40018},
      {"an introductory offer that is a free trial",
       {withFlags(record("weekly", "4100", "4100", 3), 41, false, true)},
       transaction("weekly", "4100"),
       "_iap",
       {{"product_id", Value("weekly")},
        {"quantity", n(1)},
        {"currency", Value("USD")},
        {"product_name", Value("Plan")},
        {"subscription", n(1)},
        {"_did", n(digest("410041weekly"))},
        {"price_is_discounted", n(1)},
        {"original_price", n(2'990'000)},
        {"price", n(0)},
        {"value", n(0)}},
       40018},
      {"a subscription whose date is not in the receipt",
       {withFlags(record("monthly", "6000", "6000", 3, kEarlierText), 61, false)},
       transaction("monthly", "6001", "6000"),
       "_iapx",
       plus(monthly, {{"subscription", n(1)}}),
       40023},
      {"two subscription records of the same date",
       {withFlags(record("monthly", "7000", "7000", 3), 71, false),
        withFlags(record("monthly", "7001", "7000", 3), 72, false)},
       transaction("monthly", "7001", "7000"),
       "_iapx",
       plus(monthly, {{"subscription", n(1)}}),
       40024},
      {"a product without currency",
       {record("nocurrency", "8000", "8000", 1)},
       transaction("nocurrency", "8000"),
       std::nullopt,
       {},
       40021},
      {"a product the store does not describe",
       {record("gone", "9000", "9000", 1)},
       transaction("gone", "9000"),
       std::nullopt,
       {},
       40026},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clearing the events and marking the monitor's current length keeps each case's checks to
    // what its own report produced.
    events_->clear();
    const std::size_t mark = monitor_->lines().size();
    useReceipt(c.receipt, c.receiptFile);
    // Each case reports a single transaction.
    reporter_->reportTransactionsFromArray({c.transaction});
    const auto events = events_->events();
    if (!c.name) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].origin, "auto");
      EXPECT_EQ(events[0].name, *c.name);
      EXPECT_EQ(asMap(events[0].parameters), c.parameters);
    }
    bool logged = false;
    const auto lines = monitor_->lines();
    // The case passes if any line from the mark onward carries its code.
    for (std::size_t i = mark; i < lines.size(); ++i) logged |= lines[i].messageCode == c.code;
    EXPECT_TRUE(logged) << *c.code;
  }
}

TEST_F(APMInAppPurchaseTransactionReporterTest, WithoutAReadableReceiptEveryTransactionIsInvalid) {
  // No receipt at all, then an empty file, then one past the size bound.
  reporter_->reportTransactionsFromArray({transaction("coins", "1")});
  // The URL now points at a real file, which the next line truncates to zero bytes.
  useReceipt({});
  std::ofstream(home_.path() / "receipt", std::ios::trunc).close();
  reporter_->reportTransactionsFromArray({transaction("coins", "2")});
  // Grows the same file one byte past kMaxReceiptBytes, so here the size alone makes the receipt
  // unreadable.
  std::filesystem::resize_file(home_.path() / "receipt",
                               APMInAppPurchaseTransactionReporter::kMaxReceiptBytes + 1);
  reporter_->reportTransactionsFromArray({transaction("coins", "3")});
  const auto events = events_->events();
  // Each of the three transactions is still reported, each as "_iapx".
  ASSERT_EQ(events.size(), 3u);
  for (const auto& event : events) EXPECT_EQ(event.name, "_iapx");
  EXPECT_FALSE(monitor_->logged(21028));
}

TEST_F(APMInAppPurchaseTransactionReporterTest, FingerprintsAreTheIdentifiersDigest) {
  struct Case {
    const char* what;
    PaymentTransactionPtr transaction;
    std::optional<std::string> fingerprint;
    std::optional<std::int64_t> code;
  };
  // Only a Purchased transaction with a usable identifier gets a fingerprint. A Restored one gets
  // none and logs nothing. A null transaction and a missing, empty or zeros-and-dashes identifier
  // each log exactly one code.
  const std::vector<Case> cases = {
      {"none", nullptr, std::nullopt, 21014},
      {"not purchased",
       transaction("coins", "1", std::nullopt, 1, PaymentTransactionState::Restored), std::nullopt,
       std::nullopt},
      {"no identifier", transaction("coins", std::nullopt), std::nullopt, 21015},
      {"empty identifier", transaction("coins", ""), std::nullopt, 21016},
      {"zeroes and dashes", transaction("coins", "0000-00-000"), std::nullopt, 21017},
      {"an identifier", transaction("coins", "1000000123"), apm_MD5String("1000000123"),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t mark = monitor_->lines().size();
    EXPECT_EQ(APMInAppPurchaseTransactionReporter::transactionFingerprint(c.transaction),
              c.fingerprint);
    std::vector<std::int64_t> codes;
    const auto lines = monitor_->lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      codes.push_back(lines[i].messageCode);
      // Every line logged by the fingerprinting is at level 2.
      EXPECT_EQ(lines[i].level, 2);
    }
    EXPECT_EQ(codes, c.code ? std::vector<std::int64_t>{*c.code} : std::vector<std::int64_t>{});
  }
  // The fingerprint is the identifier's 32-character MD5 string.
  EXPECT_EQ(apm_MD5String("1000000123")->size(), 32u);
}

TEST_F(APMInAppPurchaseTransactionReporterTest, ThePaymentQueueEntryAsksOnlyForMissingProducts) {
  // The process's product cache outlives a test: a product no earlier run of this one asked for.
  static int runs = 0;
  // A static counter gives each run in the same process a new product id, fresh-1 and then fresh-2
  // under a repeated run. This way the cache has never seen it and must ask the store.
  const std::string fresh = "fresh-" + std::to_string(++runs);
  useReceipt({record("coins", "1000", "1000", 1), record(fresh, "1001", "1001", 1)});
  // The store's answer for that one request, priced 2.50 EUR.
  store_.store().enqueueResponse({testing_support::makeProduct(fresh, "2.50", "EUR", "Fresh")});
  // Of the four transactions, only the purchased coins and the purchased fresh one give events.
  // The Failed one and the one with an empty product id give none.
  reporter_->paymentQueue(
      platform::PaymentQueue::defaultQueue(),
      {transaction("coins", "1000"), transaction(fresh, "1001"),
       transaction(fresh, "1002", std::nullopt, 1, PaymentTransactionState::Failed),
       transaction("", "1003")});
  // The events arrive by way of the main queue, which the test pumps until both are recorded.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return events_->events().size() == 2; }));
  const auto events = events_->events();
  EXPECT_EQ(events[0].parameters["product_id"], Value("coins"));
  EXPECT_EQ(events[1].parameters["value"], n(2'500'000));
  const auto requests = store_.store().requests();
  ASSERT_EQ(requests.size(), 2u);  // the fixture's, then this one
  // Only fresh was asked for: coins was already cached and the empty product id was not requested.
  EXPECT_EQ(requests[1], std::set<std::string>{fresh});

  // Everything known now: no request, and the pass still runs on the reporter's queue.
  reporter_->paymentQueue(platform::PaymentQueue::defaultQueue(), {transaction(fresh, "1001")});
  // An empty synchronous block waits out the pass on the reporting queue. After it the third event
  // is recorded and the store still holds only two requests.
  reporter_->reportingQueue()->sync([] {});
  EXPECT_EQ(events_->events().size(), 3u);
  EXPECT_EQ(store_.store().requests().size(), 2u);
}

TEST_F(APMInAppPurchaseTransactionReporterTest, AFailedProductRequestDropsTheBatch) {
  useReceipt({record("unknown", "1", "1", 1)});
  // A failed product request drops the whole batch: code 21027 is logged and nothing is reported.
  store_.store().enqueueFailure(platform::makeError("SKErrorDomain", 0));
  reporter_->paymentQueue(platform::PaymentQueue::defaultQueue(), {transaction("unknown", "1")});
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return monitor_->logged(21027); }));
  // An answer that only names invalid identifiers is no failure: the pass runs, and finds no
  // product to report.
  store_.store().enqueueResponse({}, {"unknown"});
  reporter_->paymentQueue(platform::PaymentQueue::defaultQueue(), {transaction("unknown", "1")});
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return monitor_->logged(40026); }));
  // The pumped wait only shows that 40026 was logged; the synchronous block makes sure the pass
  // has ended before the events are checked.
  reporter_->reportingQueue()->sync([] {});
  EXPECT_TRUE(events_->events().empty());
}

TEST(APMPurchaseDateFromStringTest, ReadsReceiptDatesInGMTAndRefusesTheRest) {
  // Offsets are converted to GMT, so 00:13:20+02:00 on the next day is the same instant as
  // 22:13:20Z. A leap day passes only in a leap year. Hour 24, a space instead of T, a missing
  // zone, trailing text and the empty string all give nullopt.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"2023-11-14T22:13:20Z", 1'700'000'000},
      {"2023-11-15T00:13:20+02:00", 1'700'000'000},
      {"2023-11-14T20:13:20-02:00", 1'700'000'000},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T00:00:00Z", 1'709'164'800},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2023-11-14T24:00:00Z", std::nullopt},
      {"2023-11-14 22:13:20Z", std::nullopt},
      {"2023-11-14T22:13:20", std::nullopt},
      {"2023-11-14T22:13:20Zjunk", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) {
    const auto date = APMPurchaseDateFromString(text);
    // Comparing through an optional lets a refused string match an expected nullopt, and the
    // failing text is printed.
    EXPECT_EQ(date ? std::optional<double>(date->timeIntervalSince1970()) : std::nullopt, seconds)
        << text;
  }
}

}  // namespace purchase_reporter_test
