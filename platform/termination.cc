/*
 * Counts holds against quitting and runs a quit callback once they are gone or a grace time has
 * passed. Sudden holds are a single count, and automatic holds are counted per reason, with a
 * reason's entry erased when its count reaches zero. quitWhenAllowed runs the callback at once
 * when nothing holds. Otherwise it parks the callback: the release of the last hold posts it to
 * the main queue, and a timer runs it after kTerminationHoldOffSeconds anyway. The quit-request
 * flag and time are lock-free atomics, so a signal handler may set them.
 */
#include "platform/termination.h"

#include <time.h>

#include <algorithm>
#include <utility>

#include "platform/dispatch.h"

namespace platform {

Termination& Termination::shared() {
  // Never destroyed: a hold may end on a worker thread while the process exits.
  static auto* const shared = new Termination;
  return *shared;
}

void Termination::disableSuddenTermination() {
  const std::lock_guard lock(mutex_);
  ++suddenHolds_;
}

void Termination::enableSuddenTermination() {
  std::unique_lock lock(mutex_);
  // Enabling more often than disabling is ignored, so the count never goes below zero.
  if (suddenHolds_ == 0) return;
  --suddenHolds_;
  releaseLocked(lock);
}

void Termination::disableAutomaticTermination(const std::string& reason) {
  const std::lock_guard lock(mutex_);
  ++automaticHolds_[reason];
}

void Termination::enableAutomaticTermination(const std::string& reason) {
  std::unique_lock lock(mutex_);
  const auto held = automaticHolds_.find(reason);
  if (held == automaticHolds_.end()) return;
  if (--held->second == 0) automaticHolds_.erase(held);
  releaseLocked(lock);
}

std::size_t Termination::suddenTerminationHolds() const {
  const std::lock_guard lock(mutex_);
  return suddenHolds_;
}

std::size_t Termination::automaticTerminationHolds(const std::string& reason) const {
  const std::lock_guard lock(mutex_);
  const auto held = automaticHolds_.find(reason);
  return held == automaticHolds_.end() ? 0 : held->second;
}

bool Termination::isHeldOff() const {
  const std::lock_guard lock(mutex_);
  return isHeldOffLocked();
}

bool Termination::isHeldOffLocked() const { return suddenHolds_ > 0 || !automaticHolds_.empty(); }

namespace {

// clock_gettime, unlike std::chrono's clocks, is async-signal-safe by its definition.
std::int64_t monotonicNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The result is at least 1, so 0 in quitRequestedAt_ can mean no request yet.
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 +
                                       now.tv_nsec);
}

}  // namespace

void Termination::noteQuitRequested() {
  // Lock-free atomics only: this runs in a stop signal's handler too.
  static_assert(std::atomic<bool>::is_always_lock_free);
  static_assert(std::atomic<std::int64_t>::is_always_lock_free);
  std::int64_t unset = 0;
  // Setting the time only while it is 0 keeps the time of the first request.
  quitRequestedAt_.compare_exchange_strong(unset, monotonicNanoseconds(),
                                           std::memory_order_acq_rel);
  quitRequested_.store(true, std::memory_order_release);
}

bool Termination::isQuitRequested() const {
  return quitRequested_.load(std::memory_order_acquire);
}

double Termination::secondsSinceQuitRequested() const {
  const std::int64_t at = quitRequestedAt_.load(std::memory_order_acquire);
  if (at == 0) return 0;
  return static_cast<double>(monotonicNanoseconds() - at) / 1e9;
}

void Termination::quitWhenAllowed(std::function<void()> quit) {
  noteQuitRequested();
  std::unique_lock lock(mutex_);
  // While one quit is parked, later callbacks are dropped.
  if (waitingQuit_) return;
  if (!isHeldOffLocked()) {
    lock.unlock();
    quit();
    return;
  }
  waitingQuit_ = std::move(quit);
  // Each parked quit gets a number. A timer from an earlier park, whose quit a release already
  // ran, finds the number changed and leaves the new one alone.
  const std::uint64_t wait = ++wait_;
  lock.unlock();
  Queue::main()->after(kTerminationHoldOffSeconds, [this, wait] {
    std::unique_lock timeUp(mutex_);
    if (wait != wait_ || !waitingQuit_) return;
    std::function<void()> quit = std::exchange(waitingQuit_, nullptr);
    timeUp.unlock();
    quit();
  });
}

bool Termination::isQuitWaiting() const {
  const std::lock_guard lock(mutex_);
  return static_cast<bool>(waitingQuit_);
}

void Termination::releaseLocked(std::unique_lock<std::mutex>& lock) {
  // Nothing happens while any hold remains or when no quit is parked.
  if (isHeldOffLocked() || !waitingQuit_) return;
  std::function<void()> quit = std::exchange(waitingQuit_, nullptr);
  lock.unlock();
  // The last hold may end on any thread; quitting belongs to the main thread.
  Queue::main()->async(std::move(quit));
}

}  // namespace platform
