/*
 * Unwinds one x86_64 stack frame from DWARF call-frame information. Given a thread's registers and
 * an image's .eh_frame_hdr, it checks the image's extent from its ELF program headers and
 * binary-searches the header's table for the FDE that covers the PC. It then parses that FDE and
 * its CIE, runs the CIE's program and then the FDE's up to the PC to get a row of rules, and turns
 * the registers into the caller's by computing the CFA and each saved register. All reads of
 * records, programs and expressions go through a cursor bounded by a section and a reader; a null
 * reader means this process's memory, and the read-ahead reader puts LRU windows of bytes in front
 * of either. A walk state carries caches of images, found records with their last row, and windows
 * from one frame to the next, tagged by image base, header address and load so that a remapped
 * image replaces whatever overlapped it.
 */
#include "crash/capture/crashtime/ZIRCRSDwarfUnwind.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

// The largest signed 64-bit value, used as the PC limit that lets a program run to its end;
// runPrograms adds one to a PC offset only below it, so the limit itself never overflows.
constexpr std::int64_t kDwarfNoPCLimit = 0x7FFFFFFFFFFFFFFF;
// An encoding byte of this value means the field is absent:
// ZIRCRSParseAddressWithEncodingAndAdvance returns 0 without reading, and findRecord refuses a
// table count given this way.
constexpr std::uint8_t kDwarfEncodingOmit = 0xFF;
// The encoding bit that makes the decoded value an address whose 8 bytes hold the real value.
constexpr std::uint8_t kDwarfEncodingIndirect = 0x80;
// The one table layout of .eh_frame_hdr searched: 4-byte signed values relative to its start.
constexpr std::uint8_t kDwarfEncodingDataRelSData4 = 0x3B;
// Index 7 in kDwarfRegisters is rsp; ZIRCRSDwarfUnwindAssignRegisters sets the caller's value to
// the CFA, overriding any rule for it.
constexpr std::uint64_t kDwarfStackPointerRegister = 7;
// Index 16 in kDwarfRegisters is rip: its rule gives the caller's PC, and an undefined rule for it
// marks the outermost frame in applyRules.
constexpr std::uint64_t kDwarfReturnAddressRegister = 16;
// Program headers looked at for an image's extent, as the image table does.
constexpr std::uint32_t kDwarfMaxProgramHeaders = 256;

// Only turns an address into a pointer for %p in log lines; nothing is dereferenced through it.
void* asPointer(std::uintptr_t address) { return reinterpret_cast<void*>(address); }

// Declared ahead because readFromLastWindow tells a read-ahead reader apart by comparing
// reader->read with this function's address.
bool readAheadRead(const void* context, std::uintptr_t address, void* destination,
                   std::size_t length);

// A read that the window of the read before holds, without the call through the reader: the
// programs and the fields of the records are read a byte or a few at a time, one after the
// other, and this is all that most of those reads cost.
[[gnu::always_inline]] inline bool readFromLastWindow(const ZIRCRSBinaryImageReader* reader,
                                                      std::uintptr_t address, void* destination,
                                                      std::size_t length) {
  // Only a read-ahead reader has windows; a null reader or any other reader falls through to
  // dwarfReadThroughReader.
  if (reader == nullptr || reader->read != readAheadRead) return false;
  auto* ahead = static_cast<ZIRCRSDwarfReadAhead*>(const_cast<void*>(reader->context));
  ZIRCRSDwarfWindow& window = ahead->windows[ahead->last];
  // The offset is unsigned, so a read below the window wraps it to a huge value; the explicit
  // address < start test keeps that case out. Example: a window at 0x1000 of 0x800 bytes and an
  // 8-byte read at 0x17FC gives offset 0x7FC, leaving only 4 bytes, so the read takes the slow
  // path.
  const std::uintptr_t offset = address - window.start;
  if (address < window.start || offset >= window.length || window.length - offset < length) {
    return false;
  }
  // Stamps the window just as readAheadRead does on a hit, so the LRU order does not depend on
  // which path served the read.
  window.lastUse = ++ahead->uses;
  std::memcpy(destination, window.bytes + offset, length);
  return true;
}

// Kept out of line so that only the window check is inlined into every field read.
[[gnu::noinline]] bool dwarfReadThroughReader(const ZIRCRSBinaryImageReader* reader,
                                              std::uintptr_t address, void* destination,
                                              std::size_t length) {
  // A null reader means the current process's own memory, read through ZIRCRSReadMemory.
  if (reader == nullptr) return ZIRCRSReadMemory(address, destination, length);
  // A reader without a read function fails every read rather than being called.
  return reader->read != nullptr && reader->read(reader->context, address, destination, length);
}

[[gnu::always_inline]] inline bool dwarfRead(const ZIRCRSBinaryImageReader* reader,
                                             std::uintptr_t address, void* destination,
                                             std::size_t length) {
  // The last window is tried first; only a miss pays for the call through the reader.
  return readFromLastWindow(reader, address, destination, length) ||
         dwarfReadThroughReader(reader, address, destination, length);
}

// length bytes at the cursor, which moves past them; the end is never passed.
[[gnu::always_inline]] inline bool cursorRead(ZIRCRSDwarfCursor* cursor, void* destination,
                                              std::size_t length) {
  // The position > end test comes before end - position so that the subtraction cannot wrap. The
  // failed flag is sticky: once set, every later read fails, so a caller can read several fields
  // and check failed once at the end.
  if (cursor->failed || cursor->position > cursor->end || cursor->end - cursor->position < length ||
      !dwarfRead(cursor->reader, cursor->position, destination, length)) {
    // A read that fails leaves the position where it was but marks the cursor failed for good.
    cursor->failed = true;
    return false;
  }
  cursor->position += length;
  return true;
}

// Moves the cursor over length bytes without reading them.
bool cursorSkip(ZIRCRSDwarfCursor* cursor, std::uint64_t length) {
  // Same bounds as cursorRead, but nothing is fetched, so skipping over unreadable bytes inside
  // the section still succeeds.
  if (cursor->failed || cursor->position > cursor->end || cursor->end - cursor->position < length) {
    cursor->failed = true;
    return false;
  }
  cursor->position += length;
  return true;
}

