/*
 * Exercises the messaging utility functions in isolation, from error building and token strings
 * through locale choice, bundle facts and dictionary helpers. Tests that need a home directory, a
 * bundle or stored defaults use the temporary home fixture; the rest are plain tests. Each
 * environment change is held by a scoped guard that undoes it when the test ends.
 */
#include "messaging/common/ZIRMessagingUtilities.h"

#include <numeric>
#include <set>

#include <gtest/gtest.h>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULUserDefaults.h"
#include "foundation/tests/log_capture.h"
#include "platform/application.h"
#include "platform/files.h"
#include "tests/support/main_queue.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_home.h"

namespace {

using platform::Data;
using testing_support::ScopedEnvironment;

TEST(ZIRMessagingUtilitiesTest, ErrorsCarryDomainCodeAndReason) {
  const platform::ErrorPtr error = messagingErrorWithCode(
      ZIRMessagingErrorCodeMissingDeviceToken, "No APNS token specified before fetching ZCM Token");
  EXPECT_EQ(error->domain(), "com.rerora.zcm");
  EXPECT_EQ(error->code(), 505);
  EXPECT_EQ(error->localizedFailureReason(), "No APNS token specified before fetching ZCM Token");
}

TEST(ZIRMessagingUtilitiesTest, APNSTokenStringNamesTheEnvironment) {
  const Data token(std::vector<std::uint8_t>{0x0A, 0xFF});
  // Prefix s_ for sandbox and p_ for production, followed by the lowercase hex of the bytes.
  EXPECT_EQ(ZIRMessagingAPNSTokenString(token, true), "s_0aff");
  EXPECT_EQ(ZIRMessagingAPNSTokenString(token, false), "p_0aff");
  // No token gives no string rather than a bare prefix.
  EXPECT_EQ(ZIRMessagingAPNSTokenString(std::nullopt, false), std::nullopt);
  // Each byte becomes two lowercase digits with leading zeros kept: 00, 10 and ab give "0010ab".
  EXPECT_EQ(ZIRMessagingHexStringFromData(Data(std::vector<std::uint8_t>{0x00, 0x10, 0xab})),
            "0010ab");
}

TEST(ZIRMessagingUtilitiesTest, ClockTruncatesToWholeSeconds) {
  testing_support::ManualClockScope clock(
      platform::Date::fromTimeIntervalSince1970(1'700'000'000.9));
  // The .9 fraction is dropped rather than rounded, and milliseconds come from the truncated
  // seconds, hence ...000 rather than ...900.
  EXPECT_EQ(ZIRMessagingNowSeconds(), 1'700'000'000);
  EXPECT_EQ(ZIRMessagingNowMilliseconds(), 1'700'000'000'000);
}

TEST(ZIRMessagingUtilitiesTest, RegisterAddressFollowsTheConfiguredTokenService) {
  ScopedEnvironment address("RERORA_MESSAGING_TOKEN_SERVICE_URL", "http://127.0.0.1:4321");
  // The register path is appended to whatever base address the variable gives.
  EXPECT_EQ(ZIRMessagingTokenRegisterURL(), "http://127.0.0.1:4321/register");
}

TEST(ZIRMessagingUtilitiesTest, LocaleTableHoldsEveryLanguageOnce) {
  const auto& table = ZIRMessagingLocaleTable();
  EXPECT_EQ(table.size(), 48u);
  std::set<std::string> keys;
  std::size_t identifiers = 0;
  for (const auto& [key, locales] : table) {
    EXPECT_TRUE(keys.insert(key).second) << key;
    EXPECT_FALSE(locales.empty()) << key;
    identifiers += locales.size();
  }
  const auto& list = ZIRMessagingLocaleList();
  // The flat list's length must equal the sum of all per-key lists, so flattening neither drops
  // nor adds identifiers.
  EXPECT_EQ(list.size(), identifiers);
  EXPECT_EQ(list.front(), "sq_AL");
  EXPECT_EQ(list.back(), "th_TH_TH");
}

TEST(ZIRMessagingUtilitiesTest, PreferredLocaleMatchesTheUsersLanguages) {
  struct Case {
    std::vector<std::string> preferred;
    std::set<std::string> expected;
  };
  // Each case accepts a set where several identifiers fit. Hyphens become underscores (en-GB gives
  // en_GB), an unknown region falls back to the bare language (fr-XX gives fr), and the first
  // matching preference wins (de-AT before fr). No match, or an empty list, gives en.
  const Case cases[] = {
      {{"en"}, {"en"}},
      {{"en-GB"}, {"en_GB"}},
      {{"pt-BR"}, {"pt_BR", "pt-BR"}},
      {{"pt_PT"}, {"pt_PT"}},
      {{"de-AT", "fr"}, {"de_AT"}},
      {{"xx", "fr-XX"}, {"fr"}},
      {{"zh-Hant-TW"}, {"zh-Hant"}},
      {{"sr-Latn-RS"}, {"sr_Latn_RS"}},
      {{"xx"}, {"en"}},
      {{}, {"en"}},
  };
  for (const Case& c : cases) {
    const std::string chosen = ZIRMessagingPreferredLocaleFor(c.preferred);
    EXPECT_TRUE(c.expected.count(chosen))
        << (c.preferred.empty() ? "" : c.preferred.front()) << " → " << chosen;
  }
}

TEST(ZIRMessagingUtilitiesTest, PreferredLocaleReadsTheEnvironment) {
  // Clears these variables so that only LANG decides the result.
  ScopedEnvironment language("LANGUAGE", std::nullopt);
  ScopedEnvironment all("LC_ALL", std::nullopt);
  ScopedEnvironment messages("LC_MESSAGES", std::nullopt);
  {
    // The encoding suffix is dropped: pt_BR.UTF-8 gives pt_BR.
    ScopedEnvironment lang("LANG", "pt_BR.UTF-8");
    EXPECT_EQ(ZIRMessagingPreferredLocale(), "pt_BR");
  }
  // The C locale names no language, so the default en is returned.
  ScopedEnvironment lang("LANG", "C");
  EXPECT_EQ(ZIRMessagingPreferredLocale(), "en");
}

class ZIRMessagingUtilitiesHomeTest : public testing_support::TemporaryHomeTest {};

TEST_F(ZIRMessagingUtilitiesHomeTest, LocaleChangeComparesWithTheStoredLocale) {
  ScopedEnvironment language("LANGUAGE", "de");
  const auto defaults = ZULUserDefaults::standardUserDefaults();
  // With no stored locale, any current locale counts as a change.
  defaults->removeObjectForKey(kZIRMessagingUserDefaultsLocaleKey);
  EXPECT_TRUE(ZIRMessagingLocaleDidChange());
  EXPECT_FALSE(defaults->objectForKey(kZIRMessagingUserDefaultsLocaleKey));  // stores nothing

  defaults->setObject(platform::Value("de"), kZIRMessagingUserDefaultsLocaleKey);
  EXPECT_FALSE(ZIRMessagingLocaleDidChange());
  defaults->setObject(platform::Value("fr"), kZIRMessagingUserDefaultsLocaleKey);
  EXPECT_TRUE(ZIRMessagingLocaleDidChange());
  // A stored value that is not a string counts as a change.
  defaults->setObject(platform::Value(std::int64_t{1}), kZIRMessagingUserDefaultsLocaleKey);
  EXPECT_TRUE(ZIRMessagingLocaleDidChange());
  defaults->removeObjectForKey(kZIRMessagingUserDefaultsLocaleKey);
}

TEST_F(ZIRMessagingUtilitiesHomeTest, AppFactsComeFromTheBundle) {
  {
    home_.useBundle({{"CFBundleShortVersionString", "3.1.4"}});
    EXPECT_EQ(ZIRMessagingCurrentAppVersion(), "3.1.4");
    EXPECT_EQ(ZIRMessagingBundleID(), "com.example.vilmo");
  }
  // A bundle with no version string gives an empty version and logs that the version is missing.
  home_.useBundle({});
  LogCapture capture;
  EXPECT_EQ(ZIRMessagingCurrentAppVersion(), "");
  EXPECT_TRUE(
      capture.contains("[ZiruzadaMessaging][I-ZCM018000] Could not find current app version"));
}

TEST_F(ZIRMessagingUtilitiesHomeTest, TheStandInTokenDecidesTheEnvironment) {
  home_.useBundle({});
  // Debug level is needed for the environment message to be logged; the level is set back to
  // notice at the end.
  ZIRLoggerSetLevel(ZULLoggerLevelDebug);
  {
    LogCapture capture;
    EXPECT_TRUE(ZIRMessagingIsProductionApp());
    EXPECT_TRUE(capture.contains("[I-ZCM023013] APNS Environment in profile: production"));
  }
  // A developer marks the stand-in token as a sandbox one.
  const std::filesystem::path support = platform::applicationSupportDirectory();
  ASSERT_TRUE(platform::createDirectory(support, true));
  // An empty file with this name in the application support directory switches the result to
  // development.
  ASSERT_TRUE(platform::writeFileAtomically(
      support / platform::LocalRemoteNotificationService::kSandboxMarkFileName, Data()));
  LogCapture capture;
  EXPECT_FALSE(ZIRMessagingIsProductionApp());
  EXPECT_TRUE(capture.contains("[I-ZCM023013] APNS Environment in profile: development"));
  ZIRLoggerSetLevel(ZULLoggerLevelNotice);
}

TEST(ZIRMessagingUtilitiesTest, DictionaryHelpersKeepTextValues) {
  const platform::Dictionary mixed{{"a", "1"}, {"b", std::int64_t{2}}, {"c", "3"}};
  // Non-text values are dropped, and the rest are joined as key:value separated by '|', so b:2 is
  // left out.
  EXPECT_EQ(zcm_string(mixed), "a:1|c:3");
  EXPECT_TRUE(zcm_hasNonStringKeysOrValues(mixed));
  EXPECT_EQ(zcm_trimNonStringValues(mixed), (platform::Dictionary{{"a", "1"}, {"c", "3"}}));

  const platform::Dictionary text{{"a", "1"}};
  EXPECT_EQ(zcm_string(text), "a:1");
  EXPECT_FALSE(zcm_hasNonStringKeysOrValues(text));
  // A dictionary holding no text values gives an empty string.
  EXPECT_EQ(zcm_string(platform::Dictionary{{"n", std::int64_t{1}}}), "");
}

}  // namespace
