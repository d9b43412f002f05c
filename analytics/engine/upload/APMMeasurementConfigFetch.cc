// The configuration fetch: one GET of the measurement configuration, and applying its answer.
#include "analytics/engine/core/APMMeasurement.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/audiences/audiences/APMAudience.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/consent/APMTCFClient.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/messages/APMServices.h"
#include "foundation/ZULNetwork.h"
#include "platform/clock.h"

namespace {

constexpr const char* kConfigPlatform = "macos";
// The event-editing runtime the configuration's programs are written for.
constexpr std::int64_t kScriptRuntimeVersion = 0;
// Largest configuration answer applied, the bound of a stored experiment snapshot and of a
// private-set-membership answer. The configuration is stored and decoded again at every
// start, at several times its size in memory. Real ones, settings with audience definitions
// and event-editing programs, are tens of kilobytes; a larger one is refused undecoded, like
// one that does not decode.
constexpr std::size_t kMaxConfigurationBytes = std::size_t{1} << 20;

platform::Value statusValue(long status) { return platform::Value(std::int64_t{status}); }

// A validator kept from an earlier answer (or planted in the stored settings) that could not
// travel as a header value would make the network client refuse every later request, so the
// configuration would never be fetched again.
bool isSendableHeaderValue(std::string_view value) {
  return !value.empty() && value.find_first_of(std::string_view("\r\n\0", 3)) == value.npos;
}

bool isSuccessStatus(long status) {
  return status == 200 || status == 204 || status == 304 || status == 404;
}

void logConfigAnswer(long status, const platform::HTTPURLResponse& response) {
  if (status == 304) {
    APMMeasurement::log(8, 23131,
                        "Configuration has not been modified. Using the same configuration. Code",
                        {statusValue(status)});
  } else if (status == 404) {
    APMMeasurement::log(3, 23130, "Configuration not found. Using default configuration");
  } else {
    APMMeasurement::log(8, 23133, "Successfully fetched configuration from the server. Code, size",
                        {statusValue(status), platform::Value(response.expectedContentLength())});
  }
}

}  // namespace

void APMMeasurement::fetchRemoteConfig() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("fetchRemoteConfig");
  const auto configuration = remoteConfigInstance();
  const auto url = configuration ? configuration->remoteConfigURLWithPlatform(
                                       kConfigPlatform, APMIdentity::dedArorarivuvaLibraryVersion(),
                                       kScriptRuntimeVersion)
                                 : std::nullopt;
  if (!url) {
    log(2, 23125, "Invalid server URL to get configuration");
    return;
  }
  // Without a network client (its creation failed and was logged) there is nobody to ask.
  if (!network_) return;
  log(8, 23126, "Fetching configuration from the server");

  platform::HTTPHeaderFields headers;
  if (const auto lastModified = persistedConfig_->configServerLastModifiedString()) {
    if (const std::string* text = lastModified->asString(); text && isSendableHeaderValue(*text)) {
      headers["If-Modified-Since"] = *text;
    }
  }
  if (const auto eTag = persistedConfig_->configServerETag();
      eTag && isSendableHeaderValue(*eTag)) {
    headers["If-None-Match"] = *eTag;
  }

  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(configuration->networkTimeout());
  network_->getURL(
      *url, headers, workerQueue(), shouldUseBackgroundSession(),
      [weak = weak_from_this()](std::optional<platform::HTTPURLResponse> response,
                                std::optional<platform::Data> data, platform::ErrorPtr error) {
        auto self = weak.lock();
        if (!self) return;
        self->isNetworkRequestPending_ = false;
        self->networkRemoteConfigFetchCompletionHandler(response, data.value_or(platform::Data()),
                                                        error);
        self->endBackgroundTaskWhenNoRequestIsPending();
      });
}

