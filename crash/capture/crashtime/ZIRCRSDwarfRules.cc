/*
 * Computes a caller's registers from a thread context and the record of the function it stopped
 * in, with no allocation. ZIRCRSDwarfRunPrograms clears the shared ZIRCRSDwarfState and runs the
 * CIE's call-frame program to its end. It then copies the resulting register rules into
 * initialRegisters, which the restore opcodes go back to, and runs the FDE's program up to the
 * PC's row. ZIRCRSDwarfApplyRules takes that row and computes the CFA, either from a register plus
 * an offset or from an expression. From the CFA it builds the caller's context and commits it only
 * if every rule was read and both the stack pointer and the PC changed. The CIE's program must run
 * before the FDE's, because the FDE's restore instructions read the rules the CIE left.
 */
#include "crash/capture/crashtime/ZIRCRSDwarfRules.h"

#include <cstring>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

// The largest signed 64-bit value. The CIE's program runs with it as its limit, so only the end of
// its bytes stops it; it also keeps pcOffset + 1 from overflowing when the PC's limit is computed.
constexpr std::int64_t kDwarfNoPCLimit = 0x7FFFFFFFFFFFFFFF;
// The DWARF numbers of rsp (7) and of the return address (16, stored in rip), in the order of the
// register table.
constexpr std::uint64_t kDwarfStackPointerRegister = 7;
constexpr std::uint64_t kDwarfReturnAddressRegister = 16;

// ---- Call-frame instructions ----------------------------------------------------------------

bool dwarfRegisterIsValid(std::uint64_t number) { return number < kZIRCRSDwarfRegisterCount; }

// An offset operand in units of the data alignment, in bytes. Wraps like the sums it takes part
// in: a hostile factor gives a wrong address, which the fault-safe reads refuse.
std::int64_t factoredOffset(std::uint64_t factor, const ZIRCRSDwarfCIERecord& cie) {
  // The multiply is done unsigned, so it wraps instead of overflowing a signed type; converting
  // back gives the signed product. For example, factor 2 with a data alignment of -8 gives
  // 0xFFFF...FFF0, which converts to -16.
  return static_cast<std::int64_t>(factor * static_cast<std::uint64_t>(cie.dataAlignFactor));
}

// A block operand (ULEB128 length, then its bytes): its address, and the cursor moved past it.
bool skipBlock(ZIRCRSDwarfCursor* cursor, std::uintptr_t* block) {
  *block = cursor->position;
  // The length counts only the bytes after itself. The block address keeps pointing at the length,
  // because the expression evaluator reads the length from there. The result is false if either
  // reading the length or skipping the bytes fails.
  const std::uint64_t length = ZIRCRSReadUleb128Advance(cursor);
  return !cursor->failed && ZIRCRSDwarfCursorSkip(cursor, length);
}

