/*
 * Runs a program's event-editing callbacks against one event and gives them access to it. The
 * handler keeps edit and create callbacks keyed by priority. triggerCallbacksWithScope builds one
 * event handle over the shared context and runs each edit callback on a snapshot of the output
 * event, so a rejecting verdict or a failure can roll it back; create callbacks run afterwards.
 * Callbacks reach the output event through the handle's methods and create events through the
 * logger module, which writes into the same context. Copying or converting parameters is charged
 * to the budget by weight.
 */
#include "analytics/script/APMPEventEditingCallbacks.h"

#include <limits>
#include <utility>

#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPRuntimeEntityConverter.h"
#include "analytics/script/APMPScope.h"
#include "analytics/script/APMPValueFunctions.h"

namespace {

// What copying or converting the parameters costs: one unit per value and per code unit of
// text, containers with everything in them. Scripts pay for it from the budget of the event,
// so that a program cannot grow a parameter once and then have it copied by every later
// callback without end.
std::uint64_t weightOf(const platform::Value& value) {
  // A value costs one, plus its text length, or the weights of all array elements, or each
  // dictionary key's length plus its entry's weight. Example: a dictionary value {"ab": "xyz"}
  // weighs 1 + 2 + (1 + 3) = 7.
  std::uint64_t weight = 1;
  if (const std::string* text = value.asString()) {
    weight += text->size();
  } else if (const platform::Array* array = value.asArray()) {
    for (const auto& element : *array) weight += weightOf(element);
  } else if (const platform::Dictionary* dictionary = value.asDictionary()) {
    for (const auto& [key, entry] : *dictionary) weight += key.size() + weightOf(entry);
  }
  return weight;
}

// Top-level parameters are weighed like a dictionary value: one for the container, then each key's
// length plus its value's weight. An empty dictionary weighs 1.
std::uint64_t weightOf(const platform::Dictionary& parameters) {
  std::uint64_t weight = 1;
  for (const auto& [key, value] : parameters) weight += key.size() + weightOf(value);
  return weight;
}

}  // namespace

APMPEventContext::APMPEventContext() : inputEvent_("", 0, {}), outputEvent_("", 0, {}) {}

void APMPEventContext::setInputEvent(const APMPEvent& event) {
  // The output restarts as a copy of the input, so edits made for the previous event never carry
  // over. Events created for the previous event are dropped with it.
  inputEvent_ = event;
  outputEvent_ = event;
  eventsToLog_.clear();
}

void APMPEventContext::logEventWithName(std::string name, double timestamp,
                                        const platform::Dictionary& parameters) {
  platform::Dictionary built;
  for (const auto& [key, value] : parameters) {
    // The rule reads the value being replaced from the event it writes to: a one-parameter
    // event holding the input's value stands in for it.
    platform::Dictionary current;
    // When the input has no parameter of this name, the probe starts empty and the value is
    // written with nothing to replace.
    if (const platform::Value* existing = inputEvent_.parameters().find(key))
      current.set(key, *existing);
    APMPEvent probe("", 0, std::move(current));
    probe.setParameter(value, key);
    // A key whose value the probe does not hold after writing is left out of the created event;
    // the call itself never fails.
    if (auto written = probe.parameterForName(key)) built.set(key, std::move(*written));
  }
  // Created events accumulate in call order until the next setInputEvent clears them.
  eventsToLog_.emplace_back(std::move(name), timestamp, std::move(built));
}

