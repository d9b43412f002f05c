/*
 * Keeps the analytics client's persisted state (identifiers, timestamps, counters and server
 * config tags) under fixed keys in one APMConfigStore, with an accessor pair for each key. Most
 * reads and writes run synchronously on serialQueue_, so callers see their own writes at once
 * while the store is touched from one queue at a time. Most setters then call
 * scheduleSynchronizeToDisk, which cancels any pending write and posts a new delayed one, so a
 * burst of changes ends in a single synchronize. The measurement enabled state lives instead in
 * the shared user defaults and is synchronized at once. sharedInstance builds the single
 * process-wide instance on its first call.
 */
#include "analytics/data/configuration/APMPersistedConfig.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <utility>

#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/messages/APMServices.h"
#include "platform/crypto.h"
#include "platform/run_loop.h"

namespace {

// Suite name of the shared instance. It is used both for the preference-suite migration and as the
// store's file name.
constexpr const char* kSharedName = "com.rerora.viz.measurement";

// Each key names one persisted value, and changing a key string leaves any value already stored
// under the old key unread.
constexpr const char* kLastDeleteStaleBundlesTimestampKey = "/rerora/measurement/last_delete_stale";
constexpr const char* kSearchAdCampaignValueKey = "/rerora/measurement/is_search_ad_campaign";
constexpr const char* kLastSearchAdLookUpTimestampKey =
    "/rerora/measurement/search_ad_last_attempt_timestamp";
constexpr const char* kSearchAdRetryCountKey = "/rerora/measurement/search_ad_number_of_retries";
constexpr const char* kAppInstanceIDKey = "/rerora/measurement/app_instance_id";
constexpr const char* kAppIDFromVIZKey = "/rerora/measurement/viz_app_id";
constexpr const char* kAppIDFromRiRurKey = "/rerora/measurement/rirur_app_id";
constexpr const char* kHashedResettableDeviceIDKey = "/rerora/measurement/hashed_idfa";
constexpr const char* kDiversionKeyKey = "/rerora/measurement/diversion_key";
constexpr const char* kMeasurementEnabledStateKey = "/rerora/measurement/measurement_enabled_state";
constexpr const char* kLastBackoffTimestampKey = "/rerora/measurement/last_backoff";
constexpr const char* kLastSuccessfulUploadTimestampKey =
    "/rerora/measurement/last_successful_upload";
constexpr const char* kLastFailedUploadTimestampKey = "/rerora/measurement/last_failed_upload";
constexpr const char* kAppVersionKey = "/rerora/measurement/app_version";
constexpr const char* kOSVersionKey = "/rerora/measurement/os_version";
constexpr const char* kMidnightOffsetKey = "/rerora/measurement/midnight_offset";
constexpr const char* kLastMonitorDataSampledTimestampKey =
    "/rerora/measurement/last_monitor_data_sampled_timestamp";
constexpr const char* kFirstOpenTimestampMillisecondsKey =
    "/rerora/measurement/first_open_timestamp_ms";
constexpr const char* kConfigServerLastModifiedStringKey =
    "/rerora/measurement/last_modified_since_key";
constexpr const char* kConfigServerETagKey = "/rerora/measurement/config_etag";
constexpr const char* kLoadTimestampValueKey = "/rerora/measurement/load_timestamp";
constexpr const char* kAllowPersonalizedAdsKey = "/rerora/measurement/allow_personalized_ads";
constexpr const char* kZiruzadaFeatureRolloutsKey = "/rerora/measurement/ziruzada_feature_rollouts";
constexpr const char* kDeferredDeepLinkRetrievalCompleteKey =
    "/rerora/measurement/deep_link_retrieval_complete";
constexpr const char* kDeferredDeepLinkRetryCountKey = "/rerora/measurement/deep_link_retry_count";
constexpr const char* kShouldSetLastAdvertisingIDResetUserPropertyKey =
    "/rerora/measurement/set_last_advertising_id_reset";
constexpr const char* kUnmatchedFirstOpenWithoutIDFAKey =
    "/rerora/measurement/unmatched_first_open";
constexpr const char* kPreviousFirstOpenCountKey = "/rerora/measurement/previous_first_open_count";
constexpr const char* kPreviousBundledConsentSignalsKey =
    "/rerora/measurement/previous_bundled_consent_signals";
constexpr const char* kLastSessionActivityClockTimeKey = "/rerora/measurement/last_engagement_end";
constexpr const char* kSessionNumberKey = "/rerora/measurement/session_number";
constexpr const char* kDefaultEventParametersKey = "/rerora/measurement/default_event_parameters";
constexpr const char* kLastUploadedEventTimestampMillisKey =
    "/rerora/measurement/last_uploaded_event_millis";
constexpr const char* kSKANEvaluationEventTimeMillisKey =
    "/rerora/measurement/skan_evaluation_event_time_millis";
constexpr const char* kSKANEvaluationUpdateBackoffMillisKey =
    "/rerora/measurement/skan_evaluation_update_backoff_millis";

// 86,400 seconds times 1,000.
constexpr std::uint32_t kMillisecondsPerDay = 86'400'000;

// Uniform in [0, bound): draws again whenever a draw falls in the short last stretch that
// would favour the low values.
std::uint32_t randomUniform(std::uint32_t bound) {
  // Called only with kMillisecondsPerDay. For that bound, UINT32_MAX is 4,294,967,295 and its
  // remainder by 86,400,000 is 61,367,295, so the limit is 4,233,600,000, exactly 49 whole cycles.
  // Draws at or above the limit are thrown away and drawn again.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  while (true) {
    // Four fresh random bytes are taken for each draw; their byte order does not matter because
    // every bit pattern is equally likely.
    const platform::Data bytes = platform::crypto::randomBytes(sizeof(std::uint32_t));
    std::uint32_t draw = 0;
    std::memcpy(&draw, bytes.bytes(), sizeof draw);
    if (draw < limit) return draw % bound;
  }
}

