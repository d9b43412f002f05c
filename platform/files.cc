#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/bundle.h"
#include "platform/environment.h"

namespace platform {
namespace {

namespace fs = std::filesystem;
using Bytes = std::span<const std::uint8_t>;

ErrorPtr posixError(int code) {
  return makeError(kPOSIXErrorDomain, code,
                   Dictionary{{kLocalizedDescriptionKey, std::generic_category().message(code)}});
}

ErrorPtr fileError(std::int64_t code, const fs::path& path, int errnoValue) {
  return makeError(kCocoaErrorDomain, code, Dictionary{{kFilePathErrorKey, path.string()}},
                   errnoValue != 0 ? posixError(errnoValue) : nullptr);
}

bool fail(ErrorPtr* error, std::int64_t code, const fs::path& path, int errnoValue) {
  if (error) {
    *error = fileError(code, path, errnoValue);
  }
  return false;
}

std::int64_t readErrorCode(int errnoValue) {
  return errnoValue == ENOENT ? kFileReadNoSuchFileError : kFileReadUnknownError;
}

std::int64_t writeErrorCode(int errnoValue) {
  switch (errnoValue) {
  case ENOENT:
    return kFileNoSuchFileError;
  case EEXIST:
  case ENOTEMPTY:
    return kFileWriteFileExistsError;
  case EACCES:
  case EPERM:
    return kFileWriteNoPermissionError;
  default:
    return kFileWriteUnknownError;
  }
}

fs::path homeDirectory() {
  if (const auto home = environmentValue("HOME"); home && !home->empty()) {
    return *home;
  }
  passwd entry{};
  passwd* found = nullptr;
  std::string buffer(16384, '\0');
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

// The XDG base directory rules: an unset, empty or relative variable means the default.
fs::path scopedPlace(const char* variable, const char* defaultBelowHome) {
  fs::path base;
  if (const auto value = environmentValue(variable); value && value->starts_with('/')) {
    base = *value;
  } else {
    base = homeDirectory() / defaultBelowHome;
  }
  return base / Bundle::main().bundleIdentifier();
}

bool writeAll(int fd, Bytes data) {
  const std::uint8_t* next = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t written = ::write(fd, next, left);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    next += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

bool syncDirectory(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

constexpr std::string_view kTemporaryMarker = ".tmp-";

// A hidden name beside the destination, unique within the process by the counter and across
// processes by the process id, which also tells a later sweep whether the writer is alive.
fs::path temporaryNameBeside(const fs::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  return path.parent_path() /
         ("." + path.filename().string() + std::string(kTemporaryMarker) +
          std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
}

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The writer's process id in the name of one of our temporary files; 0 for any other name.
pid_t writerOfTemporary(std::string_view name) {
  if (name.empty() || name.front() != '.') {
    return 0;
  }
  std::size_t marker = name.rfind(kTemporaryMarker);
  if (marker == std::string_view::npos || marker == 0) {
    return 0;
  }
  std::string_view rest = name.substr(marker + kTemporaryMarker.size());
  std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos || !allDigits(rest.substr(0, dash)) ||
      !allDigits(rest.substr(dash + 1))) {
    return 0;
  }
  pid_t pid = 0;
  auto [end, problem] = std::from_chars(rest.data(), rest.data() + dash, pid);
  return problem == std::errc() && end == rest.data() + dash ? pid : 0;
}

// A writer killed between naming its temporary file and renaming it leaves the file behind;
// nobody else would ever remove it. A process id that is in use again keeps the file until
// that process is gone too, which errs on the safe side.
void removeTemporariesOfGoneWriters(const fs::path& folder) {
  DIR* directory = ::opendir(folder.c_str());
  if (!directory) {
    return;
  }
  const pid_t self = ::getpid();
  while (dirent* entry = ::readdir(directory)) {
    pid_t writer = writerOfTemporary(entry->d_name);
    if (writer <= 0 || writer == self) {
      continue;
    }
    if (::kill(writer, 0) != 0 && errno == ESRCH) {
      ::unlinkat(::dirfd(directory), entry->d_name, 0);
    }
  }
  ::closedir(directory);
}

// Writes the contents and gives the file its final mode before it gets its name, so that
// nobody ever sees it with the wrong mode or partly written.
bool fillAndSync(int fd, Bytes data, mode_t mode) {
  return writeAll(fd, data) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
}

enum class Outcome { Written, Failed, Unsupported };

// An unnamed file vanishes with its writer; it gets a name only once it is complete. Linking
// cannot replace, so an existing destination is replaced through a temporary name: a kill in
// that short window leaves a named file for the sweep.
Outcome writeThroughUnnamedFile(const fs::path& path, const fs::path& folder, Bytes data,
                                mode_t mode, int* errnoValue) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    *errnoValue = errno;
    // EISDIR: a kernel that predates unnamed files; the others: a file system without them.
    return *errnoValue == EOPNOTSUPP || *errnoValue == EISDIR || *errnoValue == EINVAL
               ? Outcome::Unsupported
               : Outcome::Failed;
  }
  if (!fillAndSync(fd, data, mode)) {
    *errnoValue = errno;
    ::close(fd);
    return Outcome::Failed;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
    ::close(fd);
    return Outcome::Written;
  }
  if (errno != EEXIST) {
    // Without /proc the file cannot be named; the named way reports any other fault itself.
    ::close(fd);
    return Outcome::Unsupported;
  }
  fs::path temporary;
  int linked = -1;
  for (int attempt = 0; attempt < 100 && linked != 0; ++attempt) {
    temporary = temporaryNameBeside(path);
    linked = ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno != EEXIST) {
      break;
    }
  }
  *errnoValue = errno;
  ::close(fd);
  if (linked != 0) {
    return Outcome::Failed;
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    *errnoValue = errno;
    ::unlink(temporary.c_str());
    return Outcome::Failed;
  }
  return Outcome::Written;
}

Outcome writeThroughNamedFile(const fs::path& path, Bytes data, mode_t mode, int* errnoValue) {
  fs::path temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temporary = temporaryNameBeside(path);
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    *errnoValue = errno;
    return Outcome::Failed;
  }
  bool written = fillAndSync(fd, data, mode);
  *errnoValue = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    *errnoValue = errno;
  }
  if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = false;
    *errnoValue = errno;
  }
  if (!written) {
    ::unlink(temporary.c_str());
    return Outcome::Failed;
  }
  return Outcome::Written;
}

