// What event editing costs each logged event: a program of ten edit callbacks (each reads a
// parameter, writes one, and renames the event when its name matches) run over an event of
// eight parameters, by the project's event editing against the floor of bench/script_floor.h:
// a plain evaluator written apart from the project, holding the same ten callbacks (both
// sides' statements are built from one description of the program) and doing the same
// editing: a copy of the event, each callback in priority order with the event's weight
// charged, a copy kept to undo it, its verdict, and the edited event compared with the logged
// one. Counter "statements": evaluations per edited event, equal on both sides.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <benchmark/benchmark.h>

#include "analytics/data/model/APMPEvent.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPScriptEventEditing.h"
#include "analytics/script/APMPStatementValue.h"
#include "bench/ratio_reporter.h"
#include "bench/script_floor.h"

namespace {

constexpr int kCallbacks = 10;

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

// The body of callback n, written once for both sides:
// event.setParamValue("edit_n", event.getParamValue("count_<n % 4>") + n); renames
// "app_launch" to "app_started"; returns 0 so its changes are kept.
template <typename S> std::vector<typename S::Node> CallbackBody(int n) {
  using Node = typename S::Node;
  const auto onEvent = [](const char* method, std::vector<Node> arguments) {
    return S::op(2, {S::op(15, {S::str("event")}), S::str(method), S::op(7, std::move(arguments))});
  };
  return {onEvent("setParamValue",
                  {S::str("edit_" + std::to_string(n)),
                   S::op(0, {onEvent("getParamValue", {S::str("count_" + std::to_string(n % 4))}),
                             S::num(n)})}),
          S::op(22, {S::op(20, {onEvent("getEventName", {}), S::str("app_launch")}),
                     S::op(46, {onEvent("setEventName", {S::str("app_started")})})}),
          S::op(36, {S::num(0)})};
}

// The logged event: four integer and four string parameters.
constexpr double kTimestamp = 1'700'000'000;
std::string CountName(int p) { return "count_" + std::to_string(p); }
std::string LabelName(int p) { return "label_" + std::to_string(p); }

APMPEvent LoggedEvent() {
  platform::Dictionary parameters;
  for (int p = 0; p < 4; ++p) {
    parameters.set(CountName(p), platform::Value(std::int64_t{p}));
    parameters.set(LabelName(p), platform::Value("value"));
  }
  return APMPEvent("app_launch", kTimestamp, std::move(parameters));
}

void RegisterCallbacks(APMPScriptEventEditing& editing) {
  const APMPScopePtr& global = editing.runtime().globalScope();
  for (int n = 0; n < kCallbacks; ++n) {
    auto callback = APMPObjectManager::functionValueWithFunctionName(
        APMPAsciiUTF16("edit" + std::to_string(n)), {u"event"}, CallbackBody<ProjectStatements>(n),
        global);
    APMPError error;
    editing.callbackHandler().registerWithPriority(n, callback, u"edit", &error);
  }
}

void EditedEvent_Project(benchmark::State& state) {
  APMPScriptEventEditing editing;
  RegisterCallbacks(editing);
  const APMPEvent event = LoggedEvent();
  APMPError error;
  for (auto _ : state) {
    if (!editing.handleEvent(event, &error) || error) {
      state.SkipWithError("the event was not edited as the program says");
      return;
    }
  }
  state.counters["statements"] = editing.runtime().getInstructionCount();
}

// ---- The floor

using script_floor::Event;
using script_floor::Param;

// The floor's program: its callbacks in priority order, each a body taking "event".
struct FloorCallback {
  std::int32_t priority;
  std::vector<script_floor::Node> body;
};

// What copying the parameters is charged against the event's budget, as the project counts
// it: one unit for the parameters, and per parameter its name, one for the value and a
// string's length.
std::uint64_t Weight(const Event& event) {
  std::uint64_t weight = 1;
  for (const auto& [name, param] : event.params) {
    weight += name.size() + 1;
    if (const auto* text = std::get_if<std::string>(&param)) weight += text->size();
  }
  return weight;
}

class FloorEditing {
 public:
  explicit FloorEditing(std::vector<FloorCallback> callbacks) : callbacks_(std::move(callbacks)) {}

  // Whether the callbacks ran without error and changed the event; `output` is the event as
  // they left it.
  bool handleEvent(const Event& input, Event& output) {
    evaluator_.reset();
    output = input;
    evaluator_.event = &output;
    script_floor::Value handle;
    handle.kind = script_floor::Kind::Event;
    for (const FloorCallback& callback : callbacks_) {
      if (!evaluator_.charge(Weight(output))) return false;
      Event before = output;
      const script_floor::Value verdict = evaluator_.call(callback.body, "event", handle, global_);
      if (evaluator_.error) {
        output = std::move(before);
        return false;
      }
      const std::int32_t code = verdict.kind == script_floor::Kind::Number
                                    ? static_cast<std::int32_t>(verdict.number)
                                    : -1;
      if (code == 2 || code == -1) output = std::move(before);
    }
    return !(output == input);
  }
  std::int32_t statements() const { return evaluator_.statements; }

 private:
  std::vector<FloorCallback> callbacks_;
  script_floor::Scope global_;
  script_floor::Evaluator evaluator_;
};

Event FloorLoggedEvent() {
  Event event{"app_launch", kTimestamp, {}};
  for (int p = 0; p < 4; ++p) {
    event.params.emplace_back(CountName(p), std::int64_t{p});
    event.params.emplace_back(LabelName(p), std::string("value"));
  }
  return event;
}

// Whether the floor's edited event is the project's, parameter for parameter and kind for
// kind (checked once, outside the timing).
bool SameEvent(const Event& floor, const APMPEvent& project) {
  if (floor.name != project.name() || floor.timestamp != project.timestamp() ||
      floor.params.size() != project.parameters().size())
    return false;
  for (const auto& [name, param] : floor.params) {
    const platform::Value* value = project.parameters().find(name);
    if (value == nullptr) return false;
    if (const auto* text = std::get_if<std::string>(&param)) {
      if (value->asString() == nullptr || *value->asString() != *text) return false;
    } else if (const auto* integer = std::get_if<std::int64_t>(&param)) {
      if (value->type() != platform::Value::Type::Int || value->asInt() != *integer) return false;
    } else if (value->type() != platform::Value::Type::Double ||
               value->asDouble() != std::get<double>(param)) {
      return false;
    }
  }
  return true;
}

void EditedEvent_Floor(benchmark::State& state) {
  std::vector<FloorCallback> callbacks;
  for (int n = 0; n < kCallbacks; ++n)
    callbacks.push_back({n, CallbackBody<script_floor::Statements>(n)});
  FloorEditing editing(std::move(callbacks));
  const Event event = FloorLoggedEvent();
  Event output;
  {
    APMPScriptEventEditing project;
    RegisterCallbacks(project);
    APMPError error;
    if (!project.handleEvent(LoggedEvent(), &error) || !editing.handleEvent(event, output) ||
        !SameEvent(output, *project.outputEvent()) ||
        editing.statements() != project.runtime().getInstructionCount()) {
      state.SkipWithError("the floor edits the event otherwise than the project");
      return;
    }
  }
  for (auto _ : state) {
    if (!editing.handleEvent(event, output)) {
      state.SkipWithError("the event was not edited as the program says");
      return;
    }
  }
  state.counters["statements"] = editing.statements();
}

BENCHMARK(EditedEvent_Project)->Unit(benchmark::kMicrosecond);
BENCHMARK(EditedEvent_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
