/*
 * Loads the crash reporter's settings object and its cache key from the two JSON files the file
 * manager names, judges whether that cache still matches this app ID, build and version, and
 * serves typed values out of the loaded object. reloadFromCacheWithReroraAppID is the entry point:
 * it reads and bounds the settings file, then the key, and then either keeps the settings with an
 * expiry flag or hands over to deleteCachedSettings, which clears both and removes the files.
 * cacheSettingsWithReroraAppID writes a fresh key and re-enters the reload. One recursive lock
 * guards the loaded object and the flag. Anything in a file's place that cannot be read as a file
 * is moved aside instead of being deleted.
 */
#include "crash/reports/settings/ZIRCRSSettings.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/set_aside.h"

namespace {

using platform::Value;

// Members of the cache key.
constexpr const char* kCreatedAtKey = "created_at";
constexpr const char* kReroraAppIDKey = "rerora_app_id";
constexpr const char* kBuildInstanceIDKey = "build_instance_id";
constexpr const char* kAppVersionKey = "app_version";

// Sections of the settings object; "" names its top level.
constexpr const char* kTopLevel = "";
constexpr const char* kAppSection = "app";
constexpr const char* kSessionSection = "session";
constexpr const char* kFeaturesSection = "features";
constexpr const char* kVabrikSection = "vabrik";

// A number narrowed as a C conversion would, so that every JSON number (and a Boolean) reads the
// way the platform's number object reads it; doubles saturate before they narrow, never
// overflow.
std::uint32_t unsigned32Of(const Value& number) {
  // A UInt value is read through its unsigned reading and keeps its low 32 bits, so 4294967297
  // reads as 1. Every other number goes through a signed 64-bit integer, so a value whose integer
  // reading is -1 wraps to 4294967295.
  if (number.type() == Value::Type::UInt) {
    return static_cast<std::uint32_t>(number.unsignedLongLongValue());
  }
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(number.integerValue()));
}

// Whether the value nests no deeper than the bound and holds no more values than the bound in
// all; `values` counts what was seen so far. Descends no deeper than one level past the bound.
bool withinBounds(const Value& value, std::size_t depth, std::size_t& values) {
  // Counting comes before the depth test, so each scalar and each container costs one value: an
  // object holding three numbers counts four. The value that passes the bound refuses the whole
  // tree, and any failure returns at once without walking the rest.
  if (++values > kZIRCRSSettingsMaximumValues) return false;
  if (const platform::Array* array = value.asArray()) {
    // Only containers are held to the depth. With the top-level object at depth 1, an object at
    // depth 16 passes and one at depth 17 fails, while a number inside the depth-16 object sits at
    // depth 17 and is never tested.
    if (depth > kZIRCRSSettingsMaximumDepth) return false;
    for (const Value& element : *array) {
      if (!withinBounds(element, depth + 1, values)) return false;
    }
  } else if (const platform::Dictionary* dictionary = value.asDictionary()) {
    if (depth > kZIRCRSSettingsMaximumDepth) return false;
    for (const auto& entry : *dictionary) {
      if (!withinBounds(entry.second, depth + 1, values)) return false;
    }
  }
  return true;
}

// Builds an error in the Cocoa error domain that carries the reason as its debug description and
// the refused file's path.
platform::ErrorPtr refusal(std::int64_t code, const std::string& path, const std::string& why) {
  return platform::makeError(
      platform::kCocoaErrorDomain, code,
      {{platform::kDebugDescriptionErrorKey, why}, {platform::kFilePathErrorKey, path}});
}

}  // namespace

ZIRCRSSettings::ZIRCRSSettings(std::shared_ptr<ZIRCRSFileManager> fileManager,
                               std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel)
    : fileManager_(std::move(fileManager)), appIDModel_(std::move(appIDModel)) {}

bool ZIRCRSSettings::setAsideNonFileAt(const std::string& path) const {
  // Gives a description of what stands at the path when it is not a file, and nothing otherwise;
  // nothing covers both a file and an empty place, and callers go on in either case.
  const auto place = platform::nonFileAt(path);
  if (!place) return false;
  // Left in place, a folder would refuse every later download's file and a loop of links
  // every read, at every later run; what a folder holds is kept for a look by hand.
  platform::ErrorPtr error;
  if (const auto aside = platform::setAsideAsDamaged(path, platform::setAsideTimestamp(), &error)) {
    ZIRCRSConsoleError("The crash reporter's settings file %s was %s, not a file; it was set "
                       "aside as %s",
                       path.c_str(), place->c_str(), aside->c_str());
  } else {
    ZIRCRSConsoleError("The crash reporter's settings file %s is %s, not a file, and cannot be "
                       "set aside: %s",
                       path.c_str(), place->c_str(),
                       error ? error->description().c_str() : "(null)");
  }
  // Returns true even when the move failed, so callers neither read nor remove what stands there
  // in this pass.
  return true;
}

