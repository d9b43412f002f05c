#include "platform/home_claim.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/crypto.h"
#include "platform/data.h"
#include "platform/files.h"
#include "platform/hex.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The first form names no PID namespace; the second does, in a line after the boot.
constexpr std::string_view kFirstFormHeader = "vilmo-home-claim 1";
constexpr std::string_view kClaimHeader = "vilmo-home-claim 2";
constexpr std::size_t kMostHostBytes = 255;
constexpr std::size_t kMostIdBytes = 64;
// Linux never gives a process a larger number (PID_MAX_LIMIT).
constexpr pid_t kMostPid = 4194304;
// The inode the kernel gives its first PID namespace (PROC_PID_INIT_INO), and no other.
constexpr std::uint64_t kFirstPidNamespace = 0xEFFFFFFCu;
// Entries of /proc looked at for a holder in another namespace: one per process, and a few more.
constexpr std::size_t kMostProcEntries = static_cast<std::size_t>(kMostPid) + 4096;
// A process's status file is a few KiB.
constexpr std::size_t kMostStatusBytes = 64 * 1024;
// How deep a claim's replacement may go when those who began replacing it died meanwhile, each
// leaving its own marker: every level needs one more process killed within a few instructions.
constexpr int kMostTakeOverDepth = 8;
// How many times one attempt looks again when the claim changed under it, and how long it
// naps between looks while another launch is replacing a claim.
constexpr int kMostLooks = 200;
constexpr auto kBetweenLooks = std::chrono::milliseconds(5);

std::atomic<bool> heldByClaim{false};

bool isValueByte(char c) { return c > ' ' && c < 0x7f; }

bool isValue(std::string_view value, std::size_t most, bool mayBeEmpty) {
  if (value.size() > most || (value.empty() && !mayBeEmpty)) return false;
  return std::all_of(value.begin(), value.end(), isValueByte);
}

// What the system says of itself, made fit for a claim's line: no spaces, no control bytes.
std::string asValue(std::string text, std::size_t most) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.size() > most) text.resize(most);
  for (char& c : text) {
    if (!isValueByte(c)) c = '_';
  }
  return text;
}

// A small file the system keeps (/proc, /etc); none when it cannot be read or holds more.
std::optional<std::string> readSmallFile(const std::string& path, std::size_t most) {
  const auto bytes = readFile(path, most);
  if (!bytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->bytes()), bytes->size());
}

template <typename Number> std::optional<Number> decimal(std::string_view text) {
  Number value{};
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// When the process /proc names so ("self", or a number as /proc numbers processes) started, in
// clock ticks after boot, as this process's time namespace sees the kernel's record: none when
// the process is gone, or is only waiting to be reaped (it holds nothing any more).
std::optional<std::uint64_t> processStart(const std::string& process) {
  const std::string path = "/proc/" + process + "/stat";
  const auto stat = readSmallFile(path, 4096);
  if (!stat) return std::nullopt;
  // The name in parentheses may hold anything, spaces and parentheses included.
  const std::size_t nameEnd = stat->rfind(')');
  if (nameEnd == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(nameEnd + 1);
  // Fields from the third (state) on; the start is the twenty-second.
  std::string_view fields[20];
  std::size_t count = 0;
  while (count < 20) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) break;
    rest = rest.substr(begin);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    fields[count++] = rest.substr(0, end);
    rest = rest.substr(end);
  }
  if (count < 20 || fields[0] == "Z" || fields[0] == "X" || fields[0] == "x") return std::nullopt;
  return decimal<std::uint64_t>(fields[19]);
}

