/*
 * Tests how events are made, refused, copied, compared and hashed, archived and decoded, and how
 * their custom bytes hold an event code and network-info fields as JSON. Before each case the
 * fixture loads the event's classes and holds a manual clock, so expiry dates are exact numbers:
 * the clock starts at 1,700,000,000 seconds and moves only when a case advances it. Its helpers
 * build an event around a byte payload, send an event through the archiver and back, or decode an
 * archive written key by key. That last helper lets a case reach decode paths a real event never
 * writes.
 */
#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORLogCapture.h"
#include "ReroraDataTransport/RDTCORLibrary/tests/RDTCORTestSupport.h"
#include "platform/keyed_archive.h"
#include "platform/plist.h"
#include "tests/support/main_queue.h"

namespace {

using platform::Data;
using transport_testing::BytesObject;
using transport_testing::LogCapture;

// Writes exactly the keys a case gives, under the event's class name, so that a case can
// make archives the event itself would never write.
class HandMadeEventArchive : public platform::SecureCodingObject {
 public:
  // The callable is kept and run each time the archiver asks this object to encode itself, so one
  // case can write any mix of keys or wrong kinds.
  explicit HandMadeEventArchive(std::function<void(platform::KeyedArchiver&)> encode)
      : encode_(std::move(encode)) {}
  // Reporting the event's class name makes the unarchiver decode these hand-written keys as an
  // event.
  std::string archiveClassName() const override { return kRDTCOREventClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override { encode_(coder); }

 private:
  std::function<void(platform::KeyedArchiver&)> encode_;
};

class RDTCOREventTest : public ::testing::Test {
 protected:
  // Archiving needs the event's classes known; without this load, archiving an event returns
  // nothing.
  void SetUp() override { RDTCOREvent::load(); }

  // The payload's bytes are read when setDataObject is called, so every event from here has
  // serialized bytes equal to the given string.
  static std::shared_ptr<RDTCOREvent> makeEvent(std::string payload = "payload") {
    auto event = RDTCOREvent::initWithMappingID("1249", RDTCORTargetKCT);
    event->setDataObject(std::make_shared<BytesObject>(std::move(payload)));
    return event;
  }

  // An empty path asks only for the archive data. The result is null if archiving fails or if what
  // decodes is not an event.
  static std::shared_ptr<RDTCOREvent> roundTrip(const RDTCOREvent& event) {
    const auto data = RDTCORArchiveToPath(std::make_shared<RDTCOREvent>(event), {});
    if (!data) return nullptr;
    return std::dynamic_pointer_cast<RDTCOREvent>(
        RDTCORUnarchiveFromData(kRDTCOREventClassName, *data));
  }

  // When given, error receives the unarchiver's error, so a case can tell a refusal with an error
  // from one without.
  static std::shared_ptr<RDTCOREvent>
  decodeHandMade(std::function<void(platform::KeyedArchiver&)> encode,
                 platform::ErrorPtr* error = nullptr) {
    const auto data = platform::KeyedArchiver::archivedData(
        platform::SecureCodingPtr(std::make_shared<HandMadeEventArchive>(std::move(encode))));
    if (!data) return nullptr;
    return std::dynamic_pointer_cast<RDTCOREvent>(
        RDTCORUnarchiveFromData(kRDTCOREventClassName, *data, error));
  }

