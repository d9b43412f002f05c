// A registration token looked up in memory by the token manager, against one locked map read
// of the same token by (entity, scope).
//   DefaultToken: tokenAndRequestIfNotExist with the default token held in memory.
//   CachedRecord: cachedTokenInfoWithAuthorizedEntity for a record in the token store's cache
//   (the keychain wrapper's in-memory cache, which keeps the archived record and the record
//   decoded from it).
//   CheckinPreferences: cachedCheckinPreferences of the check-in store once it has read its
//   saved credentials, and the device identifier from them.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "messaging/checkin/ZIRMessagingCheckinStore.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/token/ZIRMessagingTokenInfo.h"
#include "messaging/token/ZIRMessagingTokenManager.h"
#include "messaging/token/ZIRMessagingTokenStore.h"
#include "tests/support/temp_home.h"

namespace {

constexpr const char* kSenderID = "123456789000";
const std::string kToken =
    "cSentIdentifier00000:APA91bHPRgkF3JUikC4ENAHEeMrd41Zxv3hVZjC9KtT8OvPVGJ-hQMRKRrZuJAEcl7B338"
    "qju59zJMjw2DELjzEvxwYv7hH5Ynpc1ODQ0aT4U4OFEeco8ohsN5PjL1iC2dNtk2BAokeMCg2ZXKqpc8FXKmhX94kIxQ";

// One manager for the whole program, under a home of its own.
struct Fixture {
  testing_support::TemporaryHome home;
  std::shared_ptr<ZIRMessagingTokenManager> manager;
  ZIRMessagingCheckinStore checkinStore;

  Fixture() {
    home.useBundle({{"CFBundleShortVersionString", "1.0"}});
    manager = ZIRMessagingTokenManager::initWithHeartbeatLogger(nullptr);
    manager->setZcmSenderID(kSenderID);
    manager->tokenStore()->saveTokenInfoInCache(std::make_shared<ZIRMessagingTokenInfo>(
        kSenderID, "*", kToken, ZIRMessagingCurrentAppVersion(), std::nullopt));
    auto preferences = std::make_shared<ZIRMessagingCheckinPreferences>("9300000000000000001",
                                                                        "17000000000000000001");
    preferences->updateWithCheckinPlistContents(
        {{ZIRMessagingCheckinPreferences::kDigestKey, "digest"},
         {ZIRMessagingCheckinPreferences::kLastCheckinTimestampKey,
          std::int64_t{1'700'000'000'000}},
         {ZIRMessagingCheckinPreferences::kGServicesDataKey,
          platform::Dictionary{{"checkin_interval", "604800"}}}});
    checkinStore.saveCheckinPreferences(preferences, nullptr);
  }
};

Fixture& fixture() {
  static Fixture* const instance = new Fixture();
  return *instance;
}

// The floor: the token kept under "<entity>:<scope>" in a map behind a mutex.
struct LockedTokens {
  std::mutex mutex;
  std::map<std::string, std::string> tokens{{std::string(kSenderID) + ":*", kToken}};

  std::optional<std::string> find(const std::string& entity, const std::string& scope) {
    std::lock_guard lock(mutex);
    const auto found = tokens.find(entity + ":" + scope);
    if (found == tokens.end()) return std::nullopt;
    return found->second;
  }
};

void DefaultToken_Project(benchmark::State& state) {
  auto& manager = *fixture().manager;
  manager.saveDefaultTokenInfoInKeychain(kToken);
  for (auto _ : state) {
    auto token = manager.tokenAndRequestIfNotExist();
    benchmark::DoNotOptimize(token);
  }
}

void CachedRecord_Project(benchmark::State& state) {
  auto& manager = *fixture().manager;
  for (auto _ : state) {
    auto info = manager.cachedTokenInfoWithAuthorizedEntity(kSenderID, "*");
    std::optional<std::string> token;
    if (info) token = info->token();
    benchmark::DoNotOptimize(token);
  }
}

void CheckinPreferences_Project(benchmark::State& state) {
  auto& store = fixture().checkinStore;
  for (auto _ : state) {
    auto preferences = store.cachedCheckinPreferences();
    std::optional<std::string> deviceID;
    if (preferences) deviceID = preferences->deviceID();
    benchmark::DoNotOptimize(deviceID);
  }
}

void LockedMapRead(benchmark::State& state) {
  LockedTokens tokens;
  const std::string entity = kSenderID;
  for (auto _ : state) {
    auto token = tokens.find(entity, "*");
    benchmark::DoNotOptimize(token);
  }
}

void DefaultToken_Floor(benchmark::State& state) { LockedMapRead(state); }
void CachedRecord_Floor(benchmark::State& state) { LockedMapRead(state); }
void CheckinPreferences_Floor(benchmark::State& state) { LockedMapRead(state); }

}  // namespace

BENCHMARK(DefaultToken_Project);
BENCHMARK(DefaultToken_Floor);
BENCHMARK(CachedRecord_Project);
BENCHMARK(CachedRecord_Floor);
BENCHMARK(CheckinPreferences_Project);
BENCHMARK(CheckinPreferences_Floor);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
