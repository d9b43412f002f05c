// The application's identity as the crash reporter reads it from the main bundle.
#include "crash/capture/ZIRCRSApplication.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/tests/diagnostic_log_scope.h"
#include "platform/application.h"
#include "platform/store_kit.h"
#include "platform/termination.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace zircrs_application_test {

class ZIRCRSApplicationTest : public testing_support::TemporaryHomeTest {
 protected:
  // The receipt location is process-wide, so it is reset after each test for the tests that
  // follow.
  void TearDown() override { platform::setAppStoreReceiptURL(std::nullopt); }
};

TEST_F(ZIRCRSApplicationTest, IdentityComesFromTheMainBundle) {
  home_.useBundle({{"CFBundleIdentifier", "com.example/vilmo/app"},
                   {"CFBundleVersion", "412"},
                   {"CFBundleShortVersionString", "4.1.2"}});
  // A "/" would make a folder of its own in the reports' paths.
  EXPECT_EQ(ZIRCRSApplicationGetBundleIdentifier(), "com.example_vilmo_app");
  // The version texts are returned unchanged.
  EXPECT_EQ(ZIRCRSApplicationGetBundleVersion(), "412");
  EXPECT_EQ(ZIRCRSApplicationGetShortBundleVersion(), "4.1.2");

  // These values are fixed and do not depend on the bundle.
  EXPECT_EQ(ZIRCRSApplicationGetSDKBundleID(), "com.rerora.ziruzada.zaruvika.mac");
  EXPECT_EQ(ZIRCRSApplicationGetPlatform(), "mac");
  EXPECT_EQ(ZIRCRSApplicationGetZiruzadaPlatform(), "macos");

  // A new bundle replaces the old one: an identifier without "/" comes back as is, and missing
  // version keys give nullopt.
  home_.useBundle({{"CFBundleIdentifier", "com.example.vilmo"}});
  EXPECT_EQ(ZIRCRSApplicationGetBundleIdentifier(), "com.example.vilmo");
  EXPECT_EQ(ZIRCRSApplicationGetBundleVersion(), std::nullopt);
  EXPECT_EQ(ZIRCRSApplicationGetShortBundleVersion(), std::nullopt);
}

TEST_F(ZIRCRSApplicationTest, NameFallsBackToTheBundleVersion) {
  struct Case {
    const char* label;
    platform::Dictionary info;
    std::optional<std::string> name;
  } const cases[] = {
      {"display name",
       {{"CFBundleDisplayName", "Vilmo Display"},
        {"CFBundleName", "Vilmo"},
        {"CFBundleVersion", "7"}},
       "Vilmo Display"},
      {"bundle name", {{"CFBundleName", "Vilmo"}, {"CFBundleVersion", "7"}}, "Vilmo"},
      {"bundle version", {{"CFBundleVersion", "7"}}, "7"},
      {"a name of another kind is no name", {{"CFBundleName", 12}, {"CFBundleVersion", "7"}}, "7"},
      {"nothing", {}, std::nullopt},
  };
  // Each case installs its own bundle in place of the previous one. The name is the display name,
  // else the bundle name, else the version, and a value that is not a string is skipped.
  for (const Case& c : cases) {
    home_.useBundle(c.info);
    EXPECT_EQ(ZIRCRSApplicationGetName(), c.name) << c.label;
  }
}

TEST_F(ZIRCRSApplicationTest, InstallationSourceIsTheStoreWhenItsReceiptIsThere) {
  home_.useBundle();
  // With no receipt location set, the source is 1.
  EXPECT_EQ(ZIRCRSApplicationInstallationSource(), 1);

  const std::filesystem::path receipt = home_.path() / "receipt";
  platform::setAppStoreReceiptURL(receipt.string());
  // A receipt location whose file does not exist still gives 1. Only an existing file gives 4.
  EXPECT_EQ(ZIRCRSApplicationInstallationSource(), 1);  // no file there yet
  std::ofstream(receipt) << "receipt";
  EXPECT_EQ(ZIRCRSApplicationInstallationSource(), 4);
}

TEST_F(ZIRCRSApplicationTest, ExtensionPointIdentifierIsReadOnlyFromAWellFormedEntry) {
  const std::string entryMalformed = "Error: NSExtension Info.plist entry is mal-formed\n";
  const std::string identifierMalformed =
      "Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n";
  struct Case {
    const char* label;
    platform::Dictionary info;
    std::optional<std::string> identifier;
    std::string logged;
  } const cases[] = {
      {"an application", {}, std::nullopt, ""},
      {"an extension",
       {{"NSExtension",
         platform::Dictionary{{"NSExtensionPointIdentifier", "com.example.share-services"}}}},
       "com.example.share-services",
       ""},
      {"entry not a dictionary", {{"NSExtension", "share"}}, std::nullopt, entryMalformed},
      {"identifier not a text",
       {{"NSExtension", platform::Dictionary{{"NSExtensionPointIdentifier", 3}}}},
       std::nullopt,
       identifierMalformed},
      {"no identifier",
       {{"NSExtension", platform::Dictionary{}}},
       std::nullopt,
       identifierMalformed},
  };
  // Each case logs into a folder of its own, so a log's contents hold only that case's lines.
  int folder = 0;
  for (const Case& c : cases) {
    const std::filesystem::path logFolder = home_.path() / ("log-" + std::to_string(folder++));
    std::filesystem::create_directories(logFolder);
    crash_test_support::DiagnosticLogScope log(logFolder);
    home_.useBundle(c.info);
    EXPECT_EQ(ZIRCRSApplicationExtensionPointIdentifier(), c.identifier) << c.label;
    if (c.logged.empty()) {
      // No expected text means the case must leave no line at all.
      EXPECT_EQ(log.contents(), "") << c.label;
    } else {
      // The level is padded to five characters, so "WARN" is followed by two spaces.
      EXPECT_THAT(log.contents(),
                  ::testing::StartsWith("WARN  [ZIRCRSApplicationExtensionPointIdentifier:"))
          << c.label;
      EXPECT_THAT(log.contents(), ::testing::EndsWith("] " + c.logged)) << c.label;
    }
  }
}

