/*
 * Wires FakeService handlers for the two ad paths to scripted-answer queues kept in a heap State,
 * and reads the recorded requests back from the service filtered by method and path. The handlers
 * hold a raw State pointer, so the State must outlive the service's threads, which the member
 * order in the header provides.
 */
#include "tests/support/fake_ad_services.h"

namespace testing_support {

struct FakeAdServices::State {
  ScriptedAnswers<Answer> deepLink{{404}};
  ScriptedAnswers<Answer> attribution{{404}};
};

FakeAdServices::FakeAdServices() : state_(std::make_unique<State>()) {
  State* state = state_.get();
  // Each request takes the next scripted answer, sent as application/json; until scripted it is
  // the 404 in State.
  service_.respond("GET", kDeepLinkPath, [state](const Request&) {
    return state->deepLink.next().response("application/json");
  });
  service_.respond("POST", kAttributionPath, [state](const Request&) {
    return state->attribution.next().response("application/json");
  });
}

// Defined here, where State is complete, so the unique_ptr can destroy it.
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
