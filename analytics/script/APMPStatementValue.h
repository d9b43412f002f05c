// APMPStatementValue and APMPControlValue: a statement of a program (an opcode such as "22"
// or a function name, with its unevaluated arguments) and the values by which break,
// continue and return travel out of statement lists.
#pragma once

#include <string>

#include "analytics/script/APMPRuntimeValue.h"

class APMPStatementValue final : public APMPRuntimeValue {
 public:
  APMPStatementValue(std::u16string functionName, APMPValues arguments);
  const std::u16string& functionName() const { return functionName_; }
  const APMPValues& arguments() const { return arguments_; }
  // The opcode when the name is one written in plain decimal digits (no sign, no leading
  // zero) and small enough to be one; -1 otherwise.
  int opcode() const { return opcode_; }

  // Same name, same number of arguments, pairwise equal.
  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;

 private:
  const std::u16string functionName_;
  const APMPValues arguments_;
  int opcode_;
};

class APMPControlValue final : public APMPRuntimeValue {
 public:
  enum class Type : std::uint8_t { Break, Continue, Return };

  static const std::shared_ptr<APMPControlValue>& breakValue();
  static const std::shared_ptr<APMPControlValue>& continueValue();
  static std::shared_ptr<APMPControlValue> returnValueWithData(APMPValue data);
  // Undefined data when none is given.
  APMPControlValue(Type type, APMPValue data);

  Type type() const { return type_; }
  // "break", "continue" or "return".
  const char* typeName() const;
  const APMPValue& data() const { return data_; }

  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;
  void mark(APMPMarkStack& stack) override;

 private:
  const Type type_;
  const APMPValue data_;
};

inline bool APMPIsControlValue(const APMPValue& value) {
  return value && value->kind() == APMPValueKind::Control;
}
inline bool APMPIsControlValue(const APMPValue& value, APMPControlValue::Type type) {
  return APMPIsControlValue(value) && static_cast<const APMPControlValue&>(*value).type() == type;
}