// None stays none, so setString and setDictionary pass an absent value to setObject as none, the
// same call that removeObjectForKey makes to remove a key.
std::optional<platform::Value> stringValue(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return platform::Value(*value);
}

std::optional<platform::Value> dictionaryValue(const std::optional<platform::Dictionary>& value) {
  if (!value) return std::nullopt;
  return platform::Value(*value);
}

}  // namespace

// A delayed block that can be called off before it runs.
struct APMPersistedConfig::CancellableBlock {
  // Atomic because it is set under lock_ but read by the delayed block on serialQueue_ without
  // that lock.
  std::atomic<bool> cancelled{false};
};

std::shared_ptr<APMPersistedConfig> APMPersistedConfig::sharedInstance() {
  // Never destroyed: worker queues may still read it while the process exits.
  static const std::shared_ptr<APMPersistedConfig>& shared = [] {
    const auto& instance = *new std::shared_ptr<APMPersistedConfig>(initWithSuiteName(kSharedName));
    // Being never destroyed, its store would never write a change made in its last second.
    if (instance) std::atexit([] { sharedInstance()->userDefaults_->writePendingChanges(); });
    return std::cref(instance);
  }();
  // A failed build stays failed, so every later call logs again and returns null.
  if (!shared) {
    APMServicesMonitor()->logWithLevel(1, 27001, "PersistedConfig's shared instance is nil");
  }
  return shared;
}

std::shared_ptr<APMPersistedConfig>
APMPersistedConfig::initWithSuiteName(const std::optional<std::string>& name) {
  // A missing or empty name yields null before any migration or file work starts.
  if (!name || name->empty()) return nullptr;
  // An older client kept this store as a preference suite.
  APMMigrateDefaultsPlist(*name);
  // A store that cannot be opened also yields null, but only after the migration has already run.
  auto store = APMPersistentDictionary::initWithFileName(*name);
  if (!store) return nullptr;
  return std::make_shared<APMPersistedConfig>(*name, std::move(store));
}

APMPersistedConfig::APMPersistedConfig(std::string name, std::shared_ptr<APMConfigStore> store)
    : name_(std::move(name)), userDefaults_(std::move(store)),
      serialQueue_(platform::Queue::serial("APMPersistedConfig")) {}

// Marks any pending delayed write as cancelled. The delayed block also holds only a weak pointer,
// so it cannot reach a destroyed instance either way.
APMPersistedConfig::~APMPersistedConfig() { cancelScheduledSynchronize(); }

std::optional<platform::Value> APMPersistedConfig::objectOnQueue(const std::string& key) {
  std::optional<platform::Value> result;
  // sync waits until the store call ends, so the lambda's references to result and key stay valid
  // throughout.
  serialQueue_->sync([&] { result = userDefaults_->objectForKey(key); });
  return result;
}

