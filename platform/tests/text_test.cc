#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/scoped_environment.h"

namespace {

using platform::text::canonicallyComposed;
using platform::text::characterCount;
using platform::text::characterPrefix;
using platform::text::isAlphanumericOr;
using platform::text::isValidUTF8;
using platform::text::localizedCaseInsensitiveCompare;

TEST(TextTest, ValidatesUTF8) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},
      {std::string("nul\0inside", 10), true},
      {"\xC3", false},              // cut short
      {"\x80", false},              // lone continuation byte
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"good then \xFF bad", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.bytes), c.valid) << c.bytes;
}

TEST(TextTest, AppendsTheUTF8FormOfEachCodePoint) {
  const struct {
    char32_t codePoint;
    std::string bytes;
  } cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"},  // a surrogate as it stands
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    platform::text::appendUTF8(out, c.codePoint);
    EXPECT_EQ(out, "x" + c.bytes) << std::hex << static_cast<std::uint32_t>(c.codePoint);
  }
}

TEST(TextTest, CountsAndCutsByUserPerceivedCharacters) {
  const std::string eAcute = "e\xCC\x81";                                     // e + combining acute
  const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // woman ZWJ girl
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two regional indicators
  const std::string text = "a" + eAcute + family + "\r\n" + flag + "z";

  EXPECT_EQ(characterCount(""), 0u);
  EXPECT_EQ(characterCount(text), 6u);
  EXPECT_EQ(characterPrefix(text, 0), "");
  EXPECT_EQ(characterPrefix(text, 2), "a" + eAcute);
  EXPECT_EQ(characterPrefix(text, 3), "a" + eAcute + family);
  EXPECT_EQ(characterPrefix(text, 4), "a" + eAcute + family + "\r\n");
  EXPECT_EQ(characterPrefix(text, 6), text);
  EXPECT_EQ(characterPrefix(text, 100), text);
}

TEST(TextTest, PrefixOfLongTextWithCombiningMarks) {
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "o\xCC\x88";  // o + combining diaeresis
  const std::string prefix = characterPrefix(text, 2000);
  EXPECT_EQ(prefix.size(), 2000u * 3);
  EXPECT_EQ(characterCount(prefix), 2000u);
}

