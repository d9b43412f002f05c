#include "crash/capture/ZIRCRSMemory.h"

#include <sys/uio.h>
#include <unistd.h>

namespace {

constexpr std::uintptr_t kZIRCRSMemoryMinimumValidAddress = 4096;

}  // namespace

bool ZIRCRSReadMemory(std::uintptr_t source, void* destination, std::size_t length) {
  if (source < kZIRCRSMemoryMinimumValidAddress || destination == nullptr) return false;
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

bool ZIRCRSReadString(std::uintptr_t source, const char** string, std::size_t maxLength) {
  if (string == nullptr || source < kZIRCRSMemoryMinimumValidAddress) return false;
  for (std::size_t i = 0; i < maxLength; ++i) {
    char byte = 0;
    if (source + i < source || !ZIRCRSReadMemory(source + i, &byte, 1)) return false;
    if (byte == '\0') break;
  }
  *string = reinterpret_cast<const char*>(source);
  return true;
}
