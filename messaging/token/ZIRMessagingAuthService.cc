#include "messaging/token/ZIRMessagingAuthService.h"

#include <algorithm>
#include <utility>

#include "messaging/checkin/ZIRMessagingCheckinService.h"
#include "messaging/checkin/ZIRMessagingCheckinStore.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "platform/notification_center.h"

namespace {

constexpr std::int64_t kLogCodeCheckinAlreadyScheduled = 25000;
constexpr std::int64_t kLogCodeScheduledCheckinError = 25001;
constexpr std::int64_t kLogCodeScheduledCheckinSuccess = 25002;
constexpr std::int64_t kLogCodeCheckinFailed = 25003;
constexpr std::int64_t kLogCodeCheckinProgress = 25004;
constexpr std::int64_t kLogCodeCheckinSaveFailed = 27004;

// How late a scheduled check-in may come, in seconds.
constexpr double kCheckinTimerTolerance = 0.5;

std::int64_t retryIntervalSeconds(std::int32_t n) {
  if (n > 9) return ZIRMessagingAuthService::kMaximumCheckinRetryIntervalSeconds;
  return std::min<std::int64_t>(std::int64_t{1} << n,
                                ZIRMessagingAuthService::kMaximumCheckinRetryIntervalSeconds);
}

bool sameCredentials(const ZIRMessagingCheckinPreferences* a,
                     const ZIRMessagingCheckinPreferences* b) {
  return a && b && a->deviceID() == b->deviceID() && a->secretToken() == b->secretToken();
}

}  // namespace

ZIRMessagingAuthService::ZIRMessagingAuthService()
    : checkinStore_(std::make_shared<ZIRMessagingCheckinStore>()),
      checkinService_(std::make_shared<ZIRMessagingCheckinService>()) {
  checkinPreferences_ = checkinStore_->cachedCheckinPreferences();
}

ZIRMessagingAuthService::~ZIRMessagingAuthService() {
  std::lock_guard lock(mutex_);
  clearScheduledCheckinTimerLocked();
}

bool ZIRMessagingAuthService::hasCheckinPlist() const { return checkinStore_->hasCheckinPlist(); }

bool ZIRMessagingAuthService::hasValidCheckinInfo() const {
  const auto preferences = checkinPreferences();
  return preferences && preferences->hasValidCheckinInfo();
}

void ZIRMessagingAuthService::fetchCheckinInfoWithHandler(CheckinHandler handler) {
  std::shared_ptr<ZIRMessagingCheckinPreferences> current;
  bool valid = false;
  {
    // Deciding and marking the check-in as running in one step, so that two callers cannot
    // both start one.
    std::lock_guard lock(mutex_);
    checkinHandlers_.push_back(std::move(handler));
    if (isCheckinInProgress_) {
      ZIRMessagingLoggerDebug(kLogCodeCheckinProgress, "Checkin is in progress\n");
      return;
    }
    current = checkinPreferences_;
    valid = current && current->hasValidCheckinInfo();
    if (!valid) isCheckinInProgress_ = true;
  }
  if (valid) {
    notifyCheckinHandlersWithCheckin(current, nullptr);
    return;
  }
  // The completion holds the service until it has answered the waiting handlers; stopping
  // the check-in service ends the request with an error, which answers them too.
  auto self = shared_from_this();
  checkinService_->checkinWithExistingCheckin(
      current, [self](std::shared_ptr<ZIRMessagingCheckinPreferences> checkin,
                      platform::ErrorPtr error) { self->didCheckin(std::move(checkin), error); });
}

void ZIRMessagingAuthService::didCheckin(std::shared_ptr<ZIRMessagingCheckinPreferences> checkin,
                                         platform::ErrorPtr error) {
  if (error || !checkin) {
    {
      std::lock_guard lock(mutex_);
      isCheckinInProgress_ = false;
    }
    ZIRMessagingLoggerDebug(kLogCodeCheckinFailed, "Failed to checkin device %@",
                            {error ? error->description() : std::string("(null)")});
    notifyCheckinHandlersWithCheckin(nullptr, error);
    return;
  }
  ZIRMessagingLoggerDebug(kLogCodeCheckinProgress, "Successfully got checkin credentials");
  bool same = false;
  {
    // The new credentials become current as the running check-in ends, so that a request
    // between the two neither starts a second check-in nor sees the old credentials.
    std::lock_guard lock(mutex_);
    same = sameCredentials(checkinPreferences_.get(), checkin.get());
    checkin->setHasPreCachedAuthCredentials(same);
    checkinPreferences_ = checkin;
    isCheckinInProgress_ = false;
  }
  auto self = shared_from_this();
  checkinStore_->saveCheckinPreferences(checkin, [self, checkin, same](platform::ErrorPtr error) {
    self->didSaveCheckin(checkin, same, error);
  });
}

void ZIRMessagingAuthService::didSaveCheckin(
    const std::shared_ptr<ZIRMessagingCheckinPreferences>& checkin, bool sameCredentials,
    platform::ErrorPtr error) {
  if (!error || sameCredentials) {
    notifyCheckinHandlersWithCheckin(checkin, nullptr);
    if (!sameCredentials) {
      platform::Queue::main()->async([] {
        platform::NotificationCenter::defaultCenter().post(kZIRMessagingCheckinFetchedNotification);
      });
    }
    return;
  }
  ZIRMessagingLoggerError(kLogCodeCheckinSaveFailed,
                          "Unable to save checkin info, resetting checkin preferences in memory.");
  {
    // Emptied in memory, so that the next request checks in again. Handlers already answered
    // may hold the object, so an empty one takes its place instead of clearing it under them.
    std::lock_guard lock(mutex_);
    if (checkinPreferences_ == checkin) {
      checkinPreferences_ = std::make_shared<ZIRMessagingCheckinPreferences>("", "");
    }
  }
  notifyCheckinHandlersWithCheckin(nullptr, error);
}

