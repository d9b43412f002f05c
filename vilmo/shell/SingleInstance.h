// SingleInstance: one running copy of the application per home. The copy that runs holds a
// lock file beside its data folder for the whole life of its process (where the storage keeps
// no locks, a claim file beside it), whatever environment each launch has, and answers on a
// local socket whose path it writes into the lock file; a later launch asks it to bring its
// window forward and ends before anything of its own has started.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/home_claim.h"
#include "platform/termination.h"

class QSocketNotifier;

namespace shell {

class SingleInstance {
 public:
  enum class Claim {
    // This launch is the one copy (or no lock could be had at all: it runs unguarded).
    Run,
    // Another copy runs and brought its window forward: this launch ends with status 0.
    AnotherCopyAnswered,
    // Another copy holds the lock or the claim but neither answers nor ends (or, where the claim
    // names a copy in a PID namespace that cannot be seen from here, does not answer): this
    // launch said so, and ends failed.
    AnotherCopyHung,
    // The home, its lock or its socket belongs to another user (root included), whose things
    // are never set aside, deleted or written: this launch said whose, and ends failed.
    AnotherUsersHome,
    // The home's storage keeps no locks and a copy on another host holds its claim: whether it
    // still runs cannot be known from here, so this launch said which host, and ends failed.
    AnotherHostsHome,
  };

  // The status a launch ends with after that claim; none when it runs.
  static std::optional<int> exitStatus(Claim claim);

  // How long a launch waits for a copy that holds the lock without answering (it is quitting,
  // or has not started answering yet) before giving up: as long as a quit may take, and a few
  // seconds for the quitting process to end.
  static constexpr std::chrono::milliseconds kQuitWait{
      static_cast<std::int64_t>(platform::kQuitBoundSeconds * 1000) + 5000};
  // How long a launch waits for the running copy's answer to one request.
  static constexpr std::chrono::milliseconds kAnswerWait{2000};

  // The lock of the home the process runs in, named for the bundle, beside the application's
  // data folder in the data home ($XDG_DATA_HOME or ~/.local/share): every launch in one home
  // meets it. The socket goes in $XDG_RUNTIME_DIR when that is a folder of the user's own that
  // only the user may enter, with a digest of the data folder in the name (so that homes of
  // their own do not meet), else beside the lock.
  SingleInstance();
  // The lock and socket as folder / name ".lock" and ".socket".
  SingleInstance(std::filesystem::path folder, std::string name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Before anything of the application runs. A home whose data, config or cache folder (or,
  // while one is missing, the nearest folder above it) or runtime folder is another user's, and
  // a lock, socket or claim that is another user's file or socket, are theirs: one line says
  // whose, and nothing is made or moved. Anything else at the lock's place that is no file of
  // the user's own is set aside first, with one line. A lock that a killed copy left is taken
  // over at once: it went with its process.
  // The storage keeps locks only where both kinds hold, flock and fcntl (which the stores use):
  // where either fails for want of locks, the home is held by a claim file beside the lock
  // instead (platform::HomeClaim), said in one line naming the lock that failed: a stale claim is
  // replaced, a live one's copy (or one in a PID namespace that cannot be seen from here) is
  // asked to come forward as a lock holder's is, and another host's ends the launch. Only when
  // neither a lock nor a claim can be had does the launch run unguarded, with one line.
  Claim claim(std::chrono::milliseconds quitWait = kQuitWait);

  // Needs the QCoreApplication and a claim that gave Run: from now on each later launch's
  // request runs bringForward on this thread, and is answered once it has. Whatever stands at
  // the socket's place and is no socket of the user's own is set aside first. From the moment
  // a quit is requested (platform::Termination) no request is answered any more: the socket
  // goes, so that a launch meanwhile waits for this copy's end and then runs.
  void answerLaterLaunches(std::function<void()> bringForward);
  void stopAnswering();

  // The socket path as the running copy writes it into the lock file: one line, an absolute
  // path short enough for a socket address. None for anything else.
  static std::optional<std::filesystem::path> announcedSocket(std::string_view lockContents);
  // The same, read from the lock file open at `lockFd`: at most kMostAnnouncedBytes from its
  // start, whatever its length. None while it holds none (the copy is starting, or stopped
  // answering), or when it cannot be read.
  static std::optional<std::filesystem::path> readAnnouncedSocket(int lockFd);
  // One byte more than the longest line a socket address allows: a longer file shows as one.
  static constexpr std::size_t kMostAnnouncedBytes = 109;

  const std::filesystem::path& lockPath() const { return lockPath_; }
  const std::filesystem::path& socketPath() const { return socketPath_; }
  const std::filesystem::path& claimPath() const { return homeClaim_->path(); }

 private:
  enum class LockOpened { Yes, No, OtherUsers };
  LockOpened openLock();
  // The claim's road, once the lock of that kind ("flock", "fcntl") failed with that error
  // because the storage keeps none.
  Claim claimWithoutLocks(const char* lockKind, int lockError,
                          std::chrono::steady_clock::time_point deadline);
  // What a launch that found the home held by a copy of this host does: asks it to come
  // forward; none while it neither answers nor has ended and there is time left. Once there is
  // none, it says the line and gives up.
  std::optional<Claim> meetRunningCopy(std::chrono::steady_clock::time_point deadline,
                                       const std::string& lineAtDeadline);
  // The one line a launch says when another host holds the home's claim.
  std::string otherHostsLine(const platform::ClaimHolder& holder) const;
  // The one line a launch says when a copy it cannot see (in a PID namespace of its own) holds
  // the home's claim and does not answer.
  std::string unseenCopysLine(const platform::ClaimHolder& holder) const;
  void answerPendingRequests();
  // Closes and removes the socket, leaving the notifier (which may be the caller) in place.
  void closeServer();

  std::filesystem::path lockPath_;
  std::filesystem::path socketPath_;
  // Why no lock can be had here at all, when that was found before claim().
  std::string unusable_;
  // The line saying whose the home is, when it is another user's.
  std::string otherUsers_;
  std::unique_ptr<platform::HomeClaim> homeClaim_;
  int lockFd_ = -1;
  int serverFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> bringForward_;
};

// Brings the application's visible main windows to the front: restored if minimised, raised
// and made active.
void bringMainWindowsForward();

}  // namespace shell
