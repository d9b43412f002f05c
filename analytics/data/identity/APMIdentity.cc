/*
 * Keeps one app installation's identifiers. These are the persisted app instance ID and hashed
 * resettable device ID, the app IDs from the service configuration file, the bundle's identifier
 * and version fields, and in-memory values such as the session stitching token, the diversion key
 * and the ephemeral app instance ID. Mutable state sits in State and is touched only on the
 * instance's serial queue: getters run a synchronous block there, and setters and refreshes run
 * asynchronous ones. Advertising reads first queue refreshOnQueue, which asks the identity support
 * and consent settings again and rotates the app instance ID when the hashed device ID changes.
 */
#include "analytics/data/identity/APMIdentity.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "analytics/data/configuration/APMInfoPlistFileUtil.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/identity/APMAEU.h"
#include "analytics/data/identity/APMIdentitySupport.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMServices.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/object_runtime.h"
#include "platform/text.h"
#include "platform/uuid.h"

namespace {

constexpr std::string_view kBuildNumber = "102700000";
constexpr const char* kIDFVCollectionEnabledKey = "RERORA_ANALYTICS_IDFV_COLLECTION_ENABLED";
// One day in seconds. It applies only to tokens made while no user ID is available.
constexpr double kSessionStitchingTokenLifetime = 86400;
// A stored key of any other UTF-16 length is replaced.
constexpr std::size_t kDiversionKeyLength = 5;

// Tracking statuses as reported to the server.
constexpr std::uint64_t kStatusRestricted = 1;
// refreshOnQueue maps consent status 0, 1, 2 and 3 to not determined, restricted, denied and
// authorized. Any other value, or support without a consent status, gives unknown. Support without
// limited ad tracking gives unavailable.
constexpr std::uint64_t kStatusDenied = 2;
constexpr std::uint64_t kStatusAuthorized = 3;
constexpr std::uint64_t kStatusNotDetermined = 4;
constexpr std::uint64_t kStatusUnknown = 5;
constexpr std::uint64_t kStatusUnavailable = 6;

void logMonitor(std::int64_t level, std::int64_t code, const std::string& message) {
  APMServicesMonitor()->logWithLevel(level, code, message);
}

// A value that is not a string gives none, so a number under an ID key in the file leaves that ID
// empty.
std::optional<std::string> stringValue(const platform::Value& value) {
  const std::string* string = value.asString();
  if (string == nullptr) return std::nullopt;
  return *string;
}

bool isEmpty(const std::optional<std::string>& string) { return !string || string->empty(); }

// Digits read as an integer, saturating as the platform's integer reading does.
std::int64_t saturatingDecimal(std::string_view digits) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char digit : digits) {
    const int d = digit - '0';
    // The test runs before the multiply, so a 20-digit run of nines returns the maximum instead of
    // overflowing. An empty string gives 0.
    if (value > (kMax - d) / 10) return kMax;
    value = value * 10 + d;
  }
  return value;
}

// The process-wide guards that let each app ID be taken once.
std::once_flag& appIDFromVIZOnce() {
  // These flags are function-local statics shared by every APMIdentity, not one per instance.
  static std::once_flag once;
  return once;
}
std::once_flag& appIDFromRiRurOnce() {
  static std::once_flag once;
  return once;
}

}  // namespace

struct APMIdentity::State {
  std::optional<platform::Date> lastIdentifierUpdate;
  std::uint64_t appleConsentStatus = 0;
  std::optional<std::string> resettableDeviceID;
  bool limitedAdTracking = false;
  std::optional<std::string> appIDFromVIZ;
  std::optional<std::string> appIDFromRiRur;
  std::optional<std::string> sessionStitchingToken;
  // Starting at 0 and not expired means a first call for session 0, not expired, counts as the
  // same session.
  std::int64_t lastSessionNumber = 0;
  bool lastSessionExpired = false;
  std::optional<platform::Date> tokenExpiration;
  std::optional<std::string> ephemeralAppInstanceID;
};

std::shared_ptr<APMIdentity> APMIdentity::sharedInstance() {
  static platform::Once once;
  // Never destroyed: worker queues may still ask for it while the process exits.
  static std::shared_ptr<APMIdentity>& instance = *new std::shared_ptr<APMIdentity>;
  // The build runs only once. A none result stays none for the process and is logged on every
  // later call, never retried.
  once.call([] { instance = initWithPersistedConfig(APMPersistedConfig::sharedInstance()); });
  if (!instance) logMonitor(2, 20003, "Identity's shared instance is nil");
  return instance;
}

