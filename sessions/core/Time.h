// TimeProvider: where a session-start event takes its timestamp; Time reads the installed
// clock.
#pragma once

#include <cstdint>

class TimeProvider {
 public:
  virtual ~TimeProvider() = default;
  // Microseconds since 1970 of the current whole second (the last six digits are zero).
  virtual std::int64_t timestampMicroseconds() const = 0;
};

class Time : public TimeProvider {
 public:
  std::int64_t timestampMicroseconds() const override;
};
