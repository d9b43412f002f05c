// The upload of the measurement core: when the upload alarm fires next, and one upload step
// from queued bundles to the analytics service's answer.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/consent/APMTCFClient.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMRealtimeCountedEvents.h"
#include "analytics/engine/core/APMWaitingWrites.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/messages/APMServices.h"
#include "foundation/ZULNetwork.h"
#include "platform/clock.h"

// In debug mode no event counts as real-time; otherwise every name except the four listed does.
bool APMIsRealtimeCountedEvent(const APMEvent& event) {
  if (APMServicesMonitor()->isDebugModeEnabled()) return false;
  const std::string& name = event.name();
  return name != "_iap" && name != "_f" && name != "_dcu" && name != "_fx";
}

// Only the "_dcu" name counts, and only outside debug mode.
bool APMIsDCURealtimeCountedEvent(const APMEvent& event) {
  return !APMServicesMonitor()->isDebugModeEnabled() && event.name() == "_dcu";
}

namespace {

using platform::Value;
using namespace APMPBMeasurementBundleFields;

// isZero treats anything within machine epsilon of 0 as zero, the marker used here for unset times
// and delays.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// How long uploads stay suspended after uploaded bundles could not be deleted, measured with
// secondsSinceBoot.
constexpr double kSuspensionSeconds = 3600;

bool isZero(double value) { return std::fabs(value) < kEpsilon; }

// A consent type is denied where its character in a signals text is '0', 'd' or 'D'; ad
// storage stands at index 2 and analytics storage at index 3.
constexpr std::size_t kAdStorageIndex = 2;
constexpr std::size_t kAnalyticsStorageIndex = 3;

// A text too short to hold the index counts as not denied; in "G10d", index 2 holds '0' and index
// 3 holds 'd', so both types are denied.
bool isDeniedAt(std::string_view signals, std::size_t index) {
  if (index >= signals.size()) return false;
  const char c = signals[index];
  return c == '0' || c == 'd' || c == 'D';
}

// An absent field and an empty string both give false.
bool hasNonEmptyString(const NANOMessageBase* bundle, std::int32_t index) {
  const auto text = nano_get_string(bundle, index);
  return text && !text->empty();
}

// A value already present, even an empty one, is kept.
void setStringUnlessPresent(NANOMessageBase* bundle, std::int32_t index, const std::string& text) {
  if (!nano_has_field(bundle, index)) nano_set_string_field(bundle, index, text);
}

std::vector<std::shared_ptr<APMPBUserAttribute>> userAttributesOf(const NANOMessageBase* bundle) {
  return APMMessagesAt<APMPBUserAttribute>(bundle, kUserAttributes);
}

void setUserAttributes(NANOMessageBase* bundle,
                       const std::vector<std::shared_ptr<APMPBUserAttribute>>& attributes) {
  NanoObjectArray array;
  array.reserve(attributes.size());
  for (const auto& attribute : attributes) array.emplace_back(NanoMessagePtr(attribute));
  nano_set_array(bundle, kUserAttributes, &array);
}

// An attribute without a name never matches.
bool isNamed(const APMPBUserAttribute& attribute, std::string_view name) {
  return nano_get_string(&attribute, APMPBUserAttributeFields::kName) == name;
}

// What the edits of one upload step read once, before the first bundle.
struct ConsentInputs {
  // Consent signals text; fewer than four characters cannot reach the analytics index and is
  // treated as carrying no signals.
  std::string signals;
  bool gateIDFA = false;
  bool dma = false;
  std::string diagnostics;
  bool adUserDataDenied = false;
  // The stored attribute, or null when none is stored or the lookup fails.
  std::shared_ptr<APMPBUserAttribute> npa;
  bool isDMARegion = false;
  std::set<std::string> corePlatformServices;
  // Names of fields to redact, in configuration order.
  std::vector<std::string> dataControls;
};

// The identity's answers for one upload step.
struct IdentityInputs {
  bool iOS14OrAbove = false;
  std::uint64_t appleConsentStatus = 0;
  bool hasLimitedAdTracking = false;
  bool limitedAdTracking = false;
  std::optional<std::string> resettableDeviceID;
  std::optional<std::string> identifierForVendor;
  std::optional<std::string> appInstanceID;
  std::string ephemeralAppInstanceID;
};

// A null identity gives the defaults: not iOS 14, no limited-ad-tracking value and no identifiers.
IdentityInputs identityInputsOf(const std::shared_ptr<APMIdentity>& identity) {
  IdentityInputs inputs;
  if (!identity) return inputs;
  inputs.iOS14OrAbove = identity->iOS14OrAbove();
  inputs.appleConsentStatus = identity->appleConsentStatus();
  inputs.hasLimitedAdTracking = identity->hasLimitedAdTracking();
  inputs.limitedAdTracking = identity->limitedAdTracking();
  inputs.resettableDeviceID = identity->resettableDeviceID();
  inputs.identifierForVendor = identity->identifierForVendor();
  inputs.appInstanceID = identity->appInstanceID();
  inputs.ephemeralAppInstanceID = identity->ephemeralAppInstanceID();
  return inputs;
}

// Two status values the edits compare against: one is never written into a bundle, the other is
// the only one that passes the gate.
constexpr std::uint64_t kAppleConsentAuthorized = 3;
constexpr std::uint64_t kAppleConsentNotApplicable = 6;

// Denials are worked out first, then the gate, then which device ID to keep; the clearing for
// denials comes after the identifiers are set, so it also removes values the bundle already
// carried.
void applyIdentifierAndConsentEdits(NANOMessageBase* bundle, const ConsentInputs& consent,
                                    const IdentityInputs& identity, bool overwrite) {
  bool adStorageDenied = false;
  bool analyticsStorageDenied = false;
  // A short text denies nothing; an empty one also removes signals the bundle already carries,
  // while a short non-empty one leaves them.
  if (consent.signals.size() < 4) {
    if (consent.signals.empty() && nano_has_field(bundle, kConsentSignals)) {
      nano_clear_field(bundle, kConsentSignals);
    }
  } else if (!overwrite && nano_has_field(bundle, kConsentSignals)) {
    const std::string own = nano_get_string(bundle, kConsentSignals).value_or("");
    adStorageDenied = isDeniedAt(own, kAdStorageIndex);
    analyticsStorageDenied = isDeniedAt(own, kAnalyticsStorageIndex);
  } else {
    nano_set_string_field(bundle, kConsentSignals, consent.signals);
    adStorageDenied = isDeniedAt(consent.signals, kAdStorageIndex);
    analyticsStorageDenied = isDeniedAt(consent.signals, kAnalyticsStorageIndex);
  }

  bool gatedOff = false;
  if (identity.iOS14OrAbove) {
    const std::uint64_t status = identity.appleConsentStatus;
    if (status != kAppleConsentNotApplicable) {
      nano_set_int32(bundle, kAppleConsentStatus, static_cast<std::int32_t>(status));
    }
    // Gated off when the gate is enabled and the status is anything but authorized; below iOS 14
    // nothing is gated.
    gatedOff = consent.gateIDFA && status != kAppleConsentAuthorized;
  }

  // The advertising ID wins when allowed, else the vendor ID when analytics storage is not denied;
  // at most one of the two is left on the bundle.
  const bool useAdvertisingID = identity.hasLimitedAdTracking && !adStorageDenied && !gatedOff &&
                                identity.resettableDeviceID.has_value();
  if (useAdvertisingID) {
    setStringUnlessPresent(bundle, kResettableDeviceID, *identity.resettableDeviceID);
    nano_clear_field(bundle, kVendorDeviceID);
  } else if (identity.identifierForVendor && !analyticsStorageDenied) {
    setStringUnlessPresent(bundle, kVendorDeviceID, *identity.identifierForVendor);
    nano_clear_field(bundle, kResettableDeviceID);
  } else {
    nano_clear_field(bundle, kResettableDeviceID);
    nano_clear_field(bundle, kVendorDeviceID);
  }

  if (!analyticsStorageDenied && identity.appInstanceID && !identity.appInstanceID->empty()) {
    setStringUnlessPresent(bundle, kAppInstanceID, *identity.appInstanceID);
  }
  if (adStorageDenied) nano_clear_field(bundle, kResettableDeviceID);
  // Besides blocking new values above, an analytics-storage denial strips these fields from
  // bundles that already hold them.
  if (analyticsStorageDenied) {
    for (const std::int32_t index : {kVendorDeviceID, kAppInstanceID, kSessionStitchingToken}) {
      nano_clear_field(bundle, index);
    }
    nano_set_array(bundle, kAudienceEvaluationResults, nullptr);
  }
  // The flag is written only when the identity has a value for it.
  if (identity.hasLimitedAdTracking) {
    nano_set_bool_field(bundle, kLimitedAdTracking, identity.limitedAdTracking);
  }
}

// Each DMA field is written when overwriting or when the bundle lacks it, so a queued bundle keeps
// its own values otherwise.
void applyDMAEdits(NANOMessageBase* bundle, const ConsentInputs& consent, bool overwrite) {
  const auto writes = [&](std::int32_t index) {
    return overwrite || !nano_has_field(bundle, index);
  };
  if (writes(kConsentDiagnostics)) {
    nano_set_string_field(bundle, kConsentDiagnostics, consent.diagnostics);
  }
  if (writes(kDMARegion)) nano_set_bool_field(bundle, kDMARegion, consent.isDMARegion);
  if (writes(kCorePlatformServices)) {
    // "-" when ad user data is denied or no services are configured; outside the DMA region the
    // field is cleared; inside it, the services are joined with no separator in set order, so
    // {"b","a"} gives "ab", but only if the bundle's own region flag is true.
    if (consent.adUserDataDenied || consent.corePlatformServices.empty()) {
      nano_set_string_field(bundle, kCorePlatformServices, "-");
    } else if (!consent.isDMARegion) {
      nano_clear_field(bundle, kCorePlatformServices);
    } else if (nano_get_bool(bundle, kDMARegion)) {
      std::string joined;
      for (const std::string& service : consent.corePlatformServices) joined += service;
      nano_set_string_field(bundle, kCorePlatformServices, joined);
    }
  }
  // The stored attribute replaces the bundle's "_npa" when overwriting and is appended when the
  // bundle has none; otherwise the bundle's own one stays and the array is left as it is.
  if (consent.npa) {
    auto attributes = userAttributesOf(bundle);
    bool found = false;
    for (auto& attribute : attributes) {
      if (!isNamed(*attribute, "_npa")) continue;
      found = true;
      if (overwrite) attribute = consent.npa;
    }
    if (!found) attributes.push_back(consent.npa);
    if (overwrite || !found) setUserAttributes(bundle, attributes);
  }
}

// Applied to every bundle of each upload, whatever the overwrite decision.
void applyDataControlEdits(NANOMessageBase* bundle, const std::vector<std::string>& controls,
                           const IdentityInputs& identity) {
  const auto has = [&](std::string_view name) {
    return std::find(controls.begin(), controls.end(), name) != controls.end();
  };
  // The app instance ID gives way to the ephemeral one, unless the bundle's own signals deny
  // analytics storage, in which case neither is sent.
  if (has("app_instance_id")) {
    nano_clear_field(bundle, kAppInstanceID);
    const std::string own = nano_get_string(bundle, kConsentSignals).value_or("");
    if (isDeniedAt(own, kAnalyticsStorageIndex)) {
      nano_clear_field(bundle, kEphemeralAppInstanceID);
    } else {
      nano_set_string_field(bundle, kEphemeralAppInstanceID, identity.ephemeralAppInstanceID);
    }
  }
  // Removes every "_id" attribute; the array is rewritten only if one was removed.
  if (has("user_id")) {
    auto attributes = userAttributesOf(bundle);
    const auto end =
        std::remove_if(attributes.begin(), attributes.end(),
                       [](const auto& attribute) { return isNamed(*attribute, "_id"); });
    if (end != attributes.end()) {
      attributes.erase(end, attributes.end());
      setUserAttributes(bundle, attributes);
    }
  }
  // Keeps the major version only: "17.4.1" becomes "17", and a version without a dot is left as it
  // is.
  if (has("os_version") || has("device_info")) {
    if (const auto version = nano_get_string(bundle, kOSVersion)) {
      const std::size_t dot = version->find('.');
      if (dot != std::string::npos)
        nano_set_string_field(bundle, kOSVersion, version->substr(0, dot));
    }
  }
  if (has("device_model") || has("device_info")) nano_clear_field(bundle, kDeviceModel);
  if (has("enhanced_user_id")) nano_clear_field(bundle, kSessionStitchingToken);
  // Records the applied control names on the bundle, in configuration order.
  if (!controls.empty()) {
    NanoObjectArray names;
    names.reserve(controls.size());
    for (const std::string& control : controls) names.emplace_back(Value(control));
    nano_set_array(bundle, kRedactedFields, &names);
  }
}

// Value of the first "_npa" attribute, or 0 when there is none.
std::int64_t npaValueOf(const NANOMessageBase* bundle) {
  for (const auto& attribute : userAttributesOf(bundle)) {
    if (isNamed(*attribute, "_npa")) {
      return nano_get_int64(attribute.get(), APMPBUserAttributeFields::kIntValue);
    }
  }
  return 0;
}

bool hasNPA(const NANOMessageBase* bundle) {
  const auto attributes = userAttributesOf(bundle);
  return std::any_of(attributes.begin(), attributes.end(),
                     [](const auto& attribute) { return isNamed(*attribute, "_npa"); });
}

// Bundles of one request must share one consent state, which the service applies to all.
bool hasSameConsentState(const NANOMessageBase* a, const NANOMessageBase* b) {
  // Each string field must agree in presence and, when present, in value.
  for (const std::int32_t index : {kConsentSignals, kConsentDiagnostics, kCorePlatformServices}) {
    const bool hasA = nano_has_field(a, index);
    if (hasA != nano_has_field(b, index)) return false;
    if (hasA && nano_get_string(a, index) != nano_get_string(b, index)) return false;
  }
  if (nano_get_bool(a, kDMARegion) != nano_get_bool(b, kDMARegion)) return false;
  // "_npa" is compared only when either bundle has it, and a missing one counts as 0, so a bundle
  // with "_npa" 0 matches one without.
  if (hasNPA(a) || hasNPA(b)) return npaValueOf(a) == npaValueOf(b);
  return true;
}

bool hasFirstOpenEvent(const NANOMessageBase* bundle) {
  for (const auto& event : APMMessagesAt<APMPBEvent>(bundle, kEvents)) {
    if (nano_get_string(event.get(), APMPBEventFields::kEventName) == "_f") return true;
  }
  return false;
}

// Read once per upload step, after uploadData has applied TCF data; a failed "_npa" lookup passes
// no error and is treated as none stored.
ConsentInputs consentInputsOf(APMRemoteConfig& config, APMDatabase& database) {
  ConsentInputs consent;
  consent.signals = APMConsentSettingsUtil::consentSignals();
  consent.gateIDFA = config.gateIDFAOnATTMASEnabled();
  consent.dma = config.DMAConsentEnabled();
  consent.diagnostics = APMConsentSettingsUtil::consentDiagnostics();
  consent.adUserDataDenied = APMConsentSettingsUtil::isAdUserDataDenied();
  if (const auto npa = database.userAttributeWithName("_npa", nullptr)) {
    consent.npa = npa->protoUserAttribute();
  }
  consent.isDMARegion = config.isDMARegion();
  consent.corePlatformServices = config.corePlatformServices();
  consent.dataControls = config.dataControls();
  return consent;
}

// Queued bundles keep the consent state they were made with unless it is overwritten: always
// without DMA consent or after a denial, and from the first bundle holding a first open on.
void applyConsentEdits(const std::vector<APMQueuedBundle>& bundles, const ConsentInputs& consent,
                       const IdentityInputs& identity) {
  // Overwrite starts on when DMA consent is off or any signal is '0', and once on it stays on for
  // the rest. With DMA on and no '0', bundles [A, B holding a first open, C] leave A as made and
  // overwrite B and C.
  bool overwrite = !consent.dma || consent.signals.find('0') != std::string::npos;
  for (const APMQueuedBundle& queuedBundle : bundles) {
    NANOMessageBase* bundle = queuedBundle.bundle.get();
    if (!overwrite && hasFirstOpenEvent(bundle)) overwrite = true;
    applyIdentifierAndConsentEdits(bundle, consent, identity, overwrite);
    if (consent.dma) applyDMAEdits(bundle, consent, overwrite);
  }
}

// The bundles of one request and their rows.
struct TakenBundles {
  NanoObjectArray bundles;
  std::vector<std::int64_t> rowIDs;
};

// Stamps the bundles for sending and takes the leading run that shares the first bundle's
// consent state; the rest waits for a later upload.
TakenBundles takeBundlesForBatch(const std::vector<APMQueuedBundle>& bundles,
                                 const ConsentInputs& consent, const IdentityInputs& identity,
                                 std::int64_t millis, bool checksum) {
  // With a single bundle there is nothing to compare. The loop breaks at the first bundle whose
  // consent state differs from the first one; that bundle is already stamped but is not taken, and
  // neither is anything after it.
  const NANOMessageBase* leader = bundles.size() >= 2 ? bundles.front().bundle.get() : nullptr;
  TakenBundles taken;
  for (const APMQueuedBundle& queuedBundle : bundles) {
    NANOMessageBase* bundle = queuedBundle.bundle.get();
    nano_set_int64(bundle, kUploadLibraryVersion, APMIdentity::dedArorarivuvaLibraryVersion());
    nano_set_int64(bundle, kUploadTimestampMillis, millis);
    applyDataControlEdits(bundle, consent.dataControls, identity);
    if (checksum) {
      if (const auto encoded = queuedBundle.bundle->protoBuffer()) {
        // The checksum covers the bundle's encoding after the data control edits and is then
        // written into the bundle.
        nano_set_int64(bundle, kChecksum, apm_64LSBMD5(*encoded));
      }
    }
    // Without DMA consent, every bundle joins the batch.
    const bool sameBatch = leader == nullptr || bundle == leader || !consent.dma ||
                           hasSameConsentState(bundle, leader);
    if (!sameBatch) break;
    taken.bundles.emplace_back(NanoMessagePtr(queuedBundle.bundle));
    taken.rowIDs.push_back(queuedBundle.rowID);
  }
  return taken;
}

platform::Array rowIDArray(const std::vector<std::int64_t>& rowIDs) {
  platform::Array array;
  for (const std::int64_t rowID : rowIDs) array.push_back(Value(rowID));
  return array;
}

}  // namespace

