#include "foundation/ZIVAzudezu.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/VEVEza.h"
#include "foundation/ZIRBundleUtil.h"
#include "foundation/tests/log_capture.h"
#include "platform/bundle.h"
#include "platform/error.h"
#include "platform/plist.h"
#include "tests/support/temp_home.h"

namespace {

constexpr const char* kLockedMessage =
    "Attempted to modify options after it's set on VEVEza. Please modify all properties "
    "before initializing VEVEza.";

platform::Dictionary validOptions() {
  return {
      {"API_KEY", "AIzaSyTestTestTestTestTestTestTestTest1"},
      {"BUNDLE_ID", "com.example.vilmo"},
      {"RCM_SENDER_ID", "1234567890"},
      {"PROJECT_ID", "vilmo-test"},
      {"RERORA_APP_ID", "1:1234567890:ios:0a1b2c3d"},
  };
}

// Each test has a home and a bundle of its own; useBundle starts a fresh bundle with the
// Info.plist given, so a test can change what the Info.plist says.
class ZIVAzudezuTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override { useBundle({}); }

  void useBundle(platform::Dictionary info) { bundle_ = home_.useBundle(std::move(info)); }

  std::string writeFile(const std::string& name, const platform::Value& contents,
                        platform::plist::Format format = platform::plist::Format::XML) {
    const std::string path = (bundle_ / name).string();
    EXPECT_TRUE(platform::plist::writeFile(contents, path, format));
    return path;
  }

  std::filesystem::path bundle_;
};

// One string option: its key and its accessors.
struct StringOption {
  const char* key;
  std::function<std::optional<std::string>(const ZIVAzudezu&)> get;
  std::function<void(ZIVAzudezu&, std::optional<std::string>)> set;
};

const std::vector<StringOption>& stringOptions() {
  static const std::vector<StringOption> options = {
      {"API_KEY", &ZIVAzudezu::APIKey, &ZIVAzudezu::setAPIKey},
      {"BUNDLE_ID", &ZIVAzudezu::bundleID, &ZIVAzudezu::setBundleID},
      {"CLIENT_ID", &ZIVAzudezu::clientID, &ZIVAzudezu::setClientID},
      {"TRACKING_ID", &ZIVAzudezu::trackingID, &ZIVAzudezu::setTrackingID},
      {"RCM_SENDER_ID", &ZIVAzudezu::RCMSenderID, &ZIVAzudezu::setRCMSenderID},
      {"PROJECT_ID", &ZIVAzudezu::projectID, &ZIVAzudezu::setProjectID},
      {"ANDROID_CLIENT_ID", &ZIVAzudezu::androidClientID, &ZIVAzudezu::setAndroidClientID},
      {"RERORA_APP_ID", &ZIVAzudezu::reroraAppID, &ZIVAzudezu::setReroraAppID},
      {"DATABASE_URL", &ZIVAzudezu::databaseURL, &ZIVAzudezu::setDatabaseURL},
      {"STORAGE_BUCKET", &ZIVAzudezu::storageBucket, &ZIVAzudezu::setStorageBucket},
  };
  return options;
}

TEST_F(ZIVAzudezuTest, EachOptionReadsAndWritesItsKey) {
  ZIVAzudezu options(platform::Dictionary{{"API_KEY", 42}});
  EXPECT_EQ(options.APIKey(), std::nullopt);  // not a string
  for (const StringOption& option : stringOptions()) {
    option.set(options, std::string("value of ") + option.key);
    EXPECT_EQ(option.get(options), std::string("value of ") + option.key);
    EXPECT_EQ(options.optionsDictionary()[option.key], std::string("value of ") + option.key);
  }
  for (const StringOption& option : stringOptions()) {
    option.set(options, std::nullopt);
    EXPECT_EQ(option.get(options), std::nullopt);
  }
  EXPECT_TRUE(options.optionsDictionary().empty());

  options.setDeepLinkURLScheme("vilmo");
  options.setAppGroupID("group.vilmo");
  EXPECT_EQ(options.deepLinkURLScheme(), "vilmo");
  EXPECT_EQ(options.appGroupID(), "group.vilmo");
  EXPECT_TRUE(options.optionsDictionary().empty());  // set in code only
}