// Assembles the value low byte first, whatever the host's byte order; on a failed read it returns
// 0 and the cursor is left marked failed.
template <typename T> [[gnu::always_inline]] inline T readLittleEndian(ZIRCRSDwarfCursor* cursor) {
  std::uint8_t bytes[sizeof(T)] = {};
  // A null cursor gives 0 without marking anything; callers that check cursor->failed afterwards
  // must not pass null.
  if (cursor == nullptr || !cursorRead(cursor, bytes, sizeof bytes)) return 0;
  std::uint64_t value = 0;
  // Example: bytes 0x34 then 0x12 give 0x1234.
  for (std::size_t i = 0; i < sizeof bytes; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
  return static_cast<T>(value);
}

// The x86_64 DWARF register numbers in the thread context.
constexpr std::uint64_t ZIRCRSThreadState::*kDwarfRegisters[kZIRCRSDwarfRegisterCount] = {
    &ZIRCRSThreadState::rax, &ZIRCRSThreadState::rdx, &ZIRCRSThreadState::rcx,
    &ZIRCRSThreadState::rbx, &ZIRCRSThreadState::rsi, &ZIRCRSThreadState::rdi,
    &ZIRCRSThreadState::rbp, &ZIRCRSThreadState::rsp, &ZIRCRSThreadState::r8,
    &ZIRCRSThreadState::r9,  &ZIRCRSThreadState::r10, &ZIRCRSThreadState::r11,
    &ZIRCRSThreadState::r12, &ZIRCRSThreadState::r13, &ZIRCRSThreadState::r14,
    &ZIRCRSThreadState::r15, &ZIRCRSThreadState::rip,
};

// ---- The expression machine's own steps -----------------------------------------------------

bool ZIRCRSDwarfExpressionMachineIsValid(const ZIRCRSDwarfExpressionMachine* machine) {
  // Every push, pop, step and result goes through this check, so a machine whose stackPointer
  // became -1 after an overflow or underflow refuses all later work.
  if (machine == nullptr) {
    ZIRCRSSDKLogWarn("Error: invalid inputs\n");
    return false;
  }
  // The cursor's position must still be a plausible pointer and the register set must be present,
  // because breg opcodes read registers through it.
  if (!ZIRCRSPointerIsValid(machine->cursor.position) || machine->registers == nullptr) {
    ZIRCRSSDKLogWarn("Error: DWARF machine pointers invalid\n");
    return false;
  }
  // stackPointer counts the values on the stack: 0 is empty and kZIRCRSDwarfExpressionStackSize is
  // full; anything else means the machine was poisoned.
  if (machine->stackPointer < 0 ||
      machine->stackPointer > static_cast<std::int32_t>(kZIRCRSDwarfExpressionStackSize)) {
    ZIRCRSSDKLogWarn("Error: DWARF machine stack invalid\n");
    return false;
  }
  return true;
}

bool ZIRCRSDwarfExpressionMachinePush(ZIRCRSDwarfExpressionMachine* machine, std::uint64_t value) {
  if (!ZIRCRSDwarfExpressionMachineIsValid(machine)) return false;
  // A push onto a full stack poisons the machine instead of overwriting, so the expression's final
  // result can never be read.
  if (machine->stackPointer == static_cast<std::int32_t>(kZIRCRSDwarfExpressionStackSize)) {
    machine->stackPointer = -1;
    return false;
  }
  // stackPointer is both the count and the index of the next free slot.
  machine->stack[machine->stackPointer++] = value;
  return true;
}

// The output is zeroed first, so a failed pop always leaves 0 in *value.
bool ZIRCRSDwarfExpressionMachinePop(ZIRCRSDwarfExpressionMachine* machine, std::uint64_t* value) {
  *value = 0;
  if (!ZIRCRSDwarfExpressionMachineIsValid(machine)) return false;
  // A pop from an empty stack poisons the machine the same way an overflowing push does.
  if (machine->stackPointer == 0) {
    machine->stackPointer = -1;
    return false;
  }
  *value = machine->stack[--machine->stackPointer];
  return true;
}

// ---- Call-frame instructions ----------------------------------------------------------------

bool dwarfRegisterIsValid(std::uint64_t number) { return number < kZIRCRSDwarfRegisterCount; }

// An offset operand in units of the data alignment, in bytes. Wraps like the sums it takes part
// in: a hostile factor gives a wrong address, which the fault-safe reads refuse.
std::int64_t factoredOffset(std::uint64_t factor, const ZIRCRSDwarfCIERecord& cie) {
  // Example: factor 2 with a data alignment factor of -8 multiplies as 2 * 0xFFFFFFFFFFFFFFF8,
  // which wraps to -16 once cast back to signed.
  return static_cast<std::int64_t>(factor * static_cast<std::uint64_t>(cie.dataAlignFactor));
}

// A block operand (ULEB128 length, then its bytes): its address, and the cursor moved past it.
bool skipBlock(ZIRCRSDwarfCursor* cursor, std::uintptr_t* block) {
  *block = cursor->position;
  // The recorded address is that of the ULEB128 length itself, not of the first byte after it: the
  // expression machine's PrepareForExecution reads the length again from there.
  const std::uint64_t length = ZIRCRSReadUleb128Advance(cursor);
  return !cursor->failed && cursorSkip(cursor, length);
}

// One instruction whose opcode was read; false when it is outside the subset or its operands
// cannot be read.
bool ZIRCRSDwarfExecuteInstruction(ZIRCRSDwarfCursor* cursor, std::uint8_t opcode,
                                   const ZIRCRSDwarfCIERecord& cie, ZIRCRSDwarfState* state,
                                   std::uint64_t* location) {
  // The low six bits carry the operand of the three opcodes that pack it into the opcode byte: a
  // delta for advance_loc and a register for offset and restore.
  const std::uint8_t operand = opcode & 0x3F;
  // A top-bits value of 0 is not one of the packed opcodes, so it falls through to the full-byte
  // switch below.
  switch (opcode & 0xC0) {
  case 0x40: {
    ZIRCRSSDKLogWarn("DW_CFA_advance_loc %u\n", static_cast<unsigned>(operand));
    *location += operand * cie.codeAlignFactor;
    return true;
  }
  case 0x80: {
    const std::uint64_t offset = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    // Example: a factored offset of 2 with a data alignment factor of -8 gives -16, so the
    // register is saved at CFA - 16.
    const std::uint64_t value = offset * static_cast<std::uint64_t>(cie.dataAlignFactor);
    ZIRCRSSDKLogWarn("DW_CFA_offset %u, %lld\n", static_cast<unsigned>(operand),
                     static_cast<long long>(value));
    if (!dwarfRegisterIsValid(operand)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_offset register number\n");
      return false;
    }
    // The register's caller value will be read from memory at CFA + value.
    state->registers[operand] = {ZIRCRSDwarfRegisterAtCFAOffset, value};
    return true;
  }
  case 0xC0:
    ZIRCRSSDKLogWarn("DW_CFA_restore %u\n", static_cast<unsigned>(operand));
    if (!dwarfRegisterIsValid(operand)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_restore register number\n");
      return false;
    }
    // Restores the rule the CIE's program left, which runPrograms copies into initialRegisters;
    // while the CIE's own program runs, those are still the cleared rules.
    state->registers[operand] = state->initialRegisters[operand];
    return true;
  default:
    break;
  }

  switch (opcode) {
  case 0x00:
    ZIRCRSSDKLogWarn("DW_CFA_nop\n");
    return true;
  case 0x01: {
    const std::uint64_t address =
        ZIRCRSParseAddressWithEncodingAndAdvance(cursor, cie.pointerEncoding);
    // Both a cursor failure and the invalid-address sentinel stop the program, so a bad operand
    // never becomes the new location.
    if (cursor->failed || address == kZIRCRSDwarfInvalidAddress) return false;
    ZIRCRSSDKLogWarn("DW_CFA_set_loc %lu\n", static_cast<unsigned long>(address));
    *location = address;
    return true;
  }
  case 0x02:
  case 0x03:
  case 0x04: {
    std::uint64_t delta = 0;
    // The three forms differ only in the width of the unsigned delta: one, two or four bytes.
    if (opcode == 0x02) {
      delta = ZIRCRSReadU8Advance(cursor);
      ZIRCRSSDKLogWarn("DW_CFA_advance_loc1 %lld\n", static_cast<long long>(delta));
    } else if (opcode == 0x03) {
      delta = ZIRCRSReadU16Advance(cursor);
      ZIRCRSSDKLogWarn("DW_CFA_advance_loc2 %lld\n", static_cast<long long>(delta));
    } else {
      delta = ZIRCRSReadU32Advance(cursor);
      ZIRCRSSDKLogWarn("DW_CFA_advance_loc4 %lld\n", static_cast<long long>(delta));
    }
    // One check covers all three widths, since each reader marks the cursor failed on a short
    // read.
    if (cursor->failed) return false;
    *location += delta * cie.codeAlignFactor;
    return true;
  }
  case 0x08: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogWarn("DW_CFA_same_value %llu\n", static_cast<unsigned long long>(reg));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_same_value register number\n");
      return false;
    }
    // An Unchanged rule makes ZIRCRSDwarfUnwindAssignRegisters skip the register, so the caller
    // keeps the callee's value.
    state->registers[reg] = {ZIRCRSDwarfRegisterUnchanged, 0};
    return true;
  }
  case 0x09: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    const std::uint64_t reg2 = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogWarn("DW_CFA_register %llu %llu\n", static_cast<unsigned long long>(reg),
                     static_cast<unsigned long long>(reg2));
    // Both register numbers must index kDwarfRegisters: the first is written and the second is
    // read by ZIRCRSDwarfGetSavedRegister.
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_register number\n");
      return false;
    }
    if (!dwarfRegisterIsValid(reg2)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_register value\n");
      return false;
    }
    // The caller's value of reg is taken from the callee's value of reg2.
    state->registers[reg] = {ZIRCRSDwarfRegisterInRegister, reg2};
    return true;
  }
  case 0x0C: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    const std::uint64_t offset = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogWarn("DW_CFA_def_cfa %llu, %lld\n", static_cast<unsigned long long>(reg),
                     static_cast<long long>(offset));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_def_cfa register number\n");
      return false;
    }
    state->cfaRegister = reg;
    // This offset is a plain unsigned byte count, not factored, unlike the _sf form below.
    state->cfaRegisterOffset = static_cast<std::int64_t>(offset);
    // A CFA given by a register replaces one given by an expression.
    state->cfaExpression = 0;
    return true;
  }
  case 0x0D: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogWarn("DW_CFA_def_cfa_register %llu\n", static_cast<unsigned long long>(reg));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_def_cfa_register register number\n");
      return false;
    }
    state->cfaRegister = reg;
    // Only the register changes; the offset set before stays.
    state->cfaExpression = 0;
    return true;
  }
  case 0x0E: {
    const std::uint64_t offset = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogWarn("DW_CFA_def_cfa_offset %lld\n", static_cast<long long>(offset));
    // The register and any expression stay; while an expression is set, ZIRCRSDwarfGetCFA uses it
    // and never reads this offset.
    state->cfaRegisterOffset = static_cast<std::int64_t>(offset);
    return true;
  }
  case 0x0F: {
    std::uintptr_t block = 0;
    // The block's address is never 0 for a readable cursor, so a nonzero cfaExpression alone marks
    // the CFA as expression-defined.
    if (!skipBlock(cursor, &block)) return false;
    ZIRCRSSDKLogWarn("DW_CFA_def_cfa_expression %llu\n", static_cast<unsigned long long>(block));
    state->cfaRegister = kZIRCRSDwarfCFAExpressionRegister;
    state->cfaExpression = block;
    return true;
  }
  case 0x10:
  case 0x16: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    std::uintptr_t block = 0;
    // The register comes before the block, so the block is skipped only when the register number
    // was read.
    if (cursor->failed || !skipBlock(cursor, &block)) return false;
    if (opcode == 0x10) {
      ZIRCRSSDKLogWarn("DW_CFA_expression %llu %llu\n", static_cast<unsigned long long>(reg),
                       static_cast<unsigned long long>(block));
      if (!dwarfRegisterIsValid(reg)) {
        ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_expression register number\n");
        return false;
      }
      // At-expression: the expression computes an address and the caller's value is read from
      // there.
      state->registers[reg] = {ZIRCRSDwarfRegisterAtExpression, block};
    } else {
      ZIRCRSSDKLogWarn("DW_CFA_val_expression %llu %llu\n", static_cast<unsigned long long>(reg),
                       static_cast<unsigned long long>(block));
      if (!dwarfRegisterIsValid(reg)) {
        ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_val_expression register number\n");
        return false;
      }
      // Is-expression: the expression's result is the caller's value itself, with no memory read.
      state->registers[reg] = {ZIRCRSDwarfRegisterIsExpression, block};
    }
    return true;
  }
  case 0x05:
  case 0x11:
  case 0x14:
  case 0x15:
  case 0x2F: {
    // A register saved at, or equal to, the CFA plus a factored offset: unsigned or signed,
    // negated for the GNU form.
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    // Only the _sf forms carry a signed factor; reading a negative SLEB128 as unsigned still
    // multiplies to the right wrapped offset.
    const bool signedFactor = opcode == 0x11 || opcode == 0x15;
    const std::uint64_t factor = signedFactor
                                     ? static_cast<std::uint64_t>(ZIRCRSReadSleb128Advance(cursor))
                                     : ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    std::int64_t offset = factoredOffset(factor, cie);
    // Example: factor 2 and data alignment factor -8 give -16, which the GNU negative form turns
    // into +16.
    if (opcode == 0x2F) offset = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(offset));
    const char* name = opcode == 0x05   ? "DW_CFA_offset_extended"
                       : opcode == 0x11 ? "DW_CFA_offset_extended_sf"
                       : opcode == 0x14 ? "DW_CFA_val_offset"
                       : opcode == 0x15 ? "DW_CFA_val_offset_sf"
                                        : "DW_CFA_GNU_negative_offset_extended";
    ZIRCRSSDKLogWarn("%s %llu, %lld\n", name, static_cast<unsigned long long>(reg),
                     static_cast<long long>(offset));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid %s register number\n", name);
      return false;
    }
    const bool isValue = opcode == 0x14 || opcode == 0x15;
    // The val_offset forms make the value CFA + offset; the others read the caller's value from
    // memory at CFA + offset.
    state->registers[reg] = {isValue ? ZIRCRSDwarfRegisterIsCFAOffset
                                     : ZIRCRSDwarfRegisterAtCFAOffset,
                             static_cast<std::uint64_t>(offset)};
    return true;
  }
  case 0x06:
  case 0x07: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    const char* name = opcode == 0x06 ? "DW_CFA_restore_extended" : "DW_CFA_undefined";
    ZIRCRSSDKLogWarn("%s %llu\n", name, static_cast<unsigned long long>(reg));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid %s register number\n", name);
      return false;
    }
    // restore_extended returns to the CIE's rule; undefined makes the caller's value 0, and for
    // register 16 it marks the outermost frame.
    state->registers[reg] = opcode == 0x06
                                ? state->initialRegisters[reg]
                                : ZIRCRSDwarfRegisterRule{ZIRCRSDwarfRegisterUndefined, 0};
    return true;
  }
  case 0x0A:
    ZIRCRSSDKLogWarn("DW_CFA_remember_state\n");
    // The remembered rows live in a fixed array inside the state, so nesting is bounded by its
    // depth.
    if (state->rememberedCount >= kZIRCRSDwarfRememberedStateDepth) {
      ZIRCRSSDKLogWarn("Error: DW_CFA_remember_state nested deeper than %u\n",
                       static_cast<unsigned>(kZIRCRSDwarfRememberedStateDepth));
      return false;
    }
    // Assigns a ZIRCRSDwarfState to an element of the remembered array; restore_state below copies
    // those elements back into the ZIRCRSDwarfRules base.
    state->remembered[state->rememberedCount++] = *state;
    return true;
  case 0x0B:
    ZIRCRSSDKLogWarn("DW_CFA_restore_state\n");
    // A restore without a matching remember fails the whole program rather than reading a slot
    // that was never written.
    if (state->rememberedCount == 0) {
      ZIRCRSSDKLogWarn("Error: DW_CFA_restore_state without a remembered state\n");
      return false;
    }
    // Only the rules base is overwritten, so the count of remembered rows and the CIE's initial
    // rules survive the restore.
    static_cast<ZIRCRSDwarfRules&>(*state) = state->remembered[--state->rememberedCount];
    return true;
  case 0x12: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    const std::int64_t factor = ZIRCRSReadSleb128Advance(cursor);
    if (cursor->failed) return false;
    // Unlike def_cfa, this offset is signed and factored. Example: factor -2 with data alignment
    // factor -8 gives +16.
    const std::int64_t offset = factoredOffset(static_cast<std::uint64_t>(factor), cie);
    ZIRCRSSDKLogWarn("DW_CFA_def_cfa_sf %llu, %lld\n", static_cast<unsigned long long>(reg),
                     static_cast<long long>(offset));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_def_cfa_sf register number\n");
      return false;
    }
    state->cfaRegister = reg;
    state->cfaRegisterOffset = offset;
    state->cfaExpression = 0;
    return true;
  }
  case 0x13: {
    const std::int64_t factor = ZIRCRSReadSleb128Advance(cursor);
    if (cursor->failed) return false;
    // Only the offset changes; the CFA register and any expression stay as they were.
    state->cfaRegisterOffset = factoredOffset(static_cast<std::uint64_t>(factor), cie);
    ZIRCRSSDKLogWarn("DW_CFA_def_cfa_offset_sf %lld\n",
                     static_cast<long long>(state->cfaRegisterOffset));
    return true;
  }
  case 0x2E: {
    // The bytes of outgoing arguments pushed at this point: a matter for the exception
    // unwinder, which sets up a landing pad; the CFA's rule already counts them.
    const std::uint64_t size = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    // Accepted and only logged: the operand is read so that the cursor moves past it.
    ZIRCRSSDKLogWarn("DW_CFA_GNU_args_size %llu\n", static_cast<unsigned long long>(size));
    return true;
  }
  case 0x2D:
    // GNU_window_save: register windows of other processors; nothing on this one has them.
    ZIRCRSSDKLogWarn("Error: Unimplemented DWARF instruction 0x%x\n",
                     static_cast<unsigned>(opcode));
    return false;
  default:
    // Any other opcode stops the program, so the rules are never applied from a half-run program.
    ZIRCRSSDKLogWarn("Error: Unrecognized DWARF instruction 0x%x\n", static_cast<unsigned>(opcode));
    return false;
  }
}