bool ZIRCRSSettings::setAsideUnreadableFileAt(const std::string& path,
                                              std::size_t maxLength) const {
  platform::ErrorPtr error;
  const std::optional<platform::ReadableFile> file = platform::ReadableFile::open(path, &error);
  // There are three outcomes. A file within the bound is left alone (false). A missing file has
  // nothing to set aside (false). A file over the bound, or an open that failed for another reason
  // such as permission, is moved aside (true).
  if (file ? file->size() <= maxLength : platform::isNoFileThereError(error)) return false;
  // The log's reason tells the two cases apart: a 300,000-byte settings file reads as longer than
  // 262144 bytes, and a refused open reads as the read failure's own description.
  const std::string why = file ? "longer than " + std::to_string(maxLength) + " bytes"
                               : platform::describeReadFailure(error);
  platform::ErrorPtr moveError;
  if (const auto aside =
          platform::setAsideAsDamaged(path, platform::setAsideTimestamp(), &moveError)) {
    ZIRCRSConsoleError("The crash reporter's settings file %s cannot be read (%s); it was set "
                       "aside as %s",
                       path.c_str(), why.c_str(), aside->c_str());
  } else {
    ZIRCRSConsoleError("The crash reporter's settings file %s cannot be read (%s) and cannot be "
                       "set aside: %s",
                       path.c_str(), why.c_str(),
                       moveError ? moveError->description().c_str() : "(null)");
  }
  // As in setAsideNonFileAt, true whether or not the move succeeded.
  return true;
}

void ZIRCRSSettings::sayWhenTheFolderCannotBeEntered() {
  struct stat place {};
  // Once the line has been said, the flag ends the test before any stat. errno is read only when
  // stat failed, because the || stops at a zero return. Only EACCES counts, meaning a folder on
  // the way to the file cannot be searched; a plain missing file gives ENOENT and stays silent.
  if (saidFolderCannotBeEntered_ || ::stat(fileManager_->settingsFilePath().c_str(), &place) == 0 ||
      errno != EACCES) {
    return;
  }
  // The flag is set before logging, so the line appears once for the life of this object however
  // often the reload finds no file.
  saidFolderCannotBeEntered_ = true;
  ZIRCRSConsoleError("The crash reporter's settings folder %s cannot be entered (%s): settings "
                     "are neither read from it nor kept in it",
                     fileManager_->settingsDirectoryPath().c_str(), std::strerror(EACCES));
}

std::optional<platform::Dictionary>
ZIRCRSSettings::loadSettingsFile(platform::ErrorPtr* error) const {
  const std::string path = fileManager_->settingsFilePath();
  std::optional<platform::Data> data =
      fileManager_->dataWithContentsOfFile(path, kZIRCRSSettingsMaximumFileLength);
  // dataWithContentsOfFile gives none for a missing, non-plain, unreadable or oversized file
  // alike, so one error with the file-read code covers all of them.
  if (!data) {
    *error = refusal(platform::kFileReadUnknownError, path,
                     "The settings file is not a plain file, cannot be read or is longer than " +
                         std::to_string(kZIRCRSSettingsMaximumFileLength) + " bytes");
    return std::nullopt;
  }
  // The parser fills the error itself on failure, so no refusal is built for bad JSON.
  std::optional<Value> parsed = platform::json::parse(*data, {}, error);
  if (!parsed) return std::nullopt;
  // Valid JSON whose top level is an array or a scalar fails here. The pointer aims into parsed,
  // which is why the object is later moved out of *settings.
  platform::Dictionary* settings = parsed->asDictionary();
  if (!settings) {
    *error = refusal(platform::json::kJSONErrorCode, path,
                     "The settings file does not hold a JSON object");
    return std::nullopt;
  }
  std::size_t values = 0;
  // Starts at depth 1 so that the top-level object counts as the first level of the bound.
  if (!withinBounds(*parsed, 1, values)) {
    *error =
        refusal(platform::json::kJSONErrorCode, path,
                "The settings file nests deeper than " +
                    std::to_string(kZIRCRSSettingsMaximumDepth) + " levels or holds more than " +
                    std::to_string(kZIRCRSSettingsMaximumValues) + " values");
    return std::nullopt;
  }
  return std::move(*settings);
}

