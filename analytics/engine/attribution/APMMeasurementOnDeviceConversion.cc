// On-device conversion: the core decides whether a request to the outside matching client may
// start, sends it with its own counters, retries with back-off and records a match. The
// matching itself belongs to the outside client, which this program never ships.
#include <algorithm>
#include <cmath>
#include <limits>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMAEU.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/attribution/APMPrivateSetMembershipClient.h"
#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMEngineNames.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMServices.h"
#include "foundation/ZULNetwork.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/process_info.h"

namespace {

using platform::Value;

// Holds a found match; while present, shouldRetrievePSMResponse refuses to start again.
constexpr const char* kValueProperty = "_psmvalue";
// Each input type has its own count property, so email and hashed email are counted apart though
// both send psm_count.
constexpr const char* kEmailCountProperty = "_psmcount";
constexpr const char* kPhoneCountProperty = "_psmcountph";
constexpr const char* kHashedEmailCountProperty = "_psmcounth";
constexpr const char* kHashedPhoneCountProperty = "_psmcounthph";
constexpr const char* kRetryAlarmName = "On-device conversion measurement timer";
constexpr const char* kDebugArgument = "-DebugOnDeviceConversionMeasurement";
// Seconds after the value's last set time at which maybeDeleteExpiredPSMValueOnWorkerQueue deletes
// it with all counts.
constexpr double kValueLifetime = 7776000;
constexpr const char* kRefusal = "Failed to initiate on-device conversion measurement. ";

// Every refusal is logged with the shared prefix and its own code.
void refuse(std::int64_t code, const std::string& reason) {
  APMMeasurement::log(1, code, kRefusal + reason);
}

struct Counter {
  const char* urlKey;
  const char* property;
};

// Plain and hashed inputs of one kind send the same URL key but read and raise different stored
// counts.
Counter counterForInputType(std::int64_t inputType) {
  switch (inputType) {
  case APMPrivateSetMembershipClient::kInputTypePhoneNumber:
    return {"psm_phone_count", kPhoneCountProperty};
  case APMPrivateSetMembershipClient::kInputTypeHashedEmailAddress:
    return {"psm_count", kHashedEmailCountProperty};
  case APMPrivateSetMembershipClient::kInputTypeHashedPhoneNumber:
    return {"psm_phone_count", kHashedPhoneCountProperty};
  // Any input type not listed, including plain email, is counted as email.
  default:
    return {"psm_count", kEmailCountProperty};
  }
}

// A URL handed to the network as it stands: curl would read a space or a control byte as
// the end of the URL or refuse it, and a caller could not tell which part was sent.
bool isSendableURL(const platform::URL& url) {
  // The length limit is tested first, so an oversized URL is refused before its bytes are scanned.
  if (url.size() > APMMeasurement::kMaxPSMURLLength) return false;
  if (!platform::urlOrigin(url)) return false;
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7f;
  });
}

std::shared_ptr<APMPrivateSetMembershipClient>
clientFromObject(const std::shared_ptr<platform::Object>& object) {
  // Empty when the object is null or of another type, so makeClient returns null for a class
  // method that builds something else.
  return std::dynamic_pointer_cast<APMPrivateSetMembershipClient>(object);
}

}  // namespace

void APMMeasurement::setUserData(const platform::Dictionary& userData) {
  // The recorder is told about the data even when the measurement is gone by the time the block
  // runs.
  scheduleOnWorkerQueueBlockID("APMMeasurement:3105", [weak = weak_from_this(), userData] {
    if (auto recorder = APMMeasurement::recorder()) recorder->didSetUserData(userData);
    if (auto self = weak.lock()) self->setUserDataOnWorkerQueue(userData);
  });
}

