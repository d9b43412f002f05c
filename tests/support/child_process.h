// Running one test of the current test program in a fresh process, for behaviour that
// only shows across processes (what a new process reads from disk, first-use settings).
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// How many times the part appears in the text: a line a child must print once, or not at all.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

struct ChildTestResult {
  int exitStatus = -1;  // -1 when the child did not exit normally
  int termSignal = 0;   // the signal that ended the child, 0 when it exited
  std::string output;   // its standard output and standard error

  // Exited with 0 and ran exactly one test, which passed.
  bool passed() const;
};

// Runs the named test (disabled tests included, so helpers named DISABLED_... never run on
// their own) in a new process of this program, with the current environment plus the
// given variables. Show result.output in the failure message of the check on passed().
ChildTestResult runTestInChildProcess(const std::string& fullTestName,
                                      const std::map<std::string, std::string>& environment = {});

// Another program of the build (the application itself) running as a child process while the
// test talks to it: its standard output and error are collected as they come, and the test
// ends it with a signal. A child still running when this goes is killed.
class RunningChild {
 public:
  // The child gets the current environment plus the given variables.
  RunningChild(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment = {});
  ~RunningChild();
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  // What it wrote so far.
  std::string output() const;
  // Waits up to the given seconds (real time) for the output to hold the text.
  bool waitForOutput(const std::string& text, double seconds) const;
  void sendSignal(int signal) const;
  // For reading what the system knows of it (/proc/<pid>).
  pid_t pid() const { return pid_; }
  // Waits up to the given seconds for the child to end; its exit status then (-1 when it did
  // not exit normally), none while it still runs.
  std::optional<int> waitForExit(double seconds);

 private:
  pid_t pid_ = -1;
  std::optional<int> exitStatus_;
  struct Output {
    mutable std::mutex mutex;
    std::string text;
  };
  std::shared_ptr<Output> output_ = std::make_shared<Output>();
  std::thread reader_;
};

// Runs each reader over and over on a thread of its own and returns once every one has run
// a few times; they go on while the process exits. Nothing orders their work before the
// exit, so under ThreadSanitizer shared state torn down under them is reported and the
// process fails.
void keepRunningWhileTheProcessExits(std::vector<std::function<void()>> readers);

}  // namespace testing_support
