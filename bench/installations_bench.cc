// The installations client against its loopback fake: how long a fresh device waits for its
// first auth token (create, save, register, save), and that a burst of token calls is served
// by one registration. The pair TokenFromColdStart_Project / _Floor sets the first token
// against the least work that gets it: one libcurl POST (the HTTP client the URL session is
// built on) of the same registration to the same fake. The pair TokenFromColdStartDurable
// sets it against that POST plus the synced writes a cold start keeps on disk, each done the
// least way. Ratios printed at the end.
#include <curl/curl.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/durable_file.h"
#include "bench/ratio_reporter.h"
#include "foundation/ZIRHeartbeatLogger.h"
#include "foundation/ZULKeychainStorage.h"
#include "installations/ZIRInstallationsAPIService.h"
#include "installations/ZIRInstallationsBackoffController.h"
#include "installations/ZIRInstallationsIDController.h"
#include "installations/ZIRInstallationsIIDStore.h"
#include "installations/ZIRInstallationsIIDTokenStore.h"
#include "installations/ZIRInstallationsStore.h"
#include "platform/keychain.h"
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

// The keychain keeps one connection open across calls; a device taken away leaves it on a
// file that is gone, and the next call closes it, which also frees the file's blocks. A
// lookup in a home that outlives the devices pays that close outside the measure, so that
// each cold start opens its keychain as a new device does, with nothing left to close but an
// unused connection.
void leaveKeychainInScratchHome() {
  std::optional<platform::Value> found;
  platform::SecItemCopyMatching(
      platform::Dictionary{{platform::kSecClass, platform::kSecClassGenericPassword},
                           {platform::kSecAttrService, "bench.scratch"}},
      &found);
}

// One token call on an empty device, as BM_TokenFromColdStart/1. The device and the fake are
// made and taken down outside the measure, as for the floor.
void TokenFromColdStart_Project(benchmark::State& state) {
  testing_support::TemporaryHome scratch;
  for (auto _ : state) {
    state.PauseTiming();
    auto home = std::make_unique<testing_support::TemporaryHome>();
    home->useBundle();
    auto service = std::make_unique<testing_support::FakeInstallationsService>();
    waitUntilServing(*service);
    auto controller = makeController(*service);
    state.ResumeTiming();

    const ZBLPromisePtr token = controller->getAuthTokenForcingRefresh(false);
    // Told on the main queue, as a caller is: the pump looks at a bare condition only every
    // few milliseconds, which would be counted as part of the start.
    bool answered = false;
    token->observeOnQueue(
        platform::Queue::main(), [&answered](const ZBLObject&) { answered = true; },
        [&answered](const platform::ErrorPtr&) { answered = true; });
    const bool settled = testing_support::pumpMainQueueUntil([&] { return answered; });

    state.PauseTiming();
    const bool failed = !settled || token->error();
    controller.reset();
    service.reset();
    home.reset();
    leaveKeychainInScratchHome();
    if (failed) {
      state.SkipWithError("the token call failed");
      break;
    }
    state.ResumeTiming();
  }
}

// What a cold token keeps on disk, each write synced: the keychain's database made on the
// empty device and three items committed to it (in write-ahead mode with full sync, one sync
// of the log each), and three small files written whole (the file synced, then its folder,
// so the rename is kept too): the eleven syncs of the client's cold start, and the few SQLite
// adds of its own. Done the least way: SQLite called directly, the new file synced once, no
// schema check, no queue. The database stays open, as the keychain's does, so that closing it
// does not add a checkpoint.
constexpr int kKeychainCommits = 3;
constexpr int kReplacedFiles = 3;

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;

bool keychainCommits(const std::filesystem::path& folder, Database& kept) {
  sqlite3* db = nullptr;
  const std::string path = (folder / "keychain.db").string();
  // The new file is made without a sync at each step and synced once, whole.
  bool written = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
                 sqlite3_exec(db,
                              "PRAGMA synchronous=OFF; PRAGMA journal_mode=WAL; "
                              "CREATE TABLE items (id INTEGER PRIMARY KEY, data BLOB NOT NULL); "
                              "PRAGMA wal_checkpoint(TRUNCATE)",
                              nullptr, nullptr, nullptr) == SQLITE_OK;
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  written = written && file >= 0 && ::fdatasync(file) == 0;
  if (file >= 0) ::close(file);
  written = written &&
            sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* insert = nullptr;
  written = written && sqlite3_prepare_v2(db, "INSERT INTO items (data) VALUES (?)", -1, &insert,
                                          nullptr) == SQLITE_OK;
  const std::string record(200, 'k');
  for (int i = 0; i < kKeychainCommits && written; ++i) {
    written = sqlite3_bind_blob(insert, 1, record.data(), static_cast<int>(record.size()),
                                SQLITE_STATIC) == SQLITE_OK &&
              sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
  }
  sqlite3_finalize(insert);
  kept.reset(db);
  return written;
}

bool syncedWrites(const std::filesystem::path& folder, Database& kept) {
  if (!keychainCommits(folder, kept)) return false;
  const std::string record(200, 'f');
  const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return false;
  bool written = true;
  for (int i = 0; i < kReplacedFiles && written; ++i) {
    written = bench_support::replaceFileDurably(directory, "file" + std::to_string(i), record);
  }
  ::close(directory);
  return written;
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
void postRegistration(benchmark::State& state, bool durable) {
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
    std::optional<testing_support::TemporaryHome> home;
    if (durable) home.emplace();
    Database keychain;
    state.ResumeTiming();

    if (durable && !syncedWrites(home->path(), keychain)) {
      state.SkipWithError("a synced write failed");
      break;
    }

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
    keychain.reset();
    home.reset();
    if (code != CURLE_OK || status != 200 || received == 0) {
      state.SkipWithError("the registration failed");
      break;
    }
    state.ResumeTiming();
  }
}

void TokenFromColdStartDurable_Project(benchmark::State& state) {
  TokenFromColdStart_Project(state);
}

BENCHMARK(TokenFromColdStart_Project)->Unit(benchmark::kMillisecond)->Iterations(40);
BENCHMARK(TokenFromColdStartDurable_Project)->Unit(benchmark::kMillisecond)->Iterations(40);
void TokenFromColdStart_Floor(benchmark::State& state) { postRegistration(state, false); }
void TokenFromColdStartDurable_Floor(benchmark::State& state) { postRegistration(state, true); }

BENCHMARK(TokenFromColdStart_Floor)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK(TokenFromColdStartDurable_Floor)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
