// APMInAppPurchaseItem: one in-app purchase record of the application's store receipt, and the
// reader that finds the records in the receipt's bytes by fixed byte patterns rather than by
// parsing the container, so any run of bytes, however damaged, reads in one linear pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/data.h"

class APMInAppPurchaseItem {
 public:
  // Purchase types as the receipt numbers them.
  static constexpr std::int64_t kNonConsumable = 0;
  static constexpr std::int64_t kConsumable = 1;
  static constexpr std::int64_t kNonRenewingSubscription = 2;
  static constexpr std::int64_t kAutoRenewableSubscription = 3;

  const std::optional<std::string>& productID() const { return productID_; }
  void setProductID(std::optional<std::string> value) { productID_ = std::move(value); }
  const std::optional<std::string>& transactionID() const { return transactionID_; }
  void setTransactionID(std::optional<std::string> value) { transactionID_ = std::move(value); }
  const std::optional<std::string>& originalTransactionID() const { return originalTransactionID_; }
  void setOriginalTransactionID(std::optional<std::string> value) {
    originalTransactionID_ = std::move(value);
  }
  const std::optional<std::string>& subscriptionExpirationDateIA5String() const {
    return subscriptionExpirationDateIA5String_;
  }
  void setSubscriptionExpirationDateIA5String(std::optional<std::string> value) {
    subscriptionExpirationDateIA5String_ = std::move(value);
  }
  bool isFreeTrial() const { return freeTrial_; }
  void setFreeTrial(bool value) { freeTrial_ = value; }
  bool isIntroductoryOffer() const { return introductoryOffer_; }
  void setIntroductoryOffer(bool value) { introductoryOffer_ = value; }
  const std::optional<std::int64_t>& purchaseType() const { return purchaseType_; }
  void setPurchaseType(std::optional<std::int64_t> value) { purchaseType_ = value; }
  const std::optional<std::uint64_t>& webOrderLineItemID() const { return webOrderLineItemID_; }
  void setWebOrderLineItemID(std::optional<std::uint64_t> value) { webOrderLineItemID_ = value; }
  const std::optional<std::string>& purchaseDateIA5String() const { return purchaseDateIA5String_; }
  void setPurchaseDateIA5String(std::optional<std::string> value) {
    purchaseDateIA5String_ = std::move(value);
  }
  const std::optional<std::string>& originalPurchaseDateIA5String() const {
    return originalPurchaseDateIA5String_;
  }
  void setOriginalPurchaseDateIA5String(std::optional<std::string> value) {
    originalPurchaseDateIA5String_ = std::move(value);
  }
  const std::optional<std::string>& cancellationDateIA5String() const {
    return cancellationDateIA5String_;
  }
  void setCancellationDateIA5String(std::optional<std::string> value) {
    cancellationDateIA5String_ = std::move(value);
  }

 private:
  std::optional<std::string> productID_;
  std::optional<std::string> transactionID_;
  std::optional<std::string> originalTransactionID_;
  std::optional<std::string> subscriptionExpirationDateIA5String_;
  bool freeTrial_ = false;
  bool introductoryOffer_ = false;
  std::optional<std::int64_t> purchaseType_;
  std::optional<std::uint64_t> webOrderLineItemID_;
  std::optional<std::string> purchaseDateIA5String_;
  std::optional<std::string> originalPurchaseDateIA5String_;
  std::optional<std::string> cancellationDateIA5String_;
};

using APMInAppPurchaseItemPtr = std::shared_ptr<APMInAppPurchaseItem>;

// The pattern byte that matches any byte and captures it.
inline constexpr std::uint8_t kAPMPatternWildcard = 255;

// The in-app records of a receipt in the order they appear; nil for empty data.
std::optional<std::vector<APMInAppPurchaseItemPtr>>
APMReadPurchaseItems(const platform::Data& data);
// Whether an in-app record starts at the offset: the bytes it returns only signal the match.
std::optional<platform::Data> APMReceiptInAppAttributeAtOffset(const platform::Data& data,
                                                               std::int64_t offset);
// Matches the pattern at the offset and returns the bytes that follow it, as many as the last
// captured byte says; nil when it does not match, captures nothing or 0, or the bytes are not
// all there.
std::optional<platform::Data> APMDataMatchingPattern(std::span<const std::uint8_t> pattern,
                                                     const platform::Data& data,
                                                     std::int64_t offset);
