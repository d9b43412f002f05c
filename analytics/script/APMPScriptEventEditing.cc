/*
 * Loads a program into a script runtime and runs its callbacks over events. Loading executes the
 * top-level instructions, then evaluates each activity's data entries to maps and passes each map
 * to the function bound under the activity's name. handleEvent puts the event into the shared
 * context, runs the handler's callbacks with a reset statement count, and collects garbage. A
 * program whose surviving state grows too large is retired, after which every event fails. The
 * platform-error overloads wrap the APMPError ones and convert a failure only when the caller gave
 * a place for it.
 */
#include "analytics/script/APMPScriptEventEditing.h"

#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPStatementValue.h"

namespace {

// Field indexes of the program messages.
constexpr std::int32_t kProgramInstructions = 0;
constexpr std::int32_t kProgramActivities = 1;
constexpr std::int32_t kActivitiesList = 0;
constexpr std::int32_t kActivityName = 0;
constexpr std::int32_t kActivityData = 1;

// The singular message field's info, or null when absent or not a message.
const MessageInfo* nestedInfo(const MessageInfo* info, std::int32_t index) {
  // The bounds and null checks come first, so a malformed info yields null instead of reading past
  // types or values.
  if (info == nullptr || info->values == nullptr || info->types == nullptr || index < 0 ||
      index >= info->fieldCount)
    return nullptr;
  const std::int32_t type = info->types[index];
  // A repeated message field holds a list rather than one nested message, so it is rejected like a
  // scalar field.
  if ((type & NanoTypeRepeated) != 0 || (type & NanoTypeMessage) == 0) return nullptr;
  return static_cast<const MessageInfo*>(info->values[index]);
}

}  // namespace

APMPScriptEventEditing::APMPScriptEventEditing()
    : APMPScriptEventEditing(std::make_shared<APMPRuntime>()) {}

// A null runtime handed in is replaced by a fresh one, so runtime_ is never null afterwards.
APMPScriptEventEditing::APMPScriptEventEditing(std::shared_ptr<APMPRuntime> runtime)
    : runtime_(runtime ? std::move(runtime) : std::make_shared<APMPRuntime>()),
      context_(std::make_shared<APMPEventContext>()),
      handler_(std::make_shared<APMPEditingCallbackHandler>()) {
  // As a collector root, the handler keeps what it holds from being collected between events.
  runtime_->addGarbageCollectionRoot(handler_);
  // A runtime handed in may outlive this editing: its creators hold the registry and the
  // context weakly.
  const std::weak_ptr<APMPEditingCallbackHandler> handler = handler_;
  runtime_->setModuleCreator(
      [handler]() -> std::shared_ptr<APMPModule> {
        return std::make_shared<APMPRegisterCallbackNativeFunctionValue>(handler);
      },
      "internal.registerCallback");
  const std::weak_ptr<APMPEventContext> context = context_;
  runtime_->setModuleCreator(
      [context]() -> std::shared_ptr<APMPModule> {
        return std::make_shared<APMPEventLogger>(context);
      },
      "internal.eventLogger");
}

APMPScriptEventEditing::~APMPScriptEventEditing() = default;

void APMPScriptEventEditing::setModuleCreator(APMPModuleCreator creator,
                                              const std::string& forName) {
  runtime_->setModuleCreator(std::move(creator), forName);
}

bool APMPScriptEventEditing::loadProgram(const std::shared_ptr<APMPBProgram>& program,
                                         platform::ErrorPtr* error) {
  APMPError failure;
  // No program is an empty one: nothing to run, nothing to register.
  const bool loaded = program ? loadProgram(*program, &failure) : true;
  if (!loaded && error != nullptr) *error = failure.platformError();
  return loaded;
}

bool APMPScriptEventEditing::loadProgram(const APMPBProgram& program, APMPError* error) {
  const APMPValue result =
      runtime_->executeStatements(APMPRuntimeEntitiesOf(program, kProgramInstructions), error);
  // An error from the instructions stops loading before any activity is read.
  if (*error) return false;
  if (APMPIsControlValue(result))
    return APMPSetEditingError(error, kAPMPEditingErrorControlValueAtTopLevel);
  const MessageInfo* activities = nestedInfo(program.messageInfo(), kProgramActivities);
  if (activities != nullptr) {
    const APMPBorrowedMessage list(activities);
    for (const MessageInfo* activity : APMPRuntimeEntitiesOf(list, kActivitiesList)) {
      const APMPBorrowedMessage borrowed(activity);
      // A missing name becomes empty; unless something is bound under the empty name, the lookup
      // then gives editing error 7.
      auto name = nano_get_string(&borrowed, kActivityName);
      if (!loadActivityEntities(APMPUTF16FromUTF8(name.value_or(std::string())),
                                APMPRuntimeEntitiesOf(borrowed, kActivityData), error))
        return false;
    }
  }
  // Collection runs only after a full load; every early failure returns before it.
  runtime_->collectGarbage();
  return true;
}