TEST_F(ZIRCRSApplicationTest, SharedInstanceIsTheApplicationOfItsClass) {
  platform::Application::load();
  // Loading the platform application first means the shared instance refers to that object.
  EXPECT_EQ(ZIRCRSApplicationSharedInstance(), platform::Application::sharedApplication());
}

// What an activity holds off, read from the platform's holds.
struct Held {
  std::size_t sudden = 0;
  std::size_t automatic = 0;
  friend bool operator==(const Held&, const Held&) = default;
};
// Sudden-termination holds are counted for the whole process, while automatic-termination holds
// are counted per reason.
Held held(const std::string& reason) {
  const platform::Termination& termination = platform::Termination::shared();
  return {termination.suddenTerminationHolds(), termination.automaticTerminationHolds(reason)};
}

// The holds belong to the process: each case leaves none.
class ZIRCRSActivityTest : public ::testing::Test {
 protected:
  // Runs after every case: any activity a case began and did not end would fail here.
  void TearDown() override { EXPECT_FALSE(platform::Termination::shared().isHeldOff()); }
};

// Bit 0x4000 adds one sudden hold and bit 0x8000 one automatic hold for the reason. The fifth case
// sets neither bit, and 0xFFFFFFFF sets both.
TEST_F(ZIRCRSActivityTest, EachOptionBitHoldsOffItsOwnKindOfTermination) {
  struct Case {
    std::uint64_t options;
    Held held;
  } const cases[] = {
      {0, {0, 0}},
      {0x4000, {1, 0}},
      {0x8000, {0, 1}},
      {0xC000, {1, 1}},
      // Other bits hold off nothing.
      {0x3FFF | 0x10000 | 0xFF000000, {0, 0}},
      {0xFFFFFFFF, {1, 1}},
  };
  for (const Case& c : cases) {
    const ZIRCRSActivity activity = ZIRCRSApplicationBeginActivity(c.options, "Packaging");
    // The activity keeps its options and reason exactly as given, and ending it uses them.
    EXPECT_EQ(activity.options, c.options);
    EXPECT_EQ(activity.reason, "Packaging");
    EXPECT_EQ(held("Packaging"), c.held) << std::hex << c.options;
    ZIRCRSApplicationEndActivity(activity);
    EXPECT_EQ(held("Packaging"), Held{}) << std::hex << c.options;
  }
}

TEST_F(ZIRCRSActivityTest, NestedActivitiesEachEndWhatTheyBeganAndAnAbsentOneIsIgnored) {
  const ZIRCRSActivity outer = ZIRCRSApplicationBeginActivity(0xC000, "Upload");
  const ZIRCRSActivity inner = ZIRCRSApplicationBeginActivity(0x8000, "Upload");
  const ZIRCRSActivity other = ZIRCRSApplicationBeginActivity(0x8000, "Index");
  // Only outer set 0x4000, so one sudden hold. Upload has two automatic holds (outer and inner)
  // and Index has one.
  EXPECT_EQ(held("Upload"), (Held{1, 2}));
  EXPECT_EQ(held("Index"), (Held{1, 1}));

  // Ending no activity releases nothing.
  ZIRCRSApplicationEndActivity(std::nullopt);
  EXPECT_EQ(held("Upload"), (Held{1, 2}));
  // The reason kept by the activity is the one released.
  ZIRCRSApplicationEndActivity(other);
  EXPECT_EQ(held("Upload"), (Held{1, 2}));
  EXPECT_EQ(held("Index"), (Held{1, 0}));
  ZIRCRSApplicationEndActivity(outer);
  // Ending outer releases its sudden hold and one of Upload's two automatic holds.
  EXPECT_EQ(held("Upload"), (Held{0, 1}));
  ZIRCRSApplicationEndActivity(inner);
  EXPECT_EQ(held("Upload"), Held{});
}

TEST_F(ZIRCRSActivityTest, TheBlockRunsInsideTheActivityWhichEndsHoweverTheBlockLeaves) {
  Held during;
  // The block runs between the begin and the end, so it sees both holds.
  ZIRCRSApplicationActivity(0xC000, "Upload", [&] { during = held("Upload"); });
  EXPECT_EQ(during, (Held{1, 1}));
  EXPECT_EQ(held("Upload"), Held{});

  // The exception passes through to the caller, but the holds are released first.
  EXPECT_THROW(ZIRCRSApplicationActivity(0xC000, "Upload",
                                         [&] {
                                           during = held("Upload");
                                           throw std::runtime_error("cut short");
                                         }),
               std::runtime_error);
  EXPECT_EQ(during, (Held{1, 1}));
  EXPECT_EQ(held("Upload"), Held{});
  // A null block runs nothing, and TearDown checks that no hold is left behind.
  ZIRCRSApplicationActivity(0xC000, "Upload", nullptr);
}

}  // namespace zircrs_application_test
