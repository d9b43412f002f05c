// The name and value rules, their failure codes and log lines, and the recording of errors
// in parameter dictionaries and as error events.

#include "analytics/data/model/APMDataTypeValidator.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "analytics/data/tests/typed_values.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Array;
using platform::Dictionary;
using platform::Value;
using analytics_test::typed;

using Check = std::function<bool(std::int64_t*)>;
using V = APMDataTypeValidator;

// Concatenates count copies of unit. With a multi-byte unit such as "é" the result has count
// scalars but more bytes, which the length rows depend on.
std::string repeated(std::string_view unit, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += unit;
  return text;
}

// Wraps a double in an APMValue, the typed form that value checks accept.
Value typedDouble(double number) { return Value(APMValue::initWithDouble(number)); }

// Returns -1 when the key is absent or not an int64, which is how rows express a missing "_el".
std::int64_t int64At(const Dictionary& parameters, std::string_view key) {
  const APMValuePtr value = APMValueOf(parameters[key]);
  return value && value->isInt64() ? value->int64Value() : -1;
}

std::string stringAt(const Dictionary& parameters, std::string_view key) {
  const APMValuePtr value = APMValueOf(parameters[key]);
  return value && value->isString() ? *value->stringValue() : "<none>";
}

// Every rule starts from the default settings.
class APMDataTypeValidatorTest : public ::testing::Test {
 protected:
  // A fresh remote config makes every limit come from its defaults. TearDown removes it so no
  // config outlives the test.
  void SetUp() override { APMMeasurementSetRemoteConfig(std::make_shared<APMRemoteConfig>()); }
  void TearDown() override { APMMeasurementSetRemoteConfig(nullptr); }

  // One validator call and its expected result: the failure code written through the
  // out-parameter, plus the code and level of the last log line.
  struct Case {
    std::string label;
    Check check;
    bool passes;
    std::int64_t failure;
    std::int64_t loggedCode;  // 0: nothing logged
    std::int64_t loggedLevel;
  };

  // Each check runs twice under one monitor: once with the out-parameter preset to -1, which shows
  // that passing checks write 0, and once with nullptr. Log lines from both runs accumulate, so
  // only the last line is compared.
  static void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      ScopedMonitor monitor;
      std::int64_t failure = -1;
      EXPECT_EQ(c.check(&failure), c.passes) << c.label;
      EXPECT_EQ(failure, c.failure) << c.label;
      // A null out-parameter is allowed and changes nothing.
      EXPECT_EQ(c.check(nullptr), c.passes) << c.label;
      const auto lines = monitor->lines();
      if (c.loggedCode == 0) {
        // lines.front() is evaluated only when the expectation fails, that is, when lines is not
        // empty.
        EXPECT_TRUE(lines.empty()) << c.label << ": " << lines.front().messageCode;
      } else if (!lines.empty()) {
        EXPECT_EQ(lines.back().messageCode, c.loggedCode) << c.label;
        EXPECT_EQ(lines.back().level, c.loggedLevel) << c.label;
      } else {
        ADD_FAILURE() << c.label << ": nothing logged";
      }
    }
  }
};