bool APMPScriptEventEditing::loadActivityData(const APMPBOgtActivity& activity, APMPError* error) {
  auto name = nano_get_string(&activity, kActivityName);
  return loadActivityEntities(APMPUTF16FromUTF8(name.value_or(std::string())),
                              APMPRuntimeEntitiesOf(activity, kActivityData), error);
}

bool APMPScriptEventEditing::loadActivityEntities(const std::u16string& name,
                                                  const APMPRuntimeEntities& data,
                                                  APMPError* error) {
  for (const MessageInfo* entity : data) {
    // Each entity runs as its own one-entity program, so its value can be checked alone; the first
    // failing entity stops the rest.
    const APMPValue result = runtime_->executeStatements({entity}, error);
    if (*error) return false;
    if (result->kind() != APMPValueKind::Map)
      return APMPSetEditingError(error, kAPMPEditingErrorActivityNotMap);
    if (!registerRuleWithName(name, std::static_pointer_cast<APMPMapValue>(result), error))
      return false;
  }
  return true;
}

bool APMPScriptEventEditing::registerRuleWithName(const std::u16string& name,
                                                  const std::shared_ptr<APMPMapValue>& rule,
                                                  APMPError* error) {
  const APMPScopePtr scope = runtime_->getRunScope();
  const APMPValue function = scope->valueForName(name);
  if (function->kind() != APMPValueKind::Function)
    return APMPSetEditingError(error, kAPMPEditingErrorRuleNotFunction);
  // The function's return value is dropped; only whether it set an error decides the result.
  static_cast<APMPFunctionValue&>(*function).invokeWithArguments({rule}, scope, error);
  return !*error;
}

bool APMPScriptEventEditing::handleEvent(const APMPEvent& event, platform::ErrorPtr* error) {
  APMPError failure;
  const bool result = handleEvent(event, &failure);
  if (failure && error != nullptr) *error = failure.platformError();
  return result;
}

bool APMPScriptEventEditing::handleEvent(const APMPEvent& event, APMPError* error) {
  // Set before the retired check, so outputEvent stops returning nullopt from the first event on,
  // retired or not.
  handledAny_ = true;
  context_->setInputEvent(event);
  if (retired_) return APMPSetRuntimeError(error, kAPMPErrorBudgetExhausted);
  // Restarting the count per event makes the budget bound each event's run, not all runs together.
  runtime_->resetInstructionCount();
  {
    // The block drops this function's reference to the run scope before collection, so that
    // reference does not keep the scope's values alive.
    const APMPScopePtr scope = runtime_->getRunScope();
    handler_->triggerCallbacksWithScope(scope, context_, error);
  }
  // Also after a failure: what the failed run made must not pile up.
  runtime_->collectGarbage();
  // Live units are counted after collection, so only what survives between events counts; above 1
  // << 22 = 4194304 units the program is retired.
  if (runtime_->objectManager().liveUnits() > kMaxKeptUnits) {
    retired_ = true;
    context_->setInputEvent(event);
    // Clearing the global bindings and collecting again releases what the program kept, and the
    // budget error replaces any error the callbacks set.
    runtime_->globalScope()->bindings().removeAll();
    runtime_->collectGarbage();
    return APMPSetRuntimeError(error, kAPMPErrorBudgetExhausted);
  }
  // A callback failure is reported only after the live-state check, so collection and retirement
  // happen either way.
  if (*error) return false;
  return hasEdits() || hasCreatedEvents();
}

bool APMPScriptEventEditing::hasEdits() const {
  const APMPEvent& input = context_->inputEvent();
  const APMPEvent& output = context_->outputEvent();
  return !output.isEqualToEvent(input) || !input.isEqualToEvent(output);
}

bool APMPScriptEventEditing::hasCreatedEvents() const { return !context_->eventsToLog().empty(); }

std::optional<APMPEvent> APMPScriptEventEditing::outputEvent() const {
  // Until an event has been handled there is no output to report.
  if (!handledAny_) return std::nullopt;
  return context_->outputEvent();
}

std::vector<APMPEvent> APMPScriptEventEditing::eventsToLog() const {
  return context_->eventsToLog();
}
