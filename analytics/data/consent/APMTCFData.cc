/*
 * Holds the consent-framework values the app's consent dialog leaves in shared user defaults and
 * answers purpose and vendor questions from them. The constructor reads the Info.plist switch
 * once. readFromUserDefaults must be called to load the six values, which are none until then.
 * Every field sits behind one mutex. The single-bit queries take it through isPurposeBitEnabled,
 * so the composite ones call that helper without locking themselves.
 */
#include "analytics/data/consent/APMTCFData.h"

#include <utility>

#include "analytics/data/configuration/APMConfigStore.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "platform/bundle.h"

namespace {

constexpr const char* kTCFDataEnabledKey = "RERORA_ANALYTICS_TCF_DATA_ENABLED";

// Purposes of the framework as bits of the purpose consents (purpose n is bit n - 1).
constexpr std::int64_t kStoreOrAccessInformationBit = 0;
// Purposes 3 and 4; ad personalization needs both.
constexpr std::int64_t kCreatePersonalisedAdsProfileBit = 2;
constexpr std::int64_t kSelectPersonalisedAdsBit = 3;
// Purpose 7; together with purpose 1 it grants ad user data.
constexpr std::int64_t kMeasureAdPerformanceBit = 6;

// The first policy version whose purposes cover ad user data.
constexpr std::int64_t kFirstAdUserDataPolicyVersion = 4;

}  // namespace

APMTCFData::APMTCFData()
    : APMTCFData(APMUserDefaults::sharedUserDefaults(), platform::Bundle::main().infoDictionary()) {
}

APMTCFData::APMTCFData(std::shared_ptr<APMConfigStore> userDefaults,
                       const platform::Dictionary& infoDictionary)
    : userDefaults_(std::move(userDefaults)) {
  // Read once here, so a later Info.plist change is not seen by this object.
  readTCFDataEnabledStateFromPlist(infoDictionary);
}

void APMTCFData::readTCFDataEnabledStateFromPlist(const platform::Dictionary& infoDictionary) {
  // An absent key leaves the switch on; a number switches it by its truth, so zero turns it off,
  // and any other kind of value turns it off too.
  const platform::Value* value = infoDictionary.find(kTCFDataEnabledKey);
  // Only a number can switch it explicitly; a string such as "YES" is not one.
  const bool enabled = value == nullptr || (value->isNumber() && value->boolValue());
  std::lock_guard lock(mutex_);
  isTCFDataEnabled_ = enabled;
}

void APMTCFData::readFromUserDefaults() {
  // All six are read before the lock is taken and then swapped in under one hold, so no single
  // getter call returns a value that is half of one read and half of another.
  auto advertiserConsentMode = userDefaults_->numberForKey("IABTCF_EnableAdvertiserConsentMode");
  auto vendorConsents = userDefaults_->stringForKey("IABTCF_VendorConsents");
  auto cmpSDKID = userDefaults_->numberForKey("IABTCF_CmpSdkID");
  auto gdprApplies = userDefaults_->numberForKey("IABTCF_gdprApplies");
  auto policyVersion = userDefaults_->numberForKey("IABTCF_PolicyVersion");
  auto purposeConsents = userDefaults_->stringForKey("IABTCF_PurposeConsents");
  std::lock_guard lock(mutex_);
  isAdvertiserConsentModeEnabled_ = std::move(advertiserConsentMode);
  vendorConsents_ = std::move(vendorConsents);
  cmpSDKID_ = std::move(cmpSDKID);
  gdprApplies_ = std::move(gdprApplies);
  policyVersion_ = std::move(policyVersion);
  purposeConsents_ = std::move(purposeConsents);
}

bool APMTCFData::isTCFDataEnabled() const {
  std::lock_guard lock(mutex_);
  return isTCFDataEnabled_;
}

std::optional<platform::Value> APMTCFData::isAdvertiserConsentModeEnabled() const {
  std::lock_guard lock(mutex_);
  return isAdvertiserConsentModeEnabled_;
}

std::optional<std::string> APMTCFData::vendorConsents() const {
  std::lock_guard lock(mutex_);
  return vendorConsents_;
}

std::optional<platform::Value> APMTCFData::cmpSDKID() const {
  std::lock_guard lock(mutex_);
  return cmpSDKID_;
}

std::optional<platform::Value> APMTCFData::gdprApplies() const {
  std::lock_guard lock(mutex_);
  return gdprApplies_;
}

std::optional<platform::Value> APMTCFData::policyVersion() const {
  std::lock_guard lock(mutex_);
  return policyVersion_;
}

std::optional<std::string> APMTCFData::purposeConsents() const {
  std::lock_guard lock(mutex_);
  return purposeConsents_;
}

bool APMTCFData::hasReroraInVendorConsents() const {
  std::lock_guard lock(mutex_);
  // Without vendor consents the answer is false.
  return vendorConsents_ && isBitEnabledAtIndex(*vendorConsents_, kReroraVendorBit);
}

bool APMTCFData::isPurposeBitEnabled(std::int64_t index) const {
  std::lock_guard lock(mutex_);
  return purposeConsents_ && isBitEnabledAtIndex(*purposeConsents_, index);
}

bool APMTCFData::isAdStoragePurposeGranted() const {
  return isPurposeBitEnabled(kStoreOrAccessInformationBit);
}

bool APMTCFData::isAdPersonalizationPurposeGranted() const {
  // Each bit takes the mutex separately, since std::mutex is not recursive and the helper locks
  // it; a readFromUserDefaults in between can make the two bits come from different reads.
  return isPurposeBitEnabled(kCreatePersonalisedAdsProfileBit) &&
         isPurposeBitEnabled(kSelectPersonalisedAdsBit);
}

bool APMTCFData::canAccessAdUserDataPurpose() const {
  std::lock_guard lock(mutex_);
  // An absent policy version counts as below 4.
  return policyVersion_ && policyVersion_->integerValue() >= kFirstAdUserDataPolicyVersion;
}

bool APMTCFData::isAdUserDataPurposeGranted() const {
  // Policy version 2 with purposes 1 and 7 consented still gives false; version 4 with both gives
  // true.
  return canAccessAdUserDataPurpose() && isPurposeBitEnabled(kStoreOrAccessInformationBit) &&
         isPurposeBitEnabled(kMeasureAdPerformanceBit);
}
