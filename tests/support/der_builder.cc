/*
 * Builds DER encodings as byte vectors from the inside out: each helper encodes its contents and
 * wraps them with element, which adds the tag and the definite length. Sets and sequences
 * concatenate already encoded children in the order given. attribute, inAppRecord and receipt
 * build the store receipt shape on top: a receipt is a SET of attributes, and each record becomes
 * one type 17 attribute whose value is a SET of field attributes.
 */
#include "tests/support/der_builder.h"

namespace testing_support::der {

namespace {

constexpr std::uint8_t kIntegerTag = 0x02;
constexpr std::uint8_t kOctetStringTag = 0x04;
constexpr std::uint8_t kUTF8StringTag = 0x0C;
constexpr std::uint8_t kIA5StringTag = 0x16;
constexpr std::uint8_t kSequenceTag = 0x30;
constexpr std::uint8_t kSetTag = 0x31;

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

Bytes element(std::uint8_t tag, const Bytes& contents) {
  Bytes out{tag};
  const std::size_t length = contents.size();
  // Example: 100 content bytes give length byte 0x64; 300 (0x12C) give 0x82 0x01 0x2C, the first
  // byte marking two length digits.
  if (length < 128) {
    out.push_back(static_cast<std::uint8_t>(length));
  } else {
    Bytes digits;
    // Digits are produced least significant first and inserted at the front, so they end up most
    // significant first.
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
      digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xFF));
    }
    out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    out.insert(out.end(), digits.begin(), digits.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes integer(std::int64_t value) {
  Bytes bytes;
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> shift));
  }
  // Drop leading bytes that only repeat the sign.
  while (bytes.size() > 1 && ((bytes[0] == 0x00 && (bytes[1] & 0x80) == 0) ||
                              (bytes[0] == 0xFF && (bytes[1] & 0x80) != 0))) {
    // Example: 128 trims to 00 80, keeping the zero because 80 has its top bit set; -129 trims to
    // FF 7F; 0 keeps a single 00 byte.
    bytes.erase(bytes.begin());
  }
  return element(kIntegerTag, bytes);
}

Bytes unsignedInteger(std::uint64_t value) {
  Bytes bytes;
  for (int shift = 56; shift >= 0; shift -= 8) {
    bytes.push_back(static_cast<std::uint8_t>(value >> shift));
  }
  // Example: 255 trims to 00 FF and needs no more; 2^63 keeps all eight bytes, starting 80, and
  // gets 00 in front, making nine.
  while (bytes.size() > 1 && bytes[0] == 0x00 && (bytes[1] & 0x80) == 0) {
    bytes.erase(bytes.begin());
  }
  if (bytes[0] & 0x80) bytes.insert(bytes.begin(), 0x00);
  return element(kIntegerTag, bytes);
}

Bytes octetString(const Bytes& contents) { return element(kOctetStringTag, contents); }
Bytes utf8String(std::string_view text) { return element(kUTF8StringTag, textBytes(text)); }
Bytes ia5String(std::string_view text) { return element(kIA5StringTag, textBytes(text)); }
Bytes set(const std::vector<Bytes>& elements) { return element(kSetTag, concat(elements)); }
Bytes sequence(const std::vector<Bytes>& elements) {
  return element(kSequenceTag, concat(elements));
}

Bytes concat(const std::vector<Bytes>& pieces) {
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

Bytes attribute(std::int64_t type, const Bytes& value, std::int64_t version) {
  return sequence({integer(type), integer(version), octetString(value)});
}

Bytes inAppRecord(const InAppRecord& record) {
  std::vector<Bytes> fields;
  // The flag picks UTF8String or IA5String inside the octet string; absent values add nothing, and
  // fields go in the order of the calls below, by type number.
  const auto text = [&](std::int64_t type, const std::optional<std::string>& value, bool utf8) {
    if (value) fields.push_back(attribute(type, utf8 ? utf8String(*value) : ia5String(*value)));
  };
  const auto number = [&](std::int64_t type, const std::optional<std::int64_t>& value) {
    if (value) fields.push_back(attribute(type, integer(*value)));
  };
  number(1701, record.quantity);
  text(1702, record.productID, true);
  text(1703, record.transactionID, true);
  text(1704, record.purchaseDate, false);
  text(1705, record.originalTransactionID, true);
  text(1706, record.originalPurchaseDate, false);
  number(1707, record.purchaseType);
  text(1708, record.subscriptionExpirationDate, false);
  // Uses unsignedInteger so values of 2^63 and above still encode as positive.
  if (record.webOrderLineItemID) {
    fields.push_back(attribute(1711, unsignedInteger(*record.webOrderLineItemID)));
  }
  text(1712, record.cancellationDate, false);
  number(1713, record.freeTrial);
  number(1719, record.introductoryOffer);
  // Wrapped as attribute type 17 with version 1, its octet string holding the set of fields.
  return attribute(17, set(fields));
}

Bytes receipt(const std::vector<InAppRecord>& records) {
  // The bundle identifier attribute (type 2) comes first, then one type 17 attribute per record in
  // the given order; no records leaves only the identifier.
  std::vector<Bytes> attributes{attribute(2, utf8String("com.example.vilmo"))};
  for (const InAppRecord& record : records) attributes.push_back(inAppRecord(record));
  return set(attributes);
}

}  // namespace testing_support::der
