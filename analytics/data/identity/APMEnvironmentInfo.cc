/*
 * Supplies environment values for upload bundles through one process-wide instance. The device
 * model comes from an injectable source once and is kept, while the OS version, preferred language
 * and time-zone offset are read again on each call. The language and offset conversions are
 * static, so they can be checked on given inputs.
 */
#include "analytics/data/identity/APMEnvironmentInfo.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include "analytics/data/identity/APMAEU.h"
#include "analytics/messages/APMServices.h"
#include "platform/clock.h"
#include "platform/locale.h"

std::shared_ptr<APMEnvironmentInfo> APMEnvironmentInfo::sharedInstance() {
  // Never destroyed: worker queues may still ask for it while the process exits.
  static const std::shared_ptr<APMEnvironmentInfo>& instance =
      *new std::shared_ptr<APMEnvironmentInfo>(std::make_shared<APMEnvironmentInfo>());
  // Each caller gets its own copy of the shared pointer to the single instance.
  return instance;
}

// A null source falls back to APMAEU::deviceModel.
APMEnvironmentInfo::APMEnvironmentInfo(std::function<std::string()> deviceModelSource)
    : deviceModelSource_(deviceModelSource ? std::move(deviceModelSource)
                                           : std::function<std::string()>(&APMAEU::deviceModel)) {}

std::string APMEnvironmentInfo::deviceModel() {
  deviceModelOnce_.call([this] {
    // An empty result is cached too, so later calls neither retry nor log again.
    deviceModel_ = deviceModelSource_();
    if (deviceModel_.empty()) {
      // errno is copied before the logging call, which could change it.
      const int error = errno;
      APMServicesMonitor()->logWithLevel(2, 14000, "Failed to get device model",
                                         {platform::Value(std::strerror(error))});
    }
  });
  return deviceModel_;
}

std::string APMEnvironmentInfo::deviceOSVersion() { return APMAEU::systemVersion(); }

std::optional<std::string> APMEnvironmentInfo::userDefaultLanguage() {
  std::optional<std::string> language =
      userDefaultLanguageFromPreferredLanguages(platform::Locale::preferredLanguages());
  if (!language) {
    APMServicesMonitor()->logWithLevel(2, 14001, "Failed to get preferred language");
  }
  return language;
}

std::optional<std::string> APMEnvironmentInfo::userDefaultLanguageFromPreferredLanguages(
    const std::vector<std::string>& languages) {
  if (languages.empty()) return std::nullopt;
  std::string language = languages.front();
  for (char& c : language) {
    // Only ASCII letters are lowered, so "en-US" becomes "en-us" and other bytes pass through
    // unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return language;
}

std::int32_t APMEnvironmentInfo::timeZoneOffsetMinutes() {
  return timeZoneOffsetMinutesFromSeconds(
      platform::TimeZone::localSecondsFromGMT(platform::Clock::current().now()));
}

std::int32_t APMEnvironmentInfo::timeZoneOffsetMinutesFromSeconds(std::int64_t secondsFromGMT) {
  // Integer division truncates toward zero: 19800 seconds gives 330, -12600 gives -210, and -90
  // gives -1 rather than -2.
  return static_cast<std::int32_t>(secondsFromGMT / 60);
}
