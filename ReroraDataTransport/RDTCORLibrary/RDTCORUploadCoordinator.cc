#include "ReroraDataTransport/RDTCORLibrary/RDTCORUploadCoordinator.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORConsoleLogger.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORRegistrar.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORStorageProtocol.h"
#include "platform/clock.h"

namespace {

// The first firing after a start comes this soon, whatever the interval.
constexpr double kFirstFiringDelaySeconds = 0.5;
// A firing counts as the schedule's tick it came this close after.
constexpr double kTickTolerance = 0.001;

double seconds(std::uint64_t nanoseconds) { return static_cast<double>(nanoseconds) / 1e9; }

}  // namespace

std::shared_ptr<RDTCORUploadCoordinator> RDTCORUploadCoordinator::sharedInstance() {
  // Kept until exit: its timer and the store that holds it live as long as the process.
  static const auto* shared = [] {
    auto* coordinator =
        new std::shared_ptr<RDTCORUploadCoordinator>(std::make_shared<RDTCORUploadCoordinator>());
    (*coordinator)->startTimer();
    return coordinator;
  }();
  return *shared;
}

RDTCORUploadCoordinator::RDTCORUploadCoordinator()
    : coordinationQueue_(platform::Queue::serial("com.rerora.RDTCORUploadCoordinator")),
      registrar_(RDTCORRegistrar::sharedInstance()) {}

std::shared_ptr<RDTCORRegistrar> RDTCORUploadCoordinator::registrar() const {
  std::lock_guard lock(registrarMutex_);
  return registrar_;
}

void RDTCORUploadCoordinator::setRegistrar(std::shared_ptr<RDTCORRegistrar> registrar) {
  std::lock_guard lock(registrarMutex_);
  registrar_ = std::move(registrar);
}

bool RDTCORUploadCoordinator::hasTimer() const {
  bool running = false;
  coordinationQueue_->sync([&] { running = running_; });
  return running;
}

bool RDTCORUploadCoordinator::isTimerArmed() const {
  bool armed = false;
  coordinationQueue_->sync([&] { armed = timer_ != nullptr; });
  return armed;
}

std::optional<double> RDTCORUploadCoordinator::nextFiringUptime() const {
  std::optional<double> uptime;
  coordinationQueue_->sync([&] {
    if (timer_) uptime = armedFor_;
  });
  return uptime;
}

void RDTCORUploadCoordinator::forceUploadForTarget(RDTCORTarget target) {
  coordinationQueue_->async([weak = weak_from_this(), target] {
    const auto self = weak.lock();
    if (!self) return;
    RDTCORLogDebug("Forcing an upload of target %ld", {target});
    self->uploadTargets({target}, self->uploadConditions() | RDTCORUploadConditionHighPriority);
  });
}

void RDTCORUploadCoordinator::startTimer() {
  coordinationQueue_->async([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self || self->running_) return;
    self->running_ = true;
    // Nothing is known yet of what the uploaders hold: the first firing asks them all.
    self->firstFiringUptime_ = platform::Clock::current().uptime() + kFirstFiringDelaySeconds;
    self->lastFiringUptime_ = -1;
    self->armAt(self->firstFiringUptime_);
    RDTCORLogDebug("Upload timer started");
  });
}

void RDTCORUploadCoordinator::stopTimer() {
  // Inline when queued by the lifecycle, which already runs on the queue.
  coordinationQueue_->sync([this] {
    running_ = false;
    disarm();
  });
}

void RDTCORUploadCoordinator::scheduleNextFiring() {
  coordinationQueue_->async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->scheduleNextFiringOnQueue();
  });
}

void RDTCORUploadCoordinator::timerFired() {
  if (!running_) return;
  lastFiringUptime_ = platform::Clock::current().uptime();
  armedFor_.reset();
  // No foreground notification comes on this platform, so every firing drops what expired
  // before any upload can take it: the sweep is queued on the store's queue ahead of the
  // batches the uploaders will ask for. Not at the start itself: the shared coordinator is
  // made inside the shared store's creation, before that store registers itself.
  signalToStoragesToCheckExpirations();
  if (!RDTCORApplication::sharedApplication()->isRunningInBackground()) {
    const RDTCORUploadConditions conditions = uploadConditions();
    RDTCORLogDebug("Upload timer fired");
    std::vector<RDTCORTarget> targets;
    for (const auto& [target, uploader] : registrar()->targetToUploader()) {
      targets.push_back(target);
    }
    uploadTargets(targets, conditions);
  }
  // Behind the pass just queued, so that the uploaders answer with what it asked of them.
  scheduleNextFiring();
}

