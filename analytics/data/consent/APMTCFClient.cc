/*
 * Turns the consent-framework values read by APMTCFData into a change check, an internal event
 * and, where they apply, an analytics consent update. setConsentFromTCFData drives the path: it
 * re-reads the values and compares their one-line representation with the copy in the store. On a
 * difference it logs the "_tcf" event and stores every value plus that representation. Only then,
 * and only if shouldApplyTCFData holds, does it set ad storage, ad personalization and ad user
 * data. The DMA-region flag has its own mutex and feeds nothing but the flags character of the
 * event's summary.
 */
#include "analytics/data/consent/APMTCFClient.h"

#include <utility>
#include <vector>

#include "analytics/data/configuration/APMConfigStore.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/consent/APMTCFData.h"
#include "analytics/data/seams/APMDataServices.h"
#include "platform/format.h"
#include "platform/value.h"

namespace {

// Written by storeCurrentData and read back by persistedValuesEqualCurrentData as the whole record
// of what was seen last.
constexpr const char* kStringRepresentationKey = "tcf_StringRepresentation";
// What a switched-on client sees before any consent dialog has run.
constexpr const char* kRepresentationWithoutValues = "isTCFDataEnabled=1";
// Sixty-four characters, so each summary character carries six bits of a number.
constexpr const char* kSummaryAlphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_";

// An absent value counts as false.
bool isTrue(const std::optional<platform::Value>& number) { return number && number->boolValue(); }

char summaryCharacter(std::int64_t digit) { return kSummaryAlphabet[digit & 0x3f]; }

}  // namespace

APMTCFClient::APMTCFClient()
    : APMTCFClient(std::make_shared<APMTCFData>(),
                   std::make_shared<APMUserDefaults>(std::string(kSuiteName))) {}

APMTCFClient::APMTCFClient(std::shared_ptr<APMTCFData> tcfData,
                           std::shared_ptr<APMConfigStore> store)
    : tcfData_(std::move(tcfData)), store_(std::move(store)) {}

bool APMTCFClient::isDMARegion() const {
  std::lock_guard lock(mutex_);
  return isDMARegion_;
}

void APMTCFClient::setIsDMARegion(bool isDMARegion) {
  std::lock_guard lock(mutex_);
  isDMARegion_ = isDMARegion;
}

void APMTCFClient::readTCFData() { tcfData_->readFromUserDefaults(); }

bool APMTCFClient::shouldApplyTCFData() const {
  return tcfData_->isTCFDataEnabled() && isTrue(tcfData_->isAdvertiserConsentModeEnabled()) &&
         tcfData_->hasReroraInVendorConsents() && isTrue(tcfData_->gdprApplies());
}

void APMTCFClient::setConsentFromTCFData() {
  // One update at a time, so that two callers never both see the same change as new.
  std::lock_guard update(updateMutex_);
  readTCFData();
  // Unchanged values end the call here, so the event is logged once per change rather than once
  // per call.
  if (persistedValuesEqualCurrentData()) return;
  logTCFChangedEvent();
  // Stored before the applicability check, so values that change but do not apply are still
  // remembered and not reported again.
  storeCurrentData();
  // Consent is handed on only when the switch is on, advertiser consent mode and gdprApplies are
  // set true and this client's vendor bit is set; analytics storage is never set from these
  // values.
  if (!shouldApplyTCFData()) return;
  platform::Dictionary consent;
  consent.set("ad_storage", consentStatusFromEnabled(tcfData_->isAdStoragePurposeGranted()));
  consent.set("ad_personalization",
              consentStatusFromEnabled(tcfData_->isAdPersonalizationPurposeGranted()));
  consent.set("ad_user_data", consentStatusFromEnabled(tcfData_->isAdUserDataPurposeGranted()));
  APMAnalyticsSetConsent(consent, "consent_settings_tcf");
}

void APMTCFClient::logTCFChangedEvent() {
  // The parameter carries the five-character summary, not the values themselves.
  APMLogInternalEvent("auto", "_tcf", platform::Dictionary{{"_tcfd", tcfBundleParameterValue()}});
}

void APMTCFClient::storeCurrentData() {
  const auto stringValue =
      [](const std::optional<std::string>& s) -> std::optional<platform::Value> {
    if (!s) return std::nullopt;
    return platform::Value(*s);
  };
  store_->setBool(tcfData_->isTCFDataEnabled(), "RERORA_ANALYTICS_TCF_DATA_ENABLED");
  store_->setObject(tcfData_->isAdvertiserConsentModeEnabled(),
                    "IABTCF_EnableAdvertiserConsentMode");
  store_->setObject(tcfData_->cmpSDKID(), "IABTCF_CmpSdkID");
  store_->setObject(stringValue(tcfData_->vendorConsents()), "IABTCF_VendorConsents");
  store_->setObject(tcfData_->gdprApplies(), "IABTCF_gdprApplies");
  store_->setObject(tcfData_->policyVersion(), "IABTCF_PolicyVersion");
  store_->setObject(stringValue(tcfData_->purposeConsents()), "IABTCF_PurposeConsents");
  store_->setObject(platform::Value(stringRepresentationFromTCFData()), kStringRepresentationKey);
}

