// FakeAdServices: a loopback stand-in for the two ad services, the deferred deep-link lookup
// (GET "/adsvc/conversion/app/deeplink") and the search-ads attribution (POST "/api/v1/").
// One listener serves both paths, so both host settings may point at the same base address.
// Every request is recorded (query, headers, body) and answered from a test's script.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/fake_service.h"

namespace testing_support {

class FakeAdServices {
 public:
  using Request = FakeService::Request;

  // Its body goes out as "application/json".
  using Answer = ScriptedAnswer;

  static constexpr const char* kDeepLinkPath = "/adsvc/conversion/app/deeplink";
  static constexpr const char* kAttributionPath = "/api/v1/";

  // Listening on 127.0.0.1 once constructed. Until a test scripts otherwise, both paths are
  // answered 404 without a body.
  FakeAdServices();
  ~FakeAdServices();
  FakeAdServices(const FakeAdServices&) = delete;
  FakeAdServices& operator=(const FakeAdServices&) = delete;

  // "http://127.0.0.1:<port>": what either host setting takes to point here.
  std::string baseURL() const { return service_.baseURL(); }

  // Queues answers: each request takes the next queued one; the last stays for every later one.
  // The first scripted answer replaces the default.
  void scriptDeepLink(Answer answer, std::size_t times = 1);
  void scriptAttribution(Answer answer, std::size_t times = 1);

  // GET requests of the deep-link path; their decoded query is in queryItems, the raw one in
  // query.
  std::vector<Request> deepLinkRequests() const;
  // POST requests of the attribution path, with headers and body as received.
  std::vector<Request> attributionRequests() const;
  // Waits (real time) until at least count such requests arrived; false on timeout.
  bool waitForDeepLinkRequests(std::size_t count, double timeoutSeconds = 5) const;
  bool waitForAttributionRequests(std::size_t count, double timeoutSeconds = 5) const;

  FakeService& service() { return service_; }

 private:
  struct State;

  // Declared before the service, so the service (and its threads) stop first.
  std::unique_ptr<State> state_;
  FakeService service_;
};

}  // namespace testing_support
