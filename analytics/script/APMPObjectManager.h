// APMPObjectManager: the mark-and-sweep collector of one runtime. It holds its roots and the
// maps, arrays and functions made through its factories only weakly; a collection marks what
// the roots reach and sweeps the rest, which drop every reference they hold so that cycles
// among them fall apart and reference counting frees them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/script/APMPRuntimeValue.h"

class APMPArrayValue;
class APMPFunctionValue;
class APMPMapValue;

// Something a collection starts marking from: a scope, or the callback registry of event
// editing.
class APMPMarkable {
 public:
  virtual ~APMPMarkable() = default;
  virtual void mark(APMPMarkStack& stack) = 0;
};

// The values still to be marked. Marking pushes instead of recursing.
class APMPMarkStack {
 public:
  explicit APMPMarkStack(std::uint64_t collection) : collection_(collection) {}
  void push(const APMPValue& value) {
    if (value) pending_.push_back(value.get());
  }
  void push(APMPRuntimeValue* value) {
    if (value != nullptr) pending_.push_back(value);
  }
  void pushScope(APMPScope* scope) {
    if (scope != nullptr) scopes_.push_back(scope);
  }
  // Marks until nothing is pending.
  void drain();
  // Which collection this is, so scopes are visited once per collection.
  std::uint64_t collection() const { return collection_; }

 private:
  std::uint64_t collection_;
  std::vector<APMPRuntimeValue*> pending_;
  std::vector<APMPScope*> scopes_;
};

class APMPObjectManager {
 public:
  APMPObjectManager() = default;
  ~APMPObjectManager();
  APMPObjectManager(const APMPObjectManager&) = delete;
  APMPObjectManager& operator=(const APMPObjectManager&) = delete;

  // Null is ignored.
  void addRoot(const std::shared_ptr<APMPMarkable>& root);
  void addRoot(const APMPScopePtr& scope);
  void addObject(const APMPValue& object);
  std::size_t trackedObjectCount() const { return tracked_.size(); }
  // The tracked objects still alive.
  APMPValues trackedObjects() const;

  // Marks from the roots, then sweeps every tracked object: unmarked ones drop what they
  // hold; freed entries leave the tracked list.
  void collectGarbage();
  // Sweeps every tracked object as unreachable: for the end of a runtime, so that no cycle
  // outlives it.
  void sweepAll();
  // What the survivors of the last collection hold: their slots and properties, and the code
  // units of the strings among them. Between events this is what a program keeps.
  std::uint64_t liveUnits() const { return liveUnits_; }

  // Factories: the value, tracked by the manager of the given scope (when it has one).
  static std::shared_ptr<APMPFunctionValue>
  functionValueWithFunctionName(std::u16string functionName,
                                std::vector<std::u16string> parameterNames, APMPValues statements,
                                const APMPScopePtr& definingScope);
  static std::shared_ptr<APMPMapValue> mapValueWithScope(const APMPScopePtr& scope);
  static std::shared_ptr<APMPArrayValue> arrayValueWithScope(const APMPScopePtr& scope);
  static std::shared_ptr<APMPArrayValue> arrayValueWithArray(APMPValues elements,
                                                             const APMPScopePtr& scope);
  // A copy of the slots in the range (clamped to the array); null, with the error, when the
  // budget cannot pay for the copy.
  static std::shared_ptr<APMPArrayValue> subarrayWithArray(const APMPArrayValue& array,
                                                           std::size_t location, std::size_t length,
                                                           const APMPScopePtr& scope,
                                                           APMPError* error);

 private:
  struct Root {
    std::weak_ptr<APMPMarkable> markable;
    std::weak_ptr<APMPScope> scope;
  };
  std::vector<Root> roots_;
  std::vector<std::weak_ptr<APMPRuntimeValue>> tracked_;
  std::uint64_t collections_ = 0;
  std::uint64_t liveUnits_ = 0;
};
