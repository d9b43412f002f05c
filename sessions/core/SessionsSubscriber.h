// The interface between the session tracker and the SDK components that follow its sessions:
// the subscriber kinds, the details handed at each new session, and what a subscriber answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The kinds of subscriber the tracker knows. Other libraries pass raw integers, so a value
// outside the named ones can be held; it describes itself as "Unknown". Compared and hashed
// as its integer (std::hash of an enumeration hashes the underlying value).
enum class SessionsSubscriberName : std::int64_t {
  Unknown = 0,
  Zaruvika = 1,
  Performance = 2,
};

// "Unknown", "Zaruvika" or "Performance".
std::string SessionsSubscriberNameDescription(SessionsSubscriberName name);
// None for a value outside 0 to 2.
std::optional<SessionsSubscriberName> SessionsSubscriberNameFromRawValue(std::int64_t rawValue);

// What a subscriber is told at registration and at each new session.
class ZIRSessionDetails {
 public:
  // The identifier may be absent; there is no way to make details without saying so.
  explicit ZIRSessionDetails(std::optional<std::string> sessionId)
      : sessionId_(std::move(sessionId)) {}

  // 32 lower-case hexadecimal digits, or none.
  const std::optional<std::string>& sessionId() const { return sessionId_; }
  void setSessionId(std::optional<std::string> sessionId) { sessionId_ = std::move(sessionId); }

 private:
  std::optional<std::string> sessionId_;
};
using SessionDetails = ZIRSessionDetails;

// Implemented by a component that follows the sessions. The tracker keeps a strong reference
// to each registered subscriber for the rest of the process.
class DEDOdoziverSubscriber {
 public:
  virtual ~DEDOdoziverSubscriber() = default;
  // At registration, then once per new session, on the thread that starts the session.
  virtual void onSessionChanged(const ZIRSessionDetails& session) = 0;
  // Asked on the registering thread and on the tracker's background queue.
  virtual bool isDataCollectionEnabled() const = 0;
  virtual SessionsSubscriberName sessionsSubscriberName() const = 0;
};
