/*
 * Serves one app's settings path on each platform named at construction, answering every GET from
 * that platform's queued answers, which start as a single 200 "{}". The responders capture
 * references into State's map, so State must outlive the service's threads; the header declares it
 * first so the service is destroyed before it. Scripting a platform missing from the map throws
 * instead of adding a path.
 */
#include "tests/support/fake_settings_service.h"

#include <map>
#include <stdexcept>

namespace testing_support {

struct FakeSettingsService::State {
  // One script per platform, made at construction and never added to afterwards, so the
  // service threads read the map without a lock.
  std::map<std::string, ScriptedAnswers<Answer>, std::less<>> answers;
};

FakeSettingsService::FakeSettingsService(std::string appID, std::vector<std::string> platforms)
    : appID_(std::move(appID)), state_(std::make_unique<State>()) {
  for (const std::string& platform : platforms) {
    // std::map keeps element references valid while later platforms are inserted. A repeated
    // platform name reuses the existing entry.
    auto& answers =
        state_->answers.try_emplace(platform, Answer{.status = 200, .body = "{}"}).first->second;
    service_.respond("GET", settingsPath(platform), [&answers](const Request&) {
      return answers.next().response("application/json");
    });
  }
}

FakeSettingsService::~FakeSettingsService() = default;

std::string FakeSettingsService::settingsPath(std::string_view platform, std::string_view appID) {
  std::string path = "/spi/v2/platforms/";
  path += platform;
  path += "/viz/";
  path += appID;
  path += "/settings";
  return path;
}

void FakeSettingsService::script(Answer answer, std::size_t times, std::string_view platform) {
  const auto it = state_->answers.find(platform);
  if (it == state_->answers.end()) {
    throw std::invalid_argument("FakeSettingsService does not serve platform " +
                                std::string(platform));
  }
  // For example, scripting answer A with times 2 replaces the default, leaving A, A: the third and
  // later requests keep getting A.
  it->second.script(answer, times);
}

std::vector<FakeSettingsService::Request>
FakeSettingsService::requests(std::string_view platform) const {
  return service_.requestsTo("GET", settingsPath(platform));
}

bool FakeSettingsService::waitForRequests(std::size_t count, double timeoutSeconds,
                                          std::string_view platform) const {
  return service_.waitForRequestsTo("GET", settingsPath(platform), count, timeoutSeconds);
}

}  // namespace testing_support
