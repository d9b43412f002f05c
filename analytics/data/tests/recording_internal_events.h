// RecordingInternalEvents: an internal-event front for tests that keeps every event the client
// logs itself (origin, name, parameters), from any thread, installed for the lifetime of a
// ScopedInternalEvents.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "analytics/data/seams/APMDataServices.h"
#include "platform/value.h"

namespace analytics_test {

// Every override appends under mutex_, so events logged from several threads land in one vector in
// the order they took the lock. events() returns a copy, so a test can read it while logging goes
// on.
class RecordingInternalEvents : public APMInternalEventLogging {
 public:
  // One logged call, kept exactly as the client passed it.
  struct Event {
    std::string origin;
    std::string name;
    platform::Dictionary parameters;
  };

  void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                  const platform::Dictionary& parameters) override {
    std::lock_guard lock(mutex_);
    events_.push_back({origin, name, parameters});
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Event> events_;
};

class ScopedInternalEvents {
 public:
  ScopedInternalEvents() : front_(std::make_shared<RecordingInternalEvents>()) {
    APMSetInternalEventLogging(front_);
  }
  // Installs null on exit rather than whatever was installed before, so in nested scopes the inner
  // one leaves no front at all.
  ~ScopedInternalEvents() { APMSetInternalEventLogging(nullptr); }
  ScopedInternalEvents(const ScopedInternalEvents&) = delete;
  ScopedInternalEvents& operator=(const ScopedInternalEvents&) = delete;

  // Both accessors reach the recorder the constructor installed, and stay valid for the scope's
  // lifetime.
  RecordingInternalEvents& operator*() const { return *front_; }
  RecordingInternalEvents* operator->() const { return front_.get(); }

 private:
  std::shared_ptr<RecordingInternalEvents> front_;
};

}  // namespace analytics_test
