/*
 * Tests ZIRMessagingCheckinPreferences without a network. They check how credentials are read from
 * and written to the one-line keychain form, which fields the plist dictionary carries, how fields
 * of the wrong type are ignored, and when credentials count as valid. Validity depends on a manual
 * clock, the LANGUAGE environment variable and a locale stored in user defaults. The validity
 * fixture clears that stored locale before and after each test, so one test's stored locale cannot
 * reach the next.
 */
#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"

#include <gtest/gtest.h>

#include "foundation/ZULUserDefaults.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace checkin_preferences_test {

using Preferences = ZIRMessagingCheckinPreferences;
using testing_support::ScopedEnvironment;

// Keychain content is the device ID and secret joined by one '|'. Exactly two parts give each
// part, even an empty one, and any other count gives neither; preferences are built only when both
// parts are non-empty.
TEST(ZIRMessagingCheckinPreferencesTest, KeychainContentGivesCredentialsOnlyForTwoNonEmptyParts) {
  const struct {
    const char* content;
    std::optional<std::string> deviceID;  // part 0
    std::optional<std::string> secret;    // part 1
    bool preferences;
  } cases[] = {
      {"123|456", "123", "456", true},
      {"9300000000000000001|17000000000000000001", "9300000000000000001", "17000000000000000001",
       true},
      {"1|2|3", std::nullopt, std::nullopt, false},
      {"123456", std::nullopt, std::nullopt, false},
      {"", std::nullopt, std::nullopt, false},
      {"|456", "", "456", false},
      {"123|", "123", "", false},
      {"|", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Preferences::checkinDeviceIDFromKeychainContent(c.content), c.deviceID) << c.content;
    EXPECT_EQ(Preferences::checkinSecretFromKeychainContent(c.content), c.secret) << c.content;
    const auto preferences = Preferences::preferencesFromKeychainContents(c.content);
    ASSERT_EQ(preferences != nullptr, c.preferences) << c.content;
    if (preferences) {
      EXPECT_EQ(preferences->deviceID(), c.deviceID);
      EXPECT_EQ(preferences->secretToken(), c.secret);
      // Round trip: preferences built from content give back the same text.
      EXPECT_EQ(preferences->checkinKeychainContent(), c.content);
    }
  }
  EXPECT_EQ(Preferences::checkinKeychainContent("123|456", 2), std::nullopt);
  // Content is written only when both the device ID and the secret are non-empty.
  EXPECT_EQ(Preferences("123", "").checkinKeychainContent(), std::nullopt);
  EXPECT_EQ(Preferences("", "456").checkinKeychainContent(), std::nullopt);
}

// Plist contents carry exactly five keys, in this order, and never the device ID or the secret;
// unknown keys are dropped on read.
TEST(ZIRMessagingCheckinPreferencesTest, PlistContentsHoldEverythingButTheCredentials) {
  Preferences written("123", "456");
  written.updateWithCheckinPlistContents({
      {Preferences::kDigestKey, "digest"},
      {Preferences::kVersionInfoKey, "version info"},
      {Preferences::kDeviceDataVersionKey, "data version"},
      {Preferences::kLastCheckinTimestampKey, std::int64_t{1'700'000'000'000}},
      {Preferences::kGServicesDataKey, platform::Dictionary{{"checkin_interval", "604800"}}},
      {"unknown", "ignored"},
  });
  const platform::Dictionary contents = written.checkinPlistContents();
  EXPECT_EQ(contents.keys(),
            (std::vector<std::string>{Preferences::kDigestKey, Preferences::kVersionInfoKey,
                                      Preferences::kDeviceDataVersionKey,
                                      Preferences::kLastCheckinTimestampKey,
                                      Preferences::kGServicesDataKey}));

  Preferences read("123", "456");
  read.updateWithCheckinPlistContents(contents);
  EXPECT_EQ(read.digest(), "digest");
  EXPECT_EQ(read.versionInfo(), "version info");
  EXPECT_EQ(read.deviceDataVersion(), "data version");
  EXPECT_EQ(read.lastCheckinTimestampMillis(), 1'700'000'000'000);
  EXPECT_EQ(read.gServicesData(), (platform::Dictionary{{"checkin_interval", "604800"}}));

  // Empty preferences still give every key, with empty texts and an empty dictionary.
  const platform::Dictionary empty = Preferences("", "").checkinPlistContents();
  EXPECT_EQ(empty[Preferences::kDigestKey], platform::Value(""));
  EXPECT_EQ(empty[Preferences::kGServicesDataKey], platform::Value(platform::Dictionary{}));
  EXPECT_EQ(empty[Preferences::kLastCheckinTimestampKey], platform::Value(0));

  // Fields of the wrong kind, as a damaged file may hold, leave the fields as they were.
  read.updateWithCheckinPlistContents({
      {Preferences::kDigestKey, 5},
      {Preferences::kGServicesDataKey, "not a dictionary"},
      {Preferences::kLastCheckinTimestampKey, "not a number"},
  });
  EXPECT_EQ(read.digest(), "digest");
  // Still the one checkin_interval entry.
  EXPECT_EQ(read.gServicesData().size(), 1u);
  EXPECT_EQ(read.lastCheckinTimestampMillis(), 1'700'000'000'000);

  // reset leaves no check-in info and returns each field to its empty value.
  read.reset();
  EXPECT_FALSE(read.hasCheckinInfo());
  EXPECT_EQ(read.digest(), "");
  EXPECT_EQ(read.lastCheckinTimestampMillis(), 0);
  EXPECT_TRUE(read.gServicesData().empty());
}

