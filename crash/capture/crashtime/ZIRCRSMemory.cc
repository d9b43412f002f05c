#include "crash/capture/crashtime/ZIRCRSMemory.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

namespace {

// The kernel reports a partial copy at the granularity of the remote pieces it was given, so a
// prefix read gives it one piece a page. 4096 is the smallest page size; a larger page's
// boundaries are among its multiples.
constexpr std::uintptr_t kZIRCRSMemoryPieceSize = 4096;

}  // namespace

bool ZIRCRSReadMemory(std::uintptr_t source, void* destination, std::size_t length) {
  if (!ZIRCRSPointerIsValid(source) || destination == nullptr) return false;
  if (length == 0) return true;
  if (source + length < source) return false;
  // The kernel does the copy, so an unreadable source is an error answer (EFAULT) rather than a
  // fault in this thread. getpid is asked each time: a forked child has its own.
  iovec local{destination, length};
  iovec remote{reinterpret_cast<void*>(source), length};
  const ssize_t read = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  // A range that becomes unreadable part of the way is copied only up to there.
  return read >= 0 && static_cast<std::size_t>(read) == length;
}

std::size_t ZIRCRSReadMemoryPrefix(pid_t self, std::uintptr_t source, void* destination,
                                   std::size_t length) {
  if (!ZIRCRSPointerIsValid(source) || destination == nullptr) return 0;
  if (source + length < source) return 0;
  auto* bytes = static_cast<std::uint8_t*>(destination);
  std::size_t done = 0;
  while (done < length) {
    iovec remote[kZIRCRSMemoryPrefixPages];
    std::size_t pieces = 0;
    std::size_t asked = 0;
    while (pieces < kZIRCRSMemoryPrefixPages && done + asked < length) {
      const std::uintptr_t at = source + done + asked;
      const std::size_t toPageEnd = kZIRCRSMemoryPieceSize - (at & (kZIRCRSMemoryPieceSize - 1));
      const std::size_t left = length - done - asked;
      const std::size_t piece = left < toPageEnd ? left : toPageEnd;
      remote[pieces++] = {reinterpret_cast<void*>(at), piece};
      asked += piece;
    }
    iovec local{bytes + done, asked};
    const ssize_t read = ::process_vm_readv(self, &local, 1, remote, pieces, 0);
    if (read <= 0) break;
    done += static_cast<std::size_t>(read);
    if (static_cast<std::size_t>(read) < asked) break;
  }
  return done;
}

void ZIRCRSMemoryWindowReset(ZIRCRSMemoryWindow* window) {
  if (window == nullptr) return;
  window->self = 0;
  window->start = 0;
  window->length = 0;
}

bool ZIRCRSMemoryWindowRead(ZIRCRSMemoryWindow* window, std::uintptr_t source, void* destination,
                            std::size_t length) {
  if (window == nullptr || length > sizeof window->bytes || destination == nullptr ||
      !ZIRCRSPointerIsValid(source) || source + length < source) {
    return ZIRCRSReadMemory(source, destination, length);
  }
  if (length == 0) return true;
  const bool holds = window->length != 0 && source >= window->start &&
                     source - window->start < window->length &&
                     window->length - (source - window->start) >= length;
  if (!holds) {
    if (window->self == 0) window->self = ::getpid();
    window->start = source;
    window->length =
        ZIRCRSReadMemoryPrefix(window->self, source, window->bytes, sizeof window->bytes);
    if (window->length < length) {
      // The read's own bytes run into a page that cannot be read: the window is no use, and the
      // read gets the answer a read of its bytes alone gives.
      window->length = 0;
      return ZIRCRSReadMemory(source, destination, length);
    }
  }
  std::memcpy(destination, window->bytes + (source - window->start), length);
  return true;
}

bool ZIRCRSReadString(std::uintptr_t source, const char** string, std::size_t maxLength) {
  if (string == nullptr || !ZIRCRSPointerIsValid(source)) return false;
  for (std::size_t i = 0; i < maxLength; ++i) {
    char byte = 0;
    if (source + i < source || !ZIRCRSReadMemory(source + i, &byte, 1)) return false;
    if (byte == '\0') break;
  }
  *string = reinterpret_cast<const char*>(source);
  return true;
}
