#include "crash/capture/crashtime/ZIRCRSDwarfExpression.h"

#include <cstring>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

bool ZIRCRSDwarfExpressionMachineIsValid(const ZIRCRSDwarfExpressionMachine* machine) {
  if (machine == nullptr) {
    ZIRCRSSDKLogWarn("Error: invalid inputs\n");
    return false;
  }
  if (!ZIRCRSPointerIsValid(machine->cursor.position) || machine->registers == nullptr) {
    ZIRCRSSDKLogWarn("Error: DWARF machine pointers invalid\n");
    return false;
  }
  if (machine->stackPointer < 0 ||
      machine->stackPointer > static_cast<std::int32_t>(kZIRCRSDwarfExpressionStackSize)) {
    ZIRCRSSDKLogWarn("Error: DWARF machine stack invalid\n");
    return false;
  }
  return true;
}

bool ZIRCRSDwarfExpressionMachinePush(ZIRCRSDwarfExpressionMachine* machine, std::uint64_t value) {
  if (!ZIRCRSDwarfExpressionMachineIsValid(machine)) return false;
  if (machine->stackPointer == static_cast<std::int32_t>(kZIRCRSDwarfExpressionStackSize)) {
    machine->stackPointer = -1;
    return false;
  }
  machine->stack[machine->stackPointer++] = value;
  return true;
}

bool ZIRCRSDwarfExpressionMachinePop(ZIRCRSDwarfExpressionMachine* machine, std::uint64_t* value) {
  *value = 0;
  if (!ZIRCRSDwarfExpressionMachineIsValid(machine)) return false;
  if (machine->stackPointer == 0) {
    machine->stackPointer = -1;
    return false;
  }
  *value = machine->stack[--machine->stackPointer];
  return true;
}

}  // namespace

bool ZIRCRSDwarfEvaluateExpression(std::uintptr_t expression, const ZIRCRSThreadContext* registers,
                                   std::uint64_t initialValue, std::uint64_t* result,
                                   const ZIRCRSDwarfSection& section) {
  ZIRCRSSDKLogTrace("starting at %p with initial value %lx\n", ZIRCRSDwarfAsPointer(expression),
                    static_cast<unsigned long>(initialValue));
  if (result == nullptr) {
    ZIRCRSSDKLogWarn("Error: invalid inputs\n");
    return false;
  }
  ZIRCRSDwarfExpressionMachine machine;
  if (!ZIRCRSDwarfExpressionMachineSetUp(&machine, expression, registers, initialValue, section)) {
    ZIRCRSSDKLogWarn("Error: unable to init DWARF expression machine\n");
    return false;
  }
  if (!ZIRCRSDwarfExpressionMachinePrepareForExecution(&machine)) {
    ZIRCRSSDKLogWarn("Error: unable to prepare for execution\n");
    return false;
  }
  std::size_t steps = 0;
  while (!ZIRCRSDwarfExpressionMachineIsFinished(&machine)) {
    // Branches may go back: a loop ends here.
    const bool bounded = ++steps <= kZIRCRSDwarfMaxSteps;
    if (!bounded) {
      ZIRCRSSDKLogWarn("Error: DWARF expression ran more than %u opcodes\n",
                       static_cast<unsigned>(kZIRCRSDwarfMaxSteps));
    }
    if (!bounded || !ZIRCRSDwarfExpressionMachineExecuteNextOpcode(&machine)) {
      ZIRCRSSDKLogWarn("Error: failed to execute DWARF machine opcode\n");
      return false;
    }
  }
  if (!ZIRCRSDwarfExpressionMachineGetResult(&machine, result)) {
    ZIRCRSSDKLogWarn("Error: failed to get DWARF expression result\n");
    return false;
  }
  ZIRCRSSDKLogTrace("successfully computed expression result\n");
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
  std::memset(machine, 0, sizeof *machine);
  machine->cursor = ZIRCRSDwarfCursorAt(section, expression);
  machine->registers = registers;
  return ZIRCRSDwarfExpressionMachinePush(machine, initialValue);
}

