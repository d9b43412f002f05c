#include "tests/support/fake_ad_services.h"

namespace testing_support {

struct FakeAdServices::State {
  ScriptedAnswers<Answer> deepLink{{404}};
  ScriptedAnswers<Answer> attribution{{404}};
};

namespace fake_ad_services {

FakeService::Response responseFor(FakeAdServices::Answer answer) {
  FakeService::Response response;
  response.status = answer.status;
  if (!answer.body.empty()) response.headers.emplace_back("Content-Type", "application/json");
  for (auto& header : answer.headers) response.headers.push_back(std::move(header));
  response.body = std::move(answer.body);
  response.delaySeconds = answer.delaySeconds;
  response.dropConnection = answer.dropConnection;
  return response;
}

}  // namespace fake_ad_services

FakeAdServices::FakeAdServices() : state_(std::make_unique<State>()) {
  State* state = state_.get();
  service_.respond("GET", kDeepLinkPath, [state](const Request&) {
    return fake_ad_services::responseFor(state->deepLink.next());
  });
  service_.respond("POST", kAttributionPath, [state](const Request&) {
    return fake_ad_services::responseFor(state->attribution.next());
  });
}

FakeAdServices::~FakeAdServices() = default;

void FakeAdServices::scriptDeepLink(Answer answer, std::size_t times) {
  state_->deepLink.script(answer, times);
}

void FakeAdServices::scriptAttribution(Answer answer, std::size_t times) {
  state_->attribution.script(answer, times);
}

std::vector<FakeAdServices::Request> FakeAdServices::deepLinkRequests() const {
  return service_.requestsTo("GET", kDeepLinkPath);
}

std::vector<FakeAdServices::Request> FakeAdServices::attributionRequests() const {
  return service_.requestsTo("POST", kAttributionPath);
}

bool FakeAdServices::waitForDeepLinkRequests(std::size_t count, double timeoutSeconds) const {
  return service_.waitForRequestsTo("GET", kDeepLinkPath, count, timeoutSeconds);
}

bool FakeAdServices::waitForAttributionRequests(std::size_t count, double timeoutSeconds) const {
  return service_.waitForRequestsTo("POST", kAttributionPath, count, timeoutSeconds);
}

}  // namespace testing_support