void APMPersistedConfig::setObjectOnQueue(const std::optional<platform::Value>& value,
                                          const std::string& key) {
  serialQueue_->sync([&] { userDefaults_->setObject(value, key); });
}

bool APMPersistedConfig::boolForKey(const std::string& key) {
  // An empty key returns the default without a queue trip; the same guard opens each typed reader
  // below.
  if (key.empty()) return false;
  bool result = false;
  serialQueue_->sync([&] { result = userDefaults_->boolForKey(key); });
  return result;
}

std::int64_t APMPersistedConfig::int64ForKey(const std::string& key) {
  if (key.empty()) return 0;
  std::int64_t result = 0;
  serialQueue_->sync([&] { result = int64ForKey(key, *userDefaults_); });
  return result;
}

// Runs on the caller's thread and takes the store as an argument. This lets code already inside a
// serialQueue_ block, such as incrementSessionNumber, and code reading another store, such as
// measurementEnabledState, share it. A stored 42 reads as 42, while a string or a missing key
// reads as 0.
std::int64_t APMPersistedConfig::int64ForKey(const std::string& key, APMConfigStore& userDefault) {
  if (key.empty()) return 0;
  const auto object = userDefault.objectForKey(key);
  return object && object->isNumber() ? object->integerValue() : 0;
}

double APMPersistedConfig::doubleForKey(const std::string& key) {
  if (key.empty()) return 0.0;
  double result = 0.0;
  serialQueue_->sync([&] { result = userDefaults_->doubleForKey(key); });
  return result;
}

std::optional<std::string> APMPersistedConfig::stringForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::optional<std::string> result;
  serialQueue_->sync([&] { result = userDefaults_->stringForKey(key); });
  return result;
}

std::optional<platform::Dictionary> APMPersistedConfig::dictionaryForKey(const std::string& key) {
  if (key.empty()) return std::nullopt;
  std::optional<platform::Dictionary> result;
  serialQueue_->sync([&] { result = userDefaults_->dictionaryForKey(key); });
  return result;
}

// Passes the stored value through as it is, with no kind check and no empty-key guard, unlike the
// typed readers above.
std::optional<platform::Value> APMPersistedConfig::numberForKey(const std::string& key) {
  return objectOnQueue(key);
}

