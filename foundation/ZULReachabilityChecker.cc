/*
 * Watches whether a host can be reached and tells a delegate when the derived status changes.
 * initWithReachabilityDelegate builds the checker as a shared_ptr and attaches a weakly held
 * delegate. start then creates the platform handle through the current ZULReachabilityApi table,
 * registers reachabilityCallback with the checker as its info, and schedules it on the main queue.
 * Each flags callback is reduced by statusForFlags to Connected or Disconnected and is reported
 * only when it differs from the last status. stop unschedules and releases the handle and resets
 * the status; the API table can be swapped only while stopped.
 */
#include "foundation/ZULReachabilityChecker.h"

#include <string_view>

#include "foundation/ZULLogger.h"
#include "platform/format.h"

namespace {

constexpr std::string_view kReachabilityService = "[ZULReachability]";

// Zero-pads the number to six digits after the prefix, so 902001 gives "I-REA902001".
std::string reachabilityCode(long number) { return platform::format("I-REA%06ld", {number}); }

const char* statusName(ZULReachabilityStatus status) {
  switch (status) {
  case ZULReachabilityStatusDisconnected:
    return "Disconnected";
  case ZULReachabilityStatusConnected:
    return "Connected";
  default:
    // Covers ZULReachabilityStatusUnknown and any value outside the enum.
    return "Unknown";
  }
}

// The service's callback; info is the checker, which stops (and so unschedules) before it
// goes away, and callbacks arrive on the main queue where it stops.
void reachabilityCallback(platform::NetworkReachabilityRef,
                          platform::NetworkReachabilityFlags flags, void* info) {
  static_cast<ZULReachabilityChecker*>(info)->reachabilityFlagsChanged(flags);
}

// The entries follow the field order of ZULReachabilityApi: create, set callback, schedule,
// unschedule, release.
const ZULReachabilityApi kDefaultApi = {
    &platform::NetworkReachabilityCreateWithName,
    &platform::NetworkReachabilitySetCallback,
    &platform::NetworkReachabilityScheduleWithRunLoop,
    &platform::NetworkReachabilityUnscheduleFromRunLoop,
    &platform::NetworkReachabilityRelease,
};

}  // namespace

const ZULReachabilityApi* ZULDefaultReachabilityApi() { return &kDefaultApi; }

std::shared_ptr<ZULReachabilityChecker> ZULReachabilityChecker::initWithReachabilityDelegate(
    const std::shared_ptr<ZULReachabilityDelegate>& reachabilityDelegate, const std::string& host) {
  // An empty host yields no checker at all rather than one that can never start.
  if (host.empty()) {
    ZULLogAtError(kReachabilityService, false, reachabilityCode(902001), "Invalid host specified");
    return nullptr;
  }
  // shared_from_this in reachabilityFlagsChanged needs the checker to be owned by a shared_ptr, as
  // it is here.
  auto checker = std::make_shared<ZULReachabilityChecker>(ConstructionKey(), host);
  checker->setReachabilityDelegate(reachabilityDelegate);
  return checker;
}

ZULReachabilityChecker::ZULReachabilityChecker(ConstructionKey, const std::string& host)
    : reachabilityApi_(&kDefaultApi), host_(host) {}

ZULReachabilityChecker::~ZULReachabilityChecker() {
  reachabilityDelegate_.reset();
  stop();
}

bool ZULReachabilityChecker::start() {
  // When a handle already exists, start does nothing more than log and return true, so repeated
  // calls are harmless.
  if (!reachability_) {
    reachability_ = reachabilityApi_->createWithNameFn(host_.c_str());
    if (!reachability_) return false;
    // The context carries this as the info that reachabilityCallback casts back to the checker.
    const platform::NetworkReachabilityContext context{this};
    const bool started =
        reachabilityApi_->setCallbackFn(reachability_, &reachabilityCallback, &context) &&
        reachabilityApi_->scheduleWithRunLoopFn(reachability_, platform::Queue::main());
    // setCallbackFn failing skips scheduling; on either failure the handle is released and
    // cleared, so a later start builds a fresh one.
    if (!started) {
      reachabilityApi_->releaseFn(reachability_);
      reachability_ = nullptr;
      ZULLogAtError(kReachabilityService, false, reachabilityCode(902002),
                    "Failed to start reachability handle");
      return false;
    }
  }
  ZULLogAtDebug(kReachabilityService, false, reachabilityCode(902003),
                "Monitoring the network status");
  return true;
}

void ZULReachabilityChecker::stop() {
  if (!reachability_) return;
  // Resetting to Unknown makes the first callback after a restart always differ and reach the
  // delegate, since statusForFlags never returns Unknown.
  reachabilityStatus_ = ZULReachabilityStatusUnknown;
  reachabilityApi_->unscheduleFromRunLoopFn(reachability_, platform::Queue::main());
  reachabilityApi_->releaseFn(reachability_);
  reachability_ = nullptr;
}

void ZULReachabilityChecker::setReachabilityDelegate(
    const std::shared_ptr<ZULReachabilityDelegate>& delegate) {
  reachabilityDelegate_ = delegate;
}

void ZULReachabilityChecker::setReachabilityApi(const ZULReachabilityApi* reachabilityApi) {
  // Changing the table while running would unschedule and release the handle through functions
  // other than those that created it.
  if (reachability_) {
    ZULLogAtError(kReachabilityService, false, reachabilityCode(902000),
                  "Cannot change reachability API while reachability is running. Call stop first.");
    return;
  }
  reachabilityApi_ = reachabilityApi;
}

ZULReachabilityStatus
ZULReachabilityChecker::statusForFlags(platform::NetworkReachabilityFlags flags) {
  // Worked cases: no Reachable gives Disconnected; Reachable alone gives Connected; Reachable with
  // ConnectionRequired and OnTraffic gives Connected, and adding InterventionRequired to that
  // gives Disconnected.
  if (!(flags & platform::kNetworkReachabilityFlagsReachable))
    return ZULReachabilityStatusDisconnected;
  if (!(flags & platform::kNetworkReachabilityFlagsConnectionRequired))
    return ZULReachabilityStatusConnected;
  const bool automatic = flags & (platform::kNetworkReachabilityFlagsConnectionOnTraffic |
                                  platform::kNetworkReachabilityFlagsConnectionOnDemand);
  const bool intervention = flags & platform::kNetworkReachabilityFlagsInterventionRequired;
  return automatic && !intervention ? ZULReachabilityStatusConnected
                                    : ZULReachabilityStatusDisconnected;
}

void ZULReachabilityChecker::reachabilityFlagsChanged(platform::NetworkReachabilityFlags flags) {
  const ZULReachabilityStatus status = statusForFlags(flags);
  // Repeated flags that map to the same status are dropped without logging or notifying.
  if (status == reachabilityStatus_) return;
  ZULLogAtDebug(kReachabilityService, false, reachabilityCode(902004),
                "Network status has changed. Code:%@, status:%@",
                {static_cast<int>(status), statusName(status)});
  reachabilityStatus_ = status;
  // If the delegate has gone, the new status is still recorded, so it is not reported again later.
  if (const auto delegate = reachabilityDelegate_.lock())
    delegate->reachability(shared_from_this(), status);
}
