/*
 * Turns application activity into session starts: the stored action runs once at launch and again
 * whenever the application becomes active after a background stay longer than the settings'
 * time-out. The background time and the action are shared between the configuring thread and the
 * notification blocks, so both are touched only under the mutex. The blocks hold the initiator
 * weakly, so it must already be owned by a shared pointer when beginObserving is called.
 */
#include "sessions/core/SessionInitiator.h"

#include <utility>

#include "platform/application.h"
#include "sessions/settings/SettingsProvider.h"

SessionInitiator::SessionInitiator(std::shared_ptr<SettingsProvider> settings,
                                   CurrentTime currentTime)
    : currentTime_(std::move(currentTime)), settings_(std::move(settings)) {}

SessionInitiator::~SessionInitiator() {
  // The tracker lives as long as the process; an initiator that goes earlier (a test's) must
  // not leave the default center calling into it.
  platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
  center.removeObserver(resignActiveObserver_);
  center.removeObserver(becomeActiveObserver_);
}

void SessionInitiator::beginObserving(StartAction start) {
  StartAction launch;
  {
    std::lock_guard lock(mutex_);
    initiateSessionStart_ = std::move(start);
    // Copied out so the launch runs after the lock is released; an action that reached back into
    // the initiator would otherwise lock the mutex it already holds.
    launch = initiateSessionStart_;
  }
  launch();

  const std::weak_ptr<SessionInitiator> weakSelf = weak_from_this();
  platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
  auto resign = center.addObserver(platform::kApplicationDidResignActiveNotification, nullptr,
                                   nullptr, [weakSelf](const platform::Notification&) {
                                     if (auto self = weakSelf.lock()) self->appBackgrounded();
                                   });
  auto become = center.addObserver(platform::kApplicationDidBecomeActiveNotification, nullptr,
                                   nullptr, [weakSelf](const platform::Notification&) {
                                     if (auto self = weakSelf.lock()) self->appForegrounded();
                                   });
  std::lock_guard lock(mutex_);
  resignActiveObserver_ = std::move(resign);
  becomeActiveObserver_ = std::move(become);
}

void SessionInitiator::appBackgrounded() {
  const platform::Date now = currentTime_();
  std::lock_guard lock(mutex_);
  backgroundTime_ = now;
}

void SessionInitiator::appForegrounded() {
  const platform::Date now = currentTime_();
  StartAction start;
  double elapsed = 0;
  {
    std::lock_guard lock(mutex_);
    // Negative while no background stay was noted: the far-future date is still there.
    elapsed = now.timeIntervalSince(backgroundTime_);
    start = initiateSessionStart_;
  }
  // Example: backgrounded at 100 s and foregrounded at 1,900 s gives 1,800 s, which starts a
  // session only when the time-out is below 1,800 s.
  if (elapsed > settings_->timeoutSeconds()) start();
}
