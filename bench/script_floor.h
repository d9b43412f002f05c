// The floor of script evaluation: a plain tree-walking evaluator of the statement trees the
// script benches run, written apart from the project's runtime. It does what evaluating those
// programs takes and no more: every statement and literal evaluated is counted against the
// budget of 1,000,000, names are looked up through the chain of scopes at every use, values
// carry their kind and are checked before use, a counting loop gives every iteration its own
// copy of the loop variables, and an event's methods read and write a copy of the event.
// It knows only the opcodes the benches' programs use; any other stops it with an error.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace script_floor {

struct Node;

enum class Kind : std::uint8_t {
  Undefined,
  Null,
  Boolean,
  Number,
  String,
  Array,
  Statements,
  Event
};

struct Value {
  Kind kind = Kind::Undefined;
  double number = 0;                              // Number; Boolean as 0 or 1
  std::string text;                               // String
  std::vector<Value> items;                       // Array
  const std::vector<Node>* statements = nullptr;  // Statements: not evaluated yet
};

// A statement: an opcode with its argument statements, or a literal, which evaluates to itself.
struct Node {
  int op = -1;
  Value literal;
  std::vector<Node> args;
};

// The builder a program description is written against (the project's side has its own).
struct Statements {
  using Node = script_floor::Node;
  static Node op(int code, std::vector<Node> args) {
    Node node;
    node.op = code;
    node.args = std::move(args);
    return node;
  }
  static Node str(std::string text) {
    Node node;
    node.literal.kind = Kind::String;
    node.literal.text = std::move(text);
    return node;
  }
  static Node num(double number) {
    Node node;
    node.literal.kind = Kind::Number;
    node.literal.number = number;
    return node;
  }
};

// An event as the editing callbacks see it: parameters in the order they were set.
using Param = std::variant<std::int64_t, double, std::string>;
struct Event {
  std::string name;
  double timestamp = 0;
  std::vector<std::pair<std::string, Param>> params;

  Param* find(const std::string& key) {
    for (auto& [name, param] : params)
      if (name == key) return &param;
    return nullptr;
  }
  bool operator==(const Event&) const = default;
};

// One level of bindings; the evaluator keeps scopes on its own stack, as no program it runs
// makes a function that could outlive one.
struct Scope {
  Scope* parent = nullptr;
  std::vector<std::pair<std::string, Value>> names;

  Value* find(const std::string& name) {
    for (Scope* scope = this; scope != nullptr; scope = scope->parent)
      for (auto& [bound, value] : scope->names)
        if (bound == name) return &value;
    return nullptr;
  }
  void bind(const std::string& name, Value value) {
    for (auto& [bound, slot] : names) {
      if (bound == name) {
        slot = std::move(value);
        return;
      }
    }
    names.emplace_back(name, std::move(value));
  }
};

class Evaluator {
 public:
  static constexpr std::int32_t kMaxStatements = 1000000;
  static constexpr std::uint64_t kMaxUnits = std::uint64_t{1} << 22;
  static constexpr int kBudgetExhausted = 18;
  static constexpr int kOther = 1;  // any other failure: no benchmark expects one

  std::int32_t statements = 0;
  std::uint64_t units = 0;
  int error = 0;
  Event* event = nullptr;  // what an Event value stands for

  void reset() {
    statements = 0;
    units = 0;
    error = 0;
    returning_ = false;
  }

  bool count() {
    if (statements >= kMaxStatements) return fail(kBudgetExhausted);
    ++statements;
    return true;
  }
  bool charge(std::uint64_t amount) {
    if (amount > kMaxUnits - units) return fail(kBudgetExhausted);
    units += amount;
    return true;
  }

