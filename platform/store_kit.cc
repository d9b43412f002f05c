/*
 * Implements exact decimal prices, the payment queue's weakly held observers, the process-wide
 * store back end and receipt location, and one-shot products requests. Process-wide state lives in
 * function-local statics behind one shared mutex. The queue and each request guard their own state
 * with their own mutex, and they call observers and delegates only after releasing it. A request
 * keeps the back end that was installed when it was created, not the one installed when it starts.
 */
#include "platform/store_kit.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace platform {

namespace {

std::mutex& storeMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<StoreBackEnd>& installedBackEnd() {
  static std::shared_ptr<StoreBackEnd> backEnd;
  return backEnd;
}

std::optional<std::string>& receiptLocation() {
  static std::optional<std::string> location;
  return location;
}

}  // namespace

// The exponent is clamped before normalize runs, so normalize starts within bounds; (1500, -3)
// becomes (15, -1).
StoreDecimal::StoreDecimal(std::int64_t significand, std::int32_t exponent)
    : significand_(significand), exponent_(std::clamp(exponent, kMinExponent, kMaxExponent)) {
  normalize();
}

void StoreDecimal::normalize() {
  if (significand_ == 0) {
    exponent_ = 0;
    return;
  }
  // Trailing zeros move into the exponent until it reaches kMaxExponent; 2970000 × 10^0 becomes
  // 297 × 10^4.
  while (significand_ % 10 == 0 && exponent_ < kMaxExponent) {
    significand_ /= 10;
    ++exponent_;
  }
}

// Digits build one integer, and each digit after the point lowers the exponent by one: "0.99"
// reads as 99 × 10^-2 and "3." as 3 × 10^0. Text without any digit fails, such as "", "-" or ".".
std::optional<StoreDecimal> StoreDecimal::fromString(std::string_view text) {
  bool negative = false;
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  std::int64_t significand = 0;
  std::int32_t exponent = 0;
  bool sawDigit = false;
  bool sawPoint = false;
  for (const char c : text) {
    if (c == '.') {
      if (sawPoint) return std::nullopt;
      sawPoint = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    sawDigit = true;
    // Leading zeros cost nothing; any other digit must fit.
    if (significand == 0 && c == '0') {
      // Zeros after the point still count as places before the first nonzero digit: "0.05" gives 5
      // × 10^-2.
      if (sawPoint) {
        if (exponent == kMinExponent) return std::nullopt;
        --exponent;
      }
      continue;
    }
    // A significand that would pass INT64_MAX rejects the text instead of wrapping.
    if (__builtin_mul_overflow(significand, 10, &significand) ||
        __builtin_add_overflow(significand, c - '0', &significand)) {
      return std::nullopt;
    }
    if (sawPoint) {
      if (exponent == kMinExponent) return std::nullopt;
      --exponent;
    }
  }
  if (!sawDigit) return std::nullopt;
  // The magnitude is at most INT64_MAX, so negating it fits. The constructor strips trailing
  // zeros, so "1.50" and "1.5" compare equal.
  return StoreDecimal(negative ? -significand : significand, exponent);
}

std::optional<StoreDecimal> StoreDecimal::multipliedBy(std::int64_t factor) const {
  std::int64_t product = 0;
  // The exponent stays as it is: 99 × 10^-2 times 3 is 297 × 10^-2, exactly 2.97. A significand
  // that overflows gives none.
  if (__builtin_mul_overflow(significand_, factor, &product)) return std::nullopt;
  return StoreDecimal(product, exponent_);
}

double StoreDecimal::doubleValue() const {
  // The C library reads "<digits>e<exponent>" correctly rounded, in any locale.
  const std::string text = std::to_string(significand_) + "e" + std::to_string(exponent_);
  return std::strtod(text.c_str(), nullptr);
}

std::string StoreDecimal::description() const {
  const bool negative = significand_ < 0;
  // The magnitude as text; the most negative significand has no positive int64.
  std::string digits = std::to_string(significand_);
  if (negative) digits.erase(0, 1);
  // Zeros are appended for a nonnegative exponent: 297 × 10^4 prints "2970000". Zero prints "0".
  if (exponent_ >= 0) {
    if (significand_ != 0) digits.append(static_cast<std::size_t>(exponent_), '0');
  } else {
    const std::size_t fraction = static_cast<std::size_t>(-exponent_);
    // Left padding ensures a digit before the point: 5 × 10^-2 becomes "005", then "0.05".
    if (digits.size() <= fraction) digits.insert(0, fraction - digits.size() + 1, '0');
    digits.insert(digits.size() - fraction, 1, '.');
  }
  return negative ? "-" + digits : digits;
}

// Made once on first use and owned by a shared_ptr, which shared_from_this in deliverTransactions
// requires.
const std::shared_ptr<PaymentQueue>& PaymentQueue::defaultQueue() {
  static const std::shared_ptr<PaymentQueue> queue = std::make_shared<PaymentQueue>();
  return queue;
}

void PaymentQueue::addTransactionObserver(
    const std::shared_ptr<PaymentTransactionObserver>& observer) {
  if (!observer) return;
  std::lock_guard lock(mutex_);
  // Dropping expired entries and any earlier registration of this observer before appending leaves
  // one registration, now last in delivery order.
  std::erase_if(observers_, [&](const auto& held) {
    const auto live = held.lock();
    return !live || live == observer;
  });
  observers_.push_back(observer);
}

void PaymentQueue::removeTransactionObserver(
    const std::shared_ptr<PaymentTransactionObserver>& observer) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [&](const auto& held) {
    const auto live = held.lock();
    return !live || live == observer;
  });
}

