#include "sessions/settings/SessionsSettings.h"

#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "foundation/ZIRLogger.h"
#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZULUserDefaults.h"
#include "foundation/tests/log_capture.h"
#include "sessions/event/ApplicationInfo.h"
#include "sessions/settings/LocalOverrideSettings.h"
#include "sessions/settings/RemoteSettings.h"
#include "sessions/settings/SDKDefaultSettings.h"
#include "sessions/settings/SettingsCacheClient.h"
#include "sessions/settings/SettingsDownloader.h"
#include "sessions/tests/SessionsTestSupport.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace sessions_settings_test {
namespace {

using sessions_testing::ScriptedInstallations;

constexpr const char* kAppID = "1:123456789:macos:abcdef0123";
const platform::Date kNow = platform::Date::fromTimeIntervalSince1970(1'750'000'000);

// Downloads that wait until the test completes them.
class HeldDownloads : public SettingsDownloadClient {
 public:
  void download(Completion completion) override {
    std::lock_guard lock(mutex_);
    pending_.push_back(std::move(completion));
    ++started_;
  }
  int started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  void completeNext(const SettingsDownloadResult& result) {
    Completion completion;
    {
      std::lock_guard lock(mutex_);
      ASSERT_FALSE(pending_.empty());
      completion = std::move(pending_.front());
      pending_.pop_front();
    }
    completion(result);
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Completion> pending_;
  int started_ = 0;
};

class SessionsSettingsTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    ZIRLoggerSetLevel(ZULLoggerLevelDebug);
    home_.useBundle();
  }
  void TearDown() override { ZIRLoggerSetLevel(ZULLoggerLevelNotice); }

  std::shared_ptr<ApplicationInfo> appInfo(std::string build = "241") const {
    return std::make_shared<ApplicationInfo>(
        kAppID, nullptr, std::map<std::string, std::string>{},
        platform::Dictionary{{"CFBundleShortVersionString", "2.4"},
                             {"CFBundleVersion", std::move(build)}});
  }
  std::shared_ptr<RemoteSettings> remote(std::shared_ptr<SettingsDownloadClient> downloader,
                                         std::string build = "241") {
    return std::make_shared<RemoteSettings>(appInfo(std::move(build)), std::move(downloader),
                                            cache_);
  }
  SessionsSettings layered(std::shared_ptr<SettingsProtocol> remoteLayer) {
    return SessionsSettings(std::make_shared<SDKDefaultSettings>(),
                            std::make_shared<LocalOverrideSettings>(), std::move(remoteLayer));
  }
  // Settings stored as a download made `age` seconds before kNow would have left them.
  void storeDownload(const platform::Dictionary& content, double age, std::string appID = kAppID,
                     std::string version = "2.4 (241)") {
    cache_->setStoredContent(content);
    cache_->setStoredKey(
        CacheKey{kNow.addingTimeInterval(-age), std::move(appID), std::move(version)});
  }

  // A suite of its own per test: a suite keeps the file it first opened for the whole process.
  std::shared_ptr<ZULUserDefaults> defaults_ = std::make_shared<ZULUserDefaults>(
      "sessions-settings-test-" +
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  std::shared_ptr<SettingsCache> cache_ = std::make_shared<SettingsCache>(defaults_);
  std::shared_ptr<HeldDownloads> downloads_ = std::make_shared<HeldDownloads>();
};

platform::Dictionary appQuality(platform::Dictionary values) {
  return platform::Dictionary{{"app_quality", std::move(values)}};
}

TEST_F(SessionsSettingsTest, NothingStoredAndNoInfoPlistKeysGiveEnabledTheFullRateAndHalfAnHour) {
  const SessionsSettings settings = layered(remote(downloads_));
  EXPECT_TRUE(settings.enabled());
  EXPECT_EQ(settings.sampleRate(), 1.0);
  EXPECT_EQ(settings.timeoutSeconds(), 1800);
}

TEST_F(SessionsSettingsTest, EachValueComesFromTheFirstLayerWithAnOpinion) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  const struct {
    platform::Dictionary info;
    platform::Dictionary stored;
    bool enabled;
    double sampleRate;
    double timeoutSeconds;
  } cases[] = {
      {{},
       appQuality({{"sessions_enabled", false},
                   {"sampling_rate", 0.25},
                   {"session_timeout_seconds", 600}}),
       false,
       0.25,
       600},
      // Info.plist wins over the settings service.
      {{{"ZiruzadaSessionsEnabled", true},
        {"ZiruzadaSessionsSampingRate", 0.5},
        {"ZiruzadaSessionsTimeout", 60}},
       appQuality({{"sessions_enabled", false},
                   {"sampling_rate", 0.25},
                   {"session_timeout_seconds", 600}}),
       true,
       0.5,
       60},
      // A time-out written as text, and a switch written as a number, are no opinion.
      {{{"ZiruzadaSessionsTimeout", "900"}, {"ZiruzadaSessionsEnabled", 0}},
       appQuality({{"sessions_enabled", false}, {"session_timeout_seconds", 600}}),
       false,
       1.0,
       600},
      {{{"ZiruzadaSessionsTimeout", "900"}}, {}, true, 1.0, 1800},
      {{{"ZiruzadaSessionsTimeout", 0}}, {}, true, 1.0, 0},
      // Only an "app_quality" object speaks, and only with values of its kinds.
      {{}, {{"app_quality", "sessions_enabled"}, {"sampling_rate", 0.5}}, true, 1.0, 1800},
      {{},
       appQuality({{"sessions_enabled", "false"},
                   {"sampling_rate", "0.5"},
                   {"session_timeout_seconds", platform::Array{60}}}),
       true,
       1.0,
       1800},
      // A number that is no number of anything leaves the value to the next layer.
      {{{"ZiruzadaSessionsSampingRate", kInfinity}},
       appQuality({{"sampling_rate", -kInfinity}, {"session_timeout_seconds", kInfinity}}),
       true,
       1.0,
       1800},
  };
  for (const auto& c : cases) {
    home_.useBundle(c.info);
    cache_->clearStore();
    if (!c.stored.empty()) storeDownload(c.stored, 0);
    const SessionsSettings settings = layered(remote(downloads_));
    const std::string label =
        platform::Value(c.info).description() + " / " + platform::Value(c.stored).description();
    EXPECT_EQ(settings.enabled(), c.enabled) << label;
    EXPECT_EQ(settings.sampleRate(), c.sampleRate) << label;
    EXPECT_EQ(settings.timeoutSeconds(), c.timeoutSeconds) << label;
  }
}

// A key made "in the future" means the clock was set back since: its age says nothing, and
// trusting it would keep the cache fresh for as long as the clock was moved.
TEST_F(SessionsSettingsTest, ACacheIsStaleOnlyPastItsLifetime) {
  const struct {
    std::optional<platform::Value> cacheDuration;
    double age;
    bool stale;
  } cases[] = {
      {std::nullopt, 3600, false}, {std::nullopt, 3601, true}, {7200, 3601, false},
      {7200, 7201, true},          {"7200", 3601, true},       {std::nullopt, -86400, true},
  };
  for (const auto& c : cases) {
    platform::Dictionary content = appQuality({{"sampling_rate", 0.25}});
    if (c.cacheDuration) content.set("cache_duration", *c.cacheDuration);
    storeDownload(content, c.age);
    LogCapture log;
    EXPECT_EQ(remote(downloads_)->isStale(kNow), c.stale) << c.age;
    EXPECT_EQ(log.contains("[Settings] Cache TTL expired"), c.stale) << c.age;
    // Stale by age or not, the cache keeps what it has.
    EXPECT_EQ(cache_->storedContent(), content);
  }
}

TEST_F(SessionsSettingsTest, AStaleCacheKeepsItsValuesUntilADownloadReplacesThem) {
  storeDownload(appQuality({{"sampling_rate", 0.25}}), 3601);
  const auto remoteLayer = remote(downloads_);
  SessionsSettings settings = layered(remoteLayer);

  settings.refresh(kNow);

  EXPECT_EQ(downloads_->started(), 1);
  EXPECT_EQ(settings.sampleRate(), 0.25);
  const platform::Dictionary answer = appQuality({{"sampling_rate", 0.75}});
  downloads_->completeNext(answer);
  EXPECT_EQ(settings.sampleRate(), 0.75);
  EXPECT_EQ(cache_->storedContent(), answer);
  // The key is made at the time handed to the refresh.
  EXPECT_EQ(cache_->storedKey(), (CacheKey{kNow, kAppID, "2.4 (241)"}));

  LogCapture log;
  settings.refresh(kNow.addingTimeInterval(3600));
  EXPECT_EQ(downloads_->started(), 1);
  EXPECT_TRUE(log.contains("[Settings] Cache is not expired, no fetch will be made."));
}

TEST_F(SessionsSettingsTest, AnotherAppIdentifierOrADamagedKeyClearsTheCacheAtOnce) {
  const struct {
    const char* why;
    std::function<void(SettingsCache&, ZULUserDefaults&)> damage;
  } cases[] = {
      {"[Settings] Cache expired because Rerora App ID changed",
       [](SettingsCache& cache, ZULUserDefaults&) {
         cache.setStoredKey(CacheKey{kNow, "1:999:macos:another", "2.4 (241)"});
       }},
      {"[Settings] Could not load settings cache key",
       [](SettingsCache&, ZULUserDefaults& defaults) {
         defaults.setObject(platform::Data::fromString("{}"), SettingsCache::kCacheKeyKey);
       }},
      {"[Settings] Could not load settings cache key",
       [](SettingsCache&, ZULUserDefaults& defaults) {
         defaults.removeObjectForKey(SettingsCache::kCacheKeyKey);
       }},
  };
  for (const auto& c : cases) {
    storeDownload(appQuality({{"sessions_enabled", false}}), 0);
    c.damage(*cache_, *defaults_);
    SessionsSettings settings = layered(remote(downloads_));
    LogCapture log;

    settings.refresh(kNow);

    EXPECT_TRUE(log.contains(c.why)) << c.why;
    EXPECT_FALSE(defaults_->objectForKey(SettingsCache::kSettingsKey)) << c.why;
    EXPECT_FALSE(defaults_->objectForKey(SettingsCache::kCacheKeyKey)) << c.why;
    // The defaults apply before any download answers.
    EXPECT_TRUE(settings.enabled()) << c.why;
    downloads_->completeNext(SettingsDownloaderError(SettingsDownloaderError::Case::URLSessionError,
                                                     "The Internet connection is offline."));
  }
}

TEST_F(SessionsSettingsTest, AnotherAppVersionIsStaleButKeepsTheCache) {
  storeDownload(appQuality({{"sessions_enabled", false}}), 0);
  SessionsSettings settings = layered(remote(downloads_, "242"));
  LogCapture log;

  settings.refresh(kNow);

  EXPECT_TRUE(log.contains("[Settings] Cache expired because app version changed"));
  EXPECT_EQ(downloads_->started(), 1);
  EXPECT_FALSE(settings.enabled());
}

TEST_F(SessionsSettingsTest, OneDownloadAtATimeAndAFailedOneKeepsTheCache) {
  storeDownload(appQuality({{"sessions_enabled", false}}), 4000);
  const std::optional<platform::Value> storedKey =
      defaults_->objectForKey(SettingsCache::kCacheKeyKey);
  SessionsSettings settings = layered(remote(downloads_));

  settings.refresh(kNow);
  settings.refresh(kNow);
  EXPECT_EQ(downloads_->started(), 1);

  LogCapture log;
  downloads_->completeNext(SettingsDownloaderError(SettingsDownloaderError::Case::URLSessionError,
                                                   "The Internet connection is offline."));
  EXPECT_TRUE(log.contains("[Settings] Fetching newest settings failed with error: "
                           "URLSessionError(\"The Internet connection is offline.\")"));
  EXPECT_FALSE(settings.enabled());
  EXPECT_EQ(defaults_->objectForKey(SettingsCache::kCacheKeyKey), storedKey);

  settings.refresh(kNow);
  EXPECT_EQ(downloads_->started(), 2);
}

// The store as the download's answer writes it, with a refresh made by another thread between
// the answer's two writes.
class CacheRefreshedMidAnswer : public SettingsCacheClient {
 public:
  explicit CacheRefreshedMidAnswer(std::shared_ptr<SettingsCache> cache)
      : cache_(std::move(cache)) {}
  std::function<void()> afterContent;

