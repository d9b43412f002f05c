// Termination: the holds that work in progress puts on a quit the system asks for (a stop
// signal: SIGTERM, SIGINT, SIGHUP). While sudden or automatic termination is disabled, such a
// quit waits for the holds to end, for a bounded time.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace platform {

// The longest a quit takes, from the moment it is asked for until the application's own quit
// work is over: the holds below and the background tasks that terminating waits for share it.
// Someone who pressed Ctrl+C, or a desktop session that is ending, should not see the quit
// stall for longer; and a later launch waits for a quitting copy at least this long.
inline constexpr double kQuitBoundSeconds = 10;

// The longest a requested quit waits for the holds, inside that bound. What holds it off is
// short local work (a crash report moved and symbolicated on the local disk takes well under a
// second); what may take longer inside a hold (waiting for a network service) loses nothing
// when cut off, and is done again at the next launch. The rest of the bound is left to the
// background tasks.
inline constexpr double kTerminationHoldOffSeconds = 5;
static_assert(kTerminationHoldOffSeconds < kQuitBoundSeconds);

class Termination {
 public:
  static Termination& shared();

  // Holds are counted: each disable needs its own enable, so that nested holds work. An
  // enable with no matching disable does nothing. Any thread.
  void disableSuddenTermination();
  void enableSuddenTermination();
  // Automatic termination is held per reason; an enable releases one hold of its reason.
  void disableAutomaticTermination(const std::string& reason);
  void enableAutomaticTermination(const std::string& reason);

  std::size_t suddenTerminationHolds() const;
  std::size_t automaticTerminationHolds(const std::string& reason) const;
  // Whether any hold, of either kind, is in place.
  bool isHeldOff() const;

  // The way a quit asked for by the system goes, on the main thread: runs `quit` at once when
  // nothing holds it off; otherwise later on the main queue, as soon as the last hold ends or
  // once kTerminationHoldOffSeconds of the installed clock have passed. A request made while
  // another waits joins it: its quit is dropped.
  void quitWhenAllowed(std::function<void()> quit);
  bool isQuitWaiting() const;

  // Set from the moment any quit is asked for (a stop signal, the Quit command, the window
  // closed) and never unset: work that waits on something outside the process (a store another
  // process holds, a slow service) gives way once it is set, so that the quit keeps its bound,
  // and the running copy answers no later launch. Any thread; safe in a signal handler once
  // shared() has been called, so that the quit counts from the signal itself even while the
  // main thread is busy.
  void noteQuitRequested();
  bool isQuitRequested() const;
  // Real (steady) seconds since the first request; 0 before any.
  double secondsSinceQuitRequested() const;

  Termination(const Termination&) = delete;
  Termination& operator=(const Termination&) = delete;

 private:
  Termination() = default;
  bool isHeldOffLocked() const;
  // Hands the waiting quit to the main queue once nothing holds it off any more.
  void releaseLocked(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mutex_;
  std::size_t suddenHolds_ = 0;
  std::map<std::string, std::size_t> automaticHolds_;
  std::function<void()> waitingQuit_;
  std::atomic<bool> quitRequested_{false};
  // CLOCK_MONOTONIC nanoseconds of the first request (never 0 once set: it is at least 1).
  std::atomic<std::int64_t> quitRequestedAt_{0};
  // Tells the time limit of a wait that already ended from that of the one now waiting.
  std::uint64_t wait_ = 0;
};

}  // namespace platform
