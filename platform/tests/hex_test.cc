/*
 * Tests of platform::hex, each table driven with the case's text as the failure message. encode
 * gives two digits per byte, lowercase unless Case::Upper is asked; encodeInto fills a caller's
 * span only when it has room for every digit; decode accepts only an even run of digits of either
 * case. A round trip over all 256 byte values ties encode and decode together.
 */
#include "platform/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace {

using platform::Data;
namespace hex = platform::hex;

TEST(HexTest, EncodesEachByteAsTwoDigitsInTheCaseAsked) {
  const struct {
    std::string bytes;
    std::string lower;
    std::string upper;
  } cases[] = {
      {"", "", ""},
      {std::string(1, '\0'), "00", "00"},
      {"abc", "616263", "616263"},
      {"\x0F\xF0\xFF\x7F\x80", "0ff0ff7f80", "0FF0FF7F80"},
      {std::string("\xAB\0\xCD", 3), "ab00cd", "AB00CD"},  // a NUL inside is a byte like any
  };
  // Each case is checked four ways: string input in the default case, in upper case, Data input,
  // and Data::hexString, so every path agrees on lowercase by default.
  for (const auto& c : cases) {
    EXPECT_EQ(hex::encode(c.bytes), c.lower) << c.lower;
    EXPECT_EQ(hex::encode(c.bytes, hex::Case::Upper), c.upper) << c.upper;
    EXPECT_EQ(hex::encode(Data::fromString(c.bytes)), c.lower) << c.lower;
    EXPECT_EQ(Data::fromString(c.bytes).hexString(), c.lower) << c.lower;
  }
}

TEST(HexTest, EncodesIntoABufferOnlyWhenItHoldsEveryDigit) {
  const std::array<std::uint8_t, 3> bytes = {0x01, 0xAB, 0xFF};
  const struct {
    std::size_t capacity;
    bool written;
    std::string buffer;
  } cases[] = {
      {7, true, "01abff#"},  // no terminator: the byte after the digits stays as it was
      {6, true, "01abff"},
      {5, false, "#####"},
      {0, false, ""},
  };
  // Three bytes need six digits, so capacity 5 is refused and the buffer keeps all five '#',
  // showing a refused write leaves the span untouched.
  for (const auto& c : cases) {
    std::string buffer(c.capacity, '#');
    EXPECT_EQ(hex::encodeInto(bytes, buffer), c.written) << c.capacity;
    EXPECT_EQ(buffer, c.buffer) << c.capacity;
  }
  // No bytes need no room, so an empty span still succeeds.
  char none[1] = {'#'};
  EXPECT_TRUE(hex::encodeInto({}, std::span<char>(none, 0)));
}

TEST(HexTest, DecodesDigitsOfEitherCaseAndRefusesAnythingElse) {
  const struct {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", ""},
      {"616263", "abc"},
      {"0ff0FF7f80", "\x0F\xF0\xFF\x7F\x80"},
      {"ab00cd", std::string("\xAB\0\xCD", 3)},
      {"6", std::nullopt},      // odd length
      {"61626", std::nullopt},  // a trailing half byte
      {"6g", std::nullopt},     // past "f"
      {"G0", std::nullopt},     // past "F"
      {"0x61", std::nullopt},   // no prefix
      {" 61", std::nullopt},    // no white space
      {"61 ", std::nullopt},
      {"6:", std::nullopt},  // the characters either side of the digits' ranges
      {"/0", std::nullopt},
      {"@0", std::nullopt},
      {"`0", std::nullopt},
      {std::string("6\0", 2), std::nullopt},
      {"\xC3\xA9", std::nullopt},  // bytes over 0x7F are no digits
  };
  for (const auto& c : cases) {
    const std::optional<Data> decoded = hex::decode(c.text);
    // ASSERT rather than EXPECT stops the case before an empty optional would be dereferenced
    // below.
    ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.text;
    if (decoded) {
      EXPECT_EQ(decoded->toString(), *c.bytes) << c.text;
    }
  }
}

TEST(HexTest, EveryByteEncodesAndDecodesBack) {
  std::string all;
  // The 256 values, each a char, cover every byte including NUL and those above 0x7F.
  for (int byte = 0; byte < 256; ++byte) all.push_back(static_cast<char>(byte));
  for (const hex::Case letters : {hex::Case::Lower, hex::Case::Upper}) {
    const std::string text = hex::encode(all, letters);
    ASSERT_EQ(text.size(), 512u);
    const std::optional<Data> decoded = hex::decode(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->toString(), all);
  }
}

}  // namespace
