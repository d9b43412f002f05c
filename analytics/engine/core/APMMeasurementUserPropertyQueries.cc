// The measurement core's read side of user properties: the queries the internal API forwards,
// the session identifier, and the decisions about ad personalization.
#include <cctype>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMEngineNames.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMScheduler.h"
#include "analytics/engine/reporters/APMSessionReporter.h"
#include "analytics/messages/APMServices.h"
#include "platform/bundle.h"
#include "platform/clock.h"

namespace {

// The user property that holds the current session ID as an int64.
constexpr const char* kSessionIDProperty = "_sid";
// Keys read from the main bundle's info dictionary. Only number values are acted on.
constexpr const char* kDefaultAllowAdPersonalizationKey =
    "RERORA_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS";
constexpr const char* kAdNetworkRegistrationKey =
    "RERORA_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED";

using AttributeList = std::vector<std::shared_ptr<const APMUserAttribute>>;

// Every origin may hold this many properties.
constexpr std::int32_t kMaxUserPropertiesPerOrigin = 25;
// The one error code used for every session ID failure.
constexpr std::int64_t kSessionIDErrorCode = 13;

// Answers leave the worker queue so that a slow caller never holds the core up.
void answerInBackground(platform::Task task) {
  platform::Queue::global(platform::Queue::QoS::Background)->async(std::move(task));
}

// Each byte goes through unsigned char because std::tolower is undefined for negative values other
// than EOF.
std::string lowercased(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The query answer's form of a stored value: none for a kind the answer does not carry.
std::optional<platform::Value> answerValue(const APMValue& value) {
  // An unreadable string, or any kind other than string, double or int64, gives nullopt, and the
  // caller leaves that property out of the answer.
  if (value.isString()) {
    if (auto text = value.stringValue()) return platform::Value(std::move(*text));
    return std::nullopt;
  }
  if (value.isDouble()) return platform::Value(value.doubleValue());
  if (value.isInt64()) return platform::Value(value.int64Value());
  return std::nullopt;
}

}  // namespace

// If the core is alive, the callback is answered off the worker queue with the attribute. It gets
// null for a missing property, no database, or a failed query, and only the failed query is
// logged.
void APMMeasurement::userAttributeWithName(const std::string& name,
                                           UserAttributeCallback callback) {
  if (!callback) {
    log(0, 23088, "userAttributeWithName callback is nil");
    return;
  }
  scheduleOnWorkerQueueBlockID(
      "APMMeasurement:2887", [weak = weak_from_this(), name, callback = std::move(callback)] {
        const auto self = weak.lock();
        if (!self) return;
        const auto database = self->database();
        platform::ErrorPtr error;
        auto attribute = database ? database->userAttributeWithName(name, &error) : nullptr;
        if (!attribute && error) {
          log(1, 23089, "Unable to get user attribute by name. Name", {name});
        }
        answerInBackground([callback, attribute = std::move(attribute)] { callback(attribute); });
      });
}

// Rows with no name or no value, or of a kind answerValue does not carry, are skipped. A failed
// query still answers, with an empty dictionary.
void APMMeasurement::userPropertiesIncludingInternal(bool includeInternal,
                                                     UserPropertiesCallback callback) {
  if (!callback) {
    log(0, 23090, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  scheduleOnWorkerQueueBlockID("APMMeasurement:2942", [weak = weak_from_this(), includeInternal,
                                                       callback = std::move(callback)] {
    const auto self = weak.lock();
    if (!self) return;
    platform::Dictionary properties;
    const auto database = self->database();
    platform::ErrorPtr error;
    // The store hands back at most its table limit of rows, each checked as it is rebuilt;
    // a row that does not rebuild is left out and the others are still answered.
    const auto attributes = database
                                ? database->userAttributesIncludingInternal(includeInternal, &error)
                                : std::nullopt;
    if (!attributes && error) {
      log(1, 23091, "Unable to retrieve user properties. Error", {APMErrorContext::value(error)});
    }
    for (const auto& attribute : attributes ? *attributes : AttributeList{}) {
      if (!attribute || attribute->name().empty() || !attribute->value()) {
        log(3, 23092, "Cannot add invalid public user property name or value.");
        continue;
      }
      if (auto value = answerValue(*attribute->value())) {
        properties.set(attribute->name(), std::move(*value));
      }
    }
    answerInBackground([callback, properties = std::move(properties)] { callback(properties); });
  });
}

// The answer is the same constant for every origin. An empty origin or a null callback gets no
// answer at all.
void APMMeasurement::maxUserPropertiesForOrigin(const std::string& origin,
                                                std::function<void(std::int32_t)> callback) {
  if (origin.empty()) {
    log(0, 23093, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    log(0, 23094, "MaxUserProperties callback cannot be nil. Origin", {origin});
    return;
  }
  answerInBackground([callback = std::move(callback)] { callback(kMaxUserPropertiesPerOrigin); });
}

// Unlike the other queries, a core that is gone still answers, with an error. Failures are checked
// in order: deallocated, disabled, session expired, ID not found. Each one gives 0 with error code
// 13, and success gives the stored int64 with no error.
void APMMeasurement::sessionIDWithCompletion(SessionIDCompletion completion) {
  if (!completion) return;
  scheduleOnWorkerQueueBlockID("APMMeasurement:3098", [weak = weak_from_this(),
                                                       completion = std::move(completion)] {
    const auto fail = [&completion](const char* description) {
      completion(0, apm_errorWithCode(kSessionIDErrorCode, description));
    };
    const auto self = weak.lock();
    if (!self) return fail("Analytics deallocated");
    if (!self->isEnabled()) return fail("Analytics disabled");
    // With no session reporter, expiry is not checked.
    if (const auto reporter = self->sessionReporter(); reporter && reporter->isSessionExpired()) {
      return fail("Session expired");
    }
    const auto database = self->database();
    const auto stored =
        database ? database->userAttributeWithName(kSessionIDProperty, nullptr) : nullptr;
    if (!stored || !stored->value()) return fail("Session ID not found");
    completion(stored->value()->int64Value(), nullptr);
  });
}

// The sources are checked in order: the persisted allowPersonalizedAds value, the explicit
// ad-personalization consent (when DMA consent is enabled), the info-dictionary flag, then the
// default consent settings (again only with DMA). The first source present decides. For example, a
// persisted false returns true, meaning personalization is disabled. With no source, the answer is
// nullopt.
std::optional<bool> APMMeasurement::shouldDisableAdPersonalization() const {
  const auto persisted = persistedConfigOrShared();
  if (const auto allowed = persisted ? persisted->allowPersonalizedAds() : std::nullopt) {
    return !allowed->boolValue();
  }
  const bool dmaConsentEnabled = configurationOrDefault()->DMAConsentEnabled();
  if (dmaConsentEnabled) {
    const auto settings = APMConsentSettingsUtil::consentSettings();
    if (settings && settings->contains(kAPMConsentTypeAdPersonalization)) {
      const auto granted = APMConsentSettingsUtil::adPersonalization();
      // A missing consent value, or one equal to 0, both count as denied.
      return !granted || *granted == 0;
    }
  }
  const platform::Value& plistFlag =
      platform::Bundle::main().objectForInfoDictionaryKey(kDefaultAllowAdPersonalizationKey);
  if (!plistFlag.isNull()) {
    // A flag that is present but not a number returns false and does not set
    // foundAdPersonalizationPlistFlag_.
    if (!plistFlag.isNumber()) return false;
    foundAdPersonalizationPlistFlag_ = true;
    return !plistFlag.boolValue();
  }
  if (dmaConsentEnabled) {
    const auto defaults = APMConsentSettingsUtil::defaultSettings();
    const std::string* status =
        defaults ? defaults->findString(kAPMConsentTypeAdPersonalization) : nullptr;
    if (status != nullptr) {
      // The comparison ignores case, so "DENIED" disables personalization. Any other string falls
      // through to nullopt.
      const std::string lowered = lowercased(*status);
      if (lowered == "denied") return true;
      if (lowered == "granted") return false;
    }
  }
  return std::nullopt;
}

bool APMMeasurement::shouldAllowAdNetworkRegistration() const {
  const platform::Value& enabled =
      platform::Bundle::main().objectForInfoDictionaryKey(kAdNetworkRegistrationKey);
  // Registration is allowed unless the key holds a number that reads as false.
  return enabled.isNumber() ? enabled.boolValue() : true;
}

// The marker is written only when the user ID exists and the marker does not, with both queries
// succeeding. It holds 1 under the auto origin with the current time. The identity flag is cleared
// right after the call, even though the write itself may run later.
void APMMeasurement::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "setLastAdvertisingIDResetUserPropertyOnWorkerQueue");
  const auto database = this->database();
  if (!database) return;
  platform::ErrorPtr error;
  const auto hasUserID = database->containsUserAttributeWithName(kUserIDProperty, &error);
  if (!hasUserID || !*hasUserID || error) return;
  const auto hasMarker =
      database->containsUserAttributeWithName(kLastAdvertisingIDResetProperty, &error);
  if (!hasMarker || *hasMarker || error) return;
  const double now = platform::Clock::current().now().timeIntervalSince1970();
  setUserAttributeOnWorkerQueue(
      APMUserAttribute::initWithOrigin(kAutoOrigin, kLastAdvertisingIDResetProperty,
                                       platform::Value(APMValue::initWithInt64(1)), now));
  if (const auto identity = this->identity()) {
    identity->setShouldSetLastAdvertisingIDResetUserProperty(false);
  }
}

bool APMMeasurement::hasUserPropertyUserIDOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("hasUserPropertyUserIDOnWorkerQueue");
  const auto database = this->database();
  if (!database) return false;
  // A failed query or a missing database both count as no user ID.
  return database->containsUserAttributeWithName(kUserIDProperty, nullptr).value_or(false);
}
