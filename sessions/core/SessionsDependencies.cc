#include "sessions/core/SessionsDependencies.h"

#include <mutex>

namespace {

// Written at load time and read at the tracker's creation, which may be on another thread
// when a library is loaded late; the lock keeps that from being a race.
struct DependencySet {
  std::mutex mutex;
  std::set<SessionsSubscriberName> names;
};

DependencySet& dependencySet() {
  static DependencySet* const set = new DependencySet;  // never destroyed: lives for the process
  return *set;
}

}  // namespace

void DEDOdoziverDependencies::addDependencyWithName(std::int64_t name) {
  DependencySet& set = dependencySet();
  std::lock_guard lock(set.mutex);
  set.names.insert(static_cast<SessionsSubscriberName>(name));
}

std::set<SessionsSubscriberName> DEDOdoziverDependencies::dependencies() {
  DependencySet& set = dependencySet();
  std::lock_guard lock(set.mutex);
  return set.names;
}
