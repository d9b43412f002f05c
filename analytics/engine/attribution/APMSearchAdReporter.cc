/*
 * Attributes the install to a store search-ads campaign through one daily attempt on an alarm.
 * start() checks that the platform's attribution class exists and arms the alarm on the worker
 * queue. When the alarm fires, the reporter stamps the lookup time, counts the attempt, fetches
 * the token and POSTs it. The answer is handed back to the worker queue. Failures, empty answers
 * and test data rearm the alarm; a real answer stores the campaign verdict once, logs "_cmp" if
 * attributed, and drops the alarm. The persisted config holds the retry count, last lookup time
 * and verdict across launches, while alarm_ and enabled_ sit under mutex_; enabled_ starts false,
 * so it must be switched on before scheduling or the alarm is only cancelled.
 */
#include "analytics/engine/attribution/APMSearchAdReporter.h"

#include <cmath>
#include <utility>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMEngineNames.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/core/APMScheduler.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/messages/APMServices.h"
#include "foundation/ZIRServiceHosts.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/object_runtime.h"
#include "platform/value.h"

namespace {

constexpr const char* kCampaignEventName = "_cmp";
constexpr const char* kTestDataID = "1234567890";
// The user info key that carries the status of an answer that was not a success.
constexpr const char* kStatusCodeKey = "statusCode";

// Identifiers come as strings or as JSON numbers; anything else carries no identifier.
std::string identifierOf(const platform::Value& value) {
  // A string is taken as it stands. A number such as 42 becomes "42" through description().
  if (const auto* text = value.asString()) return *text;
  // Booleans are turned away even where the value type also reports them as numbers, so true never
  // becomes an identifier.
  if (value.isNumber() && !value.isBool()) return value.description();
  return {};
}

}  // namespace

std::optional<APMSearchAdReporter::AttributionAnswer>
APMSearchAdReporter::readAttributionAnswer(const platform::Data& body, platform::ErrorPtr* error) {
  // Oversized bodies are refused before parsing, so their bytes are never read.
  if (body.length() > kMaxAnswerSize) {
    if (error) *error = apm_errorWithCode(32017, "Search Ad attribution answer is too large");
    return std::nullopt;
  }
  platform::ErrorPtr parseError;
  const auto parsed = platform::json::parse(body, {}, &parseError);
  // The parser's own error is passed on when there is one; otherwise the body parsed to something
  // other than an object, such as an array.
  if (!parsed || !parsed->isDictionary()) {
    if (error) {
      *error = parseError
                   ? parseError
                   : apm_errorWithCode(32017, "Search Ad attribution answer is not an object");
    }
    return std::nullopt;
  }
  AttributionAnswer answer;
  // "{}" means nothing is known yet, so no field is read and the caller tries again later.
  if (parsed->count() == 0) {
    answer.empty = true;
    return answer;
  }
  const platform::Value& answerDictionary = *parsed;
  answer.campaignID = identifierOf(answerDictionary["campaignId"]);
  answer.keywordID = identifierOf(answerDictionary["keywordId"]);
  // Both adId and campaignId must equal the test identifier; one of them alone is taken as a real
  // answer.
  if (identifierOf(answerDictionary["adId"]) == kTestDataID && answer.campaignID == kTestDataID) {
    answer.testData = true;
    return answer;
  }
  // A missing or garbled flag read as false would end all attempts for good on a bad answer.
  const platform::Value& attribution = answerDictionary["attribution"];
  if (!attribution.isNumber()) {
    if (error) {
      *error = apm_errorWithCode(32017, "Search Ad attribution answer has no attribution flag");
    }
    return std::nullopt;
  }
  answer.attribution = attribution.boolValue();
  return answer;
}

