/*
 * Reports purchased store transactions as automatic analytics events. paymentQueue keeps purchased
 * transactions that have a product identifier and asks the shared product cache for any products
 * it lacks. It then runs a reporting pass on the reporter's serial queue. Each pass reads the
 * receipt's in-app records once and hands every transaction, its cached product and those records
 * to reportTransactionWithProduct. APMPurchaseEventParameters prices the event from the product,
 * classifies it against that product's receipt records, applies discounts and gives no event when
 * price, value, currency or product ID is missing. The event name is then chosen from the
 * classification flags, which are removed before logging.
 */
#include "analytics/audiences/purchases/APMInAppPurchaseTransactionReporter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "analytics/audiences/purchases/APMInAppPurchaseProductCache.h"
#include "analytics/data/identity/APMAEU.h"
#include "analytics/data/model/APMLogSupport.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMServices.h"
#include "platform/data.h"
#include "platform/files.h"

namespace {

using platform::Dictionary;
using platform::Value;

constexpr std::int64_t kFingerprintLevel = 2;

// Parameter keys of the event; invalid, sub_renew and sub_convert are internal flags that
// reportTransactionWithProduct removes after choosing the event name.
constexpr const char* kProductID = "product_id";
constexpr const char* kPrice = "price";
constexpr const char* kValue = "value";
constexpr const char* kQuantity = "quantity";
constexpr const char* kCurrency = "currency";
constexpr const char* kProductName = "product_name";
constexpr const char* kInvalid = "invalid";
constexpr const char* kSubscription = "subscription";
constexpr const char* kDigest = "_did";
constexpr const char* kFreeTrial = "free_trial";
constexpr const char* kPriceIsDiscounted = "price_is_discounted";
constexpr const char* kOriginalPrice = "original_price";
constexpr const char* kSubscriptionRenew = "sub_renew";
constexpr const char* kSubscriptionConvert = "sub_convert";
constexpr const char* kSandbox = "sandbox";

void verbose(std::int64_t code, const std::string& message, const platform::Array& contexts = {}) {
  APMLog(kAPMLogLevelVerbose, code, message, contexts);
}

// Only a numeric value of exactly 1 counts; a missing key, a string value or the number 2 all give
// false.
bool isOne(const Dictionary& parameters, const char* key) {
  const Value* found = parameters.find(key);
  return found != nullptr && found->isNumber() && found->integerValue() == 1;
}

bool nonEmpty(const std::optional<std::string>& text) { return text && !text->empty(); }

// Absent identifiers never compare equal.
bool sameID(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a && b && *a == *b;
}

// A record counts as a subscription by its purchase type or, whatever its type, by carrying a web
// order line item ID.
bool isSubscriptionLike(const APMInAppPurchaseItem& item) {
  const auto type = item.purchaseType();
  return (type && (*type == APMInAppPurchaseItem::kNonRenewingSubscription ||
                   *type == APMInAppPurchaseItem::kAutoRenewableSubscription)) ||
         item.webOrderLineItemID().has_value();
}

// An absent purchase type never matches, since an empty optional compares unequal to any value.
bool hasType(const APMInAppPurchaseItem& item, std::int64_t type) {
  return item.purchaseType() == type;
}

// A discount that leaves nothing to pay.
void applyFreeTrial(Dictionary& parameters) {
  // The undiscounted price is kept as original_price before price and value both become 0, so a
  // free trial still passes the required-key check even with quantity 0.
  if (const Value* price = parameters.find(kPrice)) parameters.set(kOriginalPrice, *price);
  parameters.set(kPriceIsDiscounted, Value(std::int64_t{1}));
  parameters.set(kPrice, Value(std::int64_t{0}));
  parameters.set(kValue, Value(std::int64_t{0}));
}

void applyDiscounts(Dictionary& parameters, const platform::Product& product,
                    std::int64_t quantity) {
  // Runs only when classification flagged a discount or a free trial; a free-trial flag wins over
  // the introductory price.
  if (!isOne(parameters, kPriceIsDiscounted) && !isOne(parameters, kFreeTrial)) return;
  if (isOne(parameters, kFreeTrial)) {
    applyFreeTrial(parameters);
    return;
  }
  const auto& introductory = product.introductoryPrice();
  // Without a complete introductory price the flags stay set but price and value keep the regular
  // amounts.
  if (!introductory || !introductory->price || !introductory->paymentMode) return;
  if (*introductory->paymentMode == platform::ProductDiscountPaymentMode::FreeTrial) {
    applyFreeTrial(parameters);
    return;
  }
  if (const Value* price = parameters.find(kPrice)) parameters.set(kOriginalPrice, *price);
  // Example: an introductory price of 0.99 gives price 990000, and with quantity 2 value 1980000.
  // A price that does not fit 64 bits is erased, which later drops the event.
  if (const auto micros = APMPurchaseValueMicros(*introductory->price, 1)) {
    parameters.set(kPrice, Value(*micros));
  } else {
    parameters.erase(kPrice);
  }
  // With quantity 0 value was never set, so it stays absent and the event is dropped at the end.
  if (quantity != 0) {
    if (const auto value = APMPurchaseValueMicros(*introductory->price, quantity)) {
      parameters.set(kValue, Value(*value));
    } else {
      parameters.erase(kValue);
    }
  }
}

// Step 6 of the classification: the product's records matched by the purchase date.
void classifyByDate(Dictionary& parameters, const APMInAppPurchaseItems& productItems,
                    const APMInAppPurchaseItem& last, const std::string& productID,
                    const std::optional<std::string>& transactionID,
                    const std::optional<std::string>& originalTransactionID,
                    const std::optional<platform::Date>& transactionDate) {
  // Without a transaction date no record is matched, which is handled like a date that matches no
  // record.
  const auto sameDate = transactionDate
                            ? APMPurchaseItemsMatching(productItems, std::nullopt, transactionDate)
                            : std::nullopt;
  const APMInAppPurchaseItems dated = sameDate.value_or(APMInAppPurchaseItems{});
  if (isSubscriptionLike(last) && dated.empty()) {
    parameters.set(kInvalid, Value(std::int64_t{1}));
    parameters.set(kSubscription, Value(std::int64_t{1}));
    verbose(40023, "Subscription transaction missing in receipt will be reported as invalid",
            {Value(productID)});
    return;
  }
  // Two or more records with the same purchase date cannot be told apart, so the transaction is
  // invalid.
  if (dated.size() > 1) {
    parameters.set(kInvalid, Value(std::int64_t{1}));
    parameters.set(kSubscription, Value(std::int64_t{1}));
    verbose(40024,
            "Subscription transaction with duplicate transaction date will be reported as invalid",
            {Value(productID), Value(static_cast<std::int64_t>(dated.size()))});
    return;
  }
  // With no record of that date every field of the record counts as absent.
  const APMInAppPurchaseItemPtr record = dated.empty() ? nullptr : dated.front();
  // One static default-constructed record is used when nothing matched, so the reads below need no
  // null checks.
  static const APMInAppPurchaseItem kAbsent;
  const APMInAppPurchaseItem& u = record ? *record : kAbsent;
  // Non-renewing subscriptions get a digest without the web order line item ID and skip the
  // renewal and offer checks.
  if (hasType(last, APMInAppPurchaseItem::kNonRenewingSubscription)) {
    parameters.set(kSubscription, Value(std::int64_t{1}));
    parameters.set(
        kDigest, Value(APMPurchaseDigest(u.originalTransactionID(), std::nullopt, u.productID())));
    verbose(40025, "Transaction of non-renewing subscription will be reported");
    return;
  }
  // The subscription flag is set only when the record's own two IDs are equal; two absent IDs do
  // not count.
  if (sameID(u.originalTransactionID(), u.transactionID())) {
    parameters.set(kSubscription, Value(std::int64_t{1}));
  }
  parameters.set(kDigest, Value(APMPurchaseDigest(u.originalTransactionID(), u.webOrderLineItemID(),
                                                  u.productID())));
  // A record that is neither free trial nor introductory offer is marked as a renewal or
  // conversion from its predecessor.
  if (!u.isFreeTrial() && !u.isIntroductoryOffer()) {
    verbose(40008, "Transaction of auto-renewable subscription will be reported");
    APMSetSubscriptionRenewalKind(parameters, productItems, record);
    return;
  }
  if (u.isFreeTrial()) {
    parameters.set(kFreeTrial, Value(std::int64_t{1}));
    // A free trial whose transaction IDs differ is invalid; when either ID is missing or empty it
    // is still reported.
    if (nonEmpty(transactionID) && nonEmpty(originalTransactionID) &&
        *transactionID != *originalTransactionID) {
      parameters.set(kInvalid, Value(std::int64_t{1}));
      verbose(40011, "Repurchase of free-trial auto-renewable subscription will be reported as "
                     "invalid");
      return;
    }
    verbose(40009, "Transaction of free-trial auto-renewable subscription will be reported");
  }
  // A record can be both a free trial and an introductory offer; then both flags are set.
  if (u.isIntroductoryOffer()) {
    parameters.set(kPriceIsDiscounted, Value(std::int64_t{1}));
    APMSetSubscriptionRenewalKind(parameters, productItems, record);
    verbose(40018, "Transaction of introductory offer will be reported");
  }
  // Reached by every free-trial or introductory-offer record not rejected above.
  verbose(40010, "Transaction of auto-renewable subscription renewal will be reported");
}

// Whole digits of a fixed width at the front of the text, consumed.
std::optional<int> digits(std::string_view& text, std::size_t width) {
  // On any failure the text stays unconsumed; with width at most 4 the value stays below 10000, so
  // the int cannot overflow. No sign or space is accepted.
  if (text.size() < width) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  text.remove_prefix(width);
  return value;
}

bool literal(std::string_view& text, char c) {
  if (text.empty() || text.front() != c) return false;
  text.remove_prefix(1);
  return true;
}

}  // namespace

