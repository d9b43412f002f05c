// RemoteSettings: the layer of the session settings that the settings service decides. Its
// values come from the cached answer; a stale cache starts one download at a time, and its
// values stay in force until a download replaces them (unless the app identifier changed).
#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "platform/date.h"
#include "platform/value.h"
#include "sessions/settings/SettingsProtocol.h"

class ApplicationInfoProtocol;
class SettingsCacheClient;
class SettingsDownloadClient;

class RemoteSettings : public SettingsProtocol {
 public:
  // The cache's lifetime when the answer names none.
  static constexpr double kDefaultCacheDuration = 3600;

  RemoteSettings(std::shared_ptr<ApplicationInfoProtocol> appInfo,
                 std::shared_ptr<SettingsDownloadClient> downloader,
                 std::shared_ptr<SettingsCacheClient> cache);

  // From the cached answer's "app_quality" object: "sessions_enabled" as a Boolean,
  // "sampling_rate" and "session_timeout_seconds" as numbers (settingsNumber).
  std::optional<bool> enabled() const override;
  std::optional<double> sampleRate() const override;
  std::optional<double> timeoutSeconds() const override;
  void refresh(platform::Date now) override { refreshIfExpired(now); }

  // When the cache is stale at `now` and no download is under way, starts one and returns;
  // its answer rewrites the cache (settings, then a key made at `now`) or, when it fails,
  // leaves the cache as it was.
  void refreshIfExpired(platform::Date now);
  // Whether the cache needs a download at `now`: nothing stored, a missing or damaged key, or
  // another app identifier (these three clear the cache at once), an age beyond the answer's
  // "cache_duration" (3600 seconds when it names no number), or another app version.
  bool isStale(platform::Date now);

 private:
  platform::Dictionary appQuality() const;

  const std::shared_ptr<ApplicationInfoProtocol> appInfo_;
  const std::shared_ptr<SettingsDownloadClient> downloader_;
  const std::shared_ptr<SettingsCacheClient> cache_;
  // Set while a download is under way; the download's completion clears it, also when the
  // layer itself is gone by then.
  const std::shared_ptr<std::atomic<bool>> downloading_ = std::make_shared<std::atomic<bool>>();
};
