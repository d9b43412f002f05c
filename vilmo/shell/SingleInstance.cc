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

void logLine(const std::string& line) {
  platform::SystemLog::write(platform::SystemLog::Notice, line, true);
}

std::string errnoText(int error) { return std::generic_category().message(error); }

// $XDG_RUNTIME_DIR when it is a folder of this user's, as the variable's rules ask.
std::optional<fs::path> runtimeFolder() {
  const char* value = std::getenv("XDG_RUNTIME_DIR");
  if (value == nullptr || value[0] != '/') return std::nullopt;
  struct stat status {};
  if (::lstat(value, &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return fs::path(value);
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
  // its way dealt with, by the stores that live in it.
  const fs::path dataFolder = platform::applicationSupportDirectory();
  const std::string name = dataFolder.filename().string();
  if (const auto runtime = runtimeFolder()) {
    const platform::Data digest =
        platform::crypto::sha256(platform::Data::fromString(dataFolder.native()));
    const std::string named =
        name + "-" + platform::hex::encode(std::span(digest.bytes(), kDigestBytes));
    lockPath_ = *runtime / (named + ".lock");
    socketPath_ = *runtime / (named + ".socket");
    return;
  }
  const fs::path dataHome = dataFolder.parent_path();
  lockPath_ = dataHome / (name + ".lock");
  socketPath_ = dataHome / (name + ".socket");
  platform::ErrorPtr error;
  if (!platform::createDirectory(dataHome, true, &error, platform::DirectoryAccess::OwnerOnly)) {
    unusable_ = "the folder " + dataHome.string() +
                " cannot be made: " + (error ? error->description() : std::string("(unknown)"));
  }
}

SingleInstance::SingleInstance(fs::path folder, std::string name)
    : lockPath_(folder / (name + ".lock")), socketPath_(folder / (name + ".socket")) {}

SingleInstance::~SingleInstance() {
  stopAnswering();
  closeQuietly(lockFd_);
}

SingleInstance::Claim SingleInstance::claim(std::chrono::milliseconds quitWait) {
  if (!unusable_.empty()) {
    logLine("Not checking for another running copy: " + unusable_);
    return Claim::Run;
  }
  if (lockFd_ < 0) {
    lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd_ < 0) {
      logLine("Not checking for another running copy: the lock " + lockPath_.string() +
              " cannot be opened: " + errnoText(errno));
      return Claim::Run;
    }
  }
  const auto deadline = SteadyClock::now() + quitWait;
  for (;;) {
    // Held by the open file, not the process: the kernel lets go of it when the holder ends,
    // however it ends.
    if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return Claim::Run;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      logLine("Not checking for another running copy: the lock " + lockPath_.string() +
              " cannot be taken: " + errnoText(errno));
      closeQuietly(lockFd_);
      return Claim::Run;
    }
    if (askToBringForward(socketPath_, kAnswerWait)) return Claim::AnotherCopyAnswered;
    if (SteadyClock::now() >= deadline) {
      logLine("Another copy holds the lock " + lockPath_.string() +
              " but neither answers nor ends; this launch stops.");
      return Claim::AnotherCopyHung;
    }
    std::this_thread::sleep_for(kRetryInterval);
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
  // Whatever socket lies there was left by a copy that is gone: this one holds the lock.
  struct stat status {};
  if (::lstat(socketPath_.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode) || ::unlink(socketPath_.c_str()) != 0) {
      logLine("Later launches cannot reach this copy: " + socketPath_.string() +
              " is in the way of its socket.");
      return;
    }
  }
  serverFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (serverFd_ < 0 ||
      ::bind(serverFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(serverFd_, 8) != 0) {
    logLine("Later launches cannot reach this copy: the socket " + socketPath_.string() +
            " cannot be opened: " + errnoText(errno));
    closeQuietly(serverFd_);
    return;
  }
  // Only this user may ask, whatever the umask made of the socket.
  ::chmod(socketPath_.c_str(), 0600);
  bringForward_ = std::move(bringForward);
  notifier_ = std::make_unique<QSocketNotifier>(serverFd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(),
                   [this] { answerPendingRequests(); });
  QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, notifier_.get(),
                   [this] { stopAnswering(); });
}

void SingleInstance::stopAnswering() {
  if (serverFd_ < 0) return;
  notifier_.reset();
  closeQuietly(serverFd_);
  ::unlink(socketPath_.c_str());
}

void SingleInstance::answerPendingRequests() {
  bool broughtForward = false;
  for (;;) {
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