void APMMeasurement::setUserDataOnWorkerQueue(const platform::Dictionary& userData) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setUserDataOnWorkerQueue");
  // Identifiers are tried in a fixed order: email, phone, hashed email, hashed phone. The first
  // that passes its checks and yields a client wins; if one passes but no client can be made, the
  // next is tried.
  std::shared_ptr<APMPrivateSetMembershipClient> client;
  if (const std::string* email = userData.findString("email_address");
      email && shouldRetrievePSMResponseWithEmailAddress(*email)) {
    client = PSMClientWithEmailAddress(*email);
  }
  if (!client) {
    if (const std::string* phone = userData.findString("phone_number");
        phone && shouldRetrievePSMResponseWithPhoneNumber(*phone)) {
      client = PSMClientWithPhoneNumber(*phone);
    }
  }
  if (!client) {
    if (const std::string* hashed = userData.findString("hashed_email_address");
        hashed && shouldRetrievePSMResponseWithHashedIdentifier(*hashed)) {
      client = PSMClientWithHashedEmailAddress(*hashed);
    }
  }
  if (!client) {
    if (const std::string* hashed = userData.findString("hashed_phone_number");
        hashed && shouldRetrievePSMResponseWithHashedIdentifier(*hashed)) {
      client = PSMClientWithHashedPhoneNumber(*hashed);
    }
  }
  // No usable identifier leaves the current client and counts unchanged.
  if (!client) return;
  privateSetMembershipClient_ = std::move(client);
  // New user data starts a fresh retry series for the new client.
  PSMRetryCount_ = 0;
  // The start count stops at the int32 maximum instead of wrapping.
  if (PSMStartCount_ < std::numeric_limits<std::int32_t>::max()) ++PSMStartCount_;
  retrievePSMResponse();
  log(7, 23225, "Initiated on-device conversion measurement");
}

void APMMeasurement::checkPSMDependencyOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("checkPSMDependencyOnWorkerQueue");
  // A linked client class is always reported as ready; without it the warning appears only when a
  // stored count shows an earlier request was made.
  if (PSMClientClass()) {
    log(7, 23253,
        "ReroraDedArorarivuvaOnDeviceConversion dependency is linked. On-device conversion "
        "measurement is ready to initiate.");
    return;
  }
  const auto database = this->database();
  if (!database) return;
  if (database->containsUserAttributeWithName(kEmailCountProperty, nullptr).value_or(false) ||
      database->containsUserAttributeWithName(kPhoneCountProperty, nullptr).value_or(false)) {
    log(4, 23254,
        "ReroraDedArorarivuvaOnDeviceConversion dependency is not currently linked. On-device "
        "conversion measurement will fail to initiate.");
  }
}

void APMMeasurement::maybeDeleteExpiredPSMValueOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("maybeDeleteExpiredPSMValueOnWorkerQueue");
  const auto database = this->database();
  if (!database) return;
  const auto stored = database->userAttributeWithName(kValueProperty, nullptr);
  // Example: set at time T, the value stays until the clock reaches T plus the lifetime, and then
  // goes with all four counts.
  if (!stored || APMClockSeconds() - stored->lastSetTimestamp() < kValueLifetime) return;
  database->deleteUserAttributeWithName(kValueProperty, nullptr);
  // Each count is deleted only when it exists, so missing ones are skipped.
  for (const char* name : {kEmailCountProperty, kPhoneCountProperty, kHashedEmailCountProperty,
                           kHashedPhoneCountProperty}) {
    if (database->containsUserAttributeWithName(name, nullptr).value_or(false)) {
      database->deleteUserAttributeWithName(name, nullptr);
    }
  }
}

void APMMeasurement::handlePSMValueOnWorkerQueue(const std::string& value) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handlePSMValueOnWorkerQueue");
  if (value.empty()) return;
  const double time = APMClockSeconds();
  // The match is stored as a string user property and the event is written with the same time.
  writeAttribute(APMUserAttribute::initWithOrigin(
      kAutoOrigin, kValueProperty, Value(APMValue::initWithString(Value(value))), time));
  platform::Dictionary parameters;
  parameters.set("_fxs", "psm");
  // The event is marked realtime before it is written.
  if (auto event = APMEvent::initWithOrigin(kAutoOrigin, false, "_fx", time, 0, parameters)) {
    event->setRealtime(true);
    writeEventOnWorkerQueue(event);
  }
}