// Reading a whole folder on every write would make filling a folder of N files cost N^2;
// leftovers are rare (a writer killed in a short window), so a folder is swept at its first
// write in a process and then at most once a minute.
bool sweepIsDue(const fs::path& folder) {
  struct Sweeps {
    std::mutex mutex;
    std::map<std::string, std::chrono::steady_clock::time_point> last;
  };
  static auto* sweeps = new Sweeps;  // never destroyed: writes may run while the process exits
  constexpr auto kInterval = std::chrono::minutes(1);
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(sweeps->mutex);
  auto [entry, inserted] = sweeps->last.try_emplace(folder.string(), now);
  if (inserted) return true;
  if (now - entry->second < kInterval) return false;
  entry->second = now;
  return true;
}

bool writeAtomically(const fs::path& path, Bytes data, bool mayUseUnnamedFile, ErrorPtr* error) {
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  if (sweepIsDue(folder)) removeTemporariesOfGoneWriters(folder);
  // Every writer holds private data, and a file left at mode 000 (or opened up to others) must
  // not stay so: whatever the old mode, the new file is the owner's alone, to read and write.
  const mode_t mode = 0600;
  int saved = 0;
  Outcome outcome = Outcome::Unsupported;
  if (mayUseUnnamedFile) {
    outcome = writeThroughUnnamedFile(path, folder, data, mode, &saved);
  }
  if (outcome == Outcome::Unsupported) {
    outcome = writeThroughNamedFile(path, data, mode, &saved);
  }
  if (outcome != Outcome::Written) {
    return fail(error, writeErrorCode(saved), path, saved);
  }
  // Without this the new name itself may be lost in a crash, leaving the old contents.
  if (!syncDirectory(folder)) {
    saved = errno;
    return fail(error, kFileWriteUnknownError, path, saved);
  }
  return true;
}

