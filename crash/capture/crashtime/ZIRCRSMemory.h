// Fault-safe reads of our own process's memory, for code that follows pointers it cannot trust
// while a crash is recorded: a bad address makes the read fail instead of faulting again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Nothing is ever mapped at the lowest addresses: a pointer below this one is a null pointer, or
// a small number taken for one, and counts as absent throughout the capture core.
inline constexpr std::uintptr_t kZIRCRSMinimumValidPointer = 4096;

// Whether a pointer, or an address held as a number, is one the capture core follows at all (at
// kZIRCRSMinimumValidPointer or above). It says nothing of whether memory is mapped there: that
// only a fault-safe read tells. Async-signal-safe.
inline bool ZIRCRSPointerIsValid(std::uintptr_t address) {
  return address >= kZIRCRSMinimumValidPointer;
}
inline bool ZIRCRSPointerIsValid(const void* pointer) {
  return ZIRCRSPointerIsValid(reinterpret_cast<std::uintptr_t>(pointer));
}

// Copies length bytes from the source address of this process into the destination. False,
// without faulting, when any of the source bytes is unmapped or unreadable (the kernel copies
// through process_vm_readv, which answers such a range with EFAULT), when the source lies below
// 4096 or the range wraps around, or when the destination is absent. Async-signal-safe.
bool ZIRCRSReadMemory(std::uintptr_t source, void* destination, std::size_t length);

// Copies as many of the leading bytes of [source, source + length) as can be read, with one
// system call for up to kZIRCRSMemoryPrefixPages pages, and returns how many: length when all
// of them, fewer when the range runs into an unreadable page, 0 when its first byte cannot be
// read, the source lies below 4096, the range wraps around or the destination is absent. self
// is this process's id (getpid), which a caller that reads many times takes once: a forked
// child must take its own. Async-signal-safe.
std::size_t ZIRCRSReadMemoryPrefix(pid_t self, std::uintptr_t source, void* destination,
                                   std::size_t length);
// Pages one ZIRCRSReadMemoryPrefix call reads with one system call; a longer range takes more.
inline constexpr std::size_t kZIRCRSMemoryPrefixPages = 8;

// Bytes copied by one read into a ZIRCRSMemoryWindow: a frame-pointer walk goes up the stack a
// few dozen bytes a frame, and an image's headers lie together at its start, so one read serves
// the frames of a page or more, or all of an image's headers, instead of a read for each.
inline constexpr std::size_t kZIRCRSMemoryWindowSize = 4096;

// A copy of [start, start + length) of memory read many times in a row (a stack being walked, an
// image's headers), which lives with its reader on the recording thread's stack. Valid for as
// long as the memory does not change: one walk of a stopped thread. Zeroed, or after
// ZIRCRSMemoryWindowReset, it holds nothing.
struct ZIRCRSMemoryWindow {
  // This process's id for the reads; 0 until the first one.
  pid_t self;
  std::uintptr_t start;
  std::size_t length;
  alignas(8) std::uint8_t bytes[kZIRCRSMemoryWindowSize];
};

// Empties the window without writing its bytes.
void ZIRCRSMemoryWindowReset(ZIRCRSMemoryWindow* window);

// ZIRCRSReadMemory through the window: the same bytes and the same failures. A read the window
// does not hold refills it, with one read, from the read's first byte up to
// kZIRCRSMemoryWindowSize bytes on, stopping before the first unreadable page; a refill that does
// not reach the read's last byte (the read runs into an unmapped page) leaves the window empty
// and the read to ZIRCRSReadMemory of its own bytes. Reads longer than the window go there as
// well. A null window reads straight through. Async-signal-safe.
bool ZIRCRSMemoryWindowRead(ZIRCRSMemoryWindow* window, std::uintptr_t source, void* destination,
                            std::size_t length);

// Checks, one byte at a time through ZIRCRSReadMemory, that the text at the source can be read
// up to its NUL or for maxLength bytes, whichever comes first, and then hands back the source
// address itself: nothing is copied. A text with no NUL within maxLength still counts as
// readable, so a caller must itself stop after maxLength bytes. False when a byte cannot be
// read, the source lies below 4096 or the output place is absent. Async-signal-safe.
bool ZIRCRSReadString(std::uintptr_t source, const char** string, std::size_t maxLength);