std::shared_ptr<APMInAppPurchaseTransactionReporter>
APMInAppPurchaseTransactionReporter::sharedInstance() {
  // Never destroyed: a pass may still be running on its queue while the process exits.
  static const auto* const instance = new std::shared_ptr<APMInAppPurchaseTransactionReporter>(
      std::make_shared<APMInAppPurchaseTransactionReporter>());
  return *instance;
}

APMInAppPurchaseTransactionReporter::APMInAppPurchaseTransactionReporter()
    : reportingQueue_(platform::Queue::serial("com.rerora.viz.measurement.iap-reporter")) {}

void APMInAppPurchaseTransactionReporter::paymentQueue(
    const std::shared_ptr<platform::PaymentQueue>&,
    const std::vector<platform::PaymentTransactionPtr>& updatedFilteredTransactions) {
  const auto cache = APMInAppPurchaseProductCache::sharedInstance();
  std::vector<platform::PaymentTransactionPtr> kept;
  std::set<std::string> missing;
  // Transactions in any state other than purchased, or without a product identifier, give no
  // event.
  for (const auto& transaction : updatedFilteredTransactions) {
    if (!transaction ||
        transaction->transactionState() != platform::PaymentTransactionState::Purchased) {
      continue;
    }
    const std::string& productID = transaction->payment().productIdentifier;
    if (productID.empty()) continue;
    kept.push_back(transaction);
    // Each uncached product is requested once, however many transactions share it.
    if (!missing.contains(productID) && !cache->cachedProductForProductIdentifier(productID)) {
      missing.insert(productID);
    }
  }
  if (kept.empty()) return;
  std::weak_ptr<APMInAppPurchaseTransactionReporter> weak = weak_from_this();
  if (!missing.empty()) {
    // The answer arrives on the reporting queue, so this pass queues behind any other.
    cache->requestProductsWithProductIdentifiers(
        missing, reportingQueue_,
        [weak, kept](APMProductsByIdentifier validProducts, std::set<std::string>,
                     platform::ErrorPtr error) {
          // The reporter is held weakly, so an answer arriving after it is gone does nothing.
          const auto self = weak.lock();
          if (!self) return;
          // The pass runs when there was no error or some products came back; transactions whose
          // product is still uncached then find no product and give no event. A failed request
          // with nothing returned drops the whole pass after logging.
          if (!error || !validProducts.empty()) {
            self->reportTransactionsFromArray(kept);
            return;
          }
          APMLog(kAPMLogLevelMonitoredError, 21027, "Cannot request product information. Error",
                 {APMErrorContext::value(error)});
        });
    return;
  }
  // With every product cached the pass is still queued, so it runs after any pass already waiting.
  reportingQueue_->async([weak, kept] {
    if (const auto self = weak.lock()) self->reportTransactionsFromArray(kept);
  });
}

