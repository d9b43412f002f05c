/*
 * Tests the locale and time zone helpers: locale identifiers taken from POSIX names, the
 * precedence of LC_ALL, LC_MESSAGES and LANG, preferred languages from LANGUAGE, offsets and zone
 * names from TZ, and zone names read from a file. The environment is changed with setenv.
 * LocaleEnvironment restores it at scope end, and other tests save and restore their variable by
 * hand, so each case starts from the values it sets.
 */
#include "platform/locale.h"

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/temp_home.h"

namespace platform {
namespace {

// The codeset after "." and the modifier after "@" are dropped. C, POSIX and their codeset forms
// give an empty identifier.
TEST(LocaleTest, IdentifierFromPOSIXName) {
  struct Case {
    const char* name;
    const char* identifier;
  } cases[] = {
      {"en_US.UTF-8", "en_US"},
      {"de_DE@euro", "de_DE"},
      {"sr_RS.UTF-8@latin", "sr_RS"},
      {"fr", "fr"},
      {"zh_Hant_TW", "zh_Hant_TW"},
      {"C", ""},
      {"POSIX", ""},
      {"C.UTF-8", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Locale::identifierFromPOSIXName(c.name), c.identifier) << c.name;
  }
}

// Sets the three variables for the scope and puts back what was there.
class LocaleEnvironment {
 public:
  // Each variable's old value is saved before it is changed. A nullopt argument unsets the
  // variable.
  LocaleEnvironment(std::optional<std::string> all, std::optional<std::string> messages,
                    std::optional<std::string> lang) {
    set("LC_ALL", all);
    set("LC_MESSAGES", messages);
    set("LANG", lang);
  }
  ~LocaleEnvironment() {
    // Puts back each saved value. A variable that was unset before is unset again.
    for (const auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::map<std::string, std::optional<std::string>> saved_;
};

// LC_ALL wins over LC_MESSAGES, which wins over LANG. The winner's name goes through the same
// conversion, so C or POSIX gives empty.
TEST(LocaleTest, CurrentIdentifierFollowsTheCLibraryPrecedence) {
  struct Case {
    std::optional<std::string> all, messages, lang;
    const char* identifier;
  } cases[] = {
      {"de_DE.UTF-8", "fr_FR.UTF-8", "en_US.UTF-8", "de_DE"},
      {std::nullopt, "fr_FR.UTF-8", "en_US.UTF-8", "fr_FR"},
      {"", "", "en_GB.UTF-8", "en_GB"},  // an empty variable counts as unset
      {std::nullopt, std::nullopt, "en", "en"},
      {std::nullopt, std::nullopt, "C.UTF-8", ""},
      {"POSIX", std::nullopt, "en_US.UTF-8", ""},
      {std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Built inside the loop, so the variables are restored after every case.
    LocaleEnvironment environment(c.all, c.messages, c.lang);
    EXPECT_EQ(Locale::currentIdentifier(), c.identifier)
        << c.all.value_or("-") << " " << c.messages.value_or("-") << " " << c.lang.value_or("-");
  }
}

TEST(LocaleTest, PreferredLanguages) {
  struct Case {
    std::optional<std::string> language;
    const char* localeName;
    std::vector<std::string> languages;
  } cases[] = {
      {std::nullopt, "en_GB.UTF-8", {"en-GB"}},
      {"fr_CA:fr:en", "de_DE.UTF-8", {"fr-CA", "fr", "en", "de-DE"}},
      {"de_DE::en", "de_DE@euro", {"de-DE", "en"}},  // empty entries and repeats left out
      {"", "C.UTF-8", {}},
      {std::nullopt, "", {}},
      {"POSIX:sr_RS@latin", "", {"sr-RS"}},
  };
  for (const Case& c : cases) {
    const std::optional<std::string_view> language =
        c.language ? std::optional<std::string_view>(*c.language) : std::nullopt;
    EXPECT_EQ(Locale::preferredLanguagesFrom(language, c.localeName), c.languages)
        << c.language.value_or("-") << " " << c.localeName;
  }

  // LC_MESSAGES outranks LANG here, so the locale part is pt-BR, after LANGUAGE's "it".
  LocaleEnvironment environment(std::nullopt, "pt_BR.UTF-8", "en_US.UTF-8");
  const char* old = std::getenv("LANGUAGE");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("LANGUAGE", "it", 1);
  EXPECT_EQ(Locale::preferredLanguages(), (std::vector<std::string>{"it", "pt-BR"}));
  if (saved) {
    setenv("LANGUAGE", saved->c_str(), 1);
  } else {
    unsetenv("LANGUAGE");
  }
}

TEST(TimeZoneTest, LocalOffsetFollowsTZ) {
  // 2026-01-15 and 2026-07-15, noon GMT.
  const Date winter = Date::fromTimeIntervalSince1970(1768478400);
  const Date summer = Date::fromTimeIntervalSince1970(1784116800);
  struct Case {
    const char* tz;
    Date at;
    std::int64_t seconds;
  } cases[] = {
      {"UTC0", winter, 0},
      {"<-0330>3:30", winter, -12600},
      {"<+0545>-5:45", summer, 20700},
      {"CET-1CEST,M3.5.0,M10.5.0/3", winter, 3600},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, 7200},
  };
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(TimeZone::localSecondsFromGMT(c.at), c.seconds) << c.tz;
  }
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Makes the C library re-read the restored TZ.
  tzset();
}

TEST(TimeZoneTest, LocalNameComesFromTZBeforeTheSystem) {
  struct Case {
    const char* tz;
    std::string expected;
  } cases[] = {
      {"Europe/Paris", "Europe/Paris"},
      {":America/New_York", "America/New_York"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {":/usr/share/zoneinfo/Pacific/Chatham", "Pacific/Chatham"},
      {"/usr/share/zoneinfo/posix/Europe/Paris", "Europe/Paris"},
      {"/usr/share/zoneinfo/right/America/New_York", "America/New_York"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", "CET-1CEST,M3.5.0,M10.5.0/3"},
  };
  const char* old = std::getenv("TZ");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const Case& c : cases) {
    setenv("TZ", c.tz, 1);
    EXPECT_EQ(TimeZone::localName(), c.expected) << c.tz;
  }
  // A path outside the zone database names no zone: the system's zone answers, never an
  // empty name.
  setenv("TZ", "/nonexistent/file", 1);
  EXPECT_FALSE(TimeZone::localName().empty());
  unsetenv("TZ");
  EXPECT_FALSE(TimeZone::localName().empty());
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
}

TEST(TimeZoneTest, ZoneNameFromFileTakesAPlausibleFirstLine) {
  using namespace std::string_literals;
  const std::string longest(TimeZone::kMaxZoneNameLength, 'a');
  struct Case {
    std::string bytes;
    std::optional<std::string> name;
  } cases[] = {
      {"Etc/UTC\n", "Etc/UTC"},
      {"Europe/Paris", "Europe/Paris"},
      {"America/Argentina/ComodRivadavia\r\n", "America/Argentina/ComodRivadavia"},
      {" \tAsia/Tokyo \t\n", "Asia/Tokyo"},
      {"Europe/Berlin\nAmerica/New_York\n", "Europe/Berlin"},
      {"Europe/Berlin\n\0\xff junk"s, "Europe/Berlin"},
      {"America/Port of Spain\n", "America/Port of Spain"},
      {"Europe/Z\xc3\xbcrich\n", "Europe/Z\xc3\xbcrich"},
      {longest + "\n", longest},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {" \t\r\nEurope/Paris\n", std::nullopt},
      {longest + "a\n", std::nullopt},
      {"Asia/Tok\0yo\n"s, std::nullopt},
      {"Asia/Tok\x1byo\n", std::nullopt},
      {"Asia/Tok\x7fyo\n", std::nullopt},
      {"Europe/Z\xfcrich\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(TimeZone::zoneNameFromFile(c.bytes), c.name);
  }
}

TEST(TimeZoneTest, ZoneNameInFileReadsOnlyTheStartOfAPlainFile) {
  testing_support::TemporaryHome home;
  const std::filesystem::path file = home.path() / "timezone";
  const auto write = [&](const std::string& bytes) {
    ASSERT_TRUE(writeFileAtomically(file, Data::fromString(bytes)));
  };
  // A name at the start of a huge file is found without the rest being read; a first line
  // cut by the read bound is longer than any name.
  write("Europe/Paris\n");
  // Grows the file to 1 << 30 bytes. The answer must still come from its first line alone.
  std::filesystem::resize_file(file, std::uintmax_t{1} << 30);
  EXPECT_EQ(TimeZone::zoneNameInFile(file.string()), "Europe/Paris");
  // kZoneFileReadLength letters before the newline fill the whole read, so the first line cannot
  // be a name.
  write(std::string(TimeZone::kZoneFileReadLength, 'a') + "\nEurope/Paris\n");
  EXPECT_EQ(TimeZone::zoneNameInFile(file.string()), std::nullopt);
  write("\x01\x02 binary junk\n");
  EXPECT_EQ(TimeZone::zoneNameInFile(file.string()), std::nullopt);

  // What is no file names no zone, and a pipe never holds the reader.
  std::filesystem::remove_all(file);
  EXPECT_EQ(TimeZone::zoneNameInFile(file.string()), std::nullopt);
  // A FIFO with no writer must give nullopt rather than block. A directory gives nullopt too.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(TimeZone::zoneNameInFile(file.string()), std::nullopt);
  std::filesystem::remove_all(file);
  std::filesystem::create_directories(file);
  EXPECT_EQ(TimeZone::zoneNameInFile(file.string()), std::nullopt);
}

}  // namespace
}  // namespace platform
