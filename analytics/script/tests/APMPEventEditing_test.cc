// Event editing: callbacks registered by programs, their priorities and verdicts, the event
// handle's methods, created events, and what each event run leaves behind.
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/script/APMPEventEditingCallbacks.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPScriptEngine.h"
#include "analytics/script/APMPScriptEventEditing.h"
#include "analytics/script/APMPValueFunctions.h"
#include "analytics/script/tests/script_harness.h"

namespace apmp_event_editing_test {

using namespace script_harness;
using platform::Value;

// A native function the test binds as "record": keeps the rendering of every argument it is
// called with, and the values themselves weakly, so tests see what ran, in which order, and
// what was freed.
class Recorder final : public APMPNativeFunctionValue {
 public:
  // Registers under the name "record", the same name the fixture binds it to in the global scope.
  Recorder() : APMPNativeFunctionValue(u"record") {}
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override {
    // Arguments arrive unevaluated and are evaluated in the caller's scope; if evaluation fails
    // the error is passed on and nothing is recorded, so a failed call leaves calls and seen as
    // they were.
    const APMPValues values = APMPEvaluateArguments(arguments, scope, error);
    if (*error) return APMPUndefined();
    // Each argument gets its own entry, so a call with two arguments would add two; every test
    // here passes exactly one.
    for (const auto& value : values) {
      calls.push_back(Describe(value));
      // Held weakly so the recorder itself never keeps a script value alive; the sweep tests read
      // expired() to see whether the runtime freed it.
      seen.push_back(value);
    }
    return APMPUndefined();
  }
  // Renderings in the order the calls ran, such as "\"edit 3\"" for a string; tests compare this
  // whole vector.
  std::vector<std::string> calls;
  std::vector<std::weak_ptr<APMPRuntimeValue>> seen;
};

// The statements that give a program the two event modules under short names.
std::vector<Entity> ModulePrelude() {
  // The fixture's load puts these two bindings before every test program, which is why test bodies
  // can call registerCallback and eventLogger by name.
  return {Let("registerCallback", Call("require", {Str("internal.registerCallback")})),
          Let("eventLogger", Call("require", {Str("internal.eventLogger")}))};
}

// registerCallback(0, function, {type, priority}).
Entity Register(const std::string& function, const std::string& type,
                std::optional<double> priority = std::nullopt) {
  // MapOf takes alternating keys and values, so this starts the options map with the key type and
  // its value.
  std::vector<Entity> options{Str("type"), Str(type)};
  // With no priority the key is left out altogether and the handler picks one; the first test
  // shows the picks 1000 and then 1001.
  if (priority) {
    options.push_back(Str("priority"));
    options.push_back(Num(*priority));
  }
  // The leading 0 is passed in every registration here; the function is looked up by name, so it
  // must be declared earlier in the same program.
  return Call("registerCallback", {Num(0), Get(function), MapOf(std::move(options))});
}

// A callback: a function of the event handle.
Entity Callback(const std::string& name, std::vector<Entity> body) {
  // The single parameter is named "event" because On reads the handle through that name.
  return Function(name, {"event"}, std::move(body));
}

// A method of the event handle.
Entity On(const std::string& method, std::vector<Entity> args = {}) {
  // Only meaningful inside a Callback body, where "event" is bound; the call is a method call on
  // that handle.
  return Method(Get("event"), method, std::move(args));
}

// Wraps a value in a call to the bound recorder, so the value lands in recorder->calls when the
// callback runs.
Entity Record(Entity value) { return Call("record", {std::move(value)}); }

// The logged event most tests edit: an integer, a floating-point number, a string and an
// integer of the client's own.
APMPEvent LaunchEvent() {
  // The kinds set here drive the setParamValue and eventLogger tests: count stays an integer,
  // ratio a double, label a string, and _c keeps its value 1 whatever is written.
  platform::Dictionary parameters;
  parameters.set("count", Value(std::int64_t{3}));
  parameters.set("ratio", Value(2.5));
  parameters.set("label", Value("x"));
  parameters.set("_c", Value(std::int64_t{1}));
  // The timestamp 1000.5 is what getTimestamp reports back in the handle-method table.
  return APMPEvent("app_launch", 1000.5, std::move(parameters));
}

// A parameter as "int 3", "double 2.5", "string \"x\"", "{key: …}", or "absent".
std::string Render(const std::optional<Value>& value) {
  // An empty optional means the parameter is not in the event, for instance after setParamValue
  // with null.
  if (!value) return "absent";
  switch (value->type()) {
  // Signed and unsigned integers render alike, so a test does not depend on which of the two the
  // event stored.
  case Value::Type::Int:
  case Value::Type::UInt:
    return "int " + value->description();
  case Value::Type::Double:
    return "double " + value->description();
  case Value::Type::String:
    return "string \"" + value->description() + "\"";
  // Nested maps render recursively; a separator goes in only once something follows the opening
  // brace, so the map written in the setParamValue table renders as "{a: double 1}".
  case Value::Type::Dictionary: {
    std::string out = "{";
    // Entries come out in the dictionary's own iteration order.
    for (const auto& [key, entry] : *value->asDictionary()) {
      if (out.size() > 1) out += ", ";
      out += key + ": " + Render(entry);
    }
    return out + "}";
  }
  // Other kinds fall back to the bare description with no kind prefix.
  default:
    return value->description();
  }
}

// Each test gets its own editing instance; tests that loop over cases replace it so cases never
// share registered callbacks or state.
class EventEditingTest : public ::testing::Test {
 protected:
  // The recorder is bound before any program loads, because callbacks resolve "record" from the
  // global scope; replacing editing later drops this binding unless a test binds it again.
  EventEditingTest() : editing(std::make_unique<APMPScriptEventEditing>()) {
    recorder = std::make_shared<Recorder>();
    editing->runtime().globalScope()->addValue(recorder, u"record");
  }