// The namespace of that kind the process /proc names so runs in: none when it cannot be looked
// into (another user's process, without the right to), with the system's error.
std::optional<std::uint64_t> namespaceOf(const std::string& process, const char* kind, int* error) {
  struct stat status {};
  if (::stat(("/proc/" + process + "/ns/" + kind).c_str(), &status) != 0) {
    *error = errno;
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(status.st_ino);
}

// The values of one line of a process's status file ("Uid:", "NSpid:"), as the kernel writes
// them, separated by tabs.
std::vector<std::string_view> statusValues(std::string_view status, std::string_view key) {
  std::vector<std::string_view> values;
  for (std::size_t at = 0; at < status.size();) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty()) {
      const std::size_t begin = line.find_first_not_of(" \t");
      if (begin == std::string_view::npos) break;
      line.remove_prefix(begin);
      const std::size_t length = std::min(line.find_first_of(" \t"), line.size());
      values.push_back(line.substr(0, length));
      line.remove_prefix(length);
    }
    break;
  }
  return values;
}

// Whether this process and that one see the boot's clock alike, so that a start one of them
// read compares with the other's. Kernels without time namespaces have no such link for anyone.
bool sameTimeNamespace(const std::string& process) {
  int mineError = 0;
  int theirsError = 0;
  const auto mine = namespaceOf("self", "time", &mineError);
  const auto theirs = namespaceOf(process, "time", &theirsError);
  if (mine && theirs) return *mine == *theirs;
  return !mine && !theirs && mineError == ENOENT && theirsError == ENOENT;
}

// Whether the process /proc names so, which has the holder's number in the holder's namespace,
// is the holder: a start that differs says it is another only where both see the clock alike.
ClaimHolderState stateOfFound(const std::string& process, const ClaimHolder& holder) {
  const auto started = processStart(process);
  if (!started) return ClaimHolderState::Stale;
  // A holder that could not read its own start left none to compare: a process of that number
  // still counts as the holder.
  if (holder.started == 0 || *started == holder.started) return ClaimHolderState::Live;
  return sameTimeNamespace(process) ? ClaimHolderState::Stale : ClaimHolderState::Unseen;
}

// Whether /proc numbers processes as this process's own namespace does: in a namespace made
// without a /proc of its own, it shows the numbers of a namespace above.
bool procNumbersAsThisNamespace() {
  char target[32] = {};
  const ssize_t length = ::readlink("/proc/self", target, sizeof target - 1);
  // Without /proc at all, processes are looked for by their numbers alone.
  if (length < 0) return true;
  return std::string_view(target, static_cast<std::size_t>(length)) == std::to_string(::getpid());
}

// The holder of a claim whose PID namespace is that one, looked for among every process /proc
// shows, by that namespace and its own number there (the last of NSpid). Only what is seen surely
// decides: a namespace in view shows every process in it, and every namespace of a boot lies
// below the first one, so that from there a namespace out of view has ended, its processes with
// it. Anything else counts as held. `mine` is this process's own namespace.
ClaimHolderState stateInView(const ClaimHolder& holder, std::uint64_t pidNamespace,
                             std::uint64_t mine) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return ClaimHolderState::Unseen;
  const uid_t me = ::geteuid();
  // Whether the processes in /proc's own namespace (those with one number) are in another than
  // the holder's: this process is in /proc's namespace, and the holder's is not this one's.
  const auto myStatus = readSmallFile("/proc/self/status", kMostStatusBytes);
  const bool topIsNotTheHolders =
      myStatus && statusValues(*myStatus, "NSpid:").size() == 1 && pidNamespace != mine;
  bool namespaceInView = false;
  bool everyNamespaceInView = false;
  bool unsure = false;
  std::optional<ClaimHolderState> found;
  std::size_t looked = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(proc);
    if (entry == nullptr) {
      // A listing that broke off may have left the holder out.
      if (errno != 0) unsure = true;
      break;
    }
    if (++looked > kMostProcEntries) {
      unsure = true;
      break;
    }
    const std::string process = entry->d_name;
    if (!decimal<pid_t>(process)) continue;
    int error = 0;
    const auto space = namespaceOf(process, "pid", &error);
    if (!space) {
      // A process that cannot be looked into (one that keeps itself from being traced) leaves
      // the holder unknown only where it could be the holder: it runs as this user, who made
      // the claim file, and has the holder's number in a namespace that may be the holder's.
      if (error == EACCES || error == EPERM) {
        const auto status = readSmallFile("/proc/" + process + "/status", kMostStatusBytes);
        if (!status) continue;
        const auto uids = statusValues(*status, "Uid:");
        const auto numbers = statusValues(*status, "NSpid:");
        if (uids.size() == 4 && decimal<uid_t>(uids[3]) == me &&
            (numbers.empty() || (decimal<pid_t>(numbers.back()) == holder.pid &&
                                 !(numbers.size() == 1 && topIsNotTheHolders)))) {
          unsure = true;
        }
      }
      continue;
    }
    if (*space == kFirstPidNamespace) everyNamespaceInView = true;
    if (*space != pidNamespace) continue;
    namespaceInView = true;
    const auto status = readSmallFile("/proc/" + process + "/status", kMostStatusBytes);
    if (!status) continue;  // ended meanwhile
    const auto numbers = statusValues(*status, "NSpid:");
    // A kernel that does not say the numbers in each namespace cannot show the holder surely.
    if (numbers.empty()) {
      unsure = true;
      continue;
    }
    if (decimal<pid_t>(numbers.back()) != holder.pid) continue;
    found = stateOfFound(process, holder);
    break;
  }
  ::closedir(proc);
  if (found) return *found;
  if (unsure) return ClaimHolderState::Unseen;
  return namespaceInView || everyNamespaceInView ? ClaimHolderState::Stale
                                                 : ClaimHolderState::Unseen;
}