  // The clock stands still, so an expiry is 1,700,000,000 plus seven days plus whatever a case
  // advances.
  testing_support::ManualClockScope manualClock_;
};

TEST_F(RDTCOREventTest, EventIDsAre32UpperCaseHexCharactersWithoutDashes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = RDTCOREvent::nextEventID();
    ASSERT_EQ(id.size(), 32u);
    for (const char c : id) {
      // The cast to unsigned char is needed because std::isdigit on a negative char is undefined.
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F')) << id;
    }
    seen.insert(id);
  }
  // Fifty entries in the set means none of the 50 IDs repeated.
  EXPECT_EQ(seen.size(), 50u);
}

TEST_F(RDTCOREventTest, ANewEventHasTheDefaultTierAndExpiresInSevenDays) {
  const auto product = std::make_shared<RDTCORProductData>(17);
  const auto event = RDTCOREvent::initWithMappingID("1249", product, RDTCORTargetCSH);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->mappingID(), "1249");
  EXPECT_EQ(event->target(), RDTCORTargetCSH);
  EXPECT_EQ(event->productData(), product);
  EXPECT_EQ(event->qosTier(), RDTCOREventQoSDefault);
  // 604800 is seven days in seconds (7 × 86,400), counted from the fixed clock.
  EXPECT_EQ(event->expirationDate(),
            platform::Date::fromTimeIntervalSince1970(1'700'000'000 + 604800));
  // A clock snapshot and payload bytes appear only once set; a new event has neither.
  EXPECT_FALSE(event->clockSnapshot());
  EXPECT_FALSE(event->serializedDataObjectBytes());
  EXPECT_EQ(event->eventID().size(), 32u);
}

TEST_F(RDTCOREventTest, AnEmptyMappingIDOrATargetBelowOneGivesNoEventAndAnAssertion) {
  struct Case {
    const char* mappingID;
    RDTCORTarget target;
    std::vector<std::string> lines;
  } const cases[] = {
      {"",
       RDTCORTargetKCT,
       {"[ReroraDataTransport][I-RDTCOR001006] (ReroraDataTransport/RDTCORLibrary/RDTCOREvent:38) "
        ": Please give a valid mapping ID"}},
      {"1249",
       0,
       {"[ReroraDataTransport][I-RDTCOR001006] (ReroraDataTransport/RDTCORLibrary/RDTCOREvent:39) "
        ": A target cannot be negative or 0"}},
      {"1249",
       -3,
       {"[ReroraDataTransport][I-RDTCOR001006] (ReroraDataTransport/RDTCORLibrary/RDTCOREvent:39) "
        ": A target cannot be negative or 0"}},
  };
  // Each case gets its own capture, so the lines from one refusal cannot show up under the next;
  // target 0 and -3 log the same line.
  for (const Case& c : cases) {
    LogCapture log;
    EXPECT_FALSE(RDTCOREvent::initWithMappingID(c.mappingID, c.target)) << c.mappingID << c.target;
    EXPECT_EQ(log.lines(), c.lines);
  }
}

TEST_F(RDTCOREventTest, SettingADataObjectCapturesItsBytesEachTime) {
  auto event = makeEvent("first");
  const auto object = std::make_shared<BytesObject>("one");
  event->setDataObject(object);
  EXPECT_EQ(event->serializedDataObjectBytes(), Data::fromString("one"));
  // Changing the object alone does not touch the event: its bytes are taken again only by the
  // second setDataObject.
  object->setBytes("two");
  event->setDataObject(object);
  EXPECT_EQ(event->serializedDataObjectBytes(), Data::fromString("two"));

  // The metrics constructor fixes mapping ID "1710" and keeps the target and payload it is given.
  const auto metrics =
      RDTCOREvent::eventWithMetrics(std::make_shared<BytesObject>("m"), RDTCORTargetFLL);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->mappingID(), "1710");
  EXPECT_EQ(metrics->target(), RDTCORTargetFLL);
  EXPECT_EQ(metrics->serializedDataObjectBytes(), Data::fromString("m"));
}

// The committing path travels with the copy the transport makes, but only in memory: the
// archive (what the store's event files hold) has no trace of it, and it takes no part in
// equality.
TEST_F(RDTCOREventTest, ACopyKeepsTheEventIDButGetsAFreshExpiry) {
  auto event = makeEvent();
  event->setQosTier(RDTCOREventQoSFast);
  event->setClockSnapshot(RDTCORClock::snapshot());
  event->setEventCode(7);
  event->setCommittingPath("/reports/prepared/0123abcd");
  // Advancing 60 seconds before copying makes the copy's expiry 1,700,000,060 + 604,800, so the
  // copy gets a fresh expiry rather than the original's.
  manualClock_.advance(60);
  const auto copy = event->copy();
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->eventID(), event->eventID());
  EXPECT_EQ(copy->qosTier(), RDTCOREventQoSFast);
  EXPECT_EQ(copy->customBytes(), event->customBytes());
  EXPECT_EQ(copy->dataObject(), event->dataObject());
  EXPECT_EQ(copy->committingPath(), "/reports/prepared/0123abcd");
  EXPECT_NE(copy->expirationDate(), event->expirationDate());
  EXPECT_EQ(copy->expirationDate(),
            platform::Date::fromTimeIntervalSince1970(1'700'000'060 + 604800));
  // The expiries differ, yet the two are equal, so expiry takes no part in equality.
  EXPECT_TRUE(copy->isEqual(*event));

  copy->setCommittingPath(std::nullopt);
  EXPECT_TRUE(copy->isEqual(*event));
  const auto archive = RDTCORArchiveToPath(event, {});
  ASSERT_TRUE(archive);
  // The archive's raw bytes are searched for the path text; finding none shows the path is never
  // written.
  EXPECT_EQ(archive->toString().find("0123abcd"), std::string::npos);
  const auto decoded = std::dynamic_pointer_cast<RDTCOREvent>(
      RDTCORUnarchiveFromData(kRDTCOREventClassName, *archive));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->committingPath(), std::nullopt);
}

TEST_F(RDTCOREventTest, EqualityComparesFieldsNotHashes) {
  const auto a = makeEvent();
  // A copy keeps the ID, so setting a new ID on it leaves the ID as the only difference, and that
  // alone breaks equality.
  const auto sameButID = a->copy();
  sameButID->setEventID(RDTCOREvent::nextEventID());
  EXPECT_FALSE(a->isEqual(*sameButID));

  // Target and tier hashes are XORed: 1000 ^ 3 == 1003 ^ 0, so these two hash alike.
  const auto b = a->copy();
  auto c = RDTCOREvent::initWithMappingID("1249", RDTCORTargetINT);
  c->setEventID(a->eventID());
  c->setDataObject(a->dataObject());
  c->setQosTier(RDTCOREventQoSUnknown);
  // Asserted first so that the failed isEqual below shows the fields are compared, not merely the
  // hashes.
  ASSERT_EQ(a->hash(), c->hash());
  EXPECT_FALSE(a->isEqual(*c));
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
}

TEST_F(RDTCOREventTest, AnArchivedEventDecodesWithEveryField) {
  // A 100 KiB payload where byte i is (i × 31) mod 256; since 31 is odd, each run of 256 bytes
  // holds every byte value once.
  std::string payload(100 * 1024, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31);
  auto event = makeEvent(payload);
  event = RDTCOREvent::initWithMappingID("1249", std::make_shared<RDTCORProductData>(-4),
                                         RDTCORTargetCSH);
  event->setDataObject(std::make_shared<BytesObject>(payload));
  event->setQosTier(RDTCOREventQoSFast);
  event->setClockSnapshot(RDTCORClock::snapshot());
  event->setEventCode(42);
  event->setNetworkConnectionInfoData(Data::fromString("0123456789abcdef"));

  const auto decoded = roundTrip(*event);
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(decoded->isEqual(*event));
  EXPECT_EQ(decoded->eventID(), event->eventID());
  EXPECT_EQ(decoded->serializedDataObjectBytes(), Data::fromString(payload));
  // Decoding restores only the serialized bytes, never the data object itself.
  EXPECT_FALSE(decoded->dataObject());
  // A negative product ID must survive the round trip.
  EXPECT_EQ(decoded->productData()->productID(), -4);
  EXPECT_TRUE(decoded->clockSnapshot()->isEqual(*event->clockSnapshot()));
  EXPECT_EQ(decoded->customBytes(), event->customBytes());
  EXPECT_EQ(decoded->expirationDate(), event->expirationDate());
  EXPECT_EQ(decoded->eventCode(), 42);
  // The archive's binary list reads the same through the library's reader as through ours.
  const auto archive = platform::KeyedArchiver::archivedData(platform::SecureCodingPtr(event));
  ASSERT_TRUE(archive);
  const auto ours = platform::plist::parse(*archive);
  const auto library = platform::plist::detail::parseBinaryThroughLibrary(*archive);
  ASSERT_TRUE(ours && library);
  EXPECT_TRUE(platform::plist::detail::sameReading(*ours, *library));

  // An empty payload decodes as empty Data, and fields never set (product, clock, custom bytes)
  // stay absent.
  const auto plain = roundTrip(*makeEvent(""));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->serializedDataObjectBytes(), Data());
  EXPECT_FALSE(plain->productData());
  EXPECT_FALSE(plain->clockSnapshot());
  EXPECT_FALSE(plain->customBytes());
}

