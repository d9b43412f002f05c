// SingleInstance: one running copy of the application per home. The copy that runs holds a
// lock file for the whole life of its process and answers on a local socket beside it; a later
// launch asks it to bring its window forward and ends before anything of its own has started.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

namespace shell {

class SingleInstance {
 public:
  enum class Claim {
    // This launch is the one copy (or no lock could be had at all: it runs unguarded).
    Run,
    // Another copy runs and brought its window forward: this launch ends with status 0.
    AnotherCopyAnswered,
    // Another copy holds the lock but neither answers nor ends: this launch ends failed.
    AnotherCopyHung,
  };

  // How long a launch waits for a copy that holds the lock without answering (it is quitting,
  // or has not started answering yet) before giving up.
  static constexpr std::chrono::milliseconds kQuitWait{5000};
  // How long a launch waits for the running copy's answer to one request.
  static constexpr std::chrono::milliseconds kAnswerWait{2000};

  // The lock and socket of the home the process runs in, named for the bundle: in
  // $XDG_RUNTIME_DIR when that is a folder of the user's, with a digest of the application's
  // data folder in the name (so that homes of their own do not meet), else beside that data
  // folder in the data home ($XDG_DATA_HOME or ~/.local/share).
  SingleInstance();
  // The lock and socket as folder / name ".lock" and ".socket".
  SingleInstance(std::filesystem::path folder, std::string name);
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Before anything of the application runs. Each failure to lock or to ask is one line that
  // names the path. A lock that a killed copy left is taken over at once: it went with its
  // process.
  Claim claim(std::chrono::milliseconds quitWait = kQuitWait);

  // Needs the QCoreApplication and a claim that gave Run: from now on each later launch's
  // request runs bringForward on this thread, and is answered once it has. Answering stops
  // when the application starts quitting, so that a launch meanwhile waits for the end.
  void answerLaterLaunches(std::function<void()> bringForward);
  void stopAnswering();

  const std::filesystem::path& lockPath() const { return lockPath_; }
  const std::filesystem::path& socketPath() const { return socketPath_; }

 private:
  void answerPendingRequests();

  std::filesystem::path lockPath_;
  std::filesystem::path socketPath_;
  // Why no lock can be had here at all, when that was found before claim().
  std::string unusable_;
  int lockFd_ = -1;
  int serverFd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> bringForward_;
};

// Brings the application's visible main windows to the front: restored if minimised, raised
// and made active.
void bringMainWindowsForward();

}  // namespace shell
