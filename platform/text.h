// Text: Unicode helpers over UTF-8 strings that count characters as a reader sees them
// (grapheme clusters), not as bytes or code points.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool isValidUTF8(std::string_view bytes);

// The length (1 to 4) of the well-formed UTF-8 sequence that starts the bytes, or 0 when they
// start none (or it runs past `available`). It allocates and calls nothing, so a signal handler
// may use it.
inline std::size_t utf8SequenceLength(const unsigned char* bytes, std::size_t available) {
  if (available == 0) return 0;
  const unsigned char lead = bytes[0];
  std::size_t length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (bytes[1] < low || bytes[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (bytes[i] < 0x80 || bytes[i] > 0xBF) return 0;
  }
  return length;
}

// The byte length of the longest start of the text that is at most `maxUnits` UTF-16 code
// units long and ends between two characters: a character outside the basic plane that would
// straddle the limit is left out whole. A byte that starts no well-formed sequence counts as
// one unit, as the platform's strings count a replacement character. It allocates and calls
// nothing, so a signal handler may use it.
inline std::size_t utf16UnitPrefixLength(std::string_view text, std::size_t maxUnits) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t offset = 0;
  std::size_t units = 0;
  while (offset < text.size()) {
    std::size_t sequence = utf8SequenceLength(bytes + offset, text.size() - offset);
    const std::size_t sequenceUnits = sequence == 4 ? 2 : 1;
    if (sequence == 0) sequence = 1;
    if (units + sequenceUnits > maxUnits) break;
    units += sequenceUnits;
    offset += sequence;
  }
  return offset;
}

// Appends the UTF-8 form of a code point up to U+10FFFF. A surrogate is written as it stands
// (three bytes), for readers that pass such text on as they found it.
void appendUTF8(std::string& out, char32_t codePoint);

// The number of user-perceived characters in valid UTF-8 text: "e" followed by a combining
// accent is one, as is "\r\n".
std::size_t characterCount(std::string_view utf8);

// The first `count` user-perceived characters of valid UTF-8 text (all of it when shorter);
// a character is never cut apart.
std::string characterPrefix(std::string_view utf8, std::size_t count);

// Whether well-formed UTF-8 text holds only letters and digits of any script and the given
// ASCII punctuation; ill-formed text fails.
bool isAlphanumericOr(std::string_view utf8, std::string_view allowedPunctuation);

// The length of valid UTF-8 text in UTF-16 code units, as the platform's strings count it;
// ill-formed bytes count one unit each.
std::size_t utf16Length(std::string_view utf8);

// Whether well-formed UTF-8 text holds only decimal digits of any script (Unicode category
// Nd, so full-width digits count); ill-formed text fails. Empty text passes.
bool isDecimalDigits(std::string_view utf8);

// The text in Unicode canonical composition (NFC), so that an accented letter typed as one
// code point and as a letter followed by a combining mark read the same. Text that is not
// well-formed UTF-8 is returned as it is.
std::string canonicallyComposed(std::string_view utf8);

// Orders two UTF-8 texts as the user's current locale sorts words, with case ignored (accents
// still count): negative when `a` comes first, zero when they differ only in case or in how
// their accents are encoded, positive otherwise. Without a locale in the environment the
// root order applies.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

namespace detail {
// The same order as localizedCaseInsensitiveCompare, always through the locale's collator; the
// comparison above answers plain ASCII text in the root order without one.
int collatorCaseInsensitiveCompare(std::string_view a, std::string_view b);
}  // namespace detail

// The number of Unicode scalar values in UTF-8 text; each ill-formed byte sequence counts as
// the one replacement character a reader would see.
std::size_t scalarCount(std::string_view utf8);

// The text with A to Z made a to z and every other byte as it is: for the ASCII words of
// protocols and settings, not for text a person reads.
std::string asciiLowercased(std::string_view text);

// Where a case-insensitive search may find its needle: anywhere, only as a prefix, only as a
// suffix.
enum class SearchAnchor { kAnywhere, kStart, kEnd };

// The position, in UTF-16 code units of the haystack, of the first occurrence of the needle
// (for kEnd: the one that ends the haystack) when both are compared under Unicode simple case
// folding, so "ÄBC" finds "äbc"; none when it does not occur. An empty needle is never found.
// Ill-formed bytes read as one replacement character each. Time is linear in both lengths.
std::optional<std::size_t> caseInsensitiveFind(std::string_view haystack, std::string_view needle,
                                               SearchAnchor anchor = SearchAnchor::kAnywhere);

// Every byte outside the characters a URL query may hold as they are (ASCII letters and
// digits and !$&'()*+,-./:;=?@_~) written as "%" and two upper-case hexadecimal digits.
std::string percentEncodedForURLQuery(std::string_view utf8);
// Every byte outside the characters a path segment may hold as they are (ASCII letters and
// digits and !$&'()*+,-.:=@_~) written as "%" and two upper-case hexadecimal digits; "/" is
// among those encoded, so that the text stays one segment of the path.
std::string percentEncodedForURLPathSegment(std::string_view utf8);
// Every byte outside the unreserved characters (ASCII letters and digits and -._~) written as
// "%" and two upper-case hexadecimal digits, so that the text stays one value of a query: its
// "&", "=", "#", "+" and "%" cannot end it or be read as something else.
std::string percentEncodedForURLQueryValue(std::string_view utf8);

// The bytes with every "%" and two hexadecimal digits replaced by that byte; none when an
// escape is cut short or not hexadecimal. The result may be any bytes.
std::optional<std::string> percentDecodedBytes(std::string_view text);
// As percentDecodedBytes, and also none when the result is not well-formed UTF-8.
std::optional<std::string> removingPercentEncoding(std::string_view text);

}  // namespace platform::text
