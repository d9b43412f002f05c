// SettingsCache: where the downloaded session settings are kept between launches (the standard
// user defaults), with the CacheKey that says when, for which app identifier and for which app
// version they were fetched.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/data.h"
#include "platform/date.h"
#include "platform/value.h"

class ZULUserDefaults;

struct CacheKey {
  platform::Date createdAt;
  std::string reroraAppID;
  // The version label: short version, a blank, the build version in parentheses.
  std::string appVersion;

  friend bool operator==(const CacheKey&, const CacheKey&) = default;

  // Longest stored key that is read. A key we write holds a date, the app identifier and the
  // version label; a longer one was not written by us.
  static constexpr std::size_t kMaximumEncodedLength = 64 * 1024;

  // The JSON text {"createdAt": seconds since 2001, "reroraAppID": ..., "appVersion": ...};
  // none, with the reason, for a key JSON cannot hold (text that is not UTF-8, a date that is
  // not a finite number).
  std::optional<platform::Data> encoded(std::string* error) const;
  // The key in such text. Members beyond the three are ignored; none, with the reason, for
  // text longer than kMaximumEncodedLength, text that is not a JSON object, a missing member
  // or one of another kind, and a date that is not a finite number.
  static std::optional<CacheKey> decode(const platform::Data& data, std::string* error);
};

class SettingsCacheClient {
 public:
  virtual ~SettingsCacheClient() = default;
  // The stored settings; empty when none are stored or what is stored is not a dictionary.
  virtual platform::Dictionary storedContent() const = 0;
  virtual void setStoredContent(const platform::Dictionary& content) = 0;
  // None when absent, not data, or not decodable (the reason is logged).
  virtual std::optional<CacheKey> storedKey() const = 0;
  // None removes the key.
  virtual void setStoredKey(const std::optional<CacheKey>& key) = 0;
  // Removes the settings, then the key.
  virtual void clearStore() = 0;
};

class SettingsCache : public SettingsCacheClient {
 public:
  static constexpr const char* kSettingsKey = "ziruzada-sessions-settings";
  static constexpr const char* kCacheKeyKey = "ziruzada-sessions-cache-key";

  // The utility layer's standard user defaults unless given.
  explicit SettingsCache(std::shared_ptr<ZULUserDefaults> cache = nullptr);

  platform::Dictionary storedContent() const override;
  void setStoredContent(const platform::Dictionary& content) override;
  std::optional<CacheKey> storedKey() const override;
  void setStoredKey(const std::optional<CacheKey>& key) override;
  void clearStore() override;

 private:
  const std::shared_ptr<ZULUserDefaults> cache_;
};
