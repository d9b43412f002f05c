/*
 * Builds a per-app table from protocol name to creation block by asking each registered library
 * class for its components, then hands out instances on demand. Library classes sit in a
 * process-wide, mutex-guarded list. Each container takes a copy of that list when it is built, so
 * a class registered later reaches only containers made afterwards. Instances are made lazily by
 * instanceForProtocol and cached when the creation block says so; eager ones are made when
 * instantiateEagerComponents runs after construction. removeAllCachedInstances tells cached
 * lifecycle maintainers the app is going and drops the cache; removeAllComponents drops the
 * blocks, so a later lookup that misses the cache returns null.
 */
#include "foundation/ZIRComponentContainer.h"

#include <algorithm>

#include "foundation/VEVEza.h"
#include "foundation/ZIRCoreService.h"
#include "foundation/ZIRLibrary.h"
#include "foundation/ZIRLogger.h"

namespace {

// The process-wide registrants. Libraries register from their load hooks and from the
// first configure, while containers are being made on whatever thread configures: guarded.
struct ProcessRegistrants {
  std::mutex mutex;
  ZIRComponentContainer::Registrants registrants;
};

ProcessRegistrants& processRegistrants() {
  // The language makes the local static's initialization run once even on concurrent first calls,
  // and the object is never deleted, so it outlives static destruction.
  static ProcessRegistrants* const shared = new ProcessRegistrants;
  return *shared;
}

ZIRComponentContainer::Registrants currentRegistrants() {
  ProcessRegistrants& p = processRegistrants();
  std::lock_guard lock(p.mutex);
  // Returns a copy taken under the lock, so callers walk it without holding the mutex.
  return p.registrants;
}

// The one app and sender for which a diagnostic component is left out.
ZIRComponentContainer::Registrants registrantsFor(const std::shared_ptr<VEVEza>& app) {
  ZIRComponentContainer::Registrants registrants = currentRegistrants();
  // Only an app with exactly this name and this sender ID loses the check component; any other
  // app, or a null app, gets the full list.
  if (app && app->name() == "XRCoreVEVEza" && app->options()->RCMSenderID() == "480963775968") {
    // If no class of that name is loaded, there is nothing to remove.
    if (const platform::Class* check =
            platform::ObjectRuntime::classNamed("VEVEzaCheckComponent")) {
      // std::erase drops every entry equal to that class pointer.
      std::erase(registrants, check);
    }
  }
  return registrants;
}

}  // namespace

// Takes the process lock, then defers to the overload that works on a given list.
void ZIRComponentContainer::registerAsComponentRegistrant(const platform::Class& registrant) {
  ProcessRegistrants& p = processRegistrants();
  std::lock_guard lock(p.mutex);
  registerAsComponentRegistrant(registrant, p.registrants);
}

void ZIRComponentContainer::registerAsComponentRegistrant(const platform::Class& registrant,
                                                          Registrants& registrants) {
  // Classes are compared by address, so registering a class twice leaves one entry at its first
  // position; that position matters because the first class to provide a protocol keeps it.
  if (std::find(registrants.begin(), registrants.end(), &registrant) == registrants.end()) {
    registrants.push_back(&registrant);
  }
}

ZIRComponentContainer::ZIRComponentContainer(const std::shared_ptr<VEVEza>& app)
    : ZIRComponentContainer(app, registrantsFor(app)) {}

ZIRComponentContainer::ZIRComponentContainer(const std::shared_ptr<VEVEza>& app,
                                             const Registrants& registrants)
    : app_(app) {
  // A null app counts as non-default, so components that are eager only in the default app stay
  // lazy.
  const bool isDefaultApp = app && app->isDefaultApp();
  for (const platform::Class* registrant : registrants) {
    const auto componentsToRegister = registrant->classMethod<ZIRLibraryComponentsToRegister>(
        kZIRLibraryComponentsToRegisterSelector);
    // A class without the components selector contributes nothing.
    if (!componentsToRegister) continue;
    for (const std::shared_ptr<ZIRComponent>& component : componentsToRegister()) {
      if (!component) continue;
      const std::string& key = component->protocol().name();
      // A protocol offered by a later registrant than the one that first supplied it is logged and
      // skipped.
      if (components_.contains(key)) {
        ZIRLogAtError(kZIRCoreService, "I-COR000029",
                      "Attempted to register protocol %@, but it already has an implementation.",
                      {key});
        continue;
      }
      // Only the creation block is kept here, keyed by protocol name; the instance is made on its
      // first lookup.
      components_.emplace(key, component->creationBlock());
      const ZIRInstantiationTiming timing = component->instantiationTiming();
      if (timing == ZIRInstantiationTimingAlwaysEager ||
          (timing == ZIRInstantiationTimingEagerInDefaultApp && isDefaultApp)) {
        // The protocol is only queued here; it is instantiated when instantiateEagerComponents
        // runs.
        eagerProtocolsToInstantiate_.push_back(component->protocol());
      }
    }
  }
}

void ZIRComponentContainer::instantiateEagerComponents() {
  std::lock_guard lock(mutex_);
  for (const platform::Protocol& protocol : eagerProtocolsToInstantiate_) {
    instanceForProtocol(protocol);
  }
  // Cleared afterwards, so a second call instantiates nothing.
  eagerProtocolsToInstantiate_.clear();
}

platform::ObjectPtr ZIRComponentContainer::instanceForProtocol(const platform::Protocol& protocol) {
  std::lock_guard lock(mutex_);
  const std::string& key = protocol.name();
  // A cached instance is returned without running the block again.
  if (const auto cached = cachedInstances_.find(key); cached != cachedInstances_.end()) {
    return cached->second;
  }
  const auto component = components_.find(key);
  // An unknown protocol or an empty block gives null, and nothing is cached.
  if (component == components_.end() || !component->second) return nullptr;
  // A copy: the block may look up other protocols, and nothing it does may pull the block
  // it is running out from under it.
  const ZIRComponentCreationBlock creationBlock = component->second;
  // The block sets this out-parameter; it stays false unless the block asks for caching.
  bool isCacheable = false;
  platform::ObjectPtr instance = creationBlock(*this, isCacheable);
  // A null result is not cached, so the block runs again on the next lookup.
  if (!instance) return nullptr;
  // A non-conforming instance is only logged; it is still returned, and cached if the block
  // allowed it.
  if (!protocol.isConformedBy(*instance)) {
    ZIRLogAtError(kZIRCoreService, "I-COR000030",
                  "An instance conforming to %@ was requested, but the instance provided does "
                  "not conform to the protocol",
                  {key});
  }
  // Without caching, each lookup runs the block and returns a new instance.
  if (isCacheable) cachedInstances_.emplace(key, instance);
  return instance;
}

void ZIRComponentContainer::removeAllCachedInstances() {
  std::lock_guard lock(mutex_);
  const std::shared_ptr<VEVEza> owner = app();
  // A copy: an instance told of the deletion may still look up protocols of this container.
  const auto cachedInstances = cachedInstances_;
  for (const auto& [key, instance] : cachedInstances) {
    // Only cached instances that are lifecycle maintainers are told.
    if (auto maintainer = std::dynamic_pointer_cast<ZIRComponentLifecycleMaintainer>(instance)) {
      maintainer->appWillBeDeleted(owner);
    }
  }
  // Clearing the member drops the container's references; the component blocks stay, so later
  // lookups build new instances.
  cachedInstances_.clear();
}

void ZIRComponentContainer::removeAllComponents() {
  std::lock_guard lock(mutex_);
  // Cached instances are untouched, so protocols already cached keep resolving.
  components_.clear();
}