// Public event names allow 40 scalars, not bytes, so 40 "é" pass at 80 bytes. Letters of any
// script, digits and underscores are accepted, while a blank, hyphen, combining mark or emoji
// fails with 3 and 13002. A leading underscore or digit fails with 3 and 13003, reserved names
// with 4 and 13006, and reserved prefixes with 4 and 13007. Internal names lift only the
// leading-character and reserved-name rules.
TEST_F(APMDataTypeValidatorTest, EventNames) {
  const auto publicName = [](std::optional<Value> name) -> Check {
    return [name](std::int64_t* failure) { return V::isValidPublicEventName(name, failure); };
  };
  const auto internalName = [](std::optional<Value> name) -> Check {
    return [name](std::int64_t* failure) { return V::isValidInternalEventName(name, failure); };
  };
  const std::string accents40 = repeated("é", 40);  // 80 UTF-8 bytes, 40 scalars
  // Empty and nil fail with 1, while a number fails with 5 yet logs 13000. "daily_event" passes
  // because a prefix matches only together with its underscore, and ad_impression and screen_view
  // pass the public check.
  expectCases({
      {"40 letters", publicName(Value(repeated("a", 40))), true, 0, 0, 0},
      {"41 letters", publicName(Value(repeated("a", 41))), false, 2, 13000, 0},
      {"40 accented letters", publicName(Value(accents40)), true, 0, 0, 0},
      {"41 accented letters", publicName(Value(accents40 + "é")), false, 2, 13000, 0},
      {"another script", publicName(Value("событие_1")), true, 0, 0, 0},
      {"ideographs", publicName(Value("購入")), true, 0, 0, 0},
      {"leading underscore", publicName(Value("_vs")), false, 3, 13003, 0},
      {"leading underscore, internal", internalName(Value("_vs")), true, 0, 0, 0},
      {"leading digit", publicName(Value("1st_event")), false, 3, 13003, 0},
      {"leading digit, internal", internalName(Value("1st_event")), true, 0, 0, 0},
      {"hyphen", publicName(Value("my-event")), false, 3, 13002, 0},
      {"hyphen, internal", internalName(Value("my-event")), false, 3, 13002, 0},
      {"blank", publicName(Value("my event")), false, 3, 13002, 0},
      {"combining mark", internalName(Value("cafe\u0301")), false, 3, 13002, 0},
      {"emoji", internalName(Value("party_🎉")), false, 3, 13002, 0},
      {"empty", publicName(Value("")), false, 1, 13001, 0},
      {"nil", publicName(std::nullopt), false, 1, 13001, 0},
      {"number", publicName(Value(5)), false, 5, 13000, 0},
      {"reserved name", publicName(Value("first_open")), false, 4, 13006, 0},
      {"reserved name, internal", internalName(Value("first_open")), true, 0, 0, 0},
      {"allowed reserved name", publicName(Value("ad_impression")), true, 0, 0, 0},
      {"screen_view", publicName(Value("screen_view")), true, 0, 0, 0},
      {"prefix rerora_", publicName(Value("rerora_event")), false, 4, 13007, 0},
      {"prefix da_", publicName(Value("da_event")), false, 4, 13007, 0},
      {"prefix ziruzada_", publicName(Value("ziruzada_event")), false, 4, 13007, 0},
      {"da without underscore", publicName(Value("daily_event")), true, 0, 0, 0},
      {"41 letters, internal", internalName(Value(repeated("a", 41))), false, 2, 13000, 0},
  });
}

// Parameter names share the 40-scalar and leading-character rules but log 13008 for a reserved
// prefix. Values must be APMValue instances: a plain string fails with 5 and 13005, nil with 1 and
// 13004. Public strings may be empty and reach 100 scalars, internal ones 256. Value failures log
// at level 3, name failures at level 0.
TEST_F(APMDataTypeValidatorTest, ParameterNamesAndValues) {
  const auto publicName = [](std::optional<Value> name) -> Check {
    return [name](std::int64_t* f) { return V::isValidPublicEventParameterName(name, f); };
  };
  const auto internalName = [](std::optional<Value> name) -> Check {
    return [name](std::int64_t* f) { return V::isValidInternalEventParameterName(name, f); };
  };
  const auto publicValue = [](std::optional<Value> value) -> Check {
    return [value](std::int64_t* f) { return V::isValidPublicEventParameterValue(value, f); };
  };
  const auto internalValue = [](std::optional<Value> value) -> Check {
    return [value](std::int64_t* f) { return V::isValidInternalEventParameterValue(value, f); };
  };
  expectCases({
      {"40 letters", publicName(Value(repeated("p", 40))), true, 0, 0, 0},
      {"41 letters", publicName(Value(repeated("p", 41))), false, 2, 13000, 0},
      {"reserved prefix", publicName(Value("da_param")), false, 4, 13008, 0},
      {"internal", publicName(Value("_et")), false, 3, 13003, 0},
      {"internal, as internal", internalName(Value("_et")), true, 0, 0, 0},
      {"empty value", publicValue(typed("")), true, 0, 0, 0},
      {"100 emoji", publicValue(typed(repeated("😀", 100))), true, 0, 0, 0},
      {"101 characters", publicValue(typed(repeated("x", 101))), false, 2, 13000, 3},
      {"number", publicValue(typed(7)), true, 0, 0, 0},
      {"double", publicValue(typedDouble(1.5)), true, 0, 0, 0},
      {"plain string", publicValue(Value("abc")), false, 5, 13005, 3},
      {"nil value", publicValue(std::nullopt), false, 1, 13004, 3},
      {"256 internal", internalValue(typed(repeated("x", 256))), true, 0, 0, 0},
      {"257 internal", internalValue(typed(repeated("x", 257))), false, 2, 13000, 3},
  });
}

