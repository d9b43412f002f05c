// Arithmetic, 32-bit and loop statements, as programs run through a fresh runtime.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "analytics/script/APMPCommandEvaluator.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/tests/script_harness.h"

namespace apmp_math_conformance_test {

using namespace script_harness;

Entity Add(Entity a, Entity b) { return Op("0", {std::move(a), std::move(b)}); }
Entity Less(Entity a, Entity b) { return Op("23", {std::move(a), std::move(b)}); }
Entity Equal(Entity a, Entity b) { return Op("12", {std::move(a), std::move(b)}); }
Entity If(Entity condition, Entity then) {
  return Op("22", {std::move(condition), std::move(then)});
}
Entity Increment(const std::string& name) { return Assign(name, Add(Get(name), Num(1))); }
// array[array.length] = value
Entity Push(const std::string& array, Entity value) {
  return Op("43", {Get(array), Op("16", {Get(array), Str("length")}), std::move(value)});
}
// A statement that fails with runtime error 2: assignment to a name nobody declared.
Entity Failing() { return Assign("undeclared", Num(1)); }
Entity Break() { return Op("4"); }
Entity Continue() { return Op("6"); }
// An array [10, <hole>, 30] bound to `name`.
Entity ArrayWithHole(const std::string& name) {
  return Op("13", {Let(name, ArrayOf({Num(10)})), Op("43", {Get(name), Num(2), Num(30)})});
}
// The item loop `opcode` over `collection`, pushing the loop variable onto "out"; the
// program's result is "out".
std::vector<Entity> Collect(const std::string& opcode, Entity collection) {
  return {Let("out", ArrayOf({})),
          Op(opcode, {Str("v"), std::move(collection), Block({Push("out", Get("v"))})}),
          Get("out")};
}
// for (i = 0; i < 3; i = i + 1) with the given body statements.
Entity CountToThree(std::vector<Entity> body) {
  return Op("63",
            {ArrayOf({Str("i")}), Less(Get("i"), Num(3)), Increment("i"), Block(std::move(body))});
}
// while (n < 3) { body; n = n + 1 } written as the generic loop.
Entity WhileBelowThree(std::vector<Entity> body) {
  return Op("42", {Less(Get("n"), Num(3)), Increment("n"), Bool(false), Block(std::move(body))});
}

std::vector<Row> Rows() {
  std::vector<Row> rows = {
      // Addition, and concatenation as soon as one side is a string, array, map or function.
      {"add", {Add(Num(1), Num(2))}, "3"},
      {"add", {Add(Str("1"), Num(2))}, "\"12\""},
      {"add", {Add(Num(1), Str("2"))}, "\"12\""},
      {"add", {Add(Bool(true), Num(1))}, "2"},
      {"add", {Add(Null(), Num(1))}, "1"},
      {"add", {Add(Undefined(), Num(1))}, "NaN"},
      {"add", {Add(ArrayOf({Num(1), Num(2)}), Num(3))}, "\"1,23\""},
      {"add", {Add(MapOf({Str("a"), Num(1)}), Num(1))}, "\"[object Object]1\""},
      {"add", {Add(Function("f", {}, {}), Str("!"))}, "\"f!\""},
      {"add", {Add(Str(""), Str(""))}, "\"\""},
      // Conversion errors of either side pass through: a statement array's elements cannot
      // give a string, a break value cannot give a number.
      {"add", {Add(Block({Break()}), Num(1))}, "error 5"},
      {"add", {Add(Num(1), Break())}, "error 4"},
      {"add", {Add(Failing(), Num(1))}, "error 2"},
      // Doubling a string forever ends with the event's budget, which pays for every long
      // string read and made, before it reaches the longest string allowed.
      {"add",
       {Let("s", Str("x")),
        Op("42", {Bool(true), Assign("s", Add(Get("s"), Get("s"))), Bool(false), Block({})})},
       "error 18"},
      // Making long strings forever (each within the length bound) ends with the event's
      // allocation budget.
      {"add",
       {Let("s", Str("x")), Let("n", Num(0)),
        Op("42", {Less(Get("n"), Num(22)), Increment("n"), Bool(false),
                  Block({Assign("s", Add(Get("s"), Get("s")))})}),
        Let("t", Str("")),
        Op("42", {Bool(true), Assign("t", Add(Get("s"), Get("s"))), Bool(false), Block({})})},
       "error 18"},

      {"divide", {Op("10", {Num(7), Num(2)})}, "3.5"},
      {"divide", {Op("10", {Num(1), Num(0)})}, "Infinity"},
      {"divide", {Op("10", {Num(-1), Num(0)})}, "-Infinity"},
      {"divide", {Op("10", {Num(0), Num(0)})}, "NaN"},
      {"divide", {Op("10", {Str("9"), Str("3")})}, "3"},

      {"remainder", {Op("25", {Num(-7), Num(2)})}, "-1"},
      {"remainder", {Op("25", {Num(7), Num(-2)})}, "1"},
      {"remainder", {Op("25", {Num(7.5), Num(2)})}, "1.5"},
      {"remainder", {Op("25", {Num(7), Num(0)})}, "NaN"},
      {"remainder", {Op("25", {Num(INFINITY), Num(2)})}, "NaN"},
      {"remainder", {Op("25", {Num(7), Num(INFINITY)})}, "7"},
      {"remainder", {Op("25", {Op("27", {Num(0)}), Num(5)})}, "-0"},

      {"multiply", {Op("26", {Num(3), Num(4)})}, "12"},
      {"multiply", {Op("26", {Str("x"), Num(2)})}, "NaN"},
      {"multiply", {Op("26", {Str("3"), ArrayOf({Num(4)})})}, "12"},

      {"negate", {Op("27", {Str("5")})}, "-5"},
      {"negate", {Op("27", {Num(0)})}, "-0"},
      {"negate", {Op("27", {Num(NAN)})}, "NaN"},
      {"negate", {Op("27", {Num(-2)})}, "2"},

      {"subtract", {Op("37", {Num(5), Num(7)})}, "-2"},
      {"subtract", {Op("37", {Str("5"), Num(2)})}, "3"},
      {"subtract", {Op("37", {ArrayOf({Num(5)}), Bool(true)})}, "4"},

      // The pass-through opcodes hand back the first value unconverted, after evaluating
      // the second.
      {"pass",
       {Let("x", Num(1)), Let("y", Op("32", {Get("x"), Assign("x", Num(2))})),
        ArrayOf({Get("y"), Get("x")})},
       "[1,2]"},
      {"pass",
       {Let("x", Num(1)), Let("y", Op("33", {Get("x"), Assign("x", Num(2))})),
        ArrayOf({Get("y"), Get("x")})},
       "[1,2]"},
      {"pass", {Op("34", {Str("a")})}, "\"a\""},
      {"pass", {Op("35", {Str("5")})}, "\"5\""},
      {"pass", {Op("34", {MapOf({Str("a"), Num(1)})})}, "{a:1}"},
      {"pass", {Op("33", {Failing(), Num(1)})}, "error 2"},

      {"bitwise", {Op("56", {Num(6), Num(3)})}, "2"},
      {"bitwise", {Op("56", {Num(NAN), Num(1)})}, "0"},
      {"bitwise", {Op("57", {Num(1), Num(31)})}, "-2147483648"},
      {"bitwise", {Op("57", {Num(1), Num(32)})}, "1"},
      {"bitwise", {Op("57", {Num(1), Num(33)})}, "2"},
      {"bitwise", {Op("57", {Num(3), Num(-1)})}, "-2147483648"},
      {"bitwise", {Op("57", {Str("2"), Num(1)})}, "4"},
      {"bitwise", {Op("58", {Num(0)})}, "-1"},
      {"bitwise", {Op("58", {Str("5")})}, "-6"},
      {"bitwise", {Op("58", {Num(INFINITY)})}, "-1"},
      {"bitwise", {Op("59", {Num(1), Num(2)})}, "3"},
      {"bitwise", {Op("59", {Num(5.7), Num(0)})}, "5"},
      {"bitwise", {Op("59", {Num(-5.7), Num(0)})}, "-5"},
      {"bitwise", {Op("59", {Num(4294967297.0), Num(0)})}, "1"},
      {"bitwise", {Op("59", {Num(3000000000.0), Num(0)})}, "-2147483648"},
      {"bitwise", {Op("60", {Num(-8), Num(1)})}, "-4"},
      {"bitwise", {Op("60", {Num(-1), Num(31)})}, "-1"},
      {"bitwise", {Op("60", {Num(16), Num(33)})}, "8"},
      {"bitwise", {Op("61", {Num(-1), Num(0)})}, "4294967295"},
      {"bitwise", {Op("61", {Num(-8), Num(1)})}, "2147483644"},
      {"bitwise", {Op("61", {Num(3000000000.0), Num(0)})}, "2147483648"},
      {"bitwise", {Op("61", {Num(256), Num(36)})}, "16"},
      {"bitwise", {Op("62", {Num(5), Num(3)})}, "6"},
      {"bitwise", {Op("62", {Num(-1), Num(0)})}, "-1"},
      {"bitwise", {Op("62", {Break(), Num(0)})}, "error 4"},
      {"bitwise", {Op("58", {Failing()})}, "error 2"},

      // Key loops: indexes as strings, named properties first, holes skipped.
      {"key loop", Collect("47", ArrayOf({Num(10), Num(20)})), "[\"0\",\"1\"]"},
      {"key loop",
       {Let("a", ArrayOf({Num(10), Num(20)})), Op("43", {Get("a"), Str("name"), Num(1)}),
        Let("out", ArrayOf({})), Op("47", {Str("v"), Get("a"), Block({Push("out", Get("v"))})}),
        Get("out")},
       "[\"name\",\"0\",\"1\"]"},
      {"key loop",
       {ArrayWithHole("a"), Let("out", ArrayOf({})),
        Op("54", {Str("v"), Get("a"), Block({Push("out", Get("v"))})}), Get("out")},
       "[\"0\",\"2\"]"},
      {"key loop", Collect("55", Str("ab")), "[\"0\",\"1\"]"},
      {"key loop", Collect("47", MapOf({Str("x"), Num(1), Str("y"), Num(2)})), "[\"x\",\"y\"]"},
      {"key loop",
       {Function("f", {}, {}), Op("43", {Get("f"), Str("p"), Num(1)}), Let("out", ArrayOf({})),
        Op("47", {Str("v"), Get("f"), Block({Push("out", Get("v"))})}), Get("out")},
       "[\"p\"]"},
      {"key loop", Collect("47", Num(5)), "[]"},
      {"key loop", Collect("54", Bool(true)), "[]"},
      {"key loop", Collect("55", Null()), "[]"},
      {"key loop", Collect("47", Undefined()), "[]"},
      {"key loop", {Op("47", {Str("v"), Num(5), Block({Failing()})})}, "undefined"},
      // Properties added by the body are not visited.
      {"key loop",
       {Let("m", MapOf({Str("a"), Num(1)})), Let("n", Num(0)),
        Op("47", {Str("k"), Get("m"),
                  Block({Op("43", {Get("m"), Add(Get("k"), Str("+")), Num(2)}), Increment("n")})}),
        Get("n")},
       "1"},
      // "47" assigns through the scope chain: an outer binding takes each key and keeps the
      // last; "54" and "55" bind in a scope of their own that is gone after the loop.
      {"key loop",
       {Let("v", Str("before")),
        Op("53", {Op("47", {Str("v"), ArrayOf({Num(1), Num(2)}), Block({})})}), Get("v")},
       "\"1\""},
      {"key loop",
       {Let("v", Str("before")), Op("54", {Str("v"), ArrayOf({Num(1), Num(2)}), Block({})}),
        Get("v")},
       "\"before\""},
      {"key loop",
       {Let("out", ArrayOf({})),
        Op("54", {Str("v"), Str("ab"), Block({Assign("v", Str("x")), Push("out", Get("v"))})}),
        Get("out")},
       "[\"0\",\"1\"]"},
      {"key loop",
       {Let("out", ArrayOf({})),
        Op("55", {Str("v"), Str("ab"),
                  Block({Assign("v", Add(Get("v"), Str("!"))), Push("out", Get("v"))})}),
        Get("out")},
       "[\"0!\",\"1!\"]"},

      // Value loops: holes read as undefined; one item per UTF-16 code unit of a string.
      {"value loop", Collect("64", ArrayOf({Num(10), Num(20)})), "[10,20]"},
      {"value loop",
       {ArrayWithHole("a"), Let("out", ArrayOf({})),
        Op("64", {Str("v"), Get("a"), Block({Push("out", Get("v"))})}), Get("out")},
       "[10,undefined,30]"},
      {"value loop", Collect("65", Str("ab")), "[\"a\",\"b\"]"},
      {"value loop", Collect("66", Str("")), "[]"},
      {"value loop", Collect("64", Num(5)), "error 16"},
      {"value loop", Collect("65", MapOf({Str("a"), Num(1)})), "error 16"},
      {"value loop", Collect("66", Undefined()), "error 16"},
      // Elements the body appends are not visited.
      {"value loop",
       {Let("a", ArrayOf({Num(1), Num(2)})),
        Op("64", {Str("v"), Get("a"), Block({Push("a", Get("v"))})}), Get("a")},
       "[1,2,1,2]"},
      {"value loop",
       {Let("out", ArrayOf({})),
        Op("65",
           {Str("v"), ArrayOf({Num(1)}), Block({Assign("v", Num(9)), Push("out", Get("v"))})}),
        Get("out")},
       "[1]"},
      {"value loop",
       {Let("out", ArrayOf({})),
        Op("66",
           {Str("v"), ArrayOf({Num(1)}), Block({Assign("v", Num(9)), Push("out", Get("v"))})}),
        Get("out")},
       "[9]"},
      {"value loop",
       {Let("v", Num(0)), Op("64", {Str("v"), ArrayOf({Num(1), Num(2)}), Block({})}), Get("v")},
       "2"},

      // The body must be a statement array, checked before the first item even when there
      // is none; a value loop refuses its collection before that.
      {"loop body", {Op("47", {Str("v"), ArrayOf({Num(1)}), Num(1)})}, "error 10"},
      {"loop body", {Op("47", {Str("v"), Num(5), Num(1)})}, "error 10"},
      {"loop body", {Op("64", {Str("v"), Num(5), Num(1)})}, "error 16"},
      {"loop body", {Op("65", {Str("v"), Str(""), Str("body")})}, "error 10"},
      {"loop body", {Op("64", {Str("v"), ArrayOf({Num(1)}), Block({Failing()})})}, "error 2"},
      {"loop body", {Op("47", {Failing(), ArrayOf({}), Block({})})}, "error 2"},

      // Break ends the loop with undefined, continue goes on, return leaves the function.
      {"loop control",
       {Let("out", ArrayOf({})),
        Op("64", {Str("v"), ArrayOf({Num(1), Num(2), Num(3)}),
                  Block({Push("out", Get("v")), If(Equal(Get("v"), Num(2)), Block({Break()}))})}),
        Get("out")},
       "[1,2]"},
      {"loop control",
       {Op("64", {Str("v"), ArrayOf({Num(1), Num(2)}), Block({Break()})})},
       "undefined"},
      {"loop control",
       {Let("out", ArrayOf({})),
        Op("66",
           {Str("v"), ArrayOf({Num(1), Num(2), Num(3)}),
            Block({If(Equal(Get("v"), Num(2)), Block({Continue()})), Push("out", Get("v"))})}),
        Get("out")},
       "[1,3]"},
      {"loop control",
       {Op("64", {Str("v"), ArrayOf({Num(1), Num(2)}), Block({Return(Get("v"))})})},
       "return 1"},
      {"loop control",
       {Function("f", {},
                 {Op("64", {Str("v"), ArrayOf({Num(1), Num(2), Num(3)}),
                            Block({If(Equal(Get("v"), Num(2)),
                                      Block({Return(Op("26", {Get("v"), Num(10)}))}))})}),
                  Return(Str("end"))}),
        Call("f")},
       "20"},
      {"loop control",
       {Function("f", {},
                 {Op("42", {Bool(true), Num(0), Bool(false), Block({Return(Str("early"))})}),
                  Return(Str("end"))}),
        Call("f")},
       "\"early\""},
      {"loop control",
       {Let("i", Num(0)), Function("f", {}, {CountToThree({Return(Get("i"))}), Return(Str("end"))}),
        Call("f")},
       "0"},
      {"loop control", {Let("i", Num(0)), CountToThree({Break()})}, "undefined"},

      // The counting loop works on copies: the outer variable keeps its value, other outer
      // variables take the body's writes.
      {"counting loop",
       {Let("i", Num(0)), Let("sum", Num(0)),
        CountToThree({Assign("sum", Add(Get("sum"), Get("i")))}), ArrayOf({Get("sum"), Get("i")})},
       "[3,0]"},
      {"counting loop",
       {Let("i", Num(0)), Let("fs", ArrayOf({})),
        CountToThree({Push("fs", Op("51", {Str("g"), ArrayOf({}), Return(Get("i"))}))}),
        Let("f0", Op("16", {Get("fs"), Num(0)})), Let("f1", Op("16", {Get("fs"), Num(1)})),
        Let("f2", Op("16", {Get("fs"), Num(2)})), ArrayOf({Call("f0"), Call("f1"), Call("f2")})},
       "[0,1,2]"},
      // A variable the loop names but nobody declared starts undefined in the loop's copy.
      {"counting loop",
       {Op("63", {ArrayOf({Str("j")}), Bool(false), Num(0), Block({})}), Op("40", {Get("j")})},
       "\"undefined\""},
      {"counting loop",
       {Let("i", Num(0)), Let("inside", Num(0)),
        CountToThree({Let("local", Num(1)), Increment("inside")}),
        ArrayOf({Get("inside"), Op("40", {Get("local")})})},
       "[3,\"undefined\"]"},
      {"counting loop", {Op("63", {Str("i"), Bool(false), Num(0), Block({})})}, "error 10"},
      {"counting loop", {Op("63", {ArrayOf({}), Bool(false), Num(0), Num(1)})}, "error 10"},
      {"counting loop", {Op("63", {Block({Break()}), Bool(false), Num(0), Block({})})}, "error 5"},
      {"counting loop", {Op("63", {ArrayOf({}), Failing(), Num(0), Block({})})}, "error 2"},
      {"counting loop", {Op("63", {ArrayOf({}), Bool(true), Failing(), Block({})})}, "error 2"},
      {"counting loop", {Op("63", {ArrayOf({}), Bool(true), Num(0), Block({})})}, "error 18"},

      // The generic loop: test first, or body first with the flag; no scope of its own.
      {"generic loop",
       {Let("n", Num(0)), Op("42", {Bool(false), Num(0), Bool(true), Block({Increment("n")})}),
        Get("n")},
       "1"},
      {"generic loop",
       {Let("n", Num(0)), Op("42", {Bool(false), Num(0), Bool(false), Block({Increment("n")})}),
        Get("n")},
       "0"},
      {"generic loop",
       {Let("n", Num(0)), Let("sum", Num(0)),
        WhileBelowThree({Assign("sum", Add(Get("sum"), Get("n")))}),
        ArrayOf({Get("sum"), Get("n")})},
       "[3,3]"},
      {"generic loop",
       {Let("n", Num(0)), WhileBelowThree({Let("local", Get("n"))}), Get("local")},
       "2"},
      {"generic loop",
       {Let("n", Num(0)), Op("42", {Bool(true), Num(0), Bool(false), Block({Break()})})},
       "undefined"},
      {"generic loop", {Op("42", {Bool(true), Num(0), Failing(), Block({})})}, "error 2"},
      {"generic loop", {Op("42", {Bool(true), Failing(), Bool(false), Block({})})}, "error 2"},
      {"generic loop", {Op("42", {Failing(), Num(0), Bool(false), Block({})})}, "error 2"},
      {"generic loop", {Op("42", {Bool(true), Num(0), Bool(false), Num(1)})}, "error 10"},
      {"generic loop", {Op("42", {Bool(true), Num(0), Bool(false), Block({})})}, "error 18"},
      {"generic loop",
       {Op("42", {Bool(true), Num(0), Bool(true), Block({Increment("n")})})},
       "error 2"},
  };

  // Every opcode with one argument too few and one too many.
  const std::vector<std::pair<std::string, std::size_t>> counts = {
      {"0", 2},  {"10", 2}, {"25", 2}, {"26", 2}, {"27", 1}, {"32", 2}, {"33", 2},
      {"34", 1}, {"35", 1}, {"37", 2}, {"56", 2}, {"57", 2}, {"58", 1}, {"59", 2},
      {"60", 2}, {"61", 2}, {"62", 2}, {"42", 4}, {"47", 3}, {"54", 3}, {"55", 3},
      {"63", 4}, {"64", 3}, {"65", 3}, {"66", 3}};
  for (const auto& [opcode, count] : counts) {
    rows.push_back({"count", {Op(opcode, std::vector<Entity>(count - 1, Num(1)))}, "error 9"});
    rows.push_back({"count", {Op(opcode, std::vector<Entity>(count + 1, Num(1)))}, "error 9"});
  }
  return rows;
}

// Eager opcodes evaluate all their arguments before counting them, so the side effects
// happen even though the statement fails; the lazy loops count first and run nothing.
TEST(APMPMathCountTest, EagerOpcodesEvaluateBeforeCountingAndLoopsDoNot) {
  struct Case {
    std::string opcode;
    std::string written;
  };
  const std::vector<Case> cases = {{"0", "1"},  {"27", "1"}, {"34", "1"}, {"58", "1"},
                                   {"61", "1"}, {"42", "0"}, {"64", "0"}, {"63", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opcode);
    APMPRuntime runtime;
    APMPError error;
    runtime.executeStatements(APMPRuntimeEntitiesOf(*Program({Let("x", Num(0))}), 0), &error);
    ASSERT_FALSE(error);
    runtime.executeStatements(
        APMPRuntimeEntitiesOf(
            *Program({Op(c.opcode, {Assign("x", Num(1)), Num(2), Num(3), Num(4), Num(5)})}), 0),
        &error);
    EXPECT_TRUE(error.isRuntime(kAPMPErrorArgumentCount));
    error = {};
    const APMPValue x =
        runtime.executeStatements(APMPRuntimeEntitiesOf(*Program({Get("x")}), 0), &error);
    EXPECT_EQ(Describe(x), c.written);
  }
}

// The registrar learns each family's opcodes from its table; an opcode outside the table
// yields undefined without error and without evaluating anything.
TEST(APMPMathCountTest, FamiliesOwnExactlyTheirOpcodes) {
  const APMPMathCommandEvaluator math;
  const APMPBitwiseCommandEvaluator bitwise;
  const APMPLoopCommandEvaluator loop;
  auto sorted = [](std::vector<std::u16string> names) {
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) {
      return APMPOpcodeFromName(a) < APMPOpcodeFromName(b);
    });
    return names;
  };
  EXPECT_EQ(sorted(math.allSupportedCommands()),
            (std::vector<std::u16string>{u"0", u"10", u"25", u"26", u"27", u"32", u"33", u"34",
                                         u"35", u"37"}));
  EXPECT_EQ(sorted(bitwise.allSupportedCommands()),
            (std::vector<std::u16string>{u"56", u"57", u"58", u"59", u"60", u"61", u"62"}));
  EXPECT_EQ(sorted(loop.allSupportedCommands()),
            (std::vector<std::u16string>{u"42", u"47", u"54", u"55", u"63", u"64", u"65", u"66"}));

  APMPRuntime runtime;
  const APMPValues failing = {std::make_shared<APMPStatementValue>(
      u"3", APMPValues{APMPString(u"undeclared"), APMPNumber(1)})};
  for (const APMPCommandEvaluator* family :
       std::vector<const APMPCommandEvaluator*>{&math, &bitwise, &loop}) {
    APMPError error;
    const APMPValue result = family->evaluateCommand(u"11", failing, runtime.getRunScope(), &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(result, APMPUndefined());
  }
}