// One instruction whose opcode was read; false when it is outside the subset or its operands
// cannot be read.
bool ZIRCRSDwarfExecuteInstruction(ZIRCRSDwarfCursor* cursor, std::uint8_t opcode,
                                   const ZIRCRSDwarfCIERecord& cie, ZIRCRSDwarfState* state,
                                   std::uint64_t* location) {
  // The top two bits pick out the three primary opcodes, which carry their register or delta in
  // the low six bits. A top of 00 falls through to the extended opcodes of the second switch. For
  // example, 0x86 is DW_CFA_offset for register 6 (rbp), and 0x44 advances by 4 units.
  const std::uint8_t operand = opcode & 0x3F;
  switch (opcode & 0xC0) {
  case 0x40: {
    ZIRCRSSDKLogTrace("DW_CFA_advance_loc %u\n", static_cast<unsigned>(operand));
    *location += operand * cie.codeAlignFactor;
    return true;
  }
  case 0x80: {
    const std::uint64_t offset = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    // The operand is unsigned and counts units of the data alignment. Operand 2 with a factor of
    // -8 gives -16, stored as its 64-bit wrap, so CFA + value later subtracts 16.
    const std::uint64_t value = offset * static_cast<std::uint64_t>(cie.dataAlignFactor);
    ZIRCRSSDKLogTrace("DW_CFA_offset %u, %lld\n", static_cast<unsigned>(operand),
                      static_cast<long long>(value));
    // The operand can reach 63, so a register the context does not hold is refused before it is
    // used as an index into the rules.
    if (!dwarfRegisterIsValid(operand)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_offset register number\n");
      return false;
    }
    state->rules.registers[operand] = {ZIRCRSDwarfRegisterAtCFAOffset, value};
    return true;
  }
  case 0xC0:
    ZIRCRSSDKLogTrace("DW_CFA_restore %u\n", static_cast<unsigned>(operand));
    if (!dwarfRegisterIsValid(operand)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_restore register number\n");
      return false;
    }
    // Goes back to the rule the CIE's program left. While the CIE's own program runs,
    // initialRegisters is still zeroed, so a restore there gives Unchanged.
    state->rules.registers[operand] = state->initialRegisters[operand];
    return true;
  default:
    break;
  }

  switch (opcode) {
  case 0x00:
    ZIRCRSSDKLogTrace("DW_CFA_nop\n");
    return true;
  case 0x01: {
    const std::uint64_t address =
        ZIRCRSParseAddressWithEncodingAndAdvance(cursor, cie.pointerEncoding);
    // The address is absolute, decoded with the CIE's 'R' pointer encoding. A read failure or the
    // reader's invalid-address marker ends the program.
    if (cursor->failed || address == kZIRCRSDwarfInvalidAddress) return false;
    ZIRCRSSDKLogTrace("DW_CFA_set_loc %lu\n", static_cast<unsigned long>(address));
    *location = address;
    return true;
  }
  case 0x02:
  case 0x03:
  case 0x04: {
    std::uint64_t delta = 0;
    // Opcodes 0x02, 0x03 and 0x04 differ only in the width of their delta: 1, 2 or 4 bytes, in
    // code alignment units.
    if (opcode == 0x02) {
      delta = ZIRCRSReadU8Advance(cursor);
      ZIRCRSSDKLogTrace("DW_CFA_advance_loc1 %lld\n", static_cast<long long>(delta));
    } else if (opcode == 0x03) {
      delta = ZIRCRSReadU16Advance(cursor);
      ZIRCRSSDKLogTrace("DW_CFA_advance_loc2 %lld\n", static_cast<long long>(delta));
    } else {
      delta = ZIRCRSReadU32Advance(cursor);
      ZIRCRSSDKLogTrace("DW_CFA_advance_loc4 %lld\n", static_cast<long long>(delta));
    }
    if (cursor->failed) return false;
    *location += delta * cie.codeAlignFactor;
    return true;
  }
  case 0x08: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogTrace("DW_CFA_same_value %llu\n", static_cast<unsigned long long>(reg));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_same_value register number\n");
      return false;
    }
    // Unchanged is skipped by ZIRCRSDwarfUnwindAssignRegisters, so the caller keeps the callee's
    // value.
    state->rules.registers[reg] = {ZIRCRSDwarfRegisterUnchanged, 0};
    return true;
  }
  case 0x09: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    const std::uint64_t reg2 = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogTrace("DW_CFA_register %llu %llu\n", static_cast<unsigned long long>(reg),
                      static_cast<unsigned long long>(reg2));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_register number\n");
      return false;
    }
    if (!dwarfRegisterIsValid(reg2)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_register value\n");
      return false;
    }
    // The caller's reg is the callee's reg2. Its value is read later from the callee's context,
    // not from the caller's context as it is being built.
    state->rules.registers[reg] = {ZIRCRSDwarfRegisterInRegister, reg2};
    return true;
  }
  case 0x0C: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    const std::uint64_t offset = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogTrace("DW_CFA_def_cfa %llu, %lld\n", static_cast<unsigned long long>(reg),
                      static_cast<long long>(offset));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_def_cfa register number\n");
      return false;
    }
    state->rules.cfaRegister = reg;
    // This operand is not factored, unlike the one of DW_CFA_def_cfa_sf: an offset of 16 means 16
    // bytes.
    state->rules.cfaRegisterOffset = static_cast<std::int64_t>(offset);
    // A CFA given by a register replaces one given by an expression.
    state->rules.cfaExpression = 0;
    return true;
  }
  case 0x0D: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogTrace("DW_CFA_def_cfa_register %llu\n", static_cast<unsigned long long>(reg));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_def_cfa_register register number\n");
      return false;
    }
    state->rules.cfaRegister = reg;
    state->rules.cfaExpression = 0;
    return true;
  }
  case 0x0E: {
    const std::uint64_t offset = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogTrace("DW_CFA_def_cfa_offset %lld\n", static_cast<long long>(offset));
    // Only the offset changes; the CFA register stays what it was.
    state->rules.cfaRegisterOffset = static_cast<std::int64_t>(offset);
    return true;
  }
  case 0x0F: {
    std::uintptr_t block = 0;
    if (!skipBlock(cursor, &block)) return false;
    ZIRCRSSDKLogTrace("DW_CFA_def_cfa_expression %llu\n", static_cast<unsigned long long>(block));
    // Register 17 is outside the table. ZIRCRSDwarfGetCFA tests cfaExpression first, so it never
    // reads this as a register.
    state->rules.cfaRegister = kZIRCRSDwarfCFAExpressionRegister;
    state->rules.cfaExpression = block;
    return true;
  }
  case 0x10:
  case 0x16: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    std::uintptr_t block = 0;
    // A failed register read is checked before skipBlock, so the block is never parsed from a
    // failed cursor.
    if (cursor->failed || !skipBlock(cursor, &block)) return false;
    if (opcode == 0x10) {
      ZIRCRSSDKLogTrace("DW_CFA_expression %llu %llu\n", static_cast<unsigned long long>(reg),
                        static_cast<unsigned long long>(block));
      if (!dwarfRegisterIsValid(reg)) {
        ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_expression register number\n");
        return false;
      }
      // The rule keeps the block's address. The expression is evaluated only when the rules are
      // applied, against the callee's registers and the CFA.
      state->rules.registers[reg] = {ZIRCRSDwarfRegisterAtExpression, block};
    } else {
      ZIRCRSSDKLogTrace("DW_CFA_val_expression %llu %llu\n", static_cast<unsigned long long>(reg),
                        static_cast<unsigned long long>(block));
      if (!dwarfRegisterIsValid(reg)) {
        ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_val_expression register number\n");
        return false;
      }
      state->rules.registers[reg] = {ZIRCRSDwarfRegisterIsExpression, block};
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
    // The _sf forms carry a signed factor, read as SLEB128. The others read ULEB128. Every form is
    // then scaled by the data alignment.
    const bool signedFactor = opcode == 0x11 || opcode == 0x15;
    const std::uint64_t factor = signedFactor
                                     ? static_cast<std::uint64_t>(ZIRCRSReadSleb128Advance(cursor))
                                     : ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    std::int64_t offset = factoredOffset(factor, cie);
    // Negated through unsigned arithmetic so that even the smallest value wraps instead of
    // overflowing. Factor 2 with an alignment of -8 gives -16, and the GNU form turns that into
    // +16.
    if (opcode == 0x2F) offset = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(offset));
    const char* name = opcode == 0x05   ? "DW_CFA_offset_extended"
                       : opcode == 0x11 ? "DW_CFA_offset_extended_sf"
                       : opcode == 0x14 ? "DW_CFA_val_offset"
                       : opcode == 0x15 ? "DW_CFA_val_offset_sf"
                                        : "DW_CFA_GNU_negative_offset_extended";
    ZIRCRSSDKLogTrace("%s %llu, %lld\n", name, static_cast<unsigned long long>(reg),
                      static_cast<long long>(offset));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid %s register number\n", name);
      return false;
    }
    // The val_ forms make the register equal to CFA + offset. The other forms read it from memory
    // at that address.
    const bool isValue = opcode == 0x14 || opcode == 0x15;
    state->rules.registers[reg] = {isValue ? ZIRCRSDwarfRegisterIsCFAOffset
                                           : ZIRCRSDwarfRegisterAtCFAOffset,
                                   static_cast<std::uint64_t>(offset)};
    return true;
  }
  case 0x06:
  case 0x07: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed) return false;
    const char* name = opcode == 0x06 ? "DW_CFA_restore_extended" : "DW_CFA_undefined";
    ZIRCRSSDKLogTrace("%s %llu\n", name, static_cast<unsigned long long>(reg));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid %s register number\n", name);
      return false;
    }
    // restore_extended goes back to the CIE's rule, like DW_CFA_restore, but for a register given
    // as ULEB128. undefined marks the value as lost, so it reads as 0.
    state->rules.registers[reg] = opcode == 0x06
                                      ? state->initialRegisters[reg]
                                      : ZIRCRSDwarfRegisterRule{ZIRCRSDwarfRegisterUndefined, 0};
    return true;
  }
  case 0x0A:
    ZIRCRSSDKLogTrace("DW_CFA_remember_state\n");
    // The remembered rows form a fixed stack of 16. A program that pushes more than that is
    // refused rather than overrunning the array.
    if (state->rememberedCount >= kZIRCRSDwarfRememberedStateDepth) {
      ZIRCRSSDKLogWarn("Error: DW_CFA_remember_state nested deeper than %u\n",
                       static_cast<unsigned>(kZIRCRSDwarfRememberedStateDepth));
      return false;
    }
    // The whole row is pushed, CFA rule included, so restore_state brings back both the CFA and
    // the register rules.
    state->remembered[state->rememberedCount++] = state->rules;
    return true;
  case 0x0B:
    ZIRCRSSDKLogTrace("DW_CFA_restore_state\n");
    if (state->rememberedCount == 0) {
      ZIRCRSSDKLogWarn("Error: DW_CFA_restore_state without a remembered state\n");
      return false;
    }
    // Pops the most recent row. The check above keeps the index from dropping below 0.
    state->rules = state->remembered[--state->rememberedCount];
    return true;
  case 0x12: {
    const std::uint64_t reg = ZIRCRSReadUleb128Advance(cursor);
    const std::int64_t factor = ZIRCRSReadSleb128Advance(cursor);
    if (cursor->failed) return false;
    // Unlike DW_CFA_def_cfa, this offset is signed and factored: a factor of -2 with an alignment
    // of -8 gives 16.
    const std::int64_t offset = factoredOffset(static_cast<std::uint64_t>(factor), cie);
    ZIRCRSSDKLogTrace("DW_CFA_def_cfa_sf %llu, %lld\n", static_cast<unsigned long long>(reg),
                      static_cast<long long>(offset));
    if (!dwarfRegisterIsValid(reg)) {
      ZIRCRSSDKLogWarn("Error: Found an invalid DW_CFA_def_cfa_sf register number\n");
      return false;
    }
    state->rules.cfaRegister = reg;
    state->rules.cfaRegisterOffset = offset;
    state->rules.cfaExpression = 0;
    return true;
  }
  case 0x13: {
    const std::int64_t factor = ZIRCRSReadSleb128Advance(cursor);
    if (cursor->failed) return false;
    // Like DW_CFA_def_cfa_offset, the CFA register is kept, but here the offset is factored.
    state->rules.cfaRegisterOffset = factoredOffset(static_cast<std::uint64_t>(factor), cie);
    ZIRCRSSDKLogTrace("DW_CFA_def_cfa_offset_sf %lld\n",
                      static_cast<long long>(state->rules.cfaRegisterOffset));
    return true;
  }
  case 0x2E: {
    // The bytes of outgoing arguments pushed at this point: a matter for the exception
    // unwinder, which sets up a landing pad; the CFA's rule already counts them.
    const std::uint64_t size = ZIRCRSReadUleb128Advance(cursor);
    // The size is read only to move the cursor past it; it changes no rule.
    if (cursor->failed) return false;
    ZIRCRSSDKLogTrace("DW_CFA_GNU_args_size %llu\n", static_cast<unsigned long long>(size));
    return true;
  }
  case 0x2D:
    // GNU_window_save: register windows of other processors; nothing on this one has them.
    ZIRCRSSDKLogWarn("Error: Unimplemented DWARF instruction 0x%x\n",
                     static_cast<unsigned>(opcode));
    // Returning false stops ZIRCRSDwarfInstructionsEnumerate at this instruction, so the whole
    // step fails.
    return false;
  default:
    ZIRCRSSDKLogWarn("Error: Unrecognized DWARF instruction 0x%x\n", static_cast<unsigned>(opcode));
    return false;
  }
}