// Overriding the setting after SetUp shows the limit is looked up on each call. With 300, the
// public check passes at 300 and fails at 301, and internal and screen values also accept 300.
TEST_F(APMDataTypeValidatorTest, ParameterValueLimitIsReadFromTheSettingsAtEveryCheck) {
  auto config = std::make_shared<APMRemoteConfig>();
  config->cacheValue(Value(300), "measurement.upload.max_event_parameter_value_length");
  APMMeasurementSetRemoteConfig(config);
  EXPECT_TRUE(V::isValidPublicEventParameterValue(typed(repeated("x", 300))));
  EXPECT_FALSE(V::isValidPublicEventParameterValue(typed(repeated("x", 301))));
  EXPECT_TRUE(V::isValidInternalEventParameterValue(typed(repeated("x", 300))));
  EXPECT_TRUE(V::isValidScreenParameterValue(Value(repeated("x", 300))));
}

// User property names allow 24 scalars and reject reserved names with 13009 and reserved prefixes
// with 13010. Public values allow 36 scalars whether accented or emoji, and an empty value fails
// with 1 without logging. Internal values fail at 100 for an ordinary name, but _id, _gbraid and
// _psmvalue reach 256.
TEST_F(APMDataTypeValidatorTest, UserProperties) {
  const auto publicName = [](std::optional<Value> name) -> Check {
    return [name](std::int64_t* f) { return V::isValidPublicUserAttributeName(name, f); };
  };
  const auto internalName = [](std::optional<Value> name) -> Check {
    return [name](std::int64_t* f) { return V::isValidInternalUserAttributeName(name, f); };
  };
  const auto publicValue = [](std::optional<Value> value) -> Check {
    return [value](std::int64_t* f) { return V::isValidPublicUserAttributeValue(value, f); };
  };
  const auto internalValue = [](std::optional<Value> value, std::string name) -> Check {
    return [value, name](std::int64_t* f) {
      return V::isValidInternalUserAttributeValue(value, Value(name), f);
    };
  };
  const Value hundred = typed(repeated("v", 100));
  expectCases({
      {"24 letters", publicName(Value(repeated("u", 24))), true, 0, 0, 0},
      {"25 letters", publicName(Value(repeated("u", 25))), false, 2, 13000, 0},
      {"25 letters, internal", internalName(Value(repeated("u", 25))), false, 2, 13000, 0},
      {"reserved name", publicName(Value("user_id")), false, 4, 13009, 0},
      {"reserved name first_open_time", publicName(Value("first_open_time")), false, 4, 13009,
       0},
      {"reserved prefix", publicName(Value("ziruzada_x")), false, 4, 13010, 0},
      {"internal name", internalName(Value("_id")), true, 0, 0, 0},
      {"empty value", publicValue(typed("")), false, 1, 0, 0},
      {"36 accented", publicValue(typed(repeated("ü", 36))), true, 0, 0, 0},
      {"37 accented", publicValue(typed(repeated("ü", 37))), false, 2, 13000, 3},
      {"36 emoji", publicValue(typed(repeated("🎉", 36))), true, 0, 0, 0},
      {"37 emoji", publicValue(typed(repeated("🎉", 37))), false, 2, 13000, 3},
      {"number", publicValue(typed(3)), true, 0, 0, 0},
      {"100 for an ordinary name", internalValue(hundred, "_ln"), false, 2, 13000, 3},
      {"100 for _id", internalValue(hundred, "_id"), true, 0, 0, 0},
      {"100 for _gbraid", internalValue(hundred, "_gbraid"), true, 0, 0, 0},
      {"100 for _psmvalue", internalValue(hundred, "_psmvalue"), true, 0, 0, 0},
      {"256 for _id", internalValue(typed(repeated("v", 256)), "_id"), true, 0, 0, 0},
      {"257 for _id", internalValue(typed(repeated("v", 257)), "_id"), false, 2, 13000, 3},
      {"257 for _psmvalue", internalValue(typed(repeated("v", 257)), "_psmvalue"), false, 2,
       13000, 3},
  });
}