bool ZIRCRSDwarfExpressionMachinePrepareForExecution(ZIRCRSDwarfExpressionMachine* machine) {
  if (!ZIRCRSDwarfExpressionMachineIsValid(machine)) return false;
  const std::uint64_t length = ZIRCRSReadUleb128Advance(&machine->cursor);
  if (machine->cursor.failed) return false;
  if (length == 0) {
    ZIRCRSSDKLogWarn("Error: DWARF expression length is zero\n");
    return false;
  }
  if (length > machine->cursor.end - machine->cursor.position) {
    ZIRCRSSDKLogWarn("Error: DWARF expression runs past the section\n");
    return false;
  }
  machine->start = machine->cursor.position;
  machine->cursor.end = machine->cursor.position + length;
  return true;
}

bool ZIRCRSDwarfExpressionMachineIsFinished(const ZIRCRSDwarfExpressionMachine* machine) {
  if (machine == nullptr) return true;
  return machine->cursor.position >= machine->cursor.end;
}

namespace {

// The values of the two top entries, popped: top was the top one, second the one below it.
bool ZIRCRSDwarfExpressionMachinePopTwo(ZIRCRSDwarfExpressionMachine* machine,
                                        std::uint64_t* second, std::uint64_t* top) {
  return ZIRCRSDwarfExpressionMachinePop(machine, top) &&
         ZIRCRSDwarfExpressionMachinePop(machine, second);
}

// The binary operations, 0x1A-0x2E: the former second entry combined with the former top one.
// Division and the comparisons take the values as signed, the rest as they are. Nothing here is
// left undefined: a shift by 64 or more gives 0 (all sign bits for shra), the one signed quotient
// that does not fit wraps, and a division by zero fails.
bool ZIRCRSDwarfExpressionBinaryOperation(std::uint8_t opcode, std::uint64_t second,
                                          std::uint64_t top, std::uint64_t* result) {
  const auto signedSecond = static_cast<std::int64_t>(second);
  const auto signedTop = static_cast<std::int64_t>(top);
  switch (opcode) {
  case 0x1A:
    ZIRCRSSDKLogTrace("DW_OP_and\n");
    *result = second & top;
    return true;
  case 0x1B:
    ZIRCRSSDKLogTrace("DW_OP_div\n");
    if (top == 0) {
      ZIRCRSSDKLogWarn("Error: DW_OP_div by zero\n");
      return false;
    }
    *result = signedTop == -1 ? 0 - second : static_cast<std::uint64_t>(signedSecond / signedTop);
    return true;
  case 0x1C:
    ZIRCRSSDKLogTrace("DW_OP_minus\n");
    *result = second - top;
    return true;
  case 0x1D:
    ZIRCRSSDKLogTrace("DW_OP_mod\n");
    if (top == 0) {
      ZIRCRSSDKLogWarn("Error: DW_OP_mod by zero\n");
      return false;
    }
    *result = second % top;
    return true;
  case 0x1E:
    ZIRCRSSDKLogTrace("DW_OP_mul\n");
    *result = second * top;
    return true;
  case 0x21:
    ZIRCRSSDKLogTrace("DW_OP_or\n");
    *result = second | top;
    return true;
  case 0x22:
    ZIRCRSSDKLogTrace("DW_OP_plus\n");
    *result = second + top;
    return true;
  case 0x24:
    ZIRCRSSDKLogTrace("DW_OP_shl\n");
    *result = top < 64 ? second << top : 0;
    return true;
  case 0x25:
    ZIRCRSSDKLogTrace("DW_OP_shr\n");
    *result = top < 64 ? second >> top : 0;
    return true;
  case 0x26:
    ZIRCRSSDKLogTrace("DW_OP_shra\n");
    *result = static_cast<std::uint64_t>(signedSecond >> (top < 64 ? top : 63));
    return true;
  case 0x27:
    ZIRCRSSDKLogTrace("DW_OP_xor\n");
    *result = second ^ top;
    return true;
  case 0x29:
    ZIRCRSSDKLogTrace("DW_OP_eq\n");
    *result = second == top ? 1 : 0;
    return true;
  case 0x2A:
    ZIRCRSSDKLogTrace("DW_OP_ge\n");
    *result = signedSecond >= signedTop ? 1 : 0;
    return true;
  case 0x2B:
    ZIRCRSSDKLogTrace("DW_OP_gt\n");
    *result = signedSecond > signedTop ? 1 : 0;
    return true;
  case 0x2C:
    ZIRCRSSDKLogTrace("DW_OP_le\n");
    *result = signedSecond <= signedTop ? 1 : 0;
    return true;
  case 0x2D:
    ZIRCRSSDKLogTrace("DW_OP_lt\n");
    *result = signedSecond < signedTop ? 1 : 0;
    return true;
  case 0x2E:
    ZIRCRSSDKLogTrace("DW_OP_ne\n");
    *result = second != top ? 1 : 0;
    return true;
  default:
    return false;
  }
}

bool ZIRCRSDwarfExpressionIsBinaryOperation(std::uint8_t opcode) {
  return (opcode >= 0x1A && opcode <= 0x1E) || opcode == 0x21 || opcode == 0x22 ||
         (opcode >= 0x24 && opcode <= 0x27) || (opcode >= 0x29 && opcode <= 0x2E);
}

// The operand of a constant, 0x08-0x11: 1, 2, 4 or 8 bytes, unsigned or sign-extended, or a
// LEB128 value.
std::uint64_t ZIRCRSDwarfExpressionConstant(ZIRCRSDwarfCursor* cursor, std::uint8_t opcode) {
  switch (opcode) {
  case 0x08:
    return ZIRCRSReadU8Advance(cursor);
  case 0x09:
    return static_cast<std::uint64_t>(
        std::int64_t{static_cast<std::int8_t>(ZIRCRSReadU8Advance(cursor))});
  case 0x0A:
    return ZIRCRSReadU16Advance(cursor);
  case 0x0B:
    return static_cast<std::uint64_t>(
        std::int64_t{static_cast<std::int16_t>(ZIRCRSReadU16Advance(cursor))});
  case 0x0C:
    return ZIRCRSReadU32Advance(cursor);
  case 0x0D:
    return static_cast<std::uint64_t>(
        std::int64_t{static_cast<std::int32_t>(ZIRCRSReadU32Advance(cursor))});
  case 0x0E:
  case 0x0F:
    return ZIRCRSReadU64Advance(cursor);
  case 0x10:
    return ZIRCRSReadUleb128Advance(cursor);
  default:
    return static_cast<std::uint64_t>(ZIRCRSReadSleb128Advance(cursor));
  }
}

// Pushes register number plus offset: a register the thread context holds, or a failure.
bool ZIRCRSDwarfExpressionMachinePushRegister(ZIRCRSDwarfExpressionMachine* machine,
                                              std::uint64_t number, std::int64_t offset,
                                              const char* name) {
  if (number >= kZIRCRSDwarfRegisterCount) {
    ZIRCRSSDKLogWarn("Error: %s invalid register number\n", name);
    return false;
  }
  ZIRCRSSDKLogTrace("%s %d value %d\n", name, static_cast<int>(number), static_cast<int>(offset));
  return ZIRCRSDwarfExpressionMachinePush(
      machine, ZIRCRSDwarfUnwindGetRegisterValue(machine->registers, number) +
                   static_cast<std::uint64_t>(offset));
}

// Moves the cursor by the branch's offset from the end of its operand; the target must lie in
// the expression (its end included, where the expression ends).
bool ZIRCRSDwarfExpressionMachineBranch(ZIRCRSDwarfExpressionMachine* machine,
                                        std::int16_t offset) {
  ZIRCRSDwarfCursor* cursor = &machine->cursor;
  const std::uintptr_t target = cursor->position + static_cast<std::uintptr_t>(offset);
  if (offset < 0 ? target > cursor->position || target < machine->start
                 : target < cursor->position || target > cursor->end) {
    ZIRCRSSDKLogWarn("Error: DWARF expression branch leaves the expression\n");
    return false;
  }
  cursor->position = target;
  return true;
}

}  // namespace