  Value evaluate(const Node& node, Scope& scope) {
    if (!count()) return {};
    if (node.op < 0) return node.literal;
    const std::vector<Node>& args = node.args;
    switch (node.op) {
    case 0: {  // a + b, both numbers here
      Value a, b;
      if (!two(node, scope, a, b)) return {};
      if (a.kind != Kind::Number || b.kind != Kind::Number) return failed(kOther);
      return number(a.number + b.number);
    }
    case 2:
      return methodCall(node, scope);
    case 3: {  // assignment to a declared name
      Value name, value;
      if (!two(node, scope, name, value)) return {};
      Value* slot = name.kind == Kind::String ? scope.find(name.text) : nullptr;
      if (slot == nullptr) return failed(kOther);
      *slot = value;
      return value;
    }
    case 7: {  // array of the evaluated arguments
      Value array;
      array.kind = Kind::Array;
      array.items.reserve(args.size());
      for (const Node& arg : args) {
        array.items.push_back(evaluate(arg, scope));
        if (error) return {};
      }
      return array;
    }
    case 13: {  // sequence: the last result
      Value result;
      for (const Node& arg : args) {
        result = evaluate(arg, scope);
        if (error) return {};
      }
      return result;
    }
    case 15: {  // lookup
      if (args.size() != 1) return failed(kOther);
      const Value name = evaluate(args[0], scope);
      if (error || name.kind != Kind::String) return failed(kOther);
      const Value* value = scope.find(name.text);
      return value != nullptr ? *value : Value{};
    }
    case 20: {  // strict equality
      Value a, b;
      if (!two(node, scope, a, b)) return {};
      return boolean(a.kind == b.kind && a.number == b.number && a.text == b.text);
    }
    case 22: {  // if, with an optional else
      if (args.empty() || args.size() > 3) return failed(kOther);
      const Value condition = evaluate(args[0], scope);
      if (error) return {};
      const std::size_t branch = truth(condition) ? 1 : 2;
      if (branch >= args.size()) return {};
      Value result = evaluate(args[branch], scope);
      if (error || result.kind != Kind::Statements) return result;
      return run(*result.statements, scope);
    }
    case 23: {  // a < b, both numbers here
      Value a, b;
      if (!two(node, scope, a, b)) return {};
      if (a.kind != Kind::Number || b.kind != Kind::Number) return failed(kOther);
      return boolean(a.number < b.number);
    }
    case 36: {  // return
      if (args.size() > 1) return failed(kOther);
      returned_ = args.empty() ? Value{} : evaluate(args[0], scope);
      if (error) return {};
      returning_ = true;
      return {};
    }
    case 41:  // declarations in this scope
      for (const Node& arg : args) {
        const Value name = evaluate(arg, scope);
        if (error || name.kind != Kind::String) return failed(kOther);
        scope.bind(name.text, Value{});
      }
      return {};
    case 46: {  // a statement array, run later by whoever takes it
      Value array;
      array.kind = Kind::Statements;
      array.statements = &args;
      return array;
    }
    case 63:
      return countingLoop(node, scope);
    default:
      return failed(kOther);
    }
  }

  // A statement list: stops at an error or a return.
  Value run(const std::vector<Node>& list, Scope& scope) {
    Value result;
    for (const Node& statement : list) {
      result = evaluate(statement, scope);
      if (error || returning_) return {};
    }
    return result;
  }

  // A function of one parameter defined in `defining`, called with a value (counted as the
  // argument it is evaluated as); the value it returns.
  Value call(const std::vector<Node>& body, const std::string& parameter, Value argument,
             Scope& defining) {
    if (!count()) return {};
    Scope scope{&defining, {}};
    scope.bind(parameter, std::move(argument));
    Value result = run(body, scope);
    if (error) return {};
    if (returning_) {
      returning_ = false;
      return std::move(returned_);
    }
    return result;
  }

 private:
  bool fail(int code) {
    error = code;
    return false;
  }
  Value failed(int code) {
    fail(code);
    return {};
  }
  static Value number(double value) {
    Value result;
    result.kind = Kind::Number;
    result.number = value;
    return result;
  }
  static Value boolean(bool value) {
    Value result;
    result.kind = Kind::Boolean;
    result.number = value ? 1 : 0;
    return result;
  }
  static Value string(std::string text) {
    Value result;
    result.kind = Kind::String;
    result.text = std::move(text);
    return result;
  }
  static bool truth(const Value& value) {
    switch (value.kind) {
    case Kind::Undefined:
    case Kind::Null:
      return false;
    case Kind::Boolean:
    case Kind::Number:
      return value.number != 0 && !std::isnan(value.number);
    case Kind::String:
      return !value.text.empty();
    default:
      return true;
    }
  }