// Internal origins allow 32 scalars. A forwarded origin must end in "+rtm", and only the part
// before the suffix is measured and character-checked, so 32 characters plus the suffix pass.
// Without the suffix, and for empty or nil, the check fails without logging; "+rtm" alone fails
// with 1 and logs 13001. Screen values take plain strings, not APMValue, up to 100. Conditional
// properties fail at 33, 25 and 37.
TEST_F(APMDataTypeValidatorTest, OriginsScreenValuesAndConditionalProperties) {
  const auto forwarded = [](std::optional<Value> origin) -> Check {
    return [origin](std::int64_t* f) { return V::isValidForwardedEventOrigin(origin, f); };
  };
  const auto internalOrigin = [](std::optional<Value> origin) -> Check {
    return [origin](std::int64_t* f) { return V::isValidInternalEventOrigin(origin, f); };
  };
  const auto screen = [](std::optional<Value> value) -> Check {
    return [value](std::int64_t* f) { return V::isValidScreenParameterValue(value, f); };
  };
  expectCases({
      {"origin", internalOrigin(Value("app")), true, 0, 0, 0},
      {"32 origin", internalOrigin(Value(repeated("o", 32))), true, 0, 0, 0},
      {"33 origin", internalOrigin(Value(repeated("o", 33))), false, 2, 13000, 0},
      {"forwarded", forwarded(Value("app+rtm")), true, 0, 0, 0},
      {"32 forwarded", forwarded(Value(repeated("o", 32) + "+rtm")), true, 0, 0, 0},
      {"33 forwarded", forwarded(Value(repeated("o", 33) + "+rtm")), false, 2, 13000, 0},
      {"suffix alone", forwarded(Value("+rtm")), false, 1, 13001, 0},
      {"not forwarded", forwarded(Value("app")), false, 6, 0, 0},
      {"empty forwarded", forwarded(Value("")), false, 1, 0, 0},
      {"nil forwarded", forwarded(std::nullopt), false, 1, 0, 0},
      {"bad forwarded", forwarded(Value("a-b+rtm")), false, 3, 13002, 0},
      {"screen value", screen(Value("Home")), true, 0, 0, 0},
      {"empty screen value", screen(Value("")), false, 1, 13001, 0},
      {"typed screen value", screen(typed("Home")), false, 5, 13000, 0},
      {"101 screen value", screen(Value(repeated("s", 101))), false, 2, 13000, 0},
      {"property origin 33",
       [](std::int64_t* f) {
         return V::isValidConditionalUserPropertyOrigin(Value(repeated("o", 33)), f);
       },
       false, 2, 13000, 0},
      {"property name 24",
       [](std::int64_t* f) {
         return V::isValidConditionalUserPropertyName(Value(repeated("n", 24)), f);
       },
       true, 0, 0, 0},
      {"property name 25",
       [](std::int64_t* f) {
         return V::isValidConditionalUserPropertyName(Value(repeated("n", 25)), f);
       },
       false, 2, 13000, 0},
      {"property value 36",
       [](std::int64_t* f) {
         return V::isValidConditionalUserPropertyValue(typed(repeated("v", 36)), f);
       },
       true, 0, 0, 0},
      {"property value 37",
       [](std::int64_t* f) {
         return V::isValidConditionalUserPropertyValue(typed(repeated("v", 37)), f);
       },
       false, 2, 13000, 0},
  });
  // Callers retry an origin without the suffix as an internal one; "+rtm" alone is not
  // retried, since it failed with 1.
  std::int64_t failure = 0;
  EXPECT_FALSE(V::isValidForwardedEventOrigin(Value("+rtm"), &failure));
  EXPECT_NE(failure, kAPMValidationFailureNotForwarded);
}

