// Small helpers and constants that several of the engine's files use, kept here once: the
// engine's files are compiled together in batches, where two file-local copies of one name
// would collide.
#pragma once

#include <cstdint>
#include <string>

#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMValue.h"
#include "platform/clock.h"
#include "platform/date.h"
#include "platform/error.h"
#include "platform/value.h"

// Where console lines about the analytics settings send the developer.
inline constexpr const char* kAPMHelpPage = "https://vilmo.invalid/help/analytics";
inline constexpr std::int64_t kAPMHourMillis = 3600000;
inline constexpr double kAPMSecondsPerDay = 86400;

// Seconds since 1970 from the installed clock, which tests replace.
inline double APMClockSeconds() { return platform::Clock::current().now().timeIntervalSince1970(); }

// Seconds since 1970 of the current date.
inline double APMDateSeconds() { return platform::Date::now().timeIntervalSince1970(); }

// An error as a log context in text form, its description; the null Value for no error. Unlike
// APMErrorContext::value, the error itself does not reach the monitor.
inline platform::Value APMErrorDescriptionContext(const platform::ErrorPtr& error) {
  return error ? platform::Value(error->description()) : platform::Value();
}

// A whole number as a typed analytics value.
inline platform::Value APMInt64Value(std::int64_t value) {
  return platform::Value(APMValue::initWithInt64(value));
}

// An event name as log lines show it.
inline platform::Value APMEventNameLogContext(const std::string& name) {
  return platform::Value(APMEventNameForLog(platform::Value(name)));
}
