// ZIRMessagingAuthService: the current check-in credentials in memory. It makes sure a device
// check-in happens when they are missing or no longer valid, merges concurrent requests into
// one check-in, saves the result, announces new credentials, and can schedule a check-in on a
// timer whose interval doubles with each failure (1, 2, 4, 8, 16, then 32 seconds).
//
// Held by a shared_ptr (its callbacks keep only a weak reference). Any thread may call. The
// credentials, the in-progress flag, the waiting handlers and the timer are guarded by one
// lock, which is never held while a handler runs; each handler is answered exactly once.
// After stopCheckinRequest no scheduled check-in or retry starts any more.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "messaging/checkin/ZIRMessagingCheckinPreferences.h"
#include "platform/dispatch.h"
#include "platform/error.h"

class ZIRMessagingCheckinService;
class ZIRMessagingCheckinStore;

// Posted (no object) on the main queue when a check-in brought new credentials.
inline constexpr const char* kZIRMessagingCheckinFetchedNotification =
    "com.rerora.rcm.notif-checkin-fetched";

class ZIRMessagingAuthService : public std::enable_shared_from_this<ZIRMessagingAuthService> {
 public:
  using CheckinHandler =
      std::function<void(std::shared_ptr<ZIRMessagingCheckinPreferences>, platform::ErrorPtr)>;
  using Handler = std::function<void(platform::ErrorPtr)>;
  // The longest wait between scheduled check-ins, in seconds.
  static constexpr std::int64_t kMaximumCheckinRetryIntervalSeconds = 32;

  // Creates the store, loads the stored credentials and creates the check-in service.
  ZIRMessagingAuthService();
  // Invalidates the timer.
  ~ZIRMessagingAuthService();
  ZIRMessagingAuthService(const ZIRMessagingAuthService&) = delete;
  ZIRMessagingAuthService& operator=(const ZIRMessagingAuthService&) = delete;

  bool hasCheckinPlist() const;
  bool hasValidCheckinInfo() const;

  // Answers with valid credentials at once, or after a check-in; a request made while a
  // check-in runs waits for it. The handler runs on the thread that completes the check-in
  // (the main queue, where the store answers), or on the caller's when valid credentials
  // exist.
  void fetchCheckinInfoWithHandler(CheckinHandler handler);

  // Nothing when the credentials are valid; otherwise a check-in now (immediately) or on a
  // timer unless one is pending.
  void scheduleCheckin(bool immediately);
  // A one-shot timer on the main queue that runs performScheduledCheckin.
  void startCheckinTimerWithDuration(double seconds);
  void clearScheduledCheckinTimer();
  void onScheduledCheckinTimerFired();
  // Clears the timer and, unless the credentials are valid, checks in; a failure schedules
  // the next check-in from the main queue.
  void performScheduledCheckin();
  // 2^n seconds for n = checkinRetryCount, at most 32.
  std::int64_t calculateNextCheckinRetryIntervalInSeconds() const;

  // Stops the check-in service, clears the timer and stops further retries.
  void stopCheckinRequest();
  // Removes the stored credentials; on success they are gone from memory too.
  void resetCheckinWithHandler(Handler handler);

  // Calls every waiting handler once, in order, with (preferences, error) and empties the list.
  void notifyCheckinHandlersWithCheckin(std::shared_ptr<ZIRMessagingCheckinPreferences> checkin,
                                        platform::ErrorPtr error);
  // Current credentials and the given ones have equal device identifiers and secrets.
  bool cachedCheckinMatchesCheckin(const ZIRMessagingCheckinPreferences* checkin) const;

  bool isCheckinInProgress() const;
  std::int32_t checkinRetryCount() const;
  std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences() const;
  bool hasScheduledCheckinTimer() const;
  const std::shared_ptr<ZIRMessagingCheckinStore>& checkinStore() const { return checkinStore_; }
  const std::shared_ptr<ZIRMessagingCheckinService>& checkinService() const {
    return checkinService_;
  }

 private:
  void didCheckin(std::shared_ptr<ZIRMessagingCheckinPreferences> checkin,
                  platform::ErrorPtr error);
  void didSaveCheckin(const std::shared_ptr<ZIRMessagingCheckinPreferences>& checkin,
                      bool sameCredentials, platform::ErrorPtr error);
  // With mutex_ held.
  void startCheckinTimerLocked(double seconds);
  void clearScheduledCheckinTimerLocked();

  const std::shared_ptr<ZIRMessagingCheckinStore> checkinStore_;
  const std::shared_ptr<ZIRMessagingCheckinService> checkinService_;
  mutable std::mutex mutex_;
  bool isCheckinInProgress_ = false;
  bool stopped_ = false;
  std::int32_t checkinRetryCount_ = 0;
  std::shared_ptr<ZIRMessagingCheckinPreferences> checkinPreferences_;
  std::vector<CheckinHandler> checkinHandlers_;
  std::shared_ptr<platform::TimerSource> scheduledCheckinTimer_;
};
