// The event model: construction rules, flags, default and screen parameters, the script
// engine's view, the wire form both ways, and the event predicates.

#include "analytics/data/model/APMEvent.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "analytics/data/tests/typed_values.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Array;
using platform::Dictionary;
using platform::Value;
using analytics_test::typed;

using namespace APMPBEventFields;

// Installs a fresh default APMRemoteConfig before each test and clears it afterwards, so no config
// set here outlives the test.
class APMEventTest : public ::testing::Test {
 protected:
  void SetUp() override { APMMeasurementSetRemoteConfig(std::make_shared<APMRemoteConfig>()); }
  void TearDown() override { APMMeasurementSetRemoteConfig(nullptr); }
};

// Reads "_err" as an integer, or gives nullopt when the event has no such parameter.
std::optional<std::int64_t> errorCode(const APMEvent& event) {
  const APMValuePtr value = typed(event, "_err");
  if (value == nullptr) return std::nullopt;
  return value->int64Value();
}

// Builds a non-public event with origin "app"; the defaults give name "e", time 10 and previous
// time 0.
std::shared_ptr<APMEvent> event(const Dictionary& parameters = {}, const std::string& name = "e",
                                double timestamp = 10, double previousTimestamp = 0) {
  return APMEvent::initWithOrigin("app", false, name, timestamp, previousTimestamp, parameters);
}

// Reads the repeated message field at index and casts each element to APMPBEventParam; a missing
// field gives an empty vector. std::get throws if an element holds something other than a
// NanoMessagePtr.
std::vector<std::shared_ptr<APMPBEventParam>> paramsOf(const NANOMessageBase* message,
                                                       std::int32_t index) {
  std::vector<std::shared_ptr<APMPBEventParam>> params;
  const auto array = nano_get_array(message, index, &APMPBEventParam::messageClass());
  if (!array) return params;
  for (const auto& element : *array)
    params.push_back(std::static_pointer_cast<APMPBEventParam>(std::get<NanoMessagePtr>(element)));
  return params;
}