// A name relative to an open folder, or (folder AT_FDCWD, no base) a path of its own. The
// full path is put together only for an error, so that a walk pays for one name per call.
struct Place {
  int folder = AT_FDCWD;
  const char* name = nullptr;
  const fs::path* base = nullptr;

  static Place of(const fs::path& path) { return {AT_FDCWD, path.c_str(), nullptr}; }
  fs::path path() const { return base ? *base / name : fs::path(name); }
};

bool failAt(ErrorPtr* error, std::int64_t code, const Place& place, int errnoValue) {
  return fail(error, code, place.path(), errnoValue);
}

bool moveWithoutNoReplaceFlag(const Place& from, const Place& to, ErrorPtr* error) {
  struct stat info {};
  if (::fstatat(from.folder, from.name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    int saved = errno;
    return failAt(error, saved == ENOENT ? kFileNoSuchFileError : kFileWriteUnknownError, from,
                  saved);
  }
  if (S_ISDIR(info.st_mode)) {
    // Folders cannot be hard-linked, so this checks and then renames: another process
    // creating the destination in between would be replaced (if it is an empty folder).
    // Accepted for folders only, on file systems without the no-replace flag.
    struct stat existing {};
    if (::fstatat(to.folder, to.name, &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      return failAt(error, kFileWriteFileExistsError, to, EEXIST);
    }
    if (::renameat(from.folder, from.name, to.folder, to.name) != 0) {
      int saved = errno;
      return failAt(error, writeErrorCode(saved), from, saved);
    }
    return true;
  }
  // Linking fails on an existing destination, so no window exists in which it is replaced.
  if (::linkat(from.folder, from.name, to.folder, to.name, 0) != 0) {
    int saved = errno;
    return failAt(error, writeErrorCode(saved), saved == EEXIST ? to : from, saved);
  }
  if (::unlinkat(from.folder, from.name, 0) != 0) {
    int saved = errno;
    ::unlinkat(to.folder, to.name, 0);
    return failAt(error, writeErrorCode(saved), from, saved);
  }
  return true;
}

bool moveBetween(const Place& from, const Place& to, ErrorPtr* error) {
  if (::renameat2(from.folder, from.name, to.folder, to.name, RENAME_NOREPLACE) == 0) {
    return true;
  }
  int saved = errno;
  if (saved == EINVAL || saved == ENOSYS) {
    // EINVAL is also what moving a folder into itself gives; the fallback's rename then
    // reports it again.
    return moveWithoutNoReplaceFlag(from, to, error);
  }
  if (saved == ENOENT) {
    struct stat info {};
    // Either the source or the destination's folder is missing; the platform names the
    // source when it is the source.
    return failAt(error, kFileNoSuchFileError,
                  ::fstatat(from.folder, from.name, &info, AT_SYMLINK_NOFOLLOW) != 0 ? from : to,
                  saved);
  }
  return failAt(error, writeErrorCode(saved), saved == EEXIST ? to : from, saved);
}

// A listing's failure: the errno of opening the folder or of reading it midway.
struct ListingFailure {
  int opening = 0;
  int reading = 0;
  explicit operator bool() const { return opening != 0 || reading != 0; }
};

// Hands each entry's name, unsorted, to `visit` with the folder's descriptor and the type the
// listing gave the entry. The entries are read in pieces into a buffer on the stack: opendir's
// buffer comes from the heap, 32 KiB for each folder listed, and a caller that lists many
// folders while it keeps small objects of its own (one per report folder, say) leaves that
// block split by them each time, the heap growing by a block per folder and malloc searching
// ever more free ones.
template <typename Visit>
ListingFailure listDirectory(const fs::path& path, bool skipHidden, Visit visit) {
  const int folder = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return {errno, 0};
  }
  alignas(struct dirent64) char buffer[16384];
  int saved = 0;
  for (;;) {
    const ssize_t count = ::getdents64(folder, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      saved = errno;
      break;
    }
    for (ssize_t at = 0; at < count;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || (skipHidden && name.front() == '.')) {
        continue;
      }
      visit(folder, name, entry->d_type);
    }
  }
  ::close(folder);
  return {0, saved};
}

