// The value model seen from its own interface: conversions of every kind, the array's length
// and index rules, property maps, method calls, the equality tests, the integer conversions
// and the conversions to and from plain values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPRuntime.h"
#include "analytics/script/APMPRuntimeEntityConverter.h"
#include "analytics/script/APMPStatementValue.h"
#include "analytics/script/APMPValueFunctions.h"
#include "platform/value.h"

namespace apmp_value_model_test {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

class APMPValueModelTest : public ::testing::Test {
 public:
  // Builds the array through the object manager in the fixture's run scope, so every container a
  // test makes belongs to the same runtime. The default argument gives an empty array.
  std::shared_ptr<APMPArrayValue> array(APMPValues elements = {}) {
    return APMPObjectManager::arrayValueWithArray(std::move(elements), scope);
  }
  std::shared_ptr<APMPMapValue> map() { return APMPObjectManager::mapValueWithScope(scope); }
  // A value of the bare root class's kind that is not the hole marker.
  static APMPValue statement() { return std::make_shared<APMPStatementValue>(u"22", APMPValues{}); }
  // The error is local and never checked, so only use this where the join is expected to succeed.
  // Rows that expect a failed reading call stringValueOrError themselves and inspect the error.
  static std::string text(const APMPArrayValue& array) {
    APMPError error;
    return APMPUTF8FromUTF16(array.stringValueOrError(&error));
  }
  // Keeps the keys' order, so comparing the result with an expected vector checks the order of
  // allPropertyNames as well as its contents.
  static std::vector<std::string> names(const APMPValues& keys) {
    std::vector<std::string> out;
    for (const auto& key : keys) {
      APMPError error;
      out.push_back(APMPUTF8FromUTF16(key->stringValueOrError(&error)));
    }
    return out;
  }

