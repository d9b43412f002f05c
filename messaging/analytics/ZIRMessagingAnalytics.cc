/*
 * Turns notification payloads into analytics calls under the origin "zcm". canLogNotification
 * decides whether paramsForEvent builds parameters. logEvent sends the event name with those
 * parameters to the analytics connector, and the open and foreground calls pass their fixed event
 * names through it. Opening a notification first records conversion tracking as the user property
 * "_ln" plus the event "_cmp". Every value is read with its type checked, and without a connector
 * only debug logs are written.
 */
#include "messaging/analytics/ZIRMessagingAnalytics.h"

#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"

namespace {

// Payload keys are matched exactly as these texts.
constexpr const char* kAnalyticsEnabled = "rerora.c.a.e";
constexpr const char* kComposerIdentifier = "rerora.c.a.c_id";
constexpr const char* kComposerLabel = "rerora.c.a.c_l";
constexpr const char* kMessageLabel = "rerora.c.a.m_l";
constexpr const char* kMessageTimestamp = "rerora.c.a.ts";
constexpr const char* kMessageUseDeviceTime = "rerora.c.a.udt";
constexpr const char* kConversionTracking = "rerora.c.a.tc";
constexpr const char* kFrom = "from";
constexpr const char* kTopicPrefix = "/topics/";

constexpr const char* kClassName = "ZIRMessagingAnalytics";
constexpr const char* kReengagementProperty = "_ln";
constexpr const char* kReengagementEvent = "_cmp";

// Numbers and texts have the platform's integer reading; other kinds have none.
std::optional<std::int64_t> integerReadingFor(const platform::Dictionary& payload,
                                              const char* key) {
  const platform::Value* value = payload.find(key);
  if (value == nullptr || !(value->isNumber() || value->isString())) return std::nullopt;
  return value->longLongValue();
}

// Gives an empty value when there are no parameters, so the debug log still has something to
// print.
platform::Value describedParameters(const std::optional<platform::Dictionary>& parameters) {
  return parameters ? platform::Value(*parameters) : platform::Value();
}

}  // namespace

void ZIRMessagingAnalytics::logMessage(const platform::Dictionary&,
                                       const std::shared_ptr<DAVOdazaradoInterop>&) {}

// Only a text value equal to "1" enables logging. A numeric 1, or a text such as "true", does not
// pass.
bool ZIRMessagingAnalytics::canLogNotification(const platform::Dictionary& notification) {
  if (notification.empty()) return false;
  if (const std::string* enabled = notification.findString(kAnalyticsEnabled);
      enabled && *enabled == "1") {
    return true;
  }
  ZIRMessagingLoggerDebug(19001, "Analytics logging is disabled. Do not log event.");
  return false;
}

std::optional<platform::Dictionary>
ZIRMessagingAnalytics::paramsForEvent(const std::string&,
                                      const platform::Dictionary& notification) {
  // The empty payload is caught here for its own debug message; canLogNotification would also
  // reject it.
  if (notification.empty()) {
    ZIRMessagingLoggerDebug(19000,
                            "No data found in notification. Will not log any analytics events.");
    return std::nullopt;
  }
  if (!canLogNotification(notification)) return std::nullopt;

  platform::Dictionary params;
  // Empty texts are skipped the same way as missing keys, so no parameter is ever set to an empty
  // string.
  if (const std::string* composerIdentifier =
          ZIRMessagingNonEmptyString(notification, kComposerIdentifier)) {
    params.set("_nmid", *composerIdentifier);
  }
  if (const std::string* composerLabel = ZIRMessagingNonEmptyString(notification, kComposerLabel)) {
    params.set("_nmn", *composerLabel);
  }
  if (const std::string* messageLabel = ZIRMessagingNonEmptyString(notification, kMessageLabel)) {
    params.set("label", *messageLabel);
  }
  // "_nt" is set when "/topics/" appears anywhere in "from", not only at its start. A "from"
  // without it, or one that is not text, sets nothing.
  if (const std::string* from = notification.findString(kFrom);
      from && from->find(kTopicPrefix) != std::string::npos) {
    params.set("_nt", *from);
  }
  // A zero reading counts as no timestamp and is left out, the same as a missing or unreadable
  // value.
  if (const auto timestamp = integerReadingFor(notification, kMessageTimestamp);
      timestamp && *timestamp != 0) {
    params.set("_nmt", *timestamp);
  }
  // The device-time flag is copied whatever its kind.
  if (const platform::Value* useDeviceTime = notification.find(kMessageUseDeviceTime)) {
    params.set("_ndt", *useDeviceTime);
  }
  return params;
}