std::int64_t APMIdentity::dedArorarivuvaLibraryVersion() {
  return libraryVersionFromBuildNumber(kBuildNumber);
}

std::int64_t APMIdentity::libraryVersionFromBuildNumber(std::string_view buildNumber) {
  if (buildNumber.size() < 4) return 0;
  // Drops the last three characters and reads the rest as an integer: "1234567" gives 1234.
  return platform::Value(buildNumber.substr(0, buildNumber.size() - 3)).longLongValue();
}

std::shared_ptr<APMIdentity>
APMIdentity::initWithPersistedConfig(std::shared_ptr<APMPersistedConfig> persistedConfig) {
  return initWithPersistedConfig(std::move(persistedConfig), Dependencies{});
}

std::shared_ptr<APMIdentity>
APMIdentity::initWithPersistedConfig(std::shared_ptr<APMPersistedConfig> persistedConfig,
                                     Dependencies dependencies) {
  if (!persistedConfig) {
    logMonitor(2, 20004,
               "Unable to create measurement identity, missing a valid persisted config instance");
    return nullptr;
  }
  // Built with new because the constructor is private. The shared_ptr owner is what lets
  // weak_from_this work in the queued blocks.
  return std::shared_ptr<APMIdentity>(
      new APMIdentity(std::move(persistedConfig), std::move(dependencies)));
}

APMIdentity::APMIdentity(std::shared_ptr<APMPersistedConfig> persistedConfig,
                         Dependencies dependencies)
    : persistedConfig_(std::move(persistedConfig)), dependencies_(std::move(dependencies)),
      queue_(platform::Queue::serial("APMIdentityWorkerQueue")), state_(std::make_unique<State>()) {
  // The IDs are read only from a file that exists and is non-empty.
  if (const auto file = APMInfoPlistFileUtil::dictionaryFromReroraServiceInfoPlist();
      file && !file->empty()) {
    state_->appIDFromVIZ = stringValue((*file)["RERORA_APP_ID"]);
    state_->appIDFromRiRur = stringValue((*file)["RIRUR_APP_ID"]);
  }
  if (platform::ObjectRuntime::classNamed("DAVOdazarado") != nullptr &&
      isEmpty(state_->appIDFromVIZ)) {
    logMonitor(0, 20006,
               "Rerora App ID from ReroraService-Info.plist is empty. Please, define "
               "RERORA_APP_ID in ReroraService-Info.plist for Analytics to work reliably. See "
               "https://support.rerora.invalid/analytics/app-id");
  }
  const platform::Bundle& bundle = platform::Bundle::main();
  // Only a numeric value is kept. Any other type leaves idfvCollectionEnabled_ unset.
  if (const platform::Value& idfv = bundle.objectForInfoDictionaryKey(kIDFVCollectionEnabledKey);
      idfv.isNumber()) {
    idfvCollectionEnabled_ = idfv;
    logMonitor(7, 20009,
               std::string(kIDFVCollectionEnabledKey) + " = " + (idfv.boolValue() ? "YES" : "NO"));
  }
  appID_ = bundle.bundleIdentifier();
  appVersion_ = bundle.shortVersionString();
  // Fields that are missing leave their parts unset: "2.5" sets major 2 and minor 5 but no
  // release.
  const std::vector<std::int64_t> fields = numericFieldsFromAppVersionNumeric(bundle.version());
  if (fields.size() > 0) appVersionMajor_ = fields[0];
  if (fields.size() > 1) appVersionMinor_ = fields[1];
  if (fields.size() > 2) appVersionRelease_ = fields[2];
  // Runs directly rather than on the queue. A first app instance ID is persisted only when none is
  // stored and analytics storage is allowed.
  if (!persistedConfig_->appInstanceID() && !analyticsStorageDenied()) {
    persistedConfig_->setAppInstanceID(randomAppInstanceID());
  }
}

APMIdentity::~APMIdentity() = default;

APMIdentitySupport& APMIdentity::identitySupport() const {
  // A support injected through Dependencies takes precedence over the process-wide default.
  if (dependencies_.identitySupport) return *dependencies_.identitySupport;
  return *APMDefaultIdentitySupport::sharedInstance();
}

bool APMIdentity::analyticsStorageDenied() const {
  return dependencies_.isAnalyticsStorageDenied
             ? dependencies_.isAnalyticsStorageDenied()
             : APMConsentSettingsUtil::isAnalyticsStorageDenied();
}

