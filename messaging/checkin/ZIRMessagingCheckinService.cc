/*
 * Sends the device check-in request and turns the JSON reply into ZIRMessagingCheckinPreferences.
 * checkinWithExistingCheckin builds the body with checkinParametersWithExistingCheckin, posts it
 * on the current URL session and passes the reply to preferencesFromReply inside the task's
 * callback. The session is guarded by mutex_. After stopFetching takes it out and cancels it,
 * every check-in fails at once with a registrar error until setSession supplies another.
 * Identifiers travel as decimal text in the preferences and as JSON numbers in the request.
 */
#include "messaging/checkin/ZIRMessagingCheckinService.h"

#include <charconv>
#include <climits>
#include <utility>

#include "foundation/ZULAppEnvironmentUtil.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "platform/date.h"
#include "platform/json.h"
#include "platform/locale.h"

namespace {

constexpr double kResourceTimeoutSeconds = 60;

// The 64-bit number the service gave as decimal text. Identifiers above 2^63 - 1 go back as
// the same unsigned number: clamping them would send another device's credentials.
platform::Value credentialNumber(const std::string& text) {
  // Example: "18446744073709551615" parses to a value above INT64_MAX and is sent as that unsigned
  // number. "42", "-5" or text with trailing characters goes through the text value's
  // longLongValue.
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec == std::errc() && ptr == end && value > static_cast<std::uint64_t>(INT64_MAX)) {
    return platform::Value(value);
  }
  return platform::Value(platform::Value(text).longLongValue());
}

// The decimal text of a number of the reply; none for any other kind.
std::string decimalText(const platform::Value& value) {
  // A JSON string such as "123" is not a number here and gives empty text.
  return value.isNumber() ? value.description() : std::string();
}

// Whether the property-list file can keep the value: it holds no null anywhere. The reply's
// nesting is bounded by the JSON reader.
bool isStorable(const platform::Value& value) {
  // The check recurses through arrays and dictionaries: {"a":[1,null]} is refused because of the
  // null inside the array.
  if (value.isNull()) return false;
  if (const auto* array = value.asArray()) {
    for (const auto& element : *array) {
      if (!isStorable(element)) return false;
    }
  } else if (const auto* dictionary = value.asDictionary()) {
    for (const auto& [key, element] : *dictionary) {
      if (!isStorable(element)) return false;
    }
  }
  return true;
}

std::string textOrEmpty(const platform::Value& value) {
  const auto* text = value.asString();
  return text ? *text : std::string();
}

}  // namespace

ZIRMessagingCheckinService::ZIRMessagingCheckinService(std::string serviceURL)
    : serviceURL_(std::move(serviceURL)) {
  platform::URLSessionConfiguration configuration;
  configuration.timeoutIntervalForResource = kResourceTimeoutSeconds;
  // The reply body is capped by the session itself, before any parsing happens.
  configuration.maximumResponseBodyLength = kMaximumReplyLength;
  session_ = platform::URLSession::create(configuration);
}

// Destroying the service cancels any task still running on its session.
ZIRMessagingCheckinService::~ZIRMessagingCheckinService() { stopFetching(); }

std::shared_ptr<platform::URLSession> ZIRMessagingCheckinService::session() const {
  std::lock_guard lock(mutex_);
  return session_;
}

void ZIRMessagingCheckinService::setSession(std::shared_ptr<platform::URLSession> session) {
  std::lock_guard lock(mutex_);
  session_ = std::move(session);
}

void ZIRMessagingCheckinService::stopFetching() {
  std::shared_ptr<platform::URLSession> session;
  {
    std::lock_guard lock(mutex_);
    // The session is moved out under the lock and cancelled after the lock is released. From then
    // on session() returns null.
    session = std::move(session_);
  }
  if (session) session->invalidateAndCancel();
}

platform::Dictionary ZIRMessagingCheckinService::checkinParametersWithExistingCheckin(
    const ZIRMessagingCheckinPreferences* existing) const {
  // Without an existing check-in, the request sends zero for the timestamp, id and token, and an
  // empty digest.
  const std::int64_t lastCheckinMillis = existing ? existing->lastCheckinTimestampMillis() : 0;
  platform::Dictionary parameters{
      {"checkin",
       platform::Dictionary{
           {"iosbuild",
            platform::Dictionary{
                {"model", ZULAppEnvironmentUtil::deviceModel()},
                {"os_version", "IOS_" + ZULAppEnvironmentUtil::systemVersion()},
            }},
           {"type", 2},
           {"user_number", 0},
           {"last_checkin_msec", lastCheckinMillis},
       }},
      {"fragment", 0},
      {"locale", ZIRMessagingPreferredLocale()},
      {"version", 2},
      {"digest", existing ? existing->digest() : std::string()},
      {"time_zone", platform::TimeZone::localName()},
      {"user_serial_number", 0},
      {"id", existing ? credentialNumber(existing->deviceID()) : platform::Value(0)},
      {"security_token", existing ? credentialNumber(existing->secretToken()) : platform::Value(0)},
  };
  ZIRMessagingLoggerDebug(27006, "Checkin parameters: %@", {platform::Value(parameters)});
  return parameters;
}