void reportListingFailure(ErrorPtr* error, const fs::path& path, const ListingFailure& failure) {
  if (failure.opening != 0) {
    fail(error, readErrorCode(failure.opening), path, failure.opening);
  } else {
    fail(error, kFileReadUnknownError, path, failure.reading);
  }
}

// Opens `name` in the folder (AT_FDCWD: the path itself) for reading, if what is there is a
// regular file; fills `opened` from the descriptor whenever it could be examined. -1, with the
// error naming `path`, otherwise.
int openRegularFile(int folder, const char* name, const fs::path& path, FileLinks links,
                    ErrorPtr* error, FileIdentity* opened, struct stat& info) {
  // Non-blocking, so that a pipe at the path cannot hold the caller; no terminal becomes ours.
  const int flags =
      O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (links == FileLinks::Refuse ? O_NOFOLLOW : 0);
  const int fd = ::openat(folder, name, flags);
  if (fd < 0) {
    int saved = errno;
    fail(error, readErrorCode(saved), path, saved);
    return -1;
  }
  // The descriptor, not the path, is examined: what was opened is what is read.
  if (::fstat(fd, &info) != 0) {
    int saved = errno;
    ::close(fd);
    fail(error, kFileReadUnknownError, path, saved);
    return -1;
  }
  if (opened) {
    auto nanoseconds = [](const timespec& time) {
      return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    *opened = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
               static_cast<std::uint64_t>(info.st_size), nanoseconds(info.st_mtim),
               nanoseconds(info.st_ctim)};
  }
  if (!S_ISREG(info.st_mode)) {
    // A pipe or a device never ends (or never starts); a folder holds no bytes.
    ::close(fd);
    fail(error, kFileReadUnknownError, path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    return -1;
  }
  return fd;
}

struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

}  // namespace

fs::path applicationSupportDirectory() { return scopedPlace("XDG_DATA_HOME", ".local/share"); }

fs::path cachesDirectory() { return scopedPlace("XDG_CACHE_HOME", ".cache"); }

fs::path preferencesDirectory() { return scopedPlace("XDG_CONFIG_HOME", ".config"); }

fs::path temporaryDirectory() {
  std::error_code ignored;
  fs::path path = fs::temp_directory_path(ignored);
  return path.empty() ? fs::path("/tmp") : path;
}