// ---- Applying the rules ---------------------------------------------------------------------

bool ZIRCRSDwarfGetCFA(const ZIRCRSDwarfRules* state, const ZIRCRSThreadContext* registers,
                       const ZIRCRSDwarfSection& section, std::uint64_t* cfa) {
  // A nonzero cfaExpression wins over register and offset; the expression starts with 0 on its
  // stack. Otherwise the CFA is the register plus the offset, with wrapping arithmetic: a rule of
  // rsp + 16 with rsp at 0x7ffc1000 gives 0x7ffc1010.
  if (state->cfaExpression != 0) {
    if (!ZIRCRSDwarfEvalulateExpression(state->cfaExpression, registers, 0, cfa, section)) {
      ZIRCRSSDKLogWarn("Error: failed to compute CFA expression\n");
      return false;
    }
    return true;
  }
  *cfa = ZIRCRSDwarfUnwindGetRegisterValue(registers, state->cfaRegister) +
         static_cast<std::uint64_t>(state->cfaRegisterOffset);
  return true;
}

// Each failure path returns 0, which ZIRCRSDwarfUnwindAssignRegisters stores as the caller's
// value; an unreadable slot therefore gives a zero register rather than stopping the unwind.
std::uint64_t ZIRCRSDwarfGetSavedRegister(const ZIRCRSThreadContext* registers, std::uint64_t cfa,
                                          ZIRCRSDwarfRegisterRule rule,
                                          const ZIRCRSDwarfSection& section) {
  ZIRCRSSDKLogWarn("Getting register %x\n", static_cast<unsigned>(rule.location));
  std::uint64_t value = 0;
  switch (rule.location) {
  case ZIRCRSDwarfRegisterAtCFAOffset:
    // Example: CFA 0x7ffc1010 and a rule value of -8 read the 8 bytes at 0x7ffc1008, where an
    // x86_64 call leaves the return address.
    if (!dwarfRead(section.reader, cfa + rule.value, &value, sizeof value)) {
      ZIRCRSSDKLogWarn("Error: Unable to read CFA value\n");
      return 0;
    }
    return value;
  case ZIRCRSDwarfRegisterIsCFAOffset:
    // No memory read: the value is the address CFA + offset itself.
    return cfa + rule.value;
  case ZIRCRSDwarfRegisterUndefined:
    return 0;
  case ZIRCRSDwarfRegisterInRegister:
    // Reads from the callee's registers, which ZIRCRSDwarfUnwindAssignRegisters leaves untouched
    // until every rule has been applied.
    return ZIRCRSDwarfUnwindGetRegisterValue(registers, rule.value);
  case ZIRCRSDwarfRegisterAtExpression: {
    std::uint64_t address = 0;
    // Register expressions start with the CFA on the machine's stack, so an expression can build
    // on it directly.
    if (!ZIRCRSDwarfEvalulateExpression(rule.value, registers, cfa, &address, section)) {
      ZIRCRSSDKLogWarn("Error: unable to evaluate expression\n");
      return 0;
    }
    if (!dwarfRead(section.reader, address, &value, sizeof value)) {
      ZIRCRSSDKLogWarn("Error: Unable to read memory computed from expression\n");
      return 0;
    }
    return value;
  }
  case ZIRCRSDwarfRegisterIsExpression:
    if (!ZIRCRSDwarfEvalulateExpression(rule.value, registers, cfa, &value, section)) {
      ZIRCRSSDKLogWarn("Error: unable to evaluate expression\n");
      return 0;
    }
    return value;
  default:
    ZIRCRSSDKLogWarn("Error: Unrecognized register save location 0x%x\n",
                     static_cast<unsigned>(rule.location));
    return 0;
  }
}

bool ZIRCRSDwarfUnwindAssignRegisters(const ZIRCRSDwarfRules* state, ZIRCRSThreadContext* registers,
                                      std::uint64_t cfa, const ZIRCRSDwarfSection& section) {
  // Every rule reads the registers as they were in the callee, so the caller's are built apart.
  ZIRCRSThreadContext caller = *registers;
  // Registers are taken in DWARF number order, and each value comes from the unmodified callee
  // registers, so the order does not matter.
  for (std::uint64_t number = 0; number < kZIRCRSDwarfRegisterCount; ++number) {
    const ZIRCRSDwarfRegisterRule rule = state->registers[number];
    // An Unchanged register keeps the callee's value already copied into caller.
    if (rule.location == ZIRCRSDwarfRegisterUnchanged) continue;
    const std::uint64_t value = ZIRCRSDwarfGetSavedRegister(registers, cfa, rule, section);
    if (!ZIRCRSDwarfUnwindSetRegisterValue(&caller, number, value)) {
      ZIRCRSSDKLogWarn("Error: Unable to restore register value\n");
      return false;
    }
  }
  // The caller's stack pointer is by definition the CFA, and this write comes after the loop so it
  // replaces whatever a rule for register 7 gave.
  if (!ZIRCRSDwarfUnwindSetRegisterValue(&caller, kDwarfStackPointerRegister, cfa)) {
    ZIRCRSSDKLogWarn("Error: Unable to restore SP value\n");
    return false;
  }
  // Rules that move neither would have the walk repeat this frame.
  if (caller.ss.rsp == registers->ss.rsp) {
    ZIRCRSSDKLogWarn("Error: Stack pointer hasn't changed\n");
    return false;
  }
  // The same test for the return address: a row that leaves the PC as it was would make the next
  // step unwind the same frame again.
  if (ZIRCRSDwarfUnwindGetRegisterValue(&caller, kDwarfReturnAddressRegister) ==
      ZIRCRSDwarfUnwindGetRegisterValue(registers, kDwarfReturnAddressRegister)) {
    ZIRCRSSDKLogWarn("Error: PC hasn't changed\n");
    return false;
  }
  *registers = caller;
  return true;
}

// ---- The image's extent ----------------------------------------------------------------------

// An image's first bytes, read in one go: they hold its ELF header and, as every linker lays
// them out, its program headers.
struct ImageHead {
  // The process whose memory is read, passed to ZIRCRSReadMemoryPrefix.
  pid_t self;
  // Address of the image's first byte, where its ELF header should be.
  std::uintptr_t imageBase;
  // How many of bytes were actually read; it may be less than the buffer when the mapping ends or
  // turns unreadable early.
  std::size_t length;
  alignas(8) std::uint8_t bytes[1024];
};

// length bytes at offset from the image's header: from its first bytes when they hold them,
// else read apart.
bool readImageBytes(const ImageHead& head, std::uint64_t offset, void* destination,
                    std::size_t length) {
  // Example: with 1024 bytes held, a 56-byte program header at offset 64 is copied from the
  // buffer, while one at offset 2000 is read from memory at imageBase + 2000.
  if (offset <= head.length && length <= head.length - offset) {
    std::memcpy(destination, head.bytes + offset, length);
    return true;
  }
  std::uintptr_t at = 0;
  // An offset that would carry the address past the top of memory fails instead of wrapping
  // around.
  return !__builtin_add_overflow(head.imageBase, offset, &at) &&
         ZIRCRSReadMemoryPrefix(head.self, at, destination, length) == length;
}

bool readProgramHeader(const ImageHead& head, const ElfW(Ehdr) & elf, std::uint32_t index,
                       ElfW(Phdr) * program) {
  std::uint64_t offset = 0;
  // Entries are e_phentsize apart, which may be larger than ElfW(Phdr); only the first
  // sizeof(ElfW(Phdr)) bytes of each are read.
  return !__builtin_add_overflow(elf.e_phoff, static_cast<std::uint64_t>(index) * elf.e_phentsize,
                                 &offset) &&
         readImageBytes(head, offset, program, sizeof *program);
}

// ZIRCRSDwarfImageSection, reading as the process self.
bool imageSection(pid_t self, std::uintptr_t imageBase, std::uintptr_t address,
                  ZIRCRSDwarfSection* section) {
  *section = {0, 0, nullptr};
  ImageHead head;
  head.self = self;
  head.imageBase = imageBase;
  // A prefix read: bytes before an unreadable page are kept, so an image smaller than the buffer
  // still yields its header.
  head.length = ZIRCRSReadMemoryPrefix(self, imageBase, head.bytes, sizeof head.bytes);
  ElfW(Ehdr) elf;
  // Requires the ELF magic, the 64-bit class and entries at least as large as ElfW(Phdr), since
  // each header is read whole.
  if (!readImageBytes(head, 0, &elf, sizeof elf) ||
      std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64 ||
      elf.e_phentsize < sizeof(ElfW(Phdr))) {
    ZIRCRSSDKLogWarn("Error: No ELF header at %p\n", asPointer(imageBase));
    return false;
  }
  // Example: an image reporting 300 program headers has only the first 256 looked at.
  const std::uint32_t count =
      elf.e_phnum < kDwarfMaxProgramHeaders ? elf.e_phnum : kDwarfMaxProgramHeaders;
  // The extent in the image's own addresses; the segment that maps the start of the file maps
  // the header, which gives the load bias.
  bool mapsHeader = false;
  std::uint64_t headerAddress = 0;
  std::uint64_t lowest = ~std::uint64_t{0};
  std::uint64_t highest = 0;
  bool hasIndex = false;
  std::uint64_t index = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    ElfW(Phdr) program;
    // The first unreadable header ends the scan; what was gathered before it still counts.
    if (!readProgramHeader(head, elf, i, &program)) break;
    std::uint64_t segmentEnd = 0;
    // A loadable segment whose end would overflow is left out of the extent entirely.
    if (program.p_type == PT_LOAD &&
        !__builtin_add_overflow(program.p_vaddr, program.p_memsz, &segmentEnd)) {
      // Only the first loadable segment at file offset 0 is taken for the header's address.
      if (program.p_offset == 0 && !mapsHeader) {
        headerAddress = program.p_vaddr;
        mapsHeader = true;
      }
      if (program.p_vaddr < lowest) lowest = program.p_vaddr;
      if (segmentEnd > highest) highest = segmentEnd;
    } else if (program.p_type == PT_GNU_EH_FRAME) {
      // The header's address in the image's own addresses, compared against the caller's
      // ehFrameHdr once the bias is known.
      index = program.p_vaddr;
      hasIndex = true;
    }
  }
  // Sums that wrap give a range that holds nothing.
  const std::uintptr_t bias = imageBase - headerAddress;
  const std::uintptr_t start = bias + lowest;
  const std::uintptr_t end = bias + highest;
  // The index must be the image's own, where its program header puts it.
  if (!mapsHeader || !hasIndex || bias + index != address || start >= end || address < start ||
      address >= end) {
    ZIRCRSSDKLogWarn("Error: The image at %p does not hold %p\n", asPointer(imageBase),
                     asPointer(address));
    return false;
  }
  *section = {start, end, nullptr};
  return true;
}