TEST(TextTest, TellsLettersAndDigitsOfAnyScriptFromTheRest) {
  struct Case {
    std::string text;
    bool expected;
  } cases[] = {
      {"my_app-2", true}, {"\u00e9t\u00e9", true}, {"\u4e2d\u6587", true}, {"\u0664\u0662", true},
      {"", true},         {"my app", false},       {"a.b", false},         {"a\xff", false},
      {"\xc3", false},    {"a\u00a0b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAlphanumericOr(c.text, "-_"), c.expected) << c.text;
  }
  EXPECT_TRUE(isAlphanumericOr("a.b", "."));
}

TEST(TextTest, ComposesCanonically) {
  struct Case {
    std::string text;
    std::string composed;
  } cases[] = {
      {"", ""},
      {"zere-ios/10.27.0", "zere-ios/10.27.0"},
      {"caf\u00e9", "caf\u00e9"},                  // already composed
      {"cafe\xCC\x81", "caf\u00e9"},               // e + combining acute
      {"A\xCC\x8A", "\u00c5"},                     // A + combining ring
      {"\u212b", "\u00c5"},                        // the angstrom sign is the letter
      {"q\xCC\x87\xCC\xA3", "q\xCC\xA3\xCC\x87"},  // no precomposed form: marks reordered
      {"\u1100\u1161", "\uac00"},                  // Hangul jamo make a syllable
      {"e\xCC\x81\xC3", "e\xCC\x81\xC3"},          // ill-formed: left as it is
  };
  for (const Case& c : cases) EXPECT_EQ(canonicallyComposed(c.text), c.composed) << c.text;
}

// The sign of a comparison: -1, 0 or 1.
int sign(int order) { return (order > 0) - (order < 0); }

TEST(TextTest, ComparesWithoutCaseInTheLocalesOrder) {
  struct Case {
    std::string a;
    std::string b;
    int order;
  } const everywhere[] = {
      {"\u00e9a/1", "zere/1", -1},  // accented letters sort among the letters, not after z
      {"\u00c9a/1", "zere/1", -1},
      {"Zed", "apple", 1},
      {"ABC", "abc", 0},  // case alone decides nothing
      {"\u00c4rger", "\u00e4RGER", 0},
      {"abc", "ABD", -1},
      {"e", "\u00e9", -1},               // accents count
      {"cafe\xCC\x81", "CAF\u00c9", 0},  // one text in two encodings
      {"a9", "aa", -1},                  // digits before letters
      {"lib-x/1", "lib/1", -1},          // hyphen before slash
      {"a_b", "a-b", -1},
      {"", "a", -1},
  };
  // Without a locale, and in two whose order agrees here.
  for (const char* locale : {"C", "en_US.UTF-8", "de_DE.UTF-8"}) {
    testing_support::ScopedEnvironment all("LC_ALL", locale);
    for (const Case& c : everywhere) {
      EXPECT_EQ(sign(localizedCaseInsensitiveCompare(c.a, c.b)), c.order)
          << c.a << " / " << c.b << " in " << locale;
      EXPECT_EQ(sign(localizedCaseInsensitiveCompare(c.b, c.a)), -c.order)
          << c.b << " / " << c.a << " in " << locale;
    }
  }
  // Swedish puts "\u00e4" after "z"; German treats it as an "a".
  {
    testing_support::ScopedEnvironment all("LC_ALL", "sv_SE.UTF-8");
    EXPECT_GT(localizedCaseInsensitiveCompare("\u00c4pple/1", "zere/1"), 0);
  }
  {
    testing_support::ScopedEnvironment all("LC_ALL", "de_DE.UTF-8");
    EXPECT_LT(localizedCaseInsensitiveCompare("\u00c4pple/1", "zere/1"), 0);
  }
}

// Plain ASCII text is ordered without the collator where the locale sorts it as the root does;
// every answer must be the collator's own.
TEST(TextTest, OrdersPlainASCIIExactlyAsTheCollatorDoes) {
  std::vector<std::string> texts = {"", "a", "A", "a_", "ab", "abc", "ABC", "a b", "a-b", "a.b",
                                    "signal.clsrecord", "Metadata.clsrecord", "metadata.CLSRECORD",
                                    "log_a.clsrecord", "log_b.clsrecord", "log.clsrecord",
                                    "x.symbolicated", "9lives", "10", "1.0", "~", "$", "zZ"};
  // Short texts over every printable character, drawn the same way every run.
  std::uint32_t seed = 12345;
  const auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (std::uint32_t length = next() % 6; length > 0; --length) {
      text.push_back(static_cast<char>(0x20 + next() % 95));
    }
    texts.push_back(text);
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  // Every printable character against every other: the whole order of places.
  for (char a = 0x20; a < 0x7F; ++a) {
    for (char b = 0x20; b < 0x7F; ++b) pairs.emplace_back(std::string(1, a), std::string(1, b));
  }
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    pairs.emplace_back(texts[i], texts[i + 1]);
    pairs.emplace_back(texts[i], texts[next() % texts.size()]);
    pairs.emplace_back(texts[i], texts[i] + texts[i + 1]);  // one text beginning another
  }
  for (const char* locale : {"C", "en_US.UTF-8", "en_GB.UTF-8", "en"}) {
    testing_support::ScopedEnvironment all("LC_ALL", locale);
    int mismatches = 0;
    for (const auto& [a, b] : pairs) {
      const int quick = sign(localizedCaseInsensitiveCompare(a, b));
      const int collated = sign(platform::text::detail::collatorCaseInsensitiveCompare(a, b));
      if (quick != collated && ++mismatches <= 5) {
        ADD_FAILURE() << "\"" << a << "\" / \"" << b << "\" in " << locale << ": " << quick
                      << ", the collator " << collated;
      }
    }
    EXPECT_EQ(mismatches, 0) << "in " << locale;
  }
}

// Locales with rules of their own for ASCII, and text beyond it, still go to the collator.
TEST(TextTest, LeavesOtherLocalesAndTextToTheCollator) {
  {
    // The POSIX variant puts every capital before every small letter.
    testing_support::ScopedEnvironment all("LC_ALL", "en_US_POSIX");
    EXPECT_LT(localizedCaseInsensitiveCompare("B", "a"), 0);
  }
  {
    testing_support::ScopedEnvironment all("LC_ALL", "en_US.UTF-8");
    EXPECT_GT(localizedCaseInsensitiveCompare("B", "a"), 0);
    EXPECT_LT(localizedCaseInsensitiveCompare("\u00e9a", "zere"), 0);
    EXPECT_EQ(localizedCaseInsensitiveCompare("caf\u00e9", "CAF\u00c9"), 0);
    // A control character is no printable ASCII: the collator weighs it.
    EXPECT_EQ(localizedCaseInsensitiveCompare("a\x01b", "ab"),
              platform::text::detail::collatorCaseInsensitiveCompare("a\x01b", "ab"));
    EXPECT_EQ(localizedCaseInsensitiveCompare("ab\tc", "AB c"),
              platform::text::detail::collatorCaseInsensitiveCompare("ab\tc", "AB c"));
  }
}

}  // namespace

