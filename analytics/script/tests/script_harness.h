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

#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBMessages.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPRuntime.h"
#include "analytics/script/APMPStatementValue.h"

namespace script_harness {

// A runtime entity before encoding. `type` 1 string, 2 number, 3 boolean, 4 statement; any
// field left unset is left out of the message.
struct Entity {
  std::uint32_t type = 0;
  std::optional<std::string> name;
  std::optional<std::string> text;
  std::optional<bool> flag;
  std::optional<double> number;
  std::vector<Entity> args;
};

inline Entity Str(std::string text) {
  Entity e;
  e.type = 1;
  e.text = std::move(text);
  return e;
}
inline Entity Num(double number) {
  Entity e;
  e.type = 2;
  e.number = number;
  return e;
}
inline Entity Bool(bool flag) {
  Entity e;
  e.type = 3;
  e.flag = flag;
  return e;
}
// A statement: an opcode such as "22" or a function name.
inline Entity Op(std::string name, std::vector<Entity> args = {}) {
  Entity e;
  e.type = 4;
  e.name = std::move(name);
  e.args = std::move(args);
  return e;
}
// An entity of any shape, for malformed programs.
inline Entity Raw(std::uint32_t type, std::vector<Entity> args = {}) {
  Entity e;
  e.type = type;
  e.args = std::move(args);
  return e;
}

// Sugar for the statements every program uses.
inline Entity Get(std::string name) { return Op("15", {Str(std::move(name))}); }
inline Entity Declare(std::vector<std::string> names) {
  std::vector<Entity> args;
  for (auto& name : names) args.push_back(Str(std::move(name)));
  return Op("41", std::move(args));
}
inline Entity Assign(std::string name, Entity value) {
  return Op("3", {Str(std::move(name)), std::move(value)});
}
// Declares and assigns.
inline Entity Let(std::string name, Entity value) {
  return Op("13", {Declare({name}), Assign(name, std::move(value))});
}
inline Entity Block(std::vector<Entity> statements) { return Op("46", std::move(statements)); }
inline Entity ArrayOf(std::vector<Entity> elements) { return Op("7", std::move(elements)); }
inline Entity MapOf(std::vector<Entity> keysAndValues) { return Op("8", std::move(keysAndValues)); }
inline Entity Undefined() { return Op("44"); }
inline Entity Null() { return Op("45"); }
inline Entity Return(Entity value) { return Op("36", {std::move(value)}); }
// A function declaration ("50"): name, parameter names, body statements.
inline Entity Function(std::string name, std::vector<std::string> parameters,
                       std::vector<Entity> body) {
  std::vector<Entity> names;
  for (auto& parameter : parameters) names.push_back(Str(std::move(parameter)));
  std::vector<Entity> args{Str(std::move(name)), ArrayOf(std::move(names))};
  for (auto& statement : body) args.push_back(std::move(statement));
  return Op("50", std::move(args));
}
inline Entity Call(std::string name, std::vector<Entity> args = {}) {
  return Op(std::move(name), std::move(args));
}
// Method call ("2"): object, method name, argument array.
inline Entity Method(Entity object, std::string name, std::vector<Entity> args = {}) {
  return Op("2", {std::move(object), Str(std::move(name)), ArrayOf(std::move(args))});
}

inline std::shared_ptr<APMPBRuntimeEntity> ToMessage(const Entity& entity) {
  auto message = APMPBRuntimeEntity::initWithMessageInfo(nullptr);
  if (entity.type != 0) nano_set_int32(message.get(), 0, static_cast<std::int32_t>(entity.type));
  if (!entity.args.empty()) {
    NanoObjectArray args;
    for (const auto& arg : entity.args) args.emplace_back(NanoMessagePtr(ToMessage(arg)));
    nano_set_array(message.get(), 1, &args);
  }
  if (entity.name) nano_set_string_field(message.get(), 2, *entity.name);
  if (entity.text) nano_set_string_field(message.get(), 3, *entity.text);
  if (entity.flag) nano_set_bool_field(message.get(), 4, *entity.flag);
  if (entity.number) nano_set_double_field(message.get(), 5, *entity.number);
  return message;
}

// The program encoded and decoded again, as the configuration delivers it. Activities are
// (name, data entries).
inline std::shared_ptr<APMPBProgram>
Program(const std::vector<Entity>& instructions,
        const std::vector<std::pair<std::string, std::vector<Entity>>>& activities = {}) {
  auto program = APMPBProgram::initWithMessageInfo(nullptr);
  NanoObjectArray entities;
  for (const auto& entity : instructions) entities.emplace_back(NanoMessagePtr(ToMessage(entity)));
  nano_set_array(program.get(), 0, &entities);
  if (!activities.empty()) {
    auto holder = APMPBOgtActivities::initWithMessageInfo(nullptr);
    NanoObjectArray list;
    for (const auto& [name, data] : activities) {
      auto activity = APMPBOgtActivity::initWithMessageInfo(nullptr);
      nano_set_string_field(activity.get(), 0, name);
      NanoObjectArray entries;
      for (const auto& entity : data) entries.emplace_back(NanoMessagePtr(ToMessage(entity)));
      nano_set_array(activity.get(), 1, &entries);
      list.emplace_back(NanoMessagePtr(activity));
    }
    nano_set_array(holder.get(), 0, &list);
    nano_set_message(program.get(), 1, holder.get());
  }
  auto bytes = program->protoBuffer();
  if (!bytes) return nullptr;
  return APMPBProgram::initWithBuffer(&*bytes);
}

inline std::string Quote(const std::u16string& text) {
  return "\"" + APMPUTF8FromUTF16(text) + "\"";
}

// A readable rendering: numbers as the engine prints them (with "-0" for negative zero),
// strings quoted, arrays [..] with holes as <hole>, maps {name:value}, functions
// "function <name>", control values "break", "continue", "return <data>".
inline std::string Describe(const APMPValue& value, int depth = 0) {
  if (!value) return "<null pointer>";
  if (depth > 6) return "...";
  APMPError ignored;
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