// Numeric values must be APMValue int64 or double, and a typed string fails with 8 and 13011.
// Currency codes must be typed and exactly three letters, any case, accents allowed; anything else
// fails with 9 and 13012. Array parameters pass only for ecommerce events, only under "items", up
// to 200 elements and not nested, and these four failures all log 13013. Elements must be
// dictionaries; anything else, nil included, fails with 14 and 13014.
TEST_F(APMDataTypeValidatorTest, NumbersCurrenciesAndArrays) {
  const auto numeric = [](std::optional<Value> value) -> Check {
    return [value](std::int64_t* f) { return V::isValidNumericValue(value, f); };
  };
  const auto currency = [](std::optional<Value> value) -> Check {
    return [value](std::int64_t* f) { return V::isValidCurrencyCode(value, f); };
  };
  const auto array = [](std::string event, std::string name, std::uint64_t count,
                        bool nested) -> Check {
    return [=](std::int64_t* f) {
      return V::isValidArrayParamForEvent(event, name, count, nested, f);
    };
  };
  const auto item = [](std::optional<Value> value) -> Check {
    return [value](std::int64_t* f) { return V::isValidArrayParamItem(value, f); };
  };
  expectCases({
      {"int64", numeric(typed(10)), true, 0, 0, 0},
      {"double", numeric(typedDouble(9.99)), true, 0, 0, 0},
      {"numeric string", numeric(typed("10")), false, 8, 13011, 3},
      {"plain number", numeric(Value(10)), false, 5, 13005, 3},
      {"nil number", numeric(std::nullopt), false, 1, 13004, 3},
      {"USD", currency(typed("USD")), true, 0, 0, 0},
      {"usd", currency(typed("usd")), true, 0, 0, 0},
      {"accented letters", currency(typed("ÉÜR")), true, 0, 0, 0},
      {"digit", currency(typed("US1")), false, 9, 13012, 3},
      {"four letters", currency(typed("USDX")), false, 9, 13012, 3},
      {"two letters", currency(typed("US")), false, 9, 13012, 3},
      {"number", currency(typed(840)), false, 9, 13012, 3},
      {"plain string", currency(Value("USD")), false, 5, 13005, 3},
      {"items on purchase", array("purchase", "items", 3, false), true, 0, 0, 0},
      {"200 items", array("view_item_list", "items", 200, false), true, 0, 0, 0},
      {"201 items", array("purchase", "items", 201, false), false, 12, 13013, 0},
      {"nested", array("purchase", "items", 1, true), false, 13, 13013, 0},
      {"not ecommerce", array("my_event", "items", 1, false), false, 10, 13013, 0},
      {"not items", array("purchase", "products", 1, false), false, 11, 13013, 0},
      {"dictionary element", item(Value(Dictionary{{"item_id", Value("a")}})), true, 0, 0, 0},
      {"string element", item(Value("a")), false, 14, 13014, 0},
      {"nil element", item(std::nullopt), false, 14, 13014, 0},
  });
}

