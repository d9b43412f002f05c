// The user property model: which names and values construct, and the wire form.

#include "analytics/data/model/APMUserAttribute.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/tests/recording_monitor.h"

namespace {

using analytics_test::ScopedMonitor;
using platform::Value;

namespace fields = APMPBUserAttributeFields;

// Each test gets a fresh remote config, and it is cleared afterwards so no later test sees it.
class APMUserAttributeTest : public ::testing::Test {
 protected:
  void SetUp() override { APMMeasurementSetRemoteConfig(std::make_shared<APMRemoteConfig>()); }
  void TearDown() override { APMMeasurementSetRemoteConfig(nullptr); }
};

// A string value of the given length made of 'v', so the limit cases differ only in length.
Value stringValue(std::size_t length) {
  return Value(APMValue::initWithString(Value(std::string(length, 'v'))));
}

TEST_F(APMUserAttributeTest, NamesAndValuesWithinTheirLimitsConstruct) {
  struct Case {
    std::string name;
    std::optional<Value> value;
    bool constructs;
  };
  // Names may have up to 24 characters, and "_ln" with its leading underscore is accepted while a
  // hyphen is not. Plain names take string values up to 36 characters, "_id" up to 256, and
  // "_gbraid" at least 100. Numbers carry no length limit.
  const Case cases[] = {
      {std::string(24, 'n'), stringValue(1), true},
      {std::string(25, 'n'), stringValue(1), false},
      {"_ln", stringValue(1), true},
      {"bad-name", stringValue(1), false},
      {"p", stringValue(36), true},
      {"p", stringValue(37), false},
      {"_id", stringValue(256), true},
      {"_id", stringValue(257), false},
      {"_gbraid", stringValue(100), true},
      {"p", Value(APMValue::initWithInt64(-3)), true},
      {"p", Value(APMValue::initWithDouble(2.5)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + (c.value ? c.value->description() : "nil"));
    // Refusal is signalled by a null pointer, not an exception.
    const auto attribute = APMUserAttribute::initWithOrigin("app", c.name, c.value, 1);
    EXPECT_EQ(attribute != nullptr, c.constructs);
  }
}

TEST_F(APMUserAttributeTest, RefusedValuesLogByTheirKind) {
  {
    // Each block gets its own monitor, so it counts only the lines its own call logged.
    ScopedMonitor monitor;
    // An empty string is refused without any log line.
    EXPECT_EQ(APMUserAttribute::initWithOrigin("app", "p", stringValue(0), 1), nullptr);
    EXPECT_TRUE(monitor->lines().empty());
  }
  {
    ScopedMonitor monitor;
    EXPECT_EQ(APMUserAttribute::initWithOrigin("app", "p", std::nullopt, 1), nullptr);
    const auto lines = monitor->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].messageCode, 13004);
    EXPECT_EQ(lines[0].message, "User property value cannot be nil");
  }
  {
    ScopedMonitor monitor;
    // A bare string Value not wrapped in an APMValue is refused under its own code, 13005.
    EXPECT_EQ(APMUserAttribute::initWithOrigin("app", "p", Value("plain"), 1), nullptr);
    const auto lines = monitor->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].messageCode, 13005);
  }
}

TEST_F(APMUserAttributeTest, KeepsItsFieldsAndTellsPublicNamesFromInternalOnes) {
  const APMValuePtr value = APMValue::initWithString(Value("v"));
  // An absent origin is kept as none rather than replaced.
  const auto attribute = APMUserAttribute::initWithOrigin(std::nullopt, "_fot", Value(value), 5);
  ASSERT_NE(attribute, nullptr);
  EXPECT_EQ(attribute->origin(), std::nullopt);
  EXPECT_EQ(attribute->name(), "_fot");
  EXPECT_EQ(attribute->value(), value);  // shared, not copied
  EXPECT_EQ(attribute->lastSetTimestamp(), 5);
  // "_fot" counts as internal, while the public name "first_open_time" with the same value counts
  // as public.
  EXPECT_FALSE(attribute->isPublic());
  EXPECT_TRUE(
      APMUserAttribute::initWithOrigin("app", "first_open_time", Value(value), 5)->isPublic());
}

TEST_F(APMUserAttributeTest, TheWireFormHoldsNameTimeAndOneValueField) {
  struct Case {
    APMValuePtr value;
    std::int32_t field;
  };
  // A field of -1 means no value field is expected: an array value writes none of the three.
  const Case cases[] = {
      {APMValue::initWithDouble(2.5), fields::kDoubleValue},
      {APMValue::initWithInt64(-7), fields::kIntValue},
      {APMValue::initWithString(Value("text")), fields::kStringValue},
      {APMValue::initWithArray(Value(platform::Array{})), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value->description());
    // The timestamp is in seconds: 1.2345 becomes 1234 milliseconds, with the fraction dropped.
    const auto attribute = APMUserAttribute::initWithOrigin("app", "prop", Value(c.value), 1.2345);
    ASSERT_NE(attribute, nullptr);
    const auto proto = attribute->protoUserAttribute();
    ASSERT_NE(proto, nullptr);
    EXPECT_EQ(nano_get_string(proto.get(), fields::kName), "prop");
    EXPECT_EQ(nano_get_int64(proto.get(), fields::kSetTimestampMillis), 1234);
    // Exactly one of the three value fields may be present.
    for (const std::int32_t field : {fields::kStringValue, fields::kIntValue, fields::kDoubleValue})
      EXPECT_EQ(nano_has_field(proto.get(), field), field == c.field) << field;
  }
  const auto proto =
      APMUserAttribute::initWithOrigin("app", "prop", Value(APMValue::initWithInt64(-7)), -1.5)
          ->protoUserAttribute();
  EXPECT_EQ(nano_get_int64(proto.get(), fields::kIntValue), -7);
  // Negative times keep their sign: -1.5 seconds becomes -1500 milliseconds.
  EXPECT_EQ(nano_get_int64(proto.get(), fields::kSetTimestampMillis), -1500);
  // A serialize-and-decode round trip must keep the name.
  const auto bytes = proto->protoBuffer();
  ASSERT_TRUE(bytes);
  const auto decoded = APMPBUserAttribute::initWithBuffer(&*bytes);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(nano_get_string(decoded.get(), fields::kName), "prop");
}

}  // namespace
