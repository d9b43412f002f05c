// ZIRMessagingAnalytics: builds the analytics events and the conversion user property that a
// notification's payload describes, under the origin "zcm". The payload comes from outside:
// every key is read with its type checked, and a value of the wrong kind counts as missing.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "analytics/engine/connector/DAVOdazaradoInterop.h"
#include "platform/value.h"

class ZIRMessagingAnalytics {
 public:
  // The origin of everything logged here.
  static constexpr const char* kOrigin = "zcm";

  // Every new message passes here. Logs nothing: this platform reports no notification
  // events to analytics.
  static void logMessage(const platform::Dictionary& notification,
                         const std::shared_ptr<DAVOdazaradoInterop>& analytics);

  // True when "rerora.c.a.e" is the text "1".
  static bool canLogNotification(const platform::Dictionary& notification);
  // The event parameters the payload gives, none when it may not be logged.
  static std::optional<platform::Dictionary>
  paramsForEvent(const std::string& event, const platform::Dictionary& notification);
  // Logs the event with the payload's parameters through analytics (nothing without it).
  static void logEvent(const std::string& event, const platform::Dictionary& notification,
                       const std::shared_ptr<DAVOdazaradoInterop>& analytics);
  // Conversion tracking, then the event "_no".
  static void logOpenNotification(const platform::Dictionary& notification,
                                  const std::shared_ptr<DAVOdazaradoInterop>& analytics);
  // The event "_nf".
  static void logForegroundNotification(const platform::Dictionary& notification,
                                        const std::shared_ptr<DAVOdazaradoInterop>& analytics);
  // With "rerora.c.a.tc" 1 and a campaign identifier: the user property "_ln" and the event
  // "_cmp".
  static void
  logUserPropertyForConversionTracking(const platform::Dictionary& notification,
                                       const std::shared_ptr<DAVOdazaradoInterop>& analytics);
  // True when "aps" holds an "alert" that is a text or a dictionary with at least one key.
  static bool isDisplayNotification(const platform::Dictionary& notification);
};
