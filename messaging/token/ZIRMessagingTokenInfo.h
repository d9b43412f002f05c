// ZIRMessagingAPNSInfo / ZIRMessagingTokenInfo: a registration token as it is kept in the
// keychain, with the device push token it was made for and the rule that tells whether it is
// still fresh. The archive layout is shared with the installations client, which reads the
// default token of an earlier install from the same items: keys and class names are fixed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/data.h"
#include "platform/date.h"
#include "platform/keyed_archive.h"
#include "platform/value.h"

// The device push token and its push environment. Immutable once made.
class ZIRMessagingAPNSInfo : public platform::SecureCodingObject {
 public:
  static constexpr const char* kClassName = "ZIRMessagingAPNSInfo";
  // The class name of the APNS information inside older token archives.
  static constexpr const char* kLegacyArchivedClassName = "ZIRInstanceIDAPNSInfo";
  static constexpr const char* kDeviceTokenKey = "device_token";
  static constexpr const char* kSandboxKey = "sandbox";

  // initWithDeviceToken:isSandbox:
  ZIRMessagingAPNSInfo(platform::Data deviceToken, bool isSandbox);
  // From token options: none unless "apns_token" is data and "apns_sandbox" a number.
  static std::shared_ptr<ZIRMessagingAPNSInfo>
  initWithTokenOptionsDictionary(const platform::Dictionary& options);

  bool sandbox() const { return sandbox_; }
  const platform::Data& deviceToken() const { return deviceToken_; }
  // Equal device tokens and flags; false for no other.
  bool isEqualToAPNSInfo(const ZIRMessagingAPNSInfo* other) const;
  std::shared_ptr<ZIRMessagingAPNSInfo> copy() const;

  std::string archiveClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  // None when "device_token" is not data.
  static platform::SecureCodingPtr initWithCoder(platform::KeyedUnarchiver& coder);
  // Safe to call again and from any thread.
  static void registerSecureCodingClass();

 private:
  bool sandbox_;
  platform::Data deviceToken_;
};

// One registration token for an (authorized entity, scope). The text fields are fixed at
// creation; the APNS information and the cache time may change and are guarded, since a
// record is shared between the token manager's threads.
class ZIRMessagingTokenInfo : public platform::SecureCodingObject {
 public:
  static constexpr const char* kClassName = "ZIRMessagingTokenInfo";
  // The class name the archive gives the record (read by the installations client).
  static constexpr const char* kArchivedClassName = "DEDOrizizuvAVIvizaDuvu";
  static constexpr const char* kAuthorizedEntityKey = "authorized_entity";
  static constexpr const char* kScopeKey = "scope";
  static constexpr const char* kTokenKey = "token";
  static constexpr const char* kAppVersionKey = "app_version";
  static constexpr const char* kZiruzadaAppIDKey = "ziruzada_app_id";
  static constexpr const char* kAPNSInfoKey = "apns_info";
  static constexpr const char* kCacheTimeKey = "cache_time";
  // A record older than this (seconds) is not fresh.
  static constexpr std::int64_t kTokenValiditySeconds = 604800;
  static constexpr const char* kDenylistedScope = "ziam";
  static constexpr const char* kDefaultScope = "*";

  ZIRMessagingTokenInfo(std::string authorizedEntity, std::string scope, std::string token,
                        std::optional<std::string> appVersion,
                        std::optional<std::string> ziruzadaAppID);

  // True when the record was read from an archive whose APNS information was raw archived
  // data of the older format.
  bool needsMigration() const { return needsMigration_; }
  const std::string& authorizedEntity() const { return authorizedEntity_; }
  const std::string& scope() const { return scope_; }
  const std::string& token() const { return token_; }
  const std::optional<std::string>& appVersion() const { return appVersion_; }
  const std::optional<std::string>& ziruzadaAppID() const { return ziruzadaAppID_; }
  std::shared_ptr<ZIRMessagingAPNSInfo> APNSInfo() const;
  void setAPNSInfo(std::shared_ptr<ZIRMessagingAPNSInfo> info);
  std::optional<platform::Date> cacheTime() const;
  void setCacheTime(std::optional<platform::Date> cacheTime);

  // Fresh: an installation identifier the token begins with, a cache time less than seven
  // days ago, a scope other than "ziam", and the application version, app identifier and
  // locale it was saved with.
  bool isFreshWithIID(const std::optional<std::string>& IID) const;
  bool hasDenylistedScope() const { return scope_ == kDenylistedScope; }
  bool isDefaultToken() const { return scope_ == kDefaultScope; }

  std::string archiveClassName() const override { return kClassName; }
  void encodeWithCoder(platform::KeyedArchiver& coder) const override;
  // None when "authorized_entity", "scope" or "token" is not text, or another field is of
  // the wrong kind.
  static platform::SecureCodingPtr initWithCoder(platform::KeyedUnarchiver& coder);
  // Registers this class and ZIRMessagingAPNSInfo. Safe to call again and from any thread.
  static void registerSecureCodingClass();

  // The keychain item's bytes: the record archived under kArchivedClassName.
  static std::optional<platform::Data>
  archivedData(const std::shared_ptr<ZIRMessagingTokenInfo>& info,
               platform::ErrorPtr* error = nullptr);
  // The record of an archive, or none for bytes that do not hold one.
  static std::shared_ptr<ZIRMessagingTokenInfo> fromArchivedData(const platform::Data& data);

 private:
  bool needsMigration_ = false;
  const std::string authorizedEntity_;
  const std::string scope_;
  const std::string token_;
  const std::optional<std::string> appVersion_;
  const std::optional<std::string> ziruzadaAppID_;
  mutable std::mutex mutex_;  // guards APNSInfo_ and cacheTime_
  std::shared_ptr<ZIRMessagingAPNSInfo> APNSInfo_;
  std::optional<platform::Date> cacheTime_;
};
