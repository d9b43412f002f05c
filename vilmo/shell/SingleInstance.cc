#include "vilmo/shell/SingleInstance.h"

#include <QApplication>
#include <QMainWindow>
#include <QSocketNotifier>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/crypto.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/set_aside.h"
#include "platform/system_log.h"

namespace shell {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// What the running copy answers once its window is in front. A request is the connection
// itself: the copy reads nothing from it.
constexpr std::string_view kAnswer = "raised\n";
// Between two looks at a lock held by a copy that does not answer.
constexpr auto kRetryInterval = std::chrono::milliseconds(50);
// Enough of the data folder's digest that two homes never share a name.
constexpr std::size_t kDigestBytes = 8;
static_assert(SingleInstance::kMostAnnouncedBytes == sizeof(sockaddr_un::sun_path) + 1);

void logLine(const std::string& line) {
  platform::SystemLog::write(platform::SystemLog::Notice, line, true);
}

std::string errnoText(int error) { return std::generic_category().message(error); }

// $XDG_RUNTIME_DIR when it is a folder of this user's own that nobody else may enter, as the
// variable's rules ask: in any other, someone else could put a socket of theirs in our way.
std::optional<fs::path> runtimeFolder() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  struct stat status {};
  if (::lstat(value, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 07777) != 0700) {
    return std::nullopt;
  }
  return fs::path(value);
}

// The one line a launch says when the home, or something in it, is another user's, with the
// way to a place of this user's own.
std::string
otherUsersLine(const std::string& what, const fs::path& path, uid_t owner,
               const std::string& ownPlace = "a home of this user's own (HOME or XDG_DATA_HOME)") {
  return what + " " + path.string() + " belongs to " + platform::describeUser(owner) +
         ", not this user: this launch ends without touching that home. Launch as that user, or "
         "with " +
         ownPlace + ".";
}

// $XDG_RUNTIME_DIR, when it stands and another user owns it, as a launch through sudo keeps
// the user's: the socket is never made there, but a launch with it is one in the user's home.
std::optional<std::pair<fs::path, uid_t>> otherUsersRuntimeFolder() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  const auto owner = platform::otherUsersFolderOwner(value);
  if (!owner) return std::nullopt;
  return std::pair(fs::path(value), *owner);
}

// A lock of the fcntl kind over the whole file, held by the open file as flock's is (an open
// file description lock: no other descriptor's close in the process lets go of it). 0 once
// had, else the system's error.
int recordLock(int fd, short type) {
  struct flock whole {};
  whole.l_type = type;
  whole.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &whole) == 0 ? 0 : errno;
}

// What a launch says when the copy holding the home neither answers nor ends in time.
std::string hungLine(const std::string& heldBy) {
  return "Another copy holds " + heldBy + " but neither answers nor ends; this launch stops.";
}

