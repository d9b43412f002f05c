/*
 * Marks and sweeps the script values of one runtime. collectGarbage gives each collection a new
 * number, marks outward from every root that is still alive through an APMPMarkStack, then calls
 * sweepAll. sweepAll sweeps each tracked object, drops the list entries whose objects have been
 * freed, and recounts liveUnits from the survivors. The factories register each new value with the
 * manager reached through the given scope, so a value made under a null scope, or a scope with no
 * manager, is never tracked or swept.
 */
#include "analytics/script/APMPObjectManager.h"

#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPScope.h"

// Waiting scopes are always handled before waiting values. Marking a scope or value may push more
// of either, so the loop runs until both stacks are empty. This gives depth-first marking without
// recursion.
void APMPMarkStack::drain() {
  while (!pending_.empty() || !scopes_.empty()) {
    if (!scopes_.empty()) {
      APMPScope* scope = scopes_.back();
      scopes_.pop_back();
      scope->mark(*this);
      continue;
    }
    APMPRuntimeValue* value = pending_.back();
    pending_.pop_back();
    value->mark(*this);
  }
}

APMPObjectManager::~APMPObjectManager() = default;

// Roots are held weakly, so a root freed later is skipped by collections. Adding the same root
// twice is not filtered out.
void APMPObjectManager::addRoot(const std::shared_ptr<APMPMarkable>& root) {
  if (root) roots_.push_back(Root{root, {}});
}

void APMPObjectManager::addRoot(const APMPScopePtr& scope) {
  if (scope) roots_.push_back(Root{{}, scope});
}

// An object added twice gets two entries and is swept once for each entry.
void APMPObjectManager::addObject(const APMPValue& object) {
  if (object) tracked_.push_back(object);
}

// Returns strong references, so these objects stay alive while the caller holds the result.
// Expired entries are left in the list.
APMPValues APMPObjectManager::trackedObjects() const {
  APMPValues objects;
  for (const auto& entry : tracked_) {
    if (APMPValue object = entry.lock()) objects.push_back(std::move(object));
  }
  return objects;
}

void APMPObjectManager::collectGarbage() {
  // The pre-increment numbers the first collection 1 and each later one the next number. The stack
  // reports that number to whatever it visits.
  APMPMarkStack stack(++collections_);
  for (const auto& root : roots_) {
    if (auto markable = root.markable.lock()) markable->mark(stack);
    if (auto scope = root.scope.lock()) scope->mark(stack);
    // Each root's reach is marked completely before the next root starts.
    stack.drain();
  }
  sweepAll();
}

void APMPObjectManager::sweepAll() {
  // Sweeping releases references, which may free objects further down the list; their
  // entries then read as empty.
  for (const auto& entry : tracked_) {
    // The locked pointer keeps the object alive for the length of its own sweep call.
    if (APMPValue object = entry.lock()) object->sweep();
  }
  // Done after every sweep, so entries whose objects were freed by the release cascade are removed
  // too.
  std::erase_if(tracked_,
                [](const std::weak_ptr<APMPRuntimeValue>& entry) { return entry.expired(); });
  // Each held value counts one unit, including null slots, and a string counts its code-unit
  // length as well. For example, a map holding "hi" and 3 adds 1+2 and 1, so 4.
  liveUnits_ = 0;
  const auto count = [this](const APMPValue& value) {
    ++liveUnits_;
    if (value && value->kind() == APMPValueKind::String)
      liveUnits_ += static_cast<const APMPStringValue&>(*value).value().size();
  };
  for (const auto& entry : tracked_) {
    const APMPValue object = entry.lock();
    if (!object) continue;
    switch (object->kind()) {
    case APMPValueKind::Map:
      static_cast<const APMPMapValue&>(*object).propertyMap().forEachValue(count);
      break;
    case APMPValueKind::Array: {
      const auto& array = static_cast<const APMPArrayValue&>(*object);
      array.propertyMap().forEachValue(count);
      for (const auto& slot : array.slots()) count(slot);
      break;
    }
    case APMPValueKind::Function:
      static_cast<const APMPFunctionValue&>(*object).propertyMap().forEachValue(count);
      break;
    default:
      break;
    }
  }
}

namespace {
void track(const APMPValue& value, const APMPScopePtr& scope) {
  if (APMPObjectManager* manager = scope ? scope->objectManager() : nullptr)
    manager->addObject(value);
}
}  // namespace

std::shared_ptr<APMPFunctionValue> APMPObjectManager::functionValueWithFunctionName(
    std::u16string functionName, std::vector<std::u16string> parameterNames, APMPValues statements,
    const APMPScopePtr& definingScope) {
  auto function = std::make_shared<APMPFunctionValue>(
      std::move(functionName), std::move(parameterNames), std::move(statements), definingScope);
  track(function, definingScope);
  return function;
}

std::shared_ptr<APMPMapValue> APMPObjectManager::mapValueWithScope(const APMPScopePtr& scope) {
  auto map = std::make_shared<APMPMapValue>();
  track(map, scope);
  return map;
}

std::shared_ptr<APMPArrayValue> APMPObjectManager::arrayValueWithScope(const APMPScopePtr& scope) {
  auto array = std::make_shared<APMPArrayValue>();
  track(array, scope);
  return array;
}

std::shared_ptr<APMPArrayValue> APMPObjectManager::arrayValueWithArray(APMPValues elements,
                                                                       const APMPScopePtr& scope) {
  auto array = std::make_shared<APMPArrayValue>(std::move(elements));
  track(array, scope);
  return array;
}

std::shared_ptr<APMPArrayValue> APMPObjectManager::subarrayWithArray(const APMPArrayValue& array,
                                                                     std::size_t location,
                                                                     std::size_t length,
                                                                     const APMPScopePtr& scope,
                                                                     APMPError* error) {
  // On an error nothing is built or tracked. The error pointer must not be null.
  APMPValues slots = array.subarrayWithRange(location, length, error);
  if (*error) return nullptr;
  return arrayValueWithArray(std::move(slots), scope);
}
