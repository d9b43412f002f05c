#include "analytics/script/APMPNumberText.h"

#include <charconv>
#include <cmath>

std::u16string APMPFormatNumber(double value) {
  if (std::isnan(value)) return u"NaN";
  if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";
  if (value == 0) return u"0";
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return APMPAsciiUTF16(std::string_view(buffer, static_cast<std::size_t>(result.ptr - buffer)));
}

double APMPParseNumber(std::u16string_view text) {
  std::string ascii;
  for (char16_t unit : text) ascii.push_back(unit < 128 ? static_cast<char>(unit) : '?');
  if (ascii.empty()) return 0;
  double value = NAN;
  auto result = std::from_chars(ascii.data(), ascii.data() + ascii.size(), value);
  if (result.ec != std::errc() || result.ptr != ascii.data() + ascii.size()) return NAN;
  return value;
}

std::u16string APMPUTF16FromUTF8(std::string_view utf8) {
  std::u16string out;
  for (char c : utf8) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

std::string APMPUTF8FromUTF16(std::u16string_view utf16) {
  std::string out;
  for (char16_t c : utf16) out.push_back(static_cast<char>(c));
  return out;
}

std::u16string APMPAsciiUTF16(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}