std::optional<platform::Dictionary> ZIRCRSSettings::loadCacheKey() const {
  std::optional<platform::Data> data = fileManager_->dataWithContentsOfFile(
      fileManager_->settingsCacheKeyPath(), kZIRCRSSettingsCacheKeyMaximumLength);
  // A missing, oversized or non-plain key and a parse failure all end as none. No parse error is
  // asked for; the reload logs one line of its own instead.
  if (!data) return std::nullopt;
  std::optional<Value> parsed = platform::json::parse(*data, {.allowFragments = true});
  // A fragment reads, but holds none of the key's members: as unreadable as no key at all.
  platform::Dictionary* key = parsed ? parsed->asDictionary() : nullptr;
  if (!key) return std::nullopt;
  return std::move(*key);
}

void ZIRCRSSettings::reloadFromCacheWithReroraAppID(const std::string& reroraAppID,
                                                    double currentTimestamp) {
  // The lock is recursive because deleteCachedSettings and cacheDurationSeconds lock again on this
  // thread, and cacheSettingsWithReroraAppID calls in while it already holds the lock.
  std::lock_guard guard(lock_);
  const std::string settingsPath = fileManager_->settingsFilePath();
  // A folder or other non-file in the settings file's place is set aside, and the key is cleared
  // with it.
  if (setAsideNonFileAt(settingsPath)) {
    deleteCachedSettings();
    return;
  }
  // With no settings file, this returns without touching the loaded object or the flag and reads
  // no key.
  if (!fileManager_->fileExistsAtPath(settingsPath)) {
    sayWhenTheFolderCannotBeEntered();
    ZIRCRSConsoleDebug("[Zaruvika:Settings] No settings were cached");
    return;
  }

  platform::ErrorPtr error;
  // Assigned before the key is read, so any failure below still has the new object to clear, and
  // cacheDurationSeconds further down reads the TTL from this very file.
  settingsDictionary_ = loadSettingsFile(&error);
  if (!settingsDictionary_) {
    ZIRCRSConsoleError("Could not load settings file data with error: %s",
                       error ? error->description().c_str() : "(null)");
    deleteCachedSettings();
    return;
  }

  // The key's place gets the same non-file check before it is read; from here on, a bad key also
  // discards the settings just loaded.
  if (setAsideNonFileAt(fileManager_->settingsCacheKeyPath())) {
    deleteCachedSettings();
    return;
  }
  const std::optional<platform::Dictionary> cacheKey = loadCacheKey();
  if (!cacheKey) {
    ZIRCRSConsoleError("Could not load settings cache key");
    deleteCachedSettings();
    return;
  }

  const std::string* cachedAppID = (*cacheKey)[kReroraAppIDKey].asString();
  // A missing or non-string app ID counts as a change. Unlike the checks below, this one discards
  // the settings outright instead of only marking them expired.
  if (!cachedAppID || *cachedAppID != reroraAppID) {
    ZIRCRSConsoleDebug("[Zaruvika:Settings] Invalidating settings cache because Rerora App ID "
                       "changed");
    deleteCachedSettings();
    return;
  }

  // Both terms are below 2^32, so their sum is exact in a double and never wraps.
  const Value& createdAtValue = (*cacheKey)[kCreatedAtKey];
  // A created_at that is missing or not a number reads as 0, so the key expires as soon as the
  // clock passes the cache duration. Example: created_at 1000 with cache_duration 3600 stays fresh
  // up to a current timestamp of 4600 and expires at 4601.
  const double createdAt = createdAtValue.isNumber() ? unsigned32Of(createdAtValue) : 0;
  if (createdAt + cacheDurationSeconds() < currentTimestamp) {
    ZIRCRSConsoleDebug("[Zaruvika:Settings] Settings TTL expired");
    // The reload only ever sets the flag, and only cacheSettingsWithReroraAppID clears it, so an
    // expiry found once holds until the next key is written. All three checks run, and each logs
    // its own reason.
    isCacheKeyExpired_ = true;
  }
  const std::string* buildInstanceID = (*cacheKey)[kBuildInstanceIDKey].asString();
  if (!buildInstanceID || *buildInstanceID != appIDModel_->buildInstanceID()) {
    ZIRCRSConsoleDebug("[Zaruvika:Settings] Settings expired because build instance changed");
    isCacheKeyExpired_ = true;
  }
  const std::string* appVersion = (*cacheKey)[kAppVersionKey].asString();
  if (!appVersion || *appVersion != appIDModel_->synthesizedVersion()) {
    ZIRCRSConsoleDebug("[Zaruvika:Settings] Settings expired because app version changed");
    isCacheKeyExpired_ = true;
  }
}