// Each call logs one line, checked by exact text. The subject comes from the validation kind, and
// a kind the table lacks, such as 42, falls back to "Object". Calls without an out-parameter still
// log. Contexts carry the offending object, the array size or, for a value that is no APMValue,
// its type name.
TEST_F(APMDataTypeValidatorTest, MessagesNameTheSubjectAndCarryTheObject) {
  ScopedMonitor monitor;
  V::isValidPublicEventName(Value(repeated("a", 41)));
  V::isValidString(Value(""), 1, 10, kAPMValidationKindConditionalUserPropertyOrigin, nullptr);
  V::isValidString(Value("ab"), 3, 10, 42, nullptr);
  V::isValidCurrencyCode(typed("US"));
  V::isValidArrayParamForEvent("purchase", "products", 1, false);
  V::isValidArrayParamForEvent("purchase", "items", 250, false);
  APMValueObjectCheck(Value(3), kAPMValidationKindUserPropertyValue, nullptr);
  const auto lines = monitor->lines();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[0].message, "Event name is too long. The maximum supported length is 40");
  EXPECT_EQ(lines[0].contexts, (Array{Value(repeated("a", 41))}));
  EXPECT_EQ(lines[1].message, "Conditional user property origin is required and can't be empty");
  EXPECT_EQ(lines[2].message, "Object is too short. The minimum supported length is 3");
  EXPECT_EQ(lines[2].messageCode, 13000);
  EXPECT_EQ(lines[3].message,
            "Event parameter value must contain a 3-letter ISO_4217 currency code. value");
  EXPECT_EQ(lines[4].message,
            "Event parameter name is an invalid ecommerce items. The name of array parameters "
            "for ecommerce should be \"items\". Invalid parameter name");
  EXPECT_EQ(lines[4].contexts, (Array{Value("products")}));
  EXPECT_EQ(lines[5].message,
            "Array parameter has too many items. The maximum number of supported items is 200. "
            "Invalid array size");
  EXPECT_EQ(lines[5].contexts, (Array{Value(250)}));
  EXPECT_EQ(lines[6].message, "User property value must be a APMValue instance. value");
  EXPECT_EQ(lines[6].contexts, (Array{Value("NSNumber")}));

  // The suffix is appended to the subject, and kind 10 also falls back to "Object".
  EXPECT_EQ(APMValidationMessage(kAPMValidationKindEventOrigin, ""), "Event origin");
  EXPECT_EQ(APMValidationMessage(10, " x"), "Object x");
  // Prefix matching is case-sensitive, so "Rerora_x" is not reserved.
  EXPECT_TRUE(V::hasReservedPrefixes("rerora_"));
  EXPECT_FALSE(V::hasReservedPrefixes("Rerora_x"));
}

// The table holds 25 names keyed by error code and has no entries for 24 to 27 or 29.
TEST(APMErrorCodeNames, NamesEveryCodeButTheMissingOnes) {
  const auto& names = APMErrorCodeNames();
  EXPECT_EQ(names.size(), 25u);
  EXPECT_EQ(names.at(0), "NoError");
  EXPECT_EQ(names.at(5), "ParameterLimitReached");
  EXPECT_EQ(names.at(19), "CurrencyCodeIsMissingOrInvalid");
  EXPECT_EQ(names.at(28), "ItemScopedCustomParameterLimitReached");
  for (std::int64_t missing : {24, 25, 26, 27, 29}) EXPECT_FALSE(names.contains(missing));
}

// APMAddErrorValueParameters writes "_ev" from the subject, trimmed to limit scalars with "..."
// appended when longer, "(nil)" for nil and the type name for a non-string. "_el" is written only
// when a length source is given: a string's scalar count, an APMValue string's length, an array's
// count, or 0 for a number. "_err" is never written here.
TEST(APMErrorRecording, SubjectIsTrimmedToTheLimitInScalars) {
  struct Case {
    std::string label;
    std::optional<Value> subject;
    std::int64_t limit;
    std::optional<Value> lengthSource;
    std::string ev;
    std::int64_t el;  // -1: absent
  };
  const std::string accents41 = repeated("é", 41);
  const Case cases[] = {
      {"short", Value("name"), 40, std::nullopt, "name", -1},
      {"40 of 40", Value(repeated("n", 40)), 40, std::nullopt, repeated("n", 40), -1},
      {"41 of 40", Value(repeated("n", 41)), 40, Value(repeated("n", 41)),
       repeated("n", 40) + "...", 41},
      {"accents", Value(accents41), 40, Value(accents41), repeated("é", 40) + "...", 41},
      {"emoji", Value(repeated("👍", 5)), 3, Value(repeated("👍", 5)), "👍👍👍...", 5},
      {"nil", std::nullopt, 40, std::nullopt, "(nil)", -1},
      {"number", Value(12), 40, Value(12), "NSNumber", 0},
      {"array length", Value("items"), 40, Value(Array{Value(1), Value(2)}), "items", 2},
      {"typed length", Value("p"), 40, typed(repeated("x", 120)), "p", 120},
  };
  for (const Case& c : cases) {
    Dictionary parameters;
    APMAddErrorValueParameters(parameters, c.subject, c.limit, c.lengthSource);
    EXPECT_EQ(stringAt(parameters, "_ev"), c.ev) << c.label;
    EXPECT_EQ(int64At(parameters, "_el"), c.el) << c.label;
    EXPECT_FALSE(parameters.contains("_err")) << c.label;
  }
  // 40 characters and "...": 43 in all.
  Dictionary parameters;
  APMAddErrorValueParameters(parameters, Value(repeated("n", 41)), 40, std::nullopt);
  // size() counts bytes, and with ASCII that equals the 43 scalars.
  EXPECT_EQ(stringAt(parameters, "_ev").size(), 43u);
}