// As the table shows, "app+rtm" is accepted but "+rtm" alone is not, and 32 characters pass where
// 33 fail; empty, null and spaced origins refuse construction.
TEST_F(APMEventTest, OriginsMustBeInternalNamesOptionallyForwarded) {
  struct Case {
    std::optional<std::string> origin;
    bool constructs;
  };
  const Case cases[] = {
      {"app", true},
      {"auto", true},
      {"app+rtm", true},
      {"+rtm", false},
      {"", false},
      {std::nullopt, false},
      {"bad origin", false},
      {std::string(32, 'o'), true},
      {std::string(33, 'o'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("nil"));
    const auto made = APMEvent::initWithOrigin(c.origin, false, "e", 1, 0, {});
    ASSERT_EQ(made != nullptr, c.constructs);
    if (made) {
      // A successful origin is also written into the parameters as "_o".
      EXPECT_EQ(typed(*made, "_o")->stringValue(), c.origin);
    }
  }
}

// A public event is refused for "first_open", for the "rerora_" prefix and for "_vs", which the
// same call accepts when the event is not public; empty and hyphenated names fail either way.
TEST_F(APMEventTest, PublicEventsMayNotUseReservedNames) {
  struct Case {
    const char* name;
    bool isPublic;
    bool constructs;
  };
  const Case cases[] = {
      {"screen_view", true, true},
      {"first_open", true, false},
      {"ad_impression", true, true},
      {"rerora_thing", true, false},
      {"_vs", true, false},
      {"_vs", false, true},
      {"", false, false},
      {"bad-name", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(APMEvent::initWithOrigin("app", c.isPublic, c.name, 1, 0, {}) != nullptr,
              c.constructs);
  }
}

TEST_F(APMEventTest, ConstructionKeepsItsInputsAndRepairsTheParameters) {
  ScopedMonitor monitor;
  // The caller's "_o" of "other" is replaced by the real origin "app", and this repair logs one
  // level-5 line with code 16002.
  const auto made = event({{"_o", Value("other")}, {"n", Value(3)}}, "e", 10, 20);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->origin(), "app");
  EXPECT_EQ(made->name(), "e");
  EXPECT_EQ(made->timestamp(), 10);
  EXPECT_EQ(made->previousTimestamp(), 20);
  EXPECT_EQ(typed(*made, "_o")->stringValue(), "app");
  EXPECT_EQ(typed(*made, "n")->int64Value(), 3);
  ASSERT_EQ(codesOf(monitor), std::vector<std::int64_t>{16002});
  EXPECT_EQ(monitor->lines()[0].level, 5);

  // A conversion whose value is not numeric loses the value and the conversion flag.
  const auto conversion =
      event({{"_c", Value(1)}, {"value", Value("abc")}, {"currency", Value("USD")}}, "purchase");
  ASSERT_NE(conversion, nullptr);
  EXPECT_FALSE(conversion->isConversion());
  EXPECT_FALSE(conversion->parameters().contains("value"));
  EXPECT_EQ(errorCode(*conversion), 18);

  // Ad impressions are checked without being conversions.
  const auto impression = event({{"value", Value(2)}}, "_ai");
  ASSERT_NE(impression, nullptr);
  EXPECT_FALSE(impression->parameters().contains("value"));
  EXPECT_EQ(errorCode(*impression), 19);
}

// An event made through ZOZAZazez reports that class name, while copy() gives a plain APMEvent
// with the same parameters and previous time.
TEST_F(APMEventTest, CopiesAreBaseEventsWithTheGivenChanges) {
  const auto connector = ZOZAZazez::initWithOrigin("app", false, "e", 10, 5, {{"n", Value(1)}});
  ASSERT_NE(connector, nullptr);
  EXPECT_STREQ(connector->className(), "ZOZAZazez");

  const auto copy = connector->copy();
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy->className(), "APMEvent");
  EXPECT_EQ(copy->parameters(), connector->parameters());
  EXPECT_EQ(copy->previousTimestamp(), 5);

  EXPECT_EQ(connector->copyWithPreviousTimestamp(7)->previousTimestamp(), 7);
  // copyWithParameters replaces the whole parameter set, so "n" is gone, but "_o" is written again
  // from the origin.
  const auto replaced = connector->copyWithParameters({{"m", Value("x")}});
  ASSERT_NE(replaced, nullptr);
  EXPECT_FALSE(replaced->parameters().contains("n"));
  EXPECT_EQ(typed(*replaced, "m")->stringValue(), "x");
  EXPECT_EQ(typed(*replaced, "_o")->stringValue(), "app");
}

TEST_F(APMEventTest, TheConversionFlagNeedsAValidValueAndLeavesAnErrorWhenTakenAway) {
  // Clearing the flag on an event that was never a conversion leaves the parameters exactly as
  // they were.
  auto plain = event();
  const Dictionary before = plain->parameters();
  plain->setConversion(false);
  EXPECT_EQ(plain->parameters(), before);

  // An "_err" of 4 that is already there survives the flag's removal unchanged.
  auto withError = event({{"_c", Value(1)}, {"_err", Value(4)}});
  ASSERT_TRUE(withError->isConversion());
  withError->setConversion(false);
  EXPECT_FALSE(withError->isConversion());
  EXPECT_EQ(errorCode(*withError), 4);

  // With no earlier error, clearing the flag records 10; setting it again removes that error along
  // with the flag's absence.
  auto limited = event({{"_c", Value(1)}});
  limited->setConversion(false);
  EXPECT_EQ(errorCode(*limited), 10);
  limited->setConversion(true);
  EXPECT_TRUE(limited->isConversion());
  EXPECT_EQ(errorCode(*limited), std::nullopt);

  // Setting the flag runs the same value check as construction: the value 3 is dropped, 19
  // recorded, and the flag stays off.
  auto invalid = event({{"value", Value(3)}});
  invalid->setConversion(true);
  EXPECT_FALSE(invalid->isConversion());
  EXPECT_FALSE(invalid->parameters().contains("value"));
  EXPECT_EQ(errorCode(*invalid), 19);
}

