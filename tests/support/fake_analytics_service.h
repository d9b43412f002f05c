// FakeAnalyticsService: a loopback stand-in for the analytics service. It serves the
// configuration of one app at "/config/app/<app id>", takes uploads at "/a" and experiment
// requests at "/sdk-exp", records every request, and answers each from a test's script.
// Uploads and experiment requests are gunzipped and decoded with the project's own wire
// messages.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "analytics/messages/APMPBMessages.h"
#include "tests/support/fake_service.h"

namespace testing_support {

class FakeAnalyticsService {
 public:
  using Request = FakeService::Request;

  using Answer = ScriptedAnswer;

  // Listening on 127.0.0.1 once constructed. Until a test scripts otherwise, the configuration
  // is answered 404, uploads and experiment requests 204.
  explicit FakeAnalyticsService(std::string appID);
  ~FakeAnalyticsService();
  FakeAnalyticsService(const FakeAnalyticsService&) = delete;
  FakeAnalyticsService& operator=(const FakeAnalyticsService&) = delete;

  // "http://127.0.0.1:<port>": what the analytics host setting takes to point here.
  std::string baseURL() const { return service_.baseURL(); }
  std::string configPath() const { return "/config/app/" + appID_; }
  static constexpr const char* kUploadPath = "/a";
  static constexpr const char* kExperimentsPath = "/sdk-exp";

  // Queues answers: each request takes the next queued one; the last stays for every later one.
  void scriptConfig(Answer answer, std::size_t times = 1);
  void scriptUpload(Answer answer, std::size_t times = 1);
  void scriptExperiments(Answer answer, std::size_t times = 1);

  // A configuration issued for the app, encoded as the service sends it.
  static std::string encodeConfig(const APMPBMeasurementConfig& config);

  std::vector<Request> configRequests() const;
  std::vector<Request> uploads() const;
  std::vector<Request> experimentRequests() const;
  // Waits (real time) until at least count such requests arrived; false on timeout.
  bool waitForConfigRequests(std::size_t count, double timeoutSeconds = 5) const;
  bool waitForUploads(std::size_t count, double timeoutSeconds = 5) const;
  bool waitForExperimentRequests(std::size_t count, double timeoutSeconds = 5) const;

  // The upload's body gunzipped and decoded; null when it is not a batch.
  static std::shared_ptr<APMPBMeasurementBatch> decodeBatch(const Request& upload);
  // The experiment request's body gunzipped and decoded; null when it is not a request.
  static std::shared_ptr<APMPBExperimentRequest> decodeExperimentRequest(const Request& request);
  // An experiment answer encoded as the service sends it.
  static std::string encodeExperimentResponse(const APMPBExperimentResponse& response);
  // Every bundle of every upload so far, in arrival order.
  std::vector<std::shared_ptr<APMPBMeasurementBundle>> uploadedBundles() const;
  // The names of the events in those bundles, in order.
  std::vector<std::string> uploadedEventNames() const;

  FakeService& service() { return service_; }

 private:
  struct State;

  const std::string appID_;
  // Declared before the service, so the service (and its threads) stop first.
  std::unique_ptr<State> state_;
  FakeService service_;
};

}  // namespace testing_support