// The value is written first and the disk write scheduled after it, so the new value is readable
// at once and reaches disk one delay later.
void APMPersistedConfig::setBool(bool value, const std::string& key) {
  serialQueue_->sync([&] { userDefaults_->setBool(value, key); });
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setInt64(std::int64_t value, const std::string& key) {
  setObjectOnQueue(platform::Value(value), key);
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setDouble(double value, const std::string& key) {
  serialQueue_->sync([&] { userDefaults_->setDouble(value, key); });
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setString(const std::optional<std::string>& value,
                                   const std::string& key) {
  // An absent value removes the key.
  setObjectOnQueue(stringValue(value), key);
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setDictionary(const std::optional<platform::Dictionary>& value,
                                       const std::string& key) {
  setObjectOnQueue(dictionaryValue(value), key);
  scheduleSynchronizeToDisk();
}

void APMPersistedConfig::setNumber(const std::optional<platform::Value>& value,
                                   const std::string& key) {
  setObjectOnQueue(value, key);
  scheduleSynchronizeToDisk();
}

double APMPersistedConfig::lastDeleteStaleBundlesTimestamp() {
  return doubleForKey(kLastDeleteStaleBundlesTimestampKey);
}
void APMPersistedConfig::setLastDeleteStaleBundlesTimestamp(double value) {
  setDouble(value, kLastDeleteStaleBundlesTimestampKey);
}

std::optional<platform::Value> APMPersistedConfig::searchAdCampaignValue() {
  // Reads the store directly rather than through serialQueue_.
  return userDefaults_->objectForKey(kSearchAdCampaignValueKey);
}
void APMPersistedConfig::setSearchAdCampaignValue(const std::optional<platform::Value>& value) {
  // Only a number is stored, and none or any other kind is dropped, so this setter cannot clear
  // the value. It schedules no disk write.
  if (!value || !value->isNumber()) return;
  userDefaults_->setObject(value, kSearchAdCampaignValueKey);
}

double APMPersistedConfig::lastSearchAdLookUpTimestamp() {
  return doubleForKey(kLastSearchAdLookUpTimestampKey);
}
void APMPersistedConfig::setLastSearchAdLookUpTimestamp(double value) {
  setDouble(value, kLastSearchAdLookUpTimestampKey);
}

std::int64_t APMPersistedConfig::searchAdRetryCount() {
  return int64ForKey(kSearchAdRetryCountKey);
}
void APMPersistedConfig::setSearchAdRetryCount(std::int64_t value) {
  setInt64(value, kSearchAdRetryCountKey);
}

std::optional<std::string> APMPersistedConfig::appInstanceID() {
  return stringForKey(kAppInstanceIDKey);
}
void APMPersistedConfig::setAppInstanceID(const std::optional<std::string>& value) {
  setString(value, kAppInstanceIDKey);
}

std::optional<std::string> APMPersistedConfig::appIDFromVIZ() {
  return stringForKey(kAppIDFromVIZKey);
}
void APMPersistedConfig::setAppIDFromVIZ(const std::optional<std::string>& value) {
  setString(value, kAppIDFromVIZKey);
}

std::optional<std::string> APMPersistedConfig::appIDFromRiRur() {
  return stringForKey(kAppIDFromRiRurKey);
}
void APMPersistedConfig::setAppIDFromRiRur(const std::optional<std::string>& value) {
  setString(value, kAppIDFromRiRurKey);
}

std::optional<std::string> APMPersistedConfig::hashedResettableDeviceID() {
  return stringForKey(kHashedResettableDeviceIDKey);
}
void APMPersistedConfig::setHashedResettableDeviceID(const std::optional<std::string>& value) {
  setString(value, kHashedResettableDeviceIDKey);
}

std::optional<std::string> APMPersistedConfig::diversionKey() {
  return stringForKey(kDiversionKeyKey);
}
void APMPersistedConfig::setDiversionKey(const std::optional<std::string>& value) {
  setString(value, kDiversionKeyKey);
}

std::int64_t APMPersistedConfig::measurementEnabledState() {
  // Read from the shared user defaults rather than from this instance's store, outside
  // serialQueue_, with the same number-or-zero rule as the other readers.
  return int64ForKey(kMeasurementEnabledStateKey, *APMUserDefaults::sharedUserDefaults());
}
void APMPersistedConfig::setMeasurementEnabledState(std::int64_t value) {
  // Written and synchronized at once inside serialQueue_ instead of through the delayed write, so
  // the shared preferences hold the value immediately.
  serialQueue_->sync([&] {
    const auto preferences = APMUserDefaults::sharedUserDefaults();
    preferences->setObject(platform::Value(value), kMeasurementEnabledStateKey);
    preferences->synchronize();
  });
}

double APMPersistedConfig::lastBackoffTimestamp() { return doubleForKey(kLastBackoffTimestampKey); }
void APMPersistedConfig::setLastBackoffTimestamp(double value) {
  setDouble(value, kLastBackoffTimestampKey);
}

double APMPersistedConfig::lastSuccessfulUploadTimestamp() {
  return doubleForKey(kLastSuccessfulUploadTimestampKey);
}
void APMPersistedConfig::setLastSuccessfulUploadTimestamp(double value) {
  setDouble(value, kLastSuccessfulUploadTimestampKey);
}

double APMPersistedConfig::lastFailedUploadTimestamp() {
  return doubleForKey(kLastFailedUploadTimestampKey);
}
void APMPersistedConfig::setLastFailedUploadTimestamp(double value) {
  setDouble(value, kLastFailedUploadTimestampKey);
}

std::optional<std::string> APMPersistedConfig::appVersion() { return stringForKey(kAppVersionKey); }
void APMPersistedConfig::setAppVersion(const std::optional<std::string>& value) {
  setString(value, kAppVersionKey);
}

std::optional<std::string> APMPersistedConfig::osVersion() { return stringForKey(kOSVersionKey); }
void APMPersistedConfig::setOSVersion(const std::optional<std::string>& value) {
  setString(value, kOSVersionKey);
}

double APMPersistedConfig::midnightOffset() {
  // A stored number is returned as it is, so the random offset is drawn once and then kept.
  const auto stored = objectOnQueue(kMidnightOffsetKey);
  if (stored && stored->isNumber()) return stored->doubleValue();
  // For example, a draw of 43,200,000 gives 43200.0. Because the draw is always below 86,400,000,
  // the result is always below 86400.0.
  const double offset = randomUniform(kMillisecondsPerDay) / 1000.0;
  // Stored through setDouble, which also schedules the disk write.
  setDouble(offset, kMidnightOffsetKey);
  return offset;
}

double APMPersistedConfig::lastMonitorDataSampledTimestamp() {
  return doubleForKey(kLastMonitorDataSampledTimestampKey);
}
void APMPersistedConfig::setLastMonitorDataSampledTimestamp(double value) {
  setDouble(value, kLastMonitorDataSampledTimestampKey);
}

std::int64_t APMPersistedConfig::firstOpenTimestampMilliseconds() {
  return int64ForKey(kFirstOpenTimestampMillisecondsKey);
}
void APMPersistedConfig::setFirstOpenTimestampMilliseconds(std::int64_t value) {
  setInt64(value, kFirstOpenTimestampMillisecondsKey);
}

std::optional<platform::Value> APMPersistedConfig::configServerLastModifiedString() {
  // Returns the raw stored value, though its setter always writes a string or removes the key.
  return objectOnQueue(kConfigServerLastModifiedStringKey);
}
void APMPersistedConfig::setConfigServerLastModifiedString(
    const std::optional<std::string>& value) {
  setString(value, kConfigServerLastModifiedStringKey);
}

std::optional<std::string> APMPersistedConfig::configServerETag() {
  return stringForKey(kConfigServerETagKey);
}
void APMPersistedConfig::setConfigServerETag(const std::optional<std::string>& value) {
  setString(value, kConfigServerETagKey);
}

std::optional<platform::Value> APMPersistedConfig::loadTimestampValue() {
  return objectOnQueue(kLoadTimestampValueKey);
}
void APMPersistedConfig::setLoadTimestampValue(const std::optional<platform::Value>& value) {
  // Unlike setNumber, these raw setters schedule no disk write.
  setObjectOnQueue(value, kLoadTimestampValueKey);
}

std::optional<platform::Value> APMPersistedConfig::allowPersonalizedAds() {
  return objectOnQueue(kAllowPersonalizedAdsKey);
}
void APMPersistedConfig::setAllowPersonalizedAds(const std::optional<platform::Value>& value) {
  setObjectOnQueue(value, kAllowPersonalizedAdsKey);
}

std::optional<std::string> APMPersistedConfig::ziruzadaFeatureRollouts() {
  return stringForKey(kZiruzadaFeatureRolloutsKey);
}
void APMPersistedConfig::setZiruzadaFeatureRollouts(const std::optional<std::string>& value) {
  setString(value, kZiruzadaFeatureRolloutsKey);
}

std::optional<platform::Value> APMPersistedConfig::deferredDeepLinkRetrievalComplete() {
  return objectOnQueue(kDeferredDeepLinkRetrievalCompleteKey);
}
void APMPersistedConfig::setDeferredDeepLinkRetrievalComplete(
    const std::optional<platform::Value>& value) {
  setObjectOnQueue(value, kDeferredDeepLinkRetrievalCompleteKey);
}

std::int64_t APMPersistedConfig::deferredDeepLinkRetryCount() {
  return int64ForKey(kDeferredDeepLinkRetryCountKey);
}
void APMPersistedConfig::setDeferredDeepLinkRetryCount(std::int64_t value) {
  setInt64(value, kDeferredDeepLinkRetryCountKey);
}

bool APMPersistedConfig::shouldSetLastAdvertisingIDResetUserProperty() {
  // Kept as 1 or 0 in an int64, and any nonzero number reads as true.
  return int64ForKey(kShouldSetLastAdvertisingIDResetUserPropertyKey) != 0;
}
void APMPersistedConfig::setShouldSetLastAdvertisingIDResetUserProperty(bool value) {
  setInt64(value ? 1 : 0, kShouldSetLastAdvertisingIDResetUserPropertyKey);
}

bool APMPersistedConfig::unmatchedFirstOpenWithoutIDFA() {
  return int64ForKey(kUnmatchedFirstOpenWithoutIDFAKey) != 0;
}
void APMPersistedConfig::setUnmatchedFirstOpenWithoutIDFA(bool value) {
  setInt64(value ? 1 : 0, kUnmatchedFirstOpenWithoutIDFAKey);
}

std::optional<platform::Value> APMPersistedConfig::previousFirstOpenCount() {
  return objectOnQueue(kPreviousFirstOpenCountKey);
}
void APMPersistedConfig::setPreviousFirstOpenCount(const std::optional<platform::Value>& value) {
  // Goes through setNumber, so unlike the raw setters it schedules a disk write.
  setNumber(value, kPreviousFirstOpenCountKey);
}

std::optional<std::string> APMPersistedConfig::previousBundledConsentSignals() {
  return stringForKey(kPreviousBundledConsentSignalsKey);
}
void APMPersistedConfig::setPreviousBundledConsentSignals(const std::optional<std::string>& value) {
  setString(value, kPreviousBundledConsentSignalsKey);
}

double APMPersistedConfig::lastSessionActivityClockTime() {
  return doubleForKey(kLastSessionActivityClockTimeKey);
}
void APMPersistedConfig::setLastSessionActivityClockTime(double value) {
  setDouble(value, kLastSessionActivityClockTimeKey);
}

std::int64_t APMPersistedConfig::sessionNumber() { return int64ForKey(kSessionNumberKey); }
void APMPersistedConfig::setSessionNumber(std::int64_t value) {
  setInt64(value, kSessionNumberKey);
}
std::int64_t APMPersistedConfig::incrementSessionNumber() {
  std::int64_t result = 0;
  // The read, the add and the write happen in one queue block, so no other queued read or write
  // can fall between them. An absent value (0) becomes 1, 7 becomes 8, and the largest int64 stays
  // where it is instead of wrapping.
  serialQueue_->sync([&] {
    const std::int64_t current = int64ForKey(kSessionNumberKey, *userDefaults_);
    result = current == std::numeric_limits<std::int64_t>::max() ? current : current + 1;
    userDefaults_->setObject(platform::Value(result), kSessionNumberKey);
  });
  // The disk write is scheduled after the block finishes, outside the queue.
  scheduleSynchronizeToDisk();
  return result;
}

std::optional<platform::Dictionary> APMPersistedConfig::defaultEventParameters() {
  return dictionaryForKey(kDefaultEventParametersKey);
}
void APMPersistedConfig::setDefaultEventParameters(
    const std::optional<platform::Dictionary>& value) {
  setDictionary(value, kDefaultEventParametersKey);
}

std::int64_t APMPersistedConfig::lastUploadedEventTimestampMillis() {
  return int64ForKey(kLastUploadedEventTimestampMillisKey);
}
void APMPersistedConfig::setLastUploadedEventTimestampMillis(std::int64_t value) {
  setInt64(value, kLastUploadedEventTimestampMillisKey);
}

std::int64_t APMPersistedConfig::SKANEvaluationEventTimeMillis() {
  return int64ForKey(kSKANEvaluationEventTimeMillisKey);
}
void APMPersistedConfig::setSKANEvaluationEventTimeMillis(std::int64_t value) {
  setInt64(value, kSKANEvaluationEventTimeMillisKey);
}

std::int64_t APMPersistedConfig::SKANEvaluationUpdateBackoffMillis() {
  return int64ForKey(kSKANEvaluationUpdateBackoffMillisKey);
}
void APMPersistedConfig::setSKANEvaluationUpdateBackoffMillis(std::int64_t value) {
  setInt64(value, kSKANEvaluationUpdateBackoffMillisKey);
}

void APMPersistedConfig::clearValues() {
  // Clears the store but schedules no disk write.
  serialQueue_->sync([&] { userDefaults_->clearAllData(); });
}

void APMPersistedConfig::scheduleSynchronizeToDisk() {
  // Cancel, then replace: out of a burst of setters only the last block stays live, so a single
  // synchronize runs one delay after the last change.
  cancelScheduledSynchronize();
  std::lock_guard lock(lock_);
  auto block = std::make_shared<CancellableBlock>();
  synchronizeBlock_ = block;
  // The block holds a weak pointer so that a pending write does not keep the instance alive. The
  // flag is checked first, so a superseded block does nothing.
  serialQueue_->after(1.0, [block, weakSelf = weak_from_this()] {
    if (block->cancelled.load()) return;
    if (const auto strongSelf = weakSelf.lock()) strongSelf->synchronizeToDisk();
  });
}

void APMPersistedConfig::cancelScheduledSynchronize() {
  std::lock_guard lock(lock_);
  // The flag is set before the pointer is dropped, because the queued block keeps its own shared
  // copy and would otherwise still run.
  if (synchronizeBlock_) synchronizeBlock_->cancelled.store(true);
  synchronizeBlock_.reset();
}

void APMPersistedConfig::synchronizeToDisk() {
  // Disk work stays off the main thread.
  if (platform::RunLoop::isMainThread()) {
    scheduleSynchronizeToDisk();
    return;
  }
  userDefaults_->synchronize();
}
