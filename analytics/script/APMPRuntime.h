// APMPRuntime: what holds one loaded program: the initial scope, the global scope that keeps
// the program's top-level definitions, the module creators, the collector and the statement
// budget.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "analytics/data/seams/APMScriptServices.h"
#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPRuntimeEntityConverter.h"
#include "analytics/script/APMPScope.h"

// Module creators by name.
class APMPDynamicProvider {
 public:
  // Replaces any earlier creator of the name.
  void setModuleCreator(APMPModuleCreator creator, const std::string& forName);
  // Runs the name's creator on every call: undefined without error when none is registered;
  // undefined and runtime error 15 when it makes nothing a script can hold.
  APMPValue moduleForName(const std::string& name, APMPError* error) const;

 private:
  std::map<std::string, APMPModuleCreator, std::less<>> creators_;
};

class APMPRuntime {
 public:
  APMPRuntime();
  // Sweeps every value the runtime made, so no cycle among them outlives it.
  ~APMPRuntime();
  APMPRuntime(const APMPRuntime&) = delete;
  APMPRuntime& operator=(const APMPRuntime&) = delete;

  static int runtimeVersion() { return 0; }

  // Converts and evaluates each entity in turn in the global scope; the last result
  // (undefined for none). A conversion or evaluation error stops it with undefined.
  APMPValue executeStatements(const APMPRuntimeEntities& entities, APMPError* error);
  // A new child of the global scope, on every call.
  APMPScopePtr getRunScope();
  std::int32_t getInstructionCount() const { return budget_->statementCount(); }
  void resetInstructionCount() { budget_->reset(); }
  APMPBudget& budget() { return *budget_; }

  const APMPScopePtr& initialScope() const { return initialScope_; }
  const APMPScopePtr& globalScope() const { return globalScope_; }
  APMPObjectManager& objectManager() { return *objectManager_; }
  void addGarbageCollectionRoot(const std::shared_ptr<APMPMarkable>& root);
  void collectGarbage();
  void setModuleCreator(APMPModuleCreator creator, const std::string& forName);
  APMPDynamicProvider& provider() { return *provider_; }

 private:
  std::shared_ptr<APMPObjectManager> objectManager_;
  std::shared_ptr<APMPBudget> budget_;
  APMPScopePtr initialScope_;
  APMPScopePtr globalScope_;
  // Shared with "require", which may outlive the runtime in a value someone still holds.
  std::shared_ptr<APMPDynamicProvider> provider_;
};
