// Files and places: where the program keeps its data (Application Support, Caches,
// Preferences) and the few file operations it needs, with the platform's error codes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/data.h"
#include "platform/date.h"
#include "platform/error.h"

namespace platform {

// Codes of failed file operations, in kCocoaErrorDomain. Each such error carries the path
// under kFilePathErrorKey and, where the system refused, a kPOSIXErrorDomain error
// (code errno) as its underlying error.
inline constexpr const char* kFilePathErrorKey = "NSFilePath";
inline constexpr std::int64_t kFileNoSuchFileError = 4;
inline constexpr std::int64_t kFileReadUnknownError = 256;
inline constexpr std::int64_t kFileReadNoSuchFileError = 260;
inline constexpr std::int64_t kFileReadTooLargeError = 263;
inline constexpr std::int64_t kFileWriteUnknownError = 512;
inline constexpr std::int64_t kFileWriteNoPermissionError = 513;
inline constexpr std::int64_t kFileWriteFileExistsError = 516;

// Per-user folders, each scoped to the main bundle's identifier:
// $XDG_DATA_HOME, $XDG_CACHE_HOME and $XDG_CONFIG_HOME (or ~/.local/share, ~/.cache and
// ~/.config) followed by /<bundleIdentifier>. The variables and HOME are read at each
// call. Like the platform's getters, these return the path without creating it.
std::filesystem::path applicationSupportDirectory();
std::filesystem::path cachesDirectory();
std::filesystem::path preferencesDirectory();
// $TMPDIR, or /tmp.
std::filesystem::path temporaryDirectory();

// Who may enter the folders createDirectory makes. Our own folders that hold identifiers,
// tokens, settings or queued data are OwnerOnly (0700); a folder the user chose follows the
// umask like any other.
enum class DirectoryAccess { FollowUmask, OwnerOnly };

// Creating a folder that already exists succeeds with intermediates and fails with
// kFileWriteFileExistsError without; a missing parent without intermediates is
// kFileNoSuchFileError. The access applies to each folder this call creates; folders that
// already exist keep their mode.
bool createDirectory(const std::filesystem::path& path, bool withIntermediates,
                     ErrorPtr* error = nullptr,
                     DirectoryAccess access = DirectoryAccess::FollowUmask);

// Replaces the file's contents all at once: a reader sees the old or the new contents,
// never a mix, and after a crash or a kill at any point the file holds one or the other.
// The folder must exist. The file is 0600, whatever the umask and whatever mode the file it
// replaces had, since every writer holds private data and must read it back. A killed writer leaves
// no temporary file behind for good: the data goes to an unnamed file where the file system allows
// it, and named leftovers of writers that are gone are removed by the next write in the folder.
bool writeFileAtomically(const std::filesystem::path& path, const Data& data,
                         ErrorPtr* error = nullptr);
// The same for bytes held elsewhere, so that a buffer made by a library is written as it is.
bool writeBytesAtomically(const std::filesystem::path& path, const void* bytes, std::size_t length,
                          ErrorPtr* error = nullptr);
// The bytes of a regular file (a link to one is followed), at most maxLength of them: every
// caller says how much the file it reads can sensibly hold. Never blocks: a pipe, a device, a
// socket or a folder at the path is refused, and so is a file that holds more than maxLength
// bytes, whatever size it claims. A missing file is kFileReadNoSuchFileError; a file longer
// than the bound kFileReadTooLargeError; any other failure kFileReadUnknownError, with EISDIR
// (a folder), EINVAL (a pipe or a device), ENXIO (a socket) or ELOOP (a loop of links) as
// the underlying POSIX error where the path holds no file.
std::optional<Data> readFile(const std::filesystem::path& path, std::size_t maxLength,
                             ErrorPtr* error = nullptr);
// What fstat told of the file a read opened, so that a reader tells one version of a file that
// others replace from the next by the version it read.
struct FileIdentity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t modified = 0, changed = 0;  // nanoseconds since 1970
};
// Whether a read goes through a symbolic link standing at the path itself. Readers of folders
// that others can write into refuse them, so that a planted link carries no other file of the
// device away: the link is then kFileReadUnknownError with ELOOP, as a loop of links is.
enum class FileLinks { Follow, Refuse };
// readFile, filling `opened` from the open descriptor whenever it could be examined (a pipe or
// a file too long too), and leaving it alone otherwise.
std::optional<Data> readFile(const std::filesystem::path& path, std::size_t maxLength,
                             ErrorPtr* error, FileIdentity* opened,
                             FileLinks links = FileLinks::Follow);

