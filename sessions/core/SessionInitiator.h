// SessionInitiator: decides when a session starts: once when observing begins (the launch),
// and each time the application becomes active after a background stay longer than the
// session time-out.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/date.h"
#include "platform/notification_center.h"

class SettingsProvider;

class SessionInitiator : public std::enable_shared_from_this<SessionInitiator> {
 public:
  using CurrentTime = std::function<platform::Date()>;
  using StartAction = std::function<void()>;

  // currentTime: the installed clock's wall time unless given.
  explicit SessionInitiator(std::shared_ptr<SettingsProvider> settings,
                            CurrentTime currentTime = &platform::Date::now);
  ~SessionInitiator();
  SessionInitiator(const SessionInitiator&) = delete;
  SessionInitiator& operator=(const SessionInitiator&) = delete;

  // Keeps the action, runs it once at once, and from then on watches the application's
  // did-resign-active and did-become-active notifications on the default center.
  void beginObserving(StartAction start);

  // The notification targets. Backgrounded notes the time; foregrounded starts a session
  // when the stay since then was longer than the time-out (never before a first background
  // stay, and again on each later activation until the next one, as the noted time stays).
  void appBackgrounded();
  void appForegrounded();

 private:
  const CurrentTime currentTime_;
  const std::shared_ptr<SettingsProvider> settings_;
  // The notifications come on the main thread, observing begins on the configuring thread.
  std::mutex mutex_;
  platform::Date backgroundTime_ = platform::Date::distantFuture();
  StartAction initiateSessionStart_ = [] {};
  platform::ObserverToken resignActiveObserver_;
  platform::ObserverToken becomeActiveObserver_;
};