bool APMPEditingCallbackHandler::registerWithPriority(std::int32_t priority,
                                                      std::shared_ptr<APMPFunctionValue> callback,
                                                      const std::u16string& ruleType,
                                                      APMPError* error) {
  // The limit counts both kinds together and is checked before the type, so an unknown type
  // against a full registry reports too-many-callbacks rather than unknown-type.
  if (callbackCount() >= kMaxCallbacks)
    return APMPSetEditingError(error, kAPMPEditingErrorTooManyCallbacks);
  Callbacks* callbacks = nullptr;
  if (ruleType == u"create") {
    callbacks = &create_;
  } else if (ruleType == u"edit") {
    callbacks = &edit_;
  } else {
    return APMPSetEditingError(error, kAPMPEditingErrorUnknownType);
  }
  // Example: with edit priorities 5 and 1000 taken, registering at 5 stores the callback at 1001,
  // after every existing edit callback. A free priority such as 7 is used as given.
  std::int64_t chosen = priority;
  if (callbacks->contains(priority)) {
    // Counted in 64 bits: past the largest 32-bit priority there is no later place to take.
    chosen = std::int64_t{callbacks->rbegin()->first} + 1;
    // Example: when the largest priority is already INT32_MAX, the next place would be 2147483648,
    // which no 32-bit key can hold.
    if (chosen > std::numeric_limits<std::int32_t>::max())
      return APMPSetEditingError(error, kAPMPEditingErrorTooManyCallbacks);
  }
  (*callbacks)[static_cast<std::int32_t>(chosen)] = std::move(callback);
  return true;
}

std::int32_t APMPEditingCallbackHandler::invokeCallbackWithScope(const APMPScopePtr& scope,
                                                                 APMPFunctionValue& function,
                                                                 const APMPValue& eventHandler,
                                                                 APMPError* error) {
  // The event handle is the callback's only argument.
  const APMPValue result = function.invokeWithArguments({eventHandler}, scope, error);
  // Callers tell a failure apart through the error slot. This 2 matches the verdict that undoes an
  // edit.
  if (*error) return 2;
  if (result->kind() == APMPValueKind::Number)
    return APMPToInt32(static_cast<const APMPNumberValue&>(*result).value());
  return -1;
}

bool APMPEditingCallbackHandler::triggerCallbacksWithScope(
    const APMPScopePtr& scope, const std::shared_ptr<APMPEventContext>& shared, APMPError* error) {
  APMPEventContext& context = *shared;
  // One handle serves every callback for this event and shares ownership of the context.
  const APMPValue handle = std::make_shared<APMPEventNativeFunctions>(shared);
  if (APMPObjectManager* manager = scope->objectManager()) manager->addObject(handle);

  // Copies: a callback may register further callbacks while its kind runs.
  const Callbacks edits = edit_;
  // If the scope has no budget, edit callbacks run uncharged.
  APMPBudget* budget = scope->budget();
  for (const auto& [priority, callback] : edits) {
    // Before each edit callback runs, it is charged the weight of the current output parameters,
    // because the snapshot below copies them.
    if (budget != nullptr && !budget->charge(weightOf(context.outputEvent().parameters()), error))
      return false;
    // The failure and rejection paths restore this snapshot. Each callback gets its own snapshot,
    // so edits already accepted from earlier callbacks stay.
    APMPEvent before = context.outputEvent();
    const std::int32_t verdict = invokeCallbackWithScope(scope, *callback, handle, error);
    if (*error) {
      context.setOutputEvent(std::move(before));
      return false;
    }
    // Any other verdict, such as 0 or 1, keeps the callback's changes, and the next edit callback
    // sees them.
    if (verdict == 2 || verdict == -1) context.setOutputEvent(std::move(before));
  }
  // Create callbacks run after all edits and see the final output event. Their results are not
  // examined and nothing is rolled back.
  const Callbacks creates = create_;
  for (const auto& [priority, callback] : creates) {
    invokeCallbackWithScope(scope, *callback, handle, error);
    // A failing create callback stops this phase, but events already logged stay in the context.
    if (*error) return false;
  }
  return true;
}

void APMPEditingCallbackHandler::mark(APMPMarkStack& stack) {
  // Both kinds are pushed, so a callback reachable only through the registry survives collections.
  for (const auto& [priority, callback] : edit_) stack.push(callback.get());
  for (const auto& [priority, callback] : create_) stack.push(callback.get());
}

