// SessionGenerator: makes the identifier and index of each session of the process, with the
// process's sampling decision.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "sessions/core/SessionInfo.h"

class SessionGenerator {
 public:
  // collectEvents: the sampling decision, the same for every session of the process.
  explicit SessionGenerator(bool collectEvents) : collectEvents_(collectEvents) {}
  SessionGenerator(const SessionGenerator&) = delete;
  SessionGenerator& operator=(const SessionGenerator&) = delete;

  // A new identifier, the first session's identifier, the sampling decision and the next
  // index (0 for the first session); it becomes the current session.
  SessionInfo makeNextSession();
  // The current session; none before the first.
  std::optional<SessionInfo> currentSession() const;
  bool collectEvents() const { return collectEvents_; }

  // A random UUID's 32 hexadecimal digits, lower-cased.
  static std::string makeSessionId();

 private:
  // Sessions start on the main thread; subscribers read the current one as they register,
  // on whatever thread that is.
  mutable std::mutex mutex_;
  std::optional<SessionInfo> thisSession_;
  std::string firstSessionId_;
  std::int32_t sessionIndex_ = -1;
  const bool collectEvents_;
};
