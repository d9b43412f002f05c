// Conformance rows of the logical, comparison, control and variable opcodes: each row a small
// program and the rendering of its last result (or the error it fails with).
#include <cmath>
#include <string>
#include <vector>

#include "analytics/script/tests/script_harness.h"

namespace apmp_control_conformance_test {

using namespace script_harness;

// Builds a NaN number literal. Rows use it to show that NaN is unequal to itself under both loose
// "12" and strict "20" equality, so "29" yields true. Every ordering opcode with a NaN side yields
// false, "28" treats NaN as falsy, and "40" still names it "number".
Entity NaN() { return Num(std::nan("")); }
Entity Neg(Entity value) { return Op("28", {std::move(value)}); }
// A statement that fails with error 2 whenever it is evaluated: shows what is left unevaluated.
Entity Poison() { return Assign("undeclared", Num(1)); }
// Writes `text` into slot `index` of the array bound to "log", so the log shows which bodies
// ran.
Entity Mark(double index, std::string text) {
  // The write goes through property write "43" on whatever the lookup of "log" finds, so a body
  // must run where "log" is visible. Writing slot 3 of an empty array grows it to length 4 and
  // leaves slots 0 to 2 as holes. That is why a switch that ran only its default renders as
  // [<hole>,<hole>,<hole>,"d"]. Each body writes a fixed slot, so the log shows which bodies ran
  // but not in what order.
  return Op("43", {Get("log"), Num(index), Str(std::move(text))});
}
// Block "53" runs the statements in a child scope and yields the last result, or a break, continue
// or return value unchanged. The switch rows rely on that to see a break stop fall-through and a
// return leave the enclosing function.
Entity Body(std::vector<Entity> statements) { return Op("53", std::move(statements)); }
// Bodies pair with cases by position, and the body right after the last case's is the default. A
// string "1" does not match case 1, so only the default runs. Once a case matches, later case
// expressions stay unevaluated and execution falls through every later body, default included,
// until a break. A case with no body of its own acts as an empty body and falls through.
Entity Switch(Entity discriminant, std::vector<Entity> cases, std::vector<Entity> bodies) {
  // Block puts both lists in "46" statement arrays so cases and bodies reach the switch
  // unevaluated. A plain value in place of either list fails with error 9, as does leaving out the
  // bodies. Bodies beyond the default never run. A break ends the switch with undefined, while a
  // continue comes out as the switch's result.
  return Op("38", {std::move(discriminant), Block(std::move(cases)), Block(std::move(bodies))});
}
// A switch over cases 0, 1, 2 whose bodies mark slots 0, 1, 2 and whose default marks slot 3.
std::vector<Entity> LoggedSwitch(Entity discriminant) {
  // Returns a whole program: "log" is bound to an empty array, the switch runs, and the final
  // lookup makes the log the rendered result. Tracing discriminant 1: case 0 misses and case 1
  // matches, so b, c and the default d all run by fall-through, rendering [<hole>,"b","c","d"].
  // Discriminant 9 matches nothing, so only d runs.
  return {Let("log", ArrayOf({})),
          Switch(std::move(discriminant), {Num(0), Num(1), Num(2)},
                 {Body({Mark(0, "a")}), Body({Mark(1, "b")}), Body({Mark(2, "c")}),
                  Body({Mark(3, "d")})}),
          Get("log")};
}
// Builds function expression "51". The name is taken as written and never evaluated: a Num(7) name
// renders as "function 7", while a Get("x") name fails with error 5. A parameter list that is not
// an array fails with error 10. Bound with Let under another name, the function is called by that
// name, as the row calling "g" shows.
Entity Expression(std::string name, std::vector<std::string> parameters, std::vector<Entity> body) {
  // Parameter names are gathered here as string literals, to be wrapped in one array literal.
  std::vector<Entity> names;
  // Each name is moved out of the by-value parameters vector, which is not read again afterwards.
  for (auto& parameter : parameters) names.push_back(Str(std::move(parameter)));
  // "51" reads the name first and the parameter array second. Given only the name, it fails with
  // error 9.
  std::vector<Entity> args{Str(std::move(name)), ArrayOf(std::move(names))};
  // Body statements follow as separate trailing arguments, not inside a statement array. Evaluated
  // on its own, the result renders as "function" followed by the name.
  for (auto& statement : body) args.push_back(std::move(statement));
  // The entity comes back unevaluated and is only turned into a function value when the program
  // runs it.
  return Op("51", std::move(args));
}

// Returns every conformance row for these opcodes: a group label, the program's statements in
// order, and the expected rendering of the last result. Strings are rendered quoted, array holes
// as <hole>, and an unevaluated statement inside an array as <statement N>. Break, continue and
// return values are rendered by name, and a failure in any statement as error with its number.
std::vector<Row> Rows() {
  // Poison marks what a row expects to stay unevaluated: a lazy branch, a short-circuit operand,
  // or a case after the match. The count check is not placed alike for every opcode. "29" and "28"
  // reject a wrong count before evaluating anything, so Poison plus extra arguments gives error 9.
  // "15" and "40" evaluate their arguments first, so the same shape gives error 2. Rows feeding a
  // break value "4" where a string or number is needed show which opcode fails with which error.
  std::vector<Row> rows = {
      // Loose equality ("12") and inequality ("29").
      {"loose", {Op("12", {Null(), Undefined()})}, "true"},
      {"loose", {Op("12", {Undefined(), Undefined()})}, "true"},
      {"loose", {Op("12", {Num(0), Null()})}, "false"},
      {"loose", {Op("12", {Undefined(), Num(0)})}, "false"},
      {"loose", {Op("12", {Str("1"), Num(1)})}, "true"},
      {"loose", {Op("12", {Num(1), Str("1.0")})}, "true"},
      {"loose", {Op("12", {Bool(true), Num(1)})}, "true"},
      {"loose", {Op("12", {Str(""), Bool(false)})}, "true"},
      {"loose", {Op("12", {Str("a"), Str("a")})}, "true"},
      {"loose", {Op("12", {NaN(), NaN()})}, "false"},
      {"loose", {Op("12", {ArrayOf({Num(5)}), Num(5)})}, "true"},
      {"loose", {Op("12", {MapOf({}), MapOf({})})}, "false"},
      {"loose", {Let("m", MapOf({})), Op("12", {Get("m"), Get("m")})}, "true"},
      {"loose", {Op("12", {MapOf({}), Str("[object Object]")})}, "true"},
      {"loose", {Op("12", {Str("[object Object]"), MapOf({})})}, "true"},
      {"loose", {Op("12", {ArrayOf({Num(1), Num(2)}), Str("1,2")})}, "true"},
      {"loose", {Op("12", {MapOf({}), Null()})}, "false"},
      {"loose", {Op("29", {Null(), Undefined()})}, "false"},
      {"loose", {Op("29", {Num(1), Str("2")})}, "true"},
      {"loose", {Op("29", {NaN(), NaN()})}, "true"},
      // A break is compared by its string reading against a string, which fails.
      {"loose", {Op("12", {Op("4"), Str("x")})}, "error 5"},
      {"loose", {Op("12", {Num(1)})}, "error 9"},
      // The count is checked before any argument is evaluated.
      {"loose", {Op("29", {Poison(), Num(1), Num(2)})}, "error 9"},
      {"loose", {Op("12", {Poison(), Num(1)})}, "error 2"},

      // Strict equality ("20") and inequality ("21").
      {"strict", {Op("20", {Num(1), Bool(true)})}, "false"},
      {"strict", {Op("20", {Str("ab"), Str("ab")})}, "true"},
      {"strict", {Op("20", {Str("1"), Num(1)})}, "false"},
      {"strict", {Op("20", {NaN(), NaN()})}, "false"},
      {"strict", {Op("20", {Num(0), Num(-0.0)})}, "true"},
      {"strict", {Op("20", {Undefined(), Undefined()})}, "true"},
      {"strict", {Op("20", {Null(), Null()})}, "true"},
      {"strict", {Op("20", {Null(), Undefined()})}, "false"},
      {"strict", {Op("20", {ArrayOf({}), ArrayOf({})})}, "false"},
      {"strict", {Let("a", ArrayOf({})), Op("20", {Get("a"), Get("a")})}, "true"},
      {"strict", {Op("21", {Num(1), Str("1")})}, "true"},
      {"strict", {Op("21", {Str("x"), Str("x")})}, "false"},
      {"strict", {Op("20", {Num(1), Num(1), Num(1)})}, "error 9"},
      {"strict", {Op("21", {})}, "error 9"},

      // Ordering: "23" <, "24" <=, "18" >, "19" >=.
      {"ordering", {Op("23", {Str("10"), Str("9")})}, "true"},
      {"ordering", {Op("18", {Str("10"), Str("9")})}, "false"},
      {"ordering", {Op("23", {Num(10), Num(9)})}, "false"},
      {"ordering", {Op("18", {Num(10), Num(9)})}, "true"},
      {"ordering", {Op("23", {Str("10"), Num(9)})}, "false"},
      {"ordering", {Op("23", {ArrayOf({Num(10)}), ArrayOf({Num(9)})})}, "true"},
      {"ordering", {Op("23", {Str("B"), Str("a")})}, "true"},
      {"ordering", {Op("18", {Str("b"), Str("a")})}, "true"},
      {"ordering", {Op("24", {Num(2), Num(2)})}, "true"},
      {"ordering", {Op("19", {Num(2), Num(2)})}, "true"},
      {"ordering", {Op("23", {Num(2), Num(2)})}, "false"},
      {"ordering", {Op("18", {Num(2), Num(2)})}, "false"},
      {"ordering", {Op("19", {Num(1), Num(2)})}, "false"},
      {"ordering", {Op("24", {Num(3), Num(2)})}, "false"},
      {"ordering", {Op("23", {Null(), Num(1)})}, "true"},
      {"ordering", {Op("23", {NaN(), Num(1)})}, "false"},
      {"ordering", {Op("24", {NaN(), Num(1)})}, "false"},
      {"ordering", {Op("18", {NaN(), Num(1)})}, "false"},
      {"ordering", {Op("19", {Num(1), NaN()})}, "false"},
      {"ordering", {Op("24", {Undefined(), Undefined()})}, "false"},
      {"ordering", {Op("23", {Op("4"), Num(1)})}, "error 4"},
      {"ordering", {Op("24", {Num(1)})}, "error 9"},

      // Logical: "1" and, "30" or (both lazy in the second argument), "28" not.
      {"logical", {Op("1", {Bool(true), Num(5)})}, "5"},
      {"logical", {Op("1", {Num(0), Poison()})}, "0"},
      {"logical", {Op("1", {Str(""), Poison()})}, "\"\""},
      {"logical", {Op("30", {Str(""), Str("x")})}, "\"x\""},
      {"logical", {Op("30", {Num(3), Poison()})}, "3"},
      {"logical", {Op("30", {Null(), Undefined()})}, "undefined"},
      {"logical", {Op("30", {Bool(false), Poison()})}, "error 2"},
      {"logical", {Op("28", {Str("")})}, "true"},
      {"logical", {Op("28", {Str("false")})}, "false"},
      {"logical", {Op("28", {MapOf({})})}, "false"},
      {"logical", {Op("28", {NaN()})}, "true"},
      {"logical", {Op("28", {Op("4")})}, "error 3"},
      {"logical", {Op("1", {Num(1)})}, "error 9"},
      {"logical", {Op("30", {Num(1), Num(2), Num(3)})}, "error 9"},
      {"logical", {Op("28", {})}, "error 9"},
      {"logical", {Op("28", {Poison(), Num(1)})}, "error 9"},

      // Method call ("2").
      {"method call", {Method(Num(5), "toString")}, "\"5\""},
      {"method call",
       {Let("m", MapOf({Str("twice"), Expression("twice", {"a"}, {Return(Get("a"))})})),
        Method(Get("m"), "twice", {Num(4)})},
       "4"},
      {"method call", {Method(Null(), "toString")}, "error 7"},
      {"method call", {Method(Num(5), "toFixed")}, "error 17"},
      {"method call", {Op("2", {Num(5), Num(1), ArrayOf({})})}, "error 10"},
      {"method call", {Op("2", {Num(5), Str("toString"), Str("x")})}, "error 10"},
      {"method call", {Op("2", {Num(5), Str("toString")})}, "error 9"},
      {"method call", {Op("2", {Poison(), Str("toString")})}, "error 9"},

      // Block ("53"): a child scope; control values come out as they are.
      {"block", {Op("53", {Num(1), Num(2)})}, "2"},
      {"block", {Op("53", {})}, "undefined"},
      {"block", {Let("x", Num(1)), Op("53", {Declare({"x"}), Assign("x", Num(2))}), Get("x")}, "1"},
      {"block", {Let("x", Num(1)), Op("53", {Assign("x", Num(2))}), Get("x")}, "2"},
      {"block", {Op("53", {Declare({"inner"})}), Assign("inner", Num(1))}, "error 2"},
      {"block", {Op("53", {Op("4"), Poison()})}, "break"},

      // Running a statement array ("5", "9") in the current scope.
      {"run array", {Op("5", {Block({Num(1), Num(2)})})}, "2"},
      {"run array", {Op("9", {Block({Declare({"x"}), Assign("x", Num(3))})}), Get("x")}, "3"},
      {"run array", {Op("9", {Block({Op("6"), Poison()})})}, "continue"},
      {"run array", {Op("5", {Num(1)})}, "error 10"},
      {"run array", {Op("9", {Block({}), Block({})})}, "error 9"},
      {"run array", {Op("5", {})}, "error 9"},

      // Break ("4"), continue ("6").
      {"break", {Op("4")}, "break"},
      {"break", {Op("6")}, "continue"},
      {"break", {Op("4", {Num(1)})}, "error 9"},
      {"break", {Op("6", {Num(1)})}, "error 9"},

      // Sequence ("13").
      {"sequence", {Op("13", {Num(1), Num(2)})}, "2"},
      {"sequence", {Declare({"x"}), Op("13", {Assign("x", Num(4)), Get("x")})}, "4"},
      {"sequence", {Op("13", {Num(1), Op("4")})}, "error 10"},
      {"sequence", {Op("13", {Return(Num(1))})}, "error 10"},
      {"sequence", {Op("13", {})}, "error 9"},

      // If ("22"): a branch yielding an array runs it as statements.
      {"if", {Op("22", {Bool(true), Block({Num(1), Num(2)})})}, "2"},
      {"if", {Op("22", {Num(0), Block({Num(1)}), Block({Num(3)})})}, "3"},
      {"if", {Op("22", {Bool(false), Poison(), Num(7)})}, "7"},
      {"if", {Op("22", {Bool(true), Num(7), Poison()})}, "7"},
      {"if", {Op("22", {Bool(false), Block({Num(1)})})}, "undefined"},
      {"if", {Op("22", {Bool(true)})}, "undefined"},
      {"if", {Op("22", {Str("x"), ArrayOf({Num(1), Num(2)})})}, "2"},
      {"if", {Declare({"x"}), Op("22", {Bool(true), Block({Assign("x", Num(5))})}), Get("x")}, "5"},
      {"if", {Op("22", {Bool(true), Block({Op("4"), Poison()})})}, "break"},
      {"if", {Op("22", {Op("4"), Num(1)})}, "error 3"},
      {"if", {Op("22", {})}, "error 9"},
      {"if", {Op("22", {Bool(true), Num(1), Num(2), Num(3)})}, "error 9"},

      // Conditional expression ("39").
      {"conditional", {Op("39", {Num(0), Num(1), Num(2)})}, "2"},
      {"conditional", {Op("39", {Bool(true), Num(1), Poison()})}, "1"},
      {"conditional", {Op("39", {Str(""), Poison(), Str("b")})}, "\"b\""},
      {"conditional", {Op("39", {Bool(true), Num(1)})}, "error 9"},

      // Statement array ("46") holds its arguments unevaluated.
      {"statement array", {Block({Num(1), Get("x")})}, "[1,<statement 15>]"},
      {"statement array", {Block({Poison()})}, "[<statement 3>]"},
      {"statement array", {Block({})}, "[]"},

      // Return ("36").
      {"return", {Return(Num(4))}, "return 4"},
      {"return", {Op("36")}, "return undefined"},
      {"return", {Op("36", {Num(1), Num(2)})}, "error 9"},
      {"return", {Function("f", {}, {Op("36"), Num(1)}), Call("f")}, "undefined"},

      // Switch ("38").
      {"switch", LoggedSwitch(Num(9)), "[<hole>,<hole>,<hole>,\"d\"]"},
      {"switch", LoggedSwitch(Num(1)), "[<hole>,\"b\",\"c\",\"d\"]"},
      {"switch", LoggedSwitch(Str("1")), "[<hole>,<hole>,<hole>,\"d\"]"},
      {"switch",
       {Let("log", ArrayOf({})),
        Switch(Num(1), {Num(0), Num(1), Num(2)},
               {Body({Mark(0, "a")}), Body({Mark(1, "b"), Op("4")}), Body({Mark(2, "c")}),
                Body({Mark(3, "d")})}),
        Get("log")},
       "[<hole>,\"b\"]"},
      {"switch",
       {Let("log", ArrayOf({})),
        Switch(Num(2), {Num(0), Num(1), Num(2)},
               {Body({Mark(0, "a")}), Body({Mark(1, "b")}), Body({Mark(2, "c"), Op("4")}),
                Body({Mark(3, "d")})}),
        Get("log")},
       "[<hole>,<hole>,\"c\"]"},
      {"switch",
       {Let("log", ArrayOf({})), Switch(Num(1), {Num(1)}, {Body({Mark(0, "a")})})},
       "undefined"},
      {"switch", {Switch(Num(1), {Num(1)}, {Body({Op("4")}), Body({Poison()})})}, "undefined"},
      {"switch", {Switch(Num(1), {Num(1)}, {Body({Op("6")}), Body({Poison()})})}, "continue"},
      {"switch", {Switch(Num(5), {Num(1)}, {Body({Poison()}), Body({Op("4")})})}, "undefined"},
      {"switch", {Switch(Num(5), {Num(1)}, {Body({Poison()}), Body({Op("6")})})}, "continue"},
      {"switch", {Switch(Num(5), {}, {Body({Num(3)})})}, "undefined"},
      // Once a case matched, later case expressions are not evaluated.
      {"switch", {Switch(Num(0), {Num(0), Poison()}, {Num(1), Num(2)})}, "undefined"},
      {"switch", {Switch(Num(5), {Num(0), Poison()}, {Num(1), Num(2)})}, "error 2"},
      // Bodies beyond one per case and a default never run.
      {"switch",
       {Let("log", ArrayOf({})),
        Switch(Num(5), {Num(1)},
               {Body({Mark(0, "a")}), Body({Mark(1, "b")}), Body({Mark(2, "c")})}),
        Get("log")},
       "[]"},
      // A case without a body runs as an empty body and falls through.
      {"switch",
       {Let("log", ArrayOf({})), Switch(Num(1), {Num(1), Num(2), Num(3)}, {Body({Mark(0, "a")})}),
        Get("log")},
       "[\"a\"]"},
      {"switch",
       {Let("log", ArrayOf({})), Switch(Num(2), {Num(1), Num(2)}, {Body({Mark(0, "a")})}),
        Get("log")},
       "[]"},
      {"switch", {Switch(Num(1), {}, {})}, "undefined"},
      {"switch", {Op("38", {Num(1), Num(2), Block({})})}, "error 9"},
      {"switch", {Op("38", {Num(1), Block({}), Str("x")})}, "error 9"},
      {"switch", {Op("38", {Num(1), Block({})})}, "error 9"},
      {"switch",
       {Function("f", {"x"},
                 {Switch(Get("x"), {Num(1), Num(2)},
                         {Body({Return(Str("one"))}), Body({Return(Str("two"))})}),
                  Return(Str("after"))}),
        Call("f", {Num(1)})},
       "\"one\""},
      {"switch",
       {Function("f", {"x"},
                 {Switch(Get("x"), {Num(1)}, {Body({Num(1)}), Body({Return(Str("default"))})}),
                  Return(Str("after"))}),
        Call("f", {Num(1)})},
       "\"default\""},
      {"switch",
       {Function("f", {"x"},
                 {Switch(Get("x"), {Num(1)}, {Body({Return(Str("one"))})}), Return(Str("after"))}),
        Call("f", {Num(2)})},
       "\"after\""},

      // Function expression ("51") and declaration ("50"), and calls.
      {"function", {Expression("f", {}, {Num(1)})}, "function f"},
      {"function", {Expression("f", {}, {}), Call("f")}, "undefined"},
      {"function",
       {Let("g", Expression("f", {"a"}, {Return(Get("a"))})), Call("g", {Num(3)})},
       "3"},
      {"function",
       {Function("f", {"a", "b"}, {Op("40", {Get("b")})}), Call("f", {Num(1)})},
       "\"undefined\""},
      {"function", {Function("f", {"a"}, {Get("a")}), Call("f", {Num(1), Poison()})}, "error 2"},
      {"function", {Function("f", {"a"}, {Get("a")}), Call("f", {Num(1), Num(2)})}, "1"},
      {"function", {Function("f", {}, {Num(1), Num(2)}), Call("f")}, "2"},
      {"function", {Function("f", {}, {Op("4")}), Call("f")}, "break"},
      {"function",
       {Let("f", Num(1)), Op("53", {Function("f", {}, {Num(2)})}), Op("40", {Get("f")})},
       "\"function\""},
      {"function",
       {Let("n", Num(1)), Function("f", {}, {Get("n")}), Assign("n", Num(2)), Call("f")},
       "2"},
      {"function", {Op("51", {Num(7), ArrayOf({})})}, "function 7"},
      // The name is taken as written, never evaluated.
      {"function", {Op("51", {Get("x"), ArrayOf({})})}, "error 5"},
      {"function", {Op("51", {Str("f"), Str("a")})}, "error 10"},
      {"function", {Op("50", {Str("f"), Poison()})}, "error 2"},
      {"function", {Op("51", {Str("f")})}, "error 9"},
      {"function", {Op("50", {})}, "error 9"},
      {"function", {Op("50", {Str("f"), Num(1)}), Get("f")}, "error 10"},

      // Assignment ("3"), declarations ("41", "52"), lookup ("15").
      {"variable", {Assign("x", Num(1))}, "error 2"},
      {"variable", {Declare({"x"}), Assign("x", Num(1))}, "1"},
      {"variable", {Declare({"x"}), Assign("x", Num(1)), Get("x")}, "1"},
      {"variable", {Op("3", {Num(1), Num(2)})}, "error 10"},
      {"variable", {Declare({"x"}), Op("3", {Str("x")})}, "error 9"},
      {"variable", {Declare({"a", "b"}), Get("b")}, "undefined"},
      {"variable", {Declare({})}, "undefined"},
      {"variable", {Op("41", {Str("a"), Num(1)})}, "error 10"},
      {"variable", {Op("52", {Str("k"), Num(1)}), Assign("k", Num(2))}, "2"},
      {"variable", {Op("52", {Str("k"), Num(1)}), Assign("k", Num(2)), Get("k")}, "1"},
      {"variable", {Op("52", {Str("a"), Num(1), Str("b"), Num(2)}), Get("b")}, "2"},
      {"variable", {Op("52", {Str("k"), Num(1), Str("j")})}, "error 9"},
      {"variable", {Op("52", {Num(1), Num(1)})}, "error 10"},
      {"variable", {Get("missing")}, "undefined"},
      {"variable", {Op("15", {Num(1)})}, "error 10"},
      {"variable", {Op("15", {})}, "error 9"},
      // Arguments are evaluated before the count is checked.
      {"variable", {Op("15", {Poison(), Str("x")})}, "error 2"},
      {"variable", {Op("40", {Poison(), Num(1)})}, "error 2"},

      // Property read ("16", "17").
      {"property read", {Op("16", {ArrayOf({Num(1), Num(2), Num(3)}), Str("length")})}, "3"},
      {"property read", {Op("16", {ArrayOf({Num(1), Num(2), Num(3)}), Num(1)})}, "2"},
      {"property read", {Op("17", {ArrayOf({Num(1), Num(2), Num(3)}), Str("2")})}, "3"},
      {"property read", {Op("16", {ArrayOf({Num(1)}), Num(5)})}, "undefined"},
      {"property read", {Op("16", {ArrayOf({Num(1)}), Str("name")})}, "undefined"},
      {"property read",
       {Let("a", ArrayOf({})), Op("43", {Get("a"), Str("name"), Num(4)}),
        Op("16", {Get("a"), Str("name")})},
       "4"},
      {"property read", {Op("16", {MapOf({Str("a"), Num(1)}), Str("a")})}, "1"},
      {"property read", {Op("17", {MapOf({Str("1"), Str("one")}), Num(1)})}, "\"one\""},
      {"property read", {Op("16", {MapOf({}), Str("a")})}, "undefined"},
      {"property read", {Op("16", {MapOf({}), Op("4")})}, "error 5"},
      {"property read", {Op("16", {Str("hello"), Str("length")})}, "5"},
      {"property read", {Op("16", {Str("h\xC3\xA9\xF0\x9F\x98\x80"), Str("length")})}, "4"},
      {"property read", {Op("16", {Str("hello"), Num(1)})}, "\"e\""},
      {"property read", {Op("17", {Str("hello"), Str("4")})}, "\"o\""},
      {"property read", {Op("16", {Str("hello"), Num(5)})}, "undefined"},
      {"property read", {Op("16", {Str("hello"), Num(1.5)})}, "undefined"},
      {"property read", {Op("16", {Str("hello"), Num(-1)})}, "undefined"},
      {"property read", {Op("16", {Str("hello"), Num(1e300)})}, "undefined"},
      {"property read", {Op("16", {Str("hello"), Str("toString")})}, "undefined"},
      {"property read",
       {Function("f", {}, {}), Op("43", {Get("f"), Str("tag"), Str("t")}),
        Op("16", {Get("f"), Str("tag")})},
       "\"t\""},
      {"property read", {Function("f", {}, {}), Op("16", {Get("f"), Str("tag")})}, "undefined"},
      {"property read", {Op("16", {Null(), Str("a")})}, "undefined"},
      {"property read", {Op("16", {Undefined(), Str("a")})}, "undefined"},
      {"property read", {Op("16", {Num(12), Str("length")})}, "undefined"},
      {"property read", {Op("16", {Str("a")})}, "error 9"},
      {"property read", {Op("17", {Str("a"), Num(0), Num(0)})}, "error 9"},

      // Property write ("43").
      {"property write",
       {Let("a", ArrayOf({Num(1), Num(2), Num(3)})), Op("43", {Get("a"), Str("length"), Num(5)}),
        Get("a")},
       "[1,2,3,<hole>,<hole>]"},
      {"property write",
       {Let("a", ArrayOf({Num(1), Num(2), Num(3)})), Op("43", {Get("a"), Str("length"), Num(5)}),
        Op("16", {Get("a"), Num(4)})},
       "undefined"},
      {"property write",
       {Let("a", ArrayOf({Num(1), Num(2), Num(3)})), Op("43", {Get("a"), Str("length"), Num(1)}),
        Get("a")},
       "[1]"},
      {"property write",
       {Let("a", ArrayOf({Num(1), Num(2), Num(3)})), Op("43", {Get("a"), Str("length"), Num(1.5)})},
       "error 11"},
      {"property write",
       {Let("a", ArrayOf({Num(1)})), Op("43", {Get("a"), Str("length"), Num(-1)})},
       "error 11"},
      {"property write",
       {Let("a", ArrayOf({})), Op("43", {Get("a"), Num(3), Str("x")}), Get("a")},
       "[<hole>,<hole>,<hole>,\"x\"]"},
      {"property write",
       {Let("a", ArrayOf({Num(1)})), Op("43", {Get("a"), Num(1.5), Num(2)}),
        Op("16", {Get("a"), Str("length")})},
       "1"},
      {"property write", {Op("43", {ArrayOf({}), Num(0), Str("v")})}, "\"v\""},
      {"property write",
       {Let("m", MapOf({})), Op("43", {Get("m"), Str("a"), Num(1)}), Get("m")},
       "{a:1}"},
      {"property write",
       {Let("m", MapOf({Str("a"), Num(1)})), Op("43", {Get("m"), Num(2), Bool(true)}), Get("m")},
       "{a:1,2:true}"},
      {"property write", {Op("43", {MapOf({}), Op("4"), Num(1)})}, "error 5"},
      {"property write", {Op("43", {Null(), Str("a"), Num(1)})}, "error 6"},
      {"property write", {Op("43", {Undefined(), Str("a"), Num(1)})}, "error 6"},
      {"property write", {Op("43", {Num(1), Str("a"), Num(2)})}, "2"},
      {"property write",
       {Let("s", Str("abc")), Op("43", {Get("s"), Num(0), Str("z")}), Get("s")},
       "\"abc\""},
      {"property write", {Op("43", {MapOf({}), Str("a")})}, "error 9"},

      // Array ("7") and map ("8") literals.
      {"literal", {ArrayOf({Num(1), Str("a"), Null()})}, "[1,\"a\",null]"},
      {"literal", {ArrayOf({})}, "[]"},
      {"literal", {MapOf({Str("a"), Num(1), Num(2), Bool(true)})}, "{a:1,2:true}"},
      {"literal", {MapOf({Str("a"), Num(1), Str("a"), Num(2)})}, "{a:2}"},
      {"literal", {MapOf({})}, "{}"},
      {"literal", {MapOf({Str("a")})}, "error 9"},
      {"literal", {MapOf({Op("4"), Num(1)})}, "error 5"},
      {"literal", {Undefined()}, "undefined"},
      {"literal", {Null()}, "null"},

      // Type names ("40").
      {"type name", {Op("40", {Bool(false)})}, "\"boolean\""},
      {"type name", {Function("f", {}, {}), Op("40", {Get("f")})}, "\"function\""},
      {"type name", {Op("40", {NaN()})}, "\"number\""},
      {"type name", {Op("40", {Str("")})}, "\"string\""},
      {"type name", {Op("40", {Undefined()})}, "\"undefined\""},
      {"type name", {Op("40", {Null()})}, "\"object\""},
      {"type name", {Op("40", {MapOf({})})}, "\"object\""},
      {"type name", {Op("40", {ArrayOf({})})}, "\"object\""},
      {"type name", {Op("40", {Op("4")})}, "\"object\""},
      {"type name", {Op("40", {})}, "error 9"},
  };
  // Among the later groups, a "43" write yields the written value. Writing "length" truncates an
  // array or extends it with holes, while 1.5 or -1 fails with error 11. A write to a string
  // leaves it unchanged, and a write to null or undefined fails with error 6. Ordering compares
  // two strings by characters, so "10" < "9" holds, but compares numerically once a number is
  // involved.
  return rows;
}

}  // namespace apmp_control_conformance_test

namespace script_harness {
// Registers the rows under the Control prefix on the same ScriptConformanceTest fixture the
// Runtime rows use, so the generated test names of the two instantiations stay apart. Rows() is
// called once when the suite is registered.
INSTANTIATE_TEST_SUITE_P(Control, ScriptConformanceTest,
                         ::testing::ValuesIn(apmp_control_conformance_test::Rows()));
}  // namespace script_harness
