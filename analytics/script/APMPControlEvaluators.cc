// The logical, comparison, control and variable opcode families.
#include "analytics/script/APMPCommandEvaluator.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPScope.h"
#include "analytics/script/APMPStatementValue.h"
#include "analytics/script/APMPValueFunctions.h"

namespace {

// Lets a handler set a runtime error code and return undefined in a single statement.
APMPValue Fail(APMPError* error, int code) {
  APMPSetRuntimeError(error, code);
  return APMPUndefined();
}

bool IsKind(const APMPValue& value, APMPValueKind kind) { return value->kind() == kind; }

// No check is made: the caller must already know the value is a string. The reference is valid
// only while the value is held.
const std::u16string& TextOf(const APMPValue& value) {
  return static_cast<const APMPStringValue&>(*value).value();
}

// The same precondition applies: the value must already be known to be an array.
APMPArrayValue& ArrayOf(const APMPValue& value) { return static_cast<APMPArrayValue&>(*value); }

// A failed evaluation always yields undefined, so callers see one value on error whatever the
// handler left behind. A non-statement value comes back unchanged from the registrar.
APMPValue Evaluate(const APMPValue& statement, const APMPScopePtr& scope, APMPError* error) {
  APMPValue result = APMPEvaluator::evaluateStatement(statement, scope, error);
  if (*error) return APMPUndefined();
  return result;
}

// ---- logical ----

APMPValue And(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  // The count is checked before anything is evaluated. The result is an operand, not a boolean:
  // for a falsy first operand such as 0, that 0 is returned and the second operand never runs.
  if (!APMPCheckArgumentCount(arguments, 2, error)) return APMPUndefined();
  APMPValue a = Evaluate(arguments[0], scope, error);
  if (*error) return APMPUndefined();
  const bool truth = a->booleanValueOrError(error);
  if (*error) return APMPUndefined();
  return truth ? Evaluate(arguments[1], scope, error) : a;
}

APMPValue Or(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  // Mirrors And: a truthy first operand such as "a" is returned as it is, and the second operand
  // is evaluated only when the first is falsy.
  if (!APMPCheckArgumentCount(arguments, 2, error)) return APMPUndefined();
  APMPValue a = Evaluate(arguments[0], scope, error);
  if (*error) return APMPUndefined();
  const bool truth = a->booleanValueOrError(error);
  if (*error) return APMPUndefined();
  return truth ? a : Evaluate(arguments[1], scope, error);
}

APMPValue Not(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 1, error)) return APMPUndefined();
  APMPValue a = Evaluate(arguments[0], scope, error);
  if (*error) return APMPUndefined();
  const bool truth = a->booleanValueOrError(error);
  if (*error) return APMPUndefined();
  // Unlike And and Or, the result is always a boolean.
  return APMPBoolean(!truth);
}

// ---- comparison (arguments arrive evaluated, exactly two) ----

int EqualityClass(const APMPRuntimeValue& value) {
  // Ranks a kind for loose equality: 0 for undefined and null, 1 for number and boolean, 2 for
  // string, 3 for everything else.
  switch (value.kind()) {
  case APMPValueKind::Undefined:
  case APMPValueKind::Null:
    return 0;
  case APMPValueKind::Number:
  case APMPValueKind::Boolean:
    return 1;
  case APMPValueKind::String:
    return 2;
  default:
    return 3;
  }
}

bool LooseEquals(const APMPRuntimeValue& left, const APMPRuntimeValue& right, APMPError* error) {
  // Swaps the pair so the lower-ranked side decides. For ("1", 1), the ranks are 2 and 1, so first
  // is 1 and the pair is compared as numbers. For (null, 0), first is null, and rank 1 is not 0,
  // so the answer is false. For (undefined, null), the answer is true.
  const bool swap = EqualityClass(right) < EqualityClass(left);
  const APMPRuntimeValue& first = swap ? right : left;
  const APMPRuntimeValue& second = swap ? left : right;
  switch (EqualityClass(first)) {
  case 0:
    return EqualityClass(second) == 0;
  case 1:
    return APMPNumbersEqual(first, second, error);
  case 2:
    return APMPStringsEqual(first, second, error);
  default:
    // Both sides rank 3 here, so only the very same object is equal: two separately built arrays
    // with equal elements are not.
    return &first == &second;
  }
}

enum class Order { Less, Equal, Greater };

