// The array methods: every method's arguments, results and edge cases as programs, and the
// sort's resistance to comparators that misbehave.
#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/tests/script_harness.h"

namespace apmp_array_conformance_test {

using namespace script_harness;

// An array literal whose elements are the given numbers, in order.
Entity Nums(std::vector<double> numbers) {
  std::vector<Entity> elements;
  for (double number : numbers) elements.push_back(Num(number));
  return ArrayOf(std::move(elements));
}
// A function expression ("51").
Entity Lambda(std::vector<std::string> parameters, std::vector<Entity> body) {
  // Each parameter name becomes a string entity inside one array, which follows the name
  // "callback"; the body statements come after it.
  std::vector<Entity> names;
  for (auto& parameter : parameters) names.push_back(Str(std::move(parameter)));
  std::vector<Entity> args{Str("callback"), ArrayOf(std::move(names))};
  for (auto& statement : body) args.push_back(std::move(statement));
  return Op("51", std::move(args));
}
// Thin builders for the binary operations the rows use; each takes its two operands in order.
Entity Add(Entity a, Entity b) { return Op("0", {std::move(a), std::move(b)}); }
Entity Sub(Entity a, Entity b) { return Op("37", {std::move(a), std::move(b)}); }
Entity Mul(Entity a, Entity b) { return Op("26", {std::move(a), std::move(b)}); }
Entity Greater(Entity a, Entity b) { return Op("18", {std::move(a), std::move(b)}); }
Entity Less(Entity a, Entity b) { return Op("23", {std::move(a), std::move(b)}); }
Entity Same(Entity a, Entity b) { return Op("20", {std::move(a), std::move(b)}); }
Entity Read(Entity object, Entity key) { return Op("16", {std::move(object), std::move(key)}); }
Entity Write(Entity object, Entity key, Entity value) {
  return Op("43", {std::move(object), std::move(key), std::move(value)});
}
// Assigns n + 1 back to the named variable, which is how the rows count callback calls.
Entity Increment(std::string name) { return Assign(name, Add(Get(name), Num(1))); }
// A method on the array bound to "a", rendered together with "a" afterwards: "[result,a]".
Entity OnA(std::string method, std::vector<Entity> args = {}) {
  // Putting the result and "a" into one array lets a single expected string check both what the
  // method returned and how it changed the array.
  return ArrayOf({Method(Get("a"), std::move(method), std::move(args)), Get("a")});
}
// `a` = the elements, with holes at the given indexes (written past the end, so the slots
// between stay unassigned).
Entity LetA(Entity elements) { return Let("a", std::move(elements)); }
Entity HoleyA(std::vector<Entity> firstElements, double index, Entity value) {
  // Binds "a" to the elements, then writes the value at index. Because the index is past the end,
  // the slots in between are never assigned; for example, HoleyA({1}, 2, 3) leaves "a" as
  // [1,<hole>,3].
  return Op("13", {LetA(ArrayOf(std::move(firstElements))),
                   Write(Get("a"), Num(index), std::move(value))});
}
// Sets n to 0 before a callback that calls Increment("n").
Entity Counter() { return Let("n", Num(0)); }
// (x) => x * 2
Entity Double() { return Lambda({"x"}, {Return(Mul(Get("x"), Num(2)))}); }
// A NaN literal, shared by the rows that check NaN positions and NaN never matching itself.
const Entity kNaN = Num(std::nan(""));

std::vector<Row> Rows() {
  // Each row names a case, lists the statements to run in order, and gives the expected rendering
  // of the result: a value such as "[1,2,3]", with "<hole>" for unassigned slots, or "error N"
  // when the program fails with runtime error N.
  return {
      // sort
      {"sort: numbers", {Method(Nums({3, 1, 2}), "sort")}, "[1,2,3]"},
      {"sort: string order without a comparator", {Method(Nums({10, 9, 1}), "sort")}, "[1,10,9]"},
      {"sort: mixed kinds by their strings",
       {Method(ArrayOf({Str("b"), Num(1), Bool(true), Str("a")}), "sort")},
       "[1,\"a\",\"b\",true]"},
      {"sort: comparator b - a gives descending order",
       {Method(Nums({3, 1, 2}), "sort", {Lambda({"a", "b"}, {Return(Sub(Get("b"), Get("a")))})})},
       "[3,2,1]"},
      {"sort: undefined before holes, holes last",
       {HoleyA({Undefined(), Num(3)}, 3, Num(1)), Method(Get("a"), "sort")},
       "[1,3,undefined,<hole>]"},
      {"sort: the comparator never sees undefined or a hole",
       {HoleyA({Undefined(), Num(2)}, 3, Num(1)), Counter(),
        Method(Get("a"), "sort",
               {Lambda({"x", "y"}, {Increment("n"), Return(Sub(Get("x"), Get("y")))})}),
        ArrayOf({Get("a"), Get("n")})},
       "[[1,2,undefined,<hole>],1]"},
      {"sort: equal elements keep their order",
       {Method(ArrayOf({Str("bb"), Str("a"), Str("cc"), Str("d")}), "sort",
               {Lambda({"x", "y"}, {Return(Sub(Read(Get("x"), Str("length")),
                                               Read(Get("y"), Str("length"))))})})},
       "[\"a\",\"d\",\"bb\",\"cc\"]"},
      {"sort: a comparator answering NaN leaves the order",
       {Method(Nums({3, 1, 2}), "sort", {Lambda({"x", "y"}, {})})},
       "[3,1,2]"},
      {"sort: returns the receiver",
       {LetA(Nums({2, 1})), Same(Method(Get("a"), "sort"), Get("a"))},
       "true"},
      {"sort: a comparator that is not a function",
       {Method(Nums({1, 2}), "sort", {Num(5)})},
       "error 10"},
      {"sort: one element ignores the argument", {Method(Nums({1}), "sort", {Num(5)})}, "[1]"},
      {"sort: two arguments", {Method(Nums({2, 1}), "sort", {Num(5), Num(6)})}, "error 9"},
      {"sort: a failing comparator fails the sort",
       {Method(Nums({2, 1}), "sort", {Lambda({"x", "y"}, {Return(Method(Get("x"), "nothing"))})})},
       "error 17"},
      {"sort: a comparator emptying the array gets the sorted slots back",
       {LetA(Nums({3, 1, 2})),
        Method(Get("a"), "sort",
               {Lambda({"x", "y"},
                       {Write(Get("a"), Str("length"), Num(0)), Return(Sub(Get("x"), Get("y")))})}),
        Get("a")},
       "[1,2,3]"},

      // indexOf and lastIndexOf
      {"indexOf: from -1 looks at the last element only",
       {ArrayOf({Method(Nums({1, 2, 3}), "indexOf", {Num(2), Num(-1)}),
                 Method(Nums({1, 2, 3}), "indexOf", {Num(3), Num(-1)})})},
       "[-1,2]"},
      {"indexOf: from beyond the length",
       {Method(Nums({1, 2, 3}), "indexOf", {Num(1), Num(5)})},
       "-1"},
      {"indexOf: NaN never matches", {Method(ArrayOf({kNaN}), "indexOf", {kNaN})}, "-1"},
      {"indexOf: strict equality",
       {ArrayOf({Method(ArrayOf({Num(1), Str("1"), Bool(true)}), "indexOf", {Str("1")}),
                 Method(ArrayOf({Num(1), Str("1"), Bool(true)}), "indexOf", {Bool(true)}),
                 Method(ArrayOf({Num(1), Str("1"), Bool(true)}), "indexOf", {Null()})})},
       "[1,2,-1]"},
      {"indexOf: no search value looks for undefined",
       {Method(ArrayOf({Num(1), Undefined()}), "indexOf")},
       "1"},
      {"indexOf: holes never match undefined",
       {HoleyA({Num(1)}, 2, Num(5)), Method(Get("a"), "indexOf", {Undefined()})},
       "-1"},
      {"indexOf: positions from NaN and -Infinity start at 0",
       {ArrayOf({Method(Nums({1, 2}), "indexOf", {Num(1), kNaN}),
                 Method(Nums({1, 2}), "indexOf", {Num(1), Num(-INFINITY)}),
                 Method(Nums({1, 2}), "indexOf", {Num(2), Num(1.9)})})},
       "[0,0,1]"},
      {"indexOf: three arguments",
       {Method(Nums({1}), "indexOf", {Num(1), Num(0), Num(0)})},
       "error 9"},
      {"lastIndexOf: from the end, and from a negative position",
       {ArrayOf({Method(Nums({1, 2, 1}), "lastIndexOf", {Num(1)}),
                 Method(Nums({1, 2, 1}), "lastIndexOf", {Num(1), Num(-2)}),
                 Method(Nums({1, 2, 1}), "lastIndexOf", {Num(1), kNaN}),
                 Method(Nums({1, 2, 1}), "lastIndexOf", {Num(1), Num(99)}),
                 Method(Nums({1, 2, 1}), "lastIndexOf", {Num(1), Num(-5)}),
                 Method(Nums({1, 2, 1}), "lastIndexOf", {Num(2), Num(0)}),
                 Method(Nums({}), "lastIndexOf", {Num(1)})})},
       "[2,0,2,2,-1,-1,-1]"},
      {"lastIndexOf: three arguments",
       {Method(Nums({1}), "lastIndexOf", {Num(1), Num(0), Num(0)})},
       "error 9"},

      // slice
      {"slice: negative start", {Method(Nums({1, 2, 3}), "slice", {Num(-2)})}, "[2,3]"},
      {"slice: end before start", {Method(Nums({1, 2, 3}), "slice", {Num(2), Num(1)})}, "[]"},
      {"slice: negative end", {Method(Nums({1, 2, 3}), "slice", {Num(1), Num(-1)})}, "[2]"},
      {"slice: no arguments copy everything into a new array",
       {LetA(Nums({1, 2, 3})),
        ArrayOf({Method(Get("a"), "slice"), Same(Method(Get("a"), "slice"), Get("a"))})},
       "[[1,2,3],false]"},
      {"slice: positions beyond both ends are clamped",
       {Method(Nums({1, 2, 3}), "slice", {Num(-INFINITY), Num(INFINITY)})},
       "[1,2,3]"},
      {"slice: holes stay holes",
       {HoleyA({Num(1)}, 2, Num(3)), Method(Get("a"), "slice")},
       "[1,<hole>,3]"},
      {"slice: three arguments", {Method(Nums({1}), "slice", {Num(0), Num(1), Num(2)})}, "error 9"},

      // splice
      {"splice: removes and inserts",
       {LetA(Nums({1, 2, 3, 4})), OnA("splice", {Num(1), Num(2), Num(9)})},
       "[[2,3],[1,9,4]]"},
      {"splice: a negative start removes the last element",
       {LetA(Nums({1, 2, 3})), OnA("splice", {Num(-1)})},
       "[[3],[1,2]]"},
      {"splice: no arguments remove nothing",
       {LetA(Nums({1, 2, 3})), OnA("splice")},
       "[[],[1,2,3]]"},
      {"splice: inserting only",
       {LetA(Nums({1, 2, 3})), OnA("splice", {Num(1), Num(0), Num(7), Num(8)})},
       "[[],[1,7,8,2,3]]"},
      {"splice: counts are clamped",
       {LetA(Nums({1, 2, 3})), ArrayOf({Method(Get("a"), "splice", {Num(1), Num(99)}),
                                        Method(Get("a"), "splice", {Num(0), Num(-5)}), Get("a")})},
       "[[2,3],[],[1]]"},
      {"splice: a start past the end appends",
       {LetA(Nums({1, 2})), OnA("splice", {Num(5), Num(1), Num(9)})},
       "[[],[1,2,9]]"},

      // join and toString
      {"join: separators",
       {LetA(Nums({1, 2})),
        ArrayOf({Method(Get("a"), "join"), Method(Get("a"), "join", {Undefined()}),
                 Method(Get("a"), "join", {Null()}), Method(Get("a"), "join", {Str("-")}),
                 Method(Get("a"), "join", {Num(0)})})},
       "[\"1,2\",\"12\",\"12\",\"1-2\",\"102\"]"},
      {"join: undefined, null and holes print as nothing",
       {HoleyA({Num(1), Null(), Undefined()}, 4, Num(2)), Method(Get("a"), "join")},
       "\"1,,,,2\""},
      {"join: empty arrays",
       {ArrayOf({Method(Nums({}), "join", {Str("-")}), Method(ArrayOf({Undefined()}), "join")})},
       "[\"\",\"\"]"},
      {"join: an array holding itself prints as nothing where it meets itself",
       {LetA(Nums({1})), Method(Get("a"), "push", {Get("a")}),
        ArrayOf({Method(Get("a"), "join", {Str("-")}), Method(Get("a"), "toString")})},
       "[\"1-\",\"1,\"]"},
      {"join: an element without a string fails", {Method(Block({Null()}), "join")}, "error 5"},
      {"join: two arguments", {Method(Nums({1}), "join", {Str("-"), Str("-")})}, "error 9"},
      {"toString: nested arrays and null",
       {Method(ArrayOf({Num(1), Nums({2, 3}), Null()}), "toString")},
       "\"1,2,3,\""},
      {"toString: takes no arguments", {Method(Nums({1}), "toString", {Num(1)})}, "error 9"},

      // hasOwnProperty
      {"hasOwnProperty: length, present indexes, holes and named properties",
       {HoleyA({Num(1)}, 2, Num(3)), Write(Get("a"), Str("x"), Num(1)),
        ArrayOf({Method(Get("a"), "hasOwnProperty", {Str("length")}),
                 Method(Get("a"), "hasOwnProperty", {Num(0)}),
                 Method(Get("a"), "hasOwnProperty", {Str("2")}),
                 Method(Get("a"), "hasOwnProperty", {Num(1)}),
                 Method(Get("a"), "hasOwnProperty", {Num(5)}),
                 Method(Get("a"), "hasOwnProperty", {Str("x")}),
                 Method(Get("a"), "hasOwnProperty", {Str("y")})})},
       "[true,true,true,false,false,true,false]"},
      {"hasOwnProperty: exactly one argument", {Method(Nums({1}), "hasOwnProperty")}, "error 9"},

      // pop, push, shift, unshift, reverse
      {"pop: the last element", {LetA(Nums({1, 2})), OnA("pop")}, "[2,[1]]"},
      {"pop: an empty array", {LetA(Nums({})), OnA("pop")}, "[undefined,[]]"},
      {"pop: a hole comes back as undefined",
       {LetA(Nums({})), Write(Get("a"), Str("length"), Num(2)), OnA("pop")},
       "[undefined,[<hole>]]"},
      {"pop: takes no arguments", {Method(Nums({1}), "pop", {Num(1)})}, "error 9"},
      {"shift: the first element, the others move down",
       {LetA(Nums({1, 2, 3})), OnA("shift")},
       "[1,[2,3]]"},
      {"shift: an empty array", {LetA(Nums({})), OnA("shift")}, "[undefined,[]]"},
      {"shift: a hole comes back as undefined",
       {HoleyA({}, 1, Num(5)), OnA("shift")},
       "[undefined,[5]]"},
      {"push: appends in order", {LetA(Nums({1})), OnA("push", {Num(2), Num(3)})}, "[3,[1,2,3]]"},
      {"push: no arguments give the length", {LetA(Nums({1, 2})), OnA("push")}, "[2,[1,2]]"},
      {"unshift: inserts at the front in order",
       {LetA(Nums({2})), OnA("unshift", {Num(0), Num(1)})},
       "[3,[0,1,2]]"},
      {"unshift: no arguments give the length", {LetA(Nums({2})), OnA("unshift")}, "[1,[2]]"},
      {"reverse: in place, holes included",
       {HoleyA({Num(1)}, 2, Num(3)), Same(Method(Get("a"), "reverse"), Get("a")), Get("a")},
       "[3,<hole>,1]"},
      {"reverse: takes no arguments", {Method(Nums({1}), "reverse", {Num(1)})}, "error 9"},

      // concat
      {"concat: arrays are spread one level, other values appended",
       {LetA(Nums({1})), OnA("concat", {Num(2), Nums({3, 4}), ArrayOf({Nums({5})}), Str("x")})},
       "[[1,2,3,4,[5],\"x\"],[1]]"},
      {"concat: holes stay holes",
       {HoleyA({Num(1)}, 2, Num(3)), Method(Get("a"), "concat")},
       "[1,<hole>,3]"},
      {"concat: the receiver as its own argument",
       {LetA(Nums({1, 2})), Method(Get("a"), "concat", {Get("a")})},
       "[1,2,1,2]"},
      {"concat: a control value", {Method(Nums({1}), "concat", {Op("4")})}, "error 10"},

      // every, some, filter, forEach, map
      {"every: true unless a result converts to false",
       {ArrayOf(
           {Method(Nums({1, 2, 3}), "every", {Lambda({"x"}, {Return(Greater(Get("x"), Num(0)))})}),
            Method(Nums({1, -2, 3}), "every", {Lambda({"x"}, {Return(Greater(Get("x"), Num(0)))})}),
            Method(Nums({1}), "every", {Lambda({"x"}, {Return(Str(""))})}),
            Method(Nums({}), "every", {Lambda({"x"}, {Return(Bool(false))})})})},
       "[true,false,false,true]"},
      {"every: stops at the first false",
       {Counter(),
        Method(Nums({1, 2, 3}), "every",
               {Lambda({"x"}, {Increment("n"), Return(Less(Get("x"), Num(2)))})}),
        Get("n")},
       "2"},
      {"some: true as soon as a result converts to true",
       {Counter(),
        ArrayOf({Method(Nums({1, 2, 3}), "some",
                        {Lambda({"x"}, {Increment("n"), Return(Greater(Get("x"), Num(1)))})}),
                 Get("n"), Method(Nums({}), "some", {Lambda({"x"}, {Return(Bool(true))})}),
                 Method(Nums({1}), "some", {Lambda({"x"}, {Return(Num(0))})})})},
       "[true,2,false,false]"},
      {"filter: the elements whose result converts to true",
       {LetA(Nums({1, 2, 3, 4})),
        OnA("filter", {Lambda({"x"}, {Return(Greater(Get("x"), Num(2)))})})},
       "[[3,4],[1,2,3,4]]"},
      {"forEach: element, index and the array itself",
       {Let("s", Num(0)), Let("same", Bool(true)), LetA(Nums({5, 6, 7})),
        ArrayOf({Method(Get("a"), "forEach",
                        {Lambda({"x", "i", "array"},
                                {Assign("s", Add(Get("s"), Add(Get("x"), Get("i")))),
                                 Assign("same",
                                        Op("1", {Get("same"), Same(Get("array"), Get("a"))}))})}),
                 Get("s"), Get("same")})},
       "[undefined,21,true]"},
      {"forEach: holes are skipped",
       {HoleyA({Num(1)}, 2, Num(3)), Counter(),
        Method(Get("a"), "forEach", {Lambda({"x"}, {Increment("n")})}), Get("n")},
       "2"},
      {"forEach: elements appended during the loop are not visited",
       {LetA(Nums({1, 2})), Counter(),
        Method(Get("a"), "forEach",
               {Lambda({"x"}, {Increment("n"), Method(Get("a"), "push", {Get("x")})})}),
        ArrayOf({Get("n"), Get("a")})},
       "[2,[1,2,1,2]]"},
      {"forEach: elements removed during the loop are skipped",
       {LetA(Nums({1, 2, 3})), Counter(),
        Method(Get("a"), "forEach", {Lambda({"x"}, {Increment("n"), Method(Get("a"), "pop")})}),
        ArrayOf({Get("n"), Get("a")})},
       "[2,[1]]"},
      {"forEach: an error in the callback",
       {Method(Nums({1}), "forEach", {Lambda({"x"}, {Method(Get("x"), "nothing")})})},
       "error 17"},
      {"map: results at the same indexes", {Method(Nums({1, 2, 3}), "map", {Double()})}, "[2,4,6]"},
      {"map: the index",
       {Method(Nums({5, 5}), "map", {Lambda({"x", "i"}, {Return(Get("i"))})})},
       "[0,1]"},
      {"map: holes inside stay holes",
       {HoleyA({Num(1)}, 2, Num(3)), Method(Get("a"), "map", {Double()})},
       "[2,<hole>,6]"},
      {"map: trailing holes are not reproduced",
       {LetA(Nums({1, 2})), Write(Get("a"), Str("length"), Num(3)),
        Method(Get("a"), "map", {Double()})},
       "[2,4]"},
      {"map: a native function as the callback",
       {Method(Nums({5, 6}), "map",
               {Read(Call("require", {Str("internal.platform")}), Str("getVersion"))})},
       "[0,0]"},
      {"iteration: argument counts and kinds",
       {Method(Nums({1}), "forEach", {Double(), Num(1)})},
       "error 9"},
      {"iteration: no callback", {Method(Nums({1}), "every")}, "error 9"},
      {"iteration: a callback that is not a function",
       {Method(Nums({1}), "map", {Str("x")})},
       "error 10"},
      {"iteration: a callback that is not a function, even on an empty array",
       {Method(Nums({}), "some", {Num(1)})},
       "error 10"},

      // reduce and reduceRight
      {"reduce: sums from the first element",
       {ArrayOf({Method(Nums({1, 2, 3}), "reduce",
                        {Lambda({"acc", "x"}, {Return(Add(Get("acc"), Get("x")))})}),
                 Method(Nums({1, 2, 3}), "reduce",
                        {Lambda({"acc", "x"}, {Return(Add(Get("acc"), Get("x")))}), Num(10)})})},
       "[6,16]"},
      {"reduce and reduceRight: directions",
       {ArrayOf({Method(ArrayOf({Str("a"), Str("b"), Str("c")}), "reduce",
                        {Lambda({"acc", "x"}, {Return(Add(Get("acc"), Get("x")))})}),
                 Method(ArrayOf({Str("a"), Str("b"), Str("c")}), "reduceRight",
                        {Lambda({"acc", "x"}, {Return(Add(Get("acc"), Get("x")))})})})},
       "[\"abc\",\"cba\"]"},
      {"reduceRight: starts with the last element and visits 1 and 0",
       {Method(Nums({1, 2, 3}), "reduceRight",
               {Lambda({"acc", "x", "i"}, {Return(Add(Add(Get("acc"), Str(",")), Get("i")))})})},
       "\"3,1,0\""},
      {"reduce: the array is the fourth argument",
       {LetA(Nums({1, 2})),
        Method(Get("a"), "reduce",
               {Lambda({"acc", "x", "i", "array"}, {Return(Same(Get("array"), Get("a")))}),
                Bool(false)})},
       "true"},
      {"reduce: holes are skipped, also for the first accumulator",
       {HoleyA({}, 1, Num(4)), Write(Get("a"), Num(3), Num(5)),
        Method(Get("a"), "reduce", {Lambda({"acc", "x"}, {Return(Add(Get("acc"), Get("x")))})})},
       "9"},
      {"reduce: an empty array without an initial value",
       {Method(Nums({}), "reduce", {Lambda({"acc", "x"}, {})})},
       "error 8"},
      {"reduce: only holes and no initial value",
       {LetA(Nums({})), Write(Get("a"), Str("length"), Num(3)),
        Method(Get("a"), "reduceRight", {Lambda({"acc", "x"}, {})})},
       "error 8"},
      {"reduce: an empty array gives the initial value",
       {Method(Nums({}), "reduce", {Lambda({"acc", "x"}, {}), Num(0)})},
       "0"},
      {"reduce: argument counts", {Method(Nums({1}), "reduce")}, "error 9"},
      {"reduce: three arguments",
       {Method(Nums({1}), "reduce", {Lambda({"acc", "x"}, {}), Num(0), Num(0)})},
       "error 9"},
      {"reduce: a callback that is not a function",
       {Method(Nums({1}), "reduce", {Num(1)})},
       "error 10"},
      {"reduce: a control value as the initial value",
       {Method(Nums({1}), "reduceRight", {Lambda({"acc", "x"}, {}), Op("6")})},
       "error 10"},

      // Method lookup
      {"unknown method", {Method(Nums({1}), "flat")}, "error 17"},
      {"an own function property is called in place of a method",
       {LetA(Nums({1})), Write(Get("a"), Str("custom"), Lambda({}, {Return(Num(42))})),
        Write(Get("a"), Str("push"), Lambda({"x"}, {Return(Str("own"))})),
        ArrayOf({Method(Get("a"), "custom"), Method(Get("a"), "push", {Num(2)}), Get("a")})},
       "[42,\"own\",[1]]"},
      {"an own property that is not a function",
       {LetA(Nums({1})), Write(Get("a"), Str("custom"), Num(5)), Method(Get("a"), "custom")},
       "error 17"},
      {"an argument that fails stops the method",
       {Method(Nums({1}), "push", {Method(Null(), "x")})},
       "error 7"},
  };
}

// A comparator in native code, so a test can make it misbehave in ways scripts reach only
// with effort: answer at random, rewrite the array, fail.
class NativeComparator final : public APMPFunctionValue {
 public:
  using Body = std::function<APMPValue(const APMPValue& a, const APMPValue& b, APMPError* error)>;
  // The base is built with the name "comparator" and empty lists; all the behaviour lives in
  // body_.
  explicit NativeComparator(Body body)
      : APMPFunctionValue(u"comparator", {}, {}, nullptr), body_(std::move(body)) {}

  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr&,
                                APMPError* error) override {
    // Every call is counted, including malformed ones, so a test can check that the sort stopped
    // after a failure.
    ++calls;
    // A call with other than two arguments is recorded and answered with undefined, without
    // running the body.
    if (arguments.size() != 2) {
      sawOtherArguments = true;
      return APMPUndefined();
    }
    for (const auto& argument : arguments) {
      // The sort must never pass undefined or a hole to a comparator; seeing one marks the call as
      // bad.
      if (APMPArrayValue::isHole(argument) || argument->kind() == APMPValueKind::Undefined)
        sawOtherArguments = true;
    }
    return body_(arguments[0], arguments[1], error);
  }

