// The methods of string values: every edge case as a program row, and the Unicode, length and
// regular-expression limits straight through the evaluator with UTF-16 text.
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPBuiltinEvaluators.h"
#include "analytics/script/APMPRuntime.h"
#include "analytics/script/APMPStatementValue.h"
#include "analytics/script/tests/script_harness.h"

namespace apmp_string_conformance_test {

using script_harness::ArrayOf;
using script_harness::Assign;
using script_harness::Block;
using script_harness::Bool;
using script_harness::Call;
using script_harness::Entity;
using script_harness::Function;
using script_harness::Get;
using script_harness::Let;
using script_harness::Method;
using script_harness::Null;
using script_harness::Num;
using script_harness::Op;
using script_harness::Return;
using script_harness::Row;
using script_harness::Str;
using script_harness::Undefined;

// Passed into rows through Num so NaN and infinity reach the methods as arguments.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A method called on a string literal.
Entity On(const std::string& text, std::string method, std::vector<Entity> args = {}) {
  return Method(Str(text), std::move(method), std::move(args));
}

// A replacement function that hands back what it was called with, joined by commas.
Entity EchoFunction() {
  // replace turns the returned array into comma-joined text. So "abc" with "b" replaced through
  // this function reads "a" + "b,1,abc" + "c", that is "ab,1,abcc".
  return Function("echo", {"found", "at", "whole"},
                  {Return(ArrayOf({Get("found"), Get("at"), Get("whole")}))});
}

// A function whose body fails (assignment to an undeclared name: runtime error 2).
Entity FailingFunction() { return Function("fail", {}, {Assign("undeclared", Num(1))}); }

// Each row holds a label, the statements of one program, and the expected text of the last value
// or of the error.
std::vector<Row> Rows() {
  // Sixty-four a's and then a b: "(a+)+$" can never match because of the b, so a backtracking
  // matcher tries exponentially many ways to split the a-run. The rows expect it to give up with
  // the regular-expression error rather than hang.
  const std::string catastrophic = std::string(64, 'a') + "b";
  // Arguments follow script conversions: a missing argument reads as undefined, which is why
  // indexOf and search find the text "undefined", and indices are truncated with NaN read as 0.
  // Some results are the engine's own. indexOf and lastIndexOf of the empty string give -1, and a
  // replacement string such as "$&$1" is inserted literally. A negative split limit wraps to no
  // limit, and too many arguments fail with error 9.
  return {
      {"charAt", {On("abc", "charAt", {Num(1)})}, "\"b\""},
      {"charAt before the start", {On("abc", "charAt", {Num(-1)})}, "\"\""},
      {"charAt at the end", {On("abc", "charAt", {Num(3)})}, "\"\""},
      {"charAt without an index", {On("abc", "charAt")}, "\"a\""},
      {"charAt truncates the index", {On("abc", "charAt", {Num(1.9)})}, "\"b\""},
      {"charAt of a NaN index is the first", {On("abc", "charAt", {Num(kNaN)})}, "\"a\""},
      {"charAt of a numeric string index", {On("abc", "charAt", {Str("2")})}, "\"c\""},

      {"concat converts each argument",
       {On("x", "concat", {Num(1), Null(), Bool(true)})},
       "\"x1nulltrue\""},
      {"concat without arguments", {On("x", "concat")}, "\"x\""},
      {"concat of undefined", {On("x", "concat", {Undefined()})}, "\"xundefined\""},

      {"hasOwnProperty length", {On("ab", "hasOwnProperty", {Str("length")})}, "true"},
      {"hasOwnProperty index", {On("ab", "hasOwnProperty", {Num(1)})}, "true"},
      {"hasOwnProperty index as a string", {On("ab", "hasOwnProperty", {Str("1")})}, "true"},
      {"hasOwnProperty index with a zero fraction",
       {On("ab", "hasOwnProperty", {Str("1.0")})},
       "true"},
      {"hasOwnProperty past the end", {On("ab", "hasOwnProperty", {Num(2)})}, "false"},
      {"hasOwnProperty of a name", {On("ab", "hasOwnProperty", {Str("x")})}, "false"},
      {"hasOwnProperty of a fraction", {On("ab", "hasOwnProperty", {Num(0.5)})}, "false"},
      {"hasOwnProperty of a negative index", {On("ab", "hasOwnProperty", {Num(-1)})}, "false"},
      {"hasOwnProperty of NaN", {On("ab", "hasOwnProperty", {Num(kNaN)})}, "false"},
      {"hasOwnProperty needs its key", {On("ab", "hasOwnProperty")}, "error 9"},

      {"indexOf", {On("abcabc", "indexOf", {Str("c")})}, "2"},
      {"indexOf from a position", {On("abcabc", "indexOf", {Str("c"), Num(3)})}, "5"},
      {"indexOf of the empty string", {On("abcabc", "indexOf", {Str("")})}, "-1"},
      {"indexOf not found", {On("abcabc", "indexOf", {Str("x")})}, "-1"},
      {"indexOf from before the start", {On("abc", "indexOf", {Str("a"), Num(-5)})}, "0"},
      {"indexOf from past the end", {On("abc", "indexOf", {Str("c"), Num(99)})}, "-1"},
      {"indexOf without arguments looks for undefined", {On("an undefined", "indexOf")}, "3"},
      {"indexOf of a number", {On("a12", "indexOf", {Num(2)})}, "2"},

      {"lastIndexOf", {On("abcabc", "lastIndexOf", {Str("a")})}, "3"},
      {"lastIndexOf up to a position", {On("abcabc", "lastIndexOf", {Str("a"), Num(2)})}, "0"},
      {"lastIndexOf with a NaN position searches everything",
       {On("abcabc", "lastIndexOf", {Str("a"), Num(kNaN)})},
       "3"},
      {"lastIndexOf may run past its position",
       {On("abcbc", "lastIndexOf", {Str("bc"), Num(1)})},
       "1"},
      {"lastIndexOf from before the start", {On("abc", "lastIndexOf", {Str("a"), Num(-5)})}, "0"},
      {"lastIndexOf of the empty string", {On("abc", "lastIndexOf", {Str("")})}, "-1"},
      {"lastIndexOf of a longer string", {On("abc", "lastIndexOf", {Str("abcd")})}, "-1"},
      {"lastIndexOf with too many arguments",
       {On("abc", "lastIndexOf", {Str("a"), Num(1), Num(2)})},
       "error 9"},

      {"match of digits", {On("a1b22", "match", {Str("[0-9]+")})}, "[\"1\"]"},
      {"match not found", {On("a1b22", "match", {Str("z")})}, "null"},
      {"match without a pattern", {On("a1b22", "match")}, "[\"\"]"},
      {"match of the empty pattern", {On("a1b22", "match", {Str("")})}, "[\"\"]"},
      {"match leaves out capture groups", {On("abc", "match", {Str("(b)(c)")})}, "[\"bc\"]"},
      {"match honours anchors", {On("abc", "match", {Str("^b")})}, "null"},
      {"match is case-sensitive", {On("abc", "match", {Str("B")})}, "null"},
      {"match with a quantifier", {On("a1b22", "match", {Str("\\d{2}")})}, "[\"22\"]"},
      {"match of a number pattern", {On("a1b22", "match", {Num(22)})}, "[\"22\"]"},
      {"match of a pattern that does not compile",
       {On("a1b22", "match", {Str("(")})},
       "regular-expression error 2048"},
      {"match that backtracks without end gives up",
       {On(catastrophic, "match", {Str("(a+)+$")})},
       "regular-expression error 2048"},

      {"search for a digit", {On("a1b22", "search", {Str("[0-9]")})}, "1"},
      {"search of the empty pattern", {On("a1b22", "search", {Str("")})}, "0"},
      {"search not found", {On("a1b22", "search", {Str("z")})}, "-1"},
      {"search without a pattern looks for undefined", {On("xundefined", "search")}, "1"},
      {"search of a pattern that does not compile",
       {On("abc", "search", {Str("[z-a]")})},
       "regular-expression error 2048"},
      {"search that backtracks without end gives up",
       {On(catastrophic, "search", {Str("(a+)+$")})},
       "regular-expression error 2048"},

      {"replace the first occurrence only",
       {On("aXbX", "replace", {Str("X"), Str("-")})},
       "\"a-bX\""},
      {"replace not found", {On("abc", "replace", {Str("z"), Str("-")})}, "\"abc\""},
      {"replace the empty string inserts at the front",
       {On("abc", "replace", {Str(""), Str("-")})},
       "\"-abc\""},
      {"replace without a replacement", {On("abc", "replace", {Str("b")})}, "\"aundefinedc\""},
      {"replace without arguments", {On("xundefined", "replace")}, "\"xundefined\""},
      {"replace takes the replacement literally",
       {On("abc", "replace", {Str("b"), Str("$&$1")})},
       "\"a$&$1c\""},
      {"replace with numbers", {On("a1b", "replace", {Num(1), Num(2)})}, "\"a2b\""},
      {"replace calls a function with the match, its position and the whole text",
       {EchoFunction(), On("abc", "replace", {Str("b"), Get("echo")})},
       "\"ab,1,abcc\""},
      {"replace does not call the function when nothing is found",
       {FailingFunction(), On("abc", "replace", {Str("z"), Get("fail")})},
       "\"abc\""},
      {"replace passes the function's error on",
       {FailingFunction(), On("abc", "replace", {Str("b"), Get("fail")})},
       "error 2"},

      {"slice from the end", {On("abc", "slice", {Num(-2)})}, "\"bc\""},
      {"slice backwards is empty", {On("abc", "slice", {Num(2), Num(1)})}, "\"\""},
      {"slice without arguments", {On("abc", "slice")}, "\"abc\""},
      {"slice to a negative end", {On("abc", "slice", {Num(0), Num(-1)})}, "\"ab\""},
      {"slice past both ends", {On("abc", "slice", {Num(-9), Num(99)})}, "\"abc\""},
      {"slice to infinity", {On("abc", "slice", {Num(1), Num(kInfinity)})}, "\"bc\""},
      {"slice to an undefined end reads it as 0",
       {On("abc", "slice", {Num(1), Undefined()})},
       "\"\""},

      {"substring takes its positions in either order",
       {On("abc", "substring", {Num(2), Num(0)})},
       "\"ab\""},
      {"substring clamps a negative start", {On("abc", "substring", {Num(-5), Num(2)})}, "\"ab\""},
      {"substring to the end", {On("abc", "substring", {Num(1)})}, "\"bc\""},
      {"substring of NaN starts at 0", {On("abc", "substring", {Num(kNaN), Num(2)})}, "\"ab\""},
      {"substring to infinity reaches the end",
       {On("abc", "substring", {Num(0), Num(kInfinity)})},
       "\"abc\""},
      {"substring to a huge position reaches the end",
       {On("abc", "substring", {Num(1), Num(1e10)})},
       "\"bc\""},

      {"split at a comma", {On("a,b,,c", "split", {Str(",")})}, "[\"a\",\"b\",\"\",\"c\"]"},
      {"split with a limit", {On("a,b,,c", "split", {Str(","), Num(2)})}, "[\"a\",\"b\"]"},
      {"split with the limit 0", {On("a,b,,c", "split", {Str(","), Num(0)})}, "[]"},
      {"split at the empty string", {On("abc", "split", {Str("")})}, "[\"a\",\"b\",\"c\"]"},
      {"split at the empty string with a limit",
       {On("abc", "split", {Str(""), Num(2)})},
       "[\"a\",\"b\"]"},
      {"split without arguments", {On("abc", "split")}, "[\"abc\"]"},
      {"split of the empty string", {On("", "split", {Str(",")})}, "[\"\"]"},
      {"split of the empty string ignores the limit",
       {On("", "split", {Str(","), Num(0)})},
       "[\"\"]"},
      {"split with separators at both ends", {On(",a,", "split", {Str(",")})}, "[\"\",\"a\",\"\"]"},
      {"split at a longer separator", {On("a--b", "split", {Str("--")})}, "[\"a\",\"b\"]"},
      {"split at undefined", {On("aundefinedb", "split", {Undefined()})}, "[\"a\",\"b\"]"},
      {"split with a negative limit wraps to unlimited",
       {On("a,b", "split", {Str(","), Num(-1)})},
       "[\"a\",\"b\"]"},
      {"split truncates the limit", {On("a,b", "split", {Str(","), Num(1.9)})}, "[\"a\"]"},
      {"split at a separator longer than the text", {On("ab", "split", {Str("abc")})}, "[\"ab\"]"},

      {"toLowerCase", {On("HeLLo", "toLowerCase")}, "\"hello\""},
      {"toUpperCase", {On("Hi", "toUpperCase")}, "\"HI\""},
      {"toLocaleLowerCase", {On("HeLLo", "toLocaleLowerCase")}, "\"hello\""},
      {"toLocaleUpperCase", {On("Hi", "toLocaleUpperCase")}, "\"HI\""},
      {"toUpperCase takes no arguments", {On("Hi", "toUpperCase", {Num(1)})}, "error 9"},
      {"toString", {On("text", "toString")}, "\"text\""},
      {"toString takes no arguments", {On("text", "toString", {Num(1)})}, "error 9"},
      {"trim", {On("  hi \n", "trim")}, "\"hi\""},
      {"trim of blanks only", {On(" \t\r\n ", "trim")}, "\"\""},
      {"trim takes no arguments", {On(" hi ", "trim", {Str(" ")})}, "error 9"},

      {"a method that does not exist", {On("abc", "padStart", {Num(5)})}, "error 17"},
      {"a failing argument stops the method",
       {On("abc", "charAt", {Assign("undeclared", Num(1))})},
       "error 2"},
      {"too many arguments", {On("abc", "charAt", {Num(1), Num(2)})}, "error 9"},
      // Growth without end stops with the event's budget (long strings read and made are paid
      // for), whichever method makes it.
      {"concat doubling forever",
       {Let("s", Str("ab")),
        Op("42", {Bool(true), Assign("s", Method(Get("s"), "concat", {Get("s")})), Bool(false),
                  Block({})})},
       "error 18"},
      {"replace doubling forever",
       {Let("s", Str("ab")),
        Op("42", {Bool(true), Assign("s", Method(Get("s"), "replace", {Str(""), Get("s")})),
                  Bool(false), Block({})})},
       "error 18"},
      // Strings each within the bound, made forever, use up the event's allocation budget.
      {"case mapping forever",
       {Let("s", Str("x")), Let("n", Num(0)),
        Op("42", {Op("23", {Get("n"), Num(22)}), Assign("n", Op("0", {Get("n"), Num(1)})),
                  Bool(false), Block({Assign("s", Method(Get("s"), "concat", {Get("s")}))})}),
        Let("t", Str("")),
        Op("42",
           {Bool(true), Assign("t", Method(Get("s"), "toUpperCase")), Bool(false), Block({})})},
       "error 18"},
      {"the receiver does not change",
       {Let("s", Str("abc")), Method(Get("s"), "toUpperCase"), Get("s")},
       "\"abc\""},
      {"a method on a string held in a variable",
       {Let("s", Str("a-b")), Method(Get("s"), "split", {Str("-")})},
       "[\"a\",\"b\"]"},
  };
}

// Calls a method straight through the string value, with UTF-16 text the UTF-8 of a program
// could not carry (lone surrogates) and limits too large for a program row.
class StringMethodTest : public ::testing::Test {
 protected:
  // On failure the result is an undefined value, not null, and several tests check its kind.
  struct Outcome {
    APMPValue result;
    APMPError error;
  };