void APMInAppPurchaseTransactionReporter::reportTransactionsFromArray(
    const std::vector<platform::PaymentTransactionPtr>& transactions) {
  const auto cache = APMInAppPurchaseProductCache::sharedInstance();
  // The records belong to this pass alone; a pass whose receipt cannot be read has none.
  const APMInAppPurchaseItems items =
      parsePurchasedItemsFromReceipt().value_or(APMInAppPurchaseItems{});
  for (const auto& transaction : transactions) {
    if (!transaction) continue;
    const platform::Payment& payment = transaction->payment();
    const auto& original = transaction->originalTransaction();
    // A transaction without an original transaction passes no original ID, so its IDs never count
    // as differing.
    reportTransactionWithProduct(
        cache->cachedProductForProductIdentifier(payment.productIdentifier), payment.quantity,
        transaction->transactionIdentifier(),
        original ? original->transactionIdentifier() : std::nullopt, transaction->transactionDate(),
        items);
  }
}

std::optional<APMInAppPurchaseItems>
APMInAppPurchaseTransactionReporter::parsePurchasedItemsFromReceipt() {
  // No receipt location means no records.
  const auto location = APMAEU::appStoreRURL();
  if (!location) return std::nullopt;
  std::error_code sizeError;
  const std::uintmax_t size = std::filesystem::file_size(*location, sizeError);
  // An unknown size, size 0 or more than kMaxReceiptBytes (16 MiB) ends the read before any bytes
  // are loaded.
  if (sizeError || size == 0 || size > kMaxReceiptBytes) return std::nullopt;
  const auto bytes = platform::readFile(*location, kMaxReceiptBytes);
  // The file may have changed since its size was read.
  if (!bytes || bytes->length() == 0 || bytes->length() > kMaxReceiptBytes) return std::nullopt;
  // A receipt that reads but does not parse gives an empty list; either way each transaction then
  // has no records and is reported as invalid.
  auto items = APMReadPurchaseItems(*bytes);
  APMLog(kAPMLogLevelDebug, 21028, "Parsed purchase items from receipt");
  return items.value_or(APMInAppPurchaseItems{});
}

