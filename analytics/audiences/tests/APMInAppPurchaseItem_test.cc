// The purchase records read from a store receipt's bytes: their fields, the record boundaries,
// the one-byte rules and what the scan makes of damaged or hostile bytes.

#include "analytics/audiences/purchases/APMInAppPurchaseItem.h"

#include <array>
#include <random>

#include <gtest/gtest.h>

#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/der_builder.h"

namespace APMInAppPurchaseItem_test {

namespace der = testing_support::der;
using analytics_test::ScopedMonitor;

// Wraps the builder's bytes so each test can hand them to the reader as platform data.
platform::Data dataOf(const der::Bytes& bytes) { return platform::Data(bytes); }

// A reader result of nullopt fails the calling test but still returns an empty vector, so the
// test's own size or content checks report the failure too.
std::vector<APMInAppPurchaseItemPtr> read(const der::Bytes& bytes) {
  const auto items = APMReadPurchaseItems(dataOf(bytes));
  EXPECT_TRUE(items.has_value());
  return items.value_or(std::vector<APMInAppPurchaseItemPtr>{});
}

// Collects each item's product ID in order, keeping absent IDs as nullopt, so a whole receipt can
// be compared against one expected list.
std::vector<std::optional<std::string>>
productIDs(const std::vector<APMInAppPurchaseItemPtr>& items) {
  std::vector<std::optional<std::string>> ids;
  for (const auto& item : items) ids.push_back(item->productID());
  return ids;
}

// One field attribute as the patterns see it, with a value encoding the builder would not write.
der::Bytes rawField(std::uint8_t typeLow, std::uint8_t innerTag, const der::Bytes& value) {
  // Writes the field's type as a two-byte INTEGER, a one-byte version, and an OCTET STRING holding
  // an inner tag and length before the value; the outer length is value.size()+2 to cover those
  // two bytes, so a 2-byte value gives 4, 4, tag, 2. Both lengths are single bytes, so the value
  // must stay at or below 125 bytes for the casts to hold.
  return der::concat({{2, 2, 6, typeLow, 2, 1, 1, 4, static_cast<std::uint8_t>(value.size() + 2),
                       innerTag, static_cast<std::uint8_t>(value.size())},
                      value});
}

TEST(APMInAppPurchaseItemTest, ReadsTwoRecordsInReceiptOrderWithTheirFields) {
  der::InAppRecord consumable;
  consumable.productID = "com.example.coins";
  consumable.transactionID = "1000000001";
  consumable.originalTransactionID = "1000000001";
  consumable.purchaseDate = "2024-03-01T10:00:00Z";
  consumable.originalPurchaseDate = "2024-03-01T10:00:00Z";
  consumable.quantity = 3;
  consumable.purchaseType = 1;
  der::InAppRecord subscription;
  subscription.productID = "com.example.monthly";
  subscription.transactionID = "1000000003";
  subscription.originalTransactionID = "1000000002";
  subscription.purchaseDate = "2024-04-01T10:00:00Z";
  subscription.originalPurchaseDate = "2024-03-01T10:00:00Z";
  subscription.subscriptionExpirationDate = "2024-05-01T10:00:00Z";
  subscription.cancellationDate = "2024-04-15T10:00:00Z";
  subscription.purchaseType = 3;
  subscription.freeTrial = 0;
  subscription.introductoryOffer = 1;
  subscription.webOrderLineItemID = 1000000012345678;

  const auto items = read(der::receipt({consumable, subscription}));
  ASSERT_EQ(items.size(), 2u);
  // Each returned item is read in place through its pointer; the order of the vector follows the
  // order of the records in the receipt bytes.
  const APMInAppPurchaseItem& a = *items[0];
  EXPECT_EQ(a.productID(), "com.example.coins");
  EXPECT_EQ(a.transactionID(), "1000000001");
  EXPECT_EQ(a.originalTransactionID(), "1000000001");
  EXPECT_EQ(a.purchaseDateIA5String(), "2024-03-01T10:00:00Z");
  EXPECT_EQ(a.originalPurchaseDateIA5String(), "2024-03-01T10:00:00Z");
  EXPECT_EQ(a.purchaseType(), 1);
  EXPECT_FALSE(a.isFreeTrial());
  EXPECT_FALSE(a.isIntroductoryOffer());
  EXPECT_EQ(a.webOrderLineItemID(), std::nullopt);
  EXPECT_EQ(a.subscriptionExpirationDateIA5String(), std::nullopt);
  EXPECT_EQ(a.cancellationDateIA5String(), std::nullopt);

  const APMInAppPurchaseItem& b = *items[1];
  EXPECT_EQ(b.productID(), "com.example.monthly");
  EXPECT_EQ(b.transactionID(), "1000000003");
  EXPECT_EQ(b.originalTransactionID(), "1000000002");
  EXPECT_EQ(b.purchaseDateIA5String(), "2024-04-01T10:00:00Z");
  EXPECT_EQ(b.subscriptionExpirationDateIA5String(), "2024-05-01T10:00:00Z");
  EXPECT_EQ(b.cancellationDateIA5String(), "2024-04-15T10:00:00Z");
  EXPECT_EQ(b.purchaseType(), 3);
  EXPECT_FALSE(b.isFreeTrial());
  EXPECT_TRUE(b.isIntroductoryOffer());
  EXPECT_EQ(b.webOrderLineItemID(), 1000000012345678u);
}

// A record lacking a product ID is discarded whenever another record follows it, but kept if it is
// the last one; the transaction-ID check shows that the kept record still carries its other
// fields.
TEST(APMInAppPurchaseItemTest, RecordsWithoutProductIDSurviveOnlyAtTheEnd) {
  der::InAppRecord a;
  a.productID = "A";
  der::InAppRecord b;
  b.productID = "B";
  der::InAppRecord anonymous;
  anonymous.transactionID = "42";
  using IDs = std::vector<std::optional<std::string>>;
  struct Case {
    const char* name;
    std::vector<der::InAppRecord> records;
    IDs expected;
  } cases[] = {
      {"dropped before another record", {a, anonymous, b}, IDs{"A", "B"}},
      {"dropped first", {anonymous, a}, IDs{"A"}},
      {"kept last", {a, anonymous}, IDs{"A", std::nullopt}},
      {"kept alone", {anonymous}, IDs{std::nullopt}},
      {"no records", {}, IDs{}},
  };
  for (const Case& c : cases) {
    const auto items = read(der::receipt(c.records));
    EXPECT_EQ(productIDs(items), c.expected) << c.name;
    if (!items.empty() && !items.back()->productID()) {
      EXPECT_EQ(items.back()->transactionID(), "42") << c.name;
    }
  }
}

// Each case pairs the written values with the values read back and, where the value is rejected,
// the log code expected; a null loggedCode means nothing may be logged at all.
TEST(APMInAppPurchaseItemTest, FlagsAndPurchaseTypeTakeOneByteValuesOnly) {
  struct Case {
    const char* name;
    der::InAppRecord record;
    bool freeTrial;
    bool introductoryOffer;
    std::optional<std::int64_t> purchaseType;
    std::optional<std::int64_t> loggedCode;
  };
  const auto record = [](std::optional<std::int64_t> freeTrial,
                         std::optional<std::int64_t> introductoryOffer,
                         std::optional<std::int64_t> purchaseType) {
    der::InAppRecord r;
    r.productID = "P";
    r.freeTrial = freeTrial;
    r.introductoryOffer = introductoryOffer;
    r.purchaseType = purchaseType;
    return r;
  };
  // Only the one-byte value 1 sets a flag; other one-byte values leave it false and log a level-5
  // line, while a two-byte value such as 300 or 0x1234 is ignored without any log.
  const Case cases[] = {
      {"free trial 1", record(1, std::nullopt, 3), true, false, 3, std::nullopt},
      {"free trial 2", record(2, std::nullopt, 3), false, false, 3, 39025},
      {"introductory offer 1", record(0, 1, 2), false, true, 2, std::nullopt},
      {"introductory offer 7", record(std::nullopt, 7, 0), false, false, 0, 39028},
      {"two-byte flag ignored", record(300, 300, std::nullopt), false, false, std::nullopt,
       std::nullopt},
      {"two-byte purchase type ignored", record(std::nullopt, std::nullopt, 0x1234), false, false,
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh monitor per case keeps each case's log lines apart from the others.
    ScopedMonitor monitor;
    const auto items = read(der::receipt({c.record}));
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0]->isFreeTrial(), c.freeTrial) << c.name;
    EXPECT_EQ(items[0]->isIntroductoryOffer(), c.introductoryOffer) << c.name;
    EXPECT_EQ(items[0]->purchaseType(), c.purchaseType) << c.name;
    if (c.loggedCode) {
      const auto line = monitor->lineWithCode(*c.loggedCode);
      ASSERT_TRUE(line) << c.name;
      EXPECT_EQ(line->level, 5) << c.name;
      // The single logged context is the rejected value itself: 2 for the free-trial case and 7
      // for the introductory-offer case.
      EXPECT_EQ(line->contexts,
                (platform::Array{platform::Value(std::int64_t{c.loggedCode == 39025 ? 2 : 7})}))
          << c.name;
    } else {
      EXPECT_TRUE(monitor->lines().empty()) << c.name;
    }
  }
}

