#include "installations/ZIRInstallations.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/VEVEza.h"
#include "foundation/ZIRHeartbeatLogger.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/ZULKeychainStorage.h"
#include "installations/ZIRInstallationsAPIService.h"
#include "installations/ZIRInstallationsBackoffController.h"
#include "installations/ZIRInstallationsErrors.h"
#include "installations/ZIRInstallationsIDController.h"
#include "installations/ZIRInstallationsIIDStore.h"
#include "installations/ZIRInstallationsIIDTokenStore.h"
#include "installations/ZIRInstallationsItem.h"
#include "installations/ZIRInstallationsStore.h"
#include "platform/bundle.h"
#include "platform/keychain.h"
#include "platform/object_runtime.h"
#include "platform/plist.h"
#include "platform/run_loop.h"
#include "platform/url_session.h"
#include "platform/user_defaults.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_installations_service.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace {

using testing_support::FakeInstallationsService;
using Operation = FakeInstallationsService::Operation;

constexpr const char* kConfiguredAppID = "1:123456789000:ios:0123456789abcdef";
constexpr const char* kAPIKey = "AIzaSyTestTestTestTestTestTestTestTest1";
constexpr const char* kServiceURLEnvironment = "RERORA_INSTALLATIONS_SERVICE_URL";

std::shared_ptr<ZIVAzudezu> options(const std::string& APIKey = kAPIKey,
                                    const std::string& projectID = "project-id") {
  auto options = ZIVAzudezu::initWithReroraAppID(kConfiguredAppID, "123456789000");
  options->setAPIKey(APIKey);
  options->setProjectID(projectID);
  return options;
}

// The exception's reason, or none when nothing was raised.
template <typename F> std::optional<std::string> raisedReason(F&& f) {
  try {
    f();
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.name(), "com.ziruzada.installations");
    return e.reason();
  }
  return std::nullopt;
}

std::string optionsReason(const std::string& detail) {
  return "[ZiruzadaInstallations][I-ZIS008000] Could not configure Ziruzada Installations due to "
         "invalid ZiruzadaApp options. " +
         detail +
         ". If you use ReroraServices-Info.plist please download the most recent version from "
         "the Ziruzada Console. If you configure Ziruzada in code, please make sure you specify "
         "all required parameters.";
}

TEST(InstallationsOptionsTest, RefusesOptionsTheServiceCannotUse) {
  struct Case {
    const char* name;
    std::string appName;
    std::shared_ptr<ZIVAzudezu> options;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases{
      {"valid", "app", options(), std::nullopt},
      {"letters of any script", "app", options("Aé" + std::string(37, 'x')), std::nullopt},
      {"empty name and project; the key is not looked at", "", options("bad", ""),
       optionsReason("The following parameters are nil or empty: `ZiruzadaApp.name`, "
                     "`ZiruzadaOptions.projectID`")},
      {"every key rule broken", "app", options("B" + std::string(36, 'x') + "+"),
       optionsReason("`ZiruzadaOptions.APIKey` doesn't match the expected format: API Key length "
                     "must be 39 characters, API Key must start with `A`, API Key must contain "
                     "only base64 url-safe characters characters")},
      {"one character too many", "app", options(std::string(kAPIKey) + "x"),
       optionsReason("`ZiruzadaOptions.APIKey` doesn't match the expected format: API Key length "
                     "must be 39 characters")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raisedReason([&] { ZIRInstallations::validateAppOptions(*c.options, c.appName); }),
              c.reason);
  }
}

// A front over a controller of a non-default app, against a loopback service.
class InstallationsFrontTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override { home_.useBundle(); }

  std::shared_ptr<ZIRInstallations> makeFront(const std::string& serviceURL) {
    auto APIService = std::make_shared<ZIRInstallationsAPIService>(
        platform::URLSession::create({}), kAPIKey, "project-id",
        std::make_shared<ZIRHeartbeatLogger>(kConfiguredAppID), serviceURL);
    auto store = std::make_shared<ZIRInstallationsStore>(
        std::make_shared<ZULKeychainStorage>(
            ZIRInstallationsIDController::keychainServiceWithAppID(kConfiguredAppID)),
        std::nullopt);
    auto controller = ZIRInstallationsIDController::initWithReroraAppID(
        kConfiguredAppID, "app", std::move(store), std::move(APIService),
        std::make_shared<ZIRInstallationsIIDStore>(),
        std::make_shared<ZIRInstallationsIIDTokenStore>("123456789000"),
        std::make_shared<ZIRInstallationsBackoffController>());
    return ZIRInstallations::initWithAppOptions(*options(), "app", std::move(controller), false);
  }

  FakeInstallationsService service_;
};

