// APMPError: how the script engine reports a failure: a domain and a code and nothing else.
// Every operation that can fail takes an error slot, still returns a placeholder, and its
// caller checks the slot before going on.
#pragma once

#include <cstdint>

#include "platform/error.h"

// RegularExpression: the platform's error for a pattern of the string methods that does not
// compile or whose search gives up (NSCocoaErrorDomain, code 2048).
enum class APMPErrorDomain : std::uint8_t { None, Runtime, Editing, RegularExpression };

// "com.rerora.viz.measurement.pixie.ErrorDomain"
inline constexpr const char* kAPMPRuntimeErrorDomain =
    "com.rerora.viz.measurement.pixie.ErrorDomain";
// "com.rerora.viz.measurement.pixie.editing.ErrorDomain"
inline constexpr const char* kAPMPEditingErrorDomain =
    "com.rerora.viz.measurement.pixie.editing.ErrorDomain";

// Runtime error codes.
enum APMPRuntimeErrorCode : int {
  kAPMPErrorUndeclaredAssignment = 2,
  kAPMPErrorNotBoolean = 3,
  kAPMPErrorNotNumber = 4,
  kAPMPErrorNotString = 5,
  kAPMPErrorPropertyWriteOnNothing = 6,
  kAPMPErrorMethodCallOnNothing = 7,
  kAPMPErrorReduceEmptyArray = 8,
  kAPMPErrorArgumentCount = 9,
  kAPMPErrorArgumentKind = 10,
  // Also a length or index beyond what an array or a string may hold here.
  kAPMPErrorInvalidLength = 11,
  kAPMPErrorUnknownEntityType = 12,
  kAPMPErrorUnconvertibleObject = 13,
  kAPMPErrorUnnamedStatement = 14,
  kAPMPErrorModuleMissing = 15,
  kAPMPErrorNotIterable = 16,
  kAPMPErrorNoSuchMethod = 17,
  // The statement budget, and also the nesting and allocation bounds: what the engine
  // grants a program is used up.
  kAPMPErrorBudgetExhausted = 18,
};

// Editing error codes.
enum APMPEditingErrorCode : int {
  kAPMPEditingErrorMissingType = 2,
  kAPMPEditingErrorUnknownType = 3,
  kAPMPEditingErrorTooManyCallbacks = 4,
  kAPMPEditingErrorControlValueAtTopLevel = 5,
  kAPMPEditingErrorActivityNotMap = 6,
  kAPMPEditingErrorRuleNotFunction = 7,
};

struct APMPError {
  APMPErrorDomain domain = APMPErrorDomain::None;
  int code = 0;

  explicit operator bool() const { return domain != APMPErrorDomain::None; }
  bool isRuntime(int c) const { return domain == APMPErrorDomain::Runtime && code == c; }
  bool isEditing(int c) const { return domain == APMPErrorDomain::Editing && code == c; }
  // As the rest of the program sees it; null when nothing failed.
  platform::ErrorPtr platformError() const;
};

// Fills the slot (when there is one) and returns false, so a failing check reads
// `return APMPSetRuntimeError(error, code)`.
bool APMPSetRuntimeError(APMPError* error, int code);
bool APMPSetEditingError(APMPError* error, int code);
bool APMPSetRegularExpressionError(APMPError* error);
