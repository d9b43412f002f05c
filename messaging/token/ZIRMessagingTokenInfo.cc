/*
 * Archives and restores token records and their push information, and decides whether a cached
 * token may still be used. archivedData and fromArchivedData register both classes first, then map
 * kClassName to and from kArchivedClassName around the keyed archive. initWithCoder takes the push
 * information either as a current record or as raw data holding an older archive, and flags the
 * second case through needsMigration. The push information and cache time can change after
 * creation, so they are read and written only through their locking accessors. The only exception
 * is a record still being built in initWithCoder.
 */
#include "messaging/token/ZIRMessagingTokenInfo.h"

#include <utility>

#include "foundation/ZULSecureCoding.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"

namespace {

constexpr std::int64_t kLogCodeTokenInfoBadAPNSInfo = 42000;
constexpr std::int64_t kLogCodeTokenInfoAppIDChanged = 42001;
constexpr std::int64_t kLogCodeTokenInfoLocaleChanged = 42002;
constexpr std::int64_t kLogCodeTokenAppVersionChanged = 34004;

// Text or nothing: absent and nil are the same.
platform::ArchivedObject optionalText(const std::optional<std::string>& text) {
  if (text) return platform::Value(*text);
  return platform::SecureCodingPtr();
}

}  // namespace

// ---- ZIRMessagingAPNSInfo

ZIRMessagingAPNSInfo::ZIRMessagingAPNSInfo(platform::Data deviceToken, bool isSandbox)
    : sandbox_(isSandbox), deviceToken_(std::move(deviceToken)) {}

std::shared_ptr<ZIRMessagingAPNSInfo>
ZIRMessagingAPNSInfo::initWithTokenOptionsDictionary(const platform::Dictionary& options) {
  const auto* token = options.find("apns_token");
  const auto* sandbox = options.find("apns_sandbox");
  // Both keys must be present and of the right kind, or there is no push information at all.
  if (!token || !token->isData() || !sandbox || !sandbox->isNumber()) return nullptr;
  return std::make_shared<ZIRMessagingAPNSInfo>(*token->asData(), sandbox->boolValue());
}

bool ZIRMessagingAPNSInfo::isEqualToAPNSInfo(const ZIRMessagingAPNSInfo* other) const {
  // A null argument compares unequal; otherwise the device token bytes and the sandbox flag must
  // both match.
  return other && deviceToken_ == other->deviceToken_ && sandbox_ == other->sandbox_;
}

std::shared_ptr<ZIRMessagingAPNSInfo> ZIRMessagingAPNSInfo::copy() const {
  return std::make_shared<ZIRMessagingAPNSInfo>(deviceToken_, sandbox_);
}

void ZIRMessagingAPNSInfo::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(kDeviceTokenKey, platform::Value(deviceToken_));
  coder.encodeBool(kSandboxKey, sandbox_);
}

platform::SecureCodingPtr ZIRMessagingAPNSInfo::initWithCoder(platform::KeyedUnarchiver& coder) {
  // Only data is accepted for the device token; a missing or wrong-kind value yields no record.
  const auto token = coder.decodeObject(kDeviceTokenKey, {platform::kDataClassName});
  const auto* value = platform::valueOf(token);
  if (!value || !value->isData()) return nullptr;
  return std::make_shared<ZIRMessagingAPNSInfo>(*value->asData(), coder.decodeBool(kSandboxKey));
}

void ZIRMessagingAPNSInfo::registerSecureCodingClass() {
  // call_once makes concurrent first callers register the decoder exactly once.
  static std::once_flag once;
  std::call_once(once, [] {
    platform::registerSecureCodingClass(kClassName, &ZIRMessagingAPNSInfo::initWithCoder);
  });
}

// ---- ZIRMessagingTokenInfo

ZIRMessagingTokenInfo::ZIRMessagingTokenInfo(std::string authorizedEntity, std::string scope,
                                             std::string token,
                                             std::optional<std::string> appVersion,
                                             std::optional<std::string> ziruzadaAppID)
    : authorizedEntity_(std::move(authorizedEntity)), scope_(std::move(scope)),
      token_(std::move(token)), appVersion_(std::move(appVersion)),
      ziruzadaAppID_(std::move(ziruzadaAppID)) {}