  // Loads the module prelude and the instructions; "error …" when loading failed, else "".
  std::string load(const std::vector<Entity>& instructions) {
    // The prelude goes first so the instructions can use registerCallback and eventLogger.
    std::vector<Entity> program = ModulePrelude();
    program.insert(program.end(), instructions.begin(), instructions.end());
    APMPError error;
    // loadProgram runs the top-level statements, so the program's registrations happen here,
    // before any event is handled.
    if (!editing->loadProgram(*Program(program), &error)) return DescribeError(error);
    return "";
  }

  // Runs the loaded callbacks over the event: "edited", "unchanged" or "error …".
  std::string handle(const APMPEvent& event = LaunchEvent()) {
    APMPError error;
    // The boolean says whether the run changed anything; the error is filled when a callback
    // failed.
    const bool changed = editing->handleEvent(event, &error);
    // An error is reported in preference to the changed flag, so a failed run never reads as
    // "edited" or "unchanged".
    if (error) return DescribeError(error);
    return changed ? "edited" : "unchanged";
  }

  std::string output(const std::string& name) {
    // Reads the output event left by the most recent run, including one that ended in an error.
    return Render(editing->eventContext().outputEvent().parameterForName(name));
  }

  std::unique_ptr<APMPScriptEventEditing> editing;
  std::shared_ptr<Recorder> recorder;
};

TEST_F(EventEditingTest, CallbacksRunByKindInAscendingPriority) {
  // Six callbacks, registered out of order and partly with the same priority, show how the handler
  // sorts them.
  ASSERT_EQ(
      load({Callback("editA", {Record(Str("edit 5a"))}),
            Callback("editB", {Record(Str("edit 5b"))}), Callback("editC", {Record(Str("edit 3"))}),
            Callback("createA", {Record(Str("create 1000"))}),
            Callback("createB", {Record(Str("create 1001"))}),
            Callback("createC", {Record(Str("create 5"))}), Register("editA", "edit", 5),
            Register("editB", "edit", 5), Register("editC", "edit", 3),
            Register("createA", "create"), Register("createB", "create"),
            Register("createC", "create", 5)}),
      "");
  // The second registration with 5 became 6; without a priority, 1000 and then 1001; each
  // kind has its own priorities.
  EXPECT_EQ(editing->callbackHandler().editPriorities(), (std::vector<std::int32_t>{3, 5, 6}));
  EXPECT_EQ(editing->callbackHandler().createPriorities(),
            (std::vector<std::int32_t>{5, 1000, 1001}));
  // The callbacks only record, so the event is unchanged; all edit callbacks run before any create
  // callback, each kind in ascending priority.
  EXPECT_EQ(handle(), "unchanged");
  EXPECT_EQ(recorder->calls,
            (std::vector<std::string>{"\"edit 3\"", "\"edit 5a\"", "\"edit 5b\"", "\"create 5\"",
                                      "\"create 1000\"", "\"create 1001\""}));
}

TEST_F(EventEditingTest, PrioritiesAreReadAsSigned32BitIntegers) {
  // Worked values: 2^32 + 5 wraps to 5, -1.9 truncates toward zero to -1, and 2^31 wraps to the
  // smallest int32; the priorities then list in ascending order.
  ASSERT_EQ(load({Callback("a", {}), Register("a", "edit", 4294967301.0),  // 2^32 + 5
                  Register("a", "edit", -1.9), Register("a", "edit", 2147483648.0)}),
            "");
  EXPECT_EQ(editing->callbackHandler().editPriorities(),
            (std::vector<std::int32_t>{std::numeric_limits<std::int32_t>::min(), -1, 5}));
}

TEST_F(EventEditingTest, RegistrationFailures) {
  struct Case {
    const char* what;
    Entity registration;
    std::string expected;
  };
  // Each row pairs a malformed registration with the string load returns; bad argument counts and
  // kinds fail in the call itself, bad type options with an editing error.
  const std::vector<Case> cases = {
      {"two arguments", Call("registerCallback", {Num(0), Get("f")}), "error 9"},
      {"four arguments",
       Call("registerCallback", {Num(0), Get("f"), MapOf({Str("type"), Str("edit")}), Num(1)}),
       "error 9"},
      {"callback not a function",
       Call("registerCallback", {Num(0), Str("f"), MapOf({Str("type"), Str("edit")})}), "error 10"},
      {"options not a map", Call("registerCallback", {Num(0), Get("f"), Str("edit")}), "error 10"},
      {"no type", Call("registerCallback", {Num(0), Get("f"), MapOf({Str("priority"), Num(1)})}),
       "editing error 2"},
      {"unknown type", Register("f", "modify"), "editing error 3"},
      {"type of the wrong case", Register("f", "Edit"), "editing error 3"},
  };
  for (const auto& c : cases) {
    // A fresh instance per row, so the callback count checked below covers that row alone and
    // shows a failed registration adds nothing.
    editing = std::make_unique<APMPScriptEventEditing>();
    EXPECT_EQ(load({Callback("f", {}), c.registration}), c.expected) << c.what;
    EXPECT_EQ(editing->callbackHandler().callbackCount(), 0u) << c.what;
  }
}

TEST(EditingCallbackHandlerTest, TheThousandthRegistrationSucceedsAndTheNextFails) {
  APMPEditingCallbackHandler handler;
  auto callback = std::make_shared<APMPFunctionValue>(u"f", std::vector<std::u16string>{},
                                                      APMPValues{}, nullptr);
  APMPError error;
  // Edit and create callbacks share the limit; every other one takes a taken priority.
  for (int i = 0; i < 1000; ++i) {
    // i / 4 gives priorities 0 through 249, each asked for four times, and odd i registers an edit
    // callback while even i registers a create one, so each kind gets 500 registrations.
    ASSERT_TRUE(handler.registerWithPriority(i / 4, callback, i % 2 ? u"edit" : u"create", &error))
        << i << ": " << DescribeError(error);
  }
  // One thousand in total across both kinds.
  EXPECT_EQ(handler.callbackCount(), 1000u);
  // Priority 5000 is free in both tables, so only the count can refuse it.
  EXPECT_FALSE(handler.registerWithPriority(5000, callback, u"edit", &error));
  EXPECT_TRUE(error.isEditing(kAPMPEditingErrorTooManyCallbacks)) << DescribeError(error);
  error = {};
  // The limit is checked before the type.
  EXPECT_FALSE(handler.registerWithPriority(5000, callback, u"other", &error));
  EXPECT_TRUE(error.isEditing(kAPMPEditingErrorTooManyCallbacks)) << DescribeError(error);
  // Neither failed call added a callback.
  EXPECT_EQ(handler.callbackCount(), 1000u);
}

TEST(EditingCallbackHandlerTest, ATakenPriorityWithNoLargerOneLeftFailsInsteadOfWrapping) {
  // A taken priority is moved to one past the table's current largest, as 5 becoming 6 shows in
  // the first test; here that largest reaches the int32 maximum.
  APMPEditingCallbackHandler handler;
  auto callback = std::make_shared<APMPFunctionValue>(u"f", std::vector<std::u16string>{},
                                                      APMPValues{}, nullptr);
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  APMPError error;
  ASSERT_TRUE(handler.registerWithPriority(kMax - 1, callback, u"edit", &error));
  // The second request for kMax - 1 is moved to kMax.
  ASSERT_TRUE(handler.registerWithPriority(kMax - 1, callback, u"edit", &error));
  ASSERT_TRUE(handler.registerWithPriority(7, callback, u"edit", &error));
  // 7 is taken and one past the largest would overflow, so both 7 and kMax fail, even though
  // values from 8 to kMax - 2 are free.
  for (const std::int32_t taken : {7, kMax}) {
    error = {};
    EXPECT_FALSE(handler.registerWithPriority(taken, callback, u"edit", &error)) << taken;
    // A priority that cannot be placed reports the same error as the callback limit.
    EXPECT_TRUE(error.isEditing(kAPMPEditingErrorTooManyCallbacks)) << DescribeError(error);
  }
  // The failed attempts left the edit table as it was.
  EXPECT_EQ(handler.editPriorities(), (std::vector<std::int32_t>{7, kMax - 1, kMax}));
  // The create table has its own largest priority.
  error = {};
  // kMax - 1 is free in the create table although the edit table holds it.
  EXPECT_TRUE(handler.registerWithPriority(kMax - 1, callback, u"create", &error));
  EXPECT_TRUE(handler.registerWithPriority(kMax - 1, callback, u"create", &error));
  EXPECT_EQ(handler.createPriorities(), (std::vector<std::int32_t>{kMax - 1, kMax}));
}

TEST_F(EventEditingTest, VerdictsTwoAndMinusOneUndoAnEditCallbacksChanges) {
  struct Case {
    const char* what;
    std::vector<Entity> ending;
    bool kept;
  };
  // In this table the changes stay only for the numbers 0, 1, 1.9 and 7; 2, -1 and 2^32 + 2 undo
  // them, and so does every non-number, a numeric string and true included.
  const std::vector<Case> cases = {
      {"returns 0", {Return(Num(0))}, true},
      {"returns 1", {Return(Num(1))}, true},
      {"returns 1.9 (read as 1)", {Return(Num(1.9))}, true},
      {"returns 7", {Return(Num(7))}, true},
      {"returns 2", {Return(Num(2))}, false},
      {"returns -1", {Return(Num(-1))}, false},
      {"returns 2^32 + 2 (read as 2)", {Return(Num(4294967298.0))}, false},
      {"returns nothing", {}, false},
      {"returns undefined", {Return(Undefined())}, false},
      {"returns the string \"1\"", {Return(Str("1"))}, false},
      {"returns true", {Return(Bool(true))}, false},
  };
  for (const auto& c : cases) {
    // A fresh instance per row so changes from one row never reach the next.
    editing = std::make_unique<APMPScriptEventEditing>();
    // Without a return the result is the rename's, a string.
    std::vector<Entity> body{On("setParamValue", {Str("extra"), Num(1)}),
                             On("setEventName", {Str("renamed")})};
    // The row's ending follows both edits, so the verdict decides their fate together.
    body.insert(body.end(), c.ending.begin(), c.ending.end());
    ASSERT_EQ(load({Callback("edit", body), Register("edit", "edit")}), "") << c.what;
    EXPECT_EQ(handle(), c.kept ? "edited" : "unchanged") << c.what;
    EXPECT_EQ(editing->eventContext().outputEvent().name(), c.kept ? "renamed" : "app_launch")
        << c.what;
    // A new parameter written from a number is stored as a double.
    EXPECT_EQ(output("extra"), c.kept ? "double 1" : "absent") << c.what;
    // hasEdits agrees with the handle result in every row, since the only callback is an edit.
    EXPECT_EQ(editing->hasEdits(), c.kept) << c.what;
  }
}

TEST_F(EventEditingTest, AnUndoingVerdictKeepsWhatEarlierCallbacksDid) {
  // Three edit callbacks at priorities 1, 2 and 3: the middle one returns 2, which undoes its own
  // changes but not the rename made by the callback before it.
  ASSERT_EQ(load({Callback("rename", {On("setEventName", {Str("renamed")}), Return(Num(0))}),
                  Callback("retract", {On("setParamValue", {Str("extra"), Num(1)}),
                                       On("setEventName", {Str("other")}), Return(Num(2))}),
                  Callback("last", {Record(On("getEventName")), Return(Num(0))}),
                  Register("rename", "edit", 1), Register("retract", "edit", 2),
                  Register("last", "edit", 3)}),
            "");
  EXPECT_EQ(handle(), "edited");
  EXPECT_EQ(editing->eventContext().outputEvent().name(), "renamed");
  // The middle callback's new parameter is gone, and its rename to "other" did not stick either.
  EXPECT_EQ(output("extra"), "absent");
  // A later callback sees the event as the undo left it.
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"\"renamed\""}));
}

