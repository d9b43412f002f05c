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

// The fixture's newLog() hands each check the diagnostic lines written since it was last called,
// so a message is matched against the evaluation that wrote it.
class ZIRCRSDwarfExpressionTest : public crash_test_support::DwarfLogTest {};

// -n as the machine holds it.
constexpr std::uint64_t kMinus(std::uint64_t n) { return 0 - n; }
// Bit 63 alone: the lowest signed 64-bit value. Dividing it by -1 would overflow, and the case
// below expects the machine to wrap back to it rather than trap.
constexpr std::uint64_t kLowest = std::uint64_t{1} << 63;

// Each case wraps its opcodes in a length-prefixed block, places it in a fresh section, and runs
// it with one value already on the stack. The top entry left at the end is the result.
TEST_F(ZIRCRSDwarfExpressionTest, ExpressionsRunOnTheStackMachine) {
  // On little-endian x86-64, deref_size 2 of this word reads 0x7788 and deref_size 4 reads
  // 0x55667788.
  std::uint64_t word = 0x1122334455667788;
  // Only two registers are set. DWARF register 7 is rsp and register 8 is r8, so breg7 -8 gives
  // 0x7000 - 8 and regx 8 gives 0x8888.
  ZIRCRSThreadContext registers{};
  registers.ss.rsp = 0x7000;
  registers.ss.r8 = 0x8888;
  struct Case {
    const char* name;
    // The bare opcode bytes; Bytes::block adds the length prefix when the case runs.
    Bytes opcodes;
    // Pushed before the first opcode. For swap {lit3, swap} with 9, the stack goes 9,3 then 3,9,
    // so the top is 9.
    std::uint64_t initial;
    // For "bra taken", bra 4 jumps from the end of its operand (offset 3) to offset 7, lit10,
    // giving 10. Untaken, lit20 runs, then skip 1 leaves the end, giving 20. The loop case
    // subtracts 1 from 5 and jumps back 6 bytes until bra pops 0.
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
      // Constants.
      {"addr", Bytes().u8(0x03).u64(0x123456789A), 0, 0x123456789A},
      {"const1u", {0x08, 0xFF}, 0, 0xFF},
      {"const1s", {0x09, 0xFF}, 0, kMinus(1)},
      {"const2u", Bytes().u8(0x0A).u16(0x8000), 0, 0x8000},
      {"const2s", Bytes().u8(0x0B).u16(0x8000), 0, kMinus(0x8000)},
      {"const4u", Bytes().u8(0x0C).u32(0xFFFFFFFE), 0, 0xFFFFFFFE},
      {"const4s", Bytes().u8(0x0D).u32(0xFFFFFFFE), 0, kMinus(2)},
      {"const8u", Bytes().u8(0x0E).u64(0x8000000000000001), 0, 0x8000000000000001},
      {"const8s", Bytes().u8(0x0F).u64(kMinus(3)), 0, kMinus(3)},
      {"constu", Bytes().u8(0x10).uleb(624485), 0, 624485},
      {"consts", Bytes().u8(0x11).sleb(-300), 0, kMinus(300)},
      // Stack operations; the initial value is the bottom entry.
      {"drop", {0x35, 0x13}, 7, 7},
      {"over", {0x35, 0x14, 0x1C}, 7, kMinus(2)},
      {"pick 2", {0x31, 0x32, 0x15, 2}, 9, 9},
      {"pick 0 is dup", {0x15, 0, 0x22}, 4, 8},
      {"rot: the top becomes the third", {0x32, 0x33, 0x17, 0x13, 0x13}, 1, 3},
      {"rot: the third becomes the second", {0x32, 0x33, 0x17, 0x13}, 1, 1},
      {"rot: the second becomes the top", {0x32, 0x33, 0x17}, 1, 2},
      // Arithmetic and logic: the second entry with the top one.
      {"abs of a negative", {0x19}, kMinus(5), 5},
      {"abs of a positive", {0x19}, 5, 5},
      {"neg", {0x1F}, 5, kMinus(5)},
      {"not", {0x20}, 0, ~std::uint64_t{0}},
      {"minus", {0x33, 0x1C}, 10, 7},
      {"mul", {0x37, 0x1E}, 6, 42},
      {"div is signed", {0x34, 0x1B}, kMinus(12), kMinus(3)},
      {"div of the lowest by -1 wraps", {0x31, 0x1F, 0x1B}, kLowest, kLowest},
      {"mod", {0x35, 0x1D}, 17, 2},
      {"or", {0x33, 0x21}, 0x10, 0x13},
      {"xor", {0x31, 0x27}, 0x13, 0x12},
      {"shl", {0x34, 0x24}, 3, 48},
      {"shl by 64", {0x08, 64, 0x24}, 3, 0},
      {"shr is logical", {0x31, 0x25}, kMinus(16), 0x7FFFFFFFFFFFFFF8},
      {"shr by 64", {0x08, 64, 0x25}, kMinus(16), 0},
      {"shra keeps the sign", {0x32, 0x26}, kMinus(16), kMinus(4)},
      {"shra by 70", {0x08, 70, 0x26}, kMinus(16), kMinus(1)},
      // Comparisons take the values as signed.
      {"eq of equal values", {0x33, 0x29}, 3, 1},
      {"eq of different values", {0x33, 0x29}, 4, 0},
      {"ge", {0x30, 0x2A}, kMinus(1), 0},
      {"ge of equal values", {0x30, 0x2A}, 0, 1},
      {"gt", {0x30, 0x2B}, 1, 1},
      {"le", {0x30, 0x2C}, kMinus(1), 1},
      {"lt", {0x30, 0x2D}, kMinus(1), 1},
      {"lt of equal values", {0x30, 0x2D}, 0, 0},
      // Registers the thread context holds.
      {"reg7", {0x57}, 0, 0x7000},
      {"regx 8", {0x90, 8}, 0, 0x8888},
      {"bregx 8 - 8", Bytes().u8(0x92).uleb(8).sleb(-8), 0, 0x8880},
      // Branches: bra jumps when the value it pops is not 0, skip always; both from the end of
      // their operand.
      {"bra taken", Bytes().u8(0x28).u16(4).u8(0x44).u8(0x2F).u16(1).u8(0x3A), 1, 10},
      {"bra not taken", Bytes().u8(0x28).u16(4).u8(0x44).u8(0x2F).u16(1).u8(0x3A), 0, 20},
      {"a loop counting down", Bytes().u8(0x31).u8(0x1C).u8(0x12).u8(0x28).u16(0xFFFA), 5, 0},
      {"nop", {0x96}, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    // put returns the block's address; the section's bounds are passed on so every read the
    // machine makes can be checked against them.
    const std::uintptr_t expression = bytes.put(Bytes::block(c.opcodes));
    std::uint64_t result = 0;
    ASSERT_TRUE(
        ZIRCRSDwarfEvaluateExpression(expression, &registers, c.initial, &result, bytes.section()));
    EXPECT_EQ(result, c.expected);
  }
  // Checked once after all cases: at least one success line must have been written.
  EXPECT_THAT(newLog(), HasSubstr("] successfully computed expression result\n"));
}

TEST_F(ZIRCRSDwarfExpressionTest, ExpressionFailures) {
  ZIRCRSThreadContext registers{};
  // 99 lit0 opcodes plus the initial value make 100 entries, which the case below expects to fit;
  // one more lit0 makes 101, which must fail.
  Bytes full;
  for (int i = 0; i < 99; ++i) full.u8(0x30);
  Bytes overfull = full;
  overfull.u8(0x30);
  struct Case {
    const char* name;
    Bytes expression;
    // For succeeding cases the message is empty, which every log contains, so only the return
    // value is checked.
    bool succeeds;
    // A substring of the log line: cases whose text continues past it, such as the opcode value,
    // stop before the part that varies.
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
      {"unrecognised opcode", Bytes::block({0xE0}), false,
       "] Error: Unrecognized DWARF expression opcode 0xe0\n"},
      {"push_object_address", Bytes::block({0x97}), false,
       "] Error: Unrecognized DWARF expression opcode 0x97\n"},
      {"drop below the stack", Bytes::block({0x13, 0x13}), false,
       "] Error: failed to execute DWARF machine opcode\n"},
      {"rot of two values", Bytes::block({0x30, 0x17}), false,
       "] Error: failed to execute DWARF machine opcode\n"},
      {"pick below the stack", Bytes::block({0x15, 1}), false,
       "] Error: DW_OP_pick below the stack\n"},
      {"div by zero", Bytes::block({0x30, 0x1B}), false, "] Error: DW_OP_div by zero\n"},
      {"mod by zero", Bytes::block({0x30, 0x1D}), false, "] Error: DW_OP_mod by zero\n"},
      {"reg17", Bytes::block({0x61}), false, "] Error: DW_OP_reg invalid register number\n"},
      {"regx 17", Bytes::block({0x90, 17}), false, "] Error: DW_OP_regx invalid register number\n"},
      {"bregx 17", Bytes::block({0x92, 17, 0}), false,
       "] Error: DW_OP_bregx invalid register number\n"},
      {"skip past the end", Bytes::block(Bytes().u8(0x2F).u16(1)), false,
       "] Error: DWARF expression branch leaves the expression\n"},
      {"skip before the start", Bytes::block(Bytes().u8(0x2F).u16(0xFFFC)), false,
       "] Error: DWARF expression branch leaves the expression\n"},
      {"skip to itself, for ever", Bytes::block(Bytes().u8(0x2F).u16(0xFFFD)), false,
       "] Error: DWARF expression ran more than 10000 opcodes\n"},
      {"bra back while the value is not 0", Bytes::block(Bytes().u8(0x31).u8(0x28).u16(0xFFFC)),
       false, "] Error: DWARF expression ran more than 10000 opcodes\n"},
      {"dup until the stack is full", Bytes::block(Bytes().u8(0x12).u8(0x2F).u16(0xFFFC)), false,
       "] Error: failed to execute DWARF machine opcode\n"},
      {"const8u past the end", Bytes::block({0x0E, 1, 2}), false,
       "] Error: failed to execute DWARF machine opcode\n"},
      {"bra operand past the end", Bytes::block({0x28, 1}), false,
       "] Error: failed to execute DWARF machine opcode\n"},
      {"breg17", Bytes::block({0x81, 0}), false, "] Error: DW_OP_breg invalid register number\n"},
      {"deref_size 3", Bytes::block({0x94, 3}), false,
       "] Error: unrecognized DW_OP_deref_size argument 3\n"},
      {"deref of an unreadable address", Bytes::block({0x06}), false,
       "] Error: DW_OP_deref failed to read memory\n"},
      {"operand past the end", Bytes::block({0x23}), false,
       "] Error: failed to execute DWARF machine opcode\n"},
  };
  // Unlike the first test, the expression bytes are used as given, so "zero length" and "length
  // past the section" carry hand-made length prefixes: 5 claims five bytes where only one follows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SectionBytes bytes;
    const std::uintptr_t expression = bytes.put(c.expression);
    std::uint64_t result = 0;
    // The initial value is an address nothing can read.
    EXPECT_EQ(ZIRCRSDwarfEvaluateExpression(expression, &registers, 16, &result, bytes.section()),
              c.succeeds);
    // Taken per case, so one case's message cannot satisfy the next case's check.
    const std::string log = newLog();
    EXPECT_THAT(log, HasSubstr(c.message));
    // A failed evaluation must not also report success, whatever error line it wrote.
    if (!c.succeeds) {
      EXPECT_THAT(log, Not(HasSubstr("successfully computed")));
    }
  }

  // A machine whose stack was overrun refuses every later operation.
  SectionBytes bytes;
  // plus needs two entries but the machine starts with only the initial value 1. The lit0 after it
  // would succeed on a healthy machine, so its failure shows the error stays.
  const std::uintptr_t expression = bytes.put(Bytes::block({0x22, 0x30}));
  // Driven one step at a time: set up with the initial value 1, prepared, then run opcode by
  // opcode.
  ZIRCRSDwarfExpressionMachine machine;
  ASSERT_TRUE(
      ZIRCRSDwarfExpressionMachineSetUp(&machine, expression, &registers, 1, bytes.section()));
  ASSERT_TRUE(ZIRCRSDwarfExpressionMachinePrepareForExecution(&machine));
  EXPECT_FALSE(ZIRCRSDwarfExpressionMachineExecuteNextOpcode(&machine));
  // The second call reaches lit0 and still fails.
  EXPECT_FALSE(ZIRCRSDwarfExpressionMachineExecuteNextOpcode(&machine));
  std::uint64_t result = 1;
  // The result is refused too, and the log names the invalid stack as the reason.
  EXPECT_FALSE(ZIRCRSDwarfExpressionMachineGetResult(&machine, &result));
  EXPECT_THAT(newLog(), HasSubstr("] Error: DWARF machine stack invalid\n"));
}

}  // namespace zircrs_dwarf_expression_test