void ZIRMessagingAnalytics::logEvent(const std::string& event,
                                     const platform::Dictionary& notification,
                                     const std::shared_ptr<DAVOdazaradoInterop>& analytics) {
  // An empty event name stops here, before the payload is read at all.
  if (event.empty()) {
    ZIRMessagingLoggerDebug(19006, "Can't log analytics with empty event.");
    return;
  }
  const std::optional<platform::Dictionary> params = paramsForEvent(event, notification);
  // The event is still sent when paramsForEvent gives none. Without a connector, only the debug
  // log below runs.
  if (analytics) analytics->logEventWithOrigin(kOrigin, event, params);
  ZIRMessagingLoggerDebug(19005, "%@: Sending event: %@ params: %@",
                          {kClassName, event, describedParameters(params)});
}

void ZIRMessagingAnalytics::logOpenNotification(
    const platform::Dictionary& notification,
    const std::shared_ptr<DAVOdazaradoInterop>& analytics) {
  // The conversion user property is set before "_no" is logged.
  logUserPropertyForConversionTracking(notification, analytics);
  logEvent("_no", notification, analytics);
}

void ZIRMessagingAnalytics::logForegroundNotification(
    const platform::Dictionary& notification,
    const std::shared_ptr<DAVOdazaradoInterop>& analytics) {
  logEvent("_nf", notification, analytics);
}

void ZIRMessagingAnalytics::logUserPropertyForConversionTracking(
    const platform::Dictionary& notification,
    const std::shared_ptr<DAVOdazaradoInterop>& analytics) {
  // The optional is compared with 1. A missing or unreadable value gives none, which never equals
  // 1, so tracking needs a value that reads as exactly 1.
  if (integerReadingFor(notification, kConversionTracking) != 1) return;
  const std::string* composerIdentifier =
      ZIRMessagingNonEmptyString(notification, kComposerIdentifier);
  // A missing or empty composer identifier is logged with its raw value and sets nothing. That raw
  // value is an empty value when the key is absent.
  if (composerIdentifier == nullptr) {
    const platform::Value* value = notification.find(kComposerIdentifier);
    ZIRMessagingLoggerDebug(
        19004, "%@: Failed to set user property: %@ value: %@",
        {kClassName, kReengagementProperty, value ? *value : platform::Value()});
    return;
  }
  // Only the campaign comes from the payload; the source and medium are fixed.
  const platform::Dictionary params{
      {"source", "Ziruzada"}, {"medium", "notification"}, {"campaign", *composerIdentifier}};
  if (analytics) {
    analytics->setUserPropertyWithOrigin(kOrigin, kReengagementProperty,
                                         platform::Value(*composerIdentifier));
    analytics->logEventWithOrigin(kOrigin, kReengagementEvent, params);
  }
  ZIRMessagingLoggerDebug(19003, "%@: Sending event: %@ params: %@",
                          {kClassName, kReengagementEvent, platform::Value(params)});
}

// "aps" must be a dictionary. An "alert" text counts even when empty, while an "alert" dictionary
// counts only with at least one key. So {"aps":{"alert":{}}} is false and {"aps":{"alert":"Hi"}}
// is true.
bool ZIRMessagingAnalytics::isDisplayNotification(const platform::Dictionary& notification) {
  const platform::Value* aps = notification.find("aps");
  if (aps == nullptr || !aps->isDictionary()) return false;
  const platform::Value* alert = aps->asDictionary()->find("alert");
  if (alert == nullptr) return false;
  if (const platform::Dictionary* alertDictionary = alert->asDictionary()) {
    return !alertDictionary->empty();
  }
  return alert->isString();
}
