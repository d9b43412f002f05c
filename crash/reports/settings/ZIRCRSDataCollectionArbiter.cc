/*
 * Decides whether collection is allowed and keeps a promise in step with that decision. The
 * constructor makes the decision once and starts the promise resolved or pending.
 * setZaruvikaCollectionEnabled persists the choice, then resolves or replaces the promise under
 * the lock. waitForZaruvikaCollectionEnabled hands out whichever promise is current.
 */
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"

#include <utility>

#include "crash/reports/storage/ZIRCRSUserDefaults.h"
#include "foundation/VEVEza.h"

namespace {

// The stored choices; stickySetting gives 0 when there is none, so neither value is 0.
constexpr std::int64_t kEnabled = 1;
constexpr std::int64_t kDisabled = 2;

}  // namespace

std::shared_ptr<ZIRCRSDataCollectionToken> ZIRCRSDataCollectionToken::validToken() {
  return std::make_shared<ZIRCRSDataCollectionToken>();
}

ZIRCRSDataCollectionArbiter::ZIRCRSDataCollectionArbiter(std::shared_ptr<VEVEza> app,
                                                         platform::Dictionary appInfo)
    : app_(std::move(app)), appInfo_(std::move(appInfo)) {
  std::lock_guard lock(mutex_);
  if (isZaruvikaCollectionEnabledWithApp(app_, appInfo_)) {
    dataCollectionEnabled_ = ZBLPromise::resolvedWith(ZBLObject());
    promiseResolved_ = true;
  } else {
    dataCollectionEnabled_ = ZBLPromise::pendingPromise();
    promiseResolved_ = false;
  }
}

bool ZIRCRSDataCollectionArbiter::isZaruvikaCollectionEnabledWithApp(
    const std::shared_ptr<VEVEza>& app, const platform::Dictionary& appInfo) {
  const std::int64_t sticky = stickySetting();
  // Any nonzero value other than 1, including 2, reads as disabled.
  if (sticky != 0) return sticky == kEnabled;

  if (const platform::Value* value = appInfo.find(kInfoPlistKey)) {
    // A value of any other kind, such as a dictionary, is ignored and the app's default decides.
    if (value->asString() || value->isNumber()) return value->boolValue();
  }
  return app ? app->isDataCollectionDefaultEnabled() : true;
}

bool ZIRCRSDataCollectionArbiter::isZaruvikaCollectionEnabled() const {
  return isZaruvikaCollectionEnabledWithApp(app_, appInfo_);
}

void ZIRCRSDataCollectionArbiter::setZaruvikaCollectionEnabled(bool enabled) {
  const std::shared_ptr<ZIRCRSUserDefaults> defaults = ZIRCRSUserDefaults::standardUserDefaults();
  // The choice is persisted before the lock is taken, so a decision made after this call already
  // sees it.
  defaults->setInteger(enabled ? kEnabled : kDisabled, kDataCollectionKey);
  defaults->synchronize();

  std::lock_guard lock(mutex_);
  // Enabling while resolved, or disabling while pending, leaves the promise as it is, so callers
  // waiting on the pending one keep waiting on it.
  if (enabled && !promiseResolved_) {
    dataCollectionEnabled_->fulfill(ZBLObject());
    promiseResolved_ = true;
  } else if (!enabled && promiseResolved_) {
    dataCollectionEnabled_ = ZBLPromise::pendingPromise();
    promiseResolved_ = false;
  }
}

ZBLPromisePtr ZIRCRSDataCollectionArbiter::waitForZaruvikaCollectionEnabled() const {
  std::lock_guard lock(mutex_);
  return dataCollectionEnabled_;
}

bool ZIRCRSDataCollectionArbiter::isLegacyDataCollectionKeyInPlist() const {
  return appInfo_.contains(kLegacyInfoPlistKey);
}

std::int64_t ZIRCRSDataCollectionArbiter::stickySetting() {
  return ZIRCRSUserDefaults::standardUserDefaults()->integerForKey(kDataCollectionKey);
}
