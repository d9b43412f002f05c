/*
 * Tests how a Bundle reads its folder. It reads Info.plist keys, finds resource files by name and
 * extension, and falls back to the executable's name when the plist is missing or unreadable. It
 * also checks that references to a replaced main bundle stay valid, and how the main bundle is
 * chosen from the environment variable or from the executable's location, using child processes
 * started with a prepared environment.
 */
#include "platform/bundle.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/plist.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_home.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

class BundleTest : public testing_support::TemporaryHomeTest {
 protected:
  // A bundle folder with an Info.plist and one image.
  fs::path makeBundle() {
    fs::path path = home_.path() / "Resources";
    fs::create_directories(path);
    // Four keys, which is why infoDictionary().size() is expected to be 4; ServiceURL is a
    // non-standard key read back through objectForInfoDictionaryKey.
    Dictionary info{{"CFBundleIdentifier", "com.example.viewer"},
                    {"CFBundleShortVersionString", "2.4"},
                    {"CFBundleVersion", "240"},
                    {"ServiceURL", "http://127.0.0.1:1/"}};
    EXPECT_TRUE(plist::writeFile(Value(info), (path / "Info.plist").string(), plist::Format::XML));
    // Only the file's name and extension matter to pathForResource, not its contents.
    std::ofstream(path / "logo.png") << "png";
    return path;
  }
};

TEST_F(BundleTest, ReadsTheInfoDictionaryAndResourcesOfTheMainBundle) {
  fs::path path = makeBundle();
  // Must come before main() is used, so that main() returns this folder; the resource path is then
  // the bundle folder itself.
  Bundle::setMainForTesting(path);
  Bundle& bundle = Bundle::main();
  EXPECT_EQ(bundle.bundlePath(), path);
  EXPECT_EQ(bundle.resourcePath(), path);
  EXPECT_EQ(bundle.bundleIdentifier(), "com.example.viewer");
  EXPECT_EQ(bundle.shortVersionString(), "2.4");
  EXPECT_EQ(bundle.version(), "240");
  EXPECT_EQ(bundle.objectForInfoDictionaryKey("ServiceURL"), Value("http://127.0.0.1:1/"));
  EXPECT_TRUE(bundle.objectForInfoDictionaryKey("Missing").isNull());
  EXPECT_EQ(bundle.infoDictionary().size(), 4u);

  EXPECT_EQ(bundle.pathForResource("logo", "png"), path / "logo.png");
  // With an empty extension, the name must already carry it; a file that does not exist gives
  // nullopt instead of a path.
  EXPECT_EQ(bundle.pathForResource("logo.png", ""), path / "logo.png");
  EXPECT_EQ(bundle.pathForResource("logo", "jpg"), std::nullopt);
}

TEST_F(BundleTest, WithoutInfoPlistTheIdentifierIsTheExecutableName) {
  fs::path empty = home_.path() / "Empty";
  fs::path corrupt = home_.path() / "Corrupt";
  fs::create_directories(empty);
  fs::create_directories(corrupt);
  // An unparsable plist is expected to behave like no plist, the same as the empty folder and the
  // folder that does not exist.
  std::ofstream(corrupt / "Info.plist") << "<?xml this is not a property list";
  // Reads the running test binary's name through /proc, so this check works only on Linux.
  const std::string executable = fs::read_symlink("/proc/self/exe").filename().string();
  for (const fs::path& path : {empty, corrupt, home_.path() / "Missing"}) {
    SCOPED_TRACE(path);
    Bundle bundle(path);
    EXPECT_TRUE(bundle.infoDictionary().empty());
    EXPECT_EQ(bundle.bundleIdentifier(), executable);
    EXPECT_EQ(bundle.shortVersionString(), std::nullopt);
    EXPECT_EQ(bundle.version(), std::nullopt);
  }
  EXPECT_EQ(Bundle(empty).executablePath().filename(), executable);
}

TEST_F(BundleTest, ReferencesToAReplacedMainBundleStayValid) {
  Bundle& before = Bundle::main();
  fs::path beforePath = before.bundlePath();
  Bundle::setMainForTesting(makeBundle());
  // The earlier reference still reports its own path, so replacing the main bundle must not
  // destroy the previous Bundle object.
  EXPECT_EQ(before.bundlePath(), beforePath);
  EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.example.viewer");
}

TEST_F(BundleTest, TheEnvironmentVariableChoosesTheMainBundle) {
  fs::path path = makeBundle();
  auto result = testing_support::runTestInChildProcess(
      "BundleChild.DISABLED_MainBundleIsTheOneNamedByTheEnvironment",
      {{"VILMO_BUNDLE_PATH", path.string()}, {"EXPECTED_BUNDLE_PATH", path.string()}});
  EXPECT_TRUE(result.passed()) << result.output;
}

TEST_F(BundleTest, DefaultMainBundleIsTheResourcesFolderBesideTheExecutable) {
  auto result = testing_support::runTestInChildProcess(
      "BundleChild.DISABLED_MainBundleIsBesideTheExecutable", {{"VILMO_BUNDLE_PATH", ""}});
  EXPECT_TRUE(result.passed()) << result.output;
}

// Run only in a child process started by the tests above: the main bundle is chosen once
// per process, at first use.
TEST(BundleChild, DISABLED_MainBundleIsTheOneNamedByTheEnvironment) {
  const char* expected = std::getenv("EXPECTED_BUNDLE_PATH");
  // Stops at once when the test is run directly, without the variable the parent sets.
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(Bundle::main().bundlePath(), fs::path(expected));
  EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.example.viewer");
}

TEST(BundleChild, DISABLED_MainBundleIsBesideTheExecutable) {
  Bundle& bundle = Bundle::main();
  EXPECT_EQ(bundle.bundlePath(), bundle.executablePath().parent_path() / "Resources");
}

}  // namespace
}  // namespace platform
