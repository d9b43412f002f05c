// The rule interpreter: call-frame programs with every instruction's rules (remembered rows,
// restores to the CIE's rules, the outermost frame) and the programs that cannot run, and the
// caller's registers computed by them on stacks laid out by the test.
#include "crash/capture/crashtime/ZIRCRSDwarfRules.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/tests/dwarf_test_bytes.h"

namespace zircrs_dwarf_rules_test {

using crash_test_support::addressOf;
using crash_test_support::Bytes;
using crash_test_support::SectionBytes;
using ::testing::HasSubstr;

// The prologue of a frame-pointer function: push rbp (1 byte), mov rbp, rsp (3 bytes).
const Bytes kPrologueProgram = {0x41, 0x0E, 16, 0x86, 2, 0x43, 0x0D, 6};

class ZIRCRSDwarfRulesTest : public crash_test_support::DwarfLogTest {
 protected:
  // The step by the record from the registers fails, leaves them as they were and logs message;
  // what the log gained.
  std::string expectStepFails(const ZIRCRSDwarfRecord& record, const ZIRCRSThreadContext& registers,
                              const char* message) {
    ZIRCRSThreadContext after = registers;
    EXPECT_FALSE(ZIRCRSDwarfUnwindComputeRegisters(&record, &after));
    EXPECT_EQ(std::memcmp(&after, &registers, sizeof after), 0);
    const std::string log = newLog();
    EXPECT_THAT(log, HasSubstr(message));
    return log;
  }
};

TEST_F(ZIRCRSDwarfRulesTest, StandardFrameUnwindsToTheCallerThroughThePrologue) {
  SectionBytes bytes;
  std::uintptr_t function = 0;
  ZIRCRSDwarfRecord record;
  ASSERT_TRUE(bytes.putStandardRecord({}, kPrologueProgram, &record, &function));
  EXPECT_EQ(record.fde.startAddress, function);
  EXPECT_EQ(record.fde.rangeSize, 0x40u);

  constexpr std::uint64_t kReturnAddress = 0x7A7A7A7A;
  constexpr std::uint64_t kCallersFramePointer = 0xF00F00;
  constexpr std::uint64_t kCalleesFramePointer = 0xCAFE;
  std::uint64_t stack[16] = {};
  stack[8] = kCallersFramePointer;  // pushed by the prologue
  stack[9] = kReturnAddress;        // pushed by the call
  struct Case {
    const char* name;
    std::uint64_t pcOffset;
    std::uint64_t* sp;
    std::uint64_t fp;
    std::uint64_t callersFramePointer;
  } const cases[] = {
      {"at the entry", 0, &stack[9], kCalleesFramePointer, kCalleesFramePointer},
      // The rules that start at the PC are in force there.
      {"right after push rbp", 1, &stack[8], kCalleesFramePointer, kCallersFramePointer},
      {"after push rbp", 2, &stack[8], kCalleesFramePointer, kCallersFramePointer},
      {"in the body", 5, &stack[2], addressOf(&stack[8]), kCallersFramePointer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZIRCRSThreadContext registers{};
    registers.ss.rip = function + c.pcOffset;
    registers.ss.rsp = addressOf(c.sp);
    registers.ss.rbp = c.fp;
    registers.ss.rbx = 0xB0B;
    ASSERT_TRUE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers));
    EXPECT_EQ(registers.ss.rip, kReturnAddress);
    EXPECT_EQ(registers.ss.rsp, addressOf(&stack[10]));
    EXPECT_EQ(registers.ss.rbp, c.callersFramePointer);
    EXPECT_EQ(registers.ss.rbx, 0xB0Bu);
  }

  // A PC before the FDE's start is refused; the registers stay.
  ZIRCRSThreadContext registers{};
  registers.ss.rip = function - 1;
  registers.ss.rsp = addressOf(&stack[9]);
  expectStepFails(record, registers, "] Error: The FDE pcOffset value cannot be negative\n");
}

