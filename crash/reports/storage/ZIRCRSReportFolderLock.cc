#include "crash/reports/storage/ZIRCRSReportFolderLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/home_claim.h"

namespace {

// This process's own report folder, open for as long as it holds the lock.
std::atomic<int> heldFolder{-1};

std::atomic<ZIRCRSFolderLockCall> lockCall{&::flock};

// A look by another process holds the lock shared for a moment: the owner tries again for a
// little while rather than give up on its lock.
constexpr int kLockAttempts = 20;
constexpr auto kBetweenLockAttempts = std::chrono::milliseconds(5);

int openFolder(const std::string& folder) {
  return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
}

// Whether the open folder is the one this process holds: where locks are had without the
// storage (under the home's claim), a look at it no longer meets the holder's lock.
bool isOwnFolder(int fd) {
  const int own = heldFolder.load();
  struct stat looked {};
  struct stat held {};
  return own >= 0 && ::fstat(fd, &looked) == 0 && ::fstat(own, &held) == 0 &&
         looked.st_dev == held.st_dev && looked.st_ino == held.st_ino;
}

}  // namespace

bool ZIRCRSHoldReportFolderLock(const std::string& folder) {
  const int fd = openFolder(folder);
  if (fd < 0) return false;
  for (int attempt = 0;; ++attempt) {
    if (lockCall.load()(fd, LOCK_EX | LOCK_NB) == 0) break;
    if (platform::lockIsOursUnderClaim(errno)) break;
    if ((errno != EWOULDBLOCK && errno != EINTR) || attempt + 1 == kLockAttempts) {
      ::close(fd);
      return false;
    }
    std::this_thread::sleep_for(kBetweenLockAttempts);
  }
  if (const int earlier = heldFolder.exchange(fd); earlier >= 0) ::close(earlier);
  return true;
}

bool ZIRCRSReportFolderIsHeld(const std::string& folder) {
  const int fd = openFolder(folder);
  // Nothing there, no folder (a file, a link) or one this user cannot open: nobody's report
  // that this process could have been writing.
  if (fd < 0) return false;
  // The lock belongs to the open folder, not the process: this look conflicts with the
  // holder's lock even where the holder is this process.
  bool held = isOwnFolder(fd);
  while (!held && lockCall.load()(fd, LOCK_SH | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (platform::lockIsOursUnderClaim(errno)) break;
    // Held, or not to be known (ENOLCK where the file system keeps no locks): the running copy's
    // report must not be taken for an earlier run's and removed.
    held = true;
    break;
  }
  ::close(fd);
  return held;
}

ZIRCRSFolderLockCall ZIRCRSSetFolderLockCall(ZIRCRSFolderLockCall call) {
  return lockCall.exchange(call);
}