bool APMTCFClient::persistedValuesEqualCurrentData() {
  const std::optional<std::string> stored = store_->stringForKey(kStringRepresentationKey);
  const std::string current = stringRepresentationFromTCFData();
  // With nothing stored yet, only a switched-on client with no values at all counts as unchanged,
  // so a first run without framework values logs nothing, while a client switched off in
  // Info.plist ("isTCFDataEnabled=0") logs and stores once.
  if (!stored) return current == kRepresentationWithoutValues;
  return *stored == current;
}

std::string APMTCFClient::stringRepresentationFromTCFData() const {
  // Absent values are left out and the rest keep a fixed order; the switch on with consent mode 1
  // and gdprApplies 1 alone gives
  // "isTCFDataEnabled=1,isAdvertiserConsentModeEnabled=1,gdprApplies=1".
  std::vector<std::string> entries;
  entries.push_back(
      platform::format("isTCFDataEnabled=%d", {tcfData_->isTCFDataEnabled() ? 1 : 0}));
  if (auto mode = tcfData_->isAdvertiserConsentModeEnabled()) {
    entries.push_back(
        platform::format("isAdvertiserConsentModeEnabled=%d", {mode->boolValue() ? 1 : 0}));
  }
  if (auto cmpSDKID = tcfData_->cmpSDKID()) {
    entries.push_back(platform::format("cmpSDKID=%d", {cmpSDKID->intValue()}));
  }
  // Only whether this client's vendor bit is set enters the representation, so a change to other
  // vendors' consents is not seen as a change.
  if (tcfData_->vendorConsents()) {
    entries.push_back(platform::format("hasReroraInVendorConsents=%d",
                                       {tcfData_->hasReroraInVendorConsents() ? 1 : 0}));
  }
  if (auto gdprApplies = tcfData_->gdprApplies()) {
    entries.push_back(platform::format("gdprApplies=%d", {gdprApplies->boolValue() ? 1 : 0}));
  }
  if (auto policyVersion = tcfData_->policyVersion()) {
    entries.push_back(platform::format("policyVersion=%d", {policyVersion->intValue()}));
  }
  if (auto purposeConsents = tcfData_->purposeConsents()) {
    entries.push_back(platform::format("purposeConsents=%@", {*purposeConsents}));
  }
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) joined += ',';
    joined += entry;
  }
  return joined;
}

std::string APMTCFClient::tcfBundleParameterValue() const {
  const auto cmpSDKID = tcfData_->cmpSDKID();
  const std::int64_t cmp = cmpSDKID ? cmpSDKID->integerValue() : 0;
  const auto policyVersion = tcfData_->policyVersion();
  const std::int64_t policy = policyVersion ? policyVersion->integerValue() : 0;
  // One bit each: DMA region 1, gdprApplies 2, switch 4, advertiser consent mode 8; the sum is at
  // most 15 and fits one character.
  std::int64_t flags = 0;
  if (isDMARegion()) flags |= 1;
  if (isTrue(tcfData_->gdprApplies())) flags |= 2;
  if (tcfData_->isTCFDataEnabled()) flags |= 4;
  if (isTrue(tcfData_->isAdvertiserConsentModeEnabled())) flags |= 8;

  // A leading "1", the CMP id's high and low six bits, the policy version, then the flags; CMP id
  // 300, policy version 4 and all flags set give '4' (300 >> 6), 'I' (300 & 63 = 44), '4' and 'f'
  // (15), so "14I4f".
  std::string summary = "1";
  // An id outside 0 to 4095 does not fit twelve bits and becomes "00"; a policy version outside 0
  // to 63 likewise becomes "0".
  const bool cmpFits = cmp >= 0 && cmp <= 4095;
  summary += cmpFits ? summaryCharacter(cmp >> 6) : '0';
  summary += cmpFits ? summaryCharacter(cmp) : '0';
  summary += policy >= 0 && policy <= 63 ? summaryCharacter(policy) : '0';
  summary += summaryCharacter(flags);
  return summary;
}

std::string APMTCFClient::consentStatusFromEnabled(bool enabled) {
  return enabled ? "granted" : "denied";
}

// Removes the representation with everything else, so the next setConsentFromTCFData compares as
// on a first run.
void APMTCFClient::clearPersistedValues() { store_->clearAllData(); }
