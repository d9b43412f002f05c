/*
 * Serves server-delivered settings as typed values, resolving each one by key against a default
 * and an inclusive range. Settings arrive as decimal text in the settings dictionary held by
 * state_. The first read parses the text with APMParseDecimalNumber, optionally converts it,
 * checks its range and stores the resulting number back under the same key, so later reads return
 * that number directly. A few boolean settings are first looked up in the experiment flags or the
 * experiment client. The class also answers the experiment client's callbacks: it records that a
 * new snapshot arrived and logs fetch errors.
 */
#include "analytics/data/configuration/APMRemoteConfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/messages/APMServices.h"

namespace {

// Longer texts are no setting a server would send; refusing them bounds the work per value.
constexpr std::size_t kMaxNumberTextLength = 256;

// Negative when a < b, 0 when equal, positive when a > b; numbers only.
int compareNumbers(const platform::Value& a, const platform::Value& b) {
  // When both values are integers they are compared exactly, which avoids the rounding a double
  // would bring to values above 2^53.
  const auto ai = a.asInt();
  const auto bi = b.asInt();
  if (ai && bi) return *ai < *bi ? -1 : (*ai > *bi ? 1 : 0);
  // A mixed pair, such as 3 against 2.5, is compared as doubles. A non-number counts as 0.0.
  const double ad = a.asDouble().value_or(0.0);
  const double bd = b.asDouble().value_or(0.0);
  return ad < bd ? -1 : (ad > bd ? 1 : 0);
}

}  // namespace

std::optional<platform::Value> APMParseDecimalNumber(std::string_view text) {
  // Text that is too long, or that APMIsDecimalNumberString rejects, yields no number.
  if (text.size() > kMaxNumberTextLength || !APMIsDecimalNumberString(text)) return std::nullopt;
  // The sign is recorded and then stripped, so both parses see only digits and an optional point.
  const bool negative = text.front() == '-';
  if (text.front() == '+' || text.front() == '-') text.remove_prefix(1);
  // Text without a point is tried first as a 64-bit integer, so whole numbers keep their exact
  // value.
  if (text.find('.') == std::string_view::npos) {
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec == std::errc() && end == text.data() + text.size()) {
      constexpr auto kMaxPositive =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      // For example, "9223372036854775807" fits exactly as INT64_MAX.
      if (!negative && magnitude <= kMaxPositive) {
        return platform::Value(static_cast<std::int64_t>(magnitude));
      }
      // "-9223372036854775808" gives a magnitude of INT64_MAX + 1. The unsigned 0 - magnitude
      // wraps to 2^63, which casts to INT64_MIN.
      if (negative && magnitude <= kMaxPositive + 1) {
        return platform::Value(static_cast<std::int64_t>(0 - magnitude));
      }
    }
  }
  // A fraction, or an integer too large for 64 bits: read as a double.
  double value = 0.0;
  // Reached for text with a point, or for an integer out of range: "18446744073709551616"
  // overflows from_chars for uint64 and is read here as a double.
  const auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // A partial parse or an infinite result yields no number rather than a clamped value.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  // The sign stripped earlier is applied again, so "-0.5" gives -0.5.
  return platform::Value(negative ? -value : value);
}

APMRemoteConfig::APMRemoteConfig() : state_(std::make_unique<State>()) {}

APMRemoteConfig::~APMRemoteConfig() = default;

ZULMutableDictionary<std::string, platform::Value>&
APMRemoteConfig::cachedValueByRemoteConfigKeys() {
  // Both accessors hand out the dictionaries that state_ owns, so a change made through them is
  // seen by every later read.
  return *state_->settings();
}

ZULMutableDictionary<std::string, platform::Value>& APMRemoteConfig::cachedExperimentFlags() {
  return *state_->flags();
}

std::shared_ptr<APMEClientInterface> APMRemoteConfig::experimentClient() const {
  // The client is read under the state's mutex and returned as a shared pointer copy, so callers
  // use it without holding the lock.
  std::lock_guard lock(state_->mutex);
  return state_->experimentClient;
}