// ---- Applying the rules ---------------------------------------------------------------------

bool ZIRCRSDwarfGetCFA(const ZIRCRSDwarfRules* state, const ZIRCRSThreadContext* registers,
                       const ZIRCRSDwarfSection& section, std::uint64_t* cfa) {
  // A nonzero cfaExpression takes precedence over cfaRegister. The expression is passed 0 in the
  // place where the saved-register rules pass the CFA, because the CFA is the value being computed
  // here.
  if (state->cfaExpression != 0) {
    if (!ZIRCRSDwarfEvaluateExpression(state->cfaExpression, registers, 0, cfa, section)) {
      ZIRCRSSDKLogWarn("Error: failed to compute CFA expression\n");
      return false;
    }
    return true;
  }
  *cfa = ZIRCRSDwarfUnwindGetRegisterValue(registers, state->cfaRegister) +
         static_cast<std::uint64_t>(state->cfaRegisterOffset);
  return true;
}

// The caller's value of a register by its rule. A value that cannot be read fails, and with it
// the step: a register taken as 0 would send the walk on with a caller that never was (a return
// address of 0 ends it early, a frame pointer of 0 loses the frames the frame-pointer step would
// still find).
bool ZIRCRSDwarfGetSavedRegister(const ZIRCRSThreadContext* registers, std::uint64_t cfa,
                                 ZIRCRSDwarfRegisterRule rule, const ZIRCRSDwarfSection& section,
                                 std::uint64_t* value) {
  ZIRCRSSDKLogTrace("Getting register %x\n", static_cast<unsigned>(rule.location));
  *value = 0;
  switch (rule.location) {
  case ZIRCRSDwarfRegisterAtCFAOffset:
    // Reads 8 bytes through the section's reader. With a CFA of 0x7FFC1010 and a rule value of -16
    // (wrapped), it reads at 0x7FFC1000.
    if (!ZIRCRSDwarfRead(section.reader, cfa + rule.value, value, sizeof *value)) {
      ZIRCRSSDKLogWarn("Error: Unable to read CFA value\n");
      return false;
    }
    return true;
  case ZIRCRSDwarfRegisterIsCFAOffset:
    *value = cfa + rule.value;
    return true;
  case ZIRCRSDwarfRegisterUndefined:
    return true;
  case ZIRCRSDwarfRegisterInRegister:
    *value = ZIRCRSDwarfUnwindGetRegisterValue(registers, rule.value);
    return true;
  case ZIRCRSDwarfRegisterAtExpression: {
    std::uint64_t address = 0;
    // This rule takes two stages: the expression gives an address, and the register's value is
    // then read from that address.
    if (!ZIRCRSDwarfEvaluateExpression(rule.value, registers, cfa, &address, section)) {
      ZIRCRSSDKLogWarn("Error: unable to evaluate expression\n");
      return false;
    }
    if (!ZIRCRSDwarfRead(section.reader, address, value, sizeof *value)) {
      ZIRCRSSDKLogWarn("Error: Unable to read memory computed from expression\n");
      return false;
    }
    return true;
  }
  case ZIRCRSDwarfRegisterIsExpression:
    // Here the expression's result is the register's value itself, with no memory read.
    if (!ZIRCRSDwarfEvaluateExpression(rule.value, registers, cfa, value, section)) {
      ZIRCRSSDKLogWarn("Error: unable to evaluate expression\n");
      return false;
    }
    return true;
  default:
    // Reached only by a location outside the enumeration. Unchanged never gets here, because the
    // caller skips it.
    ZIRCRSSDKLogWarn("Error: Unrecognized register save location 0x%x\n",
                     static_cast<unsigned>(rule.location));
    return false;
  }
}

