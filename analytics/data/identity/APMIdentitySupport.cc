/*
 * Looks up an optional platform identity support component by class name at runtime and wraps it
 * in a default support that answers for it. Without the component, every query answers no: no
 * consent status, no limited ad tracking support, no identifier, and the maximum status value. The
 * resettable device ID is fetched on a private serial queue with a bounded wait. The last fetched
 * value is cached under a mutex, so a late fetch still serves the next caller.
 */
#include "analytics/data/identity/APMIdentitySupport.h"

#include <limits>

#include "analytics/messages/APMServices.h"

namespace {

// How long a caller waits for the component's identifier, in seconds.
constexpr double kResettableDeviceIDWait = 0.010;

// Returns none when the class is missing, when it has no shared-instance class method, or when the
// result is not an APMIdentitySupport.
std::shared_ptr<APMIdentitySupport> linkedPlatformIdentitySupport() {
  platform::Class* cls = platform::ObjectRuntime::classNamed(kAPMPlatformIdentitySupportClassName);
  if (cls == nullptr) return nullptr;
  const auto sharedInstance =
      cls->classMethod<APMIdentitySupportSharedInstance>(kAPMIdentitySupportSharedInstanceSelector);
  if (!sharedInstance) return nullptr;
  return std::dynamic_pointer_cast<APMIdentitySupport>(sharedInstance());
}

}  // namespace

std::shared_ptr<APMDefaultIdentitySupport> APMDefaultIdentitySupport::sharedInstance() {
  // Never destroyed: worker queues may still ask for it while the process exits.
  static const std::shared_ptr<APMDefaultIdentitySupport>& instance =
      *new std::shared_ptr<APMDefaultIdentitySupport>(init());
  // init runs only at the first call, so the runtime lookup is never repeated and a component that
  // appears later is not seen.
  return instance;
}

std::shared_ptr<APMDefaultIdentitySupport> APMDefaultIdentitySupport::init() {
  return std::make_shared<APMDefaultIdentitySupport>(linkedPlatformIdentitySupport());
}

APMDefaultIdentitySupport::APMDefaultIdentitySupport(
    std::shared_ptr<APMIdentitySupport> platformIdentitySupport)
    : platformIdentitySupport_(std::move(platformIdentitySupport)),
      queue_(platform::Queue::serial("APMDefaultIdentitySupport")) {
  const auto monitor = APMServicesMonitor();
  if (platformIdentitySupport_) {
    monitor->logWithLevel(7, 44000, "ZodiziDavEzadaruvediDazurezuVeruvoz dependency is linked.");
    // This check only chooses a log message; callers later get the same answer from
    // hasLimitedAdTracking.
    if (platformIdentitySupport_->hasLimitedAdTracking()) {
      monitor->logWithLevel(7, 44001, "The AdSupport Framework is linked.");
    } else {
      monitor->logWithLevel(
          4, 44002,
          "The AdSupport Framework is not currently linked. Some features will not function "
          "properly. Learn more at "
          "https://support.rerora.invalid/analytics/advertising-identifier");
    }
  } else {
    monitor->logWithLevel(4, 44003,
                          "ZodiziDavEzadaruvediDazurezuVeruvoz dependency is not currently "
                          "linked. IDFA will not be accessible.");
  }
}

APMDefaultIdentitySupport::~APMDefaultIdentitySupport() = default;

bool APMDefaultIdentitySupport::hasAppDataConsentStatus() {
  return platformIdentitySupport_ && platformIdentitySupport_->hasAppDataConsentStatus();
}

std::uint64_t APMDefaultIdentitySupport::appDataConsentStatus() {
  // The maximum value lies outside 0 to 3, which APMIdentity's refresh treats as unknown.
  if (!platformIdentitySupport_) return std::numeric_limits<std::uint64_t>::max();
  return platformIdentitySupport_->appDataConsentStatus();
}

bool APMDefaultIdentitySupport::hasLimitedAdTracking() {
  return platformIdentitySupport_ && platformIdentitySupport_->hasLimitedAdTracking();
}

bool APMDefaultIdentitySupport::limitedAdTracking() {
  // Runs a full fetch, wait included. A missing identifier or the placeholder identifier counts as
  // limited.
  const std::optional<std::string> identifier = resettableDeviceID();
  return !identifier || *identifier == kAPMZeroResettableDeviceID;
}

std::optional<std::string> APMDefaultIdentitySupport::resettableDeviceID() {
  if (!platformIdentitySupport_) return std::nullopt;
  // The fetch outlives a caller that stops waiting: it holds the instance weakly and the
  // component strongly, and signals a semaphore of its own.
  platform::Semaphore done;
  std::weak_ptr<APMDefaultIdentitySupport> weakSelf = weak_from_this();
  std::shared_ptr<APMIdentitySupport> component = platformIdentitySupport_;
  queue_->async([weakSelf, component, done]() mutable {
    std::optional<std::string> identifier = component->resettableDeviceID();
    if (const auto self = weakSelf.lock()) {
      std::lock_guard lock(self->lock_);
      self->resettableDeviceID_ = std::move(identifier);
    }
    done.signal();
  });
  // Waits at most 10 ms. On timeout it returns the value cached by an earlier fetch, or none, and
  // the late result is stored for the next call.
  done.wait(kResettableDeviceIDWait);
  std::lock_guard lock(lock_);
  return resettableDeviceID_;
}
