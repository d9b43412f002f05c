/*
 * Shared helpers for evaluators. They evaluate argument statements in order against a scope, check
 * argument lists for exact, minimum and maximum counts, convert numbers to integers and to 32-bit
 * values, and compare values strictly by kind. They also count each statement evaluation against
 * the scope's budget when one is set. A helper that fails reports through the APMPError it is
 * given and returns a neutral result such as false.
 */
#include "analytics/script/APMPValueFunctions.h"

#include <cmath>
#include <limits>

#include "analytics/script/APMPCommandEvaluator.h"
#include "analytics/script/APMPScope.h"

APMPValues APMPEvaluateArguments(const APMPValues& statements, const APMPScopePtr& scope,
                                 APMPError* error) {
  APMPValues values;
  values.reserve(statements.size());
  for (const auto& statement : statements) {
    APMPValue value = APMPEvaluator::evaluateStatement(statement, scope, error);
    // The partial list is returned; callers test the error before using it.
    if (*error) return values;
    values.push_back(std::move(value));
  }
  return values;
}

bool APMPCheckArgumentCount(const APMPValues& arguments, std::size_t count, APMPError* error) {
  // On a count mismatch, the result of the error setter is what is returned, so each check is a
  // single expression.
  return arguments.size() == count || APMPSetRuntimeError(error, kAPMPErrorArgumentCount);
}

bool APMPCheckMinimumArgumentCount(const APMPValues& arguments, std::size_t count,
                                   APMPError* error) {
  return arguments.size() >= count || APMPSetRuntimeError(error, kAPMPErrorArgumentCount);
}

bool APMPCheckMaximumArgumentCount(const APMPValues& arguments, std::size_t count,
                                   APMPError* error) {
  return arguments.size() <= count || APMPSetRuntimeError(error, kAPMPErrorArgumentCount);
}

bool APMPIsObjectLike(const APMPRuntimeValue& value) {
  switch (value.kind()) {
  case APMPValueKind::Array:
  case APMPValueKind::Function:
  case APMPValueKind::Map:
  case APMPValueKind::String:
    return true;
  default:
    return false;
  }
}

bool APMPIsArrayIndex(const APMPRuntimeValue& value) {
  if (value.kind() != APMPValueKind::Number && value.kind() != APMPValueKind::String) return false;
  // The error is local, so a value without a number reading is simply not an index, and no error
  // reaches the caller.
  APMPError error;
  const double number = value.doubleValueOrError(&error);
  return !error && number >= 0 && std::isfinite(number) && std::trunc(number) == number;
}

double APMPToInteger(double value) {
  if (std::isnan(value)) return 0;
  // −0 and the infinities are kept, which lets callers clamp infinite positions to the ends.
  if (value == 0 || std::isinf(value)) return value;
  return std::trunc(value);
}

std::int32_t APMPToInt32(double value) {
  if (!std::isfinite(value)) return 0;
  // For example, 4294967297 leaves a remainder of 1; −5.9 truncates to −5 and stays −5; 2147483648
  // is outside the signed range and becomes −2147483648.
  const double remainder = std::fmod(std::trunc(value), 4294967296.0);
  if (remainder < static_cast<double>(std::numeric_limits<std::int32_t>::min()) ||
      remainder > static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(remainder);
}

// For example, −1 becomes 4294967295.
std::uint32_t APMPToUint32(double value) { return static_cast<std::uint32_t>(APMPToInt32(value)); }

bool APMPStringsEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error) {
  std::u16string left = a.stringValueOrError(error);
  if (*error) return false;
  std::u16string right = b.stringValueOrError(error);
  if (*error) return false;
  return left == right;
}

bool APMPNumbersEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error) {
  const double left = a.doubleValueOrError(error);
  if (*error) return false;
  const double right = b.doubleValueOrError(error);
  if (*error) return false;
  return left == right;
}

bool APMPStrictEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error) {
  // Values of different kinds are never equal, so 1 and "1" differ.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
  case APMPValueKind::Number:
  case APMPValueKind::Boolean:
    return APMPNumbersEqual(a, b, error);
  case APMPValueKind::String:
    return APMPStringsEqual(a, b, error);
  default:
    // Arrays, maps, functions and the other kinds compare by identity.
    return &a == &b;
  }
}

bool APMPCountStatement(const APMPScope& scope, APMPError* error) {
  APMPBudget* budget = scope.budget();
  // Without a budget, every statement is allowed.
  return budget == nullptr || budget->countStatement(error);
}
