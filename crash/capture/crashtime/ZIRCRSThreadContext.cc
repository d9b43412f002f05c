/*
 * Copies a signal handler's register state into a ZIRCRSThreadContext and lets the unwinder read
 * and rewrite that copy's PC, stack and frame pointers as it steps from frame to frame; the
 * accessors write only the copy, never the signal frame.
 */
#include "crash/capture/crashtime/ZIRCRSThreadContext.h"

#include <cstring>

#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

// Entries of gregs are signed; the cast keeps their bits, so an address with the top bit set reads
// as the same 64-bit value.
std::uint64_t greg(const ucontext_t* userContext, int index) {
  return static_cast<std::uint64_t>(userContext->uc_mcontext.gregs[index]);
}

}  // namespace

void ZIRCRSThreadContextFromUserContext(const ucontext_t* userContext,
                                        ZIRCRSThreadContext* context) {
  if (context == nullptr) return;
  std::memset(context, 0, sizeof *context);
  if (userContext == nullptr) return;
  context->es.trapno = greg(userContext, REG_TRAPNO);
  context->es.err = greg(userContext, REG_ERR);
  context->es.faultvaddr = greg(userContext, REG_CR2);

  ZIRCRSThreadState& ss = context->ss;
  ss.rax = greg(userContext, REG_RAX);
  ss.rbx = greg(userContext, REG_RBX);
  ss.rcx = greg(userContext, REG_RCX);
  ss.rdx = greg(userContext, REG_RDX);
  ss.rdi = greg(userContext, REG_RDI);
  ss.rsi = greg(userContext, REG_RSI);
  ss.rbp = greg(userContext, REG_RBP);
  ss.rsp = greg(userContext, REG_RSP);
  ss.r8 = greg(userContext, REG_R8);
  ss.r9 = greg(userContext, REG_R9);
  ss.r10 = greg(userContext, REG_R10);
  ss.r11 = greg(userContext, REG_R11);
  ss.r12 = greg(userContext, REG_R12);
  ss.r13 = greg(userContext, REG_R13);
  ss.r14 = greg(userContext, REG_R14);
  ss.r15 = greg(userContext, REG_R15);
  ss.rip = greg(userContext, REG_RIP);
  ss.rflags = greg(userContext, REG_EFL);
  // The kernel packs the segment selectors into one word: cs, gs, fs (and ss), 16 bits each.
  const std::uint64_t selectors = greg(userContext, REG_CSGSFS);
  // For a packed word 0x0000000300020001, cs reads 1, gs 2 and fs 3; the top 16 bits are not kept.
  ss.cs = selectors & 0xffff;
  ss.gs = (selectors >> 16) & 0xffff;
  ss.fs = (selectors >> 32) & 0xffff;

  // The save area lies in the signal frame, on the interrupted thread's stack, while the handler
  // runs.
  if (userContext->uc_mcontext.fpregs != nullptr) {
    std::memcpy(&context->fs, userContext->uc_mcontext.fpregs, sizeof context->fs);
  }
}

std::uintptr_t ZIRCRSThreadContextGetPC(const ZIRCRSThreadContext* context) {
  return context == nullptr ? 0 : context->ss.rip;
}

// takeReturnAddressAt sets a found return address here, ZIRCRSUnwindNextFrameUsingAllStrategies
// moves a return address one byte back through it, and a zero frame pointer ends the walk by
// setting it to 0.
bool ZIRCRSThreadContextSetPC(ZIRCRSThreadContext* context, std::uintptr_t value) {
  if (context == nullptr) return false;
  context->ss.rip = value;
  return true;
}

std::uintptr_t ZIRCRSThreadContextGetStackPointer(const ZIRCRSThreadContext* context) {
  return context == nullptr ? 0 : context->ss.rsp;
}

bool ZIRCRSThreadContextSetStackPointer(ZIRCRSThreadContext* context, std::uintptr_t value) {
  if (!ZIRCRSPointerIsValid(context)) return false;
  context->ss.rsp = value;
  return true;
}

// ZIRCRSUnwindNextFrameUsingAllStrategies ends the walk when this reads 0, and the stack scan uses
// it as the end of its range.
std::uintptr_t ZIRCRSThreadContextGetFramePointer(const ZIRCRSThreadContext* context) {
  return ZIRCRSPointerIsValid(context) ? context->ss.rbp : 0;
}

bool ZIRCRSThreadContextSetFramePointer(ZIRCRSThreadContext* context, std::uintptr_t value) {
  if (!ZIRCRSPointerIsValid(context)) return false;
  context->ss.rbp = value;
  return true;
}
