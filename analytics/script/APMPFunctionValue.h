// APMPFunctionValue: a script function (its name, parameter names, body and the scope it was
// defined in, with properties of its own). Native functions derive from it and replace
// invokeWithArguments. A swept function has no body, scope or properties left: calling it
// binds nothing, runs nothing and yields undefined.
#pragma once

#include <string>
#include <vector>

#include "analytics/script/APMPRuntimeValue.h"

class APMPFunctionValue : public APMPRuntimeValue,
                          public std::enable_shared_from_this<APMPFunctionValue> {
 public:
  APMPFunctionValue(std::u16string functionName, std::vector<std::u16string> parameterNames,
                    APMPValues statements, APMPScopePtr definingScope);
  ~APMPFunctionValue() override;

  const std::u16string& functionName() const { return functionName_; }
  const std::vector<std::u16string>& parameterNames() const { return parameterNames_; }
  const APMPValues& statements() const { return statements_; }
  const APMPScopePtr& definingScope() const { return definingScope_; }

  // Evaluates the arguments in the caller's scope, then calls.
  virtual APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                        APMPError* error);
  // Binds the parameters in a new child of the defining scope and runs the body; a return
  // gives its data, anything else is the result as it is.
  APMPValue invokeWithEvaluatedArguments(const APMPValues& arguments, APMPError* error);

  bool hasProperty(const std::u16string& name) const { return properties_.hasName(name); }
  const APMPValue& valueForProperty(const std::u16string& name) const {
    return properties_.valueForName(name);
  }
  void setValue(APMPValue value, const std::u16string& forProperty) {
    properties_.setValue(std::move(value), forProperty);
  }
  void removeValueForProperty(const std::u16string& name) { properties_.removeValueForName(name); }
  std::vector<std::u16string> allPropertyNames() const { return properties_.allNames(); }
  const APMPPropertyMap& propertyMap() const { return properties_; }

  // Its name; NaN; true.
  std::u16string stringValueOrError(APMPError* error) const override;
  double doubleValueOrError(APMPError* error) const override;
  bool booleanValueOrError(APMPError* error) const override;
  APMPValue applyWithName(const std::u16string& name, const APMPValues& arguments,
                          const APMPScopePtr& scope, APMPError* error) override;
  // The same object, or both names non-empty and equal.
  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;
  void mark(APMPMarkStack& stack) override;
  void sweep() override;

 private:
  const std::u16string functionName_;
  std::vector<std::u16string> parameterNames_;
  APMPValues statements_;
  APMPScopePtr definingScope_;
  APMPPropertyMap properties_;
  bool mark_ = false;
};
