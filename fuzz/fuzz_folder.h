// temporaryFolder: a folder of the fuzz target's own under the temporary directory (in memory
// where there is room), made on first use and removed when the process exits; plant: what a
// damaged disk or another program leaves where a store's file or folder belongs.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_input.h"
#include "platform/files.h"

namespace fuzz {

namespace folder_detail {

struct Made {
  std::mutex lock;
  std::map<std::string, std::filesystem::path> folders;
};

// Never destroyed, so that the removal at exit still finds it whatever the order of the
// process's static destructors.
inline Made& made() {
  static Made* const all = new Made;
  return *all;
}

// A background thread of the code under test may still write into a folder while this runs, so
// the removal can fail ("Directory not empty"). The throwing overload would then end the process
// in std::terminate and the run would count as a crash of the input; a folder left in the
// temporary directory harms nothing.
inline void removeAll() {
  Made& all = made();
  std::lock_guard<std::mutex> held(all.lock);
  for (const auto& [prefix, folder] : all.folders) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

// Where the folders go: $TMPDIR when it is set, else memory (/dev/shm) when it has room, else
// the temporary directory. The targets that keep stores sync every write, which on a disk costs
// most of each run (two to three times as many runs a second in memory).
inline std::filesystem::path scratchBase() {
  constexpr std::uint64_t kRoom = std::uint64_t{1} << 30;
  struct statvfs info {};
  if (!std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0 &&
      ::statvfs("/dev/shm", &info) == 0 &&
      static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize >= kRoom) {
    return "/dev/shm";
  }
  return platform::temporaryDirectory();
}

}  // namespace folder_detail

// The folder "<prefix>-XXXXXX" under the temporary directory, made by the first call for
// `prefix`; later calls with the same prefix give the same folder.
inline const std::filesystem::path& temporaryFolder(const std::string& prefix) {
  folder_detail::Made& all = folder_detail::made();
  std::lock_guard<std::mutex> held(all.lock);
  if (const auto found = all.folders.find(prefix); found != all.folders.end()) {
    return found->second;
  }
  std::string pattern = (folder_detail::scratchBase() / (prefix + "-XXXXXX")).string();
  fuzzCheck(mkdtemp(pattern.data()) != nullptr, "a temporary folder is made");
  if (all.folders.empty()) std::atexit(folder_detail::removeAll);
  return all.folders.emplace(prefix, std::filesystem::path(pattern)).first->second;
}

// The file at `path` made or emptied, then holding exactly `bytes`.
inline void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the file at `path` holds; empty when there is none.
inline std::string readBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A folder itself, not a link to one; false for anything else or nothing.
inline bool isFolder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
}

// What stands where a file or a folder belongs. The first four are no folder, so that a target
// may choose among them with a byte modulo 4.
enum class Planted { File, Pipe, DeviceLink, LinkLoop, Folder };

// Puts `kind` at `path` (its parent folders made as needed): a plain file holding `bytes`, a
// pipe, a link to a device that never ends, a link to itself, or a folder holding a file with
// `bytes` (what a reader that sets it aside must keep).
inline void plant(const std::filesystem::path& path, Planted kind, const std::string& bytes) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  switch (kind) {
  case Planted::File:
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    break;
  case Planted::Pipe:
    ::mkfifo(path.c_str(), 0600);
    break;
  case Planted::DeviceLink:
    std::filesystem::create_symlink("/dev/zero", path, error);
    break;
  case Planted::LinkLoop:
    std::filesystem::create_symlink(path, path, error);
    break;
  case Planted::Folder:
    std::filesystem::create_directories(path, error);
    std::ofstream(path / "inside", std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    break;
  }
}

}  // namespace fuzz