TEST_F(EventEditingTest, AFailingEditCallbackEndsTheRunWithItsChangesUndone) {
  // A callback that fails partway has its own changes undone, the changes of earlier callbacks
  // kept, and no later edit or create callback runs.
  ASSERT_EQ(load({Callback("rename", {On("setEventName", {Str("renamed")}), Return(Num(0))}),
                  Callback("fail", {On("setParamValue", {Str("extra"), Num(1)}),
                                    On("setEventName", {Null()})}),
                  Callback("never", {Record(Str("ran"))}), Callback("create", {Record(Str("ran"))}),
                  Register("rename", "edit", 1), Register("fail", "edit", 2),
                  Register("never", "edit", 3), Register("create", "create")}),
            "");
  // setEventName with null is what makes the second callback fail.
  EXPECT_EQ(handle(), "error 10");
  EXPECT_EQ(output("extra"), "absent");
  EXPECT_EQ(editing->eventContext().outputEvent().name(), "renamed");
  // Neither the later edit callback nor the create callback recorded anything.
  EXPECT_TRUE(recorder->calls.empty());

  // Through the seam the error keeps its domain and code.
  platform::ErrorPtr error;
  // The base interface reports through platform::ErrorPtr instead of APMPError; the same loaded
  // program runs a second time on a fresh LaunchEvent.
  EXPECT_FALSE(static_cast<APMPEventEditing&>(*editing).handleEvent(LaunchEvent(), &error));
  ASSERT_TRUE(error);
  // The domain and the code 10 reach the platform error unchanged.
  EXPECT_EQ(error->domain(), "com.rerora.viz.measurement.pixie.ErrorDomain");
  EXPECT_EQ(error->code(), 10);
}

