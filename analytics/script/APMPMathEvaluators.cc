// The math, bitwise and loop opcode families.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPCommandEvaluator.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPScope.h"
#include "analytics/script/APMPStatementValue.h"
#include "analytics/script/APMPValueFunctions.h"

namespace {

// Eager families: every argument is evaluated, for its side effects, before the handler
// looks at how many there are.
APMPValue evaluateEagerly(const APMPOpcodeTableEvaluator& family, const std::u16string& command,
                          const APMPValues& arguments, const APMPScopePtr& scope,
                          APMPError* error) {
  const auto handler = family.handlerFor(command);
  if (handler == nullptr) return APMPUndefined();
  const APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  return handler(values, scope, error);
}

// The number readings of exactly two operands, a first.
bool twoNumbers(const APMPValues& values, double* a, double* b, APMPError* error) {
  if (!APMPCheckArgumentCount(values, 2, error)) return false;
  *a = values[0]->doubleValueOrError(error);
  if (*error) return false;
  *b = values[1]->doubleValueOrError(error);
  return !*error;
}

template <double (*Operation)(double, double)>
APMPValue binaryArithmetic(const APMPValues& values, const APMPScopePtr&, APMPError* error) {
  double a = 0;
  double b = 0;
  if (!twoNumbers(values, &a, &b, error)) return APMPUndefined();
  return APMPNumber(Operation(a, b));
}

double divide(double a, double b) { return a / b; }
double multiply(double a, double b) { return a * b; }
double subtract(double a, double b) { return a - b; }
// Truncated toward zero, so the sign follows a; fmod already gives NaN for a zero divisor or
// an infinite dividend and a itself for an infinite divisor.
double truncatedRemainder(double a, double b) { return std::fmod(a, b); }

APMPValue add(const APMPValues& values, const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckArgumentCount(values, 2, error)) return APMPUndefined();
  const APMPValue& a = values[0];
  const APMPValue& b = values[1];
  if (!APMPIsObjectLike(*a) && !APMPIsObjectLike(*b)) {
    const double left = a->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    const double right = b->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    return APMPNumber(left + right);
  }
  std::u16string text = a->stringValueOrError(error);
  if (*error) return APMPUndefined();
  const std::u16string right = b->stringValueOrError(error);
  if (*error) return APMPUndefined();
  // A program that keeps doubling a string must run into an error, not into the end of
  // memory: the length is bounded per string and the units made are charged per event.
  const std::size_t length = text.size() + right.size();
  if (length > kAPMPMaxStringLength) {
    APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
    return APMPUndefined();
  }
  if (!APMPBudget::chargeCurrent(length, error)) return APMPUndefined();
  text += right;
  return APMPString(std::move(text));
}

APMPValue negate(const APMPValues& values, const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckArgumentCount(values, 1, error)) return APMPUndefined();
  const double a = values[0]->doubleValueOrError(error);
  if (*error) return APMPUndefined();
  return APMPNumber(-a);
}

template <std::size_t Count>
APMPValue firstArgument(const APMPValues& values, const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckArgumentCount(values, Count, error)) return APMPUndefined();
  return values[0];
}

// The low five bits of a shift count.
unsigned shiftCount(double count) { return APMPToUint32(count) & 31U; }

template <std::int32_t (*Operation)(std::int32_t, std::int32_t)>
APMPValue binaryBitwise(const APMPValues& values, const APMPScopePtr&, APMPError* error) {
  double a = 0;
  double b = 0;
  if (!twoNumbers(values, &a, &b, error)) return APMPUndefined();
  return APMPNumber(Operation(APMPToInt32(a), APMPToInt32(b)));
}

std::int32_t bitAnd(std::int32_t a, std::int32_t b) { return a & b; }
std::int32_t bitOr(std::int32_t a, std::int32_t b) { return a | b; }
std::int32_t bitXor(std::int32_t a, std::int32_t b) { return a ^ b; }

