// Reads a notification payload of any bytes, as JSON or as a property list, and hands the
// dictionary to everything that reads payload keys: the contextual-message check and handler
// (on a manual clock, in a fixed time zone), their content and user-information builders, the
// local-time reading of the texts, and the analytics builders without analytics. No key of any
// kind may crash them, and what they build keeps their promises.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "messaging/analytics/ZIRMessagingAnalytics.h"
#include "messaging/analytics/ZIRMessagingContextManagerService.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/plist.h"
#include "platform/user_notifications.h"

namespace {

using Service = ZIRMessagingContextManagerService;

// A payload bigger than any push service delivers is not worth reading.
constexpr std::size_t kMaxPayloadBytes = 64 * 1024;

void setUpOnce() {
  static const bool done = [] {
    // Fixed "now" and time zone, so that an input means the same on every run.
    setenv("TZ", "UTC0", 1);
    tzset();
    platform::Clock::install(std::make_shared<platform::ManualClock>(
        platform::Date::fromTimeIntervalSince1970(1'700'000'000)));
    return true;
  }();
  (void)done;
}

// The date's local calendar time in the form the service reads.
std::string localText(platform::Date date) {
  const std::time_t seconds = static_cast<std::time_t>(date.timeIntervalSince1970());
  std::tm local{};
  fuzz::fuzzCheck(localtime_r(&seconds, &local) != nullptr, "a read date has a calendar time");
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

bool isControlKey(const std::string& key) {
  return key == "aps" || key == "rcm.notification.content-available" ||
         key.starts_with("rerora.c.cm.");
}

void checkContextual(const platform::Dictionary& payload) {
  const auto center = platform::UserNotificationCenter::currentNotificationCenter();
  center->removeAllPendingNotificationRequests();

  const bool contextual = Service::isContextManagerMessage(payload);
  const bool handled = Service::handleContextManagerMessage(payload);
  fuzz::fuzzCheck(contextual || !handled, "only a contextual message is handled");
  const auto pending = center->pendingNotificationRequests();
  fuzz::fuzzCheck(pending.size() <= 1, "a message schedules at most one notification");
  fuzz::fuzzCheck(handled || pending.empty(), "a refused message schedules nothing");
  for (const auto& request : pending) {
    fuzz::fuzzCheck(!request.identifier.empty(), "a request has an identifier");
    fuzz::fuzzCheck(request.trigger && !request.trigger->repeats,
                    "a request fires once at a calendar time");
    for (const auto& [key, value] : request.content.userInfo) {
      fuzz::fuzzCheck(!isControlKey(key), "no control key reaches the user information");
    }
  }

  const platform::Dictionary data = Service::parseDataFromMessage(payload);
  for (const auto& [key, value] : payload) {
    fuzz::fuzzCheck(data.contains(key) != isControlKey(key),
                    "every key but the control keys is kept");
  }
  Service::contentFromContextualMessage(payload);

  for (const char* key : {Service::kLocalTimeStartKey, Service::kLocalTimeEndKey}) {
    const std::string* text = payload[key].asString();
    if (text == nullptr) continue;
    if (const auto date = Service::localDateFromString(*text)) {
      fuzz::fuzzCheck(localText(*date) == *text, "a local time reads back as it was written");
    }
  }
}

void checkAnalytics(const platform::Dictionary& payload) {
  const auto params = ZIRMessagingAnalytics::paramsForEvent("_no", payload);
  fuzz::fuzzCheck(params.has_value() == ZIRMessagingAnalytics::canLogNotification(payload),
                  "parameters exactly when logging is on");
  if (params) {
    for (const auto& [key, value] : *params) {
      fuzz::fuzzCheck(key == "_nmid" || key == "_nmn" || key == "label" || key == "_nt" ||
                          key == "_nmt" || key == "_ndt",
                      "only the table's parameters");
      if (key == "_nmt") fuzz::fuzzCheck(value.integerValue() != 0, "no send time of 0");
    }
  }
  ZIRMessagingAnalytics::isDisplayNotification(payload);
  ZIRMessagingAnalytics::logMessage(payload, nullptr);
  ZIRMessagingAnalytics::logOpenNotification(payload, nullptr);
  ZIRMessagingAnalytics::logForegroundNotification(payload, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setUpOnce();
  fuzz::FuzzInput input(data, size);
  const bool asPropertyList = input.byte() & 1;
  const std::string bytes = input.rest();
  if (bytes.size() > kMaxPayloadBytes) return 0;
  const auto value = asPropertyList ? platform::plist::parse(platform::Data::fromString(bytes))
                                    : platform::json::parse(bytes);
  if (!value || !value->isDictionary()) return 0;
  const platform::Dictionary& payload = *value->asDictionary();
  checkContextual(payload);
  checkAnalytics(payload);
  return 0;
}
