/*
 * Handles data messages that carry a local start time, turning each one into a local notification
 * at that wall-clock time in the device's time zone. handleContextManagerMessage checks that the
 * start key holds non-empty text, then handleContextManagerLocalTimeMessage parses it with
 * localDateFromString. A future start is scheduled at the start itself. A start that has passed is
 * scheduled shortly after now, but only when a readable end time has not passed. The notification
 * content comes from the message's notification keys, and the other keys go into its user info.
 */
#include "messaging/analytics/ZIRMessagingContextManagerService.h"

#include <cmath>
#include <ctime>
#include <string>

#include "messaging/ZIRMessaging.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "platform/uuid.h"

namespace {

// Keys with this prefix, along with "aps" and the content-available key, are left out of the
// notification's user info.
constexpr const char* kKeyPrefix = "rerora.c.cm.";
constexpr const char* kTitleKey = "rcm.notification.title";
constexpr const char* kBodyKey = "rcm.notification.body";
constexpr const char* kBadgeKey = "rcm.notification.badge";
constexpr const char* kSoundKey = "rcm.notification.sound";
constexpr const char* kClickActionKey = "rcm.notification.click_action";
constexpr const char* kContentAvailableKey = "rcm.notification.content-available";
constexpr const char* kAPSKey = "aps";

// Digits only, exactly as many as the field has.
std::optional<int> fixedDigits(std::string_view text, std::size_t at, std::size_t count) {
  int number = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    number = number * 10 + (text[i] - '0');
  }
  return number;
}

// A year divisible by 100 is a leap year only if it is also divisible by 400.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be from 1 to 12, which the caller checks first, so the index month - 1 stays
// inside the table.
int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// A badge is a count: an integral number, or a text of decimal digits as data messages carry
// numbers.
std::optional<std::int64_t> badgeFrom(const platform::Value& value) {
  if (const auto integer = value.asInt()) return integer;
  const std::string* text = value.asString();
  if (text == nullptr || text->empty() || text->size() > 18) return std::nullopt;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return std::stoll(*text);
}

}  // namespace

// Parses exactly "yyyy-MM-dd HH:mm:ss" as local time, checking each separator at its fixed
// position. Every field is range-checked, with the day checked against its month, so an impossible
// day is rejected instead of being rolled into the next month by mktime.
std::optional<platform::Date>
ZIRMessagingContextManagerService::localDateFromString(std::string_view text) {
  // "yyyy-MM-dd HH:mm:ss"
  if (text.size() != 19 || text[4] != '-' || text[7] != '-' || text[10] != ' ' || text[13] != ':' ||
      text[16] != ':') {
    return std::nullopt;
  }
  const auto year = fixedDigits(text, 0, 4);
  const auto month = fixedDigits(text, 5, 2);
  const auto day = fixedDigits(text, 8, 2);
  const auto hour = fixedDigits(text, 11, 2);
  const auto minute = fixedDigits(text, 14, 2);
  const auto second = fixedDigits(text, 17, 2);
  // A field with any non-digit fails here, and a year of 0000 is rejected just below.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > daysInMonth(*year, *month) ||
      *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  std::tm local{};
  local.tm_year = *year - 1900;
  local.tm_mon = *month - 1;
  local.tm_mday = *day;
  local.tm_hour = *hour;
  local.tm_min = *minute;
  local.tm_sec = *second;
  local.tm_isdst = -1;  // the time zone's rules decide, daylight saving included
  // Reads the current time zone so that the conversion follows the device's present zone settings.
  tzset();
  const std::time_t seconds = std::mktime(&local);
  if (seconds == static_cast<std::time_t>(-1)) {
    // Also the answer for one second before 1970 UTC: only that time reads back the same.
    std::tm back{};
    if (localtime_r(&seconds, &back) == nullptr || back.tm_year != *year - 1900 ||
        back.tm_mon != *month - 1 || back.tm_mday != *day || back.tm_hour != *hour ||
        back.tm_min != *minute || back.tm_sec != *second) {
      return std::nullopt;
    }
  }
  // The result is in whole seconds, since the text has no fraction.
  return platform::Date::fromTimeIntervalSince1970(static_cast<double>(seconds));
}

// Only checks that the start key holds non-empty text; the time itself is not parsed here.
bool ZIRMessagingContextManagerService::isContextManagerMessage(
    const platform::Dictionary& message) {
  if (ZIRMessagingNonEmptyString(message, kLocalTimeStartKey) != nullptr) return true;
  ZIRMessagingLoggerDebug(6000,
                          "Received message missing local start time, not a contextual message.");
  return false;
}

// Gives false only when there is no start text. Otherwise it gives whatever the local-time
// handling decides.
bool ZIRMessagingContextManagerService::handleContextManagerMessage(
    const platform::Dictionary& message) {
  const std::string* start = ZIRMessagingNonEmptyString(message, kLocalTimeStartKey);
  if (start == nullptr) return false;
  ZIRMessagingLoggerDebug(6001, "%@ Received context manager message with local time %@",
                          {"ZIRMessagingAnalytics", *start});
  return handleContextManagerLocalTimeMessage(message);
}

