/*
 * Maps the x86_64 DWARF register numbers 0 to 16 onto the saved state of a thread context. A table
 * of member pointers, indexed by DWARF number, turns each read or write into one index and one
 * member access. A null context or a number of 17 or more is refused: a get returns 0, a set
 * returns false and changes nothing.
 */
#include "crash/capture/crashtime/ZIRCRSDwarfRegisters.h"

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"

namespace {

// The x86_64 DWARF register numbers in the thread context.
constexpr std::uint64_t ZIRCRSThreadState::*kDwarfRegisters[kZIRCRSDwarfRegisterCount] = {
    &ZIRCRSThreadState::rax, &ZIRCRSThreadState::rdx, &ZIRCRSThreadState::rcx,
    &ZIRCRSThreadState::rbx, &ZIRCRSThreadState::rsi, &ZIRCRSThreadState::rdi,
    &ZIRCRSThreadState::rbp, &ZIRCRSThreadState::rsp, &ZIRCRSThreadState::r8,
    &ZIRCRSThreadState::r9,  &ZIRCRSThreadState::r10, &ZIRCRSThreadState::r11,
    &ZIRCRSThreadState::r12, &ZIRCRSThreadState::r13, &ZIRCRSThreadState::r14,
    &ZIRCRSThreadState::r15, &ZIRCRSThreadState::rip,
};

}  // namespace

std::uint64_t ZIRCRSDwarfUnwindGetRegisterValue(const ZIRCRSThreadContext* registers,
                                                std::uint64_t number) {
  if (registers == nullptr) return 0;
  // The table is in DWARF order, not in the order of the context's fields, so an index is the
  // register number itself: 0 reads rax, 1 reads rdx, 7 reads rsp and 16 reads rip.
  if (number >= kZIRCRSDwarfRegisterCount) {
    ZIRCRSSDKLogWarn("Error: Unrecognized get register number %llu\n",
                     static_cast<unsigned long long>(number));
    return 0;
  }
  // For example, number 6 selects &ZIRCRSThreadState::rbp, and the value read is
  // registers->ss.rbp.
  return registers->ss.*kDwarfRegisters[number];
}

bool ZIRCRSDwarfUnwindSetRegisterValue(ZIRCRSThreadContext* registers, std::uint64_t number,
                                       std::uint64_t value) {
  if (registers == nullptr) return false;
  if (number >= kZIRCRSDwarfRegisterCount) {
    ZIRCRSSDKLogWarn("Unrecognized set register number %llu\n",
                     static_cast<unsigned long long>(number));
    return false;
  }
  registers->ss.*kDwarfRegisters[number] = value;
  return true;
}
