// The application's identity for the reporting side: names and versions from the main bundle,
// and the build instance identifier, from the running program's ELF build id and, for Mach-O
// files, from the UUIDs of their slices (fixtures/macho, made by tools/make-macho-fixtures.sh).
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSELFImage.h"
#include "platform/store_kit.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace zircrs_application_identifier_model_test {

namespace fs = std::filesystem;
using UUIDMap = std::map<std::string, std::string>;

const fs::path kFixtures = fs::path(VILMO_CRASH_TEST_FIXTURES) / "macho";

// The UUIDs the linker wrote into the fixtures.
constexpr const char* kX86UUID = "4c4c444755553144a1c10388c3ec5abe";
constexpr const char* kArm64UUID = "4c4c44c955553144a1d30b6c0692d5ab";
constexpr const char* kThinUUID = "4c4c446d55553144a13283d8693104ca";
// SHA-1 of kArm64UUID followed by kX86UUID, and of kThinUUID, and of nothing (python3's hashlib).
constexpr const char* kFatInstanceIdentifier = "76ba13cec0dcb0c4b4aa63560c0b3d487788fe31";
constexpr const char* kEmptyInstanceIdentifier = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

std::string sha1(const std::string& text) {
  return ZIRCRSSHA1HexFromBytes(text.data(), text.size());
}

class ZIRCRSApplicationIdentifierModelTest : public testing_support::TemporaryHomeTest {
 protected:
  void TearDown() override { platform::setAppStoreReceiptURL(std::nullopt); }
};

TEST_F(ZIRCRSApplicationIdentifierModelTest, NamesAndVersionsComeFromTheMainBundle) {
  struct Case {
    const char* label;
    platform::Dictionary info;
    std::optional<std::string> displayName;
    std::string synthesizedVersion;
  } const cases[] = {
      {"every entry",
       {{"CFBundleDisplayName", "Vilmo Display"},
        {"CFBundleName", "Vilmo"},
        {"CFBundleVersion", "45"},
        {"CFBundleShortVersionString", "2.1"}},
       "Vilmo Display",
       "2.1 (45)"},
      {"no display name",
       {{"CFBundleName", "Vilmo"}, {"CFBundleVersion", "45"}},
       "Vilmo",
       "(null) (45)"},
      {"no display or bundle name",
       {{"CFBundleVersion", "45"}, {"CFBundleShortVersionString", "2.1"}},
       "45",
       "2.1 (45)"},
      {"nothing", {}, std::nullopt, "(null) ((null))"},
  };
  const auto model = ZIRCRSApplicationIdentifierModel::init();
  ASSERT_NE(model, nullptr);
  for (const Case& c : cases) {
    home_.useBundle(c.info);
    EXPECT_EQ(model->displayName(), c.displayName) << c.label;
    EXPECT_EQ(model->synthesizedVersion(), c.synthesizedVersion) << c.label;
  }

  home_.useBundle({{"CFBundleIdentifier", "com.example/vilmo/app"},
                   {"CFBundleVersion", "45"},
                   {"CFBundleShortVersionString", "2.1"}});
  EXPECT_EQ(model->bundleID(), "com.example_vilmo_app");
  EXPECT_EQ(model->buildVersion(), "45");
  EXPECT_EQ(model->displayVersion(), "2.1");
  EXPECT_EQ(model->platform(), "mac");

  EXPECT_EQ(model->installSource(), 1);
  const fs::path receipt = home_.path() / "receipt";
  platform::setAppStoreReceiptURL(receipt.string());
  std::ofstream(receipt) << "receipt";
  EXPECT_EQ(model->installSource(), 4);
}

