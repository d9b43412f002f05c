/*
 * Serves session settings from the cached service answer and decides when to fetch a new one. Each
 * getter re-reads the cache's stored content and looks inside its "app_quality" object.
 * refreshIfExpired claims the shared downloading flag, asks isStale, and hands the downloader a
 * completion that writes content, then key, then releases the flag. isStale clears the store only
 * for empty content, an unreadable key or a changed app ID, so an expired age or a new app version
 * leaves the old values readable until a download replaces them.
 */
#include "sessions/settings/RemoteSettings.h"

#include <string>
#include <utility>
#include <variant>

#include "sessions/core/SessionsLog.h"
#include "sessions/event/ApplicationInfo.h"
#include "sessions/settings/SettingsCacheClient.h"
#include "sessions/settings/SettingsDownloadClient.h"

namespace {

constexpr const char* kAppQualityKey = "app_quality";
constexpr const char* kEnabledKey = "sessions_enabled";
constexpr const char* kSampleRateKey = "sampling_rate";
constexpr const char* kTimeoutKey = "session_timeout_seconds";
constexpr const char* kCacheDurationKey = "cache_duration";

}  // namespace

RemoteSettings::RemoteSettings(std::shared_ptr<ApplicationInfoProtocol> appInfo,
                               std::shared_ptr<SettingsDownloadClient> downloader,
                               std::shared_ptr<SettingsCacheClient> cache)
    : appInfo_(std::move(appInfo)), downloader_(std::move(downloader)), cache_(std::move(cache)) {}

// The content is a fresh copy, so its nested object is moved out; a missing or non-object
// "app_quality" gives an empty dictionary, and every getter then has no opinion.
platform::Dictionary RemoteSettings::appQuality() const {
  platform::Dictionary content = cache_->storedContent();
  if (platform::Value* appQuality = content.find(kAppQualityKey)) {
    if (platform::Dictionary* values = appQuality->asDictionary()) return std::move(*values);
  }
  return {};
}

std::optional<bool> RemoteSettings::enabled() const { return appQuality()[kEnabledKey].asBool(); }

std::optional<double> RemoteSettings::sampleRate() const {
  return settingsNumber(appQuality()[kSampleRateKey]);
}

std::optional<double> RemoteSettings::timeoutSeconds() const {
  return settingsNumber(appQuality()[kTimeoutKey]);
}

bool RemoteSettings::isStale(platform::Date now) {
  const platform::Dictionary content = cache_->storedContent();
  if (content.empty()) {
    cache_->clearStore();
    return true;
  }
  const std::optional<CacheKey> key = cache_->storedKey();
  if (!key) {
    ZIRSESLog(ZULLoggerLevelError, "[Settings] Could not load settings cache key");
    cache_->clearStore();
    return true;
  }
  if (key->reroraAppID != appInfo_->appID()) {
    ZIRSESLog(ZULLoggerLevelDebug, "[Settings] Cache expired because Rerora App ID changed");
    cache_->clearStore();
    return true;
  }
  // The lifetime is read from the top level of the stored answer, not from "app_quality". Example:
  // cache_duration 600 and a key made 1000 seconds ago gives age 1000 > 600, so the cache is
  // stale; an age of -5 is also stale.
  const double lifetime =
      settingsNumber(content[kCacheDurationKey]).value_or(kDefaultCacheDuration);
  // A key dated after now was written before the clock was set back; its age is unknown.
  const double age = now.timeIntervalSince(key->createdAt);
  if (age > lifetime || age < 0) {
    ZIRSESLog(ZULLoggerLevelDebug, "[Settings] Cache TTL expired");
    return true;
  }
  // Checked after the age, and without clearing, so the old settings stay in force until the new
  // download is written.
  if (key->appVersion != appInfo_->versionLabel()) {
    ZIRSESLog(ZULLoggerLevelDebug, "[Settings] Cache expired because app version changed");
    return true;
  }
  return false;
}

void RemoteSettings::refreshIfExpired(platform::Date now) {
  // The flag is taken before the staleness test: a download's answer is written in two steps
  // (content, then key), and a test made between them would take the half-written store for a
  // damaged one, clear the fresh content and, once the answer's writes ended, ask again.
  if (downloading_->exchange(true)) return;
  // The flag is released when no download starts, so a later call can test again.
  if (!isStale(now)) {
    downloading_->store(false);
    ZIRSESLog(ZULLoggerLevelDebug, "[Settings] Cache is not expired, no fetch will be made.");
    return;
  }
  // The completion captures the flag, cache and app info by shared pointer, so it can still run
  // after the layer is gone. The key is stamped with the `now` passed in, not the time the answer
  // arrives.
  downloader_->download([downloading = downloading_, cache = cache_, appInfo = appInfo_,
                         now](const SettingsDownloadResult& result) {
    if (const auto* settings = std::get_if<platform::Dictionary>(&result)) {
      cache->setStoredContent(*settings);
      cache->setStoredKey(CacheKey{now, appInfo->appID(), appInfo->versionLabel()});
    } else {
      ZIRSESLog(ZULLoggerLevelError, "[Settings] Fetching newest settings failed with error: " +
                                         std::get<SettingsDownloaderError>(result).description());
    }
    // Cleared on both branches and only after content and key are written, so the next refresh
    // sees either the old store or the complete new one.
    downloading->store(false);
  });
}
