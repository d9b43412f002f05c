/*
 * Splits and builds the keychain text "<id>|<secret>", converts the non-secret fields to and from
 * a property-list dictionary, and decides whether the credentials may still be used. The two
 * stores are separate halves: preferencesFromKeychainContents gives an object holding only the
 * credentials, and updateWithCheckinPlistContents then fills in the rest from the file.
 * hasValidCheckinInfo reads and writes the locale in the standard user defaults, so one call can
 * change what the next one answers.
 */
#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"

#include <utility>
#include <vector>

#include "foundation/ZULUserDefaults.h"
#include "messaging/common/ZIRMessagingUtilities.h"

namespace {

// A single character: a device ID or secret that itself contains it cannot come back from the
// keychain, because the split rejects any text with a second separator.
constexpr char kKeychainSeparator = '|';

}  // namespace

ZIRMessagingCheckinPreferences::ZIRMessagingCheckinPreferences(std::string deviceID,
                                                               std::string secretToken)
    : deviceID_(std::move(deviceID)), secretToken_(std::move(secretToken)) {}

std::shared_ptr<ZIRMessagingCheckinPreferences>
ZIRMessagingCheckinPreferences::preferencesFromKeychainContents(
    const std::string& keychainContent) {
  auto deviceID = checkinDeviceIDFromKeychainContent(keychainContent);
  auto secret = checkinSecretFromKeychainContent(keychainContent);
  // Empty parts are refused here even though the split allows them: "12|" splits into "12" and "",
  // so the empty secret gives nullptr, while "12|34" gives an object.
  if (!deviceID || !secret || deviceID->empty() || secret->empty()) return nullptr;
  return std::make_shared<ZIRMessagingCheckinPreferences>(std::move(*deviceID), std::move(*secret));
}

std::optional<std::string>
ZIRMessagingCheckinPreferences::checkinDeviceIDFromKeychainContent(const std::string& content) {
  return checkinKeychainContent(content, 0);
}

std::optional<std::string>
ZIRMessagingCheckinPreferences::checkinSecretFromKeychainContent(const std::string& content) {
  return checkinKeychainContent(content, 1);
}

std::optional<std::string>
ZIRMessagingCheckinPreferences::checkinKeychainContent(const std::string& content, int index) {
  // Only parts 0 and 1 exist; any other index answers none before the text is looked at.
  if (index != 0 && index != 1) return std::nullopt;
  const std::size_t separator = content.find(kKeychainSeparator);
  if (separator == std::string::npos) return std::nullopt;
  // Example: "1|2|3" has a second separator and gives none for both parts, while "|" gives two
  // empty parts.
  if (content.find(kKeychainSeparator, separator + 1) != std::string::npos) return std::nullopt;
  return index == 0 ? content.substr(0, separator) : content.substr(separator + 1);
}

std::optional<std::string> ZIRMessagingCheckinPreferences::checkinKeychainContent() const {
  if (deviceID_.empty() || secretToken_.empty()) return std::nullopt;
  return deviceID_ + kKeychainSeparator + secretToken_;
}

platform::Dictionary ZIRMessagingCheckinPreferences::checkinPlistContents() const {
  return platform::Dictionary{
      {kDigestKey, platform::Value(digest_)},
      {kVersionInfoKey, platform::Value(versionInfo_)},
      {kDeviceDataVersionKey, platform::Value(deviceDataVersion_)},
      {kLastCheckinTimestampKey, platform::Value(lastCheckinTimestampMillis_)},
      {kGServicesDataKey, platform::Value(gServicesData_)},
  };
}

void ZIRMessagingCheckinPreferences::updateWithCheckinPlistContents(
    const platform::Dictionary& contents) {
  // The file is read back from disk: a field of the wrong kind is left as it is.
  for (const auto& [key, value] : contents) {
    if (key == kDigestKey) {
      if (const auto* text = value.asString()) digest_ = *text;
    } else if (key == kVersionInfoKey) {
      if (const auto* text = value.asString()) versionInfo_ = *text;
    } else if (key == kLastCheckinTimestampKey) {
      // Only a number is taken; text or a dictionary under this key leaves the earlier timestamp
      // in place.
      if (value.isNumber()) lastCheckinTimestampMillis_ = value.longLongValue();
    } else if (key == kGServicesDataKey) {
      if (const auto* data = value.asDictionary()) gServicesData_ = *data;
    } else if (key == kDeviceDataVersionKey) {
      if (const auto* text = value.asString()) deviceDataVersion_ = *text;
    }
  }
}

bool ZIRMessagingCheckinPreferences::hasCheckinInfo() const {
  return !deviceID_.empty() && !secretToken_.empty();
}

bool ZIRMessagingCheckinPreferences::hasValidCheckinInfo() const {
  const auto defaults = ZULUserDefaults::standardUserDefaults();
  const bool hasCheckinInfo = this->hasCheckinInfo();
  // The first branch applies only while no locale is stored. It stores the locale and answers true
  // without looking at the timestamp, so even old credentials pass this once.
  if (hasCheckinInfo && !defaults->stringForKey(kLocaleUserDefaultsKey)) {
    defaults->setObject(platform::Value(ZIRMessagingPreferredLocale()), kLocaleUserDefaultsKey);
    return true;
  }
  // The changed locale is stored before answering false, so the next call no longer sees a change
  // and falls through to the age test.
  if (ZIRMessagingLocaleDidChange()) {
    defaults->setObject(platform::Value(ZIRMessagingPreferredLocale()), kLocaleUserDefaultsKey);
    return false;
  }
  // A timestamp read back from disk may be anything: a difference past 64 bits counts by its
  // sign, as the exact one would.
  std::int64_t elapsedMillis = 0;
  // Example: now 1,700,000,000,000 and last 1,699,500,000,000 gives 500,000,000 ms, or 500,000 s,
  // which is under 604,800, so the check-in counts as recent. A timestamp in the future gives a
  // negative difference, which also counts as recent.
  const bool recent = __builtin_sub_overflow(ZIRMessagingNowMilliseconds(),
                                             lastCheckinTimestampMillis_, &elapsedMillis)
                          ? lastCheckinTimestampMillis_ > 0
                          : elapsedMillis / 1000 < kCheckinValiditySeconds;
  return hasCheckinInfo && recent;
}

// hasPreCachedAuthCredentials_ is not among the fields cleared and keeps its value.
void ZIRMessagingCheckinPreferences::reset() {
  deviceID_.clear();
  secretToken_.clear();
  deviceDataVersion_.clear();
  digest_.clear();
  versionInfo_.clear();
  lastCheckinTimestampMillis_ = 0;
  gServicesData_.clear();
}
