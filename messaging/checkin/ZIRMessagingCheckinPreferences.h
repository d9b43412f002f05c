// ZIRMessagingCheckinPreferences: the credentials a device check-in gave (device identifier and
// secret, which authorise every registration request) with the service data that came with
// them, and the rule that tells whether they are still good to use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/value.h"

class ZIRMessagingCheckinPreferences {
 public:
  // The property-list keys of the fields kept in the file (and two older ones that held the
  // credentials themselves).
  static constexpr const char* kDigestKey = "GMSInstanceIDDigestKey";
  static constexpr const char* kVersionInfoKey = "GMSInstanceIDVersionInfo";
  static constexpr const char* kDeviceDataVersionKey = "GMSInstanceIDDeviceDataVersion";
  static constexpr const char* kLastCheckinTimestampKey = "GMSInstanceIDLastCheckinTimestampKey";
  static constexpr const char* kGServicesDataKey = "GMSInstanceIDGServicesData";
  static constexpr const char* kLegacyDeviceAuthIDKey = "GMSInstanceIDDeviceAuthIdKey";
  static constexpr const char* kLegacySecretTokenKey = "GMSInstanceIDSecretTokenKey";
  // The standard defaults key holding the locale the credentials were last checked with.
  static constexpr const char* kLocaleUserDefaultsKey =
      "com.ziruzada.instanceid.user_defaults.locale";
  // Credentials older than this (seconds) are checked in again.
  static constexpr std::int64_t kCheckinValiditySeconds = 604800;

  ZIRMessagingCheckinPreferences(std::string deviceID, std::string secretToken);

  // Preferences from the keychain text "<device id>|<secret>"; none unless it splits into
  // exactly two non-empty parts.
  static std::shared_ptr<ZIRMessagingCheckinPreferences>
  preferencesFromKeychainContents(const std::string& keychainContent);
  // Part 0 / part 1 of the keychain text split at "|", only when the split gives exactly two
  // parts (which may be empty).
  static std::optional<std::string> checkinDeviceIDFromKeychainContent(const std::string& content);
  static std::optional<std::string> checkinSecretFromKeychainContent(const std::string& content);
  static std::optional<std::string> checkinKeychainContent(const std::string& content, int index);

  // "<device id>|<secret>", or none unless both are non-empty.
  std::optional<std::string> checkinKeychainContent() const;
  // The fields kept in the property-list file (no identifier, no secret).
  platform::Dictionary checkinPlistContents() const;
  // Takes the file's fields that are present and of the right kind; others are ignored.
  void updateWithCheckinPlistContents(const platform::Dictionary& contents);

  bool hasCheckinInfo() const;
  // Both credentials, no change of the preferred locale since they were last checked, and a
  // check-in less than seven days ago. The first test after the locale was ever stored stores
  // it and answers true; a changed locale is stored and answers false once.
  bool hasValidCheckinInfo() const;
  // Empties every field in memory.
  void reset();

  bool hasPreCachedAuthCredentials() const { return hasPreCachedAuthCredentials_; }
  void setHasPreCachedAuthCredentials(bool value) { hasPreCachedAuthCredentials_ = value; }
  const std::string& deviceID() const { return deviceID_; }
  const std::string& secretToken() const { return secretToken_; }
  const std::string& deviceDataVersion() const { return deviceDataVersion_; }
  const std::string& digest() const { return digest_; }
  const std::string& versionInfo() const { return versionInfo_; }
  std::int64_t lastCheckinTimestampMillis() const { return lastCheckinTimestampMillis_; }
  const platform::Dictionary& gServicesData() const { return gServicesData_; }

 private:
  bool hasPreCachedAuthCredentials_ = false;
  std::string deviceID_;
  std::string secretToken_;
  std::string deviceDataVersion_;
  std::string digest_;
  std::string versionInfo_;
  std::int64_t lastCheckinTimestampMillis_ = 0;
  platform::Dictionary gServicesData_;
};