TEST_F(EventEditingTest, AFailingCreateCallbackKeepsTheEventsCreatedBeforeIt) {
  // Created events are not rolled back: "two", made by the failing callback itself before its bad
  // call, stays queued next to "one".
  ASSERT_EQ(load({Callback("first", {Call("eventLogger", {Str("one"), Num(1), MapOf({})})}),
                  Callback("second", {Call("eventLogger", {Str("two"), Num(2), MapOf({})}),
                                      Call("eventLogger", {Str("three"), Num(3)})}),
                  Callback("never", {Record(Str("ran"))}), Register("first", "create", 1),
                  Register("second", "create", 2), Register("never", "create", 3)}),
            "");
  // eventLogger with two arguments fails the second callback, as it does in the
  // EventLoggerFailures table.
  EXPECT_EQ(handle(), "error 9");
  ASSERT_EQ(editing->eventsToLog().size(), 2u);
  EXPECT_EQ(editing->eventsToLog()[0].name(), "one");
  EXPECT_EQ(editing->eventsToLog()[1].name(), "two");
  // The third create callback never ran.
  EXPECT_TRUE(recorder->calls.empty());
}

// Each row: one call on the event handle, recorded; or the error it fails with.
TEST_F(EventEditingTest, TheEventHandlesMethods) {
  struct Case {
    Entity call;
    std::string expected;
  };
  // Notable rows: a non-string key reads as null, getParams lists parameters in the order
  // LaunchEvent set them, setEventName stores 12 as the string "12", both setters return what they
  // stored, and the handle's methods are not own properties.
  const std::vector<Case> cases = {
      {On("getEventName"), "\"app_launch\""},
      {On("getParamValue", {Str("count")}), "3"},
      {On("getParamValue", {Str("label")}), "\"x\""},
      {On("getParamValue", {Str("missing")}), "null"},
      {On("getParamValue", {Num(7)}), "null"},
      {On("getParams"), "{count:3,ratio:2.5,label:\"x\",_c:1}"},
      {On("getTimestamp"), "1000.5"},
      {On("setEventName", {Str("renamed")}), "\"renamed\""},
      {On("setEventName", {Num(12)}), "\"12\""},
      {On("setParamValue", {Str("count"), Num(8)}), "8"},
      {On("setParamValue", {Str("gone"), Null()}), "null"},
      {On("hasOwnProperty", {Str("getEventName")}), "false"},
      // Wrong counts, counted after the arguments are evaluated.
      {On("getEventName", {Num(1)}), "error 9"},
      {On("getParamValue"), "error 9"},
      {On("getParams", {Num(1)}), "error 9"},
      {On("getTimestamp", {Num(1)}), "error 9"},
      {On("setEventName", {Str("a"), Str("b")}), "error 9"},
      {On("setParamValue", {Str("a")}), "error 9"},
      {On("getParamValue", {Op("2", {Undefined(), Str("x"), ArrayOf({})})}), "error 7"},
      {On("setEventName", {Undefined()}), "error 10"},
      {On("setEventName", {Null()}), "error 10"},
      {On("noSuchMethod"), "error 17"},
  };
  for (const auto& c : cases) {
    editing = std::make_unique<APMPScriptEventEditing>();
    // Each row needs a fresh recorder as well, bound again, because replacing editing drops the
    // fixture's binding and calls must start empty.
    recorder = std::make_shared<Recorder>();
    editing->runtime().globalScope()->addValue(recorder, u"record");
    ASSERT_EQ(load({Callback("edit", {Record(c.call)}), Register("edit", "edit")}), "");
    const std::string result = handle();
    // On an error the row compares the error string; otherwise it compares the first recorded
    // rendering, and at() throws if the callback recorded nothing.
    EXPECT_EQ(result.starts_with("error") ? result : recorder->calls.at(0), c.expected)
        << ::testing::PrintToString(c.expected);
  }
}

