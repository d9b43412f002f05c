// FakeSettingsService: a loopback stand-in for the settings service that the session tracker and
// the crash reporter ask for their settings (GET "/spi/v2/platforms/<platform>/viz/<app id>/
// settings"). It serves the paths of one app on the platforms a test names, records every
// request (query and headers) and answers each from a test's script.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/fake_service.h"

namespace testing_support {

class FakeSettingsService {
 public:
  using Request = FakeService::Request;

  // Its body goes out as "application/json".
  using Answer = ScriptedAnswer;

  // The platform word in the session tracker's path.
  static constexpr const char* kSessionsPlatform = "macos";
  // The platform word in the crash reporter's path.
  static constexpr const char* kCrashPlatform = "mac";

  // Listening on 127.0.0.1 once constructed, serving the app's settings path on each platform.
  // Until a test scripts otherwise, each path is answered 200 with an empty JSON object: a
  // service with nothing to say about the app.
  explicit FakeSettingsService(std::string appID,
                               std::vector<std::string> platforms = {kSessionsPlatform});
  ~FakeSettingsService();
  FakeSettingsService(const FakeSettingsService&) = delete;
  FakeSettingsService& operator=(const FakeSettingsService&) = delete;

  // "http://127.0.0.1:<port>": what the settings-service address takes to point here.
  std::string baseURL() const { return service_.baseURL(); }
  // The path as a client sends it; the app identifier is taken as it stands in the path
  // (percent-encoded where it must be).
  static std::string settingsPath(std::string_view platform, std::string_view appID);
  std::string settingsPath(std::string_view platform = kSessionsPlatform) const {
    return settingsPath(platform, appID_);
  }

  // Queues answers for the platform's path: each request takes the next queued one; the last
  // stays for every later one. The first scripted answer replaces the default.
  void script(Answer answer, std::size_t times = 1, std::string_view platform = kSessionsPlatform);

  // GET requests of the platform's path, in arrival order; their decoded query is in
  // queryItems, the raw one in query.
  std::vector<Request> requests(std::string_view platform = kSessionsPlatform) const;
  // Waits (real time) until at least count such requests arrived; false on timeout.
  bool waitForRequests(std::size_t count, double timeoutSeconds = 5,
                       std::string_view platform = kSessionsPlatform) const;

  FakeService& service() { return service_; }

 private:
  struct State;

  const std::string appID_;
  // Declared before the service, so the service (and its threads) stop first.
  std::unique_ptr<State> state_;
  FakeService service_;
};

}  // namespace testing_support