double APMMeasurement::nextUploadingTime(const UploadTimeInputs& in) {
  // No data time means no upload, reported as 0.
  if (isZero(in.latestDataTime)) return 0;
  const double interval = in.realtime ? in.realTimeInterval : in.uploadingInterval;
  // Data stamped in the future (a clock set back) counts as just as old as it is far ahead.
  const double newest = in.now - std::fabs(in.latestDataTime - in.now);
  // Within one interval of the last success, the next upload is one interval after it; otherwise
  // the initial delay after the newest data. Interval 3600, now 5000 and last success 4000 give
  // 7600; fabs makes a last success in the future count too.
  double next = std::fabs(in.now - in.lastSuccessfulUpload) < interval
                    ? in.lastSuccessfulUpload + interval
                    : newest + in.initialDelayInterval;
  // A last failure older than the newest data means no retry spacing; debug mode may bring the
  // time forward to newest plus the debug interval.
  if (in.lastFailedUpload < newest) {
    return in.debugMode ? std::min(next, newest + in.debugModeInterval) : next;
  }
  // The configuration bounds the count far below this; the cap keeps 2^i a 32-bit number.
  const std::int64_t retries = std::min<std::int64_t>(in.retryCount, 31);
  // Adds 1, 2, 4 and so on retry intervals until the time passes the last failure. Next 100, retry
  // interval 10 and last failure 125: step 0 gives 110, step 1 gives 130, which is returned; when
  // the retries run out, 0 means no upload.
  for (std::int64_t i = 0; i < retries; ++i) {
    next += static_cast<double>(std::int32_t{1} << i) * in.retryInterval;
    if (next > in.lastFailedUpload) return next;
  }
  return 0;
}

