// How long the queue tests wait: for what must happen, and while watching for what must not.
#pragma once

namespace platform {

// Generous: a passing test never comes near it.
inline constexpr double kTimeout = 10;
// How long a test watches for something that must not happen.
inline constexpr double kQuietPeriod = 0.05;

}  // namespace platform
