// The methods of arrays and strings reached through the method-call opcode.
#pragma once

#include <string>

#include "analytics/script/APMPRuntimeValue.h"

class APMPArrayCommandEvaluator {
 public:
  static const APMPArrayCommandEvaluator& sharedInstance();
  // Unknown names fail with runtime error 17.
  APMPValue evaluateMethod(const std::u16string& name, APMPArrayValue& receiver,
                           const APMPValues& arguments, const APMPScopePtr& scope,
                           APMPError* error) const;
};

class APMPStringCommandEvaluator {
 public:
  static const APMPStringCommandEvaluator& sharedInstance();
  // Unknown names fail with runtime error 17.
  APMPValue evaluateMethod(const std::u16string& name, const std::u16string& receiver,
                           const APMPValues& arguments, const APMPScopePtr& scope,
                           APMPError* error) const;
};
