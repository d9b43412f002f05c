/*
 * Fakes the analytics service for tests on top of a FakeService. It serves one app's configuration
 * by GET, and takes uploads and experiment requests by POST, answering each request from its own
 * answer script. It also reads back what arrived: the recorded requests of each route, waits on
 * their counts, and the decoded upload batches with their bundles and event names. The responders
 * registered in the constructor read the scripts through a State owned beside the service, so
 * scripting from the test thread reaches requests answered on the service's threads.
 */
#include "tests/support/fake_analytics_service.h"

#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBTypedFields.h"

namespace testing_support {

// The three answer scripts, one per route. Until a test scripts otherwise, configuration starts
// from a 404 answer and uploads and experiment requests from 204 ones.
struct FakeAnalyticsService::State {
  ScriptedAnswers<Answer> config{{404}};
  ScriptedAnswers<Answer> upload{{204}};
  ScriptedAnswers<Answer> experiments{{204}};
};

namespace {

// A message without a protobuf buffer encodes to an empty string, which a ScriptedAnswer then
// sends with no body and no Content-Type.
std::string encoded(const NANOMessageBase& message) {
  const auto bytes = message.protoBuffer();
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->bytes()), bytes->length())
               : std::string();
}

}  // namespace

FakeAnalyticsService::FakeAnalyticsService(std::string appID)
    : appID_(std::move(appID)), state_(std::make_unique<State>()) {
  // The responders capture the State rather than this. State lives behind a unique_ptr and
  // outlives the service, which is destroyed first, so the pointer stays valid for every request
  // the service answers.
  State* state = state_.get();
  service_.respond("GET", configPath(), [state](const Request&) {
    // Configuration and experiment answers carry protobuf bytes; the upload answer is labelled
    // plain text. The content type is added only when the scripted answer has a body.
    return state->config.next().response("application/x-protobuf");
  });
  service_.respond("POST", kUploadPath,
                   [state](const Request&) { return state->upload.next().response("text/plain"); });
  service_.respond("POST", kExperimentsPath, [state](const Request&) {
    return state->experiments.next().response("application/x-protobuf");
  });
}

FakeAnalyticsService::~FakeAnalyticsService() = default;

void FakeAnalyticsService::scriptConfig(Answer answer, std::size_t times) {
  state_->config.script(answer, times);
}

void FakeAnalyticsService::scriptUpload(Answer answer, std::size_t times) {
  state_->upload.script(answer, times);
}

void FakeAnalyticsService::scriptExperiments(Answer answer, std::size_t times) {
  state_->experiments.script(answer, times);
}

std::string FakeAnalyticsService::encodeConfig(const APMPBMeasurementConfig& config) {
  return encoded(config);
}

std::string
FakeAnalyticsService::encodeExperimentResponse(const APMPBExperimentResponse& response) {
  return encoded(response);
}

std::vector<FakeAnalyticsService::Request> FakeAnalyticsService::configRequests() const {
  return service_.requestsTo("GET", configPath());
}

std::vector<FakeAnalyticsService::Request> FakeAnalyticsService::uploads() const {
  return service_.requestsTo("POST", kUploadPath);
}

std::vector<FakeAnalyticsService::Request> FakeAnalyticsService::experimentRequests() const {
  return service_.requestsTo("POST", kExperimentsPath);
}

bool FakeAnalyticsService::waitForConfigRequests(std::size_t count, double timeoutSeconds) const {
  return service_.waitForRequestsTo("GET", configPath(), count, timeoutSeconds);
}

bool FakeAnalyticsService::waitForUploads(std::size_t count, double timeoutSeconds) const {
  return service_.waitForRequestsTo("POST", kUploadPath, count, timeoutSeconds);
}

bool FakeAnalyticsService::waitForExperimentRequests(std::size_t count,
                                                     double timeoutSeconds) const {
  return service_.waitForRequestsTo("POST", kExperimentsPath, count, timeoutSeconds);
}

std::shared_ptr<APMPBExperimentRequest>
FakeAnalyticsService::decodeExperimentRequest(const Request& request) {
  // The recorded inflatedBody stays empty when a gzip body fails to inflate, so such an upload
  // decodes to null here instead of to an empty message.
  if (request.inflatedBody.empty()) return nullptr;
  const auto data = platform::Data::fromString(request.inflatedBody);
  return APMPBExperimentRequest::initWithBuffer(&data);
}

std::shared_ptr<APMPBMeasurementBatch> FakeAnalyticsService::decodeBatch(const Request& upload) {
  // Same rule as for experiment requests: an empty or uninflatable body yields null.
  if (upload.inflatedBody.empty()) return nullptr;
  const auto data = platform::Data::fromString(upload.inflatedBody);
  return APMPBMeasurementBatch::initWithBuffer(&data);
}

std::vector<std::shared_ptr<APMPBMeasurementBundle>> FakeAnalyticsService::uploadedBundles() const {
  std::vector<std::shared_ptr<APMPBMeasurementBundle>> bundles;
  // Uploads come back in arrival order, so bundles keep the order in which they were uploaded.
  for (const auto& upload : uploads()) {
    const auto batch = decodeBatch(upload);
    // An upload that does not decode adds no bundles and does not fail the test.
    if (!batch) continue;
    for (auto& bundle : APMMessagesAt<APMPBMeasurementBundle>(
             batch.get(), APMPBMeasurementBatchFields::kBundles)) {
      bundles.push_back(std::move(bundle));
    }
  }
  return bundles;
}

std::vector<std::string> FakeAnalyticsService::uploadedEventNames() const {
  std::vector<std::string> names;
  for (const auto& bundle : uploadedBundles()) {
    for (const auto& event :
         APMMessagesAt<APMPBEvent>(bundle.get(), APMPBMeasurementBundleFields::kEvents)) {
      // An event without a name field contributes an empty string, so the names stay aligned one
      // to one with the events.
      names.push_back(nano_get_string(event.get(), APMPBEventFields::kEventName).value_or(""));
    }
  }
  return names;
}

}  // namespace testing_support
