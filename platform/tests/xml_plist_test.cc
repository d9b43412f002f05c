// The XML reader against the library's: every document reads to the same values, or both
// refuse it. The expectations pin down what the library does with each tricky form, so that a
// change on either side shows.
#include "platform/xml_plist.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist.h"

namespace platform::plist {
namespace xml_plist_test {

constexpr std::uint64_t kUInt64Max = std::numeric_limits<std::uint64_t>::max();

// A document and what it reads as; none for a document both readers refuse. A body is wrapped in
// a <plist> element unless it starts with "<?" or is marked raw.
struct Case {
  std::string body;
  std::optional<Value> expected;
  bool raw = false;
};

Data documentOf(const Case& c) {
  if (c.raw) return Data::fromString(c.body);
  return Data::fromString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" +
                          c.body + "</plist>\n");
}

Value date(double secondsSince2001) {
  return Value(Date::fromTimeIntervalSinceReferenceDate(secondsSince2001));
}

Value bytes(const std::string& text) { return Value(Data::fromString(text)); }

// Both readers on the document: the same values or both refusing, and the expectation met.
void expectBothRead(const Case& c) {
  SCOPED_TRACE(c.body);
  const Data document = documentOf(c);
  ErrorPtr ourError, libraryError;
  const auto ours = parse(document, &ourError);
  const auto library = detail::parseXMLThroughLibrary(document, &libraryError);
  ASSERT_EQ(ours.has_value(), library.has_value())
      << "ours: " << (ours ? ours->description() : ourError->description())
      << "\nlibrary: " << (library ? library->description() : libraryError->description());
  if (ours) {
    EXPECT_TRUE(detail::sameReading(*ours, *library))
        << "ours: " << ours->description() << "\nlibrary: " << library->description();
  } else {
    EXPECT_EQ(ourError->code(), kReadCorruptError);
    EXPECT_EQ(ourError->domain(), "NSCocoaErrorDomain");
  }
  if (c.expected) {
    ASSERT_TRUE(ours);
    EXPECT_TRUE(detail::sameReading(*ours, *c.expected))
        << "read: " << ours->description() << "\nexpected: " << c.expected->description();
  } else {
    EXPECT_FALSE(ours) << ours->description();
  }
}

void expectAll(const std::vector<Case>& cases) {
  for (const Case& c : cases) expectBothRead(c);
}

TEST(XMLPlistReaderTest, IntegersReadAsStrtoullReadsThem) {
  const std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
  expectAll({
      {"<integer>42</integer>", Value(42)},
      {"<integer> -5 </integer>", Value(-5)},
      {"<integer>+7</integer>", Value(7)},
      {"<integer>0x1F</integer>", Value(31)},
      {"<integer>017</integer>", Value(15)},  // octal
      {"<integer>08</integer>", Value(0)},    // octal, stops at the 8
      {"<integer>0x</integer>", Value(0)},
      {"<integer>12abc</integer>", Value(12)},
      {"<integer>abc</integer>", Value(0)},
      {"<integer>--5</integer>", Value(5)},  // both signs apply
      {"<integer>+-5</integer>", Value(kUInt64Max - 4)},
      {"<integer>-9223372036854775808</integer>", Value(int64Min)},
      {"<integer>9223372036854775807</integer>", Value(std::numeric_limits<std::int64_t>::max())},
      {"<integer>9223372036854775808</integer>", Value(std::uint64_t{1} << 63)},
      {"<integer>18446744073709551615</integer>", Value(kUInt64Max)},
      {"<integer>99999999999999999999</integer>", Value(kUInt64Max)},  // saturates
      {"<integer>-99999999999999999999</integer>", Value(1)},          // saturates, then negated
      {"<integer>-9223372036854775809</integer>", Value(std::numeric_limits<std::int64_t>::max())},
      {"<integer>1<!-- c -->2</integer>", Value(12)},
      {"<integer>1<![CDATA[2]]>3</integer>", Value(123)},
      {"<integer><!-- c --> -5</integer>", Value(kUInt64Max - 4)},  // the sign after a comment
      {"<integer>&#49;</integer>", Value(0)},                       // no entities in numbers
      {"<integer></integer>", Value(0)},
      {"<integer/>", Value(0)},
      {"<integer>1</integer >", Value(1)},
      {"<integer>1</integerx>", std::nullopt},
      {"<integer>1<b/></integer>", std::nullopt},
      {"<integer>1", std::nullopt},
  });
}

TEST(XMLPlistReaderTest, RealsReadAsStrtodReadsThemInTheCLocale) {
  expectAll({
      {"<real>2.5</real>", Value(2.5)},
      {"<real>-0.10000000000000001</real>", Value(-0.1)},
      {"<real> 2.5 </real>", Value(2.5)},
      {"<real>1,5</real>", Value(1.0)},
      {"<real>1.5e2</real>", Value(150.0)},
      {"<real>1.5<!-- -->e2</real>", Value(150.0)},
      {"<real><![CDATA[2.5]]></real>", Value(2.5)},
      {"<real>.5</real>", Value(0.5)},
      {"<real>+.5e+1</real>", Value(5.0)},
      {"<real>1e</real>", Value(1.0)},
      {"<real>0x1p3</real>", Value(8.0)},
      {"<real>1e400</real>", Value(std::numeric_limits<double>::infinity())},
      {"<real>1e-400</real>", Value(0.0)},
      {"<real>4.9406564584124654e-324</real>", Value(std::numeric_limits<double>::denorm_min())},
      {"<real>-Infinity</real>", Value(-std::numeric_limits<double>::infinity())},
      {"<real>nan(123)</real>", Value(std::numeric_limits<double>::quiet_NaN())},
      {"<real>-0</real>", Value(-0.0)},
      {"<real>x</real>", Value(0.0)},
      {"<real></real>", Value(0.0)},
      {"<real/>", Value(0.0)},
  });
}

TEST(XMLPlistReaderTest, RealsReadTheSameUnderADecimalCommaLocale) {
  const char* chosen = std::setlocale(LC_ALL, "de_DE.UTF-8");
  if (!chosen) chosen = std::setlocale(LC_ALL, "fr_FR.UTF-8");
  if (!chosen) GTEST_SKIP() << "no locale with a decimal comma installed";
  // The plain form and the forms only the C library reads, dates and integers beside them.
  const Case c{"<array><real>0.5</real><real> -2.25e1</real><real>0x1.8p1</real>"
               "<real>1,5</real><integer> 12</integer>"
               "<date>2001-01-01T00:00:05Z</date></array>",
               Value(Array{0.5, -22.5, 3.0, 1.0, 12, date(5)})};
  expectBothRead(c);
  std::setlocale(LC_ALL, "C");
}

TEST(XMLPlistReaderTest, StringsDecodeEntitiesAsTheLibraryDoes) {
  expectAll({
      {"<string>a &amp; &lt; &gt; &apos; &quot; b</string>", Value("a & < > ' \" b")},
      {"<string>&#65;&#x42;&#X43;&#x1F600;&#233;</string>", Value("ABC\xF0\x9F\x98\x80\xC3\xA9")},
      {"<string>&#x7F;&#x80;&#xFFFF;&#x10FFFF;</string>",
       Value("\x7F\xC2\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF")},
      // A lone surrogate is encoded as it stands: the text is not UTF-8, and passed on.
      {"<string>&#xD800;</string>", Value("\xED\xA0\x80")},
      // Named entities match by prefix up to the ';'.
      {"<string>&ampxx;&quotx;&ltz;&gt ;</string>", Value("&\"<>")},
      // Up to eight characters between '&' and ';' in a character reference, read by
      // strtoull: whitespace and '+' first, a second "0x" in hexadecimal.
      {"<string>&#0000065;&#x000041;&# 65;&#+65;&#x+41;&#x0x41;</string>", Value("AAAAAA")},
      {"<string>&#00000065;</string>", std::nullopt},
      {"<string>&#x0000041;</string>", std::nullopt},
      {"<string>&#65 ;</string>", std::nullopt},
      {"<string>&#12a;</string>", std::nullopt},
      {"<string>&#0x41;</string>", std::nullopt},
      {"<string>&#-65;</string>", std::nullopt},
      {"<string>&#0;</string>", std::nullopt},
      {"<string>&#x;</string>", std::nullopt},
      {"<string>&#;</string>", std::nullopt},
      {"<string>&#x110000;</string>", std::nullopt},
      {"<string>&#4294967361;</string>", std::nullopt},
      {"<string>&foo;</string>", std::nullopt},
      {"<string>&AMP;</string>", std::nullopt},
      {"<string>&am;</string>", std::nullopt},
      {"<string>&;</string>", std::nullopt},
      {"<string>a & b</string>", std::nullopt},
      {"<string>a&amp</string>", std::nullopt},
      {"<string>&&</string>", std::nullopt},
      // An '&' that ends a piece of text stays as it is; the ';' must be in the same piece.
      {"<string>a&</string>", Value("a&")},
      {"<string>ab&<!---->cd</string>", Value("ab&cd")},
      {"<string>&<!---->;</string>", Value("&;")},
      {"<string>&amp<!-- -->;</string>", std::nullopt},
      {"<string>&amp<![CDATA[;]]></string>", std::nullopt},
      // Decoded once: what an entity gives is not read again.
      {"<string>&amp;lt;&#38;amp;</string>", Value("&lt;&amp;")},
      {"<string>x&#65;;</string>", Value("xA;")},
  });
}

TEST(XMLPlistReaderTest, StringTextIsKeptAsWritten) {
  expectAll({
      {"<string>  sp \t\r\n </string>", Value("  sp \t\r\n ")},
      {"<string><![CDATA[&amp;<>]]>&amp;</string>", Value("&amp;<>&")},
      {"<string>a<!-- c -->b<![CDATA[]]>c</string>", Value("abc")},
      {"<string>a>b]]>c</string>", Value("a>b]]>c")},
      {"<string></string>", Value("")},
      {"<string/>", Value("")},
      {"<string attr=\"x>y\">v</string>", Value("v")},
      {"<string>v</string  >", Value("v")},
      {"<string>caf\xE9 \xFF</string>", Value("caf\xE9 \xFF")},
      {"<string>v</stringx>", std::nullopt},
      {"<string>v</str>", std::nullopt},
      {"<string>a<b>c</string>", std::nullopt},
      {"<string>a<![CDATA[b</string>", std::nullopt},
      {"<string>a<!-- b</string>", std::nullopt},
      {"<string>a<!x></string>", std::nullopt},
  });
}

TEST(XMLPlistReaderTest, DataIsTheBase64OfTheFirstPieceOfText) {
  expectAll({
      {"<data>QUJD</data>", bytes("ABC")},
      {"<data>\n\tQU JD\n\tRA==\n</data>", bytes("ABCD")},
      {"<data>AA==</data>", bytes(std::string(1, '\0'))},
      {"<data>QUJ=</data>", bytes("AB")},
      {"<data>AAA</data>", bytes("")},  // an incomplete group is dropped
      {"<data>Q-U_J.D\xC3\xA9</data>", bytes("ABC")},
      {"<data>QU&amp;JD</data>", bytes("AF\xA6")},  // no entities: '&' and ';' skipped
      // '=' counts as a digit that gives no byte, wherever it stands.
      {"<data>A=AA</data>", bytes(std::string(1, '\0'))},
      {"<data>=AAA</data>", bytes(std::string(2, '\0'))},
      {"<data>QUJD=QUJD</data>", bytes("ABC\x05\x09")},
      {"<data>==QUJD</data>", bytes("\x14")},
      {"<data>Q===</data>", bytes("")},
      // Only the text before the first comment or CDATA section, or that section, counts.
      {"<data>QU<!-- x -->JD</data>", bytes("")},
      {"<data>QUJD<![CDATA[QUJD]]></data>", bytes("ABC")},
      {"<data>  <![CDATA[QUJD]]></data>", bytes("ABC")},
      {"<data><![CDATA[]]>QUJD</data>", bytes("")},
      {"<data><!---->QUJD</data>", bytes("")},
      {"<data><!----></data>", bytes("")},
      {"<data></data>", bytes("")},
      {"<data/>", bytes("")},
      {"<data>QUJD</date>", std::nullopt},
  });
}

TEST(XMLPlistReaderTest, DatesReadAsStrptimeReadsThem) {
  constexpr double kEpoch = -978307200;  // 1970-01-01, for text of the wrong length
  expectAll({
      {"<date>2001-01-01T00:00:00Z</date>", date(0)},
      {"<date>2038-01-19T03:14:07Z</date>", date(1169176447)},
      {"<date>2000-02-29T00:00:00Z</date>", date(-26524800)},
      {"<date>1932-12-13T20:45:52Z</date>", date(-2147483648.0)},
      {"<date>2001-1-1T1:1:1</date>", date(3661)},
      {"<date> 2001-01-01T00:00:01Z</date>", date(1)},
      {"<date>2001-01-01T00:00:01Z   </date>", date(1)},
      {"<date>2001- 01-01T00:00:05Z</date>", date(5)},
      {"<date><![CDATA[2001-01-01T00:00:05Z]]></date>", date(5)},
      {"<date>2001-01-01T00:00:05Z<!-- --></date>", date(5)},
      // Fields strptime could not read stay zero; a day past the month's end carries over.
      {"<date>2001-01-01T</date>", date(0)},
      {"<date>2001-01-01 T00:00:05Z</date>", date(0)},
      {"<date>2001 -01-01T00:00:05Z</date>", date(-86400)},
      {"<date>2001-13-01T00:00:00Z</date>", date(-86400)},
      {"<date>2001-00-01T00:00:00Z</date>", date(-86400)},
      {"<date>2001-01-32T00:00:00Z</date>", date(-86400)},
      {"<date>2001-02-30T00:00:00.5Z</date>", date(5184000)},
      {"<date>2001-01-01T99:00:00Z</date>", date(32400)},
      {"<date>2001-01-01T00:00:61Z</date>", date(61)},
      {"<date>2001-01-01T00:00:62Z</date>", date(0)},
      {"<date>2001-01-01T00:<!-- x -->00:01Z</date>", date(0)},  // the first piece only
      {"<date>2001-01-01</date>", date(kEpoch)},
      {"<date>2001-01-01T00:00:01Z      xxxxxxxxxxxx</date>", date(kEpoch)},
      {"<date></date>", date(kEpoch)},
      {"<date/>", date(0)},
      {"<date>2001-01-01T00:00:00Z</data>", std::nullopt},
  });
}

// The library narrows the seconds since 2001 to 32 bits without a check, which has no defined
// result (here it gives the least 32-bit number); we read the date the text says.
TEST(XMLPlistReaderTest, DatesOutsideThe32BitSecondsReadAsWritten) {
  const struct {
    const char* text;
    double seconds;
  } cases[] = {
      {"2100-01-01T00:00:00Z", 3124137600.0},
      {"1932-12-13T20:45:51Z", -2147483649.0},
      {"1900-01-01T00:00:00Z", -3187296000.0},
      {"hello world", -3187382400.0},  // nothing read: 1900-01-00
      {"-001-01-01T00:00:05Z", -3187382400.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Data document = documentOf({std::string("<date>") + c.text + "</date>", {}});
    const auto ours = parse(document);
    const auto library = detail::parseXMLThroughLibrary(document);
    ASSERT_TRUE(ours && library);
    EXPECT_EQ(ours->asDate(), Date::fromTimeIntervalSinceReferenceDate(c.seconds));
    EXPECT_EQ(library->asDate(), Date::fromTimeIntervalSinceReferenceDate(-2147483648.0));
  }
}

TEST(XMLPlistReaderTest, BooleansSkipTheirText) {
  expectAll({
      {"<array><true/><false/><true>junk</true><false>j<!-- -->k</false></array>",
       Value(Array{true, false, true, false})},
      {"<array><true></false></array>", std::nullopt},
      {"<array><true/ ></array>", std::nullopt},
  });
}

TEST(XMLPlistReaderTest, DictionariesTakeKeysAsTheLibraryDoes) {
  expectAll({
      // A repeated key keeps its first place and its last value.
      {"<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
       "<key>a</key><integer>3</integer></dict>",
       Value(Dictionary{{"a", 3}, {"b", 2}})},
      {"<dict><key>a</key><array><integer>1</integer></array><key>b</key><true/>"
       "<key>a</key><dict/></dict>",
       Value(Dictionary{{"a", Dictionary{}}, {"b", true}})},
      {"<dict><key></key><string>x</string></dict>", Value(Dictionary{{"", "x"}})},
      {"<dict><key>&lt;k&gt;</key><string>x</string></dict>", Value(Dictionary{{"<k>", "x"}})},
      // A key after a key is the first one's value; a key outside a dictionary is a string.
      {"<dict><key>a</key><key>b</key></dict>", Value(Dictionary{{"a", "b"}})},
      {"<array><key>a</key><integer>1</integer></array>", Value(Array{"a", 1})},
      {"<key>top</key>", Value("top")},
      // A key left without a value is dropped when its dictionary closes.
      {"<dict><key>a</key></dict>", Value(Dictionary{})},
      {"<dict><key>o</key><dict><key>a</key></dict><key>p</key><integer>1</integer></dict>",
       Value(Dictionary{{"o", Dictionary{}}, {"p", 1}})},
      // Keyed-archive references stay dictionaries of integers.
      {"<dict><key>CF$UID</key><integer>5</integer></dict>", Value(Dictionary{{"CF$UID", 5}})},
      {"<dict><key>CF$UID</key><integer>-1</integer></dict>", Value(Dictionary{{"CF$UID", -1}})},
      {"<array><dict><key>CF$UID</key><string>x</string></dict></array>",
       Value(Array{Dictionary{{"CF$UID", "x"}}})},
      // A value without a key is refused; <key/> is no key.
      {"<dict><string>x</string></dict>", std::nullopt},
      {"<dict><key/><string>x</string></dict>", std::nullopt},
      {"<dict><key>a</key><key>b</key><string>x</string></dict>", std::nullopt},
      {"<dict><key>o</key><dict><key>a</key></dict><integer>1</integer></dict>", std::nullopt},
      {"<dict><key>o</key><array/><integer>1</integer></dict>", std::nullopt},
  });
}

TEST(XMLPlistReaderTest, DocumentStructureAsTheLibraryReadsIt) {
  expectAll({
      {"<dict><key>a</key><integer>1</integer></dict>", Value(Dictionary{{"a", 1}}), true},
      {"<array/>", Value(Array{}), true},
      {"  <integer>5</integer> garbage", Value(5), true},  // a scalar ends the document
      {"<plist><array><integer>1</integer></array>junk", Value(Array{1}), true},
      {"<plist><plist><integer>5</integer></plist></plist>", Value(5), true},
      {"<?xml?><plist><array><plist><integer>5</integer></plist></array></plist>", Value(Array{5}),
       true},
      {"<!DOCTYPE plist [ <!ENTITY x \"y\"> ]><plist><string>a</string></plist>", Value("a"), true},
      {"<!DOCTYPE x \"a>b\"><plist><string>a</string></plist>", Value("a"), true},
      {"<?pi \"?>\"?><!-- c --><plist><string>a</string></plist>", Value("a"), true},
      {"<plist ><!-- c --><array><!-- d --> <string>a</string> </array></plist>", Value(Array{"a"}),
       true},
      {"<plist><array><dict ></dict ><array/><array /></array></plist>",
       Value(Array{Dictionary{}, Array{}, Array{}}), true},
      {"<plist><array></array/></plist>", Value(Array{}), true},
      // An empty first container stays open for what follows it, until another <plist>.
      {"<plist><array/><integer>1</integer></plist>", Value(Array{1}), true},
      {"<plist><dict/><key>a</key><integer>1</integer></plist>", Value(Dictionary{{"a", 1}}), true},
      {"<plist><array/></plist><array><integer>1</integer></array>", Value(Array{Value(Array{1})}),
       true},
      {"<plist><array/><array><integer>1</integer></array><integer>2</integer></plist>",
       Value(Array{Array{1}, 2}), true},
      {"<array/><plist><integer>1</integer></plist>", Value(Array{}), true},
      {"<plist><array></array><integer>1</integer></plist>", Value(Array{}), true},
      {"<plist><dict/><integer>1</integer></plist>", std::nullopt, true},
      {"<plist><array/></plist>junk", std::nullopt, true},
      {"<plist><array/>", std::nullopt, true},
      {"<array><integer>1</integer>", std::nullopt, true},
      {"<plist></plist>", std::nullopt, true},
      {"<plist/>", std::nullopt, true},
      {"</plist>", std::nullopt, true},
      {"<plist><unknown/></plist>", std::nullopt, true},
      {"<plist><array></dict></plist>", std::nullopt, true},
      {"<plist><array></plist>", std::nullopt, true},
      {"<plist></array></plist>", std::nullopt, true},
      {"<plist>text</plist>", std::nullopt, true},
      {"<plist><array><plist></plist></array></plist>", std::nullopt, true},
      {"<?xml version=\"1.0\"?>   <!-- only a comment -->", std::nullopt, true},
      {"<?xml version=\"1.0\"?><plist><!x></plist>", std::nullopt, true},
      {"<?xml version=\"1.0\"?><plist><string>a</string", std::nullopt, true},
      {"<?xml version=\"1.0\"?><!DOCTYPE plist [ <plist><string>a</string></plist>", std::nullopt,
       true},
      {"<?xml version=\"1.0\" <plist><string>a</string></plist>", std::nullopt, true},
      {"<?xml version=\"1.0\"?>< plist><string>a</string></plist>", std::nullopt, true},
  });
}

// Large dictionaries find repeated keys through their index: each key keeps its first place.
TEST(XMLPlistReaderTest, LargeDictionariesWithRepeatedKeys) {
  std::string body = "<dict>";
  Dictionary expected;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 300; i += round + 1) {
      const std::string key = "key" + std::to_string(i);
      body += "<key>" + key + "</key><integer>" + std::to_string(round * 1000 + i) + "</integer>";
      expected.set(key, round * 1000 + i);
    }
  }
  expectBothRead({body + "</dict>", Value(std::move(expected))});
}