TEST_F(RDTCOREventTest, AnArchiveWithoutPayloadIsRefusedAndOneWithoutIDGetsANewID) {
  // With no payload key the archive is refused, even with an ID, mapping ID and target present.
  EXPECT_FALSE(decodeHandMade([](platform::KeyedArchiver& coder) {
    coder.encodeObject(kRDTCOREventEventIDKey, platform::Value("ID"));
    coder.encodeObject(kRDTCOREventMappingIDKey, platform::Value("1249"));
    coder.encodeInt64(kRDTCOREventTargetKey, 1000);
  }));
  const auto withoutID = decodeHandMade([](platform::KeyedArchiver& coder) {
    coder.encodeObject(kRDTCOREventMappingIDKey, platform::Value("1249"));
    coder.encodeInt64(kRDTCOREventTargetKey, 1000);
    coder.encodeObject(kRDTCOREventSerializedDataObjectBytesKey,
                       platform::Value(Data::fromString("p")));
  });
  ASSERT_TRUE(withoutID);
  // A missing ID is replaced by a fresh 32-character one rather than refused.
  EXPECT_EQ(withoutID->eventID().size(), 32u);
  EXPECT_EQ(withoutID->target(), 1000);
  // Decoding does not invent an expiry: a missing one stays absent, unlike on a new event.
  EXPECT_FALSE(withoutID->expirationDate());
}