// setParamValue writes through the event's type rule, the value first converted as every
// script value is.
TEST_F(EventEditingTest, SetParamValueKeepsEachParametersKind) {
  struct Case {
    const char* name;
    Entity value;
    std::string expected;
  };
  // Existing parameters keep the input's kind: count truncates 7.9 to 7 and reads "7" as 7 but
  // keeps "seven" as a string; new ones from a number or boolean become doubles, undefined an
  // empty string, a map drops its null entries, and _err and _el become integers truncated toward
  // zero although LaunchEvent has neither.
  const std::vector<Case> cases = {
      {"_c", Num(5), "int 1"},  // the client's own integer is left alone
      {"_err", Num(3.7), "int 3"},
      {"_el", Num(-3.7), "int -3"},
      {"ratio", Num(7), "double 7"},
      {"label", Num(42), "string \"42\""},
      {"label", Str("42"), "string \"42\""},  // "42" converts to the number 42
      {"count", Num(7.9), "int 7"},
      {"count", Str("7"), "int 7"},
      {"count", Str("seven"), "string \"seven\""},
      {"fresh", Num(7.5), "double 7.5"},
      {"fresh", Bool(true), "double 1"},
      {"fresh", Undefined(), "string \"\""},
      {"count", Null(), "absent"},
      {"fresh", MapOf({Str("a"), Num(1), Str("b"), Null()}), "{a: double 1}"},
  };
  for (const auto& c : cases) {
    editing = std::make_unique<APMPScriptEventEditing>();
    // Returning 0 keeps the write, so the output event shows it.
    ASSERT_EQ(load({Callback("edit", {On("setParamValue", {Str(c.name), c.value}), Return(Num(0))}),
                    Register("edit", "edit")}),
              "");
    // Only the absence of an error is checked, since rows like _c leave the event as it was and
    // report unchanged.
    EXPECT_FALSE(handle().starts_with("error")) << c.name;
    EXPECT_EQ(output(c.name), c.expected) << c.name;
  }
}

TEST_F(EventEditingTest, WhatCountsAsAnEdit) {
  struct Case {
    const char* what;
    std::vector<Entity> body;
    bool edited;
  };
  // An edit is judged by comparing the output with the input event, not by whether a setter ran:
  // writing the same value, or removing and restoring a parameter, leaves it unchanged.
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"the same integer again", {On("setParamValue", {Str("count"), Num(3)})}, false},
      {"the same floating-point number again",
       {On("setParamValue", {Str("ratio"), Num(2.5)})},
       false},
      {"the same name again", {On("setEventName", {Str("app_launch")})}, false},
      {"a rename", {On("setEventName", {Str("renamed")})}, true},
      {"a new parameter", {On("setParamValue", {Str("fresh"), Num(1)})}, true},
      {"a changed value", {On("setParamValue", {Str("count"), Num(4)})}, true},
      // The parameter only the input still has counts too.
      {"a removed parameter", {On("setParamValue", {Str("label"), Null()})}, true},
      {"a parameter removed and put back",
       {On("setParamValue", {Str("label"), Null()}), On("setParamValue", {Str("label"), Str("x")})},
       false},
  };
  for (const auto& c : cases) {
    editing = std::make_unique<APMPScriptEventEditing>();
    std::vector<Entity> body = c.body;
    // Every body ends with 0 so the verdict never undoes a row's changes.
    body.push_back(Return(Num(0)));
    ASSERT_EQ(load({Callback("edit", body), Register("edit", "edit")}), "") << c.what;
    EXPECT_EQ(handle(), c.edited ? "edited" : "unchanged") << c.what;
    EXPECT_EQ(editing->hasEdits(), c.edited) << c.what;
    // Edit callbacks that only use the handle never create events.
    EXPECT_FALSE(editing->hasCreatedEvents()) << c.what;
  }
}