// The .eh_frame_hdr table entry at index: its initial location and its FDE's address.
bool readTableEntry(const ZIRCRSDwarfSection& section, std::uintptr_t ehFrameHdr,
                    std::uintptr_t table, std::uint64_t index, std::uintptr_t* initialLocation,
                    std::uintptr_t* fde) {
  // Each entry is 8 bytes: two signed 32-bit values relative to the start of .eh_frame_hdr.
  ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, table + index * 8);
  // If the first read fails, the second fails too because the flag is sticky, so one check below
  // covers both.
  const auto location = static_cast<std::int32_t>(ZIRCRSReadU32Advance(&cursor));
  const auto address = static_cast<std::int32_t>(ZIRCRSReadU32Advance(&cursor));
  if (cursor.failed) {
    ZIRCRSSDKLogWarn("Error: Unable to read .eh_frame_hdr entry %u\n",
                     static_cast<unsigned>(index));
    return false;
  }
  *initialLocation = ehFrameHdr + static_cast<std::uintptr_t>(static_cast<std::int64_t>(location));
  *fde = ehFrameHdr + static_cast<std::uintptr_t>(static_cast<std::int64_t>(address));
  return true;
}

}  // namespace

// ---- Read-ahead ------------------------------------------------------------------------------

namespace {

// The reader's refusals come at page boundaries at the finest: 4096 is the smallest page size,
// and a larger page's boundaries are among its multiples.
constexpr std::uintptr_t kDwarfPageSize = 4096;
// Where a refill starts: at most this far before the read, never before its page (a window
// does not begin in a page the read itself does not touch).
constexpr std::uintptr_t kDwarfWindowAlignment = kZIRCRSDwarfWindowSize / 2;
// The masks below round down with alignment - 1, which needs a power of two; staying within a page
// keeps a window from starting in a page the read does not touch.
static_assert(kDwarfWindowAlignment <= kDwarfPageSize &&
              (kDwarfWindowAlignment & (kDwarfWindowAlignment - 1)) == 0);

pid_t readAheadProcess(ZIRCRSDwarfReadAhead* ahead) {
  // The process id is looked up once and cached; 0 means not yet known, as after
  // ZIRCRSDwarfWalkStateReset.
  if (ahead->process == 0) ahead->process = ::getpid();
  return ahead->process;
}

bool readAheadRead(const void* context, std::uintptr_t address, void* destination,
                   std::size_t length) {
  auto* ahead = static_cast<ZIRCRSDwarfReadAhead*>(const_cast<void*>(context));
  // With no underlying reader the windows hold this process's memory, read by pid; otherwise they
  // hold bytes from that reader, limited to the section.
  const bool live = ahead->reader == nullptr;
  const bool inSection =
      address >= ahead->start && address < ahead->end && ahead->end - address >= length;
  // Reads the windows cannot serve go straight through. A read no longer than the alignment always
  // fits a window: the refill starts at the read rounded down to the alignment, less than one
  // alignment before it. With a 256-byte window, a 16-byte read at 0x1234 gives a refill from
  // 0x1200 that needs 0x44 bytes.
  if (length == 0 || length > kDwarfWindowAlignment || (!live && !inSection) ||
      !ZIRCRSPointerIsValid(address) || address + length < address) {
    // A bypassed read still gets the underlying reader's own answer; a live one needs all its
    // bytes from the prefix read.
    if (!live) return dwarfRead(ahead->reader, address, destination, length);
    return length != 0 &&
           ZIRCRSReadMemoryPrefix(readAheadProcess(ahead), address, destination, length) == length;
  }
  // True when the window is filled and holds every byte of the read.
  const auto holds = [address, length](const ZIRCRSDwarfWindow& window) {
    return window.length != 0 && address >= window.start &&
           address - window.start < window.length &&
           window.length - (address - window.start) >= length;
  };
  // A record's fields are read one after the other: mostly from the window read last.
  ZIRCRSDwarfWindow* window = &ahead->windows[ahead->last];
  // If the scan finds no hit, it has visited every window, so oldest ends as the least recently
  // used of all.
  ZIRCRSDwarfWindow* oldest = &ahead->windows[0];
  if (!holds(*window)) {
    window = nullptr;
    for (ZIRCRSDwarfWindow& candidate : ahead->windows) {
      if (holds(candidate)) {
        window = &candidate;
        break;
      }
      if (candidate.lastUse < oldest->lastUse) oldest = &candidate;
    }
  }
  if (window == nullptr) {
    // The least recently used window is emptied before the refill, so a failed refill leaves no
    // stale bytes under an old start.
    window = oldest;
    window->length = 0;
    // Rounded down to the alignment: with an alignment of 128, a read at 0x1234 starts its window
    // at 0x1200.
    std::uintptr_t from = address & ~(kDwarfWindowAlignment - 1);
    if (live) {
      // One read, which keeps what lies before an unreadable page: the window is good when it
      // holds the read's bytes.
      const std::size_t got = ZIRCRSReadMemoryPrefix(readAheadProcess(ahead), from, window->bytes,
                                                     kZIRCRSDwarfWindowSize);
      // The window must reach the last byte of the read. Example: from 0x1200, a read at 0x1234 of
      // 8 bytes needs at least 0x3C bytes.
      if (got < address - from + length) return false;
      window->start = from;
      window->length = got;
    } else {
      // A window that would run into an unreadable page must not fail the bytes before it: then
      // up to the page's end, and at last the read's own bytes, which may cross into the next
      // page.
      if (from < ahead->start) from = ahead->start;
      // Room left in the section from the window's start; the whole window must fit in it.
      const std::size_t room = ahead->end - from;
      const std::size_t full = room < kZIRCRSDwarfWindowSize ? room : kZIRCRSDwarfWindowSize;
      // Bytes from the window's start to the end of its 4096-byte page. Example: from 0x1F80
      // leaves 0x80.
      const std::size_t toPageEnd = kDwarfPageSize - (from & (kDwarfPageSize - 1));
      const std::size_t needed = address - from + length;
      const std::size_t withinPage = toPageEnd < full ? toPageEnd : full;
      bool filled = false;
      // The attempts go from most to fewest bytes: a full window, then up to the page's end when
      // that still covers the read, then the read's own bytes alone.
      if (dwarfRead(ahead->reader, from, window->bytes, full)) {
        window->length = full;
        filled = true;
      } else if (withinPage < full && withinPage >= needed &&
                 dwarfRead(ahead->reader, from, window->bytes, withinPage)) {
        window->length = withinPage;
        filled = true;
      } else if (dwarfRead(ahead->reader, address, window->bytes, length)) {
        from = address;
        window->length = length;
        filled = true;
      }
      if (!filled) return false;
      window->start = from;
    }
  }
  window->lastUse = ++ahead->uses;
  // Marks this window as the one readFromLastWindow tries first on the next read.
  ahead->last = static_cast<std::size_t>(window - ahead->windows);
  // The copy always lies within the window, whose bounds were checked by holds or by the refill.
  std::memcpy(destination, window->bytes + (address - window->start), length);
  return true;
}

// Empties every window; starts are left, but a length of 0 means no bytes are held.
void forgetWindows(ZIRCRSDwarfReadAhead* ahead) {
  for (ZIRCRSDwarfWindow& window : ahead->windows) {
    window.length = 0;
    window.lastUse = 0;
  }
  ahead->uses = 0;
  ahead->last = 0;
}

}  // namespace

ZIRCRSDwarfSection ZIRCRSDwarfReadAheadSection(ZIRCRSDwarfReadAhead* ahead,
                                               const ZIRCRSDwarfSection& section) {
  // Live memory holds the same bytes at an address from one image to the next; another reader's
  // addresses may mean anything.
  if (ahead->self.read != readAheadRead || ahead->reader != nullptr || section.reader != nullptr) {
    forgetWindows(ahead);
  }
  // The returned section reads through ahead->self, so ahead must outlive every cursor made from
  // it.
  ahead->self = {readAheadRead, ahead};
  ahead->reader = section.reader;
  ahead->start = section.start;
  ahead->end = section.end;
  return {section.start, section.end, &ahead->self};
}

// Drops every window that overlaps the half-open range [start, end), so bytes from a mapping that
// has since been replaced are read again.
void ZIRCRSDwarfReadAheadForget(ZIRCRSDwarfReadAhead* ahead, std::uintptr_t start,
                                std::uintptr_t end) {
  if (ahead == nullptr) return;
  for (ZIRCRSDwarfWindow& window : ahead->windows) {
    // Two half-open ranges overlap exactly when each one starts before the other ends.
    if (window.length != 0 && window.start < end && start < window.start + window.length) {
      window.length = 0;
    }
  }
}

// ---- Readers ---------------------------------------------------------------------------------

ZIRCRSDwarfCursor ZIRCRSDwarfCursorAt(const ZIRCRSDwarfSection& section, std::uintptr_t position) {
  // A cursor starting outside the section, or at an implausible pointer, is failed from birth, so
  // every read through it returns 0 and fails.
  ZIRCRSDwarfCursor cursor{position, section.end, section.reader, false};
  cursor.failed =
      position < section.start || position > section.end || !ZIRCRSPointerIsValid(position);
  return cursor;
}

// Like all the fixed-width readers here, it returns 0 on failure and leaves the cursor marked
// failed.
std::uint8_t ZIRCRSReadU8Advance(ZIRCRSDwarfCursor* cursor) {
  return readLittleEndian<std::uint8_t>(cursor);
}

std::uint16_t ZIRCRSReadU16Advance(ZIRCRSDwarfCursor* cursor) {
  return readLittleEndian<std::uint16_t>(cursor);
}

std::uint32_t ZIRCRSReadU32Advance(ZIRCRSDwarfCursor* cursor) {
  return readLittleEndian<std::uint32_t>(cursor);
}

std::uint64_t ZIRCRSReadU64Advance(ZIRCRSDwarfCursor* cursor) {
  return readLittleEndian<std::uint64_t>(cursor);
}

std::uint64_t ZIRCRSReadUleb128Advance(ZIRCRSDwarfCursor* cursor) {
  if (cursor == nullptr) return 0;
  // Read on a copy, so that a value cut off by the end leaves the cursor where it was.
  ZIRCRSDwarfCursor probe = *cursor;
  std::uint64_t result = 0;
  // At most eight bytes, 56 bits of value, are taken. Example: bytes 0xE5 0x8E 0x26 give 0x65 +
  // (0x0E << 7) + (0x26 << 14) = 624485.
  for (unsigned shift = 0; shift < 56; shift += 7) {
    std::uint8_t byte = 0;
    // A cut-off value marks the caller's cursor failed but leaves its position untouched, since
    // only the probe moved.
    if (!cursorRead(&probe, &byte, 1)) {
      cursor->failed = true;
      return 0;
    }
    result |= std::uint64_t{byte & 0x7Fu} << shift;
    if ((byte & 0x80) == 0) break;
  }
  *cursor = probe;
  return result;
}

