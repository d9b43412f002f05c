// The expression machine: each opcode family, and the expressions it refuses.
#include "crash/capture/crashtime/ZIRCRSDwarfExpression.h"

#include <cstdint>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crash/tests/dwarf_test_bytes.h"

namespace zircrs_dwarf_expression_test {

using crash_test_support::addressOf;
using crash_test_support::Bytes;
using crash_test_support::SectionBytes;
using ::testing::HasSubstr;
using ::testing::Not;

class ZIRCRSDwarfExpressionTest : public crash_test_support::DwarfLogTest {};

TEST_F(ZIRCRSDwarfExpressionTest, ExpressionsRunOnTheStackMachine) {
  std::uint64_t word = 0x1122334455667788;
  ZIRCRSThreadContext registers{};
  registers.ss.rsp = 0x7000;
  registers.ss.r8 = 0x8888;
  struct Case {
    const char* name;
    Bytes opcodes;
    std::uint64_t initial;
    std::uint64_t expected;
  } const cases[] = {
      {"lit and plus", {0x35, 0x22}, 10, 15},
      {"dup", {0x12, 0x22}, 7, 14},
      {"swap", {0x33, 0x16}, 9, 9},
      {"and", {0x3C, 0x1A}, 10, 8},
      {"plus_uconst", Bytes().u8(0x23).uleb(300), 1, 301},
      {"ne of equal values", {0x33, 0x2E}, 3, 0},
      {"ne of different values", {0x33, 0x2E}, 4, 1},
      {"lit31", {0x4F}, 0, 31},
      {"breg7 - 8", Bytes().u8(0x77).sleb(-8), 0, 0x7000 - 8},
      {"breg8 + 8", Bytes().u8(0x78).sleb(8), 0, 0x8890},
      {"deref", {0x06}, addressOf(&word), word},
      {"deref_size 2", {0x94, 2}, addressOf(&word), 0x7788},
      {"deref_size 4", {0x94, 4}, addressOf(&word), 0x55667788},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t expression = bytes.put(Bytes::block(c.opcodes));
    std::uint64_t result = 0;
    ASSERT_TRUE(ZIRCRSDwarfEvalulateExpression(expression, &registers, c.initial, &result,
                                               bytes.section()));
    EXPECT_EQ(result, c.expected);
  }
  EXPECT_THAT(newLog(), HasSubstr("] successfully computed expression result\n"));
}

TEST_F(ZIRCRSDwarfExpressionTest, ExpressionFailures) {
  ZIRCRSThreadContext registers{};
  Bytes full;
  for (int i = 0; i < 99; ++i) full.u8(0x30);
  Bytes overfull = full;
  overfull.u8(0x30);
  struct Case {
    const char* name;
    Bytes expression;
    bool succeeds;
    const char* message;
  } const cases[] = {
      {"plus pops from an empty stack", Bytes::block({0x22}), false,
       "] Error: failed to execute DWARF machine opcode\n"},
      {"swap pops from an empty stack", Bytes::block({0x16}), false,
       "] Error: failed to execute DWARF machine opcode\n"},
      {"a hundred values fit", Bytes::block(full), true, ""},
      {"a hundred and one do not", Bytes::block(overfull), false,
       "] Error: failed to execute DWARF machine opcode\n"},
      {"zero length", {0}, false, "] Error: DWARF expression length is zero\n"},
      {"length past the section", {5, 0x30}, false, "] Error: unable to prepare for execution\n"},
      {"unrecognised opcode", Bytes::block({0x96}), false,
       "] Error: Unrecognized DWARF expression opcode 0x96\n"},
      {"breg17", Bytes::block({0x81, 0}), false, "] Error: DW_OP_breg invalid register number\n"},
      {"deref_size 3", Bytes::block({0x94, 3}), false,
       "] Error: unrecognized DW_OP_deref_size argument 3\n"},
      {"deref of an unreadable address", Bytes::block({0x06}), false,
       "] Error: DW_OP_deref failed to read memory\n"},
      {"operand past the end", Bytes::block({0x23}), false,
       "] Error: failed to execute DWARF machine opcode\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t expression = bytes.put(c.expression);
    std::uint64_t result = 0;
    // The initial value is an address nothing can read.
    EXPECT_EQ(ZIRCRSDwarfEvalulateExpression(expression, &registers, 16, &result, bytes.section()),
              c.succeeds);
    const std::string log = newLog();
    EXPECT_THAT(log, HasSubstr(c.message));
    if (!c.succeeds) {
      EXPECT_THAT(log, Not(HasSubstr("successfully computed")));
    }
  }

  // A machine whose stack was overrun refuses every later operation.
  SectionBytes bytes;
  const std::uintptr_t expression = bytes.put(Bytes::block({0x22, 0x30}));
  ZIRCRSDwarfExpressionMachine machine;
  ASSERT_TRUE(
      ZIRCRSDwarfExpressionMachineSetUp(&machine, expression, &registers, 1, bytes.section()));
  ASSERT_TRUE(ZIRCRSDwarfExpressionMachinePrepareForExecution(&machine));
  EXPECT_FALSE(ZIRCRSDwarfExpressionMachineExecuteNextOpcode(&machine));
  EXPECT_FALSE(ZIRCRSDwarfExpressionMachineExecuteNextOpcode(&machine));
  std::uint64_t result = 1;
  EXPECT_FALSE(ZIRCRSDwarfExpressionMachineGetResult(&machine, &result));
  EXPECT_THAT(newLog(), HasSubstr("] Error: DWARF machine stack invalid\n"));
}

}  // namespace zircrs_dwarf_expression_test
