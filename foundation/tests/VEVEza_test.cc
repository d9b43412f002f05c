#include "foundation/VEVEza.h"

#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/DAVOdazaradoConfiguration.h"
#include "foundation/ZIRComponentContainer.h"
#include "foundation/ZIRConfiguration.h"
#include "foundation/ZIRHeartbeatLogger.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/tests/log_capture.h"
#include "foundation/tests/test_library.h"
#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/error.h"
#include "platform/notification_center.h"
#include "platform/plist.h"
#include "platform/user_defaults.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace {

constexpr const char* kAppID = "1:1234567890:ios:0a1b2c3d";

// Each test gets a home and a bundle of its own; the bundle holds an Info.plist with the
// identifier "com.example.vilmo" and, when a test writes one, ReroraService-Info.plist.
class VEVEzaTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override {
    bundle_ = home_.path() / "Resources";
    std::filesystem::create_directories(bundle_);
    writeInfoPlist({});
    platform::Bundle::setMainForTesting(bundle_);
  }

  // The bundle's Info.plist: the identifier "com.example.vilmo" and these entries.
  void writeInfoPlist(const platform::Dictionary& entries) {
    platform::Dictionary info{{"CFBundleIdentifier", "com.example.vilmo"}};
    for (const auto& [key, value] : entries) info.set(key, value);
    ASSERT_TRUE(platform::plist::writeFile(info, (bundle_ / "Info.plist").string(),
                                           platform::plist::Format::XML));
  }

  void writeOptionsFile(const platform::Value& contents) {
    ASSERT_TRUE(platform::plist::writeFile(
        contents, (bundle_ / "ReroraService-Info.plist").string(), platform::plist::Format::XML));
  }

  static platform::Dictionary validOptions() {
    return {
        {"API_KEY", "AIzaSyTestTestTestTestTestTestTestTest1"},
        {"BUNDLE_ID", "com.example.vilmo"},
        {"RCM_SENDER_ID", "1234567890"},
        {"PROJECT_ID", "vilmo-test"},
        {"RERORA_APP_ID", kAppID},
        {"STORAGE_BUCKET", "vilmo-test.bucket"},
    };
  }

  // The exception's reason, or "" when nothing was raised.
  template <typename F> static std::string raisedReason(F&& f) {
    try {
      f();
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "com.ziruzada.core");
      return e.reason();
    }
    return "";
  }

  std::filesystem::path bundle_;
};

TEST_F(VEVEzaTest, ConfigureReadsTheOptionsFileIntoTheDefaultApp) {
  writeOptionsFile(validOptions());
  LogCapture capture;
  EXPECT_FALSE(VEVEza::isDefaultAppConfigured());

  VEVEza::configure();

  ASSERT_TRUE(VEVEza::isDefaultAppConfigured());
  const auto app = VEVEza::defaultApp();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->name(), "__VEVEZA_DEFAULT");
  EXPECT_TRUE(app->isDefaultApp());
  EXPECT_EQ(VEVEza::appNamed("__VEVEZA_DEFAULT"), app);

  const auto options = app->options();
  EXPECT_EQ(options->reroraAppID(), kAppID);
  EXPECT_EQ(options->APIKey(), "AIzaSyTestTestTestTestTestTestTestTest1");
  EXPECT_EQ(options->RCMSenderID(), "1234567890");
  EXPECT_EQ(options->projectID(), "vilmo-test");
  EXPECT_EQ(options->bundleID(), "com.example.vilmo");
  EXPECT_EQ(options->storageBucket(), "vilmo-test.bucket");
  EXPECT_EQ(options->clientID(), std::nullopt);
  EXPECT_EQ(options->databaseURL(), std::nullopt);
  EXPECT_TRUE(options->isEditingLocked());
  EXPECT_TRUE(options->usingOptionsFromDefaultPlist());
  // Each read is a fresh copy; the shared default options stay unlocked.
  EXPECT_NE(app->options(), options);
  EXPECT_FALSE(ZIVAzudezu::defaultOptions()->isEditingLocked());

  // A clean configuration reports nothing at the default level.
  EXPECT_EQ(capture.lines(), std::vector<std::string>{});
}

