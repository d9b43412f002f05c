// DEDOdoziverProvider: the session tracker as a subscriber finds it in the default app's
// component container.
#pragma once

#include <memory>

#include "platform/object_runtime.h"
#include "sessions/core/SessionsSubscriber.h"

class DEDOdoziverProvider {
 public:
  virtual ~DEDOdoziverProvider() = default;

  // The protocol that names the tracker in a component container.
  static platform::Protocol protocol() {
    return platform::Protocol::of<DEDOdoziverProvider>("DEDOdoziverProvider");
  }

  // Tells the subscriber the current session at once and every new session after; there is
  // no unregistration.
  virtual void registerWithSubscriber(std::shared_ptr<DEDOdoziverSubscriber> subscriber) = 0;
};