void APMMeasurement::incrementPSMCountOnWorkerQueueWithName(const std::string& name) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("incrementPSMCountOnWorkerQueueWithName");
  const auto database = this->database();
  if (!database) return;
  // A missing count, or one not stored as int64, starts from 0, so the first answer writes 1.
  std::int64_t count = 0;
  const auto stored = database->userAttributeWithName(name, nullptr);
  if (stored && stored->value() && stored->value()->isInt64())
    count = stored->value()->int64Value();
  // A damaged stored count must not wrap into a negative one.
  if (count < std::numeric_limits<std::int64_t>::max()) ++count;
  writeAttribute(APMUserAttribute::initWithOrigin(
      kAutoOrigin, name, Value(APMValue::initWithInt64(count)), APMClockSeconds()));
}

std::optional<platform::URL>
APMMeasurement::PSMRequestURL(const std::optional<platform::URL>& clientURL,
                              const std::string& countKey, std::int64_t count,
                              double firstOpenSeconds, const std::optional<std::string>& debugKey) {
  // Checked before anything is appended, so an oversized URL is never copied again.
  if (!clientURL || !isSendableURL(*clientURL)) return std::nullopt;
  // The count is the one stored before this request; handlePSMResponse raises it once the answer
  // arrives.
  platform::URL url = *clientURL + platform::format("&%@=%lld", {countKey, count});
  // A first open time of zero or less adds no timestamp field.
  if (firstOpenSeconds * 1000 > 0) {
    // Sent as the start of the minute after the first open, so it never names an earlier time.
    const double minute = std::floor(firstOpenSeconds / 60) * 60 + 60;
    url += platform::format("&timestamp_first_open=%0.f", {minute});
  }
  // The debug key is added only when retrievePSMResponse found the launch argument.
  if (debugKey) url += platform::format("&%@=%@", {std::string("debug_psm_key"), *debugKey});
  // Checked again because the appended fields can push the URL over the length limit.
  if (!isSendableURL(url)) return std::nullopt;
  return url;
}

APMMeasurement::PSMAnswer APMMeasurement::readPSMAnswer(long status,
                                                        const platform::ErrorPtr& error,
                                                        const std::optional<platform::Data>& body,
                                                        APMPrivateSetMembershipClient& client) {
  PSMAnswer answer;
  // Transport errors and any status other than 200, 204 or 304 fail without the body being read.
  if (error || (status != 200 && status != 204 && status != 304)) {
    answer.failed = true;
    answer.error = error;
    return answer;
  }
  // The client parses whatever it is given: an answer far beyond any data-set reply is
  // refused before it gets there.
  if (body && body->size() > kMaxPSMResponseLength) {
    answer.failed = true;
    answer.error =
        platform::makeError(platform::kURLErrorDomain, platform::URLErrorDataLengthExceedsMaximum);
    return answer;
  }
  // A missing body is parsed as empty data; an empty parsed value means no match to the caller.
  answer.value = client.parsedPSMValueFromResponse(body.value_or(platform::Data()));
  return answer;
}