TEST_F(ZIRCRSDwarfRulesTest, AdvancesAddUpAndRulesApplyOnlyPastThem) {
  SectionBytes bytes;
  const std::uintptr_t cieAddress = bytes.putStandardCIE();
  ZIRCRSDwarfCIERecord cie;
  ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, cieAddress, bytes.section()));
  // advance_loc 1, advance_loc1 2, def_cfa_offset 16: the offset changes at location 3.
  const std::uintptr_t program = bytes.put({0x41, 0x02, 2, 0x0E, 16});
  const ZIRCRSDwarfInstructions instructions{5, program};
  for (const auto& [limit, offset] :
       {std::pair<std::int64_t, std::int64_t>{1, 8}, {3, 8}, {4, 16}}) {
    SCOPED_TRACE(limit);
    ZIRCRSDwarfState state{};
    state.rules.cfaRegisterOffset = 8;
    ASSERT_TRUE(
        ZIRCRSDwarfInstructionsEnumerate(instructions, cie, &state, limit, bytes.section()));
    EXPECT_EQ(state.rules.cfaRegisterOffset, offset);
  }
}

// The callee's registers of the tables below: its stack pointer at stack[4] of a stack whose
// slot i holds 0xA000 + i, its frame pointer at stack[8], and marks in the registers the rules
// may leave alone or take over.
class ZIRCRSDwarfCallFrameRulesTest : public ZIRCRSDwarfRulesTest {
 protected:
  ZIRCRSDwarfCallFrameRulesTest() {
    for (std::size_t i = 0; i < std::size(stack_); ++i) stack_[i] = 0xA000 + i;
  }
  std::uintptr_t slot(std::size_t index) const { return addressOf(&stack_[index]); }
  ZIRCRSThreadContext callee(std::uintptr_t pc) const {
    ZIRCRSThreadContext registers{};
    registers.ss.rip = pc;
    registers.ss.rsp = slot(4);
    registers.ss.rbp = slot(8);
    registers.ss.rbx = 0xB0B;
    registers.ss.r12 = 0x1212;
    return registers;
  }

  std::uint64_t stack_[16] = {};
};