void APMInAppPurchaseTransactionReporter::reportTransactionWithProduct(
    const platform::ProductPtr& product, std::int64_t paymentQuantity,
    const std::optional<std::string>& transactionIdentifier,
    const std::optional<std::string>& originalTransactionIdentifier,
    const std::optional<platform::Date>& transactionDate,
    const APMInAppPurchaseItems& purchaseItems) {
  auto parameters =
      APMPurchaseEventParameters(product, paymentQuantity, transactionIdentifier,
                                 originalTransactionIdentifier, transactionDate, purchaseItems);
  // Transactions without parameters, or with an empty dictionary, are not logged.
  if (!parameters || parameters->empty()) return;
  std::string name = "_iap";
  // Invalid gives _iapx, a renewal _assr and a conversion _assc; when several flags are set the
  // last check wins. Each flag is erased so it is not sent as a parameter.
  if (isOne(*parameters, kInvalid)) {
    name = "_iapx";
    parameters->erase(kInvalid);
    // sandbox is added only to invalid events, and only when APMAEU::isASRS() holds.
    if (APMAEU::isASRS()) parameters->set(kSandbox, Value(std::int64_t{1}));
  }
  if (isOne(*parameters, kSubscriptionRenew)) {
    parameters->erase(kSubscriptionRenew);
    name = "_assr";
  }
  if (isOne(*parameters, kSubscriptionConvert)) {
    parameters->erase(kSubscriptionConvert);
    name = "_assc";
  }
  APMLogInternalEvent("auto", name, *parameters);
}