void APMMeasurement::retrievePSMResponse() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("retrievePSMResponse");
  // A copy is taken so the client stays alive for this request even if the member changes.
  const auto client = privateSetMembershipClient_;
  if (!client) return;
  // The counter follows the client's input type, so the count sent and the one later raised belong
  // to the same kind of identifier.
  const Counter counter = counterForInputType(client->inputType());
  std::int64_t count = 0;
  if (const auto database = this->database()) {
    const auto stored = database->userAttributeWithName(counter.property, nullptr);
    if (stored && stored->value() && stored->value()->isInt64()) {
      count = stored->value()->int64Value();
    }
  }
  std::optional<std::string> debugKey;
  // The debug key needs a non-FAS build, debug or verbose logging, and the launch argument, all
  // three.
  if (!APMAEU::isFAS() && (APMServicesMonitor()->isDebugModeEnabled() ||
                           APMMeasurement::monitor()->isVerboseLoggingEnabled())) {
    const auto arguments = platform::ProcessInfo::processInfo().arguments();
    if (std::find(arguments.begin(), arguments.end(), kDebugArgument) != arguments.end()) {
      debugKey = client->debugKey();
    }
  }
  const auto url = PSMRequestURL(client->PSMRequestURLWithRetryCount(PSMRetryCount_),
                                 counter.urlKey, count, PSMFirstOpenTime(), debugKey);
  // An invalid URL returns with the in-progress flag untouched and no retry scheduled.
  if (!url) {
    log(1, 23227, "URL to query data set for on-device conversion measurement is invalid");
    return;
  }
  // When another network operation is pending, only the postponed flag is set; the request is not
  // retried from here.
  if (!isNetworkReadyForRequest()) {
    log(7, 23232,
        "Network operation is pending. Request to query data set for on-device conversion "
        "measurement postponed.");
    isPSMRequestPostponed_ = true;
    return;
  }
  // Without a network client (its creation failed and was logged) there is nobody to ask.
  if (!network_) return;
  // A pending retry is cancelled so that it does not send a second request alongside this one.
  if (PSMRetryAlarm_) PSMRetryAlarm_->cancel();
  isPSMRequestInProgress_ = true;
  isNetworkRequestPending_ = true;
  network_->setTimeoutInterval(configurationOrDefault()->networkTimeout());
  network_->getURL(*url, {}, workerQueue(), shouldUseBackgroundSession(),
                   [weak = weak_from_this(), counterName = std::string(counter.property)](
                       std::optional<platform::HTTPURLResponse> response,
                       std::optional<platform::Data> data, platform::ErrorPtr error) {
                     if (auto self = weak.lock()) {
                       self->handlePSMResponse(response, data, error, counterName);
                       self->endBackgroundTaskWhenNoRequestIsPending();
                     }
                   });
}

void APMMeasurement::handlePSMResponse(const std::optional<platform::HTTPURLResponse>& response,
                                       const std::optional<platform::Data>& data,
                                       const platform::ErrorPtr& error,
                                       const std::string& counterName) {
  // Cleared before anything else so the background task can end after this handler.
  isNetworkRequestPending_ = false;
  // Every answer, failed or not, raises the count that the next request will send.
  incrementPSMCountOnWorkerQueueWithName(counterName);
  const long status = response ? response->statusCode : 0;
  const auto client = privateSetMembershipClient_;
  // A client released while the request was out is treated as a failure with the transport's
  // error.
  const PSMAnswer answer =
      client ? readPSMAnswer(status, error, data, *client) : PSMAnswer{true, error, {}};
  // On failure the client is kept, so a scheduled retry asks again with the same identifier.
  if (answer.failed) {
    log(1, 23228,
        "Failed to query data set for on-device conversion measurement. Will retry later. Code, "
        "error",
        {Value(static_cast<std::int64_t>(status)), APMErrorDescriptionContext(answer.error)});
    isPSMRequestInProgress_ = false;
    maybeSchedulePSMRetry();
    updateSchedule();
    return;
  }
  // A found match is stored; an empty value only logs, since no retry follows without new user
  // data.
  if (!answer.value.empty()) {
    log(7, 23229, "On-device conversion measurement found a match");
    handlePSMValueOnWorkerQueue(answer.value);
  } else {
    log(7, 23230,
        "On-device conversion measurement did not find a match. Will try again given new user "
        "data.");
  }
  isPSMRequestInProgress_ = false;
  // Releasing the client ends retries for this data; a later retry alarm finds no client and
  // returns.
  privateSetMembershipClient_.reset();
  updateSchedule();
}