// This host's facts, which do not change while the process runs.
struct ThisHost {
  std::string host, machine, boot;
};

const ThisHost& thisHost() {
  static const ThisHost facts = [] {
    ThisHost made;
    char name[kMostHostBytes + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') {
      std::strcpy(name, "localhost");
    }
    made.host = asValue(name, kMostHostBytes);
    made.machine =
        asValue(readSmallFile("/etc/machine-id", kMostIdBytes + 1).value_or(""), kMostIdBytes);
    made.boot = asValue(
        readSmallFile("/proc/sys/kernel/random/boot_id", kMostIdBytes + 1).value_or("unknown"),
        kMostIdBytes);
    if (made.boot.empty()) made.boot = "unknown";
    return made;
  }();
  return facts;
}

// What stands at a claim's place, read without following a link and without waiting on it.
struct ClaimRead {
  enum Kind { Bytes, Missing, OtherUsers, NotAFile, Unreadable } kind = Missing;
  std::string bytes;
  uid_t owner = 0;
  int error = 0;
};

ClaimRead readClaim(const fs::path& path) {
  ClaimRead read;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    read.error = errno;
    if (read.error == ENOENT) {
      read.kind = ClaimRead::Missing;
    } else if (const auto owner = otherUsersFileAt(path)) {
      read.kind = ClaimRead::OtherUsers;
      read.owner = *owner;
    } else if (read.error == ELOOP || read.error == ENXIO) {
      read.kind = ClaimRead::NotAFile;
    } else {
      read.kind = ClaimRead::Unreadable;
    }
    return read;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    read.kind = ClaimRead::Unreadable;
    read.error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    read.kind = ClaimRead::NotAFile;
  } else if (status.st_uid != ::geteuid()) {
    read.kind = ClaimRead::OtherUsers;
    read.owner = status.st_uid;
  } else {
    read.kind = ClaimRead::Bytes;
    read.bytes.resize(kMostClaimBytes + 1);
    std::size_t got = 0;
    while (got < read.bytes.size()) {
      const ssize_t n = ::read(fd, read.bytes.data() + got, read.bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read.kind = ClaimRead::Unreadable;
        read.error = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    read.bytes.resize(got);
  }
  ::close(fd);
  return read;
}

std::optional<std::string> claimBytes(const fs::path& path) {
  ClaimRead read = readClaim(path);
  if (read.kind != ClaimRead::Bytes) return std::nullopt;
  return std::move(read.bytes);
}

// Where one launch of this host, this process, writes its claim whole before linking it into
// place: a name no other launch, of any host, uses.
fs::path temporaryNameFor(const fs::path& claim) {
  const Data random = crypto::randomBytes(8);
  return claim.parent_path() / (claim.filename().string() + "." + thisHost().host + "-" +
                                std::to_string(::getpid()) + "-" + hex::encode(random) + ".new");
}

bool writeWhole(const fs::path& path, const std::string& text, std::string* problem) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *problem = path.string() + " cannot be made: " + std::generic_category().message(errno);
    return false;
  }
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool whole = written == text.size() && ::fsync(fd) == 0;
  const int error = errno;
  ::close(fd);
  if (!whole) {
    *problem = path.string() + " cannot be written: " + std::generic_category().message(error);
    ::unlink(path.c_str());
  }
  return whole;
}