std::optional<platform::Value>
APMRemoteConfig::numberFromString(const std::optional<platform::Value>& object) {
  // Only string values are parsed. Anything else, including no value, is logged and yields
  // nothing.
  const std::string* text = object ? object->asString() : nullptr;
  if (text == nullptr) {
    APMServicesMonitor()->logWithLevel(2, 29018, "Cannot parse number from non-string",
                                       {object.value_or(platform::Value())});
    return std::nullopt;
  }
  return APMParseDecimalNumber(*text);
}

std::optional<platform::Value>
APMRemoteConfig::cacheValue(const std::optional<platform::Value>& value, const std::string& key) {
  // No value, a null value or an empty key stores nothing and returns nothing. This is the only
  // way the typed accessors can fall back to 0.
  if (!value || value->isNull() || key.empty()) {
    APMServicesMonitor()->logWithLevel(5, 29019, "Cannot cache empty configuration value");
    return std::nullopt;
  }
  // The cached value replaces the raw server text under the same key, so the next read takes the
  // number fast path.
  state_->settings()->setObject(*value, key);
  return value;
}

std::optional<platform::Value>
APMRemoteConfig::numberFromCacheWithKey(const std::string& key, const platform::Value& defaultValue,
                                        const std::optional<platform::Value>& maxValue,
                                        const std::optional<platform::Value>& minValue,
                                        const NumberBlock& block) {
  if (key.empty()) {
    APMServicesMonitor()->logWithLevel(7, 29020, "Cannot get setting with empty key from cache");
    return std::nullopt;
  }
  const std::optional<platform::Value> held = state_->settings()->objectForKey(key);
  // A key the server never sent takes the default, which is cached so later reads find it.
  if (!held) return cacheValue(defaultValue, key);
  // Resolved at an earlier read (or delivered as a number): served as it is.
  if (held->isNumber()) return held;
  // Held text is parsed, then converted by the block when one is given. The range test runs on the
  // converted value, so the limits are in the converted unit.
  std::optional<platform::Value> number = numberFromString(held);
  if (block) number = block(number);
  // An unparsable value, or one outside [minValue, maxValue], falls back to the default. The
  // default itself is not range-tested or converted.
  if (!number || !number->isNumber() || (minValue && compareNumbers(*number, *minValue) < 0) ||
      (maxValue && compareNumbers(*number, *maxValue) > 0)) {
    number = defaultValue;
  }
  // The resolved number, whether parsed or default, is written back under the key.
  return cacheValue(number, key);
}

std::int32_t APMRemoteConfig::intValueFromCacheWithKey(const std::string& key,
                                                       std::int32_t defaultValue,
                                                       std::int32_t maxValue,
                                                       std::int32_t minValue) {
  const auto number = numberFromCacheWithKey(key, platform::Value(defaultValue),
                                             platform::Value(maxValue), platform::Value(minValue));
  // A missing result comes only from an empty key, and it reads as 0.
  return number ? number->intValue() : 0;
}

std::int64_t APMRemoteConfig::int64ValueFromCacheWithKey(const std::string& key,
                                                         std::int64_t defaultValue,
                                                         std::int64_t maxValue,
                                                         std::int64_t minValue) {
  const auto number = numberFromCacheWithKey(key, platform::Value(defaultValue),
                                             platform::Value(maxValue), platform::Value(minValue));
  return number ? number->integerValue() : 0;
}

std::int64_t APMRemoteConfig::int64ValueFromCacheWithKey(const std::string& key,
                                                         std::int64_t defaultValue) {
  // No bounds: any parsed number is accepted as it is.
  const auto number =
      numberFromCacheWithKey(key, platform::Value(defaultValue), std::nullopt, std::nullopt);
  return number ? number->integerValue() : 0;
}