class FolderHandle;

// A regular file opened for reading the way readFile opens it (never blocking, nothing but a
// plain file, a link refused when asked), for a reader that sizes the file first and then reads
// its bytes straight where they belong. Move-only; closes the file when destroyed.
class ReadableFile {
 public:
  // None, with readFile's errors, when the path holds no file that can be read.
  static std::optional<ReadableFile> open(const std::filesystem::path& path,
                                          ErrorPtr* error = nullptr,
                                          FileLinks links = FileLinks::Follow);
  // The same for a file named within a folder held open; errors name its full path.
  static std::optional<ReadableFile> open(const FolderHandle& folder, const std::string& name,
                                          ErrorPtr* error = nullptr,
                                          FileLinks links = FileLinks::Follow);
  ReadableFile(ReadableFile&& other) noexcept;
  ReadableFile& operator=(ReadableFile&& other) noexcept;
  ReadableFile(const ReadableFile&) = delete;
  ReadableFile& operator=(const ReadableFile&) = delete;
  ~ReadableFile();

  const std::filesystem::path& path() const { return path_; }
  // The size the file said it had when it was opened: only a hint, as for readFile.
  std::uint64_t size() const { return size_; }
  // The file's first bytes into the buffer, from its start at each call: how many were read,
  // fewer when the file holds fewer now (it shrank meanwhile). What it holds past the buffer is
  // never read, so the buffer is the bound.
  std::optional<std::size_t> readInto(std::span<std::uint8_t> buffer,
                                      ErrorPtr* error = nullptr) const;

 private:
  ReadableFile(std::filesystem::path path, int descriptor, std::uint64_t size);
  std::filesystem::path path_;
  int descriptor_ = -1;
  std::uint64_t size_ = 0;
};
// Whether a failed readFile found no file: nothing at the path, or something that is not a
// folder where one on the way belongs (ENOTDIR), which the store's folder maker sets aside.
bool isNoFileThereError(const ErrorPtr& error);
// Whether a failed readFile found something that can never be read as the file: a folder, a
// pipe, a device, a socket, a loop of links, or a file longer than the reader's bound. Left
// in place, such a thing fails every later read and write of the file, so a store sets it
// aside; any other failure (no permission, an I/O error) may pass and is left alone.
bool isUnusablePlaceError(const ErrorPtr& error);
// What stands at the path where a file belongs, when it can never be one: "a folder", "a
// pipe", "a socket", "a device" or "a loop of links". None for a file, a link to one, a link
// to nothing (a write makes the file it names) or nothing at all. Examines without opening.
std::optional<std::string> nonFileAt(const std::filesystem::path& path);
// A few words for a log line on why a read failed: "a folder", "a pipe or a device", "longer
// than its reader takes", what a parser said was wrong, or the system's text for the failure.
std::string describeReadFailure(const ErrorPtr& error);

// Marks the file as one that backups leave out (the shared attribute backup tools read). A
// file system that keeps no such mark counts as done; a missing file is kFileNoSuchFileError.
bool excludeFromBackup(const std::filesystem::path& path, ErrorPtr* error = nullptr);

// Follows symbolic links.
bool fileExists(const std::filesystem::path& path, bool* isDirectory = nullptr);