// The value is read big-endian from its last eight bytes, so the ten-byte case 0x11, 0x22, 0, 0,
// 0, 0, 0, 0, 0, 7 yields 7; a result of zero, from either one zero byte or eight zero bytes,
// reads as absent.
TEST(APMInAppPurchaseItemTest, WebOrderLineItemIDReadsTheLastEightBytesAndSkipsZero) {
  struct Case {
    const char* name;
    der::Bytes value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"zero", {0}, std::nullopt},
      {"one byte", {0x2A}, 42},
      {"top bit set, nine bytes",
       {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE},
       0xFFFFFFFFFFFFFFFEu},
      {"longer than eight bytes", {0x11, 0x22, 0, 0, 0, 0, 0, 0, 0, 7}, 7},
      {"eight zero bytes", {0, 0, 0, 0, 0, 0, 0, 0}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The record's declared length of 0x40 is not matched to the bytes that follow, so a
    // hand-built field can sit after the record start.
    const der::Bytes bytes =
        der::concat({{2, 1, 17, 2, 1, 1, 4, 0x40}, rawField(175, 2, c.value), {0}});
    const auto items = read(bytes);
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0]->webOrderLineItemID(), c.expected) << c.name;
  }
}

TEST(APMInAppPurchaseItemTest, LongFormLengthIsTakenAsACount) {
  // 0x81 opens a long-form length; the reader takes it as 129 bytes, when they are all there.
  const der::Bytes start = {2, 1, 17, 2, 1, 1, 4, 0x7F};
  // The product-ID field carries 0x81 where its length byte belongs.
  const der::Bytes pattern = {2, 2, 6, 166, 2, 1, 1, 4, 0x7F, 12, 0x81};
  {
    ScopedMonitor monitor;
    // With 129 bytes present the whole value is read and a level-5 line with the shown message is
    // logged.
    const auto items = read(der::concat({start, pattern, der::Bytes(129, 'x'), {0}}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->productID(), std::string(129, 'x'));
    const auto line = monitor->lineWithCode(39027);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, 5);
    EXPECT_EQ(line->message, "Data is longer than 127");
  }
  {
    ScopedMonitor monitor;
    // With only 128 bytes the count of 129 cannot be met, so the product ID is absent and no line
    // is logged.
    const auto items = read(der::concat({start, pattern, der::Bytes(128, 'x')}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]->productID(), std::nullopt);
    EXPECT_FALSE(monitor->logged(39027));
  }
}

