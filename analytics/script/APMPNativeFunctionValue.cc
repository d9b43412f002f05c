/*
 * Builds a native function value with no parameters, no body and a fresh parentless scope as its
 * defining scope.
 */
#include "analytics/script/APMPNativeFunctionValue.h"

#include "analytics/script/APMPScope.h"

APMPNativeFunctionValue::APMPNativeFunctionValue(std::u16string functionName)
    : APMPFunctionValue(std::move(functionName), {}, {}, std::make_shared<APMPScope>()) {}