  // The number of calls made so far.
  int calls = 0;
  // Set when any call had the wrong number of arguments, an undefined value or a hole.
  bool sawOtherArguments = false;

 private:
  Body body_;
};

class ArraySortTest : public ::testing::Test {
 protected:
  // 0 … count − 1 shuffled, with a few undefined values and holes among them.
  std::shared_ptr<APMPArrayValue> shuffled(std::size_t count) {
    // The numbers 0 … count − 1 come first; then five undefined values and five holes are added,
    // and everything is shuffled.
    APMPValues values;
    for (std::size_t i = 0; i < count; ++i) values.push_back(APMPNumber(static_cast<double>(i)));
    for (int i = 0; i < 5; ++i) {
      values.push_back(APMPUndefined());
      values.push_back(APMPArrayValue::emptyValue());
    }
    // The fixed seed of rng makes every run shuffle the same way, so a failure can be reproduced.
    std::shuffle(values.begin(), values.end(), rng);
    return APMPObjectManager::arrayValueWithArray(std::move(values), scope());
  }
  // The global scope of the test's runtime, which owns every array these tests make.
  const APMPScopePtr& scope() { return runtime.globalScope(); }

  APMPValue sort(const std::shared_ptr<APMPArrayValue>& array,
                 const std::shared_ptr<NativeComparator>& comparator, APMPError* error) {
    // Sorts by method name, the same path a script call takes, with the comparator as the only
    // argument.
    return array->applyWithName(u"sort", {comparator}, scope(), error);
  }