// Clearing a flag removes its parameter rather than storing false.
TEST_F(APMEventTest, RealtimeAndDebugFlags) {
  auto made = event();
  EXPECT_FALSE(made->isRealtime());
  EXPECT_FALSE(made->isDebug());
  made->setRealtime(true);
  made->setDebug(true);
  EXPECT_TRUE(made->isRealtime());
  EXPECT_TRUE(made->isDebug());
  made->setRealtime(false);
  made->setDebug(false);
  EXPECT_FALSE(made->parameters().contains("_r"));
  EXPECT_FALSE(made->parameters().contains("_dbg"));

  ScopedMonitor monitor;
  // A text "_r" does not make the event realtime and logs 16006; an integer 2 does not make it
  // realtime either.
  EXPECT_FALSE(event({{"_r", Value("yes")}})->isRealtime());
  EXPECT_EQ(codesOf(monitor), std::vector<std::int64_t>{16006});
  EXPECT_FALSE(event({{"_r", Value(2)}})->isRealtime());
}

// Defaults are merged under the event's own values: "shared" stays "own", the new "extra" is
// added, and the non-public "_internal" is dropped.
TEST_F(APMEventTest, DefaultParametersAreCleanedAndTheEventsOwnWin) {
  auto made = event({{"shared", Value("own")}});
  made->applyParameters({{"shared", Value("default")},
                         {"extra", Value(5)},
                         {"_internal", Value(1)}});  // not a public name
  EXPECT_EQ(typed(*made, "shared")->stringValue(), "own");
  EXPECT_EQ(typed(*made, "extra")->int64Value(), 5);
  EXPECT_FALSE(made->parameters().contains("_internal"));
  EXPECT_EQ(typed(*made, "_o")->stringValue(), "app");

  auto unchanged = event();
  const Dictionary before = unchanged->parameters();
  unchanged->applyParameters({{"bad-name", Value(1)}});  // cleans to its error record only
  EXPECT_FALSE(unchanged->parameters().contains("bad-name"));
  // An empty set of defaults leaves "_o" in place.
  unchanged->applyParameters({});
  EXPECT_TRUE(unchanged->parameters().contains("_o"));
}

TEST_F(APMEventTest, ScreenParametersAreAddedOnlyWhenValidAndNotThereYet) {
  auto made = event();
  // A valid id with class and name is added as given and the call reports true.
  EXPECT_TRUE(made->addScreenParameters(
      {{"_si", Value(7)}, {"_sc", Value("Controller")}, {"_sn", Value("Home")}}));
  EXPECT_EQ(typed(*made, "_si")->int64Value(), 7);
  EXPECT_EQ(typed(*made, "_sc")->stringValue(), "Controller");
  EXPECT_EQ(typed(*made, "_sn")->stringValue(), "Home");
  // Once "_si" is present a second call is refused and the first id of 7 stays.
  EXPECT_FALSE(made->addScreenParameters({{"_si", Value(8)}}));
  EXPECT_EQ(typed(*made, "_si")->int64Value(), 7);

  struct Case {
    const char* label;
    Dictionary screen;
    std::optional<std::int64_t> code;
  };
  // Every case is refused with the parameters left as they were; the 101-character class and the
  // empty name must also log 16003 and 16004.
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"no id", {{"_sc", Value("C")}}, std::nullopt},
      {"id as a string", {{"_si", Value("7")}}, std::nullopt},
      {"class not a string", {{"_si", Value(7)}, {"_sc", Value(1)}}, std::nullopt},
      {"class too long", {{"_si", Value(7)}, {"_sc", Value(std::string(101, 'c'))}}, 16003},
      {"name empty", {{"_si", Value(7)}, {"_sn", Value("")}}, 16004},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedMonitor monitor;
    auto target = event();
    const Dictionary before = target->parameters();
    EXPECT_FALSE(target->addScreenParameters(c.screen));
    EXPECT_EQ(target->parameters(), before);
    const auto codes = codesOf(monitor);
    if (c.code) {
      EXPECT_NE(std::find(codes.begin(), codes.end(), *c.code), codes.end());
    }
  }

  // Typed values are accepted as well.
  auto typedScreen = event();
  // Values already wrapped in APMValue are taken as well as plain ones.
  EXPECT_TRUE(
      typedScreen->addScreenParameters({{"_si", Value(APMValue::initWithInt64(3))},
                                        {"_sc", Value(APMValue::initWithString(Value("C")))}}));
  EXPECT_EQ(typed(*typedScreen, "_sc")->stringValue(), "C");
}

