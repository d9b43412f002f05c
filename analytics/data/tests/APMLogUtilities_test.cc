// Log forms of names and parameters, the decimal number parser and the random integer.

#include "analytics/data/model/APMLogUtilities.h"

#include <gtest/gtest.h>

#include <set>

#include "analytics/data/model/APMValue.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/object_runtime.h"
#include "analytics/data/tests/typed_values.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Array;
using platform::Dictionary;
using platform::Value;
using analytics_test::typed;


// The public front is only found once registered, which lasts for the process: this test
// runs on whichever side of that it finds itself.
TEST(APMLogForms, WithoutThePublicFrontNamesStayAsTheyAre) {
  // classNamed gives nullptr only while nothing in this process has registered the name.
  // APMLogFormsTest::SetUp registers it and never removes it, so whether this test runs or skips
  // depends on test order.
  if (platform::ObjectRuntime::classNamed("DAVOdazarado") != nullptr) {
    GTEST_SKIP() << "the public front is registered in this process";
  }
  ScopedMonitor monitor;
  monitor->setDebugModeEnabled(true);
  // Debug mode is on here, yet "_vs" comes back bare. The public form therefore needs the
  // registered class as well as debug mode.
  EXPECT_EQ(APMEventNameForLog(Value("_vs")), "_vs");
}

// Fixture for the tests below: each one starts with the class registered and debug mode on. Tests
// that need the plain form switch debug mode off themselves.
class APMLogFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before every test of the fixture, so these tests never rely on an earlier test having
    // registered the class.
    platform::ObjectRuntime::registerClass("DAVOdazarado");
    monitor_->setDebugModeEnabled(true);
  }
  ScopedMonitor monitor_;
};

TEST_F(APMLogFormsTest, InternalNamesShowTheirPublicNamesInDebugMode) {
  struct Case {
    // The three name-for-log functions share this signature, so one table covers event, parameter
    // and user property names.
    std::string (*form)(const std::optional<Value>&);
    std::optional<Value> name;
    std::string debug;
    std::string plain;
  };
  // A debug form "public (internal)" appears only for internal names found in the matching table.
  // Unknown names, public names, the empty string, a non-string (42 prints as its description) and
  // nullopt ("(null)") print the same in both modes. "_exp_1" prints its experiment form even with
  // debug mode off.
  const Case cases[] = {
      {APMEventNameForLog, Value("_vs"), "screen_view (_vs)", "_vs"},
      {APMEventNameForLog, Value("_cmp"), "da_campaign (_cmp)", "_cmp"},
      {APMEventNameForLog, Value("screen_view"), "screen_view", "screen_view"},
      {APMEventNameForLog, Value("_unknown"), "_unknown", "_unknown"},
      {APMEventNameForLog, Value(""), "", ""},
      {APMEventNameForLog, Value(42), "42", "42"},
      {APMEventNameForLog, std::nullopt, "(null)", "(null)"},
      {APMParameterNameForLog, Value("_sn"), "da_screen (_sn)", "_sn"},
      {APMParameterNameForLog, Value("_err"), "da_error (_err)", "_err"},
      {APMParameterNameForLog, Value("_et"), "engagement_time_msec (_et)", "_et"},
      {APMUserPropertyNameForLog, Value("_id"), "user_id (_id)", "_id"},
      {APMUserPropertyNameForLog, Value("_ln"), "ziruzada_last_notification (_ln)", "_ln"},
      {APMUserPropertyNameForLog, Value("_exp_1"), "experiment_id (_exp_1)",
       "experiment_id (_exp_1)"},
  };
  for (const Case& c : cases) {
    // A nullopt row has no Value to describe, so it is labelled "nil" in failure messages.
    const std::string label = c.name ? c.name->description() : "nil";
    // Each row is checked twice from the same input, debug on and then off, so one row covers both
    // branches.
    monitor_->setDebugModeEnabled(true);
    EXPECT_EQ(c.form(c.name), c.debug) << label;
    monitor_->setDebugModeEnabled(false);
    EXPECT_EQ(c.form(c.name), c.plain) << label;
  }
  // Debug mode is turned back on after the loop left it off, so the next check isolates the table
  // argument.
  monitor_->setDebugModeEnabled(true);
  // The table is the caller's argument: with an empty dictionary no entry is found, and "_vs"
  // stays bare even in debug mode.
  EXPECT_EQ(APMNameForLog(Value("_vs"), Dictionary()), "_vs");
}