void ZIRMessagingCheckinService::checkinWithExistingCheckin(
    std::shared_ptr<ZIRMessagingCheckinPreferences> existing, Completion completion) {
  // A local copy is taken, so a stopFetching on another thread cannot release the session partway
  // through this call.
  const auto session = this->session();
  if (!session) {
    ZIRMessagingLoggerError(27005, "Inconsistent state: NSURLSession has been invalidated");
    if (completion) {
      completion(nullptr, messagingErrorWithCode(ZIRMessagingErrorCodeRegistrarFailedToCheckIn,
                                                 "Failed to checkin. NSURLSession is invalid."));
    }
    return;
  }
  platform::URLRequest request(checkinURL());
  request.httpMethod = "POST";
  request.setValue("application/json", "content-type");
  const auto parameters = checkinParametersWithExistingCheckin(existing.get());
  // A body that cannot be serialised is sent empty rather than stopping the request.
  request.body = platform::json::writeData(platform::Value(parameters)).value_or(platform::Data());
  auto task = session->dataTask(std::move(request), [completion = std::move(completion)](
                                                        std::optional<platform::Data> data,
                                                        std::optional<platform::HTTPURLResponse>,
                                                        platform::ErrorPtr error) {
    // On a transport error the completion gets no preferences, only the session's error.
    if (error) {
      ZIRMessagingLoggerDebug(27000, "Device checkin HTTP fetch error. Error Code: %ld",
                              {error->code()});
      if (completion) completion(nullptr, error);
      return;
    }
    // A reply with no data is parsed as an empty body, which fails as JSON and is reported through
    // error.
    auto preferences = preferencesFromReply(data.value_or(platform::Data()), &error);
    if (completion) completion(std::move(preferences), std::move(error));
  });
  task->resume();
}

std::shared_ptr<ZIRMessagingCheckinPreferences>
ZIRMessagingCheckinService::preferencesFromReply(const platform::Data& body,
                                                 platform::ErrorPtr* error) {
  platform::ErrorPtr parseError;
  auto reply = platform::json::parse(body, {}, &parseError);
  // Valid JSON that is not an object, such as an array, is turned into a JSON error, so the caller
  // sees one kind of failure for both cases.
  if (reply && !reply->isDictionary()) {
    parseError = platform::makeError(
        platform::kCocoaErrorDomain, platform::json::kJSONErrorCode,
        {{platform::kDebugDescriptionErrorKey, "The check-in reply is not a JSON object."}});
    reply.reset();
  }
  if (!reply) {
    ZIRMessagingLoggerDebug(27001, "Error serializing json object. Error Code: %ld",
                            {parseError->code()});
    if (error) *error = parseError;
    return nullptr;
  }
  const platform::Value& json = *reply;
  // android_id must be a JSON number: "android_id":"123" fails with the missing-device-ID error.
  const std::string deviceID = decimalText(json["android_id"]);
  if (deviceID.empty()) {
    if (error) {
      *error =
          messagingErrorWithCode(ZIRMessagingErrorCodeMissingDeviceID, "Invalid device auth ID.");
    }
    return nullptr;
  }
  // A missing or non-number token leaves the secret empty, which hasCheckinInfo then treats as
  // having no credentials.
  const std::string secretToken = decimalText(json["security_token"]);
  std::int64_t lastCheckinTimestampMillis = json["time_msec"].longLongValue();
  const std::int64_t nowMillis = ZIRMessagingNowMilliseconds();
  // Example: a server time 10 s ahead of the local clock is clamped to now, so the seven-day
  // validity is measured from the local clock.
  if (lastCheckinTimestampMillis > nowMillis) {
    ZIRMessagingLoggerDebug(
        27002, "Invalid last checkin timestamp %@ in future.",
        {platform::Date::fromTimeIntervalSince1970(lastCheckinTimestampMillis / 1000.0)});
    lastCheckinTimestampMillis = nowMillis;
  }
  const std::string deviceDataVersion = textOrEmpty(json["device_data_version_info"]);
  const std::string digest = textOrEmpty(json["digest"]);
  const std::string versionInfo = textOrEmpty(json["version_info"]);
  ZIRMessagingLoggerDebug(
      27003, "Checkin successful with authId: %@, digest: %@, lastCheckinTimestamp: %lld",
      {deviceID, digest, lastCheckinTimestampMillis});

  platform::Dictionary settings;
  // Each element must be an object with a text "name" and a "value" the file can store. Any other
  // element is logged and skipped, and the rest are still read.
  if (const auto* elements = json["setting"].asArray()) {
    for (const auto& element : *elements) {
      const auto* fields = element.asDictionary();
      const auto* name = fields ? fields->find("name") : nullptr;
      const auto* value = fields ? fields->find("value") : nullptr;
      if (!name || !name->isString() || !value || !isStorable(*value)) {
        ZIRMessagingLoggerDebug(27008, "Invalid setting in checkin response: (%@: %@)",
                                {element["name"], element["value"]});
        continue;
      }
      settings.set(*name->asString(), *value);
    }
  }

  auto preferences = std::make_shared<ZIRMessagingCheckinPreferences>(deviceID, secretToken);
  // The fields are set through the same key-to-field mapping used when the file is read back, so a
  // fresh check-in and a reloaded one fill the same fields.
  preferences->updateWithCheckinPlistContents(platform::Dictionary{
      {ZIRMessagingCheckinPreferences::kDigestKey, digest},
      {ZIRMessagingCheckinPreferences::kVersionInfoKey, versionInfo},
      {ZIRMessagingCheckinPreferences::kLastCheckinTimestampKey, lastCheckinTimestampMillis},
      {ZIRMessagingCheckinPreferences::kGServicesDataKey, std::move(settings)},
      {ZIRMessagingCheckinPreferences::kDeviceDataVersionKey, deviceDataVersion},
  });
  // On success any earlier error is cleared, so the caller sees preferences paired with a null
  // error.
  if (error) *error = nullptr;
  return preferences;
}