std::shared_ptr<APMSearchAdReporter>
APMSearchAdReporter::initWithWorkerQueue(platform::QueuePtr queue,
                                         std::shared_ptr<APMPersistedConfig> persistedConfig) {
  if (!queue) {
    APMLog(2, 32000, "Cannot init Search Ad reporter. Queue must be provided");
    return nullptr;
  }
  if (!persistedConfig) {
    APMLog(2, 32001, "Cannot init Search Ad reporter. Persisted config must be provided");
    return nullptr;
  }
  // With a stored count of 10, for example, 10 > 9 and the reporter is refused without a log line.
  if (persistedConfig->searchAdRetryCount() > kMaxRetryCount) return nullptr;
  if (persistedConfig->searchAdCampaignValue()) {
    APMLog(7, 32002,
           "Search Ad campaign attribution was already reported. Do not start Search Ad Reporter.");
    return nullptr;
  }
  // Passkey is private, so only this factory can reach the public constructor that make_shared
  // needs.
  return std::make_shared<APMSearchAdReporter>(Passkey{}, std::move(queue),
                                               std::move(persistedConfig));
}

APMSearchAdReporter::APMSearchAdReporter(Passkey, platform::QueuePtr queue,
                                         std::shared_ptr<APMPersistedConfig> persistedConfig)
    : queue_(std::move(queue)), persistedConfig_(std::move(persistedConfig)),
      alarm_(APMAlarm::initWithDispatchQueue(queue_, kAlarmName)) {}

// Cancels any pending attempt so it cannot fire once the reporter is gone.
APMSearchAdReporter::~APMSearchAdReporter() { cancelScheduling(); }

platform::Class* APMSearchAdReporter::adClientInstance() {
  return platform::ObjectRuntime::classNamed(kAttributionClassName);
}

void APMSearchAdReporter::start() {
  // Without the class no alarm is ever armed and the reporter stays idle.
  if (!adClientInstance()) {
    APMLog(7, 32014,
           "AdServices framework is not linked. Search Ad Attribution Reporter is disabled.");
    return;
  }
  scheduleSearchAdReport();
}

std::shared_ptr<APMAlarm> APMSearchAdReporter::currentAlarm() const {
  std::lock_guard lock(mutex_);
  return alarm_;
}

void APMSearchAdReporter::scheduleSearchAdReport() {
  // The alarm and flag are copied under the lock so the alarm calls below run without holding
  // mutex_.
  std::shared_ptr<APMAlarm> alarm;
  bool enabled = false;
  {
    std::lock_guard lock(mutex_);
    alarm = alarm_;
    enabled = enabled_;
  }
  // A null alarm means cancelScheduling() already ran, which ends scheduling for this launch.
  if (!alarm) {
    APMLog(5, 32013, "Search Ad Campaign attribution alarm is already canceled");
    return;
  }
  // Disabling only cancels the timer and keeps the alarm, so a later call after re-enabling can
  // arm it again.
  if (!enabled) {
    alarm->cancel();
    return;
  }
  if (persistedConfig_->searchAdCampaignValue()) {
    APMLog(7, 32004,
           "Search Ad report not scheduled. Search Ad campaign attribution was already reported.");
    cancelScheduling();
    return;
  }
  // Stops a second timer being armed while one is pending.
  if (alarm->hasActiveTimer()) {
    APMLog(5, 32005, "Search Ad Campaign attribution alarm is already scheduled");
    return;
  }
  if (persistedConfig_->searchAdRetryCount() > kMaxRetryCount) {
    APMLog(
        5, 32007,
        "Search Ad Campaign attribution exceeds the max number of retries. Do not schedule again.");
    cancelScheduling();
    return;
  }
  APMLog(7, 32006, "Scheduling Search Ad Report timer");
  // The wait is one day minus the time since the last lookup. If the last lookup was 3600 s ago,
  // the delay is 86400 - 3600 = 82800 s. The difference is taken as absolute, so a clock set back
  // also counts as elapsed time. After more than a day the delay is zero or negative.
  const double delay = kRetryInterval - std::fabs(APMClockSeconds() -
                                                  persistedConfig_->lastSearchAdLookUpTimestamp());
  // A weak capture keeps a pending alarm from holding the reporter alive.
  alarm->runAfterDelay(delay, [weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->maybeLogIAdCampaignEvent();
  });
}

