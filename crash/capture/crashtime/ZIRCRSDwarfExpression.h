// The stack machine of DWARF expressions: what the call-frame rules compute a CFA, a register's
// save address or a register's value with. It runs the whole language compilers and linkers
// emit in call-frame tables (a shared object's .plt table computes its CFA from where in a stub
// the PC lies): constants, stack operations, arithmetic, logic and comparisons, the registers
// the thread context holds, dereferences, and branches. An expression is read through a cursor
// confined to its own bytes, and the memory it dereferences through the section's reader, so
// that a hostile expression fails instead of faulting; a branch stays within the expression, and
// an evaluation runs at most kZIRCRSDwarfMaxSteps opcodes, so that a loop ends. Anything else
// (another opcode, a register the context does not hold, a division by zero, a stack of more
// than kZIRCRSDwarfExpressionStackSize values or fewer than an operation takes) fails. Crash-time
// code: the machine lives on the caller's stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSDwarfReader.h"
#include "crash/capture/crashtime/ZIRCRSDwarfRegisters.h"
#include "crash/capture/crashtime/ZIRCRSThreadContext.h"

// The most instructions one call-frame program runs, and the most opcodes one expression runs.
inline constexpr std::size_t kZIRCRSDwarfMaxSteps = 10000;
inline constexpr std::size_t kZIRCRSDwarfExpressionStackSize = 100;

// The stack machine of one expression. Pushing onto a full stack or popping an empty one sets
// stackPointer to -1, after which every operation fails; the popped value is then 0.
struct ZIRCRSDwarfExpressionMachine {
  std::uint64_t stack[kZIRCRSDwarfExpressionStackSize];
  // How many values the stack holds; -1 once it was overrun.
  std::int32_t stackPointer;
  // The expression's opcodes: from its position to its end.
  ZIRCRSDwarfCursor cursor;
  // The first opcode, which a branch may go back to.
  std::uintptr_t start;
  const ZIRCRSThreadContext* registers;
};

// Evaluates the expression at address (a ULEB128 length, then its opcodes, all in the section)
// over the registers with the initial value pushed first; the result is the value on top.
bool ZIRCRSDwarfEvaluateExpression(std::uintptr_t expression, const ZIRCRSThreadContext* registers,
                                   std::uint64_t initialValue, std::uint64_t* result,
                                   const ZIRCRSDwarfSection& section);
// The machine's steps.
bool ZIRCRSDwarfExpressionMachineSetUp(ZIRCRSDwarfExpressionMachine* machine,
                                       std::uintptr_t expression,
                                       const ZIRCRSThreadContext* registers,
                                       std::uint64_t initialValue,
                                       const ZIRCRSDwarfSection& section);
bool ZIRCRSDwarfExpressionMachinePrepareForExecution(ZIRCRSDwarfExpressionMachine* machine);
bool ZIRCRSDwarfExpressionMachineIsFinished(const ZIRCRSDwarfExpressionMachine* machine);
bool ZIRCRSDwarfExpressionMachineExecuteNextOpcode(ZIRCRSDwarfExpressionMachine* machine);
bool ZIRCRSDwarfExpressionMachineGetResult(ZIRCRSDwarfExpressionMachine* machine,
                                           std::uint64_t* result);
