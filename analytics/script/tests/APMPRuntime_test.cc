// The runtime around the opcodes: program loading with its activities and rules, the
// statement budget, nesting bounds, and the collector.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPRuntime.h"
#include "analytics/script/APMPScriptEngine.h"
#include "analytics/script/APMPScriptEventEditing.h"
#include "analytics/script/APMPStatementValue.h"
#include "analytics/script/tests/script_harness.h"

namespace apmp_runtime_test {

using namespace script_harness;

// A program of `count` number literals, written straight as protobuf bytes so that a million
// of them cost no builder objects.
std::shared_ptr<APMPBProgram> literalProgram(std::size_t count) {
  std::string bytes;
  bytes.reserve(count * 13);
  for (std::size_t i = 0; i < count; ++i) {
    // instructions (1, length 11): type (1) = 2, number_value (6) = 1.0
    bytes += std::string("\x0a\x0b\x08\x02\x31", 5);
    bytes += std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8);
  }
  platform::Data data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return APMPBProgram::initWithBuffer(&data);
}

TEST(ScriptBudgetTest, AMillionStatementsLoadAndOneMoreFailsWithError18) {
  {
    auto program = literalProgram(1000000);
    ASSERT_TRUE(program);
    APMPScriptEventEditing editing;
    APMPError error;
    EXPECT_TRUE(editing.loadProgram(*program, &error)) << DescribeError(error);
    EXPECT_EQ(editing.runtime().getInstructionCount(), 1000000);
  }
  auto program = literalProgram(1000001);
  APMPScriptEventEditing editing;
  APMPError error;
  EXPECT_FALSE(editing.loadProgram(*program, &error));
  EXPECT_TRUE(error.isRuntime(kAPMPErrorBudgetExhausted)) << DescribeError(error);
  EXPECT_EQ(editing.runtime().getInstructionCount(), 1000000);

  // A reset gives the whole budget back.
  editing.runtime().resetInstructionCount();
  EXPECT_EQ(editing.runtime().getInstructionCount(), 0);
}

TEST(ScriptBudgetTest, ScriptsCannotReachTheCounter) {
  // Neither rebinding the name nor resetting it extends an endless loop.
  EXPECT_EQ(RunProgram({Declare({"runtime.counter"}),
                        Op("42", {Bool(true), Assign("runtime.counter", Num(0)), Bool(false),
                                  Block({Assign("runtime.counter", Num(0))})})}),
            "error 18");
  EXPECT_EQ(RunProgram({Assign("runtime.counter", Num(0))}), "error 2");
}

TEST(ScriptBudgetTest, WorkOnLongValuesIsPaidForAndEndsEndlessLoops) {
  // Each call walks a million slots or units; a million calls would take hours.
  auto forever = [](Entity step) {
    return Op("42", {Bool(true), Undefined(), Bool(false), Block({std::move(step)})});
  };
  const Entity longArray = Op("43", {Get("a"), Str("length"), Num(1000000)});
  EXPECT_EQ(RunProgram(
                {Let("a", ArrayOf({})), longArray, forever(Method(Get("a"), "indexOf", {Num(1)}))}),
            "error 18");
  EXPECT_EQ(
      RunProgram({Let("a", ArrayOf({})), longArray, Let("s", Method(Get("a"), "join", {Str("x")})),
                  forever(Method(Get("s"), "indexOf", {Str("y")}))}),
      "error 18");
  EXPECT_EQ(
      RunProgram({Let("a", ArrayOf({})), longArray, Let("s", Method(Get("a"), "join", {Str("x")})),
                  forever(Op("12", {Get("s"), Get("s")}))}),
      "error 18");
}

// A function that calls itself with no end, built straight from statement values.
TEST(ScriptNestingTest, EndlessRecursionIsAnErrorNotAStackOverflow) {
  APMPRuntime runtime;
  auto body = APMPValues{std::make_shared<APMPStatementValue>(u"again", APMPValues{})};
  auto function =
      APMPObjectManager::functionValueWithFunctionName(u"again", {}, body, runtime.globalScope());
  runtime.globalScope()->addValue(function, u"again");
  APMPError error;
  function->invokeWithEvaluatedArguments({}, &error);
  EXPECT_TRUE(error.isRuntime(kAPMPErrorBudgetExhausted)) << DescribeError(error);
  EXPECT_EQ(APMPNestingGuard::depth(), 0);
}

TEST(ScriptNestingTest, DeeplyNestedEntitiesFailToConvert) {
  Entity entity = Num(1);
  for (int i = 0; i < APMPRuntimeEntityConverter::kMaxEntityDepth + 10; ++i)
    entity = Op("13", {entity});
  auto message = ToMessage(entity);
  APMPError error;
  APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(*message, &error);
  EXPECT_TRUE(error.isRuntime(kAPMPErrorBudgetExhausted)) << DescribeError(error);
}

