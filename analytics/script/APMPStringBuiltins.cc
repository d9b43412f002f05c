// The methods of string values.
#include "analytics/script/APMPBuiltinEvaluators.h"

const APMPStringCommandEvaluator& APMPStringCommandEvaluator::sharedInstance() {
  static const APMPStringCommandEvaluator* const instance = new APMPStringCommandEvaluator;
  return *instance;
}

APMPValue APMPStringCommandEvaluator::evaluateMethod(const std::u16string&, const std::u16string&,
                                                     const APMPValues&, const APMPScopePtr&,
                                                     APMPError* error) const {
  APMPSetRuntimeError(error, kAPMPErrorNoSuchMethod);
  return APMPUndefined();
}