void ZIRMessagingAuthService::notifyCheckinHandlersWithCheckin(
    std::shared_ptr<ZIRMessagingCheckinPreferences> checkin, platform::ErrorPtr error) {
  std::vector<CheckinHandler> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers.swap(checkinHandlers_);
  }
  // Outside the lock: a handler may ask for check-in again.
  for (const auto& handler : handlers) {
    if (handler) handler(checkin, error);
  }
}

bool ZIRMessagingAuthService::cachedCheckinMatchesCheckin(
    const ZIRMessagingCheckinPreferences* checkin) const {
  std::lock_guard lock(mutex_);
  return sameCredentials(checkinPreferences_.get(), checkin);
}

void ZIRMessagingAuthService::scheduleCheckin(bool immediately) {
  if (hasValidCheckinInfo()) return;
  if (immediately) {
    performScheduledCheckin();
    return;
  }
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  if (scheduledCheckinTimer_ && !scheduledCheckinTimer_->isCancelled()) {
    ZIRMessagingLoggerDebug(kLogCodeCheckinAlreadyScheduled,
                            "Checkin sync already scheduled. Will not schedule.");
    return;
  }
  startCheckinTimerLocked(static_cast<double>(retryIntervalSeconds(checkinRetryCount_)));
}

void ZIRMessagingAuthService::startCheckinTimerWithDuration(double seconds) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  startCheckinTimerLocked(seconds);
}

void ZIRMessagingAuthService::startCheckinTimerLocked(double seconds) {
  clearScheduledCheckinTimerLocked();
  auto timer = platform::TimerSource::create(platform::Queue::main());
  timer->setTimer(seconds, std::nullopt, kCheckinTimerTolerance);
  std::weak_ptr<ZIRMessagingAuthService> weak = weak_from_this();
  timer->setEventHandler([weak] {
    if (auto self = weak.lock()) self->onScheduledCheckinTimerFired();
  });
  timer->resume();
  scheduledCheckinTimer_ = std::move(timer);
}

void ZIRMessagingAuthService::clearScheduledCheckinTimer() {
  std::lock_guard lock(mutex_);
  clearScheduledCheckinTimerLocked();
}

void ZIRMessagingAuthService::clearScheduledCheckinTimerLocked() {
  if (scheduledCheckinTimer_) scheduledCheckinTimer_->cancel();
  scheduledCheckinTimer_.reset();
}

void ZIRMessagingAuthService::onScheduledCheckinTimerFired() { performScheduledCheckin(); }

void ZIRMessagingAuthService::performScheduledCheckin() {
  {
    std::lock_guard lock(mutex_);
    clearScheduledCheckinTimerLocked();
    if (stopped_) return;
  }
  if (hasValidCheckinInfo()) return;
  std::weak_ptr<ZIRMessagingAuthService> weak = weak_from_this();
  fetchCheckinInfoWithHandler(
      [weak](std::shared_ptr<ZIRMessagingCheckinPreferences>, platform::ErrorPtr error) {
        const auto self = weak.lock();
        if (!self) return;
        {
          std::lock_guard lock(self->mutex_);
          ++self->checkinRetryCount_;
        }
        if (error) {
          ZIRMessagingLoggerDebug(kLogCodeScheduledCheckinError, "Checkin error %@.",
                                  {error->description()});
          platform::Queue::main()->async([weak] {
            if (auto service = weak.lock()) service->scheduleCheckin(false);
          });
        } else {
          ZIRMessagingLoggerDebug(kLogCodeScheduledCheckinSuccess, "Checkin success.");
        }
      });
}

std::int64_t ZIRMessagingAuthService::calculateNextCheckinRetryIntervalInSeconds() const {
  return retryIntervalSeconds(checkinRetryCount());
}

void ZIRMessagingAuthService::stopCheckinRequest() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    clearScheduledCheckinTimerLocked();
  }
  checkinService_->stopFetching();
}

void ZIRMessagingAuthService::resetCheckinWithHandler(Handler handler) {
  std::weak_ptr<ZIRMessagingAuthService> weak = weak_from_this();
  checkinStore_->removeCheckinPreferencesWithHandler(
      [weak, handler = std::move(handler)](platform::ErrorPtr error) {
        if (!error) {
          if (const auto self = weak.lock()) {
            std::lock_guard lock(self->mutex_);
            self->checkinPreferences_.reset();
          }
        }
        if (handler) handler(error);
      });
}

bool ZIRMessagingAuthService::isCheckinInProgress() const {
  std::lock_guard lock(mutex_);
  return isCheckinInProgress_;
}

std::int32_t ZIRMessagingAuthService::checkinRetryCount() const {
  std::lock_guard lock(mutex_);
  return checkinRetryCount_;
}

std::shared_ptr<ZIRMessagingCheckinPreferences>
ZIRMessagingAuthService::checkinPreferences() const {
  std::lock_guard lock(mutex_);
  return checkinPreferences_;
}

bool ZIRMessagingAuthService::hasScheduledCheckinTimer() const {
  std::lock_guard lock(mutex_);
  return scheduledCheckinTimer_ != nullptr;
}
