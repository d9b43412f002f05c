/*
 * Starts programs with posix_spawn, with their standard output and error joined on one
 * close-on-exec pipe, and collects what they write. runTestInChildProcess reruns one test of this
 * same program through /proc/self/exe, reads the pipe to its end, then reaps the child, so its
 * result holds the whole output. RunningChild hands the pipe to a reader thread that appends into
 * a mutex-guarded buffer shared with the object; waitForExit reaps the child and joins that
 * thread, and the destructor kills and reaps a child still running.
 * keepRunningWhileTheProcessExits starts detached looping threads and returns once each has
 * counted enough rounds.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace testing_support {

// A filter that matched no test or several prints another count in the summary, so such a run
// fails here even with exit status 0.
bool ChildTestResult::passed() const {
  return exitStatus == 0 && output.find("[  PASSED  ] 1 test.") != std::string::npos;
}

namespace {

// The current environment with the given variables added or replaced, as "NAME=value" texts.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& environment) {
  std::map<std::string, std::string> variables;
  // environ may be null, and entries without '=' are dropped; being a map, the result comes out
  // sorted by name and a repeated name keeps its last value.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text = *entry;
    std::size_t equals = text.find('=');
    if (equals != std::string::npos) {
      variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
  }
  // A child of a sharded test program is not itself a shard.
  variables.erase("GTEST_TOTAL_SHARDS");
  variables.erase("GTEST_SHARD_INDEX");
  // The given variables go in after the shard variables are erased, so a caller can still set
  // those explicitly.
  for (const auto& [name, value] : environment) {
    variables[name] = value;
  }
  std::vector<std::string> texts;
  for (const auto& [name, value] : variables) {
    texts.push_back(name + "=" + value);
  }
  return texts;
}

// The pointers aim into the texts' own buffers, so the texts must stay alive and unchanged while
// the pointers are used; the trailing null ends the list as spawn and exec require.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Starts the program with its standard output and error on a pipe; returns the read end.
int spawnWithOutputPipe(const std::string& program, std::vector<std::string> arguments,
                        const std::map<std::string, std::string>& environment, pid_t* child) {
  std::vector<std::string> environmentTexts = environmentWith(environment);
  std::vector<char*> environmentPointers = pointersTo(environmentTexts);
  // The program path becomes argv[0].
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argumentPointers = pointersTo(arguments);

  int pipeEnds[2];
  // With O_CLOEXEC no other spawned child inherits either end; only the copies made onto standard
  // output and error reach this child, so end of file comes once the child and anything it started
  // close those.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
    throw std::runtime_error("cannot create a pipe");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
  // posix_spawn returns its error number instead of setting errno, hence strerror(spawned); the
  // parent's own write end is closed right after, whether or not the spawn worked, or the read end
  // would never see end of file.
  int spawned = ::posix_spawn(child, program.c_str(), &actions, nullptr, argumentPointers.data(),
                              environmentPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (spawned != 0) {
    ::close(pipeEnds[0]);
    throw std::runtime_error(std::string("cannot start the child: ") + std::strerror(spawned));
  }
  return pipeEnds[0];
}

// Reads until the writing ends are all closed, handing each piece to the sink.
void readAll(int readEnd, const std::function<void(const char*, std::size_t)>& sink) {
  char buffer[4096];
  for (;;) {
    // A read interrupted by a signal is retried; end of file or any other error ends the loop and
    // closes the read end.
    ssize_t count = ::read(readEnd, buffer, sizeof buffer);
    if (count > 0) {
      sink(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(readEnd);
}

// A child ended by a signal yields -1 here; the signal itself is kept apart in termSignal.
int exitStatusOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

ChildTestResult runTestInChildProcess(const std::string& fullTestName,
                                      const std::map<std::string, std::string>& environment) {
  pid_t child = 0;
  // The filter names one test, and disabled tests are allowed so DISABLED_ helpers can run only
  // this way.
  const int readEnd = spawnWithOutputPipe(
      "/proc/self/exe", {"--gtest_filter=" + fullTestName, "--gtest_also_run_disabled_tests"},
      environment, &child);
  ChildTestResult result;
  // The pipe is drained before waitpid, so a child with much output never blocks on a full pipe
  // while the parent waits for it.
  readAll(readEnd, [&](const char* data, std::size_t size) { result.output.append(data, size); });
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  result.exitStatus = exitStatusOf(status);
  result.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return result;
}

RunningChild::RunningChild(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment) {
  const int readEnd = spawnWithOutputPipe(program, arguments, environment, &pid_);
  // The thread holds its own copy of the shared output pointer and the read end by value; it runs
  // until the pipe reaches end of file.
  reader_ = std::thread([readEnd, output = output_] {
    readAll(readEnd, [&](const char* data, std::size_t size) {
      std::lock_guard lock(output->mutex);
      output->text.append(data, size);
    });
  });
}

RunningChild::~RunningChild() {
  // A child not yet reaped gets SIGKILL and up to 60 seconds to be reaped; the join then waits for
  // the reader, which ends only once every holder of the pipe closed it.
  if (!exitStatus_) {
    ::kill(pid_, SIGKILL);
    waitForExit(60);
  }
  if (reader_.joinable()) reader_.join();
}

std::string RunningChild::output() const {
  std::lock_guard lock(output_->mutex);
  return output_->text;
}

// Polls every 20 ms, copying the output each time, and checks once more after the deadline so text
// arriving during the last sleep still counts; zero seconds still checks twice.
bool RunningChild::waitForOutput(const std::string& text, double seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return output().find(text) != std::string::npos;
}

void RunningChild::sendSignal(int signal) const {
  // Only an unreaped child is signalled, so its pid is not used after waitForExit reaped it.
  if (!exitStatus_) ::kill(pid_, signal);
}

std::optional<int> RunningChild::waitForExit(double seconds) {
  // Once reaped, the cached status answers every later call, since waitpid cannot reap the same
  // child twice.
  if (exitStatus_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    // WNOHANG lets this poll every 20 ms; none comes back on timeout or on a waitpid failure other
    // than EINTR.
    const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      exitStatus_ = exitStatusOf(status);
      // The output is complete once the child and whatever it started have closed the pipe.
      if (reader_.joinable()) reader_.join();
      return exitStatus_;
    }
    if (ended < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Each reader loops forever on a detached thread; this returns when every counter reaches kRounds
// (100), and at once when there are no readers.
void keepRunningWhileTheProcessExits(std::vector<std::function<void()>> readers) {
  constexpr long kRounds = 100;
  std::vector<std::shared_ptr<std::atomic<long>>> rounds;
  for (auto& reader : readers) {
    // Shared ownership keeps each counter alive for its detached thread after this function
    // returns.
    auto count = std::make_shared<std::atomic<long>>(0);
    rounds.push_back(count);
    std::thread([reader = std::move(reader), count] {
      for (;;) {
        reader();
        // Relaxed: a count that synchronised would order the reads before the exit.
        count->fetch_add(1, std::memory_order_relaxed);
      }
    }).detach();
  }
  for (const auto& count : rounds) {
    while (count->load(std::memory_order_relaxed) < kRounds) std::this_thread::yield();
  }
}

}  // namespace testing_support
