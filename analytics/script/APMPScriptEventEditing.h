// APMPScriptEventEditing: the event editing of one loaded configuration, behind the
// APMPEventEditing seam of the analytics data: it owns a runtime, loads the program, registers
// the rules its activities name, and runs the callbacks they registered over each event.
#pragma once

#include <memory>
#include <string>

#include "analytics/data/seams/APMScriptServices.h"
#include "analytics/script/APMPEventEditingCallbacks.h"
#include "analytics/script/APMPRuntime.h"

class APMPMapValue;

class APMPScriptEventEditing : public APMPEventEditing {
 public:
  // What a program may keep from one event to the next (the survivors' slots, properties and
  // string units). Each event's own work is bounded by the runtime's budget; this bounds what
  // piles up over many events. A program that keeps more is retired: its global state is released
  // and every later event fails with runtime error 18, so the pipeline stores events as
  // logged.
  static constexpr std::uint64_t kMaxKeptUnits = std::uint64_t{1} << 22;

  APMPScriptEventEditing();
  // Registers the callback registry as a collector root and the modules
  // "internal.registerCallback" and "internal.eventLogger".
  explicit APMPScriptEventEditing(std::shared_ptr<APMPRuntime> runtime);
  ~APMPScriptEventEditing() override;

  void setModuleCreator(APMPModuleCreator creator, const std::string& forName) override;
  bool loadProgram(const std::shared_ptr<APMPBProgram>& program,
                   platform::ErrorPtr* error) override;

  // Runs the instructions (a top-level control value is editing error 5), then loads each
  // activity; the collector runs once everything loaded.
  bool loadProgram(const APMPBProgram& program, APMPError* error);
  // Each data entry must evaluate to a map (else editing error 6), handed to the rule the
  // activity names.
  bool loadActivityData(const APMPBOgtActivity& activity, APMPError* error);
  // Calls the function bound under the name in a fresh run scope with the rule (editing
  // error 7 when the name is bound to anything else).
  bool registerRuleWithName(const std::u16string& name, const std::shared_ptr<APMPMapValue>& rule,
                            APMPError* error);

  bool handleEvent(const APMPEvent& event, platform::ErrorPtr* error) override;
  // Runs the callbacks over the event with a fresh statement budget in a fresh run scope, then
  // collects. False when a callback failed, else whether the run edited or created anything.
  bool handleEvent(const APMPEvent& event, APMPError* error);
  // The output differs from the input, compared both ways, so that a parameter the callbacks
  // removed counts as an edit too.
  bool hasEdits() const override;
  bool hasCreatedEvents() const override;
  std::optional<APMPEvent> outputEvent() const override;
  std::vector<APMPEvent> eventsToLog() const override;

  APMPRuntime& runtime() { return *runtime_; }
  APMPEventContext& eventContext() { return *context_; }
  APMPEditingCallbackHandler& callbackHandler() { return *handler_; }

 private:
  bool loadActivityEntities(const std::u16string& name, const APMPRuntimeEntities& data,
                            APMPError* error);

  std::shared_ptr<APMPRuntime> runtime_;
  std::shared_ptr<APMPEventContext> context_;
  std::shared_ptr<APMPEditingCallbackHandler> handler_;
  bool handledAny_ = false;
  // Set once the program kept more than kMaxKeptUnits between events; it runs no more.
  bool retired_ = false;
};