// The name a claim's replacement is marked by while it is under way: one per content, so that of
// the launches replacing one claim, only the first to make the marker goes on.
fs::path markerFor(const fs::path& name, const std::string& content) {
  const Data digest = crypto::sha256(Data::fromString(content));
  return name.parent_path() / (name.filename().string() + ".take-" +
                               hex::encode(std::span(digest.bytes(), std::size_t{8})));
}

// A file as the file system tells one apart from every other: the same whichever name it has.
using FileNode = std::pair<dev_t, ino_t>;

std::optional<FileNode> nodeAt(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return FileNode{status.st_dev, status.st_ino};
}

// Removes the name when it is still that file: nothing else may take a live copy's claim or
// marker away, so it is still that file when removed.
void removeIfStill(const fs::path& name, const std::optional<FileNode>& file,
                   const std::string& text) {
  if (file && nodeAt(name) == file && claimBytes(name) == text) ::unlink(name.c_str());
}

class Claimant {
 public:
  Claimant(fs::path temporary, std::string text)
      : temporary_(std::move(temporary)), text_(std::move(text)), file_(nodeAt(temporary_)) {}

  // Links this launch's claim to the name. On a network file system the answer to a link that
  // was made may be lost and the retry refused: the name then is this launch's own file. (Equal
  // bytes would not tell: two claimants of one process write the same.)
  bool linkTo(const fs::path& name) const {
    if (::link(temporary_.c_str(), name.c_str()) == 0) return true;
    const int error = errno;
    if (file_ && nodeAt(name) == file_) return true;
    errno = error;
    return false;
  }

  // Replaces the claim at the name, which held `expected`, by this launch's own: true once the
  // name holds it. Only a launch holding the marker of that content may replace it, and only
  // while the name still holds that content, so a claim is replaced once and a fresh claim of
  // another launch never. A marker left by a launch that died while replacing is itself
  // replaced the same way.
  bool takeOver(const fs::path& name, const std::string& expected, int depth,
                std::string* keptAs) const {
    const fs::path marker = markerFor(name, expected);
    bool haveMarker = false;
    for (int look = 0; look < 3 && !haveMarker; ++look) {
      if (linkTo(marker)) {
        haveMarker = true;
        break;
      }
      if (errno != EEXIST) return false;
      const ClaimRead found = readClaim(marker);
      if (found.kind == ClaimRead::Missing) continue;
      if (found.kind != ClaimRead::Bytes) return false;
      const auto holder = parseClaim(found.bytes);
      // Another launch is replacing it now, or one of a host whose processes cannot be seen.
      if (holder && stateOf(*holder) != ClaimHolderState::Stale) return false;
      if (depth + 1 >= kMostTakeOverDepth) return false;
      haveMarker = takeOver(marker, found.bytes, depth + 1, nullptr);
      if (!haveMarker) return false;
    }
    if (!haveMarker) return false;
    if (claimBytes(name) != expected) {
      removeIfStill(marker, file_, text_);
      return false;
    }
    if (keptAs) *keptAs = keepAsDamaged(name.string(), setAsideTimestamp()).value_or("");
    // As with a link, the answer to a rename that was made may be lost.
    if (::rename(marker.c_str(), name.c_str()) != 0 && !(file_ && nodeAt(name) == file_)) {
      removeIfStill(marker, file_, text_);
      return false;
    }
    return true;
  }