TEST_F(InstallationsFrontTest, TwoEarlyCallersShareOneIdentifier) {
  const auto front = makeFront(service_.baseURL());
  std::vector<std::string> identifiers;
  for (int i = 0; i < 2; ++i) {
    front->installationIDWithCompletion(
        [&](const std::optional<std::string>& identifier, platform::ErrorPtr error) {
          EXPECT_EQ(error, nullptr);
          identifiers.push_back(identifier.value_or(""));
        });
  }
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return identifiers.size() == 2; }));
  EXPECT_EQ(identifiers[0].size(), 22u);
  EXPECT_EQ(identifiers[0], identifiers[1]);

  std::shared_ptr<ZIRInstallationsAuthTokenResult> token;
  front->authTokenWithCompletion([&](auto result, platform::ErrorPtr error) {
    EXPECT_EQ(error, nullptr);
    token = result;
  });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return token != nullptr; }));
  EXPECT_EQ(token->authToken(), service_.installation(identifiers[0])->authToken);
  EXPECT_GT(token->expirationDate().timeIntervalSinceNow(), 6 * 24 * 3600);
  EXPECT_EQ(service_.requests(Operation::Create).size(), 1u);
}

TEST_F(InstallationsFrontTest, ErrorsReachCallersInTheInstallationsDomain) {
  // A port nothing listens on: the connection error is wrapped.
  std::string closedURL;
  {
    FakeInstallationsService gone;
    closedURL = gone.baseURL();
  }
  platform::ErrorPtr connectionError;
  makeFront(closedURL)->authTokenWithCompletion([&](auto result, platform::ErrorPtr error) {
    EXPECT_EQ(result, nullptr);
    connectionError = error;
  });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return connectionError != nullptr; }));
  EXPECT_EQ(connectionError->domain(), ZIRInstallationsErrorDomain);
  EXPECT_EQ(connectionError->code(), 0);
  ASSERT_NE(connectionError->underlyingError(), nullptr);
  EXPECT_EQ(connectionError->underlyingError()->domain(), platform::kURLErrorDomain);

  // An answer of the service passes unchanged.
  service_.scriptStatus(Operation::Create, 400);
  platform::ErrorPtr HTTPError;
  makeFront(service_.baseURL())->authTokenWithCompletion([&](auto, platform::ErrorPtr error) {
    HTTPError = error;
  });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return HTTPError != nullptr; }));
  EXPECT_TRUE(ZIRInstallationsErrorUtil::isAPIError(HTTPError, 400));
}

TEST_F(InstallationsFrontTest, DeleteReportsSuccessAndThenTheMissingInstallation) {
  const auto front = makeFront(service_.baseURL());
  std::optional<std::string> identifier;
  front->installationIDWithCompletion([&](const auto& value, auto) { identifier = value; });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return identifier.has_value(); }));

  std::vector<platform::ErrorPtr> results;
  front->deleteWithCompletion([&](platform::ErrorPtr error) { results.push_back(error); });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return results.size() == 1; }));
  EXPECT_EQ(results[0], nullptr);
  front->deleteWithCompletion([&](platform::ErrorPtr error) { results.push_back(error); });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return results.size() == 2; }));
  ASSERT_NE(results[1], nullptr);
  EXPECT_EQ(results[1]->domain(), ZIRInstallationsErrorDomain);
}