std::vector<std::int32_t> APMPEditingCallbackHandler::editPriorities() const {
  std::vector<std::int32_t> priorities;
  for (const auto& [priority, callback] : edit_) priorities.push_back(priority);
  return priorities;
}

std::vector<std::int32_t> APMPEditingCallbackHandler::createPriorities() const {
  std::vector<std::int32_t> priorities;
  for (const auto& [priority, callback] : create_) priorities.push_back(priority);
  return priorities;
}

APMPEventNativeFunctions::APMPEventNativeFunctions(std::shared_ptr<APMPEventContext> context)
    : context_(std::move(context)) {}

// Methods are looked up by name in a fixed table that also gives each method's argument count.
// Names not in the table fall through to ordinary map behaviour, so the handle's own properties
// still work.
APMPValue APMPEventNativeFunctions::applyWithName(const std::u16string& name,
                                                  const APMPValues& arguments,
                                                  const APMPScopePtr& scope, APMPError* error) {
  enum class Method {
    GetEventName,
    GetParamValue,
    GetParams,
    GetTimestamp,
    SetEventName,
    SetParamValue
  };
  struct Entry {
    const char16_t* name;
    Method method;
    std::size_t count;
  };
  static constexpr Entry kMethods[] = {
      {u"getEventName", Method::GetEventName, 0}, {u"getParamValue", Method::GetParamValue, 1},
      {u"getParams", Method::GetParams, 0},       {u"getTimestamp", Method::GetTimestamp, 0},
      {u"setEventName", Method::SetEventName, 1}, {u"setParamValue", Method::SetParamValue, 2},
  };
  const Entry* entry = nullptr;
  for (const auto& candidate : kMethods) {
    if (name == candidate.name) entry = &candidate;
  }
  if (entry == nullptr) return APMPMapValue::applyWithName(name, arguments, scope, error);

  // Arguments are evaluated before their count is checked, so a call with the wrong number still
  // runs its argument expressions.
  const APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  if (!APMPCheckArgumentCount(values, entry->count, error)) return APMPUndefined();
  // Every method acts on the output event, never the input, so reads see edits made by earlier
  // callbacks.
  APMPEvent& output = context_->outputEvent();
  switch (entry->method) {
  case Method::GetEventName:
    return APMPString(APMPUTF16FromUTF8(output.name()));
  case Method::GetParamValue: {
    const std::u16string key = values[0]->stringValueOrError(error);
    if (*error) return APMPUndefined();
    APMPValue value = APMPRuntimeEntityConverter::runtimeValueFromNSObject(
        output.parameterForName(APMPUTF8FromUTF16(key)), scope, error);
    if (*error) return APMPUndefined();
    return value;
  }
  case Method::GetParams: {
    // The whole parameter set is weighed and charged before conversion, since conversion copies
    // all of it into script values.
    if (!APMPBudget::chargeCurrent(weightOf(output.parameters()), error)) return APMPUndefined();
    APMPValue value = APMPRuntimeEntityConverter::runtimeValueFromNSObject(
        platform::Value(output.parameters()), scope, error);
    if (*error) return APMPUndefined();
    return value;
  }
  case Method::GetTimestamp:
    return APMPNumber(output.timestamp());
  case Method::SetEventName: {
    const APMPValueKind kind = values[0]->kind();
    // Undefined and null are refused before any conversion to text, leaving the name unchanged.
    if (kind == APMPValueKind::Undefined || kind == APMPValueKind::Null) {
      APMPSetRuntimeError(error, kAPMPErrorArgumentKind);
      return APMPUndefined();
    }
    std::u16string renamed = values[0]->stringValueOrError(error);
    if (*error) return APMPUndefined();
    output.setName(APMPUTF8FromUTF16(renamed));
    return APMPString(std::move(renamed));
  }
  case Method::SetParamValue: {
    const std::u16string key = values[0]->stringValueOrError(error);
    if (*error) return APMPUndefined();
    // The script value is converted into a platform object and written under the UTF-8 key through
    // the event's own setter.
    auto object = APMPRuntimeEntityConverter::objectFromRuntimeValue(values[1], error);
    if (*error) return APMPUndefined();
    output.setParameter(object, APMPUTF8FromUTF16(key));
    // The unconverted argument is returned, so the caller gets back the script's own value.
    return values[1];
  }
  }
  return APMPUndefined();
}