bool createDirectory(const fs::path& path, bool withIntermediates, ErrorPtr* error,
                     DirectoryAccess access) {
  const mode_t mode = access == DirectoryAccess::OwnerOnly ? 0700 : 0777;
  if (!withIntermediates) {
    if (::mkdir(path.c_str(), mode) != 0) {
      int saved = errno;
      return fail(error, writeErrorCode(saved), path, saved);
    }
    return true;
  }
  // Made one by one, top down, so that each folder this call creates gets the mode and no
  // existing one is touched.
  std::vector<fs::path> missing;
  struct stat info {};
  for (fs::path step = path; !step.empty(); step = step.parent_path()) {
    if (::stat(step.c_str(), &info) == 0) {
      // Only the path itself can be something else: a file on the way up makes stat fail
      // with ENOTDIR below it.
      if (!S_ISDIR(info.st_mode)) {
        return fail(error, kFileWriteFileExistsError, path, EEXIST);
      }
      break;
    }
    if (errno != ENOENT) {
      int saved = errno;
      return fail(error, writeErrorCode(saved), path, saved);
    }
    missing.push_back(step);
    if (step == step.parent_path()) {
      break;
    }
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (::mkdir(folder->c_str(), mode) == 0) {
      continue;
    }
    int saved = errno;
    // Another process may create the same folder meanwhile; that is as good.
    if (saved != EEXIST || ::stat(folder->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return fail(error, writeErrorCode(saved), path, saved);
    }
  }
  return true;
}

bool writeFileAtomically(const fs::path& path, const Data& data, ErrorPtr* error) {
  return writeAtomically(path, Bytes(data.bytes(), data.size()), /*mayUseUnnamedFile=*/true, error);
}

bool writeBytesAtomically(const fs::path& path, const void* bytes, std::size_t length,
                          ErrorPtr* error) {
  return writeAtomically(path, Bytes(static_cast<const std::uint8_t*>(bytes), length),
                         /*mayUseUnnamedFile=*/true, error);
}

std::optional<Data> readFile(const fs::path& path, std::size_t maxLength, ErrorPtr* error) {
  return readFile(path, maxLength, error, nullptr);
}

std::optional<Data> readFile(const fs::path& path, std::size_t maxLength, ErrorPtr* error,
                             FileIdentity* opened, FileLinks links) {
  struct stat info {};
  const int fd = openRegularFile(AT_FDCWD, path.c_str(), path, links, error, opened, info);
  if (fd < 0) return std::nullopt;
  const Closer closer{fd};
  if (info.st_size > 0 && static_cast<std::uint64_t>(info.st_size) > maxLength) {
    fail(error, kFileReadTooLargeError, path, EFBIG);
    return std::nullopt;
  }
  // The size said is only a hint: files of /proc say 0, and a file may grow meanwhile. One
  // byte past the bound tells that it holds more than the caller takes.
  const std::size_t cap = maxLength < SIZE_MAX ? maxLength + 1 : maxLength;
  std::vector<std::uint8_t> bytes(
      std::min(cap, std::max<std::size_t>(static_cast<std::size_t>(info.st_size) + 1, 4096)));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled == cap) break;
      bytes.resize(std::min(cap, 2 * filled));
    }
    const ssize_t count = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      fail(error, kFileReadUnknownError, path, saved);
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(count);
  }
  if (filled > maxLength) {
    fail(error, kFileReadTooLargeError, path, EFBIG);
    return std::nullopt;
  }
  bytes.resize(filled);
  return Data(std::move(bytes));
}

std::optional<ReadableFile> ReadableFile::open(const fs::path& path, ErrorPtr* error,
                                               FileLinks links) {
  struct stat info {};
  const int fd = openRegularFile(AT_FDCWD, path.c_str(), path, links, error, nullptr, info);
  if (fd < 0) return std::nullopt;
  return ReadableFile(path, fd, static_cast<std::uint64_t>(info.st_size));
}

std::optional<ReadableFile> ReadableFile::open(const FolderHandle& folder, const std::string& name,
                                               ErrorPtr* error, FileLinks links) {
  fs::path path = folder.path() / name;
  struct stat info {};
  const int fd =
      openRegularFile(folder.descriptor(), name.c_str(), path, links, error, nullptr, info);
  if (fd < 0) return std::nullopt;
  return ReadableFile(std::move(path), fd, static_cast<std::uint64_t>(info.st_size));
}

ReadableFile::ReadableFile(fs::path path, int descriptor, std::uint64_t size)
    : path_(std::move(path)), descriptor_(descriptor), size_(size) {}

ReadableFile::ReadableFile(ReadableFile&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)),
      size_(other.size_) {}

ReadableFile& ReadableFile::operator=(ReadableFile&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    path_ = std::move(other.path_);
    descriptor_ = std::exchange(other.descriptor_, -1);
    size_ = other.size_;
  }
  return *this;
}

ReadableFile::~ReadableFile() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::optional<std::size_t> ReadableFile::readInto(std::span<std::uint8_t> buffer,
                                                  ErrorPtr* error) const {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t count = ::pread(descriptor_, buffer.data() + filled, buffer.size() - filled,
                                  static_cast<off_t>(filled));
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      fail(error, kFileReadUnknownError, path_, saved);
      return std::nullopt;
    }
    filled += static_cast<std::size_t>(count);
  }
  return filled;
}

