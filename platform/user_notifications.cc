/*
 * Implements the one notification center per process, which holds a weakly referenced delegate, an
 * optional authorization decision and the pending requests, all guarded by one mutex.
 * Authorization and scheduling take their answer under the mutex, then post the completion to the
 * global queue after releasing it. Foreground presentation and responses go to the delegate by
 * selector through the object runtime; a delegate that does not answer gets the completion run
 * directly. The base delegate methods complete at once with nothing shown.
 */
#include "platform/user_notifications.h"

#include <utility>

#include "platform/dispatch.h"
#include "platform/process_info.h"

namespace platform {

void UserNotificationCenterDelegate::willPresentNotification(
    UserNotificationCenter&, const UserNotification&,
    std::function<void(UserNotificationPresentationOptions)> completion) {
  // Options 0 means nothing is shown, but the completion still runs once as the delegate contract
  // requires.
  completion(0);
}

void UserNotificationCenterDelegate::didReceiveNotificationResponse(
    UserNotificationCenter&, const UserNotificationResponse&, std::function<void()> completion) {
  completion();
}

void UserNotificationCenter::load() {
  Class& cls = ObjectRuntime::registerClass<UserNotificationCenter>("UNUserNotificationCenter");
  cls.addClassMethod<std::shared_ptr<UserNotificationCenter>()>("currentNotificationCenter",
                                                                &currentNotificationCenter);
}

std::shared_ptr<UserNotificationCenter> UserNotificationCenter::currentNotificationCenter() {
  // Never destroyed: a completion may still be on its way while the process exits.
  static auto* const shared =
      new std::shared_ptr<UserNotificationCenter>(new UserNotificationCenter);
  return *shared;
}

std::shared_ptr<UserNotificationCenterDelegate> UserNotificationCenter::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}

void UserNotificationCenter::setDelegate(
    const std::shared_ptr<UserNotificationCenterDelegate>& delegate) {
  std::shared_ptr<UserNotificationCenterDelegate> previous;
  {
    std::lock_guard lock(mutex_);
    // The old delegate is taken as a strong pointer so observers receive it, and the notification
    // below runs with mutex_ released.
    previous = delegate_.lock();
    delegate_ = delegate;
  }
  didChangeValueForKey("delegate", previous, delegate);
}

void UserNotificationCenter::presentNotification(const UserNotification& notification,
                                                 UserNotificationPresentationHandler completion) {
  // One strong copy keeps the delegate alive for the whole call even if another thread replaces it
  // meanwhile.
  const auto delegate = this->delegate();
  if (delegate && ObjectRuntime::respondsToSelector(
                      *delegate, kUserNotificationCenterWillPresentSelector.name)) {
    // The completion is moved into the delegate's call, so from here the delegate alone must run
    // it.
    ObjectRuntime::send(*delegate, kUserNotificationCenterWillPresentSelector, *this, notification,
                        std::move(completion));
  } else if (completion) {
    completion(0);
  }
}

void UserNotificationCenter::receiveResponse(const UserNotificationResponse& response,
                                             std::function<void()> completion) {
  const auto delegate = this->delegate();
  if (delegate && ObjectRuntime::respondsToSelector(
                      *delegate, kUserNotificationCenterDidReceiveResponseSelector.name)) {
    ObjectRuntime::send(*delegate, kUserNotificationCenterDidReceiveResponseSelector, *this,
                        response, std::move(completion));
  } else if (completion) {
    completion();
  }
}

void UserNotificationCenter::setAuthorizationDecision(std::optional<bool> granted) {
  std::lock_guard lock(mutex_);
  decision_ = granted;
}

bool UserNotificationCenter::grantedLocked() const {
  if (decision_) return *decision_;
  // Any value but exactly "1", an absent variable included, grants.
  return ProcessInfo::processInfo().environmentValue("VILMO_NOTIFICATIONS_DENIED") != "1";
}

void UserNotificationCenter::requestAuthorizationWithOptions(UserNotificationAuthorizationOptions,
                                                             AuthorizationCompletion completion) {
  bool granted = true;
  {
    std::lock_guard lock(mutex_);
    granted = grantedLocked();
  }
  if (!completion) return;
  Queue::global()->async(
      [completion = std::move(completion), granted] { completion(granted, nullptr); });
}

void UserNotificationCenter::addNotificationRequest(
    const UserNotificationRequest& request, std::function<void(ErrorPtr error)> completion) {
  ErrorPtr error;
  {
    std::lock_guard lock(mutex_);
    if (grantedLocked()) {
      // Erasing first makes a replacement the newest entry: pending A,B,C plus a new B gives
      // A,C,B.
      std::erase_if(pending_, [&](const UserNotificationRequest& pending) {
        return pending.identifier == request.identifier;
      });
      // A replacement has already freed a slot, so only a new identifier at 64 pending drops the
      // front (oldest) entry, keeping the size at most 64.
      if (pending_.size() >= kMaxPendingNotificationRequests) pending_.erase(pending_.begin());
      pending_.push_back(request);
    } else {
      // A refused request leaves pending_ unchanged.
      error = makeError(kUserNotificationErrorDomain, kUserNotificationErrorNotificationsNotAllowed,
                        {{kLocalizedDescriptionKey, "Notifications are not allowed for this "
                                                    "application"}});
    }
  }
  if (!completion) return;
  // Success also completes asynchronously, with an empty error.
  Queue::global()->async(
      [completion = std::move(completion), error = std::move(error)] { completion(error); });
}

std::vector<UserNotificationRequest> UserNotificationCenter::pendingNotificationRequests() const {
  std::lock_guard lock(mutex_);
  // A copy is returned so callers read it without holding the mutex.
  return pending_;
}

void UserNotificationCenter::removeAllPendingNotificationRequests() {
  std::lock_guard lock(mutex_);
  pending_.clear();
}

}  // namespace platform
