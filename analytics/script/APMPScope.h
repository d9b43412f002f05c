// APMPScope: one level of variable bindings, with its parent, the object manager that tracks
// the values made in it, and the runtime's statement budget. A child scope inherits both from
// its parent when it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPRuntimeValue.h"

class APMPObjectManager;

class APMPScope : public std::enable_shared_from_this<APMPScope> {
 public:
  explicit APMPScope(APMPScopePtr parent = nullptr);
  ~APMPScope();
  APMPScope(const APMPScope&) = delete;
  APMPScope& operator=(const APMPScope&) = delete;

  APMPScopePtr createChildScope();
  const APMPScopePtr& parent() const { return parent_; }

  // Bound here or in an ancestor.
  bool hasName(const std::u16string& name) const;
  // The nearest binding, or undefined.
  const APMPValue& valueForName(const std::u16string& name) const;
  // Binds here, shadowing ancestors; nothing when this scope is immutable.
  void addValue(APMPValue value, const std::u16string& forName);
  void addImmutableValue(APMPValue value, const std::u16string& forName);
  // Rebinds the nearest binding of the name, or binds here when no scope has it; nothing
  // when this scope is immutable.
  void setValue(APMPValue value, const std::u16string& forName);
  void makeImmutable() { bindings_.makeImmutable(); }
  APMPPropertyMap& bindings() { return bindings_; }

  void setObjectManager(std::shared_ptr<APMPObjectManager> manager);
  // Own or inherited; null for a scope made outside a runtime.
  APMPObjectManager* objectManager() const { return objectManager_.get(); }
  const std::shared_ptr<APMPObjectManager>& sharedObjectManager() const { return objectManager_; }
  void setBudget(std::shared_ptr<APMPBudget> budget) { budget_ = std::move(budget); }
  // Own or inherited; null for a scope made outside a runtime (nothing is counted then).
  APMPBudget* budget() const { return budget_.get(); }

  // Marks the bound values of this scope and of every ancestor, once per collection, so a
  // closure keeps everything it can still read.
  void mark(APMPMarkStack& stack);

 private:
  APMPScopePtr parent_;
  APMPPropertyMap bindings_;
  std::shared_ptr<APMPObjectManager> objectManager_;
  std::shared_ptr<APMPBudget> budget_;
  std::uint64_t markedInCollection_ = 0;
};