bool ZIRCRSDwarfUnwindAssignRegisters(const ZIRCRSDwarfRules* state, ZIRCRSThreadContext* registers,
                                      std::uint64_t cfa, const ZIRCRSDwarfSection& section) {
  // Every rule reads the registers as they were in the callee, so the caller's are built apart.
  ZIRCRSThreadContext caller = *registers;
  // Covers all 17 rules. The copy already holds the callee's values, so a register whose rule is
  // Unchanged needs nothing done.
  for (std::uint64_t number = 0; number < kZIRCRSDwarfRegisterCount; ++number) {
    const ZIRCRSDwarfRegisterRule rule = state->registers[number];
    if (rule.location == ZIRCRSDwarfRegisterUnchanged) continue;
    std::uint64_t value = 0;
    // Every rule is evaluated against the callee's context, never against the caller's context
    // being built, so the order of the registers does not matter.
    if (!ZIRCRSDwarfGetSavedRegister(registers, cfa, rule, section, &value)) {
      ZIRCRSSDKLogWarn("Error: Unable to get saved register %llu\n",
                       static_cast<unsigned long long>(number));
      return false;
    }
    // The number is below 17 here, so this fails only if the copy's pointer were null.
    if (!ZIRCRSDwarfUnwindSetRegisterValue(&caller, number, value)) {
      ZIRCRSSDKLogWarn("Error: Unable to restore register value\n");
      return false;
    }
  }
  // Set after the loop, so it overrides any rule for rsp: by definition the caller's stack pointer
  // is the CFA.
  if (!ZIRCRSDwarfUnwindSetRegisterValue(&caller, kDwarfStackPointerRegister, cfa)) {
    ZIRCRSSDKLogWarn("Error: Unable to restore SP value\n");
    return false;
  }
  // Rules that move neither would have the walk repeat this frame.
  if (caller.ss.rsp == registers->ss.rsp) {
    ZIRCRSSDKLogWarn("Error: Stack pointer hasn't changed\n");
    return false;
  }
  // Compares the new rip, taken from the return-address rule, with the old one. If that rule is
  // Unchanged, the PC stays the same and the step is refused.
  if (ZIRCRSDwarfUnwindGetRegisterValue(&caller, kDwarfReturnAddressRegister) ==
      ZIRCRSDwarfUnwindGetRegisterValue(registers, kDwarfReturnAddressRegister)) {
    ZIRCRSSDKLogWarn("Error: PC hasn't changed\n");
    return false;
  }
  *registers = caller;
  return true;
}

}  // namespace