TEST_F(APMLogFormsTest, ParameterDictionariesPrintSortedWithErrorNames) {
  // Mixed case and internal keys expose the sort. The expected order alpha, da_error, da_screen,
  // Zeta is not the byte order of the raw keys ('Z' < '_' < 'a'); it agrees with a
  // case-insensitive order of the printed names.
  const Dictionary parameters{
      {"Zeta", Value("z")},
      {"_err", typed(5)},
      {"alpha", Value(1)},
      {"_sn", typed("Home")},
  };
  // A typed int64 "_err" of 5 prints with a name, "ParameterLimitReached (5)", while 24 below
  // prints only its number. Only some codes have a name.
  EXPECT_EQ(APMDescriptionForLog(Value(parameters)),
            "{\n"
            "    alpha = 1;\n"
            "    da_error (_err) = ParameterLimitReached (5);\n"
            "    da_screen (_sn) = Home;\n"
            "    Zeta = z;\n"
            "}");
  // The indent argument goes before the opening and closing braces. Entries get that indent plus
  // four spaces: "  " gives six spaces before the entry.
  EXPECT_EQ(APMDescriptionForLogWithIndent(Value(Dictionary{{"_err", typed(24)}}), "  "),
            "  {\n      da_error (_err) = 24;\n  }");
  // An "_err" that is not an int64 value prints as it is.
  EXPECT_EQ(APMDescriptionForLog(Value(Dictionary{{"_err", Value(5)}})),
            "{\n    da_error (_err) = 5;\n}");

  // With debug mode off, the log form is exactly the dictionary's own description, with no sorting
  // and no public names.
  monitor_->setDebugModeEnabled(false);
  EXPECT_EQ(APMDescriptionForLog(Value(parameters)), Value(parameters).description());
}

TEST_F(APMLogFormsTest, ArraysPrintTheirElementsIndented) {
  const Array items{Value(Dictionary{{"item_id", Value("a")}}),
                    Value(Dictionary{{"item_id", Value("b")}})};
  // Each element prints as an indented dictionary, with commas between elements. The closing
  // bracket is indented four spaces, unlike a dictionary whose closing brace sits at the given
  // indent.
  const std::string expected =
      "[\n"
      "    {\n        item_id = a;\n    },\n"
      "    {\n        item_id = b;\n    }\n"
      "    ]";
  EXPECT_EQ(APMArrayDescriptionForLog(Value(items)), expected);
  // Inside a dictionary, the array's text is embedded unchanged as the value of "items".
  EXPECT_EQ(APMDescriptionForLog(Value(Dictionary{{"items", Value(items)}})),
            "{\n    items = " + expected + ";\n}");
  // Wrapping the array in an APMValue does not change its log form.
  const Value typedItems(APMValue::initWithArray(Value(items)));
  EXPECT_EQ(APMDescriptionForLog(Value(Dictionary{{"items", typedItems}})),
            "{\n    items = " + expected + ";\n}");
  // A value that is not an array comes back as its plain description.
  EXPECT_EQ(APMArrayDescriptionForLog(Value("text")), "text");
}

