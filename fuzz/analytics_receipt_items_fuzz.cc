// Reads the purchase records of a store receipt file of any bytes, as purchase reporting reads
// the file from disk, and the pattern matcher underneath at offsets in and out of range.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "analytics/audiences/purchases/APMInAppPurchaseItem.h"
#include "fuzz/fuzz_input.h"
#include "platform/text.h"

namespace {

bool isASCII(const std::optional<std::string>& text) {
  return !text || std::all_of(text->begin(), text->end(),
                              [](char c) { return static_cast<unsigned char>(c) < 128; });
}

bool isText(const std::optional<std::string>& text) {
  return !text || platform::text::isValidUTF8(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const platform::Data receipt = fuzz::dataOf(data, size);
  const auto items = APMReadPurchaseItems(receipt);
  fuzz::fuzzCheck(items.has_value() == (size > 0), "nil exactly for empty data");
  if (items) {
    // Each record starts with its own seven-byte pattern at a later offset than the one before.
    fuzz::fuzzCheck(items->size() <= size / 7 + 1, "no more records than record starts");
    for (const APMInAppPurchaseItemPtr& item : *items) {
      fuzz::fuzzCheck(isText(item->productID()) && isText(item->transactionID()) &&
                          isText(item->originalTransactionID()),
                      "identifiers are well-formed text");
      fuzz::fuzzCheck(isASCII(item->purchaseDateIA5String()) &&
                          isASCII(item->originalPurchaseDateIA5String()) &&
                          isASCII(item->subscriptionExpirationDateIA5String()) &&
                          isASCII(item->cancellationDateIA5String()),
                      "dates are ASCII");
      fuzz::fuzzCheck(!item->purchaseType() ||
                          (*item->purchaseType() >= 0 && *item->purchaseType() <= 255),
                      "a purchase type is one byte");
      fuzz::fuzzCheck(item->webOrderLineItemID() != std::optional<std::uint64_t>(0),
                      "a web order line item ID is never zero");
    }
    for (std::size_t i = 0; i + 1 < items->size(); ++i) {
      fuzz::fuzzCheck((*items)[i]->productID().has_value(),
                      "only the last record may lack a product ID");
    }
  }

  // The input's first bytes as a pattern, tried at offsets around the data.
  fuzz::FuzzInput input(data, size);
  const std::string pattern = input.text(input.byte() % 16);
  const std::span<const std::uint8_t> patternBytes(
      reinterpret_cast<const std::uint8_t*>(pattern.data()), pattern.size());
  for (const std::int64_t offset :
       {std::int64_t{-1}, std::int64_t{0}, static_cast<std::int64_t>(size / 2),
        static_cast<std::int64_t>(size), static_cast<std::int64_t>(size) + 1, INT64_MAX}) {
    const auto value = APMDataMatchingPattern(patternBytes, receipt, offset);
    if (!value) continue;
    fuzz::fuzzCheck(offset >= 0 && !value->empty() && value->length() <= 255,
                    "a match gives 1 to 255 bytes from a real offset");
    fuzz::fuzzCheck(static_cast<std::size_t>(offset) + pattern.size() + value->length() <= size,
                    "the bytes lie within the data");
  }
  return 0;
}
