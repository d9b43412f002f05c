// Storage that keeps no locks, as a network file system without its lock service: a small
// library of the test kit, preloaded into a child, fails every lock call on a file below a folder
// with ENOLCK, or only those of one kind.
#pragma once

#include <filesystem>
#include <map>
#include <string>

namespace testing_support {

// Which lock calls such storage refuses.
enum class NoLocksOf {
  Any,
  // fcntl's and lockf's record locks, as a network file system mounted to keep flock on the
  // client while its lock service does not run.
  Fcntl,
  // flock, as one that keeps record locks on the client instead.
  Flock,
};

// The environment with the entries that put a child on such storage below the folder. An address
// sanitizer runtime that is a shared library (g++'s) refuses to start behind a preloaded one
// unless told not to look; the options it runs with otherwise (those of ./test.sh when none are
// set) stay.
std::map<std::string, std::string>
withNoLocksBelow(const std::filesystem::path& folder,
                 std::map<std::string, std::string> environment = {},
                 NoLocksOf kind = NoLocksOf::Any);

}  // namespace testing_support
