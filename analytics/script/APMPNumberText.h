// The script language's number text (printing and reading numbers) and the conversions of its
// UTF-16 strings to and from the UTF-8 of the rest of the program.
#pragma once

#include <string>
#include <string_view>

// "NaN", "Infinity", "-Infinity", "0" for both zeros; scientific ("1e+21", "1e-7") when the
// magnitude is at least 1e21 or below 1e-6; otherwise plain decimals with at most 17
// significant digits and no grouping ("123456789", "0.5").
std::u16string APMPFormatNumber(double value);
// Blanks and line breaks trimmed from both ends; empty → 0; exactly "NaN", "Infinity",
// "-Infinity"; otherwise one decimal number (optional sign, digits with an optional
// fraction, optional exponent) and nothing after it, else NaN.
double APMPParseNumber(std::u16string_view text);
// The blanks and line breaks that number reading and trimming skip: Unicode white space, a
// code unit at a time.
bool APMPIsBlank(char16_t unit);

// Ill-formed UTF-8 reads as U+FFFD per bad sequence.
std::u16string APMPUTF16FromUTF8(std::string_view utf8);
// Lone surrogates become U+FFFD.
std::string APMPUTF8FromUTF16(std::u16string_view utf16);
// For literals in code: ASCII only.
std::u16string APMPAsciiUTF16(std::string_view ascii);