bool isNoFileThereError(const ErrorPtr& error) {
  if (!error || error->domain() != kCocoaErrorDomain) return false;
  if (error->code() == kFileReadNoSuchFileError) return true;
  const ErrorPtr& cause = error->underlyingError();
  return cause && cause->domain() == kPOSIXErrorDomain && cause->code() == ENOTDIR;
}

bool isUnusablePlaceError(const ErrorPtr& error) {
  if (!error || error->domain() != kCocoaErrorDomain) return false;
  if (error->code() == kFileReadTooLargeError) return true;
  const ErrorPtr& cause = error->underlyingError();
  if (error->code() != kFileReadUnknownError || !cause || cause->domain() != kPOSIXErrorDomain) {
    return false;
  }
  switch (cause->code()) {
  case EISDIR:  // a folder
  case EINVAL:  // a pipe or a device
  case ENXIO:   // a socket, or a device without its driver
  case ELOOP:   // links that lead back to themselves
    return true;
  default:
    return false;
  }
}

std::optional<std::string> nonFileAt(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || S_ISREG(info.st_mode)) return std::nullopt;
  if (S_ISLNK(info.st_mode)) {
    if (::stat(path.c_str(), &info) != 0) {
      if (errno == ELOOP) return "a loop of links";
      return std::nullopt;
    }
    if (S_ISREG(info.st_mode)) return std::nullopt;
  }
  if (S_ISDIR(info.st_mode)) return "a folder";
  if (S_ISFIFO(info.st_mode)) return "a pipe";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  return "a device";
}

std::string describeReadFailure(const ErrorPtr& error) {
  if (!error) return "unreadable";
  const bool fileDomain = error->domain() == kCocoaErrorDomain;
  if (fileDomain && error->code() == kFileReadTooLargeError) return "longer than its reader takes";
  const ErrorPtr& cause = error->underlyingError();
  if (fileDomain && error->code() == kFileReadUnknownError && cause &&
      cause->domain() == kPOSIXErrorDomain) {
    switch (cause->code()) {
    case EISDIR:
      return "a folder";
    case EINVAL:
      return "a pipe or a device";
    case ENXIO:
      return "a socket";
    case ELOOP:
      return "a loop of links";
    default:
      break;
    }
  }
  if (cause) return describeReadFailure(cause);
  if (const std::string* said = error->userInfo()[kDebugDescriptionErrorKey].asString()) {
    return *said;
  }
  return error->localizedDescription();
}

bool fileExists(const fs::path& path, bool* isDirectory) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return false;
  }
  if (isDirectory) {
    *isDirectory = S_ISDIR(info.st_mode);
  }
  return true;
}

bool excludeFromBackup(const fs::path& path, ErrorPtr* error) {
  // The shared attribute backup tools read: "false" leaves the file out.
  static constexpr const char* kBackupAttribute = "user.xdg.robots.backup";
  if (path.empty() || !fileExists(path)) return fail(error, kFileNoSuchFileError, path, ENOENT);
  if (::setxattr(path.c_str(), kBackupAttribute, "false", 5, 0) == 0) return true;
  const int saved = errno;
  // Nothing to mark where the file system keeps no attributes: no backup tool reads one there.
  if (saved == ENOTSUP || saved == EOPNOTSUPP) return true;
  return fail(error, kFileWriteUnknownError, path, saved);
}

bool removeItem(const fs::path& path, ErrorPtr* error) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    int saved = errno;
    return fail(error, saved == ENOENT ? kFileNoSuchFileError : kFileWriteUnknownError, path,
                saved);
  }
  std::error_code code;
  fs::remove_all(path, code);
  if (code) {
    return fail(error, writeErrorCode(code.value()), path, code.value());
  }
  return true;
}

