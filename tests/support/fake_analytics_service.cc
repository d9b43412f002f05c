#include "tests/support/fake_analytics_service.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include <zlib.h>

#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBTypedFields.h"

namespace testing_support {

struct FakeAnalyticsService::State {
  std::mutex mutex;
  std::deque<Answer> config{{404}};
  std::deque<Answer> upload{{204}};
  std::deque<Answer> experiments{{204}};
  bool configScripted = false;
  bool uploadScripted = false;
  bool experimentsScripted = false;
};

namespace {

// The zlib framing of the bytes: a two-byte header and an Adler-32 trailer around deflate.
std::string zlibStream(const std::string& bytes) {
  uLongf length = compressBound(static_cast<uLong>(bytes.size()));
  std::string packed(length, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &length,
               reinterpret_cast<const Bytef*>(bytes.data()),
               static_cast<uLong>(bytes.size())) != Z_OK) {
    return {};
  }
  packed.resize(length);
  return packed;
}

std::string packed(const FakeAnalyticsService::Answer& answer) {
  switch (answer.packing) {
  case FakeAnalyticsService::Answer::Packing::Gzip:
    return gzip(answer.body);
  case FakeAnalyticsService::Answer::Packing::Zlib:
    return zlibStream(answer.body);
  case FakeAnalyticsService::Answer::Packing::Plain:
    break;
  }
  return answer.body;
}

std::string encoded(const NANOMessageBase& message) {
  const auto bytes = message.protoBuffer();
  return bytes ? std::string(reinterpret_cast<const char*>(bytes->bytes()), bytes->length())
               : std::string();
}

FakeService::Response responseFor(std::deque<FakeAnalyticsService::Answer>& queued,
                                  std::mutex& mutex, const char* contentType) {
  FakeAnalyticsService::Answer answer;
  {
    std::lock_guard lock(mutex);
    answer = queued.front();
    if (queued.size() > 1) queued.pop_front();
  }
  FakeService::Response response;
  response.status = answer.status;
  if (!answer.body.empty()) response.headers.emplace_back("Content-Type", contentType);
  for (auto& header : answer.headers) response.headers.push_back(std::move(header));
  response.body = packed(answer);
  response.delaySeconds = answer.delaySeconds;
  response.dropConnection = answer.dropConnection;
  return response;
}

void queue(std::deque<FakeAnalyticsService::Answer>& queued, bool& scripted, std::mutex& mutex,
           const FakeAnalyticsService::Answer& answer, std::size_t times) {
  std::lock_guard lock(mutex);
  // The first scripted answer replaces the default one.
  if (!scripted) queued.clear();
  scripted = true;
  for (std::size_t i = 0; i < times; ++i) queued.push_back(answer);
}

}  // namespace

FakeAnalyticsService::FakeAnalyticsService(std::string appID)
    : appID_(std::move(appID)), state_(std::make_unique<State>()) {
  State* state = state_.get();
  service_.respond("GET", configPath(), [state](const Request&) {
    return responseFor(state->config, state->mutex, "application/x-protobuf");
  });
  service_.respond("POST", kUploadPath, [state](const Request&) {
    return responseFor(state->upload, state->mutex, "text/plain");
  });
  service_.respond("POST", kExperimentsPath, [state](const Request&) {
    return responseFor(state->experiments, state->mutex, "application/x-protobuf");
  });
}

FakeAnalyticsService::~FakeAnalyticsService() = default;

void FakeAnalyticsService::scriptConfig(Answer answer, std::size_t times) {
  queue(state_->config, state_->configScripted, state_->mutex, answer, times);
}

void FakeAnalyticsService::scriptUpload(Answer answer, std::size_t times) {
  queue(state_->upload, state_->uploadScripted, state_->mutex, answer, times);
}

void FakeAnalyticsService::scriptExperiments(Answer answer, std::size_t times) {
  queue(state_->experiments, state_->experimentsScripted, state_->mutex, answer, times);
}

std::string FakeAnalyticsService::encodeConfig(const APMPBMeasurementConfig& config) {
  return encoded(config);
}

std::string
FakeAnalyticsService::encodeExperimentResponse(const APMPBExperimentResponse& response) {
  return encoded(response);
}

std::vector<FakeAnalyticsService::Request>
FakeAnalyticsService::requestsFor(const std::string& method, const std::string& path) const {
  std::vector<Request> matching;
  for (auto& request : service_.requests()) {
    if (request.method == method && request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::vector<FakeAnalyticsService::Request> FakeAnalyticsService::configRequests() const {
  return requestsFor("GET", configPath());
}

std::vector<FakeAnalyticsService::Request> FakeAnalyticsService::uploads() const {
  return requestsFor("POST", kUploadPath);
}

std::vector<FakeAnalyticsService::Request> FakeAnalyticsService::experimentRequests() const {
  return requestsFor("POST", kExperimentsPath);
}

bool FakeAnalyticsService::waitFor(const std::string& method, const std::string& path,
                                   std::size_t count, double timeoutSeconds) const {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (requestsFor(method, path).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool FakeAnalyticsService::waitForConfigRequests(std::size_t count, double timeoutSeconds) const {
  return waitFor("GET", configPath(), count, timeoutSeconds);
}

bool FakeAnalyticsService::waitForUploads(std::size_t count, double timeoutSeconds) const {
  return waitFor("POST", kUploadPath, count, timeoutSeconds);
}

bool FakeAnalyticsService::waitForExperimentRequests(std::size_t count,
                                                     double timeoutSeconds) const {
  return waitFor("POST", kExperimentsPath, count, timeoutSeconds);
}

std::shared_ptr<APMPBExperimentRequest>
FakeAnalyticsService::decodeExperimentRequest(const Request& request) {
  if (request.inflatedBody.empty()) return nullptr;
  const auto data = platform::Data::fromString(request.inflatedBody);
  return APMPBExperimentRequest::initWithBuffer(&data);
}

std::shared_ptr<APMPBMeasurementBatch> FakeAnalyticsService::decodeBatch(const Request& upload) {
  if (upload.inflatedBody.empty()) return nullptr;
  const auto data = platform::Data::fromString(upload.inflatedBody);
  return APMPBMeasurementBatch::initWithBuffer(&data);
}

std::vector<std::shared_ptr<APMPBMeasurementBundle>> FakeAnalyticsService::uploadedBundles() const {
  std::vector<std::shared_ptr<APMPBMeasurementBundle>> bundles;
  for (const auto& upload : uploads()) {
    const auto batch = decodeBatch(upload);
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
      names.push_back(nano_get_string(event.get(), APMPBEventFields::kEventName).value_or(""));
    }
  }
  return names;
}

}  // namespace testing_support
