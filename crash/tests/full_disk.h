// A full disk for a test: a process's own mount namespace, in which a small file system of memory
// is mounted and then filled up (such a process is a child of the test, runTestInChildProcess, so
// that the mount goes with it), or a file size limit that leaves each file of a process a little
// room.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

namespace crash_test {

// The exit status of a child that cannot have a file system of its own here.
inline constexpr int kNoFileSystemOfItsOwn = 77;

// Whether the process runs on the calling thread alone. A namespace is taken by one thread: the
// threads already running stay outside it and go on seeing the old mounts (a user namespace is
// refused outright to a process of several threads), while the threads it starts later share it.
inline bool soleThread() {
  std::error_code error;
  std::filesystem::directory_iterator task("/proc/self/task", error);
  int threads = 0;
  for (; !error && task != std::filesystem::directory_iterator(); task.increment(error)) ++threads;
  return !error && threads == 1;
}

// A mount namespace of this process's own, so that what it mounts goes with it: as root
// directly, otherwise as root of a user namespace of its own. Taken before the process starts
// any other thread (soleThread), so that every thread of the process sees what it mounts.
inline bool ownMountNamespace() {
  if (unshare(CLONE_NEWNS) != 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Writes "filler" in the folder until the file system refuses with ENOSPC; false when it refused
// otherwise.
inline bool fillUp(const std::filesystem::path& folder) {
  const int fd = open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return false;
  static const std::vector<char> chunk(4096, 'x');
  while (write(fd, chunk.data(), chunk.size()) > 0) {
  }
  const bool full = errno == ENOSPC;
  close(fd);
  return full;
}

// Past this many bytes every file of the process refuses what does not fit (EFBIG, with the
// limit's signal ignored), as a disk with that little room left refuses with ENOSPC.
inline void leaveRoomForEachFile(rlim_t bytes) {
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = bytes;
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(6);
}

}  // namespace crash_test