double APMRemoteConfig::timeIntervalInSecondsFromCacheWithKey(const std::string& key,
                                                              double defaultValue, double maxValue,
                                                              double minValue) {
  // Never destroyed: settings are still read on worker queues while the process exits.
  static const NumberBlock& toSeconds = *new NumberBlock(
      [](const std::optional<platform::Value>& milliseconds) -> std::optional<platform::Value> {
        if (!milliseconds) return std::nullopt;
        // Milliseconds are truncated to an integer before dividing: "45000" becomes 45.0 seconds.
        return platform::Value(static_cast<double>(milliseconds->integerValue()) / 1000.0);
      });
  // The default and the limits are passed in seconds. With network_timeout, "45000" gives 45 s,
  // inside [30, 3600]. "5000" gives 5 s, below 30, so the default 60 is used and cached.
  const auto number =
      numberFromCacheWithKey(key, platform::Value(defaultValue), platform::Value(maxValue),
                             platform::Value(minValue), toSeconds);
  return number ? number->doubleValue() : 0.0;
}

bool APMRemoteConfig::boolValueFromCacheWithKey(const std::string& key, bool defaultValue) {
  // A boolean is an integer limited to [0, 1]: "1" gives true and "0" gives false, while "2" is
  // out of range and gives the default.
  return intValueFromCacheWithKey(key, defaultValue ? 1 : 0, 1, 0) == 1;
}

// The settings. Keys are the service's names; limits are the service's documented ranges.

