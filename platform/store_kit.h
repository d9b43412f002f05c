// The application store: products with their prices, payment transactions and the payment
// queue that announces them, product requests, and the location of the store receipt. No store
// serves this platform's programs, so by default no transaction arrives, no product request can
// be made and there is no receipt; tests install a store back end, deliver transactions and
// point the receipt location at a file of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date.h"
#include "platform/error.h"

namespace platform {

// An exact decimal amount, significand × 10^exponent, as the store states prices. Money is
// multiplied in decimal so that 0.99 × 3 is exactly 2.97 before any binary fraction appears.
class StoreDecimal {
 public:
  static constexpr std::int32_t kMinExponent = -64;
  static constexpr std::int32_t kMaxExponent = 64;

  constexpr StoreDecimal() = default;
  // An exponent outside kMinExponent..kMaxExponent is clamped to it; no price comes near.
  StoreDecimal(std::int64_t significand, std::int32_t exponent);

  // Plain decimal text: an optional "-", digits, an optional "." and digits ("0.99", "-12",
  // "3."). None for anything else or for more digits than a significand holds.
  static std::optional<StoreDecimal> fromString(std::string_view text);

  std::int64_t significand() const { return significand_; }
  std::int32_t exponent() const { return exponent_; }

  // The exact product; none when it does not fit.
  std::optional<StoreDecimal> multipliedBy(std::int64_t factor) const;
  // The nearest double (correctly rounded from the exact value).
  double doubleValue() const;
  // "0.99", "-12", "2970000".
  std::string description() const;

  // By value: 1.50 equals 1.5.
  friend bool operator==(const StoreDecimal& a, const StoreDecimal& b) {
    return a.significand_ == b.significand_ && a.exponent_ == b.exponent_;
  }

 private:
  // Kept without trailing zeros in the significand (zero has exponent 0), so equal values
  // have equal fields.
  void normalize();

  std::int64_t significand_ = 0;
  std::int32_t exponent_ = 0;
};

// How an introductory offer is paid.
enum class ProductDiscountPaymentMode : std::int64_t {
  PayAsYouGo = 0,
  PayUpFront = 1,
  FreeTrial = 2,
};

// The introductory offer of a subscription product.
struct ProductDiscount {
  std::optional<StoreDecimal> price;
  std::optional<ProductDiscountPaymentMode> paymentMode;
};

// A product as the store describes it. Immutable once made.
class Product {
 public:
  struct Description {
    std::string productIdentifier;
    std::optional<StoreDecimal> price;
    // The currency code of the price's locale ("USD").
    std::optional<std::string> currencyCode;
    std::optional<std::string> localizedTitle;
    std::optional<ProductDiscount> introductoryPrice;
  };

  explicit Product(Description description) : description_(std::move(description)) {}

  const std::string& productIdentifier() const { return description_.productIdentifier; }
  const std::optional<StoreDecimal>& price() const { return description_.price; }
  const std::optional<std::string>& currencyCode() const { return description_.currencyCode; }
  const std::optional<std::string>& localizedTitle() const { return description_.localizedTitle; }
  const std::optional<ProductDiscount>& introductoryPrice() const {
    return description_.introductoryPrice;
  }

 private:
  Description description_;
};

using ProductPtr = std::shared_ptr<const Product>;

enum class PaymentTransactionState : std::int64_t {
  Purchasing = 0,
  Purchased = 1,
  Failed = 2,
  Restored = 3,
  Deferred = 4,
};

// What was bought: the product's identifier and how many.
struct Payment {
  std::string productIdentifier;
  std::int64_t quantity = 1;
};

class PaymentTransaction;
using PaymentTransactionPtr = std::shared_ptr<const PaymentTransaction>;

// One purchase (or restore) as the payment queue reports it. Immutable once made.
class PaymentTransaction {
 public:
  struct Description {
    PaymentTransactionState state = PaymentTransactionState::Purchasing;
    Payment payment;
    std::optional<std::string> transactionIdentifier;
    // The first purchase this one renews or restores; none for a first purchase.
    PaymentTransactionPtr originalTransaction;
    std::optional<Date> transactionDate;
    // Set for a failed transaction.
    ErrorPtr error;
  };

  explicit PaymentTransaction(Description description) : description_(std::move(description)) {}