// True means the message was taken, even when it is then dropped for a passed start without an
// end, or for an unreadable or passed end. False comes only from a missing or unparsable start. A
// future start schedules at the start; a passed start with a later end schedules
// kElapsedStartDelay after now.
bool ZIRMessagingContextManagerService::handleContextManagerLocalTimeMessage(
    const platform::Dictionary& message) {
  const std::string* start = ZIRMessagingNonEmptyString(message, kLocalTimeStartKey);
  if (start == nullptr) {
    ZIRMessagingLoggerError(6002, "Invalid local start date format %@. Message dropped",
                            {platform::Value()});
    return false;
  }
  // A start that is no calendar time is as good as none: the message cannot be placed.
  const std::optional<platform::Date> startDate = localDateFromString(*start);
  if (!startDate) {
    ZIRMessagingLoggerError(6002, "Invalid local start date format %@. Message dropped", {*start});
    return false;
  }
  const platform::Date now = platform::Date::now();
  if (now < *startDate) {
    scheduleLocalNotificationForMessage(message, *startDate);
    return true;
  }

  const platform::Value* end = message.find(kLocalTimeEndKey);
  // The end counts as absent when it is missing, null or empty text. An end of any other kind,
  // such as a number, counts as present, fails to parse below, and is logged as invalid.
  const bool hasEnd =
      end != nullptr && !end->isNull() && !(end->isString() && end->asString()->empty());
  if (!hasEnd) {
    ZIRMessagingLoggerInfo(6003, "No end date specified for message, start date elapsed. Message "
                                 "dropped.");
    return true;
  }
  const std::string* endText = end->asString();
  const std::optional<platform::Date> endDate =
      endText ? localDateFromString(*endText) : std::nullopt;
  if (!endDate) {
    // The end cannot be told: showing the message might be too late, so it is not shown.
    ZIRMessagingLoggerError(6004, "Invalid local end date format %@. Message dropped", {*end});
  } else if (*endDate < now) {
    ZIRMessagingLoggerInfo(6005, "End date %@ has already passed. Message dropped.", {*endText});
  } else {
    scheduleLocalNotificationForMessage(message, now.addingTimeInterval(kElapsedStartDelay));
  }
  return true;
}

void ZIRMessagingContextManagerService::scheduleLocalNotificationForMessage(
    const platform::Dictionary& message, platform::Date date) {
  scheduleiOS10LocalNotificationForMessage(message, date);
}

void ZIRMessagingContextManagerService::scheduleiOS10LocalNotificationForMessage(
    const platform::Dictionary& message, platform::Date date) {
  // The date is floored to whole seconds and split into local calendar fields, which form the
  // trigger's date components.
  const std::time_t seconds = static_cast<std::time_t>(std::floor(date.timeIntervalSince1970()));
  std::tm local{};
  tzset();
  if (localtime_r(&seconds, &local) == nullptr) return;

  platform::UserNotificationRequest request;
  request.trigger = platform::UserNotificationCalendarTrigger{
      platform::DateComponents{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                               local.tm_min, local.tm_sec},
      false};
  request.content = contentFromContextualMessage(message);
  const std::string* messageID = ZIRMessagingNonEmptyString(message, kZIRMessagingMessageIDKey);
  // The message ID becomes the request identifier when it is non-empty; otherwise a random UUID is
  // used.
  request.identifier = messageID ? *messageID : platform::UUID::random().string();
  platform::UserNotificationCenter::currentNotificationCenter()->addNotificationRequest(
      request, [](platform::ErrorPtr error) {
        // A scheduling error is only logged; the caller has already returned.
        if (error) {
          ZIRMessagingLoggerError(6006, "Failed scheduling local timezone notification: %@.",
                                  {error->description()});
        }
      });
}

platform::UserNotificationContent ZIRMessagingContextManagerService::contentFromContextualMessage(
    const platform::Dictionary& message) {
  platform::UserNotificationContent content;
  // A badge that badgeFrom cannot read leaves the content's badge empty. A present sound or click
  // action is copied even when empty, while the title and body must be non-empty.
  if (const platform::Value* badge = message.find(kBadgeKey)) content.badge = badgeFrom(*badge);
  if (const std::string* body = ZIRMessagingNonEmptyString(message, kBodyKey)) content.body = *body;
  if (const std::string* title = ZIRMessagingNonEmptyString(message, kTitleKey))
    content.title = *title;
  if (const std::string* sound = message.findString(kSoundKey)) content.sound = *sound;
  if (const std::string* action = message.findString(kClickActionKey)) {
    content.categoryIdentifier = *action;
  }
  platform::Dictionary userInfo = parseDataFromMessage(message);
  if (!userInfo.empty()) content.userInfo = std::move(userInfo);
  return content;
}

platform::Dictionary
ZIRMessagingContextManagerService::parseDataFromMessage(const platform::Dictionary& message) {
  // Copies every other key, so the notification display keys such as the title also end up in the
  // user info.
  platform::Dictionary data;
  for (const auto& [key, value] : message) {
    if (key == kContentAvailableKey || key == kAPSKey || key.starts_with(kKeyPrefix)) continue;
    data.set(key, value);
  }
  return data;
}