// Each instruction of the format and each GNU one the compilers emit, run in a CIE of the
// x86_64 compilers (CFA = rsp + 8, return address at CFA - 8, data alignment -8) and an FDE, up
// to the PC offset: the caller's stack pointer is the CFA, and its PC and registers follow the
// rules they leave.
TEST_F(ZIRCRSDwarfCallFrameRulesTest, EveryInstructionGivesTheCallersRegisters) {
  constexpr std::uint64_t kRbx = 3;
  constexpr std::uint64_t kRbp = 6;
  struct RegisterValue {
    std::uint64_t number;
    std::uint64_t value;
  };
  struct Case {
    const char* name;
    // Added to the standard CIE's program.
    Bytes cieProgram;
    Bytes fdeProgram;
    std::uint64_t pcOffset;
    std::uintptr_t cfa;
    std::uint64_t returnAddress;
    std::vector<RegisterValue> registers;
  } const cases[] = {
      {"offset_extended", {}, {0x05, 3, 2}, 0x20, slot(5), 0xA004, {{kRbx, 0xA003}}},
      {"offset_extended_sf",
       {},
       Bytes().u8(0x11).uleb(3).sleb(-3),
       0x20,
       slot(5),
       0xA004,
       {{kRbx, 0xA008}}},
      {"GNU_negative_offset_extended", {}, {0x2F, 3, 3}, 0x20, slot(5), 0xA004, {{kRbx, 0xA008}}},
      {"def_cfa_sf", Bytes(), Bytes().u8(0x12).uleb(6).sleb(-2), 0x20, slot(10), 0xA009, {}},
      {"def_cfa_offset_sf", Bytes(), Bytes().u8(0x13).sleb(-4), 0x20, slot(8), 0xA007, {}},
      {"val_offset", {}, {0x14, 6, 2}, 0x20, slot(5), 0xA004, {{kRbp, slot(3)}}},
      {"val_offset_sf",
       {},
       Bytes().u8(0x15).uleb(6).sleb(-2),
       0x20,
       slot(5),
       0xA004,
       {{kRbp, slot(7)}}},
      {"register", {}, {0x09, 3, 12}, 0x20, slot(5), 0xA004, {{kRbx, 0x1212}}},
      {"same_value after an offset",
       {},
       {0x83, 2, 0x08, 3},
       0x20,
       slot(5),
       0xA004,
       {{kRbx, 0xB0B}}},
      {"undefined register", {}, {0x07, 3}, 0x20, slot(5), 0xA004, {{kRbx, 0}}},
      {"GNU_args_size changes nothing", {}, {0x2E, 16}, 0x20, slot(5), 0xA004, {{kRbx, 0xB0B}}},
      {"restore to the CIE's rule",
       {0x83, 3},
       {0x83, 1, 0xC3},
       0x20,
       slot(5),
       0xA004,
       {{kRbx, 0xA002}}},
      {"restore of a register the CIE has no rule for",
       {},
       {0x83, 1, 0xC3},
       0x20,
       slot(5),
       0xA004,
       {{kRbx, 0xB0B}}},
      {"restore_extended", {0x83, 3}, {0x83, 1, 0x06, 3}, 0x20, slot(5), 0xA004, {{kRbx, 0xA002}}},
      {"restore of the return address", {}, {0x90, 2, 0xD0}, 0x20, slot(5), 0xA004, {}},
      // A body that pushed rbp and saved rbx, and an epilogue in the middle that gives them back
      // and returns, between remember_state and restore_state: the code after it is in the body
      // again.
      {"body before the epilogue",
       {},
       {0x41, 0x0E, 16, 0x83, 3, 0x0A, 0x41, 0x0E, 8, 0xC3, 0x41, 0x0B},
       1,
       slot(6),
       0xA005,
       {{kRbx, 0xA003}}},
      {"in the epilogue",
       {},
       {0x41, 0x0E, 16, 0x83, 3, 0x0A, 0x41, 0x0E, 8, 0xC3, 0x41, 0x0B},
       2,
       slot(5),
       0xA004,
       {{kRbx, 0xB0B}}},
      {"after the epilogue, the remembered rules",
       {},
       {0x41, 0x0E, 16, 0x83, 3, 0x0A, 0x41, 0x0E, 8, 0xC3, 0x41, 0x0B},
       0x20,
       slot(6),
       0xA005,
       {{kRbx, 0xA003}}},
      // Rows remembered inside each other come back innermost first.
      {"nested, nothing restored",
       {},
       {0x0E, 16, 0x0A, 0x0E, 24, 0x0A, 0x0E, 32, 0x41, 0x0B, 0x41, 0x0B},
       0,
       slot(8),
       0xA007,
       {}},
      {"nested, one restored",
       {},
       {0x0E, 16, 0x0A, 0x0E, 24, 0x0A, 0x0E, 32, 0x41, 0x0B, 0x41, 0x0B},
       1,
       slot(7),
       0xA006,
       {}},
      {"nested, both restored",
       {},
       {0x0E, 16, 0x0A, 0x0E, 24, 0x0A, 0x0E, 32, 0x41, 0x0B, 0x41, 0x0B},
       0x20,
       slot(6),
       0xA005,
       {}},
      // The CFA's rule is part of the row: one given by an expression comes back too.
      {"restore_state brings back a CFA expression",
       {},
       Bytes()
           .u8(0x0F)
           .append(Bytes::block(Bytes().u8(0x77).sleb(24)))
           .u8(0x0A)
           .u8(0x0C)
           .uleb(7)
           .uleb(8)
           .u8(0x41)
           .u8(0x0B),
       0x20,
       slot(7),
       0xA006,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    std::uintptr_t function = 0;
    ZIRCRSDwarfRecord record;
    ASSERT_TRUE(bytes.putStandardRecord(c.cieProgram, c.fdeProgram, &record, &function));
    ZIRCRSThreadContext registers = callee(function + c.pcOffset);
    const ZIRCRSThreadContext before = registers;

    ASSERT_TRUE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers)) << newLog();
    EXPECT_EQ(registers.ss.rsp, c.cfa);
    EXPECT_EQ(registers.ss.rip, c.returnAddress);
    for (const RegisterValue& expected : c.registers) {
      EXPECT_EQ(ZIRCRSDwarfUnwindGetRegisterValue(&registers, expected.number), expected.value)
          << "register " << expected.number;
    }
    // The rest keep the callee's values.
    for (std::uint64_t number : {kRbx, kRbp, std::uint64_t{12}}) {
      const bool named =
          std::any_of(c.registers.begin(), c.registers.end(),
                      [number](const RegisterValue& r) { return r.number == number; });
      if (!named) {
        EXPECT_EQ(ZIRCRSDwarfUnwindGetRegisterValue(&registers, number),
                  ZIRCRSDwarfUnwindGetRegisterValue(&before, number))
            << "register " << number;
      }
    }
  }
}