  // The first `count` slots hold 0 … count − 1 in some order (nothing lost, nothing doubled),
  // then the five undefined values, then the five holes.
  static void expectPermutationWithTail(const APMPArrayValue& array, std::size_t count) {
    // At least count + 10 slots, since a comparator that rewrites the array may leave it longer.
    ASSERT_GE(array.count(), count + 10);
    std::vector<double> numbers;
    for (std::size_t i = 0; i < count; ++i) {
      const APMPValue& slot = array.slots()[i];
      ASSERT_EQ(slot->kind(), APMPValueKind::Number) << "slot " << i;
      numbers.push_back(static_cast<const APMPNumberValue&>(*slot).value());
    }
    // Sorting the numbers read back and comparing them with 0 … count − 1 proves none was lost or
    // doubled, whatever order the array sort left them in.
    std::sort(numbers.begin(), numbers.end());
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(numbers[i], static_cast<double>(i));
    for (std::size_t i = count; i < count + 5; ++i)
      EXPECT_EQ(array.slots()[i]->kind(), APMPValueKind::Undefined) << "slot " << i;
    for (std::size_t i = count + 5; i < count + 10; ++i)
      EXPECT_TRUE(APMPArrayValue::isHole(array.slots()[i])) << "slot " << i;
  }

  // Owns the global scope returned by scope().
  APMPRuntime runtime;
  // Fixed seed 43, shared by shuffled and the comparators that choose at random.
  std::mt19937 rng{43};
};

