/*
 * Turns campaign links into attribution events and keeps the launch link for later reporting. An
 * opened link goes through handleOpenURL and handleDeepLink onto the worker queue. There,
 * handleOpenURLOnWorkerQueue has campaignParametersFromURL filter the query into campaign
 * parameters, then records a _cmp or _cmpx event and, when present, a _gbraid user property. A
 * launch notification stores the activity's link or the launch URL in the shared user defaults
 * with its time, through the attribution cache functions. The deferred path has its own gate,
 * shouldAllowRequestDeferredDeepLink; requestDeferredDeepLink sends a GET whose completion updates
 * the persisted retry count and passes a valid answer to the app delegate on the main queue.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <utility>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/identity/APMAEU.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/attribution/APMAttributionCache.h"
#include "analytics/engine/core/APMEngineNames.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZULNetwork.h"
#include "platform/bundle.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/process_info.h"
#include "platform/text.h"

namespace apm_deep_links {

// Only activities of this type are read for a link; any other activity is logged and yields none.
constexpr const char* kBrowsingWebActivityType = "NSUserActivityTypeBrowsingWeb";
// The main bundle's Info dictionary must hold a number that reads as true under this key, or the
// deferred request is never allowed.
constexpr const char* kDeferredDeepLinkPlistKey = "RERORA_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED";
constexpr const char* kDeferredDeepLinkPath = "/adsvc/conversion/app/deeplink";
// A launch argument that adds ddl_test=1 to the deferred request, outside FAS builds only.
constexpr const char* kDebugDeferredDeepLinkArgument = "-DebugDeferredDeepLink";
constexpr const char* kLaunchURLKey = "UIApplicationLaunchOptionsURLKey";
constexpr const char* kLaunchUserActivityDictionaryKey =
    "UIApplicationLaunchOptionsUserActivityDictionaryKey";
constexpr const char* kLaunchUserActivityKey = "UIApplicationLaunchOptionsUserActivityKey";

// Links come from other applications and web pages, and the deferred answer from the network:
// a link longer than this, or a query of more items, is refused before it is split.
constexpr std::size_t kMaxURLLength = 8192;
// Counted as ampersands in the query: up to 99 of them, so 100 items, pass; 100 ampersands are
// refused.
constexpr std::size_t kMaxQueryItems = 100;
// A deferred deep-link answer is a handful of short fields.
constexpr std::size_t kMaxDeepLinkAnswerBytes = 64 * 1024;

// One row maps a query key of the link to the name the campaign parameter is recorded under.
struct CampaignKey {
  const char* urlKey;
  const char* parameter;
};
// Only keys in this table reach the campaign parameters; any other query item is dropped, and so
// is one whose value is empty or not a string.
constexpr std::array<CampaignKey, 18> kCampaignTable{{
    {"aclid", "aclid"},
    {"anid", "anid"},
    {"utm_campaign", "campaign"},
    {"cis", "_cis"},
    {"utm_content", "content"},
    {"cp1", "cp1"},
    {"dclid", "dclid"},
    {"gclid", "gclid"},
    {"gbraid", "gbraid"},
    {"utm_medium", "medium"},
    {"utm_source", "source"},
    {"srsltid", "srsltid"},
    {"utm_term", "term"},
    {"utm_id", "campaign_id"},
    {"utm_creative_format", "creative_format"},
    {"utm_marketing_tactic", "marketing_tactic"},
    {"utm_source_platform", "source_platform"},
    {"sfmc_id", "sfmc_id"},
}};
// A link counts as a campaign only when at least one of these keys has a non-empty string value;
// other table keys alone, such as utm_content, are not enough.
constexpr std::array<const char*, 9> kRequiredKeys{"utm_campaign", "gclid",   "utm_medium",
                                                   "utm_source",   "gbraid",  "utm_id",
                                                   "dclid",        "srsltid", "sfmc_id"};
// Parameter names, not query keys, removed from the campaign when click identifiers are not
// allowed; gbraid is not among them.
constexpr std::array<const char*, 3> kClickIDParameters{"gclid", "dclid", "srsltid"};

// False for a missing value, a value that is not a string, and an empty string.
bool isNonEmptyString(const platform::Value* value) {
  const std::string* text = value != nullptr ? value->asString() : nullptr;
  return text != nullptr && !text->empty();
}

// A number handed in plainly or as an analytics value; none for anything else.
std::optional<double> numberOf(const platform::Value& value) {
  // Plain numbers are taken first; an analytics value counts only when it holds an int64 or a
  // double, so an analytics string holding digits gives none.
  if (value.isNumber()) return value.doubleValue();
  if (const auto typed = APMValueOf(value)) {
    if (typed->isInt64()) return static_cast<double>(typed->int64Value());
    if (typed->isDouble()) return typed->doubleValue();
  }
  return std::nullopt;
}

// What the platform would take as a URL: a scheme, then printable ASCII only (anything else
// arrives percent-encoded), within the length bound.
bool isValidURL(std::string_view url) {
  if (url.empty() || url.size() > kMaxURLLength) return false;
  const std::size_t colon = url.find(':');
  // A colon at index 0 would leave an empty scheme.
  if (colon == 0 || colon == std::string_view::npos) return false;
  const auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!isAlpha(url[0])) return false;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = url[i];
    if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  // Every byte of the whole link is checked, scheme included: space, control bytes, DEL and bytes
  // from 0x80 up fail, while '%' and '#' pass.
  return std::all_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte > 0x20 && byte < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' &&
           c != '^' && c != '`' && c != '{' && c != '|' && c != '}';
  });
}

// The query of a link: after the first "?" and before the fragment.
std::string_view queryOf(std::string_view url) {
  const std::size_t fragment = url.find('#');
  const std::string_view beforeFragment = url.substr(0, fragment);
  const std::size_t question = beforeFragment.find('?');
  if (question == std::string_view::npos) return {};
  return beforeFragment.substr(question + 1);
}

std::string encoded(std::string_view value) {
  return platform::text::percentEncodedForURLQueryValue(value);
}

}  // namespace apm_deep_links

using namespace apm_deep_links;

// ---- Attribution cache ------------------------------------------------------------------

void APMStoreDeepLink(APMConfigStore& defaults, const std::string& url) {
  // The link and its time are written as two keys; APMClearDeepLink removes both.
  defaults.setObject(platform::Value(url), kAPMDeepLinkKey);
  defaults.setObject(platform::Value(APMClockSeconds()), kAPMDeepLinkTimestampKey);
}

void APMClearDeepLink(APMConfigStore& defaults) {
  defaults.removeObjectForKey(kAPMDeepLinkKey);
  defaults.removeObjectForKey(kAPMDeepLinkTimestampKey);
}

bool APMIsDeepLinkExpired(APMConfigStore& defaults, double timeToLive) {
  const auto stored = defaults.numberForKey(kAPMDeepLinkTimestampKey);
  return stored && std::fabs(APMClockSeconds() - stored->doubleValue()) > timeToLive;
}

bool APMClearExpiredDeepLink(const std::shared_ptr<APMRemoteConfig>& remoteConfig) {
  // Returns false without touching anything when there are no shared defaults or no configuration.
  const auto defaults = APMUserDefaults::sharedUserDefaults();
  if (!defaults || !remoteConfig ||
      !APMIsDeepLinkExpired(*defaults, remoteConfig->attributionCacheTTLInterval())) {
    return false;
  }
  APMClearDeepLink(*defaults);
  return true;
}

std::int64_t APMPreviousHourMillis(std::int64_t milliseconds) {
  // Integer division drops the part of the hour already passed before one hour is taken off.
  // Example with an hour of H ms: 2.5H becomes 2H, then H.
  return milliseconds / kAPMHourMillis * kAPMHourMillis - kAPMHourMillis;
}

// ---- Opened links -----------------------------------------------------------------------

std::optional<std::string>
APMMeasurement::deepLinkFromUserActivity(const std::optional<platform::UserActivity>& activity) {
  // An empty activity is logged at a lower level than an activity without a link.
  if (!activity) {
    APMMeasurement::log(7, 23003, "User Activity is empty. User Activity", {platform::Value()});
    return std::nullopt;
  }
  // Only a browsing-web activity with a non-empty webpage URL gives a link; its validity is
  // checked by callers such as launchActivityLink.
  if (activity->activityType == kBrowsingWebActivityType && activity->webpageURL &&
      !activity->webpageURL->empty()) {
    return activity->webpageURL;
  }
  // The logged description holds the type, and the webpage URL only when there is one.
  platform::Dictionary described{{"activityType", activity->activityType}};
  if (activity->webpageURL) described.set("webpageURL", *activity->webpageURL);
  APMMeasurement::log(3, 23006, "User Activity does not have Deep Link. User Activity",
                      {described});
  return std::nullopt;
}

void APMMeasurement::handleNonFirstOpenEventURL(const std::string& url,
                                                double eventTimestampInSeconds) {
  // Called on the worker queue, it returns after the log without handling the link; from any other
  // queue it goes on with no click time.
  if (platform::Queue::currentLabel() == workerQueue()->label()) {
    APMMeasurement::log(2, 23163,
                        "Do not call handleNonFirstOpenOpenURL on the measurement worker queue");
    return;
  }
  handleOpenURL(url, std::nullopt, eventTimestampInSeconds);
}

void APMMeasurement::handleOpenURL(const std::string& url,
                                   std::optional<std::int64_t> clickTimestampInMs,
                                   double eventTimestampInSeconds) {
  // An empty link skips both the debug-mode check and the campaign handling.
  if (url.empty()) return;
  // The debug-mode check runs on the calling thread before the campaign work is queued.
  handleDebugModeWithURL(url);
  handleDeepLink(url, clickTimestampInMs, eventTimestampInSeconds);
}

void APMMeasurement::handleDeepLink(const std::string& url,
                                    std::optional<std::int64_t> clickTimestampInMs,
                                    double eventTimestampInSeconds) {
  // The block holds only a weak reference, so a measurement destroyed before the block runs drops
  // the link instead of being kept alive.
  scheduleOnWorkerQueueBlockID("APMMeasurement:446", [weak = weak_from_this(), url,
                                                      clickTimestampInMs, eventTimestampInSeconds] {
    if (const auto self = weak.lock()) {
      // Links opened this way carry no extra parameters; only callers of
      // handleOpenURLOnWorkerQueue supply them.
      self->handleOpenURLOnWorkerQueue(url, clickTimestampInMs, eventTimestampInSeconds,
                                       std::nullopt);
    }
  });
}

bool APMMeasurement::isValidCampaignURLParamDictionary(const platform::Dictionary& parameters) {
  return std::any_of(kRequiredKeys.begin(), kRequiredKeys.end(),
                     [&](const char* key) { return isNonEmptyString(parameters.find(key)); });
}

bool APMMeasurement::shouldAllowClickID() {
  const auto identity = this->identity();
  // Without an identity, click identifiers are never allowed.
  if (!identity) return false;
  // Below iOS 14 they are always allowed; from 14 on, a non-empty resettable device ID or a
  // consent status equal to 3 is needed.
  if (!identity->iOS14OrAbove()) return true;
  const auto resettable = identity->resettableDeviceID();
  if (resettable && !resettable->empty()) return true;
  return identity->appleConsentStatus() == 3;
}

std::optional<platform::Dictionary> APMMeasurement::campaignParametersFromURL(
    const std::string& url, std::optional<std::int64_t> clickTimestampInMs,
    const std::optional<platform::Dictionary>& extraParameters, bool allowClickID) {
  const std::string_view query = queryOf(url);
  // The query is only counted here, not split, so an oversized link costs one scan. The log
  // reports just the length, not the link.
  if (url.size() > kMaxURLLength ||
      static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) >= kMaxQueryItems) {
    APMMeasurement::log(3, 23001, "Deep Link does not contain valid required params. URL params",
                        {platform::Value(platform::Dictionary{
                            {"length", platform::Value(static_cast<std::int64_t>(url.size()))}})});
    return std::nullopt;
  }

  platform::Dictionary strings;
  platform::Dictionary numbers;
  // Extra parameters are sorted by kind: strings can be overwritten by the query below, numbers
  // are kept apart and added after the table filter.
  if (extraParameters) {
    for (const auto& [key, value] : *extraParameters) {
      if (const auto text = APMStringOf(value)) {
        strings.set(key, *text);
      } else if (numberOf(value)) {
        numbers.set(key, value);
      }
    }
  }
  // Query items are set after the extra strings, so for a shared key the link's value wins.
  platform::Dictionary parameters = std::move(strings);
  for (const auto& [key, value] : apm_dictionaryWithHttpArgumentsString(query)) {
    parameters.set(key, value);
  }
  // Reached when the link has no query and no extra string was given; extra numbers alone do not
  // count.
  if (parameters.empty()) {
    APMMeasurement::log(7, 23000, "Deep Link Web URL query is empty");
    return std::nullopt;
  }
  if (!isValidCampaignURLParamDictionary(parameters)) {
    APMMeasurement::log(3, 23001, "Deep Link does not contain valid required params. URL params",
                        {parameters});
    return std::nullopt;
  }

  platform::Dictionary campaign;
  // Values are copied only when they are non-empty strings, and under the table's parameter name,
  // e.g. utm_source becomes source.
  for (const CampaignKey& row : kCampaignTable) {
    const platform::Value* value = parameters.find(row.urlKey);
    if (isNonEmptyString(value)) campaign.set(row.parameter, *value);
  }
  // Removal happens after the copy, so a disallowed gclid, dclid or srsltid never reaches the
  // event even when it was the only campaign key.
  if (!allowClickID) {
    for (const char* parameter : kClickIDParameters) campaign.erase(parameter);
  }
  // Numeric extras go in last under their own names and replace any string already set under the
  // same name.
  for (const auto& [key, value] : numbers) campaign.set(key, value);
  if (clickTimestampInMs) {
    // The click time is stored as an int64 analytics value, not a plain number.
    campaign.set("click_timestamp", platform::Value(APMValue::initWithInt64(*clickTimestampInMs)));
  }
  return campaign;
}

void APMMeasurement::handleOpenURLOnWorkerQueue(
    const std::string& url, std::optional<std::int64_t> clickTimestampInMs,
    double eventTimestampInSeconds, const std::optional<platform::Dictionary>& extraParameters) {
  // Checks that the method runs on the background worker, as its name requires.
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "handleOpenURLOnWorkerQueue:clickTimestampInMs:eventTimestampInSeconds:extraParameters:");
  auto parameters =
      campaignParametersFromURL(url, clickTimestampInMs, extraParameters, shouldAllowClickID());
  if (!parameters) return;
  platform::Dictionary& campaign = *parameters;

  // The first open is persisted in milliseconds; dividing by 1000 matches the event time in
  // seconds.
  const double firstOpen =
      static_cast<double>(persistedConfig_->firstOpenTimestampMilliseconds()) / 1000;
  // An event is never dated before the first open. Example: first open 1,000,000 ms gives 1000 s,
  // and an event time of 900 s becomes 1000 s.
  const double eventTime = std::max(firstOpen, eventTimestampInSeconds);

  // gbraid also becomes the _gbraid user property, stamped with the same time as the event.
  if (const platform::Value* gbraid = campaign.find("gbraid"); isNonEmptyString(gbraid)) {
    if (const auto attribute = APMUserAttribute::initWithOrigin(
            kAutoOrigin, "_gbraid", platform::Value(APMValue::initWithString(*gbraid)), eventTime)) {
      setUserPropertyInDatabaseOnWorkerQueue(attribute);
    }
  }

  const platform::Value* cc = campaign.find("_cc");
  // A missing _cc or one that is not a number leaves expired false; only a numeric value equal to
  // 1 chooses _cmpx.
  const bool expired = cc != nullptr && numberOf(*cc) == 1.0;
  const auto event =
      APMEvent::initWithOrigin(kAutoOrigin, false, expired ? "_cmpx" : "_cmp", eventTime, 0, campaign);
  if (!event) return;
  // Listeners are notified only after the event was handled internally, and not at all when the
  // event could not be built.
  handleInternalEventOnWorkerQueue(event);
  APMAnalytics::notifyEventListeners(event);
}

namespace apm_deep_links {

// The launch options' activity, when it carries a usable link (deepLinkFromUserActivity logs
// why not otherwise).
std::optional<std::string> launchActivityLink(const platform::Dictionary& userInfo) {
  // The launch options hold a dictionary of activity data, and the activity sits under its own key
  // inside it; a missing or empty dictionary means no link.
  const platform::Value* options = userInfo.find(kLaunchUserActivityDictionaryKey);
  const platform::Dictionary* activities = options != nullptr ? options->asDictionary() : nullptr;
  if (activities == nullptr || activities->empty()) return std::nullopt;
  const platform::Value* activity = activities->find(kLaunchUserActivityKey);
  if (activity == nullptr) return std::nullopt;
  const auto link =
      APMMeasurement::deepLinkFromUserActivity(platform::UserActivity::fromValue(*activity));
  // The link from the activity must also pass isValidURL before it is stored.
  if (!link || !isValidURL(*link)) return std::nullopt;
  return link;
}

}  // namespace apm_deep_links

void APMMeasurement::handleStoredURLAfterAppLaunchWithNotification(
    const platform::Notification& notification) {
  // The activity's link is preferred; the plain launch URL is used only when the activity gives
  // none.
  std::optional<std::string> link = launchActivityLink(notification.userInfo);
  if (!link) {
    const std::string* text = notification.userInfo.findString(kLaunchURLKey);
    // With neither a valid activity link nor a valid launch URL, nothing is stored and any earlier
    // stored link stays.
    if (text == nullptr || !isValidURL(*text)) return;
    link = *text;
  }
  // Without shared defaults the link is dropped silently.
  if (const auto defaults = APMUserDefaults::sharedUserDefaults()) {
    APMStoreDeepLink(*defaults, *link);
  }
}

// ---- Deferred deep link -----------------------------------------------------------------

bool APMMeasurement::shouldAllowRequestDeferredDeepLink() {
  // Checks run in order: remote switch, Info flag, already retrieved, retry limit, ad storage
  // consent, then ad tracking.
  const auto configuration = configurationOrDefault();
  if (!configuration->isDeferredDeepLinkEnabled()) {
    APMMeasurement::log(5, 23193, "Deferred Deep Link feature disabled");
    return false;
  }
  const platform::Value& plistFlag =
      platform::Bundle::main().objectForInfoDictionaryKey(kDeferredDeepLinkPlistKey);
  // The Info flag is not logged when off, unlike the other refusals.
  if (!plistFlag.isNumber() || !plistFlag.boolValue()) return false;
  if (persistedConfig_->deferredDeepLinkRetrievalComplete()) {
    APMMeasurement::log(7, 23194, "Already retrieved Deferred Deep Link. Skipping");
    return false;
  }
  // Each failed answer raises the retry count, so the request stops after the configured number of
  // failures. Example with a maximum of 3: failures at counts 0, 1 and 2 leave 3, and the next
  // check marks retrieval complete and refuses.
  if (persistedConfig_->deferredDeepLinkRetryCount() >=
      configuration->maxDeferredDeepLinkRetryCount()) {
    APMMeasurement::log(3, 23195, "Failed to retrieve Deferred Deep Link. Reached retry limit");
    // Marking it complete makes later launches stop at the earlier check without logging the retry
    // limit again.
    persistedConfig_->setDeferredDeepLinkRetrievalComplete(platform::Value(std::int64_t{1}));
    return false;
  }
  if (APMConsentSettingsUtil::isAdStorageDenied()) {
    APMMeasurement::log(
        3, 23252,
        "IDFA unavailable to retrieve Deferred Deep Link due to denied ad storage consent. "
        "Skipping");
    return false;
  }
  const auto identity = this->identity();
  // Both conditions must hold: the identity must know the limited-tracking state and it must be
  // off; a missing identity also refuses.
  if (identity && identity->hasLimitedAdTracking() && !identity->limitedAdTracking()) {
    APMMeasurement::log(7, 23197, "Deferred Deep Link feature enabled");
    return true;
  }
  APMMeasurement::log(3, 23196, "IDFA unavailable to retrieve Deferred Deep Link. Skipping");
  return false;
}

void APMMeasurement::requestDeferredDeepLink() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("requestDeferredDeepLink");
  const auto configuration = configurationOrDefault();
  const auto identity = this->identity();
  // A missing identity or device ID sends rdid and bundleid as empty values.
  const std::string resettable =
      identity ? identity->resettableDeviceID().value_or(std::string()) : std::string();
  const std::string bundleID = identity ? identity->appID() : std::string();

  // Every value is encoded on its own, so that what it holds cannot end it or add a field.
  std::string url =
      ZIRServiceHosts::analyticsServiceBaseURL(ZIRServiceHosts::adServicesHost()) +
      kDeferredDeepLinkPath +
      "?sdk_version=" + encoded(std::to_string(APMIdentity::dedArorarivuvaLibraryVersion())) +
      "&rdid=" + encoded(resettable) + "&id_type=idfa&bundleid=" + encoded(bundleID) +
      "&retry=" + encoded(std::to_string(persistedConfig_->deferredDeepLinkRetryCount()));
  // The test argument is ignored in FAS builds.
  if (!APMAEU::isFAS()) {
    const auto arguments = platform::ProcessInfo::processInfo().arguments();
    if (std::find(arguments.begin(), arguments.end(), kDebugDeferredDeepLinkArgument) !=
        arguments.end()) {
      url += "&ddl_test=1";
    }
  }
  // Consent fields are added only when the configuration enables them; gcs is left out when the
  // signals are empty.
  if (configuration->DMAConsentEnabled()) {
    if (const std::string signals = APMConsentSettingsUtil::consentSignals(); !signals.empty()) {
      url += "&gcs=" + encoded(signals);
    }
    const bool dmaRegion = configuration->isDMARegion();
    url += dmaRegion ? "&dma=1" : "&dma=0";
    // dma_cps is "-" whenever ad user data is denied, whatever the region; otherwise the services
    // are joined without separators and sent only inside the region.
    if (APMConsentSettingsUtil::isAdUserDataDenied()) {
      url += "&dma_cps=-";
    } else if (const auto services = configuration->corePlatformServices();
               dmaRegion && !services.empty()) {
      std::string joined;
      for (const auto& service : services) joined += service;
      url += "&dma_cps=" + encoded(joined);
    }
    const auto settings = APMConsentSettingsUtil::consentSettings();
    // npa is sent only when consent settings name ad personalization and its value is known: 1
    // gives npa=0, any other value npa=1.
    if (settings && settings->contains(kAPMConsentTypeAdPersonalization)) {
      if (const auto granted = APMConsentSettingsUtil::adPersonalization()) {
        url += *granted == 1 ? "&npa=0" : "&npa=1";
      }
    }
  }
  // The finished URL is checked as a whole, so an overlong result is refused here before any
  // request.
  if (!isValidURL(url)) {
    APMMeasurement::log(3, 23198, "URL to retrieve Deferred Deep Link is invalid");
    return;
  }
  // Without a network client (its creation failed and was logged) there is nobody to ask.
  if (!network_) return;

  // Set before the request and cleared in the completion handler, so
  // endBackgroundTaskWhenNoRequestIsPending sees the request as finished.
  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(configuration->networkTimeout());
  // The completion runs on the worker queue; a missing body is passed on as empty data.
  network_->getURL(
      url, {}, workerQueue(), shouldUseBackgroundSession(),
      [weak = weak_from_this()](std::optional<platform::HTTPURLResponse> response,
                                std::optional<platform::Data> data, platform::ErrorPtr error) {
        const auto self = weak.lock();
        if (!self) return;
        self->networkDeferredDeepLinkCompletionHandler(response, data.value_or(platform::Data()),
                                                       error);
        self->endBackgroundTaskWhenNoRequestIsPending();
      });
}

void APMMeasurement::networkDeferredDeepLinkCompletionHandler(
    const std::optional<platform::HTTPURLResponse>& response, const platform::Data& data,
    const platform::ErrorPtr& error) {
  // Cleared first, for failures and answers alike.
  isNetworkRequestPending_ = false;
  // No response reads as status 0, which falls on the failure branch.
  const long status = response ? response->statusCode : 0;
  // Any transport error, or a status other than 200, 204 or 304, counts as a failure to be retried
  // on a later launch.
  if (error || (status != 200 && status != 204 && status != 304)) {
    APMMeasurement::log(
        1, 23199, "Failed to retrieve Deferred Deep Link. Will retry on next launch. Code, error",
        {platform::Value(std::int64_t{status}), APMErrorDescriptionContext(error)});
    persistedConfig_->setDeferredDeepLinkRetryCount(persistedConfig_->deferredDeepLinkRetryCount() +
                                                    1);
    updateSchedule();
    return;
  }
  persistedConfig_->setDeferredDeepLinkRetrievalComplete(platform::Value(std::int64_t{0}));
  // A 204 or 304 with an empty body gives no info and only reschedules.
  const auto info = deepLinkInfoFromResponseData(data);
  if (info && !info->empty()) {
    APMMeasurement::log(7, 23200, "Successfully retrieved Deferred Deep Link");
    handleDeferredDeepLinkInfo(*info);
  } else {
    updateSchedule();
  }
}

std::optional<platform::Dictionary>
APMMeasurement::deepLinkInfoFromResponseData(const platform::Data& data) {
  // Empty data is logged at a lower level than a parse failure and is not reported as an error.
  if (data.length() == 0) {
    APMMeasurement::log(8, 23201, "Deferred Deep Link response is empty");
    return std::nullopt;
  }
  platform::ErrorPtr error;
  std::optional<platform::Value> parsed;
  // An oversized answer is not parsed; the made-up error sends it down the same log path as a
  // parse failure.
  if (data.length() > kMaxDeepLinkAnswerBytes) {
    error = platform::makeError("NSCocoaErrorDomain", platform::json::kJSONErrorCode,
                                {{"NSDebugDescription", "Answer larger than 65536 bytes."}});
  } else {
    parsed = platform::json::parse(data, {}, &error);
  }
  if (!parsed) {
    APMMeasurement::log(1, 23202, "Failed to parse Deferred Deep Link from JSON. Error",
                        {APMErrorDescriptionContext(error)});
    return std::nullopt;
  }
  // An answer that is valid JSON but not an object, or whose deeplink string is missing or
  // invalid, gives none without a log.
  const platform::Dictionary* answer = parsed->asDictionary();
  if (answer == nullptr) return std::nullopt;
  const std::string* text = answer->findString("deeplink");
  if (text == nullptr || !isValidURL(*text)) return std::nullopt;
  // The whole object is returned, so fields beyond deeplink, such as timestamp, reach
  // handleDeferredDeepLinkInfo.
  return *answer;
}

void APMMeasurement::handleDeferredDeepLinkInfo(const platform::Dictionary& info) {
  const std::string* url = info.findString("deeplink");
  // The link is checked again, so this method refuses invalid input even when called without
  // deepLinkInfoFromResponseData.
  if (url == nullptr || !isValidURL(*url)) return;
  // The click identifiers would go with the link to a delegate that took it; none does here,
  // so only the time travels with the link.
  platform::Dictionary timestamp;
  // The timestamp is passed on as it came, of any type; when absent the dictionary stays empty.
  if (const platform::Value* value = info.find("timestamp")) timestamp.set("timestamp", *value);
  APMMeasurement::log(8, 23203, "Sending Deferred Deep Link to app delegate");
  // The delegate is called on the main queue; a false return only logs the link.
  platform::Queue::main()->async([link = *url, timestamp] {
    if (!sendDeepLinkURLToAppDelegateOnMainThread(link, timestamp)) {
      APMMeasurement::log(3, 23204, "App delegate not configured to handle Deferred Deep Link",
                          {platform::Value(link)});
    }
  });
}
