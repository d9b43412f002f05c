// DEDOdoziverDependencies: the process-wide set of subscriber kinds the session tracker waits
// for before it sends a session's event. Each subscriber library declares itself from its load
// hook, before the SDK is configured; the tracker reads the set once, when it is created.
#pragma once

#include <cstdint>
#include <set>

#include "sessions/core/SessionsSubscriber.h"

class DEDOdoziverDependencies {
 public:
  // Adds the kind; any integer is taken, and one added twice is kept once. Names are never
  // removed.
  static void addDependencyWithName(std::int64_t name);
  // The kinds added so far.
  static std::set<SessionsSubscriberName> dependencies();
};
using SessionsDependencies = DEDOdoziverDependencies;
