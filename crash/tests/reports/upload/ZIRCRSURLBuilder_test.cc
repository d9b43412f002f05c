// The crash reporter's URL builder and identifier strings.
#include "crash/reports/upload/ZIRCRSURLBuilder.h"

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/reports/identity/ZIRCRSIdentifiers.h"
#include "foundation/tests/log_capture.h"
#include "platform/uuid.h"
#include "platform/value.h"

namespace zircrs_url_builder_test {

// Tests pin how the URL builder assembles a URL: a base, then path components, then query
// parameters. URLString returns the joined text, and URL returns it only when that text parses as
// a URL. Each test builds a fresh builder, appends in order, then checks the text, the count of
// parameters and any log lines. The last two tests cover the hex text of 16 UUID bytes and the
// form of newly drawn UUID strings. The constant is the log line counted each time an empty part
// is refused.
constexpr const char* kEmptyComponentLine = "URLBuilder parameter component must not be empty";

TEST(ZIRCRSURLBuilderTest, QueryParametersFollowTheBaseWhateverItHolds) {
  using Parameters = std::vector<std::pair<std::string, platform::Value>>;
  struct Case {
    const char* name;
    std::string base;
    Parameters parameters;
    std::string expected;
    std::size_t count;
  };
  const std::string base = "https://settings.example/spi/v2/platforms/linux/gmp/1:2/settings";
  // The second case shows the builder does not look for a "?" already in the base, so its first
  // parameter still opens with "?". Characters allowed in a query are kept as they are, even "&"
  // and "=" inside a value.
  const Case cases[] = {
      {"first after ?, later after &", base, {{"a", 1}, {"b", "x y"}}, base + "?a=1&b=x%20y", 2},
      {"a base with its own query still gets ?",
       "https://h.example/p?x=0",
       {{"a", 1}, {"b", 2}},
       "https://h.example/p?x=0?a=1&b=2",
       2},
      {"allowed query characters stay", base, {{"v", "k&v=w/?+@"}}, base + "?v=k&v=w/?+@", 1},
      {"the rest is escaped", base, {{"v", "50% é#"}}, base + "?v=50%25%20%C3%A9%23", 1},
      {"numbers as decimal text",
       base,
       {{"i", -7}, {"u", std::uint64_t{18446744073709551615u}}, {"d", 2.5}},
       base + "?i=-7&u=18446744073709551615&d=2.5",
       3},
      {"a null value adds nothing",
       base,
       {{"a", nullptr}, {"b", 1}, {"c", platform::Value()}},
       base + "?b=1",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto builder = ZIRCRSURLBuilder::URLWithBase(c.base);
    // Parameters go in vector order, but the count only includes those written, so the null case
    // appends three and expects one.
    for (const auto& [name, value] : c.parameters) builder->appendValue(value, name);
    EXPECT_EQ(builder->URLString(), c.expected);
    EXPECT_EQ(builder->queryParams(), c.count);
    EXPECT_EQ(builder->URL(), c.expected);
  }
}

TEST(ZIRCRSURLBuilderTest, EmptyComponentsAreRefusedAndTheBuilderGoesOn) {
  LogCapture capture;
  ZIRCRSURLBuilder builder;
  builder.appendComponent("https://h.example");
  // The empty component is refused with one log line, and the builder keeps going with the next
  // call.
  builder.appendComponent("");
  builder.escapeAndAppendComponent("/path");
  // An empty name keeps the parameter's "?" and "="; an empty value leaves name=.
  builder.appendValue("1", "");
  builder.appendValue("", "b");
  EXPECT_EQ(builder.URLString(), "https://h.example/path?=1&b=");
  EXPECT_EQ(builder.queryParams(), 2u);
  // Three lines: one for the empty component, and one each for the empty name and the empty value,
  // although both of those are still written.
  EXPECT_EQ(capture.count(kEmptyComponentLine), 3);

  auto empty = ZIRCRSURLBuilder::URLWithBase("");
  EXPECT_EQ(empty->URLString(), "");
  EXPECT_EQ(empty->URL(), std::nullopt);
  // The empty base logs a fourth line, and an empty text yields no URL at all.
  EXPECT_EQ(capture.count(kEmptyComponentLine), 4);
}

TEST(ZIRCRSURLBuilderTest, TextThatIsNoURLGivesNone) {
  // These are refused for a raw space, a "%" not followed by two hex digits, a second "#", and a
  // raw non-ASCII byte.
  const char* const refused[] = {"https://h.example/a b", "https://h.example/%zz",
                                 "https://h.example/%4", "https://h.example/#a#b",
                                 "https://h.example/\xc3\xa9"};
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    ZIRCRSURLBuilder builder;
    builder.appendComponent(text);
    EXPECT_EQ(builder.URL(), std::nullopt);
  }
  ZIRCRSURLBuilder builder;
  // The same shapes written in legal form parse and come back unchanged.
  builder.appendComponent("https://h.example/a%20b?c=d#e");
  EXPECT_EQ(builder.URL(), "https://h.example/a%20b?c=d#e");
}

TEST(ZIRCRSIdentifiersTest, BytesBecomeLowerCaseHexHighNibbleFirst) {
  const std::uint8_t zeros[16] = {};
  EXPECT_EQ(ZIRCRSUUIDBytesToHexString(zeros), std::string(32, '0'));
  // Each byte gives two digits, high nibble first: 0x0f gives "0f" and 0xf0 gives "f0". A null
  // pointer gives an empty text.
  const std::uint8_t bytes[16] = {0x00, 0x01, 0x0f, 0x10, 0x7f, 0x80, 0xab, 0xcd,
                                  0xef, 0xf0, 0xfe, 0xff, 0x12, 0x34, 0x56, 0x9a};
  EXPECT_EQ(ZIRCRSUUIDBytesToHexString(bytes), "00010f107f80abcdeff0feff1234569a");
  EXPECT_EQ(ZIRCRSUUIDBytesToHexString(nullptr), "");
}

TEST(ZIRCRSIdentifiersTest, NewUUIDStringsAreCanonicalAndNeverRepeat) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string text = ZIRCRSNewUUIDString();
    // These digits are upper case, unlike the lower-case hex of raw bytes. Uniqueness is checked
    // across all 200 draws.
    ASSERT_THAT(text, testing::MatchesRegex(
                          "[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));
    ASSERT_TRUE(seen.insert(text).second) << text;
  }
}

}  // namespace zircrs_url_builder_test
