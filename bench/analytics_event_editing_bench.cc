// What event editing costs each logged event: a program of ten edit callbacks (each reads a
// parameter, writes one, and renames the event when its name matches) run over an event of
// eight parameters, against the floor of the same event handed to an event editing with no
// program loaded (the copy of the event, the fresh budget and run scope, and the collection
// every event pays). Counter "statements": evaluations per edited event.
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "analytics/data/model/APMPEvent.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPScriptEventEditing.h"
#include "analytics/script/APMPStatementValue.h"
#include "bench/ratio_reporter.h"

namespace {

constexpr int kCallbacks = 10;

// Statements as the converter makes them from a program.
APMPValue Op(const char16_t* name, APMPValues arguments = {}) {
  return std::make_shared<APMPStatementValue>(name, std::move(arguments));
}
APMPValue Str(std::u16string text) { return APMPString(std::move(text)); }
APMPValue Num(double number) { return APMPNumber(number); }
APMPValue Get(const char16_t* name) { return Op(u"15", {Str(name)}); }
// event.method(arguments...)
APMPValue OnEvent(const char16_t* method, APMPValues arguments = {}) {
  return Op(u"2", {Get(u"event"), Str(method), Op(u"7", std::move(arguments))});
}

APMPEvent LoggedEvent() {
  platform::Dictionary parameters;
  for (int p = 0; p < 4; ++p) {
    parameters.set("count_" + std::to_string(p), platform::Value(std::int64_t{p}));
    parameters.set("label_" + std::to_string(p), platform::Value("value"));
  }
  return APMPEvent("app_launch", 1'700'000'000, std::move(parameters));
}

// Callback n: event.setParamValue("edit_n", event.getParamValue("count_<n % 4>") + n); renames
// "app_launch" to "app_started"; returns 0 so its changes are kept.
void RegisterCallbacks(APMPScriptEventEditing& editing) {
  const APMPScopePtr& global = editing.runtime().globalScope();
  for (int n = 0; n < kCallbacks; ++n) {
    const std::u16string count = APMPAsciiUTF16("count_" + std::to_string(n % 4));
    APMPValues body{
        OnEvent(u"setParamValue", {Str(APMPAsciiUTF16("edit_" + std::to_string(n))),
                                   Op(u"0", {OnEvent(u"getParamValue", {Str(count)}), Num(n)})}),
        Op(u"22", {Op(u"20", {OnEvent(u"getEventName"), Str(u"app_launch")}),
                   Op(u"46", {OnEvent(u"setEventName", {Str(u"app_started")})})}),
        Op(u"36", {Num(0)})};
    auto callback = APMPObjectManager::functionValueWithFunctionName(
        APMPAsciiUTF16("edit" + std::to_string(n)), {u"event"}, std::move(body), global);
    APMPError error;
    editing.callbackHandler().registerWithPriority(n, callback, u"edit", &error);
  }
}

void EditedEvent(benchmark::State& state, bool withProgram) {
  APMPScriptEventEditing editing;
  if (withProgram) RegisterCallbacks(editing);
  const APMPEvent event = LoggedEvent();
  APMPError error;
  for (auto _ : state) {
    const bool edited = editing.handleEvent(event, &error);
    if (error || edited != withProgram) {
      state.SkipWithError("the event was not edited as the program says");
      return;
    }
  }
  state.counters["statements"] = editing.runtime().getInstructionCount();
}

void EditedEvent_Project(benchmark::State& state) { EditedEvent(state, true); }
void EditedEvent_Floor(benchmark::State& state) { EditedEvent(state, false); }
BENCHMARK(EditedEvent_Project)->Unit(benchmark::kMicrosecond);
BENCHMARK(EditedEvent_Floor)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
