/*
 * Provides the shared array and string method evaluators for method calls. As defined here, each
 * evaluateMethod, whatever name it is given, sets the no-such-method runtime error and yields
 * undefined.
 */
#include "analytics/script/APMPBuiltinEvaluators.h"

const APMPArrayCommandEvaluator& APMPArrayCommandEvaluator::sharedInstance() {
  // A function-local static, built once on first use and returned to every caller.
  static const APMPArrayCommandEvaluator instance;
  return instance;
}

APMPValue APMPArrayCommandEvaluator::evaluateMethod(const std::u16string&, APMPArrayValue&,
                                                    const APMPValues&, const APMPScopePtr&,
                                                    APMPError* error) const {
  // The arguments are never evaluated here, so none of their side effects happen.
  APMPSetRuntimeError(error, kAPMPErrorNoSuchMethod);
  return APMPUndefined();
}

const APMPStringCommandEvaluator& APMPStringCommandEvaluator::sharedInstance() {
  static const APMPStringCommandEvaluator instance;
  return instance;
}

APMPValue APMPStringCommandEvaluator::evaluateMethod(const std::u16string&, const std::u16string&,
                                                     const APMPValues&, const APMPScopePtr&,
                                                     APMPError* error) const {
  APMPSetRuntimeError(error, kAPMPErrorNoSuchMethod);
  return APMPUndefined();
}
