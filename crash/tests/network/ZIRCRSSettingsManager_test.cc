// The settings download against a loopback settings service: the request and its headers, the
// answer saved byte for byte and cached, no request without a valid token, failures that leave
// the cached settings as they were and say why, and a redirect elsewhere that carries no
// developer token.
#include "crash/network/ZIRCRSSettingsManager.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/network/ZIRCRSVABNetworkClient.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/clock.h"
#include "platform/json.h"
#include "platform/locale.h"
#include "tests/support/fake_settings_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace zircrs_settings_manager_test {
namespace {

namespace fs = std::filesystem;
using testing_support::FakeSettingsService;
using testing_support::ScopedEnvironment;

// Executable fixtures; SetUp builds the application identifier model from one of them. The request
// query must carry that model's build instance ID and install source.
const fs::path kFixtures = fs::path(VILMO_CRASH_TEST_FIXTURES) / "macho";
// A space is not allowed in a path: the request escapes it.
constexpr const char* kAppID = "1:123:mac:a b";
// The escaped form that the fake service is set up to answer under. It is also the form the first
// test expects in the request path.
constexpr const char* kAppIDInPath = "1:123:mac:a%20b";
// The platform key under which answers are scripted and requests are recorded, on every service in
// this file.
constexpr const char* kMac = FakeSettingsService::kCrashPlatform;
// A real-time bound on waiting for a download to finish, so a download that never ends fails the
// wait instead of hanging the test.
constexpr auto kGuard = std::chrono::seconds(20);

// Reads in binary mode, so bytes compare exactly, whitespace and final newline included. A file
// that cannot be opened reads as an empty string.
std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ZIRCRSSettingsManagerTest : public testing_support::TemporaryHomeTest {
 protected:
  // The bundle values are set before the models are built: "45" and "2.1" come back as
  // build_version and display_version in the query.
  void SetUp() override {
    home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"},
                     {"CFBundleShortVersionString", "2.1"},
                     {"CFBundleVersion", "45"}});
    // Raised for each test and set back to notice in TearDown, so the level does not carry over
    // into other tests.
    ZIRLoggerSetLevel(ZULLoggerLevelDebug);
    fileManager_ = std::make_shared<ZIRCRSFileManager>();
    appIDModel_ = ZIRCRSApplicationIdentifierModel::initWithExecutablePath(
        (kFixtures / "tiny-x86_64").string());
    // A fatal failure in SetUp skips the test body, which would otherwise use a null model.
    ASSERT_NE(appIDModel_, nullptr);
    settings_ = std::make_shared<ZIRCRSSettings>(fileManager_, appIDModel_);
    // The install identifier model gets an empty installations pointer.
    installIDModel_ =
        std::make_shared<ZIRCRSInstallIdentifierModel>(std::shared_ptr<ZIRInstallations>());
  }
  void TearDown() override { ZIRLoggerSetLevel(ZULLoggerLevelNotice); }

  // Each call makes a new manager. All managers share the fixture's models, settings and file
  // manager, so whatever one download saves is visible to the next.
  std::shared_ptr<ZIRCRSSettingsManager> manager() {
    return ZIRCRSSettingsManager::initWithAppIDModel(appIDModel_, installIDModel_, settings_,
                                                     fileManager_, kAppID);
  }

  // One download to its end; the operation, for its error.
  std::shared_ptr<ZIRCRSDownloadAndSaveSettingsOperation> download() {
    auto settingsManager = manager();
    // A valid token, so the operation is started. AnInvalidTokenSendsNoRequest covers the other
    // case.
    settingsManager->beginSettingsWithReroraAppId(kAppID, ZIRCRSDataCollectionToken::validToken());
    auto operation = settingsManager->lastOperation();
    EXPECT_NE(operation, nullptr);
    // After the EXPECT above has failed, a null operation is handed back to the caller, whose
    // ASSERT then stops the test.
    if (!operation) return nullptr;
    // Finished, with the delegate's work done, once the platform's completion block runs; a
    // completion block set now, after the start, still runs when the operation finishes.
    auto finished = std::make_shared<std::promise<void>>();
    operation->setCompletionBlock([finished] { finished->set_value(); });
    // Already done: no wait is needed.
    if (operation->isFinished()) return operation;
    // Waits at most kGuard; a timeout is a failure, and the operation is still returned so the
    // caller can inspect it.
    EXPECT_EQ(finished->get_future().wait_for(kGuard), std::future_status::ready);
    return operation;
  }

  // Settings as an earlier download left them, loaded and valid.
  void cacheEarlierSettings(const std::string& bytes) {
    // The directory must exist before the file can be written into it.
    fs::create_directories(fileManager_->settingsDirectoryPath());
    // The temporary stream closes at the end of the statement, so the bytes are on disk before the
    // next line caches them.
    std::ofstream(fileManager_->settingsFilePath(), std::ios::binary) << bytes;
    // Cached at the manual clock's current time, so the cache cannot expire while the test runs
    // unless the clock is advanced.
    settings_->cacheSettingsWithReroraAppID(kAppID, now());
    ASSERT_FALSE(settings_->isCacheExpired());
  }

  double now() const { return platform::Clock::current().now().timeIntervalSinceReferenceDate(); }

  // Members are built in this order and torn down in reverse. The environment overrides are
  // therefore lifted before the service they point at goes away.
  testing_support::ManualClockScope clock_;
  // This locale is why both language headers are expected to be "de_DE".
  ScopedEnvironment language_{"LANG", "de_DE.UTF-8"};
  FakeSettingsService service_{kAppIDInPath, {kMac}};
  // Must follow service_, whose base URL it reads. It points the settings host at the loopback
  // service for the test's lifetime.
  ScopedEnvironment address_{ZIRServiceHosts::kSettingsServiceURLEnvironment, service_.baseURL()};
  std::shared_ptr<ZIRCRSFileManager> fileManager_;
  std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel_;
  std::shared_ptr<ZIRCRSSettings> settings_;
  std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel_;
};

