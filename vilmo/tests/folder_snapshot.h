// What a test looks at to tell that a launch made, moved and wrote nothing in a folder.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

namespace vilmo_test {

// Every name, owner, mode, size and time of change below a folder.
inline std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> seen;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    struct stat status {};
    ::lstat(entry.path().c_str(), &status);
    seen[entry.path().string()] =
        std::to_string(status.st_uid) + " " + std::to_string(status.st_mode) + " " +
        std::to_string(status.st_size) + " " + std::to_string(status.st_mtim.tv_sec) + "." +
        std::to_string(status.st_mtim.tv_nsec);
  }
  return seen;
}

}  // namespace vilmo_test
