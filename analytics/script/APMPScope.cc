/*
 * Implements a chain of binding scopes: lookups, writes and marking each walk from a scope up
 * through its parents, stopping at the first scope that binds the name or at the root. A child
 * made by createChildScope holds its parent by shared pointer and copies the parent's object
 * manager and budget once, at construction. Setting either on the parent later does not reach
 * children already made.
 */
#include "analytics/script/APMPScope.h"

#include "analytics/script/APMPObjectManager.h"

APMPScope::APMPScope(APMPScopePtr parent) : parent_(std::move(parent)) {
  if (parent_) {
    objectManager_ = parent_->objectManager_;
    budget_ = parent_->budget_;
  }
}

APMPScope::~APMPScope() = default;

APMPScopePtr APMPScope::createChildScope() {
  // shared_from_this needs this scope to be owned by a shared_ptr already; a scope made on the
  // stack cannot create children.
  return std::make_shared<APMPScope>(shared_from_this());
}

bool APMPScope::hasName(const std::u16string& name) const {
  for (const APMPScope* scope = this; scope != nullptr; scope = scope->parent_.get()) {
    if (scope->bindings_.hasName(name)) return true;
  }
  return false;
}

const APMPValue& APMPScope::valueForName(const std::u16string& name) const {
  for (const APMPScope* scope = this; scope != nullptr; scope = scope->parent_.get()) {
    if (const APMPValue* value = scope->bindings_.find(name)) return *value;
  }
  return APMPUndefined();
}

void APMPScope::addValue(APMPValue value, const std::u16string& forName) {
  bindings_.setValue(std::move(value), forName);
}

void APMPScope::addImmutableValue(APMPValue value, const std::u16string& forName) {
  bindings_.setImmutableValue(std::move(value), forName);
}

void APMPScope::setValue(APMPValue value, const std::u16string& forName) {
  // The walk never starts from an immutable scope, even when the ancestor that binds the name is
  // mutable.
  if (bindings_.isImmutable()) return;
  for (APMPScope* scope = this; scope != nullptr; scope = scope->parent_.get()) {
    if (scope->bindings_.hasName(forName)) {
      // The nearest scope that binds the name takes the write, under its own immutability.
      scope->bindings_.setValue(std::move(value), forName);
      return;
    }
  }
  // No scope binds the name, so it becomes a new binding in this scope rather than in the root.
  bindings_.setValue(std::move(value), forName);
}

void APMPScope::setObjectManager(std::shared_ptr<APMPObjectManager> manager) {
  objectManager_ = std::move(manager);
}

void APMPScope::mark(APMPMarkStack& stack) {
  for (APMPScope* scope = this; scope != nullptr; scope = scope->parent_.get()) {
    // Every ancestor of a scope marked in this collection was marked by the same walk, so stopping
    // here is enough. Sibling scopes then push their shared ancestors' values only once.
    if (scope->markedInCollection_ == stack.collection()) return;
    scope->markedInCollection_ = stack.collection();
    scope->bindings_.forEachValue([&stack](const APMPValue& value) { stack.push(value); });
  }
}