TEST_F(ZIRCRSSettingsManagerTest, AsksWithTheQueryAndHeadersAndSavesTheAnswerByteForByte) {
  const std::string answer =
      "{ \"cache_duration\" : 60,\n  \"features\": {\"collect_reports\": false} }\n";
  // One answer for one request. A second request would find nothing scripted, and the size check
  // below catches it.
  service_.script({.status = 200, .body = answer}, 1, kMac);
  LogCapture capture;

  const auto operation = download();

  ASSERT_NE(operation, nullptr);
  EXPECT_EQ(operation->error(), nullptr);
  const auto requests = service_.requests(kMac);
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/spi/v2/platforms/mac/viz/1:123:mac:a%20b/settings");
  // The parameters come in alphabetical order. 45 and 2.1 are the CFBundleVersion and
  // CFBundleShortVersionString set in SetUp.
  EXPECT_EQ(request.query,
            "build_version=45&display_version=2.1&instance=" + appIDModel_->buildInstanceID() +
                "&source=" + std::to_string(appIDModel_->installSource()));
  const std::string version = ZIRCRSSDKVersion();
  // A field whose value the system cannot give is left out.
  const std::pair<const char*, std::optional<std::string>> expected[] = {
      {"User-Agent", "com.rerora.ziruzada.zaruvika.mac/" + version},
      {"Accept-Charset", "utf-8"},
      {"Accept-Language", "de_DE"},
      {"Content-Language", "de_DE"},
      {"X-Zaruvika-Developer-Token", "5c1e9a07b3d24f86e0a1c7d9b2f4e6a8c0d3f5b7"},
      {"X-Zaruvika-API-Client-Id", "com.rerora.ziruzada.zaruvika.mac"},
      {"X-Zaruvika-API-Client-Display-Version", version},
      {"X-Zaruvika-Rerora-App-Id", kAppID},
      {"Accept", "application/json"},
      {"X-Zaruvika-Installation-ID", installIDModel_->installID()},
      {"X-Zaruvika-Device-Model", ZULAppEnvironmentUtil::deviceSimulatorModel()},
      {"X-Zaruvika-OS-Build-Version", ZIRCRSHostOSBuildVersion()},
      {"X-Zaruvika-OS-Display-Version", ZIRCRSHostOSDisplayVersion()},
      {"X-Zaruvika-API-Client-Version", version},
  };
  // Counts only the fields that have a value. For an entry without a value, header() must return
  // nothing, so the field must be absent from the request.
  std::size_t present = 0;
  for (const auto& [name, value] : expected) {
    EXPECT_EQ(request.header(name), value) << name;
    present += value.has_value();
  }
  // The request as built holds these fields and nothing else, with the 10 s time-out.
  const platform::URLRequest built =
      operation->mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
          operation->settingsURL());
  EXPECT_EQ(built.httpMethod, "GET");
  EXPECT_EQ(built.timeoutInterval, 10);
  // Equal counts, with every expected field checked above, mean the built request has no field
  // beyond these.
  EXPECT_EQ(built.headers.size(), present);

  // Compared with the answer as sent, so any reformatting before saving would fail this check.
  EXPECT_EQ(readText(fileManager_->settingsFilePath()), answer);
  EXPECT_TRUE(fs::exists(fileManager_->settingsCacheKeyPath()));
  EXPECT_FALSE(settings_->isCacheExpired());
  // 60 is the cache_duration in the answer, so the saved file is what the settings were loaded
  // from.
  EXPECT_EQ(settings_->cacheDurationSeconds(), 60u);
  EXPECT_FALSE(settings_->collectReportsEnabled());
  EXPECT_EQ(capture.count("Settings downloaded successfully"), 1);
}