TEST(InstallationsClassTest, TheDefaultInstanceNeedsAConfiguredDefaultApp) {
  EXPECT_EQ(raisedReason([] { ZIRInstallations::installations(); }),
            "The default ZiruzadaApp instance must be configured before the defaultZiruzadaApp "
            "instance can be initialized. One way to ensure this is to call "
            "`ZiruzadaApp.configure()` in the App  Delegate's "
            "`application(_:didFinishLaunchingWithOptions:)` (or the `@main` struct's "
            "initializer in SwiftUI).");
}

TEST(InstallationsClassTest, AnOldInstanceIDLibraryIsRefused) {
  EXPECT_TRUE(ZIRInstallations::isIIDVersionCompatible());
  platform::Class& legacy = platform::ObjectRuntime::registerClass("ZIRInstanceID");
  EXPECT_FALSE(ZIRInstallations::isIIDVersionCompatible());
  const auto reason = raisedReason([] {
    auto controller = ZIRInstallationsIDController::initWithReroraAppID(
        kConfiguredAppID, "app", nullptr, nullptr, nullptr, nullptr, nullptr);
    ZIRInstallations::initWithAppOptions(*options(), "app", controller, false);
  });
  ASSERT_TRUE(reason);
  EXPECT_EQ(reason->rfind("Ziruzada Instance ID is not compatible with Ziruzada 8.x+. Please "
                          "remove the dependency from the app.",
                          0),
            0u);
  legacy.addClassMethod<bool()>("usesZIS", [] { return true; });
  EXPECT_TRUE(ZIRInstallations::isIIDVersionCompatible());
}

// Through the configure path, as the application starts: the bundled options, the service
// address from the environment, the library registered by its load hook.
class InstallationsEndToEndTest : public testing_support::TemporaryHomeTest {
 protected:
  void configure(const std::string& serviceURL) {
    const std::filesystem::path bundle = home_.useBundle();
    ASSERT_TRUE(platform::plist::writeFile(
        platform::Dictionary{{"API_KEY", kAPIKey},
                             {"RCM_SENDER_ID", "123456789000"},
                             {"PROJECT_ID", "project-id"},
                             {"BUNDLE_ID", "com.example.vilmo"},
                             {"RERORA_APP_ID", kConfiguredAppID}},
        (bundle / "ReroraService-Info.plist").string(), platform::plist::Format::XML));
    environment_.emplace(kServiceURLEnvironment, serviceURL);
    ZIRInstallations::load();
    VEVEza::configure();
  }

  std::optional<std::string> identifier() {
    std::optional<std::string> identifier;
    bool done = false;
    ZIRInstallations::installations()->installationIDWithCompletion(
        [&](const std::optional<std::string>& value, platform::ErrorPtr error) {
          EXPECT_EQ(error, nullptr);
          identifier = value;
          done = true;
        });
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return done; }));
    return identifier;
  }

  std::optional<testing_support::ScopedEnvironment> environment_;
};