// Without a database or configuration there is no upload time. Failed queries are logged and count
// as no data or not real-time.
double APMMeasurement::nextUploadingTime() {
  const auto database = this->database();
  const auto config = remoteConfigInstance();
  if (!database || !config) return 0;
  UploadTimeInputs inputs;
  inputs.now = APMClockSeconds();
  platform::ErrorPtr error;
  double latestRawEvent = 0;
  if (const auto time = database->queryLatestRawEventTime(&error)) {
    latestRawEvent = time->doubleValue();
  } else if (error) {
    log(5, 23029, "Failed to query latest raw event time. Error", {APMErrorContext::value(error)});
  }
  error = nullptr;
  double latestBundle = 0;
  if (const auto time = database->queryLatestBundleTime(&error)) {
    latestBundle = *time;
  } else if (error) {
    log(5, 23030, "Failed to query latest bundle time. Error", {APMErrorContext::value(error)});
  }
  inputs.latestDataTime = std::max(latestRawEvent, latestBundle);
  if (isZero(inputs.latestDataTime)) return 0;

  inputs.debugMode = APMServicesMonitor()->isDebugModeEnabled();
  // Debug mode implies real-time; otherwise stored real-time bundles or raw events switch to the
  // real-time interval.
  inputs.realtime = inputs.debugMode;
  if (!inputs.realtime) {
    error = nullptr;
    const auto bundles = database->containsRealtimeBundlesWithError(&error);
    if (!bundles && error) {
      log(5, 23031, "Failed to query for real-time bundle indicator. Error",
          {APMErrorContext::value(error)});
    }
    inputs.realtime = bundles.value_or(false);
  }
  if (!inputs.realtime) {
    error = nullptr;
    const auto rawEvents = database->containsRealtimeRawEventsWithError(&error);
    if (!rawEvents && error) {
      log(5, 23032, "Failed to query for real-time raw event indicator. Error",
          {APMErrorContext::value(error)});
    }
    inputs.realtime = rawEvents && rawEvents->boolValue();
  }
  const auto& persisted = persistedConfig_;
  inputs.lastSuccessfulUpload = persisted ? persisted->lastSuccessfulUploadTimestamp() : 0;
  inputs.lastFailedUpload = persisted ? persisted->lastFailedUploadTimestamp() : 0;
  inputs.uploadingInterval = config->uploadingInterval();
  inputs.realTimeInterval = config->uploadingRealTimeInterval();
  inputs.initialDelayInterval = config->uploadingInitialDelayInterval();
  inputs.debugModeInterval = config->uploadingDebugModeInterval();
  inputs.retryCount = config->uploadingRetryCount();
  inputs.retryInterval = config->uploadingRetryInterval();
  return nextUploadingTime(inputs);
}