bool moveItem(const fs::path& from, const fs::path& to, ErrorPtr* error) {
  return moveBetween(Place::of(from), Place::of(to), error);
}

namespace detail {

bool writeFileAtomicallyThroughNamedFile(const fs::path& path, const Data& data, ErrorPtr* error) {
  return writeAtomically(path, Bytes(data.bytes(), data.size()), /*mayUseUnnamedFile=*/false,
                         error);
}

bool moveItemWithoutNoReplaceFlag(const fs::path& from, const fs::path& to, ErrorPtr* error) {
  return moveWithoutNoReplaceFlag(Place::of(from), Place::of(to), error);
}

}  // namespace detail

std::optional<std::vector<fs::path>> contentsOfDirectory(const fs::path& path, bool skipHidden,
                                                         ErrorPtr* error) {
  std::vector<std::string> names;
  const ListingFailure failure =
      listDirectory(path, skipHidden,
                    [&](int, std::string_view name, unsigned char) { names.emplace_back(name); });
  if (failure) {
    reportListingFailure(error, path, failure);
    return std::nullopt;
  }
  std::sort(names.begin(), names.end());
  std::vector<fs::path> entries;
  entries.reserve(names.size());
  for (const std::string& name : names) {
    entries.push_back(path / name);
  }
  return entries;
}

std::optional<std::vector<DirectoryEntry>> entriesOfDirectory(const fs::path& path, bool skipHidden,
                                                              ErrorPtr* error) {
  std::vector<DirectoryEntry> entries;
  const ListingFailure failure =
      listDirectory(path, skipHidden, [&](int folder, std::string_view name, unsigned char type) {
        DirectoryEntry& entry = entries.emplace_back();
        entry.name = name;
        detail::fillEntryKind(folder, type, entry);
      });
  if (failure) {
    reportListingFailure(error, path, failure);
    return std::nullopt;
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
  return entries;
}

namespace detail {

void fillEntryKind(int folder, unsigned char listedType, DirectoryEntry& entry) {
  entry.error = 0;
  if (listedType != DT_UNKNOWN) {
    entry.isDirectory = listedType == DT_DIR;
    entry.isRegularFile = listedType == DT_REG;
    return;
  }
  struct stat info {};
  if (::fstatat(folder, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    entry.error = errno;
    entry.isDirectory = false;
    entry.isRegularFile = false;
    return;
  }
  entry.isDirectory = S_ISDIR(info.st_mode);
  entry.isRegularFile = S_ISREG(info.st_mode);
}

}  // namespace detail

std::optional<FolderHandle> FolderHandle::open(const fs::path& path, ErrorPtr* error) {
  // O_PATH: only names are looked up through it, so a folder that may be searched but not
  // listed can be held too.
  const int descriptor = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    int saved = errno;
    fail(error, readErrorCode(saved), path, saved);
    return std::nullopt;
  }
  return FolderHandle(path, descriptor);
}

FolderHandle::FolderHandle(fs::path path, int descriptor)
    : path_(std::move(path)), descriptor_(descriptor) {}

FolderHandle::FolderHandle(FolderHandle&& other) noexcept
    : path_(std::move(other.path_)), descriptor_(std::exchange(other.descriptor_, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    path_ = std::move(other.path_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

FolderHandle::~FolderHandle() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

bool FolderHandle::moveItem(const std::string& from, const std::string& to, ErrorPtr* error) const {
  return moveBetween({descriptor_, from.c_str(), &path_}, {descriptor_, to.c_str(), &path_}, error);
}

std::optional<std::uint64_t> fileSize(const fs::path& path, ErrorPtr* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    int saved = errno;
    fail(error, readErrorCode(saved), path, saved);
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(info.st_size);
}

std::optional<Date> fileModificationDate(const fs::path& path, ErrorPtr* error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    int saved = errno;
    fail(error, readErrorCode(saved), path, saved);
    return std::nullopt;
  }
  return Date::fromTimeIntervalSince1970(static_cast<double>(info.st_mtim.tv_sec) +
                                         static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

}  // namespace platform