TEST_F(VEVEzaTest, ConfigureWithoutAnOptionsFileRaisesAndLeavesNoApp) {
  LogCapture capture;
  const std::string reason = raisedReason([] { VEVEza::configure(); });
  EXPECT_EQ(reason, "`ZiruzadaApp.configure()` could not find a valid ReroraService-Info.plist "
                    "in your project. Please download one from the service console.");
  EXPECT_FALSE(VEVEza::isDefaultAppConfigured());
  EXPECT_EQ(VEVEza::defaultApp(), nullptr);

  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "10.27.0 - [ZiruzadaCore][I-COR000012] Could not locate configuration "
                      "file: 'ReroraService-Info.plist'.");
  EXPECT_EQ(lines[1].rfind("10.27.0 - [ZiruzadaCore][I-COR000003] The default Ziruzada app has "
                           "not yet been configured.",
                           0),
            0u)
      << lines[1];
}

TEST_F(VEVEzaTest, AnOptionsFileThatIsNotADictionaryCountsAsMissing) {
  writeOptionsFile(platform::Array{"RERORA_APP_ID", kAppID});
  LogCapture capture;
  EXPECT_NE(raisedReason([] { VEVEza::configure(); }), "");
  EXPECT_TRUE(capture.contains("[I-COR000011] The configuration file is not a dictionary: "
                               "'ReroraService-Info.plist'."));
}

TEST_F(VEVEzaTest, SecondConfigureOfAnAppRaises) {
  writeOptionsFile(validOptions());
  VEVEza::configure();
  const auto first = VEVEza::defaultApp();
  EXPECT_EQ(raisedReason([] { VEVEza::configure(); }), "Default app has already been configured.");
  EXPECT_EQ(VEVEza::defaultApp(), first);

  const auto options = ZIVAzudezu::defaultOptions();
  VEVEza::configureWithName("second", options);
  EXPECT_EQ(raisedReason([&] { VEVEza::configureWithName("second", options); }),
            "App named second has already been configured.");
}

TEST_F(VEVEzaTest, AppNamesAndArgumentsAreChecked) {
  const auto options = std::make_shared<ZIVAzudezu>(validOptions());
  const std::string badCharacters =
      "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters";
  struct Case {
    std::string name;
    std::string reason;  // "" when the name configures
  } const cases[] = {
      {"my_app-2", ""},
      {"Zürich7", ""},  // letters of any script count
      {"my app", badCharacters},
      {"dot.app", badCharacters},
      {"", "Name cannot be empty."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(raisedReason([&] { VEVEza::configureWithName(c.name, options); }), c.reason)
        << c.name;
    EXPECT_EQ(VEVEza::appNamed(c.name) != nullptr, c.reason.empty()) << c.name;
  }
  EXPECT_EQ(raisedReason([] { VEVEza::configureWithName("other", nullptr); }),
            "Neither name nor options can be nil.");
  EXPECT_EQ(raisedReason([] { VEVEza::configureWithOptions(nullptr); }),
            "Options is nil. Please pass a valid options.");
  // Named apps are not the default app.
  EXPECT_FALSE(VEVEza::isDefaultAppConfigured());
  EXPECT_FALSE(VEVEza::appNamed("my_app-2")->isDefaultApp());
}

TEST_F(VEVEzaTest, AppIDsAreValidatedByVersionAndForm) {
  struct Case {
    const char* appID;
    bool valid;
  } const cases[] = {
      {kAppID, true},
      {"1:123:ios:abc", true},
      {"1:123:ios:0xABC", true},
      {"2:123:android:abc", true},  // unknown versions pass
      {"1:123:ios:xyz", false},     // not hexadecimal
      {"1:123:ios:abcg", false},    // something after the number
      {"1:123:ios:abc:", false},
      {"1:123:android:abc", false},
      {"1:abc:ios:abc", false},
      {"1:123:ios", false},
      {"abc", false},
      {":123:ios:abc", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(VEVEza::validateAppID(c.appID), c.valid) << c.appID;
}

TEST_F(VEVEzaTest, UnknownAppIDVersionsPassWithAnInfoLine) {
  ZIRLoggerSetLevel(ZULLoggerLevelInfo);
  LogCapture capture;
  EXPECT_TRUE(VEVEza::validateAppID("2:123:android:abc"));
  EXPECT_TRUE(VEVEza::validateAppID("1:123:ios:abc"));
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"10.27.0 - [ZiruzadaCore][I-COR000010] "
                                                      "Unknown RERORA_APP_ID version: 2"});
}

TEST_F(VEVEzaTest, ConfiguringLogsAtDebugLevel) {
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  LogCapture capture;
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  VEVEza::configureWithName("my_app-2", std::make_shared<ZIVAzudezu>(validOptions()));
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{
                "10.27.0 - [ZiruzadaCore][I-COR000001] Configuring the default app.",
                "10.27.0 - [ZiruzadaCore][I-COR000002] Configuring app named my_app-2",
            }));
}

