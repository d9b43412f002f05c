// What the script engine costs an event:
// - a counting loop of additions, for (i = 0; i < 1000; i = i + 1) sum = sum + i, run by the
//   project's runtime against the floor of bench/script_floor.h, a plain evaluator written
//   apart from it, running the same program (both built from one description) with the same
//   semantics: every evaluation counted against the budget, names looked up through the
//   scopes, a copy of the loop variable per iteration. Counter "statements": evaluations per
//   loop, equal on both sides;
// - the worst stall one event can cause: a loop that never ends, run until the budget of
//   1,000,000 statement evaluations stops it;
// - the collection after an event: a program holding global functions and a settings map,
//   an event that made maps, arrays and closures in its run scope, then collectGarbage
//   (only the collection is timed).
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/script/APMPCommandEvaluator.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPRuntime.h"
#include "analytics/script/APMPStatementValue.h"
#include "bench/ratio_reporter.h"
#include "bench/script_floor.h"

namespace {

// Statements as the converter makes them from a program.
APMPValue Op(const char16_t* name, APMPValues arguments = {}) {
  return std::make_shared<APMPStatementValue>(name, std::move(arguments));
}
APMPValue Str(const char16_t* text) { return APMPString(text); }
APMPValue Num(double number) { return APMPNumber(number); }
APMPValue Get(const char16_t* name) { return Op(u"15", {Str(name)}); }
APMPValue Assign(const char16_t* name, APMPValue value) {
  return Op(u"3", {Str(name), std::move(value)});
}
APMPValue Declare(const char16_t* name) { return Op(u"41", {Str(name)}); }
APMPValue Block(APMPValues statements) { return Op(u"46", std::move(statements)); }
std::u16string Name(const char* prefix, int n) {
  return APMPAsciiUTF16(prefix + std::to_string(n));
}

// Runs one statement in the event's scope; stops the benchmark on an error other than the
// one it expects.
bool RunOrSkip(benchmark::State& state, const APMPValue& statement, const APMPScopePtr& scope,
               int expectedError = 0) {
  APMPError error;
  APMPEvaluator::evaluateStatement(statement, scope, &error);
  if (error.code != expectedError) {
    state.SkipWithError(("script error " + std::to_string(error.code)).c_str());
    return false;
  }
  return true;
}

// The statements as the project's converter makes them from a program.
struct ProjectStatements {
  using Node = APMPValue;
  static Node op(int code, APMPValues arguments) {
    return std::make_shared<APMPStatementValue>(APMPAsciiUTF16(std::to_string(code)),
                                                std::move(arguments));
  }
  static Node str(const std::string& text) { return APMPString(APMPAsciiUTF16(text)); }
  static Node num(double number) { return APMPNumber(number); }
};

// The program, written once for both sides: the declarations, the start (i = 0, sum = 0) and
// for (i = 0; i < 1000; i = i + 1) sum = sum + i.
template <typename S> struct CountingLoopProgram {
  using Node = typename S::Node;
  static Node get(const char* name) { return S::op(15, {S::str(name)}); }
  static Node assign(const char* name, Node value) {
    return S::op(3, {S::str(name), std::move(value)});
  }
  Node declarations = S::op(13, {S::op(41, {S::str("i")}), S::op(41, {S::str("sum")})});
  Node start = S::op(13, {assign("i", S::num(0)), assign("sum", S::num(0))});
  Node loop = S::op(63, {S::op(7, {S::str("i")}), S::op(23, {get("i"), S::num(1000)}),
                         assign("i", S::op(0, {get("i"), S::num(1)})),
                         S::op(46, {assign("sum", S::op(0, {get("sum"), get("i")}))})});
};

void Loop_Project(benchmark::State& state) {
  APMPRuntime runtime;
  const APMPScopePtr scope = runtime.getRunScope();
  const CountingLoopProgram<ProjectStatements> program;
  if (!RunOrSkip(state, program.declarations, scope)) return;
  std::int32_t statements = 0;
  for (auto _ : state) {
    runtime.resetInstructionCount();
    if (!RunOrSkip(state, program.start, scope) || !RunOrSkip(state, program.loop, scope)) return;
    statements = runtime.getInstructionCount();
  }
  state.counters["statements"] = statements;
}

void Loop_Floor(benchmark::State& state) {
  using namespace script_floor;
  Scope global;
  Scope scope{&global, {}};
  Evaluator evaluator;
  const CountingLoopProgram<Statements> program;
  evaluator.evaluate(program.declarations, scope);
  std::int32_t statements = 0;
  for (auto _ : state) {
    evaluator.reset();
    evaluator.evaluate(program.start, scope);
    evaluator.evaluate(program.loop, scope);
    if (evaluator.error) {
      state.SkipWithError(("floor error " + std::to_string(evaluator.error)).c_str());
      return;
    }
    statements = evaluator.statements;
  }
  const Value* sum = scope.find("sum");
  if (sum == nullptr || sum->number != 999 * 1000 / 2)
    state.SkipWithError("the floor's sum is wrong");
  state.counters["statements"] = statements;
}
BENCHMARK(Loop_Project)->Unit(benchmark::kMicrosecond);
BENCHMARK(Loop_Floor)->Unit(benchmark::kMicrosecond);

// while (true) x = x + 1, until the budget runs out.
void EndlessLoopStall(benchmark::State& state) {
  APMPRuntime runtime;
  const APMPScopePtr scope = runtime.getRunScope();
  if (!RunOrSkip(state, Op(u"13", {Declare(u"x"), Assign(u"x", Num(0))}), scope)) return;
  const APMPValue loop = Op(u"42", {APMPBoolean(true), Num(0), APMPBoolean(false),
                                    Block({Assign(u"x", Op(u"0", {Get(u"x"), Num(1)}))})});
  for (auto _ : state) {
    runtime.resetInstructionCount();
    if (!RunOrSkip(state, loop, scope, kAPMPErrorBudgetExhausted)) return;
  }
  state.counters["statements"] = runtime.getInstructionCount();
}
BENCHMARK(EndlessLoopStall)->Unit(benchmark::kMillisecond);

// The values an event's run typically leaves behind: parameter maps, arrays of items, and
// closures defined in the run scope (each holding that scope, which holds it back).
void MakeEventValues(const APMPScopePtr& scope) {
  for (int m = 0; m < 30; ++m) {
    auto map = APMPObjectManager::mapValueWithScope(scope);
    for (int p = 0; p < 8; ++p) {
      map->setValue(p % 2 ? APMPNumber(p) : APMPString(u"value"), Name("param", p));
    }
    scope->addValue(map, Name("map", m));
  }
  auto items = APMPObjectManager::arrayValueWithScope(scope);
  for (int a = 0; a < 10; ++a) {
    APMPValues elements;
    for (int e = 0; e < 20; ++e) elements.push_back(APMPNumber(e));
    items->mutableSlots().push_back(APMPObjectManager::arrayValueWithArray(elements, scope));
  }
  scope->addValue(items, u"items");
  for (int f = 0; f < 10; ++f) {
    const std::u16string name = Name("closure", f);
    scope->addValue(APMPObjectManager::functionValueWithFunctionName(
                        name, {u"event"}, {Op(u"36", {Get(u"items")})}, scope),
                    name);
  }
}

void CollectionPerEvent(benchmark::State& state) {
  APMPRuntime runtime;
  const APMPScopePtr& global = runtime.globalScope();
  auto settings = APMPObjectManager::mapValueWithScope(global);
  for (int p = 0; p < 50; ++p) settings->setValue(APMPNumber(p), Name("setting", p));
  global->addValue(settings, u"settings");
  for (int f = 0; f < 20; ++f) {
    const std::u16string name = Name("rule", f);
    global->addValue(APMPObjectManager::functionValueWithFunctionName(
                         name, {u"rule"}, {Op(u"36", {Get(u"settings")})}, global),
                     name);
  }
  runtime.collectGarbage();
  std::size_t tracked = 0;
  for (auto _ : state) {
    MakeEventValues(runtime.getRunScope());
    tracked = runtime.objectManager().trackedObjectCount();
    const auto start = std::chrono::steady_clock::now();
    runtime.collectGarbage();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["tracked"] = static_cast<double>(tracked);
  state.counters["survivors"] = static_cast<double>(runtime.objectManager().trackedObjectCount());
}
BENCHMARK(CollectionPerEvent)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
