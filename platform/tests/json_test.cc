/*
 * Exercises the JSON reader and writer through parse, write, writeData and isValidJSONObject,
 * checking value kinds, key order, error reporting and exact output text. Two helpers, parseOrFail
 * and writeOrFail, record a test failure with the error's description when a call fails, then
 * return an empty value or empty text so the test can carry on. Most tests round-trip: a Value is
 * written, parsed back and compared, so a change on either side shows up as a mismatch. Options
 * are given as designated initializers, which leaves every other field of ReadOptions or
 * WriteOptions at its default.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace platform::json {
namespace {

// On failure this returns a default Value rather than stopping, so later checks fail by comparison
// instead of crashing. The failed expectation prints the input text and the error's description.
Value parseOrFail(std::string_view text, ReadOptions options = {}) {
  ErrorPtr error;
  auto value = parse(text, options, &error);
  EXPECT_TRUE(value) << text << ": " << (error ? error->description() : "");
  return value.value_or(Value());
}

// Works like parseOrFail: on failure the returned text is empty, so any comparison that follows
// fails as well.
std::string writeOrFail(const Value& value, WriteOptions options = {}) {
  ErrorPtr error;
  auto text = write(value, options, &error);
  EXPECT_TRUE(text) << (error ? error->description() : "");
  return text.value_or("");
}

// Object keys come back in document order, not sorted. Numbers pick their kind by form: -12 is
// Int, a value above the signed 64-bit maximum is UInt, and the signed maximum itself stays Int.
// Any fraction or exponent gives Double, even for a whole value such as 1e2.
TEST(JSONTest, ParsesKindsInDocumentOrder) {
  const Value value = parseOrFail(
      R"({"z": true, "a": false, "n": null, "i": -12, "u": 18446744073709551615,
          "big": 9223372036854775807, "d": 1.5, "e": 1e2, "s": "text", "l": [1, {"x": []}]})");
  const Dictionary& d = *value.asDictionary();
  EXPECT_EQ(d.keys(),
            (std::vector<std::string>{"z", "a", "n", "i", "u", "big", "d", "e", "s", "l"}));
  EXPECT_EQ(d["z"].type(), Value::Type::Bool);
  EXPECT_EQ(d["z"].asBool(), true);
  EXPECT_EQ(d["a"].asBool(), false);
  EXPECT_TRUE(d["n"].isNull());
  EXPECT_TRUE(d.contains("n"));
  EXPECT_EQ(d["i"].type(), Value::Type::Int);
  EXPECT_EQ(d["i"].asInt(), -12);
  EXPECT_EQ(d["u"].type(), Value::Type::UInt);
  EXPECT_EQ(d["u"].asUInt(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(d["big"].type(), Value::Type::Int);
  EXPECT_EQ(d["d"].type(), Value::Type::Double);
  EXPECT_EQ(d["e"].type(), Value::Type::Double);
  EXPECT_EQ(d["e"].asDouble(), 100.0);
  EXPECT_EQ(d["s"], "text");
  EXPECT_EQ(d["l"], (Array{1, Dictionary{{"x", Array{}}}}));
}

// A repeated key keeps the position where it first appeared but takes the last value, so the keys
// read a, b and "a" holds 3.
TEST(JSONTest, DuplicateKeysLastWins) {
  const Value value = parseOrFail(R"({"a": 1, "b": 2, "a": 3})");
  EXPECT_EQ(value["a"], 3);
  EXPECT_EQ(value.asDictionary()->keys(), (std::vector<std::string>{"a", "b"}));
}

// Without allowFragments, a top-level value that is not an object or array is refused by both
// parse and write with code 3840. With it, the value is accepted, whitespace around it is skipped,
// and a written string still escapes the slash.
TEST(JSONTest, Fragments) {
  ErrorPtr error;
  for (const char* fragment : {"3", "\"text\"", "null", "true", "-1.5"}) {
    EXPECT_FALSE(parse(fragment, {}, &error)) << fragment;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3840);
    EXPECT_TRUE(parse(fragment, {.allowFragments = true})) << fragment;
  }
  EXPECT_EQ(parseOrFail(" 42 ", {.allowFragments = true}), 42);
  EXPECT_TRUE(parseOrFail("null", {.allowFragments = true}).isNull());

  EXPECT_FALSE(write(Value(3), {}, &error));
  EXPECT_EQ(error->code(), 3840);
  EXPECT_EQ(write(Value(3), {.allowFragments = true}), "3");
  EXPECT_EQ(write(Value("a/b"), {.allowFragments = true}), "\"a\\/b\"");
}

// Each input is malformed in exactly one way: empty, trailing comma, missing colon, trailing
// content, leading zero, single quotes, bare key, bad escape, unterminated string, lone surrogate,
// bad byte, misspelled literal, empty exponent, raw tab. Every one must fail with the same domain
// and code, and must carry a non-empty debug description in userInfo that does not contain the
// text json.exception.
TEST(JSONTest, ParseErrorsComeBackAsErrors) {
  const char* bad[] = {
      "",
      "   ",
      "{",
      "[1,]",
      "{\"a\" 1}",
      "{\"a\": 1,}",
      "[1] [2]",
      "[01]",
      "['a']",
      "{a: 1}",
      "[\"\\x\"]",
      "[\"unterminated]",
      "[\"\\ud800\"]",
      "[\"\xff\"]",
      "[nul]",
      "[1e]",
      "[\"tab\there\"]",
  };
  for (const char* text : bad) {
    ErrorPtr error;
    EXPECT_FALSE(parse(text, {}, &error)) << text;
    ASSERT_TRUE(error) << text;
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error->code(), 3840);
    const std::string* detail = error->userInfo()["NSDebugDescription"].asString();
    ASSERT_NE(detail, nullptr);
    EXPECT_FALSE(detail->empty());
    EXPECT_EQ(detail->find("json.exception"), std::string::npos) << *detail;
    EXPECT_FALSE(error->localizedDescription().empty());
  }
}

// A run of 100000 opening brackets is refused with an error instead of being followed all the way
// down. Exactly kMaxNestingDepth levels still parse, so that depth itself is allowed.
TEST(JSONTest, NestingIsBounded) {
  const std::string deep(100000, '[');
  ErrorPtr error;
  EXPECT_FALSE(parse(deep, {}, &error));
  ASSERT_TRUE(error);
  const std::string ok = std::string(kMaxNestingDepth, '[') + std::string(kMaxNestingDepth, ']');
  EXPECT_TRUE(parse(ok));
}

TEST(JSONTest, StringEscapesRoundTrip) {
  const Value value = parseOrFail(R"(["\u00e9\u4e2d\ud83d\ude00", "\"\\\/\b\f\n\r\t\u0001", "caf)"
                                  "\xc3\xa9\"]");
  EXPECT_EQ(value[0], "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(value[1], "\"\\/\b\f\n\r\t\x01");
  EXPECT_EQ(value[2], "caf\xc3\xa9");

  const std::string written = writeOrFail(value);
  EXPECT_EQ(written,
            "[\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\",\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0001\","
            "\"caf\xc3\xa9\"]");
  EXPECT_EQ(parseOrFail(written), value);
  EXPECT_EQ(writeOrFail(Array{"a/b"}, {.escapeSlashes = false}), "[\"a/b\"]");

  // Writing refuses strings that are not well-formed UTF-8: a stray byte, an encoded surrogate, an
  // overlong form and a cut-off sequence each fail. The error is reused, so only the last call's
  // code is checked.
  ErrorPtr error;
  EXPECT_FALSE(write(Array{"bad \xff byte"}, {}, &error));
  EXPECT_FALSE(write(Array{"surrogate \xed\xa0\x80"}, {}, &error));
  EXPECT_FALSE(write(Array{"overlong \xc0\xaf"}, {}, &error));
  EXPECT_FALSE(write(Array{"cut \xe4\xb8"}, {}, &error));
  EXPECT_EQ(error->code(), 3840);
}

// Doubles are written in the shortest text that parses back to the same value. A whole value drops
// its fraction (1.0 gives 1), but negative zero keeps -0.0 so its sign survives, and very large or
// very small magnitudes switch to exponent form. Integers are written exactly, even at both 64-bit
// limits.
TEST(JSONTest, NumbersWriteInShortestRoundTripForm) {
  struct Case {
    Value value;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {1e300, "1e+300"},
      {5e-324, "5e-324"},
      {-0.0, "-0.0"},
      {1.0 / 3.0, "0.3333333333333333"},
      {std::int64_t{9007199254740993}, "9007199254740993"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {true, "true"},
      {false, "false"},
      {Value(), "null"},
  };
  for (const auto& c : cases) {
    const std::string text = writeOrFail(Array{c.value});
    EXPECT_EQ(text, "[" + std::string(c.text) + "]");
    const Value back = parseOrFail(text)[0];
    EXPECT_EQ(back, c.value) << c.text;
    // Plain double comparison counts -0.0 equal to 0.0, so the sign bit is compared separately.
    if (c.value.type() == Value::Type::Double) {
      EXPECT_EQ(std::signbit(back.doubleValue()), std::signbit(*c.value.asDouble())) << c.text;
    }
  }
  // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly. It must therefore parse as
  // Int to keep its last digit.
  EXPECT_EQ(parseOrFail("[9007199254740993]")[0].asInt(), 9007199254740993);
  EXPECT_EQ(parseOrFail("[true]")[0].type(), Value::Type::Bool);
  EXPECT_EQ(parseOrFail("[1]")[0].type(), Value::Type::Int);
}

// NaN, infinity, Data and Date have no JSON form, and a bad value nested inside arrays is caught
// too. isValidJSONObject agrees with write on every case, and it also refuses a top-level fragment
// or null.
TEST(JSONTest, RejectsWhatJSONCannotHold) {
  const Value invalid[] = {
      Array{std::nan("")},
      Array{std::numeric_limits<double>::infinity()},
      Dictionary{{"d", Data::fromString("x")}},
      Array{Value(Array{Date::fromTimeIntervalSince1970(0)})},
  };
  for (const auto& value : invalid) {
    ErrorPtr error;
    EXPECT_FALSE(write(value, {}, &error)) << value.description();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), 3840);
    EXPECT_FALSE(isValidJSONObject(value));
  }
  EXPECT_TRUE(isValidJSONObject(Dictionary{{"a", Array{1, "x", Value(), true, 2.5}}}));
  EXPECT_FALSE(isValidJSONObject(Value("fragment")));
  EXPECT_FALSE(isValidJSONObject(Value()));
}

// Without sortedKeys, keys keep insertion order at every level; with it, every level is sorted.
// Pretty output indents by two spaces, puts " : " between key and value, and writes empty
// containers as {} and [] on one line.
TEST(JSONTest, PrettyAndSortedOutput) {
  const Value value = Dictionary{
      {"b", Array{1, Dictionary{{"y", 2}, {"x", "/"}}}}, {"a", Dictionary{}}, {"c", Array{}}};
  EXPECT_EQ(writeOrFail(value), R"({"b":[1,{"y":2,"x":"\/"}],"a":{},"c":[]})");
  EXPECT_EQ(writeOrFail(value, {.sortedKeys = true}),
            R"({"a":{},"b":[1,{"x":"\/","y":2}],"c":[]})");
  EXPECT_EQ(writeOrFail(value, {.pretty = true, .sortedKeys = true}), "{\n"
                                                                      "  \"a\" : {},\n"
                                                                      "  \"b\" : [\n"
                                                                      "    1,\n"
                                                                      "    {\n"
                                                                      "      \"x\" : \"\\/\",\n"
                                                                      "      \"y\" : 2\n"
                                                                      "    }\n"
                                                                      "  ],\n"
                                                                      "  \"c\" : []\n"
                                                                      "}");
  EXPECT_EQ(parseOrFail(writeOrFail(value, {.pretty = true})), value);
}

// writeData yields the same bytes as write, and parse accepts that Data directly. Empty Data is
// refused with code 3840, and writeData refuses a fragment just as write does.
TEST(JSONTest, DataInAndOut) {
  const auto data = writeData(Dictionary{{"k", "v"}});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->toString(), R"({"k":"v"})");
  EXPECT_EQ(parse(*data), Value(Dictionary{{"k", "v"}}));
  EXPECT_EQ(parse(Data::fromString("\xef\xbb\xbf[1]")), Value(Array{1}));  // byte-order mark
  ErrorPtr error;
  EXPECT_FALSE(parse(Data(), {}, &error));
  EXPECT_EQ(error->code(), 3840);
  EXPECT_FALSE(writeData(Value(1), {}, &error));
}

// Many objects with more keys than the dictionary's index threshold, and every kind,
// through write and parse.
TEST(JSONTest, LargeDocumentRoundTrips) {
  Array records;
  for (int i = 0; i < 1000; ++i) {
    Dictionary record;
    for (int k = 0; k < 20; ++k) record.set("field" + std::to_string(k), i * 20 + k);
    record.set("name", "record/" + std::to_string(i));
    // Dividing by 7.0 gives repeating fractions, which test shortest round-trip double output
    // across many values.
    record.set("ratio", i / 7.0);
    record.set("flag", i % 2 == 0);
    records.push_back(std::move(record));
  }
  const Value document = Dictionary{{"records", std::move(records)}};
  const std::string text = writeOrFail(document);
  const Value back = parseOrFail(text);
  EXPECT_EQ(back, document);
  EXPECT_EQ(back["records"][999]["field19"], 999 * 20 + 19);
  EXPECT_EQ(back["records"][0]["flag"].type(), Value::Type::Bool);
  // Writing the parsed result again must give identical text, so key order and number formatting
  // are stable across a round trip.
  EXPECT_EQ(writeOrFail(back), text);
}

}  // namespace
}  // namespace platform::json
