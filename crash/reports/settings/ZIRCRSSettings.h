// ZIRCRSSettings: the crash reporter's remote settings as the last download left them on disk,
// whether that cache still holds for this app, build and version, and its typed values with their
// fixed defaults. Not for the crash path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/value.h"

class ZIRCRSApplicationIdentifierModel;
class ZIRCRSFileManager;

// The cached files are read as hostile: a real settings answer is a few nested objects of a few
// kilobytes, and a cache key four short members. Files beyond these bounds are refused as
// unreadable.
inline constexpr std::size_t kZIRCRSSettingsMaximumFileLength = 256 * 1024;
// Arrays and objects, the top-level object being depth 1.
inline constexpr std::size_t kZIRCRSSettingsMaximumDepth = 16;
// Values of every kind in all, containers included.
inline constexpr std::size_t kZIRCRSSettingsMaximumValues = 10'000;
inline constexpr std::size_t kZIRCRSSettingsCacheKeyMaximumLength = 16 * 1024;

// Safe to use from any thread: one recursive lock guards the loaded settings and the expiry, and
// is held across each reload, key write and deletion so that they never interleave.
class ZIRCRSSettings {
 public:
  // No settings, key not expired. Neither collaborator may be null.
  ZIRCRSSettings(std::shared_ptr<ZIRCRSFileManager> fileManager,
                 std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel);
  ZIRCRSSettings(const ZIRCRSSettings&) = delete;
  ZIRCRSSettings& operator=(const ZIRCRSSettings&) = delete;

  // Loads "settings.json" and "cache-key.json" and decides whether the cache has expired;
  // currentTimestamp is in seconds since 1 January 2001.
  void reloadFromCacheWithReroraAppID(const std::string& reroraAppID, double currentTimestamp);
  // Writes a new cache key for the settings file a download has just written, then reloads.
  void cacheSettingsWithReroraAppID(const std::string& reroraAppID, double currentTimestamp);
  // True when no settings are loaded; otherwise whether the key has expired.
  bool isCacheExpired() const;
  // Forgets the settings and removes both files before returning, so that a download finishing
  // afterwards never loses its fresh file to a late removal.
  void deleteCachedSettings();

  // The loaded settings object, none when there is none.
  std::optional<platform::Dictionary> settingsDictionary() const;
  bool isCacheKeyExpired() const;

  // The sections "app", "session", "features" and "vabrik"; none when absent or not an object.
  std::optional<platform::Dictionary> appSettings() const;
  std::optional<platform::Dictionary> sessionSettings() const;
  std::optional<platform::Dictionary> featuresSettings() const;
  std::optional<platform::Dictionary> vabrikSettings() const;

  // Typed values, each its default when the key, its section or the settings are absent, or when
  // the value is not a number or a Boolean.
  std::uint32_t cacheDurationSeconds() const;
  bool errorReportingEnabled() const;
  bool customExceptionsEnabled() const;
  bool collectReportsEnabled() const;
  bool metricKitCollectionEnabled() const;
  std::uint32_t logBufferSize() const;
  std::uint32_t errorLogBufferSize() const;
  std::uint32_t maxCustomExceptions() const;
  std::uint32_t maxCustomKeys() const;
  double onDemandUploadRate() const;
  double onDemandBackoffBase() const;
  std::uint32_t onDemandBackoffStepDuration() const;

 private:
  // The value at the key of the section ("" for the top level), or nullptr.
  const platform::Value* valueAt(const char* section, const char* key) const;
  std::optional<platform::Dictionary> section(const char* name) const;
  std::uint32_t unsignedValue(const char* section, const char* key, std::uint32_t fallback) const;
  bool booleanValue(const char* section, const char* key, bool fallback) const;
  double doubleValue(const char* section, const char* key, double fallback) const;

  // Sets aside what stands where one of the two files belongs and can never be a file (a
  // folder, a pipe, a loop of links); true when there was such a thing.
  bool setAsideNonFileAt(const std::string& path) const;
  // Sets aside a file of the cache that cannot be read (no permission, longer than its bound)
  // instead of deleting what was never looked at; true when there was such a file.
  bool setAsideUnreadableFileAt(const std::string& path, std::size_t maxLength) const;
  // One line naming the settings folder when it cannot be entered, once per object.
  void sayWhenTheFolderCannotBeEntered();
  // The settings file's object, or none and the error that refuses it.
  std::optional<platform::Dictionary> loadSettingsFile(platform::ErrorPtr* error) const;
  std::optional<platform::Dictionary> loadCacheKey() const;

  const std::shared_ptr<ZIRCRSFileManager> fileManager_;
  const std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel_;
  mutable std::recursive_mutex lock_;
  std::optional<platform::Dictionary> settingsDictionary_;
  bool isCacheKeyExpired_ = false;
  bool saidFolderCannotBeEntered_ = false;
};
