// The installations client against its loopback fake: how long a fresh device waits for its
// first auth token (create, save, register, save), and that a burst of token calls is served
// by one registration. The pair TokenFromColdStart_Project / _Floor sets the first token
// against the least work that gets it: one libcurl POST (the HTTP client the URL session is
// built on) of the same registration to the same fake. Ratios printed at the end.
#include <curl/curl.h>
#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "foundation/ZIRHeartbeatLogger.h"
#include "foundation/ZULKeychainStorage.h"
#include "installations/ZIRInstallationsAPIService.h"
#include "installations/ZIRInstallationsBackoffController.h"
#include "installations/ZIRInstallationsIDController.h"
#include "installations/ZIRInstallationsIIDStore.h"
#include "installations/ZIRInstallationsIIDTokenStore.h"
#include "installations/ZIRInstallationsStore.h"
#include "platform/url_session.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace {

constexpr const char* kAppID = "1:123:ios:abc";

std::shared_ptr<ZIRInstallationsIDController>
makeController(const testing_support::FakeInstallationsService& service) {
  auto APIService = std::make_shared<ZIRInstallationsAPIService>(
      platform::URLSession::create({}), "AKey", service.projectID(),
      std::make_shared<ZIRHeartbeatLogger>(kAppID), service.baseURL());
  auto store = std::make_shared<ZIRInstallationsStore>(
      std::make_shared<ZULKeychainStorage>(
          ZIRInstallationsIDController::keychainServiceWithAppID(kAppID)),
      std::nullopt);
  return ZIRInstallationsIDController::initWithReroraAppID(
      kAppID, "bench-app", std::move(store), std::move(APIService),
      std::make_shared<ZIRInstallationsIIDStore>(),
      std::make_shared<ZIRInstallationsIIDTokenStore>("123"),
      std::make_shared<ZIRInstallationsBackoffController>());
}

// Each iteration starts on an empty device (its own home) and a service that has never seen it;
// `calls` token requests are made at once and all must be answered.
void BM_TokenFromColdStart(benchmark::State& state) {
  const auto calls = static_cast<std::size_t>(state.range(0));
  std::size_t requests = 0;
  for (auto _ : state) {
    state.PauseTiming();
    testing_support::TemporaryHome home;
    home.useBundle();
    testing_support::FakeInstallationsService service;
    const auto controller = makeController(service);
    state.ResumeTiming();

    std::vector<ZBLPromisePtr> tokens;
    for (std::size_t i = 0; i < calls; ++i) {
      tokens.push_back(controller->getAuthTokenForcingRefresh(false));
    }
    const bool settled = testing_support::pumpMainQueueUntil([&] {
      for (const ZBLPromisePtr& token : tokens) {
        if (token->isPending()) return false;
      }
      return true;
    });

    state.PauseTiming();
    for (const ZBLPromisePtr& token : tokens) {
      if (!settled || token->error()) state.SkipWithError("a token call failed");
    }
    requests = service.requests().size();
    if (requests != 1) state.SkipWithError("the calls were not served by one registration");
    state.ResumeTiming();
  }
  state.counters["requests"] = static_cast<double>(requests);
}
BENCHMARK(BM_TokenFromColdStart)->Arg(1)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

std::size_t discardBody(char*, std::size_t size, std::size_t count, void* received) {
  *static_cast<std::size_t*>(received) += size * count;
  return size * count;
}

// Returns once the fake answers: it starts its threads after it starts listening, and that
// work belongs to neither side of the pair.
void waitUntilServing(const testing_support::FakeInstallationsService& service) {
  CURL* easy = curl_easy_init();
  std::size_t received = 0;
  const std::string url = service.baseURL() + "/ready";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discardBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

// One token call on an empty device, as BM_TokenFromColdStart/1. The device and the fake are
// made and taken down outside the measure, as for the floor.
void TokenFromColdStart_Project(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto home = std::make_unique<testing_support::TemporaryHome>();
    home->useBundle();
    auto service = std::make_unique<testing_support::FakeInstallationsService>();
    waitUntilServing(*service);
    auto controller = makeController(*service);
    state.ResumeTiming();

    const ZBLPromisePtr token = controller->getAuthTokenForcingRefresh(false);
    const bool settled = testing_support::pumpMainQueueUntil([&] { return !token->isPending(); });

    state.PauseTiming();
    const bool failed = !settled || token->error();
    controller.reset();
    service.reset();
    home.reset();
    if (failed) {
      state.SkipWithError("the token call failed");
      break;
    }
    state.ResumeTiming();
  }
}

// The registration the client sends, recorded once from a real cold start.
const testing_support::FakeService::Request& registrationRequest() {
  static const testing_support::FakeService::Request request =
      []() -> testing_support::FakeService::Request {
    testing_support::TemporaryHome home;
    home.useBundle();
    testing_support::FakeInstallationsService service;
    const auto controller = makeController(service);
    const ZBLPromisePtr token = controller->getAuthTokenForcingRefresh(false);
    if (!testing_support::pumpMainQueueUntil([&] { return !token->isPending(); })) return {};
    const auto requests =
        service.requests(testing_support::FakeInstallationsService::Operation::Create);
    return requests.empty() ? testing_support::FakeService::Request{} : requests.front();
  }();
  return request;
}

// The same registration posted with libcurl's easy interface, headers and body as recorded,
// to a fresh fake each time; the fake's answer carries the first token.
void TokenFromColdStart_Floor(benchmark::State& state) {
  const testing_support::FakeService::Request& recorded = registrationRequest();
  if (recorded.body.empty()) {
    state.SkipWithError("no registration was recorded");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto service = std::make_unique<testing_support::FakeInstallationsService>();
    waitUntilServing(*service);
    const std::string url = service->baseURL() + recorded.path;
    state.ResumeTiming();

    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : recorded.headers) {
      if (strcasecmp(name.c_str(), "Host") == 0 ||
          strcasecmp(name.c_str(), "Content-Length") == 0) {
        continue;
      }
      headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    std::size_t received = 0;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(recorded.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, recorded.body.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discardBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &received);
    const CURLcode code = curl_easy_perform(easy);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);

    state.PauseTiming();
    service.reset();
    if (code != CURLE_OK || status != 200 || received == 0) {
      state.SkipWithError("the registration failed");
      break;
    }
    state.ResumeTiming();
  }
}

BENCHMARK(TokenFromColdStart_Project)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(TokenFromColdStart_Floor)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