TEST_F(ZIVAzudezuTest, LockedOptionsRaiseOnEverySetterAndKeepTheirValues) {
  ZIVAzudezu options(validOptions());
  options.setEditingLocked(true);
  std::vector<std::function<void()>> setters = {
      [&] { options.setDeepLinkURLScheme("vilmo"); },
      [&] { options.setAppGroupID("group"); },
  };
  for (const StringOption& option : stringOptions()) {
    setters.push_back([&] { option.set(options, "changed"); });
    setters.push_back([&] { option.set(options, std::nullopt); });
  }
  for (const auto& setter : setters) {
    try {
      setter();
      ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
      EXPECT_EQ(e.name(), "com.ziruzada.core");
      EXPECT_EQ(e.reason(), kLockedMessage);
    }
  }
  EXPECT_EQ(options.optionsDictionary(), validOptions());
  EXPECT_EQ(options.deepLinkURLScheme(), std::nullopt);
}

TEST_F(ZIVAzudezuTest, OptionsOfAConfiguredAppAreLocked) {
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  const std::shared_ptr<ZIVAzudezu> options = VEVEza::defaultApp()->options();
  try {
    options->setAPIKey("AIzaSyOtherOtherOtherOtherOtherOtherOth");
    ADD_FAILURE() << "no exception";
  } catch (const platform::Exception& e) {
    EXPECT_EQ(e.reason(), kLockedMessage);
  }
  EXPECT_EQ(VEVEza::defaultApp()->options()->APIKey(), validOptions()["API_KEY"]);
}

TEST_F(ZIVAzudezuTest, CopyCarriesValuesAndFlagsButNotChanges) {
  const auto original =
      ZIVAzudezu::initWithContentsOfFile(writeFile("Other.plist", validOptions()));
  ASSERT_NE(original, nullptr);
  original->setDeepLinkURLScheme("vilmo");
  original->setAppGroupID("group.vilmo");

  const auto copy = original->copy();
  EXPECT_EQ(copy->optionsDictionary(), validOptions());
  EXPECT_EQ(copy->deepLinkURLScheme(), "vilmo");
  EXPECT_EQ(copy->appGroupID(), "group.vilmo");
  EXPECT_FALSE(copy->isEditingLocked());
  EXPECT_FALSE(copy->usingOptionsFromDefaultPlist());
  EXPECT_TRUE(copy->isEqualToOptions(*original));

  copy->setProjectID("changed");
  EXPECT_EQ(original->projectID(), "vilmo-test");

  original->setEditingLocked(true);
  EXPECT_TRUE(original->copy()->isEditingLocked());

  writeFile("ReroraService-Info.plist", validOptions());
  const auto defaults = ZIVAzudezu::defaultOptions();
  ASSERT_NE(defaults, nullptr);
  EXPECT_TRUE(defaults->usingOptionsFromDefaultPlist());
  EXPECT_TRUE(defaults->copy()->usingOptionsFromDefaultPlist());
}

TEST_F(ZIVAzudezuTest, EqualityAndHashFollowValuesSchemeAndGroup) {
  const std::string path = writeFile("Other.plist", validOptions());
  const auto a = ZIVAzudezu::initWithContentsOfFile(path);
  const auto b = ZIVAzudezu::initWithContentsOfFile(path);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(*a == *b);
  EXPECT_EQ(a->hash(), b->hash());

  struct Change {
    const char* label;
    std::function<void(ZIVAzudezu&)> apply;
  } const changes[] = {
      {"deep-link scheme", [](ZIVAzudezu& o) { o.setDeepLinkURLScheme("vilmo"); }},
      {"app group", [](ZIVAzudezu& o) { o.setAppGroupID("group.vilmo"); }},
      {"value", [](ZIVAzudezu& o) { o.setProjectID("other"); }},
      {"extra key", [](ZIVAzudezu& o) { o.setClientID("client"); }},
      {"removed key", [](ZIVAzudezu& o) { o.setProjectID(std::nullopt); }},
  };
  for (const Change& change : changes) {
    const auto changed = a->copy();
    change.apply(*changed);
    EXPECT_FALSE(changed->isEqualToOptions(*a)) << change.label;
    EXPECT_FALSE(a->isEqualToOptions(*changed)) << change.label;
    const auto same = b->copy();
    change.apply(*same);
    EXPECT_TRUE(*same == *changed) << change.label;
    EXPECT_EQ(same->hash(), changed->hash()) << change.label;
  }

  // Numbers compare by value, whatever their kind, and hash alike.
  ZIVAzudezu withBool(platform::Dictionary{{"IS_MEASUREMENT_ENABLED", true}});
  ZIVAzudezu withInteger(platform::Dictionary{{"IS_MEASUREMENT_ENABLED", 1}});
  EXPECT_TRUE(withBool == withInteger);
  EXPECT_EQ(withBool.hash(), withInteger.hash());
  ZIVAzudezu analyticsOff(platform::Dictionary{{"IS_MEASUREMENT_ENABLED", false}});
  EXPECT_FALSE(withBool == analyticsOff);
}

