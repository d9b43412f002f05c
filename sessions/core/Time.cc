#include "sessions/core/Time.h"

#include <cmath>
#include <cstdint>

#include "platform/date.h"

std::int64_t Time::timestampMicroseconds() const {
  // Whole seconds only: the fraction is dropped before scaling. A clock set before 1970, or
  // beyond what microseconds in 64 bits can hold, is clamped instead of overflowing.
  constexpr double kLargestSeconds = static_cast<double>(INT64_MAX / 1'000'000);
  const double seconds = platform::Date::now().timeIntervalSince1970();
  if (!(seconds > 0)) return 0;
  if (seconds >= kLargestSeconds) return static_cast<std::int64_t>(kLargestSeconds) * 1'000'000;
  const auto whole = static_cast<std::uint64_t>(std::trunc(seconds));
  return static_cast<std::int64_t>(whole * 1'000'000);
}