std::int32_t APMRemoteConfig::analyticsAccountTimeZoneOffsetMinutes() {
  // For example, "-300" is kept, while "1000" lies outside [-900, 900] and gives 0.
  return intValueFromCacheWithKey("measurement.account.time_zone_offset_minutes", 0, 900, -900);
}
double APMRemoteConfig::adIDCacheTime() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.ad_id_cache_time", 1, 86400, 0);
}
bool APMRemoteConfig::isSessionIDEnabled() {
  return boolValueFromCacheWithKey("measurement.api.session_id", true);
}
bool APMRemoteConfig::gateIDFAOnATTMASEnabled() {
  return boolValueFromCacheWithKey("measurement.attmas_gate", false);
}
double APMRemoteConfig::attributionCacheTTLInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.attribution.cache.ttl", 604800, 2592000,
                                               86400);
}
std::int32_t APMRemoteConfig::maxFiltersPerAudience() {
  return intValueFromCacheWithKey("measurement.audience.filter_max_count_per_audience", 10, 100, 0);
}
std::int32_t APMRemoteConfig::maxFilterResultCount() {
  return intValueFromCacheWithKey("measurement.audience.filter_result_max_count", 200, 2000, 0);
}
std::int32_t APMRemoteConfig::maxAudienceCount() {
  return intValueFromCacheWithKey("measurement.audience.max_count", 100, 500, 0);
}
std::int32_t APMRemoteConfig::maxParametersPerFilter() {
  return intValueFromCacheWithKey("measurement.audience.parameter_max_count_filter", 25, 250, 0);
}
bool APMRemoteConfig::efficientEngagementReportingEnabled() {
  return boolValueFromCacheWithKey("measurement.collection.efficient_engagement_reporting_enabled",
                                   false);
}
bool APMRemoteConfig::redundantEngagementRemovalEnabled() {
  return boolValueFromCacheWithKey("measurement.collection.redundant_engagement_removal_enabled",
                                   false);
}
double APMRemoteConfig::remoteConfigCacheTimeInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.config.cache_time", 3600, 86400, 60);
}
bool APMRemoteConfig::isDeferredDeepLinkEnabled() {
  return boolValueFromCacheWithKey("measurement.ddl.enabled", true);
}
std::int32_t APMRemoteConfig::maxDeferredDeepLinkRetryCount() {
  return intValueFromCacheWithKey("measurement.ddl.retry_count", 5, 10, 0);
}
bool APMRemoteConfig::dcuEventFeatureEnabled() {
  // A value in the experiment flags overrides the server setting whenever it is present, even when
  // it reads as false.
  if (const auto flag = state_->flags()->objectForKey("dcu_event_feature_enabled")) {
    return flag->boolValue();
  }
  return boolValueFromCacheWithKey("measurement.dma.dcu_event_enabled", true);
}
std::int32_t APMRemoteConfig::maxRealtimeDCUEventCountPerDay() {
  return intValueFromCacheWithKey("measurement.dma.dcu_event_max_realtime_daily_count", 1, 10, 0);
}
bool APMRemoteConfig::isEventSamplingEnabled() {
  return boolValueFromCacheWithKey("measurement.event_sampling_enabled", false);
}
bool APMRemoteConfig::itemScopedCustomParameterEnabled() {
  return boolValueFromCacheWithKey("measurement.item_scoped_custom_parameter_enabled", true);
}
bool APMRemoteConfig::appBackgroundedEventEnabled() {
  return boolValueFromCacheWithKey("measurement.lifecycle.app_backgrounded_tracking", false);
}
bool APMRemoteConfig::appInBackgroundParameterEnabled() {
  return boolValueFromCacheWithKey("measurement.lifecycle.app_in_background_parameter", true);
}
std::int32_t APMRemoteConfig::maxTrackedCurrencies() {
  return intValueFromCacheWithKey("measurement.lifetimevalue.max_currency_tracked", 4, 100, 1);
}
double APMRemoteConfig::monitoringSamplePeriod() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.monitoring.sample_period_millis", 86400,
                                               604800, 0);
}
bool APMRemoteConfig::isNetworkBackgroundSessionEnabled() {
  return boolValueFromCacheWithKey("measurement.network.background_session_enabled", false);
}
double APMRemoteConfig::networkTimeout() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.network.network_timeout", 60, 3600, 30);
}
bool APMRemoteConfig::PSMFeatureEnabled() {
  return boolValueFromCacheWithKey("measurement.psm_enabled", true);
}
std::int32_t APMRemoteConfig::hashPrefixBitLengthEmail() {
  return intValueFromCacheWithKey("measurement.psm_prefix_email", 14, 20, 6);
}
std::int32_t APMRemoteConfig::hashPrefixBitLengthPhone() {
  return intValueFromCacheWithKey("measurement.psm_prefix_phone", 11, 18, 6);
}
std::int32_t APMRemoteConfig::maxPSMRetryCount() {
  return intValueFromCacheWithKey("measurement.psm_retry_count", 5, 10, 0);
}
double APMRemoteConfig::PSMRetryInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.psm_retry_interval", 300, 1800, 30);
}
std::int32_t APMRemoteConfig::maxSignInDelayInDays() {
  return intValueFromCacheWithKey("measurement.psm_signin_delay", 60, 90, 7);
}
std::int32_t APMRemoteConfig::maxPSMStartCount() {
  // In debug mode the cap is fixed at 10, the top of the setting's range, and the setting is not
  // read.
  if (APMServicesMonitor()->isDebugModeEnabled()) return 10;
  return intValueFromCacheWithKey("measurement.psm_start_count", 3, 10, 0);
}
bool APMRemoteConfig::checksumEnabled() {
  return boolValueFromCacheWithKey("measurement.quality.checksum", false);
}
bool APMRemoteConfig::regionalDefaultsEnabled() {
  if (const auto flag = state_->flags()->objectForKey("regional_defaults_enabled")) {
    return flag->boolValue();
  }
  return boolValueFromCacheWithKey("measurement.regional_defaults_enabled", true);
}
double APMRemoteConfig::sessionDefaultMinimumInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.session.default_minimum_interval", 10,
                                               86400, 0);
}
double APMRemoteConfig::sessionDefaultTimeoutInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.session.default_timeout_interval", 1800,
                                               86400, 0);
}
double APMRemoteConfig::sessionEventUserEngagementInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.session.event_user_engagement_interval",
                                               3600, 86400, 0);
}
bool APMRemoteConfig::sessionStitchingTokenFeatureEnabled() {
  // The experiment client's flag wins only when it is present and not null. Otherwise the server
  // setting decides.
  if (const auto client = experimentClient()) {
    if (const auto flag =
            client->objectForKeyedSubscript("session_stitching_token_feature_enabled");
        flag && !flag->isNull()) {
      return flag->boolValue();
    }
  }
  return boolValueFromCacheWithKey("measurement.session_stitching_token_enabled", false);
}
double APMRemoteConfig::SKANCVFetchRetryInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.skan.cv_fetch_retry_interval_sec", 120,
                                               3600, 30);
}
std::int32_t APMRemoteConfig::SKANCVFetchRetryLimit() {
  return intValueFromCacheWithKey("measurement.skan.cv_fetch_retry_limit", 4, 10, 1);
}
double APMRemoteConfig::SKANFirstWindowCVFetchRetryInterval() {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.skan.first_window.cv_fetch_retry_interval_sec", 120, 3600, 30);
}
std::int32_t APMRemoteConfig::SKANFirstWindowCVFetchRetryLimit() {
  return intValueFromCacheWithKey("measurement.skan.first_window.cv_fetch_retry_limit", 4, 10, 1);
}
double APMRemoteConfig::SKANFirstWindowCVFetchDelay() {
  return timeIntervalInSecondsFromCacheWithKey(
      "measurement.skan.first_window.initial_cv_fetch_delay_sec", 20, 3600, 1);
}
double APMRemoteConfig::SKANFirstWindowUploadInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.skan.first_window.upload_interval_sec",
                                               1800, 86400, 15);
}
double APMRemoteConfig::SKANInitialCVFetchDelay() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.skan.initial_cv_fetch_delay_sec", 120,
                                               3600, 30);
}
bool APMRemoteConfig::SKANUpdateConversionValueEnabled() {
  if (const auto client = experimentClient()) {
    if (const auto flag =
            client->objectForKeyedSubscript("skan_update_conversion_value_feature_enabled");
        flag && !flag->isNull()) {
      return flag->boolValue();
    }
  }
  return boolValueFromCacheWithKey("measurement.skan.update_conversion_value_enabled", false);
}
std::int32_t APMRemoteConfig::maxEventsStored() {
  return intValueFromCacheWithKey("measurement.store.max_stored_events_per_app", 100000, 1000000,
                                  0);
}
bool APMRemoteConfig::tcfFeatureEnabled() {
  return boolValueFromCacheWithKey("measurement.tcf_enabled", true);
}
double APMRemoteConfig::uploadingBackoffInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.backoff_period", 43200, 604800,
                                               3600);
}
bool APMRemoteConfig::blocklistInternal() {
  return boolValueFromCacheWithKey("measurement.upload.blacklist_internal", false);
}
bool APMRemoteConfig::blocklistPublic() {
  return boolValueFromCacheWithKey("measurement.upload.blacklist_public", false);
}
double APMRemoteConfig::uploadingDebugModeInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.debug_upload_interval", 1, 15,
                                               1);
}
bool APMRemoteConfig::DMAConsentEnabled() {
  return boolValueFromCacheWithKey("measurement.upload.dma_consent_enabled", true);
}
double APMRemoteConfig::uploadingInitialDelayInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.initial_upload_delay_time", 15,
                                               86400, 1);
}
double APMRemoteConfig::uploadingInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.interval", 3600, 86400, 15);
}
std::int64_t APMRemoteConfig::uploadMaxSizeLimitBytes() {
  return int64ValueFromCacheWithKey("measurement.upload.max_batch_size", 65536, 10485760, 0);
}
std::int64_t APMRemoteConfig::uploadMaxBundlesLimit() {
  return int64ValueFromCacheWithKey("measurement.upload.max_bundles", 100, 10000, 1);
}
std::int64_t APMRemoteConfig::maxBundlesCreatedPerIteration() {
  // A count delivered through the time form: milliseconds-style scaling, then truncated.
  // Saturating: a number stored as it was delivered is served without the range test.
  return platform::Value(timeIntervalInSecondsFromCacheWithKey(
                             "measurement.upload.max_bundles_created_per_iteration", 100, 10000, 1))
      .integerValue();
}
std::int32_t APMRemoteConfig::maxConversionsPerDay() {
  return intValueFromCacheWithKey("measurement.upload.max_conversions_per_day", 10000, 1000000, 0);
}
std::int32_t APMRemoteConfig::maxErrorEventsPerDay() {
  return intValueFromCacheWithKey("measurement.upload.max_error_events_per_day", 1000, 1000000, 0);
}
std::int32_t APMRemoteConfig::maxEventNameCardinality() {
  return intValueFromCacheWithKey("measurement.upload.max_event_name_cardinality", 500, 2000, 500);
}
std::int32_t APMRemoteConfig::maxPublicEventParameterValueLength() {
  return intValueFromCacheWithKey("measurement.upload.max_event_parameter_value_length", 100, 500,
                                  100);
}
std::int64_t APMRemoteConfig::uploadMaxEventsPerBundle() {
  return int64ValueFromCacheWithKey("measurement.upload.max_events_per_bundle", 1000, 1000000, 1);
}
std::int32_t APMRemoteConfig::maxEventsPerDay() {
  return intValueFromCacheWithKey("measurement.upload.max_events_per_day", 100000, 1000000, 0);
}
std::int32_t APMRemoteConfig::maxItemScopedCustomParameters() {
  return intValueFromCacheWithKey("measurement.upload.max_item_scoped_custom_parameters", 27, 35,
                                  10);
}
std::int32_t APMRemoteConfig::maxPublicEventParams() {
  return intValueFromCacheWithKey("measurement.upload.max_public_event_params", 25, 100, 25);
}
std::int32_t APMRemoteConfig::maxPublicEventsPerDay() {
  return intValueFromCacheWithKey("measurement.upload.max_public_events_per_day", 50000, 1000000,
                                  0);
}
std::int32_t APMRemoteConfig::maxPublicUserProperties() {
  return intValueFromCacheWithKey("measurement.upload.max_public_user_properties", 25, 100, 25);
}
double APMRemoteConfig::maxQueueTime() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.max_queue_time", 2419200,
                                               7862400, 604800);
}
std::int32_t APMRemoteConfig::maxRealtimeEventCountPerDay() {
  // The default and the maximum are both 10, so a server value can only lower this cap.
  return intValueFromCacheWithKey("measurement.upload.max_realtime_events_per_day", 10, 10, 0);
}
double APMRemoteConfig::uploadingRealTimeInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.realtime_upload_interval", 10,
                                               15, 10);
}
std::int32_t APMRemoteConfig::uploadingRetryCount() {
  return intValueFromCacheWithKey("measurement.upload.retry_count", 6, 24, 1);
}
double APMRemoteConfig::uploadingRetryInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.retry_time", 1800, 86400, 60);
}
double APMRemoteConfig::databaseDeleteStaleBundlesInterval() {
  return timeIntervalInSecondsFromCacheWithKey("measurement.upload.stale_data_deletion_interval",
                                               86400, 604800, 3600);
}

