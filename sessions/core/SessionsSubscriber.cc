/*
 * Maps subscriber kinds to display names and turns raw integers into kinds, refusing values
 * outside the named range.
 */
#include "sessions/core/SessionsSubscriber.h"

std::string SessionsSubscriberNameDescription(SessionsSubscriberName name) {
  switch (name) {
  case SessionsSubscriberName::Zaruvika:
    return "Zaruvika";
  case SessionsSubscriberName::Performance:
    return "Performance";
  case SessionsSubscriberName::Unknown:
    break;
  }
  return "Unknown";
}

std::optional<SessionsSubscriberName> SessionsSubscriberNameFromRawValue(std::int64_t rawValue) {
  // Example: 0 is accepted and gives Unknown, 2 gives Performance.
  if (rawValue < 0 || rawValue > 2) return std::nullopt;
  return static_cast<SessionsSubscriberName>(rawValue);
}
