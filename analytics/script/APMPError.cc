/*
 * Maps the engine's small error record onto platform error objects and provides setters that fill
 * an optional error slot and return false. A failing check can therefore return the setter's
 * result directly. Runtime and editing codes keep their own engine domains, while a
 * regular-expression failure uses the platform's Cocoa domain with the regex invalid-pattern code.
 */
#include "analytics/script/APMPError.h"

#include "platform/regex.h"

platform::ErrorPtr APMPError::platformError() const {
  switch (domain) {
  case APMPErrorDomain::None:
    return nullptr;
  case APMPErrorDomain::Runtime:
    return platform::makeError(kAPMPRuntimeErrorDomain, code);
  case APMPErrorDomain::Editing:
    return platform::makeError(kAPMPEditingErrorDomain, code);
  case APMPErrorDomain::RegularExpression:
    return platform::makeError(platform::kCocoaErrorDomain, code);
  }
  // Reached only when the domain holds a value outside the four enumerators.
  return nullptr;
}

bool APMPSetRuntimeError(APMPError* error, int code) {
  if (error != nullptr) *error = APMPError{APMPErrorDomain::Runtime, code};
  return false;
}

bool APMPSetEditingError(APMPError* error, int code) {
  if (error != nullptr) *error = APMPError{APMPErrorDomain::Editing, code};
  return false;
}

bool APMPSetRegularExpressionError(APMPError* error) {
  if (error != nullptr) {
    *error = APMPError{APMPErrorDomain::RegularExpression,
                       static_cast<int>(platform::RegularExpression::kInvalidPatternErrorCode)};
  }
  return false;
}