std::int64_t ZIRCRSReadSleb128Advance(ZIRCRSDwarfCursor* cursor) {
  if (cursor == nullptr) return 0;
  ZIRCRSDwarfCursor probe = *cursor;
  std::uint64_t result = 0;
  unsigned shift = 0;
  std::uint8_t byte = 0;
  do {
    if (!cursorRead(&probe, &byte, 1)) {
      cursor->failed = true;
      return 0;
    }
    result |= std::uint64_t{byte & 0x7Fu} << shift;
    shift += 7;
  } while ((byte & 0x80) != 0 && shift < 56);
  // Bit 6 of the last byte is the sign: a single byte 0x7F gives 0x7F, and the fill of ones above
  // bit 7 makes it -1.
  if ((byte & 0x40) != 0) result |= ~std::uint64_t{0} << shift;
  *cursor = probe;
  return static_cast<std::int64_t>(result);
}

// Copies a NUL-terminated string into text. A string that doesn't fit in capacity, terminator
// included, or that runs into an unreadable byte leaves text empty, the cursor unmoved and marked
// failed.
bool ZIRCRSReadCStringAdvance(ZIRCRSDwarfCursor* cursor, char* text, std::size_t capacity) {
  if (cursor == nullptr) return false;
  if (text == nullptr || capacity == 0) {
    cursor->failed = true;
    return false;
  }
  ZIRCRSDwarfCursor probe = *cursor;
  for (std::size_t i = 0; i < capacity; ++i) {
    // A failed byte read ends the loop, which then falls through to the failure path.
    if (!cursorRead(&probe, &text[i], 1)) break;
    if (text[i] == '\0') {
      *cursor = probe;
      return true;
    }
  }
  text[0] = '\0';
  cursor->failed = true;
  return false;
}

// The 32-bit value 0xFFFFFFFF escapes to a 64-bit length that follows it; every other value is the
// length itself.
std::uint64_t ZIRCRSReadInitialLengthAdvance(ZIRCRSDwarfCursor* cursor) {
  const std::uint32_t length = ZIRCRSReadU32Advance(cursor);
  if (length == 0xFFFFFFFF) return ZIRCRSReadU64Advance(cursor);
  return length;
}

std::uint64_t ZIRCRSParseAddressWithEncodingAndAdvance(ZIRCRSDwarfCursor* cursor,
                                                       std::uint8_t encoding) {
  if (encoding == kDwarfEncodingOmit) return 0;
  if (cursor == nullptr) return kZIRCRSDwarfInvalidAddress;
  // The field's own address, which pc-relative forms are resolved against.
  const std::uintptr_t start = cursor->position;
  std::uint64_t value = 0;
  // The low four bits choose the stored width and signedness; the signed forms are sign-extended
  // to 64 bits.
  switch (encoding & 0x0F) {
  case 0x0:
  case 0x4:
    value = ZIRCRSReadU64Advance(cursor);
    break;
  case 0x1:
    value = ZIRCRSReadUleb128Advance(cursor);
    break;
  case 0x2:
    value = ZIRCRSReadU16Advance(cursor);
    break;
  case 0x3:
    value = ZIRCRSReadU32Advance(cursor);
    break;
  case 0x9:
    value = static_cast<std::uint64_t>(ZIRCRSReadSleb128Advance(cursor));
    break;
  case 0xA:
    value = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int16_t>(ZIRCRSReadU16Advance(cursor))));
    break;
  case 0xB:
    value = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(ZIRCRSReadU32Advance(cursor))));
    break;
  case 0xC:
    value = ZIRCRSReadU64Advance(cursor);
    break;
  default:
    ZIRCRSSDKLogWarn("Unhandled: encoding 0x%02x\n", static_cast<unsigned>(encoding));
    return kZIRCRSDwarfInvalidAddress;
  }
  // A short read gives the sentinel rather than a partial value.
  if (cursor->failed) return kZIRCRSDwarfInvalidAddress;
  // Only absolute and pc-relative forms are resolved. Example: a 4-byte signed field at 0x2000
  // holding -0x100 resolves to 0x1F00.
  switch (encoding & 0x70) {
  case 0x00:
    break;
  case 0x10:
    value += start;
    break;
  default:
    ZIRCRSSDKLogWarn("Unhandled: relative encoding 0x%02x\n", static_cast<unsigned>(encoding));
    return kZIRCRSDwarfInvalidAddress;
  }
  // Indirection reads 8 bytes at the resolved address through the cursor's reader; an address of 0
  // is refused without a read.
  if ((encoding & kDwarfEncodingIndirect) != 0) {
    std::uint64_t target = 0;
    if (value == 0 || !dwarfRead(cursor->reader, value, &target, sizeof target)) {
      return kZIRCRSDwarfInvalidAddress;
    }
    value = target;
  }
  return value;
}

// ---- Records ---------------------------------------------------------------------------------

bool ZIRCRSDwarfParseCIERecord(ZIRCRSDwarfCIERecord* cie, std::uintptr_t address,
                               const ZIRCRSDwarfSection& section) {
  if (cie == nullptr) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  // Zeroing leaves every encoding that no augmentation letter sets at 0, which the parser above
  // reads as an 8-byte absolute value.
  std::memset(cie, 0, sizeof *cie);
  ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, address);
  const std::uint64_t length = ZIRCRSReadInitialLengthAdvance(&cursor);
  // A length past the section counts as no length: the record is cut off.
  if (length == 0 || cursor.failed || length > cursor.end - cursor.position) {
    ZIRCRSSDKLogWarn("Error: CIE length invalid\n");
    return false;
  }
  cie->length = length;
  // The record's end; narrowing the cursor to it keeps every field read inside the record.
  const std::uintptr_t end = cursor.position + length;
  cursor.end = end;

  // A nonzero id is only logged; parsing goes on.
  if (ZIRCRSReadU32Advance(&cursor) != 0) ZIRCRSSDKLogWarn("Error: CIE flag not found\n");
  cie->version = ZIRCRSReadU8Advance(&cursor);
  // An unsupported version is rejected below, when the return address register's form has to be
  // chosen.
  if (cie->version != 1 && cie->version != 3) {
    ZIRCRSSDKLogWarn("Error: CIE version %u unsupported\n", static_cast<unsigned>(cie->version));
  }
  // A failure here is not checked at once: it marks the cursor failed, so the reads after it fail
  // too and the check below catches them all.
  ZIRCRSReadCStringAdvance(&cursor, cie->augmentation, sizeof cie->augmentation);
  cie->codeAlignFactor = ZIRCRSReadUleb128Advance(&cursor);
  cie->dataAlignFactor = ZIRCRSReadSleb128Advance(&cursor);
  // Version 1 stores the return address register in one byte and version 3 as a ULEB128. The rules
  // applied in applyRules still take the caller's PC from register 16.
  if (cie->version == 1) {
    cie->returnAddressRegister = ZIRCRSReadU8Advance(&cursor);
  } else if (cie->version == 3) {
    cie->returnAddressRegister = ZIRCRSReadUleb128Advance(&cursor);
  } else {
    ZIRCRSSDKLogWarn("Error: CIE version %u unsupported\n", static_cast<unsigned>(cie->version));
    return false;
  }
  if (cursor.failed) {
    ZIRCRSSDKLogWarn("Error: CIE record ends before its fields\n");
    return false;
  }

  // Only augmentation strings beginning with 'z' are understood, since 'z' puts the length of the
  // data ahead of it.
  if (cie->augmentation[0] != '\0') {
    if (cie->augmentation[0] != 'z') {
      ZIRCRSSDKLogWarn("Error: Unimplemented: augmentation string %s\n", cie->augmentation);
      return false;
    }
    const std::uint64_t dataLength = ZIRCRSReadUleb128Advance(&cursor);
    if (cursor.failed || dataLength > cursor.end - cursor.position) {
      ZIRCRSSDKLogWarn("Error: CIE augmentation data runs past the record\n");
      return false;
    }
    const std::uintptr_t dataEnd = cursor.position + dataLength;
    // Each letter after 'z' consumes its data in order. Example: "zR" reads one byte, the pointer
    // encoding used for the FDE's addresses.
    for (const char* entry = cie->augmentation + 1; *entry != '\0'; ++entry) {
      switch (*entry) {
      case 'L':
        cie->lsdaEncoding = ZIRCRSReadU8Advance(&cursor);
        break;
      case 'P':
        cie->personalityEncoding = ZIRCRSReadU8Advance(&cursor);
        cie->personalityFunction =
            ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, cie->personalityEncoding);
        if (cie->personalityFunction == kZIRCRSDwarfInvalidAddress) {
          ZIRCRSSDKLogWarn("Error: Found an invalid start address\n");
          return false;
        }
        break;
      case 'R':
        cie->pointerEncoding = ZIRCRSReadU8Advance(&cursor);
        break;
      case 'S':
        // A signal-frame mark that carries no data.
        cie->signalFrame = true;
        break;
      default:
        ZIRCRSSDKLogWarn("Error: Unhandled augmentation string entry %c\n", *entry);
        return false;
      }
      // Checked after every letter, so data that overruns its stated length fails even when the
      // record itself is longer.
      if (cursor.failed || cursor.position > dataEnd) {
        ZIRCRSSDKLogWarn("Error: CIE augmentation data runs past its length\n");
        return false;
      }
    }
  }

  // The program's length must fit the 32-bit field of the instructions it is stored in.
  if (end - cursor.position > 0xFFFFFFFF) {
    ZIRCRSSDKLogWarn("Error: CIE instructions too long\n");
    return false;
  }
  // The CIE's program runs from here to the record's end, padding included.
  cie->instructions = {static_cast<std::uint32_t>(end - cursor.position), cursor.position};
  return true;
}