// ---- Call-frame programs ---------------------------------------------------------------------

bool ZIRCRSDwarfInstructionsEnumerate(const ZIRCRSDwarfInstructions& instructions,
                                      const ZIRCRSDwarfCIERecord& cie, ZIRCRSDwarfState* state,
                                      std::int64_t pcOffsetLimit,
                                      const ZIRCRSDwarfSection& section) {
  std::uintptr_t end = 0;
  // The program's end is computed with an overflow check, so a length near the top of the address
  // space cannot wrap end below start.
  if (state == nullptr || !ZIRCRSPointerIsValid(instructions.start) ||
      __builtin_add_overflow(instructions.start, std::uintptr_t{instructions.length}, &end)) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  ZIRCRSSDKLogTrace("Running instructions from %p to %p\n",
                    ZIRCRSDwarfAsPointer(instructions.start), ZIRCRSDwarfAsPointer(end));
  ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, instructions.start);
  // The program must fit within the section's cursor. The cursor's end is then narrowed to the
  // program, so operand reads cannot run into the next record.
  if (cursor.failed || end > cursor.end) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  cursor.end = end;
  std::uint64_t location = 0;
  std::size_t steps = 0;
  // location counts from 0, the FDE's start, in the same units as pcOffsetLimit. An advance that
  // reaches the limit stops the loop before the next instruction runs, so rules of later rows
  // never apply.
  while (cursor.position < cursor.end && static_cast<std::int64_t>(location) < pcOffsetLimit) {
    // A fixed step limit, so even a program of only nops ends within kZIRCRSDwarfMaxSteps
    // instructions.
    if (++steps > kZIRCRSDwarfMaxSteps) {
      ZIRCRSSDKLogWarn("Error: DWARF program longer than %u instructions\n",
                       static_cast<unsigned>(kZIRCRSDwarfMaxSteps));
      return false;
    }
    const std::uint8_t opcode = ZIRCRSReadU8Advance(&cursor);
    if (cursor.failed || !ZIRCRSDwarfExecuteInstruction(&cursor, opcode, cie, state, &location)) {
      ZIRCRSSDKLogWarn("Error: Failed to execute dwarf instruction 0x%x\n",
                       static_cast<unsigned>(opcode));
      return false;
    }
  }
  return true;
}