Order Compare(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error) {
  // When both sides are object-like, they are compared by their string forms, in UTF-16 code unit
  // order, so "10" sorts before "9". Any other pair is compared as numbers.
  if (APMPIsObjectLike(a) && APMPIsObjectLike(b)) {
    const std::u16string left = a.stringValueOrError(error);
    // The order returned on error does not matter: BooleanOrFailure replaces it with undefined.
    if (*error) return Order::Greater;
    const std::u16string right = b.stringValueOrError(error);
    if (*error) return Order::Greater;
    const int order = left.compare(right);
    return order < 0 ? Order::Less : order == 0 ? Order::Equal : Order::Greater;
  }
  const double left = a.doubleValueOrError(error);
  if (*error) return Order::Greater;
  const double right = b.doubleValueOrError(error);
  if (*error) return Order::Greater;
  if (left < right) return Order::Less;
  if (left == right) return Order::Equal;
  // Greater, or NaN on either side: every ordering opcode then answers false.
  return Order::Greater;
}

APMPValue BooleanOrFailure(bool value, APMPError* error) {
  // A set error takes priority, so a comparison whose conversion failed never yields a boolean.
  return *error ? APMPUndefined() : APMPBoolean(value);
}

APMPValue LooseEqual(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  // Indexing without a check relies on APMPComparisonCommandEvaluator::evaluateCommand having
  // already required exactly two arguments.
  return BooleanOrFailure(LooseEquals(*arguments[0], *arguments[1], error), error);
}
APMPValue LooseNotEqual(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  return BooleanOrFailure(!LooseEquals(*arguments[0], *arguments[1], error), error);
}
APMPValue StrictEqual(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  return BooleanOrFailure(APMPStrictEquals(*arguments[0], *arguments[1], error), error);
}
APMPValue StrictNotEqual(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  return BooleanOrFailure(!APMPStrictEquals(*arguments[0], *arguments[1], error), error);
}
APMPValue GreaterThan(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  // a > b is computed as b < a. With NaN, Compare answers Greater, so the result is false.
  return BooleanOrFailure(Compare(*arguments[1], *arguments[0], error) == Order::Less, error);
}
APMPValue GreaterOrEqual(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  // a >= b is computed as "b is not greater than a". NaN gives Greater, so the result is false.
  return BooleanOrFailure(Compare(*arguments[1], *arguments[0], error) != Order::Greater, error);
}
APMPValue LessThan(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  return BooleanOrFailure(Compare(*arguments[0], *arguments[1], error) == Order::Less, error);
}
APMPValue LessOrEqual(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  return BooleanOrFailure(Compare(*arguments[0], *arguments[1], error) != Order::Greater, error);
}

// ---- control (arguments arrive unevaluated; each handler counts, then evaluates) ----

// Runs the elements of a statement array. The slots are copied first, so a body that changes
// the array it came from does not change what runs.
APMPValue RunStatementArray(const APMPValue& array, const APMPScopePtr& scope, APMPError* error) {
  // The caller must have checked that the value is an array. The elements run in the scope passed
  // in, with no child scope.
  return APMPEvaluator::executeStatements(ArrayOf(array).allElements(), scope, error);
}

APMPValue MethodCall(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  // Expects the receiver, the method name and an array of arguments. All three are evaluated in
  // order before any kind is checked, so their effects happen even when the kinds are wrong.
  if (!APMPCheckArgumentCount(arguments, 3, error)) return APMPUndefined();
  APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  if (!IsKind(values[1], APMPValueKind::String) || !IsKind(values[2], APMPValueKind::Array)) {
    return Fail(error, kAPMPErrorArgumentKind);
  }
  APMPValue result =
      values[0]->applyWithName(TextOf(values[1]), ArrayOf(values[2]).allElements(), scope, error);
  if (*error) return APMPUndefined();
  return result;
}

APMPValue BlockStatement(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  // Each run gets a new child scope, so declarations inside the block do not reach the enclosing
  // scope. There is no count check: an empty block yields undefined.
  return APMPEvaluator::executeStatements(arguments, scope->createChildScope(), error);
}

APMPValue RunArray(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  // Opcodes 5 and 9 both come here. The single argument must evaluate to an array, and its
  // elements then run as statements in the current scope.
  if (!APMPCheckArgumentCount(arguments, 1, error)) return APMPUndefined();
  APMPValue statements = Evaluate(arguments[0], scope, error);
  if (*error) return APMPUndefined();
  if (!IsKind(statements, APMPValueKind::Array)) return Fail(error, kAPMPErrorArgumentKind);
  return RunStatementArray(statements, scope, error);
}