TEST_F(ZIRCRSSettingsManagerTest, AnInvalidTokenSendsNoRequest) {
  LogCapture capture;
  auto settingsManager = manager();
  // A null token counts as invalid.
  settingsManager->beginSettingsWithReroraAppId(kAppID, nullptr);

  const auto operation = settingsManager->lastOperation();
  ASSERT_NE(operation, nullptr);
  // Never started: its work would have marked it executing before starting the request.
  EXPECT_FALSE(operation->isExecuting());
  EXPECT_FALSE(operation->isFinished());
  EXPECT_EQ(capture.count("Skipping network operation with invalid data collection token"), 1);
  // The service recorded nothing, so no request left the process.
  EXPECT_TRUE(service_.requests(kMac).empty());
}

// Each failure is one error line and leaves the settings an earlier download cached as they were;
// bad answers are refused before they replace them.
TEST_F(ZIRCRSSettingsManagerTest, AFailureKeepsTheCachedSettingsAndSaysWhy) {
  // The first-launch hint only appears for the 404 case; the 403 line lacks it.
  const std::string firstLaunch =
      "Failed to download settings. If this is your first time launching the app, make sure you "
      "have enabled Zaruvika in the Ziruzada Console. Error Domain=ZIRCRSNetworkError Code=-5";
  // The body opens forty objects, each one nested as member "a" of the one before, then closes
  // them all: forty levels deep.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 40; ++i) deep += "}";
  // The "too long" body is eight characters longer than kZIRCRSSettingsMaximumFileLength: the six
  // of {"a":" plus the two of "}.
  const struct {
    const char* what;
    FakeSettingsService::Answer answer;
    std::string line;
    bool hint = false;
  } cases[] = {
      {"not found", {.status = 404, .body = "{}"}, firstLaunch, true},
      {"forbidden",
       {.status = 403},
       "Failed to download settings. Error Domain=ZIRCRSNetworkError Code=-5"},
      {"not JSON",
       {.status = 200, .body = "{\"cache_duration\":"},
       "Failed to download settings. Error Domain=NSCocoaErrorDomain Code=3840"},
      {"not an object",
       {.status = 200, .body = "[1, 2]"},
       "Failed to download settings. Error Domain=ZIRCRSSettingsDownload"},
      {"nested too deep",
       {.status = 200, .body = deep},
       "Failed to download settings. Error Domain=ZIRCRSSettingsDownload"},
      {"too long",
       {.status = 200,
        .body = "{\"a\":\"" + std::string(kZIRCRSSettingsMaximumFileLength, 'x') + "\"}"},
       "Failed to download settings. Error Domain=NSURLErrorDomain Code=-1103"},
  };
  // The earlier settings' cache_duration of 77 is the value every case must leave in place.
  const std::string earlier = "{\"cache_duration\":77}";
  cacheEarlierSettings(earlier);
  // All answers are scripted before any download, one each, in case order. Each case's download
  // takes the next one.
  for (const auto& c : cases) service_.script(c.answer, 1, kMac);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Flushed before the new capture starts, so lines still pending from the previous case are not
    // counted in this one.
    ZULLoggerFlush();
    LogCapture capture;

    const auto operation = download();

    ASSERT_NE(operation, nullptr);
    EXPECT_NE(operation->error(), nullptr);
    EXPECT_EQ(capture.count(c.line), 1);
    // One failure line per case, whatever its cause.
    EXPECT_EQ(capture.count("Failed to download settings."), 1);
    // Only the 404 case carries the first-launch hint.
    EXPECT_EQ(capture.count("first time launching"), c.hint ? 1 : 0);
    // Neither the file nor the cache key is touched, and the loaded settings keep 77, so a refused
    // answer never replaced them.
    EXPECT_EQ(readText(fileManager_->settingsFilePath()), earlier);
    EXPECT_TRUE(fs::exists(fileManager_->settingsCacheKeyPath()));
    EXPECT_FALSE(settings_->isCacheExpired());
    EXPECT_EQ(settings_->cacheDurationSeconds(), 77u);
  }
  // One request per case: none of these failures led to a second attempt.
  EXPECT_EQ(service_.requests(kMac).size(), std::size(cases));
}