// A return address whose rule is undefined (the first function of a thread or of the program):
// there is no caller, and the step says so with a PC of 0, which ends a walk quietly; the rest of
// the registers stay.
TEST_F(ZIRCRSDwarfCallFrameRulesTest, UndefinedReturnAddressMarksTheOutermostFrame) {
  struct Case {
    const char* name;
    Bytes cieProgram;
    Bytes fdeProgram;
  } const cases[] = {
      {"undefined in the FDE", {}, {0x07, 16}},
      {"undefined in the CIE, the FDE moving the CFA", {0x07, 16}, {0x0E, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    std::uintptr_t function = 0;
    ZIRCRSDwarfRecord record;
    ASSERT_TRUE(bytes.putStandardRecord(c.cieProgram, c.fdeProgram, &record, &function));
    ZIRCRSThreadContext registers = callee(function + 4);
    ZIRCRSThreadContext expected = registers;
    expected.ss.rip = 0;

    ASSERT_TRUE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers));
    EXPECT_EQ(std::memcmp(&registers, &expected, sizeof registers), 0);
    const std::string log = newLog();
    EXPECT_THAT(log, HasSubstr("] DW_CFA_undefined 16\n"));
    EXPECT_THAT(log, HasSubstr("] Return address undefined: outermost frame\n"));
  }
}

// remember_state keeps up to kZIRCRSDwarfRememberedStateDepth rows at once, in the state itself;
// one more fails the program instead of writing past them.
TEST_F(ZIRCRSDwarfCallFrameRulesTest, RememberedRowsNestUpToTheirDepth) {
  for (const std::size_t depth :
       {kZIRCRSDwarfRememberedStateDepth, kZIRCRSDwarfRememberedStateDepth + 1}) {
    SCOPED_TRACE(depth);
    const bool fits = depth <= kZIRCRSDwarfRememberedStateDepth;
    // Each level moves the CFA on by 8 and remembers it; the restores take all back.
    Bytes program;
    for (std::size_t i = 0; i < depth; ++i) program.u8(0x0E).uleb(16 + 8 * i).u8(0x0A);
    for (std::size_t i = 0; i < depth; ++i) program.u8(0x0B);
    SectionBytes bytes;
    std::uintptr_t function = 0;
    ZIRCRSDwarfRecord record;
    ASSERT_TRUE(bytes.putStandardRecord({}, program, &record, &function));
    ZIRCRSThreadContext registers = callee(function + 4);
    const ZIRCRSThreadContext before = registers;

    EXPECT_EQ(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers), fits);
    const std::string log = newLog();
    if (fits) {
      // The outermost remembered row: CFA = rsp + 16.
      EXPECT_EQ(registers.ss.rsp, slot(6));
      EXPECT_EQ(registers.ss.rip, 0xA005u);
    } else {
      EXPECT_EQ(std::memcmp(&registers, &before, sizeof registers), 0);
      EXPECT_THAT(log, HasSubstr("] Error: DW_CFA_remember_state nested deeper than 16\n"));
      EXPECT_THAT(log, HasSubstr("] Error: Unable to run FDE instructions\n"));
    }
  }
}

