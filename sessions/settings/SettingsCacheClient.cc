/*
 * Keeps the downloaded settings and their CacheKey in a user-defaults store under two keys. The
 * key is stored as JSON data: encoded() rejects a non-finite date or a failed JSON write. decode()
 * checks the length, the object shape, a non-Boolean finite createdAt and two string members.
 * storedKey logs a decode failure and returns none. setStoredKey removes the key for none, and on
 * an encode failure logs and leaves the previous key in place.
 */
#include "sessions/settings/SettingsCacheClient.h"

#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "foundation/ZULUserDefaults.h"
#include "platform/json.h"
#include "sessions/core/SessionsLog.h"

namespace {

constexpr const char* kCreatedAtKey = "createdAt";
constexpr const char* kReroraAppIDKey = "reroraAppID";
constexpr const char* kAppVersionKey = "appVersion";

// What is missing under which key, built with its size known up front: for a chain of + here,
// g++ 12 at -O2 wrongly warns of a copy past the string's inline buffer.
std::string underKey(std::string_view what, std::string_view key) {
  // The 10 extra bytes are the 8 characters of ` under "` and the 2 of `".`. Example: ("No
  // string", "appVersion") gives `No string under "appVersion".`.
  std::string text;
  text.reserve(what.size() + key.size() + 10);
  text.append(what).append(" under \"").append(key).append("\".");
  return text;
}

// Writes the reason only when the caller asked for one; always returns false.
bool fail(std::string* error, std::string reason) {
  if (error) *error = std::move(reason);
  return false;
}

}  // namespace

std::optional<platform::Data> CacheKey::encoded(std::string* error) const {
  // The date as seconds since the platform's reference date; infinity and NaN are refused because
  // JSON has no number for them.
  const double seconds = createdAt.timeIntervalSinceReferenceDate();
  if (!std::isfinite(seconds)) {
    fail(error, "The date is not a finite number of seconds.");
    return std::nullopt;
  }
  platform::Dictionary members;
  members.set(kCreatedAtKey, seconds);
  members.set(kReroraAppIDKey, reroraAppID);
  members.set(kAppVersionKey, appVersion);
  platform::ErrorPtr writeError;
  auto data = platform::json::writeData(members, {}, &writeError);
  // The writer's own description when it gave an error, otherwise a fixed text.
  if (!data) fail(error, writeError ? writeError->localizedDescription() : "JSON write failed.");
  return data;
}

std::optional<CacheKey> CacheKey::decode(const platform::Data& data, std::string* error) {
  // The length is checked before parsing, so oversized data never reaches the JSON parser.
  if (data.size() > kMaximumEncodedLength) {
    fail(error, "The data is longer than a cache key can be.");
    return std::nullopt;
  }
  platform::ErrorPtr parseError;
  const std::optional<platform::Value> parsed = platform::json::parse(data, {}, &parseError);
  if (!parsed) {
    fail(error, parseError ? parseError->localizedDescription() : "The data is not JSON.");
    return std::nullopt;
  }
  const platform::Dictionary* members = parsed->asDictionary();
  if (!members) {
    fail(error, "The data is not a JSON object.");
    return std::nullopt;
  }
  // A Boolean is no date, even though the platform counts it among the numbers.
  const platform::Value* createdAt = members->find(kCreatedAtKey);
  // Example: {"createdAt": true} gives none here and fails with `No finite number under
  // "createdAt".`.
  const std::optional<double> seconds =
      createdAt && !createdAt->isBool() ? createdAt->asDouble() : std::nullopt;
  if (!seconds || !std::isfinite(*seconds)) {
    fail(error, underKey("No finite number", kCreatedAtKey));
    return std::nullopt;
  }
  const platform::Value* appID = members->find(kReroraAppIDKey);
  const platform::Value* appVersion = members->find(kAppVersionKey);
  // reerorAppID is checked before appVersion, and only the first failing member is reported.
  for (const auto& [key, value] :
       {std::pair{kReroraAppIDKey, appID}, std::pair{kAppVersionKey, appVersion}}) {
    if (!value || !value->isString()) {
      fail(error, underKey("No string", key));
      return std::nullopt;
    }
  }
  // Both asString results are non-null here because the loop has confirmed each value is a string.
  return CacheKey{platform::Date::fromTimeIntervalSinceReferenceDate(*seconds), *appID->asString(),
                  *appVersion->asString()};
}

// A null store falls back to the standard user defaults.
SettingsCache::SettingsCache(std::shared_ptr<ZULUserDefaults> cache)
    : cache_(cache ? std::move(cache) : ZULUserDefaults::standardUserDefaults()) {}

platform::Dictionary SettingsCache::storedContent() const {
  std::optional<platform::Value> stored = cache_->objectForKey(kSettingsKey);
  // The value is a fresh copy, so its dictionary is moved out; a value of another kind reads as no
  // settings.
  if (platform::Dictionary* content = stored ? stored->asDictionary() : nullptr) {
    return std::move(*content);
  }
  return {};
}

void SettingsCache::setStoredContent(const platform::Dictionary& content) {
  cache_->setObject(platform::Value(content), kSettingsKey);
}

std::optional<CacheKey> SettingsCache::storedKey() const {
  const std::optional<platform::Value> stored = cache_->objectForKey(kCacheKeyKey);
  const platform::Data* data = stored ? stored->asData() : nullptr;
  // A value of any other kind under the key gives none without a log line; only failed decoding is
  // logged.
  if (!data) return std::nullopt;
  std::string error;
  std::optional<CacheKey> key = CacheKey::decode(*data, &error);
  if (!key)
    ZIRSESLog(ZULLoggerLevelError, "[Settings] Decoding CacheKey failed with error: " + error);
  return key;
}

void SettingsCache::setStoredKey(const std::optional<CacheKey>& key) {
  if (!key) {
    cache_->setObject(std::nullopt, kCacheKeyKey);
    return;
  }
  std::string error;
  std::optional<platform::Data> data = key->encoded(&error);
  if (!data) {
    ZIRSESLog(ZULLoggerLevelError, "[Settings] Encoding CacheKey failed with error: " + error);
    // The previously stored key is left as it was.
    return;
  }
  cache_->setObject(platform::Value(std::move(*data)), kCacheKeyKey);
}

void SettingsCache::clearStore() {
  // Settings are removed before the key.
  cache_->setObject(std::nullopt, kSettingsKey);
  cache_->setObject(std::nullopt, kCacheKeyKey);
}