TEST_F(EventEditingTest, CreatedEventsTakeTheInputsParameterKinds) {
  ASSERT_EQ(load({Callback("create", {Call("eventLogger",
                                           {Str("purchase"), Num(1234.9),
                                            MapOf({Str("count"), Num(7.8), Str("ratio"), Num(4),
                                                   Str("label"), Num(5), Str("_c"), Num(9),
                                                   Str("none"), Null(), Str("fresh"), Num(1.5)})}),
                                      Call("eventLogger", {Num(42), Undefined(), MapOf({})})}),
                  Register("create", "create")}),
            "");
  // handle reports edited because events were created, even though the input event itself was not
  // changed.
  EXPECT_EQ(handle(), "edited");
  EXPECT_FALSE(editing->hasEdits());
  EXPECT_TRUE(editing->hasCreatedEvents());
  const auto created = editing->eventsToLog();
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(created[0].name(), "purchase");
  // 1234.9 is truncated to 1234.
  EXPECT_EQ(created[0].timestamp(), 1234);
  // Created parameters follow the input event's kinds: 7.8 becomes int 7, 4 a double, 5 the string
  // "5", and _c reads as 1, not the 9 written; the null entry is dropped, leaving five parameters.
  EXPECT_EQ(Render(created[0].parameterForName("count")), "int 7");
  EXPECT_EQ(Render(created[0].parameterForName("ratio")), "double 4");
  EXPECT_EQ(Render(created[0].parameterForName("label")), "string \"5\"");
  EXPECT_EQ(Render(created[0].parameterForName("_c")), "int 1");
  EXPECT_EQ(Render(created[0].parameterForName("none")), "absent");
  EXPECT_EQ(Render(created[0].parameterForName("fresh")), "double 1.5");
  EXPECT_EQ(created[0].parameters().size(), 5u);
  // The name's string reading; undefined reads as NaN, so the timestamp is 0.
  EXPECT_EQ(created[1].name(), "42");
  EXPECT_EQ(created[1].timestamp(), 0);

  // The next event starts with none of them.
  EXPECT_EQ(handle(APMPEvent("other", 1, {})), "edited");
  // The create callback runs again for this event and makes two events, and the count stays 2
  // rather than reaching 4.
  EXPECT_EQ(editing->eventsToLog().size(), 2u);
}

TEST_F(EventEditingTest, EventLoggerFailures) {
  struct Case {
    Entity call;
    std::string expected;
  };
  // Two or four arguments fail alike, and so do a string in place of the parameter map and a map
  // in place of the timestamp, although an undefined timestamp was accepted above.
  const std::vector<Case> cases = {
      {Call("eventLogger", {Str("e"), Num(1)}), "error 9"},
      {Call("eventLogger", {Str("e"), Num(1), MapOf({}), MapOf({})}), "error 9"},
      {Call("eventLogger", {Str("e"), Num(1), Str("params")}), "error 10"},
      {Call("eventLogger", {Str("e"), MapOf({}), Num(1)}), "error 10"},
  };
  for (const auto& c : cases) {
    editing = std::make_unique<APMPScriptEventEditing>();
    ASSERT_EQ(load({Callback("create", {c.call}), Register("create", "create")}), "");
    EXPECT_EQ(handle(), c.expected);
    // A failing eventLogger call queues nothing.
    EXPECT_TRUE(editing->eventsToLog().empty());
  }
}

// A map holding the same map twice, forty levels deep: a few statements for a plain value of
// 2^40 entries. Writing it into an event stops at the conversion bound.
TEST_F(EventEditingTest, ParametersOfSharedMapsStopAtTheConversionBound) {
  // Each of the 40 assignments builds a map whose two entries hold the previous map, so the value
  // stays small in memory while its full expansion has 2^40 leaves.
  std::vector<Entity> doubling{Let("m", MapOf({Str("leaf"), Str("x")}))};
  for (int i = 0; i < 40; ++i)
    doubling.push_back(Assign("m", MapOf({Str("a"), Get("m"), Str("b"), Get("m")})));
  // The same shared map is written once through the handle and once into a created event, both
  // from an edit callback; both paths must hit the bound.
  for (const Entity& write :
       {On("setParamValue", {Str("p"), Get("m")}),
        Call("eventLogger", {Str("e"), Num(0), MapOf({Str("p"), Get("m")})})}) {
    editing = std::make_unique<APMPScriptEventEditing>();
    std::vector<Entity> body = doubling;
    body.push_back(write);
    ASSERT_EQ(load({Callback("edit", body), Register("edit", "edit")}), "");
    // The conversion gives up instead of expanding 2^40 entries, and the run fails.
    EXPECT_EQ(handle(), "error 18");
    // Neither write left a parameter p behind or queued an event.
    EXPECT_EQ(output("p"), "absent");
    EXPECT_TRUE(editing->eventsToLog().empty());
  }
}

