#include "tests/support/fake_ad_services.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace testing_support {

struct FakeAdServices::State {
  std::mutex mutex;
  std::deque<Answer> deepLink{{404}};
  std::deque<Answer> attribution{{404}};
  bool deepLinkScripted = false;
  bool attributionScripted = false;
};

namespace fake_ad_services {

FakeService::Response responseFor(std::deque<FakeAdServices::Answer>& queued, std::mutex& mutex) {
  FakeAdServices::Answer answer;
  {
    std::lock_guard lock(mutex);
    answer = queued.front();
    if (queued.size() > 1) queued.pop_front();
  }
  FakeService::Response response;
  response.status = answer.status;
  if (!answer.body.empty()) response.headers.emplace_back("Content-Type", "application/json");
  for (auto& header : answer.headers) response.headers.push_back(std::move(header));
  response.body = std::move(answer.body);
  response.delaySeconds = answer.delaySeconds;
  response.dropConnection = answer.dropConnection;
  return response;
}

void queue(std::deque<FakeAdServices::Answer>& queued, bool& scripted, std::mutex& mutex,
           const FakeAdServices::Answer& answer, std::size_t times) {
  std::lock_guard lock(mutex);
  if (!scripted) queued.clear();
  scripted = true;
  for (std::size_t i = 0; i < times; ++i) queued.push_back(answer);
}

}  // namespace fake_ad_services

FakeAdServices::FakeAdServices() : state_(std::make_unique<State>()) {
  State* state = state_.get();
  service_.respond("GET", kDeepLinkPath, [state](const Request&) {
    return fake_ad_services::responseFor(state->deepLink, state->mutex);
  });
  service_.respond("POST", kAttributionPath, [state](const Request&) {
    return fake_ad_services::responseFor(state->attribution, state->mutex);
  });
}

FakeAdServices::~FakeAdServices() = default;

void FakeAdServices::scriptDeepLink(Answer answer, std::size_t times) {
  fake_ad_services::queue(state_->deepLink, state_->deepLinkScripted, state_->mutex, answer, times);
}

void FakeAdServices::scriptAttribution(Answer answer, std::size_t times) {
  fake_ad_services::queue(state_->attribution, state_->attributionScripted, state_->mutex, answer,
                          times);
}

std::vector<FakeAdServices::Request> FakeAdServices::requestsFor(const std::string& method,
                                                                 const std::string& path) const {
  std::vector<Request> matching;
  for (auto& request : service_.requests()) {
    if (request.method == method && request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::vector<FakeAdServices::Request> FakeAdServices::deepLinkRequests() const {
  return requestsFor("GET", kDeepLinkPath);
}

std::vector<FakeAdServices::Request> FakeAdServices::attributionRequests() const {
  return requestsFor("POST", kAttributionPath);
}

bool FakeAdServices::waitFor(const std::string& method, const std::string& path, std::size_t count,
                             double timeoutSeconds) const {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (requestsFor(method, path).size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool FakeAdServices::waitForDeepLinkRequests(std::size_t count, double timeoutSeconds) const {
  return waitFor("GET", kDeepLinkPath, count, timeoutSeconds);
}

bool FakeAdServices::waitForAttributionRequests(std::size_t count, double timeoutSeconds) const {
  return waitFor("POST", kAttributionPath, count, timeoutSeconds);
}

}  // namespace testing_support