// Documents as writers lay them out, every kind and level included, read the same by both.
TEST(XMLPlistReaderTest, WrittenDocumentsReadTheSame) {
  Array records;
  for (int i = 0; i < 200; ++i) {
    records.push_back(Dictionary{
        {"name", "record " + std::to_string(i) + " <&>"},
        {"count", i - 100},
        {"big", std::uint64_t{1} << 63 | static_cast<std::uint64_t>(i)},
        {"ratio", i / 7.0},
        {"on", i % 2 == 0},
        {"blob", Data::fromString(std::string(static_cast<std::size_t>(i % 40), 'x'))},
        {"when", Date::fromTimeIntervalSinceReferenceDate(i * 86399.0 - 5e8)},
        {"tags", Array{"a", Array{}, Dictionary{}, Dictionary{{"CF$UID", i}}}},
    });
  }
  const Value document = Dictionary{{"records", std::move(records)}};
  const auto xml = write(document, Format::XML);
  ASSERT_TRUE(xml);
  const Case c{xml->toString(), document, true};
  expectBothRead(c);
}

TEST(XMLPlistReaderTest, NestingIsBoundedAsBefore) {
  auto nested = [](std::size_t depth, const std::string& inner) {
    std::string xml = "<plist>";
    for (std::size_t i = 0; i < depth; ++i) xml += i % 2 ? "<array>" : "<dict><key>k</key>";
    xml += inner;
    for (std::size_t i = depth; i-- > 0;) xml += i % 2 ? "</array>" : "</dict>";
    return xml + "</plist>";
  };
  expectBothRead({nested(kMaxNestingDepth + 1, ""), std::nullopt, true});
  expectBothRead({nested(kMaxNestingDepth, "<array/>"), std::nullopt, true});
  // Too deep, then broken: refused either way.
  expectBothRead({nested(kMaxNestingDepth + 5, "<bad>"), std::nullopt, true});
  ErrorPtr error;
  EXPECT_FALSE(parse(Data::fromString(nested(kMaxNestingDepth + 1, "")), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->userInfo()["NSDebugDescription"], "Arrays and dictionaries nest too deeply.");
  // The deepest that reads, read the same.
  const Data deepest = Data::fromString(nested(kMaxNestingDepth, "<integer>1</integer>"));
  const auto ours = parse(deepest);
  const auto library = detail::parseXMLThroughLibrary(deepest);
  ASSERT_TRUE(ours && library);
  EXPECT_TRUE(detail::sameReading(*ours, *library));
}

}  // namespace xml_plist_test
}  // namespace platform::plist