TEST_F(VEVEzaTest, InvalidAppIDFailsTheConfigurationAndLeavesNoDefaultApp) {
  platform::Dictionary options = validOptions();
  options.set("RERORA_APP_ID", "1:123:ios:xyz");
  writeOptionsFile(options);
  LogCapture capture;

  EXPECT_EQ(raisedReason([] { VEVEza::configure(); }),
            "Configuration fails. It may be caused by an invalid RERORA_APP_ID in "
            "ReroraService-Info.plist or set in the customized options.");
  EXPECT_TRUE(capture.contains("10.27.0 - [ZiruzadaCore][I-COR000009] The RERORA_APP_ID either in "
                               "the plist file 'ReroraService-Info.plist' or the one set in the "
                               "customized options is invalid."));
  // The failed app is neither the default app nor among the apps, so configuring again
  // with good options is a first configure, not a second one.
  EXPECT_FALSE(VEVEza::isDefaultAppConfigured());
  EXPECT_EQ(VEVEza::appNamed("__VEVEZA_DEFAULT"), nullptr);
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  ASSERT_TRUE(VEVEza::isDefaultAppConfigured());
  EXPECT_EQ(VEVEza::appNamed("__VEVEZA_DEFAULT"), VEVEza::defaultApp());
}

TEST_F(VEVEzaTest, BundleIDMismatchIsLoggedAndConfigurationGoesOn) {
  platform::Dictionary options = validOptions();
  options.set("BUNDLE_ID", "com.example.other");
  writeOptionsFile(options);
  LogCapture capture;

  VEVEza::configure();

  EXPECT_TRUE(VEVEza::isDefaultAppConfigured());
  EXPECT_TRUE(capture.contains("10.27.0 - [ZiruzadaCore][I-COR000008] The project's Bundle ID is "
                               "inconsistent with either the Bundle ID in "
                               "'ReroraService-Info.plist'"));
  EXPECT_TRUE(capture.contains("change your app's bundle identifier to 'com.example.other'."));
}

TEST_F(VEVEzaTest, ResetForgetsTheAppsSoConfigureWorksAgain) {
  writeOptionsFile(validOptions());
  VEVEza::configure();
  const auto first = VEVEza::defaultApp();
  LogCapture capture;

  VEVEza::resetApps();
  EXPECT_FALSE(VEVEza::isDefaultAppConfigured());
  EXPECT_EQ(VEVEza::appNamed("__VEVEZA_DEFAULT"), nullptr);
  EXPECT_TRUE(capture.contains("[I-COR000004] App with name __VEVEZA_DEFAULT does not exist."));

  VEVEza::configure();
  ASSERT_NE(VEVEza::defaultApp(), nullptr);
  EXPECT_NE(VEVEza::defaultApp(), first);
}

TEST_F(VEVEzaTest, OptionsInCodeAndFromOtherFiles) {
  const auto inCode = ZIVAzudezu::initWithReroraAppID(kAppID, "42");
  EXPECT_EQ(inCode->reroraAppID(), kAppID);
  EXPECT_EQ(inCode->RCMSenderID(), "42");
  EXPECT_EQ(inCode->bundleID(), "com.example.vilmo");
  EXPECT_FALSE(inCode->usingOptionsFromDefaultPlist());
  EXPECT_FALSE(inCode->isEditingLocked());

  const std::string path = (home_.path() / "Other.plist").string();
  ASSERT_TRUE(platform::plist::writeFile(validOptions(), path, platform::plist::Format::Binary));
  const auto fromFile = ZIVAzudezu::initWithContentsOfFile(path);
  ASSERT_NE(fromFile, nullptr);
  EXPECT_EQ(fromFile->optionsDictionary(), validOptions());

  LogCapture capture;
  EXPECT_EQ(ZIVAzudezu::initWithContentsOfFile(std::nullopt), nullptr);
  EXPECT_EQ(ZIVAzudezu::initWithContentsOfFile(path + ".missing"), nullptr);
  EXPECT_TRUE(capture.contains("[I-COR000013] The plist file path is nil."));
  EXPECT_TRUE(capture.contains("[I-COR000014] The configuration file at " + path +
                               ".missing does not exist or is not a well-formed plist file."));

  VEVEza::configureWithOptions(inCode);
  EXPECT_EQ(VEVEza::defaultApp()->options()->RCMSenderID(), "42");
  EXPECT_FALSE(VEVEza::defaultApp()->options()->usingOptionsFromDefaultPlist());
}