TEST(ScriptNestingTest, DeepAndSelfContainingArraysConvertMarkAndFreeWithoutRecursing) {
  APMPRuntime runtime;
  // What the runtime itself tracks ("require").
  const std::size_t ownObjects = runtime.objectManager().trackedObjectCount();
  const auto& scope = runtime.globalScope();
  // [[[[...]]]], far deeper than any native stack would allow to recurse through.
  APMPValue chain = APMPObjectManager::arrayValueWithScope(scope);
  for (int i = 0; i < 200000; ++i) chain = APMPObjectManager::arrayValueWithArray({chain}, scope);
  scope->addValue(chain, u"chain");
  APMPError error;
  chain->stringValueOrError(&error);
  EXPECT_TRUE(error.isRuntime(kAPMPErrorBudgetExhausted)) << DescribeError(error);
  error = {};
  APMPRuntimeEntityConverter::objectFromRuntimeValue(chain, &error);
  EXPECT_TRUE(error.isRuntime(kAPMPErrorBudgetExhausted)) << DescribeError(error);
  runtime.collectGarbage();  // marks the whole chain
  EXPECT_EQ(runtime.objectManager().trackedObjectCount(), ownObjects + 200001u);

  auto self = APMPObjectManager::arrayValueWithArray({APMPNumber(1)}, scope);
  self->mutableSlots().push_back(self);
  error = {};
  EXPECT_EQ(APMPUTF8FromUTF16(self->stringValueOrError(&error)), "1,");
  EXPECT_FALSE(error);
  EXPECT_TRUE(std::isnan(self->doubleValueOrError(&error)));  // "1," reads as no number
  EXPECT_TRUE(self->isEqualToRuntimeValue(*self));
  auto plain = APMPRuntimeEntityConverter::objectFromRuntimeValue(self, &error);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->count(), 1u);  // the element that is the array itself is left out

  chain.reset();
  scope->bindings().removeAll();  // frees the chain: no recursion in the destructors either
}

// The collector: what it sweeps, what it keeps.
class ScriptCollectorTest : public ::testing::Test {
 protected:
  // A function whose body is the one literal 7.
  std::shared_ptr<APMPFunctionValue> sevenIn(const APMPScopePtr& scope, std::u16string name) {
    return APMPObjectManager::functionValueWithFunctionName(std::move(name), {}, {APMPNumber(7)},
                                                            scope);
  }
  APMPRuntime runtime;
  // What the runtime itself tracks ("require").
  const std::size_t ownObjects = runtime.objectManager().trackedObjectCount();
};

TEST_F(ScriptCollectorTest, AFunctionHeldOnlyByARunScopeIsSweptAndFreed) {
  std::weak_ptr<APMPRuntimeValue> function;
  std::weak_ptr<APMPScope> scope;
  {
    APMPScopePtr run = runtime.getRunScope();
    auto local = sevenIn(run, u"local");
    local->setValue(APMPObjectManager::mapValueWithScope(run), u"property");
    run->addValue(local, u"local");
    function = local;
    scope = run;
  }
  // The function and its defining scope hold each other.
  EXPECT_FALSE(function.expired());
  EXPECT_FALSE(scope.expired());
  runtime.collectGarbage();
  EXPECT_TRUE(function.expired());
  EXPECT_TRUE(scope.expired());
  EXPECT_EQ(runtime.objectManager().trackedObjectCount(), ownObjects);
}

TEST_F(ScriptCollectorTest, GlobalFunctionsSurviveEveryCollection) {
  auto global = sevenIn(runtime.globalScope(), u"global");
  runtime.globalScope()->addValue(global, u"global");
  std::weak_ptr<APMPRuntimeValue> watched = global;
  global.reset();
  for (int i = 0; i < 3; ++i) runtime.collectGarbage();
  auto function = std::static_pointer_cast<APMPFunctionValue>(watched.lock());
  ASSERT_TRUE(function);
  APMPError error;
  EXPECT_EQ(Describe(function->invokeWithEvaluatedArguments({}, &error)), "7");
  EXPECT_EQ(runtime.objectManager().trackedObjectCount(), ownObjects + 1u);
}

TEST_F(ScriptCollectorTest, AClosureKeepsWhatItsEnclosingScopesHold) {
  // global ← outer (holds "data") ← inner (the closure's defining scope); only the closure,
  // bound in the global scope, reaches the outer scope.
  APMPScopePtr outer = runtime.getRunScope();
  auto data = APMPObjectManager::arrayValueWithArray({APMPNumber(1), APMPNumber(2)}, outer);
  outer->addValue(data, u"data");
  APMPScopePtr inner = outer->createChildScope();
  runtime.globalScope()->addValue(sevenIn(inner, u"closure"), u"closure");
  outer.reset();
  inner.reset();
  runtime.collectGarbage();
  EXPECT_EQ(Describe(data), "[1,2]");
}