APMPRegisterCallbackNativeFunctionValue::APMPRegisterCallbackNativeFunctionValue(
    std::weak_ptr<APMPEditingCallbackHandler> handler)
    : APMPNativeFunctionValue(u"internal.registerCallback"), handler_(std::move(handler)) {}

APMPValue APMPRegisterCallbackNativeFunctionValue::invokeWithArguments(const APMPValues& arguments,
                                                                       const APMPScopePtr& scope,
                                                                       APMPError* error) {
  const APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  if (!APMPCheckArgumentCount(values, 3, error)) return APMPUndefined();
  // The first argument is evaluated and counted but never read. The callback must be a function
  // and the options must be a map.
  if (values[1]->kind() != APMPValueKind::Function || values[2]->kind() != APMPValueKind::Map) {
    APMPSetRuntimeError(error, kAPMPErrorArgumentKind);
    return APMPUndefined();
  }
  const auto& options = static_cast<const APMPMapValue&>(*values[2]);
  // A type is required. The priority is optional and defaults to kDefaultPriority.
  if (!options.hasProperty(u"type")) {
    APMPSetEditingError(error, kAPMPEditingErrorMissingType);
    return APMPUndefined();
  }
  const std::u16string type = options.valueForProperty(u"type")->stringValueOrError(error);
  if (*error) return APMPUndefined();
  std::int32_t priority = APMPEditingCallbackHandler::kDefaultPriority;
  if (options.hasProperty(u"priority")) {
    const double number = options.valueForProperty(u"priority")->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    // Example: options {type: "edit", priority: 5} register at 5 unless 5 is already taken.
    priority = APMPToInt32(number);
  }
  // The registry goes with the event editing; a module outliving it registers nothing.
  if (const auto handler = handler_.lock()) {
    // Any registry failure comes back only through the error slot; the call itself always yields
    // undefined.
    handler->registerWithPriority(priority, std::static_pointer_cast<APMPFunctionValue>(values[1]),
                                  type, error);
  }
  return APMPUndefined();
}

APMPEventLogger::APMPEventLogger(std::weak_ptr<APMPEventContext> context)
    : APMPNativeFunctionValue(u"internal.eventLogger"), context_(std::move(context)) {}

APMPValue APMPEventLogger::invokeWithArguments(const APMPValues& arguments,
                                               const APMPScopePtr& scope, APMPError* error) {
  const APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  if (!APMPCheckArgumentCount(values, 3, error)) return APMPUndefined();
  const std::u16string name = values[0]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  // The timestamp is passed through APMPToInteger before it is stored.
  const double timestamp = APMPToInteger(values[1]->doubleValueOrError(error));
  if (*error) return APMPUndefined();
  if (values[2]->kind() != APMPValueKind::Map) {
    APMPSetRuntimeError(error, kAPMPErrorArgumentKind);
    return APMPUndefined();
  }
  // Conversion and then the charge both happen before the context is touched, so a call that fails
  // or is refused logs nothing.
  const platform::Dictionary parameters = APMPRuntimeEntityConverter::dictionaryFromMapValue(
      static_cast<const APMPMapValue&>(*values[2]), error);
  if (*error) return APMPUndefined();
  if (!APMPBudget::chargeCurrent(weightOf(parameters), error)) return APMPUndefined();
  // When the context no longer exists, the call succeeds and creates nothing.
  if (const auto context = context_.lock())
    context->logEventWithName(APMPUTF8FromUTF16(name), timestamp, parameters);
  return APMPUndefined();
}
