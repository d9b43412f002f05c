/*
 * Builds an unshare command line that runs a program as process 1 of a new PID namespace, and
 * reads /proc to find that program and a process's namespace. namespaceOptions probes once per
 * process which option set works here. It caches the answer in a function-local static, so the
 * first call runs unshare at most twice and later calls return at once.
 */
#include "tests/support/pid_namespace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/child_process.h"

namespace testing_support {
namespace {

constexpr const char* kUnshare = "/usr/bin/unshare";

// What unshare is given before the program: none when no such namespace can be made here.
const std::optional<std::vector<std::string>>& namespaceOptions() {
  static const std::optional<std::vector<std::string>> options =
      []() -> std::optional<std::vector<std::string>> {
    const std::vector<std::string> own{"--pid", "--fork", "--mount-proc", "--kill-child"};
    // For a user who is not root the user-namespace set is put first, so it is the one kept when
    // both would work.
    std::vector<std::vector<std::string>> tries{own};
    // A user who is not root may still make namespaces inside a user namespace of their own.
    if (::geteuid() != 0) {
      std::vector<std::string> asRoot{"--user", "--map-root-user"};
      asRoot.insert(asRoot.end(), own.begin(), own.end());
      tries.insert(tries.begin(), asRoot);
    }
    for (std::vector<std::string> options : tries) {
      std::vector<std::string> arguments = options;
      arguments.push_back("/bin/true");
      RunningChild probe(kUnshare, arguments);
      // A set counts only if unshare runs /bin/true with it and exits 0 within 30 seconds; the
      // first such set wins.
      if (probe.waitForExit(30) == 0) return options;
    }
    return std::nullopt;
  }();
  return options;
}

}  // namespace

std::optional<std::vector<std::string>>
inNewPidNamespace(const std::string& program, const std::vector<std::string>& arguments) {
  // Without an executable unshare no probe is run and no command is made.
  if (::access(kUnshare, X_OK) != 0) return std::nullopt;
  const auto& options = namespaceOptions();
  if (!options) return std::nullopt;
  std::vector<std::string> command{kUnshare};
  command.insert(command.end(), options->begin(), options->end());
  // unshare would take /proc/self/exe for its own.
  command.push_back(program == "/proc/self/exe" ? std::filesystem::read_symlink(program).string()
                                                : program);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

pid_t firstChildOf(pid_t parent, double seconds) {
  // The main thread's children file lists child pids separated by spaces; only the first number is
  // read.
  const std::string path =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    std::ifstream children(path);
    pid_t child = -1;
    // A missing or empty file fails the read, so the loop polls every 10 ms until the deadline. It
    // runs at least once, even for zero seconds.
    if (children >> child && child > 0) return child;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return -1;
}

std::uint64_t pidNamespaceOf(pid_t pid) {
  struct stat status {};
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/pid";
  // The inode number identifies the namespace: two processes are in the same one when their
  // numbers match.
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_ino) : 0;
}

}  // namespace testing_support
