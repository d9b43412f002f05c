// The math, bitwise and loop opcode families.
#include "analytics/script/APMPCommandEvaluator.h"

APMPMathCommandEvaluator::APMPMathCommandEvaluator() = default;
APMPValue APMPMathCommandEvaluator::evaluateCommand(const std::u16string&, const APMPValues&,
                                                    const APMPScopePtr&, APMPError*) const {
  return APMPUndefined();
}
APMPBitwiseCommandEvaluator::APMPBitwiseCommandEvaluator() = default;
APMPValue APMPBitwiseCommandEvaluator::evaluateCommand(const std::u16string&, const APMPValues&,
                                                       const APMPScopePtr&, APMPError*) const {
  return APMPUndefined();
}
APMPLoopCommandEvaluator::APMPLoopCommandEvaluator() = default;
APMPValue APMPLoopCommandEvaluator::evaluateCommand(const std::u16string&, const APMPValues&,
                                                    const APMPScopePtr&, APMPError*) const {
  return APMPUndefined();
}