  const std::optional<FileNode>& file() const { return file_; }

 private:
  fs::path temporary_;
  std::string text_;
  std::optional<FileNode> file_;
};

// Most names beside the claim looked at for leftovers: a folder of ours holds a few.
constexpr int kMostLeftoversLooked = 1000;

// What launches killed mid-way left beside the claim: their temporary claims (".new") and the
// markers of replacements they began (".take-"), each holding its maker's claim. Those of a
// process of this host that is gone hold nothing any more; others stay.
void removeLeftovers(const fs::path& claim) {
  const std::string prefix = claim.filename().string() + ".";
  std::error_code error;
  int looked = 0;
  for (fs::directory_iterator entry(claim.parent_path(), error), end;
       !error && entry != end && looked < kMostLeftoversLooked; entry.increment(error), ++looked) {
    const std::string name = entry->path().filename().string();
    if (!name.starts_with(prefix) ||
        !(name.ends_with(".new") || name.compare(prefix.size(), 5, "take-") == 0)) {
      continue;
    }
    const auto node = nodeAt(entry->path());
    const ClaimRead found = readClaim(entry->path());
    if (found.kind != ClaimRead::Bytes) continue;
    const auto holder = parseClaim(found.bytes);
    if (holder && stateOf(*holder) == ClaimHolderState::Stale) {
      removeIfStill(entry->path(), node, found.bytes);
    }
  }
}

}  // namespace

ClaimHolder thisProcessAsClaimHolder() {
  const ThisHost& host = thisHost();
  ClaimHolder holder;
  holder.host = host.host;
  holder.machine = host.machine;
  holder.boot = host.boot;
  holder.pid = ::getpid();
  // Its own entry whatever namespace /proc numbers processes as.
  holder.started = processStart("self").value_or(0);
  holder.pidNamespace = thisPidNamespace();
  return holder;
}

std::uint64_t thisPidNamespace() {
  int error = 0;
  return namespaceOf("self", "pid", &error).value_or(0);
}

std::string claimText(const ClaimHolder& holder) {
  const bool named = holder.pidNamespace != 0;
  return std::string(named ? kClaimHeader : kFirstFormHeader) + "\nhost " + holder.host +
         "\nmachine " + holder.machine + "\nboot " + holder.boot +
         (named ? "\npidns " + std::to_string(holder.pidNamespace) : std::string()) + "\npid " +
         std::to_string(holder.pid) + "\nstarted " + std::to_string(holder.started) + "\n";
}

std::optional<ClaimHolder> parseClaim(std::string_view bytes) {
  if (bytes.size() > kMostClaimBytes || bytes.empty() || bytes.back() != '\n') return std::nullopt;
  std::string_view lines[7];
  std::size_t count = 0;
  for (std::string_view rest = bytes; !rest.empty();) {
    if (count == std::size(lines)) return std::nullopt;
    const std::size_t end = rest.find('\n');
    lines[count++] = rest.substr(0, end);
    rest = rest.substr(end + 1);
  }
  const bool named = lines[0] == kClaimHeader;
  if (count != (named ? 7u : 6u) || (!named && lines[0] != kFirstFormHeader)) return std::nullopt;
  const auto value = [&](std::size_t line,
                         std::string_view key) -> std::optional<std::string_view> {
    // An empty value ("machine" where the host has no id) is the key and one space.
    if (!lines[line].starts_with(key) || lines[line].size() <= key.size() ||
        lines[line][key.size()] != ' ') {
      return std::nullopt;
    }
    return lines[line].substr(key.size() + 1);
  };
  const std::size_t after = named ? 1 : 0;
  const auto host = value(1, "host");
  const auto machine = value(2, "machine");
  const auto boot = value(3, "boot");
  const auto pid = value(4 + after, "pid");
  const auto started = value(5 + after, "started");
  if (!host || !machine || !boot || !pid || !started || !isValue(*host, kMostHostBytes, false) ||
      !isValue(*machine, kMostIdBytes, true) || !isValue(*boot, kMostIdBytes, false)) {
    return std::nullopt;
  }
  const auto pidNumber = decimal<pid_t>(*pid);
  const auto startedNumber = decimal<std::uint64_t>(*started);
  if (!pidNumber || *pidNumber < 1 || *pidNumber > kMostPid || !startedNumber) return std::nullopt;
  std::uint64_t pidNamespace = 0;
  if (named) {
    const auto space = value(4, "pidns");
    const auto number = space ? decimal<std::uint64_t>(*space) : std::nullopt;
    // 0 is the first form's; a namespace is a file's inode, never 0.
    if (!number || *number == 0) return std::nullopt;
    pidNamespace = *number;
  }
  return ClaimHolder{std::string(*host), std::string(*machine), std::string(*boot),
                     *pidNumber,         *startedNumber,        pidNamespace};
}

