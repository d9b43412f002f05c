/*
 * Reads in-app purchase records out of receipt bytes by sliding over them and matching fixed byte
 * patterns, in which wildcard bytes capture a length. APMReadPurchaseItems jumps from one INTEGER
 * tag byte to the next. Where the in-app attribute pattern matches, it closes the record in
 * progress and opens a fresh CurrentRecord. Elsewhere it tries each field pattern that record has
 * not filled yet, stores the first match through storeField and moves past the value. matchPattern
 * does the bounds checks for every match and returns a view into the data, which
 * APMDataMatchingPattern copies for callers outside this file.
 */
#include "analytics/audiences/purchases/APMInAppPurchaseItem.h"

#include <array>
#include <cstring>
#include <string_view>

#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMServices.h"
#include "platform/text.h"

namespace {

// Short alias that keeps the tables readable; matchPattern lets any data byte match it and takes
// the last captured byte as the value's length.
constexpr std::uint8_t W = kAPMPatternWildcard;

// Every pattern begins with this byte, and the scan searches for it with memchr, so a pattern that
// began with anything else could never be reached.
constexpr std::uint8_t kIntegerTag = 2;

// INTEGER 17 (the in-app attribute type), INTEGER version (captured), OCTET STRING tag.
constexpr std::array<std::uint8_t, 7> kInAppAttributePattern = {2, 1, 17, 2, 1, W, 4};

// Chooses how storeField keeps a matched value: as checked text, as a one-byte flag of 0 or 1, as
// a one-byte purchase type, or as a web order number kept only when nonzero.
enum class FieldKind { UTF8, IA5, Flag, OneByteNumber, WebOrder };

enum class Field {
  ProductID,
  TransactionID,
  OriginalTransactionID,
  SubscriptionExpirationDate,
  FreeTrial,
  IntroductoryOffer,
  PurchaseType,
  WebOrderLineItemID,
  PurchaseDate,
  OriginalPurchaseDate,
  CancellationDate,
};

// Each table pattern has three wildcards, at indexes 6, 8 and 10; every one overwrites the
// capture, so only the last, the inner value's length, decides how many bytes are read.
struct FieldPattern {
  Field field;
  FieldKind kind;
  std::array<std::uint8_t, 11> pattern;
};

// In the order they are tried. Each: INTEGER of length 2 holding the attribute type, INTEGER
// version, OCTET STRING of any length, then the inner value's tag and length.
constexpr std::array<FieldPattern, 11> kFieldPatterns = {{
    {Field::ProductID, FieldKind::UTF8, {2, 2, 6, 166, 2, 1, W, 4, W, 12, W}},
    {Field::TransactionID, FieldKind::UTF8, {2, 2, 6, 167, 2, 1, W, 4, W, 12, W}},
    {Field::OriginalTransactionID, FieldKind::UTF8, {2, 2, 6, 169, 2, 1, W, 4, W, 12, W}},
    {Field::SubscriptionExpirationDate, FieldKind::IA5, {2, 2, 6, 172, 2, 1, W, 4, W, 22, W}},
    {Field::FreeTrial, FieldKind::Flag, {2, 2, 6, 177, 2, 1, W, 4, W, 2, W}},
    {Field::IntroductoryOffer, FieldKind::Flag, {2, 2, 6, 183, 2, 1, W, 4, W, 2, W}},
    {Field::PurchaseType, FieldKind::OneByteNumber, {2, 2, 6, 171, 2, 1, W, 4, W, 2, W}},
    {Field::WebOrderLineItemID, FieldKind::WebOrder, {2, 2, 6, 175, 2, 1, W, 4, W, 2, W}},
    {Field::PurchaseDate, FieldKind::IA5, {2, 2, 6, 168, 2, 1, W, 4, W, 22, W}},
    {Field::OriginalPurchaseDate, FieldKind::IA5, {2, 2, 6, 170, 2, 1, W, 4, W, 22, W}},
    {Field::CancellationDate, FieldKind::IA5, {2, 2, 6, 176, 2, 1, W, 4, W, 22, W}},
}};

// Evaluated at compile time, so adding a pattern with another first byte fails the build instead
// of silently never matching.
constexpr bool allStartWithIntegerTag() {
  for (const FieldPattern& pattern : kFieldPatterns) {
    if (pattern.pattern[0] != kIntegerTag) return false;
  }
  return kInAppAttributePattern[0] == kIntegerTag;
}
static_assert(allStartWithIntegerTag(), "the scan skips to INTEGER tags");

// The record being read, with which of its flags were already found (a flag read as false
// cannot tell that by itself).
struct CurrentRecord {
  // A fresh item for each record; the same pointer goes into the result list, so the list shares
  // it.
  APMInAppPurchaseItemPtr item = std::make_shared<APMInAppPurchaseItem>();
  bool freeTrialFound = false;
  bool introductoryOfferFound = false;

