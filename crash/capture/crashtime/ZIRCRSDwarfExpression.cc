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

bool ZIRCRSDwarfEvalulateExpression(std::uintptr_t expression, const ZIRCRSThreadContext* registers,
                                    std::uint64_t initialValue, std::uint64_t* result,
                                    const ZIRCRSDwarfSection& section) {
  ZIRCRSSDKLogWarn("starting at %p with initial value %lx\n", ZIRCRSDwarfAsPointer(expression),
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
    if (++steps > kZIRCRSDwarfMaxSteps ||
        !ZIRCRSDwarfExpressionMachineExecuteNextOpcode(&machine)) {
      ZIRCRSSDKLogWarn("Error: failed to execute DWARF machine opcode\n");
      return false;
    }
  }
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
  machine->cursor.end = machine->cursor.position + length;
  return true;
}

bool ZIRCRSDwarfExpressionMachineIsFinished(const ZIRCRSDwarfExpressionMachine* machine) {
  if (machine == nullptr) return true;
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
  case 0x06: {
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    std::uint64_t value = 0;
    if (!ZIRCRSDwarfRead(cursor->reader, a, &value, sizeof value)) {
      ZIRCRSSDKLogWarn("Error: DW_OP_deref failed to read memory\n");
      return false;
    }
    ZIRCRSSDKLogWarn("DW_OP_deref value %p\n", ZIRCRSDwarfAsPointer(value));
    return ZIRCRSDwarfExpressionMachinePush(machine, value);
  }
  case 0x12:
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    ZIRCRSSDKLogWarn("DW_OP_dup value %lu\n", static_cast<unsigned long>(a));
    return ZIRCRSDwarfExpressionMachinePush(machine, a) &&
           ZIRCRSDwarfExpressionMachinePush(machine, a);
  case 0x16:
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a) ||
        !ZIRCRSDwarfExpressionMachinePop(machine, &b)) {
      return false;
    }
    ZIRCRSSDKLogWarn("DW_OP_swap\n");
    return ZIRCRSDwarfExpressionMachinePush(machine, a) &&
           ZIRCRSDwarfExpressionMachinePush(machine, b);
  case 0x1A:
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a) ||
        !ZIRCRSDwarfExpressionMachinePop(machine, &b)) {
      return false;
    }
    ZIRCRSSDKLogWarn("DW_OP_plus_and\n");
    return ZIRCRSDwarfExpressionMachinePush(machine, a & b);
  case 0x22:
    if (!ZIRCRSDwarfExpressionMachinePop(machine, &a) ||
        !ZIRCRSDwarfExpressionMachinePop(machine, &b)) {
      return false;
    }
    ZIRCRSSDKLogWarn("DW_OP_plus\n");
    return ZIRCRSDwarfExpressionMachinePush(machine, a + b);
  case 0x23: {
    const std::uint64_t operand = ZIRCRSReadUleb128Advance(cursor);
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
    return ZIRCRSDwarfExpressionMachinePush(machine, a != b ? 1 : 0);
  case 0x94: {
    const std::uint8_t size = ZIRCRSReadU8Advance(cursor);
    if (cursor->failed || !ZIRCRSDwarfExpressionMachinePop(machine, &a)) return false;
    if (size != 1 && size != 2 && size != 4 && size != 8) {
      ZIRCRSSDKLogWarn("Error: unrecognized DW_OP_deref_size argument %x\n",
                       static_cast<unsigned>(size));
      return false;
    }
    ZIRCRSSDKLogWarn("DW_OP_deref_size %p size %u\n", ZIRCRSDwarfAsPointer(a),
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
  default:
    break;
  }
  if (opcode >= 0x30 && opcode <= 0x4F) {
    ZIRCRSSDKLogWarn("DW_OP_lit %u\n", static_cast<unsigned>(opcode - 0x30));
    return ZIRCRSDwarfExpressionMachinePush(machine, opcode - 0x30);
  }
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
  if (machine->cursor.position != machine->cursor.end) {
    ZIRCRSSDKLogWarn("Error: DWARF expression hasn't completed execution\n");
    return false;
  }
  return ZIRCRSDwarfExpressionMachinePop(machine, result);
}