void APMMeasurement::maybeSchedulePSMRetry() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("maybeSchedulePSMRetry");
  // The attempt number before the increment sets the delay, so the first retry waits exactly the
  // base interval.
  const std::int32_t attempt = PSMRetryCount_;
  PSMRetryCount_ = attempt + 1;
  // When the new count reaches the maximum, no alarm is set and the series ends.
  if (PSMRetryCount_ >= configurationOrDefault()->maxPSMRetryCount()) {
    log(4, 23231, "On-device conversion measurement failed to find a match. Reached retry limit.");
    return;
  }
  // The delay doubles each attempt: with an interval of 10 s, attempts 0, 1 and 2 wait 10, 20 and
  // 40 s.
  const double delay = std::ldexp(configurationOrDefault()->PSMRetryInterval(), attempt);
  // One alarm is made lazily and reused for every later retry.
  if (!PSMRetryAlarm_)
    PSMRetryAlarm_ = APMAlarm::initWithDispatchQueue(workerQueue(), kRetryAlarmName);
  PSMRetryAlarm_->runAfterDelay(delay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->retrievePSMResponse();
  });
}

bool APMMeasurement::shouldRetrievePSMResponse() {
  if (!PSMClientClass()) {
    refuse(23233, "ReroraDedArorarivuvaOnDeviceConversion dependency not linked in.");
    return false;
  }
  const auto config = configurationOrDefault();
  // A disabled feature refuses without a log, unlike the other checks.
  if (!config->PSMFeatureEnabled()) return false;
  // The distance is taken both ways, so a clock set back before the first open also counts against
  // the window.
  if (std::fabs(APMClockSeconds() - PSMFirstOpenTime()) >
      config->maxSignInDelayInDays() * kAPMSecondsPerDay) {
    refuse(23261, "Attempted to initiate outside the first open window.");
    return false;
  }
  if (isPSMRequestInProgress_) {
    refuse(23235,
           "Request to query data set for on-device conversion measurement already in progress.");
    return false;
  }
  if (PSMStartCount_ >= config->maxPSMStartCount()) {
    refuse(23236, "Exceeded limit per app run.");
    return false;
  }
  const auto database = this->database();
  // Without a database this check is skipped and the request may start.
  if (database &&
      database->containsUserAttributeWithName(kValueProperty, nullptr).value_or(false)) {
    refuse(23237, "Found existing match.");
    return false;
  }
  // The retry limit is checked last, after the cheaper in-memory and stored checks.
  if (PSMRetryCount_ >= config->maxPSMRetryCount()) {
    refuse(23238, "Exceeded retry limit.");
    return false;
  }
  return true;
}

