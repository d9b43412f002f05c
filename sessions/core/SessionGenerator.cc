/*
 * Makes lower-case hex session identifiers and records each new session under the mutex that
 * currentSession shares with readers on other threads.
 */
#include "sessions/core/SessionGenerator.h"

#include "platform/text.h"
#include "platform/uuid.h"

std::string SessionGenerator::makeSessionId() {
  std::string text = platform::UUID::random().string();
  std::erase(text, '-');
  return platform::text::asciiLowercased(text);
}

SessionInfo SessionGenerator::makeNextSession() {
  std::string sessionId = makeSessionId();
  std::lock_guard lock(mutex_);
  if (firstSessionId_.empty()) firstSessionId_ = sessionId;
  // Starting from -1, the first session gets index 0, and its identifier stays as firstSessionId_
  // for every later session.
  ++sessionIndex_;
  thisSession_ = SessionInfo{std::move(sessionId), firstSessionId_, collectEvents_, sessionIndex_};
  return *thisSession_;
}

std::optional<SessionInfo> SessionGenerator::currentSession() const {
  std::lock_guard lock(mutex_);
  return thisSession_;
}