bool ZIRCRSDwarfParseFDERecord(ZIRCRSDwarfFDERecord* fde, bool parseCIE, ZIRCRSDwarfCIERecord* cie,
                               std::uintptr_t address, const ZIRCRSDwarfSection& section) {
  if (fde == nullptr || cie == nullptr) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  // Zeroed first, so that every failure leaves no partly filled record behind.
  std::memset(fde, 0, sizeof *fde);
  ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, address);
  const std::uint64_t length = ZIRCRSReadInitialLengthAdvance(&cursor);
  if (length == 0 || cursor.failed) {
    ZIRCRSSDKLogWarn("Error: FDE has zero length\n");
    return false;
  }
  // A length reaching past the section counts as a cut-off record.
  if (length > cursor.end - cursor.position) {
    ZIRCRSSDKLogWarn("Error: FDE runs past the section\n");
    return false;
  }
  fde->length = length;
  const std::uintptr_t end = cursor.position + length;
  cursor.end = end;

  // The CIE pointer counts back from its own field.
  const std::uintptr_t ciePointerField = cursor.position;
  fde->cieOffset = ZIRCRSReadU32Advance(&cursor);
  // A CIE pointer of 0 is the id a CIE itself carries, so it cannot name another record.
  if (fde->cieOffset == 0 || cursor.failed) {
    ZIRCRSSDKLogWarn("Error: CIE offset invalid\n");
    return false;
  }
  // With parseCIE false, *cie must already hold the CIE of this FDE; the check below only confirms
  // that it was parsed at all.
  if (parseCIE) {
    // Example: a pointer field at 0x3010 holding 0x30 names the CIE at 0x2FE0; a result above the
    // field means the subtraction wrapped.
    const std::uintptr_t cieAddress = ciePointerField - fde->cieOffset;
    if (cieAddress > ciePointerField || !ZIRCRSDwarfParseCIERecord(cie, cieAddress, section)) {
      ZIRCRSSDKLogWarn("Error: Unable to parse CIE record\n");
      return false;
    }
  }
  if (cie->length == 0 || (cie->version != 1 && cie->version != 3)) {
    ZIRCRSSDKLogWarn("Error: CIE invalid\n");
    return false;
  }

  // The start address uses the full encoding, so a pc-relative form resolves against this field's
  // own address.
  fde->startAddress = ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding);
  if (fde->startAddress == kZIRCRSDwarfInvalidAddress) {
    ZIRCRSSDKLogWarn("Error: Found an invalid start address\n");
    return false;
  }
  // The range is a length: only the format of the encoding applies.
  fde->rangeSize = ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, cie->pointerEncoding & 0x0F);
  if (fde->rangeSize == kZIRCRSDwarfInvalidAddress) {
    ZIRCRSSDKLogWarn("Error: Found an invalid address range\n");
    return false;
  }
  // The FDE's augmentation data is skipped whole; only its length is read.
  if (cie->augmentation[0] == 'z') {
    const std::uint64_t dataLength = ZIRCRSReadUleb128Advance(&cursor);
    if (cursor.failed || !cursorSkip(&cursor, dataLength)) {
      ZIRCRSSDKLogWarn("Error: FDE augmentation data runs past the record\n");
      return false;
    }
  }
  if (end - cursor.position > 0xFFFFFFFF) {
    ZIRCRSSDKLogWarn("Error: FDE instructions too long\n");
    return false;
  }
  // The FDE's program runs from here to the record's end.
  fde->instructions = {static_cast<std::uint32_t>(end - cursor.position), cursor.position};
  return true;
}

bool ZIRCRSDwarfRecordAtEHFrameOffset(ZIRCRSDwarfRecord* record, std::uintptr_t ehFrame,
                                      std::uint64_t offset, const ZIRCRSDwarfSection& section) {
  std::uintptr_t address = 0;
  // A zero base or zero offset is refused, as is a sum that would wrap.
  if (record == nullptr || ehFrame == 0 || offset == 0 ||
      __builtin_add_overflow(ehFrame, offset, &address)) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  std::memset(record, 0, sizeof *record);
  // The section is kept in the record because the programs and expressions run later read through
  // it.
  record->section = section;
  return ZIRCRSDwarfParseFDERecord(&record->fde, true, &record->cie, address, section);
}

// ---- Call-frame programs ---------------------------------------------------------------------

bool ZIRCRSDwarfInstructionsEnumerate(const ZIRCRSDwarfInstructions& instructions,
                                      const ZIRCRSDwarfCIERecord& cie, ZIRCRSDwarfState* state,
                                      std::int64_t pcOffsetLimit,
                                      const ZIRCRSDwarfSection& section) {
  std::uintptr_t end = 0;
  // The program must start at a plausible pointer, and its end must not wrap.
  if (state == nullptr || !ZIRCRSPointerIsValid(instructions.start) ||
      __builtin_add_overflow(instructions.start, std::uintptr_t{instructions.length}, &end)) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  ZIRCRSSDKLogWarn("Running instructions from %p to %p\n", asPointer(instructions.start),
                   asPointer(end));
  ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, instructions.start);
  // The whole program must lie in the section; the cursor's end is then narrowed to the program's
  // own end.
  if (cursor.failed || end > cursor.end) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  cursor.end = end;
  std::uint64_t location = 0;
  std::size_t steps = 0;
  // The location counts from the record's start and moves only by advance and set_loc
  // instructions. Example: with a limit of 5, an advance_loc 4 brings it to 4, so the rules after
  // it still run; a further advance_loc 1 brings it to 5 and stops the program.
  while (cursor.position < cursor.end && static_cast<std::int64_t>(location) < pcOffsetLimit) {
    // A bound on the number of instructions run, whatever the program's length.
    if (++steps > kZIRCRSDwarfMaxSteps) {
      ZIRCRSSDKLogWarn("Error: DWARF program longer than %u instructions\n",
                       static_cast<unsigned>(kZIRCRSDwarfMaxSteps));
      return false;
    }
    // The next opcode; a failed read stops the program like a failed instruction does.
    const std::uint8_t opcode = ZIRCRSReadU8Advance(&cursor);
    if (cursor.failed || !ZIRCRSDwarfExecuteInstruction(&cursor, opcode, cie, state, &location)) {
      ZIRCRSSDKLogWarn("Error: Failed to execute dwarf instruction 0x%x\n",
                       static_cast<unsigned>(opcode));
      return false;
    }
  }
  return true;
}

namespace {

// Steps 1 to 3 of ZIRCRSDwarfUnwindComputeRegisters: the row of pc, from the CIE's program and
// the FDE's up to it.
bool runPrograms(const ZIRCRSDwarfRecord& record, std::uintptr_t pc, ZIRCRSDwarfState* state) {
  // Several kilobytes with the remembered rows, which are written before they are read: only
  // the rest is cleared.
  std::memset(static_cast<ZIRCRSDwarfRules*>(state), 0, sizeof(ZIRCRSDwarfRules));
  std::memset(state->initialRegisters, 0, sizeof state->initialRegisters);
  state->rememberedCount = 0;
  // The CIE's program has no PC limit: all of it applies to every PC of the FDE.
  if (!ZIRCRSDwarfInstructionsEnumerate(record.cie.instructions, record.cie, state, kDwarfNoPCLimit,
                                        record.section)) {
    ZIRCRSSDKLogWarn("Error: Unable to run CIE instructions\n");
    return false;
  }
  // The rules after the CIE's program, which restore and restore_extended in the FDE's program
  // return to.
  std::memcpy(state->initialRegisters, state->registers, sizeof state->initialRegisters);
  // A PC below the FDE's start wraps to a huge unsigned value, which the cast makes negative.
  const std::int64_t pcOffset = static_cast<std::int64_t>(pc - record.fde.startAddress);
  if (pcOffset < 0) {
    ZIRCRSSDKLogWarn("Error: The FDE pcOffset value cannot be negative\n");
    return false;
  }
  // The PC's row is the last one that starts at or before it, so the instructions at its own
  // location run too. Where a thread stopped, those are the rules of the instruction it was
  // about to run (right after a push in a prologue, say); a return address has been moved back
  // into its call, whose row starts before it, or to the byte a signal trampoline's FDE starts
  // at, one before the trampoline's entry, which the handler returns to.
  const std::int64_t limit = pcOffset < kDwarfNoPCLimit ? pcOffset + 1 : pcOffset;
  if (!ZIRCRSDwarfInstructionsEnumerate(record.fde.instructions, record.cie, state, limit,
                                        record.section)) {
    ZIRCRSSDKLogWarn("Error: Unable to run FDE instructions\n");
    return false;
  }
  return true;
}

// Steps 4 and 5 of ZIRCRSDwarfUnwindComputeRegisters: the caller's registers by the row.
bool applyRules(const ZIRCRSDwarfRules& rules, const ZIRCRSDwarfSection& section,
                ZIRCRSThreadContext* registers) {
  // The start of a thread or of the program says so: there is no caller to compute.
  if (rules.registers[kDwarfReturnAddressRegister].location == ZIRCRSDwarfRegisterUndefined) {
    ZIRCRSSDKLogWarn("Return address undefined: outermost frame\n");
    // Only the PC becomes 0, and the step succeeds; the caller sees a zero PC and every other
    // register unchanged.
    return ZIRCRSDwarfUnwindSetRegisterValue(registers, kDwarfReturnAddressRegister, 0);
  }
  std::uint64_t cfa = 0;
  // The CFA is computed from the callee's registers, before any of them are rewritten.
  if (!ZIRCRSDwarfGetCFA(&rules, registers, section, &cfa)) {
    ZIRCRSSDKLogWarn("Error: failed to get CFA\n");
    return false;
  }
  if (!ZIRCRSDwarfUnwindAssignRegisters(&rules, registers, cfa, section)) {
    ZIRCRSSDKLogError("Error: Unable to assign DWARF registers\n");
    return false;
  }
  return true;
}

}  // namespace

bool ZIRCRSDwarfUnwindComputeRegisters(const ZIRCRSDwarfRecord* record,
                                       ZIRCRSThreadContext* registers) {
  if (record == nullptr || registers == nullptr) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  // Holds the row and the remembered rows; runPrograms clears what it needs.
  ZIRCRSDwarfState state;
  // The rules are applied only when both programs ran to the PC's row.
  return runPrograms(*record, ZIRCRSThreadContextGetPC(registers), &state) &&
         applyRules(state, record->section, registers);
}

// ---- Expressions -----------------------------------------------------------------------------

bool ZIRCRSDwarfEvalulateExpression(std::uintptr_t expression, const ZIRCRSThreadContext* registers,
                                    std::uint64_t initialValue, std::uint64_t* result,
                                    const ZIRCRSDwarfSection& section) {
  ZIRCRSSDKLogWarn("starting at %p with initial value %lx\n", asPointer(expression),
                   static_cast<unsigned long>(initialValue));
  if (result == nullptr) {
    ZIRCRSSDKLogWarn("Error: invalid inputs\n");
    return false;
  }
  ZIRCRSDwarfExpressionMachine machine;
  // Set-up pushes the initial value, so the expression starts with it on the stack.
  if (!ZIRCRSDwarfExpressionMachineSetUp(&machine, expression, registers, initialValue, section)) {
    ZIRCRSSDKLogWarn("Error: unable to init DWARF expression machine\n");
    return false;
  }
  // Reads the expression's length and narrows the cursor to it.
  if (!ZIRCRSDwarfExpressionMachinePrepareForExecution(&machine)) {
    ZIRCRSSDKLogWarn("Error: unable to prepare for execution\n");
    return false;
  }
  std::size_t steps = 0;
  while (!ZIRCRSDwarfExpressionMachineIsFinished(&machine)) {
    // Bounds the number of opcodes run, like the call-frame programs.
    if (++steps > kZIRCRSDwarfMaxSteps ||
        !ZIRCRSDwarfExpressionMachineExecuteNextOpcode(&machine)) {
      ZIRCRSSDKLogWarn("Error: failed to execute DWARF machine opcode\n");
      return false;
    }
  }
  // The result is the value on top of the stack once every byte of the expression has been used.
  if (!ZIRCRSDwarfExpressionMachineGetResult(&machine, result)) {
    ZIRCRSSDKLogWarn("Error: failed to get DWARF expression result\n");
    return false;
  }
  ZIRCRSSDKLogWarn("successfully computed expression result\n");
  return true;
}

bool ZIRCRSDwarfExpressionMachineSetUp(ZIRCRSDwarfExpressionMachine* machine,
                                       std::uintptr_t expression,
                                       const ZIRCRSThreadContext* registers,
                                       std::uint64_t initialValue,
                                       const ZIRCRSDwarfSection& section) {
  if (machine == nullptr) {
    ZIRCRSSDKLogWarn("Error: invalid inputs\n");
    return false;
  }
  // A cleared machine has an empty stack and no failure flag, whatever it held before.
  std::memset(machine, 0, sizeof *machine);
  machine->cursor = ZIRCRSDwarfCursorAt(section, expression);
  machine->registers = registers;
  // The initial value is 0 for a CFA expression and the CFA for a register's expression.
  return ZIRCRSDwarfExpressionMachinePush(machine, initialValue);
}

