// Fault-safe reads of our own process's memory, for code that follows pointers it cannot trust
// while a crash is recorded: a bad address makes the read fail instead of faulting again.
#pragma once

#include <cstddef>
#include <cstdint>

// Copies length bytes from the source address of this process into the destination. False,
// without faulting, when any of the source bytes is unmapped or unreadable (the kernel copies
// through process_vm_readv, which answers such a range with EFAULT), when the source lies below
// 4096 or the range wraps around, or when the destination is absent. Async-signal-safe.
bool ZIRCRSReadMemory(std::uintptr_t source, void* destination, std::size_t length);

// Checks, one byte at a time through ZIRCRSReadMemory, that the text at the source can be read
// up to its NUL or for maxLength bytes, whichever comes first, and then hands back the source
// address itself: nothing is copied. A text with no NUL within maxLength still counts as
// readable, so a caller must itself stop after maxLength bytes. False when a byte cannot be
// read, the source lies below 4096 or the output place is absent. Async-signal-safe.
bool ZIRCRSReadString(std::uintptr_t source, const char** string, std::size_t maxLength);