APMPValue shiftLeft(const APMPValues& values, const APMPScopePtr&, APMPError* error) {
  double a = 0;
  double b = 0;
  if (!twoNumbers(values, &a, &b, error)) return APMPUndefined();
  // Shifted as unsigned so the bits pushed out are simply lost.
  const std::uint32_t bits = static_cast<std::uint32_t>(APMPToInt32(a)) << shiftCount(b);
  return APMPNumber(static_cast<std::int32_t>(bits));
}

APMPValue shiftRight(const APMPValues& values, const APMPScopePtr&, APMPError* error) {
  double a = 0;
  double b = 0;
  if (!twoNumbers(values, &a, &b, error)) return APMPUndefined();
  return APMPNumber(APMPToInt32(a) >> shiftCount(b));
}

APMPValue shiftRightUnsigned(const APMPValues& values, const APMPScopePtr&, APMPError* error) {
  double a = 0;
  double b = 0;
  if (!twoNumbers(values, &a, &b, error)) return APMPUndefined();
  return APMPNumber(APMPToUint32(a) >> shiftCount(b));
}

APMPValue bitNot(const APMPValues& values, const APMPScopePtr&, APMPError* error) {
  if (!APMPCheckArgumentCount(values, 1, error)) return APMPUndefined();
  const double a = values[0]->doubleValueOrError(error);
  if (*error) return APMPUndefined();
  return APMPNumber(~APMPToInt32(a));
}

// What a loop does after one run of its body.
enum class LoopStep { Next, Stop };

// Runs the body's statements once in `scope`. An error or a break stops the loop with
// undefined; a return stops it with the return value, so the enclosing function returns;
// anything else (continue included) lets it go on.
LoopStep APMPLoopRunBody(const APMPArrayValue& body, const APMPScopePtr& scope, APMPValue* result,
                         APMPError* error) {
  const APMPValue outcome = APMPEvaluator::executeStatements(body.allElements(), scope, error);
  if (*error || APMPIsControlValue(outcome, APMPControlValue::Type::Break)) {
    *result = APMPUndefined();
    return LoopStep::Stop;
  }
  if (APMPIsControlValue(outcome, APMPControlValue::Type::Return)) {
    *result = outcome;
    return LoopStep::Stop;
  }
  return LoopStep::Next;
}

// The statement array a loop runs, or runtime error 10.
const APMPArrayValue* loopBody(const APMPValue& value, APMPError* error) {
  if (value->kind() != APMPValueKind::Array) {
    APMPSetRuntimeError(error, kAPMPErrorArgumentKind);
    return nullptr;
  }
  return static_cast<const APMPArrayValue*>(value.get());
}

bool booleanOf(const APMPValue& statement, const APMPScopePtr& scope, APMPError* error) {
  const APMPValue value = APMPEvaluator::evaluateStatement(statement, scope, error);
  if (*error) return false;
  return value->booleanValueOrError(error);
}

// The items a key or value loop visits, fixed before the first iteration so the body's
// changes to the collection do not change them. Keys and one-unit strings are made one at a
// time as the loop reaches them: a loop over a long string or array would otherwise hold a
// value for every item at once.
class LoopItems {
 public:
  static LoopItems keysOf(const APMPValue& collection) {
    LoopItems items;
    switch (collection->kind()) {
    case APMPValueKind::String:
      items.indexCount_ = static_cast<const APMPStringValue&>(*collection).value().size();
      break;
    case APMPValueKind::Array: {
      const auto& array = static_cast<const APMPArrayValue&>(*collection);
      items.names_ = array.propertyMap().allNames();
      items.present_.reserve(array.count());
      for (const APMPValue& slot : array.slots()) {
        items.present_.push_back(!APMPArrayValue::isHole(slot));
      }
      items.indexCount_ = array.count();
      break;
    }
    case APMPValueKind::Map:
      items.names_ = static_cast<const APMPMapValue&>(*collection).allPropertyNames();
      break;
    case APMPValueKind::Function:
      items.names_ = static_cast<const APMPFunctionValue&>(*collection).allPropertyNames();
      break;
    default:
      break;
    }
    return items;
  }