// Every edit callback works on a copy of the event it was handed; copying an event grown to
// half a million code units for each of 200 later callbacks is paid from the event's budget.
TEST_F(EventEditingTest, CopiesOfALargeEventForLaterCallbacksArePaidFromTheBudget) {
  std::vector<Entity> grow{Let("s", Str("x"))};
  // 19 doublings of a one-character string give 2^19 = 524288 code units.
  for (int i = 0; i < 19; ++i) grow.push_back(Assign("s", Op("0", {Get("s"), Get("s")})));
  grow.push_back(On("setParamValue", {Str("p"), Get("s")}));
  ASSERT_EQ(
      load({Callback("grow", {Op("22", {Op("20", {On("getEventName"), Str("grow")}), Block(grow)}),
                              Return(Num(0))}),
            Callback("idle", {Return(Num(0))}), Register("grow", "edit", 0)}),
      "");
  // idle is fetched from the global scope after load and registered 200 times directly through the
  // handler, at priorities 1 to 200.
  const APMPValue idle = editing->runtime().globalScope()->valueForName(u"idle");
  ASSERT_EQ(idle->kind(), APMPValueKind::Function);
  APMPError error;
  for (int i = 1; i <= 200; ++i) {
    ASSERT_TRUE(editing->callbackHandler().registerWithPriority(
        i, std::static_pointer_cast<APMPFunctionValue>(idle), u"edit", &error));
  }
  // Two hundred copies of an event holding 524288 units would cost about 105 million units, and
  // the run fails instead.
  EXPECT_EQ(handle(APMPEvent("grow", 1, {})), "error 18");
  // The same instance then handles LaunchEvent without error, so the failure did not use up the
  // next event's budget.
  EXPECT_EQ(handle(), "unchanged");
}

TEST_F(EventEditingTest, EachEventHasItsOwnBudget) {
  // Endless for an event named "loop"; records the name otherwise.
  ASSERT_EQ(
      load({Callback("edit",
                     {Op("22", {Op("20", {On("getEventName"), Str("loop")}),
                                Block({Op("42", {Bool(true), Num(0), Bool(false), Block({})})}),
                                Block({Record(On("getEventName"))})})}),
            Register("edit", "edit")}),
      "");
  // The looping event fails, the next ordinary one succeeds, and the pattern repeats: the
  // exhausted budget never carries over.
  EXPECT_EQ(handle(APMPEvent("loop", 1, {})), "error 18");
  EXPECT_EQ(handle(), "unchanged");
  EXPECT_EQ(handle(APMPEvent("loop", 1, {})), "error 18");
  EXPECT_EQ(handle(), "unchanged");
  // Only the two ordinary events recorded; the looping ones failed before reaching the record.
  EXPECT_EQ(recorder->calls, (std::vector<std::string>{"\"app_launch\"", "\"app_launch\""}));
}

TEST_F(EventEditingTest, WhatAnEventMadeIsSweptUnlessSomethingLastingHoldsIt) {
  // Each run makes a function held only by a local, and keeps a map in a global.
  ASSERT_EQ(load({Declare({"kept"}),
                  Callback("edit", {Let("local", Op("51", {Str("local"), ArrayOf({}), Num(1)})),
                                    Record(Get("local")),
                                    Assign("kept", MapOf({Str("runs"), Get("local")}))}),
                  Register("edit", "edit")}),
            "");
  // After the first run the function is reachable through kept.
  EXPECT_EQ(handle(), "unchanged");
  ASSERT_EQ(recorder->seen.size(), 1u);
  // The function stays reachable through the global map until the next run replaces it.
  EXPECT_FALSE(recorder->seen[0].expired());
  // Baseline taken after one run, while one map and its function are held through kept.
  const std::size_t tracked = editing->runtime().objectManager().trackedObjectCount();
  EXPECT_EQ(handle(), "unchanged");
  ASSERT_EQ(recorder->seen.size(), 2u);
  // The second run replaced kept, so the first run's function was freed.
  EXPECT_TRUE(recorder->seen[0].expired());
  EXPECT_FALSE(recorder->seen[1].expired());
  // Nothing piles up from one event to the next.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(handle(), "unchanged");
  // Five further runs end with the same number of tracked objects as the baseline.
  EXPECT_EQ(editing->runtime().objectManager().trackedObjectCount(), tracked);
}

TEST_F(EventEditingTest, AFunctionInALocalOfTheRunIsSweptAtTheEndOfThatEvent) {
  ASSERT_EQ(load({Callback("edit", {Let("local", Op("51", {Str("local"), ArrayOf({}), Num(1)})),
                                    Record(Get("local"))}),
                  Register("edit", "edit")}),
            "");
  EXPECT_EQ(handle(), "unchanged");
  ASSERT_EQ(recorder->seen.size(), 1u);
  // It and its defining scope held each other; the sweep broke the cycle.
  EXPECT_TRUE(recorder->seen[0].expired());
}