ClaimHolderState stateOf(const ClaimHolder& holder) {
  const ThisHost& here = thisHost();
  // Only a claim this host surely made may be judged here: its name and, where both know it,
  // its machine's own id (which tells two hosts of one name apart) must be this host's. A host
  // renamed since, or a clone of this machine, counts as another: its claim stays.
  const bool sameHost =
      holder.host == here.host &&
      (holder.machine.empty() || here.machine.empty() || holder.machine == here.machine);
  if (!sameHost) return ClaimHolderState::OtherHost;
  if (holder.boot != here.boot) return ClaimHolderState::Stale;
  // A claim that names no namespace is taken as this one's. In another, the holder's number is
  // not this namespace's: only /proc's view of that namespace can tell whether it runs.
  const std::uint64_t mine = thisPidNamespace();
  const bool otherNamespace = holder.pidNamespace != 0 && holder.pidNamespace != mine;
  if (otherNamespace || !procNumbersAsThisNamespace()) {
    if (mine == 0) return ClaimHolderState::Unseen;
    return stateInView(holder, otherNamespace ? holder.pidNamespace : mine, mine);
  }
  const std::string process = std::to_string(holder.pid);
  // A holder that could not read its own start (no /proc then) left none to compare: a process
  // of that number still counts as the holder.
  if (holder.started == 0 || (!processStart(process) && !processStart("self"))) {
    return ::kill(holder.pid, 0) == 0 || errno == EPERM ? ClaimHolderState::Live
                                                        : ClaimHolderState::Stale;
  }
  return stateOfFound(process, holder);
}

std::string describeHolder(const ClaimHolder& holder) {
  std::string described = "process " + std::to_string(holder.pid) + " of " + holder.host;
  if (holder.pidNamespace != 0 && holder.pidNamespace != thisPidNamespace()) {
    described += " in process namespace " + std::to_string(holder.pidNamespace);
  }
  return described;
}

HomeClaim::HomeClaim(fs::path path) : path_(std::move(path)) {}

HomeClaim::~HomeClaim() { release(); }