TEST_F(RDTCOREventTest, AnArchiveHoldingTheWrongKindsIsRefused) {
  // A string where the payload bytes belong, and a record of a class the key does not allow.
  platform::ErrorPtr error;
  EXPECT_FALSE(decodeHandMade(
      [](platform::KeyedArchiver& coder) {
        // A string under the payload key must be refused with an error, not read as bytes.
        coder.encodeObject(kRDTCOREventSerializedDataObjectBytesKey, platform::Value("text"));
      },
      &error));
  EXPECT_TRUE(error);
  error.reset();
  EXPECT_FALSE(decodeHandMade(
      [](platform::KeyedArchiver& coder) {
        coder.encodeObject(kRDTCOREventSerializedDataObjectBytesKey, platform::Value(Data()));
        // A product-data record under the clock key is a class that key does not accept, so
        // decoding fails.
        coder.encodeObject(kRDTCOREventClockSnapshotKey,
                           platform::SecureCodingPtr(std::make_shared<RDTCORProductData>(1)));
      },
      &error));
  EXPECT_TRUE(error);

  const auto data = RDTCORArchiveToPath(makeEvent(), {});
  ASSERT_TRUE(data);
  // Archives cut to 0 bytes, 8 bytes and half length must each be refused with an error.
  for (const std::size_t length : {std::size_t{0}, std::size_t{8}, data->length() / 2}) {
    error.reset();
    EXPECT_FALSE(
        RDTCORUnarchiveFromData(kRDTCOREventClassName, Data(data->bytes(), length), &error));
    EXPECT_TRUE(error) << length;
  }
  // An event ID whose bytes are not UTF-8.
  auto named = makeEvent();
  // A run of 32 'Q's is easy to find in the archive's bytes.
  named->setEventID("QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ");
  auto archive = RDTCORArchiveToPath(named, {});
  ASSERT_TRUE(archive);
  const std::string bytes = archive->toString();
  const std::size_t at = bytes.find(named->eventID());
  ASSERT_NE(at, std::string::npos);
  // 0xCB opens a two-byte UTF-8 sequence, but the following 'Q' is not a continuation byte, so the
  // ID becomes invalid UTF-8 while the archive keeps its length and layout.
  archive->mutableBytes()[at + 3] = 0xCB;
  error.reset();
  EXPECT_FALSE(RDTCORUnarchiveFromData(kRDTCOREventClassName, *archive, &error));
  // The bad ID is reported as a corrupt archive, not as some other decode error.
  EXPECT_TRUE(RDTCORIsCorruptArchiveError(error));

  // An event ID that is there but empty: damage, not an event to give a new ID.
  error.reset();
  EXPECT_FALSE(decodeHandMade(
      [](platform::KeyedArchiver& coder) {
        // An ID key that is present but empty counts as corruption, unlike a missing ID.
        coder.encodeObject(kRDTCOREventEventIDKey, platform::Value(""));
        coder.encodeObject(kRDTCOREventMappingIDKey, platform::Value("1249"));
        coder.encodeInt64(kRDTCOREventTargetKey, 1000);
        coder.encodeObject(kRDTCOREventSerializedDataObjectBytesKey,
                           platform::Value(Data::fromString("p")));
      },
      &error));
  EXPECT_TRUE(RDTCORIsCorruptArchiveError(error));

  // The event's own bytes are not a clock.
  EXPECT_FALSE(RDTCORUnarchiveFromData(kRDTCORClockClassName, *data));
}

