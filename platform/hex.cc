/*
 * Converts bytes, byte strings and Data to hex text through encodeInto, two digits per byte, and
 * parses such text back into Data.
 */
#include "platform/hex.h"

namespace platform::hex {

std::string encode(std::span<const std::uint8_t> bytes, Case letters) {
  // Sized at exactly two characters per byte, so that encodeInto can fill it in place.
  std::string text(2 * bytes.size(), '\0');
  encodeInto(bytes, text, letters);
  return text;
}

std::string encode(std::string_view bytes, Case letters) {
  return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                letters);
}

std::string encode(const Data& data, Case letters) {
  return encode(std::span(data.bytes(), data.length()), letters);
}

std::optional<Data> decode(std::string_view text) {
  // Odd lengths and any invalid pair fail the whole decode, leaving no partial result; empty text
  // decodes to empty Data.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const std::optional<std::uint8_t> byte = decodeByte(text[i], text[i + 1]);
    if (!byte) return std::nullopt;
    bytes.push_back(*byte);
  }
  return Data(std::move(bytes));
}

}  // namespace platform::hex