void APMSearchAdReporter::cancelScheduling() {
  std::shared_ptr<APMAlarm> alarm;
  {
    std::lock_guard lock(mutex_);
    alarm = std::move(alarm_);
  }
  if (alarm) alarm->cancel();
}

void APMSearchAdReporter::maybeLogIAdCampaignEvent() {
  if (!adClientInstance()) return;
  // The stamp is written before the request, so the next delay counts from this attempt whatever
  // its outcome.
  persistedConfig_->setLastSearchAdLookUpTimestamp(APMClockSeconds());
  fetchAttributionDetails();
  // The next attempt is armed now, so a request that never answers still leaves one pending. A
  // conclusive answer cancels it later.
  scheduleSearchAdReport();
}

void APMSearchAdReporter::fetchAttributionDetails() {
  // The count rises before any early return, so attempts without a class, a method or a token
  // still use up a try.
  persistedConfig_->setSearchAdRetryCount(persistedConfig_->searchAdRetryCount() + 1);
  const platform::Class* client = adClientInstance();
  if (!client) return;
  const auto tokenMethod = client->classMethod<AttributionTokenMethod>(kAttributionTokenSelector);
  if (!tokenMethod) return;
  platform::ErrorPtr error;
  const auto token = tokenMethod(&error);
  // A token error is only logged; the attempt armed by maybeLogIAdCampaignEvent still stands.
  if (error) {
    APMLog(1, 32018, "Cannot send request for Search Ad campaign attribution. Error",
           {APMErrorContext::value(error)});
    return;
  }
  if (token && !token->empty()) requestAttributionPayloadWithToken(*token);
}

platform::URLRequest APMSearchAdReporter::attributionRequestWithToken(const std::string& token) {
  platform::URLRequest request(
      ZIRServiceHosts::analyticsServiceBaseURL(ZIRServiceHosts::adAttributionHost()) +
      kAttributionPath);
  request.httpMethod = "POST";
  request.timeoutInterval = kRequestTimeoutInterval;
  request.setValue("no-cache", "cache-control");
  request.setValue("text/plain", "Content-Type");
  // The token is the whole body, sent as plain text to match the Content-Type header.
  request.body = platform::Data::fromString(token);
  return request;
}

void APMSearchAdReporter::requestAttributionPayloadWithToken(const std::string& token) {
  if (token.empty()) return;
  // The answer arrives on the session's queue; the alarm and the stored state belong to the
  // worker queue, so the answer is handled there.
  const auto task = platform::URLSession::sharedSession()->dataTask(
      attributionRequestWithToken(token),
      [weak = weak_from_this(), queue = queue_](std::optional<platform::Data> data,
                                                std::optional<platform::HTTPURLResponse> response,
                                                platform::ErrorPtr error) {
        queue->async([weak, data = std::move(data), response = std::move(response),
                      error = std::move(error)] {
          if (const auto self = weak.lock()) self->handleAttributionResponse(data, response, error);
        });
      });
  task->resume();
}

