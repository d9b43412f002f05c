/*
 * Checks the property-list reader and writers in the XML and binary formats. Values of every kind
 * must round-trip keeping their kind and key order. The XML writer's bytes must match
 * detail::writeXMLThroughLibrary. The binary writer's output must read the same as
 * detail::writeBinaryThroughLibrary's by either reader, and both writers must refuse the same
 * values with the same errors. Binary lists built by hand with bytes, binaryList and patched check
 * that malformed, cyclic, too deeply nested or over-expanding input is refused with
 * kReadCorruptError, and throughView compares BinaryPropertyListView's in-place reading with
 * reading the whole list. File reading and writing run in a temporary home folder, and ReadLimits
 * caps value counts and expanded size.
 */
#include "platform/plist.h"

#include <gtest/gtest.h>

#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "platform/binary_plist.h"
#include "platform/files.h"
#include "tests/support/temp_home.h"

namespace platform::plist {
namespace {

constexpr std::int64_t kInt64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
// kUInt64Max and kInt64Max + 1 lie above every Int, so they fit only as a UInt.
constexpr std::uint64_t kUInt64Max = std::numeric_limits<std::uint64_t>::max();

// Every kind a property list holds, with the edge values of each.
Value sampleDocument() {
  // "zeta" is set first although it sorts last, so a writer or reader that reorders keys fails the
  // key-order check.
  return Dictionary{
      {"zeta", "first key stays first"},
      {"yes", true},
      {"no", false},
      {"one", 1},
      {"zero", 0},
      {"negative", -5},
      {"int64 min", kInt64Min},
      {"int64 max", kInt64Max},
      {"just above int64", static_cast<std::uint64_t>(kInt64Max) + 1},
      {"uint64 max", kUInt64Max},
      {"real", 0.1},
      {"huge", 1e300},
      {"negative real", -2.5},
      {"text", "caf\xc3\xa9 \xe4\xb8\xad <&> \"quoted\""},
      {"empty", ""},
      {"data", Data::fromString(std::string("\x00\x01\xff", 3))},
      {"no data", Data()},
      {"date", Date::fromTimeIntervalSinceReferenceDate(700'000'000)},
      {"old date", Date::fromTimeIntervalSinceReferenceDate(-86'400 * 365)},
      {"list", Array{1, "two", Array{}, Dictionary{}}},
      {"nested", Dictionary{{"b", 2}, {"a", Array{true, 3.5}}}},
  };
}

// Equality compares numbers across kinds; a round trip must also keep each kind.
void expectSameKinds(const Value& a, const Value& b, const std::string& where) {
  // An ASSERT inside this void helper returns only from this call. b is indexed below only after
  // its type matched.
  ASSERT_EQ(a.type(), b.type()) << where;
  if (const auto* array = a.asArray()) {
    for (std::size_t i = 0; i < array->size(); ++i) {
      // Paths build up for the failure message, for example "root.list[2]".
      expectSameKinds((*array)[i], b[i], where + "[" + std::to_string(i) + "]");
    }
  } else if (const auto* dictionary = a.asDictionary()) {
    // keys() lists keys in their order, so this also checks that order survived.
    EXPECT_EQ(dictionary->keys(), b.asDictionary()->keys()) << where;
    for (const auto& [key, value] : *dictionary) expectSameKinds(value, b[key], where + "." + key);
  }
}

class PlistFormatTest : public ::testing::TestWithParam<Format> {};

TEST_P(PlistFormatTest, RoundTripsEveryKindWithItsKindAndKeyOrder) {
  const Value document = sampleDocument();
  ErrorPtr error;
  // error is set only on failure, and description() is called only when the assertion fails.
  const auto data = write(document, GetParam(), &error);
  ASSERT_TRUE(data) << error->description();
  const auto back = parse(*data, &error);
  ASSERT_TRUE(back) << error->description();
  EXPECT_EQ(*back, document) << back->description();
  // Equality alone would let a number come back as another kind, so the kinds are walked as well.
  expectSameKinds(document, *back, "root");
  EXPECT_EQ((*back)["int64 min"].asInt(), kInt64Min);
  EXPECT_EQ((*back)["uint64 max"].asUInt(), kUInt64Max);
  EXPECT_EQ((*back)["negative"].asInt(), -5);
}

TEST_P(PlistFormatTest, BooleanStaysBooleanAndOneStaysInteger) {
  const auto back = parse(*write(Array{true, 1, false, 0}, GetParam()));
  ASSERT_TRUE(back);
  // true and 1 must keep their own kinds, in both directions.
  EXPECT_EQ((*back)[0].type(), Value::Type::Bool);
  EXPECT_EQ((*back)[1].type(), Value::Type::Int);
  EXPECT_EQ((*back)[2].type(), Value::Type::Bool);
  EXPECT_EQ((*back)[3].type(), Value::Type::Int);
}

TEST_P(PlistFormatTest, ScalarTopLevel) {
  for (const Value& value : {Value("alone"), Value(-7), Value(2.5), Value(true)}) {
    const auto back = parse(*write(value, GetParam()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, value);
    EXPECT_EQ(back->type(), value.type());
  }
}

TEST_P(PlistFormatTest, WhatAPropertyListCannotHoldFails) {
  // Each case must fail to write: a null value at the top, in an array or deep in a dictionary, a
  // date the format cannot hold, NUL in text or a key, and text that is not UTF-8.
  const Value invalid[] = {
      Value(),
      Array{1, Value()},
      Dictionary{{"a", Dictionary{{"b", nullptr}}}},
      Array{Date::distantFuture()},
      Array{std::string("nul\0inside", 10)},
      Dictionary{{std::string("k\0ey", 4), 1}},
      // Text that is not UTF-8 would come back as other text.
      Array{std::string("caf\xe9")},
      Array{std::string("\xed\xa0\x80 lone surrogate")},
      Dictionary{{std::string("\xff\xfe"), 1}},
  };
  for (const auto& value : invalid) {
    ErrorPtr error;
    EXPECT_FALSE(write(value, GetParam(), &error)) << value.description();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    // Every refusal, whatever its cause, carries the same domain and code.
    EXPECT_EQ(error->code(), kWriteInvalidError);
  }
}

TEST_P(PlistFormatTest, KeyedArchiveReferencesRoundTrip) {
  // A dictionary whose only key is CF$UID is the form the binary writer stores as a reference, and
  // it must read back as the same dictionary.
  const Value archive = Dictionary{{"$top", Dictionary{{"root", Dictionary{{"CF$UID", 1}}}}}};
  const auto back = parse(*write(archive, GetParam()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, archive);
}

INSTANTIATE_TEST_SUITE_P(Formats, PlistFormatTest, ::testing::Values(Format::XML, Format::Binary),
                         [](const auto& info) {
                           // Gives the two instantiations the names XML and Binary in test names.
                           return info.param == Format::XML ? "XML" : "Binary";
                         });

TEST(PlistTest, FormatsAreWhatTheyClaim) {
  const auto xml = write(Dictionary{{"k", 1}}, Format::XML);
  const auto binary = write(Dictionary{{"k", 1}}, Format::Binary);
  ASSERT_TRUE(xml && binary);
  // rfind starting at position 0 looks only at position 0, so this checks that the text starts
  // with the prefix.
  EXPECT_EQ(xml->toString().rfind("<?xml", 0), 0u);
  EXPECT_NE(xml->toString().find("<key>k</key>"), std::string::npos);
  EXPECT_EQ(binary->toString().rfind("bplist00", 0), 0u);
}

// The XML is written without the library's tree; files written before must stay byte for
// byte what they were, so every kind, every level's indentation and base64 line width, and
// the refusals are compared with what the library writes.
TEST(PlistTest, XMLIsWhatTheLibraryWritesByteForByte) {
  // Booleans, edge integers, text with characters XML must escape, empty containers and keys, and
  // CF$UID dictionaries both with and without a number.
  std::vector<Value> cases = {
      Value(true),
      Value(false),
      Value(0),
      Value(-1),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(std::numeric_limits<std::int64_t>::max()),
      Value(std::uint64_t{1} << 63),
      Value(std::numeric_limits<std::uint64_t>::max()),
      Value(""),
      Value("a<b>&c\"d'e\t\x01\r\n ]]> \xc3\xa9 \xf0\x9f\x98\x80"),
      Value(Array{}),
      Value(Dictionary{}),
      Value(Dictionary{{"CF$UID", 7}}),
      Value(Dictionary{{"CF$UID", std::uint64_t{1} << 63}}),
      Value(Dictionary{{"CF$UID", -7}}),
      Value(Dictionary{{"CF$UID", "text"}}),
      Value(Dictionary{{"k<&>", Array{Dictionary{}, Array{}, Dictionary{{"", ""}}}}}),
  };
  // Reals written with and without exponents, subnormals, signed zeros, NaNs of both signs and the
  // infinities.
  for (double real : {0.0,
                      -0.0,
                      1.0,
                      -7.0,
                      0.1,
                      0.125,
                      1.0 / 3,
                      123456789.123,
                      1e15,
                      1e16,
                      1e17,
                      1e21,
                      1e-5,
                      1e-7,
                      5e-324,
                      1e-320,
                      1.7976931348623157e308,
                      -1e-300,
                      std::numeric_limits<double>::quiet_NaN(),
                      -std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity()}) {
    cases.emplace_back(real);
  }
  // Dates with fractions, negative intervals and the 32-bit limits.
  for (double interval : {0.0, 100.5, -100.5, -0.25, 0.9999996, 2147483647.0, -2147483648.0,
                          123456.000001, 1e9 + 0.5}) {
    cases.emplace_back(Date::fromTimeIntervalSinceReferenceDate(interval));
  }
  std::vector<std::uint8_t> bytes(300);
  // The cast keeps i * 7 modulo 256: 7, 14, ... 252, then 3 at i = 37, so the bytes keep varying.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t size : {0, 1, 2, 3, 50, 51, 57, 120, 300}) {
    Value value = Data(bytes.data(), size);
    // Each level's indentation and line width, past the level where both stop changing.
    for (int depth = 0; depth <= 12; ++depth) {
      cases.push_back(value);
      // Even depths wrap the value in a dictionary and odd depths wrap it in an array: depth 0
      // pushes the bare Data, depth 1 {"k": data, "n": 2}, depth 2 [that, 1].
      value = depth % 2 ? Value(Array{value, 1}) : Value(Dictionary{{"k", value}, {"n", 2}});
    }
  }
  for (const Value& value : cases) {
    SCOPED_TRACE(value.description());
    const auto ours = plist::write(value, Format::XML);
    const auto library = plist::detail::writeXMLThroughLibrary(value);
    ASSERT_TRUE(ours && library);
    EXPECT_EQ(ours->toString(), library->toString());
  }

  Value tooDeep = Array{};
  // Array{} plus kMaxNestingDepth wraps gives kMaxNestingDepth + 1 levels, one past the limit.
  for (std::size_t i = 0; i < plist::kMaxNestingDepth; ++i) tooDeep = Array{tooDeep};
  // One value per kind of refusal: null, NUL in a key, non-UTF-8 text, a date out of range, and
  // too deep.
  const Value refused[] = {
      Value(Array{1, nullptr}),
      Value(Dictionary{{"a", 1}, {std::string("b\0", 2), 2}}),
      Value(Dictionary{{"a", "ok"}, {"b", std::string("\xff")}}),
      Value(Array{Date::fromTimeIntervalSinceReferenceDate(1e12)}),
      tooDeep,
  };
  for (const Value& value : refused) {
    ErrorPtr ours, library;
    EXPECT_FALSE(plist::write(value, Format::XML, &ours));
    EXPECT_FALSE(plist::detail::writeXMLThroughLibrary(value, &library));
    ASSERT_TRUE(ours && library);
    // Both must refuse with the same code and the same userInfo, not merely both fail.
    EXPECT_EQ(ours->code(), library->code());
    EXPECT_EQ(ours->userInfo(), library->userInfo());
  }
}

// The binary list is laid out without the library's tree. It need not be the library's bytes,
// but both must hold the same values by either reader, and refuse the same values the same way.
class Unstorable : public ValueObject {
 public:
  // A ValueObject that neither writer can store; it equals only itself.
  const char* className() const override { return "Unstorable"; }
  std::string description() const override { return "<Unstorable>"; }
  bool isEqual(const ValueObject& other) const override { return this == &other; }
};

// Builds depth arrays, each holding the next: 3 gives [[[]]]; 0 and 1 both give [].
Value nestedArrays(std::size_t depth) {
  Value value = Array{};
  for (std::size_t i = 1; i < depth; ++i) value = Array{value};
  return value;
}

TEST(PlistTest, BinaryHoldsWhatTheLibraryStores) {
  constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();
  std::vector<Value> cases;
  // Each pair straddles a width boundary: 255 and 256, 65535 and 65536, the 32-bit limits and one
  // past, 2^32-1 and 2^32.
  for (std::int64_t n :
       {std::int64_t{0}, std::int64_t{1}, std::int64_t{255}, std::int64_t{256}, std::int64_t{65535},
        std::int64_t{65536}, kInt32Min, kInt32Max, kInt32Max + 1, std::int64_t{0xFFFFFFFF},
        std::int64_t{0x100000000}, kInt64Min, std::int64_t{-1}, kInt64Max}) {
    cases.emplace_back(n);
  }
  for (std::uint64_t n :
       {std::uint64_t{7}, static_cast<std::uint64_t>(kInt64Max) + 1, kUInt64Max}) {
    cases.emplace_back(n);
  }
  for (double real :
       {0.0, -0.0, 1.5, 0.1, 1e300, 5e-324, -2.5, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    cases.emplace_back(real);
  }
  for (double interval : {0.0, 100.5, -100.5, -0.25, 0.9999996, -0.9999996, 2147483647.0,
                          -2147483648.0, 123456.000001, 700'000'000.25}) {
    cases.emplace_back(Date::fromTimeIntervalSinceReferenceDate(interval));
  }
  cases.emplace_back(true);
  cases.emplace_back(false);
  // Counts below 15 sit in the marker; from 15 on an integer object follows it.
  for (std::size_t count : {0, 1, 14, 15, 16, 255, 256, 300}) {
    Array array;
    Dictionary dictionary;
    for (std::size_t i = 0; i < count; ++i) {
      array.emplace_back(static_cast<std::int64_t>(i));
      // i % 3 leaves three distinct values, so many entries hold equal numbers.
      dictionary.set("key " + std::to_string(i), Value(static_cast<std::int64_t>(i % 3)));
    }
    cases.emplace_back(std::move(array));
    cases.emplace_back(std::move(dictionary));
    // ASCII text and text of two UTF-8 bytes per character, at each count.
    cases.emplace_back(std::string(count, 'a'));
    std::string accented;
    for (std::size_t i = 0; i < count; ++i) accented += "\xc3\xa9";
    cases.emplace_back(accented);
  }
  cases.emplace_back("caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 <&>");
  cases.emplace_back("\xf0\x9f\x98\x80\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd emoji only");
  // Equal strings, and a string that differs only by an accent.
  cases.emplace_back(Array{"same", "same", "s\xc3\xa1me", Dictionary{{"same", "s\xc3\xa1me"}}});
  std::vector<std::uint8_t> bytes(70'000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t size : {0, 1, 14, 15, 16, 255, 256, 70'000}) {
    cases.emplace_back(Data(bytes.data(), size));
  }
  // Offsets past 64 KiB, and more than 65,536 objects to refer to.
  cases.emplace_back(Array{Data(bytes.data(), bytes.size()), "after", 1});
  // 70,000 equal values.
  cases.emplace_back(Array(70'000, Value(1)));
  // References of 1, 2 and 4 bytes; a number that is no reference stays a dictionary.
  for (std::int64_t uid : {0LL, 1LL, 255LL, 256LL, 65535LL, 65536LL, 0xFFFFFFFFLL}) {
    cases.emplace_back(Dictionary{{"CF$UID", uid}});
  }
  cases.emplace_back(Dictionary{{"CF$UID", -7}});
  cases.emplace_back(Dictionary{{"CF$UID", "text"}});
  cases.emplace_back(Dictionary{{"CF$UID", 1}, {"other", 2}});
  // Exactly at the limit, which must still write.
  cases.push_back(nestedArrays(kMaxNestingDepth));
  cases.emplace_back(Dictionary{{"", Array{Dictionary{}, Array{}}}, {"a", Dictionary{{"", ""}}}});

  for (const Value& value : cases) {
    // Large arrays are named by their size, and other descriptions are cut to 200 characters.
    SCOPED_TRACE(value.type() == Value::Type::Array && value.count() > 20
                     ? "array of " + std::to_string(value.count())
                     : value.description().substr(0, 200));
    ErrorPtr error;
    const auto ours = write(value, Format::Binary, &error);
    ASSERT_TRUE(ours) << error->description();
    const auto library = detail::writeBinaryThroughLibrary(value);
    ASSERT_TRUE(library);
    const auto back = parse(*ours, &error);
    ASSERT_TRUE(back) << error->description();
    const auto theirs = parse(*library);
    ASSERT_TRUE(theirs);
    // Our bytes and the library's bytes must read alike through our reader, and below through the
    // library's reader.
    EXPECT_TRUE(detail::sameReading(*back, *theirs)) << back->description().substr(0, 400);
    const auto oursByLibrary = detail::parseBinaryThroughLibrary(*ours);
    const auto theirsByLibrary = detail::parseBinaryThroughLibrary(*library);
    ASSERT_TRUE(oursByLibrary && theirsByLibrary);
    EXPECT_TRUE(detail::sameReading(*oursByLibrary, *theirsByLibrary));
    // Dates keep microseconds (0.9999996 is 1) and a small unsigned number reads as an Int;
    // everything else comes back as it went.
    if (value.type() == Value::Type::UInt) {
      EXPECT_EQ(back->asUInt(), value.asUInt());
    } else if (value.type() != Value::Type::Date) {
      EXPECT_TRUE(detail::sameReading(*back, value));
    }
  }

  // Values both writers must refuse. The last three are one past the limit three ways: a deeper
  // chain, and a chain at the limit placed inside an array or a dictionary.
  const Value refused[] = {
      Value(),
      Value(Array{1, nullptr}),
      Value(Array{Value(std::make_shared<Unstorable>())}),
      Value(Dictionary{{"a", 1}, {std::string("b\0", 2), 2}}),
      Value(Dictionary{{"a", 1}, {std::string("\xff"), 2}}),
      Value(Dictionary{{"a", "ok"}, {"b", std::string("\xff")}}),
      Value(Array{std::string("nul\0inside", 10)}),
      Value(Array{Date::fromTimeIntervalSinceReferenceDate(1e12)}),
      Value(Array{Date::fromTimeIntervalSinceReferenceDate(-2147483649.0)}),
      nestedArrays(kMaxNestingDepth + 1),
      Value(Array{nestedArrays(kMaxNestingDepth)}),
      Value(Dictionary{{"k", nestedArrays(kMaxNestingDepth)}}),
  };
  for (const Value& value : refused) {
    SCOPED_TRACE(value.description().substr(0, 200));
    ErrorPtr ours, library;
    EXPECT_FALSE(write(value, Format::Binary, &ours));
    EXPECT_FALSE(detail::writeBinaryThroughLibrary(value, &library));
    ASSERT_TRUE(ours && library);
    // The errors must agree in domain, code and userInfo.
    EXPECT_EQ(ours->domain(), library->domain());
    EXPECT_EQ(ours->code(), library->code());
    EXPECT_EQ(ours->userInfo(), library->userInfo());
  }
}

// The library's writer stores {"CF$UID": n} past 2^32-1 as a reference to object 0, which no
// reader can tell from a true one: another value was written without an error. Such a
// dictionary stays a dictionary.
TEST(PlistTest, BinaryReferencesPastWhatReadersTakeStayDictionaries) {
  for (const Value& value : {Value(Dictionary{{"CF$UID", std::int64_t{1} << 32}}),
                             Value(Dictionary{{"CF$UID", std::uint64_t{1} << 63}}),
                             Value(Array{Dictionary{{"CF$UID", kUInt64Max}}})}) {
    SCOPED_TRACE(value.description());
    const auto data = write(value, Format::Binary);
    ASSERT_TRUE(data);
    ErrorPtr error;
    const auto back = parse(*data, &error);
    ASSERT_TRUE(back) << error->description();
    // Our output must read back as the same dictionary through both readers.
    EXPECT_TRUE(detail::sameReading(*back, value));
    const auto byLibrary = detail::parseBinaryThroughLibrary(*data);
    ASSERT_TRUE(byLibrary);
    EXPECT_TRUE(detail::sameReading(*byLibrary, value));
    // The library's list of it holds a reference to object 0 instead.
    const auto libraryBack = parse(*detail::writeBinaryThroughLibrary(value));
    EXPECT_FALSE(libraryBack && detail::sameReading(*libraryBack, value));
  }
}

// The layout: an offset and a reference take the fewest bytes that hold the largest, and a
// key repeated across an archive's objects is stored once.
TEST(PlistTest, BinaryLayoutIsCompact) {
  struct Case {
    const char* name;
    Value value;
    int offsetSize;
    int referenceSize;
  };
  // Distinct numbers: equal ones would be one object.
  const auto numbers = [](std::int64_t count) {
    Array array;
    for (std::int64_t i = 0; i < count; ++i) array.emplace_back(i);
    return array;
  };
  // 70,000 bytes push the offset of the object after the Data past 65,535.
  std::vector<std::uint8_t> blob(70'000, 0x5A);
  // "256 objects" is numbers(255) plus the array: indices up to 255 fit one byte, while the
  // offsets run past 255 and take two. "257 objects" needs index 256, so two bytes. "65,537
  // objects" needs index 65,536, and the expected size there is 4.
  const Case cases[] = {
      {"one object", Value(1), 1, 1},
      {"256 objects", numbers(255), 2, 1},
      {"257 objects", numbers(256), 2, 2},
      {"an offset past 64 KiB", Array{Data(blob.data(), blob.size()), 1}, 4, 1},
      {"65,537 objects", numbers(65'536), 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = write(c.value, Format::Binary);
    ASSERT_TRUE(data);
    // The trailer is the last 32 bytes. After six unused bytes come the offset size and then the
    // reference size, as binaryList lays them out.
    const std::uint8_t* trailer = data->bytes() + data->size() - 32;
    EXPECT_EQ(trailer[6], c.offsetSize);
    EXPECT_EQ(trailer[7], c.referenceSize);
  }

  Array objects;
  for (int i = 0; i < 20; ++i) {
    objects.emplace_back(
        Dictionary{{"$class", Dictionary{{"CF$UID", 1}}}, {"NS.string", "same text"}});
  }
  const auto shared = write(objects, Format::Binary);
  const auto library = detail::writeBinaryThroughLibrary(objects);
  ASSERT_TRUE(shared && library);
  const std::string text = shared->toString();
  // find and rfind agree only when the text occurs at most once, so each shared string is stored
  // once.
  EXPECT_EQ(text.find("$class"), text.rfind("$class"));
  EXPECT_EQ(text.find("same text"), text.rfind("same text"));
  // Sharing must leave the result no larger than the library's list.
  EXPECT_LE(shared->size(), library->size());
}

TEST(PlistTest, DatePrecisionPerFormat) {
  const Date fractional = Date::fromTimeIntervalSinceReferenceDate(700'000'000.25);
  const Date beforeReference = Date::fromTimeIntervalSinceReferenceDate(-1000.5);
  // Binary keeps a fraction and a negative interval exactly.
  const auto binary = parse(*write(Array{fractional, beforeReference}, Format::Binary));
  ASSERT_TRUE(binary);
  EXPECT_EQ((*binary)[0].asDate(), fractional);
  EXPECT_EQ((*binary)[1].asDate(), beforeReference);
  // XML dates carry whole seconds.
  const auto xml = parse(*write(Array{fractional}, Format::XML));
  ASSERT_TRUE(xml);
  EXPECT_EQ((*xml)[0].asDate(), Date::fromTimeIntervalSinceReferenceDate(700'000'000));
}

TEST(PlistTest, ReadsHandWrittenXML) {
  const auto value = parse(Data::fromString(R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleIdentifier</key><string>com.example.app</string>
  <key>Count</key><integer>-3</integer>
  <key>Big</key><integer>18446744073709551615</integer>
  <key>Enabled</key><true/>
  <key>When</key><date>2001-01-02T00:00:00Z</date>
  <key>Blob</key><data>AAEC</data>
</dict>
</plist>)"));
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["CFBundleIdentifier"], "com.example.app");
  EXPECT_EQ((*value)["Count"].asInt(), -3);
  EXPECT_EQ((*value)["Big"].asUInt(), kUInt64Max);
  EXPECT_EQ((*value)["Enabled"].type(), Value::Type::Bool);
  // 86,400 seconds is one day past the reference date that intervals count from.
  EXPECT_EQ((*value)["When"].asDate(), Date::fromTimeIntervalSinceReferenceDate(86400));
  EXPECT_EQ((*value)["Blob"], Data::fromString(std::string("\0\1\2", 3)));
}

TEST(PlistTest, RealsReadTheSameInEveryLocale) {
  // Tries two locales whose decimal separator is a comma and skips the test if neither is
  // installed.
  const char* chosen = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  if (!chosen) chosen = std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
  if (!chosen) GTEST_SKIP() << "no locale with a decimal comma installed";
  // Writing and reading both run under the comma locale, so formatting or parsing that follows the
  // locale would change 0.5.
  const auto back = parse(*write(Array{0.5, -2.25}, Format::XML));
  // Restored before any ASSERT, so a failure cannot leave the comma locale set for later tests.
  std::setlocale(LC_NUMERIC, "C");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Value(Array{0.5, -2.25}));
}

TEST(PlistTest, CorruptDataIsAnError) {
  const Data truncated = [] {
    Data binary = *write(sampleDocument(), Format::Binary);
    // Keeps only the first half of a valid binary list.
    binary.vector().resize(binary.size() / 2);
    return binary;
  }();
  // Empty data, plain text, a header alone, JSON, and the half list.
  for (const Data& bad : {Data(), Data::fromString("hello"), Data::fromString("bplist00"),
                          Data::fromString("{\"json\": 1}"), truncated}) {
    ErrorPtr error;
    EXPECT_FALSE(parse(bad, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(error->code(), kReadCorruptError);
  }
}

// --- Hostile input -------------------------------------------------------------------
// Binary lists made by hand: "bplist00", the objects (object i is the i-th), the offset table
// and the 32-byte trailer.

std::string bytes(std::initializer_list<int> values) {
  // Turns byte values into a string; values above 127 are stored as the same bytes.
  std::string out;
  for (int value : values) out.push_back(static_cast<char>(value));
  return out;
}

void appendBigEndian(std::string& out, std::uint64_t value, int width) {
  // Writes the width lowest bytes, most significant first: width 2 and value 0x0102 give shifts 8
  // then 0, so bytes 0x01 then 0x02.
  for (int shift = 8 * (width - 1); shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

// An object reference of the given size.
std::string ref(std::uint64_t index, int refSize = 1) {
  std::string out;
  appendBigEndian(out, index, refSize);
  return out;
}

// Lays the objects out after the header, recording where each starts, then writes the offset table
// and the trailer.
Data binaryList(const std::vector<std::string>& objects, std::uint64_t top = 0, int refSize = 1) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const std::string& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const std::uint64_t tableOffset = out.size();
  // The table starts after every object, so a size that holds its offset holds every offset in it.
  // Example: objects of 2 and 1 bytes put the table at 11, so offsets are one byte each (8 and 10)
  // and the list is 8 + 3 + 2 + 32 = 45 bytes.
  const int offsetSize = tableOffset < (1u << 8) ? 1 : tableOffset < (1u << 16) ? 2 : 4;
  for (std::uint64_t offset : offsets) appendBigEndian(out, offset, offsetSize);
  // Trailer: six zero bytes, the two sizes, then the object count, top object and table offset,
  // each eight bytes.
  out += std::string(6, '\0');
  out.push_back(static_cast<char>(offsetSize));
  out.push_back(static_cast<char>(refSize));
  appendBigEndian(out, objects.size(), 8);
  appendBigEndian(out, top, 8);
  appendBigEndian(out, tableOffset, 8);
  return Data::fromString(out);
}

// The data with `width` bytes at `fromEnd` bytes before its end replaced by the value.
Data patched(const Data& data, std::size_t fromEnd, std::uint64_t value, int width) {
  std::string text = data.toString();
  std::string field;
  appendBigEndian(field, value, width);
  // Overwrites width bytes starting fromEnd bytes before the end; fromEnd must be at least width.
  text.replace(text.size() - fromEnd, static_cast<std::size_t>(width), field);
  return Data::fromString(text);
}

// Every refusal must come as a read-corrupt error, not as a value or an error of another kind.
void expectRefused(const Data& data, const std::string& what) {
  SCOPED_TRACE(what);
  ErrorPtr error;
  EXPECT_FALSE(parse(data, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error->code(), kReadCorruptError);
}

std::string nestedXML(std::size_t depth, const std::string& inner = "") {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  // Each level adds 15 characters, 7 for the opening tag and 8 for the closing one, so the space
  // is reserved once.
  xml.reserve(xml.size() + depth * 15 + 100);
  for (std::size_t i = 0; i < depth; ++i) xml += "<array>";
  xml += inner;
  for (std::size_t i = 0; i < depth; ++i) xml += "</array>";
  return xml + "</plist>";
}

// Arrays each holding the next, the innermost empty: 2-byte references and 3-byte offsets.
Data nestedBinary(std::size_t depth) {
  std::vector<std::string> objects;
  // Object i refers to object i + 1 through two-byte references, and the last object is the empty
  // array; object 0 is the top.
  for (std::size_t i = 0; i + 1 < depth; ++i) objects.push_back("\xA1" + ref(i + 1, 2));
  objects.push_back(bytes({0xA0}));
  return binaryList(objects, 0, 2);
}

std::size_t depthOf(const Value& value) {
  std::size_t depth = 0;
  // Follows the first element down while it is an array: [] counts 1 and [[1]] counts 2. The walk
  // stops at an empty array or at a value that is not an array.
  for (const Value* v = &value; v && v->isArray();
       v = v->count() ? &(*v)[std::size_t{0}] : nullptr) {
    ++depth;
  }
  return depth;
}

TEST(PlistHostileTest, BinaryKeyHoldingNulIsRefusedNotAborted) {
  // {"a\0": 1} with a UTF-16 key: the library's key accessor asserted on it.
  const Data utf16Key =
      binaryList({bytes({0xD1, 1, 2}), bytes({0x62, 0, 'a', 0, 0}), bytes({0x10, 0x01})});
  // 8 header bytes, 3 + 5 + 2 object bytes, three one-byte offsets and the 32-byte trailer make
  // 53.
  ASSERT_EQ(utf16Key.size(), 53u);
  expectRefused(utf16Key, "UTF-16 key with NUL");
  // The library cut an ASCII key short at the NUL instead.
  expectRefused(binaryList({bytes({0xD1, 1, 2}), bytes({0x53, 'a', 0, 'b'}), bytes({0x10, 1})}),
                "ASCII key with NUL");
  expectRefused(binaryList({bytes({0x53, 'a', 0, 'b'})}), "ASCII string with NUL");
  expectRefused(binaryList({bytes({0x61, 0, 0})}), "UTF-16 string of NUL");
  expectRefused(binaryList({bytes({0xD1, 1, 2}), bytes({0x10, 1}), bytes({0x10, 1})}),
                "key that is not a string");
}

TEST(PlistHostileTest, BrokenUTF16IsRefusedAndPairsDecode) {
  expectRefused(binaryList({bytes({0x61, 0xD8, 0x3D})}), "lone high surrogate at the end");
  expectRefused(binaryList({bytes({0x62, 0xD8, 0x3D, 0x00, 'a'})}),
                "high surrogate, then a letter");
  expectRefused(binaryList({bytes({0x61, 0xDE, 0x00})}), "lone low surrogate");
  expectRefused(binaryList({bytes({0xD1, 1, 2}), bytes({0x61, 0xDC, 0x00}), bytes({0x09})}),
                "key with a lone low surrogate");
  const auto pair = parse(binaryList({bytes({0x63, 0xD8, 0x3D, 0xDE, 0x00, 0x00, 'e'})}));
  ASSERT_TRUE(pair);
  // A surrogate pair turns into one four-byte UTF-8 character, followed by the 'e'.
  EXPECT_EQ(*pair, Value("\xF0\x9F\x98\x80"
                         "e"));
}

TEST(PlistHostileTest, XMLTextWithNulIsRefused) {
  const std::string head = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  // The explicit lengths keep the raw NUL bytes, which construction from a plain string would stop
  // at: "<string>x\0y</string>" is 20 characters in full.
  const std::string cases[] = {
      "<dict><key>a&#0;b</key><string>x</string></dict>",
      "<string>x&#0;y</string>",
      std::string("<dict><key>a\0b</key><string>x</string></dict>", 45),
      std::string("<string>x\0y</string>", 20),
  };
  for (const std::string& body : cases) {
    expectRefused(Data::fromString(head + body + "</plist>"), body);
  }
}

TEST(PlistHostileTest, EightBitTextThatIsNotUTF8IsPassedOnForTheCallerToDrop) {
  // Settings files of older writers hold such text; the settings layer keeps the rest of the
  // file and drops these entries, which the writer refuses.
  const auto xml =
      parse(Data::fromString("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k\xFF</key>"
                             "<string>caf\xE9</string></dict></plist>"));
  ASSERT_TRUE(xml);
  EXPECT_EQ(*xml, Value(Dictionary{{"k\xFF", "caf\xE9"}}));
  // Text of the binary list is also returned byte for byte, even when it is not UTF-8.
  EXPECT_EQ(parse(binaryList({bytes({0x52, 0xC3, 0x28})})), Value("\xC3("));
  // The binary writer refuses what the reader let through.
  EXPECT_FALSE(write(*xml, Format::Binary));
}

TEST(PlistHostileTest, NestingPastTheJSONLimitIsRefused) {
  const auto start = std::chrono::steady_clock::now();
  const std::string deepXML = nestedXML(30'000);
  // 30,000 levels at 15 characters each make 450,000 characters, plus the head.
  EXPECT_GT(deepXML.size(), 450'000u);
  expectRefused(Data::fromString(deepXML), "30,000-level XML");
  expectRefused(nestedBinary(30'000), "30,000-level binary");
  // Both refusals together must come within five seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Up to the limit reads; one more does not, in either format.
  for (const Data& data :
       {Data::fromString(nestedXML(kMaxNestingDepth)), nestedBinary(kMaxNestingDepth)}) {
    ErrorPtr error;
    const auto value = parse(data, &error);
    ASSERT_TRUE(value) << error->description();
    EXPECT_EQ(depthOf(*value), kMaxNestingDepth);
  }
  expectRefused(Data::fromString(nestedXML(kMaxNestingDepth + 1)), "XML one past the limit");
  // kMaxNestingDepth arrays with the dictionary inside make kMaxNestingDepth + 1 levels.
  expectRefused(Data::fromString(nestedXML(kMaxNestingDepth, "<dict/>")),
                "XML whose innermost empty dictionary is one past the limit");
  expectRefused(nestedBinary(kMaxNestingDepth + 1), "binary one past the limit");
}

TEST(PlistHostileTest, WritingRefusesWhatReadingWouldRefuse) {
  Value deep = Array{};
  // Each level is moved into the next, so the chain is never copied; the result is
  // kMaxNestingDepth levels deep.
  for (std::size_t i = 1; i < kMaxNestingDepth; ++i) {
    Array outer;
    outer.push_back(std::move(deep));
    deep = std::move(outer);
  }
  for (Format format : {Format::XML, Format::Binary}) {
    const auto data = write(deep, format);
    ASSERT_TRUE(data);
    const auto back = parse(*data);
    ASSERT_TRUE(back);
    EXPECT_EQ(depthOf(*back), kMaxNestingDepth);
    Array tooDeep;
    // One more level than the limit.
    tooDeep.push_back(deep);
    ErrorPtr error;
    EXPECT_FALSE(write(Value(std::move(tooDeep)), format, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kWriteInvalidError);
  }
}

TEST(PlistHostileTest, ObjectTablesThatDoNotHoldTogetherAreRefused) {
  // The valid baseline [true]: 45 bytes, with object offsets at bytes 11 and 12.
  const Data pair = binaryList({bytes({0xA1, 1}), bytes({0x09})});
  ASSERT_EQ(parse(pair), Value(Array{true}));
  // Trailer fields, counted from the end: offset size 26, reference size 25, object count
  // 24, top object 16, offset table 8.
  expectRefused(binaryList({bytes({0xA1, 5}), bytes({0x09})}), "reference out of range");
  expectRefused(binaryList({bytes({0xD1, 1, 7}), bytes({0x51, 'k'})}),
                "dictionary value out of range");
  expectRefused(patched(pair, 16, 2, 8), "top object out of range");
  expectRefused(patched(pair, 24, 0, 8), "no objects");
  // 2^62 objects, far more than the offset table holds.
  expectRefused(patched(pair, 24, std::uint64_t{1} << 62, 8), "more objects than offsets");
  expectRefused(patched(pair, 8, 1'000'000, 8), "offset table past the end");
  // Offset 3 lies inside the eight-byte header.
  expectRefused(patched(pair, 8, 3, 8), "offset table inside the header");
  expectRefused(patched(pair, 26, 0, 1), "offsets of no bytes");
  expectRefused(patched(pair, 25, 9, 1), "references of nine bytes");
  // 33 bytes from the end of the 45 is byte 12, object 1's offset.
  expectRefused(patched(pair, 33, 200, 1), "object offset past the objects");
  expectRefused(patched(pair, 33, 2, 1), "object offset inside the header");
  expectRefused(binaryList({bytes({0xAF, 0x10, 0xFF, 1})}), "array counting more than it holds");
  expectRefused(binaryList({bytes({0xAF, 0x13, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}),
                "array counting 2^63 elements");
  expectRefused(binaryList({bytes({0x4F, 0x13, 0, 0, 0, 0, 0x7F, 0xFF, 0xFF, 0xFF, 'x'})}),
                "data longer than the file");
  expectRefused(binaryList({bytes({0x6F, 0x10, 0x80, 0, 'a'})}), "UTF-16 longer than the file");
  expectRefused(binaryList({bytes({0x5F, 0x09, 3, 'a', 'b', 'c'})}),
                "count that is not an integer");
  expectRefused(binaryList({bytes({0x13, 1, 2, 3})}), "integer cut short");
  expectRefused(binaryList({bytes({0x00})}), "null");
  expectRefused(binaryList({bytes({0x0F})}), "fill");
  expectRefused(binaryList({bytes({0x70})}), "unused kind");
  expectRefused(binaryList({bytes({0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}),
                "integer of 32 bytes");
  expectRefused(binaryList({bytes({0x84, 1, 0, 0, 0, 0})}), "UID above 2^32-1");
  expectRefused(binaryList({bytes({0x33, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0})}), "date that is NaN");
  // A header with no trailer after it.
  expectRefused(Data::fromString("bplist00"), "header alone");
}

TEST(PlistHostileTest, ReferenceCyclesAreRefused) {
  // A reader that followed references without tracking its path would never finish on these.
  expectRefused(binaryList({bytes({0xA1, 0})}), "array holding itself");
  expectRefused(binaryList({bytes({0xA1, 1}), bytes({0xA1, 0})}), "two arrays holding each other");
  expectRefused(binaryList({bytes({0xD1, 1, 0}), bytes({0x51, 'k'})}), "dictionary holding itself");
  expectRefused(
      binaryList({bytes({0xA1, 1}), bytes({0xA1, 2}), bytes({0xD1, 3, 1}), bytes({0x51, 'k'})}),
      "cycle three levels down");
}

TEST(PlistHostileTest, SharedObjectsExpandOnlyWithinTheBudget) {
  // Object i holds object i + 1 twice, so the document stands for 2^levels leaves.
  auto doubling = [](std::size_t levels) {
    std::vector<std::string> objects;
    // One-byte references, so this holds up to 255 levels; 60 is well inside that.
    for (std::size_t i = 0; i < levels; ++i) objects.push_back("\xA2" + ref(i + 1) + ref(i + 1));
    objects.push_back(bytes({0x51, 'x'}));
    return binaryList(objects);
  };
  const auto small = parse(doubling(4));
  ASSERT_TRUE(small);
  Value expected = "x";
  // Four levels of pairs give 16 "x" leaves.
  for (int i = 0; i < 4; ++i) expected = Array{expected, expected};
  EXPECT_EQ(*small, expected);

  const auto start = std::chrono::steady_clock::now();
  // 60 levels describe 2^60 leaves in a file of under 200 bytes; the refusal must come within five
  // seconds.
  expectRefused(doubling(60), "60 doubling levels");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(PlistHostileTest, BinaryKindsReadAsDocumented) {
  // A set reads as an array; a repeated key keeps its first place and its last value.
  EXPECT_EQ(parse(binaryList({bytes({0xC2, 1, 2}), bytes({0x10, 7}), bytes({0x51, 's'})})),
            Value(Array{7, "s"}));
  const auto repeated =
      parse(binaryList({bytes({0xD3, 1, 2, 1, 3, 4, 5}), bytes({0x51, 'a'}), bytes({0x51, 'b'}),
                        bytes({0x10, 1}), bytes({0x10, 2}), bytes({0x10, 3})}));
  ASSERT_TRUE(repeated);
  // The repeated key gives one entry, not three.
  EXPECT_EQ(repeated->asDictionary()->keys(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ((*repeated)["a"], Value(3));
  // 16-byte integers: unsigned above INT64_MAX, negative as written, refused past 64 bits.
  const auto big = parse(binaryList(
      {bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->type(), Value::Type::UInt);
  EXPECT_EQ(big->asUInt(), kUInt64Max);
  const auto minusOne =
      parse(binaryList({bytes({0x14, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                               0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}));
  ASSERT_TRUE(minusOne);
  EXPECT_EQ(minusOne->asInt(), -1);
  expectRefused(binaryList({bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})}),
                "integer of 65 bits");
  // Small integers are unsigned, eight bytes signed; a UID is {"CF$UID": n}.
  EXPECT_EQ(parse(binaryList({bytes({0x11, 0xFF, 0xFF})})), Value(65535));
  // Eight bytes read as a signed two's-complement value, here -2.
  EXPECT_EQ(parse(binaryList({bytes({0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})})),
            Value(-2));
  // A UID reads as a dictionary, here holding 256.
  EXPECT_EQ(parse(binaryList({bytes({0x81, 0x01, 0x00})})), Value(Dictionary{{"CF$UID", 256}}));
  // A float widens; a date keeps the seconds the document holds.
  EXPECT_EQ(parse(binaryList({bytes({0x22, 0x3F, 0xC0, 0, 0})})), Value(1.5));
  const auto date = parse(binaryList({bytes({0x33, 0xC0, 0x8F, 0x40, 0x00, 0, 0, 0, 0})}));
  ASSERT_TRUE(date && date->asDate());
  EXPECT_EQ(*date->asDate(), Date::fromTimeIntervalSinceReferenceDate(-1000.0));
}

// --- Binary lists read in place ---------------------------------------------------------

// What the view gives for an object, built up the way reading the whole list builds it; each
// dictionary's look-ups are checked against its entries on the way.
Value throughView(BinaryPropertyListView& view, std::uint64_t object) {
  using Kind = BinaryPropertyListView::Kind;
  // Arrays are rebuilt element by element through element(), with the same recursion below.
  if (view.kind(object) == Kind::Array) {
    Array array;
    for (std::size_t i = 0; i < view.count(object); ++i) {
      array.push_back(throughView(view, view.element(object, i)));
    }
    return array;
  }
  // Anything that is neither an array nor a dictionary is taken whole from value().
  if (view.kind(object) != Kind::Dictionary) return view.value(object);
  Dictionary dictionary;
  for (std::size_t i = 0; i < view.count(object); ++i) {
    const std::string_view key = view.key(object, i);
    // find() must give the same object as the element at the key's own position.
    EXPECT_EQ(view.find(object, key), view.element(object, i)) << key;
    dictionary.set(std::string(key), throughView(view, view.element(object, i)));
  }
  // A missing key must give an empty result.
  EXPECT_FALSE(view.find(object, "no such key"));
  return dictionary;
}

// The top holds two paths down to one shared chain of `below` nested arrays: directly, and
// through `through` more arrays. Read whole, the longer path nests 1 + through + below deep,
// while a walk that meets the chain first by the short path never goes that deep.
Data sharedChain(std::size_t below, std::size_t through) {
  // Example with below 3 and through 2: object 0 holds 1 and 4; objects 1, 2 and 3 form the chain
  // ending in []; 4 holds 5 and 5 holds 1. By the path through 4 the depth is 0, 4, 5, 1, 2, 3,
  // six levels, which is 1 + through + below.
  std::vector<std::string> objects{"\xA2" + ref(1, 2) + ref(below + 1, 2)};
  for (std::size_t i = 1; i < below; ++i) objects.push_back("\xA1" + ref(i + 1, 2));
  objects.push_back(bytes({0xA0}));
  for (std::size_t i = 1; i < through; ++i) objects.push_back("\xA1" + ref(below + i + 1, 2));
  objects.push_back("\xA1" + ref(1, 2));
  return binaryList(objects, 0, 2);
}

Dictionary keysNamed(std::size_t count) {
  Dictionary keys;
  // Values are the numbers 0 to count - 1.
  for (std::size_t i = 0; i < count; ++i) keys.set("key " + std::to_string(i), i);
  return keys;
}

// The view opens exactly the plain lists the whole reading reads, and gives for each the
// values the whole reading gives.
TEST(PlistHostileTest, APlainListReadInPlaceGivesWhatReadingItWholeGives) {
  Value asciiDocument = sampleDocument();
  // Replacing the accented text leaves every string in the document ASCII.
  asciiDocument.asDictionary()->set("text", "plain text <&>");
  struct Case {
    const char* what;
    Data data;
    bool reads;
    bool plain;
  };
  // reads is whether the whole reading succeeds, and plain is whether the view opens the list.
  const Case cases[] = {
      {"every kind, in ASCII", *write(asciiDocument, Format::Binary), true, true},
      {"UTF-16 text", *write(sampleDocument(), Format::Binary), true, false},
      {"a UID and a set",
       binaryList(
           {bytes({0xA2, 1, 2}), bytes({0x81, 0x01, 0x00}), bytes({0xC1, 3}), bytes({0x10, 7})}),
       true, true},
      {"a repeated key",
       binaryList({bytes({0xD3, 1, 2, 1, 3, 4, 5}), bytes({0x51, 'a'}), bytes({0x51, 'b'}),
                   bytes({0x10, 1}), bytes({0x10, 2}), bytes({0x10, 3})}),
       true, false},
      {"a dictionary that reads as a UID",
       binaryList({bytes({0xD1, 1, 2}),
                   "\x56"
                   "CF$UID",
                   bytes({0x10, 1})}),
       true, false},
      {"64 keys", *write(keysNamed(64), Format::Binary), true, true},
      {"65 keys", *write(keysNamed(65), Format::Binary), true, false},
      {"an object no reference reaches, which is no value",
       binaryList({bytes({0xA1, 1}), bytes({0x10, 1}), bytes({0x00})}), true, true},
      {"nested to the limit", nestedBinary(kMaxNestingDepth), true, true},
      {"nested one past the limit", nestedBinary(kMaxNestingDepth + 1), false, false},
      {"a shared chain nested to the limit", sharedChain(kMaxNestingDepth - 6, 5), true, true},
      {"a shared chain nested past the limit", sharedChain(kMaxNestingDepth - 3, 5), false, false},
      {"text holding NUL", binaryList({bytes({0xA1, 1}), bytes({0x52, 'a', 0})}), false, false},
      {"a key that is no string", binaryList({bytes({0xD1, 1, 1}), bytes({0x10, 1})}), false,
       false},
      {"a date that is NaN", binaryList({bytes({0x33, 0x7F, 0xF8, 0, 0, 0, 0, 0, 0})}), false,
       false},
      {"a container holding itself", binaryList({bytes({0xA1, 0})}), false, false},
      {"a UID above 2^32-1", binaryList({bytes({0x84, 1, 0, 0, 0, 0})}), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto whole = readBinaryPropertyList(c.data.bytes(), c.data.size());
    auto view = BinaryPropertyListView::open(c.data.bytes(), c.data.size());
    EXPECT_EQ(whole.has_value(), c.reads);
    // The view must open exactly the plain cases; the others are skipped after this check.
    ASSERT_EQ(view.has_value(), c.plain);
    if (!view) continue;
    // The view's value and kinds must match the whole reading's.
    const Value read = throughView(*view, view->top());
    EXPECT_EQ(read, *whole);
    expectSameKinds(read, *whole, "top");
  }
}

class PlistFileTest : public testing_support::TemporaryHomeTest {
 protected:
  // Paths inside the temporary home folder.
  std::string pathOf(const std::string& name) const { return (home_.path() / name).string(); }
};

TEST_F(PlistFileTest, WritesAtomicallyAndReadsBack) {
  const std::string path = pathOf("settings.plist");
  ASSERT_TRUE(writeFile(Dictionary{{"a", 1}}, path, Format::XML));
  // The second write replaces the first in the other format, and the read must see only the
  // second.
  ASSERT_TRUE(writeFile(Dictionary{{"b", true}}, path, Format::Binary));
  ErrorPtr error;
  const auto dictionary = readDictionaryFile(path, 1 << 20, &error);
  ASSERT_TRUE(dictionary) << error->description();
  EXPECT_EQ(*dictionary, (Dictionary{{"b", true}}));
  // Nothing but the file itself is left in the folder.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(home_.path())) {
    // Entries whose names start with '.' are skipped.
    if (entry.path().filename().string()[0] != '.') names.push_back(entry.path().filename());
  }
  // No temporary file from the writes is left beside the result.
  EXPECT_EQ(names, std::vector<std::string>{"settings.plist"});
}

TEST_F(PlistFileTest, MissingFileIsToldApartFromNotADictionaryAndCorrupt) {
  ErrorPtr error;
  EXPECT_FALSE(readFile(pathOf("missing.plist"), 1 << 20, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");
  EXPECT_EQ(error->code(), kFileReadNoSuchFileError);
  // The error names the path in userInfo.
  EXPECT_EQ(error->userInfo()["NSFilePath"], pathOf("missing.plist"));

  EXPECT_FALSE(readDictionaryFile(pathOf("missing.plist"), 1 << 20, &error));
  EXPECT_EQ(error->code(), kFileReadNoSuchFileError);
  // A missing file does not count as a damaged one.
  EXPECT_FALSE(isDamagedFileError(error));

  const std::string arrayPath = pathOf("array.plist");
  ASSERT_TRUE(writeFile(Array{1, 2}, arrayPath, Format::XML));
  EXPECT_EQ(readFile(arrayPath, 1 << 20), Value(Array{1, 2}));
  // A file that reads but holds no dictionary counts as damaged.
  EXPECT_FALSE(readDictionaryFile(arrayPath, 1 << 20, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kFileReadCorruptFileError);
  EXPECT_TRUE(isDamagedFileError(error));

  const std::string corruptPath = pathOf("corrupt.plist");
  std::ofstream(corruptPath) << "not a property list";
  EXPECT_FALSE(readDictionaryFile(corruptPath, 1 << 20, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kFileReadCorruptFileError);
  ASSERT_TRUE(error->underlyingError());
  EXPECT_EQ(error->underlyingError()->code(), kReadCorruptError);
  EXPECT_TRUE(isDamagedFileError(error));

  // Longer than the reader takes, or no file at all: the file's error underneath.
  EXPECT_FALSE(readDictionaryFile(corruptPath, 8, &error));
  ASSERT_TRUE(error && error->underlyingError());
  EXPECT_EQ(error->code(), kFileReadCorruptFileError);
  EXPECT_EQ(error->underlyingError()->code(), platform::kFileReadTooLargeError);
  EXPECT_TRUE(isDamagedFileError(error));
  // A directory stands at the path.
  std::filesystem::create_directory(pathOf("folder.plist"));
  EXPECT_FALSE(readDictionaryFile(pathOf("folder.plist"), 1 << 20, &error));
  EXPECT_EQ(error->code(), kFileReadCorruptFileError);
  EXPECT_TRUE(isDamagedFileError(error));
}

// A reader's limits hold in both formats: the values counted (the top one too in a binary list)
// and what they expand to.
TEST(PlistReadLimitsTest, ValuesAndTheirSizeAreBoundedInBothFormats) {
  Dictionary keys;
  // 1000 entries, each with a 100-character value.
  for (int i = 0; i < 1000; ++i) keys.set("key" + std::to_string(i), std::string(100, 'v'));
  for (const Format format : {Format::Binary, Format::XML}) {
    SCOPED_TRACE(format == Format::Binary ? "binary" : "XML");
    const auto data = write(Value(keys), format);
    ASSERT_TRUE(data);
    // 1001 values is enough in both formats and 999 is not.
    EXPECT_EQ(parse(*data, ReadLimits{.maxValues = 1001}), Value(keys));
    // 10 << 20 is 10,485,760 bytes.
    EXPECT_EQ(parse(*data, ReadLimits{.maxExpandedBytes = 10 << 20}), Value(keys));
    ErrorPtr error;
    EXPECT_FALSE(parse(*data, ReadLimits{.maxValues = 999}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), kReadCorruptError);
    // The 1000 values of 100 characters already make 100,000 bytes of text.
    EXPECT_FALSE(parse(*data, ReadLimits{.maxExpandedBytes = 100'000}, &error));
    EXPECT_EQ(error->code(), kReadCorruptError);
  }
}

TEST_F(PlistFileTest, WriteFailuresReportErrors) {
  ErrorPtr error;
  EXPECT_FALSE(
      writeFile(Dictionary{{"a", 1}}, pathOf("no/such/folder/x.plist"), Format::XML, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "NSCocoaErrorDomain");

  EXPECT_FALSE(writeFile(Array{Value()}, pathOf("null.plist"), Format::XML, &error));
  EXPECT_EQ(error->code(), kWriteInvalidError);
  // An invalid value fails before any file is created.
  EXPECT_FALSE(std::filesystem::exists(pathOf("null.plist")));
}

}  // namespace
}  // namespace platform::plist
