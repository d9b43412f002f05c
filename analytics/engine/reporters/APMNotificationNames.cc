/*
 * Each function returns the matching platform application or window notification name as a
 * std::string, for the reporters that observe those notifications.
 */
#include "analytics/engine/reporters/APMNotificationNames.h"

#include "platform/application.h"

std::string APMDidBecomeActiveNotificationName() {
  return platform::kApplicationDidBecomeActiveNotification;
}

std::string APMDidFinishLaunchingNotificationName() {
  return platform::kApplicationDidFinishLaunchingNotification;
}

std::string APMWillResignActiveNotificationName() {
  return platform::kApplicationWillResignActiveNotification;
}

std::string APMWindowDidResignKeyNotificationName() {
  return platform::kWindowDidResignKeyNotification;
}