  // Lets each field be filled only once per record: a filled field's pattern is skipped, so a
  // later run of bytes that looks the same cannot overwrite the first value.
  bool has(Field field) const {
    switch (field) {
    case Field::ProductID:
      return item->productID().has_value();
    case Field::TransactionID:
      return item->transactionID().has_value();
    case Field::OriginalTransactionID:
      return item->originalTransactionID().has_value();
    case Field::SubscriptionExpirationDate:
      return item->subscriptionExpirationDateIA5String().has_value();
    case Field::FreeTrial:
      return freeTrialFound;
    case Field::IntroductoryOffer:
      return introductoryOfferFound;
    case Field::PurchaseType:
      return item->purchaseType().has_value();
    case Field::WebOrderLineItemID:
      return item->webOrderLineItemID().has_value();
    case Field::PurchaseDate:
      return item->purchaseDateIA5String().has_value();
    case Field::OriginalPurchaseDate:
      return item->originalPurchaseDateIA5String().has_value();
    case Field::CancellationDate:
      return item->cancellationDateIA5String().has_value();
    }
    // An out-of-range enum value counts as found, so no pattern is tried for it.
    return true;
  }
};

// The value as text; none when its bytes are not of the encoding (UTF-8, or 7-bit ASCII).
std::optional<std::string> decodedString(std::span<const std::uint8_t> value, FieldKind kind) {
  // IA5 accepts only bytes 0 to 127: one byte of 200 makes the whole field none.
  std::string text(value.begin(), value.end());
  if (kind == FieldKind::UTF8) {
    if (!platform::text::isValidUTF8(text)) return std::nullopt;
  } else {
    for (const unsigned char c : text) {
      if (c > 127) return std::nullopt;
    }
  }
  return text;
}

// A value that failed its text check is stored as none, so has() stays false and a later match of
// the same pattern can still fill the field.
void storeString(CurrentRecord& record, Field field, std::optional<std::string> text) {
  APMInAppPurchaseItem& item = *record.item;
  switch (field) {
  case Field::ProductID:
    item.setProductID(std::move(text));
    break;
  case Field::TransactionID:
    item.setTransactionID(std::move(text));
    break;
  case Field::OriginalTransactionID:
    item.setOriginalTransactionID(std::move(text));
    break;
  case Field::SubscriptionExpirationDate:
    item.setSubscriptionExpirationDateIA5String(std::move(text));
    break;
  case Field::PurchaseDate:
    item.setPurchaseDateIA5String(std::move(text));
    break;
  case Field::OriginalPurchaseDate:
    item.setOriginalPurchaseDateIA5String(std::move(text));
    break;
  case Field::CancellationDate:
    item.setCancellationDateIA5String(std::move(text));
    break;
  default:
    break;
  }
}

// Only a one-byte value counts. Once it does, the flag is marked found even when the byte is out
// of range, so a byte of 2 is logged, leaves the flag false and is never replaced.
void storeFlag(CurrentRecord& record, Field field, std::span<const std::uint8_t> value) {
  if (value.size() != 1) return;
  const std::uint8_t byte = value[0];
  const bool freeTrial = field == Field::FreeTrial;
  (freeTrial ? record.freeTrialFound : record.introductoryOfferFound) = true;
  if (byte > 1) {
    if (freeTrial) {
      APMLog(5, 39025, "Subdata FT unexpected value", {platform::Value(std::int64_t{byte})});
    } else {
      APMLog(5, 39028, "Subdata IO unexpected value", {platform::Value(std::int64_t{byte})});
    }
    return;
  }
  if (freeTrial) {
    record.item->setFreeTrial(byte == 1);
  } else {
    record.item->setIntroductoryOffer(byte == 1);
  }
}

void storeField(CurrentRecord& record, const FieldPattern& pattern,
                std::span<const std::uint8_t> value) {
  switch (pattern.kind) {
  case FieldKind::UTF8:
  case FieldKind::IA5:
    storeString(record, pattern.field, decodedString(value, pattern.kind));
    break;
  case FieldKind::Flag:
    storeFlag(record, pattern.field, value);
    break;
  case FieldKind::OneByteNumber:
    // A value of {3} stores 3; any other length leaves the type unset, so the pattern stays open.
    if (value.size() == 1) record.item->setPurchaseType(std::int64_t{value[0]});
    break;
  case FieldKind::WebOrder:
    // A result of 0 leaves the ID unset, so a later match of the same pattern can still fill it.
    if (const auto id = static_cast<std::uint64_t>(
            apm_64LeastSignificantBits(platform::Data(value.data(), value.size())));
        id != 0) {
      record.item->setWebOrderLineItemID(id);
    }
    break;
  }
}

// The bytes after the pattern, in place; see APMDataMatchingPattern.
std::optional<std::span<const std::uint8_t>> matchPattern(std::span<const std::uint8_t> pattern,
                                                          const platform::Data& data,
                                                          std::int64_t offset) {
  // A negative offset, empty data or an empty pattern never match.
  if (offset < 0 || data.empty() || pattern.empty()) return std::nullopt;
  const std::size_t length = data.length();
  const auto start = static_cast<std::uint64_t>(offset);
  // Written so that no sum can wrap: the pattern must end before the last byte.
  if (start >= length || pattern.size() >= length - start) return std::nullopt;
  const std::uint8_t* bytes = data.bytes() + start;
  bool captured = false;
  std::uint8_t last = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == kAPMPatternWildcard) {
      captured = true;
      last = bytes[i];
    } else if (pattern[i] != bytes[i]) {
      return std::nullopt;
    }
  }
  // A pattern without a wildcard, or a captured length of 0, is no match, so an empty value is
  // never returned.
  if (!captured || last == 0) return std::nullopt;
  const std::size_t valueStart = start + pattern.size();
  // For example, with 20 bytes of data, a value starting at index 15 and a captured length of 6,
  // only 5 bytes remain, so there is no match.
  if (length - valueStart < last) return std::nullopt;
  // A long-form length byte is taken as a count all the same, as the reader always has.
  if (last >= 128) APMLog(5, 39027, "Data is longer than 127");
  // The span points into data and is only valid while data lives.
  return std::span<const std::uint8_t>(data.bytes() + valueStart, last);
}

}  // namespace