std::optional<std::string> APMInAppPurchaseTransactionReporter::transactionFingerprint(
    const platform::PaymentTransactionPtr& transaction) {
  if (!transaction) {
    APMLog(kFingerprintLevel, 21014, "Transaction is nil", {Value()});
    return std::nullopt;
  }
  if (transaction->transactionState() != platform::PaymentTransactionState::Purchased) {
    return std::nullopt;
  }
  // The transaction's error code, or an empty value, goes with each log as context.
  const Value code = transaction->error() ? Value(transaction->error()->code()) : Value();
  const auto& identifier = transaction->transactionIdentifier();
  if (!identifier) {
    APMLog(kFingerprintLevel, 21015, "Transaction identifier is nil. Code", {code});
    return std::nullopt;
  }
  if (identifier->empty()) {
    APMLog(kFingerprintLevel, 21016, "Transaction identifier is empty. Code", {code});
    return std::nullopt;
  }
  // An identifier made only of '0' and '-' characters, such as "000-0", gives no fingerprint.
  if (identifier->find_first_not_of("0-") == std::string::npos) {
    APMLog(kFingerprintLevel, 21017, "Transaction identifier is only zeroes. Code", {code});
    return std::nullopt;
  }
  return apm_MD5String(*identifier);
}

std::optional<Dictionary>
APMPurchaseEventParameters(const platform::ProductPtr& product, std::int64_t quantity,
                           const std::optional<std::string>& transactionIdentifier,
                           const std::optional<std::string>& originalTransactionIdentifier,
                           const std::optional<platform::Date>& transactionDate,
                           const APMInAppPurchaseItems& purchaseItems) {
  if (!product) {
    verbose(40026, "IAP Transaction cannot be created from nil product");
    return std::nullopt;
  }
  const std::string& productID = product->productIdentifier();
  if (productID.empty()) {
    verbose(40027, "IAP Transaction cannot be created from empty or nil product ID");
    return std::nullopt;
  }
  Dictionary parameters;
  parameters.set(kProductID, Value(productID));
  // Example: price 4.99 and quantity 2 give price 4990000 and value 9980000. Quantity 0 sets
  // neither value nor quantity, so the event is dropped at the end unless a free trial sets value
  // to 0.
  if (const auto& price = product->price()) {
    if (const auto micros = APMPurchaseValueMicros(*price, 1)) {
      parameters.set(kPrice, Value(*micros));
    }
    if (quantity != 0) {
      if (const auto value = APMPurchaseValueMicros(*price, quantity)) {
        parameters.set(kValue, Value(*value));
      }
      parameters.set(kQuantity, Value(quantity));
    }
  }
  if (const auto& currency = product->currencyCode()) parameters.set(kCurrency, Value(*currency));
  if (const auto& title = product->localizedTitle()) parameters.set(kProductName, Value(*title));
  // A missing transaction ID is only logged; classification continues.
  if (!nonEmpty(transactionIdentifier)) verbose(40003, "Transaction ID cannot be nil or empty.");

  const APMInAppPurchaseItems productItems =
      APMPurchaseItemsMatching(purchaseItems, productID, std::nullopt)
          .value_or(APMInAppPurchaseItems{});
  // Both IDs must be present and non-empty to differ; a missing one never counts as a restore.
  const bool idsDiffer = nonEmpty(transactionIdentifier) &&
                         nonEmpty(originalTransactionIdentifier) &&
                         *transactionIdentifier != *originalTransactionIdentifier;
  // No receipt record for the product means invalid, including when the receipt could not be read.
  if (productItems.empty()) {
    parameters.set(kInvalid, Value(std::int64_t{1}));
    verbose(40020, "Transaction missing in receipt will be reported as invalid",
            {Value(productID)});
  } else {
    // Records come oldest first, so this is the newest by purchase date, and it decides the
    // product type.
    const APMInAppPurchaseItem& last = *productItems.back();
    if (hasType(last, APMInAppPurchaseItem::kNonConsumable) && idsDiffer) {
      parameters.set(kInvalid, Value(std::int64_t{1}));
      verbose(40005, "Restore/repurchase of non-consumable item will be reported as invalid");
    } else if (productItems.size() == 1 && !isSubscriptionLike(last)) {
      if (sameID(last.transactionID(), last.originalTransactionID())) {
        parameters.set(kDigest, Value(APMPurchaseDigest(last.originalTransactionID(), std::nullopt,
                                                        last.productID())));
        if (hasType(last, APMInAppPurchaseItem::kConsumable)) {
          verbose(40021, "Transaction of consumable item will be reported");
        } else if (hasType(last, APMInAppPurchaseItem::kNonConsumable)) {
          verbose(40022, "Transaction of non-consumable item will be reported");
        }
      } else {
        verbose(40007, "Transaction with mismatched transaction ID and original transaction ID "
                       "will be reported as consumable");
      }
    } else {
      // Several records, or any subscription-like record, are resolved by the transaction date.
      classifyByDate(parameters, productItems, last, productID, transactionIdentifier,
                     originalTransactionIdentifier, transactionDate);
    }
  }
  // Discounts must run after classification because they read the free_trial and
  // price_is_discounted flags it set.
  applyDiscounts(parameters, *product, quantity);
  // Any of these four keys missing drops the event, e.g. a product without a currency code or a
  // price that did not fit 64 bits.
  for (const char* required : {kPrice, kValue, kCurrency, kProductID}) {
    if (parameters.find(required) == nullptr) return std::nullopt;
  }
  return parameters;
}