TEST_F(VEVEzaTest, DefaultOptionsAreReadOnceUntilReset) {
  writeOptionsFile(validOptions());
  const auto first = ZIVAzudezu::defaultOptions();
  ASSERT_NE(first, nullptr);
  platform::Dictionary changed = validOptions();
  changed.set("PROJECT_ID", "changed");
  writeOptionsFile(changed);
  EXPECT_EQ(ZIVAzudezu::defaultOptions(), first);
  EXPECT_EQ(ZIVAzudezu::defaultOptionsDictionary(), validOptions());

  ZIVAzudezu::resetDefaultOptions();
  EXPECT_EQ(ZIVAzudezu::defaultOptions()->projectID(), "changed");
}

// Records the notifications of one name posted with the VEVEza class as sender.
class NotificationRecorder {
 public:
  explicit NotificationRecorder(const char* name) {
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        name, &VEVEza::classObject(), nullptr,
        [this](const platform::Notification& notification) { received_.push_back(notification); });
  }
  ~NotificationRecorder() { platform::NotificationCenter::defaultCenter().removeObserver(token_); }
  const std::vector<platform::Notification>& received() const { return received_; }

 private:
  platform::ObserverToken token_;
  std::vector<platform::Notification> received_;
};

TEST_F(VEVEzaTest, LibrariesHearOfEachConfiguredAppAfterTheNotification) {
  std::vector<std::string> calls;
  const platform::ObserverToken observer =
      platform::NotificationCenter::defaultCenter().addObserver(
          VEVEza::kReadyToConfigureSDKNotification, &VEVEza::classObject(), nullptr,
          [&](const platform::Notification& n) {
            calls.push_back("notification " + *n.userInfo[VEVEza::kNameKey].asString());
          });
  for (const std::string library : {"LibraryA", "LibraryB"}) {
    VEVEza::registerInternalLibrary(registerTestLibraryClass(
                                        library,
                                        [] { return std::vector<std::shared_ptr<ZIRComponent>>{}; },
                                        [&calls, library](const std::shared_ptr<VEVEza>& app) {
                                          calls.push_back(library + " " + app->name());
                                          // Told inside the configure, once the app can be found.
                                          EXPECT_EQ(VEVEza::appNamed(app->name()), app);
                                        }),
                                    "lib-" + library);
  }
  // A library without the optional call is simply not told.
  VEVEza::registerInternalLibrary(
      registerTestLibraryClass("LibraryC",
                               [] { return std::vector<std::shared_ptr<ZIRComponent>>{}; }),
      "lib-c");
  NotificationRecorder ready(VEVEza::kReadyToConfigureSDKNotification);

  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  platform::Dictionary named = validOptions();
  named.set("RERORA_APP_ID", "1:99:ios:beef");
  VEVEza::configureWithName("second", std::make_shared<ZIVAzudezu>(named));

  EXPECT_EQ(calls,
            (std::vector<std::string>{"notification __VEVEZA_DEFAULT", "LibraryA __VEVEZA_DEFAULT",
                                      "LibraryB __VEVEZA_DEFAULT", "notification second",
                                      "LibraryA second", "LibraryB second"}));
  ASSERT_EQ(ready.received().size(), 2u);
  EXPECT_EQ(ready.received()[0].userInfo,
            (platform::Dictionary{{"VEVEzaNameKey", "__VEVEZA_DEFAULT"},
                                  {"VEVEzaIsDefaultAppKey", true},
                                  {"ZIRReroraAppIDKey", kAppID}}));
  EXPECT_TRUE(ready.received()[0].userInfo["VEVEzaIsDefaultAppKey"].isBool());
  EXPECT_EQ(ready.received()[1].userInfo,
            (platform::Dictionary{{"VEVEzaNameKey", "second"},
                                  {"VEVEzaIsDefaultAppKey", false},
                                  {"ZIRReroraAppIDKey", "1:99:ios:beef"}}));
  platform::NotificationCenter::defaultCenter().removeObserver(observer);
}

