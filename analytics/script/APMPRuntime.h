// APMPRuntime: what holds one loaded program: the initial scope, the global scope that keeps
// the program's top-level definitions, the module creators, the collector and the statement
// budget.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "analytics/data/APMScriptServices.h"
#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPRuntimeEntityConverter.h"
#include "analytics/script/APMPScope.h"

// Module creators by name.
class APMPDynamicProvider {
 public:
  void setModuleCreator(APMPModuleCreator creator, const std::string& forName);
  // Null when none is registered under the name.
  const APMPModuleCreator* creatorForName(const std::string& name) const;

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
  APMPDynamicProvider& provider() { return provider_; }

 private:
  std::shared_ptr<APMPObjectManager> objectManager_;
  std::shared_ptr<APMPBudget> budget_;
  APMPScopePtr initialScope_;
  APMPScopePtr globalScope_;
  APMPDynamicProvider provider_;
};