// The comparator answers −1, 0, 1 or NaN at random, so its answers contradict each other. The sort
// must still return the receiver without error, pass only numbers, and keep every number exactly
// once ahead of the undefined values and holes.
TEST_F(ArraySortTest, RandomAnswersStillGiveAPermutation) {
  auto array = shuffled(600);
  std::uniform_int_distribution<int> pick(0, 3);
  const double answers[] = {-1, 0, 1, std::nan("")};
  auto comparator =
      std::make_shared<NativeComparator>([&](const APMPValue&, const APMPValue&, APMPError*) {
        return APMPNumber(answers[pick(rng)]);
      });
  APMPError error;
  EXPECT_EQ(sort(array, comparator, &error), array);
  EXPECT_FALSE(error) << DescribeError(error);
  EXPECT_FALSE(comparator->sawOtherArguments);
  expectPermutationWithTail(*array, 600);
}

TEST_F(ArraySortTest, AComparatorRewritingTheArrayCannotCorruptTheSort) {
  // Each comparator call first applies one of these rewrites at random to the array being sorted:
  // truncating it, appending, reversing, splicing, shifting, running a nested default sort, or
  // lengthening it with holes.
  auto array = shuffled(300);
  const std::function<void(APMPArrayValue&)> rewrites[] = {
      [](APMPArrayValue& a) { a.setLength(0, nullptr); },
      [](APMPArrayValue& a) { a.appendElements({APMPString(u"late")}, nullptr); },
      [](APMPArrayValue& a) { a.reverse(); },
      [](APMPArrayValue& a) { a.spliceFrom(0, 7, {APMPNull()}, nullptr); },
      [](APMPArrayValue& a) { a.removeFirstElement(); },
      [&](APMPArrayValue& a) { a.sortUsingFunctionValue(nullptr, scope(), nullptr); },
      [](APMPArrayValue& a) { a.setLength(a.count() + 50, nullptr); },
  };
  auto comparator =
      std::make_shared<NativeComparator>([&](const APMPValue& x, const APMPValue& y, APMPError*) {
        // rng() % 7 picks the rewrite; the array is changed before the comparison answer is
        // computed.
        rewrites[rng() % std::size(rewrites)](*array);
        APMPError ignored;
        // Subtracting the numbers gives a consistent ascending order, so the final slots can be
        // checked for strict order.
        return APMPNumber(x->doubleValueOrError(&ignored) - y->doubleValueOrError(&ignored));
      });
  APMPError error;
  sort(array, comparator, &error);
  EXPECT_FALSE(error) << DescribeError(error);
  // Whatever the comparator did, the sorted snapshot is written back over the first slots.
  expectPermutationWithTail(*array, 300);
  // Strictly increasing, since 0 … 299 are all distinct.
  for (std::size_t i = 1; i < 300; ++i) {
    EXPECT_LT(static_cast<const APMPNumberValue&>(*array->slots()[i - 1]).value(),
              static_cast<const APMPNumberValue&>(*array->slots()[i]).value());
  }
}

