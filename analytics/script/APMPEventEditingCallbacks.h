// What a program's callbacks work with while one event is edited: the event context (the event
// handed in, the working copy and the events created), the registry of edit and create
// callbacks that runs them, the event handle every callback receives, and the two modules
// through which programs register callbacks and create events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "analytics/data/model/APMPEvent.h"
#include "analytics/script/APMPNativeFunctionValue.h"
#include "analytics/script/APMPObjectManager.h"

class APMPFunctionValue;

// The event of one run: the input as the pipeline handed it, the output that edit callbacks
// change, and the events create callbacks made. Reused from one event to the next.
class APMPEventContext {
 public:
  // An event with an empty name, timestamp 0 and no parameters.
  APMPEventContext();

  const APMPEvent& inputEvent() const { return inputEvent_; }
  APMPEvent& outputEvent() { return outputEvent_; }
  const APMPEvent& outputEvent() const { return outputEvent_; }
  void setOutputEvent(APMPEvent event) { outputEvent_ = std::move(event); }
  const std::vector<APMPEvent>& eventsToLog() const { return eventsToLog_; }

  // Replaces the input, restarts the output from a copy of it and forgets created events.
  void setInputEvent(const APMPEvent& event);
  // Each parameter is written through the event's type rule with the input event's value of
  // the same name as the value it replaces, so a created event cannot change the kind of a
  // parameter the logged event carries.
  void logEventWithName(std::string name, double timestamp, const platform::Dictionary& parameters);

 private:
  APMPEvent inputEvent_;
  APMPEvent outputEvent_;
  std::vector<APMPEvent> eventsToLog_;
};

// The edit and create callbacks of a program, each kind by priority, run for every event. A
// collector root: what the callbacks reach survives the collections after each event.
class APMPEditingCallbackHandler final : public APMPMarkable {
 public:
  // Edit and create callbacks together.
  static constexpr std::size_t kMaxCallbacks = 1000;
  static constexpr std::int32_t kDefaultPriority = 1000;

  // "edit" or "create" (else editing error 3); editing error 4 once kMaxCallbacks are
  // registered, or when a taken priority has no larger one left. A taken priority becomes
  // one past the largest of its kind, so the callback runs after those registered before it.
  bool registerWithPriority(std::int32_t priority, std::shared_ptr<APMPFunctionValue> callback,
                            const std::u16string& ruleType, APMPError* error);
  // Edit callbacks in ascending priority (verdicts 2 and -1 undo that callback's changes, a
  // failure undoes them and stops), then create callbacks (verdicts ignored, a failure
  // stops). Callbacks registered meanwhile run from the next phase or event on.
  bool triggerCallbacksWithScope(const APMPScopePtr& scope,
                                 const std::shared_ptr<APMPEventContext>& context,
                                 APMPError* error);
  // 2 when the call fails, the result's 32-bit reading when it is a number, else -1.
  std::int32_t invokeCallbackWithScope(const APMPScopePtr& scope, APMPFunctionValue& function,
                                       const APMPValue& eventHandler, APMPError* error);

  void mark(APMPMarkStack& stack) override;

  std::size_t callbackCount() const { return edit_.size() + create_.size(); }
  // The priorities in use, ascending.
  std::vector<std::int32_t> editPriorities() const;
  std::vector<std::int32_t> createPriorities() const;

 private:
  using Callbacks = std::map<std::int32_t, std::shared_ptr<APMPFunctionValue>>;
  Callbacks edit_;
  Callbacks create_;
};

// The event handle: a map whose six event methods read and change the context's output event;
// any other method name is a map's.
class APMPEventNativeFunctions final : public APMPMapValue {
 public:
  explicit APMPEventNativeFunctions(std::shared_ptr<APMPEventContext> context);

  APMPValue applyWithName(const std::u16string& name, const APMPValues& arguments,
                          const APMPScopePtr& scope, APMPError* error) override;

 private:
  std::shared_ptr<APMPEventContext> context_;
};

// "internal.registerCallback": (ignored, callback function, options map with "type" and an
// optional "priority").
class APMPRegisterCallbackNativeFunctionValue final : public APMPNativeFunctionValue {
 public:
  // Held weakly: the registry lives as long as the event editing, not as long as the module.
  explicit APMPRegisterCallbackNativeFunctionValue(
      std::weak_ptr<APMPEditingCallbackHandler> handler);
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;

 private:
  std::weak_ptr<APMPEditingCallbackHandler> handler_;
};

// "internal.eventLogger": (name, timestamp, parameters map) creates an event.
class APMPEventLogger final : public APMPNativeFunctionValue {
 public:
  explicit APMPEventLogger(std::weak_ptr<APMPEventContext> context);
  APMPValue invokeWithArguments(const APMPValues& arguments, const APMPScopePtr& scope,
                                APMPError* error) override;

 private:
  std::weak_ptr<APMPEventContext> context_;
};