  platform::Dictionary storedContent() const override { return cache_->storedContent(); }
  void setStoredContent(const platform::Dictionary& content) override {
    cache_->setStoredContent(content);
    if (afterContent) std::exchange(afterContent, nullptr)();
  }
  std::optional<CacheKey> storedKey() const override { return cache_->storedKey(); }
  void setStoredKey(const std::optional<CacheKey>& key) override { cache_->setStoredKey(key); }
  void clearStore() override { cache_->clearStore(); }

 private:
  const std::shared_ptr<SettingsCache> cache_;
};

TEST_F(SessionsSettingsTest, ARefreshBetweenAnAnswersTwoWritesKeepsTheAnswerAndAsksNothingMore) {
  const auto cache = std::make_shared<CacheRefreshedMidAnswer>(cache_);
  const auto remoteLayer = std::make_shared<RemoteSettings>(appInfo(), downloads_, cache);
  cache->afterContent = [&] { remoteLayer->refreshIfExpired(kNow.addingTimeInterval(60)); };

  remoteLayer->refreshIfExpired(kNow);
  const platform::Dictionary answer = appQuality({{"sessions_enabled", false}});
  downloads_->completeNext(answer);

  EXPECT_EQ(cache_->storedContent(), answer);
  EXPECT_EQ(cache_->storedKey(), (CacheKey{kNow, kAppID, "2.4 (241)"}));
  remoteLayer->refreshIfExpired(kNow.addingTimeInterval(60));
  EXPECT_EQ(downloads_->started(), 1);
}

TEST_F(SessionsSettingsTest, InstallationsAnsweringNeitherDoNotHoldUpLaterRefreshes) {
  testing_support::ScopedEnvironment address(ZIRServiceHosts::kSettingsServiceURLEnvironment,
                                             "http://127.0.0.1:9");
  auto installations = std::make_shared<ScriptedInstallations>();
  installations->identifierAnswer = {std::nullopt, nullptr};
  SessionsSettings settings =
      layered(remote(std::make_shared<SettingsDownloader>(appInfo(), installations)));
  LogCapture log;

  settings.refresh(kNow);
  settings.refresh(kNow);

  EXPECT_EQ(installations->identifierRequests(), 2);
  EXPECT_TRUE(log.contains("[Settings] Fetching newest settings failed with error: "
                           "InstallationIDError("));
  EXPECT_TRUE(cache_->storedContent().empty());
}

TEST_F(SessionsSettingsTest, AnAnswerWithANullSomewhereStillTurnsSessionsOffAndIsKept) {
  testing_support::FakeSettingsService service(kAppID);
  testing_support::ScopedEnvironment address(ZIRServiceHosts::kSettingsServiceURLEnvironment,
                                             service.baseURL());
  service.script({.status = 200,
                  .body = R"({"app_quality":{"sessions_enabled":false},"cache_duration":3600,)"
                          R"("fabric":{"org_id":null}})"});
  SessionsSettings settings = layered(remote(
      std::make_shared<SettingsDownloader>(appInfo(), std::make_shared<ScriptedInstallations>())));

  settings.refresh(kNow);

  // The answer is cached on the session's queue; the real-time limit only guards a hang.
  ASSERT_TRUE(
      testing_support::pumpMainQueueUntil([&] { return !cache_->storedContent().empty(); }));
  EXPECT_FALSE(settings.enabled());
  EXPECT_EQ(
      cache_->storedContent(),
      (platform::Dictionary{{"app_quality", platform::Dictionary{{"sessions_enabled", false}}},
                            {"cache_duration", 3600},
                            {"fabric", platform::Dictionary{}}}));
  // Fresh for its lifetime: the next launch does not ask again.
  settings.refresh(kNow.addingTimeInterval(60));
  EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace sessions_settings_test