APMPValue Break(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 0, error)) return APMPUndefined();
  // The control value reaches the enclosing loop or switch through executeStatements, which stops
  // at it.
  return APMPControlValue::breakValue();
}

APMPValue Continue(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 0, error)) return APMPUndefined();
  return APMPControlValue::continueValue();
}

APMPValue Sequence(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  // At least one argument is required, so the loop always assigns result before it is returned.
  if (!APMPCheckMinimumArgumentCount(arguments, 1, error)) return APMPUndefined();
  APMPValue result;
  for (const auto& argument : arguments) {
    result = Evaluate(argument, scope, error);
    if (*error) return APMPUndefined();
    // A break, continue or return produced inside a sequence is rejected as an error rather than
    // propagated.
    if (APMPIsControlValue(result)) return Fail(error, kAPMPErrorArgumentKind);
  }
  return result;
}

APMPValue If(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  // Takes one to three arguments: the condition, then the branch for true, then the branch for
  // false.
  if (!APMPCheckMinimumArgumentCount(arguments, 1, error) ||
      !APMPCheckMaximumArgumentCount(arguments, 3, error)) {
    return APMPUndefined();
  }
  APMPValue condition = Evaluate(arguments[0], scope, error);
  if (*error) return APMPUndefined();
  const bool truth = condition->booleanValueOrError(error);
  if (*error) return APMPUndefined();
  const std::size_t branch = truth ? 1 : 2;
  // A missing branch yields undefined without error. For example, with two arguments and a false
  // condition, the branch is 2, and 2 is not below the size of 2.
  if (branch >= arguments.size()) return APMPUndefined();
  APMPValue result = Evaluate(arguments[branch], scope, error);
  if (*error) return APMPUndefined();
  // A branch whose value is an array is run as a statement list in the current scope. Any other
  // value is returned as it is.
  if (IsKind(result, APMPValueKind::Array)) return RunStatementArray(result, scope, error);
  return result;
}

APMPValue Conditional(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 3, error)) return APMPUndefined();
  APMPValue condition = Evaluate(arguments[0], scope, error);
  if (*error) return APMPUndefined();
  const bool truth = condition->booleanValueOrError(error);
  if (*error) return APMPUndefined();
  // Unlike If, exactly three arguments are required, only the chosen branch is evaluated, and its
  // value is returned without being run as statements.
  return Evaluate(arguments[truth ? 1 : 2], scope, error);
}

APMPValue StatementArray(const APMPValues& arguments, const APMPScopePtr& scope, APMPError*) {
  // The arguments are wrapped without being evaluated, so RunArray or an If branch can run them
  // later. ArrayLiteral, by contrast, receives values that are already evaluated.
  return APMPObjectManager::arrayValueWithArray(arguments, scope);
}

APMPValue Return(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  // Takes zero or one argument. With none, the return value carries undefined.
  if (!APMPCheckMaximumArgumentCount(arguments, 1, error)) return APMPUndefined();
  if (arguments.empty()) return APMPControlValue::returnValueWithData(APMPUndefined());
  APMPValue data = Evaluate(arguments[0], scope, error);
  if (*error) return APMPUndefined();
  return APMPControlValue::returnValueWithData(std::move(data));
}

// The case array holds n case expressions; the body array one body per case and, when it has
// exactly n + 1 entries, a default body last. A case whose body is missing (a body array
// shorter than the case array) runs as an empty body: the switch falls through past it and
// never reads beyond the array.
APMPValue Switch(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 3, error)) return APMPUndefined();
  // Evaluates the discriminant, the case array and the body array. The elements of the two arrays
  // are evaluated one by one later, and only when they are reached.
  APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  if (!IsKind(values[1], APMPValueKind::Array) || !IsKind(values[2], APMPValueKind::Array)) {
    // A case list or body list that is not an array is reported with the argument-count code.
    return Fail(error, kAPMPErrorArgumentCount);
  }
  // Copies are taken, so a body that changes either array does not change what runs.
  const APMPValues cases = ArrayOf(values[1]).allElements();
  const APMPValues bodies = ArrayOf(values[2]).allElements();
  const APMPValue& discriminant = values[0];
  bool fallingThrough = false;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Once a case has matched, later case expressions are not evaluated, and each following body
    // runs in turn. For discriminant 2 with cases [1, 2, 3], case 1 fails, case 2 matches, and
    // bodies 2 and 3 run unless body 2 breaks.
    if (!fallingThrough) {
      APMPValue candidate = Evaluate(cases[i], scope, error);
      if (*error) return APMPUndefined();
      // Cases are matched by strict equality, so 1 does not match "1".
      const bool match = APMPStrictEquals(*discriminant, *candidate, error);
      if (*error) return APMPUndefined();
      if (!match) continue;
      fallingThrough = true;
    }
    if (i >= bodies.size()) continue;
    APMPValue result = Evaluate(bodies[i], scope, error);
    if (*error) return APMPUndefined();
    // A break ends the switch with undefined. A continue or return is passed outward to the
    // enclosing loop or function.
    if (APMPIsControlValue(result, APMPControlValue::Type::Break)) return APMPUndefined();
    if (APMPIsControlValue(result)) return result;
  }
  // The default runs both when nothing matched and when the matched bodies fell through to the
  // end. With cases [1], bodies [b1, d] and discriminant 1, b1 runs and then d.
  if (bodies.size() == cases.size() + 1) {
    APMPValue result = Evaluate(bodies.back(), scope, error);
    if (*error) return APMPUndefined();
    if (APMPIsControlValue(result) && !APMPIsControlValue(result, APMPControlValue::Type::Break)) {
      return result;
    }
  }
  return APMPUndefined();
}

