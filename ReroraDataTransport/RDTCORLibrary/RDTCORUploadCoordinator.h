// RDTCORUploadCoordinator: decides when uploads are attempted: a timer asks every registered
// uploader to upload under the current network conditions, and a stored tier-4 event forces an
// upload of its target. The timer keeps the 30 s schedule (first firing half a second after the
// start) but fires only at the ticks at which an uploader could send: while all of them wait it
// sleeps until the first tick after the shortest wait, and while none holds anything to send
// it is not armed at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORLifecycle.h"
#include "platform/dispatch.h"

class RDTCORRegistrar;
class RDTCORStorageProtocol;

// A bit set describing the network when an upload is asked for.
using RDTCORUploadConditions = std::int64_t;
inline constexpr RDTCORUploadConditions RDTCORUploadConditionNoNetwork = 1;
inline constexpr RDTCORUploadConditions RDTCORUploadConditionMobileData = 2;
inline constexpr RDTCORUploadConditions RDTCORUploadConditionWifiData = 4;
inline constexpr RDTCORUploadConditions RDTCORUploadConditionHighPriority = 16;

// Uploads the stored events of a target.
class RDTCORUploader : public virtual RDTCORLifecycleProtocol {
 public:
  virtual void uploadTarget(RDTCORTarget target, RDTCORUploadConditions conditions) = 0;
  // How long, in seconds from now, before a timer firing could make the uploader send anything
  // for the target: 0 when the next firing could, none while it knows it holds nothing to send
  // (until the target's store writes again). An uploader that cannot tell answers 0. While an
  // upload of the target is under way the answer may assume an outcome of it; an upload that
  // ends otherwise is followed by a store write or by the handler below, and the coordinator
  // asks again.
  virtual std::optional<double> secondsUntilUploadMayBeDue(RDTCORTarget /*target*/) { return 0.0; }
  // Called by the uploader whenever its answers above changed without a store write (an upload
  // that ended without sending, operations dropped); the coordinator sets it.
  virtual void setDueTimesChangedHandler(std::function<void()> /*handler*/) {}
};

class RDTCORUploadCoordinator : public RDTCORLifecycleProtocol,
                                public std::enable_shared_from_this<RDTCORUploadCoordinator> {
 public:
  // Created once, its timer started right after.
  static std::shared_ptr<RDTCORUploadCoordinator> sharedInstance();

  void forceUploadForTarget(RDTCORTarget target);
  void startTimer();
  void stopTimer();
  // Arms the timer again for what the uploaders now say is due: the store calls it after each
  // write that may change that (an event stored, a batch removed, a target found empty).
  void scheduleNextFiring();
  void uploadTargets(const std::vector<RDTCORTarget>& targets, RDTCORUploadConditions conditions);
  // 4 on a reachable network (no mobile links here), else 1.
  RDTCORUploadConditions uploadConditions() const;
  // Each distinct registered store sweeps once.
  void signalToStoragesToCheckExpirations();
  // Asserts and answers nullptr when no store is registered for the target.
  std::shared_ptr<RDTCORStorageProtocol> storageForTarget(RDTCORTarget target) const;

  void appWillForeground(const RDTCORApplicationPtr& application) override;
  void appWillBackground(const RDTCORApplicationPtr& application) override;
  void appWillTerminate(const RDTCORApplicationPtr& application) override;

  const platform::QueuePtr& coordinationQueue() const { return coordinationQueue_; }
  std::uint64_t timerInterval() const { return timerInterval_; }
  void setTimerInterval(std::uint64_t nanoseconds) { timerInterval_ = nanoseconds; }
  std::uint64_t timerLeeway() const { return timerLeeway_; }
  void setTimerLeeway(std::uint64_t nanoseconds) { timerLeeway_ = nanoseconds; }
  std::shared_ptr<RDTCORRegistrar> registrar() const;
  void setRegistrar(std::shared_ptr<RDTCORRegistrar> registrar);
  // Whether the timer runs, armed or not (read on the coordination queue).
  bool hasTimer() const;
  // Whether a firing is due (read on the coordination queue).
  bool isTimerArmed() const;
  // The uptime of the firing that is due; none while unarmed (read on the coordination queue).
  std::optional<double> nextFiringUptime() const;

  // Use sharedInstance; public only for make_shared and tests.
  RDTCORUploadCoordinator();

 private:
  // Run on coordinationQueue_.
  void timerFired();
  void scheduleNextFiringOnQueue();
  void armAt(double uptime);
  void disarm();
  // The first moment of the 30 s schedule at or after the given uptime that is later than the
  // last firing.
  double nextTickFrom(double uptime) const;

  platform::QueuePtr coordinationQueue_;
  // Touched only on coordinationQueue_.
  bool running_ = false;
  // The schedule's first firing (uptime): half a second after the start.
  double firstFiringUptime_ = 0;
  double lastFiringUptime_ = -1;
  // The one-shot source of the next firing; none while nothing is due.
  std::shared_ptr<platform::TimerSource> timer_;
  // The moment it is set for; none once it fired.
  std::optional<double> armedFor_;
  std::uint64_t timerInterval_ = 30'000'000'000;
  std::uint64_t timerLeeway_ = 5'000'000'000;
  mutable std::mutex registrarMutex_;
  std::shared_ptr<RDTCORRegistrar> registrar_;
};
