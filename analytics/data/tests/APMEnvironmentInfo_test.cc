/*
 * Checks how APMEnvironmentInfo derives the user's language, the time-zone offset and the device
 * facts. Pure static helpers are fed fixed inputs, and instance methods are driven through the
 * live process environment. Environment cases change variables through ScopedEnvironment, so each
 * change lasts only for its block or loop iteration. A ScopedMonitor records log lines, so success
 * must log nothing and each failure exactly one line with a fixed level, code and message. The
 * device model is fetched at most once per instance, even when the fetch returns an empty string.
 */
#include "analytics/data/identity/APMEnvironmentInfo.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/data/identity/APMAEU.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "tests/support/scoped_environment.h"

namespace {

using testing_support::ScopedEnvironment;

// The first preferred language is lower-cased: {"EN-GB", "fr"} gives "en-gb", and an empty list
// gives nullopt.
TEST(APMEnvironmentInfoTest, UserDefaultLanguageIsTheFirstPreferredOneLowerCased) {
  struct Case {
    std::vector<std::string> languages;
    std::optional<std::string> language;
  } cases[] = {
      {{"EN-GB", "fr"}, "en-gb"},
      {{"de"}, "de"},
      {{"zh-Hant-TW"}, "zh-hant-tw"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(APMEnvironmentInfo::userDefaultLanguageFromPreferredLanguages(c.languages),
              c.language);
  }
}

// One instance serves both blocks and gives a different answer in each, so the language is read
// from the environment on each call.
TEST(APMEnvironmentInfoTest, UserDefaultLanguageFromTheEnvironment) {
  APMEnvironmentInfo info;
  {
    analytics_test::ScopedMonitor monitor;
    // LANGUAGE is a colon-separated list; its first entry "EN_gb" becomes "en-gb", with the
    // underscore turned into a hyphen, and LANG's "de_DE.UTF-8" loses to it.
    ScopedEnvironment language("LANGUAGE", "EN_gb:fr");
    // LC_ALL and LC_MESSAGES are given nullopt, so they play no part in this block's result.
    ScopedEnvironment all("LC_ALL", std::nullopt);
    ScopedEnvironment messages("LC_MESSAGES", std::nullopt);
    ScopedEnvironment lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(info.userDefaultLanguage(), "en-gb");
    EXPECT_TRUE(monitor->lines().empty());
  }
  {
    analytics_test::ScopedMonitor monitor;
    ScopedEnvironment language("LANGUAGE", std::nullopt);
    // With LANGUAGE gone and LC_ALL set to "C", no language is found and one level-2 line with
    // code 14001 is logged.
    ScopedEnvironment all("LC_ALL", "C");
    EXPECT_EQ(info.userDefaultLanguage(), std::nullopt);
    const auto lines = monitor->lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 2);
    EXPECT_EQ(lines[0].messageCode, 14001);
    EXPECT_EQ(lines[0].message, "Failed to get preferred language");
  }
}

// Seconds are cut to whole minutes toward zero: -59 gives 0, 119 gives 1, and -12600 gives -210.
TEST(APMEnvironmentInfoTest, TimeZoneOffsetMinutes) {
  struct Case {
    std::int64_t seconds;
    std::int32_t minutes;
  } cases[] = {{-12600, -210}, {20700, 345}, {0, 0}, {-59, 0}, {119, 1}, {-50400, -840}};
  for (const Case& c : cases) {
    EXPECT_EQ(APMEnvironmentInfo::timeZoneOffsetMinutesFromSeconds(c.seconds), c.minutes);
  }

  APMEnvironmentInfo info;
  struct Zone {
    const char* tz;
    std::int32_t minutes;
  } zones[] = {{"<-0330>3:30", -210}, {"<+0545>-5:45", 345}, {"UTC0", 0}};
  for (const Zone& zone : zones) {
    ScopedEnvironment tz("TZ", zone.tz);
    EXPECT_EQ(info.timeZoneOffsetMinutes(), zone.minutes) << zone.tz;
  }
}

// The model equals APMAEU::deviceModel(), is non-empty, and is the same on a second call; the OS
// version matches APMAEU::systemVersion(), and nothing is logged.
TEST(APMEnvironmentInfoTest, DeviceFacts) {
  analytics_test::ScopedMonitor monitor;
  APMEnvironmentInfo info;
  const std::string model = info.deviceModel();
  EXPECT_EQ(model, APMAEU::deviceModel());
  EXPECT_FALSE(model.empty());
  EXPECT_EQ(info.deviceModel(), model);
  EXPECT_EQ(info.deviceOSVersion(), APMAEU::systemVersion());
  EXPECT_TRUE(monitor->lines().empty());
}

// A machine that names no model is reported once, with the system's error, and its empty
// model is kept rather than asked for again.
TEST(APMEnvironmentInfoTest, AMissingDeviceModelIsLoggedOnce) {
  analytics_test::ScopedMonitor monitor;
  int asked = 0;
  // The injected fetcher counts its calls and sets errno to ENOENT before returning empty, so the
  // logged context can be compared with strerror(ENOENT).
  APMEnvironmentInfo info([&asked] {
    ++asked;
    errno = ENOENT;
    return std::string();
  });
  EXPECT_EQ(info.deviceModel(), "");
  EXPECT_EQ(info.deviceModel(), "");
  // Two reads but one fetch: the empty result is kept.
  EXPECT_EQ(asked, 1);

  const auto lines = monitor->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 2);
  EXPECT_EQ(lines[0].messageCode, 14000);
  EXPECT_EQ(lines[0].message, "Failed to get device model");
  ASSERT_EQ(lines[0].contexts.size(), 1u);
  // The single context value is the text of the errno left by the failed fetch.
  EXPECT_EQ(lines[0].contexts[0], platform::Value(std::strerror(ENOENT)));
}

}  // namespace