std::shared_ptr<APMPFunctionValue> MakeFunction(const APMPValues& arguments,
                                                const APMPScopePtr& scope, APMPError* error) {
  // Expects a name, a parameter list and then zero or more body statements. On failure it returns
  // null with the error set.
  if (!APMPCheckMinimumArgumentCount(arguments, 2, error)) return nullptr;
  // The name is taken as written: a literal is expected, and a statement in its place fails
  // its string reading rather than running.
  std::u16string name = arguments[0]->stringValueOrError(error);
  if (*error) return nullptr;
  // The parameter list is evaluated and each element is read as a string, so ["a", "b"] gives the
  // parameters a and b.
  APMPValue parameters = Evaluate(arguments[1], scope, error);
  if (*error) return nullptr;
  if (!IsKind(parameters, APMPValueKind::Array)) {
    APMPSetRuntimeError(error, kAPMPErrorArgumentKind);
    return nullptr;
  }
  std::vector<std::u16string> parameterNames;
  for (const auto& parameter : ArrayOf(parameters).allElements()) {
    parameterNames.push_back(parameter->stringValueOrError(error));
    if (*error) return nullptr;
  }
  // The body statements stay unevaluated, and the function is built with the defining scope.
  APMPValues body(arguments.begin() + 2, arguments.end());
  return APMPObjectManager::functionValueWithFunctionName(
      std::move(name), std::move(parameterNames), std::move(body), scope);
}

APMPValue FunctionExpression(const APMPValues& arguments, const APMPScopePtr& scope,
                             APMPError* error) {
  // Unlike FunctionDeclaration, the function is not bound to any name in the scope.
  auto function = MakeFunction(arguments, scope, error);
  if (!function) return APMPUndefined();
  return function;
}

APMPValue FunctionDeclaration(const APMPValues& arguments, const APMPScopePtr& scope,
                              APMPError* error) {
  auto function = MakeFunction(arguments, scope, error);
  if (!function) return APMPUndefined();
  // Binds the function under its own name in the current scope; the function is also returned.
  scope->setValue(function, function->functionName());
  return function;
}

// ---- variable (arguments arrive evaluated; each handler counts afterwards) ----

APMPValue Assignment(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  // The family has already evaluated both arguments, so the first must have evaluated to a string
  // naming the target.
  if (!APMPCheckArgumentCount(arguments, 2, error)) return APMPUndefined();
  if (!IsKind(arguments[0], APMPValueKind::String)) return Fail(error, kAPMPErrorArgumentKind);
  const std::u16string& name = TextOf(arguments[0]);
  // Only a name the scope already knows can be assigned; any other name fails with the
  // undeclared-assignment code.
  if (!scope->hasName(name)) return Fail(error, kAPMPErrorUndeclaredAssignment);
  scope->setValue(arguments[1], name);
  // Returning the assigned value lets an assignment be used inside a larger expression.
  return arguments[1];
}

APMPValue Declaration(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  // Takes any number of names and binds each to undefined. A non-string stops the loop, but the
  // names before it stay bound: for ("a", 5), a is added and then the error is set.
  for (const auto& name : arguments) {
    if (!IsKind(name, APMPValueKind::String)) return Fail(error, kAPMPErrorArgumentKind);
    scope->addValue(APMPUndefined(), TextOf(name));
  }
  return APMPUndefined();
}

