// The small shared functions every evaluator uses: argument evaluation and count checks,
// the integer conversions, the equality tests and the kind tests.
#pragma once

#include <cstdint>

#include "analytics/script/APMPRuntimeValue.h"

// Evaluates each statement in order in `scope`; at the first error stops and returns what it
// has (the caller then yields undefined).
APMPValues APMPEvaluateArguments(const APMPValues& statements, const APMPScopePtr& scope,
                                 APMPError* error);

// Exactly, at least, at most `count` entries; otherwise runtime error 9 and false.
bool APMPCheckArgumentCount(const APMPValues& arguments, std::size_t count, APMPError* error);
bool APMPCheckMinimumArgumentCount(const APMPValues& arguments, std::size_t count,
                                   APMPError* error);
bool APMPCheckMaximumArgumentCount(const APMPValues& arguments, std::size_t count,
                                   APMPError* error);

// Arrays, functions, maps and strings.
bool APMPIsObjectLike(const APMPRuntimeValue& value);
// A number or string value whose number reading is a finite non-negative integer.
bool APMPIsArrayIndex(const APMPRuntimeValue& value);

// NaN → 0; ±0 and ±infinity unchanged; otherwise truncated toward zero.
double APMPToInteger(double value);
// NaN and ±infinity → 0; otherwise the truncated value's remainder by 2^32 (with its sign);
// a remainder outside the signed 32-bit range becomes −2^31.
std::int32_t APMPToInt32(double value);
// The same 32 bits read as unsigned.
std::uint32_t APMPToUint32(double value);

bool APMPStringsEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error);
bool APMPNumbersEqual(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error);
// False unless both are of the same kind; numbers and booleans by number, strings by text,
// everything else by identity.
bool APMPStrictEquals(const APMPRuntimeValue& a, const APMPRuntimeValue& b, APMPError* error);

// One step of the statement budget for an evaluation in `scope`: runtime error 18 once the
// budget is used up.
bool APMPCountStatement(const APMPScope& scope, APMPError* error);