  // Each call builds its own string value and evaluates statement arguments in the runtime's run
  // scope.
  Outcome call(const std::u16string& receiver, const std::u16string& method,
               APMPValues arguments = {}) {
    APMPStringValue value(receiver);
    Outcome outcome;
    outcome.result = value.applyWithName(method, arguments, runtime_.getRunScope(), &outcome.error);
    return outcome;
  }

  // The text of a string result, or none with the failure.
  std::optional<std::u16string> text(const std::u16string& receiver, const std::u16string& method,
                                     APMPValues arguments = {}) {
    Outcome outcome = call(receiver, method, std::move(arguments));
    EXPECT_FALSE(outcome.error) << script_harness::DescribeError(outcome.error);
    // A failed or non-string result gives no text, so a comparison against the expected text fails
    // visibly instead of crashing on the cast.
    if (outcome.error || outcome.result->kind() != APMPValueKind::String) return std::nullopt;
    return static_cast<const APMPStringValue&>(*outcome.result).value();
  }

  // Provides the run scope and the budget. Tests that rely on budget charges open an
  // APMPBudget::Activation on it first.
  APMPRuntime runtime_;
};

// Restores the locale variables a test changes.
class ScopedLocale {
 public:
  // Saves all three variables before overriding LC_ALL, which takes precedence over the other two.
  // A variable that was unset is saved as nullopt, so the destructor unsets it instead of setting
  // it to an empty value.
  explicit ScopedLocale(const char* name) {
    for (const char* variable : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* previous = std::getenv(variable);
      saved_.push_back({variable, previous ? std::optional<std::string>(previous) : std::nullopt});
    }
    setenv("LC_ALL", name, 1);
  }
  ~ScopedLocale() {
    for (const auto& [variable, value] : saved_) {
      if (value) {
        setenv(variable, value->c_str(), 1);
      } else {
        unsetenv(variable);
      }
    }
  }