TEST_F(ScriptCollectorTest, SweptFunctionsRunNothingAndMarkingVisitsCyclesOnce) {
  APMPScopePtr run = runtime.getRunScope();
  auto function = sevenIn(run, u"cyclic");
  function->setValue(function, u"self");  // a function holding itself
  run->addValue(function, u"cyclic");
  runtime.collectGarbage();
  // Held from here, but unreachable from the roots: swept.
  APMPError error;
  EXPECT_EQ(Describe(function->invokeWithEvaluatedArguments({}, &error)), "undefined");
  EXPECT_FALSE(function->hasProperty(u"self"));
  EXPECT_FALSE(function->definingScope());
}

TEST_F(ScriptCollectorTest, EndingTheRuntimeBreaksEveryCycle) {
  // Checked by the leak checker at exit: a map and a function holding each other in the
  // global scope must not outlive the runtime.
  auto runtime = std::make_unique<APMPRuntime>();
  auto map = APMPObjectManager::mapValueWithScope(runtime->globalScope());
  auto function = sevenIn(runtime->globalScope(), u"f");
  map->setValue(function, u"f");
  function->setValue(map, u"map");
  runtime->globalScope()->addValue(map, u"map");
  std::weak_ptr<APMPRuntimeValue> watched = map;
  map.reset();
  function.reset();
  runtime.reset();
  EXPECT_TRUE(watched.expired());
}

// Loading a program: instructions, then activities that hand a map to the rule function of
// their name.
TEST(ScriptLoadingTest, ActivitiesRegisterRulesWithTheFunctionsTheyName) {
  APMPScriptEventEditing editing;
  APMPError error;
  // rule(options) stores its options' "value" in the global "seen".
  auto program = Program(
      {Declare({"seen"}),
       Function("rule", {"options"}, {Assign("seen", Op("16", {Get("options"), Str("value")}))})},
      {{"rule", {MapOf({Str("value"), Num(1)}), MapOf({Str("value"), Num(2)})}}});
  ASSERT_TRUE(editing.loadProgram(*program, &error)) << DescribeError(error);
  EXPECT_EQ(Describe(editing.runtime().globalScope()->valueForName(u"seen")), "2");
}

TEST(ScriptLoadingTest, FailuresCarryTheirEditingErrors) {
  struct Case {
    const char* what;
    std::vector<Entity> instructions;
    std::vector<std::pair<std::string, std::vector<Entity>>> activities;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"top-level break", {Op("4")}, {}, "editing error 5"},
      {"top-level return", {Return(Num(1))}, {}, "editing error 5"},
      {"activity data that is an array",
       {Function("rule", {"o"}, {})},
       {{"rule", {ArrayOf({Num(1)})}}},
       "editing error 6"},
      {"rule bound to a number",
       {Declare({"rule"}), Assign("rule", Num(3))},
       {{"rule", {MapOf({})}}},
       "editing error 7"},
      {"rule not bound at all", {}, {{"missing", {MapOf({})}}}, "editing error 7"},
      {"rule that fails",
       {Function("rule", {"o"}, {Op("4", {Num(1)})})},
       {{"rule", {MapOf({})}}},
       "error 9"},
      {"unnamed statement", {Raw(4)}, {}, "error 14"},
  };
  for (const auto& c : cases) {
    APMPScriptEventEditing editing;
    APMPError error;
    EXPECT_FALSE(editing.loadProgram(*Program(c.instructions, c.activities), &error)) << c.what;
    EXPECT_EQ(DescribeError(error), c.expected) << c.what;
  }
}

TEST(ScriptLoadingTest, TheSeamReportsErrorsInTheirDomains) {
  APMPScriptEngine engine;
  auto editing = engine.makeEventEditing();
  ASSERT_TRUE(editing);
  platform::ErrorPtr error;
  EXPECT_FALSE(editing->loadProgram(Program({Op("4")}), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "com.rerora.viz.measurement.pixie.editing.ErrorDomain");
  EXPECT_EQ(error->code(), 5);
  error.reset();
  EXPECT_FALSE(editing->loadProgram(Program({Raw(7)}), &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->domain(), "com.rerora.viz.measurement.pixie.ErrorDomain");
  EXPECT_EQ(error->code(), 12);
  error.reset();
  EXPECT_TRUE(engine.makeEventEditing()->loadProgram(Program({}), &error));
  EXPECT_FALSE(error);
}

}  // namespace apmp_runtime_test