TEST_F(APMEventTest, TheScriptEngineSeesPublicNamesAndPlainValues) {
  // editEvent maps the internal "_vs" to "screen_view", keeps the time, and hands out plain values
  // that keep their Int and Double types.
  const Array items{Value(Dictionary{{"item_id", Value("a")}, {"price", Value(2.5)}})};
  const auto made = APMEvent::initWithOrigin(
      "app", false, "_vs", 12.5, 0,
      {{"s", Value("x")}, {"i", Value(3)}, {"d", Value(1.5)}, {"_o", Value("app")}});
  ASSERT_NE(made, nullptr);
  const APMPEvent edit = made->editEvent();
  EXPECT_EQ(edit.name(), "screen_view");
  EXPECT_EQ(edit.timestamp(), 12.5);
  EXPECT_EQ(edit.parameterForName("s"), Value("x"));
  EXPECT_EQ(edit.parameterForName("i")->type(), Value::Type::Int);
  EXPECT_EQ(edit.parameterForName("d")->type(), Value::Type::Double);
  EXPECT_FALSE(edit.parameterForName("s")->isObject());

  // Items become plain dictionaries, without arrays inside them.
  auto purchase = event({{"items", Value(items)}}, "purchase");
  // A purchase's items reach the script engine as an array of plain dictionaries, with the price
  // still a Double.
  ASSERT_NE(purchase, nullptr);
  const APMPEvent purchaseEdit = purchase->editEvent();
  EXPECT_EQ(purchaseEdit.name(), "purchase");
  const auto plainItems = purchaseEdit.parameterForName("items");
  ASSERT_TRUE(plainItems && plainItems->isArray());
  EXPECT_EQ((*plainItems)[0]["item_id"], Value("a"));
  EXPECT_EQ((*plainItems)[0]["price"].type(), Value::Type::Double);

  // Back: the public name maps to the internal one, "_o" gives the origin, no previous time.
  APMPEvent changed("screen_view", 20, {{"_o", Value("auto")}, {"n", Value(4)}});
  // eventFromEditEvent maps "screen_view" back to "_vs", takes the origin from "_o" and sets no
  // previous time.
  const auto back = APMEvent::eventFromEditEvent(changed);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name(), "_vs");
  EXPECT_EQ(back->origin(), "auto");
  EXPECT_EQ(back->timestamp(), 20);
  EXPECT_EQ(back->previousTimestamp(), 0);
  EXPECT_EQ(typed(*back, "n")->int64Value(), 4);

  // A non-string "_o" gives the origin "app".
  const auto fromApp = APMEvent::eventFromEditEvent(APMPEvent("custom", 1, {{"_o", Value(1)}}));
  ASSERT_NE(fromApp, nullptr);
  EXPECT_EQ(fromApp->name(), "custom");
  EXPECT_EQ(fromApp->origin(), "app");
  // The purchase edit event converts back with its one item, so items survive this round trip.
  const auto roundTrip = APMEvent::eventFromEditEvent(purchaseEdit);
  ASSERT_NE(roundTrip, nullptr);
  EXPECT_EQ(APMArrayParameterItemCount(roundTrip.get()), 1);
}