bool ZIRCRSDwarfExpressionMachineExecuteNextOpcode(ZIRCRSDwarfExpressionMachine* machine) {
  if (!ZIRCRSDwarfExpressionMachineIsValid(machine)) return false;
  ZIRCRSDwarfCursor* cursor = &machine->cursor;
  const std::uint8_t opcode = ZIRCRSReadU8Advance(cursor);
  if (cursor->failed) return false;
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  if (ZIRCRSDwarfExpressionIsBinaryOperation(opcode)) {
    return ZIRCRSDwarfExpressionMachinePopTwo(machine, &b, &a) &&
           ZIRCRSDwarfExpressionBinaryOperation(opcode, b, a, &c) &&
           ZIRCRSDwarfExpressionMachinePush(machine, c);
  }
  if (opcode >= 0x08 && opcode <= 0x11) {
    const std::uint64_t value = ZIRCRSDwarfExpressionConstant(cursor, opcode);
    if (cursor->failed) return false;
    ZIRCRSSDKLogTrace("DW_OP_const 0x%x value %lu\n", static_cast<unsigned>(opcode),
                      static_cast<unsigned long>(value));
    return ZIRCRSDwarfExpressionMachinePush(machine, value);
  }
  if (opcode >= 0x30 && opcode <= 0x4F) {
    ZIRCRSSDKLogTrace("DW_OP_lit %u\n", static_cast<unsigned>(opcode - 0x30));
    return ZIRCRSDwarfExpressionMachinePush(machine, opcode - 0x30);
  }
  if (opcode >= 0x50 && opcode <= 0x6F) {
    return ZIRCRSDwarfExpressionMachinePushRegister(machine, opcode - 0x50, 0, "DW_OP_reg");
  }
  if (opcode >= 0x70 && opcode <= 0x8F) {
    const std::int64_t operand = ZIRCRSReadSleb128Advance(cursor);
    if (cursor->failed) return false;
    return ZIRCRSDwarfExpressionMachinePushRegister(machine, opcode - 0x70, operand, "DW_OP_breg");
  }
  switch (opcode) {
  case 0x03:
    a = ZIRCRSReadU64Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogTrace("DW_OP_addr %p\n", ZIRCRSDwarfAsPointer(a));
    return ZIRCRSDwarfExpressionMachinePush(machine, a);
  case 0x06: {
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    std::uint64_t value = 0;
    if (!ZIRCRSDwarfRead(cursor->reader, a, &value, sizeof value)) {
      ZIRCRSSDKLogWarn("Error: DW_OP_deref failed to read memory\n");
      return false;
    }
    ZIRCRSSDKLogTrace("DW_OP_deref value %p\n", ZIRCRSDwarfAsPointer(value));
    return ZIRCRSDwarfExpressionMachinePush(machine, value);
  }
  case 0x12:
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    ZIRCRSSDKLogTrace("DW_OP_dup value %lu\n", static_cast<unsigned long>(a));
    return ZIRCRSDwarfExpressionMachinePush(machine, a) &&
           ZIRCRSDwarfExpressionMachinePush(machine, a);
  case 0x13:
    ZIRCRSSDKLogTrace("DW_OP_drop\n");
    return ZIRCRSDwarfExpressionMachinePop(machine, &a);
  case 0x14:
  case 0x15: {
    // over is pick 1.
    const std::uint8_t index = opcode == 0x14 ? 1 : ZIRCRSReadU8Advance(cursor);
    if (cursor->failed) return false;
    ZIRCRSSDKLogTrace("DW_OP_pick %u\n", static_cast<unsigned>(index));
    if (index >= machine->stackPointer) {
      ZIRCRSSDKLogWarn("Error: DW_OP_pick below the stack\n");
      return false;
    }
    return ZIRCRSDwarfExpressionMachinePush(machine,
                                            machine->stack[machine->stackPointer - 1 - index]);
  }
  case 0x16:
    if (!ZIRCRSDwarfExpressionMachinePopTwo(machine, &b, &a)) return false;
    ZIRCRSSDKLogTrace("DW_OP_swap\n");
    return ZIRCRSDwarfExpressionMachinePush(machine, a) &&
           ZIRCRSDwarfExpressionMachinePush(machine, b);
  case 0x17:
    // The top entry becomes the third, the second the top, the third the second.
    if (!ZIRCRSDwarfExpressionMachinePopTwo(machine, &b, &a) ||
        !ZIRCRSDwarfExpressionMachinePop(machine, &c)) {
      return false;
    }
    ZIRCRSSDKLogTrace("DW_OP_rot\n");
    return ZIRCRSDwarfExpressionMachinePush(machine, a) &&
           ZIRCRSDwarfExpressionMachinePush(machine, c) &&
           ZIRCRSDwarfExpressionMachinePush(machine, b);
  case 0x19:
  case 0x1F:
  case 0x20:
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    if (opcode == 0x19) {
      ZIRCRSSDKLogTrace("DW_OP_abs\n");
      return ZIRCRSDwarfExpressionMachinePush(machine,
                                              static_cast<std::int64_t>(a) < 0 ? 0 - a : a);
    }
    if (opcode == 0x1F) {
      ZIRCRSSDKLogTrace("DW_OP_neg\n");
      return ZIRCRSDwarfExpressionMachinePush(machine, 0 - a);
    }
    ZIRCRSSDKLogTrace("DW_OP_not\n");
    return ZIRCRSDwarfExpressionMachinePush(machine, ~a);
  case 0x23: {
    const std::uint64_t operand = ZIRCRSReadUleb128Advance(cursor);
    if (cursor->failed || !ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    ZIRCRSSDKLogTrace("DW_OP_plus_uconst value %lu\n", static_cast<unsigned long>(a + operand));
    return ZIRCRSDwarfExpressionMachinePush(machine, a + operand);
  }
  case 0x28:
  case 0x2F: {
    const auto offset = static_cast<std::int16_t>(ZIRCRSReadU16Advance(cursor));
    if (cursor->failed) return false;
    if (opcode == 0x2F) {
      ZIRCRSSDKLogTrace("DW_OP_skip %d\n", static_cast<int>(offset));
      return ZIRCRSDwarfExpressionMachineBranch(machine, offset);
    }
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    ZIRCRSSDKLogTrace("DW_OP_bra %d\n", static_cast<int>(offset));
    return a == 0 || ZIRCRSDwarfExpressionMachineBranch(machine, offset);
  }
  case 0x90:
  case 0x92: {
    const std::uint64_t number = ZIRCRSReadUleb128Advance(cursor);
    const std::int64_t operand = opcode == 0x92 ? ZIRCRSReadSleb128Advance(cursor) : 0;
    if (cursor->failed) return false;
    return ZIRCRSDwarfExpressionMachinePushRegister(machine, number, operand,
                                                    opcode == 0x92 ? "DW_OP_bregx" : "DW_OP_regx");
  }
  case 0x94: {
    const std::uint8_t size = ZIRCRSReadU8Advance(cursor);
    if (cursor->failed || !ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    if (size != 1 && size != 2 && size != 4 && size != 8) {
      ZIRCRSSDKLogWarn("Error: unrecognized DW_OP_deref_size argument %x\n",
                       static_cast<unsigned>(size));
      return false;
    }
    ZIRCRSSDKLogTrace("DW_OP_deref_size %p size %u\n", ZIRCRSDwarfAsPointer(a),
                      static_cast<unsigned>(size));
    std::uint8_t bytes[8] = {};
    if (!ZIRCRSDwarfRead(cursor->reader, a, bytes, size)) {
      ZIRCRSSDKLogWarn("Error: DW_OP_deref failed to read memory\n");
      return false;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) value |= std::uint64_t{bytes[i]} << (8 * i);
    return ZIRCRSDwarfExpressionMachinePush(machine, value);
  }
  case 0x96:
    ZIRCRSSDKLogTrace("DW_OP_nop\n");
    return true;
  default:
    ZIRCRSSDKLogWarn("Error: Unrecognized DWARF expression opcode 0x%x\n",
                     static_cast<unsigned>(opcode));
    return false;
  }
}

bool ZIRCRSDwarfExpressionMachineGetResult(ZIRCRSDwarfExpressionMachine* machine,
                                           std::uint64_t* result) {
  if (!ZIRCRSDwarfExpressionMachineIsValid(machine) || result == nullptr) return false;
  if (machine->cursor.position != machine->cursor.end) {
    ZIRCRSSDKLogWarn("Error: DWARF expression hasn't completed execution\n");
    return false;
  }
  return ZIRCRSDwarfExpressionMachinePop(machine, result);
}