  // Null, with runtime error 16, for anything but a string or an array.
  static std::optional<LoopItems> valuesOf(const APMPValue& collection, APMPError* error) {
    LoopItems items;
    if (collection->kind() == APMPValueKind::String) {
      items.text_ = std::static_pointer_cast<APMPStringValue>(collection);
      items.indexCount_ = items.text_->value().size();
      return items;
    }
    if (collection->kind() == APMPValueKind::Array) {
      items.elements_ = static_cast<const APMPArrayValue&>(*collection).allElements();
      return items;
    }
    APMPSetRuntimeError(error, kAPMPErrorNotIterable);
    return std::nullopt;
  }

  // Calls `visit` with each item in order until it returns false.
  template <typename Visit> void forEach(Visit&& visit) const {
    for (const std::u16string& name : names_) {
      if (!visit(APMPString(name))) return;
    }
    for (const APMPValue& element : elements_) {
      if (!visit(element)) return;
    }
    for (std::size_t index = 0; index < indexCount_; ++index) {
      if (!present_.empty() && !present_[index]) continue;
      APMPValue item = text_ ? APMPString(std::u16string(1, text_->value()[index]))
                             : APMPString(APMPFormatNumber(static_cast<double>(index)));
      if (!visit(item)) return;
    }
  }

 private:
  std::vector<std::u16string> names_;
  APMPValues elements_;
  // Indexes 0 to indexCount_ - 1: as key strings, or as the code units of text_ when set;
  // for an array only those marked present.
  std::size_t indexCount_ = 0;
  std::vector<bool> present_;
  std::shared_ptr<const APMPStringValue> text_;
};

enum class LoopOver { Keys, Values };
// Where each item is bound: assigned through the current scope, or bound in a fresh child.
enum class LoopBinding { Assigned, Immutable, Mutable };

template <LoopOver Over, LoopBinding Binding>
APMPValue itemLoop(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 3, error)) return APMPUndefined();
  const APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  const std::u16string name = values[0]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  std::optional<LoopItems> items;
  if constexpr (Over == LoopOver::Keys) {
    items = LoopItems::keysOf(values[1]);
  } else {
    items = LoopItems::valuesOf(values[1], error);
    if (*error) return APMPUndefined();
  }
  const APMPArrayValue* body = loopBody(values[2], error);
  if (*error) return APMPUndefined();

  APMPValue result = APMPUndefined();
  items->forEach([&](APMPValue item) {
    if constexpr (Binding == LoopBinding::Assigned) {
      scope->setValue(std::move(item), name);
      return APMPLoopRunBody(*body, scope, &result, error) == LoopStep::Next;
    } else {
      const APMPScopePtr iteration = scope->createChildScope();
      if constexpr (Binding == LoopBinding::Immutable) {
        iteration->addImmutableValue(std::move(item), name);
      } else {
        iteration->addValue(std::move(item), name);
      }
      return APMPLoopRunBody(*body, iteration, &result, error) == LoopStep::Next;
    }
  });
  return *error ? APMPUndefined() : result;
}

// A child of `outer` holding its own binding of every loop variable, copied from `from`.
APMPScopePtr iterationScope(const APMPScopePtr& outer, const APMPScope& from,
                            const std::vector<std::u16string>& names) {
  APMPScopePtr scope = outer->createChildScope();
  for (const std::u16string& name : names) scope->addValue(from.valueForName(name), name);
  return scope;
}

// for (init; test; update): every iteration runs in its own copy of the loop variables, so a
// function made in the body keeps the values of its iteration.
APMPValue countingLoop(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 4, error)) return APMPUndefined();
  const APMPValue nameList = APMPEvaluator::evaluateStatement(arguments[0], scope, error);
  if (*error || !loopBody(nameList, error)) return APMPUndefined();
  const APMPValue bodyValue = APMPEvaluator::evaluateStatement(arguments[3], scope, error);
  if (*error) return APMPUndefined();
  const APMPArrayValue* body = loopBody(bodyValue, error);
  if (*error) return APMPUndefined();

  std::vector<std::u16string> names;
  for (const APMPValue& element : static_cast<const APMPArrayValue&>(*nameList).allElements()) {
    names.push_back(element->stringValueOrError(error));
    if (*error) return APMPUndefined();
  }
  APMPScopePtr iteration = iterationScope(scope, *scope, names);
  APMPValue result = APMPUndefined();
  for (;;) {
    const bool go = booleanOf(arguments[1], iteration, error);
    if (*error || !go) return APMPUndefined();
    if (APMPLoopRunBody(*body, iteration, &result, error) == LoopStep::Stop) return result;
    APMPScopePtr next = iterationScope(scope, *iteration, names);
    APMPEvaluator::evaluateStatement(arguments[2], next, error);
    if (*error) return APMPUndefined();
    iteration = std::move(next);
  }
}