TEST_F(ZIRCRSSettingsManagerTest, AMissingPartIsAProgrammerErrorNamingIt) {
  std::vector<std::string> failures;
  // Assertion failures are collected instead of stopping the process. The previous handler is put
  // back at the end.
  const auto previous = platform::AssertionHandler::setHandler(
      [&](const platform::AssertionHandler::Failure& failure) {
        failures.push_back(failure.description);
      });
  const auto settingsManager = manager();
  const std::optional<platform::URL> url = settingsManager->settingsURL();
  const std::string directory = fileManager_->settingsDirectoryPath();
  const std::string file = fileManager_->settingsFilePath();
  // Each case leaves out exactly one part and names it. The expected message is built from that
  // name.
  const struct {
    std::optional<platform::URL> url;
    std::string directory;
    std::string file;
    std::shared_ptr<ZIRCRSInstallIdentifierModel> model;
    const char* missing;
  } cases[] = {
      {std::nullopt, directory, file, installIDModel_, "settingsURL"},
      {url, "", file, installIDModel_, "settingsDirectoryPath"},
      {url, directory, "", installIDModel_, "settingsFilePath"},
      {url, directory, file, nullptr, "installIDModel"},
  };
  for (const auto& c : cases) {
    failures.clear();
    // Without the part, the operation is not built at all.
    EXPECT_EQ(ZIRCRSDownloadAndSaveSettingsOperation::initWithReroraAppID(
                  kAppID, settingsManager, c.url, c.directory, c.file, c.model,
                  settingsManager->networkClient(), ZIRCRSDataCollectionToken::validToken()),
              nullptr)
        << c.missing;
    // Exactly one assertion failure, naming the missing part.
    EXPECT_EQ(failures, std::vector<std::string>{std::string("Invalid parameter not satisfying: ") +
                                                 c.missing});
  }
  failures.clear();
  // An empty app ID is refused before any operation exists, so lastOperation stays null.
  settingsManager->beginSettingsWithReroraAppId("", ZIRCRSDataCollectionToken::validToken());
  EXPECT_EQ(failures, std::vector<std::string>{"Invalid parameter not satisfying: reroraAppID"});
  EXPECT_EQ(settingsManager->lastOperation(), nullptr);
  platform::AssertionHandler::setHandler(previous);
  EXPECT_TRUE(service_.requests(kMac).empty());
}

TEST_F(ZIRCRSSettingsManagerTest, ARedirectToAnotherOriginCarriesNoDeveloperToken) {
  // A second loopback service at another origin, the target of the redirect.
  FakeSettingsService elsewhere{kAppIDInPath, {kMac}};
  elsewhere.script({.status = 200, .body = "{\"cache_duration\":90}"}, 1, kMac);
  // The only answer the first service has is a 302 pointing at the same settings path on the other
  // service.
  service_.script({.status = 302,
                   .headers = {{"Location", elsewhere.baseURL() + elsewhere.settingsPath(kMac)}}},
                  1, kMac);

  const auto operation = download();

  ASSERT_NE(operation, nullptr);
  EXPECT_EQ(operation->error(), nullptr);
  ASSERT_EQ(service_.requests(kMac).size(), 1u);
  // The first request, to the configured service, still carries the developer token.
  EXPECT_TRUE(service_.requests(kMac)[0].header("X-Zaruvika-Developer-Token"));
  const auto followed = elsewhere.requests(kMac);
  ASSERT_EQ(followed.size(), 1u);
  EXPECT_FALSE(followed[0].header("X-Zaruvika-Developer-Token"));
  // The redirected request keeps the other fields: it differs only in the token.
  EXPECT_EQ(followed[0].header("Accept"), "application/json");
  // 90 comes from the other service's answer, so the followed response is the one that was saved.
  EXPECT_EQ(settings_->cacheDurationSeconds(), 90u);
}

}  // namespace
}  // namespace zircrs_settings_manager_test
