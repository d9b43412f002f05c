// ZIRMessagingContextManagerService: a data message that asks for a notification at a local
// wall-clock time ("rerora.c.cm.lt_start", optionally until "rerora.c.cm.lt_end") becomes a
// local notification scheduled with a calendar trigger in the user-notification centre.
// The payload comes from outside: keys are read with their types checked, and a time that
// does not parse drops the message with a log line.
#pragma once

#include <optional>
#include <string_view>

#include "platform/date.h"
#include "platform/user_notifications.h"
#include "platform/value.h"

class ZIRMessagingContextManagerService {
 public:
  static constexpr const char* kLocalTimeStartKey = "rerora.c.cm.lt_start";
  static constexpr const char* kLocalTimeEndKey = "rerora.c.cm.lt_end";
  // Seconds from now at which a message whose start has passed, but not its end, is shown.
  static constexpr double kElapsedStartDelay = 10;

  // True when the start is a non-empty text.
  static bool isContextManagerMessage(const platform::Dictionary& message);
  // Handles a contextual message; false when it is none (or its start is unusable).
  static bool handleContextManagerMessage(const platform::Dictionary& message);
  // True once the message was scheduled or deliberately dropped for its times.
  static bool handleContextManagerLocalTimeMessage(const platform::Dictionary& message);

  static void scheduleLocalNotificationForMessage(const platform::Dictionary& message,
                                                  platform::Date date);
  // Adds the request (identifier "rcm.message_id", or a new UUID) with a calendar trigger at
  // the date's local year, month, day, hour, minute and second.
  static void scheduleiOS10LocalNotificationForMessage(const platform::Dictionary& message,
                                                       platform::Date date);
  static platform::UserNotificationContent
  contentFromContextualMessage(const platform::Dictionary& message);
  // The payload without "rcm.notification.content-available", "aps" and the keys starting
  // with "rerora.c.cm.".
  static platform::Dictionary parseDataFromMessage(const platform::Dictionary& message);

  // "yyyy-MM-dd HH:mm:ss" read as a wall-clock time of the current time zone; none when the
  // text is not exactly that form or names no such calendar time.
  static std::optional<platform::Date> localDateFromString(std::string_view text);
};