// Seconds become milliseconds cut toward zero: 0.0015 gives 1, -0.0015 gives -1, 1.2345 gives
// 1234, and 1e300 is clamped to the int64 maximum.
TEST_F(APMEventTest, TimesGoToTheWireAsTruncatedMilliseconds) {
  struct Case {
    double timestamp;
    double previousTimestamp;
    std::int64_t millis;
    std::optional<std::int64_t> previousMillis;
  };
  // A previous time whose milliseconds come to 0, such as 0 or 1e-17, is left off the wire, while
  // 0.0015 is written as 1.
  const Case cases[] = {
      {0.0015, 0, 1, std::nullopt},
      {-0.0015, 0, -1, std::nullopt},
      {1.2345, 0.0015, 1234, 1},
      {10, 1e-17, 10000, std::nullopt},
      {1e300, 0, std::numeric_limits<std::int64_t>::max(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    const auto proto = event({}, "e", c.timestamp, c.previousTimestamp)->protoEvent();
    ASSERT_NE(proto, nullptr);
    EXPECT_EQ(nano_get_int64(proto.get(), kEventTimestampMillis), c.millis);
    EXPECT_EQ(nano_has_field(proto.get(), kEventPreviousTimestampMillis),
              c.previousMillis.has_value());
    if (c.previousMillis) {
      EXPECT_EQ(nano_get_int64(proto.get(), kEventPreviousTimestampMillis), *c.previousMillis);
    }
  }
}

TEST_F(APMEventTest, TheWireFormHoldsOneParameterPerValueAndItemsTwoLevelsDown) {
  const Array items{Value(Dictionary{{"item_id", Value("a")}, {"quantity", Value(2)}}),
                    Value(Dictionary{{"item_id", Value("b")}, {"price", Value(1.5)}})};
  const auto made = event({{"items", Value(items)}, {"d", Value(0.5)}}, "purchase", 3, 0);
  ASSERT_NE(made, nullptr);
  const auto proto = made->protoEvent();
  EXPECT_EQ(nano_get_string(proto.get(), kEventName), "purchase");

  // Round-trips through bytes, then is read from them.
  const auto bytes = proto->protoBuffer();
  ASSERT_TRUE(bytes);
  const auto decoded = APMPBEvent::initWithBuffer(&*bytes);
  ASSERT_NE(decoded, nullptr);
  // The top-level parameters keep insertion order, "items" then "d", with "_o" added last.
  const auto params = paramsOf(decoded.get(), kEventParams);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(nano_get_string(params[0].get(), kParamName), "items");
  EXPECT_EQ(nano_get_string(params[1].get(), kParamName), "d");
  EXPECT_EQ(nano_get_double(params[1].get(), kParamDoubleValue), 0.5);
  EXPECT_EQ(nano_get_string(params[2].get(), kParamName), "_o");
  EXPECT_EQ(nano_get_string(params[2].get(), kParamStringValue), "app");

  // The "items" parameter holds one unnamed parameter per element, and each element holds one
  // named parameter per field.
  const auto elements = paramsOf(params[0].get(), kParamParamValue);
  ASSERT_EQ(elements.size(), 2u);
  EXPECT_FALSE(nano_has_field(elements[0].get(), kParamName));
  const auto first = paramsOf(elements[0].get(), kParamParamValue);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(nano_get_string(first[0].get(), kParamName), "item_id");
  EXPECT_EQ(nano_get_string(first[0].get(), kParamStringValue), "a");
  // The quantity 2 is written in the integer field.
  EXPECT_EQ(nano_get_int64(first[1].get(), kParamIntValue), 2);

  // Nested parameters are not read back: the items are lost.
  const auto back = APMEvent::initWithEventProto(*decoded);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->name(), "purchase");
  EXPECT_EQ(back->origin(), "app");
  EXPECT_EQ(back->timestamp(), 3);
  EXPECT_FALSE(back->parameters().contains("items"));
  // A plain value is read back as a typed one: "d" comes out as the double 0.5.
  EXPECT_EQ(typed(*back, "d")->doubleValue(), 0.5);
}

TEST_F(APMEventTest, ParametersThatCannotBeWrittenAreLeftOutAndLogged) {
  auto made = event({{"n", Value(1)}});
  // An element holding an array of its own, and a plain value where a typed one belongs:
  // neither can be written.
  const Array items{Value(Dictionary{{"item_id", Value(APMValue::initWithString(Value("a")))},
                                     {"inner", Value(APMValue::initWithArray(Value(Array{})))},
                                     {"plain", Value(3)}})};
  // The copy drops "n" and holds only a typed items array with one element of three fields.
  made = made->copyWithParameters({{"items", Value(APMValue::initWithArray(Value(items)))}});
  ASSERT_NE(made, nullptr);
  ScopedMonitor monitor;
  const auto proto = made->protoEvent();
  const auto codes = codesOf(monitor);
  // Writing skips each field it cannot write and logs 16007 then 16005; the event still holds
  // "items" and "_o".
  EXPECT_EQ(codes, (std::vector<std::int64_t>{16007, 16005}));
  const auto params = paramsOf(proto.get(), kEventParams);
  ASSERT_EQ(params.size(), 2u);
  const auto elements = paramsOf(params[0].get(), kParamParamValue);
  ASSERT_EQ(elements.size(), 1u);
  // Of the element's three fields only "item_id" is written.
  EXPECT_EQ(paramsOf(elements[0].get(), kParamParamValue).size(), 1u);
}

// The bytes written straight from the event are the bytes of the message protoEvent() builds,
// with and without the name, and the parameters that cannot be written are logged alike.
TEST_F(APMEventTest, DirectWireBytesAreTheMessageRuntimesBytes) {
  // Small helpers that wrap arrays and strings in typed APMValue objects.
  const auto typedArray = [](const Array& items) {
    return Value(APMValue::initWithArray(Value(items)));
  };
  const auto typedString = [](const std::string& text) {
    return Value(APMValue::initWithString(Value(text)));
  };
  // 200 items of some 150 bytes: the parameter's length takes three bytes.
  Array manyItems;
  // 'a' + i % 26 cycles through 26 letters; each item holds two 60-byte strings plus names and a
  // quantity, some 150 bytes, and 200 items pass the 16383 bytes a two-byte length can hold.
  for (int i = 0; i < 200; ++i)
    manyItems.push_back(Value(Dictionary{{"item_id", typedString(std::string(60, 'a' + i % 26))},
                                         {"item_name", typedString(std::string(60, 'n'))},
                                         {"quantity", Value(APMValue::initWithInt64(i))}}));
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* label;
    std::string name;
    double timestamp;
    double previousTimestamp;
    Dictionary parameters;
  };
  // Cases cover the 127/128 varint step, int64 limits, NaN, negative zero, denormals, empty and
  // odd items, unwritable fields, a non-ASCII name and times past the int64 range.
  const Case cases[] = {
      {"no parameters but the origin", "e", 10, 0, {}},
      {"strings",
       "e",
       10,
       0,
       {{"empty", Value("")},
        {"unicode", Value("Grüße ✓ 🎉")},
        {"nul", Value(std::string("a\0b", 3))}}},
      {"integers",
       "e",
       10,
       0,
       {{"zero", Value(0)},
        {"one", Value(1)},
        {"minus", Value(-1)},
        {"big", Value(kMax)},
        {"least", Value(kMin)},
        {"seven bits", Value(127)},
        {"eight bits", Value(128)}}},
      {"doubles",
       "e",
       10,
       0,
       {{"half", Value(0.5)},
        {"negative zero", Value(-0.0)},
        {"nan", Value(kNaN)},
        {"infinity", Value(kInfinity)},
        {"least", Value(std::numeric_limits<double>::denorm_min())},
        {"largest", Value(std::numeric_limits<double>::max())}}},
      {"items",
       "purchase",
       3,
       1,
       {{"items", Value(Array{Value(Dictionary{{"item_id", Value("a")}, {"quantity", Value(2)}}),
                              Value(Dictionary{{"item_id", Value("b")}, {"price", Value(1.5)}})})},
        {"value", Value(9.99)},
        {"currency", Value("EUR")}}},
      {"empty, odd and many items",
       "e",
       10,
       0,
       {{"none", typedArray({})},
        {"odd", typedArray({Value(1), Value("x"), Value(Dictionary{}), Value(Array{})})},
        {"many", typedArray(manyItems)}}},
      {"items that cannot all be written",
       "e",
       10,
       0,
       {{"items",
         typedArray({Value(Dictionary{
             {"item_id", typedString("a")}, {"inner", typedArray({})}, {"plain", Value(3)}})})}}},
      {"a unicode name and no previous time", "ev_ü", 0, 1e-17, {{"s", Value("x")}}},
      {"times at and beyond the limits", "e", 1e300, -5, {}},
      {"negative times", "e", -0.0015, -1, {}},
      {"a previous time beyond the limit", "e", 1e300, 1e300, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto made = APMEvent::initWithOrigin("app", false, c.name, c.timestamp,
                                               c.previousTimestamp, c.parameters);
    ASSERT_NE(made, nullptr);
    std::shared_ptr<APMPBEvent> proto;
    std::vector<std::int64_t> expectedCodes;
    {
      ScopedMonitor monitor;
      // The codes protoEvent logs are kept, so protoBytes must log the same codes in the same
      // order.
      proto = made->protoEvent();
      expectedCodes = codesOf(monitor);
    }
    ASSERT_NE(proto, nullptr);
    const auto expected = proto->protoBuffer();
    ASSERT_TRUE(expected);
    // Clearing the name in the built message gives the reference bytes for protoBytes(false).
    nano_clear_field(proto.get(), kEventName);
    const auto expectedWithoutName = proto->protoBuffer();
    ASSERT_TRUE(expectedWithoutName);

    ScopedMonitor monitor;
    const auto bytes = made->protoBytes();
    EXPECT_EQ(codesOf(monitor), expectedCodes);
    ASSERT_TRUE(bytes);
    // The bytes must match exactly, not just decode to the same event.
    EXPECT_EQ(*bytes, *expected);
    const auto withoutName = made->protoBytes(/*withName=*/false);
    ASSERT_TRUE(withoutName);
    EXPECT_EQ(*withoutName, *expectedWithoutName);
  }
  // The large case did reach a three-byte length.
  const auto large =
      APMEvent::initWithOrigin("app", false, "e", 1, 0, {{"many", typedArray(manyItems)}});
  ASSERT_NE(large, nullptr);
  // 1 << 14 is 16384, the first length that needs a three-byte varint.
  EXPECT_GT(large->protoBytes()->length(), std::size_t{1} << 14);
}

TEST_F(APMEventTest, WireEventsWithoutAStringOriginOrWithUnknownValuesAreRefusedOrSkipped) {
  // Builds a parameter message, naming it only when a name is given.
  auto makeParam = [](std::optional<std::string> name) {
    auto param = APMPBEventParam::initWithMessageInfo(nullptr);
    if (name) nano_set_string_field(param.get(), kParamName, *name);
    return param;
  };
  auto proto = APMPBEvent::initWithMessageInfo(nullptr);
  nano_set_string_field(proto.get(), kEventName, "e");
  // 1500 and 500 milliseconds should read back as 1.5 and 0.5 seconds.
  nano_set_int64(proto.get(), kEventTimestampMillis, 1500);
  nano_set_int64(proto.get(), kEventPreviousTimestampMillis, 500);

  {
    auto origin = makeParam("_o");
    // An integer "_o" is no origin: the event is refused and 15001 logged.
    nano_set_int64(origin.get(), kParamIntValue, 1);
    const NanoObjectArray params{NanoMessagePtr(origin)};
    nano_set_array(proto.get(), kEventParams, &params);
    ScopedMonitor monitor;
    EXPECT_EQ(APMEvent::initWithEventProto(*proto), nullptr);
    EXPECT_EQ(codesOf(monitor), std::vector<std::int64_t>{15001});
  }

  auto origin = makeParam("_o");
  nano_set_string_field(origin.get(), kParamStringValue, "auto");
  // A float field, an unnamed parameter and one holding both an int and a string each check one
  // reading rule; the test expects 15002 then 15000 in the log.
  auto floating = makeParam("f");
  nano_set_double_field(floating.get(), kParamFloatValue, 1.0);
  auto unnamed = makeParam(std::nullopt);
  nano_set_int64(unnamed.get(), kParamIntValue, 1);
  auto both = makeParam("both");
  nano_set_int64(both.get(), kParamIntValue, 1);
  nano_set_string_field(both.get(), kParamStringValue, "text");
  const NanoObjectArray params{NanoMessagePtr(floating), NanoMessagePtr(unnamed),
                               NanoMessagePtr(both), NanoMessagePtr(origin)};
  nano_set_array(proto.get(), kEventParams, &params);
  ScopedMonitor monitor;
  const auto made = APMEvent::initWithEventProto(*proto);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(codesOf(monitor), (std::vector<std::int64_t>{15002, 15000}));
  EXPECT_EQ(made->origin(), "auto");
  EXPECT_EQ(made->timestamp(), 1.5);
  EXPECT_EQ(made->previousTimestamp(), 0.5);
  EXPECT_FALSE(made->parameters().contains("f"));
  // When both an int and a string are set, the string is the value kept.
  EXPECT_EQ(typed(*made, "both")->stringValue(), "text");

  // Without any "_o" there is no origin, and no event.
  auto noOrigin = APMPBEvent::initWithMessageInfo(nullptr);
  // A message with a name but no parameters has no "_o", so no event is made.
  nano_set_string_field(noOrigin.get(), kEventName, "e");
  EXPECT_EQ(APMEvent::initWithEventProto(*noOrigin), nullptr);
}

TEST_F(APMEventTest, EventPredicates) {
  EXPECT_TRUE(APMIsErrorEvent(event({}, "_err").get()));
  EXPECT_FALSE(APMIsErrorEvent(event({}, "e").get()));
  {
    ScopedMonitor monitor;
    // A null event is not an error event and logs 18004.
    EXPECT_FALSE(APMIsErrorEvent(nullptr));
    EXPECT_EQ(codesOf(monitor), std::vector<std::int64_t>{18004});
  }

  EXPECT_TRUE(APMIsSubscriptionEvent(event({}, "_assc").get()));
  EXPECT_TRUE(APMIsSubscriptionEvent(event({}, "_assr").get()));
  // "_iap" counts as a subscription only here with the integer 1; the double 1.0, a missing
  // parameter, or the same parameter on another name do not.
  EXPECT_TRUE(APMIsSubscriptionEvent(event({{"subscription", Value(1)}}, "_iap").get()));
  EXPECT_FALSE(APMIsSubscriptionEvent(event({{"subscription", Value(1.0)}}, "_iap").get()));
  EXPECT_FALSE(APMIsSubscriptionEvent(event({}, "_iap").get()));
  EXPECT_FALSE(APMIsSubscriptionEvent(event({{"subscription", Value(1)}}, "e").get()));

  const Array three{Value(Dictionary{{"item_id", Value("a")}}),
                    Value(Dictionary{{"item_id", Value("b")}}),
                    Value(Dictionary{{"item_id", Value("c")}})};
  // Three item dictionaries give 3; an event without items and a null event both give 0.
  EXPECT_EQ(APMArrayParameterItemCount(event({{"items", Value(three)}}, "purchase").get()), 3);
  EXPECT_EQ(APMArrayParameterItemCount(event().get()), 0);
  EXPECT_EQ(APMArrayParameterItemCount(nullptr), 0);
}

}  // namespace