// Removing the stored locale in SetUp and TearDown makes every test start with none stored, so its
// first validity check behaves as the first ever.
class ZIRMessagingCheckinValidityTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override { defaults_->removeObjectForKey(Preferences::kLocaleUserDefaultsKey); }
  void TearDown() override { defaults_->removeObjectForKey(Preferences::kLocaleUserDefaultsKey); }

  // Checked in `secondsAgo` seconds before the manual clock's now.
  std::shared_ptr<Preferences> checkedIn(std::int64_t secondsAgo, std::string deviceID = "123") {
    // The secret is always 456; deviceID may be emptied to test missing credentials.
    auto preferences = std::make_shared<Preferences>(std::move(deviceID), "456");
    // The timestamp is in milliseconds: secondsAgo 60 gives (1'700'000'000 - 60) * 1000 =
    // 1'699'999'940'000.
    preferences->updateWithCheckinPlistContents(
        {{Preferences::kLastCheckinTimestampKey, (kNow - secondsAgo) * 1000}});
    return preferences;
  }
  std::optional<platform::Value> storedLocale() const {
    return defaults_->objectForKey(Preferences::kLocaleUserDefaultsKey);
  }

  static constexpr std::int64_t kNow = 1'700'000'000;
  testing_support::ManualClockScope clock_{platform::Date::fromTimeIntervalSince1970(kNow)};
  // LANGUAGE de gives the current locale, which hasValidCheckinInfo compares with the stored one.
  ScopedEnvironment language_{"LANGUAGE", "de"};
  const std::shared_ptr<ZULUserDefaults> defaults_ = ZULUserDefaults::standardUserDefaults();
};

// With the locale stored as de beforehand, only age decides: valid below 604800 seconds (seven
// days), invalid from exactly 604800 on.
TEST_F(ZIRMessagingCheckinValidityTest, ExpiresAfterSevenDays) {
  // Storing the current locale first skips the first-check rule tested below.
  defaults_->setObject(platform::Value("de"), Preferences::kLocaleUserDefaultsKey);
  const struct {
    std::int64_t secondsAgo;
    bool valid;
  } cases[] = {
      {0, true},     {604799, true}, {604800, false}, {10 * 604800, false},
      {-3600, true},  // a check-in time ahead of the clock is not expired
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkedIn(c.secondsAgo)->hasValidCheckinInfo(), c.valid) << c.secondsAgo;
  }
  // An empty device ID is never valid, however recent.
  EXPECT_FALSE(checkedIn(0, "")->hasValidCheckinInfo());

  // Timestamps at the ends of the 64-bit range, as a damaged file may hold, do not overflow.
  auto farPast = checkedIn(0);
  farPast->updateWithCheckinPlistContents({{Preferences::kLastCheckinTimestampKey, INT64_MIN}});
  EXPECT_FALSE(farPast->hasValidCheckinInfo());
  auto farFuture = checkedIn(0);
  farFuture->updateWithCheckinPlistContents({{Preferences::kLastCheckinTimestampKey, INT64_MAX}});
  EXPECT_TRUE(farFuture->hasValidCheckinInfo());
}

// With no locale stored, the first check stores the current one and passes whatever the age; the
// next check of the same 70-day-old credentials fails.
TEST_F(ZIRMessagingCheckinValidityTest, TheFirstTestStoresTheLocaleAndAcceptsEvenOldCredentials) {
  const auto old = checkedIn(10 * 604800);
  EXPECT_TRUE(old->hasValidCheckinInfo());
  EXPECT_EQ(storedLocale(), platform::Value("de"));
  // The locale now stored, the age counts.
  EXPECT_FALSE(old->hasValidCheckinInfo());

  // Without credentials the first test is no test of age.
  defaults_->removeObjectForKey(Preferences::kLocaleUserDefaultsKey);
  EXPECT_FALSE(checkedIn(0, "")->hasValidCheckinInfo());
}

// A locale different from the stored one fails one check and is stored; the next check passes
// again, and switching back repeats this once.
TEST_F(ZIRMessagingCheckinValidityTest, AChangedLocaleInvalidatesOnceAndIsStored) {
  const auto recent = checkedIn(60);
  ASSERT_TRUE(recent->hasValidCheckinInfo());  // stores "de"
  {
    ScopedEnvironment language("LANGUAGE", "fr");
    EXPECT_FALSE(recent->hasValidCheckinInfo());
    EXPECT_EQ(storedLocale(), platform::Value("fr"));
    EXPECT_TRUE(recent->hasValidCheckinInfo());
  }
  // Back to "de": changed again, once.
  EXPECT_FALSE(recent->hasValidCheckinInfo());
  EXPECT_TRUE(recent->hasValidCheckinInfo());
}

}  // namespace checkin_preferences_test
