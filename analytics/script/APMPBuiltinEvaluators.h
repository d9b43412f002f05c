// The methods of arrays and strings reached through the method-call opcode.
#pragma once

#include <string>
#include <unordered_map>

#include "analytics/script/APMPRuntimeValue.h"

class APMPArrayCommandEvaluator {
 public:
  // Takes the receiver and the evaluated arguments.
  using Handler = APMPValue (*)(APMPArrayValue& receiver, const APMPValues& arguments,
                                const APMPScopePtr& scope, APMPError* error);

  static const APMPArrayCommandEvaluator& sharedInstance();
  // `arguments` are unevaluated; they are evaluated in order once the name is known. Unknown
  // names fail with runtime error 17.
  APMPValue evaluateMethod(const std::u16string& name, APMPArrayValue& receiver,
                           const APMPValues& arguments, const APMPScopePtr& scope,
                           APMPError* error) const;

 private:
  APMPArrayCommandEvaluator();
  std::unordered_map<std::u16string, Handler> handlers_;
};

class APMPStringCommandEvaluator {
 public:
  // Takes the receiver's text and the evaluated arguments.
  using Handler = APMPValue (*)(const std::u16string& receiver, const APMPValues& arguments,
                                const APMPScopePtr& scope, APMPError* error);

  static const APMPStringCommandEvaluator& sharedInstance();
  // `arguments` are unevaluated; they are evaluated in order once the name is known. Unknown
  // names fail with runtime error 17.
  APMPValue evaluateMethod(const std::u16string& name, const std::u16string& receiver,
                           const APMPValues& arguments, const APMPScopePtr& scope,
                           APMPError* error) const;

 private:
  APMPStringCommandEvaluator();
  std::unordered_map<std::u16string, Handler> handlers_;
};