TEST_F(ArraySortTest, TheFirstFailureEndsTheCallsAndIsTheSortsError) {
  struct Case {
    const char* name;
    NativeComparator::Body body;
    int code;
  };
  // One case sets an error inside the call. In the other, the result (a hole) has no number
  // reading, so the sort itself raises the not-a-number error.
  const Case cases[] = {
      {"a failing call",
       [](const APMPValue&, const APMPValue&, APMPError* error) {
         APMPSetRuntimeError(error, kAPMPErrorArgumentKind);
         return APMPUndefined();
       },
       kAPMPErrorArgumentKind},
      {"a result without a number",
       [](const APMPValue&, const APMPValue&, APMPError*) { return APMPArrayValue::emptyValue(); },
       kAPMPErrorNotNumber},
  };
  // For each case, the comparator runs exactly once, its error becomes the sort's error, the
  // receiver is still returned, and the array keeps all its elements.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto array = shuffled(200);
    auto comparator = std::make_shared<NativeComparator>(c.body);
    APMPError error;
    EXPECT_EQ(sort(array, comparator, &error), array);
    EXPECT_TRUE(error.isRuntime(c.code)) << DescribeError(error);
    EXPECT_EQ(comparator->calls, 1);
    expectPermutationWithTail(*array, 200);
  }
}

