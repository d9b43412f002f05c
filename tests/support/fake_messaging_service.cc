/*
 * Fakes the push-messaging services on a FakeService: check-in, the token service and the topic
 * service. Each request is routed through answer(), which takes a queued scripted answer for that
 * endpoint if there is one and otherwise runs the endpoint's own logic against a registry in State
 * of devices, tokens and subscriptions. Every answer is then recorded as an exchange. A single
 * mutex guards all of State, and request handlers run on the service's threads while tests read
 * and script from their own thread.
 */
#include "tests/support/fake_messaging_service.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/format.h"
#include "platform/json.h"

namespace testing_support {
namespace {

// Register and topic requests must carry an Authorization value of this prefix followed by
// "<device id>:<secret>".
constexpr const char* kCheckinAuthorizationPrefix = "AidLogin ";

FakeService::Response textResponse(std::string body) {
  return {.status = 200, .headers = {{"Content-Type", "text/plain"}}, .body = std::move(body)};
}

// Wall-clock milliseconds since the epoch, used for time_msec unless a test fixed it.
std::int64_t realTimeMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct FakeMessagingService::State {
  mutable std::mutex mutex;
  // A deque per endpoint. Unlike FakeService's own script, each answer is consumed, so once the
  // queue is empty the endpoint falls back to its own logic.
  std::map<Endpoint, std::deque<Answer>> scripts;
  std::vector<Device> devices;  // in order of check-in
  std::vector<IssuedToken> tokens;
  std::vector<Subscription> subscriptions;
  std::vector<Exchange> exchanges;  // in the order answered
  std::optional<Device> assigned;
  std::optional<std::int64_t> checkinTimeMillis;
  // Also the offset for the next self-issued credentials: the first such device gets
  // kFirstDeviceID and kFirstSecurityToken, the second gets each plus 1.
  std::uint64_t checkedIn = 0;  // devices given credentials of the service's own
  // Only ever incremented, so token values stay unique even after tokens are deleted.
  int issued = 0;               // tokens issued so far, for unique values

  const Device* find(std::uint64_t deviceID, std::uint64_t securityToken) const {
    for (const Device& device : devices) {
      if (device.deviceID == deviceID && device.securityToken == securityToken) return &device;
    }
    return nullptr;
  }
  // Indexing with operator[] creates an empty queue for an endpoint never scripted, which then
  // yields nullopt. Callers must hold the mutex.
  std::optional<Answer> scripted(Endpoint endpoint) {
    auto& queued = scripts[endpoint];
    if (queued.empty()) return std::nullopt;
    Answer answer = std::move(queued.front());
    queued.pop_front();
    return answer;
  }
};

// The responders capture this; they only use state_, which outlives service_ because the service
// is destroyed first.
FakeMessagingService::FakeMessagingService() : state_(std::make_unique<State>()) {
  service_.respond("POST", kCheckinPath,
                   [this](const Request& request) { return answer(Endpoint::Checkin, request); });
  service_.respond("POST", kRegisterPath,
                   [this](const Request& request) { return answer(Endpoint::Register, request); });
  service_.respond("POST", kTopicPath,
                   [this](const Request& request) { return answer(Endpoint::Topic, request); });
}

namespace {

const char* pathOf(FakeMessagingService::Endpoint endpoint) {
  switch (endpoint) {
  case FakeMessagingService::Endpoint::Checkin:
    return FakeMessagingService::kCheckinPath;
  case FakeMessagingService::Endpoint::Register:
    return FakeMessagingService::kRegisterPath;
  case FakeMessagingService::Endpoint::Topic:
    return FakeMessagingService::kTopicPath;
  }
  // Reached only for a value outside the three named endpoints.
  return FakeMessagingService::kRegisterPath;
}

}  // namespace

// The lock is dropped before the endpoint's handler runs, because those handlers lock the same
// non-recursive mutex themselves.
FakeService::Response FakeMessagingService::answer(Endpoint endpoint, const Request& request) {
  std::optional<Answer> scripted;
  {
    std::lock_guard lock(state_->mutex);
    scripted = state_->scripted(endpoint);
  }
  FakeService::Response response;
  if (scripted) {
    response =
        scripted->response(endpoint == Endpoint::Checkin ? "application/json" : "text/plain");
  } else if (endpoint == Endpoint::Checkin) {
    response = answerCheckin(request);
  } else if (endpoint == Endpoint::Register) {
    response = answerRegister(request);
  } else {
    response = answerTopic(request);
  }
  std::lock_guard lock(state_->mutex);
  // For a scripted answer, the unpacked body is recorded rather than the gzip or zlib bytes sent,
  // so tests compare against the text they scripted.
  state_->exchanges.push_back({request, response.status, scripted ? scripted->body : response.body,
                               response.dropConnection});
  return response;
}

std::vector<FakeMessagingService::Exchange> FakeMessagingService::exchanges() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

FakeMessagingService::~FakeMessagingService() = default;

void FakeMessagingService::script(Endpoint endpoint, Answer answer, std::size_t times) {
  std::lock_guard lock(state_->mutex);
  // Each of the times copies goes to the end of the queue, behind earlier scripts; times of 0
  // queues nothing.
  for (std::size_t i = 0; i < times; ++i) state_->scripts[endpoint].push_back(answer);
}

void FakeMessagingService::assignCredentialsAtNextCheckin(std::uint64_t deviceID,
                                                          std::uint64_t securityToken) {
  std::lock_guard lock(state_->mutex);
  // Used once: the next check-in of an unknown device takes these credentials and clears them.
  state_->assigned = Device{deviceID, securityToken};
}

void FakeMessagingService::setCheckinTimeMillis(std::int64_t timeMillis) {
  std::lock_guard lock(state_->mutex);
  state_->checkinTimeMillis = timeMillis;
}

void FakeMessagingService::addDevice(Device device) {
  std::lock_guard lock(state_->mutex);
  // A device whose credentials are already known is not added again, so the list holds no
  // duplicates.
  if (!state_->find(device.deviceID, device.securityToken)) state_->devices.push_back(device);
}

std::vector<FakeMessagingService::Device> FakeMessagingService::devices() const {
  std::lock_guard lock(state_->mutex);
  return state_->devices;
}

std::vector<FakeMessagingService::IssuedToken> FakeMessagingService::tokens() const {
  std::lock_guard lock(state_->mutex);
  return state_->tokens;
}

std::vector<FakeMessagingService::Subscription> FakeMessagingService::subscriptions() const {
  std::lock_guard lock(state_->mutex);
  return state_->subscriptions;
}

std::vector<FakeMessagingService::Request> FakeMessagingService::requests(Endpoint endpoint) const {
  return service_.requestsTo("POST", pathOf(endpoint));
}

bool FakeMessagingService::waitForRequests(Endpoint endpoint, std::size_t count,
                                           double timeoutSeconds) const {
  return service_.waitForRequestsTo("POST", pathOf(endpoint), count, timeoutSeconds);
}

platform::Dictionary FakeMessagingService::checkinBodyOf(const Request& request) {
  const auto body = platform::json::parse(std::string_view(request.inflatedBody));
  if (body && body->isDictionary()) return *body->asDictionary();
  return {};
}

std::vector<std::pair<std::string, std::string>>
FakeMessagingService::formOf(const Request& request) {
  std::vector<std::pair<std::string, std::string>> fields;
  const std::string& body = request.inflatedBody;
  std::size_t start = 0;
  // For example, "a=b&c" yields ("a","b") then ("c",""). An empty body yields no fields, a
  // trailing '&' adds none, and "a&&b" yields an empty-named field between them.
  while (start < body.size()) {
    std::size_t end = body.find('&', start);
    if (end == std::string::npos) end = body.size();
    const std::string field = body.substr(start, end - start);
    const std::size_t equals = field.find('=');
    if (equals == std::string::npos) {
      fields.emplace_back(field, "");
    } else {
      fields.emplace_back(field.substr(0, equals), field.substr(equals + 1));
    }
    start = end + 1;
  }
  return fields;
}

std::optional<std::string> FakeMessagingService::formField(const Request& request,
                                                           const std::string& name) {
  // With repeated names, the first occurrence wins.
  for (auto& [field, value] : formOf(request)) {
    if (field == name) return value;
  }
  return std::nullopt;
}

FakeService::Response FakeMessagingService::answerCheckin(const Request& request) {
  const auto body = platform::json::parse(std::string_view(request.inflatedBody));
  // A non-object body gets 400 with no body and leaves the registry unchanged.
  if (!body || !body->isDictionary()) return {.status = 400};
  // A missing or non-integer id or token reads as 0 and is then matched like any other pair.
  const std::uint64_t sentID = (*body)["id"].asUInt().value_or(0);
  const std::uint64_t sentSecret = (*body)["security_token"].asUInt().value_or(0);

  Device device;
  std::int64_t timeMillis = 0;
  {
    std::lock_guard lock(state_->mutex);
    // A returning device keeps its credentials and is not appended again.
    if (const Device* known = state_->find(sentID, sentSecret)) {
      device = *known;
    } else {
      if (state_->assigned) {
        device = *state_->assigned;
        state_->assigned.reset();
      } else {
        device = {kFirstDeviceID + state_->checkedIn, kFirstSecurityToken + state_->checkedIn};
        ++state_->checkedIn;
      }
      // New devices are appended under the same lock, in order of check-in.
      state_->devices.push_back(device);
    }
    // A time fixed by setCheckinTimeMillis takes precedence over the real clock.
    timeMillis = state_->checkinTimeMillis.value_or(realTimeMillis());
  }
  const platform::Dictionary reply{
      {"android_id", device.deviceID},
      {"security_token", device.securityToken},
      {"time_msec", timeMillis},
      {"digest", kDigest},
      {"version_info", kVersionInfo},
      {"device_data_version_info", kDeviceDataVersion},
      {"setting",
       platform::Array{platform::Dictionary{{"name", "checkin_interval"}, {"value", "604800"}}}},
  };
  // If writing the JSON fails, the body is "{}" with status 200.
  return {.status = 200,
          .headers = {{"Content-Type", "application/json"}},
          .body = platform::json::write(platform::Value(reply)).value_or("{}")};
}

std::optional<std::string> FakeMessagingService::authorizedDevice(const Request& request) const {
  const std::string authorization = request.header("Authorization").value_or("");
  const std::string prefix = kCheckinAuthorizationPrefix;
  const std::size_t colon = authorization.find(':');
  // The header must start with the prefix and contain a colon; otherwise nothing is authorized.
  // For example, "AidLogin 12:34" gives id "12" and secret "34".
  if (authorization.rfind(prefix, 0) != 0 || colon == std::string::npos) return std::nullopt;
  const std::string deviceID = authorization.substr(prefix.size(), colon - prefix.size());
  const std::string secret = authorization.substr(colon + 1);
  std::lock_guard lock(state_->mutex);
  for (const Device& device : state_->devices) {
    // The comparison is by decimal text, so "012" does not match device 12.
    if (std::to_string(device.deviceID) == deviceID &&
        std::to_string(device.securityToken) == secret) {
      return deviceID;
    }
  }
  return std::nullopt;
}

FakeService::Response FakeMessagingService::answerTopic(const Request& request) {
  const auto deviceID = authorizedDevice(request);
  if (!deviceID) return textResponse("Error=AUTHENTICATION_FAILED");
  Subscription subscription{*deviceID, formField(request, "sender").value_or(""),
                            formField(request, "X-rcm.topic").value_or("")};
  // A subscription is identified by device, sender and topic together.
  const auto same = [&](const Subscription& kept) {
    return kept.deviceID == subscription.deviceID && kept.sender == subscription.sender &&
           kept.topic == subscription.topic;
  };
  std::lock_guard lock(state_->mutex);
  auto& kept = state_->subscriptions;
  // A missing delete field compares unequal to "true", so it counts as an add. Adding an existing
  // subscription leaves the list unchanged, and deleting an absent one is not an error.
  if (formField(request, "delete") == "true") {
    std::erase_if(kept, same);
  } else if (std::none_of(kept.begin(), kept.end(), same)) {
    kept.push_back(subscription);
  }
  return textResponse("token=" + subscription.sender);
}

FakeService::Response FakeMessagingService::answerRegister(const Request& request) {
  const auto authorized = authorizedDevice(request);
  if (!authorized) return textResponse("Error=AUTHENTICATION_FAILED");
  const std::string deviceID = *authorized;

  const std::string sender = formField(request, "sender").value_or("");
  if (formField(request, "delete") == "true") {
    // With iid-operation=delete, every token of the device is removed; otherwise only that
    // device's tokens for this sender are. Either way the answer is "deleted=<sender>".
    const bool everything = formField(request, "iid-operation") == "delete";
    std::lock_guard lock(state_->mutex);
    std::erase_if(state_->tokens, [&](const IssuedToken& token) {
      return token.deviceID == deviceID && (everything || token.sender == sender);
    });
    return textResponse("deleted=" + sender);
  }
  IssuedToken token{deviceID, sender, formField(request, "X-scope").value_or(""),
                    formField(request, "appid").value_or(""), ""};
  {
    std::lock_guard lock(state_->mutex);
    // The counter is incremented under the lock, so concurrent registers get distinct numbers. The
    // prefix is the appid, or the device id when the appid is empty.
    token.token = platform::format(
        "%@:fake-token-%d", {token.appID.empty() ? deviceID : token.appID, ++state_->issued});
    state_->tokens.push_back(token);
  }
  return textResponse("token=" + token.token);
}

}  // namespace testing_support