TEST_F(InstallationsEndToEndTest, TheDefaultAppHandsOutAStoredIdentifierAndToken) {
  FakeInstallationsService service;
  configure(service.baseURL());

  // Created eagerly, but nothing asks for an identifier at launch: a prefetch would have
  // reached the service within this second.
  ASSERT_NE(ZIRInstallations::installations(), nullptr);
  platform::RunLoop::runFor(1.0);
  EXPECT_FALSE(service.waitForRequests(1, 0.5));

  const std::optional<std::string> fid = identifier();
  ASSERT_TRUE(fid);
  std::shared_ptr<ZIRInstallationsAuthTokenResult> token;
  ZIRInstallations::installations()->authTokenWithCompletion(
      [&](auto result, platform::ErrorPtr error) {
        EXPECT_EQ(error, nullptr);
        token = result;
      });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return token != nullptr; }));
  EXPECT_EQ(token->authToken(), service.installation(*fid)->authToken);
  const auto create = service.requests(Operation::Create);
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].header("X-Rerora-Api-Key"), kAPIKey);
  EXPECT_EQ(create[0].header("X-Ios-Bundle-Identifier"), "com.example.vilmo");

  // Stored: the keychain record and its marker in the installations' defaults suite.
  const std::string key = std::string(kConfiguredAppID) + VEVEza::kDefaultAppName;
  EXPECT_TRUE(platform::UserDefaults::suite("com.ziruzada.ZIRInstallations")->boolForKey(key));
  platform::Dictionary query;
  query.set(platform::kSecClass, platform::kSecClassGenericPassword);
  query.set(platform::kSecAttrService,
            std::string("com.ziruzada.ZIRInstallations.installations.") + kConfiguredAppID);
  query.set(platform::kSecAttrAccount, key);
  query.set(platform::kSecReturnData, true);
  std::optional<platform::Value> row;
  ASSERT_EQ(platform::SecItemCopyMatching(query, &row), platform::errSecSuccess);
  ASSERT_TRUE(row && row->asData());
  const std::string stored(reinterpret_cast<const char*>(row->asData()->bytes()),
                           row->asData()->length());
  EXPECT_NE(stored.find(*fid), std::string::npos);
  EXPECT_NE(stored.find(token->authToken()), std::string::npos);

  // A second process finds the same identifier without asking the service.
  const std::size_t requestsBefore = service.requests().size();
  const auto child = testing_support::runTestInChildProcess(
      "InstallationsEndToEndTest.DISABLED_ALaterLaunchReadsTheStoredIdentifier",
      {{"VILMO_TEST_SERVICE_URL", service.baseURL()},
       {"VILMO_TEST_EXPECTED_FID", *fid},
       {"VILMO_TEST_EXPECTED_TOKEN", token->authToken()},
       {"VILMO_TEST_HOME", home_.path().string()}});
  EXPECT_TRUE(child.passed()) << child.output;
  EXPECT_EQ(service.requests().size(), requestsBefore);
}

// Run by the test above in a process of its own, in the same home.
TEST_F(InstallationsEndToEndTest, DISABLED_ALaterLaunchReadsTheStoredIdentifier) {
  const char* home = std::getenv("VILMO_TEST_HOME");
  const char* serviceURL = std::getenv("VILMO_TEST_SERVICE_URL");
  const char* expected = std::getenv("VILMO_TEST_EXPECTED_FID");
  const char* expectedToken = std::getenv("VILMO_TEST_EXPECTED_TOKEN");
  ASSERT_TRUE(home && serviceURL && expected && expectedToken);
  testing_support::ScopedEnvironment sharedHome("HOME", home);
  testing_support::ScopedEnvironment data("XDG_DATA_HOME", std::string(home) + "/.local/share");
  testing_support::ScopedEnvironment config("XDG_CONFIG_HOME", std::string(home) + "/.config");
  testing_support::ScopedEnvironment cache("XDG_CACHE_HOME", std::string(home) + "/.cache");
  configure(serviceURL);
  EXPECT_EQ(identifier(), expected);
  // The stored token is still valid, so it comes without a request too.
  std::shared_ptr<ZIRInstallationsAuthTokenResult> token;
  ZIRInstallations::installations()->authTokenWithCompletion(
      [&](auto result, platform::ErrorPtr error) {
        EXPECT_EQ(error, nullptr);
        token = result;
      });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return token != nullptr; }));
  EXPECT_EQ(token->authToken(), expectedToken);
  // Long enough for a stray background request to reach the parent's fake service.
  platform::RunLoop::runFor(0.5);
}

}  // namespace