bool ZIRCRSDwarfExpressionMachinePrepareForExecution(ZIRCRSDwarfExpressionMachine* machine) {
  if (!ZIRCRSDwarfExpressionMachineIsValid(machine)) return false;
  // The expression's address points at its ULEB128 length, as skipBlock recorded it.
  const std::uint64_t length = ZIRCRSReadUleb128Advance(&machine->cursor);
  if (machine->cursor.failed) return false;
  if (length == 0) {
    ZIRCRSSDKLogWarn("Error: DWARF expression length is zero\n");
    return false;
  }
  // An expression reaching past the section is refused before any opcode runs.
  if (length > machine->cursor.end - machine->cursor.position) {
    ZIRCRSSDKLogWarn("Error: DWARF expression runs past the section\n");
    return false;
  }
  machine->cursor.end = machine->cursor.position + length;
  return true;
}

bool ZIRCRSDwarfExpressionMachineIsFinished(const ZIRCRSDwarfExpressionMachine* machine) {
  if (machine == nullptr) return true;
  // Finished once the cursor reaches the expression's end; a null machine counts as finished, so
  // the loop stops and the result step fails.
  return machine->cursor.position >= machine->cursor.end;
}

bool ZIRCRSDwarfExpressionMachineExecuteNextOpcode(ZIRCRSDwarfExpressionMachine* machine) {
  if (!ZIRCRSDwarfExpressionMachineIsValid(machine)) return false;
  ZIRCRSDwarfCursor* cursor = &machine->cursor;
  const std::uint8_t opcode = ZIRCRSReadU8Advance(cursor);
  if (cursor->failed) return false;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  switch (opcode) {
  // Reads 8 bytes at the popped address through the section's reader and pushes them.
  case 0x06: {
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    std::uint64_t value = 0;
    if (!dwarfRead(cursor->reader, a, &value, sizeof value)) {
      ZIRCRSSDKLogWarn("Error: DW_OP_deref failed to read memory\n");
      return false;
    }
    ZIRCRSSDKLogWarn("DW_OP_deref value %p\n", asPointer(value));
    return ZIRCRSDwarfExpressionMachinePush(machine, value);
  }
  case 0x12:
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    ZIRCRSSDKLogWarn("DW_OP_dup value %lu\n", static_cast<unsigned long>(a));
    // The top value is popped once and pushed twice.
    return ZIRCRSDwarfExpressionMachinePush(machine, a) &&
           ZIRCRSDwarfExpressionMachinePush(machine, a);
  case 0x16:
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a) ||
        !ZIRCRSDwarfExpressionMachinePop(machine, &b)) {
      return false;
    }
    ZIRCRSSDKLogWarn("DW_OP_swap\n");
    // a was on top and b beneath it; pushing a and then b leaves b on top.
    return ZIRCRSDwarfExpressionMachinePush(machine, a) &&
           ZIRCRSDwarfExpressionMachinePush(machine, b);
  case 0x1A:
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a) ||
        !ZIRCRSDwarfExpressionMachinePop(machine, &b)) {
      return false;
    }
    ZIRCRSSDKLogWarn("DW_OP_plus_and\n");
    // Pushes the bitwise and of the two popped values.
    return ZIRCRSDwarfExpressionMachinePush(machine, a & b);
  case 0x22:
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a) ||
        !ZIRCRSDwarfExpressionMachinePop(machine, &b)) {
      return false;
    }
    ZIRCRSSDKLogWarn("DW_OP_plus\n");
    // The sum wraps modulo 2^64.
    return ZIRCRSDwarfExpressionMachinePush(machine, a + b);
  case 0x23: {
    const std::uint64_t operand = ZIRCRSReadUleb128Advance(cursor);
    // The operand is read before the pop, so a failed read leaves the stack as it was.
    if (cursor->failed || !ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    ZIRCRSSDKLogWarn("DW_OP_plus_uconst value %lu\n", static_cast<unsigned long>(a + operand));
    return ZIRCRSDwarfExpressionMachinePush(machine, a + operand);
  }
  case 0x2E:
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a) ||
        !ZIRCRSDwarfExpressionMachinePop(machine, &b)) {
      return false;
    }
    ZIRCRSSDKLogWarn("DW_OP_ne\n");
    // Pushes 1 when the two popped values differ and 0 when they are equal.
    return ZIRCRSDwarfExpressionMachinePush(machine, a != b ? 1 : 0);
  case 0x94: {
    const std::uint8_t size = ZIRCRSReadU8Advance(cursor);
    if (cursor->failed || !ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    // Only sizes of 1, 2, 4 or 8 bytes are read; any other size fails the step.
    if (size != 1 && size != 2 && size != 4 && size != 8) {
      ZIRCRSSDKLogWarn("Error: unrecognized DW_OP_deref_size argument %x\n",
                       static_cast<unsigned>(size));
      return false;
    }
    ZIRCRSSDKLogWarn("DW_OP_deref_size %p size %u\n", asPointer(a), static_cast<unsigned>(size));
    std::uint8_t bytes[8] = {};
    if (!dwarfRead(cursor->reader, a, bytes, size)) {
      ZIRCRSSDKLogWarn("Error: DW_OP_deref failed to read memory\n");
      return false;
    }
    std::uint64_t value = 0;
    // Little-endian and zero-extended: a size of 2 with bytes 0x10 0x00 pushes 0x10.
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return ZIRCRSDwarfExpressionMachinePush(machine, value);
  }
  default:
    break;
  }
  // The literal opcodes push their own distance from 0x30: 0x35 pushes 5.
  if (opcode >= 0x30 && opcode <= 0x4F) {
    ZIRCRSSDKLogWarn("DW_OP_lit %u\n", static_cast<unsigned>(opcode - 0x30));
    return ZIRCRSDwarfExpressionMachinePush(machine, opcode - 0x30);
  }
  // Pushes register (opcode - 0x70) plus a signed offset. Example: 0x77, register 7, which is rsp,
  // with offset 8 pushes rsp + 8.
  if (opcode >= 0x70 && opcode <= 0x80) {
    const std::int64_t operand = ZIRCRSReadSleb128Advance(cursor);
    if (cursor->failed) return false;
    const std::uint64_t number = opcode - 0x70;
    ZIRCRSSDKLogWarn("DW_OP_breg %d value %d\n", static_cast<int>(number),
                     static_cast<int>(operand));
    return ZIRCRSDwarfExpressionMachinePush(
        machine, ZIRCRSDwarfUnwindGetRegisterValue(machine->registers, number) +
                     static_cast<std::uint64_t>(operand));
  }
  // Base registers above 16 have no slot in kDwarfRegisters, so these opcodes fail.
  if (opcode >= 0x81 && opcode <= 0x8F) {
    ZIRCRSSDKLogWarn("Error: DW_OP_breg invalid register number\n");
    return false;
  }
  ZIRCRSSDKLogWarn("Error: Unrecognized DWARF expression opcode 0x%x\n",
                   static_cast<unsigned>(opcode));
  return false;
}

bool ZIRCRSDwarfExpressionMachineGetResult(ZIRCRSDwarfExpressionMachine* machine,
                                           std::uint64_t* result) {
  if (!ZIRCRSDwarfExpressionMachineIsValid(machine) || result == nullptr) return false;
  // The expression must have been used up exactly; stopping early counts as failure.
  if (machine->cursor.position != machine->cursor.end) {
    ZIRCRSSDKLogWarn("Error: DWARF expression hasn't completed execution\n");
    return false;
  }
  // Only the top value is taken; any values beneath it are ignored.
  return ZIRCRSDwarfExpressionMachinePop(machine, result);
}

// ---- Registers -------------------------------------------------------------------------------

std::uint64_t ZIRCRSDwarfUnwindGetRegisterValue(const ZIRCRSThreadContext* registers,
                                                std::uint64_t number) {
  // A null register set reads as 0 rather than failing.
  if (registers == nullptr) return 0;
  if (number >= kZIRCRSDwarfRegisterCount) {
    ZIRCRSSDKLogWarn("Error: Unrecognized get register number %llu\n",
                     static_cast<unsigned long long>(number));
    return 0;
  }
  // kDwarfRegisters maps the DWARF number to a member of the thread state.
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
  // Writes through the same table, so get and set agree on every number.
  registers->ss.*kDwarfRegisters[number] = value;
  return true;
}

// ---- The look-up through .eh_frame_hdr -------------------------------------------------------

bool ZIRCRSDwarfImageSection(std::uintptr_t imageBase, std::uintptr_t address,
                             ZIRCRSDwarfSection* section) {
  if (section == nullptr) return false;
  // Reads the image through this process's own pid.
  return imageSection(::getpid(), imageBase, address, section);
}