// Cancels the alarm, stops listening for reachability and ends the background task.
void APMMeasurement::standDownUploads() {
  if (alarm_) alarm_->cancel();
  if (network_) network_->setReachabilityDelegate(nullptr);
  terminateBackgroundTask();
}

void APMMeasurement::updateSchedule() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
  // Writes waiting for a busy database file schedule once they are stored; until then the
  // schedule's reads would wait for the lock too.
  if (waitingWrites_ && waitingWrites_->isWaiting()) return;
  if (!isZero(suspendedUploadTimestamp_)) {
    const double elapsed = std::fabs(secondsSinceBoot() - suspendedUploadTimestamp_);
    // A mark taken while the boot time was unknown (negative) cannot be measured against.
    if (suspendedUploadTimestamp_ > 0 && elapsed < kSuspensionSeconds) {
      log(3, 23023, "Upload has been suspended. Will update scheduling later. Seconds",
          {Value(kSuspensionSeconds - elapsed)});
      standDownUploads();
      return;
    }
    // The suspension has run out (or the mark cannot be measured), so it is cleared for good.
    suspendedUploadTimestamp_ = 0;
  }
  const auto config = remoteConfigInstance();
  if (!hasDataToUpload()) {
    // With no data, a newer configuration snapshot is activated.
    if (config) config->activateNewSnapshot();
    log(8, 23024, "No data to upload. Upload task will not be scheduled");
    standDownUploads();
    return;
  }
  double next = nextUploadingTime();
  if (isZero(next)) {
    log(8, 23025, "No next uploading time. Upload task will not be scheduled");
    standDownUploads();
    return;
  }
  if (!network_ || !network_->isNetworkConnected()) {
    log(8, 23026, "No network. Upload task will not be scheduled");
    // Listening for reachability lets a restored network reschedule; no alarm stays pending
    // meanwhile.
    if (network_) network_->setReachabilityDelegate(reachabilityListener());
    if (alarm_) alarm_->cancel();
    terminateBackgroundTask();
    return;
  }
  // Connected, so reachability changes are no longer needed.
  network_->setReachabilityDelegate(nullptr);

  const double current = APMClockSeconds();
  const double backoffStart = persistedConfig_ ? persistedConfig_->lastBackoffTimestamp() : 0;
  const double backoff = config ? config->uploadingBackoffInterval() : 0;
  // Within the backoff interval after a 503 or 429, the next upload waits until the interval ends:
  // start 1000, backoff 600 and now 1200 give at least 1600.
  if (!isZero(backoffStart) && backoff > current - backoffStart) {
    next = std::max(next, backoffStart + backoff);
  }
  if (!alarm_) return;
  // A pending alarm due no later than next is left in place; an earlier next replaces it through
  // runAfterDelay.
  if (const auto pending = alarm_->scheduledTimestamp()) {
    const double due = pending->timeIntervalSince1970();
    if (!isZero(due) && next >= due) {
      log(8, 23027,
          "Do not schedule an upload task. Task already exists. Will be executed in seconds",
          {Value(due - current)});
      return;
    }
  }
  double delay = next - current;
  // A delay within epsilon of zero becomes one millisecond.
  if (isZero(delay)) delay = 0.001;
  // Weak captures keep the alarm from holding the core alive; the upload itself runs on the worker
  // queue.
  alarm_->runAfterDelay(delay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduleOnWorkerQueueBlockID("APMMeasurement:1762", [weak] {
      if (auto core = weak.lock()) core->uploadData();
    });
  });
  log(8, 23028, "Upload task scheduled to be executed in approx. (s)", {Value(delay)});
}

