// ZIRCRSNotificationManager: keeps the current report's internal key "com.zaruvika.in-background"
// following the application's active state, so that a report tells whether the application was
// in the foreground when it crashed. Not for the crash path.
#pragma once

#include "platform/notification_center.h"

inline constexpr const char* kZIRCRSInBackgroundKey = "com.zaruvika.in-background";

// Started once per process, after the capture context is set up; its observers stay for the
// life of the process and hold nothing of the object, which may go away.
class ZIRCRSNotificationManager {
 public:
  // Writes the initial state, then observes the application becoming active and resigning
  // active on the default notification centre, from any sender.
  void registerNotificationListener();
  // "0" for the key, written asynchronously on the capture core's logging queue.
  void captureInitialNotificationStates();
  // The key recorded as false ("0") and true ("1").
  void willBecomeActive(const platform::Notification& notification);
  void didBecomeInactive(const platform::Notification& notification);
};
