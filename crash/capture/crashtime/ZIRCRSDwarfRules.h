// The rule interpreter of the DWARF step: runs a CIE's and an FDE's call-frame instructions up
// to a PC, which leaves the row of the call-frame table for it (the rule of the CFA and of each
// register), and computes the caller's registers by that row. The programs may use every
// call-frame instruction of the format and the GNU ones the compilers emit: on this platform the
// call-frame information is the one table that describes optimised code, and a step refused here
// leaves only the frame pointer, which such code does not keep. Anything else (an unknown
// opcode, a register the thread context does not hold, states remembered deeper than
// kZIRCRSDwarfRememberedStateDepth) fails the step with a line in the diagnostic log. Programs
// run at most kZIRCRSDwarfMaxSteps instructions. Crash-time code: no allocation, no lock; the
// state the programs run in, several kilobytes with the remembered rows, is the caller's to
// place (a walk keeps it in its own state, prepared before the crash, off the handler's stack).
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSDwarfExpression.h"
#include "crash/capture/crashtime/ZIRCRSDwarfReader.h"
#include "crash/capture/crashtime/ZIRCRSDwarfRecords.h"
#include "crash/capture/crashtime/ZIRCRSDwarfRegisters.h"
#include "crash/capture/crashtime/ZIRCRSThreadContext.h"

// The CFA register number that marks a CFA given by an expression.
inline constexpr std::uint64_t kZIRCRSDwarfCFAExpressionRegister = 17;
// How many rows remember_state may keep at once. Compilers nest it once or twice (an early
// return inside a block that has one of its own); a program that nests deeper is refused.
inline constexpr std::size_t kZIRCRSDwarfRememberedStateDepth = 16;

// Where a register of the caller is.
enum ZIRCRSDwarfRegisterLocation : std::uint8_t {
  // It keeps its value.
  ZIRCRSDwarfRegisterUnchanged = 0,
  // Saved at CFA + value.
  ZIRCRSDwarfRegisterAtCFAOffset = 1,
  // Equal to CFA + value.
  ZIRCRSDwarfRegisterIsCFAOffset = 2,
  // Held in register number value.
  ZIRCRSDwarfRegisterInRegister = 3,
  // Saved at the address the expression at value computes.
  ZIRCRSDwarfRegisterAtExpression = 4,
  // Equal to what the expression at value computes.
  ZIRCRSDwarfRegisterIsExpression = 5,
  // Not recoverable: the caller's value is lost (0). For the return address: there is no
  // caller, this is the outermost frame.
  ZIRCRSDwarfRegisterUndefined = 6,
};

struct ZIRCRSDwarfRegisterRule {
  ZIRCRSDwarfRegisterLocation location;
  std::uint64_t value;
};

// One row of the call-frame table: the rule of the CFA and of each register.
struct ZIRCRSDwarfRules {
  // kZIRCRSDwarfCFAExpressionRegister for a CFA given by cfaExpression.
  std::uint64_t cfaRegister;
  std::int64_t cfaRegisterOffset;
  // Address of the expression (its ULEB128 length); 0 when none.
  std::uintptr_t cfaExpression;
  ZIRCRSDwarfRegisterRule registers[kZIRCRSDwarfRegisterCount];
};

// The rules the programs leave, and what the programs keep aside while they run: the register
// rules the CIE's program left, which restore and restore_extended go back to, and the rows
// remember_state saved, which restore_state takes back, the CFA's rule with them. The rules,
// initialRegisters and rememberedCount are zeroed before the programs run; the remembered rows
// are only read below rememberedCount, so a step need not clear them.
struct ZIRCRSDwarfState {
  ZIRCRSDwarfRules rules;
  ZIRCRSDwarfRegisterRule initialRegisters[kZIRCRSDwarfRegisterCount];
  std::uint32_t rememberedCount;
  ZIRCRSDwarfRules remembered[kZIRCRSDwarfRememberedStateDepth];
};

// Runs a call-frame program over the state while the location stays below pcOffsetLimit
// (signed); false at the first instruction it cannot run.
bool ZIRCRSDwarfInstructionsEnumerate(const ZIRCRSDwarfInstructions& instructions,
                                      const ZIRCRSDwarfCIERecord& cie, ZIRCRSDwarfState* state,
                                      std::int64_t pcOffsetLimit,
                                      const ZIRCRSDwarfSection& section);

// The whole DWARF step: runs the CIE's program and the FDE's up to and including the rules that
// start at the context's PC, and replaces the thread context by the caller's, only when
// everything succeeds (every register a rule names is read, and the stack pointer and the PC
// both change). A return address whose rule
// is undefined marks the outermost frame: the step succeeds with the PC set to 0 and nothing else
// changed, which ends the walk.
bool ZIRCRSDwarfUnwindComputeRegisters(const ZIRCRSDwarfRecord* record,
                                       ZIRCRSThreadContext* registers);

// The parts of ZIRCRSDwarfUnwindComputeRegisters, for a walk that keeps the rows it computed.
// The row of pc: the CIE's program and the FDE's up to and including pc's own location.
bool ZIRCRSDwarfRunPrograms(const ZIRCRSDwarfRecord& record, std::uintptr_t pc,
                            ZIRCRSDwarfState* state);
// Replaces the registers by the caller's by the row, only when the whole computation succeeds.
bool ZIRCRSDwarfApplyRules(const ZIRCRSDwarfRules& rules, const ZIRCRSDwarfSection& section,
                           ZIRCRSThreadContext* registers);