void APMMeasurement::uploadDataOrRegisterAlarm() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("uploadDataOrRegisterAlarm");
  // Uploads at once only when connected and data is waiting; otherwise the schedule decides.
  if (network_ && network_->isNetworkConnected() && hasDataToUpload()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

void APMMeasurement::uploadData() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
  if (!canStartUpload()) return;
  const auto config = remoteConfigInstance();
  const auto database = this->database();
  if (!config || !database) {
    terminateBackgroundTask();
    return;
  }
  // New raw events are bundled only while the configuration has not expired.
  if (!config->isExpired()) bundleRawEventsForUpload(*config);
  std::vector<APMQueuedBundle> bundles = queuedBundlesToUpload(*config, *database);
  if (bundles.empty()) return;

  const std::string url = config->uploadURL();
  if (config->tcfFeatureEnabled() && tcfClient_) tcfClient_->setConsentFromTCFData();
  const ConsentInputs consent = consentInputsOf(*config, *database);
  const IdentityInputs identity = identityInputsOf(this->identity());
  // The consent edits change the queued bundle messages in place, before the compatibility filter
  // reads their device IDs.
  applyConsentEdits(bundles, consent, identity);

  const double current = APMClockSeconds();
  const double lastSuccess =
      persistedConfig_ ? persistedConfig_->lastSuccessfulUploadTimestamp() : 0;
  if (!isZero(lastSuccess)) {
    log(8, 23038, "Uploading events. Elapsed time since last successful upload (s)",
        {Value(std::fabs(current - lastSuccess))});
  }
  // Only the leading run of bundles with the first bundle's app and device ID survives; bundles is
  // non-empty here.
  bundles = compatibleBundlesToUpload(bundles);
  const auto millis = static_cast<std::int64_t>(current * 1000);
  const TakenBundles taken =
      takeBundlesForBatch(bundles, consent, identity, millis, config->checksumEnabled());
  // Recorded IDs are deleted after a successful post and have their retry counts raised after a
  // failed one.
  setUploadInProgressWithBundleIDs(taken.rowIDs);
  if (taken.rowIDs.empty()) {
    // Nothing compatible to send: posting an empty batch would only come back here at once,
    // so the attempt counts as failed and the retry schedule spaces out the next ones.
    if (persistedConfig_) persistedConfig_->setLastFailedUploadTimestamp(current);
    updateSchedule();
    return;
  }
  postMeasurementBatch(url, taken.bundles, millis, current, *config);
}

