// Locale: the user's current locale identifier ("en_US") and preferred languages, read from
// the environment the way the C library chooses the locale of messages; TimeZone: the local
// time zone's offset from GMT.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/date.h"

namespace platform {

class Locale {
 public:
  // The identifier of the first of LC_ALL, LC_MESSAGES and LANG that is set and not empty,
  // read afresh at each call. "" when none is set or the locale is "C" or "POSIX": those
  // name neither a language nor a region, so there is no identifier to give.
  static std::string currentIdentifier();

  // The identifier in a POSIX locale name: the name without its ".codeset" and
  // "@modifier" parts ("en_US.UTF-8" → "en_US", "de_DE@euro" → "de_DE", "fr" → "fr"),
  // and "" for "C", "POSIX", "C.UTF-8" and the empty name.
  static std::string identifierFromPOSIXName(std::string_view name);

  // The user's preferred languages, most wanted first, as tags ("en-GB"): each entry of
  // LANGUAGE (colon-separated), then the locale of LC_ALL, LC_MESSAGES or LANG; read afresh
  // at each call, repeats and "C"/"POSIX" left out. Empty when nothing names a language.
  static std::vector<std::string> preferredLanguages();
  static std::vector<std::string> preferredLanguagesFrom(std::optional<std::string_view> language,
                                                         std::string_view localeName);
  // "en_GB.UTF-8" → "en-GB", "fr" → "fr"; "" where identifierFromPOSIXName gives "".
  static std::string languageTagFromPOSIXName(std::string_view name);
};

class TimeZone {
 public:
  // Seconds east of GMT of the local time zone (TZ, else the system's) at that moment.
  static std::int64_t localSecondsFromGMT(Date at);
  // The local zone's name ("Europe/Paris"): TZ when it names a zone (a path into the zone
  // database counts), else the target of /etc/localtime, else /etc/timezone, else "GMT".
  // A POSIX rule such as "CET-1CEST" in TZ is not a name and is returned as it stands.
  static std::string localName();

  // The most read of a file naming the zone: its first line is all that counts.
  static constexpr std::size_t kZoneFileReadLength = 4096;
  // No zone of the database has a name near this long; a longer line names none.
  static constexpr std::size_t kMaxZoneNameLength = 255;
  // The zone named by the first line of a file such as /etc/timezone ("Europe/Paris\n"), read
  // up to kZoneFileReadLength; none when the file cannot be read or names no zone.
  static std::optional<std::string> zoneNameInFile(const std::string& path);
  // The zone named by the first line of such a file's bytes, blanks around it dropped; none
  // for a line that is empty, longer than kMaxZoneNameLength, or holds control bytes (NUL
  // among them) or bytes that are not UTF-8.
  static std::optional<std::string> zoneNameFromFile(std::string_view bytes);
};

}  // namespace platform