  PaymentTransactionState transactionState() const { return description_.state; }
  const Payment& payment() const { return description_.payment; }
  const std::optional<std::string>& transactionIdentifier() const {
    return description_.transactionIdentifier;
  }
  const PaymentTransactionPtr& originalTransaction() const {
    return description_.originalTransaction;
  }
  const std::optional<Date>& transactionDate() const { return description_.transactionDate; }
  const ErrorPtr& error() const { return description_.error; }

 private:
  Description description_;
};

class PaymentQueue;

// Told about transactions as the payment queue updates them.
class PaymentTransactionObserver {
 public:
  virtual ~PaymentTransactionObserver() = default;
  virtual void paymentQueue(const std::shared_ptr<PaymentQueue>& queue,
                            const std::vector<PaymentTransactionPtr>& transactions) = 0;
};

// The queue through which the store reports transactions to the application.
class PaymentQueue : public std::enable_shared_from_this<PaymentQueue> {
 public:
  static const std::shared_ptr<PaymentQueue>& defaultQueue();

  // Observers are held weakly: one that has gone away is skipped and forgotten. Adding an
  // observer twice keeps one registration.
  void addTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>& observer);
  void removeTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>& observer);

  // Tells every live observer, on the calling thread and in the order they were added, that
  // these transactions were updated. Only tests call it: no store delivers here.
  void deliverTransactions(const std::vector<PaymentTransactionPtr>& transactions);

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<PaymentTransactionObserver>> observers_;
};

// The store's answer to a products request.
struct ProductsResponse {
  std::vector<ProductPtr> products;
  std::vector<std::string> invalidProductIdentifiers;
};

class ProductsRequest;

// Told once how a products request ended.
class ProductsRequestDelegate {
 public:
  virtual ~ProductsRequestDelegate() = default;
  virtual void productsRequest(const std::shared_ptr<ProductsRequest>& request,
                               const ProductsResponse& response) = 0;
  virtual void request(const std::shared_ptr<ProductsRequest>& request, const ErrorPtr& error) = 0;
};

// The domain of the errors the store reports.
inline constexpr const char* kStoreErrorDomain = "SKErrorDomain";

// Where products requests are answered. None is installed unless a test installs one.
class StoreBackEnd {
 public:
  // Called at most once, on any thread, with either a response or an error (without either,
  // the request fails with an error of code 0).
  using Completion = std::function<void(std::optional<ProductsResponse> response, ErrorPtr error)>;

  virtual ~StoreBackEnd() = default;
  virtual void fetchProducts(const std::set<std::string>& productIdentifiers,
                             Completion completion) = 0;

  static std::shared_ptr<StoreBackEnd> current();
  // For the whole process; nullptr removes it. Returns the back end it replaced.
  static std::shared_ptr<StoreBackEnd> install(std::shared_ptr<StoreBackEnd> backEnd);
};

// Asks the store to describe products. A started request keeps itself alive until it has
// answered its delegate, once, on whatever thread the store answers on.
class ProductsRequest : public std::enable_shared_from_this<ProductsRequest> {
 public:
  // None when there is no store back end to ask.
  static std::shared_ptr<ProductsRequest> create(std::set<std::string> productIdentifiers);

  const std::set<std::string>& productIdentifiers() const { return productIdentifiers_; }

  // Held weakly.
  void setDelegate(const std::shared_ptr<ProductsRequestDelegate>& delegate);
  std::shared_ptr<ProductsRequestDelegate> delegate() const;

  // Starts the request; later calls do nothing.
  void start();

 private:
  ProductsRequest(std::set<std::string> productIdentifiers, std::shared_ptr<StoreBackEnd> backEnd)
      : productIdentifiers_(std::move(productIdentifiers)), backEnd_(std::move(backEnd)) {}

  const std::set<std::string> productIdentifiers_;
  const std::shared_ptr<StoreBackEnd> backEnd_;
  mutable std::mutex mutex_;
  std::weak_ptr<ProductsRequestDelegate> delegate_;
  bool started_ = false;
};

// The path of the application's store receipt file; none when there is none, as always in
// production. Tests point it at a file of their own.
std::optional<std::string> appStoreReceiptURL();
// nullopt goes back to none.
void setAppStoreReceiptURL(std::optional<std::string> path);

}  // namespace platform