APMPValue ConstantDeclaration(const APMPValues& arguments, const APMPScopePtr& scope,
                              APMPError* error) {
  // Takes name and value pairs. An odd count fails before anything is bound; a bad name partway
  // through leaves the earlier pairs bound.
  if (arguments.size() % 2 != 0) return Fail(error, kAPMPErrorArgumentCount);
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    if (!IsKind(arguments[i], APMPValueKind::String)) return Fail(error, kAPMPErrorArgumentKind);
    scope->addImmutableValue(arguments[i + 1], TextOf(arguments[i]));
  }
  return APMPUndefined();
}

APMPValue Lookup(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 1, error)) return APMPUndefined();
  if (!IsKind(arguments[0], APMPValueKind::String)) return Fail(error, kAPMPErrorArgumentKind);
  // The name is the evaluated string, so a computed name works too.
  return scope->valueForName(TextOf(arguments[0]));
}

APMPValue PropertyRead(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 2, error)) return APMPUndefined();
  const APMPValue& object = arguments[0];
  const APMPValue& key = arguments[1];
  switch (object->kind()) {
  case APMPValueKind::Array: {
    // An array gets the raw key, so its own valueForProperty decides what a number or string key
    // means.
    APMPValue value = ArrayOf(object).valueForProperty(key, error);
    if (*error) return APMPUndefined();
    return value;
  }
  case APMPValueKind::Map:
  case APMPValueKind::Function: {
    // For maps and functions, the key is read as a string first.
    const std::u16string name = key->stringValueOrError(error);
    if (*error) return APMPUndefined();
    if (IsKind(object, APMPValueKind::Map)) {
      return static_cast<const APMPMapValue&>(*object).valueForProperty(name);
    }
    return static_cast<const APMPFunctionValue&>(*object).valueForProperty(name);
  }
  case APMPValueKind::String: {
    const std::u16string& text = TextOf(object);
    // "length" is the count of UTF-16 code units, so a character outside the basic plane counts as
    // 2.
    if (IsKind(key, APMPValueKind::String) && TextOf(key) == u"length") {
      return APMPNumber(static_cast<double>(text.size()));
    }
    if (APMPIsArrayIndex(*key)) {
      // An index key is a number or a string, whose number reading cannot fail.
      const double index = key->doubleValueOrError(error);
      if (*error) return APMPUndefined();
      // An index at or past the end yields undefined. "abc" at 1 gives "b", and at 5 gives
      // undefined.
      if (index < static_cast<double>(text.size())) {
        return APMPString(std::u16string(1, text[static_cast<std::size_t>(index)]));
      }
    }
    // Any other key on a string yields undefined without an error.
    return APMPUndefined();
  }
  default:
    // Numbers, booleans, null and undefined have no properties here and yield undefined without an
    // error.
    return APMPUndefined();
  }
}

APMPValue PropertyWrite(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 3, error)) return APMPUndefined();
  const APMPValue& object = arguments[0];
  const APMPValue& key = arguments[1];
  const APMPValue& value = arguments[2];
  switch (object->kind()) {
  case APMPValueKind::Undefined:
  case APMPValueKind::Null:
    // Writing to undefined or null is the only failure that depends on the kind.
    return Fail(error, kAPMPErrorPropertyWriteOnNothing);
  case APMPValueKind::Array:
    // An array gets the raw key and decides itself how to use it.
    ArrayOf(object).setValue(value, key, error);
    if (*error) return APMPUndefined();
    return value;
  case APMPValueKind::Map:
  case APMPValueKind::Function: {
    const std::u16string name = key->stringValueOrError(error);
    if (*error) return APMPUndefined();
    if (IsKind(object, APMPValueKind::Map)) {
      static_cast<APMPMapValue&>(*object).setValue(value, name);
    } else {
      static_cast<APMPFunctionValue&>(*object).setValue(value, name);
    }
    return value;
  }
  default:
    // For strings, numbers and booleans, nothing is stored, yet the value is returned and no error
    // is set.
    return value;
  }
}

APMPValue ArrayLiteral(const APMPValues& arguments, const APMPScopePtr& scope, APMPError*) {
  // The elements are the already evaluated arguments.
  return APMPObjectManager::arrayValueWithArray(arguments, scope);
}

