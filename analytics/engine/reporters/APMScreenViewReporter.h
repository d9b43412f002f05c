// APMScreenViewReporter: the process-wide tracker of the screen the application shows and of
// whether it has been active. Public screen views become "_vs" events carrying the new and the
// previous screen; other events take the current screen's parameters from here, and the
// session reporter learns of activation, resignation and screen changes through it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/value.h"

// APMScreen: one screen the application showed, as its name, class name and instance ID, with
// how it was tracked.
class APMScreen {
 public:
  APMScreen(std::optional<std::string> name, std::optional<std::string> className,
            std::int64_t instanceID);

  const std::optional<std::string>& name() const { return name_; }
  const std::optional<std::string>& className() const { return className_; }
  std::int64_t instanceID() const { return instanceID_; }
  bool isManuallySet() const { return isManuallySet_; }
  void setIsManuallySet(bool value) { isManuallySet_ = value; }
  bool isManuallyTracked() const { return isManuallyTracked_; }
  void setIsManuallyTracked(bool value) { isManuallyTracked_ = value; }
  double eventTimestamp() const { return eventTimestamp_; }
  void setEventTimestamp(double value) { eventTimestamp_ = value; }

  // Name, class name and instance ID only.
  std::shared_ptr<APMScreen> copy() const;

  // "_si", then "_sc" and "_sn" when the class name is usable, as analytics values; an empty or
  // invalid class name is logged.
  platform::Dictionary parameters() const;
  // "_pi", "_pc", "_pn" for the event of the screen that followed this one.
  platform::Dictionary previousScreenParameters() const;

 private:
  std::optional<std::string> name_;
  std::optional<std::string> className_;
  std::int64_t instanceID_;
  bool isManuallySet_ = false;
  bool isManuallyTracked_ = false;
  double eventTimestamp_ = 0;
};

class APMScreenViewReporter : public std::enable_shared_from_this<APMScreenViewReporter> {
  struct Passkey {};

 public:
  static constexpr const char* kQueueLabel = "APMScreenViewReporter";

  // Made on first use, observing the application's notifications for the rest of the process.
  static std::shared_ptr<APMScreenViewReporter> sharedInstance();
  explicit APMScreenViewReporter(Passkey);
  ~APMScreenViewReporter();
  APMScreenViewReporter(const APMScreenViewReporter&) = delete;
  APMScreenViewReporter& operator=(const APMScreenViewReporter&) = delete;

  // Set by the first activation and never cleared.
  bool isAppActive() const;
  // Tests of the session logic stand in for the application's activity with this.
  void setAppActiveForTesting(bool active) { isAppActive_ = active; }

  // The public "screen_view" parameters, timestamp in seconds since 1970.
  void trackScreenWithParameters(const platform::Dictionary& parameters, double timestamp);
  // "_si", "_sc", "_sn" of the current screen as analytics values; empty when there is none.
  platform::Dictionary screenParameters() const;
  // Either pointer may be null.
  void getScreenName(std::optional<std::string>* screenName,
                     std::optional<std::string>* screenClass) const;
  // Only logs: screens are set by screen-view events on this platform.
  void setScreenName(const std::optional<std::string>& screenName,
                     const std::optional<std::string>& screenClass);

  void postScreenDidChangeNotificationWithPreviousScreen(
      const std::shared_ptr<const APMScreen>& previousScreen,
      const std::shared_ptr<const APMScreen>& newScreen);
  // Parameters of none log the event with the screens' parameters alone.
  void logViewScreenEventWithPreviousScreen(const std::shared_ptr<const APMScreen>& previousScreen,
                                            const std::shared_ptr<const APMScreen>& newScreen,
                                            const std::optional<platform::Dictionary>& parameters);

  void handleApplicationDidBecomeActive(const platform::Notification& notification);
  void handleApplicationWillResignActive(const platform::Notification& notification);
  void handleWindowDidResign(const platform::Notification& notification);

  // The next instance ID.
  std::int64_t incrementScreenInstanceID();

 private:
  void observeNotifications();
  // Before the first activation the reporter counts the application as active.
  bool countsAsActive() const;

  std::atomic<bool> isAppActive_{false};
  std::atomic<bool> appHasBeenInitialized_{false};
  const platform::QueuePtr queue_;
  // Touched only on queue_.
  std::shared_ptr<const APMScreen> currentScreen_;
  std::int64_t currentScreenInstanceID_;
  std::vector<platform::ObserverToken> observers_;
};

// Whether the application is active, as the shared screen-view reporter sees it.
bool APMIsAppActive();
// Screens are reported only by the application's own screen-view events here.
bool APMAutomaticScreenReportingEnabled();
