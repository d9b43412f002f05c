/*
 * Exercises SettingsCache on top of a ZULUserDefaults suite. The CacheKey is written as JSON data
 * under SettingsCache::kCacheKeyKey and read back from there, and the settings content is a
 * dictionary under kSettingsKey. clearStore removes those two entries and nothing else. Each
 * fixture builds its own suite named after the running test and gives the same shared_ptr to the
 * cache, so a test can drive the cache and also inspect or plant raw values in the store beneath
 * it. Decoding and encoding failures are checked through the log lines they produce, captured with
 * LogCapture.
 */
#include "sessions/settings/SettingsCacheClient.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULUserDefaults.h"
#include "foundation/tests/log_capture.h"
#include "platform/json.h"
#include "tests/support/temp_home.h"

namespace settings_cache_client_test {
namespace {

// This is only the start of the line logged when a stored key fails to decode. The checks use
// contains, so the error text that follows it can be anything.
constexpr const char* kDecodingFailed = "[Settings] Decoding CacheKey failed with error: ";

class SettingsCacheTest : public testing_support::TemporaryHomeTest {
 protected:
  // The log checks below run with the logger set to notice level.
  void SetUp() override { ZIRLoggerSetLevel(ZULLoggerLevelNotice); }

  // A suite of its own per test: a suite keeps the file it first opened for the whole process.
  std::shared_ptr<ZULUserDefaults> defaults_ = std::make_shared<ZULUserDefaults>(
      "sessions-cache-test-" +
      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  // The cache is declared after defaults_ so that it is built from a suite that is already
  // initialised, because members initialise in declaration order.
  SettingsCache cache_{defaults_};
};

// One key shared by the tests. Its date has a fraction, its app ID has slashes and colons, and its
// version has a space and parentheses, so a full round trip shows that none of these is lost.
const CacheKey kKey{platform::Date::fromTimeIntervalSinceReferenceDate(723'456'789.25),
                    "1:123456789:macos:a/b", "2.4 (241)"};

TEST_F(SettingsCacheTest, TheKeyIsStoredAsJSONDataAndReadsBackTheSame) {
  cache_.setStoredKey(kKey);

  const std::optional<platform::Value> stored =
      defaults_->objectForKey(SettingsCache::kCacheKeyKey);
  // The key must be stored as raw data, not as a string or a dictionary. Parsing those bytes as
  // JSON gives the three members checked below.
  ASSERT_TRUE(stored && stored->isData());
  const std::optional<platform::Value> json = platform::json::parse(*stored->asData());
  ASSERT_TRUE(json);
  // The date as seconds since 1 January 2001.
  EXPECT_EQ((*json)["createdAt"], platform::Value(723'456'789.25));
  EXPECT_EQ((*json)["reroraAppID"], platform::Value("1:123456789:macos:a/b"));
  EXPECT_EQ((*json)["appVersion"], platform::Value("2.4 (241)"));
  // The whole key is compared, so the date's .25 fraction must survive being stored as a JSON
  // number.
  EXPECT_EQ(cache_.storedKey(), kKey);

  // Storing nullopt removes the entry instead of writing an empty value.
  cache_.setStoredKey(std::nullopt);
  EXPECT_FALSE(defaults_->objectForKey(SettingsCache::kCacheKeyKey));
}

TEST_F(SettingsCacheTest, AStoredKeyThatDoesNotDecodeIsAbsentAndSaysWhy) {
  const std::string members = R"json("reroraAppID":"1:2:macos:3","appVersion":"1 (1)")json";
  std::string tooLong = "{\"createdAt\":1," + members + "}";
  // This pads with spaces to exactly one byte past the limit. For a text of n bytes, n + (max + 1
  // - n) = max + 1. Trailing whitespace is still valid JSON, so length is the only reason this
  // case fails.
  tooLong.append(CacheKey::kMaximumEncodedLength + 1 - tooLong.size(), ' ');
  // decodes says whether storedKey yields a key, and logged says whether the decoding line
  // appears. Extra members and a negative date still decode. Data that is not a JSON object fails
  // and logs, as does data that lacks or mistypes a member, holds a number too large for a double,
  // or is too long.
  const struct {
    platform::Value stored;
    bool decodes;
    bool logged;
  } cases[] = {
      {platform::Data::fromString("{\"createdAt\":1.5," + members + ",\"more\":[1]}"), true, false},
      {platform::Data::fromString("{\"createdAt\":-1," + members + "}"), true, false},
      // Not data at all: absent, without a decoding line.
      {platform::Value("{\"createdAt\":1," + members + "}"), false, false},
      {platform::Value(1), false, false},
      {platform::Data::fromString("not JSON"), false, true},
      {platform::Data::fromString("[1,2]"), false, true},
      {platform::Data::fromString("{" + members + "}"), false, true},
      {platform::Data::fromString("{\"createdAt\":true," + members + "}"), false, true},
      {platform::Data::fromString("{\"createdAt\":\"1\"," + members + "}"), false, true},
      {platform::Data::fromString("{\"createdAt\":1e999," + members + "}"), false, true},
      {platform::Data::fromString(
           R"json({"createdAt":1,"reroraAppID":7,"appVersion":"1 (1)"})json"),
       false, true},
      {platform::Data::fromString(R"({"createdAt":1,"reroraAppID":"1:2:macos:3"})"), false, true},
      {platform::Data::fromString(tooLong), false, true},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh capture, so a line logged by an earlier case cannot satisfy a later
    // one.
    LogCapture log;
    defaults_->setObject(c.stored, SettingsCache::kCacheKeyKey);
    EXPECT_EQ(cache_.storedKey().has_value(), c.decodes) << c.stored.description().substr(0, 90);
    EXPECT_EQ(log.contains(kDecodingFailed), c.logged) << c.stored.description().substr(0, 90);
  }
}

TEST_F(SettingsCacheTest, ContentIsADictionaryOrNothingAndClearingTakesOnlyTheTwoKeys) {
  // A value under the settings key that is not a dictionary reads as empty content, not as an
  // error.
  defaults_->setObject(platform::Value("settings"), SettingsCache::kSettingsKey);
  EXPECT_TRUE(cache_.storedContent().empty());

  const platform::Dictionary content{{"app_quality", platform::Dictionary{{"sampling_rate", 0.5}}},
                                     {"cache_duration", 60}};
  cache_.setStoredContent(content);
  cache_.setStoredKey(kKey);
  // This unrelated entry in the same suite is there to show that clearStore leaves it alone.
  defaults_->setObject(platform::Value("kept"), "another-setting");
  EXPECT_EQ(cache_.storedContent(), content);

  cache_.clearStore();
  EXPECT_TRUE(cache_.storedContent().empty());
  EXPECT_FALSE(cache_.storedKey());
  EXPECT_FALSE(defaults_->objectForKey(SettingsCache::kSettingsKey));
  EXPECT_FALSE(defaults_->objectForKey(SettingsCache::kCacheKeyKey));
  EXPECT_EQ(defaults_->objectForKey("another-setting"), platform::Value("kept"));
}

TEST_F(SettingsCacheTest, AKeyJSONCannotHoldIsNotStoredAndTheEarlierOneStays) {
  cache_.setStoredKey(kKey);
  // The capture starts after the first store, so it sees only the failed encode.
  LogCapture log;

  // The JSON encoder refuses this app ID. The store must keep the earlier key rather than remove
  // it or overwrite it.
  cache_.setStoredKey(CacheKey{kKey.createdAt, "\xff\xfe", kKey.appVersion});

  EXPECT_TRUE(log.contains("[Settings] Encoding CacheKey failed with error: "));
  EXPECT_EQ(cache_.storedKey(), kKey);
}

}  // namespace
}  // namespace settings_cache_client_test