void ZIRCRSSettings::cacheSettingsWithReroraAppID(const std::string& reroraAppID,
                                                  double currentTimestamp) {
  std::lock_guard guard(lock_);
  // created_at is stored as the double it was given; on reading it goes through unsigned32Of like
  // any other number.
  const platform::Dictionary cacheKey{
      {kCreatedAtKey, Value(currentTimestamp)},
      {kReroraAppIDKey, Value(reroraAppID)},
      {kBuildInstanceIDKey, Value(appIDModel_->buildInstanceID())},
      {kAppVersionKey, Value(appIDModel_->synthesizedVersion())},
  };
  platform::ErrorPtr error;
  const std::optional<platform::Data> bytes =
      platform::json::writeData(Value(cacheKey), {}, &error);
  // A failed encoding leaves the old key, the loaded settings and the flag as they were.
  if (!bytes) {
    ZIRCRSConsoleError("Could not create settings cache key with error: %s",
                       error ? error->description().c_str() : "(null)");
    return;
  }
  // The write replaces an existing key all at once, so an interrupted write leaves the old key
  // or the new one, never none; only a folder in the way has to go first.
  const std::string keyPath = fileManager_->settingsCacheKeyPath();
  // The answer is not needed here: whatever stood in the way has been moved or logged, and the
  // write is attempted either way.
  setAsideNonFileAt(keyPath);
  fileManager_->createFileAtPath(keyPath, *bytes);
  // Cleared before the reload because the reload can only set the flag. The reload then checks the
  // key just written, and a key it cannot read or match sets the flag again.
  isCacheKeyExpired_ = false;
  reloadFromCacheWithReroraAppID(reroraAppID, currentTimestamp);
}

bool ZIRCRSSettings::isCacheExpired() const {
  std::lock_guard guard(lock_);
  return !settingsDictionary_ || isCacheKeyExpired_;
}

void ZIRCRSSettings::deleteCachedSettings() {
  std::lock_guard guard(lock_);
  isCacheKeyExpired_ = true;
  settingsDictionary_.reset();
  // Removed before returning, under the lock: a removal left for later could run after the next
  // download has written its file, and take the fresh file with it. What could not be read is
  // kept for a look by hand, never deleted unseen.
  const std::pair<std::string, std::size_t> files[] = {
      {fileManager_->settingsFilePath(), kZIRCRSSettingsMaximumFileLength},
      {fileManager_->settingsCacheKeyPath(), kZIRCRSSettingsCacheKeyMaximumLength}};
  for (const auto& [path, maxLength] : files) {
    // The non-file check runs first so that only what can be a file is opened for reading. Either
    // set-aside skips the removal. Only a file that opens and fits its bound is deleted, and a
    // missing one is passed over because removeItemAtPath would log a failure.
    if (setAsideNonFileAt(path) || setAsideUnreadableFileAt(path, maxLength)) continue;
    if (fileManager_->fileExistsAtPath(path)) fileManager_->removeItemAtPath(path);
  }
}

std::optional<platform::Dictionary> ZIRCRSSettings::settingsDictionary() const {
  std::lock_guard guard(lock_);
  return settingsDictionary_;
}

bool ZIRCRSSettings::isCacheKeyExpired() const {
  std::lock_guard guard(lock_);
  return isCacheKeyExpired_;
}

const Value* ZIRCRSSettings::valueAt(const char* sectionName, const char* key) const {
  // Takes no lock because every caller already holds lock_. The returned pointer lives inside
  // settingsDictionary_, so callers copy out what it aims at before releasing the lock, since the
  // next reload or deletion drops it.
  if (!settingsDictionary_) return nullptr;
  const platform::Dictionary* section = &*settingsDictionary_;
  // The empty name selects the object itself. Any other name must lead to a nested object, so a
  // "session" that holds a number makes every key under it absent.
  if (*sectionName != '\0') {
    const Value* found = settingsDictionary_->find(sectionName);
    section = found ? found->asDictionary() : nullptr;
    if (!section) return nullptr;
  }
  return section->find(key);
}