std::optional<APMInAppPurchaseItems>
APMPurchaseItemsMatching(const APMInAppPurchaseItems& items,
                         const std::optional<std::string>& productID,
                         const std::optional<platform::Date>& date) {
  // Without records or without any criterion the answer is none, which callers turn into an empty
  // list.
  if (items.empty() || (!productID && !date)) return std::nullopt;
  // Each record's date is parsed once; one that does not parse sorts first, as the earliest.
  std::vector<std::pair<std::optional<double>, APMInAppPurchaseItemPtr>> matched;
  for (const auto& item : items) {
    if (!item) continue;
    // A record without a product ID never matches a requested one.
    if (productID && item->productID() != productID) continue;
    std::optional<double> purchased;
    if (const auto& text = item->purchaseDateIA5String()) {
      if (const auto parsed = APMPurchaseDateFromString(*text)) {
        purchased = parsed->timeIntervalSince1970();
      }
    }
    // A record whose date is missing or does not parse never matches a requested date; dates must
    // be equal to the second.
    if (date && purchased != date->timeIntervalSince1970()) continue;
    matched.emplace_back(purchased, item);
  }
  // The stable sort keeps receipt order among equal dates; e.g. dates 300, unparsed and 100 come
  // out as unparsed, 100, 300.
  std::stable_sort(matched.begin(), matched.end(), [](const auto& a, const auto& b) {
    return a.first.value_or(-INFINITY) < b.first.value_or(-INFINITY);
  });
  APMInAppPurchaseItems result;
  result.reserve(matched.size());
  for (auto& [purchased, item] : matched) result.push_back(std::move(item));
  return result;
}

std::int64_t APMPurchaseDigest(const std::optional<std::string>& originalTransactionID,
                               const std::optional<std::uint64_t>& webOrderLineItemID,
                               const std::optional<std::string>& productID) {
  // Example: original ID "1000", web order ID 42 and product "p1" hash the text "100042p1";
  // without a web order ID the text is "1000p1".
  if (!nonEmpty(originalTransactionID) || !nonEmpty(productID)) return -1;
  std::string text = *originalTransactionID;
  if (webOrderLineItemID) text += std::to_string(*webOrderLineItemID);
  text += *productID;
  return apm_64LSBMD5(platform::Data::fromString(text));
}