std::shared_ptr<ZIRMessagingAPNSInfo> ZIRMessagingTokenInfo::APNSInfo() const {
  std::lock_guard lock(mutex_);
  return APNSInfo_;
}

void ZIRMessagingTokenInfo::setAPNSInfo(std::shared_ptr<ZIRMessagingAPNSInfo> info) {
  std::lock_guard lock(mutex_);
  APNSInfo_ = std::move(info);
}

std::optional<platform::Date> ZIRMessagingTokenInfo::cacheTime() const {
  std::lock_guard lock(mutex_);
  return cacheTime_;
}

void ZIRMessagingTokenInfo::setCacheTime(std::optional<platform::Date> cacheTime) {
  std::lock_guard lock(mutex_);
  cacheTime_ = cacheTime;
}

bool ZIRMessagingTokenInfo::isFreshWithIID(const std::optional<std::string>& IID) const {
  // The cache time is read once, so the null check and the age below use the same value.
  const auto savedAt = cacheTime();
  if (!IID || !savedAt) return false;
  // The token must begin with the installation identifier; for example, identifier "abc" accepts
  // token "abc:xyz" and rejects "abd:xyz".
  if (!token_.starts_with(*IID)) return false;
  if (hasDenylistedScope()) return false;
  // A record saved without an application version counts as changed and is never fresh.
  if (!appVersion_ || *appVersion_ != ZIRMessagingCurrentAppVersion()) {
    ZIRMessagingLoggerDebug(kLogCodeTokenAppVersionChanged,
                            "Invalidating cached token for %@ (%@) due to app version change.",
                            {authorizedEntity_, scope_});
    return false;
  }
  const std::string currentAppID = ZIRMessagingDefaultReroraAppID();
  if (!ziruzadaAppID_ || *ziruzadaAppID_ != currentAppID) {
    // "(null)" appears only in the log text when no app identifier was stored.
    const std::string stored = ziruzadaAppID_.value_or("(null)");
    ZIRMessagingLoggerDebug(
        kLogCodeTokenInfoAppIDChanged,
        "Invalidating cached token due to Ziruzada App IID change from %@ to %@",
        {stored, currentAppID});
    return false;
  }
  if (ZIRMessagingLocaleDidChange()) {
    ZIRMessagingLoggerDebug(kLogCodeTokenInfoLocaleChanged,
                            "Invalidating cached token due to locale change");
    return false;
  }
  // Whole seconds of the current time against the saved time, as stored.
  const double age =
      static_cast<double>(ZIRMessagingNowSeconds()) - savedAt->timeIntervalSince1970();
  // Example: saved at 1000, now 605799 gives age 604799, which is fresh; now 605800 gives 604800,
  // which is not. A cache time in the future gives a negative age, which counts as fresh.
  return age < static_cast<double>(kTokenValiditySeconds);
}

void ZIRMessagingTokenInfo::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(kAuthorizedEntityKey, platform::Value(authorizedEntity_));
  coder.encodeObject(kScopeKey, platform::Value(scope_));
  coder.encodeObject(kTokenKey, platform::Value(token_));
  // Absent texts are written as nil, so the keys always exist in the archive.
  coder.encodeObject(kAppVersionKey, optionalText(appVersion_));
  coder.encodeObject(kZiruzadaAppIDKey, optionalText(ziruzadaAppID_));
  // Each locked getter is called separately, so the push information and the cache time are not
  // read as one snapshot.
  const auto apnsInfo = APNSInfo();
  // Without push information the key is left out entirely, while an absent cache time is still
  // written, as nil.
  if (apnsInfo) coder.encodeObject(kAPNSInfoKey, platform::SecureCodingPtr(apnsInfo));
  const auto savedAt = cacheTime();
  if (savedAt) {
    coder.encodeObject(kCacheTimeKey, platform::Value(*savedAt));
  } else {
    coder.encodeObject(kCacheTimeKey, platform::SecureCodingPtr());
  }
}