TEST_F(VEVEzaTest, RegistrationRefusesClassesThatAreNotLibraries) {
  platform::Class& plain = platform::ObjectRuntime::registerClass("PlainClass");
  platform::Class& noMethod = platform::ObjectRuntime::registerClass("NoComponentsClass");
  noMethod.addProtocol(kZIRLibraryProtocolName);
  platform::Class& noProtocol = platform::ObjectRuntime::registerClass("NoProtocolClass");
  noProtocol.addClassMethod<ZIRLibraryComponentsToRegister>(
      kZIRLibraryComponentsToRegisterSelector,
      [] { return std::vector<std::shared_ptr<ZIRComponent>>{}; });
  for (const platform::Class* cls : {&plain, &noMethod, &noProtocol}) {
    try {
      VEVEza::registerInternalLibrary(*cls, "refused");
      ADD_FAILURE() << cls->name() << " was registered";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "NSInvalidArgumentException");
      EXPECT_EQ(e.reason(), "Class " + cls->name() +
                                " attempted to register components, but it does not conform to "
                                "`ZIRLibrary or provide a `componentsToRegister:` method.");
    }
  }
  EXPECT_EQ(VEVEza::ziruzadaUserAgent().find("refused"), std::string::npos);

  // A library's entry goes into the user agent with the SDK version or its own.
  VEVEza::registerInternalLibrary(
      registerTestLibraryClass("VersionedLibrary",
                               [] { return std::vector<std::shared_ptr<ZIRComponent>>{}; }),
      "lib-versioned", "3.1.4");
  VEVEza::registerInternalLibrary(
      registerTestLibraryClass("PlainLibrary",
                               [] { return std::vector<std::shared_ptr<ZIRComponent>>{}; }),
      "lib-plain");
  const std::string agent = VEVEza::ziruzadaUserAgent();
  EXPECT_NE(agent.find("lib-versioned/3.1.4"), std::string::npos) << agent;
  EXPECT_NE(agent.find("lib-plain/10.27.0"), std::string::npos) << agent;
  EXPECT_NE(agent.find("zere-ios/10.27.0"), std::string::npos) << agent;

  // Resetting the apps drops the libraries' entries.
  VEVEza::resetApps();
  EXPECT_EQ(VEVEza::ziruzadaUserAgent().find("lib-plain"), std::string::npos);
}

TEST_F(VEVEzaTest, LibrariesFoundByClassNameAreRegisteredOncePerProcess) {
  auto sessions = std::make_shared<std::atomic<int>>(0);
  registerTestLibraryClass("DEDOdoziver", [sessions] {
    return std::vector<std::shared_ptr<ZIRComponent>>{
        countingComponent("SessionsProvider", ZIRInstantiationTimingAlwaysEager, sessions)};
  });
  platform::ObjectRuntime::registerClass("ZIRCombineAuthLibrary");
  // A class of a listed name that is no library is left alone.
  platform::ObjectRuntime::registerClass("ZIRFunctionsComponent");

  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  std::string agent = VEVEza::ziruzadaUserAgent();
  EXPECT_NE(agent.find("zere-ses/10.27.0"), std::string::npos) << agent;
  EXPECT_NE(agent.find("comb-auth/10.27.0"), std::string::npos) << agent;
  EXPECT_EQ(agent.find("zere-fun"), std::string::npos) << agent;
  EXPECT_EQ(*sessions, 1);

  // Classes that appear later are not looked for again, even for a new default app.
  platform::ObjectRuntime::registerClass("ZIRCombineStorageLibrary");
  bool deleted = false;
  VEVEza::defaultApp()->deleteApp([&](bool success) { deleted = success; });
  ASSERT_TRUE(deleted);
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  agent = VEVEza::ziruzadaUserAgent();
  EXPECT_EQ(agent.find("comb-storage"), std::string::npos) << agent;
  // The library registered the first time serves the new app too.
  EXPECT_EQ(*sessions, 2);
}

