// APMSearchAdReporter: attributes the installation to a store search-ads campaign once, by
// trading the platform's attribution token for the campaign details at the ad-services
// attribution endpoint, and logs the campaign event "_cmp" when the install was attributed.
// Attempts are daily, on an alarm on the measurement core's worker queue, and limited in number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/data.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/url_session.h"

class APMAlarm;
class APMPersistedConfig;

namespace platform {
class Class;
}

class APMSearchAdReporter : public std::enable_shared_from_this<APMSearchAdReporter> {
  struct Passkey {};

 public:
  static constexpr const char* kAlarmName = "Search Ad campaign report alarm";
  static constexpr const char* kAttributionClassName = "AAAttribution";
  // The attribution class's token method: the token, or none with the error set.
  static constexpr const char* kAttributionTokenSelector = "attributionTokenWithError";
  using AttributionTokenMethod = std::optional<std::string>(platform::ErrorPtr* error);
  static constexpr const char* kAttributionPath = "/api/v1/";
  static constexpr double kRequestTimeoutInterval = 10;
  static constexpr double kRetryInterval = 86400;
  // More attempts than this and the reporter gives up for good.
  static constexpr std::int64_t kMaxRetryCount = 9;
  // A real answer is a handful of short fields; anything far larger is refused unread.
  static constexpr std::size_t kMaxAnswerSize = 16 * 1024;

  // What an answer of the attribution endpoint says.
  struct AttributionAnswer {
    // The body held an empty object: nothing learnt, try again another day.
    bool empty = false;
    // The service's placeholder answer for test installs.
    bool testData = false;
    bool attribution = false;
    std::string campaignID;
    std::string keywordID;
  };
  // Reads the answer's body; none, with the error set, for bytes that are not a JSON object
  // within the bounds above or whose "attribution" is not a Boolean or a number.
  static std::optional<AttributionAnswer> readAttributionAnswer(const platform::Data& body,
                                                                platform::ErrorPtr* error);

  // Null, after the line the case calls for, without a queue or a configuration, once the
  // campaign was reported, and (silently) after too many attempts.
  static std::shared_ptr<APMSearchAdReporter>
  initWithWorkerQueue(platform::QueuePtr queue,
                      std::shared_ptr<APMPersistedConfig> persistedConfig);
  APMSearchAdReporter(Passkey, platform::QueuePtr queue,
                      std::shared_ptr<APMPersistedConfig> persistedConfig);
  ~APMSearchAdReporter();
  APMSearchAdReporter(const APMSearchAdReporter&) = delete;
  APMSearchAdReporter& operator=(const APMSearchAdReporter&) = delete;

  void start();
  void scheduleSearchAdReport();
  // Cancels the alarm and drops it: nothing is scheduled again in this launch.
  void cancelScheduling();
  void maybeLogIAdCampaignEvent();
  void fetchAttributionDetails();
  void requestAttributionPayloadWithToken(const std::string& token);
  void logCampaignEventWithSearchAdCampaign(bool attributed, const std::string& campaign,
                                            const std::string& term);
  // The platform's attribution class, or nullptr where there is none.
  static platform::Class* adClientInstance();
  // The request that trades the token for the campaign details.
  static platform::URLRequest attributionRequestWithToken(const std::string& token);

  void setSearchAdReporterEnabled(bool enabled);
  bool isSearchAdReporterEnabled() const;
  // Whether the alarm is still there (it goes once scheduling is cancelled for good).
  bool hasAlarm() const;
  // Whether the next attempt is armed.
  bool isScheduled() const;

 private:
  // On the worker queue: what the endpoint answered.
  void handleAttributionResponse(const std::optional<platform::Data>& data,
                                 const std::optional<platform::HTTPURLResponse>& response,
                                 const platform::ErrorPtr& error);
  std::shared_ptr<APMAlarm> currentAlarm() const;

  const platform::QueuePtr queue_;
  const std::shared_ptr<APMPersistedConfig> persistedConfig_;
  // The alarm is dropped from the worker queue while the core may switch the reporter from
  // another; the campaign value is checked and set in one step so two answers cannot both log.
  mutable std::mutex mutex_;
  std::shared_ptr<APMAlarm> alarm_;
  bool enabled_ = false;
};
