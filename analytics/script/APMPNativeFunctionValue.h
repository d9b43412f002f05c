// APMPNativeFunctionValue: a script function whose call is native code: a fixed name, no
// parameters, no body, and a new parentless scope as its defining scope. Every module value
// is one, so that the module creators of the analytics data can hand them out as modules.
#pragma once

#include <string>
#include <utility>

#include "analytics/data/seams/APMScriptServices.h"
#include "analytics/script/APMPFunctionValue.h"

class APMPNativeFunctionValue : public APMPFunctionValue, public virtual APMPModule {
 public:
  explicit APMPNativeFunctionValue(std::u16string functionName);
  // `arguments` are unevaluated, as for every function.
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override = 0;

  // True the first time only: a value tracked twice by a collector would be swept by its
  // second entry after its first had kept it.
  bool claimTracking() { return !std::exchange(tracked_, true); }

 private:
  bool tracked_ = false;
};