void APMMeasurement::networkRemoteConfigFetchCompletionHandler(
    const std::optional<platform::HTTPURLResponse>& response, const platform::Data& data,
    const platform::ErrorPtr& error) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "networkRemoteConfigFetchCompletionHandler:data:error:");
  const long status = response ? response->statusCode : 0;
  log(8, 23127, "Fetched configuration. Status code", {statusValue(status)});
  const double now = platform::Clock::current().now().timeIntervalSince1970();

  if (!isSuccessStatus(status)) {
    recordFailedConfigFetch(status, error, now);
    return;
  }

  persistedConfig_->setConfigServerLastModifiedString(
      response->valueForHeaderField("Last-Modified"));
  persistedConfig_->setConfigServerETag(response->valueForHeaderField("ETag"));
  persistedConfig_->setLastFailedUploadTimestamp(0);
  persistedConfig_->setLastBackoffTimestamp(0);

  const bool notChanged = status == 304 || status == 404;
  logConfigAnswer(status, *response);

  // Recorded before the body is applied: a rejected body still counts as a fresh fetch, so
  // a bad answer is not asked for again before the cache time.
  // Both wait for a busy database file, in this order, instead of being lost.
  const auto database = this->database();
  if (!database) {
    recordConfigFetchTime(nullptr, now, notChanged);
  } else {
    writeWhenDatabaseFree(0, [weak = weak_from_this(), database, now, notChanged] {
      const auto self = weak.lock();
      if (!self) return APMTransactionResult::Failed;
      return database->attemptTransaction([&] {
        self->recordConfigFetchTime(database.get(), now, notChanged);
        return true;
      });
    });
  }
  if (!notChanged && !data.empty() && database) {
    writeWhenDatabaseFree(0, [weak = weak_from_this(), database, data] {
      const auto self = weak.lock();
      if (!self) return APMTransactionResult::Failed;
      return database->attemptTransaction([&] { return self->applyMeasurementConfig(data); });
    });
  }

  const auto configuration = remoteConfigInstance();
  if (configuration && configuration->DMAConsentEnabled() &&
      shouldRequestDeferredDeepLinkAfterConfigFetch_) {
    shouldRequestDeferredDeepLinkAfterConfigFetch_ = false;
    requestDeferredDeepLink();
  } else {
    uploadDataOrRegisterAlarm();
  }
  if (configuration && tcfClient_) tcfClient_->setIsDMARegion(configuration->isDMARegion());
}

void APMMeasurement::recordFailedConfigFetch(long status, const platform::ErrorPtr& error,
                                             double now) {
  log(3, 23128, "Network request failed to fetch remote config. Code, Error",
      {statusValue(status), APMErrorContext::value(error)});
  persistedConfig_->setLastFailedUploadTimestamp(now);
  if (status == 429 || status == 503) persistedConfig_->setLastBackoffTimestamp(now);
  log(3, 23129, "Network fetch failed. Will retry later. Code, error",
      {statusValue(status), APMErrorContext::value(error)});
  updateSchedule();
}

void APMMeasurement::recordConfigFetchTime(APMDatabase* database, double now, bool notChanged) {
  platform::ErrorPtr timestampError;
  const bool recorded =
      database && database->updateRemoteConfigSuccessfulTimestamp(now, &timestampError);
  if (!recorded && timestampError) {
    if (notChanged) {
      log(1, 23132, "Failed to update config last set timestamp. Error",
          {APMErrorContext::value(timestampError)});
    } else {
      log(1, 23134, "Failed to set last set timestamp in database. Error",
          {APMErrorContext::value(timestampError)});
    }
    suspendedUploadTimestamp_ = secondsSinceBoot();
  } else {
    suspendedUploadTimestamp_ = 0;
  }
}

bool APMMeasurement::applyMeasurementConfig(const platform::Data& data) {
  const auto config = data.length() <= kMaxConfigurationBytes
                          ? APMPBMeasurementConfig::initWithBuffer(&data)
                          : nullptr;
  if (!config) {
    log(2, 23135, "Configuration data is invalid.");
    return false;
  }
  const auto appID = nano_get_string(config.get(), APMPBMeasurementConfigFields::kAppID);
  const auto identity = this->identity();
  if (!identity || appID != identity->appIDFromVIZ()) {
    log(2, 23136, "Configuration does not have valid Rerora App ID.");
    return false;
  }
  // Audience definitions live in their own tables, not in the stored configuration.
  const auto audiences =
      APMMessagesAt<APMPBAudience>(config.get(), APMPBMeasurementConfigFields::kAudiences);
  nano_clear_field(config.get(), APMPBMeasurementConfigFields::kAudiences);
  const auto configuration = remoteConfigInstance();
  if (!configuration || !configuration->updateMeasurementConfig(config)) {
    log(2, 23138, "Failed to update configuration with new server configuration",
        {platform::Value(data)});
    return false;
  }
  updateConsentSettingsUtilWithRemoteConfig();
  const auto audience = this->audience();
  if (!audience || !audience->updateAudiences(audiences)) {
    log(2, 23137, "Failed to update audiences with new server configuration",
        {platform::Value(data)});
    return false;
  }
  return true;
}