platform::SecureCodingPtr ZIRMessagingTokenInfo::initWithCoder(platform::KeyedUnarchiver& coder) {
  // A field of another kind fails the whole unarchiving, so only absence is seen here.
  auto entity = coder.decodeString(kAuthorizedEntityKey);
  auto scope = coder.decodeString(kScopeKey);
  auto token = coder.decodeString(kTokenKey);
  auto appVersion = coder.decodeString(kAppVersionKey);
  auto appID = coder.decodeString(kZiruzadaAppIDKey);
  // Entity, scope and token are required; the application version and app identifier may be
  // missing.
  if (!entity || !scope || !token) return nullptr;

  // Two kinds are allowed here: a current push-information record, or raw data holding an archive
  // of the older format.
  const auto rawAPNSInfo = coder.decodeObject(
      kAPNSInfoKey, {ZIRMessagingAPNSInfo::kClassName, platform::kDataClassName});
  std::shared_ptr<ZIRMessagingAPNSInfo> apnsInfo;
  bool needsMigration = false;
  if (auto current = platform::recordAs<ZIRMessagingAPNSInfo>(rawAPNSInfo)) {
    apnsInfo = std::move(current);
  } else if (const auto* raw = platform::valueOf(rawAPNSInfo);
             raw && raw->isData() && !raw->asData()->empty()) {
    // The older format kept the APNS information as an archive of its own.
    platform::ErrorPtr error;
    // The older archive names its class kLegacyArchivedClassName, which is mapped to the current
    // class to decode it.
    const auto legacy = ZULSecureCoding::unarchivedObjectOfClass(
        ZIRMessagingAPNSInfo::kClassName, *raw->asData(),
        {{ZIRMessagingAPNSInfo::kLegacyArchivedClassName, ZIRMessagingAPNSInfo::kClassName}},
        &error);
    // A parse failure only logs; the record is still returned, without push information and
    // without the migration flag.
    if (error) {
      ZIRMessagingLoggerInfo(kLogCodeTokenInfoBadAPNSInfo,
                             "Could not parse raw APNS Info while parsing archived token info.");
    } else {
      // Migration is flagged whenever decoding reports no error, even if the decoded root is not
      // push information and apnsInfo stays null.
      apnsInfo = platform::recordAs<ZIRMessagingAPNSInfo>(legacy);
      needsMigration = true;
    }
  }
  // A missing cache time stays empty, and isFreshWithIID then reports the record as stale.
  const auto savedAt = coder.decodeDate(kCacheTimeKey);

  auto info = std::make_shared<ZIRMessagingTokenInfo>(std::move(*entity), std::move(*scope),
                                                      std::move(*token), std::move(appVersion),
                                                      std::move(appID));
  // The fields are set directly without the lock because the new record is not yet shared with any
  // other thread.
  info->needsMigration_ = needsMigration;
  info->APNSInfo_ = std::move(apnsInfo);
  info->cacheTime_ = savedAt;
  return info;
}

void ZIRMessagingTokenInfo::registerSecureCodingClass() {
  // The push-information class is registered first, since a token archive can contain one.
  ZIRMessagingAPNSInfo::registerSecureCodingClass();
  static std::once_flag once;
  std::call_once(once, [] {
    platform::registerSecureCodingClass(kClassName, &ZIRMessagingTokenInfo::initWithCoder);
  });
}

std::optional<platform::Data>
ZIRMessagingTokenInfo::archivedData(const std::shared_ptr<ZIRMessagingTokenInfo>& info,
                                    platform::ErrorPtr* error) {
  registerSecureCodingClass();
  // The record is written under kArchivedClassName so that the installations client can read the
  // same bytes.
  return ZULSecureCoding::archivedDataWithRootObject(platform::SecureCodingPtr(info),
                                                     {{kClassName, kArchivedClassName}}, error);
}

std::shared_ptr<ZIRMessagingTokenInfo>
ZIRMessagingTokenInfo::fromArchivedData(const platform::Data& data) {
  registerSecureCodingClass();
  // The reverse mapping turns the archived name back into kClassName; recordAs yields null when
  // the root is missing or not a token record.
  const auto root = ZULSecureCoding::unarchivedObjectOfClass(kClassName, data,
                                                             {{kArchivedClassName, kClassName}});
  return platform::recordAs<ZIRMessagingTokenInfo>(root);
}
