// FakeMessagingService: a loopback stand-in for the push-messaging services: device check-in
// (POST "/checkin", JSON), the token service (POST "/register", a form answered in plain text)
// and the topic service (POST "/iid/register", the same). It checks devices in, issues
// registration tokens for them and keeps their topic subscriptions in its own registry, unless a
// test scripted the answer; every request is recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/value.h"
#include "tests/support/fake_service.h"

namespace testing_support {

class FakeMessagingService {
 public:
  using Request = FakeService::Request;
  // A check-in answer goes out as "application/json", a register answer as "text/plain".
  using Answer = ScriptedAnswer;

  enum class Endpoint { Checkin, Register, Topic };
  static constexpr const char* kCheckinPath = "/checkin";
  static constexpr const char* kRegisterPath = "/register";
  static constexpr const char* kTopicPath = "/iid/register";

  // One checked-in device as the service keeps it.
  struct Device {
    std::uint64_t deviceID = 0;
    std::uint64_t securityToken = 0;
  };
  // One registration token the service issued.
  struct IssuedToken {
    std::string deviceID;
    std::string sender;
    std::string scope;
    std::string appID;  // the form's "appid"
    std::string token;
  };
  // One topic subscription the service keeps.
  struct Subscription {
    std::string deviceID;
    std::string sender;  // the registration token the form's "sender" names
    std::string topic;   // the form's "X-rcm.topic", as sent
  };

  // What every check-in answer of its own carries besides the credentials.
  static constexpr const char* kDigest = "fake-digest";
  static constexpr const char* kVersionInfo = "fake-version-info";
  static constexpr const char* kDeviceDataVersion = "fake-device-data-version";

  // Listening on 127.0.0.1 once constructed.
  FakeMessagingService();
  ~FakeMessagingService();
  FakeMessagingService(const FakeMessagingService&) = delete;
  FakeMessagingService& operator=(const FakeMessagingService&) = delete;

  // "http://127.0.0.1:<port>": what both service addresses take to point here.
  std::string baseURL() const { return service_.baseURL(); }

  // The service's own answers:
  // - check-in (a JSON object body, else 400 with no body): a request whose "id" and
  //   "security_token" name a device checked in before keeps them; any other gets new ones
  //   (those set by assignCredentialsAtNextCheckin, else numbers of its own). The answer is 200
  //   {"android_id", "security_token" (JSON numbers), "time_msec" (setCheckinTimeMillis, else
  //   the real time), "digest", "version_info", "device_data_version_info", "setting": [{"name":
  //   "checkin_interval", "value": "604800"}]}.
  // - register: "Authorization" must be "AidLogin <device id>:<secret>" of a device it checked
  //   in, else 200 "Error=AUTHENTICATION_FAILED". A form with "delete=true" forgets the device's
  //   tokens for its "sender" (all of the device's tokens with "iid-operation=delete") and
  //   answers "deleted=<sender>"; any other form is answered "token=<a new token>" for its
  //   "sender", "X-scope" and "appid".
  // - topic: the same "Authorization" check. A form with "delete=true" removes the
  //   subscription of its "sender" to its "X-rcm.topic", any other adds it; both are answered
  //   "token=<sender>".

  // Scripts the next `times` requests of the endpoint (in order, after those scripted before):
  // the answer goes out exactly as given in place of the service's own, which leaves the
  // registry unchanged.
  void script(Endpoint endpoint, Answer answer, std::size_t times = 1);

  // The service's own credentials count up from these: above 2^63 - 1, as real ones may be,
  // so that every test carries such numbers through the client.
  static constexpr std::uint64_t kFirstDeviceID = 9'300'000'000'000'000'001u;
  static constexpr std::uint64_t kFirstSecurityToken = 17'000'000'000'000'000'001u;

  // The next new device gets these credentials (any 64-bit values).
  void assignCredentialsAtNextCheckin(std::uint64_t deviceID, std::uint64_t securityToken);
  // The "time_msec" of the service's own check-in answers from now on.
  void setCheckinTimeMillis(std::int64_t timeMillis);
  // Adds a device as if checked in earlier (by another run).
  void addDevice(Device device);

  std::vector<Device> devices() const;
  // In order of issue; deleted tokens are gone.
  std::vector<IssuedToken> tokens() const;
  // In order of subscription.
  std::vector<Subscription> subscriptions() const;

  // One request with the answer it got (scripted or the service's own).
  struct Exchange {
    Request request;
    int status = 0;
    std::string answerBody;
    bool dropped = false;
  };
  // In the order answered.
  std::vector<Exchange> exchanges() const;

  // Everything received, in arrival order; and the POSTs of one endpoint.
  std::vector<Request> requests() const { return service_.requests(); }
  std::vector<Request> requests(Endpoint endpoint) const;
  bool waitForRequests(Endpoint endpoint, std::size_t count, double timeoutSeconds = 5) const;

  // A check-in request's JSON body; an empty dictionary when it is not a JSON object.
  static platform::Dictionary checkinBodyOf(const Request& request);
  // A register request's form fields in the order sent ("a=b&c" gives {"a","b"}, {"c",""});
  // the values are taken as sent, without percent-decoding.
  static std::vector<std::pair<std::string, std::string>> formOf(const Request& request);
  // The first value of the field, if sent.
  static std::optional<std::string> formField(const Request& request, const std::string& name);

  FakeService& service() { return service_; }

 private:
  struct State;
  FakeService::Response answerCheckin(const Request& request);
  FakeService::Response answerRegister(const Request& request);
  FakeService::Response answerTopic(const Request& request);
  // The device the request's "Authorization" names, when the service checked it in.
  std::optional<std::string> authorizedDevice(const Request& request) const;
  // The scripted answer of the endpoint, or the service's own; recorded as an exchange.
  FakeService::Response answer(Endpoint endpoint, const Request& request);

  // Declared before the service, so the service (and its threads) stop first.
  std::unique_ptr<State> state_;
  FakeService service_;
};

}  // namespace testing_support