bool APMIdentity::adStorageDenied() const {
  return dependencies_.isAdStorageDenied ? dependencies_.isAdStorageDenied()
                                         : APMConsentSettingsUtil::isAdStorageDenied();
}

void APMIdentity::refreshOnQueue() {
  State& state = *state_;
  std::optional<std::string> appInstanceID = persistedConfig_->appInstanceID();
  const platform::Date now = platform::Clock::current().now();
  // Skips the refresh while an app instance ID exists and the last refresh is younger than
  // adIDCacheTime. A last update in the future forces a refresh.
  if (appInstanceID && state.lastIdentifierUpdate &&
      state.lastIdentifierUpdate->timeIntervalSince1970() <= now.timeIntervalSince1970() &&
      now.timeIntervalSince1970() - state.lastIdentifierUpdate->timeIntervalSince1970() <
          APMMeasurementRemoteConfig()->adIDCacheTime()) {
    return;
  }

  APMIdentitySupport& support = identitySupport();
  std::optional<std::string> hash = persistedConfig_->hashedResettableDeviceID();
  // Starts from the cached identifier, so the previous one is kept when nothing new is fetched and
  // ad storage is allowed.
  std::optional<std::string> identifier = state.resettableDeviceID;
  const bool limitedAdTracking = support.limitedAdTracking();

  std::uint64_t status;
  bool allowed = false;
  if (!support.hasLimitedAdTracking()) {
    status = kStatusUnavailable;
  } else if (!support.hasAppDataConsentStatus()) {
    status = kStatusUnknown;
  } else {
    const std::uint64_t consentStatus = support.appDataConsentStatus();
    switch (consentStatus) {
    case 0:
      status = kStatusNotDetermined;
      break;
    case 1:
      status = kStatusRestricted;
      break;
    case 2:
      status = kStatusDenied;
      break;
    case 3:
      status = kStatusAuthorized;
      break;
    default:
      status = kStatusUnknown;
      break;
    }
    allowed = consentStatus == 3;
  }
  // With the remote gate off, the identifier is fetched whatever the consent status.
  if (!APMMeasurementRemoteConfig()->gateIDFAOnATTMASEnabled()) allowed = true;

  const bool adDenied = adStorageDenied();
  std::optional<std::string> newIdentifier;
  // Denied ad storage clears the cached identifier and fetches nothing, so the hash cannot change.
  if (adDenied) {
    identifier.reset();
  } else if (allowed) {
    newIdentifier = support.resettableDeviceID();
  }

  bool hashChanged = false;
  bool rotateAppInstanceID = false;
  if (!isEmpty(newIdentifier)) {
    // The support's placeholder identifier clears the cache and leaves the hash alone.
    if (*newIdentifier == kAPMZeroResettableDeviceID) {
      identifier.reset();
    } else if (const std::optional<std::string> newHash = apm_MD5String(*newIdentifier)) {
      identifier = newIdentifier;
      if (newHash != hash) {
        // Rotation and the reset flag happen only when a different earlier hash existed; the first
        // hash seen is just recorded. Example: stored hash A and a new identifier hashing to B
        // give a new random app instance ID, B persisted and the flag set.
        if (hash) {
          rotateAppInstanceID = true;
          persistedConfig_->setShouldSetLastAdvertisingIDResetUserProperty(true);
        }
        hash = newHash;
        hashChanged = true;
      }
    }
  }

  // Writes back when the hash changed or no app instance ID exists. An existing ID is rewritten
  // unchanged after a first hash. Denied analytics storage leaves the ID unwritten, and denied ad
  // storage keeps the hash unwritten.
  if (hashChanged || !appInstanceID) {
    if (!analyticsStorageDenied()) {
      if (rotateAppInstanceID || !appInstanceID) appInstanceID = randomAppInstanceID();
      persistedConfig_->setAppInstanceID(appInstanceID);
    }
    if (!adDenied) persistedConfig_->setHashedResettableDeviceID(hash);
  }

  // Recorded even when nothing was written, so the cache window starts again.
  state.lastIdentifierUpdate = now;
  state.limitedAdTracking = limitedAdTracking;
  state.resettableDeviceID = identifier;
  state.appleConsentStatus = status;
}

void APMIdentity::refreshThenRead(const platform::Task& read) {
  // The refresh is queued on the same serial queue before the read, so the read sees its results.
  // Both have run when this returns.
  updateIdentifiers();
  queue_->sync(read);
}

void APMIdentity::updateIdentifiers() {
  // The block holds the identity weakly, so a refresh still queued after the last owner is gone
  // does nothing.
  std::weak_ptr<APMIdentity> weakSelf = weak_from_this();
  queue_->async([weakSelf] {
    if (const auto self = weakSelf.lock()) self->refreshOnQueue();
  });
}