TEST(APMDecimalNumber, FormsOfTheDecimalPattern) {
  struct Case {
    std::string text;
    bool matches;
  };
  // Accepted shape: one optional sign, then digits with at most one dot and at least one digit on
  // some side of the dot. Exponents, grouping commas, surrounding whitespace (including a trailing
  // newline), hex prefixes, repeated signs or dots, and non-ASCII digits are all refused.
  const Case cases[] = {
      {"12", true},     {"-12", true},   {"+12", true},   {"12.", true},    {"12.5", true},
      {".5", true},     {"-.5", true},   {"+.5", true},   {"0", true},      {"007.500", true},
      {"", false},      {".", false},    {"-", false},    {"+-1", false},   {"1e5", false},
      {"1E5", false},   {"1,000", false}, {" 1", false},  {"1 ", false},    {"1\n", false},
      {"1.2.3", false}, {"--1", false},  {"١٢", false},   {"0x1F", false},  {"1..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(APMIsDecimalNumberString(c.text), c.matches) << c.text;
}

TEST(APMDecimalNumber, ParsesExactlyOrReportsWhy) {
  struct Case {
    std::string text;
    std::optional<std::string> value;  // the number's text; none: refused
    std::int64_t loggedCode;           // 0: nothing logged
  };
  // 38 significant digits is the most accepted. Trailing integer zeros ("000") and leading
  // fractional zeros ("0." prefix) do not count toward it, while a 39th digit is refused with
  // 26003.
  const std::string digits38 = "12345678901234567890123456789012345678";
  // The expected text is normalised: the plus sign, leading zeros, trailing fractional zeros, a
  // dangling dot and the sign of zero all disappear, so "0012.3400" becomes "12.34". Refusal
  // codes: 26001 for text off the pattern, 26002 for magnitude (1 followed by 170 zeros), 26003
  // for precision.
  const Case cases[] = {
      {"42", "42", 0},
      {"-17.25", "-17.25", 0},
      {"+.5", "0.5", 0},
      {".5", "0.5", 0},
      {"-.5", "-0.5", 0},
      {"7.", "7", 0},
      {"1.50", "1.5", 0},
      {"0012.3400", "12.34", 0},
      {"-0", "0", 0},
      {"0.000", "0", 0},
      {"1200", "1200", 0},
      {digits38, digits38, 0},
      {digits38 + "000", digits38 + "000", 0},
      {"0." + digits38, "0." + digits38, 0},
      {digits38 + "9", std::nullopt, 26003},
      {"1" + std::string(40, '0') + "1", std::nullopt, 26003},
      // Below the smallest power of ten the digits would silently become zero.
      {"0." + std::string(130, '0') + "1", std::nullopt, 26003},
      {"1" + std::string(160, '0'), "1" + std::string(160, '0'), 0},
      {"1" + std::string(170, '0'), std::nullopt, 26002},
      {"1e3", std::nullopt, 26001},
      {"1,000", std::nullopt, 26001},
      {" 1", std::nullopt, 26001},
      {"", std::nullopt, 26001},
  };
  for (const Case& c : cases) {
    // A fresh monitor for each row, so lines() holds only what this one parse logged.
    ScopedMonitor monitor;
    const std::optional<APMDecimalNumber> number = APMDecimalNumberFromString(c.text);
    ASSERT_EQ(number.has_value(), c.value.has_value()) << c.text;
    if (number) {
      EXPECT_EQ(number->description(), *c.value) << c.text;
    }
    const auto lines = monitor->lines();
    if (c.loggedCode == 0) {
      EXPECT_TRUE(lines.empty()) << c.text;
    } else {
      // A refusal logs exactly one line at level 2, with the input text as its only context.
      ASSERT_EQ(lines.size(), 1u) << c.text;
      EXPECT_EQ(lines[0].level, 2);
      EXPECT_EQ(lines[0].messageCode, c.loggedCode) << c.text;
      EXPECT_EQ(lines[0].contexts, (Array{Value(c.text)})) << c.text;
    }
  }
}

TEST(APMDecimalNumber, ComparesByValue) {
  // Dereferences without a check, so every string fed to parse below must be one the parser
  // accepts.
  const auto parse = [](std::string_view text) { return *APMDecimalNumberFromString(text); };
  // Equality is by value: trailing zeros and the sign of zero are ignored.
  EXPECT_EQ(parse("1.50"), parse("1.5"));
  EXPECT_EQ(parse("-0"), parse("0"));
  EXPECT_EQ(parse("100"), APMDecimalNumber(100));
  // The int64 constructor agrees with the parsed text even at INT64_MIN.
  EXPECT_EQ(parse("-9223372036854775808"), APMDecimalNumber(INT64_MIN));
  EXPECT_LT(parse("-.5"), parse("0"));
  EXPECT_LT(parse("-2"), parse("-1.5"));
  EXPECT_LT(parse("0.099"), parse("0.1"));
  EXPECT_LT(parse("99"), parse("100"));
  EXPECT_GT(parse("12345678901234567890.1"), parse("12345678901234567890"));
  EXPECT_LT(parse("12345678901234567890123"), parse("12345678901234567890124"));
  // 9223372036854775808 is INT64_MAX + 1. It compares above INT64_MAX, so parsed values are not
  // wrapped into int64.
  EXPECT_LT(APMDecimalNumber(INT64_MAX), parse("9223372036854775808"));
  // doubleValue is an approximation, so EXPECT_DOUBLE_EQ is used, which allows a few units in the
  // last place.
  EXPECT_DOUBLE_EQ(parse("-17.25").doubleValue(), -17.25);
  EXPECT_DOUBLE_EQ(parse(".001").doubleValue(), 0.001);
  // A default-constructed number is zero.
  EXPECT_EQ(APMDecimalNumber().description(), "0");
  EXPECT_EQ(APMDecimalNumber(-1200).description(), "-1200");
}

TEST(APMNumericUtil, RandomIntegersDiffer) {
  ScopedMonitor monitor;
  std::set<std::int64_t> seen;
  // Eight draws. The test asks only that they are not all equal and that nothing is logged; it
  // says nothing about distribution.
  for (int i = 0; i < 8; ++i) seen.insert(APMNumericUtil::randomInt64());
  EXPECT_GT(seen.size(), 1u);
  EXPECT_TRUE(monitor->lines().empty());
}

}  // namespace
