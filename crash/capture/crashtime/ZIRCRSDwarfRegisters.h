// The DWARF register numbers of x86_64 on the thread context: the call-frame rules and the
// expressions name registers by these numbers. Crash-time code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSThreadContext.h"

// DWARF registers 0-16 of x86_64: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8-r15, and 16 the
// return address (rip).
inline constexpr std::size_t kZIRCRSDwarfRegisterCount = 17;

// DWARF register numbers 0-16 onto the thread context; others read 0 and cannot be set.
std::uint64_t ZIRCRSDwarfUnwindGetRegisterValue(const ZIRCRSThreadContext* registers,
                                                std::uint64_t number);
bool ZIRCRSDwarfUnwindSetRegisterValue(ZIRCRSThreadContext* registers, std::uint64_t number,
                                       std::uint64_t value);