TEST_F(ArraySortTest, AComparatorThatIsNotAFunctionLeavesTheArrayAsItWas) {
  // A two-element array, so the comparator argument is actually examined rather than ignored as it
  // is for one element.
  auto array = APMPObjectManager::arrayValueWithArray({APMPNumber(2), APMPNumber(1)}, scope());
  APMPError error;
  // Even when it fails, sort returns the receiver; the argument-kind error is set and the order
  // stays [2,1].
  EXPECT_EQ(array->applyWithName(u"sort", {APMPNumber(5)}, scope(), &error), array);
  EXPECT_TRUE(error.isRuntime(kAPMPErrorArgumentKind)) << DescribeError(error);
  EXPECT_EQ(Describe(array), "[2,1]");
}

TEST(ArrayCallbackTest, EveryCallOfAnEmptyCallbackCountsAsAStatement) {
  // A function without a body runs no statement of its own; its calls must still cost.
  struct Case {
    const char* method;
    std::int32_t minimumCount;
  };
  // Lower bounds on the instruction count for 1000 elements: forEach and map call the callback
  // once per element, reduce without an initial value calls it 999 times because the first element
  // seeds the accumulator, and sort must account for at least 5000.
  const Case cases[] = {{"forEach", 1000}, {"map", 1000}, {"reduce", 999}, {"sort", 5000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    APMPRuntime runtime;
    const auto& scope = runtime.globalScope();
    APMPValues numbers;
    // The values 1000 down to 1, in descending order.
    for (int i = 0; i < 1000; ++i) numbers.push_back(APMPNumber(1000 - i));
    auto array = APMPObjectManager::arrayValueWithArray(std::move(numbers), scope);
    // A function with no body statements, so any instructions counted come from the calls
    // themselves.
    auto empty = APMPObjectManager::functionValueWithFunctionName(u"empty", {}, {}, scope);
    // The count is reset after setup, so only the method call is measured.
    runtime.resetInstructionCount();
    APMPError error;
    // The function is the only argument for every method, so reduce runs without an initial value.
    array->applyWithName(APMPAsciiUTF16(c.method), {empty}, scope, &error);
    EXPECT_FALSE(error) << DescribeError(error);
    EXPECT_GE(runtime.getInstructionCount(), c.minimumCount);
  }
}

// Growth is bounded by the array length limit and paid from the budget, and a refused growth
// changes nothing.
TEST(ArrayGrowthTest, RefusedGrowthLeavesTheArrayAlone) {
  APMPRuntime runtime;
  const auto& scope = runtime.globalScope();
  auto array = APMPObjectManager::arrayValueWithArray({APMPNumber(1), APMPNumber(2)}, scope);

  APMPBudget budget;
  APMPError error;
  // Charging all but four units leaves exactly four for the calls that follow.
  ASSERT_TRUE(budget.charge(APMPBudget::kMaxAllocatedUnits - 4, &error));
  // While active lives, the calls below are charged to budget.
  APMPBudget::Activation active(&budget);
  // The walk over the two slots there are, then the last two slots the budget grants.
  EXPECT_EQ(Describe(array->applyWithName(u"push", {APMPNumber(3), APMPNumber(4)}, scope, &error)),
            "4");
  EXPECT_FALSE(error) << DescribeError(error);
  // With the budget spent, each of these calls is refused: push, unshift and splice grow the
  // array, while concat and slice with no arguments build a new array of the same elements.
  const std::pair<const char*, APMPValues> cases[] = {
      {"push", {APMPNumber(5)}},
      {"unshift", {APMPNumber(5)}},
      {"splice", {APMPNumber(0), APMPNumber(0), APMPNumber(5)}},
      {"concat", {}},
      {"slice", {}},
  };
  for (const auto& [method, arguments] : cases) {
    SCOPED_TRACE(method);
    // The error is reused across cases, so it is cleared before each one.
    error = {};
    // A refused call returns undefined with the budget error and leaves the array exactly as
    // [1,2,3,4].
    EXPECT_EQ(Describe(array->applyWithName(APMPAsciiUTF16(method), arguments, scope, &error)),
              "undefined");
    EXPECT_TRUE(error.isRuntime(kAPMPErrorBudgetExhausted)) << DescribeError(error);
    EXPECT_EQ(Describe(array), "[1,2,3,4]");
  }
}

TEST(ArrayGrowthTest, NoArrayGrowsPastTheLengthLimit) {
  APMPRuntime runtime;
  const auto& scope = runtime.globalScope();
  // A new, empty array; setLength then brings it to the length limit without assigning any
  // element.
  auto full = APMPObjectManager::arrayValueWithScope(scope);
  APMPError error;
  ASSERT_TRUE(full->setLength(kAPMPMaxArrayLength, &error));
  // Each case would add one slot to the full array: push, unshift and splice grow it in place, and
  // concat builds a copy that is one longer.
  const std::pair<const char*, APMPValues> cases[] = {
      {"push", {APMPNumber(1)}},
      {"unshift", {APMPNumber(1)}},
      {"splice", {APMPNumber(0), APMPNumber(0), APMPNumber(1)}},
      {"concat", {APMPNumber(1)}},
  };
  for (const auto& [method, arguments] : cases) {
    SCOPED_TRACE(method);
    error = {};
    // Each call must fail with the length error and leave the count at the limit.
    full->applyWithName(APMPAsciiUTF16(method), arguments, scope, &error);
    EXPECT_TRUE(error.isRuntime(kAPMPErrorInvalidLength)) << DescribeError(error);
    EXPECT_EQ(full->count(), kAPMPMaxArrayLength);
  }
  // Replacing as many slots as are removed is no growth.
  error = {};
  // Removes one slot at index 0 and inserts 7 in its place; the length stays at the limit and 7
  // becomes the first element.
  full->applyWithName(u"splice", {APMPNumber(0), APMPNumber(1), APMPNumber(7)}, scope, &error);
  EXPECT_FALSE(error) << DescribeError(error);
  EXPECT_EQ(Describe(full->elementAtIndex(0)), "7");
}

}  // namespace apmp_array_conformance_test

namespace script_harness {

// Runs every row of Rows() as one case of the shared script conformance suite, under the prefix
// Array.
INSTANTIATE_TEST_SUITE_P(Array, ScriptConformanceTest,
                         ::testing::ValuesIn(apmp_array_conformance_test::Rows()));

}  // namespace script_harness