namespace {

// ZIRCRSDwarfFindRecordWithEhFrameHdr, which also gives the PCs [*from, *to) whose searches go
// the way this one went: a search of any of them finds the same entry.
bool findRecord(ZIRCRSDwarfRecord* record, std::uintptr_t ehFrameHdr, std::uintptr_t pc,
                const ZIRCRSDwarfSection& section, ZIRCRSDwarfIndexMemo* memo, std::uintptr_t* from,
                std::uintptr_t* to) {
  std::memset(record, 0, sizeof *record);
  // A memo of this call's own, used when none is given: nothing learned carries over to the next
  // search.
  ZIRCRSDwarfIndexMemo ownMemo;
  if (memo == nullptr) {
    ownMemo.headerRead = false;
    ownMemo.known = 0;
    memo = &ownMemo;
  }
  // The header is read once per memo; afterwards only the table is searched.
  if (!memo->headerRead) {
    ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, ehFrameHdr);
    // The four leading bytes: version, then the encodings of the .eh_frame pointer, the count and
    // the table.
    const std::uint8_t version = ZIRCRSReadU8Advance(&cursor);
    const std::uint8_t ehFramePointerEncoding = ZIRCRSReadU8Advance(&cursor);
    const std::uint8_t countEncoding = ZIRCRSReadU8Advance(&cursor);
    const std::uint8_t tableEncoding = ZIRCRSReadU8Advance(&cursor);
    if (cursor.failed) {
      ZIRCRSSDKLogWarn("Error: Unable to read .eh_frame_hdr at %p\n", asPointer(ehFrameHdr));
      return false;
    }
    if (version != 1) {
      ZIRCRSSDKLogWarn("Error: .eh_frame_hdr version %u unsupported\n",
                       static_cast<unsigned>(version));
      return false;
    }
    // A failure here is checked below together with the count's.
    const std::uint64_t ehFrame =
        ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, ehFramePointerEncoding);
    // Only a count and a table of 4-byte offsets from the index can be searched in place.
    if (countEncoding == kDwarfEncodingOmit || tableEncoding != kDwarfEncodingDataRelSData4) {
      ZIRCRSSDKLogWarn("Error: .eh_frame_hdr table encodings 0x%x 0x%x unsupported\n",
                       static_cast<unsigned>(countEncoding), static_cast<unsigned>(tableEncoding));
      return false;
    }
    const std::uint64_t count = ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, countEncoding);
    if (ehFrame == kZIRCRSDwarfInvalidAddress || count == kZIRCRSDwarfInvalidAddress ||
        cursor.failed) {
      ZIRCRSSDKLogWarn("Error: Unable to read .eh_frame_hdr at %p\n", asPointer(ehFrameHdr));
      return false;
    }
    // The table follows the header's last field directly.
    const std::uintptr_t table = cursor.position;
    // Guards count * 8 against the space left in the section without computing the product.
    if (count > (section.end - table) / 8) {
      ZIRCRSSDKLogWarn("Error: .eh_frame_hdr table runs past the section\n");
      return false;
    }
    memo->ehFrame = ehFrame;
    memo->table = table;
    memo->count = count;
    memo->known = 0;
    memo->headerRead = true;
  }
  const std::uintptr_t ehFrame = memo->ehFrame;
  const std::uintptr_t table = memo->table;

  // The last entry whose initial location is at or below the PC. The probes of the first levels
  // are the same for every search: the memo keeps them. The way the search goes depends on each
  // probe only through whether its location lies above the PC, which holds alike for every PC
  // from the highest probe at or below it to the lowest one above it, in whatever order a table
  // gives its entries.
  std::uint64_t low = 0;
  std::uint64_t high = memo->count;
  // Probes are numbered as nodes of an implicit binary tree: 1 is the root, and node n leads to 2n
  // when the probe lies above the PC and 2n + 1 otherwise. Only the first nodes, up to
  // kZIRCRSDwarfIndexMemoProbes, are kept, each with its bit in known.
  std::uint64_t node = 1;
  *from = 0;
  *to = ~std::uintptr_t{0};
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    std::uintptr_t location = 0;
    const bool kept = node <= kZIRCRSDwarfIndexMemoProbes;
    const std::uint64_t bit = kept ? std::uint64_t{1} << (node - 1) : 0;
    // A kept probe's location is rebuilt from its 32-bit offset from the header, so its entry is
    // not read again.
    if (kept && (memo->known & bit) != 0) {
      location = ehFrameHdr +
                 static_cast<std::uintptr_t>(static_cast<std::int64_t>(memo->locations[node - 1]));
    } else {
      std::uintptr_t fde = 0;
      if (!readTableEntry(section, ehFrameHdr, table, middle, &location, &fde)) return false;
      if (kept) {
        // Stored as an offset from the header; table entries are 32-bit offsets from it, so the
        // difference fits.
        memo->locations[node - 1] = static_cast<std::int32_t>(location - ehFrameHdr);
        memo->known |= bit;
      }
    }
    // Example: with locations 0x1000, 0x1100, 0x1200, 0x1300 and pc 0x1150, probe 2 (0x1200) lies
    // above, so to becomes 0x1200; probe 1 (0x1100) does not, so from becomes 0x1100; entry 1 is
    // chosen, and every PC in [0x1100, 0x1200) goes the same way.
    if (location <= pc) {
      low = middle + 1;
      node = 2 * node + 1;
      if (location > *from) *from = location;
    } else {
      high = middle;
      node = 2 * node;
      if (location < *to) *to = location;
    }
  }
  std::uintptr_t location = 0;
  std::uintptr_t fde = 0;
  // low == 0 means every entry starts above the PC.
  if (low == 0) {
    ZIRCRSSDKLogWarn("Error: No FDE covers pc %p\n", asPointer(pc));
    return false;
  }
  if (!readTableEntry(section, ehFrameHdr, table, low - 1, &location, &fde)) return false;
  // The FDE must lie past the start of .eh_frame, so the offset passed on is never 0.
  if (fde <= ehFrame) {
    ZIRCRSSDKLogWarn("Error: FDE %p lies outside .eh_frame\n", asPointer(fde));
    return false;
  }
  if (!ZIRCRSDwarfRecordAtEHFrameOffset(record, ehFrame, fde - ehFrame, section)) return false;
  // The nearest entry below the PC may end before it, as in a gap between functions.
  if (pc < record->fde.startAddress || pc - record->fde.startAddress >= record->fde.rangeSize) {
    ZIRCRSSDKLogWarn("Error: No FDE covers pc %p\n", asPointer(pc));
    return false;
  }
  return true;
}

}  // namespace

bool ZIRCRSDwarfFindRecordWithEhFrameHdr(ZIRCRSDwarfRecord* record, std::uintptr_t ehFrameHdr,
                                         std::uintptr_t pc, const ZIRCRSDwarfSection& section,
                                         ZIRCRSDwarfIndexMemo* memo) {
  if (record == nullptr) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  return findRecord(record, ehFrameHdr, pc, section, memo, &from, &to);
}

namespace {

// The image in the walk's cache, found there or put there. A new entry takes the place of every
// entry, record and window that overlaps its section: they belong to another load of an image
// that was mapped there before.
bool walkImage(ZIRCRSDwarfWalkState* walk, std::uintptr_t ehFrameHdr, std::uintptr_t imageBase,
               std::uint64_t load, ZIRCRSDwarfCachedImage** cached) {
  // The fallback slot, replaced below as the scan meets a less recently used one; a lastUse of 0
  // marks an empty entry.
  ZIRCRSDwarfCachedImage* slot = &walk->images[0];
  for (ZIRCRSDwarfCachedImage& image : walk->images) {
    // An image matches only with the same base, header address and load.
    if (image.lastUse != 0 && image.imageBase == imageBase && image.ehFrameHdr == ehFrameHdr &&
        image.load == load) {
      image.lastUse = ++walk->imageUses;
      *cached = &image;
      return true;
    }
    if (image.lastUse < slot->lastUse) slot = &image;
  }
  // A failure is not kept, so that each step logs it again.
  ZIRCRSDwarfSection section;
  // Checks the image and computes its extent with the walk's cached process id.
  if (!imageSection(readAheadProcess(&walk->readAhead), imageBase, ehFrameHdr, &section)) {
    return false;
  }
  // Every cached image overlapping the new extent is emptied, along with the records found in it.
  for (ZIRCRSDwarfCachedImage& image : walk->images) {
    if (image.lastUse != 0 && image.section.start < section.end &&
        section.start < image.section.end) {
      for (ZIRCRSDwarfFoundRecord& found : walk->records) {
        if (found.imageBase == image.imageBase && found.ehFrameHdr == image.ehFrameHdr &&
            found.load == image.load) {
          found.lastUse = 0;
        }
      }
      image.lastUse = 0;
    }
  }
  // Windows over the new extent are dropped too, since they may hold bytes of the earlier mapping.
  ZIRCRSDwarfReadAheadForget(&walk->readAhead, section.start, section.end);
  if (slot->lastUse != 0) {
    // The least recently used entry is still there: the first emptied one, if any, is better.
    for (ZIRCRSDwarfCachedImage& image : walk->images) {
      if (image.lastUse == 0) {
        slot = &image;
        break;
      }
    }
  }
  slot->imageBase = imageBase;
  slot->ehFrameHdr = ehFrameHdr;
  slot->load = load;
  slot->section = section;
  // A fresh index memo: the header is read again on the first search in this image.
  slot->index.headerRead = false;
  slot->index.known = 0;
  slot->lastUse = ++walk->imageUses;
  *cached = slot;
  return true;
}

// The record of the PC in the image: one the walk found before, or found now and kept; null
// when there is none.
ZIRCRSDwarfFoundRecord* walkRecord(ZIRCRSDwarfWalkState* walk, ZIRCRSDwarfCachedImage* image,
                                   std::uintptr_t pc) {
  // Points the read-ahead at this image's extent; every read of the search and of the record goes
  // through it.
  const ZIRCRSDwarfSection section = ZIRCRSDwarfReadAheadSection(&walk->readAhead, image->section);
  ZIRCRSDwarfFoundRecord* slot = &walk->records[0];
  for (ZIRCRSDwarfFoundRecord& found : walk->records) {
    // A cached record serves only a PC inside both the range its search covered and its FDE's
    // range, so using it gives the answer a new search would give.
    if (found.lastUse != 0 && found.imageBase == image->imageBase &&
        found.ehFrameHdr == image->ehFrameHdr && found.load == image->load && pc >= found.from &&
        pc < found.to && pc >= found.record.fde.startAddress &&
        pc - found.record.fde.startAddress < found.record.fde.rangeSize) {
      found.lastUse = ++walk->recordUses;
      return &found;
    }
    // Tracks the least recently used record, which a new search overwrites.
    if (found.lastUse < slot->lastUse) slot = &found;
  }
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  // The search writes straight into the slot, so on failure the slot is emptied rather than left
  // half written.
  if (!findRecord(&slot->record, image->ehFrameHdr, pc, section, &image->index, &from, &to)) {
    slot->lastUse = 0;
    return nullptr;
  }
  slot->imageBase = image->imageBase;
  slot->ehFrameHdr = image->ehFrameHdr;
  slot->load = image->load;
  slot->from = from;
  slot->to = to;
  // No row is kept yet: the first unwind from this record runs the programs.
  slot->rowPC = 0;
  slot->lastUse = ++walk->recordUses;
  return slot;
}

}  // namespace

void ZIRCRSDwarfWalkStateReset(ZIRCRSDwarfWalkState* walk) {
  if (walk == nullptr) return;
  // Zeroes every image and record, making each one empty.
  std::memset(walk->images, 0, sizeof walk->images);
  walk->imageUses = 0;
  std::memset(walk->records, 0, sizeof walk->records);
  walk->recordUses = 0;
  ZIRCRSDwarfReadAhead& ahead = walk->readAhead;
  // A null read function makes the next ZIRCRSDwarfReadAheadSection drop every window.
  ahead.self = {nullptr, nullptr};
  ahead.reader = nullptr;
  ahead.start = 0;
  ahead.end = 0;
  // 0 makes the process id be looked up again on next use.
  ahead.process = 0;
  for (ZIRCRSDwarfWindow& window : ahead.windows) {
    window.start = 0;
    window.length = 0;
    window.lastUse = 0;
  }
  ahead.uses = 0;
  ahead.last = 0;
}

bool ZIRCRSDwarfUnwindWithEhFrameHdr(std::uintptr_t ehFrameHdr, std::uintptr_t imageBase,
                                     ZIRCRSThreadContext* registers, ZIRCRSDwarfWalkState* walk,
                                     std::uint64_t load) {
  // The register set is required, and both addresses must be plausible pointers.
  if (registers == nullptr || !ZIRCRSPointerIsValid(ehFrameHdr) ||
      !ZIRCRSPointerIsValid(imageBase)) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  // A walk state of this call's own when none is given: everything it caches is gone when the call
  // returns.
  ZIRCRSDwarfWalkState ownWalk;
  if (walk == nullptr) {
    ZIRCRSDwarfWalkStateReset(&ownWalk);
    walk = &ownWalk;
  }
  // The PC of the frame being unwound: it selects the FDE and the row within it.
  const std::uintptr_t pc = ZIRCRSThreadContextGetPC(registers);
  ZIRCRSDwarfCachedImage* image = nullptr;
  ZIRCRSDwarfFoundRecord* found = nullptr;
  if (!walkImage(walk, ehFrameHdr, imageBase, load, &image) ||
      (found = walkRecord(walk, image, pc)) == nullptr) {
    ZIRCRSSDKLogError("Unable to init FDE\n");
    return false;
  }
  // The row of a PC is the same each time the walk comes back to it, as it does through a
  // recursion: the programs run again only when the diagnostic log wants their lines.
  if (found->rowPC != pc || ZIRCRSSDKLogLevelIsOn(ZIRCRSInternalLogLevelWarn)) {
    ZIRCRSDwarfState state;
    if (!runPrograms(found->record, pc, &state)) {
      // The cached row is invalidated, so a later call runs the programs again instead of trusting
      // a row from an earlier PC.
      found->rowPC = 0;
      ZIRCRSSDKLogError("Failed to compute DWARF registers\n");
      return false;
    }
    found->row = state;
    // The row and its PC are kept together, so the next visit to the same PC skips both programs.
    found->rowPC = pc;
  }
  // The rules are applied to the registers in place; on failure ZIRCRSDwarfUnwindAssignRegisters
  // has left them as they were.
  if (!applyRules(found->row, found->record.section, registers)) {
    ZIRCRSSDKLogError("Failed to compute DWARF registers\n");
    return false;
  }
  return true;
}