  // The runtime is declared before scope on purpose. Members are initialized in declaration order,
  // so scope's initializer may call getRunScope only because runtime already exists. Swapping the
  // two fields would call it on an unconstructed runtime.
  APMPRuntime runtime;
  APMPScopePtr scope = runtime.getRunScope();
};

// One row of the conversion table. make receives the fixture so that arrays and maps are built in
// its scope. Each of string, number and boolean is the expected reading of the value.
struct ConversionRow {
  const char* what;
  std::function<APMPValue(APMPValueModelTest&)> make;
  const char* string;
  double number;  // NaN for NaN
  bool boolean;
  // Runtime error codes of the string, number and boolean readings; 0 for none.
  int stringError = 0;
  int numberError = 0;
  int booleanError = 0;
};

// Short wrappers so the tables stay readable. They live in the test namespace and do not clash
// with std::string, which is always written qualified here.
APMPValue number(double value) { return APMPNumber(value); }
APMPValue string(const char16_t* value) { return APMPString(value); }

// Table-driven. Each row builds a fresh value, reads it as a string, a number and a boolean, and
// checks both the result and which readings set which runtime error.
TEST_F(APMPValueModelTest, ConvertsEveryKindToStringNumberAndBoolean) {
  const ConversionRow rows[] = {
      {"undefined", [](auto&) { return APMPUndefined(); }, "undefined", kNaN, false},
      {"null", [](auto&) { return APMPNull(); }, "null", 0, false},
      {"true", [](auto&) { return APMPBoolean(true); }, "true", 1, true},
      {"false", [](auto&) { return APMPBoolean(false); }, "false", 0, false},
      {"a boolean of its own", [](auto&) { return std::make_shared<APMPBooleanValue>(true); },
       "true", 1, true},
      {"5", [](auto&) { return number(5); }, "5", 5, true},
      {"NaN", [](auto&) { return number(kNaN); }, "NaN", kNaN, false},
      {"-0", [](auto&) { return number(-0.0); }, "0", -0.0, false},
      {"-infinity", [](auto&) { return number(-kInfinity); }, "-Infinity", -kInfinity, true},
      {"the string false", [](auto&) { return string(u"false"); }, "false", kNaN, true},
      {"the empty string", [](auto&) { return string(u""); }, "", 0, false},
      {"42 between blanks", [](auto&) { return string(u"  42\n"); }, "  42\n", 42, true},
      {"an empty map", [](auto& t) { return t.map(); }, "[object Object]", kNaN, true},
      {"an empty array", [](auto& t) { return t.array(); }, "", 0, true},
      {"[5]", [](auto& t) { return t.array({number(5)}); }, "5", 5, true},
      {"[1, [2, 3], null]",
       [](auto& t) {
         // The inner array joins to "2,3" and null joins to an empty piece, so the whole reads
         // "1,2,3,". That text is not numeric, so the number reading is NaN. Any array reads as
         // true.
         return t.array({number(1), t.array({number(2), number(3)}), APMPNull()});
       },
       "1,2,3,", kNaN, true},
      {"[1, null, 2]",
       [](auto& t) {
         // A null in the middle leaves an empty piece between two commas, giving "1,,2".
         return t.array({number(1), APMPNull(), number(2)});
       },
       "1,,2", kNaN, true},
      {"[undefined]", [](auto& t) { return t.array({APMPUndefined()}); }, "", 0, true},
      {"[hole, hole]",
       [](auto& t) {
         // Each hole joins as an empty piece, so two holes give a single separator: ",".
         return t.array({APMPArrayValue::emptyValue(), APMPArrayValue::emptyValue()});
       },
       ",", kNaN, true},
      {"[true, \"x\"]",
       [](auto& t) {
         return t.array({APMPBoolean(true), string(u"x")});
       },
       "true,x", kNaN, true},
      {"the hole marker", [](auto&) { return APMPArrayValue::emptyValue(); }, "", kNaN, false,
       kAPMPErrorNotString, kAPMPErrorNotNumber, kAPMPErrorNotBoolean},
      {"a statement", [](auto&) { return APMPValueModelTest::statement(); }, "", kNaN, false,
       kAPMPErrorNotString, kAPMPErrorNotNumber, kAPMPErrorNotBoolean},
      {"a break", [](auto&) { return APMPValue(APMPControlValue::breakValue()); }, "", kNaN, false,
       kAPMPErrorNotString, kAPMPErrorNotNumber, kAPMPErrorNotBoolean},
      // A join that meets an element without a string fails as a whole.
      {"[1, statement]",
       [](auto& t) {
         // The statement has no string, so the join fails with NotString. The number reading goes
         // through the same join and fails with the same code. The boolean reading is true with no
         // error, since only the array itself is tested for truth.
         return t.array({number(1), APMPValueModelTest::statement()});
       },
       "", kNaN, true, kAPMPErrorNotString, kAPMPErrorNotString},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // The value is built inside the loop, so no row shares a container with another.
    const APMPValue value = row.make(*this);
    APMPError stringError, numberError, booleanError;
    EXPECT_EQ(APMPUTF8FromUTF16(value->stringValueOrError(&stringError)), row.string);
    const double number = value->doubleValueOrError(&numberError);
    // NaN never equals itself, so a NaN expectation is checked with isnan instead of EXPECT_EQ.
    if (std::isnan(row.number)) {
      EXPECT_TRUE(std::isnan(number)) << number;
    } else {
      EXPECT_EQ(number, row.number);
      // EXPECT_EQ treats -0 and +0 as equal, so the sign bit is compared separately. This is what
      // separates the "-0" row, which must keep its sign while its string reads "0".
      EXPECT_EQ(std::signbit(number), std::signbit(row.number));
    }
    EXPECT_EQ(value->booleanValueOrError(&booleanError), row.boolean);
    // Pairs each captured error with its expected code. A code of 0 means that reading must leave
    // its error unset; any other code must match the runtime error exactly.
    for (const auto& [error, code] :
         {std::pair{stringError, row.stringError}, std::pair{numberError, row.numberError},
          std::pair{booleanError, row.booleanError}}) {
      if (code == 0) {
        EXPECT_FALSE(error) << "error " << error.code;
      } else {
        EXPECT_TRUE(error.isRuntime(code)) << "wanted error " << code << ", got " << error.code;
      }
    }
  }
}

// a becomes [1, a]. The expectations show that a container met again while it is already being
// visited reads as empty. a joins to "1,", its number reading is NaN without an error, and two
// such arrays compare equal.
TEST_F(APMPValueModelTest, ContainersHoldingThemselvesConvertAndCompareWithoutEndlessRecursion) {
  auto a = array({number(1)});
  a->mutableSlots().push_back(a);
  auto b = array({number(1)});
  b->mutableSlots().push_back(b);
  EXPECT_EQ(text(*a), "1,");
  APMPError error;
  EXPECT_TRUE(std::isnan(a->doubleValueOrError(&error)));
  EXPECT_FALSE(error);
  EXPECT_TRUE(a->isEqualToRuntimeValue(*b));
  EXPECT_TRUE(a->isEqualToRuntimeValue(*a));

  auto m = map();
  m->setValue(m, u"self");
  auto n = map();
  n->setValue(n, u"self");
  EXPECT_TRUE(m->isEqualToRuntimeValue(*n));
  // m holds itself under "self". The plain conversion drops that entry, so the dictionary comes
  // out with no entries and no error.
  auto plain = APMPRuntimeEntityConverter::objectFromRuntimeValue(m, &error);
  EXPECT_FALSE(error);
  ASSERT_TRUE(plain && plain->asDictionary());
  EXPECT_EQ(plain->asDictionary()->size(), 0u);

  // Mutual containment, and the two sides differing deep inside.
  auto x = array();
  auto y = array({x, number(2)});
  x->mutableSlots().push_back(y);
  auto z = array();
  auto w = array({z, number(3)});
  z->mutableSlots().push_back(w);
  EXPECT_FALSE(x->isEqualToRuntimeValue(*z));
  EXPECT_EQ(text(*x), ",2");
}

// Writing "length" changes the element count. Growing from 3 to 5 adds holes at 3 and 4. Holes
// read as undefined but are not properties, so hasProperty and allPropertyNames skip them. The
// join "1,2,3,," has five pieces.
TEST_F(APMPValueModelTest, LengthWritesGrowWithHolesOrRefuseWithoutChange) {
  auto three = array({number(1), number(2), number(3)});
  APMPError error;
  // setValue takes the value first and the key second, both as script values, throughout these
  // tests.
  three->setValue(number(5), string(u"length"), &error);
  ASSERT_FALSE(error);
  EXPECT_EQ(three->count(), 5u);
  EXPECT_TRUE(APMPArrayValue::isHole(three->slots()[3]));
  EXPECT_EQ(three->valueForProperty(number(4), &error)->kind(), APMPValueKind::Undefined);
  EXPECT_FALSE(three->hasProperty(number(4), &error));
  EXPECT_TRUE(three->hasProperty(string(u"2"), &error));
  EXPECT_EQ(names(three->allPropertyNames()), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(text(*three), "1,2,3,,");
  EXPECT_EQ(three->valueForProperty(string(u"length"), &error)->doubleValueOrError(&error), 5);
  EXPECT_FALSE(error);

  // A numeric string is accepted as a length and truncates the array: writing "2" turns "1,2,3,,"
  // into "1,2".
  three->setValue(string(u"2"), string(u"length"), &error);
  EXPECT_FALSE(error);
  EXPECT_EQ(text(*three), "1,2");

  // Every one of these lengths is refused with InvalidLength. true and null are refused even
  // though their number readings are 1 and 0. The expectations show that only numbers and numeric
  // strings that are whole, non-negative and within kAPMPMaxArrayLength are taken.
  const struct {
    const char* what;
    APMPValue length;
  } refused[] = {
      {"1.5", number(1.5)},
      {"-1", number(-1)},
      {"NaN", number(kNaN)},
      {"infinity", number(kInfinity)},
      {"a word", string(u"many")},
      {"true", APMPBoolean(true)},
      {"null", APMPNull()},
      {"2^24 + 1", number(static_cast<double>(kAPMPMaxArrayLength) + 1)},
      {"1e300", number(1e300)},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.what);
    // A fresh two-element array for each row, so one refusal cannot mask the next.
    auto two = array({number(1), number(2)});
    APMPError refusal;
    two->setValue(row.length, string(u"length"), &refusal);
    EXPECT_TRUE(refusal.isRuntime(kAPMPErrorInvalidLength)) << refusal.code;
    EXPECT_EQ(text(*two), "1,2");
    // Nothing was set aside for the refused length either.
    EXPECT_LE(two->slots().capacity(), 2u);
  }
}

// Writing index 10 into an empty array sets the count to 11 and fills indexes 0 to 9 with holes.
// Only "10" is listed as a property.
TEST_F(APMPValueModelTest, IndexAndNamedKeysFollowTheArrayRules) {
  auto empty = array();
  APMPError error;
  empty->setValue(string(u"x"), number(10), &error);
  ASSERT_FALSE(error);
  EXPECT_EQ(empty->count(), 11u);
  for (std::size_t i = 0; i < 10; ++i) EXPECT_TRUE(APMPArrayValue::isHole(empty->slots()[i]));
  EXPECT_EQ(names(empty->allPropertyNames()), std::vector<std::string>{"10"});
  // allElements hands holes out as undefined.
  EXPECT_EQ(empty->allElements()[0]->kind(), APMPValueKind::Undefined);

  // A key that is no index names a property, and "length" is not one of them.
  empty->setValue(number(7), number(1.5), &error);
  // "-1" is not an index, so it becomes a named property and the count stays 11. Number 1.5
  // likewise lands under the name "1.5".
  empty->setValue(number(8), string(u"-1"), &error);
  ASSERT_FALSE(error);
  EXPECT_EQ(empty->count(), 11u);
  // The number key 1.5 and the string key "1.5" reach the same entry, since non-index keys go by
  // their string reading. hasProperty with number -1 finds the entry stored under "-1" the same
  // way.
  EXPECT_EQ(empty->valueForProperty(string(u"1.5"), &error)->doubleValueOrError(&error), 7);
  EXPECT_TRUE(empty->hasProperty(number(-1), &error));
  EXPECT_FALSE(empty->hasProperty(string(u"length"), &error));
  // The expected order lists the named properties in insertion order, before the index "10".
  EXPECT_EQ(names(empty->allPropertyNames()), (std::vector<std::string>{"1.5", "-1", "10"}));
  EXPECT_FALSE(error);

  // Deleting keeps the length and leaves a hole; past the end it does nothing; "length" only
  // touches a named property of that name.
  auto pair = array({number(1), number(2)});
  // Removing index 0 leaves a hole in place of the element. Removing index 9 is past the end and
  // changes nothing.
  pair->removeValueForProperty(number(0), &error);
  pair->removeValueForProperty(number(9), &error);
  pair->removeValueForProperty(string(u"length"), &error);
  ASSERT_FALSE(error);
  EXPECT_EQ(pair->count(), 2u);
  EXPECT_TRUE(APMPArrayValue::isHole(pair->slots()[0]));
  EXPECT_EQ(pair->valueForProperty(number(0), &error)->kind(), APMPValueKind::Undefined);
  EXPECT_FALSE(pair->hasProperty(number(0), &error));
  EXPECT_EQ(names(pair->allPropertyNames()), std::vector<std::string>{"1"});

  // An index the array may not grow to is refused before anything is allocated.
  auto small = array({number(1)});
  // Index kAPMPMaxArrayLength would need a length one above the limit. It is refused with
  // InvalidLength, the count stays 1, and the capacity check shows no storage was reserved.
  small->setValue(number(1), number(static_cast<double>(kAPMPMaxArrayLength)), &error);
  EXPECT_TRUE(error.isRuntime(kAPMPErrorInvalidLength));
  EXPECT_EQ(small->count(), 1u);
  EXPECT_LE(small->slots().capacity(), 1u);

  // A key without a string stops the operation with its error.
  APMPError keyError;
  // The key is a statement, which has no string reading. The write stops with NotString, and the
  // empty property map shows nothing was stored under a partial key.
  small->setValue(number(1), statement(), &keyError);
  EXPECT_TRUE(keyError.isRuntime(kAPMPErrorNotString));
  EXPECT_EQ(small->propertyMap().count(), 0u);
}

// Property maps refuse changes without reporting an error. A name set with setImmutableValue keeps
// its first value, 1, through a plain setValue, a second setImmutableValue and a removal.
TEST_F(APMPValueModelTest, ImmutableNamesAndMapsRefuseChangesSilently) {
  APMPPropertyMap properties;
  properties.setImmutableValue(number(1), u"fixed");
  properties.setValue(number(2), u"fixed");
  properties.setImmutableValue(number(3), u"fixed");
  properties.removeValueForName(u"fixed");
  EXPECT_EQ(properties.valueForName(u"fixed")->doubleValueOrError(nullptr), 1);

  properties.setValue(number(4), u"loose");
  properties.setValue(number(5), u"loose");
  EXPECT_EQ(properties.valueForName(u"loose")->doubleValueOrError(nullptr), 5);
  // After makeImmutable the whole map is frozen: "loose" keeps 5, "new" is never added and reads
  // as undefined, and allNames stays in insertion order.
  properties.makeImmutable();
  EXPECT_TRUE(properties.isImmutable());
  properties.setValue(number(6), u"loose");
  properties.setValue(number(7), u"new");
  properties.removeValueForName(u"loose");
  EXPECT_EQ(properties.valueForName(u"loose")->doubleValueOrError(nullptr), 5);
  EXPECT_FALSE(properties.hasName(u"new"));
  EXPECT_EQ(properties.valueForName(u"new")->kind(), APMPValueKind::Undefined);
  EXPECT_EQ(properties.allNames(), (std::vector<std::u16string>{u"fixed", u"loose"}));

  // Past the size where lookups go through an index, removals keep every name reachable.
  APMPPropertyMap many;
  // Forty names "0" to "39" with values equal to their number. Every third one is removed,
  // fourteen in all (0, 3, …, 39). The check then expects exactly those fourteen to be gone and
  // the other twenty-six to keep their values.
  for (int i = 0; i < 40; ++i) many.setValue(number(i), APMPAsciiUTF16(std::to_string(i)));
  for (int i = 0; i < 40; i += 3) many.removeValueForName(APMPAsciiUTF16(std::to_string(i)));
  for (int i = 0; i < 40; ++i) {
    const std::u16string name = APMPAsciiUTF16(std::to_string(i));
    EXPECT_EQ(many.hasName(name), i % 3 != 0) << i;
    if (i % 3 != 0) {
      EXPECT_EQ(many.valueForName(name)->doubleValueOrError(nullptr), i);
    }
  }
}

// One method call: the receiver is built fresh from the fixture, then the named method is applied
// with the given arguments. When error is 0, result is compared with the string reading of the
// return value.
struct MethodRow {
  const char* what;
  std::function<APMPValue(APMPValueModelTest&)> receiver;
  std::u16string name;
  APMPValues arguments;
  const char* result;  // the result's string, when the call succeeds
  int error = 0;
};

// The rows expect numbers and booleans to answer only toString, and null and undefined to fail
// with MethodCallOnNothing. Maps answer toString and hasOwnProperty, which requires exactly one
// argument. A property that holds a non-function value cannot be called.
TEST_F(APMPValueModelTest, MethodCallsByKind) {
  // Builds a map with "p" bound, so hasOwnProperty and the non-function case have a property to
  // find.
  const auto mapWith = [](APMPValueModelTest& t, APMPValue value) {
    auto m = t.map();
    m->setValue(std::move(value), u"p");
    return m;
  };
  const MethodRow rows[] = {
      {"toString of 5", [](auto&) { return number(5); }, u"toString", {}, "5"},
      {"toString of 0.5", [](auto&) { return number(0.5); }, u"toString", {}, "0.5"},
      {"toString of true", [](auto&) { return APMPBoolean(true); }, u"toString", {}, "true"},
      {"a formatting method of a number",
       [](auto&) { return number(5); },
       u"toFixed",
       {number(2)},
       "",
       kAPMPErrorNoSuchMethod},
      {"any method of a boolean",
       [](auto&) { return APMPBoolean(false); },
       u"valueOf",
       {},
       "",
       kAPMPErrorNoSuchMethod},
      {"toString of null",
       [](auto&) { return APMPNull(); },
       u"toString",
       {},
       "",
       kAPMPErrorMethodCallOnNothing},
      {"any method of undefined",
       [](auto&) { return APMPUndefined(); },
       u"anything",
       {},
       "",
       kAPMPErrorMethodCallOnNothing},
      {"toString of the hole marker",
       [](auto&) { return APMPArrayValue::emptyValue(); },
       u"toString",
       {},
       "",
       kAPMPErrorNotString},
      {"toString of a map", [](auto& t) { return t.map(); }, u"toString", {}, "[object Object]"},
      {"hasOwnProperty of a map, bound",
       [&](auto& t) { return mapWith(t, number(1)); },
       u"hasOwnProperty",
       {string(u"p")},
       "true"},
      {"hasOwnProperty of a map, unbound",
       [&](auto& t) { return mapWith(t, number(1)); },
       u"hasOwnProperty",
       {string(u"q")},
       "false"},
      {"hasOwnProperty without its argument",
       [](auto& t) { return t.map(); },
       u"hasOwnProperty",
       {},
       "",
       kAPMPErrorArgumentCount},
      {"hasOwnProperty with two arguments",
       [](auto& t) { return t.map(); },
       u"hasOwnProperty",
       {string(u"a"), string(u"b")},
       "",
       kAPMPErrorArgumentCount},
      {"hasOwnProperty of a name without a string",
       [](auto& t) { return t.map(); },
       u"hasOwnProperty",
       {APMPArrayValue::emptyValue()},
       "",
       kAPMPErrorNotString},
      {"a map's property that is no function",
       [&](auto& t) { return mapWith(t, number(1)); },
       u"p",
       {},
       "",
       kAPMPErrorNoSuchMethod},
      {"a method a map does not have",
       [](auto& t) { return t.map(); },
       u"keys",
       {},
       "",
       kAPMPErrorNoSuchMethod},
      {"an array's named property that is no function",
       [](auto& t) {
         auto a = t.array();
         a->propertyMap().setValue(number(1), u"p");
         return a;
       },
       u"p",
       {},
       "",
       kAPMPErrorNoSuchMethod},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    APMPError error;
    const APMPValue result =
        row.receiver(*this)->applyWithName(row.name, row.arguments, scope, &error);
    if (row.error != 0) {
      EXPECT_TRUE(error.isRuntime(row.error)) << "got error " << error.code;
      // A failed call must return undefined as well as set the error, so callers can use the
      // result without checking it first.
      EXPECT_EQ(result->kind(), APMPValueKind::Undefined);
      continue;
    }
    ASSERT_FALSE(error) << error.code;
    APMPError ignored;
    EXPECT_EQ(APMPUTF8FromUTF16(result->stringValueOrError(&ignored)), row.result);
  }
}

// Strict equality compares primitives by value and containers by identity. Structural equality
// compares containers by their contents. NaN is strictly unequal to itself yet structurally equal,
// and +0 and -0 are equal under both. A hole is not equal to undefined, but holes match holes.
TEST_F(APMPValueModelTest, StrictAndStructuralEquality) {
  const auto shared = map();
  const struct {
    const char* what;
    APMPValue a, b;
    bool strict, structural;
  } rows[] = {
      {"true and 1", APMPBoolean(true), number(1), false, false},
      {"NaN and NaN", number(kNaN), number(kNaN), false, true},
      {"+0 and -0", number(0.0), number(-0.0), true, true},
      {"two numbers 1", number(1), number(1), true, true},
      {"true and a boolean of its own", APMPBoolean(true), std::make_shared<APMPBooleanValue>(true),
       true, true},
      {"undefined and undefined", APMPUndefined(), APMPUndefined(), true, true},
      {"null and undefined", APMPNull(), APMPUndefined(), false, false},
      {"equal strings", string(u"a"), string(u"a"), true, true},
      {"\"1\" and 1", string(u"1"), number(1), false, false},
      {"one map with itself", shared, shared, true, true},
      {"two empty maps", map(), map(), false, true},
      {"two arrays [1]", array({number(1)}), array({number(1)}), false, true},
      {"a hole and undefined", array({APMPArrayValue::emptyValue()}), array({APMPUndefined()}),
       false, false},
      {"holes", array({APMPArrayValue::emptyValue()}), array({APMPArrayValue::emptyValue()}), false,
       true},
      {"[1] and [1, 2]", array({number(1)}), array({number(1), number(2)}), false, false},
      {"two statements alike", statement(), statement(), false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    APMPError error;
    // Each comparison is checked in both orders, so any asymmetry between the two operands fails
    // the row.
    EXPECT_EQ(APMPStrictEquals(*row.a, *row.b, &error), row.strict);
    EXPECT_EQ(APMPStrictEquals(*row.b, *row.a, &error), row.strict);
    EXPECT_FALSE(error);
    EXPECT_EQ(row.a->isEqualToRuntimeValue(*row.b), row.structural);
    EXPECT_EQ(row.b->isEqualToRuntimeValue(*row.a), row.structural);
  }

  // Structural map equality ignores the order in which the keys were added. Replacing the nested
  // ["x"] with ["y"] under "b" then breaks the equality.
  auto left = map();
  left->setValue(number(1), u"a");
  left->setValue(array({string(u"x")}), u"b");
  auto right = map();
  right->setValue(array({string(u"x")}), u"b");
  right->setValue(number(1), u"a");
  EXPECT_TRUE(left->isEqualToRuntimeValue(*right));
  right->setValue(array({string(u"y")}), u"b");
  EXPECT_FALSE(left->isEqualToRuntimeValue(*right));
}

// ToInt32 and ToUint32 truncate toward zero and wrap modulo 2^32. 4294967297 is 2^32 + 1, so it
// gives 1. -1 gives 4294967295 unsigned. 2^31 gives INT32_MIN signed, which is written -2147483647
// - 1 because the literal 2147483648 does not fit in an int. 1e300 is a multiple of 2^32, so it
// gives 0.
TEST(APMPValueFunctionsTest, IntegerConversions) {
  const struct {
    double value;
    std::int32_t int32;
    std::uint32_t uint32;
  } rows[] = {
      {4294967297.0, 1, 1},
      {-1, -1, 4294967295u},
      {2147483648.0, -2147483647 - 1, 2147483648u},
      {-2147483648.0, -2147483647 - 1, 2147483648u},
      {2147483647.0, 2147483647, 2147483647u},
      {4294967296.0, 0, 0},
      {1.9, 1, 1},
      {-1.9, -1, 4294967295u},
      {-4294967297.0, -1, 4294967295u},
      {kNaN, 0, 0},
      {kInfinity, 0, 0},
      {-kInfinity, 0, 0},
      {1e300, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.value);
    EXPECT_EQ(APMPToInt32(row.value), row.int32);
    EXPECT_EQ(APMPToUint32(row.value), row.uint32);
  }
  // ToInteger truncates toward zero without wrapping. NaN becomes 0, -0 keeps its sign, and the
  // infinities pass through unchanged.
  EXPECT_EQ(APMPToInteger(kNaN), 0);
  EXPECT_EQ(APMPToInteger(2.7), 2);
  EXPECT_EQ(APMPToInteger(-2.7), -2);
  EXPECT_TRUE(std::signbit(APMPToInteger(-0.0)));
  EXPECT_EQ(APMPToInteger(-kInfinity), -kInfinity);

  // An array index here is a non-negative whole number, or a string that reads as one (surrounding
  // blanks allowed). 1e30 counts, so the index test is separate from the length limit. Booleans,
  // null and the hole marker are never indexes.
  const struct {
    APMPValue value;
    bool index;
  } indexes[] = {
      {APMPNumber(0), true},
      {APMPNumber(3), true},
      {APMPNumber(1e30), true},
      {APMPString(u" 7 "), true},
      {APMPNumber(-1), false},
      {APMPNumber(1.5), false},
      {APMPNumber(kInfinity), false},
      {APMPNumber(kNaN), false},
      {APMPString(u"x"), false},
      {APMPBoolean(true), false},
      {APMPNull(), false},
      {APMPArrayValue::emptyValue(), false},
  };
  for (const auto& row : indexes) EXPECT_EQ(APMPIsArrayIndex(*row.value), row.index);
}

TEST_F(APMPValueModelTest, ConvertsPlainValuesToScriptValuesAndBack) {
  APMPError error;
  // Every call of in writes into the same error object, so each check of error below sees whatever
  // the calls before it left there.
  const auto in = [&](std::optional<platform::Value> value) {
    return APMPRuntimeEntityConverter::runtimeValueFromNSObject(value, scope, &error);
  };
  EXPECT_EQ(in(platform::Value(true)), APMPBoolean(true));
  const APMPValue integer = in(platform::Value(42));
  ASSERT_EQ(integer->kind(), APMPValueKind::Number);
  EXPECT_EQ(integer->doubleValueOrError(&error), 42);
  EXPECT_EQ(in(platform::Value(2.5))->doubleValueOrError(&error), 2.5);
  EXPECT_EQ(in(std::nullopt), APMPNull());
  // The two-byte UTF-8 sequence in the input arrives as a single UTF-16 unit in the script string.
  EXPECT_EQ(in(platform::Value("t\xC3\xA9"))->stringValueOrError(&error), u"t\u00E9");
  platform::Dictionary dictionary;
  dictionary.set("n", platform::Value(1));
  dictionary.set("list",
                 platform::Value(platform::Array{platform::Value("a"), platform::Value(false)}));
  const APMPValue fromDictionary = in(platform::Value(dictionary));
  ASSERT_FALSE(error);
  ASSERT_EQ(fromDictionary->kind(), APMPValueKind::Map);
  // The cast relies on the kind assertion just above.
  const auto& asMap = static_cast<const APMPMapValue&>(*fromDictionary);
  EXPECT_EQ(asMap.valueForProperty(u"n")->doubleValueOrError(&error), 1);
  // The nested list arrives as a script array. Its string reading joins its elements, giving
  // "a,false".
  EXPECT_EQ(asMap.valueForProperty(u"list")->stringValueOrError(&error), u"a,false");
  // What comes in is tracked, so a collection can reclaim it.
  const std::size_t tracked = runtime.objectManager().trackedObjectCount();
  EXPECT_GE(tracked, 2u);

  // Binary data cannot be converted: the result is undefined with UnconvertibleObject. A
  // dictionary that holds data anywhere inside fails as a whole, in the same way.
  EXPECT_EQ(in(platform::Value(platform::Data())), APMPUndefined());
  EXPECT_TRUE(error.isRuntime(kAPMPErrorUnconvertibleObject));
  APMPError nested;
  platform::Dictionary holdsData;
  holdsData.set("d", platform::Value(platform::Data()));
  EXPECT_EQ(APMPRuntimeEntityConverter::runtimeValueFromNSObject(platform::Value(holdsData), scope,
                                                                 &nested),
            APMPUndefined());
  EXPECT_TRUE(nested.isRuntime(kAPMPErrorUnconvertibleObject));

  APMPError outError;
  // The values expected below show the outward conversion. undefined becomes an empty string and
  // null becomes no value. A numeric string and true become doubles, and NaN becomes the string
  // "NaN".
  const auto out = [&](const APMPValue& value) {
    return APMPRuntimeEntityConverter::objectFromRuntimeValue(value, &outError);
  };
  EXPECT_EQ(out(APMPUndefined()), platform::Value(std::string()));
  EXPECT_FALSE(out(APMPNull()).has_value());
  EXPECT_EQ(out(string(u"42")), platform::Value(42.0));
  EXPECT_EQ(out(string(u"42"))->type(), platform::Value::Type::Double);
  EXPECT_EQ(out(string(u"abc")), platform::Value("abc"));
  EXPECT_EQ(out(APMPBoolean(true)), platform::Value(1.0));
  EXPECT_EQ(out(number(kNaN)), platform::Value("NaN"));
  // Null-valued entries are dropped from maps and from arrays. So "gone" is missing, and [1, null,
  // "x"] comes out as [1.0, "x"].
  auto withNull = map();
  withNull->setValue(APMPNull(), u"gone");
  withNull->setValue(number(3), u"kept");
  withNull->setValue(array({number(1), APMPNull(), string(u"x")}), u"list");
  const auto plain = out(withNull);
  ASSERT_FALSE(outError);
  ASSERT_TRUE(plain && plain->asDictionary());
  EXPECT_EQ(plain->asDictionary()->find("gone"), nullptr);
  EXPECT_EQ(*plain->asDictionary()->find("kept"), platform::Value(3.0));
  EXPECT_EQ(*plain->asDictionary()->find("list"),
            platform::Value(platform::Array{platform::Value(1.0), platform::Value("x")}));

  // A value without a string stops the conversion with its error.
  auto broken = map();
  broken->setValue(statement(), u"s");
  // The returned value is ignored here; only the error is checked.
  out(broken);
  EXPECT_TRUE(outError.isRuntime(kAPMPErrorNotString));
}

}  // namespace apmp_value_model_test