bool APMMeasurement::canStartUpload() {
  // A positive mark means a suspension may still be running, and updateSchedule decides whether it
  // has ended.
  if (suspendedUploadTimestamp_ > 0) {
    updateSchedule();
    return false;
  }
  // Its bundling and the deletion of what it sends would wait for the busy file too; the
  // schedule is made again once the waiting writes are stored.
  if (waitingWrites_ && waitingWrites_->isWaiting()) return false;
  log(8, 23033, "Starting data upload");
  if (!isNetworkReadyForRequest()) {
    log(8, 23034, "Network operation is pending. Ignoring upload request");
    return false;
  }
  if (!network_ || !network_->isNetworkConnected()) {
    log(7, 23035, "Network not connected, ignoring upload request");
    updateSchedule();
    return false;
  }
  return true;
}

// At least one bundle is attempted; with a cap of 3, at most three are made, and a cap of 1 or
// less stops after the first.
void APMMeasurement::bundleRawEventsForUpload(APMRemoteConfig& config) {
  std::int64_t created = 0;
  while (bundleRawEvents()) {
    if (++created >= config.maxBundlesCreatedPerIteration()) break;
  }
}

// Bounded by bundle count and byte size. A query error ends the background task; with nothing
// queued, a newer snapshot is activated and an expired configuration is fetched, otherwise the
// task ends.
std::vector<APMQueuedBundle> APMMeasurement::queuedBundlesToUpload(APMRemoteConfig& config,
                                                                   APMDatabase& database) {
  platform::ErrorPtr error;
  auto queued = database.queryBundlesWithCountLimit(config.uploadMaxBundlesLimit(),
                                                    config.uploadMaxSizeLimitBytes(), &error);
  if (!queued && error) {
    log(1, 23036, "Failed to query bundles. Error", {APMErrorContext::value(error)});
    terminateBackgroundTask();
    return {};
  }
  if (queued && !queued->empty()) return std::move(*queued);
  config.activateNewSnapshot();
  log(8, 23037, "No data to upload");
  if (config.isExpired()) {
    fetchRemoteConfig();
  } else {
    terminateBackgroundTask();
  }
  return {};
}

