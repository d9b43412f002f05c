#include "ReroraDataTransport/RDTCORLibrary/RDTCORByteArray.h"

#include <pb_decode.h>
#include <pb_encode.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace rdtcor_byte_array_test {

// The iterator nanopb hands the callback for a string field with tag 1 held in `slot`.
pb_field_iter_t fieldFor(RDTCORByteArray*& slot) {
  pb_field_iter_t field{};
  field.tag = 1;
  field.type = PB_ATYPE_CALLBACK | PB_HTYPE_OPTIONAL | PB_LTYPE_STRING;
  field.pField = &slot;
  field.pData = &slot;
  return field;
}

// What the callback writes for the field, or none when it fails.
std::optional<std::string> encoded(RDTCORByteArray* slot) {
  std::vector<std::uint8_t> buffer(100000);
  pb_ostream_t stream = pb_ostream_from_buffer(buffer.data(), buffer.size());
  const pb_field_iter_t field = fieldFor(slot);
  if (!RDTCORByteArrayFieldCallback(nullptr, &stream, &field)) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(buffer.data()), stream.bytes_written);
}

TEST(RDTCORByteArrayTest, TheBytesComeBackAsTheyWere) {
  const std::string cases[] = {"", "abc", std::string("a\0b", 3), "\xc3\xa9t\xc3\xa9",
                               std::string(70000, 'x')};
  for (const std::string& text : cases) {
    RDTCORByteArray* bytes = RDTCORBytesFromString(text);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes->size, text.size());
    EXPECT_EQ(RDTCORStringFromBytes(bytes), text);
    RDTCORBytesRelease(bytes);
  }
  EXPECT_EQ(RDTCORStringFromBytes(nullptr), "");
  RDTCORBytesRelease(nullptr);
}

// Absent is not written at all, empty is written with length 0, and a count past 16 bits
// keeps every byte.
TEST(RDTCORByteArrayTest, EncodingTellsAbsentFromEmpty) {
  EXPECT_EQ(encoded(nullptr), std::string());
  struct Case {
    std::string text;
    std::string wire;
  } const cases[] = {
      {"", std::string("\x0a\x00", 2)},
      {"ab", "\x0a\x02"
             "ab"},
      {std::string(70000, 'x'), "\x0a\xf0\xa2\x04" + std::string(70000, 'x')},
  };
  for (const Case& c : cases) {
    RDTCORByteArray* bytes = RDTCORBytesFromString(c.text);
    EXPECT_EQ(encoded(bytes), c.wire) << c.text.size();
    RDTCORBytesRelease(bytes);
  }
}

TEST(RDTCORByteArrayTest, AFullStreamFailsTheEncoding) {
  RDTCORByteArray* bytes = RDTCORBytesFromString("abcdef");
  std::uint8_t buffer[4];
  pb_ostream_t stream = pb_ostream_from_buffer(buffer, sizeof buffer);
  const pb_field_iter_t field = fieldFor(bytes);
  EXPECT_FALSE(RDTCORByteArrayFieldCallback(nullptr, &stream, &field));
  RDTCORBytesRelease(bytes);
}

// A field that comes again replaces the block before it (the leak check sees the old one
// freed); an empty one decodes to an empty block, not to an absent field.
TEST(RDTCORByteArrayTest, DecodingReplacesTheFieldsBlock) {
  RDTCORByteArray* slot = nullptr;
  const pb_field_iter_t field = fieldFor(slot);
  for (const std::string_view text :
       {std::string_view("first"), std::string_view("2nd"), std::string_view()}) {
    pb_istream_t stream =
        pb_istream_from_buffer(reinterpret_cast<const pb_byte_t*>(text.data()), text.size());
    ASSERT_TRUE(RDTCORByteArrayFieldCallback(&stream, nullptr, &field));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(RDTCORStringFromBytes(slot), text);
    EXPECT_EQ(stream.bytes_left, 0u);
  }
  EXPECT_EQ(slot->size, 0u);
  RDTCORBytesRelease(slot);
}

// A read that fails frees the new block and leaves the field's block as it was.
TEST(RDTCORByteArrayTest, AFailedReadKeepsTheEarlierValue) {
  RDTCORByteArray* slot = RDTCORBytesFromString("kept");
  const pb_field_iter_t field = fieldFor(slot);
  pb_istream_t stream{};
  stream.callback = [](pb_istream_t*, pb_byte_t*, size_t) { return false; };
  stream.bytes_left = 3;
  EXPECT_FALSE(RDTCORByteArrayFieldCallback(&stream, nullptr, &field));
  EXPECT_EQ(RDTCORStringFromBytes(slot), "kept");
  RDTCORBytesRelease(slot);
}

TEST(RDTCORByteArrayTest, NoStreamIsNothingToDo) {
  RDTCORByteArray* slot = RDTCORBytesFromString("x");
  const pb_field_iter_t field = fieldFor(slot);
  EXPECT_TRUE(RDTCORByteArrayFieldCallback(nullptr, nullptr, &field));
  EXPECT_EQ(RDTCORStringFromBytes(slot), "x");
  RDTCORBytesRelease(slot);
}

}  // namespace rdtcor_byte_array_test