void APMSearchAdReporter::handleAttributionResponse(
    const std::optional<platform::Data>& data,
    const std::optional<platform::HTTPURLResponse>& response, const platform::ErrorPtr& error) {
  // Reaching here off the worker queue would break the queue rule noted above.
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleAttributionResponse");
  platform::ErrorPtr failure = error;
  // An error page is no verdict on the install: read as an answer it would store "not
  // attributed" for good, so it counts as a failed attempt instead.
  if (!failure && response && (response->statusCode < 200 || response->statusCode > 299)) {
    // The status rides in the error's user info, for example 404 under kStatusCodeKey.
    failure = apm_errorWithCode(
        32015, "Search Ad attribution request was not successful",
        platform::Value(platform::Dictionary{
            {kStatusCodeKey, platform::Value(std::int64_t{response->statusCode})}}));
  }
  if (failure) {
    APMLog(1, 32015, "Cannot send request for Search Ad campaign attribution. Error",
           {APMErrorContext::value(failure)});
    // The failed attempt was already counted, so retries stay bounded by kMaxRetryCount.
    scheduleSearchAdReport();
    return;
  }
  platform::ErrorPtr parseError;
  // A missing body reads as empty data, which fails to parse and takes the retry path.
  const auto answer = readAttributionAnswer(data.value_or(platform::Data()), &parseError);
  if (!answer) {
    APMLog(1, 32017, "Search Ad Reporter failed to parse JSON data. Error",
           {APMErrorContext::value(parseError)});
    scheduleSearchAdReport();
    return;
  }
  if (answer->empty) {
    scheduleSearchAdReport();
    return;
  }
  if (answer->testData) {
    APMLog(7, 32016, "Search Ad Reporter returned test data. Will retry next time.");
    scheduleSearchAdReport();
    return;
  }
  // Only here does an answer end the attempts. The verdict is stored and the alarm dropped for
  // this launch.
  logCampaignEventWithSearchAdCampaign(answer->attribution, answer->campaignID, answer->keywordID);
  cancelScheduling();
}

void APMSearchAdReporter::logCampaignEventWithSearchAdCampaign(bool attributed,
                                                               const std::string& campaign,
                                                               const std::string& term) {
  bool alreadyStored = false;
  {
    std::lock_guard lock(mutex_);
    // Checking and setting under one lock lets only the first of two racing answers store and log.
    if (persistedConfig_->searchAdCampaignValue()) {
      alreadyStored = true;
      APMLog(5, 32008, "Search Ad Campaign is already tracked");
    } else {
      // A false verdict is stored as well, so the question is settled for a non-attributed install
      // too.
      persistedConfig_->setSearchAdCampaignValue(platform::Value(attributed));
    }
  }
  // The event is logged only for an attributed install whose verdict this call stored.
  if (!attributed || alreadyStored) return;
  platform::Dictionary parameters{{"source", platform::Value("Apple")},
                                  {"medium", platform::Value("search")}};
  if (!campaign.empty()) parameters.set("campaign", platform::Value(campaign));
  if (!term.empty()) parameters.set("term", platform::Value(term));
  const std::int64_t firstOpenMillis = persistedConfig_->firstOpenTimestampMilliseconds();
  // Below 2 the derived time would be 0 or less, so it is left out; a first open of 5000 ms gives
  // 4999.
  if (firstOpenMillis < 2) {
    APMLog(5, 32009, "Search Ad Campaign does not have click_timestamp.");
  } else {
    parameters.set("click_timestamp",
                   platform::Value(APMValue::initWithInt64(firstOpenMillis - 1)));
  }
  // The campaign event goes out as an internal event with the automatic origin.
  APMAnalytics::sharedInstance()->logInternalEventWithOrigin(kAutoOrigin, kCampaignEventName,
                                                             parameters);
}

void APMSearchAdReporter::setSearchAdReporterEnabled(bool enabled) {
  std::shared_ptr<APMAlarm> alarm;
  {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    alarm = alarm_;
  }
  // An attempt armed before collection was switched off would still send the token.
  if (!enabled && alarm) alarm->cancel();
}

bool APMSearchAdReporter::isSearchAdReporterEnabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

bool APMSearchAdReporter::hasAlarm() const { return currentAlarm() != nullptr; }

// A reporter can keep its alarm yet have no timer armed, for example while disabled.
bool APMSearchAdReporter::isScheduled() const {
  const auto alarm = currentAlarm();
  return alarm && alarm->hasActiveTimer();
}