std::vector<APMQueuedBundle>
APMMeasurement::compatibleBundlesToUpload(const std::vector<APMQueuedBundle>& bundles) {
  const std::string app = nano_get_string(bundles.front().bundle.get(), kAppID).value_or("");
  std::string resettableDeviceID;
  std::string vendorDeviceID;
  // The first bundle carrying either device ID decides which one to match, the resettable ID being
  // checked first within a bundle.
  for (const APMQueuedBundle& queuedBundle : bundles) {
    const NANOMessageBase* bundle = queuedBundle.bundle.get();
    if (hasNonEmptyString(bundle, kResettableDeviceID)) {
      resettableDeviceID = *nano_get_string(bundle, kResettableDeviceID);
      break;
    }
    if (hasNonEmptyString(bundle, kVendorDeviceID)) {
      vendorDeviceID = *nano_get_string(bundle, kVendorDeviceID);
      break;
    }
  }
  return filteredBundlesWithCompatibleAppID(app, resettableDeviceID, vendorDeviceID, bundles);
}

void APMMeasurement::postMeasurementBatch(const std::string& url, const NanoObjectArray& bundles,
                                          std::int64_t millis, double current,
                                          APMRemoteConfig& config) {
  auto batch = APMPBMeasurementBatch::initWithMessageInfo(nullptr);
  // Without a batch, the recorded IDs are dropped so the next upload can record its own.
  if (!batch) {
    uploadingBundleIDs_.clear();
    terminateBackgroundTask();
    return;
  }
  nano_set_array(batch.get(), APMPBMeasurementBatchFields::kBundles, &bundles);
  const auto payload = batch->protoBuffer();
  log(7, 23039, "Measurement data sent to network. Timestamp (ms), data",
      {Value(millis), payload ? Value(*payload) : Value()});

  // The failure time is set before sending, so a request that never completes counts as failed; a
  // success clears it.
  if (persistedConfig_) persistedConfig_->setLastFailedUploadTimestamp(current);
  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(config.networkTimeout());
  // The completion runs on the worker queue, clears the pending flag before handling the response,
  // and only then may end the background task.
  const auto sessionID = network_->postURL(
      url, {}, payload ? *payload : platform::Data(), workerQueue(), shouldUseBackgroundSession(),
      [weak = weak_from_this()](std::optional<platform::HTTPURLResponse> response,
                                std::optional<platform::Data>, platform::ErrorPtr error) {
        auto self = weak.lock();
        if (!self) return;
        self->isNetworkRequestPending_ = false;
        self->networkUploadCompletionHandlerWithResponse(response, error);
        self->endBackgroundTaskWhenNoRequestIsPending();
      });
  // Without a session, the recorded IDs are dropped so a later upload can record new ones.
  if (!sessionID || sessionID->empty()) {
    log(2, 23040, "Unable to create network session.");
    uploadingBundleIDs_.clear();
  }
}

// Ready only when neither this core's flag nor the network reports an upload; the flag set while
// the network is idle is logged.
bool APMMeasurement::isNetworkReadyForRequest() {
  const bool networkUploading = network_ && network_->hasUploadInProgress();
  if (!isNetworkRequestPending_) return !networkUploading;
  if (!networkUploading) log(1, 23041, "Analytics is uploading but network is not uploading");
  return false;
}

