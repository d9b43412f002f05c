/*
 * Statement values hold a function name, an opcode parsed from it once at construction, and their
 * unevaluated argument values. Control values carry break, continue or return (with return's data)
 * out of statement lists. Statements are equal when their names match and their arguments are
 * equal pair by pair, compared recursively under a nesting guard; control values are equal when
 * their type and data match. Break and continue each come from one shared instance, while every
 * return builds a new value around its data.
 */
#include "analytics/script/APMPStatementValue.h"

#include "analytics/script/APMPCommandEvaluator.h"
#include "analytics/script/APMPObjectManager.h"

APMPStatementValue::APMPStatementValue(std::u16string functionName, APMPValues arguments)
    : APMPRuntimeValue(APMPValueKind::Statement), functionName_(std::move(functionName)),
      arguments_(std::move(arguments)), opcode_(APMPOpcodeFromName(functionName_)) {}

bool APMPStatementValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  if (this == &other) return true;
  if (other.kind() != APMPValueKind::Statement) return false;
  const auto& theirs = static_cast<const APMPStatementValue&>(other);
  if (theirs.functionName_ != functionName_ || theirs.arguments_.size() != arguments_.size())
    return false;
  // Arguments may themselves be statements, so the comparison recurses; when the guard refuses
  // entry, the two values count as unequal instead of recursing deeper.
  APMPNestingGuard guard;
  if (!guard.enter(nullptr)) return false;
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    if (!arguments_[i]->isEqualToRuntimeValue(*theirs.arguments_[i])) return false;
  }
  return true;
}

const std::shared_ptr<APMPControlValue>& APMPControlValue::breakValue() {
  // Allocated once and never freed, so the returned reference stays valid even during static
  // destruction.
  static const auto* const instance = new std::shared_ptr<APMPControlValue>(
      std::make_shared<APMPControlValue>(Type::Break, nullptr));
  return *instance;
}

const std::shared_ptr<APMPControlValue>& APMPControlValue::continueValue() {
  static const auto* const instance = new std::shared_ptr<APMPControlValue>(
      std::make_shared<APMPControlValue>(Type::Continue, nullptr));
  return *instance;
}

std::shared_ptr<APMPControlValue> APMPControlValue::returnValueWithData(APMPValue data) {
  return std::make_shared<APMPControlValue>(Type::Return, std::move(data));
}

APMPControlValue::APMPControlValue(Type type, APMPValue data)
    : APMPRuntimeValue(APMPValueKind::Control), type_(type),
      data_(data ? std::move(data) : APMPUndefined()) {}

const char* APMPControlValue::typeName() const {
  switch (type_) {
  case Type::Break:
    return "break";
  case Type::Continue:
    return "continue";
  case Type::Return:
    return "return";
  }
  return "";
}

bool APMPControlValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  if (this == &other) return true;
  if (other.kind() != APMPValueKind::Control) return false;
  const auto& theirs = static_cast<const APMPControlValue&>(other);
  return theirs.type_ == type_ && data_->isEqualToRuntimeValue(*theirs.data_);
}

// Pushing data_ keeps a returned value reachable while it travels up through the statement lists.
void APMPControlValue::mark(APMPMarkStack& stack) { stack.push(data_); }