void RDTCORUploadCoordinator::scheduleNextFiringOnQueue() {
  if (!running_) return;
  const double now = platform::Clock::current().uptime();
  std::optional<double> due;
  for (const auto& [target, uploader] : registrar()->targetToUploader()) {
    const std::optional<double> wait = uploader->secondsUntilUploadMayBeDue(target);
    if (!wait) continue;
    // The schedule's ticks stay where they are: only those at which nothing could be sent are
    // left out.
    const double at = nextTickFrom(now + std::max(0.0, *wait));
    due = due ? std::min(*due, at) : at;
  }
  if (!due) {
    // A timer that fires only to find nothing to send would wake the process for nothing;
    // the next event stored arms it again.
    if (timer_) RDTCORLogDebug("Upload timer idle: no uploader holds anything to send");
    disarm();
    return;
  }
  armAt(*due);
}

double RDTCORUploadCoordinator::nextTickFrom(double uptime) const {
  const double interval = seconds(timerInterval_);
  // A firing at a tick has had that tick: the one after it is next.
  const double from = std::max(uptime, lastFiringUptime_ + kTickTolerance);
  if (from <= firstFiringUptime_ || interval <= 0) return std::max(from, firstFiringUptime_);
  const double ticks = std::ceil((from - firstFiringUptime_) / interval);
  return firstFiringUptime_ + ticks * interval;
}

void RDTCORUploadCoordinator::armAt(double uptime) {
  // Setting the same moment again would only wake the thread that keeps the deadlines.
  if (timer_ && armedFor_ == uptime) return;
  armedFor_ = uptime;
  const bool fresh = !timer_;
  if (fresh) {
    timer_ = platform::TimerSource::create(coordinationQueue_);
    timer_->setEventHandler([weak = weak_from_this()] {
      if (const auto self = weak.lock()) self->timerFired();
    });
  }
  const double delay = std::max(0.0, uptime - platform::Clock::current().uptime());
  timer_->setTimer(delay, std::nullopt, seconds(timerLeeway_));
  if (fresh) timer_->resume();
}

void RDTCORUploadCoordinator::disarm() {
  armedFor_.reset();
  if (!timer_) return;
  timer_->cancel();
  timer_.reset();
}

void RDTCORUploadCoordinator::uploadTargets(const std::vector<RDTCORTarget>& targets,
                                            RDTCORUploadConditions conditions) {
  coordinationQueue_->async([weak = weak_from_this(), targets, conditions] {
    const auto self = weak.lock();
    if (!self) return;
    if (conditions & RDTCORUploadConditionNoNetwork) return;
    const auto uploaders = self->registrar()->targetToUploader();
    for (const auto& [target, uploader] : uploaders) {
      uploader->setDueTimesChangedHandler([weak] {
        if (const auto self = weak.lock()) self->scheduleNextFiring();
      });
    }
    for (const RDTCORTarget target : targets) {
      const auto found = uploaders.find(target);
      if (found != uploaders.end()) found->second->uploadTarget(target, conditions);
    }
  });
}

RDTCORUploadConditions RDTCORUploadCoordinator::uploadConditions() const {
  const platform::NetworkReachabilityFlags flags = RDTCORReachability::currentFlags();
  if (!RDTCORFlagsSayReachable(flags)) return RDTCORUploadConditionNoNetwork;
  return RDTCORFlagsSayCellular(flags) ? RDTCORUploadConditionMobileData
                                       : RDTCORUploadConditionWifiData;
}

void RDTCORUploadCoordinator::signalToStoragesToCheckExpirations() {
  // One store serves several targets; each sweeps once.
  std::set<const RDTCORStorageProtocol*> signalled;
  for (const auto& [target, storage] : registrar()->targetToStorage()) {
    if (signalled.insert(storage.get()).second) storage->checkForExpirations();
  }
}

std::shared_ptr<RDTCORStorageProtocol>
RDTCORUploadCoordinator::storageForTarget(RDTCORTarget target) const {
  const auto storages = registrar()->targetToStorage();
  const auto found = storages.find(target);
  if (found == storages.end()) {
    RDTCORAssert(false, "A storage must be registered for target %@", {target});
    return nullptr;
  }
  return found->second;
}

void RDTCORUploadCoordinator::appWillForeground(const RDTCORApplicationPtr&) {
  startTimer();
  signalToStoragesToCheckExpirations();
}

void RDTCORUploadCoordinator::appWillBackground(const RDTCORApplicationPtr&) {
  coordinationQueue_->async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->stopTimer();
  });
}

void RDTCORUploadCoordinator::appWillTerminate(const RDTCORApplicationPtr&) {
  coordinationQueue_->async([weak = weak_from_this()] {
    if (const auto self = weak.lock()) self->stopTimer();
  });
}