std::vector<APMQueuedBundle> APMMeasurement::filteredBundlesWithCompatibleAppID(
    const std::string& appID, const std::string& resettableDeviceID,
    const std::string& vendorDeviceID, const std::vector<APMQueuedBundle>& bundlesToUpload) {
  // Both IDs set matches nothing.
  if (!resettableDeviceID.empty() && !vendorDeviceID.empty()) {
    log(2, 23042, "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
    return {};
  }
  const bool resettable = !resettableDeviceID.empty();
  const std::string& deviceID = resettable ? resettableDeviceID : vendorDeviceID;
  const std::int32_t deviceIDIndex = resettable ? kResettableDeviceID : kVendorDeviceID;
  std::vector<APMQueuedBundle> compatible;
  // Stops at the first mismatch, so app IDs A, A, B, A keep only the first two.
  for (const APMQueuedBundle& queuedBundle : bundlesToUpload) {
    const NANOMessageBase* bundle = queuedBundle.bundle.get();
    // A bundle without an app identifier matches no app, not even another without one.
    const auto bundleApp = nano_get_string(bundle, kAppID);
    if (!bundle || appID.empty() || bundleApp != appID) break;
    const std::string own = nano_get_string(bundle, deviceIDIndex).value_or("");
    // A bundle without the device ID, or an empty filter ID, matches.
    if (!own.empty() && !deviceID.empty() && own != deviceID) break;
    compatible.push_back(queuedBundle);
  }
  return compatible;
}

void APMMeasurement::networkUploadCompletionHandlerWithResponse(
    const std::optional<platform::HTTPURLResponse>& response, const platform::ErrorPtr& error) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("networkUploadCompletionHandler");
  const long status = response ? response->statusCode : 0;
  const double current = APMClockSeconds();
  // 200 and 204 count as success; any other code, including 0 for no response, counts as failure.
  if (status == 200 || status == 204) {
    log(7, 23044, "Successful upload. Got network response. Code, size",
        {Value(static_cast<std::int64_t>(status)), Value(response->expectedContentLength())});
    if (persistedConfig_) {
      persistedConfig_->setLastSuccessfulUploadTimestamp(current);
      persistedConfig_->setLastFailedUploadTimestamp(0);
      persistedConfig_->setLastBackoffTimestamp(0);
    }
    updateSchedule();
    // Deleting the sent bundles is checked; on failure uploads pause for kSuspensionSeconds so the
    // same bundles are not sent again at once.
    if (removeBundlesFromDatabaseWithIDs(uploadingBundleIDs_)) {
      suspendedUploadTimestamp_ = 0;
    } else {
      log(1, 23045, "Unable to delete uploaded bundles. Uploads will be suspended for seconds",
          {Value(kSuspensionSeconds)});
      suspendedUploadTimestamp_ = secondsSinceBoot();
    }
    uploadingBundleIDs_.clear();
    const auto config = remoteConfigInstance();
    // More data or an expired configuration leads to another upload step, which fetches the
    // configuration when nothing is queued; otherwise a postponed PSM request runs, else the
    // schedule is refreshed.
    if ((network_ && network_->isNetworkConnected() && hasDataToUpload()) ||
        (config && config->isExpired())) {
      uploadData();
    } else if (isPSMRequestPostponed_) {
      isPSMRequestPostponed_ = false;
      retrievePSMResponse();
    } else {
      updateSchedule();
    }
    return;
  }
  if (persistedConfig_) {
    persistedConfig_->setLastFailedUploadTimestamp(current);
    // 503 and 429 start the backoff interval used by updateSchedule.
    if (status == 503 || status == 429) persistedConfig_->setLastBackoffTimestamp(current);
  }
  log(7, 23043, "Network upload failed. Will retry later. Code, error",
      {Value(static_cast<std::int64_t>(status)), APMErrorContext::value(error)});
  // Must run before the IDs are cleared, since it reads them.
  incrementRetryCounter();
  uploadingBundleIDs_.clear();
  updateSchedule();
}

void APMMeasurement::incrementRetryCounter() {
  const auto database = this->database();
  if (!database || uploadingBundleIDs_.empty()) return;
  platform::ErrorPtr error;
  if (!database->incrementRetryCounterForBundlesWithIDs(rowIDArray(uploadingBundleIDs_), &error) &&
      error) {
    log(2, 23166, "Failed to update the bundles' retry counts. Error",
        {APMErrorContext::value(error)});
  }
}

// Refuses an empty list and never overwrites the IDs of an upload still in progress.
void APMMeasurement::setUploadInProgressWithBundleIDs(const std::vector<std::int64_t>& rowIDs) {
  if (rowIDs.empty()) {
    log(2, 23046, "Bundle list is empty. Cancelling upload");
    return;
  }
  if (!uploadingBundleIDs_.empty()) {
    log(2, 23047, "Set uploading progress before finishing the previous upload");
    return;
  }
  uploadingBundleIDs_ = rowIDs;
}

void APMMeasurement::terminateBackgroundTask() {
  // The persisted configuration is synchronized on every call; the task ends only when no passes
  // are owed, and the exchange ends it at most once.
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
  if (backgroundTaskPassesOwed_.load() > 0) return;
  if (const auto task = backgroundTask_.exchange(platform::kInvalidBackgroundTask)) {
    platform::Application::sharedApplication()->endBackgroundTask(task);
  }
}

void APMMeasurement::endBackgroundTaskWhenNoRequestIsPending() {
  // Without an active task there is nothing to end.
  if (backgroundTask_.load() == platform::kInvalidBackgroundTask) return;
  // One request may lead to the next (an upload to the next batch, a configuration fetch to an
  // upload); later retries belong to a later run.
  if (isNetworkRequestPending_ || (network_ && network_->hasUploadInProgress())) return;
  terminateBackgroundTask();
}

void APMMeasurement::beginBackgroundTask() {
  const auto application = platform::Application::sharedApplication();
  std::shared_ptr<std::atomic<platform::BackgroundTaskIdentifier>> begun =
      std::make_shared<std::atomic<platform::BackgroundTaskIdentifier>>(
          platform::kInvalidBackgroundTask);
  // begun lets the expiration handler know its own task, so compare_exchange forgets
  // backgroundTask_ only while that task is still the current one.
  const auto task =
      application->beginBackgroundTask("APMMeasurement-upload", [weak = weak_from_this(), begun] {
        // Expired tasks end with the wait; only forget it, unless a newer one replaced it.
        const auto self = weak.lock();
        if (!self) return;
        auto expected = begun->load();
        self->backgroundTask_.compare_exchange_strong(expected, platform::kInvalidBackgroundTask);
      });
  begun->store(task);
  // A task replaced by the new one is ended right away.
  if (const auto previous = backgroundTask_.exchange(task)) {
    application->endBackgroundTask(previous);
  }
}

double APMMeasurement::secondsSinceBoot() {
  const platform::Clock& clock = platform::Clock::current();
  const double boot = clock.bootTime().timeIntervalSince1970();
  // -1 when the boot time is unknown; updateSchedule does not measure a negative mark against the
  // clock.
  if (isZero(boot)) return -1;
  return clock.now().timeIntervalSince1970() - boot;
}