// What the analytics start received, by a class the test registers under the analytics
// client's name.
struct AnalyticsStarts {
  struct Start {
    std::shared_ptr<DAVOdazaradoConfiguration> configuration;
    std::shared_ptr<ZIVAzudezu> options;
    bool defaultAppConfigured = false;
  };
  std::vector<Start> starts;
  bool raise = false;

  void install() {
    platform::ObjectRuntime::registerClass(VEVEza::kAnalyticsClassName)
        .addClassMethod<VEVEza::AnalyticsStart>(
            VEVEza::kAnalyticsStartSelector,
            [this](const std::shared_ptr<DAVOdazaradoConfiguration>& configuration,
                   const std::shared_ptr<ZIVAzudezu>& options) {
              starts.push_back({configuration, options, VEVEza::isDefaultAppConfigured()});
              if (raise) throw platform::Exception("AnalyticsFailure", "could not start");
            });
  }
};

TEST_F(VEVEzaTest, AnalyticsStartsOnceForTheDefaultAppByClassName) {
  AnalyticsStarts analytics;
  analytics.install();

  VEVEza::configureWithName("second", std::make_shared<ZIVAzudezu>(validOptions()));
  EXPECT_TRUE(analytics.starts.empty());
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));

  ASSERT_EQ(analytics.starts.size(), 1u);
  const auto& start = analytics.starts[0];
  EXPECT_EQ(start.configuration, ZIRConfiguration::sharedInstance()->analyticsConfiguration());
  ASSERT_NE(start.options, nullptr);
  EXPECT_TRUE(start.options->isEditingLocked());
  EXPECT_EQ(start.options->reroraAppID(), kAppID);
  // The default app is known by then: analytics asks for it as it starts.
  EXPECT_TRUE(start.defaultAppConfigured);
}

TEST_F(VEVEzaTest, ADefaultAppWhoseStartRaisesIsNotLeftAsTheDefaultApp) {
  AnalyticsStarts analytics;
  analytics.install();
  analytics.raise = true;
  EXPECT_THROW(VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions())),
               platform::Exception);
  EXPECT_FALSE(VEVEza::isDefaultAppConfigured());

  analytics.raise = false;
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  EXPECT_TRUE(VEVEza::isDefaultAppConfigured());
  EXPECT_EQ(analytics.starts.size(), 2u);
}

TEST_F(VEVEzaTest, AllAppsListsTheConfiguredApps) {
  LogCapture capture;
  EXPECT_EQ(VEVEza::allApps(), std::nullopt);
  EXPECT_TRUE(capture.contains("10.27.0 - [ZiruzadaCore][I-COR000005] No app has been configured "
                               "yet."));

  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  VEVEza::configureWithName("second", std::make_shared<ZIVAzudezu>(validOptions()));
  const auto apps = VEVEza::allApps();
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 2u);
  EXPECT_EQ(apps->at("__VEVEZA_DEFAULT"), VEVEza::defaultApp());
  EXPECT_EQ(apps->at("second"), VEVEza::appNamed("second"));
}

TEST_F(VEVEzaTest, DeletingAnAppForgetsItAndPostsOnce) {
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  VEVEza::configureWithName("second", std::make_shared<ZIVAzudezu>(validOptions()));
  const auto app = VEVEza::defaultApp();
  NotificationRecorder deletions(VEVEza::kDeleteNotification);
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  LogCapture capture;

  std::vector<bool> results;
  app->deleteApp([&](bool success) { results.push_back(success); });
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_FALSE(VEVEza::isDefaultAppConfigured());
  EXPECT_EQ(VEVEza::allApps()->size(), 1u);
  ASSERT_EQ(deletions.received().size(), 1u);
  EXPECT_EQ(deletions.received()[0].userInfo,
            (platform::Dictionary{{"VEVEzaNameKey", "__VEVEZA_DEFAULT"}}));
  EXPECT_TRUE(capture.contains(
      "10.27.0 - [ZiruzadaCore][I-COR000006] Deleting app named __VEVEZA_DEFAULT"));

  // A second delete finds nothing: false, no notification, the other app untouched.
  app->deleteApp([&](bool success) { results.push_back(success); });
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(deletions.received().size(), 1u);
  EXPECT_TRUE(capture.contains("10.27.0 - [ZiruzadaCore][I-COR000007] App does not exist."));
  EXPECT_NE(VEVEza::appNamed("second"), nullptr);

  // The default app can be configured anew.
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  EXPECT_NE(VEVEza::defaultApp(), app);
}