TEST_F(EventEditingTest, CallbacksRegisteredDuringAnEventSurviveForTheNextOnes) {
  // The create callback is a function expression held by nothing but the registry.
  ASSERT_EQ(
      load({Declare({"registered"}), Assign("registered", Bool(false)),
            Callback("edit", {Op("22", {Get("registered"), Block({}),
                                        Block({Assign("registered", Bool(true)),
                                               Call("registerCallback",
                                                    {Num(0),
                                                     Op("51", {Str("late"), ArrayOf({Str("e")}),
                                                               Record(Str("late ran"))}),
                                                     MapOf({Str("type"), Str("create")})})})})}),
            Register("edit", "edit")}),
      "");
  // The first run sets registered to true and registers the late callback; later runs skip the
  // registration because registered is already true.
  EXPECT_EQ(handle(), "unchanged");
  // Registered while create callbacks had not started: it runs in this event already.
  EXPECT_EQ(recorder->calls.size(), 1u);
  // Three more events each run late once, giving four recordings in all, while the registry holds
  // just the edit callback and late.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(handle(), "unchanged");
  EXPECT_EQ(recorder->calls, std::vector<std::string>(4, "\"late ran\""));
  EXPECT_EQ(editing->callbackHandler().callbackCount(), 2u);
}

TEST(EventEditingSeamTest, TheEngineMadeEditingAnswersThePipeline) {
  // The engine hands out the seam the pipeline uses, which reports through platform::ErrorPtr.
  APMPScriptEngine engine;
  auto editing = engine.makeEventEditing();
  ASSERT_TRUE(editing);
  // No output event exists until an event has been handled.
  EXPECT_FALSE(editing->outputEvent());
  platform::ErrorPtr error;
  // No program: nothing registered, nothing edited.
  EXPECT_FALSE(editing->handleEvent(LaunchEvent(), &error));
  EXPECT_FALSE(error);
  EXPECT_FALSE(editing->hasEdits());
  ASSERT_TRUE(editing->outputEvent());
  EXPECT_TRUE(editing->outputEvent()->isEqualToEvent(LaunchEvent()));

  std::vector<Entity> program = ModulePrelude();
  program.push_back(Callback("edit", {On("setEventName", {Str("renamed")}), Return(Num(1))}));
  program.push_back(Register("edit", "edit"));
  program.push_back(Callback("create", {Call("eventLogger", {Str("extra"), Num(5), MapOf({})})}));
  program.push_back(Register("create", "create"));
  // Here loadProgram takes what Program returns directly, while the fixture's load dereferences
  // it.
  ASSERT_TRUE(editing->loadProgram(Program(program), &error)) << error->description();
  // Verdict 1 keeps the rename and the create callback queues one event, so the run reports a
  // change.
  EXPECT_TRUE(editing->handleEvent(LaunchEvent(), &error));
  EXPECT_FALSE(error);
  EXPECT_TRUE(editing->hasEdits());
  EXPECT_TRUE(editing->hasCreatedEvents());
  EXPECT_EQ(editing->outputEvent()->name(), "renamed");
  ASSERT_EQ(editing->eventsToLog().size(), 1u);
  EXPECT_EQ(editing->eventsToLog()[0].name(), "extra");
}

}  // namespace apmp_event_editing_test

namespace apmp_event_editing_test_retired {

using namespace script_harness;

TEST(EventEditingRetirementTest, AProgramThatKeepsMoreEveryEventIsRetired) {
  APMPScriptEventEditing editing;
  // Every event adds half a million slots to a global list.
  auto program = Program({
      Let("registerCallback", Call("require", {Str("internal.registerCallback")})),
      Let("kept", ArrayOf({})),
      Function("edit", {"event"},
               {Let("chunk", ArrayOf({})), Op("43", {Get("chunk"), Str("length"), Num(500000)}),
                Method(Get("kept"), "push", {Get("chunk")})}),
      Call("registerCallback", {Num(0), Get("edit"), MapOf({Str("type"), Str("edit")})}),
  });
  APMPError error;
  ASSERT_TRUE(editing.loadProgram(*program, &error)) << DescribeError(error);
  const APMPEvent event("app_launch", 1, {});
  int handled = 0;
  // Twenty events at most, so the loop ends even if the program were never retired; handled counts
  // the events that finished without error.
  while (handled < 20) {
    error = {};
    editing.handleEvent(event, &error);
    if (error) break;
    ++handled;
  }
  // 4,194,304 units kept at most: the ninth chunk goes past it.
  EXPECT_EQ(handled, 8);
  // The ninth event fails with the runtime budget error.
  EXPECT_TRUE(error.isRuntime(kAPMPErrorBudgetExhausted)) << DescribeError(error);
  // Retirement drops the program's globals, so kept now reads as undefined.
  EXPECT_EQ(editing.runtime().globalScope()->valueForName(u"kept")->kind(),
            APMPValueKind::Undefined);
  // After retirement the live units are back under the kept-units limit.
  EXPECT_LT(editing.runtime().objectManager().liveUnits(), APMPScriptEventEditing::kMaxKeptUnits);
  // From then on nothing runs, and every event fails the same way.
  for (int i = 0; i < 3; ++i) {
    error = {};
    EXPECT_FALSE(editing.handleEvent(event, &error));
    EXPECT_TRUE(error.isRuntime(kAPMPErrorBudgetExhausted));
  }
  // No event edited anything, since the callback only grows kept.
  EXPECT_FALSE(editing.hasEdits());
}

}  // namespace apmp_event_editing_test_retired