TEST_F(ZIRCRSDwarfRulesTest, ProgramsThatCannotRunFailAsAWhole) {
  struct Case {
    const char* name;
    Bytes program;
    const char* message;
  } const cases[] = {
      {"restore_state with nothing remembered",
       {0x0B},
       "] Error: DW_CFA_restore_state without a remembered state\n"},
      {"restore_state once more than remember_state",
       {0x0A, 0x0B, 0x0B},
       "] Error: DW_CFA_restore_state without a remembered state\n"},
      {"GNU_window_save", {0x2D}, "] Error: Unimplemented DWARF instruction 0x2d\n"},
      {"reserved opcode", {0x20}, "] Error: Unrecognized DWARF instruction 0x20\n"},
      {"offset of register 17",
       {0x91, 1},
       "] Error: Found an invalid DW_CFA_offset register number\n"},
      {"offset_extended_sf of register 17",
       {0x11, 17, 1},
       "] Error: Found an invalid DW_CFA_offset_extended_sf register number\n"},
      {"val_offset of register 17",
       {0x14, 17, 1},
       "] Error: Found an invalid DW_CFA_val_offset register number\n"},
      {"restore of register 17",
       {0xD1},
       "] Error: Found an invalid DW_CFA_restore register number\n"},
      {"restore_extended of register 17",
       {0x06, 17},
       "] Error: Found an invalid DW_CFA_restore_extended register number\n"},
      {"undefined register 17",
       {0x07, 17},
       "] Error: Found an invalid DW_CFA_undefined register number\n"},
      {"def_cfa on register 17",
       {0x0C, 17, 8},
       "] Error: Found an invalid DW_CFA_def_cfa register number\n"},
      {"def_cfa_sf on register 17",
       {0x12, 17, 1},
       "] Error: Found an invalid DW_CFA_def_cfa_sf register number\n"},
      {"register held in register 17",
       {0x09, 3, 17},
       "] Error: Found an invalid DW_CFA_register value\n"},
      {"operand past the program", {0x0E}, "] Error: Failed to execute dwarf instruction 0xe\n"},
      {"signed operand past the program",
       {0x13, 0x80},
       "] Error: Failed to execute dwarf instruction 0x13\n"},
      {"expression block past the program",
       {0x10, 6, 5, 0x30},
       "] Error: Failed to execute dwarf instruction 0x10\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t cieAddress = bytes.putStandardCIE();
    ZIRCRSDwarfCIERecord cie;
    ASSERT_TRUE(ZIRCRSDwarfParseCIERecord(&cie, cieAddress, bytes.section()));
    const std::uintptr_t program = bytes.put(c.program);
    ZIRCRSDwarfState state{};
    EXPECT_FALSE(
        ZIRCRSDwarfInstructionsEnumerate({static_cast<std::uint32_t>(c.program.size()), program},
                                         cie, &state, 100, bytes.section()));
    const std::string log = newLog();
    EXPECT_THAT(log, HasSubstr(c.message));
    EXPECT_THAT(log, HasSubstr("] Error: Failed to execute dwarf instruction 0x"));
  }

  // In an FDE, an instruction that cannot run fails the whole step before the PC is reached,
  // and the registers stay as they were.
  SectionBytes bytes;
  std::uintptr_t function = 0;
  ZIRCRSDwarfRecord record;
  ASSERT_TRUE(bytes.putStandardRecord({}, {0x41, 0x20, 0x0E, 16}, &record, &function));
  std::uint64_t stack[4] = {0, 0x7A7A7A7A, 0, 0};
  ZIRCRSThreadContext registers{};
  registers.ss.rip = function + 8;
  registers.ss.rsp = addressOf(&stack[0]);
  expectStepFails(record, registers, "] Error: Unable to run FDE instructions\n");
}

TEST_F(ZIRCRSDwarfRulesTest, RulesByExpressionAndRegister) {
  SectionBytes bytes;
  Bytes program;
  // CFA = rsp + 16; rip saved at rsp + 8; rbp = CFA + 32; rbx held in r12; r13 saved at CFA
  // - 16; rsi keeps its value.
  program.u8(0x0F).append(Bytes::block(Bytes().u8(0x77).sleb(16)));
  program.u8(0x10).uleb(16).append(Bytes::block(Bytes().u8(0x77).sleb(8)));
  program.u8(0x16).uleb(6).append(Bytes::block(Bytes().u8(0x23).uleb(32)));
  program.u8(0x09).uleb(3).uleb(12);
  program.u8(0x10).uleb(13).append(Bytes::block(Bytes().u8(0x77).sleb(0)));
  program.u8(0x08).uleb(4);
  std::uintptr_t function = 0;
  ZIRCRSDwarfRecord record;
  ASSERT_TRUE(bytes.putStandardRecord({}, program, &record, &function));

  std::uint64_t stack[4] = {0x3131, 0x7A7A7A7A, 0, 0};
  ZIRCRSThreadContext registers{};
  registers.ss.rip = function + 1;
  registers.ss.rsp = addressOf(&stack[0]);
  registers.ss.rbp = 0xBBBB;
  registers.ss.r12 = 0x1212;
  registers.ss.r13 = 0x1313;
  registers.ss.rsi = 0x5151;
  ASSERT_TRUE(ZIRCRSDwarfUnwindComputeRegisters(&record, &registers));
  const std::uint64_t cfa = addressOf(&stack[2]);
  EXPECT_EQ(registers.ss.rsp, cfa);
  EXPECT_EQ(registers.ss.rip, 0x7A7A7A7Au);
  EXPECT_EQ(registers.ss.rbp, cfa + 32);
  EXPECT_EQ(registers.ss.rbx, 0x1212u);
  EXPECT_EQ(registers.ss.r12, 0x1212u);
  EXPECT_EQ(registers.ss.r13, 0x3131u);
  EXPECT_EQ(registers.ss.rsi, 0x5151u);
}

// A register whose rule cannot be followed (its save slot unreadable, its expression failing)
// fails the whole step and leaves the registers as they were: a value made up for it would send
// the walk on through a caller that never was.
TEST_F(ZIRCRSDwarfRulesTest, ARegisterThatCannotBeReadFailsTheStep) {
  std::uint64_t stack[4] = {0, 0x7A7A7A7A, 0, 0};
  // The CIE's CFA is rsp + 8: stack[1] is where the return address lies, stack[2] the CFA.
  const std::uint64_t cfa = addressOf(&stack[2]);
  struct Case {
    const char* name;
    Bytes fdeProgram;
    const char* message;
  } const cases[] = {
      // rbx at CFA - (CFA - 16) = 16, below every mapping.
      {"saved at an unreadable CFA offset",
       Bytes().u8(0x11).uleb(3).sleb(static_cast<std::int64_t>((cfa - 16) / 8)),
       "] Error: Unable to read CFA value\n"},
      {"the return address at an unreadable CFA offset",
       Bytes().u8(0x11).uleb(16).sleb(static_cast<std::int64_t>((cfa - 16) / 8)),
       "] Error: Unable to read CFA value\n"},
      {"saved at an unreadable address an expression computes",
       Bytes().u8(0x10).uleb(3).append(Bytes::block({0x30})),
       "] Error: Unable to read memory computed from expression\n"},
      {"saved where an expression that fails says",
       Bytes().u8(0x10).uleb(3).append(Bytes::block({0x22, 0x22})),
       "] Error: unable to evaluate expression\n"},
      {"equal to an expression that fails",
       Bytes().u8(0x16).uleb(6).append(Bytes::block({0x30, 0x1B})),
       "] Error: unable to evaluate expression\n"},
      {"the CFA given by an expression that fails", Bytes().u8(0x0F).append(Bytes::block({0x06})),
       "] Error: failed to compute CFA expression\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    std::uintptr_t function = 0;
    ZIRCRSDwarfRecord record;
    ASSERT_TRUE(bytes.putStandardRecord({}, c.fdeProgram, &record, &function));
    ZIRCRSThreadContext registers{};
    registers.ss.rip = function + 4;
    registers.ss.rsp = addressOf(&stack[1]);
    registers.ss.rbx = 0xB0B;
    registers.ss.rbp = 0xBBBB;
    expectStepFails(record, registers, c.message);
  }
}

TEST_F(ZIRCRSDwarfRulesTest, AStepThatMovesNeitherStackPointerNorPCFails) {
  struct Case {
    const char* name;
    Bytes cieProgram;
    const char* message;
  } const cases[] = {
      {"CFA = rsp", {0x0C, 7, 0, 0x90, 1}, "] Error: Stack pointer hasn't changed\n"},
      {"no rule for rip", {0x0C, 7, 8}, "] Error: PC hasn't changed\n"},
      {"rip read back unchanged", {0x0C, 7, 16, 0x90, 1}, "] Error: PC hasn't changed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t function = bytes.here() + 0x10000;
    const std::uintptr_t cie = bytes.putCIE("zR", {0x1B}, c.cieProgram);
    const std::uintptr_t fde = bytes.putFDE(cie, function, 0x40, {});
    ZIRCRSDwarfRecord record;
    ASSERT_TRUE(ZIRCRSDwarfRecordAtEHFrameOffset(&record, cie, fde - cie, bytes.section()));
    // Every slot holds the PC itself, so a return address read anywhere is the same.
    const std::uint64_t pc = function + 4;
    std::uint64_t stack[4] = {pc, pc, pc, pc};
    ZIRCRSThreadContext registers{};
    registers.ss.rip = pc;
    registers.ss.rsp = addressOf(&stack[1]);
    EXPECT_THAT(expectStepFails(record, registers, c.message),
                HasSubstr("] Error: Unable to assign DWARF registers\n"));
  }
}

}  // namespace zircrs_dwarf_rules_test