// Whichever of "_err" or "_ev" lands first blocks later writes. The first record sets code 4,
// "first" and its length 3. Every later call, including the bare code, the value parameters and
// the array error, leaves those three entries as they are.
TEST(APMErrorRecording, TheFirstErrorWins) {
  Dictionary parameters;
  APMRecordParameterError(parameters, kAPMErrorCodeInvalidParameterValue, Value("first"), 40,
                          Value("abc"));
  APMRecordParameterError(parameters, kAPMErrorCodeInvalidParameterName, Value("second"), 40,
                          Value("abcdef"));
  APMSetErrorCodeIfAbsent(parameters, kAPMErrorCodeParameterLimitReached);
  APMAddErrorValueParameters(parameters, Value("third"), 40, Value("x"));
  APMRecordArrayParameterError(parameters, kAPMValidationFailureArrayNested, "items", "purchase");
  EXPECT_EQ(int64At(parameters, "_err"), 4);
  EXPECT_EQ(stringAt(parameters, "_ev"), "first");
  EXPECT_EQ(int64At(parameters, "_el"), 3);
  EXPECT_EQ(parameters.size(), 3u);

  // An error code alone blocks a later parameter error.
  Dictionary codeOnly;
  APMSetErrorCodeIfAbsent(codeOnly, kAPMErrorCodeParameterLimitReached);
  // "_err" is already 5, so this call keeps it, and the parameter error after it adds no "_ev"
  // either.
  APMSetErrorCodeIfAbsent(codeOnly, kAPMErrorCodeInvalidParameterName);
  APMRecordParameterError(codeOnly, kAPMErrorCodeInvalidParameterName, Value("x"), 40,
                          std::nullopt);
  EXPECT_EQ(codeOnly.size(), 1u);
  EXPECT_EQ(int64At(codeOnly, "_err"), 5);

  // So does an "_ev" already there.
  Dictionary valueOnly{{"_ev", typed("earlier")}};
  APMRecordParameterError(valueOnly, kAPMErrorCodeInvalidParameterName, Value("x"), 40,
                          std::nullopt);
  EXPECT_FALSE(valueOnly.contains("_err"));
}

// The four array failures map to error codes 21, 20, 17 and 22. Only the not-ecommerce case
// records the event name; the others record the parameter name. Element and non-array failures
// record nothing, and no case writes "_el".
TEST(APMErrorRecording, ArrayFailuresMapToTheirErrors) {
  struct Case {
    std::int64_t failure;
    std::int64_t error;  // -1: nothing recorded
    std::string subject;
  };
  const Case cases[] = {
      {kAPMValidationFailureArrayNotEcommerce, 21, "my_event"},
      {kAPMValidationFailureArrayNotItems, 20, "products"},
      {kAPMValidationFailureArrayTooLarge, 17, "products"},
      {kAPMValidationFailureArrayNested, 22, "products"},
      {kAPMValidationFailureArrayItemNotDictionary, -1, ""},
      {kAPMValidationFailureTooLong, -1, ""},
      {kAPMValidationFailureNone, -1, ""},
  };
  for (const Case& c : cases) {
    Dictionary parameters;
    APMRecordArrayParameterError(parameters, c.failure, "products", "my_event");
    if (c.error < 0) {
      EXPECT_TRUE(parameters.empty()) << c.failure;
      continue;
    }
    EXPECT_EQ(int64At(parameters, "_err"), c.error) << c.failure;
    EXPECT_EQ(stringAt(parameters, "_ev"), c.subject) << c.failure;
    EXPECT_FALSE(parameters.contains("_el")) << c.failure;
  }
  // No limit is passed, yet the name is trimmed like any subject: 45 characters become 40 plus
  // "...".
  Dictionary longName;
  APMRecordArrayParameterError(longName, kAPMValidationFailureArrayNotItems, repeated("p", 45),
                               "purchase");
  EXPECT_EQ(stringAt(longName, "_ev"), repeated("p", 40) + "...");
}

