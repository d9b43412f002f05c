// SessionInfo: the identifiers of one app-quality session as the generator hands them out.
#pragma once

#include <cstdint>
#include <string>

struct SessionInfo {
  // 32 lower-case hexadecimal digits.
  std::string sessionId;
  // The identifier of the process's first session.
  std::string firstSessionId;
  // The process's sampling decision: false drops the session's event.
  bool shouldDispatchEvents = false;
  // 0 for the first session of the process, then one more per session.
  std::int32_t sessionIndex = 0;

  friend bool operator==(const SessionInfo&, const SessionInfo&) = default;
};