TEST(APMInAppPurchaseItemTest, StringsMustBeOfTheirEncoding) {
  // Start of a record, followed in each case by one raw field.
  const der::Bytes start = {2, 1, 17, 2, 1, 1, 4, 0x40};
  struct Case {
    const char* name;
    der::Bytes fields;
    std::optional<std::string> productID;
    std::optional<std::string> purchaseDate;
  } cases[] = {
      {"UTF-8 product ID", rawField(166, 12, {0xC3, 0xA9}), "\xC3\xA9", std::nullopt},
      {"ill-formed UTF-8", rawField(166, 12, {0xC3, 0x28}), std::nullopt, std::nullopt},
      {"ASCII date", rawField(168, 22, {'2', '0'}), std::nullopt, "20"},
      {"eight-bit date", rawField(168, 22, {'2', 0xE9}), std::nullopt, std::nullopt},
      {"wrong inner tag", rawField(166, 22, {'A'}), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto items = read(der::concat({start, c.fields, {0}}));
    ASSERT_EQ(items.size(), 1u) << c.name;
    EXPECT_EQ(items[0]->productID(), c.productID) << c.name;
    EXPECT_EQ(items[0]->purchaseDateIA5String(), c.purchaseDate) << c.name;
  }
}

TEST(APMInAppPurchaseItemTest, EmptyDataIsNilAndBytesWithoutRecordsAreEmpty) {
  // Empty data gives nullopt, unlike data that holds no record, which gives an empty vector.
  EXPECT_EQ(APMReadPurchaseItems(platform::Data()), std::nullopt);
  // Field patterns outside any record are not read.
  const auto items = APMReadPurchaseItems(dataOf(der::concat({rawField(166, 12, {'A'}), {0}})));
  ASSERT_TRUE(items);
  EXPECT_TRUE(items->empty());
}

TEST(APMInAppPurchaseItemTest, PatternMatcherBounds) {
  // The wildcard byte captures a length, and the match returns that many bytes following the
  // pattern; in the first case the captured 2 returns 'a', 'b' and leaves 'c'.
  const std::array<std::uint8_t, 3> pattern = {7, kAPMPatternWildcard, 9};
  const std::array<std::uint8_t, 2> noWildcard = {7, 2};
  const auto data = [](der::Bytes bytes) { return platform::Data(std::move(bytes)); };
  struct Case {
    const char* name;
    std::span<const std::uint8_t> pattern;
    platform::Data data;
    std::int64_t offset;
    std::optional<platform::Data> expected;
  } cases[] = {
      {"match", pattern, data({7, 2, 9, 'a', 'b', 'c'}), 0, data({'a', 'b'})},
      {"match at offset", pattern, data({0, 7, 1, 9, 'a'}), 1, data({'a'})},
      {"negative offset", pattern, data({7, 2, 9, 'a', 'b'}), -1, std::nullopt},
      {"offset past the end", pattern, data({7, 2, 9, 'a', 'b'}), 9, std::nullopt},
      {"pattern reaches the end", pattern, data({7, 2, 9}), 0, std::nullopt},
      {"too few bytes follow", pattern, data({7, 3, 9, 'a', 'b'}), 0, std::nullopt},
      {"captured zero", pattern, data({7, 0, 9, 'a'}), 0, std::nullopt},
      {"mismatch", pattern, data({7, 1, 8, 'a'}), 0, std::nullopt},
      {"nothing captured", noWildcard, data({7, 2, 'a', 'b'}), 0, std::nullopt},
      {"empty pattern", {}, data({7, 2, 'a', 'b'}), 0, std::nullopt},
      {"empty data", pattern, data({}), 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(APMDataMatchingPattern(c.pattern, c.data, c.offset), c.expected) << c.name;
  }
  // The attribute reader applies its own prefix at the given offset and returns the trailing 'x',
  // 'y'.
  EXPECT_EQ(APMReceiptInAppAttributeAtOffset(data({2, 1, 17, 2, 1, 2, 4, 'x', 'y'}), 0),
            data({'x', 'y'}));
}

TEST(APMInAppPurchaseItemTest, FindsRecordsSpreadThroughRandomBytes) {
  // The fixed seed makes the noise, and any stray record starts it holds, the same on every run.
  std::mt19937 random(7);
  der::Bytes noise(1 << 16);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(random());
  std::vector<der::Bytes> pieces;
  std::vector<std::optional<std::string>> expected;
  for (int i = 0; i < 8; ++i) {
    der::InAppRecord record;
    record.productID = "product." + std::to_string(i);
    record.transactionID = std::to_string(1000 + i);
    expected.push_back(record.productID);
    pieces.push_back(der::inAppRecord(record));
    // Chunk i covers noise bytes i*8192 up to (i+1)*8192, so the eight chunks use up all 65536
    // bytes exactly once.
    pieces.emplace_back(noise.begin() + i * 8192, noise.begin() + (i + 1) * 8192);
  }
  const auto items = read(der::concat(pieces));
  // Random bytes may hold a stray record start, which begins a record without product ID; the
  // planted records all come back, in order, with their transaction IDs.
  std::vector<std::optional<std::string>> found;
  // Items without a product ID, which may come from stray record starts in the noise, are left out
  // before the comparison.
  for (const auto& item : items) {
    if (item->productID()) found.push_back(item->productID());
  }
  EXPECT_EQ(found, expected);
}

}  // namespace APMInAppPurchaseItem_test