bool APMRemoteConfig::maxPublicEventParamValueLimitFeatureEnabled() { return true; }

std::int32_t APMRemoteConfig::maxInternalEventParameterValueLength() {
  // The public length is limited to [100, 500], so this result lies in [256, 500].
  return std::max(maxPublicEventParameterValueLength(), 256);
}

// The experiment client's callbacks.

bool APMRemoteConfig::respondsToSelector(Selector selector) const {
  // Every callback is reported as implemented except the one that supplies a queue.
  return selector != Selector::queue;
}

void APMRemoteConfig::clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClientInterface>&) {
  // The snapshot is only recorded here, under the same mutex that guards the client.
  std::lock_guard lock(state_->mutex);
  state_->hasNewSnapshot = true;
}

void APMRemoteConfig::client(const std::shared_ptr<APMEClientInterface>&,
                             const platform::ErrorPtr& didReceiveFetchError) {
  if (didReceiveFetchError) {
    // A fetch error is logged and nothing else changes; a callback without an error does nothing.
    APMServicesMonitor()->logWithLevel(2, 29025, "Cannot fetch experiment. Error",
                                       {platform::Value(didReceiveFetchError->description())});
  }
}

bool APMRemoteConfig::shouldFetchExperimentsForClient(const std::shared_ptr<APMEClientInterface>&) {
  // Experiments are fetched only while a measurement engine exists and is enabled.
  const auto engine = APMMeasurementSharedInstance();
  return engine && engine->isEnabled();
}
