#include "foundation/VEVEza.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "foundation/ZIVAzudezu.h"
#include "foundation/tests/log_capture.h"
#include "platform/bundle.h"
#include "platform/error.h"
#include "platform/plist.h"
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
    ASSERT_TRUE(platform::plist::writeFile(
        platform::Dictionary{{"CFBundleIdentifier", "com.example.vilmo"}},
        (bundle_ / "Info.plist").string(), platform::plist::Format::XML));
    platform::Bundle::setMainForTesting(bundle_);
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

TEST_F(VEVEzaTest, InvalidAppIDFailsTheConfigurationButKeepsTheDefaultApp) {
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
  // The failed app stays the default app without entering the list of apps, so a second
  // attempt is a second configure.
  EXPECT_TRUE(VEVEza::isDefaultAppConfigured());
  EXPECT_EQ(VEVEza::appNamed("__VEVEZA_DEFAULT"), nullptr);
  EXPECT_EQ(raisedReason([] { VEVEza::configure(); }), "Default app has already been configured.");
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

}  // namespace
