#include "analytics/script/APMPNumberText.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "platform/text.h"

namespace {

constexpr char16_t kReplacementCharacter = 0xFFFD;

// The shortest decimal digits that read back to the same double, with the power of ten of
// the first one: 1234.5 → ("12345", 3).
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortestDigits(double magnitude) {
  // Scientific form holds one digit before the point, so the digits and the exponent can be
  // read off it directly; the shortest round-trip form never exceeds 17 significant digits.
  char buffer[64];
  const auto written =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
  const std::size_t e = text.find('e');
  ShortestDigits result;
  for (char c : text.substr(0, e))
    if (c != '.') result.digits.push_back(c);
  const std::string_view exponent = text.substr(e + 1);
  const bool negative = exponent.front() == '-';
  std::from_chars(exponent.data() + 1, exponent.data() + exponent.size(), result.exponent);
  if (negative) result.exponent = -result.exponent;
  return result;
}

bool isAsciiDigit(char16_t unit) { return unit >= u'0' && unit <= u'9'; }

// The length of the decimal number at the start of `text` (optional sign, digits with an
// optional fraction where at least one digit is present, optional exponent with at least one
// digit), or 0 when there is none. An exponent marker without digits is not part of the
// number.
std::size_t scanDecimal(std::u16string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) ++i;
  std::size_t digits = 0;
  while (i < text.size() && isAsciiDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == u'.') {
    ++i;
    while (i < text.size() && isAsciiDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0;
  if (i < text.size() && (text[i] == u'e' || text[i] == u'E')) {
    std::size_t j = i + 1;
    if (j < text.size() && (text[j] == u'+' || text[j] == u'-')) ++j;
    const std::size_t exponentStart = j;
    while (j < text.size() && isAsciiDigit(text[j])) ++j;
    if (j > exponentStart) i = j;
  }
  return i;
}

// For a well-formed decimal (no sign) too large or too small for a double: whether its
// magnitude is at least 1, so overflow rather than underflow. Exponents are clamped, so an
// exponent of any length cannot overflow the arithmetic.
bool magnitudeAtLeastOne(std::string_view number) {
  constexpr std::int64_t kClamp = std::int64_t{1} << 40;
  std::int64_t position = 0;  // power of ten of the first nonzero digit, plus one
  bool seenNonzero = false;
  bool inFraction = false;
  std::size_t i = 0;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    const char c = number[i];
    if (c == '.') {
      inFraction = true;
    } else if (!seenNonzero && c != '0') {
      seenNonzero = true;
      if (!inFraction) ++position;
    } else if (!inFraction && seenNonzero) {
      if (position < kClamp) ++position;
    } else if (inFraction && !seenNonzero) {
      if (position > -kClamp) --position;
    }
  }
  std::int64_t exponent = 0;
  if (i < number.size()) {
    ++i;
    bool negative = false;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    for (; i < number.size(); ++i)
      if (exponent < kClamp) exponent = exponent * 10 + (number[i] - '0');
    if (negative) exponent = -exponent;
  }
  return position + exponent > 0;
}

}  // namespace

std::u16string APMPFormatNumber(double value) {
  if (std::isnan(value)) return u"NaN";
  if (std::isinf(value)) return value > 0 ? u"Infinity" : u"-Infinity";
  if (value == 0) return u"0";
  const double magnitude = std::fabs(value);
  const ShortestDigits shortest = shortestDigits(magnitude);
  const std::string& digits = shortest.digits;
  std::string out;
  if (value < 0) out.push_back('-');
  if (magnitude >= 1e21 || magnitude < 1e-6) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.append(shortest.exponent < 0 ? "e-" : "e+");
    out.append(std::to_string(std::abs(shortest.exponent)));
  } else if (shortest.exponent < 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-shortest.exponent - 1), '0');
    out.append(digits);
  } else {
    const auto integerDigits = static_cast<std::size_t>(shortest.exponent) + 1;
    if (digits.size() <= integerDigits) {
      out.append(digits);
      out.append(integerDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, integerDigits);
      out.push_back('.');
      out.append(digits, integerDigits);
    }
  }
  return APMPAsciiUTF16(out);
}

// Trimming works on code units: every white-space and line-break character lies in the Basic
// Multilingual Plane, and a surrogate is never one.
bool APMPIsBlank(char16_t unit) { return u_isUWhiteSpace(unit) != 0; }

double APMPParseNumber(std::u16string_view text) {
  while (!text.empty() && APMPIsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && APMPIsBlank(text.back())) text.remove_suffix(1);
  if (text.empty()) return 0;
  if (text == u"NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == u"Infinity") return std::numeric_limits<double>::infinity();
  if (text == u"-Infinity") return -std::numeric_limits<double>::infinity();
  if (scanDecimal(text) != text.size()) return std::numeric_limits<double>::quiet_NaN();

  // Only ASCII is left now; the reader takes no "+".
  std::string ascii(text.begin(), text.end());
  bool negative = false;
  std::string_view number = ascii;
  if (number.front() == '+' || number.front() == '-') {
    negative = number.front() == '-';
    number.remove_prefix(1);
  }
  double value = 0;
  const auto read = std::from_chars(number.data(), number.data() + number.size(), value);
  if (read.ec == std::errc::result_out_of_range) {
    value = magnitudeAtLeastOne(number) ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (read.ec != std::errc() || read.ptr != number.data() + number.size()) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  return negative ? -value : value;
}

std::u16string APMPUTF16FromUTF8(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(utf8[i]); };
  std::size_t i = 0;
  while (i < utf8.size()) {
    const unsigned char lead = byteAt(i);
    if (lead < 0x80) {
      out.push_back(lead);
      ++i;
      continue;
    }
    // How many continuation bytes follow the lead, and the range the first of them must lie
    // in, which rules out overlong forms, surrogates and values past U+10FFFF.
    int trailing = 0;
    unsigned char low = 0x80, high = 0xBF;
    char32_t point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      point = lead & 0x0F;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      point = lead & 0x07;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out.push_back(kReplacementCharacter);
      ++i;
      continue;
    }
    // A bad sequence is replaced as one character up to the byte that broke it; that byte
    // then starts over.
    std::size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < trailing; ++k, ++j) {
      if (j >= utf8.size() || byteAt(j) < low || byteAt(j) > high) {
        complete = false;
        break;
      }
      point = (point << 6) | (byteAt(j) & 0x3F);
      low = 0x80;
      high = 0xBF;
    }
    i = j;
    if (!complete) {
      out.push_back(kReplacementCharacter);
    } else if (point >= 0x10000) {
      point -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(point));
    }
  }
  return out;
}

std::string APMPUTF8FromUTF16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t point = utf16[i];
    if (point >= 0xD800 && point <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      point = 0x10000 + ((point - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (point >= 0xD800 && point <= 0xDFFF) {
      point = kReplacementCharacter;
    }
    platform::text::appendUTF8(out, point);
  }
  return out;
}

std::u16string APMPAsciiUTF16(std::string_view ascii) {
  std::u16string out;
  out.reserve(ascii.size());
  for (char c : ascii) out.push_back(static_cast<unsigned char>(c));
  return out;
}