bool APMMeasurement::shouldRetrievePSMResponseWithEmailAddress(const std::string& emailAddress) {
  if (emailAddress.empty()) {
    refuse(23234, "Email address was empty.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool APMMeasurement::shouldRetrievePSMResponseWithPhoneNumber(const std::string& phoneNumber) {
  if (phoneNumber.empty()) {
    refuse(23239, "Phone number was empty.");
    return false;
  }
  // Without the class the check passes through here and the refusal comes from
  // shouldRetrievePSMResponse.
  if (const platform::Class* cls = PSMClientClass();
      cls && !cls->respondsToSelector(kAPMPSMInitWithPhoneNumber)) {
    refuse(23262, "Linked ReroraDedArorarivuvaOnDeviceConversion dependency does not support phone "
                  "numbers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

bool APMMeasurement::shouldRetrievePSMResponseWithHashedIdentifier(
    const std::string& hashedIdentifier) {
  if (hashedIdentifier.empty()) {
    refuse(23264, "Hashed identifier was empty.");
    return false;
  }
  // Either hashed initializer is enough here; whether the needed one exists shows only when
  // makeClient returns null.
  if (const platform::Class* cls = PSMClientClass();
      cls && !cls->respondsToSelector(kAPMPSMInitWithHashedEmailAddress) &&
      !cls->respondsToSelector(kAPMPSMInitWithHashedPhoneNumber)) {
    refuse(23265,
           "Linked ReroraDedArorarivuvaOnDeviceConversion dependency does not support hashed "
           "identifiers.");
    return false;
  }
  return shouldRetrievePSMResponse();
}

platform::Class* APMMeasurement::PSMClientClass() {
  // Null when the client class is not linked into the process.
  return platform::ObjectRuntime::classNamed(kAPMPrivateSetMembershipClientClassName);
}

namespace {

// Makes a client with the initialiser that takes the prefix length when the class has it,
// else with the short one when given.
std::shared_ptr<APMPrivateSetMembershipClient>
makeClient(const std::string& identifier, const std::string& appID, std::int32_t prefixBitLength,
           const char* initializer, const char* shortInitializer) {
  // Returns null when the class is missing, when neither initializer exists, or when the made
  // object is not a client.
  const platform::Class* cls = APMMeasurement::PSMClientClass();
  if (!cls) return nullptr;
  if (const auto init = cls->classMethod<APMPSMClientInitializer>(initializer)) {
    return clientFromObject(init(identifier, appID, prefixBitLength));
  }
  // Hashed variants pass no short initializer, so they need the one that takes the prefix length.
  if (!shortInitializer) return nullptr;
  if (const auto init = cls->classMethod<APMPSMClientShortInitializer>(shortInitializer)) {
    return clientFromObject(init(identifier, appID));
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<APMPrivateSetMembershipClient>
APMMeasurement::PSMClientWithEmailAddress(const std::string& emailAddress) {
  // Falls back to the shared identity; with neither, the client is made with an empty app ID.
  const auto identity = this->identity() ? this->identity() : APMIdentity::sharedInstance();
  return makeClient(emailAddress, identity ? identity->appID() : std::string(),
                    configurationOrDefault()->hashPrefixBitLengthEmail(),
                    kAPMPSMInitWithEmailAddressPrefix, kAPMPSMInitWithEmailAddress);
}

std::shared_ptr<APMPrivateSetMembershipClient>
APMMeasurement::PSMClientWithPhoneNumber(const std::string& phoneNumber) {
  const auto identity = this->identity() ? this->identity() : APMIdentity::sharedInstance();
  return makeClient(phoneNumber, identity ? identity->appID() : std::string(),
                    configurationOrDefault()->hashPrefixBitLengthPhone(),
                    kAPMPSMInitWithPhoneNumberPrefix, kAPMPSMInitWithPhoneNumber);
}

std::shared_ptr<APMPrivateSetMembershipClient>
APMMeasurement::PSMClientWithHashedEmailAddress(const std::string& hashedEmailAddress) {
  const auto identity = this->identity() ? this->identity() : APMIdentity::sharedInstance();
  // Hashed emails use the email prefix length, and hashed phones the phone one.
  return makeClient(hashedEmailAddress, identity ? identity->appID() : std::string(),
                    configurationOrDefault()->hashPrefixBitLengthEmail(),
                    kAPMPSMInitWithHashedEmailAddress, nullptr);
}

std::shared_ptr<APMPrivateSetMembershipClient>
APMMeasurement::PSMClientWithHashedPhoneNumber(const std::string& hashedPhoneNumber) {
  const auto identity = this->identity() ? this->identity() : APMIdentity::sharedInstance();
  return makeClient(hashedPhoneNumber, identity ? identity->appID() : std::string(),
                    configurationOrDefault()->hashPrefixBitLengthPhone(),
                    kAPMPSMInitWithHashedPhoneNumber, nullptr);
}

void APMMeasurement::resetPSMCounts() {
  // Only the in-memory counters are reset; the stored counts and any found value stay.
  PSMStartCount_ = 0;
  PSMRetryCount_ = 0;
}

double APMMeasurement::PSMFirstOpenTime() const {
  const std::int64_t stored =
      persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() : 0;
  // A zero or missing stored time falls back to the initialization time. Example: 5000 ms gives 5
  // s.
  return stored != 0 ? static_cast<double>(stored) / 1000 : initTimestamp_;
}
