/*
 * Checks the engine's conversions between doubles and text, and between UTF-8 and UTF-16.
 * APMPFormatNumber writes plain digits from 1e-6 up to 1e21 and uses an exponent outside that
 * range. APMPParseNumber reads one trimmed decimal number, or gives NaN. The UTF conversions put
 * U+FFFD in place of ill-formed input. Formatted output goes through APMPUTF8FromUTF16 so it can
 * be compared with narrow literals. The round-trip test feeds each formatted value straight into
 * the parser, so formatter and parser are checked against each other as well as against fixed
 * tables.
 */
#include "analytics/script/APMPNumberText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace apmp_number_text_test {

// Shared by the format and parse tables. NaN never compares equal to itself, so NaN rows are
// checked with std::isnan rather than by equality.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One formatting row: the double and the exact text expected. The text also labels a failing row.
struct FormatCase {
  double value;
  const char* text;
};

// The rows cover the non-finite values and both zeros (negative zero prints "0"). They check the
// shortest digits that read back exactly, so 0.1 + 0.2 keeps 17 digits. They also test the values
// on either side of each exponent threshold: nextafter(1e21, 0) stays plain while 1e21 becomes
// "1e+21", and nextafter(1e-6, 0) already takes an exponent.
TEST(APMPNumberTextTest, FormatsNumbersPlainOrScientificByMagnitude) {
  const FormatCase cases[] = {
      {kNaN, "NaN"},
      {kInfinity, "Infinity"},
      {-kInfinity, "-Infinity"},
      {0.0, "0"},
      {-0.0, "0"},
      {123456789, "123456789"},
      {1234567, "1234567"},
      {0.5, "0.5"},
      {-0.5, "-0.5"},
      {100, "100"},
      {1234.5678, "1234.5678"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {9007199254740993.0, "9007199254740992"},
      {1e20, "100000000000000000000"},
      // The largest double below 1e21 still prints without an exponent.
      {std::nextafter(1e21, 0), "999999999999999900000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-6, "0.000001"},
      {0.000001234, "0.000001234"},
      {std::nextafter(1e-6, 0), "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {-1e-7, "-1e-7"},
      {std::ldexp(1.0, -30), "9.313225746154785e-10"},
      {123e-20, "1.23e-18"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
  };
  // Streaming c.text names the failing row in the message.
  for (const auto& c : cases) {
    EXPECT_EQ(APMPUTF8FromUTF16(APMPFormatNumber(c.value)), c.text) << c.text;
  }
}

// Input is UTF-16 so rows can hold Unicode white space and lone surrogates directly.
struct ParseCase {
  std::u16string text;
  double value;  // NaN for "not a number"; the sign of a zero is checked too
};

// White space at both ends is trimmed, including no-break, line-separator and ideographic spaces,
// and blank input gives 0. Only the exact spellings "Infinity" and "-Infinity" are accepted. Hex,
// commas, inner spaces and digits outside ASCII give NaN. Exponents past the double's range
// saturate to a signed infinity or zero, even when the exponent itself has far more digits than
// any integer type holds.
TEST(APMPNumberTextTest, ParsesOneTrimmedDecimalNumberOrGivesNaN) {
  const ParseCase cases[] = {
      {u"42", 42},
      {u"  42\n", 42},
      {u"\t\r\n 42 \u00A0\u2028\u3000", 42},
      {u"", 0},
      {u"    ", 0},
      {u"\n", 0},
      {u"NaN", kNaN},
      {u"Infinity", kInfinity},
      {u"-Infinity", -kInfinity},
      {u" -Infinity ", -kInfinity},
      {u"infinity", kNaN},
      {u"inf", kNaN},
      {u"+Infinity", kNaN},
      {u"nan", kNaN},
      {u"-NaN", kNaN},
      {u"-5", -5},
      {u"+5", 5},
      {u"-0", -0.0},
      {u".5", 0.5},
      {u"5.", 5},
      {u"-.25", -0.25},
      {u"1.5e3", 1500},
      {u"1.5E+3", 1500},
      {u"25e-1", 2.5},
      {u"007", 7},
      {u"0.1", 0.1},
      {u"9007199254740993", 9007199254740992.0},
      {u"5e-324", std::numeric_limits<double>::denorm_min()},
      // Exponents past the double's range end at infinity or zero as the magnitude says.
      {u"1e400", kInfinity},
      {u"-1e400", -kInfinity},
      {u"1e-400", 0},
      {u"-1e-400", -0.0},
      {u"123456789012345678901234567890e-400", 0},
      {u"0.0000000000000000000001e340", kInfinity},
      {u"1e99999999999999999999999999", kInfinity},
      {u"1e-99999999999999999999999999", 0},
      {u"0e99999", 0},
      {u".", kNaN},
      {u"-", kNaN},
      {u"+-5", kNaN},
      {u"e5", kNaN},
      {u"1e", kNaN},
      {u"1e+", kNaN},
      {u"4 2", kNaN},
      {u"12px", kNaN},
      {u"0x10", kNaN},
      {u"1,000", kNaN},
      {u"1.2.3", kNaN},
      {u"5 .", kNaN},
      {u"\u0664\u0662", kNaN},  // digits of another script
      {u"\uFF14\uFF12", kNaN},  // full-width digits
      {u"42\u200B", kNaN},      // a zero-width space is not white space
      {std::u16string(u"42") + char16_t{0xD800}, kNaN},
  };
  for (const auto& c : cases) {
    const double parsed = APMPParseNumber(c.text);
    const std::string shown = APMPUTF8FromUTF16(c.text);
    // Rows whose expected value is NaN only check that the result is NaN.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(parsed)) << "[" << shown << "] gave " << parsed;
    } else {
      EXPECT_EQ(parsed, c.value) << "[" << shown << "]";
      // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit is compared on its own; this
      // catches "-0" or "-1e-400" losing its sign.
      EXPECT_EQ(std::signbit(parsed), std::signbit(c.value)) << "[" << shown << "]";
    }
  }
}

// Digit runs much longer than a double's precision still give the right value. 5000 leading zeros
// before "1.5" give 1.5. A 1 followed by 400 zeros overflows to infinity, and a 1 in the 401st
// decimal place underflows to 0.
TEST(APMPNumberTextTest, ParsesLongDigitRunsWithoutLosingTheirValue) {
  std::u16string many(5000, u'0');
  many += u"1.5";
  EXPECT_EQ(APMPParseNumber(many), 1.5);
  std::u16string big = u"1" + std::u16string(400, u'0');
  EXPECT_EQ(APMPParseNumber(big), kInfinity);
  std::u16string tiny = u"0." + std::u16string(400, u'0') + u"1";
  EXPECT_EQ(APMPParseNumber(tiny), 0);
}

// Every double the engine prints reads back as the same double, with at most 17 significant
// digits and an exponent only outside [1e-6, 1e21).
TEST(APMPNumberTextTest, FormattedNumbersReadBackExactly) {
  // A fixed seed makes failures reproducible. Even rounds reinterpret 64 random bits as a double,
  // which may give NaNs, infinities, subnormals or zeros. Odd rounds draw a power of ten between
  // 1e-30 and 1e30, so values cluster around both exponent thresholds; bit 1 of the counter picks
  // the sign (i = 1 positive, i = 3 negative).
  std::mt19937_64 random(20261211);
  std::uniform_real_distribution<double> decade(-30, 30);
  for (int i = 0; i < 20000; ++i) {
    double value;
    if (i % 2 == 0) {
      // memcpy reinterprets the bits without breaking aliasing rules.
      const std::uint64_t bits = random();
      std::memcpy(&value, &bits, sizeof value);
    } else {
      value = std::pow(10.0, decade(random)) * ((i & 2) ? -1 : 1);
    }
    const std::u16string text = APMPFormatNumber(value);
    const double back = APMPParseNumber(text);
    const std::string shown = APMPUTF8FromUTF16(text);
    if (std::isnan(value)) {
      EXPECT_EQ(shown, "NaN");
      continue;
    }
    // Both signed zeros must print as the single character "0".
    if (value == 0) {
      EXPECT_EQ(shown, "0");
      continue;
    }
    // ASSERT ends the test at the first value that does not read back, instead of logging
    // thousands of failures.
    ASSERT_EQ(back, value) << shown;
    if (std::isinf(value)) continue;
    // With no 'e', npos makes the substr below take the whole text.
    const std::size_t exponent = shown.find('e');
    const double magnitude = std::fabs(value);
    EXPECT_EQ(exponent != std::string::npos, magnitude >= 1e21 || magnitude < 1e-6) << shown;
    EXPECT_EQ(shown.find(','), std::string::npos) << shown;
    // Counts mantissa digits after any leading zeros, trailing zeros included: "0.000001234" gives
    // 4 and "1.5e+300" gives 2.
    int significant = 0;
    bool leading = true;
    for (char c : shown.substr(0, exponent)) {
      if (c < '0' || c > '9') continue;
      if (leading && c == '0') continue;
      leading = false;
      ++significant;
    }
    // Plain integers may carry trailing zeros beyond their significant digits.
    if (exponent == std::string::npos && shown.find('.') == std::string::npos) continue;
    EXPECT_LE(significant, 17) << shown;
  }
}

struct Utf8Case {
  std::string bytes;
  std::u16string units;
};

TEST(APMPNumberTextTest, DecodesUTF8ReplacingEachBadSequenceOnce) {
  const char16_t kBad = 0xFFFD;
  const Utf8Case cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"\xC3\xA9", u"\u00E9"},
      {"\xE2\x82\xAC", u"\u20AC"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"\xEF\xBF\xBD", u"\uFFFD"},
      // A lone continuation byte, a lead byte that never starts anything, a truncated sequence.
      {"a\x80z", {u'a', kBad, u'z'}},
      {"\xC0\xAF", {kBad, kBad}},
      {"\xF5\x80", {kBad, kBad}},
      {"\xFF", {kBad}},
      {"\xE2\x82", {kBad}},
      {"\xE2\x82z", {kBad, u'z'}},
      {"\xF0\x9F\x98", {kBad}},
      {"\xF0\x9F\x98\xF0\x9F\x98\x80", {kBad, 0xD83D, 0xDE00}},
      // Overlong forms, surrogates and values past U+10FFFF break at their second byte.
      {"\xE0\x80\x80", {kBad, kBad, kBad}},
      {"\xED\xA0\x80", {kBad, kBad, kBad}},
      {"\xF0\x80\x80\x80", {kBad, kBad, kBad, kBad}},
      {"\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}},
      {"\xC2", {kBad}},
      {"\xC2\xC2\xA9", {kBad, 0x00A9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APMPUTF16FromUTF8(c.bytes), c.units) << testing::PrintToString(c.bytes);
  }
}

struct Utf16Case {
  std::u16string units;
  std::string bytes;
};

TEST(APMPNumberTextTest, EncodesUTF16ReplacingLoneSurrogates) {
  const Utf16Case cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF"},
      {{0xD83D}, "\xEF\xBF\xBD"},
      {{0xDE00}, "\xEF\xBF\xBD"},
      {{0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {{u'a', 0xD83D, u'b'},
       "a\xEF\xBF\xBD"
       "b"},
      {{0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(APMPUTF8FromUTF16(c.units), c.bytes) << testing::PrintToString(c.bytes);
    // Well-formed text survives the trip back.
    if (c.bytes.find("\xEF\xBF\xBD") == std::string::npos) {
      EXPECT_EQ(APMPUTF16FromUTF8(c.bytes), c.units);
    }
  }
  EXPECT_EQ(APMPAsciiUTF16("length"), u"length");
  EXPECT_EQ(APMPAsciiUTF16(""), u"");
}

}  // namespace apmp_number_text_test