// Copies the view into its own Data, so the result outlives the input.
std::optional<platform::Data> APMDataMatchingPattern(std::span<const std::uint8_t> pattern,
                                                     const platform::Data& data,
                                                     std::int64_t offset) {
  const auto value = matchPattern(pattern, data, offset);
  if (!value) return std::nullopt;
  return platform::Data(value->data(), value->size());
}

std::optional<platform::Data> APMReceiptInAppAttributeAtOffset(const platform::Data& data,
                                                               std::int64_t offset) {
  // The only wildcard here is the version, so the returned length is the version byte: a version
  // of 0 does not match.
  return APMDataMatchingPattern(kInAppAttributePattern, data, offset);
}

std::optional<std::vector<APMInAppPurchaseItemPtr>>
APMReadPurchaseItems(const platform::Data& data) {
  // Empty data gives none; data with no records gives an empty list.
  if (data.empty()) return std::nullopt;
  std::vector<APMInAppPurchaseItemPtr> items;
  std::optional<CurrentRecord> current;
  const auto length = static_cast<std::int64_t>(data.length());
  // Every step moves forward by at least one byte and tries a fixed set of patterns, so the
  // scan stays linear in the receipt's size. No pattern matches where its INTEGER tag is not,
  // so the scan jumps from one such byte to the next.
  const std::uint8_t* bytes = data.bytes();
  for (std::int64_t offset = 0; offset < length; ++offset) {
    const void* next =
        std::memchr(bytes + offset, kIntegerTag, static_cast<std::size_t>(length - offset));
    if (next == nullptr) break;
    // Jumps straight to the next INTEGER tag; the loop's increment then steps one past it if
    // nothing matches there.
    offset = static_cast<const std::uint8_t*>(next) - bytes;
    if (const auto start = matchPattern(kInAppAttributePattern, data, offset)) {
      // When the next record begins, the one in progress is kept only if it has a product ID.
      if (current && current->item->productID()) items.push_back(current->item);
      current.emplace();
      // The skip is as long as the captured version byte and counts from where the pattern starts.
      offset += static_cast<std::int64_t>(start->size());
      continue;
    }
    // Bytes before the first in-app attribute never fill a record.
    if (!current) continue;
    // Patterns are tried in table order, and the first unfilled one that matches wins. The jump
    // past its value counts from the pattern's start, plus the loop's one byte.
    for (const FieldPattern& pattern : kFieldPatterns) {
      if (current->has(pattern.field)) continue;
      const auto value = matchPattern(pattern.pattern, data, offset);
      if (!value) continue;
      storeField(*current, pattern, *value);
      offset += static_cast<std::int64_t>(value->size());
      break;
    }
  }
  // The record still open at the end is kept whether or not it has a product ID; the comparison
  // keeps it from being added twice.
  if (current && (items.empty() || items.back() != current->item)) {
    items.push_back(current->item);
  }
  return items;
}