// while, and do-while when the run-first flag is true; all in the current scope.
APMPValue genericLoop(const APMPValues& arguments, const APMPScopePtr& scope, APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 4, error)) return APMPUndefined();
  const bool runFirst = booleanOf(arguments[2], scope, error);
  if (*error) return APMPUndefined();
  const APMPValue bodyValue = APMPEvaluator::evaluateStatement(arguments[3], scope, error);
  if (*error) return APMPUndefined();
  const APMPArrayValue* body = loopBody(bodyValue, error);
  if (*error) return APMPUndefined();

  APMPValue result = APMPUndefined();
  if (runFirst && APMPLoopRunBody(*body, scope, &result, error) == LoopStep::Stop) return result;
  for (;;) {
    const bool go = booleanOf(arguments[0], scope, error);
    if (*error || !go) return APMPUndefined();
    if (APMPLoopRunBody(*body, scope, &result, error) == LoopStep::Stop) return result;
    APMPEvaluator::evaluateStatement(arguments[1], scope, error);
    if (*error) return APMPUndefined();
  }
}

}  // namespace

APMPMathCommandEvaluator::APMPMathCommandEvaluator() {
  addHandler(0, add);
  addHandler(10, binaryArithmetic<divide>);
  addHandler(25, binaryArithmetic<truncatedRemainder>);
  addHandler(26, binaryArithmetic<multiply>);
  addHandler(27, negate);
  addHandler(32, firstArgument<2>);
  addHandler(33, firstArgument<2>);
  addHandler(34, firstArgument<1>);
  addHandler(35, firstArgument<1>);
  addHandler(37, binaryArithmetic<subtract>);
}

APMPValue APMPMathCommandEvaluator::evaluateCommand(const std::u16string& command,
                                                    const APMPValues& arguments,
                                                    const APMPScopePtr& scope,
                                                    APMPError* error) const {
  return evaluateEagerly(*this, command, arguments, scope, error);
}

APMPBitwiseCommandEvaluator::APMPBitwiseCommandEvaluator() {
  addHandler(56, binaryBitwise<bitAnd>);
  addHandler(57, shiftLeft);
  addHandler(58, bitNot);
  addHandler(59, binaryBitwise<bitOr>);
  addHandler(60, shiftRight);
  addHandler(61, shiftRightUnsigned);
  addHandler(62, binaryBitwise<bitXor>);
}

APMPValue APMPBitwiseCommandEvaluator::evaluateCommand(const std::u16string& command,
                                                       const APMPValues& arguments,
                                                       const APMPScopePtr& scope,
                                                       APMPError* error) const {
  return evaluateEagerly(*this, command, arguments, scope, error);
}

APMPLoopCommandEvaluator::APMPLoopCommandEvaluator() {
  addHandler(42, genericLoop);
  addHandler(47, itemLoop<LoopOver::Keys, LoopBinding::Assigned>);
  addHandler(54, itemLoop<LoopOver::Keys, LoopBinding::Immutable>);
  addHandler(55, itemLoop<LoopOver::Keys, LoopBinding::Mutable>);
  addHandler(63, countingLoop);
  addHandler(64, itemLoop<LoopOver::Values, LoopBinding::Assigned>);
  addHandler(65, itemLoop<LoopOver::Values, LoopBinding::Immutable>);
  addHandler(66, itemLoop<LoopOver::Values, LoopBinding::Mutable>);
}
