// Small helpers and constants that several of the engine's files use, kept here once: the
// engine's files are compiled together in batches, where two file-local copies of one name
// would collide. (An error's description as a log context and a typed whole number come from
// the data side's APMLogSupport.h and APMValue.h, included here.)
#pragma once

#include <cstdint>
#include <string>

#include "analytics/data/model/APMLogSupport.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMValue.h"
#include "platform/clock.h"
#include "platform/date.h"
#include "platform/value.h"

// Where console lines about the analytics settings send the developer.
inline constexpr const char* kAPMHelpPage = "https://vilmo.invalid/help/analytics";
inline constexpr std::int64_t kAPMHourMillis = 3600000;
inline constexpr double kAPMSecondsPerDay = 86400;

// Seconds since 1970 from the installed clock, which tests replace (the current date reads it
// too).
inline double APMClockSeconds() { return platform::Clock::current().now().timeIntervalSince1970(); }

// An event name as log lines show it.
inline platform::Value APMEventNameLogContext(const std::string& name) {
  return platform::Value(APMEventNameForLog(platform::Value(name)));
}