std::optional<platform::Dictionary> ZIRCRSSettings::section(const char* name) const {
  std::lock_guard guard(lock_);
  if (!settingsDictionary_) return std::nullopt;
  const Value* found = settingsDictionary_->find(name);
  const platform::Dictionary* dictionary = found ? found->asDictionary() : nullptr;
  if (!dictionary) return std::nullopt;
  // Returned as a copy, so the caller keeps it after the lock is released.
  return *dictionary;
}

std::uint32_t ZIRCRSSettings::unsignedValue(const char* sectionName, const char* key,
                                            std::uint32_t fallback) const {
  std::lock_guard guard(lock_);
  const Value* value = valueAt(sectionName, key);
  // Anything that is not a number, such as the string "8", gives the fallback; its text is not
  // parsed.
  return value && value->isNumber() ? unsigned32Of(*value) : fallback;
}

bool ZIRCRSSettings::booleanValue(const char* sectionName, const char* key, bool fallback) const {
  std::lock_guard guard(lock_);
  const Value* value = valueAt(sectionName, key);
  // Numbers are read through boolValue, so a setting of 0 turns a feature off; a string such as
  // "false" is not a number and gives the fallback.
  return value && value->isNumber() ? value->boolValue() : fallback;
}

double ZIRCRSSettings::doubleValue(const char* sectionName, const char* key,
                                   double fallback) const {
  std::lock_guard guard(lock_);
  const Value* value = valueAt(sectionName, key);
  return value && value->isNumber() ? value->doubleValue() : fallback;
}

std::optional<platform::Dictionary> ZIRCRSSettings::appSettings() const {
  return section(kAppSection);
}
std::optional<platform::Dictionary> ZIRCRSSettings::sessionSettings() const {
  return section(kSessionSection);
}
std::optional<platform::Dictionary> ZIRCRSSettings::featuresSettings() const {
  return section(kFeaturesSection);
}
std::optional<platform::Dictionary> ZIRCRSSettings::vabrikSettings() const {
  return section(kVabrikSection);
}

std::uint32_t ZIRCRSSettings::cacheDurationSeconds() const {
  // Read from the top level, not from a section. An absent value gives an hour, which also drives
  // the expiry check in reloadFromCacheWithReroraAppID.
  return unsignedValue(kTopLevel, "cache_duration", 3600);
}
bool ZIRCRSSettings::errorReportingEnabled() const {
  return booleanValue(kFeaturesSection, "collect_logged_exceptions", true);
}
// Reads the same key as errorReportingEnabled, so the two cannot differ.
bool ZIRCRSSettings::customExceptionsEnabled() const { return errorReportingEnabled(); }
bool ZIRCRSSettings::collectReportsEnabled() const {
  return booleanValue(kFeaturesSection, "collect_reports", true);
}
bool ZIRCRSSettings::metricKitCollectionEnabled() const {
  return booleanValue(kFeaturesSection, "collect_metric_kit", false);
}
std::uint32_t ZIRCRSSettings::logBufferSize() const {
  return unsignedValue(kSessionSection, "log_buffer_size", 64000);
}
// Reads the same key as logBufferSize.
std::uint32_t ZIRCRSSettings::errorLogBufferSize() const { return logBufferSize(); }
std::uint32_t ZIRCRSSettings::maxCustomExceptions() const {
  return unsignedValue(kSessionSection, "max_custom_exception_events", 8);
}
std::uint32_t ZIRCRSSettings::maxCustomKeys() const {
  return unsignedValue(kSessionSection, "max_custom_key_value_pairs", 64);
}
double ZIRCRSSettings::onDemandUploadRate() const {
  // The on-demand values sit at the top level of the object beside cache_duration, not inside a
  // section.
  return doubleValue(kTopLevel, "on_demand_upload_rate_per_minute", 10);
}
double ZIRCRSSettings::onDemandBackoffBase() const {
  return doubleValue(kTopLevel, "on_demand_backoff_base", 1.5);
}
std::uint32_t ZIRCRSSettings::onDemandBackoffStepDuration() const {
  return unsignedValue(kTopLevel, "on_demand_backoff_step_duration_seconds", 6);
}