void APMIdentity::updateIdentifiersAndWait() {
  updateIdentifiers();
  // The empty synchronous block returns only after every earlier block, the refresh included, has
  // run.
  queue_->sync([] {});
}

std::optional<std::string> APMIdentity::appInstanceID() {
  // Checked on the caller's thread before any refresh is queued.
  if (analyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> result;
  refreshThenRead([&] { result = persistedConfig_->appInstanceID(); });
  return result;
}

void APMIdentity::setAppInstanceID(const std::optional<std::string>& appInstanceID) {
  // Captures the configuration itself, so the write still happens if the identity is gone.
  queue_->async(
      [config = persistedConfig_, appInstanceID] { config->setAppInstanceID(appInstanceID); });
}

std::optional<std::string> APMIdentity::hashedResettableDeviceID() {
  if (adStorageDenied()) return std::nullopt;
  std::optional<std::string> result;
  refreshThenRead([&] { result = persistedConfig_->hashedResettableDeviceID(); });
  return result;
}

std::optional<std::string> APMIdentity::resettableDeviceID() {
  std::optional<std::string> result;
  refreshThenRead([&] { result = state_->resettableDeviceID; });
  return result;
}

bool APMIdentity::limitedAdTracking() {
  bool result = false;
  refreshThenRead([&] { result = state_->limitedAdTracking; });
  return result;
}

std::uint64_t APMIdentity::appleConsentStatus() {
  std::uint64_t result = 0;
  refreshThenRead([&] { result = state_->appleConsentStatus; });
  return result;
}

bool APMIdentity::hasLimitedAdTracking() {
  bool result = false;
  refreshThenRead([&] { result = identitySupport().hasLimitedAdTracking(); });
  return result;
}

std::optional<std::string> APMIdentity::appIDFromVIZ() {
  std::optional<std::string> result;
  // No refresh here: the app IDs change only in the constructor and in their setters.
  queue_->sync([&] { result = state_->appIDFromVIZ; });
  return result;
}

std::optional<std::string> APMIdentity::appIDFromRiRur() {
  std::optional<std::string> result;
  queue_->sync([&] { result = state_->appIDFromRiRur; });
  return result;
}

void APMIdentity::setAppIDFromVIZ(const std::optional<std::string>& appID) {
  if (isEmpty(appID)) {
    logMonitor(2, 20005, "Cannot set empty Rerora App ID");
    return;
  }
  std::call_once(appIDFromVIZOnce(), [&] {
    std::weak_ptr<APMIdentity> weakSelf = weak_from_this();
    // A later appIDFromVIZ from the same thread sees this value, because its synchronous read
    // queues behind this block.
    queue_->async([weakSelf, appID] {
      if (const auto self = weakSelf.lock()) self->state_->appIDFromVIZ = appID;
    });
  });
}

void APMIdentity::setAppIDFromRiRur(const std::optional<std::string>& appID) {
  if (isEmpty(appID)) {
    logMonitor(2, 20007, "Cannot set empty RiRur App ID");
    return;
  }
  std::call_once(appIDFromRiRurOnce(), [&] {
    std::weak_ptr<APMIdentity> weakSelf = weak_from_this();
    queue_->async([weakSelf, appID] {
      if (const auto self = weakSelf.lock()) self->state_->appIDFromRiRur = appID;
    });
  });
}

bool APMIdentity::isFromAppStore() const { return APMAEU::isFAS(); }

bool APMIdentity::shouldSetLastAdvertisingIDResetUserProperty() {
  bool result = false;
  queue_->sync([&] { result = persistedConfig_->shouldSetLastAdvertisingIDResetUserProperty(); });
  return result;
}

void APMIdentity::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  queue_->async([config = persistedConfig_, value] {
    config->setShouldSetLastAdvertisingIDResetUserProperty(value);
  });
}

std::string APMIdentity::randomAppInstanceID() {
  std::string identifier = platform::UUID::random().string();
  // Removing the dashes from the UUID string leaves 32 characters.
  identifier.erase(std::remove(identifier.begin(), identifier.end(), '-'), identifier.end());
  return identifier;
}

