// Setting a damaged file or folder aside: it is moved beside itself under a name that tells
// when it was found, never replacing an earlier one, so that what it held can still be
// looked at by hand while a fresh one takes its place.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <sys/types.h>

#include "platform/error.h"

namespace platform {

// The current time, as set-aside names carry it: "20261211T093000Z" (UTC).
std::string setAsideTimestamp();

// Moves path to "<path>.damaged-<timestamp>", or to the first of "…-2" to "…-100" that is
// free. Returns the new path; none (and the move's error) when it cannot be moved.
std::optional<std::string> setAsideAsDamaged(const std::string& path, const std::string& timestamp,
                                             ErrorPtr* error = nullptr);
// The same name given to the file as a second one (a hard link), the path keeping it too: for a
// file that something else replaces at the path in one step, so that the damaged one is still
// there for a look by hand. None when no such name can be made.
std::optional<std::string> keepAsDamaged(const std::string& path, const std::string& timestamp);

// Whether the name is one setAsideAsDamaged gives, so that a reader listing a folder passes over
// what was set aside there instead of reading it again.
bool isSetAsideName(std::string_view name);

// setAsideAsDamaged at the current time, said in one warning of the system log:
// "<what> <path> is damaged (<why>); set aside as <new path>", or "… and cannot be set aside:
// <error>". For the platform's own stores, which have no logger of their own.
std::optional<std::string> setAsideAsDamagedAndSay(const std::string& what, const std::string& path,
                                                   const std::string& why);

// Where a store's line goes: a subsystem's own logger, or (when empty) a warning of the system log.
using StoreLineSink = std::function<void(const std::string&)>;

// Sets aside whatever stands where a store's folder belongs and is not a folder itself: a file,
// a pipe, a socket, a device, or a link of any kind (one to a folder would carry the store's
// files out of our folders). One line names the place: "<what> <path> was <kind>, not a
// folder; it was set aside as <new path>", or "… and cannot be set aside: <error>". Answers
// whether something was moved; a folder or nothing at the path is left alone, silently. A file
// or socket of another user (root's included) is theirs: it stays, and the line says so.
bool setAsideIfNotAFolder(const std::string& what, const std::filesystem::path& folder,
                          const StoreLineSink& say = {});

// What setAsideIfNotOwn left at a place.
struct OwnPlace {
  enum State {
    // Nothing there (any more), or a thing of that kind of the user's own.
    Usable,
    // Something in the way that could not be set aside; its line said so.
    Blocked,
    // A file or socket of another user (root's included): theirs, so never set aside, deleted or
    // written, and left for the caller to say what that means for it.
    OtherUsers,
  };
  State state = Usable;
  // Whose it is, for OtherUsers.
  uid_t owner = 0;
};

// Sets aside whatever stands where a file of the given kind (S_IFREG, S_IFSOCK, ...) belongs and
// is no such thing of this user's own: a folder, a link of any kind, a pipe, a thing of another
// kind. The same one line as setAsideIfNotAFolder: "<what> <path> was <kind>, not <expected>; it
// was set aside as <new path>", or "… and cannot be set aside: <error>". A file or socket that
// another user owns is theirs and is left alone, silently: whoever asked decides what follows.
OwnPlace setAsideIfNotOwn(const std::string& what, const std::filesystem::path& path,
                          unsigned int kind, const StoreLineSink& say = {});

// Another user's file or socket at the place (root's included), looked at without following a
// link or opening it: theirs, whatever its place, so it is never set aside, deleted or written.
std::optional<uid_t> otherUsersFileAt(const std::filesystem::path& path);

// Whose the folder standing at the place is, when another user owns it: making anything in there
// would leave things of ours in their home. A folder anyone may add to that keeps each one's
// things their own (the sticky bit, as /tmp has) belongs to nobody in this sense.
std::optional<uid_t> otherUsersFolderOwner(const std::filesystem::path& folder);

// The folder, the home folder it lies in, or, while those are missing, the nearest folder above
// that stands, when another user owns it (otherUsersFolderOwner): all of them a store of ours
// would be made in.
std::optional<std::pair<std::filesystem::path, uid_t>>
otherUsersFolderAt(const std::filesystem::path& folder);

// A user as lines name them: "user 1001 (ada)", or "user 1001" when the name is unknown.
std::string describeUser(uid_t uid);

// The one way a store makes its folder: setAsideIfNotAFolder, then the folder and any missing
// folders above it, each made 0700. False (and createDirectory's error) when it still is no
// folder.
bool makeStoreFolder(const std::string& what, const std::filesystem::path& folder,
                     ErrorPtr* error = nullptr, const StoreLineSink& say = {});

}  // namespace platform
