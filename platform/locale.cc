/*
 * Derives locale and time-zone facts from the process environment and the system's zone files. A
 * locale name passes through identifierFromPOSIXName, which strips its codeset and modifier, and
 * languageTagFromPOSIXName hyphenates the result for preferredLanguagesFrom, which collects tags
 * without repeats. TimeZone asks the C library for the offset and finds a zone name by trying TZ,
 * then the /etc/localtime link, then the first line of /etc/timezone, checking each candidate
 * before use. Nothing is cached: every call reads the environment or the files again.
 */
#include "platform/locale.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/text.h"

namespace platform {

std::string Locale::currentIdentifier() {
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return identifierFromPOSIXName(value);
  }
  return "";
}

std::string Locale::identifierFromPOSIXName(std::string_view name) {
  // find_first_of gives npos when neither "." nor "@" appears, and substr(0, npos) keeps the whole
  // name; "C.UTF-8" is cut to "C" before the check below.
  std::string_view identifier = name.substr(0, name.find_first_of(".@"));
  if (identifier == "C" || identifier == "POSIX") return "";
  return std::string(identifier);
}

std::string Locale::languageTagFromPOSIXName(std::string_view name) {
  std::string tag = identifierFromPOSIXName(name);
  std::replace(tag.begin(), tag.end(), '_', '-');
  return tag;
}

std::vector<std::string> Locale::preferredLanguages() {
  const char* language = std::getenv("LANGUAGE");
  std::string_view localeName;
  for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      localeName = value;
      break;
    }
  }
  // An unset LANGUAGE is passed as none; a set but empty one goes through as an empty view and
  // adds no entries.
  return preferredLanguagesFrom(language ? std::optional<std::string_view>(language) : std::nullopt,
                                localeName);
}

std::vector<std::string> Locale::preferredLanguagesFrom(std::optional<std::string_view> language,
                                                        std::string_view localeName) {
  std::vector<std::string> languages;
  // Empty tags are dropped, so "C" entries and empty segments such as the middle of "fr::de" add
  // nothing, and a repeat keeps its first place: LANGUAGE "en_GB:en_GB.UTF-8" with LANG "en_GB"
  // gives only "en-GB".
  const auto add = [&languages](std::string_view name) {
    std::string tag = languageTagFromPOSIXName(name);
    if (!tag.empty() && std::find(languages.begin(), languages.end(), tag) == languages.end()) {
      languages.push_back(std::move(tag));
    }
  };
  if (language) {
    std::string_view rest = *language;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      add(rest.substr(0, colon));
      // The last segment has no colon, so the loop must stop here, since colon + 1 would wrap to
      // zero and restart at the beginning; a trailing colon instead leaves rest empty.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  add(localeName);
  return languages;
}

std::int64_t TimeZone::localSecondsFromGMT(Date at) {
  // The offset in force at that moment, daylight saving included, as the C library reads TZ.
  const std::time_t seconds = static_cast<std::time_t>(std::floor(at.timeIntervalSince1970()));
  std::tm local{};
  // tzset makes the conversion see TZ as it is now; a failed conversion gives an offset of 0.
  tzset();
  if (localtime_r(&seconds, &local) == nullptr) return 0;
  return local.tm_gmtoff;
}

std::string TimeZone::localName() {
  const auto zoneOfPath = [](const std::string& path) -> std::string {
    const std::string marker = "zoneinfo/";
    // rfind takes the last "zoneinfo/", so "/usr/share/zoneinfo/posix/Europe/Paris" yields
    // "posix/Europe/Paris", and the loop below trims it to "Europe/Paris".
    const std::size_t at = path.rfind(marker);
    if (at == std::string::npos) return std::string();
    std::string name = path.substr(at + marker.size());
    // The database's "posix/" and "right/" trees hold the same zones under the same names.
    for (const std::string_view tree : {"posix/", "right/"}) {
      if (name.starts_with(tree)) name.erase(0, tree.size());
    }
    return name;
  };
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    // A TZ path without "zoneinfo/" reduces to "" and falls through to the system's own setting.
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    if (!name.empty() && name[0] == '/') name = zoneOfPath(name);
    if (!name.empty()) return name;
  }
  std::error_code error;
  // The error_code form turns a missing or non-link /etc/localtime into a fall-through instead of
  // an exception.
  const auto target = std::filesystem::read_symlink("/etc/localtime", error);
  if (!error) {
    if (std::string name = zoneOfPath(target.string()); !name.empty()) return name;
  }
  if (auto name = zoneNameInFile("/etc/timezone")) return std::move(*name);
  return "GMT";
}

std::optional<std::string> TimeZone::zoneNameInFile(const std::string& path) {
  auto file = ReadableFile::open(path);
  if (!file) return std::nullopt;
  std::array<std::uint8_t, kZoneFileReadLength> buffer;
  const auto read = file->readInto(buffer);
  if (!read) return std::nullopt;
  return zoneNameFromFile(std::string_view(reinterpret_cast<const char*>(buffer.data()), *read));
}

std::optional<std::string> TimeZone::zoneNameFromFile(std::string_view bytes) {
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  // Written by hand, the line may carry spaces or a carriage return around the name.
  constexpr std::string_view kBlank = " \t\r";
  const std::size_t first = line.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return std::nullopt;
  // first exists, so find_last_not_of finds a byte too: "  Europe/Paris \r" gives first 2, last
  // 13, length 12.
  line = line.substr(first, line.find_last_not_of(kBlank) - first + 1);
  if (line.size() > kMaxZoneNameLength) return std::nullopt;
  const bool control = std::any_of(line.begin(), line.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // The name goes into requests as text, whose writers refuse bytes that are not UTF-8.
  if (control || !text::isValidUTF8(line)) return std::nullopt;
  return std::string(line);
}

}  // namespace platform