bool ZIRCRSDwarfRunPrograms(const ZIRCRSDwarfRecord& record, std::uintptr_t pc,
                            ZIRCRSDwarfState* state) {
  // Several kilobytes with the remembered rows, which are written before they are read: only
  // the rest is cleared.
  std::memset(&state->rules, 0, sizeof state->rules);
  std::memset(state->initialRegisters, 0, sizeof state->initialRegisters);
  state->rememberedCount = 0;
  // The CIE's program runs first and without a PC limit, so its initial rules are complete before
  // the FDE's program starts.
  if (!ZIRCRSDwarfInstructionsEnumerate(record.cie.instructions, record.cie, state, kDwarfNoPCLimit,
                                        record.section)) {
    ZIRCRSSDKLogWarn("Error: Unable to run CIE instructions\n");
    return false;
  }
  // This snapshot is what restore and restore_extended go back to while the FDE's program runs.
  std::memcpy(state->initialRegisters, state->rules.registers, sizeof state->initialRegisters);
  // Computed in unsigned arithmetic and then read as signed. A PC below the FDE's start wraps to a
  // negative offset and is refused.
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
  // With an FDE start of 0x1000 and a PC of 0x1004, pcOffset is 4 and the limit is 5. Instructions
  // at locations 0 to 4 run, and the program stops after the first advance that reaches 5 or
  // beyond.
  if (!ZIRCRSDwarfInstructionsEnumerate(record.fde.instructions, record.cie, state, limit,
                                        record.section)) {
    ZIRCRSSDKLogWarn("Error: Unable to run FDE instructions\n");
    return false;
  }
  return true;
}