  // The two arguments of a binary opcode, evaluated in order.
  bool two(const Node& node, Scope& scope, Value& a, Value& b) {
    if (node.args.size() != 2) return fail(kOther);
    a = evaluate(node.args[0], scope);
    if (error) return false;
    b = evaluate(node.args[1], scope);
    return error == 0;
  }

  // for (names; test; update) body: every iteration runs in its own copy of the loop
  // variables (two scopes, taking turns), the update in the next iteration's copy.
  Value countingLoop(const Node& node, Scope& scope) {
    const std::vector<Node>& args = node.args;
    if (args.size() != 4) return failed(kOther);
    const Value names = evaluate(args[0], scope);
    if (error) return {};
    const Value body = evaluate(args[3], scope);
    if (error) return {};
    if (names.kind != Kind::Array || body.kind != Kind::Statements) return failed(kOther);
    Scope first{&scope, {}};
    Scope second{&scope, {}};
    Scope* iteration = &first;
    Scope* next = &second;
    for (const Value& name : names.items) {
      if (name.kind != Kind::String) return failed(kOther);
      const Value* value = scope.find(name.text);
      iteration->bind(name.text, value != nullptr ? *value : Value{});
    }
    for (;;) {
      const Value go = evaluate(args[1], *iteration);
      if (error || !truth(go)) return {};
      run(*body.statements, *iteration);
      if (error || returning_) return {};
      next->names.clear();
      for (const auto& [name, value] : iteration->names) next->names.emplace_back(name, value);
      evaluate(args[2], *next);
      if (error) return {};
      std::swap(iteration, next);
    }
  }

  // target.method(arguments): on the event, whose methods take their arguments as statements
  // and evaluate them once more.
  Value methodCall(const Node& node, Scope& scope) {
    if (node.args.size() != 3) return failed(kOther);
    const Value target = evaluate(node.args[0], scope);
    if (error) return {};
    const Value method = evaluate(node.args[1], scope);
    if (error) return {};
    const Value list = evaluate(node.args[2], scope);
    if (error) return {};
    if (target.kind != Kind::Event || method.kind != Kind::String || list.kind != Kind::Array)
      return failed(kOther);
    for (std::size_t i = 0; i < list.items.size(); ++i)
      if (!count()) return {};
    const std::vector<Value>& values = list.items;
    const std::string& name = method.text;
    if (name == "getEventName" && values.empty()) return string(event->name);
    if (name == "getParamValue" && values.size() == 1 && values[0].kind == Kind::String) {
      const Param* param = event->find(values[0].text);
      if (param == nullptr) {
        Value none;
        none.kind = Kind::Null;
        return none;
      }
      if (const auto* text = std::get_if<std::string>(param)) return string(*text);
      if (const auto* integer = std::get_if<std::int64_t>(param))
        return number(static_cast<double>(*integer));
      return number(std::get<double>(*param));
    }
    if (name == "setEventName" && values.size() == 1 && values[0].kind == Kind::String) {
      event->name = values[0].text;
      return values[0];
    }
    if (name == "setParamValue" && values.size() == 2 && values[0].kind == Kind::String &&
        values[1].kind == Kind::Number && !std::isnan(values[1].number)) {
      // A number keeps the kind of the number it replaces; the client's own integers ("_")
      // stay as they are.
      const std::string& key = values[0].text;
      const double written = values[1].number;
      Param* current = event->find(key);
      const bool integral = key == "_syn" || key == "_err" || key == "_el";
      if (current == nullptr) {
        event->params.emplace_back(key, integral ? Param(static_cast<std::int64_t>(written))
                                                 : Param(written));
      } else if (integral) {
        *current = static_cast<std::int64_t>(written);
      } else if (std::holds_alternative<double>(*current)) {
        *current = written;
      } else if (!std::holds_alternative<std::int64_t>(*current)) {
        return failed(kOther);
      } else if (key.empty() || key.front() != '_') {
        *current = static_cast<std::int64_t>(written);
      }
      return values[1];
    }
    return failed(kOther);
  }

  bool returning_ = false;
  Value returned_;
};

}  // namespace script_floor