// A value loop visits UTF-16 code units: a character outside the basic plane comes as its two
// surrogates. (Built from values directly: a program's text arrives as UTF-8.)
TEST(APMPMathLoopTest, ValueLoopOverStringVisitsCodeUnits) {
  auto statement = [](const char16_t* name, APMPValues arguments) -> APMPValue {
    return std::make_shared<APMPStatementValue>(name, std::move(arguments));
  };
  APMPRuntime runtime;
  const APMPScopePtr scope = runtime.getRunScope();
  scope->addValue(APMPNumber(0), u"n");
  const APMPValue count =
      statement(u"3", {APMPString(u"n"),
                       statement(u"0", {statement(u"15", {APMPString(u"n")}), APMPNumber(1)})});
  const std::u16string text = u"a\U0001F600";
  APMPError error;
  APMPEvaluator::evaluateStatement(
      statement(u"64", {APMPString(u"v"), APMPString(text),
                        APMPObjectManager::arrayValueWithArray({count}, scope)}),
      scope, &error);
  ASSERT_FALSE(error);
  EXPECT_EQ(Describe(scope->valueForName(u"n")), "3");
  const APMPValue& last = scope->valueForName(u"v");
  ASSERT_EQ(last->kind(), APMPValueKind::String);
  EXPECT_EQ(static_cast<const APMPStringValue&>(*last).value(), text.substr(2));
}

INSTANTIATE_TEST_SUITE_P(Math, ScriptConformanceTest,
                         ::testing::ValuesIn(apmp_math_conformance_test::Rows()));

}  // namespace apmp_math_conformance_test