void PaymentQueue::deliverTransactions(const std::vector<PaymentTransactionPtr>& transactions) {
  std::vector<std::shared_ptr<PaymentTransactionObserver>> live;
  {
    std::lock_guard lock(mutex_);
    // Strong references are taken under the lock. An observer released during delivery is still
    // called this round, and changes that observers make apply from the next delivery.
    std::erase_if(observers_, [](const auto& held) { return held.expired(); });
    for (const auto& held : observers_) {
      if (auto observer = held.lock()) live.push_back(std::move(observer));
    }
  }
  // Called outside the lock: an observer may add or remove observers.
  const std::shared_ptr<PaymentQueue> self = shared_from_this();
  for (const auto& observer : live) observer->paymentQueue(self, transactions);
}

std::shared_ptr<StoreBackEnd> StoreBackEnd::current() {
  std::lock_guard lock(storeMutex());
  return installedBackEnd();
}

// Swapping under the mutex hands the previous back end back, so a test can restore it.
std::shared_ptr<StoreBackEnd> StoreBackEnd::install(std::shared_ptr<StoreBackEnd> backEnd) {
  std::lock_guard lock(storeMutex());
  std::swap(installedBackEnd(), backEnd);
  return backEnd;
}

// The constructor is private, so make_shared cannot reach it. Without an installed back end no
// request exists.
std::shared_ptr<ProductsRequest> ProductsRequest::create(std::set<std::string> productIdentifiers) {
  std::shared_ptr<StoreBackEnd> backEnd = StoreBackEnd::current();
  if (!backEnd) return nullptr;
  return std::shared_ptr<ProductsRequest>(
      new ProductsRequest(std::move(productIdentifiers), std::move(backEnd)));
}

void ProductsRequest::setDelegate(const std::shared_ptr<ProductsRequestDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<ProductsRequestDelegate> ProductsRequest::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void ProductsRequest::start() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  // The completion holds the request until the store answers, as a running request is kept
  // alive by the store; a second call of the completion finds nothing left to answer.
  auto self = std::make_shared<std::shared_ptr<ProductsRequest>>(shared_from_this());
  auto mutex = std::make_shared<std::mutex>();
  backEnd_->fetchProducts(
      productIdentifiers_, [self, mutex](std::optional<ProductsResponse> response, ErrorPtr error) {
        std::shared_ptr<ProductsRequest> request;
        {
          std::lock_guard lock(*mutex);
          request = std::move(*self);
          self->reset();
        }
        if (!request) return;
        // The delegate is looked up when the answer arrives. If it has gone, the answer is
        // dropped.
        const std::shared_ptr<ProductsRequestDelegate> delegate = request->delegate();
        if (!delegate) return;
        if (response) {
          delegate->productsRequest(request, *response);
        } else {
          // A completion with neither a response nor an error reaches the delegate as code 0 in
          // kStoreErrorDomain.
          delegate->request(request, error ? error : makeError(kStoreErrorDomain, 0));
        }
      });
}

// Guarded by the same mutex as the installed back end.
std::optional<std::string> appStoreReceiptURL() {
  std::lock_guard lock(storeMutex());
  return receiptLocation();
}

void setAppStoreReceiptURL(std::optional<std::string> path) {
  std::lock_guard lock(storeMutex());
  receiptLocation() = std::move(path);
}

}  // namespace platform
