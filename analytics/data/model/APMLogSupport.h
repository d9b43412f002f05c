// What the analytics subsystems' own log lines share: the monitor's levels by name, a wire
// message shown by its bytes, an error shown by its description, and the tag and message code
// of lines written straight to the shared logger. One copy here, so that files compiled in one
// batch do not each define theirs.
#pragma once

#include <cstdint>
#include <string>

#include "platform/error.h"
#include "platform/format.h"
#include "platform/value.h"

// The levels of APMMonitorLogging::logWithLevel. Each severity comes plain (written only),
// monitored (also counted in the health sample) and silent (counted, never written).
inline constexpr std::int64_t kAPMLogLevelError = 0;
inline constexpr std::int64_t kAPMLogLevelMonitoredError = 1;
inline constexpr std::int64_t kAPMLogLevelSilentError = 2;
inline constexpr std::int64_t kAPMLogLevelWarning = 3;
inline constexpr std::int64_t kAPMLogLevelMonitoredWarning = 4;
inline constexpr std::int64_t kAPMLogLevelSilentWarning = 5;
inline constexpr std::int64_t kAPMLogLevelNotice = 6;
inline constexpr std::int64_t kAPMLogLevelDebug = 7;
inline constexpr std::int64_t kAPMLogLevelVerbose = 8;

class NANOMessageBase;

// A line's context for a wire message: its bytes, the one form every message has; the null
// context for none or for one that does not encode.
platform::Value APMMessageContext(const NANOMessageBase* message);

// A line's context for an error: its description, or the null context for none. Unlike
// APMErrorContext the line keeps only the text, not the error.
inline platform::Value APMErrorDescriptionContext(const platform::ErrorPtr& error) {
  return error ? platform::Value(error->description()) : platform::Value();
}

// The service tag of the analytics lines written to the shared logger.
inline constexpr const char* kAPMLogService = "<DedArorarivuva>";
// Their message code: "I-ACS" and the code in six digits.
inline std::string APMLogMessageCode(std::int64_t code) {
  return platform::format("I-ACS%06ld", {code});
}