bool ZIRCRSDwarfApplyRules(const ZIRCRSDwarfRules& rules, const ZIRCRSDwarfSection& section,
                           ZIRCRSThreadContext* registers) {
  // The start of a thread or of the program says so: there is no caller to compute.
  if (rules.registers[kDwarfReturnAddressRegister].location == ZIRCRSDwarfRegisterUndefined) {
    // Only the PC is changed. A PC of 0 tells the walk that there is no caller; the other
    // registers are left as they are.
    ZIRCRSSDKLogWarn("Return address undefined: outermost frame\n");
    return ZIRCRSDwarfUnwindSetRegisterValue(registers, kDwarfReturnAddressRegister, 0);
  }
  std::uint64_t cfa = 0;
  // The CFA must be known before any register rule, because the AtCFAOffset, IsCFAOffset and
  // expression rules are all relative to it.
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

bool ZIRCRSDwarfUnwindComputeRegisters(const ZIRCRSDwarfRecord* record,
                                       ZIRCRSThreadContext* registers) {
  // A null record or context fails before any state is touched.
  if (record == nullptr || registers == nullptr) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  // Here the state is a local, several kilobytes on the stack. A walk that keeps the state
  // elsewhere calls ZIRCRSDwarfRunPrograms and ZIRCRSDwarfApplyRules itself.
  ZIRCRSDwarfState state;
  // The && applies the rules only when both programs ran, so a failed program leaves the registers
  // unchanged.
  return ZIRCRSDwarfRunPrograms(*record, ZIRCRSThreadContextGetPC(registers), &state) &&
         ZIRCRSDwarfApplyRules(state.rules, record->section, registers);
}
