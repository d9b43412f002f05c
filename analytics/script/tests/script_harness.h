// The conformance harness of the script engine: programs written with a small builder,
// encoded as real protobuf, decoded again and run in a fresh runtime; rows of
// `group | program | expected` run through one parameterised test. Each test file adds its
// own rows with INSTANTIATE_TEST_SUITE_P(<Group>, ScriptConformanceTest, ValuesIn(rows)).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPRuntime.h"
#include "analytics/script/APMPStatementValue.h"
#include "analytics/script/tests/script_builder.h"

namespace script_harness {

inline std::string Quote(const std::u16string& text) {
  return "\"" + APMPUTF8FromUTF16(text) + "\"";
}

// A readable rendering: numbers as the engine prints them (with "-0" for negative zero),
// strings quoted, arrays [..] with holes as <hole>, maps {name:value}, functions
// "function <name>", control values "break", "continue", "return <data>".
inline std::string Describe(const APMPValue& value, int depth = 0) {
  if (!value) return "<null pointer>";
  if (depth > 6) return "...";
  switch (value->kind()) {
  case APMPValueKind::Undefined:
    return "undefined";
  case APMPValueKind::Null:
    return "null";
  case APMPValueKind::Boolean:
    return static_cast<const APMPBooleanValue&>(*value).value() ? "true" : "false";
  case APMPValueKind::Number: {
    const double number = static_cast<const APMPNumberValue&>(*value).value();
    if (number == 0 && std::signbit(number)) return "-0";
    return APMPUTF8FromUTF16(APMPFormatNumber(number));
  }
  case APMPValueKind::String:
    return Quote(static_cast<const APMPStringValue&>(*value).value());
  case APMPValueKind::Array: {
    const auto& array = static_cast<const APMPArrayValue&>(*value);
    std::string out = "[";
    for (std::size_t i = 0; i < array.slots().size(); ++i) {
      if (i > 0) out += ",";
      const auto& slot = array.slots()[i];
      out += APMPArrayValue::isHole(slot) ? "<hole>" : Describe(slot, depth + 1);
    }
    return out + "]";
  }
  case APMPValueKind::Map: {
    const auto& map = static_cast<const APMPMapValue&>(*value);
    std::string out = "{";
    bool first = true;
    for (const auto& name : map.allPropertyNames()) {
      if (!first) out += ",";
      first = false;
      out += APMPUTF8FromUTF16(name) + ":" + Describe(map.valueForProperty(name), depth + 1);
    }
    return out + "}";
  }
  case APMPValueKind::Function:
    return "function " +
           APMPUTF8FromUTF16(static_cast<const APMPFunctionValue&>(*value).functionName());
  case APMPValueKind::Control: {
    const auto& control = static_cast<const APMPControlValue&>(*value);
    if (control.type() == APMPControlValue::Type::Return)
      return "return " + Describe(control.data(), depth + 1);
    return control.typeName();
  }
  case APMPValueKind::Statement:
    return "<statement " +
           APMPUTF8FromUTF16(static_cast<const APMPStatementValue&>(*value).functionName()) + ">";
  case APMPValueKind::Root:
    return APMPArrayValue::isHole(value) ? "<hole>" : "<value>";
  }
  return "<?>";
}

inline std::string DescribeError(const APMPError& error) {
  if (error.domain == APMPErrorDomain::Editing)
    return "editing error " + std::to_string(error.code);
  if (error.domain == APMPErrorDomain::RegularExpression)
    return "regular-expression error " + std::to_string(error.code);
  return "error " + std::to_string(error.code);
}

// Runs the instructions as top-level statements in a fresh runtime: the rendering of the
// last result, or "error N" when a statement failed.
inline std::string RunProgram(const std::vector<Entity>& instructions) {
  auto program = Program(instructions);
  if (!program) return "<program did not encode>";
  APMPRuntime runtime;
  APMPError error;
  APMPValue result = runtime.executeStatements(APMPRuntimeEntitiesOf(*program, 0), &error);
  if (error) return DescribeError(error);
  return Describe(result);
}

struct Row {
  std::string group;
  std::vector<Entity> program;
  std::string expected;
};

inline std::ostream& operator<<(std::ostream& out, const Row& row) {
  return out << row.group << " → " << row.expected;
}

class ScriptConformanceTest : public ::testing::TestWithParam<Row> {};

}  // namespace script_harness
