// The logical, comparison, control and variable opcode families.
#include "analytics/script/APMPCommandEvaluator.h"

APMPLogicalCommandEvaluator::APMPLogicalCommandEvaluator() = default;
APMPValue APMPLogicalCommandEvaluator::evaluateCommand(const std::u16string&, const APMPValues&,
                                                       const APMPScopePtr&, APMPError*) const {
  return APMPUndefined();
}
APMPComparisonCommandEvaluator::APMPComparisonCommandEvaluator() = default;
APMPValue APMPComparisonCommandEvaluator::evaluateCommand(const std::u16string&, const APMPValues&,
                                                          const APMPScopePtr&, APMPError*) const {
  return APMPUndefined();
}
APMPControlCommandEvaluator::APMPControlCommandEvaluator() = default;
APMPValue APMPControlCommandEvaluator::evaluateCommand(const std::u16string&, const APMPValues&,
                                                       const APMPScopePtr&, APMPError*) const {
  return APMPUndefined();
}
APMPVariableCommandEvaluator::APMPVariableCommandEvaluator() = default;
APMPValue APMPVariableCommandEvaluator::evaluateCommand(const std::u16string&, const APMPValues&,
                                                        const APMPScopePtr&, APMPError*) const {
  return APMPUndefined();
}