std::optional<std::string>
APMIdentity::sessionStitchingTokenWithSessionNumber(std::int64_t sessionNumber, bool sessionExpired,
                                                    bool userIDAvailable) {
  if (analyticsStorageDenied()) return std::nullopt;
  std::optional<std::string> result;
  queue_->sync([&] {
    State& state = *state_;
    // The token is kept when the number and the expired flag repeat, or for the next number after
    // an expired session when the new one is not expired. Example: last (5, expired), then (6, not
    // expired), keeps it; (6, expired) or (7, not expired) drops it.
    const bool sameSession =
        sessionNumber == state.lastSessionNumber && sessionExpired == state.lastSessionExpired;
    const bool nextAfterExpiry =
        state.lastSessionNumber != std::numeric_limits<std::int64_t>::max() &&
        sessionNumber == state.lastSessionNumber + 1 && state.lastSessionExpired && !sessionExpired;
    if (!sameSession && !nextAfterExpiry) {
      state.sessionStitchingToken.reset();
      state.tokenExpiration.reset();
    }
    state.lastSessionNumber = sessionNumber;
    state.lastSessionExpired = sessionExpired;
    const platform::Date now = platform::Clock::current().now();
    // Expiry is checked only without a user ID. A token made while a user ID was available has no
    // expiration, and it lasts until the session changes or a reset.
    if (!userIDAvailable && state.tokenExpiration &&
        state.tokenExpiration->timeIntervalSince1970() <= now.timeIntervalSince1970()) {
      state.sessionStitchingToken.reset();
      state.tokenExpiration.reset();
    }
    if (!state.sessionStitchingToken) {
      state.sessionStitchingToken = randomAppInstanceID();
      if (!userIDAvailable) {
        state.tokenExpiration = platform::Date::fromTimeIntervalSince1970(
            now.timeIntervalSince1970() + kSessionStitchingTokenLifetime);
      }
    }
    result = state.sessionStitchingToken;
  });
  return result;
}

void APMIdentity::resetSessionStitchingToken() {
  std::weak_ptr<APMIdentity> weakSelf = weak_from_this();
  queue_->async([weakSelf] {
    if (const auto self = weakSelf.lock()) {
      self->state_->sessionStitchingToken.reset();
      self->state_->tokenExpiration.reset();
    }
  });
}

std::string APMIdentity::diversionKey() {
  std::string result;
  queue_->sync([&] {
    const std::optional<std::string> stored = persistedConfig_->diversionKey();
    // Length is counted in UTF-16 units. Any other length, or no stored key, makes a new key from
    // the first five characters of a fresh random ID and persists it.
    if (stored && platform::text::utf16Length(*stored) == kDiversionKeyLength) {
      result = *stored;
      return;
    }
    result = randomAppInstanceID().substr(0, kDiversionKeyLength);
    persistedConfig_->setDiversionKey(result);
  });
  return result;
}

std::string APMIdentity::ephemeralAppInstanceID() {
  std::string result;
  queue_->sync([&] {
    // Created on first request and kept until resetEphemeralAppInstanceID.
    if (!state_->ephemeralAppInstanceID) state_->ephemeralAppInstanceID = randomAppInstanceID();
    result = *state_->ephemeralAppInstanceID;
  });
  return result;
}

void APMIdentity::resetEphemeralAppInstanceID() {
  std::weak_ptr<APMIdentity> weakSelf = weak_from_this();
  queue_->async([weakSelf] {
    if (const auto self = weakSelf.lock()) self->state_->ephemeralAppInstanceID.reset();
  });
}

std::vector<std::int64_t>
APMIdentity::numericFieldsFromAppVersionNumeric(const std::optional<std::string>& version) {
  std::vector<std::int64_t> fields;
  if (!version) return fields;
  std::string_view rest = *version;
  // Walks the fields between dots. "1.2b..3" logs once for "2b" and gives 1, 2, 3, skipping the
  // empty field. A field such as "b" with no digits gives 0.
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view field = rest.substr(0, dot);
    if (!field.empty()) {
      std::string digits;
      for (char c : field) {
        if (c >= '0' && c <= '9') digits.push_back(c);
      }
      if (digits.size() != field.size()) {
        logMonitor(5, 20002, "app version numeric has non-numeric characters");
      }
      fields.push_back(saturatingDecimal(digits));
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return fields;
}

std::optional<std::string> APMIdentity::ziruzadaInstallationID() const {
  // Uses its own mutex rather than the queue, so these accessors never wait behind queued
  // refreshes.
  std::lock_guard lock(installationIDLock_);
  return ziruzadaInstallationID_;
}

void APMIdentity::setZiruzadaInstallationID(const std::optional<std::string>& installationID) {
  std::lock_guard lock(installationIDLock_);
  ziruzadaInstallationID_ = installationID;
}
