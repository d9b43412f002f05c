// APMAdExposureReporter: measures how long an ad library's ad units are on screen and reports it
// as "_xu" per unit and "_xa" for all units together, cut at every screen change, engagement
// tick, resignation and final end, so that each stretch is credited to the screen it ran on.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/notification_center.h"
#include "platform/value.h"

class APMScreen;

class APMAdExposureReporter : public std::enable_shared_from_this<APMAdExposureReporter> {
  struct Passkey {};

 public:
  static constexpr const char* kQueueLabel = "APMAdExposureReporter";
  // More open units than this are refused, so that an ad library that never ends its units
  // cannot grow the reporter without bound.
  static constexpr std::size_t kMaxAdUnits = 100;

  // Made on first use, observing the engagement tick for the rest of the process.
  static std::shared_ptr<APMAdExposureReporter> sharedInstance();
  explicit APMAdExposureReporter(Passkey);
  ~APMAdExposureReporter();
  APMAdExposureReporter(const APMAdExposureReporter&) = delete;
  APMAdExposureReporter& operator=(const APMAdExposureReporter&) = delete;

  // The ad library's calls; every begin needs its end.
  void beginAdUnitExposure(const std::string& adUnitID);
  void endAdUnitExposure(const std::string& adUnitID);

  void handleAppDidBecomeActive();
  // A null screen, or one without parameters, credits the current screen.
  void handleAppWillResignActiveWithScreen(const std::shared_ptr<const APMScreen>& screen);
  // Credits the stretch to the screen it ran on; nothing without a previous screen.
  void handleScreenDidChangeFromScreen(const std::shared_ptr<const APMScreen>& from,
                                       const std::shared_ptr<const APMScreen>& to);
  void handleEngagementTimer(const platform::Notification& notification);

  void logExposureEventsWithScreenParameters(const platform::Dictionary& screenParameters);

  // Uptime in seconds; -1 when the boot time cannot be read.
  static double currentTime();
  void setReportingEnabled(bool enabled) { reportingEnabled_ = enabled; }
  bool isReportingEnabled() const { return reportingEnabled_; }

 private:
  void observeNotifications();
  // These run on queue_ only.
  void logExposureEventsOnSerialQueueWithEndTime(double endTime,
                                                 const platform::Dictionary& screenParameters);
  void logAdExposureEventOnSerialQueueWithEndTime(double endTime,
                                                  const platform::Dictionary& screenParameters);
  void logAdUnitExposureEventOnSerialQueueWithID(const std::string& adUnitID, double endTime,
                                                 const platform::Dictionary& screenParameters);
  void updateStartTimesOnSerialQueue(double time);

  const platform::QueuePtr queue_;
  // Touched only on queue_.
  std::map<std::string, std::int64_t> adUnitCounts_;
  std::map<std::string, double> adUnitStartTimes_;
  double adExposureStartTime_ = 0;
  // Switched by the measurement core from its worker queue.
  std::atomic<bool> reportingEnabled_{true};
  platform::ObserverToken observer_{};
};