std::optional<std::int64_t> APMPurchaseValueMicros(const platform::StoreDecimal& price,
                                                   std::int64_t quantity) {
  // A total the decimal cannot form gives none.
  const auto total = price.multipliedBy(quantity);
  if (!total) return std::nullopt;
  // Millionths by the exponent, so no significand overflows on the way; an exponent beyond
  // the decimal's range is far outside 64 bits either way.
  const platform::StoreDecimal micros(total->significand(), total->exponent() + 6);
  // Example: 0.99 × 3 is significand 297, exponent -2; adding 6 to the exponent gives 297e4, i.e.
  // 2970000. Truncation drops any fraction of a micro.
  const double value = std::trunc(micros.doubleValue());
  // -2^63 is exactly representable and allowed; 2^63 itself is excluded because it does not fit a
  // signed 64-bit integer.
  if (!std::isfinite(value) || value < -9223372036854775808.0 || value >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

void APMSetSubscriptionRenewalKind(Dictionary& parameters,
                                   const APMInAppPurchaseItems& productItems,
                                   const APMInAppPurchaseItemPtr& item) {
  if (productItems.empty()) return;
  // A record whose two IDs match gets no renewal kind.
  if (item && sameID(item->originalTransactionID(), item->transactionID())) return;
  APMInAppPurchaseItemPtr previous;
  // The item is found by pointer among productItems, which are oldest first, so previous is the
  // record purchased just before it.
  const auto found = std::find(productItems.begin(), productItems.end(), item);
  if (item && found != productItems.end() && found != productItems.begin()) {
    previous = *(found - 1);
  }
  // No item, an item not in the list, or the oldest record all count as a plain renewal.
  if (previous && previous->isFreeTrial()) {
    parameters.set(kSubscriptionConvert, Value(std::int64_t{1}));
  } else {
    parameters.set(kSubscriptionRenew, Value(std::int64_t{1}));
  }
}

std::optional<platform::Date> APMPurchaseDateFromString(const std::string& text) {
  std::string_view rest = text;
  const auto year = digits(rest, 4);
  if (!year || !literal(rest, '-')) return std::nullopt;
  const auto month = digits(rest, 2);
  if (!month || !literal(rest, '-')) return std::nullopt;
  const auto day = digits(rest, 2);
  if (!day || !literal(rest, 'T')) return std::nullopt;
  const auto hour = digits(rest, 2);
  if (!hour || !literal(rest, ':')) return std::nullopt;
  const auto minute = digits(rest, 2);
  if (!minute || !literal(rest, ':')) return std::nullopt;
  const auto second = digits(rest, 2);
  if (!second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  int offsetSeconds = 0;
  if (!literal(rest, 'Z')) {
    // The sign is read before literal consumes it.
    const bool negative = !rest.empty() && rest.front() == '-';
    if (!literal(rest, '+') && !literal(rest, '-')) return std::nullopt;
    const auto offsetHours = digits(rest, 2);
    if (!offsetHours || !literal(rest, ':')) return std::nullopt;
    const auto offsetMinutes = digits(rest, 2);
    if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
    // Example: an offset of "+02:00" gives 7200, so a local 10:00 becomes 08:00 UTC.
    offsetSeconds = (*offsetHours * 3600 + *offsetMinutes * 60) * (negative ? -1 : 1);
  }
  // Trailing text, such as fractional seconds, rejects the whole string.
  if (!rest.empty()) return std::nullopt;
  const std::chrono::year_month_day civil{std::chrono::year{*year},
                                          std::chrono::month{static_cast<unsigned>(*month)},
                                          std::chrono::day{static_cast<unsigned>(*day)}};
  // ok() rejects impossible dates such as day 31 in a 30-day month or month 13.
  if (!civil.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days{civil}.time_since_epoch().count();
  // days counts from the Unix epoch, so the sum is seconds since then; a second of 60 was already
  // rejected above.
  const double seconds =
      static_cast<double>(days) * 86400.0 + *hour * 3600 + *minute * 60 + *second - offsetSeconds;
  return platform::Date::fromTimeIntervalSince1970(seconds);
}
