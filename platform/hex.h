// Hexadecimal text of bytes: two digits a byte, high nibble first, for identifiers, digests and
// the texts that record files carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/data.h"

namespace platform::hex {

enum class Case { Lower, Upper };

// Writes the 2 * bytes.size() digits into output, without a terminator. False, and nothing
// written, when output is too small. Inline, allocation-free and calling nothing, so that code
// running in a signal handler uses it without reaching into another library.
inline bool encodeInto(std::span<const std::uint8_t> bytes, std::span<char> output,
                       Case letters = Case::Lower) noexcept {
  if (output.size() / 2 < bytes.size()) return false;
  const char* digits = letters == Case::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    output[2 * i] = digits[bytes[i] >> 4];
    output[2 * i + 1] = digits[bytes[i] & 0x0F];
  }
  return true;
}

std::string encode(std::span<const std::uint8_t> bytes, Case letters = Case::Lower);
std::string encode(std::string_view bytes, Case letters = Case::Lower);
std::string encode(const Data& data, Case letters = Case::Lower);

// The value of one digit of either case; -1 for any other character.
inline int digitValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte two digits stand for; none when either is not a digit.
inline std::optional<std::uint8_t> decodeByte(char high, char low) noexcept {
  const int h = digitValue(high);
  const int l = digitValue(low);
  if (h < 0 || l < 0) return std::nullopt;
  return static_cast<std::uint8_t>(h << 4 | l);
}

// The bytes of a text of digits in either case; none for an odd length or any other character.
std::optional<Data> decode(std::string_view text);

}  // namespace platform::hex
