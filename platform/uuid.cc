/*
 * Makes, parses and formats 128-bit identifiers. random() fills the bytes from the secure random
 * source and then sets the version-4 and variant bits. fromString() reads the 36-character
 * hyphenated hex form, and string() writes that same form back in upper case.
 */
#include "platform/uuid.h"

#include <cstdio>
#include <cstdlib>

#include "platform/crypto.h"
#include "platform/error.h"
#include "platform/hex.h"

namespace platform {

UUID UUID::random() {
  Bytes bytes;
  try {
    crypto::fillWithRandomBytes(bytes.data(), bytes.size());
  } catch (const Exception&) {
    // Without a secure source an identifier could repeat; nothing sensible can go on.
    std::fputs("platform::UUID: the secure random source failed\n", stderr);
    std::abort();
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return UUID(bytes);
}

namespace {

constexpr bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::optional<UUID> UUID::fromString(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  Bytes bytes{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (isHyphenPosition(i)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // The hyphen check runs first and the length is fixed at 36, so text[i + 1] is always in
    // range: pairs start only at 0–6, 9–11, 14–16, 19–21 and 24–34, which fills exactly 16 bytes.
    const std::optional<std::uint8_t> decoded = hex::decodeByte(text[i], text[i + 1]);
    if (!decoded) return std::nullopt;
    bytes[byte++] = *decoded;
    i += 2;
  }
  return UUID(bytes);
}

std::string UUID::string() const {
  std::string text = hex::encode(bytes_, hex::Case::Upper);
  // Inserting in ascending order means each position is already final, so 32 digits split
  // 8-4-4-4-12.
  for (const std::size_t at : {8, 13, 18, 23}) text.insert(at, 1, '-');
  return text;
}

}  // namespace platform
