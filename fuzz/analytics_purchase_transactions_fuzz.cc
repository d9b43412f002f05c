// Store transactions, products and a receipt as the store and the receipt file hand them over,
// all made from the input: products with any decimal price, currency, title and introductory
// offer; receipt records with any identifiers, types, flags, web order line items and dates,
// encoded as a receipt and optionally followed by raw bytes; transactions of any state,
// product, quantity, identifiers and date. Each transaction goes through the fingerprint and
// the event parameters. Nothing crashes or hangs; a fingerprint is 32 lower-case hexadecimal
// digits; parameters that come back hold the product's identifier, a price, a value and a
// currency, and every flag they carry is 1.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/audiences/purchases/APMInAppPurchaseItem.h"
#include "analytics/audiences/purchases/APMInAppPurchaseTransactionReporter.h"
#include "fuzz/fuzz_input.h"
#include "platform/data.h"
#include "platform/date.h"
#include "platform/store_kit.h"
#include "platform/value.h"
#include "tests/support/der_builder.h"

namespace {

using fuzz::fuzzCheck;
using fuzz::FuzzInput;
namespace der = testing_support::der;

// Counts are drawn as byte % (cap + 1), so each loop below runs from zero up to and including its
// cap.
constexpr int kMaxProducts = 8;
constexpr int kMaxRecords = 24;
constexpr int kMaxTransactions = 16;

// Includes the empty identifier, so lookups and parameters meet an empty product ID.
constexpr const char* kProductIDs[] = {"coins", "pro", "monthly", "pass", ""};
// Mixes digit strings with malformed and empty identifiers.
constexpr const char* kTransactionIDs[] = {"1000", "1001", "2000", "0000-000", "-", ""};
// Timestamps in several textual forms: with a UTC marker, with an offset, with no zone at all, and
// an extreme offset.
constexpr const char* kDates[] = {"2023-11-14T22:13:20Z", "2023-11-15T00:13:20+02:00",
                                  "2023-10-14T22:13:20Z", "2023-11-14T22:13:20",
                                  "9999-12-31T23:59:59-23:59"};
// Seconds since 1970, including zero.
constexpr double kSeconds[] = {1'700'000'000, 1'697'321'600, 0};

// Indexes the table by the next byte modulo its size.
template <typename T, std::size_t N> const T& pick(FuzzInput& input, const T (&choices)[N]) {
  return choices[input.byte() % N];
}

// A selector with selector % 8 == 7 (such as 15) gives free text. Any other selector indexes the
// table by selector % 5, so 12 picks entry 2.
std::string productID(FuzzInput& input) {
  const std::uint8_t selector = input.byte();
  if (selector % 8 == 7) return input.shortText();
  return kProductIDs[selector % std::size(kProductIDs)];
}

// Selector % 8 of 7 gives free text and 6 gives no identifier. Other values index the table by
// selector % 6; for example, 14 gives none.
std::optional<std::string> transactionID(FuzzInput& input) {
  const std::uint8_t selector = input.byte();
  if (selector % 8 == 7) return input.shortText();
  if (selector % 8 == 6) return std::nullopt;
  return std::string(kTransactionIDs[selector % std::size(kTransactionIDs)]);
}

// One selector in four gives no price. A result of 1 uses a two-byte significand and the rest use
// eight bytes. The exponent is the next byte read as signed, so it ranges from -128 to 127.
std::optional<platform::StoreDecimal> decimal(FuzzInput& input) {
  const std::uint8_t selector = input.byte();
  if (selector % 4 == 0) return std::nullopt;
  const auto significand = static_cast<std::int64_t>(input.integer(selector % 4 == 1 ? 2 : 8));
  const auto exponent = static_cast<std::int32_t>(static_cast<std::int8_t>(input.byte()));
  return platform::StoreDecimal(significand, exponent);
}

platform::ProductPtr pricedProduct(FuzzInput& input) {
  platform::Product::Description description;
  description.productIdentifier = productID(input);
  description.price = decimal(input);
  // currency % 3 gives no code for 0, "USD" for 1 and free text for 2.
  const std::uint8_t currency = input.byte();
  if (currency % 3 == 1) description.currencyCode = "USD";
  if (currency % 3 == 2) description.currencyCode = input.shortText();
  if (input.byte() % 2) description.localizedTitle = input.shortText();
  // Bit 0 adds an introductory offer and bit 1 also sets its payment mode. A byte of 1 gives an
  // offer without a mode, and 3 gives one with a mode.
  const std::uint8_t introductory = input.byte();
  if (introductory % 2) {
    platform::ProductDiscount discount;
    discount.price = decimal(input);
    if (introductory & 2) {
      discount.paymentMode = static_cast<platform::ProductDiscountPaymentMode>(input.byte() % 4);
    }
    description.introductoryPrice = discount;
  }
  return std::make_shared<platform::Product>(description);
}

der::InAppRecord record(FuzzInput& input) {
  der::InAppRecord r;
  // Each bit of this byte decides whether one field of the record is present, so any subset of
  // fields can be missing.
  const std::uint8_t present = input.byte();
  if (present & 1) r.productID = productID(input);
  if (present & 2) r.transactionID = transactionID(input);
  if (present & 4) r.originalTransactionID = transactionID(input);
  if (present & 8) r.purchaseType = static_cast<std::int64_t>(input.byte() % 6);
  if (present & 16) r.freeTrial = static_cast<std::int64_t>(input.byte() % 3);
  if (present & 32) r.introductoryOffer = static_cast<std::int64_t>(input.byte() % 3);
  // The identifier is drawn from 0 to 8 input bytes, chosen by byte % 9.
  if (present & 64) r.webOrderLineItemID = input.integer(input.byte() % 9);
  if (present & 128) {
    r.purchaseDate = input.byte() % 4 == 3 ? input.shortText() : std::string(pick(input, kDates));
  }
  return r;
}

platform::PaymentTransactionPtr transaction(FuzzInput& input) {
  platform::PaymentTransaction::Description description;
  // The state and quantity cover values the store may send. A quantity byte with % 4 == 0 takes
  // any 64-bit value, including negative ones; otherwise the quantity is 1 to 3, so a byte of 6
  // gives 2.
  description.state = static_cast<platform::PaymentTransactionState>(input.byte() % 5);
  description.payment.productIdentifier = productID(input);
  const std::uint8_t quantity = input.byte();
  description.payment.quantity =
      quantity % 4 == 0 ? static_cast<std::int64_t>(input.integer(8)) : quantity % 4;
  description.transactionIdentifier = transactionID(input);
  // Half the transactions carry an original transaction in the purchased state with its own
  // identifier.
  if (input.byte() % 2) {
    platform::PaymentTransaction::Description original;
    original.state = platform::PaymentTransactionState::Purchased;
    original.transactionIdentifier = transactionID(input);
    description.originalTransaction = std::make_shared<platform::PaymentTransaction>(original);
  }
  // date % 4 gives any real number of seconds for 3, no date for 2, and a table value for 0 or 1.
  const std::uint8_t date = input.byte();
  if (date % 4 == 3) {
    description.transactionDate = platform::Date::fromTimeIntervalSince1970(input.real());
  } else if (date % 4 != 2) {
    description.transactionDate = platform::Date::fromTimeIntervalSince1970(pick(input, kSeconds));
  }
  return std::make_shared<platform::PaymentTransaction>(description);
}

// True only for exactly 32 characters, each a digit or a lower-case letter a to f.
bool isFingerprint(const std::string& text) {
  if (text.size() != 32) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);