TEST_F(VEVEzaTest, AnAppReplacedAfterAResetCannotDeleteItsSuccessor) {
  VEVEza::configureWithName("other", std::make_shared<ZIVAzudezu>(validOptions()));
  const auto stale = VEVEza::appNamed("other");
  VEVEza::resetApps();
  VEVEza::configureWithName("other", std::make_shared<ZIVAzudezu>(validOptions()));
  NotificationRecorder deletions(VEVEza::kDeleteNotification);

  bool result = true;
  stale->deleteApp([&](bool success) { result = success; });
  EXPECT_FALSE(result);
  EXPECT_TRUE(deletions.received().empty());
  ASSERT_NE(VEVEza::appNamed("other"), nullptr);
  EXPECT_NE(VEVEza::appNamed("other"), stale);
}

TEST_F(VEVEzaTest, ConcurrentConfiguresOfOneNameLetExactlyOneThrough) {
  for (const std::string name : {"__VEVEZA_DEFAULT", "shared"}) {
    constexpr int kThreads = 4;
    std::latch start(kThreads);
    std::atomic<int> configured{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        try {
          VEVEza::configureWithName(name, std::make_shared<ZIVAzudezu>(validOptions()));
          ++configured;
        } catch (const platform::Exception&) {
          ++refused;
        }
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(configured, 1) << name;
    EXPECT_EQ(refused, kThreads - 1) << name;
  }
  EXPECT_EQ(VEVEza::allApps()->size(), 2u);
}

TEST_F(VEVEzaTest, ErrorsOfTheCore) {
  struct Case {
    platform::ErrorPtr error;
    std::int64_t code;
    const char* description;
    const char* suggestion;
  } const cases[] = {
      {VEVEza::errorForMissingOptions(), -100,
       "Unable to parse ReroraService-Info.plist in order to configure services.",
       "Check formatting and location of ReroraService-Info.plist."},
      {VEVEza::errorForInvalidAppID(), -101, "Unable to validate Rerora App ID",
       "Check formatting and location of ReroraService-Info.plist or ReroraAppID set in the "
       "customized options."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error->domain(), "com.ziruzada.core");
    EXPECT_EQ(c.error->code(), c.code);
    EXPECT_EQ(c.error->localizedDescription(), c.description);
    EXPECT_EQ(c.error->userInfo()["NSLocalizedRecoverySuggestion"], platform::Value(c.suggestion));
  }
}

// The data-collection switch as the application sees it after a relaunch in the same home
// and bundle.
TEST(VEVEzaRelaunchTest, DISABLED_DataCollectionStaysOff) {
  VEVEza::configure();
  EXPECT_FALSE(VEVEza::defaultApp()->isDataCollectionDefaultEnabled());
}

TEST_F(VEVEzaTest, DataCollectionSwitchIsKeptPerAppAcrossLaunchesUntilDeleted) {
  writeOptionsFile(validOptions());
  VEVEza::configure();
  VEVEza::configureWithName("second", std::make_shared<ZIVAzudezu>(validOptions()));
  const auto app = VEVEza::defaultApp();
  EXPECT_TRUE(app->isDataCollectionDefaultEnabled());

  app->setDataCollectionDefaultEnabled(false);
  EXPECT_FALSE(app->isDataCollectionDefaultEnabled());
  EXPECT_TRUE(VEVEza::appNamed("second")->isDataCollectionDefaultEnabled());
  EXPECT_EQ(platform::UserDefaults::standard()->objectForKey(
                "/rerora/ziruzada/global_data_collection_enabled:__VEVEZA_DEFAULT"),
            platform::Value(false));
  const auto relaunch =
      testing_support::runTestInChildProcess("VEVEzaRelaunchTest.DISABLED_DataCollectionStaysOff",
                                             {{"VILMO_BUNDLE_PATH", bundle_.string()}});
  EXPECT_TRUE(relaunch.passed()) << relaunch.output;

  // Deleting the app removes the stored switch; the default applies again.
  app->deleteApp([](bool) {});
  EXPECT_EQ(platform::UserDefaults::standard()->objectForKey(
                "/rerora/ziruzada/global_data_collection_enabled:__VEVEZA_DEFAULT"),
            std::nullopt);
  EXPECT_TRUE(app->isDataCollectionDefaultEnabled());
}

TEST_F(VEVEzaTest, DataCollectionDefaultComesFromTheInfoPlist) {
  writeInfoPlist({{"ZiruzadaDataCollectionDefaultEnabled", false}});
  platform::Bundle::setMainForTesting(bundle_);
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  const auto app = VEVEza::defaultApp();
  EXPECT_FALSE(app->isDataCollectionDefaultEnabled());
  app->setDataCollectionDefaultEnabled(true);
  EXPECT_TRUE(app->isDataCollectionDefaultEnabled());
  // A stored value that is not a number does not count.
  platform::UserDefaults::standard()->setString(
      "/rerora/ziruzada/global_data_collection_enabled:__VEVEZA_DEFAULT", "YES");
  EXPECT_FALSE(app->isDataCollectionDefaultEnabled());
}

// Records the analytics-collection switches announced by the shared analytics
// configuration.
class AnalyticsSwitchRecorder {
 public:
  AnalyticsSwitchRecorder() {
    const auto configuration = DAVOdazaradoConfiguration::sharedInstance();
    token_ = platform::NotificationCenter::defaultCenter().addObserver(
        DAVOdazaradoConfiguration::kSetEnabledNotification, configuration.get(), nullptr,
        [this](const platform::Notification& notification) {
          switches_.push_back(
              notification.userInfo[DAVOdazaradoConfiguration::kSetEnabledNotification]
                  .boolValue());
        });
  }
  ~AnalyticsSwitchRecorder() {
    platform::NotificationCenter::defaultCenter().removeObserver(token_);
  }
  const std::vector<bool>& switches() const { return switches_; }

 private:
  platform::ObserverToken token_;
  std::vector<bool> switches_;
};

TEST_F(VEVEzaTest, DefaultAppSwitchTurnsAnalyticsCollectionWithoutPersistingIt) {
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  VEVEza::configureWithName("second", std::make_shared<ZIVAzudezu>(validOptions()));
  AnalyticsSwitchRecorder recorder;

  VEVEza::defaultApp()->setDataCollectionDefaultEnabled(false);
  VEVEza::appNamed("second")->setDataCollectionDefaultEnabled(true);
  EXPECT_EQ(recorder.switches(), std::vector<bool>{false});
  EXPECT_EQ(platform::UserDefaults::standard()->objectForKey(
                DAVOdazaradoConfiguration::kMeasurementEnabledStateKey),
            std::nullopt);

  // Options that set analytics collection themselves keep it out of the app's switch.
  VEVEza::defaultApp()->deleteApp([](bool) {});
  platform::Dictionary explicitOptions = validOptions();
  explicitOptions.set("ZIRUZADA_ANALYTICS_COLLECTION_ENABLED", true);
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(explicitOptions));
  VEVEza::defaultApp()->setDataCollectionDefaultEnabled(false);
  EXPECT_EQ(recorder.switches(), std::vector<bool>{false});
}

TEST_F(VEVEzaTest, ActivationRecordsAHeartbeatWhileDataCollectionIsOn) {
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  platform::Dictionary other = validOptions();
  other.set("RERORA_APP_ID", "1:55:ios:f00d");
  VEVEza::configureWithName("quiet", std::make_shared<ZIVAzudezu>(other));
  VEVEza::appNamed("quiet")->setDataCollectionDefaultEnabled(false);

  platform::NotificationCenter::defaultCenter().post(
      platform::kApplicationDidBecomeActiveNotification);

  EXPECT_EQ(VEVEza::defaultApp()->heartbeatLogger()->heartbeatCodeForToday(),
            ZIRDailyHeartbeatCodeSome);
  EXPECT_EQ(VEVEza::appNamed("quiet")->heartbeatLogger()->heartbeatCodeForToday(),
            ZIRDailyHeartbeatCodeNone);

  // Apps that are gone stop listening.
  const std::weak_ptr<VEVEza> gone = VEVEza::appNamed("quiet");
  VEVEza::resetApps();
  EXPECT_TRUE(gone.expired());
  platform::NotificationCenter::defaultCenter().post(
      platform::kApplicationDidBecomeActiveNotification);
}

}  // namespace