namespace {

using platform::text::caseInsensitiveFind;
using platform::text::SearchAnchor;

TEST(TextTest, FindsWithoutCaseAndCountsPositionsInUTF16Units) {
  struct Case {
    const char* haystack;
    const char* needle;
    SearchAnchor anchor;
    std::optional<std::size_t> position;
  };
  const Case cases[] = {
      {"ABC", "abc", SearchAnchor::kStart, 0},
      {"ABCD", "abc", SearchAnchor::kEnd, std::nullopt},
      {"xxABCD", "bc", SearchAnchor::kAnywhere, 3},
      {"ABc", "ab", SearchAnchor::kStart, 0},
      {"cAB", "ab", SearchAnchor::kStart, std::nullopt},
      {"ÄBC", "äbc", SearchAnchor::kStart, 0},
      {"straße", "STRASSE", SearchAnchor::kAnywhere, std::nullopt},
      // U+1F600 takes two UTF-16 units, "é" one, however many bytes either takes in UTF-8.
      {"\xF0\x9F\x98\x80\xC3\xA9xy", "XY", SearchAnchor::kEnd, 3},
      {"\xF0\x9F\x98\x80\xC3\xA9xy", "\xC3\x89X", SearchAnchor::kAnywhere, 2},
      // Deseret capitals fold to small letters outside the basic plane.
      {"a\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", SearchAnchor::kEnd, 1},
      // The last occurrence is the one that ends the text; the first one is found anywhere.
      {"abab", "AB", SearchAnchor::kEnd, 2},
      {"abab", "AB", SearchAnchor::kAnywhere, 0},
      // Overlapping partial matches do not hide a later match.
      {"aaab", "aab", SearchAnchor::kAnywhere, 1},
      {"ab", "abc", SearchAnchor::kAnywhere, std::nullopt},
      {"abc", "", SearchAnchor::kAnywhere, std::nullopt},
      {"", "", SearchAnchor::kStart, std::nullopt},
      {"abc", "", SearchAnchor::kEnd, std::nullopt},
      // An ill-formed byte reads as one replacement character.
      {"\xFF"
       "ab",
       "AB", SearchAnchor::kEnd, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(caseInsensitiveFind(c.haystack, c.needle, c.anchor), c.position)
        << c.haystack << " / " << c.needle << " / " << static_cast<int>(c.anchor);
  }
}

}  // namespace

TEST(TextTest, AQueryValueEncodingKeepsOnlyUnreservedCharactersAndDecodesBack) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"AZaz09-._~", "AZaz09-._~"},           {"a&b=c#d", "a%26b%3Dc%23d"},
      {"50% off+more", "50%25%20off%2Bmore"}, {"/?:@", "%2F%3F%3A%40"},
      {"caf\xC3\xA9", "caf%C3%A9"},           {std::string("a\0b", 3), "a%00b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::text::percentEncodedForURLQueryValue(c.text), c.encoded) << c.encoded;
    EXPECT_EQ(platform::text::percentDecodedBytes(c.encoded), c.text) << c.encoded;
  }
}

TEST(TextTest, APathSegmentEncodingKeepsTheSegmentsCharactersAndEncodesTheSlash) {
  struct Case {
    std::string text;
    std::string encoded;
  };
  const std::vector<Case> cases = {
      {"1:123:macos:abc", "1:123:macos:abc"},
      {"AZaz09!$&'()*+,-.:=@_~", "AZaz09!$&'()*+,-.:=@_~"},
      {"odd app/id?#%", "odd%20app%2Fid%3F%23%25"},
      {";[]\\\"", "%3B%5B%5D%5C%22"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::text::percentEncodedForURLPathSegment(c.text), c.encoded) << c.encoded;
    EXPECT_EQ(platform::text::percentDecodedBytes(c.encoded), c.text) << c.encoded;
  }
}

TEST(TextTest, AsciiLowercasingTouchesOnlyTheCapitalLettersOfASCII) {
  EXPECT_EQ(platform::text::asciiLowercased("MacOS_Ios-2 @[Z]"), "macos_ios-2 @[z]");
  // Bytes of other scripts stay as they are: "É" is not lowered.
  EXPECT_EQ(platform::text::asciiLowercased("\xC3\x89T\xC3\xA9"), "\xC3\x89t\xC3\xA9");
}

TEST(TextTest, CutsAtAUTF16UnitLimitBetweenCharacters) {
  const struct {
    std::string text;
    std::size_t maxUnits;
    std::size_t bytes;
  } cases[] = {
      {"abc", 2, 2},
      {"abc", 5, 3},
      {"a\xC3\xA9"
       "b",
       2, 3},                       // "é" is one unit of two bytes
      {"a\xF0\x9F\x98\x80", 2, 1},  // the emoji's two units do not fit after "a"
      {"a\xF0\x9F\x98\x80", 3, 5},
      {"\xFF\xFEz", 2, 2},  // ill-formed bytes count one unit each
      {"\xE2\x82", 1, 1},   // a sequence cut short is ill-formed bytes
      {"", 4, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::text::utf16UnitPrefixLength(c.text, c.maxUnits), c.bytes)
        << testing::PrintToString(c.text) << " in " << c.maxUnits;
  }
}