  std::map<std::string, platform::ProductPtr> products;
  const int productCount = input.byte() % (kMaxProducts + 1);
  for (int i = 0; i < productCount; ++i) {
    const auto made = pricedProduct(input);
    // Keyed by identifier, so a later product with the same ID replaces the earlier one.
    products[made->productIdentifier()] = made;
  }

  std::vector<der::InAppRecord> records;
  const int recordCount = input.byte() % (kMaxRecords + 1);
  for (int i = 0; i < recordCount; ++i) records.push_back(record(input));
  der::Bytes receipt = der::receipt(records);
  // Damage after the records: truncation or trailing bytes.
  const std::uint8_t damage = input.byte();
  // Damage of 1 modulo 4 cuts damage % size bytes, which always leaves at least one byte. For
  // example, size 100 and damage 53 leave 47 bytes.
  if (damage % 4 == 1 && !receipt.empty()) receipt.resize(receipt.size() - damage % receipt.size());
  if (damage % 4 == 2) {
    const std::string tail = input.shortText();
    receipt.insert(receipt.end(), tail.begin(), tail.end());
  }
  // An unreadable receipt is treated as having no purchase items.
  const auto items = APMReadPurchaseItems(platform::Data(receipt.data(), receipt.size()))
                         .value_or(APMInAppPurchaseItems{});

  const int transactionCount = input.byte() % (kMaxTransactions + 1);
  for (int i = 0; i < transactionCount; ++i) {
    const auto t = transaction(input);
    const auto fingerprint = APMInAppPurchaseTransactionReporter::transactionFingerprint(t);
    fuzzCheck(!fingerprint || isFingerprint(*fingerprint), "a fingerprint is 32 hex digits");
    fuzzCheck(!fingerprint || t->transactionState() == platform::PaymentTransactionState::Purchased,
              "only purchases have fingerprints");

    // A transaction whose product was never made passes a null product.
    const auto found = products.find(t->payment().productIdentifier);
    const platform::ProductPtr p = found == products.end() ? nullptr : found->second;
    const auto& original = t->originalTransaction();
    const auto parameters = APMPurchaseEventParameters(
        p, t->payment().quantity, t->transactionIdentifier(),
        original ? original->transactionIdentifier() : std::nullopt, t->transactionDate(), items);
    // Transactions without parameters have nothing further to check.
    if (!parameters) continue;
    fuzzCheck(p != nullptr && !p->productIdentifier().empty(), "parameters need a product");
    fuzzCheck((*parameters)["product_id"] == platform::Value(p->productIdentifier()),
              "the product's identifier");
    for (const char* required : {"price", "value", "currency"}) {
      fuzzCheck(parameters->contains(required), "price, value and currency");
    }
    // Each of these flags is either absent or the integer 1.
    for (const char* flag : {"invalid", "subscription", "free_trial", "price_is_discounted",
                             "sub_renew", "sub_convert"}) {
      const platform::Value* value = parameters->find(flag);
      fuzzCheck(value == nullptr || *value == platform::Value(std::int64_t{1}), "flags are 1");
    }
  }
  return 0;
}
