// APMPScriptEventEditing: the event editing of one loaded configuration, behind the
// APMPEventEditing seam of the analytics data: it owns a runtime, loads the program and
// registers the rules its activities name.
#pragma once

#include <memory>
#include <string>

#include "analytics/data/APMScriptServices.h"
#include "analytics/script/APMPRuntime.h"

class APMPMapValue;

class APMPScriptEventEditing : public APMPEventEditing {
 public:
  APMPScriptEventEditing();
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

  APMPRuntime& runtime() { return *runtime_; }

 private:
  bool loadActivityEntities(const std::u16string& name, const APMPRuntimeEntities& data,
                            APMPError* error);

  std::shared_ptr<APMPRuntime> runtime_;
};
