// DER builder: just enough of the encoding to write synthetic store receipts for tests (and
// their fuzz seeds): integers, strings, octet strings, sets and sequences, and the receipt's
// in-app purchase records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support::der {

using Bytes = std::vector<std::uint8_t>;

// Tag, definite length (short form below 128, long form above) and contents.
Bytes element(std::uint8_t tag, const Bytes& contents);
// Two's complement in the fewest bytes.
Bytes integer(std::int64_t value);
// An unsigned value, with the leading zero byte DER needs when its top bit is set.
Bytes unsignedInteger(std::uint64_t value);
Bytes octetString(const Bytes& contents);
Bytes utf8String(std::string_view text);
Bytes ia5String(std::string_view text);
Bytes set(const std::vector<Bytes>& elements);
Bytes sequence(const std::vector<Bytes>& elements);
// The pieces one after another, for encodings no well-formed receipt has.
Bytes concat(const std::vector<Bytes>& pieces);

// One receipt attribute: SEQUENCE { INTEGER type, INTEGER version, OCTET STRING value }.
Bytes attribute(std::int64_t type, const Bytes& value, std::int64_t version = 1);

// The fields of one in-app purchase record; absent ones are left out of the record.
struct InAppRecord {
  std::optional<std::string> productID;
  std::optional<std::string> transactionID;
  std::optional<std::string> originalTransactionID;
  std::optional<std::string> purchaseDate;
  std::optional<std::string> originalPurchaseDate;
  std::optional<std::string> subscriptionExpirationDate;
  std::optional<std::string> cancellationDate;
  std::optional<std::int64_t> quantity;
  std::optional<std::int64_t> purchaseType;
  std::optional<std::int64_t> freeTrial;
  std::optional<std::int64_t> introductoryOffer;
  std::optional<std::uint64_t> webOrderLineItemID;
};

// The in-app attribute (type 17) whose value is the SET of the record's field attributes.
Bytes inAppRecord(const InAppRecord& record);
// A receipt payload: a SET holding a bundle identifier attribute and the records.
Bytes receipt(const std::vector<InAppRecord>& records);

}  // namespace testing_support::der
