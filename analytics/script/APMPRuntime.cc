/*
 * Builds one program's runtime and tears it down, and forwards roots, collections and module
 * creators to the shared collector and provider.
 */
#include "analytics/script/APMPRuntime.h"

#include "analytics/script/APMPCommandEvaluator.h"
#include "analytics/script/APMPNativeFunctions.h"

void APMPDynamicProvider::setModuleCreator(APMPModuleCreator creator, const std::string& forName) {
  creators_[forName] = std::move(creator);
}

APMPValue APMPDynamicProvider::moduleForName(const std::string& name, APMPError* error) const {
  const auto found = creators_.find(name);
  // A name with no creator, or with an empty creator, yields undefined with no error.
  if (found == creators_.end() || !found->second) return APMPUndefined();
  // A module that is no script value is as useless to a program as none at all.
  APMPValue module = std::dynamic_pointer_cast<APMPRuntimeValue>(found->second());
  if (!module) {
    APMPSetRuntimeError(error, kAPMPErrorModuleMissing);
    return APMPUndefined();
  }
  return module;
}

APMPRuntime::APMPRuntime()
    : objectManager_(std::make_shared<APMPObjectManager>()),
      budget_(std::make_shared<APMPBudget>()), initialScope_(std::make_shared<APMPScope>()),
      provider_(std::make_shared<APMPDynamicProvider>()) {
  // These are set on the initial scope before the global scope is created from it.
  initialScope_->setObjectManager(objectManager_);
  initialScope_->setBudget(budget_);
  globalScope_ = initialScope_->createChildScope();
  // The roots are held weakly, so the runtime's own pointers are what keep both scopes alive.
  objectManager_->addRoot(initialScope_);
  objectManager_->addRoot(globalScope_);
  const auto require = std::make_shared<APMPRequire>(provider_);
  require->claimTracking();
  objectManager_->addObject(require);
  globalScope_->addValue(require, u"require");
  provider_->setModuleCreator([] { return std::make_shared<APMPRuntimePlatform>(); },
                              "internal.platform");
  // The program starts with a fresh statement count.
  budget_->reset();
}

APMPRuntime::~APMPRuntime() {
  // The bindings are cleared first so the scopes let go of their values. sweepAll then breaks any
  // cycles left among the tracked values.
  globalScope_->bindings().removeAll();
  initialScope_->bindings().removeAll();
  objectManager_->sweepAll();
}

APMPValue APMPRuntime::executeStatements(const APMPRuntimeEntities& entities, APMPError* error) {
  APMPValue result = APMPUndefined();
  for (const MessageInfo* entity : entities) {
    APMPValue statement = APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(entity, error);
    if (*error) return APMPUndefined();
    // Every statement runs in the same global scope, so top-level definitions carry over between
    // calls.
    result = APMPEvaluator::evaluateStatement(statement, globalScope_, error);
    if (*error) return APMPUndefined();
  }
  return result;
}

APMPScopePtr APMPRuntime::getRunScope() { return globalScope_->createChildScope(); }

void APMPRuntime::addGarbageCollectionRoot(const std::shared_ptr<APMPMarkable>& root) {
  objectManager_->addRoot(root);
}

void APMPRuntime::collectGarbage() { objectManager_->collectGarbage(); }

void APMPRuntime::setModuleCreator(APMPModuleCreator creator, const std::string& forName) {
  provider_->setModuleCreator(std::move(creator), forName);
}