// Removes a file or a whole folder. A missing item is kFileNoSuchFileError.
bool removeItem(const std::filesystem::path& path, ErrorPtr* error = nullptr);

// Moves a file or folder and never replaces what is already at the destination: that
// fails with kFileWriteFileExistsError and leaves both in place. A missing source is
// kFileNoSuchFileError. Moves within one file system only.
bool moveItem(const std::filesystem::path& from, const std::filesystem::path& to,
              ErrorPtr* error = nullptr);

// A folder held open so that a walk over many of its entries resolves one name per call
// instead of a whole path each time. Errors name full paths, as the path-taking calls do.
// Move-only; closes the folder when destroyed.
class FolderHandle {
 public:
  // None (and the error of opening) when the folder cannot be opened.
  static std::optional<FolderHandle> open(const std::filesystem::path& path,
                                          ErrorPtr* error = nullptr);
  FolderHandle(FolderHandle&& other) noexcept;
  FolderHandle& operator=(FolderHandle&& other) noexcept;
  FolderHandle(const FolderHandle&) = delete;
  FolderHandle& operator=(const FolderHandle&) = delete;
  ~FolderHandle();

  const std::filesystem::path& path() const { return path_; }
  // For the *at calls on names in the folder; valid while the handle lives.
  int descriptor() const { return descriptor_; }
  // moveItem from one name in this folder to another, with its promises and errors.
  bool moveItem(const std::string& from, const std::string& to, ErrorPtr* error = nullptr) const;

 private:
  FolderHandle(std::filesystem::path path, int descriptor);
  std::filesystem::path path_;
  int descriptor_ = -1;
};

// An entry of a folder: its name and whether it is itself a folder (a link to a folder is
// not). `error` is the errno of examining an entry whose kind the listing did not tell and
// that could not be examined (the entry gone meanwhile, for one); 0 otherwise.
// `isRegularFile` says that the entry itself (not what a link names) is a plain file, so that
// a reader may open it without examining it first.
struct DirectoryEntry {
  std::string name;
  bool isDirectory = false;
  int error = 0;
  bool isRegularFile = false;
};

// The entries of a folder, sorted by name; with skipHidden, names starting with "." are left
// out. None (and an error) when the folder cannot be read, with contentsOfDirectory's codes.
std::optional<std::vector<DirectoryEntry>>
entriesOfDirectory(const std::filesystem::path& path, bool skipHidden, ErrorPtr* error = nullptr);

// The entries of a folder as full paths, sorted by name; with skipHidden, names starting
// with "." are left out. None (and an error) when the folder cannot be read.
std::optional<std::vector<std::filesystem::path>>
contentsOfDirectory(const std::filesystem::path& path, bool skipHidden, ErrorPtr* error = nullptr);

std::optional<std::uint64_t> fileSize(const std::filesystem::path& path, ErrorPtr* error = nullptr);
std::optional<Date> fileModificationDate(const std::filesystem::path& path,
                                         ErrorPtr* error = nullptr);

namespace detail {
// The kind of a folder's entry from the type its listing gave (a dirent d_type), examined
// with fstatat (without following links) when the listing did not tell; exposed so that tests
// exercise file systems whose listings never tell.
void fillEntryKind(int folder, unsigned char listedType, DirectoryEntry& entry);
// The move used when the file system refuses the no-replace flag; exposed so that tests
// exercise it on any file system.
bool moveItemWithoutNoReplaceFlag(const std::filesystem::path& from,
                                  const std::filesystem::path& to, ErrorPtr* error);
// The atomic write used when the file system has no unnamed files: a hidden temporary file
// named after the writer's process, renamed into place; exposed so that tests exercise it on
// any file system.
bool writeFileAtomicallyThroughNamedFile(const std::filesystem::path& path, const Data& data,
                                         ErrorPtr* error);
}  // namespace detail

}  // namespace platform