TEST_F(ZIRCRSApplicationIdentifierModelTest, RunningProgramIsIdentifiedByItsBuildId) {
  ZIRCRSELFImage image{};
  ASSERT_TRUE(ZIRCRSELFMainExecutableImage(&image));
  char uuid[33];
  ZIRCRSELFBuildIDUUIDString(&image, uuid);
  const auto model = ZIRCRSApplicationIdentifierModel::init();
  ASSERT_NE(model, nullptr);
  // Every program of the build is linked with a build id; the loader's view of the program and
  // its file agree on it.
  ASSERT_GT(image.buildIDLength, 0u);
  ASSERT_EQ(model->architectureUUIDMap().size(), 1u);
  EXPECT_EQ(model->architectureUUIDMap().begin()->second, uuid);
  EXPECT_EQ(model->buildInstanceID(), sha1(std::string(uuid)));
  EXPECT_EQ(model->architectureUUIDMap(),
            ZIRCRSApplicationIdentifierModel::initWithExecutablePath("/proc/self/exe")
                ->architectureUUIDMap());
  // An ELF file says nothing of Mach-O SDK versions.
  EXPECT_EQ(model->builtSDKString(), "0.0.0");
  EXPECT_EQ(model->minimumSDKString(), "0.0.0");
}

TEST_F(ZIRCRSApplicationIdentifierModelTest,
       MachOSlicesAreHashedInTheOrderOfTheirArchitectureNames) {
  struct Case {
    const char* fixture;
    UUIDMap uuids;
    const char* instanceID;
    const char* minimumSDK;
    const char* builtSDK;
  } const cases[] = {
      // Whichever slice the file lists first, the arm64 UUID comes first.
      {"tiny-fat",
       {{"arm64", kArm64UUID}, {"x86_64", kX86UUID}},
       kFatInstanceIdentifier,
       "10.13.0",
       "10.15.0"},
      {"tiny-fat-reversed",
       {{"arm64", kArm64UUID}, {"x86_64", kX86UUID}},
       kFatInstanceIdentifier,
       "10.13.0",
       "10.15.0"},
      {"tiny-x86_64", {{"x86_64", kThinUUID}}, nullptr, "10.13.0", "10.15.0"},
      // A binary without UUID commands; its version command is read all the same.
      {"tiny-x86_64.o", {}, kEmptyInstanceIdentifier, "10.13.0", "0.0.0"},
  };
  for (const Case& c : cases) {
    const auto model =
        ZIRCRSApplicationIdentifierModel::initWithExecutablePath((kFixtures / c.fixture).string());
    ASSERT_NE(model, nullptr) << c.fixture;
    EXPECT_EQ(model->architectureUUIDMap(), c.uuids) << c.fixture;
    EXPECT_EQ(model->buildInstanceID(), c.instanceID ? c.instanceID : sha1(kThinUUID)) << c.fixture;
    EXPECT_EQ(model->minimumSDKString(), c.minimumSDK) << c.fixture;
    EXPECT_EQ(model->builtSDKString(), c.builtSDK) << c.fixture;
  }
  const auto thin = ZIRCRSApplicationIdentifierModel::initWithExecutablePath(
      (kFixtures / "tiny-x86_64").string());
  EXPECT_EQ(thin->minimumSDK().major, 10u);
  EXPECT_EQ(thin->minimumSDK().minor, 13u);
  EXPECT_EQ(thin->builtSDK().minor, 15u);
}

TEST_F(ZIRCRSApplicationIdentifierModelTest, UnreadableExecutableMakesNoModel) {
  EXPECT_EQ(
      ZIRCRSApplicationIdentifierModel::initWithExecutablePath((home_.path() / "missing").string()),
      nullptr);
  EXPECT_EQ(ZIRCRSApplicationIdentifierModel::initWithExecutablePath(home_.path().string()),
            nullptr);
  // Bytes that are neither ELF nor Mach-O name no build.
  const fs::path garbage = home_.path() / "garbage";
  std::ofstream(garbage) << "neither an ELF nor a Mach-O file, only text";
  const auto model = ZIRCRSApplicationIdentifierModel::initWithExecutablePath(garbage.string());
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model->architectureUUIDMap(), UUIDMap{});
  EXPECT_EQ(model->buildInstanceID(), kEmptyInstanceIdentifier);
}

}  // namespace zircrs_application_identifier_model_test