APMPValue MapLiteral(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  // Takes key and value pairs. An odd count fails before the map is made.
  if (arguments.size() % 2 != 0) return Fail(error, kAPMPErrorArgumentCount);
  auto map = APMPObjectManager::mapValueWithScope(scope);
  for (std::size_t i = 0; i < arguments.size(); i += 2) {
    const std::u16string name = arguments[i]->stringValueOrError(error);
    if (*error) return APMPUndefined();
    // Pairs are set in order, so a repeated key is set again by the later pair.
    map->setValue(arguments[i + 1], name);
  }
  return map;
}

APMPValue TypeName(const APMPValues& arguments, const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 1, error)) return APMPUndefined();
  // Null, arrays and maps all fall to the default case and give "object".
  const char16_t* name = u"object";
  switch (arguments[0]->kind()) {
  case APMPValueKind::Boolean:
    name = u"boolean";
    break;
  case APMPValueKind::Function:
    name = u"function";
    break;
  case APMPValueKind::Number:
    name = u"number";
    break;
  case APMPValueKind::String:
    name = u"string";
    break;
  case APMPValueKind::Undefined:
    name = u"undefined";
    break;
  default:
    break;
  }
  return APMPString(name);
}

APMPValue UndefinedLiteral(const APMPValues&, const APMPScopePtr&, APMPError*) {
  return APMPUndefined();
}

APMPValue NullLiteral(const APMPValues&, const APMPScopePtr&, APMPError*) { return APMPNull(); }

}  // namespace

APMPLogicalCommandEvaluator::APMPLogicalCommandEvaluator() {
  // The handlers are found again from the statement's name through handlerFor, so these numbers
  // must match the names the statements carry.
  addHandler(1, And);
  addHandler(28, Not);
  addHandler(30, Or);
}

APMPComparisonCommandEvaluator::APMPComparisonCommandEvaluator() {
  addHandler(12, LooseEqual);
  addHandler(18, GreaterThan);
  addHandler(19, GreaterOrEqual);
  addHandler(20, StrictEqual);
  addHandler(21, StrictNotEqual);
  addHandler(23, LessThan);
  addHandler(24, LessOrEqual);
  addHandler(29, LooseNotEqual);
}

APMPValue APMPComparisonCommandEvaluator::evaluateCommand(const std::u16string& command,
                                                          const APMPValues& arguments,
                                                          const APMPScopePtr& scope,
                                                          APMPError* error) const {
  const Handler handler = handlerFor(command);
  // An opcode this family does not own yields undefined before anything is counted or evaluated.
  if (handler == nullptr) return APMPUndefined();
  // Here the count is checked before evaluation, unlike the variable family, so a wrong count
  // evaluates nothing.
  if (!APMPCheckArgumentCount(arguments, 2, error)) return APMPUndefined();
  APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  return handler(values, scope, error);
}

APMPControlCommandEvaluator::APMPControlCommandEvaluator() {
  // Opcodes 5 and 9 share RunArray.
  addHandler(2, MethodCall);
  addHandler(4, Break);
  addHandler(5, RunArray);
  addHandler(6, Continue);
  addHandler(9, RunArray);
  addHandler(13, Sequence);
  addHandler(22, If);
  addHandler(36, Return);
  addHandler(38, Switch);
  addHandler(39, Conditional);
  addHandler(46, StatementArray);
  addHandler(50, FunctionDeclaration);
  addHandler(51, FunctionExpression);
  addHandler(53, BlockStatement);
}

APMPVariableCommandEvaluator::APMPVariableCommandEvaluator() {
  // Opcodes 16 and 17 share PropertyRead.
  addHandler(3, Assignment);
  addHandler(7, ArrayLiteral);
  addHandler(8, MapLiteral);
  addHandler(15, Lookup);
  addHandler(16, PropertyRead);
  addHandler(17, PropertyRead);
  addHandler(40, TypeName);
  addHandler(41, Declaration);
  addHandler(43, PropertyWrite);
  addHandler(44, UndefinedLiteral);
  addHandler(45, NullLiteral);
  addHandler(52, ConstantDeclaration);
}

APMPValue APMPVariableCommandEvaluator::evaluateCommand(const std::u16string& command,
                                                        const APMPValues& arguments,
                                                        const APMPScopePtr& scope,
                                                        APMPError* error) const {
  const Handler handler = handlerFor(command);
  // An opcode this family does not own yields undefined, and nothing is evaluated.
  if (handler == nullptr) return APMPUndefined();
  // Evaluated before the count is checked, so the arguments' effects happen even when the
  // count is wrong.
  APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  // Each handler receives the evaluated values and checks the count itself.
  return handler(values, scope, error);
}
