// ZIRCRSThreadContext: the machine state of one thread (exception, general-purpose and float
// registers) as the crash records and the unwinder use it, copied out of a signal's user
// context so that it outlives the signal frame it came from.
#pragma once

#include <sys/ucontext.h>

#include <cstdint>

// The records describe x86_64 registers; another machine needs its own register set here and in
// the thread records before anything of the capture core is built for it.
#if !defined(__x86_64__)
static_assert(false, "the thread context describes x86_64 registers only");
#endif

// Why the thread stopped, as the kernel reports it with the signal.
struct ZIRCRSThreadExceptionState {
  std::uint64_t trapno;
  std::uint64_t err;
  // The faulting address of a page fault.
  std::uint64_t faultvaddr;
};

// The general-purpose registers, in the order the "registers" record lists them.
struct ZIRCRSThreadState {
  std::uint64_t rax;
  std::uint64_t rbx;
  std::uint64_t rcx;
  std::uint64_t rdx;
  std::uint64_t rdi;
  std::uint64_t rsi;
  std::uint64_t rbp;
  std::uint64_t rsp;
  std::uint64_t r8;
  std::uint64_t r9;
  std::uint64_t r10;
  std::uint64_t r11;
  std::uint64_t r12;
  std::uint64_t r13;
  std::uint64_t r14;
  std::uint64_t r15;
  std::uint64_t rip;
  std::uint64_t rflags;
  std::uint64_t cs;
  std::uint64_t fs;
  std::uint64_t gs;
};

struct ZIRCRSThreadContext {
  ZIRCRSThreadExceptionState es;
  ZIRCRSThreadState ss;
  // The legacy save area (x87, MXCSR and the SSE registers); zero when the signal frame
  // carried none.
  struct _libc_fpstate fs;
};

// Copies the registers out of a signal handler's user context; the context is zeroed first, and
// stays zero for an absent user context. Async-signal-safe.
void ZIRCRSThreadContextFromUserContext(const ucontext_t* userContext,
                                        ZIRCRSThreadContext* context);

// Accessors for the unwinder. The PC and stack-pointer getters and the PC setter take only a
// null context as absent; the others take any address below 4096 as absent. An absent context
// reads 0 and cannot be set (false).
std::uintptr_t ZIRCRSThreadContextGetPC(const ZIRCRSThreadContext* context);
bool ZIRCRSThreadContextSetPC(ZIRCRSThreadContext* context, std::uintptr_t value);
std::uintptr_t ZIRCRSThreadContextGetStackPointer(const ZIRCRSThreadContext* context);
bool ZIRCRSThreadContextSetStackPointer(ZIRCRSThreadContext* context, std::uintptr_t value);
std::uintptr_t ZIRCRSThreadContextGetFramePointer(const ZIRCRSThreadContext* context);
bool ZIRCRSThreadContextSetFramePointer(ZIRCRSThreadContext* context, std::uintptr_t value);
