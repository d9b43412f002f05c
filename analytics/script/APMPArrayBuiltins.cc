// The methods of array values.
#include "analytics/script/APMPBuiltinEvaluators.h"

const APMPArrayCommandEvaluator& APMPArrayCommandEvaluator::sharedInstance() {
  static const APMPArrayCommandEvaluator* const instance = new APMPArrayCommandEvaluator;
  return *instance;
}

APMPValue APMPArrayCommandEvaluator::evaluateMethod(const std::u16string&, APMPArrayValue&,
                                                    const APMPValues&, const APMPScopePtr&,
                                                    APMPError* error) const {
  APMPSetRuntimeError(error, kAPMPErrorNoSuchMethod);
  return APMPUndefined();
}