HomeClaim::Outcome HomeClaim::tryClaim(const StoreLineSink& say) {
  Outcome outcome;
  if (held_) {
    outcome.kind = Outcome::Held;
    return outcome;
  }
  const auto sayLine = [&say](const std::string& line) {
    if (say) say(line);
  };
  const ClaimHolder me = thisProcessAsClaimHolder();
  const std::string text = claimText(me);
  // Made only once the claim is found missing or to be replaced: a launch that meets a live
  // copy, or another host's, writes nothing in the home.
  std::optional<Claimant> claimant;
  fs::path temporary;
  for (int look = 0; look < kMostLooks; ++look) {
    // A link there would have the claim made wherever it leads; a folder or pipe would keep any
    // claim from being made. Another user's file is theirs.
    const OwnPlace place = setAsideIfNotOwn("The claim of the running copy", path_, S_IFREG, say);
    if (place.state == OwnPlace::OtherUsers) {
      outcome.kind = Outcome::OtherUsers;
      outcome.owner = place.owner;
      break;
    }
    if (place.state == OwnPlace::Blocked) {
      outcome.problem = "something that is no claim stands at " + path_.string();
      break;
    }
    const ClaimRead found = readClaim(path_);
    // The answer to this launch's own link or rename may have been lost on the way.
    if (claimant && claimant->file() && nodeAt(path_) == claimant->file()) {
      outcome.kind = Outcome::Held;
      break;
    }
    if (found.kind == ClaimRead::NotAFile) continue;
    if (found.kind == ClaimRead::OtherUsers) {
      outcome.kind = Outcome::OtherUsers;
      outcome.owner = found.owner;
      break;
    }
    if (found.kind == ClaimRead::Unreadable) {
      outcome.kind = Outcome::Unreadable;
      outcome.problem =
          path_.string() + " cannot be read: " + std::generic_category().message(found.error);
      break;
    }
    std::optional<ClaimHolder> holder;
    if (found.kind == ClaimRead::Bytes) {
      holder = parseClaim(found.bytes);
      const auto state = holder ? std::optional(stateOf(*holder)) : std::nullopt;
      if (state && *state != ClaimHolderState::Stale) {
        outcome.kind = *state == ClaimHolderState::Live     ? Outcome::HeldByLiveCopy
                       : *state == ClaimHolderState::Unseen ? Outcome::HeldByUnseenCopy
                                                            : Outcome::HeldByOtherHost;
        outcome.holder = *holder;
        break;
      }
    }
    if (!claimant) {
      temporary = temporaryNameFor(path_);
      if (!writeWhole(temporary, text, &outcome.problem)) return outcome;
      claimant.emplace(temporary, text);
    }
    if (found.kind == ClaimRead::Missing) {
      if (claimant->linkTo(path_)) {
        outcome.kind = Outcome::Held;
        break;
      }
      if (errno != EEXIST) {
        outcome.problem =
            path_.string() + " cannot be made: " + std::generic_category().message(errno);
        break;
      }
      continue;
    }
    std::string keptAs;
    if (claimant->takeOver(path_, found.bytes, 0, holder ? nullptr : &keptAs)) {
      if (holder) {
        sayLine("The claim " + path_.string() + " was left by " + describeHolder(*holder) +
                ", which is gone; it is replaced.");
      } else {
        sayLine("The claim " + path_.string() + " is damaged; it is replaced" +
                (keptAs.empty() ? std::string(".") : ", and kept as " + keptAs));
      }
      outcome.kind = Outcome::Held;
      break;
    }
    // Another launch is replacing it: its claim is there in a moment.
    std::this_thread::sleep_for(kBetweenLooks);
  }
  if (claimant) ::unlink(temporary.c_str());
  if (outcome.kind == Outcome::Failed && outcome.problem.empty()) {
    outcome.kind = Outcome::Undecided;
    outcome.problem = "the claim " + path_.string() +
                      " is being replaced by another launch that has not finished";
  }
  if (outcome.kind == Outcome::Held) {
    removeLeftovers(path_);
    outcome.holder = me;
    file_ = claimant->file();
    text_ = text;
    held_ = true;
    heldByClaim.store(true);
  }
  return outcome;
}

std::optional<ClaimHolder> HomeClaim::standingHolder() const {
  const auto bytes = claimBytes(path_);
  if (!bytes) return std::nullopt;
  auto holder = parseClaim(*bytes);
  if (!holder || stateOf(*holder) == ClaimHolderState::Stale) return std::nullopt;
  return holder;
}

void HomeClaim::release() {
  if (!held_) return;
  removeIfStill(path_, file_, text_);
  held_ = false;
  heldByClaim.store(false);
}

bool isNoLocksError(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS; }

bool homeHeldByClaim() { return heldByClaim.load(); }

bool lockIsOursUnderClaim(int error) { return isNoLocksError(error) && homeHeldByClaim(); }

}  // namespace platform
