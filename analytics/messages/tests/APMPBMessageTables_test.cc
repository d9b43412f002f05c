// The tables of the 39 analytics wire messages: each checked against its nanopb descriptor,
// each message taken through the engine and back, and the wrappers over them.

#include "analytics/messages/APMPBMessageTables.h"

#include "analytics/messages/APMPBMessages.h"

#include <pb_common.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/messages/Protos/audience.pb.h"
#include "analytics/messages/Protos/audience_result.pb.h"
#include "analytics/messages/Protos/consent_config.pb.h"
#include "analytics/messages/Protos/event.pb.h"
#include "analytics/messages/Protos/experiment.pb.h"
#include "analytics/messages/Protos/measurement_bundle.pb.h"
#include "analytics/messages/Protos/measurement_config.pb.h"
#include "analytics/messages/Protos/program.pb.h"
#include "platform/value.h"

namespace {

using platform::Value;

// One message under test: the name its table should carry, its table, and the descriptor and
// struct size taken from the nanopb header, set side by side so the first test can compare them.
struct Entry {
  const char* name;
  const NanoMessageTable* table;
  const pb_msgdesc_t* descriptor;
  std::size_t structSize;
};

// Stringizes M for the name and pastes it into nano_M_table, nano_M_msg and nano_M, so a
// misspelled message fails to compile rather than being skipped.
#define ENTRY(M)                                                                                   \
  { #M, &nano_##M##_table, &nano_##M##_msg, sizeof(nano_##M) }

const std::vector<Entry>& entries() {
  // Built once on first call; its entries are what the count at the end of the first test checks.
  static const std::vector<Entry> all = {
      ENTRY(AppProperty),
      ENTRY(Audience),
      ENTRY(AudienceLeafFilterResult),
      ENTRY(ClientProperty),
      ENTRY(ConsentConfig),
      ENTRY(ConsentDefaultEntry),
      ENTRY(ConsentDelegationEntry),
      ENTRY(CorePlatformServiceEntry),
      ENTRY(CustomProperty),
      ENTRY(DataControl),
      ENTRY(DynamicFilterResultTimestamp),
      ENTRY(Event),
      ENTRY(EventConfig),
      ENTRY(EventFilter),
      ENTRY(EventParam),
      ENTRY(Experiment),
      ENTRY(ExperimentRequest),
      ENTRY(ExperimentResponse),
      ENTRY(Filter),
      ENTRY(Flag),
      ENTRY(MeasurementBatch),
      ENTRY(MeasurementBundle),
      ENTRY(MeasurementConfig),
      ENTRY(NumberFilter),
      ENTRY(OgtActivities),
      ENTRY(OgtActivity),
      ENTRY(Program),
      ENTRY(PropertyFilter),
      ENTRY(PsmSetting),
      ENTRY(Region),
      ENTRY(ResultData),
      ENTRY(RuntimeEntity),
      ENTRY(SdkResponse),
      ENTRY(SequenceFilterResultTimestamp),
      ENTRY(Setting),
      ENTRY(Snapshot),
      ENTRY(SrtmSetting),
      ENTRY(StringFilter),
      ENTRY(UserAttribute),
  };
  return all;
}

// The one descriptor type byte and member size each type word stands for.
struct Expected {
  pb_type_t type;
  std::size_t dataSize;  // 0: an inline message, whose size is its own
};

const std::map<std::int32_t, Expected>& expectedByTypeWord() {
  // Several kinds are expected to occupy exactly one pb_callback_t in the struct, so their size is
  // that struct's size.
  constexpr std::size_t callback = sizeof(pb_callback_t);
  static const std::map<std::int32_t, Expected> map = {
      {0x22, {0x10, sizeof(bool)}}, {0x42, {0x12, 4}},         {0x82, {0x11, 4}},
      {0x202, {0x11, 8}},           {0x802, {0x14, 4}},        {0x1002, {0x15, 8}},
      {0x2002, {0x57, callback}},   {0x4002, {0x18, 0}},       {0x108, {0x62, callback}},
      {0x208, {0x61, callback}},    {0x408, {0x62, callback}}, {0x2008, {0x67, callback}},
      {0x4008, {0x68, callback}},
  };
  return map;
}

// Storage for a message struct in 8-byte words, so it is aligned for any member: size 20 gives
// 20/8+1 = 3 words, 24 bytes, and a size that is a multiple of 8 still gets one spare word.
std::vector<std::uint64_t> zeroedMessage(std::size_t size) {
  return std::vector<std::uint64_t>(size / sizeof(std::uint64_t) + 1, 0);
}

TEST(APMPBMessageTablesTest, EveryTableMatchesItsDescriptor) {
  std::set<std::string> names;
  for (const Entry& entry : entries()) {
    SCOPED_TRACE(entry.name);
    const NanoMessageTable& table = *entry.table;
    // Names must be unique, and each table's own name must equal the message name its symbols were
    // built from.
    EXPECT_TRUE(names.insert(entry.name).second);
    EXPECT_STREQ(table.name, entry.name);
    EXPECT_EQ(table.descriptor, entry.descriptor);
    EXPECT_EQ(table.structSize, entry.structSize);
    // ASSERT because the loop below indexes the table's arrays up to fieldCount and looks each tag
    // up in the descriptor; a mismatch would send later checks out of bounds.
    ASSERT_EQ(static_cast<std::size_t>(table.fieldCount), entry.descriptor->field_count);

    auto storage = zeroedMessage(entry.structSize);
    std::set<pb_size_t> tags;
    std::set<std::string> fieldNames;
    for (std::int32_t index = 0; index < table.fieldCount; ++index) {
      SCOPED_TRACE("index " + std::to_string(index));
      // A tag repeated within one table would make two indexes read and write the same wire field.
      EXPECT_TRUE(tags.insert(table.tags[index]).second);
      ASSERT_NE(table.fieldNames[index], nullptr);
      EXPECT_TRUE(fieldNames.insert(table.fieldNames[index]).second);
      const auto expected = expectedByTypeWord().find(table.types[index]);
      // Every type word in use must be one of the map's keys; an unknown word is printed in hex.
      ASSERT_NE(expected, expectedByTypeWord().end()) << std::hex << table.types[index];

      pb_field_iter_t iter;
      // The iterator is begun afresh for each field so every find starts from the same place; it
      // needs a message pointer, which the zeroed storage supplies.
      ASSERT_TRUE(pb_field_iter_begin(&iter, entry.descriptor, storage.data()));
      ASSERT_TRUE(pb_field_iter_find(&iter, table.tags[index]));
      EXPECT_EQ(iter.type, expected->second.type);
      // An inline message's data size is its own struct's, so only non-zero expected sizes are
      // compared.
      if (expected->second.dataSize != 0) {
        EXPECT_EQ(iter.data_size, expected->second.dataSize);
      }
      // A message field must name a child table whose descriptor is the one nanopb holds for the
      // submessage; any other field must have neither.
      if ((table.types[index] & NanoTypeMessage) != 0) {
        ASSERT_NE(table.children[index], nullptr);
        EXPECT_EQ(table.children[index]->descriptor, iter.submsg_desc);
      } else {
        EXPECT_EQ(table.children[index], nullptr);
        EXPECT_EQ(iter.submsg_desc, nullptr);
      }
    }
  }
  // Distinct names, so a duplicated or dropped ENTRY shows up here.
  EXPECT_EQ(names.size(), 39u);
}

// Indexes follow the declaration, not the tag: the bundle is the message where they part.
TEST(APMPBMessageTablesTest, BundleIndexesMapToTheirTags) {
  // The tag of each index in declaration order: index 6 carries tag 26 and index 20 tag 27, and
  // from index 35 the tags jump (39, 41, 45 …).
  const std::vector<pb_size_t> tags = {1,  2,  3,  4,  5,  6,  26, 7,  8,  9,  10, 11, 12,
                                       13, 14, 15, 16, 17, 18, 19, 27, 20, 21, 22, 23, 24,
                                       25, 28, 29, 30, 31, 32, 33, 34, 35, 39, 41, 45, 47,
                                       50, 52, 53, 55, 63, 64, 65, 67, 71, 72, 73, 75, 77};
  const NanoMessageTable& bundle = nano_MeasurementBundle_table;
  ASSERT_EQ(static_cast<std::size_t>(bundle.fieldCount), tags.size());
  EXPECT_EQ(std::vector<pb_size_t>(bundle.tags, bundle.tags + bundle.fieldCount), tags);
  EXPECT_STREQ(bundle.fieldNames[6], "previous_bundle_start_timestamp_millis");
  // Index 37 holds tag 45 in the list above.
  EXPECT_STREQ(bundle.fieldNames[37], "experiment_ids");

  const NanoMessageTable& config = nano_MeasurementConfig_table;
  // Tags 12 and 13 are absent, so from index 11 on, index and tag differ by three (index 11 is tag
  // 14).
  const std::vector<pb_size_t> configTags = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 14, 15, 16, 17, 18};
  EXPECT_EQ(std::vector<pb_size_t>(config.tags, config.tags + config.fieldCount), configTags);
}

// Filling a MessageInfo directly: every other field (by `parity`), nested messages two levels
// deep, two elements per repeated field, values at the edges of their kinds.
void fillValue(const NanoMessageTable& table, std::int32_t index, void** slot, int depth,
               std::uint32_t seed);

void fill(const NanoMessageTable& table, MessageInfo* info, int parity, int depth) {
  for (std::int32_t i = 0; i < table.fieldCount; ++i) {
    // Parity 0 fills indexes 0, 2, 4 …, parity 1 fills 1, 3, 5 …; the round-trip test runs both,
    // so every field is set in one pass and unset in the other.
    if ((i + parity) % 2 != 0) continue;
    const bool isMessage = (table.types[i] & NanoTypeMessage) != 0;
    // The top message is depth 0, so its children (depth 1) still fill their message fields but
    // grandchildren (depth 2) fill only scalars and strings, which ends the recursion.
    if (isMessage && depth >= 2) continue;
    if ((table.types[i] & NanoTypeRepeated) != 0) {
      // The array itself comes from init, which must leave one in each repeated slot; only its
      // count and elements are set here.
      auto* array = static_cast<NanoArray*>(info->values[i]);
      array->count = 2;
      array->elements = static_cast<void**>(std::calloc(2, sizeof(void*)));
      for (std::uint32_t e = 0; e < 2; ++e)
        fillValue(table, i, &array->elements[e], depth, e + static_cast<std::uint32_t>(i));
    } else {
      fillValue(table, i, &info->values[i], depth, static_cast<std::uint32_t>(i));
    }
  }
}

void fillValue(const NanoMessageTable& table, std::int32_t index, void** slot, int depth,
               std::uint32_t seed) {
  // The flags are tested in a fixed order, bool first and enum before the integer kinds, so a word
  // is handled by the first flag it carries.
  const std::int32_t word = table.types[index];
  if ((word & NanoTypeBool) != 0) {
    nano_set_bool(slot, seed % 2 == 0);
  } else if ((word & NanoTypeEnum) != 0) {
    nano_set_uint32(slot, 7 + seed);
  } else if ((word & NanoTypeInt32) != 0) {
    // Stored as the 32-bit pattern of a negative number: seed 0 gives -5, 0xFFFFFFFB.
    nano_set_uint32(slot, static_cast<std::uint32_t>(-5 - static_cast<std::int32_t>(seed)));
  } else if ((word & NanoTypeUInt32) != 0) {
    nano_set_uint32(slot, 4294967295u - seed);
  } else if ((word & NanoTypeInt64) != 0) {
    // Seed 0 gives INT64_MIN itself, the far edge of int64.
    nano_set_uint64(slot, static_cast<std::uint64_t>(INT64_MIN) + seed);
  } else if ((word & NanoTypeUInt64) != 0) {
    nano_set_uint64(slot, UINT64_MAX - seed);
  } else if ((word & NanoTypeFloat) != 0) {
    nano_set_float(slot, 1.5f + static_cast<float>(seed));
  } else if ((word & NanoTypeDouble) != 0) {
    nano_set_double(slot, -2.25 - seed);
  } else if ((word & NanoTypeString) != 0) {
    // Every third string is empty: it must still travel as a present field.
    const std::string text = seed % 3 == 0 ? "" : table.fieldNames[index] + std::to_string(seed);
    nano_set_string(slot, reinterpret_cast<const std::uint8_t*>(text.data()),
                    static_cast<std::uint32_t>(text.size()));
  } else if ((word & NanoTypeMessage) != 0) {
    // Reached only for depth below 2, since fill skips message fields there, and the first test
    // checks that every message field has a non-null child table.
    const NanoMessageTable& child = *table.children[index];
    auto* info = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
    // ASSERT_TRUE and FAIL return only from this function, so fill carries on with the other
    // fields after a failure here.
    ASSERT_TRUE(nano_message_init(child, info));
    // The child's parity follows the seed, so the two elements of a repeated message fill opposite
    // halves of their fields.
    fill(child, info, static_cast<int>(seed % 2), depth + 1);
    *slot = info;
  } else {
    FAIL() << "unexpected type word " << word;
  }
}

void expectSameValue(const NanoMessageTable& table, std::int32_t index, const void* a,
                     const void* b);

void expectSameMessage(const NanoMessageTable& table, const MessageInfo* a, const MessageInfo* b) {
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(a->name, b->name);
  // Both sides must carry as many values as the table has fields, since values is indexed by the
  // table's field index.
  ASSERT_EQ(a->fieldCount, table.fieldCount);
  ASSERT_EQ(b->fieldCount, table.fieldCount);
  for (std::int32_t i = 0; i < table.fieldCount; ++i) {
    SCOPED_TRACE(std::string(table.name) + "." + table.fieldNames[i]);
    if ((table.types[i] & NanoTypeRepeated) != 0) {
      const auto* x = static_cast<const NanoArray*>(a->values[i]);
      const auto* y = static_cast<const NanoArray*>(b->values[i]);
      // Repeated fields always have an array, empty or not, on both sides; presence is therefore
      // compared only for singular fields.
      ASSERT_NE(x, nullptr);
      ASSERT_NE(y, nullptr);
      ASSERT_EQ(x->count, y->count);
      for (std::uint32_t e = 0; e < x->count; ++e)
        expectSameValue(table, i, x->elements[e], y->elements[e]);
      continue;
    }
    // A set field must stay set and an unset one unset through encode, decode and copy.
    ASSERT_EQ(a->values[i] != nullptr, b->values[i] != nullptr);
    if (a->values[i] != nullptr) expectSameValue(table, i, a->values[i], b->values[i]);
  }
}

void expectSameValue(const NanoMessageTable& table, std::int32_t index, const void* a,
                     const void* b) {
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const std::int32_t word = table.types[index];
  if ((word & (NanoTypeString | NanoTypeBytes)) != 0) {
    const auto* x = static_cast<const NanoBytes*>(a);
    const auto* y = static_cast<const NanoBytes*>(b);
    ASSERT_EQ(x->size, y->size);
    // Empty strings and bytes may carry no buffer, so memcmp runs only for a non-zero size.
    if (x->size != 0) {
      EXPECT_EQ(std::memcmp(x->bytes, y->bytes, x->size), 0);
    }
  } else if ((word & NanoTypeMessage) != 0) {
    expectSameMessage(*table.children[index], static_cast<const MessageInfo*>(a),
                      static_cast<const MessageInfo*>(b));
  } else {
    // Floats fill 4 bytes of their block; every other scalar kind all 8.
    const std::size_t size = (word & NanoTypeFloat) != 0 ? sizeof(float) : sizeof(std::uint64_t);
    EXPECT_EQ(std::memcmp(a, b, size), 0);
  }
}

std::vector<std::uint8_t> encode(const NanoMessageTable& table, const MessageInfo* info) {
  std::uint8_t* buffer = nullptr;
  // -1 means failure and no buffer; 0 can come with no buffer when nothing is set, which leaves
  // the vector empty.
  const std::int32_t length = nano_message_encode(table, info, &buffer);
  EXPECT_GE(length, 0);
  std::vector<std::uint8_t> bytes;
  if (length > 0 && buffer != nullptr) bytes.assign(buffer, buffer + length);
  // free of a null pointer does nothing, so this line holds on every path.
  std::free(buffer);
  return bytes;
}

TEST(APMPBMessageTablesTest, EveryMessageRoundTripsWithUnsetFieldsStayingUnset) {
  for (const Entry& entry : entries()) {
    for (int parity = 0; parity < 2; ++parity) {
      SCOPED_TRACE(std::string(entry.name) + " parity " + std::to_string(parity));
      const NanoMessageTable& table = *entry.table;
      auto* original = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
      ASSERT_TRUE(nano_message_init(table, original));
      fill(table, original, parity, 0);
      const auto bytes = encode(table, original);
      // With two or more fields either parity fills at least one, and every filled value, even an
      // empty string, is written; a one-field message under parity 1 has nothing set and may
      // encode to nothing.
      if (table.fieldCount > 1) {
        EXPECT_FALSE(bytes.empty());
      }

      auto* decoded = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
      ASSERT_TRUE(nano_message_init(table, decoded));
      EXPECT_TRUE(nano_message_decode(table, bytes.data(), bytes.size(), decoded));
      expectSameMessage(table, original, decoded);
      // Re-encoding the decoded message must give the same bytes, which checks both field order
      // and that decoding adds no fields.
      EXPECT_EQ(encode(table, decoded), bytes);

      MessageInfo* copy = nullptr;
      // The destination starts as null; copy creates the message itself.
      EXPECT_TRUE(nano_message_copy(table, &copy, original));
      expectSameMessage(table, original, copy);

      // Each of the three is freed with the table it was built for.
      nano_message_free(table, copy);
      nano_message_free(table, decoded);
      nano_message_free(table, original);
    }
  }
}

// Yields null when the bytes are refused, which the depth test relies on.
template <typename M> std::shared_ptr<M> decode(const std::vector<std::uint8_t>& bytes) {
  const platform::Data data(bytes.data(), bytes.size());
  return M::initWithBuffer(&data);
}

std::vector<std::uint8_t> bytesOf(const NANOMessageBase& message) {
  const auto data = message.protoBuffer();
  EXPECT_TRUE(data.has_value());
  // An absent buffer fails the expectation and compares as empty.
  return data ? data->vector() : std::vector<std::uint8_t>{};
}

TEST(APMPBMessageTablesTest, BundleIndexSixIsWrittenAsTag26) {
  // A null MessageInfo gives an empty message of the wrapper's type.
  auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  ASSERT_NE(bundle, nullptr);
  nano_set_int64(bundle.get(), 6, 5);
  // Tag 26 as a varint field: key 26×8 = 208, written as the varint 0xd0 0x01, then the value 5.
  EXPECT_EQ(bytesOf(*bundle), (std::vector<std::uint8_t>{0xd0, 0x01, 0x05}));
  nano_set_int64(bundle.get(), 7, 1);
  // Tag 7 (key 7×8 = 56, 0x38) is written first although its index 7 follows index 6: output runs
  // in tag order.
  EXPECT_EQ(bytesOf(*bundle), (std::vector<std::uint8_t>{0x38, 0x01, 0xd0, 0x01, 0x05}));

  const auto decoded = decode<APMPBMeasurementBundle>({0xd0, 0x01, 0x05});
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(nano_get_int64(decoded.get(), 6), 5);
  // Tag 26 lands at index 6 only; the neighbouring indexes 5 and 7 stay unset.
  EXPECT_FALSE(nano_has_field(decoded.get(), 7));
  EXPECT_FALSE(nano_has_field(decoded.get(), 5));
}

TEST(APMPBMessageTablesTest, UnknownTagsAreDroppedAndPackedInputIsAccepted) {
  // filter_id 3, unknown varint tag 15, eval_timestamps packed [1, 2, 127], unknown bytes tag 20.
  const std::vector<std::uint8_t> input = {0x08, 0x03, 0x78, 0x01, 0x12, 0x03, 0x01,
                                           0x02, 0x7f, 0xa2, 0x01, 0x02, 'a',  'b'};
  const auto message = decode<APMPBSequenceFilterResultTimestamp>(input);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(nano_get_int32(message.get(), 0), 3);
  // A null class gives the elements as Values rather than as wrapped messages.
  const auto stamps = nano_get_array(message.get(), 1, nullptr);
  ASSERT_TRUE(stamps.has_value());
  ASSERT_EQ(stamps->size(), 3u);
  EXPECT_EQ(std::get<Value>((*stamps)[2]), Value(127));
  // The unknown tags 15 and 20 are gone, and the three stamps come back unpacked, each under its
  // own key 0x10 (tag 2, varint).
  EXPECT_EQ(bytesOf(*message),
            (std::vector<std::uint8_t>{0x08, 0x03, 0x10, 0x01, 0x10, 0x02, 0x10, 0x7f}));
}

// Parameters nested through their own repeated field, `levels` deep.
std::vector<std::uint8_t> nestedParam(int levels) {
  // The innermost parameter: field 1, length 1, the byte 'p'.
  std::vector<std::uint8_t> bytes = {0x0a, 0x01, 'p'};
  for (int i = 0; i < levels; ++i) {
    // 0x32 is field 6 with the length-delimited wire type, wrapping the previous bytes as one
    // element.
    std::vector<std::uint8_t> outer = {0x32};
    std::size_t length = bytes.size();
    do {
      // The length as a base-128 varint, low bits first: 200 gives 0xc8 then 0x01.
      outer.push_back(static_cast<std::uint8_t>((length & 0x7f) | (length > 0x7f ? 0x80 : 0)));
      length >>= 7;
    } while (length != 0);
    outer.insert(outer.end(), bytes.begin(), bytes.end());
    bytes = std::move(outer);
  }
  return bytes;
}

TEST(APMPBMessageTablesTest, DeeplyNestedParametersAreRefusedNotRecursedInto) {
  const auto shallow = nestedParam(5);
  const auto decoded = decode<APMPBEventParam>(shallow);
  ASSERT_NE(decoded, nullptr);
  // Five levels are within the decode depth limit and come back byte for byte.
  EXPECT_EQ(bytesOf(*decoded), shallow);

  testing::internal::CaptureStdout();
  // 3000 levels lie far beyond kNanoMaxDecodeDepth (64), so decoding fails and gives null instead
  // of descending; the failure is reported on stdout.
  EXPECT_EQ(decode<APMPBEventParam>(nestedParam(3000)), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("EventParam decoder failed"),
            std::string::npos);
}

TEST(APMPBMessageTablesTest, WrappersCarryTheirMessageNames) {
  auto event = APMPBEvent::initWithMessageInfo(nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_STREQ(event->className(), "APMPBEvent");
  EXPECT_STREQ(event->messageID(), "Event");
  EXPECT_STREQ(APMPBSequenceFilterResultTimestamp::messageClass().name,
               "APMPBSequenceFilterResultTimestamp");

  auto param = APMPBEventParam::initWithMessageInfo(nullptr);
  // An Event wrapper refuses the MessageInfo of a different message and gives null.
  EXPECT_EQ(APMPBEvent::initWithMessageInfo(param->messageInfo()), nullptr);

  // A parameter handed to an event comes back as the wrapper class the caller names.
  nano_set_string_field(param.get(), 0, "p");
  const NanoObjectArray params{param};
  nano_set_array(event.get(), 0, &params);
  const auto decoded = decode<APMPBEvent>(bytesOf(*event));
  ASSERT_NE(decoded, nullptr);
  // Passing the parameter's class makes each element come back as an APMPBEventParam wrapper.
  const auto read = nano_get_array(decoded.get(), 0, &APMPBEventParam::messageClass());
  ASSERT_TRUE(read.has_value());
  ASSERT_EQ(read->size(), 1u);
  const auto element = std::get<NanoMessagePtr>((*read)[0]);
  ASSERT_NE(element, nullptr);
  EXPECT_STREQ(element->className(), "APMPBEventParam");
  EXPECT_EQ(nano_get_string(element.get(), 0), "p");
}

}  // namespace
