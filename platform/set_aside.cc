/*
 * Moves or links damaged files aside under timestamped names, and checks the places a store's
 * folders and files belong before they are made. setAsideAsDamaged renames and keepAsDamaged adds
 * a second name, both through firstFreeSetAsideName. The checks look with lstat, so a link is
 * judged as itself; they leave another user's files and sockets where they are and set aside
 * anything else of the wrong kind, with one line to the caller's sink or the system log.
 */
#include "platform/set_aside.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <vector>

#include "platform/clock.h"
#include "platform/files.h"
#include "platform/system_log.h"

namespace platform {

std::string setAsideTimestamp() {
  const auto seconds = static_cast<std::time_t>(Clock::current().now().timeIntervalSince1970());
  std::tm parts{};
  char text[32] = "unknown-time";
  // When the time cannot be split into UTC fields the name carries "unknown-time"; otherwise the
  // 16-character stamp fits the 32-byte buffer.
  if (::gmtime_r(&seconds, &parts)) std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return text;
}

namespace {

// Gives the file the first free set-aside name: place(aside) answers whether it took it, and
// whether a failure was only that the name is taken.
template <typename Place>
std::optional<std::string> firstFreeSetAsideName(const std::string& path,
                                                 const std::string& timestamp, Place place) {
  const std::string base = path + ".damaged-" + timestamp;
  // Tries the plain name, then "-2" to "-100": with the first two taken, the third try gives
  // "<path>.damaged-<timestamp>-3". Any failure other than a taken name ends the search at once.
  for (int attempt = 1; attempt <= 100; ++attempt) {
    std::string aside = attempt == 1 ? base : base + "-" + std::to_string(attempt);
    bool nameTaken = false;
    if (place(aside, &nameTaken)) return aside;
    if (!nameTaken) break;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> setAsideAsDamaged(const std::string& path, const std::string& timestamp,
                                             ErrorPtr* error) {
  ErrorPtr moveError;
  auto aside = firstFreeSetAsideName(path, timestamp, [&](const std::string& to, bool* taken) {
    // Cleared on each try, so the error handed back is the last attempt's.
    moveError = nullptr;
    if (moveItem(path, to, &moveError)) return true;
    *taken = moveError && moveError->code() == kFileWriteFileExistsError;
    return false;
  });
  if (!aside && error) *error = moveError;
  return aside;
}

std::optional<std::string> keepAsDamaged(const std::string& path, const std::string& timestamp) {
  return firstFreeSetAsideName(path, timestamp, [&](const std::string& to, bool* taken) {
    // link never replaces an existing name, so EEXIST marks a taken one; the file keeps its name
    // at path as well.
    if (::link(path.c_str(), to.c_str()) == 0) return true;
    *taken = errno == EEXIST;
    return false;
  });
}

bool isSetAsideName(std::string_view name) {
  // A match anywhere in the name, not only at its end, so a name with a numbered suffix such as
  // "-3" still counts.
  return name.find(".damaged-") != std::string_view::npos;
}

std::optional<std::string> setAsideAsDamagedAndSay(const std::string& what, const std::string& path,
                                                   const std::string& why) {
  ErrorPtr error;
  auto aside = setAsideAsDamaged(path, setAsideTimestamp(), &error);
  const std::string line = what + " " + path + " is damaged (" + why + ")";
  if (aside) {
    SystemLog::write(SystemLog::Warning, line + "; set aside as " + *aside);
  } else {
    SystemLog::write(SystemLog::Warning, line + " and cannot be set aside: " +
                                             (error ? error->description()
                                                    : std::string("no free name to move it to")));
  }
  return aside;
}

namespace {

// What lstat found, in the words of a log line.
const char* kindOf(mode_t mode) {
  // Links come first because lstat reports the link itself; anything of none of these five kinds
  // is worded as a device.
  if (S_ISLNK(mode)) return "a link";
  if (S_ISREG(mode)) return "a file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a pipe";
  if (S_ISSOCK(mode)) return "a socket";
  return "a device";
}

// Moves what lstat found at the place aside and says so in one line.
bool setAsideAndSay(const std::string& what, const std::filesystem::path& path,
                    const std::string& found, const std::string& expected,
                    const StoreLineSink& say) {
  ErrorPtr error;
  const auto aside = setAsideAsDamaged(path.string(), setAsideTimestamp(), &error);
  std::string line = what + " " + path.string();
  if (aside) {
    // The tense tells the outcome: "was" once the thing has been moved, "is" while it still stands
    // there.
    line += " was " + found + ", not " + expected + "; it was set aside as " + *aside;
  } else {
    line += " is " + found + ", not " + expected + ", and cannot be set aside: " +
            (error ? error->description() : std::string("no free name to move it to"));
  }
  if (say) {
    say(line);
  } else {
    SystemLog::write(SystemLog::Warning, line);
  }
  return aside.has_value();
}

}  // namespace

namespace {

// Another user's file or socket: what they keep there is theirs, whatever its place.
bool isOtherUsers(const struct stat& place) {
  // Only regular files and sockets count; another user's link, folder or pipe is not spared by
  // this test.
  return (S_ISREG(place.st_mode) || S_ISSOCK(place.st_mode)) && place.st_uid != ::geteuid();
}

}  // namespace

std::optional<uid_t> otherUsersFileAt(const std::filesystem::path& path) {
  struct stat place {};
  if (::lstat(path.c_str(), &place) != 0 || !isOtherUsers(place)) return std::nullopt;
  return place.st_uid;
}

std::optional<uid_t> otherUsersFolderOwner(const std::filesystem::path& folder) {
  struct stat status {};
  // A place lstat cannot read, one the effective user owns, or one with the sticky bit gives none.
  if (::lstat(folder.c_str(), &status) != 0 || status.st_uid == ::geteuid() ||
      (status.st_mode & S_ISVTX)) {
    return std::nullopt;
  }
  return status.st_uid;
}

std::optional<std::pair<std::filesystem::path, uid_t>>
otherUsersFolderAt(const std::filesystem::path& folder) {
  // The walk ends at the first standing place no longer than folder's parent. For "/home/u/.store"
  // the limit is 7: the store folder is checked, then "/home/u", and, if that is missing, "/home",
  // which stands and ends the walk.
  const std::size_t homeLength = folder.parent_path().native().size();
  for (std::filesystem::path at = folder;; at = at.parent_path()) {
    if (const auto owner = otherUsersFolderOwner(at)) return std::pair(at, *owner);
    struct stat status {};
    const bool stands = ::lstat(at.c_str(), &status) == 0;
    if (stands && at.native().size() <= homeLength) return std::nullopt;
    if (at == at.parent_path()) return std::nullopt;
  }
}

std::string describeUser(uid_t uid) {
  std::string text = "user " + std::to_string(uid);
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_name && found->pw_name[0] != '\0') {
    text += std::string(" (") + found->pw_name + ")";
  }
  return text;
}

bool setAsideIfNotAFolder(const std::string& what, const std::filesystem::path& folder,
                          const StoreLineSink& say) {
  struct stat place {};
  // Not following a link: a link is set aside wherever it leads.
  if (::lstat(folder.c_str(), &place) != 0 || S_ISDIR(place.st_mode)) return false;
  if (isOtherUsers(place)) {
    const std::string line = what + " " + folder.string() + " is " + kindOf(place.st_mode) +
                             " of " + describeUser(place.st_uid) +
                             ", not a folder; it is theirs and stays where it is";
    if (say) {
      say(line);
    } else {
      SystemLog::write(SystemLog::Warning, line);
    }
    return false;
  }
  return setAsideAndSay(what, folder, kindOf(place.st_mode), "a folder", say);
}

OwnPlace setAsideIfNotOwn(const std::string& what, const std::filesystem::path& path,
                          unsigned int kind, const StoreLineSink& say) {
  struct stat place {};
  if (::lstat(path.c_str(), &place) != 0) return {};
  // Checked before the kind, so another user's file or socket is left even when it is of the
  // wanted kind.
  if (isOtherUsers(place)) return {OwnPlace::OtherUsers, place.st_uid};
  // The whole file-type field is compared, so S_IFREG matches only a regular file.
  if ((place.st_mode & S_IFMT) == kind) return {};
  const std::string expected =
      std::string(kindOf(static_cast<mode_t>(kind))) + " of this user's own";
  // Usable once the thing is moved away; Blocked carries the uid of what still stands there.
  if (setAsideAndSay(what, path, kindOf(place.st_mode), expected, say)) return {};
  return {OwnPlace::Blocked, place.st_uid};
}

bool makeStoreFolder(const std::string& what, const std::filesystem::path& folder, ErrorPtr* error,
                     const StoreLineSink& say) {
  // Its answer is not needed: the lstat below decides whether a folder now stands there.
  setAsideIfNotAFolder(what, folder, say);
  if (!createDirectory(folder, true, error, DirectoryAccess::OwnerOnly)) return false;
  // A link that could not be set aside still stands there; creating "succeeds" through it.
  struct stat place {};
  if (::lstat(folder.c_str(), &place) == 0 && S_ISDIR(place.st_mode)) return true;
  if (error) {
    *error = makeError(kCocoaErrorDomain, kFileWriteFileExistsError,
                       Dictionary{{kFilePathErrorKey, folder.string()}});
  }
  return false;
}

}  // namespace platform
