/*
 * Tests APMUserDefaults against a temporary home. Keys and values are checked and refusals logged
 * with fixed texts, typed getters fall back on the wrong kind, and removal and clearing drop
 * entries. Synchronize puts the backup-exclusion mark on a named suite's preference file once. The
 * shared instance has no suite and starts out counted as excluded. Two objects on the same suite
 * share their preferences through that suite's file, and the mark is read straight from the file's
 * extended attribute.
 */
#include "analytics/data/configuration/APMUserDefaults.h"

#include <sys/xattr.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/data/tests/store_test_support.h"
#include "foundation/tests/log_capture.h"
#include "platform/files.h"
#include "tests/support/temp_home.h"

namespace {

using analytics_test::OpaqueObject;
using platform::Value;

// The backup mark on a file: its text, "" without one, none where the file system keeps no
// such marks.
std::optional<std::string> backupMark(const std::string& path) {
  // Sixteen bytes are enough for the mark texts compared here, such as "false".
  char buffer[16] = {};
  const ssize_t got = ::getxattr(path.c_str(), "user.xdg.robots.backup", buffer, sizeof buffer);
  if (got >= 0) return std::string(buffer, static_cast<std::size_t>(got));
  // Where the file system has no extended attributes the answer is none, so the caller can skip.
  // Any other failure, such as the attribute being absent, reads as "".
  if (errno == ENOTSUP) return std::nullopt;
  return "";
}

// Each test runs in its own temporary home, so preference files start out absent.
class APMUserDefaultsTest : public testing_support::TemporaryHomeTest {};

TEST_F(APMUserDefaultsTest, KeysAndValuesAreCheckedAndRefusalsLogged) {
  LogCapture capture;
  APMUserDefaults defaults(std::string("APMAnalyticsSuiteName"));
  // "kept" is stored first so that later refused writes can be shown to leave it unchanged.
  defaults.setObject(Value("kept"), "k");

  // The empty key is refused for reading (041001) and for writing (041002).
  EXPECT_FALSE(defaults.objectForKey(""));
  defaults.setObject(Value("v"), "");
  // An object the preference file cannot hold is refused with 041003 and leaves "kept" in place.
  defaults.setObject(Value(std::make_shared<OpaqueObject>()), "k");
  // The preference file cannot hold what the array holds: refused the same way, not thrown.
  defaults.setObject(Value(platform::Array{Value(std::make_shared<OpaqueObject>())}), "k");
  EXPECT_EQ(defaults.stringForKey("k"), "kept");

  EXPECT_TRUE(capture.contains(
      "<DedArorarivuva>[I-ACS041001] Cannot get object for invalid user default key."));
  EXPECT_TRUE(capture.contains(
      "<DedArorarivuva>[I-ACS041002] Cannot set object for invalid user default key."));
  EXPECT_TRUE(capture.contains("<DedArorarivuva>[I-ACS041003] Cannot set invalid object to user "
                               "defaults. Must be a string or number or an array. Value opaque"));
}

TEST_F(APMUserDefaultsTest, TypedAccessAndRemoval) {
  APMUserDefaults defaults(std::string("com.rerora.viz.measurement.monitor"));
  defaults.setInteger(42, "integer");
  defaults.setDouble(2.5, "double");
  defaults.setFloat(0.5F, "float");
  defaults.setBool(true, "bool");
  defaults.setObject(Value("text"), "string");
  defaults.setObject(Value(platform::Array{Value(1), Value("a")}), "array");
  defaults.setObject(Value(platform::Dictionary{{"a", Value(1)}}), "dictionary");

  EXPECT_EQ(defaults.integerForKey("integer"), 42);
  EXPECT_EQ(defaults.doubleForKey("double"), 2.5);
  EXPECT_EQ(defaults.floatForKey("float"), 0.5F);
  EXPECT_TRUE(defaults.boolForKey("bool"));
  EXPECT_EQ(defaults.numberForKey("integer"), Value(42));
  EXPECT_EQ(defaults.arrayForKey("array")->size(), 2u);
  EXPECT_EQ(defaults.dictionaryForKey("dictionary")->size(), 1u);
  // A wrong-kind read gives none for strings, numbers and arrays, and 0 for the integer and double
  // getters.
  EXPECT_FALSE(defaults.stringForKey("integer"));
  EXPECT_EQ(defaults.doubleForKey("string"), 0.0);
  EXPECT_EQ(defaults.integerForKey("string"), 0);
  EXPECT_FALSE(defaults.numberForKey("string"));
  EXPECT_FALSE(defaults.arrayForKey("dictionary"));

  // Another object on the same suite sees the same preferences.
  APMUserDefaults again(std::string("com.rerora.viz.measurement.monitor"));
  EXPECT_EQ(again.integerForKey("integer"), 42);

  // Storing no value removes the key just as removeObjectForKey does, after which integerForKey
  // falls back to 0.
  defaults.setObject(std::nullopt, "integer");
  EXPECT_FALSE(defaults.objectForKey("integer"));
  EXPECT_EQ(defaults.integerForKey("integer"), 0);
  defaults.removeObjectForKey("double");
  EXPECT_FALSE(defaults.objectForKey("double"));

  // clearAllData removes every remaining key of this suite.
  defaults.clearAllData();
  for (const char* key : {"float", "bool", "string", "array", "dictionary"}) {
    EXPECT_FALSE(defaults.objectForKey(key)) << key;
  }
}

TEST_F(APMUserDefaultsTest, SynchronizeMarksANamedSuiteFileOnce) {
  const std::string suite = "com.rerora.viz.measurement.tcf.userdefaults";
  APMUserDefaults defaults(suite);
  // The path is derived from the suite name, so the test can inspect the same file the object
  // writes.
  const std::string path = APMPreferencesPlistPath(suite);
  EXPECT_FALSE(defaults.isPreferenceFileExcluded());

  // No file yet: tried again later.
  defaults.synchronize();
  EXPECT_FALSE(defaults.isPreferenceFileExcluded());

  defaults.setObject(Value(1), "k");
  ASSERT_TRUE(platform::fileExists(path));
  defaults.synchronize();
  // Once the file is marked the flag stays set for this object.
  EXPECT_TRUE(defaults.isPreferenceFileExcluded());
  const auto mark = backupMark(path);
  if (!mark) GTEST_SKIP() << "the file system keeps no backup marks";
  // The mark's text is "false".
  EXPECT_EQ(*mark, "false");

  // Marked once per object: a second synchronize leaves the file alone.
  ASSERT_EQ(::removexattr(path.c_str(), "user.xdg.robots.backup"), 0);
  // The flag is already set, so this synchronize does not mark the file again and the removed mark
  // stays absent.
  defaults.synchronize();
  EXPECT_EQ(backupMark(path), "");
}

TEST_F(APMUserDefaultsTest, TheSharedInstanceNeverMarksTheAppsFile) {
  const auto shared = APMUserDefaults::sharedUserDefaults();
  ASSERT_TRUE(shared);
  // Repeated calls return the same instance.
  EXPECT_EQ(shared, APMUserDefaults::sharedUserDefaults());
  EXPECT_FALSE(shared->suiteName());
  // The shared instance starts out counted as excluded, so synchronize never puts a mark on the
  // app's own file.
  EXPECT_TRUE(shared->isPreferenceFileExcluded());
  shared->setInteger(1, "/rerora/measurement/measurement_enabled_state");
  shared->synchronize();
  EXPECT_EQ(shared->integerForKey("/rerora/measurement/measurement_enabled_state"), 1);
  const auto file = platform::UserDefaults::standard()->filePath().string();
  ASSERT_TRUE(platform::fileExists(file));
  const auto mark = backupMark(file);
  // The mark is checked only where the file system can hold one.
  if (mark) {
    EXPECT_EQ(*mark, "");
  }
}

}  // namespace
