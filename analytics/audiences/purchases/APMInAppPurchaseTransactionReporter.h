// APMInAppPurchaseTransactionReporter: turns the store's purchased transactions into the
// automatic events "_iap", "_iapx", "_assr" and "_assc", classifying each one by the in-app
// records of the application's store receipt and pricing it from the store's product
// description. One reporter per process; its reporting passes run one at a time on its own
// serial queue, each with the receipt records it read itself.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/audiences/purchases/APMInAppPurchaseItem.h"
#include "platform/date.h"
#include "platform/dispatch.h"
#include "platform/store_kit.h"
#include "platform/value.h"

using APMInAppPurchaseItems = std::vector<APMInAppPurchaseItemPtr>;

class APMInAppPurchaseTransactionReporter
    : public std::enable_shared_from_this<APMInAppPurchaseTransactionReporter> {
 public:
  // A receipt file larger than this is not read: its records count as unreadable.
  static constexpr std::uintmax_t kMaxReceiptBytes = 16 * 1024 * 1024;

  static std::shared_ptr<APMInAppPurchaseTransactionReporter> sharedInstance();
  // A reporter of its own; the process uses the shared one.
  APMInAppPurchaseTransactionReporter();

  // The transactions that survived de-duplication: the purchased ones with a product
  // identifier are reported once their products are known.
  void
  paymentQueue(const std::shared_ptr<platform::PaymentQueue>& queue,
               const std::vector<platform::PaymentTransactionPtr>& updatedFilteredTransactions);
  // One reporting pass, on the caller's thread.
  void
  reportTransactionsFromArray(const std::vector<platform::PaymentTransactionPtr>& transactions);
  // Classifies one transaction against the pass's receipt records and logs its event.
  void reportTransactionWithProduct(const platform::ProductPtr& product,
                                    std::int64_t paymentQuantity,
                                    const std::optional<std::string>& transactionIdentifier,
                                    const std::optional<std::string>& originalTransactionIdentifier,
                                    const std::optional<platform::Date>& transactionDate,
                                    const APMInAppPurchaseItems& purchaseItems);
  // The in-app records of the receipt file; none when there is no receipt or it cannot be
  // read, or it is empty.
  std::optional<APMInAppPurchaseItems> parsePurchasedItemsFromReceipt();

  // The de-duplication key of a purchased transaction: the lower-case MD5 of its identifier;
  // none for anything else or an identifier that is missing, empty or only '0' and '-'.
  static std::optional<std::string>
  transactionFingerprint(const platform::PaymentTransactionPtr& transaction);

  // The queue the passes run on.
  const platform::QueuePtr& reportingQueue() const { return reportingQueue_; }

 private:
  platform::QueuePtr reportingQueue_;
};

// The event parameters of a transaction; none when it gives no event.
std::optional<platform::Dictionary>
APMPurchaseEventParameters(const platform::ProductPtr& product, std::int64_t quantity,
                           const std::optional<std::string>& transactionIdentifier,
                           const std::optional<std::string>& originalTransactionIdentifier,
                           const std::optional<platform::Date>& transactionDate,
                           const APMInAppPurchaseItems& purchaseItems);
// The records of that product, of that purchase date, or of both, oldest purchase first; none
// without records or without either criterion.
std::optional<APMInAppPurchaseItems>
APMPurchaseItemsMatching(const APMInAppPurchaseItems& items,
                         const std::optional<std::string>& productID,
                         const std::optional<platform::Date>& date);
// The purchase digest "_did"; -1 without an original transaction or product identifier.
std::int64_t APMPurchaseDigest(const std::optional<std::string>& originalTransactionID,
                               const std::optional<std::uint64_t>& webOrderLineItemID,
                               const std::optional<std::string>& productID);
// Quantity × price in micros, truncated toward zero; none when it does not fit 64 bits.
std::optional<std::int64_t> APMPurchaseValueMicros(const platform::StoreDecimal& price,
                                                   std::int64_t quantity);
// Marks a renewal ("sub_renew") or a conversion from a free trial ("sub_convert") by the
// record before the item among the product's records.
void APMSetSubscriptionRenewalKind(platform::Dictionary& parameters,
                                   const APMInAppPurchaseItems& productItems,
                                   const APMInAppPurchaseItemPtr& item);
// A receipt date ("2024-05-01T10:00:00Z", or with an offset "+02:00") as a date; none for
// anything else.
std::optional<platform::Date> APMPurchaseDateFromString(const std::string& text);