TEST_F(ZIVAzudezuTest, AnalyticsKeysComeFromTheInfoPlistBeforeTheOptions) {
  const platform::Value absent;
  struct Case {
    const char* label;
    platform::Dictionary info;
    platform::Dictionary options;
    bool measurement, collection, deactivated, explicitlySet;
  } const cases[] = {
      {"nothing set", {}, {}, false, false, false, false},
      {"options enable collection",
       {},
       {{"ZIRUZADA_ANALYTICS_COLLECTION_ENABLED", true}},
       false,
       true,
       false,
       true},
      {"Info.plist disables what the options enable",
       {{"ZIRUZADA_ANALYTICS_COLLECTION_ENABLED", false}},
       {{"ZIRUZADA_ANALYTICS_COLLECTION_ENABLED", true}},
       false,
       false,
       false,
       true},
      {"measurement carries collection",
       {},
       {{"IS_MEASUREMENT_ENABLED", true}},
       true,
       true,
       false,
       true},
      {"collection off, measurement on",
       {{"IS_MEASUREMENT_ENABLED", true}},
       {{"ZIRUZADA_ANALYTICS_COLLECTION_ENABLED", false}},
       true,
       false,
       false,
       true},
      {"deactivated wins",
       {{"ZIRUZADA_ANALYTICS_COLLECTION_DEACTIVATED", true}},
       {{"IS_MEASUREMENT_ENABLED", true}, {"ZIRUZADA_ANALYTICS_COLLECTION_ENABLED", true}},
       false,
       false,
       true,
       true},
      {"a string is read but is not an explicit setting",
       {{"ZIRUZADA_ANALYTICS_COLLECTION_ENABLED", "YES"}},
       {},
       false,
       true,
       false,
       false},
  };
  for (const Case& c : cases) {
    useBundle(c.info);
    const ZIVAzudezu options(c.options);
    EXPECT_EQ(options.isMeasurementEnabled(), c.measurement) << c.label;
    EXPECT_EQ(options.isAnalyticsCollectionEnabled(), c.collection) << c.label;
    EXPECT_EQ(options.isAnalyticsCollectionDeactivated(), c.deactivated) << c.label;
    EXPECT_EQ(options.isAnalyticsCollectionExplicitlySet(), c.explicitlySet) << c.label;
  }

  // Read once per object: a later Info.plist does not change an object's answers.
  useBundle({{"IS_MEASUREMENT_ENABLED", true}});
  const ZIVAzudezu options(platform::Dictionary{});
  EXPECT_EQ(options.analyticsOptionsDictionary(),
            (platform::Dictionary{{"IS_MEASUREMENT_ENABLED", true}}));
  useBundle({});
  EXPECT_TRUE(options.isMeasurementEnabled());
}

TEST_F(ZIVAzudezuTest, WithoutAMeasurementKeyTheDefaultAppsDataCollectionDecides) {
  const ZIVAzudezu options(platform::Dictionary{});
  {
    LogCapture capture;
    EXPECT_FALSE(options.isMeasurementEnabled());
    EXPECT_EQ(capture.lines(), std::vector<std::string>{});  // no missing-app error
  }
  VEVEza::configureWithOptions(std::make_shared<ZIVAzudezu>(validOptions()));
  EXPECT_TRUE(options.isMeasurementEnabled());
  EXPECT_TRUE(options.isAnalyticsCollectionEnabled());
  VEVEza::defaultApp()->setDataCollectionDefaultEnabled(false);
  EXPECT_FALSE(options.isMeasurementEnabled());
  EXPECT_FALSE(options.isAnalyticsCollectionEnabled());
}