TEST_F(RDTCOREventTest, EventCodeLivesInTheCustomBytes) {
  auto event = makeEvent();
  EXPECT_FALSE(event->eventCode());
  event->setEventCode(42);
  // The code is stored as a JSON string, so 42 becomes "42".
  EXPECT_EQ(event->customBytes(), Data::fromString(R"({"event_code_info":"42"})"));
  EXPECT_EQ(event->eventCode(), 42);
  // Setting the flag adds its key next to the code and leaves the code readable.
  event->setNeedsNetworkConnectionInfoPopulated(true);
  EXPECT_TRUE(event->needsNetworkConnectionInfoPopulated());
  EXPECT_EQ(event->eventCode(), 42);
  event->setEventCode(std::nullopt);
  EXPECT_EQ(event->customBytes(), Data::fromString(R"({"needs_network_connection_info":true})"));
  EXPECT_FALSE(event->eventCode());

  // Clearing the code when it is the only key leaves no custom bytes at all, not an empty object.
  auto bare = makeEvent();
  bare->setEventCode(std::nullopt);
  EXPECT_FALSE(bare->customBytes());
}

TEST_F(RDTCOREventTest, NetworkInfoIsBase64AndClearingTheFlagKeepsOnlyTheEventCode) {
  auto event = makeEvent();
  EXPECT_FALSE(event->needsNetworkConnectionInfoPopulated());
  // Clearing network info on an event with no custom bytes creates none.
  event->setNetworkConnectionInfoData(std::nullopt);
  EXPECT_FALSE(event->customBytes());
  const Data record =
      Data::fromString("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10");
  event->setNeedsNetworkConnectionInfoPopulated(true);
  event->setNetworkConnectionInfoData(record);
  EXPECT_EQ(event->networkConnectionInfoData(), record);
  // The 16 bytes are stored as base64 text: six 3-byte groups give 24 characters, and the last
  // group holds one byte, hence "==".
  EXPECT_EQ(
      event->customBytes(),
      Data::fromString(
          R"({"needs_network_connection_info":true,"network_connection_info":"AQIDBAUGBwgJCgsMDQ4PEA=="})"));

  // Without an event code, clearing the flag leaves the bytes as they are.
  const auto before = event->customBytes();
  event->setNeedsNetworkConnectionInfoPopulated(false);
  EXPECT_EQ(event->customBytes(), before);
  event->setEventCode(9);
  // With an event code present, clearing the flag rewrites the bytes to hold only the code,
  // dropping both network keys.
  event->setNeedsNetworkConnectionInfoPopulated(false);
  EXPECT_EQ(event->customBytes(), Data::fromString(R"({"event_code_info":"9"})"));
  EXPECT_FALSE(event->needsNetworkConnectionInfoPopulated());
}

TEST_F(RDTCOREventTest, CustomBytesThatAreNotAJSONObjectAreLoggedAndLeftAlone) {
  // Non-JSON, a JSON array, an object whose code is not a number, and empty bytes.
  for (const char* bytes : {"not json", "[1,2]", R"({"event_code_info":"4x2"})", ""}) {
    auto event = makeEvent();
    event->setCustomBytes(Data::fromString(bytes));
    // Debug level is needed so that the getters' and setters' error lines are captured.
    LogCapture log(RDTCORLoggingLevelDebug);
    EXPECT_FALSE(event->eventCode()) << bytes;
    EXPECT_FALSE(event->needsNetworkConnectionInfoPopulated()) << bytes;
    EXPECT_FALSE(event->networkConnectionInfoData()) << bytes;
    // The one object-shaped input stops after the getters; the setters are checked only on bytes
    // that do not parse at all.
    if (std::string_view(bytes).starts_with("{")) continue;
    event->setEventCode(5);
    event->setNetworkConnectionInfoData(Data::fromString("x"));
    event->setNeedsNetworkConnectionInfoPopulated(true);
    // Three setters ran, yet the unparsable bytes are unchanged; each failure is only logged.
    EXPECT_EQ(event->customBytes(), Data::fromString(bytes));
    EXPECT_TRUE(log.contains("Error when setting an event's event_code: "));
    EXPECT_TRUE(log.contains("Error when getting an event's network_connection_info: "));
  }
}

}  // namespace