 private:
  // Variable names paired with their earlier values, restored in the order they were saved.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// padStart is unknown, so the failing statement is never evaluated and the error is
// no-such-method. With concat, the first argument is fine but the failing one makes the whole call
// fail with an undefined result.
TEST_F(StringMethodTest, ArgumentsAreEvaluatedOnlyForAKnownMethod) {
  // Assigning to an undeclared name fails with error 2 when evaluated.
  const APMPValue failing = std::make_shared<APMPStatementValue>(
      u"3", APMPValues{APMPString(u"undeclared"), APMPNumber(1)});
  EXPECT_TRUE(call(u"abc", u"padStart", {failing}).error.isRuntime(kAPMPErrorNoSuchMethod));
  const Outcome failed = call(u"abc", u"concat", {APMPString(u"-"), failing});
  EXPECT_TRUE(failed.error.isRuntime(kAPMPErrorUndeclaredAssignment));
  EXPECT_EQ(failed.result->kind(), APMPValueKind::Undefined);
  // Statements among the arguments are evaluated in the calling scope, in order.
  const APMPValue null = std::make_shared<APMPStatementValue>(u"45", APMPValues{});
  // The statement "45" with no operands evaluates to null here, so the expected text is "xnull2".
  EXPECT_EQ(text(u"x", u"concat", {null, APMPNumber(2)}), u"xnull2");
}

TEST_F(StringMethodTest, CaseMappingIsFullAndLocaleIndependentUnlessAsked) {
  ScopedLocale turkish("tr_TR.UTF-8");
  struct Case {
    std::u16string receiver;
    std::u16string method;
    std::u16string expected;
  };
  const Case cases[] = {
      // One unit may become two.
      {u"straße", u"toUpperCase", u"STRASSE"},
      {u"i", u"toUpperCase", u"I"},
      {u"I", u"toLowerCase", u"i"},
      {u"i", u"toLocaleUpperCase", u"\u0130"},
      {u"I", u"toLocaleLowerCase", u"\u0131"},
      // A letter outside the Basic Multilingual Plane maps as one character.
      {u"\U00010428", u"toUpperCase", u"\U00010400"},
      // A lone surrogate stays as it is.
      {std::u16string(u"a") + char16_t(0xDC00), u"toUpperCase",
       std::u16string(u"A") + char16_t(0xDC00)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text(c.receiver, c.method), c.expected) << APMPUTF8FromUTF16(c.method);
  }
}

// smiley[1] is the low surrogate, and charAt(1) returns that unit alone. After the pair, "a" is at
// index 2. Splitting the smiley alone on "" gives two one-unit pieces, and index 1 is one of its
// own properties.
TEST_F(StringMethodTest, PositionsCountCodeUnitsAndSurrogatePairsCountTwo) {
  const std::u16string smiley = u"\U0001F600";
  EXPECT_EQ(text(smiley + u"a", u"charAt", {APMPNumber(1)}), std::u16string(1, smiley[1]));
  auto found = call(smiley + u"a", u"indexOf", {APMPString(u"a")});
  EXPECT_EQ(script_harness::Describe(found.result), "2");
  found = call(smiley + u"b" + smiley, u"search", {APMPString(u"b.")});
  EXPECT_EQ(script_harness::Describe(found.result), "2");
  EXPECT_EQ(text(smiley + u"bc", u"slice", {APMPNumber(1)}), smiley.substr(1) + u"bc");
  auto pieces = call(smiley, u"split", {APMPString(u"")});
  ASSERT_EQ(pieces.result->kind(), APMPValueKind::Array);
  EXPECT_EQ(static_cast<const APMPArrayValue&>(*pieces.result).count(), 2u);
  EXPECT_EQ(script_harness::Describe(call(smiley, u"hasOwnProperty", {APMPNumber(1)}).result),
            "true");
}

// Only the ends are trimmed; the space inside "hi there" stays.
TEST_F(StringMethodTest, TrimRemovesUnicodeWhiteSpaceAndLineBreaks) {
  // No-break space, ideographic space, next line, line and paragraph separators, tab.
  EXPECT_EQ(text(u"\u00A0\u3000\u0085\t hi there\u2028\u2029\u000B", u"trim"), u"hi there");
  // Zero-width space is not white space.
  EXPECT_EQ(text(u"\u200Bhi", u"trim"), u"\u200Bhi");
}

// Each case produces at least kAPMPMaxStringLength + 1 units. Two halves of max/2 + 1 join to max
// + 1 or max + 2. full grows by one through concat, through replacing its first "a" with "bb", and
// through an insert at the front. max/2 + 1 sharp s become twice that in upper case. Every case
// must fail with invalid length and an undefined result.
TEST_F(StringMethodTest, ResultsBeyondTheLengthBoundFailWithError11) {
  const std::u16string half(kAPMPMaxStringLength / 2 + 1, u'a');
  const std::u16string full(kAPMPMaxStringLength, u'a');
  const std::u16string sharpS(kAPMPMaxStringLength / 2 + 1, u'ß');
  struct Case {
    const std::u16string* receiver;
    std::u16string method;
    APMPValues arguments;
  };
  const Case cases[] = {
      {&half, u"concat", {APMPString(half)}},
      {&full, u"concat", {APMPString(u"a")}},
      {&full, u"replace", {APMPString(u"a"), APMPString(u"bb")}},
      {&full, u"replace", {APMPString(u""), APMPString(u"b")}},
      // Upper case doubles every sharp s.
      {&sharpS, u"toUpperCase", {}},
  };
  for (const Case& c : cases) {
    const Outcome outcome = call(*c.receiver, c.method, c.arguments);
    EXPECT_TRUE(outcome.error.isRuntime(kAPMPErrorInvalidLength))
        << APMPUTF8FromUTF16(c.method) << ": " << script_harness::DescribeError(outcome.error);
    EXPECT_EQ(outcome.result->kind(), APMPValueKind::Undefined);
  }
}

// The activation makes the calls below chargeable to runtime_.budget(). Either the length bound or
// the budget may stop the doubling first, so both errors are accepted. The 64-round cap only keeps
// the loop finite if neither error came.
TEST_F(StringMethodTest, DoublingATextEndsWithAnErrorInsteadOfFillingMemory) {
  APMPBudget::Activation activation(&runtime_.budget());
  std::u16string grown = u"ab";
  APMPError error;
  int rounds = 0;
  while (!error && rounds < 64) {
    APMPStringValue value(grown);
    const APMPValue doubled =
        value.applyWithName(u"concat", {APMPString(grown)}, runtime_.getRunScope(), &error);
    if (!error) grown = static_cast<const APMPStringValue&>(*doubled).value();
    ++rounds;
  }
  EXPECT_TRUE(error.isRuntime(kAPMPErrorInvalidLength) ||
              error.isRuntime(kAPMPErrorBudgetExhausted))
      << script_harness::DescribeError(error);
  // grown only takes successful results, so it stays within the bound.
  EXPECT_LE(grown.size(), kAPMPMaxStringLength);
}

// The budget is charged up to 30 units below its maximum. Each of toString, toUpperCase and trim
// would make a new 20-unit string, and split on "" would make 20 pieces, so each exceeds what is
// left and fails with budget exhaustion.
TEST_F(StringMethodTest, WhatAMethodMakesIsChargedToTheBudget) {
  APMPBudget::Activation activation(&runtime_.budget());
  APMPError error;
  ASSERT_TRUE(runtime_.budget().charge(APMPBudget::kMaxAllocatedUnits - 30, &error));
  const std::u16string twenty(20, u'x');
  // Walking the receiver costs its length: 10 units are left after this search.
  EXPECT_FALSE(call(twenty, u"indexOf", {APMPString(u"x")}).error);
  for (const std::u16string method : {u"toString", u"toUpperCase", u"trim"}) {
    EXPECT_TRUE(call(twenty, method).error.isRuntime(kAPMPErrorBudgetExhausted))
        << APMPUTF8FromUTF16(method);
  }
  EXPECT_TRUE(call(twenty, u"split", {APMPString(u"")}).error.isRuntime(kAPMPErrorBudgetExhausted));
}

// Each pattern is rejected or gives up: an unclosed group, a repeat range whose bounds are
// reversed, exponential backtracking on the a-run, or a 5000-character pattern. Every one reports
// the platform's regular-expression error, code 2048 in the Cocoa error domain, carried in the
// RegularExpression domain.
TEST_F(StringMethodTest, PatternErrorsAreThePlatformsRegularExpressionError) {
  // Appended rather than concatenated: g++ 12's optimiser warns of an out-of-bounds copy it
  // cannot rule out in the concatenation of a string and a literal.
  std::u16string backtracking(64, u'a');
  backtracking.push_back(u'b');
  struct Case {
    std::u16string receiver;
    std::u16string method;
    std::u16string pattern;
  };
  const Case cases[] = {
      {u"abc", u"match", u"("},
      {u"abc", u"search", u"a{2,1}"},
      {backtracking, u"match", u"(a+)+$"},
      {backtracking, u"search", u"(a+)+$"},
      // Longer than any pattern a person writes.
      {u"abc", u"search", std::u16string(5000, u'a')},
  };
  for (const auto& [receiver, method, pattern] : cases) {
    const Outcome outcome = call(receiver, method, {APMPString(pattern)});
    ASSERT_TRUE(outcome.error) << APMPUTF8FromUTF16(method);
    EXPECT_EQ(outcome.error.domain, APMPErrorDomain::RegularExpression);
    const platform::ErrorPtr platformError = outcome.error.platformError();
    ASSERT_NE(platformError, nullptr);
    EXPECT_EQ(platformError->domain(), platform::kCocoaErrorDomain);
    EXPECT_EQ(platformError->code(), 2048);
  }
  // A lone surrogate in the receiver is searched past.
  const Outcome found =
      call(std::u16string(1, char16_t(0xD800)) + u"x", u"search", {APMPString(u"x")});
  // The unpaired high surrogate at index 0 is passed over, and "x" is found at index 1.
  EXPECT_EQ(script_harness::Describe(found.result), "1");
}

}  // namespace apmp_string_conformance_test

namespace script_harness {

// Runs every row from Rows() as a case of the harness's shared conformance suite, under the prefix
// String.
INSTANTIATE_TEST_SUITE_P(String, ScriptConformanceTest,
                         ::testing::ValuesIn(apmp_string_conformance_test::Rows()));

}  // namespace script_harness