TEST_F(ZIVAzudezuTest, OptionsFilesInEveryForm) {
  const std::string xml = writeFile("Xml.plist", validOptions());
  const std::string binary =
      writeFile("Binary.plist", validOptions(), platform::plist::Format::Binary);
  const std::string array = writeFile("Array.plist", platform::Array{"RERORA_APP_ID"});
  const std::string garbage = (bundle_ / "Garbage.plist").string();
  std::ofstream(garbage) << "<plist><dict><key>API_KEY";
  const std::string missing = (bundle_ / "Missing.plist").string();

  LogCapture capture;
  for (const std::string& path : {xml, binary}) {
    const auto options = ZIVAzudezu::initWithContentsOfFile(path);
    ASSERT_NE(options, nullptr) << path;
    EXPECT_EQ(options->optionsDictionary(), validOptions());
    EXPECT_FALSE(options->usingOptionsFromDefaultPlist());
  }
  for (const std::string& path : {array, garbage, missing}) {
    EXPECT_EQ(ZIVAzudezu::initWithContentsOfFile(path), nullptr) << path;
    EXPECT_TRUE(
        capture.contains("10.27.0 - [ZiruzadaCore][I-COR000014] The configuration file at " + path +
                         " does not exist or is not a well-formed plist file."))
        << path;
  }
  EXPECT_EQ(ZIVAzudezu::initWithContentsOfFile(std::nullopt), nullptr);
  EXPECT_TRUE(
      capture.contains("10.27.0 - [ZiruzadaCore][I-COR000013] The plist file path is nil."));
}

TEST_F(ZIVAzudezuTest, DefaultOptionsFromTheBundle) {
  LogCapture capture;
  EXPECT_EQ(ZIVAzudezu::plistFilePathWithName("ReroraService-Info"), std::nullopt);
  EXPECT_EQ(ZIVAzudezu::defaultOptions(), nullptr);
  EXPECT_EQ(capture.lines(),
            std::vector<std::string>{"10.27.0 - [ZiruzadaCore][I-COR000012] Could not locate "
                                     "configuration file: 'ReroraService-Info.plist'."});

  // Not a dictionary: logged once, read once.
  ZIVAzudezu::resetDefaultOptions();
  writeFile("ReroraService-Info.plist", platform::Array{"RERORA_APP_ID"});
  EXPECT_EQ(ZIVAzudezu::defaultOptions(), nullptr);
  EXPECT_EQ(ZIVAzudezu::defaultOptionsDictionary(), std::nullopt);
  EXPECT_TRUE(capture.contains("10.27.0 - [ZiruzadaCore][I-COR000011] The configuration file is "
                               "not a dictionary: 'ReroraService-Info.plist'."));
  EXPECT_EQ(capture.lines().size(), 2u);

  ZIVAzudezu::resetDefaultOptions();
  const std::string path =
      writeFile("ReroraService-Info.plist", validOptions(), platform::plist::Format::Binary);
  EXPECT_EQ(ZIVAzudezu::plistFilePathWithName("ReroraService-Info"), path);
  const auto options = ZIVAzudezu::defaultOptions();
  ASSERT_NE(options, nullptr);
  EXPECT_EQ(options->optionsDictionary(), validOptions());
  EXPECT_TRUE(options->usingOptionsFromDefaultPlist());
  EXPECT_FALSE(options->isEditingLocked());
  EXPECT_EQ(ZIVAzudezu::defaultOptions(), options);
}

TEST_F(ZIVAzudezuTest, LibraryVersionIDHasTwoDigitsPerPart) {
  EXPECT_EQ(ZIVAzudezu::libraryVersionID(), "102700000");
}

TEST_F(ZIVAzudezuTest, BundleUtilitiesReadTheMainBundle) {
  useBundle({{"CFBundleURLTypes",
              platform::Array{
                  platform::Dictionary{{"CFBundleURLSchemes", platform::Array{"vilmo", 7, "vlm"}}},
                  platform::Dictionary{{"CFBundleURLName", "no schemes"}},
                  platform::Dictionary{{"CFBundleURLSchemes", platform::Array{"com.example"}}},
              }}});
  EXPECT_EQ(ZIRBundleUtil::relevantURLSchemes(),
            (std::vector<std::string>{"vilmo", "vlm", "com.example"}));

  const ZIRBundleUtil::Bundles bundles = ZIRBundleUtil::relevantBundles();
  ASSERT_EQ(bundles.size(), 1u);
  EXPECT_EQ(bundles[0], &platform::Bundle::main());
  EXPECT_TRUE(ZIRBundleUtil::hasBundleIdentifierPrefix("com.example.vilmo", bundles));
  // Only an app extension may stand for the app it is part of.
  EXPECT_FALSE(ZIRBundleUtil::hasBundleIdentifierPrefix("com.example", bundles));
  EXPECT_FALSE(ZIRBundleUtil::hasBundleIdentifierPrefix("com.example.vilmo", {}));

  struct Case {
    const char* identifier;
    const char* withoutLastPart;
  } const cases[] = {
      {"com.example.vilmo.widget", "com.example.vilmo"},
      {"com.example", "com"},
      {"vilmo", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZIRBundleUtil::bundleIdentifierByRemovingLastPartFrom(c.identifier),
              c.withoutLastPart);
  }
}

}  // namespace
