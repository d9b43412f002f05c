/*
 * Implements script functions. A call evaluates the arguments in the caller's scope, binds them by
 * position in a fresh child of the defining scope, and runs the body through the evaluator,
 * unwrapping a return. A function's own properties may hold further functions, which can be called
 * as methods. Marking pushes the properties, body statements and defining scope; sweeping an
 * unmarked function releases all three, leaving a shell that yields undefined when called.
 */
#include "analytics/script/APMPFunctionValue.h"

#include <cmath>

#include "analytics/script/APMPCommandEvaluator.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPScope.h"
#include "analytics/script/APMPStatementValue.h"
#include "analytics/script/APMPValueFunctions.h"

APMPFunctionValue::APMPFunctionValue(std::u16string functionName,
                                     std::vector<std::u16string> parameterNames,
                                     APMPValues statements, APMPScopePtr definingScope)
    : APMPRuntimeValue(APMPValueKind::Function), functionName_(std::move(functionName)),
      parameterNames_(std::move(parameterNames)), statements_(std::move(statements)),
      definingScope_(std::move(definingScope)) {}

APMPFunctionValue::~APMPFunctionValue() {
  properties_.removeAll();
  // The statements are moved out, so the member's own destruction finds none.
  APMPReleaseDeferred(std::move(statements_));
}

APMPValue APMPFunctionValue::invokeWithArguments(const APMPValues& arguments,
                                                 const APMPScopePtr& scope, APMPError* error) {
  APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  return invokeWithEvaluatedArguments(values, error);
}

APMPValue APMPFunctionValue::invokeWithEvaluatedArguments(const APMPValues& arguments,
                                                          APMPError* error) {
  // A swept function binds nothing and runs nothing.
  if (!definingScope_) return APMPUndefined();
  // Each call counts against the nesting bound; once that bound is exceeded, the call fails with
  // the guard's error and runs nothing.
  APMPNestingGuard guard;
  if (!guard.enter(error)) return APMPUndefined();
  // The body may drop the last other reference to this function (by rebinding its name).
  auto self = shared_from_this();
  APMPScopePtr scope = definingScope_->createChildScope();
  for (std::size_t i = 0; i < parameterNames_.size(); ++i) {
    // Missing arguments bind undefined and extra ones are dropped. Example: f(a, b) called with
    // (1) binds a = 1 and b = undefined.
    scope->addValue(i < arguments.size() ? arguments[i] : APMPUndefined(), parameterNames_[i]);
  }
  APMPValue result = APMPEvaluator::executeStatements(statements_, scope, error);
  if (*error) return APMPUndefined();
  // Only a return control value is unwrapped; any other result, including other control values,
  // passes up unchanged.
  if (APMPIsControlValue(result, APMPControlValue::Type::Return))
    return static_cast<const APMPControlValue&>(*result).data();
  return result;
}

std::u16string APMPFunctionValue::stringValueOrError(APMPError*) const { return functionName_; }
double APMPFunctionValue::doubleValueOrError(APMPError*) const { return NAN; }
bool APMPFunctionValue::booleanValueOrError(APMPError*) const { return true; }

APMPValue APMPFunctionValue::applyWithName(const std::u16string& name, const APMPValues& arguments,
                                           const APMPScopePtr& scope, APMPError* error) {
  // An own property shadows the built-in methods. A non-function property under that name is an
  // error rather than a fallback.
  if (const APMPValue* property = properties_.find(name)) {
    if ((*property)->kind() != APMPValueKind::Function) {
      APMPSetRuntimeError(error, kAPMPErrorNoSuchMethod);
      return APMPUndefined();
    }
    // The local copy holds the function alive while it runs, even if the call removes the
    // property.
    const APMPValue function = *property;
    return static_cast<APMPFunctionValue&>(*function).invokeWithArguments(arguments, scope, error);
  }
  if (name == u"hasOwnProperty") {
    APMPValues values = APMPEvaluateArguments(arguments, scope, error);
    if (*error) return APMPUndefined();
    if (!APMPCheckArgumentCount(values, 1, error)) return APMPUndefined();
    std::u16string property = values[0]->stringValueOrError(error);
    if (*error) return APMPUndefined();
    return APMPBoolean(hasProperty(property));
  }
  return APMPRuntimeValue::applyWithName(name, arguments, scope, error);
}

bool APMPFunctionValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  if (this == &other) return true;
  if (other.kind() != APMPValueKind::Function) return false;
  const auto& theirs = static_cast<const APMPFunctionValue&>(other);
  // Two distinct anonymous functions never compare equal, but two functions sharing a non-empty
  // name do, whatever their bodies.
  return !functionName_.empty() && functionName_ == theirs.functionName_;
}

void APMPFunctionValue::mark(APMPMarkStack& stack) {
  // The flag stops revisiting through cycles, for example a function stored in its own defining
  // scope.
  if (mark_) return;
  mark_ = true;
  properties_.forEachValue([&stack](const APMPValue& value) { stack.push(value); });
  for (const auto& statement : statements_) stack.push(statement);
  stack.pushScope(definingScope_.get());
}

void APMPFunctionValue::sweep() {
  // A marked function survives and clears its flag so the next collection starts unmarked.
  if (mark_) {
    mark_ = false;
    return;
  }
  properties_.removeAll();
  APMPReleaseDeferred(std::move(statements_));
  statements_.clear();
  definingScope_.reset();
}