// Captures every internal event in arrival order so tests can inspect its origin, name and
// parameters.
class RecordingFront : public APMInternalEventLogging {
 public:
  struct Event {
    std::string origin;
    std::string name;
    Dictionary parameters;
  };
  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const Dictionary& parameters) override {
    events.push_back({origin, name, parameters});
  }
  std::vector<Event> events;
};

class APMErrorEventTest : public ::testing::Test {
 protected:
  // Installed per test and removed afterwards so no event reaches a logger belonging to another
  // test.
  void SetUp() override { APMSetInternalEventLogging(front_); }
  void TearDown() override { APMSetInternalEventLogging(nullptr); }
  std::shared_ptr<RecordingFront> front_ = std::make_shared<RecordingFront>();
};

// Code 0 is NoError in the name table, and neither logging call sends an event for it.
TEST_F(APMErrorEventTest, CodeZeroLogsNothing) {
  APMLogErrorEvent(0);
  APMLogErrorEventWithValue(0, Value("name"), 40, Value("name"));
  EXPECT_TRUE(front_->events.empty());
}

// A bare error event goes out under origin "auto" and name "_err" carrying only the code, which is
// 16 for the public event limit.
TEST_F(APMErrorEventTest, ErrorEventCarriesThePlainCode) {
  APMLogErrorEvent(kAPMErrorCodePublicEventLimitReached);
  ASSERT_EQ(front_->events.size(), 1u);
  EXPECT_EQ(front_->events[0].origin, "auto");
  EXPECT_EQ(front_->events[0].name, "_err");
  EXPECT_EQ(front_->events[0].parameters, (Dictionary{{"_err", Value(16)}}));
}

// "_ev" is always the 41-character name trimmed to 40 plus "...". "_el" comes from the value. For
// codes 4 and 7 it is reported whenever the value has a length: 5 for "short", 1 for a one-element
// array. For code 2 it appears only when the string exceeds the limit, and it is absent for nil
// and for a number under code 13.
TEST_F(APMErrorEventTest, LengthIsReportedForCodesFourAndSevenOrAnOverlongString) {
  struct Case {
    std::string label;
    std::int64_t code;
    std::optional<Value> value;
    std::int64_t el;  // -1: absent
  };
  const Case cases[] = {
      {"short name, code 2", 2, Value("bad-name"), -1},
      {"long name, code 2", 2, Value(repeated("n", 41)), 41},
      {"short value, code 7", 7, Value("short"), 5},
      {"short value, code 4", 4, Value("abc"), 3},
      {"array, code 4", 4, Value(Array{Value(1)}), 1},
      {"nil value, code 7", 7, std::nullopt, -1},
      {"long number, code 13", 13, Value(123456), -1},
  };
  for (const Case& c : cases) {
    // Cleared per row so the single-event check covers this row alone.
    front_->events.clear();
    APMLogErrorEventWithValue(c.code, Value(repeated("n", 41)), 40, c.value);
    ASSERT_EQ(front_->events.size(), 1u) << c.label;
    const Dictionary& parameters = front_->events[0].parameters;
    EXPECT_EQ(int64At(parameters, "_err"), c.code) << c.label;
    EXPECT_EQ(stringAt(parameters, "_ev"), repeated("n", 40) + "...") << c.label;
    EXPECT_EQ(int64At(parameters, "_el"), c.el) << c.label;
  }
}

}  // namespace