void closeQuietly(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool fillAddress(const fs::path& path, sockaddr_un& address) {
  const std::string& text = path.native();
  if (text.size() >= sizeof address.sun_path) return false;
  address = {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Connects to the running copy and waits for its answer: true once the whole answer came.
bool askToBringForward(const fs::path& socketPath, std::chrono::milliseconds answerWait) {
  sockaddr_un address;
  if (!fillAddress(socketPath, address)) return false;
  // Only a socket of this user's own is asked: another one's could answer anything.
  struct stat status {};
  if (::lstat(socketPath.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    return false;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // A local connection is made at once or refused; a full queue (EAGAIN) counts as no answer.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    closeQuietly(fd);
    return false;
  }
  const auto deadline = SteadyClock::now() + answerWait;
  char answer[kAnswer.size()];
  std::size_t got = 0;
  while (got < sizeof answer) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) break;
    pollfd waiting{fd, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t read = ::recv(fd, answer + got, sizeof answer - got, 0);
    if (read < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (read <= 0) break;  // it hung up without answering: it is quitting
    got += static_cast<std::size_t>(read);
  }
  closeQuietly(fd);
  return got == sizeof answer && std::string_view(answer, got) == kAnswer;
}

}  // namespace

SingleInstance::SingleInstance() {
  // The application's own data folder is left alone here: it is made, and whatever stands in
  // its way dealt with, by the stores that live in it. The lock sits beside it, so that it
  // belongs to the home and not to what a launch's environment says.
  const fs::path dataFolder = platform::applicationSupportDirectory();
  const std::string name = dataFolder.filename().string();
  const fs::path dataHome = dataFolder.parent_path();
  lockPath_ = dataHome / (name + ".lock");
  if (const auto runtime = runtimeFolder()) {
    const platform::Data digest =
        platform::crypto::sha256(platform::Data::fromString(dataFolder.native()));
    socketPath_ =
        *runtime /
        (name + "-" + platform::hex::encode(std::span(digest.bytes(), kDigestBytes)) + ".socket");
  } else {
    socketPath_ = dataHome / (name + ".socket");
  }
  homeClaim_ = std::make_unique<platform::HomeClaim>(dataHome / (name + ".claim"));
  // Every folder a launch writes into is looked at before anything is made in any of them.
  const std::pair<fs::path, const char*> folders[] = {
      {dataFolder, "XDG_DATA_HOME"},
      {platform::preferencesDirectory(), "XDG_CONFIG_HOME"},
      {platform::cachesDirectory(), "XDG_CACHE_HOME"},
  };
  for (const auto& [folder, variable] : folders) {
    if (const auto owned = platform::otherUsersFolderAt(folder)) {
      otherUsers_ =
          otherUsersLine("The folder", owned->first, owned->second,
                         std::string("a home of this user's own (HOME or ") + variable + ")");
      return;
    }
  }
  if (const auto owned = otherUsersRuntimeFolder()) {
    otherUsers_ = otherUsersLine("The folder", owned->first, owned->second,
                                 "a runtime folder of this user's own (XDG_RUNTIME_DIR)");
    return;
  }
  platform::ErrorPtr error;
  if (!platform::createDirectory(dataHome, true, &error, platform::DirectoryAccess::OwnerOnly)) {
    unusable_ = "the folder " + dataHome.string() +
                " cannot be made: " + (error ? error->description() : std::string("(unknown)"));
  }
}

SingleInstance::SingleInstance(fs::path folder, std::string name)
    : lockPath_(folder / (name + ".lock")), socketPath_(folder / (name + ".socket")),
      homeClaim_(std::make_unique<platform::HomeClaim>(folder / (name + ".claim"))) {}

SingleInstance::~SingleInstance() {
  stopAnswering();
  homeClaim_.reset();
  closeQuietly(lockFd_);
}

std::optional<fs::path> SingleInstance::announcedSocket(std::string_view lockContents) {
  // Written whole by one write: a line not yet ended is one still being written.
  if (lockContents.size() < 2 || lockContents.back() != '\n' || lockContents.front() != '/') {
    return std::nullopt;
  }
  const std::string_view path = lockContents.substr(0, lockContents.size() - 1);
  if (path.find('\0') != std::string_view::npos || path.find('\n') != std::string_view::npos ||
      path.size() >= sizeof(sockaddr_un::sun_path)) {
    return std::nullopt;
  }
  return fs::path(std::string(path));
}

std::optional<fs::path> SingleInstance::readAnnouncedSocket(int lockFd) {
  // Read through this launch's own descriptor of the file the running copy wrote.
  char contents[kMostAnnouncedBytes];
  const ssize_t read = ::pread(lockFd, contents, sizeof contents, 0);
  if (read <= 0) return std::nullopt;
  return announcedSocket(std::string_view(contents, static_cast<std::size_t>(read)));
}

std::optional<int> SingleInstance::exitStatus(Claim claim) {
  switch (claim) {
  case Claim::Run:
    return std::nullopt;
  case Claim::AnotherCopyAnswered:
    return 0;
  case Claim::AnotherCopyHung:
  case Claim::AnotherUsersHome:
  case Claim::AnotherHostsHome:
    return 1;
  }
  return 1;
}

SingleInstance::LockOpened SingleInstance::openLock() {
  // A link there would have the lock made wherever it leads; a folder or pipe would keep any
  // lock from being had. Another user's file is theirs, and their lock counts as held.
  if (const platform::OwnPlace place =
          platform::setAsideIfNotOwn("The lock of the running copy", lockPath_, S_IFREG, logLine);
      place.state == platform::OwnPlace::OtherUsers) {
    logLine(otherUsersLine("The lock", lockPath_, place.owner));
    return LockOpened::OtherUsers;
  }
  lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (lockFd_ < 0) {
    const int openError = errno;
    // Another user may have put theirs there since the look.
    if (const auto owner = platform::otherUsersFileAt(lockPath_)) {
      logLine(otherUsersLine("The lock", lockPath_, *owner));
      return LockOpened::OtherUsers;
    }
    logLine("Not checking for another running copy: the lock " + lockPath_.string() +
            " cannot be opened: " + errnoText(openError));
    return LockOpened::No;
  }
  // What stood there may have been put back between the look and the open; opening an existing
  // file changed nothing in it.
  struct stat status {};
  if (::fstat(lockFd_, &status) != 0 || !S_ISREG(status.st_mode)) {
    logLine("Not checking for another running copy: the lock " + lockPath_.string() +
            " is not a file of this user's own.");
    closeQuietly(lockFd_);
    return LockOpened::No;
  }
  if (status.st_uid != ::geteuid()) {
    logLine(otherUsersLine("The lock", lockPath_, status.st_uid));
    closeQuietly(lockFd_);
    return LockOpened::OtherUsers;
  }
  if ((status.st_mode & 07777) != 0600) ::fchmod(lockFd_, 0600);
  return LockOpened::Yes;
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds quitWait) {
  if (!otherUsers_.empty()) {
    logLine(otherUsers_);
    return Claim::AnotherUsersHome;
  }
  if (!unusable_.empty()) {
    logLine("Not checking for another running copy: " + unusable_);
    return Claim::Run;
  }
  if (lockFd_ < 0) {
    // Looked at before anything at the lock's place is moved: their socket means their copy.
    if (const auto owner = platform::otherUsersFileAt(socketPath_)) {
      logLine(otherUsersLine("The socket", socketPath_, *owner));
      return Claim::AnotherUsersHome;
    }
    switch (openLock()) {
    case LockOpened::Yes:
      break;
    case LockOpened::No:
      return Claim::Run;
    case LockOpened::OtherUsers:
      return Claim::AnotherUsersHome;
    }
  }
  const auto deadline = SteadyClock::now() + quitWait;
  const std::string heldByLock = hungLine("the lock " + lockPath_.string());
  for (;;) {
    // Held by the open file, not the process: the kernel lets go of it when the holder ends,
    // however it ends.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) {
      // The stores lock with fcntl: storage that gives flock alone (a network file system whose
      // flock is only this machine's) keeps no locks for them, nor for another machine's copy.
      // Any other answer than these says nothing of the storage (a kernel without such locks,
      // say): the flock holds the home as it did.
      const int error = recordLock(lockFd_, F_WRLCK);
      if (platform::isNoLocksError(error)) return claimWithoutLocks("fcntl", error, deadline);
      if (error == EAGAIN || error == EACCES) {
        // Held where this machine's flock does not reach.
        ::flock(lockFd_, LOCK_UN);
        if (const auto met = meetRunningCopy(deadline, heldByLock)) return *met;
        continue;
      }
      // A copy that found no locks here holds the home by its claim, lock or not.
      const auto holder = homeClaim_->standingHolder();
      if (!holder) return Claim::Run;
      recordLock(lockFd_, F_UNLCK);
      ::flock(lockFd_, LOCK_UN);
      const platform::ClaimHolderState state = platform::stateOf(*holder);
      if (state == platform::ClaimHolderState::OtherHost) {
        logLine(otherHostsLine(*holder));
        return Claim::AnotherHostsHome;
      }
      if (const auto met =
              meetRunningCopy(deadline, state == platform::ClaimHolderState::Unseen
                                            ? unseenCopysLine(*holder)
                                            : hungLine("the claim " + claimPath().string()))) {
        return *met;
      }
      continue;
    }
    if (platform::isNoLocksError(errno)) return claimWithoutLocks("flock", errno, deadline);
    if (errno != EWOULDBLOCK && errno != EINTR) {
      logLine("Not checking for another running copy: the lock " + lockPath_.string() +
              " cannot be taken: " + errnoText(errno));
      closeQuietly(lockFd_);
      return Claim::Run;
    }
    if (const auto met = meetRunningCopy(deadline, heldByLock)) return *met;
  }
}

std::optional<SingleInstance::Claim>
SingleInstance::meetRunningCopy(SteadyClock::time_point deadline,
                                const std::string& lineAtDeadline) {
  // The copy holding the home says where it answers; it may have been started with another
  // runtime folder than this launch.
  if (const auto socket = readAnnouncedSocket(lockFd_);
      socket && askToBringForward(*socket, kAnswerWait)) {
    return Claim::AnotherCopyAnswered;
  }
  if (SteadyClock::now() >= deadline) {
    logLine(lineAtDeadline);
    return Claim::AnotherCopyHung;
  }
  std::this_thread::sleep_for(kRetryInterval);
  return std::nullopt;
}

std::string SingleInstance::otherHostsLine(const platform::ClaimHolder& holder) const {
  return "The claim " + claimPath().string() + " is held by " + holder.host + " (process " +
         std::to_string(holder.pid) +
         "): this launch ends without touching that home. If that machine no longer runs the "
         "application, remove " +
         claimPath().string() + " and launch again.";
}

std::string SingleInstance::unseenCopysLine(const platform::ClaimHolder& holder) const {
  return "The claim " + claimPath().string() + " is held by " + platform::describeHolder(holder) +
         ", which cannot be seen from here and does not answer: this launch ends without "
         "touching that home. If no copy runs there, remove " +
         claimPath().string() + " and launch again.";
}

SingleInstance::Claim SingleInstance::claimWithoutLocks(const char* lockKind, int lockError,
                                                        SteadyClock::time_point deadline) {
  const std::string heldByClaim = hungLine("the claim " + claimPath().string());
  for (;;) {
    const platform::HomeClaim::Outcome outcome = homeClaim_->tryClaim(logLine);
    switch (outcome.kind) {
    case platform::HomeClaim::Outcome::Held:
      logLine("The storage of " + lockPath_.parent_path().string() + " keeps no " + lockKind +
              " locks (" + errnoText(lockError) + "): this copy holds the home by the claim " +
              claimPath().string() + " instead.");
      return Claim::Run;
    case platform::HomeClaim::Outcome::OtherUsers:
      logLine(otherUsersLine("The claim", claimPath(), outcome.owner));
      return Claim::AnotherUsersHome;
    case platform::HomeClaim::Outcome::HeldByOtherHost:
      logLine(otherHostsLine(outcome.holder));
      return Claim::AnotherHostsHome;
    case platform::HomeClaim::Outcome::Unreadable:
      logLine("Whether another copy holds the home cannot be known: " + outcome.problem +
              "; this launch stops.");
      return Claim::AnotherCopyHung;
    case platform::HomeClaim::Outcome::Failed:
      logLine("Not checking for another running copy: the lock " + lockPath_.string() +
              " cannot be taken (" + lockKind + ": " + errnoText(lockError) +
              "), and no claim can be made: " + outcome.problem);
      closeQuietly(lockFd_);
      return Claim::Run;
    case platform::HomeClaim::Outcome::Undecided:
      // Looked at again until the wait a quitting copy is granted has passed.
      if (SteadyClock::now() >= deadline) {
        logLine("Whether another copy holds the home cannot be known: " + outcome.problem +
                "; this launch stops. If no other launch runs, remove " + claimPath().string() +
                " and the files beside it whose names begin with " +
                claimPath().filename().string() + ".take-, and launch again.");
        return Claim::AnotherCopyHung;
      }
      std::this_thread::sleep_for(kRetryInterval);
      continue;
    case platform::HomeClaim::Outcome::HeldByLiveCopy:
    case platform::HomeClaim::Outcome::HeldByUnseenCopy:
      break;
    }
    if (const auto met =
            meetRunningCopy(deadline, outcome.kind == platform::HomeClaim::Outcome::HeldByUnseenCopy
                                          ? unseenCopysLine(outcome.holder)
                                          : heldByClaim)) {
      return *met;
    }
  }
}

void SingleInstance::answerLaterLaunches(std::function<void()> bringForward) {
  if (lockFd_ < 0 || serverFd_ >= 0) return;
  sockaddr_un address;
  if (!fillAddress(socketPath_, address)) {
    logLine("Later launches cannot reach this copy: the path " + socketPath_.string() +
            " is too long for a socket.");
    return;
  }
  // This copy holds the lock: a socket of the user's lying there was left by a copy that is
  // gone, and anything else in its place is set aside, but for another user's, which is theirs.
  const platform::OwnPlace place =
      platform::setAsideIfNotOwn("The socket of the running copy", socketPath_, S_IFSOCK, logLine);
  if (place.state == platform::OwnPlace::OtherUsers) {
    logLine("Later launches cannot reach this copy: the socket " + socketPath_.string() +
            " belongs to " + platform::describeUser(place.owner) + ", not this user.");
    return;
  }
  if (place.state == platform::OwnPlace::Blocked) return;
  if (::unlink(socketPath_.c_str()) != 0 && errno != ENOENT) {
    logLine("Later launches cannot reach this copy: the old socket " + socketPath_.string() +
            " cannot be removed: " + errnoText(errno));
    return;
  }
  serverFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int bound = -1;
  if (serverFd_ >= 0) {
    // Only this user may ask (0600), from the moment the socket exists. The mask is the
    // process's: anything another thread makes meanwhile only comes out more private.
    const mode_t previousMask = ::umask(0177);
    bound = ::bind(serverFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    ::umask(previousMask);
    errno = bindError;
  }
  if (bound != 0 || ::listen(serverFd_, 8) != 0) {
    logLine("Later launches cannot reach this copy: the socket " + socketPath_.string() +
            " cannot be opened: " + errnoText(errno));
    closeQuietly(serverFd_);
    return;
  }
  // Where later launches find it, whatever their own environment says, in one write.
  const std::string announced = socketPath_.native() + "\n";
  if (::ftruncate(lockFd_, 0) != 0 || ::pwrite(lockFd_, announced.data(), announced.size(), 0) !=
                                          static_cast<ssize_t>(announced.size())) {
    logLine("Later launches cannot reach this copy: the lock " + lockPath_.string() +
            " cannot be written: " + errnoText(errno));
    closeServer();
    return;
  }
  bringForward_ = std::move(bringForward);
  notifier_ = std::make_unique<QSocketNotifier>(serverFd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { answerPendingRequests(); });
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, notifier_.get(),
                   [this] { closeServer(); });
}

void SingleInstance::stopAnswering() {
  closeServer();
  notifier_.reset();
}

void SingleInstance::closeServer() {
  if (serverFd_ < 0) return;
  if (notifier_) notifier_->setEnabled(false);
  // Requests still queued are hung up on: those launches wait for this copy's end.
  closeQuietly(serverFd_);
  ::unlink(socketPath_.c_str());
  // A line left there would only send later launches to a socket that is gone.
  if (lockFd_ >= 0) (void)!::ftruncate(lockFd_, 0);
}

void SingleInstance::answerPendingRequests() {
  bool broughtForward = false;
  for (;;) {
    // Checked at each request: the quit may have been asked for by a signal while the main
    // thread was busy, and the request waited for it.
    if (platform::Termination::shared().isQuitRequested()) {
      closeServer();
      return;
    }
    int connection = ::accept4(serverFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Requests that came together are one: the window comes forward once.
    if (!broughtForward) {
      if (bringForward_) bringForward_();
      broughtForward = true;
    }
    // The asking launch may have given up meanwhile: its hang-up is no fault of ours.
    (void)::send(connection, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    closeQuietly(connection);
  }
}

void bringMainWindowsForward() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* window = qobject_cast<QMainWindow*>(widget);
    if (window == nullptr || !window->isVisible()) continue;
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
  }
}

}  // namespace shell
