/*
 * Tracks nested begin and end calls per ad unit and reports exposure time as internal events.
 * Calls arrive from any thread and read the uptime there, then touch the count and start-time maps
 * only on the serial queue. Begin is asynchronous, while end and every cut are synchronous, so an
 * end runs after begins queued before it. A cut logs one "_xu" per open unit plus one "_xa" for
 * the group, then moves all start times to the cut time so the next stretch counts from there.
 * Events under one second, with reporting disabled or with the app inactive, are dropped, but the
 * start times still move on.
 */
#include "analytics/engine/reporters/APMAdExposureReporter.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMEngineNames.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/reporters/APMScreenViewReporter.h"
#include "analytics/engine/reporters/APMSessionReporter.h"
#include "analytics/messages/APMServices.h"

namespace {

// Ad exposure is the mobile-ads component's measure, so its events carry that origin.
constexpr std::int64_t kMinExposureMillis = 1000;

// Truncated like the wire's milliseconds; a span the clock cannot give (an unreadable boot time
// against a readable one, or a clock gone wild) is treated as too short rather than overflowing.
std::int64_t millisecondsBetween(double start, double end) {
  // Example: start 10.0 and end 12.3456 give 2345.6, truncated to 2345; an end before the start
  // gives a negative value, which the callers' one-second check drops.
  const double milliseconds = (end - start) * 1000;
  if (!std::isfinite(milliseconds) ||
      std::fabs(milliseconds) >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
    return 0;
  }
  return static_cast<std::int64_t>(milliseconds);
}

void logAdEvent(const char* name, const platform::Dictionary& screenParameters,
                platform::Dictionary parameters) {
  // Screen parameters are set last, so they replace any event parameter of the same name.
  for (const auto& [key, value] : screenParameters) parameters.set(key, value);
  APMAnalytics::sharedInstance()->logInternalEventWithOrigin(kMobileAdsOrigin, name, parameters);
}

platform::Dictionary currentScreenParameters() {
  return APMScreenViewReporter::sharedInstance()->screenParameters();
}

}  // namespace

std::shared_ptr<APMAdExposureReporter> APMAdExposureReporter::sharedInstance() {
  // The shared pointer is allocated and never freed, so the instance lives for the whole process;
  // observation starts after construction because weak_from_this needs an owning shared_ptr to
  // exist.
  static const auto* const shared = [] {
    auto reporter = std::make_shared<APMAdExposureReporter>(Passkey{});
    reporter->observeNotifications();
    return new std::shared_ptr<APMAdExposureReporter>(std::move(reporter));
  }();
  return *shared;
}

APMAdExposureReporter::APMAdExposureReporter(Passkey)
    : queue_(platform::Queue::serial(kQueueLabel)) {}

APMAdExposureReporter::~APMAdExposureReporter() {
  if (observer_) platform::NotificationCenter::defaultCenter().removeObserver(observer_);
}

void APMAdExposureReporter::observeNotifications() {
  observer_ = platform::NotificationCenter::defaultCenter().addObserver(
      APMSessionReporter::kEngagementTimerDidFireNotification, nullptr, nullptr,
      [weak = weak_from_this()](const platform::Notification& notification) {
        // Only a weak reference is held, so the observer does not keep the reporter alive.
        if (const auto self = weak.lock()) self->handleEngagementTimer(notification);
      });
}

void APMAdExposureReporter::beginAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    APMLog(5, 1000, "Ignoring call to begin ad unit exposure. Received empty ad unit ID");
    return;
  }
  // The time is read on the caller's thread before queuing, so the exposure starts at the call
  // rather than when the queue reaches it.
  const double now = currentTime();
  queue_->async([weak = weak_from_this(), adUnitID, now] {
    const auto self = weak.lock();
    if (!self) return;
    // The limit counts distinct open units and is checked before lookup, so once 100 are open even
    // a repeated begin of an open unit is refused.
    if (self->adUnitCounts_.size() >= kMaxAdUnits) {
      APMLog(5, 1002, "Reached limit on ad units. Ignoring ad unit with ID",
             {platform::Value(adUnitID)});
      return;
    }
    // The group's stretch starts with its first open unit.
    if (self->adUnitCounts_.empty()) self->adExposureStartTime_ = now;
    // A repeated begin only raises the count and keeps the first start time. Example: two begins
    // then one end of a unit leave its count at 1 and report nothing; the second end reports.
    const auto [unit, opened] = self->adUnitCounts_.try_emplace(adUnitID, 0);
    if (opened) self->adUnitStartTimes_[adUnitID] = now;
    ++unit->second;
  });
}

void APMAdExposureReporter::endAdUnitExposure(const std::string& adUnitID) {
  if (adUnitID.empty()) {
    APMLog(5, 1003, "Ignoring call to end ad unit exposure. Received empty ad unit ID");
    return;
  }
  const double now = currentTime();
  const platform::Dictionary screenParameters = currentScreenParameters();
  // Synchronous, so the by-reference captures stay valid and the unit is closed when the call
  // returns.
  queue_->sync([&] {
    const auto unit = adUnitCounts_.find(adUnitID);
    if (unit == adUnitCounts_.end()) {
      APMLog(5, 1004, "Unknown ad unit. Ignoring ad unit with ID", {platform::Value(adUnitID)});
      return;
    }
    if (unit->second >= 2) {
      --unit->second;
      return;
    }
    // The unit's event is logged before its entries are erased, because logging reads its start
    // time.
    logAdUnitExposureEventOnSerialQueueWithID(adUnitID, now, screenParameters);
    adUnitCounts_.erase(unit);
    adUnitStartTimes_.erase(adUnitID);
    if (adUnitCounts_.empty()) {
      // Closing the last unit also closes the group's stretch.
      logAdExposureEventOnSerialQueueWithEndTime(now, screenParameters);
      adExposureStartTime_ = now;
    }
  });
}

void APMAdExposureReporter::handleAppDidBecomeActive() {
  const double now = currentTime();
  queue_->sync([&] { updateStartTimesOnSerialQueue(now); });
}

void APMAdExposureReporter::handleAppWillResignActiveWithScreen(
    const std::shared_ptr<const APMScreen>& screen) {
  platform::Dictionary screenParameters;
  if (screen) screenParameters = screen->parameters();
  // The current screen is the fallback both for a null screen and for one whose parameters came
  // out empty.
  if (screenParameters.empty()) screenParameters = currentScreenParameters();
  logExposureEventsWithScreenParameters(screenParameters);
}

void APMAdExposureReporter::handleScreenDidChangeFromScreen(
    const std::shared_ptr<const APMScreen>& from, const std::shared_ptr<const APMScreen>&) {
  // Without a previous screen nothing is credited and no start time moves.
  if (!from) return;
  logExposureEventsWithScreenParameters(from->parameters());
}

void APMAdExposureReporter::handleEngagementTimer(const platform::Notification&) {
  logExposureEventsWithScreenParameters(currentScreenParameters());
}

void APMAdExposureReporter::logExposureEventsWithScreenParameters(
    const platform::Dictionary& screenParameters) {
  const double now = currentTime();
  queue_->sync([&] { logExposureEventsOnSerialQueueWithEndTime(now, screenParameters); });
}

void APMAdExposureReporter::logExposureEventsOnSerialQueueWithEndTime(
    double endTime, const platform::Dictionary& screenParameters) {
  for (const auto& [adUnitID, count] : adUnitCounts_) {
    logAdUnitExposureEventOnSerialQueueWithID(adUnitID, endTime, screenParameters);
  }
  // "_xa" is attempted only while at least one unit is open; with none open, the reset below
  // returns early as well.
  if (!adUnitCounts_.empty()) logAdExposureEventOnSerialQueueWithEndTime(endTime, screenParameters);
  updateStartTimesOnSerialQueue(endTime);
}

void APMAdExposureReporter::logAdExposureEventOnSerialQueueWithEndTime(
    double endTime, const platform::Dictionary& screenParameters) {
  if (!reportingEnabled_) {
    APMLog(5, 1005, "Ad exposure not logged. Reporting is disabled.");
    return;
  }
  if (!APMIsAppActive()) {
    APMLog(8, 1010, "Ad exposure not logged. App is not active.");
    return;
  }
  // Example: start 5.0 and end 5.8 give 800 ms, under the minimum, so nothing is logged.
  const std::int64_t milliseconds = millisecondsBetween(adExposureStartTime_, endTime);
  if (milliseconds < kMinExposureMillis) {
    APMLog(8, 1006, "Ad exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  logAdEvent("_xa", screenParameters,
             {{"_xt", platform::Value(APMValue::initWithInt64(milliseconds))}});
}

void APMAdExposureReporter::logAdUnitExposureEventOnSerialQueueWithID(
    const std::string& adUnitID, double endTime, const platform::Dictionary& screenParameters) {
  if (!reportingEnabled_) {
    APMLog(5, 1007, "Ad unit exposure not logged. Reporting is disabled.");
    return;
  }
  if (adUnitID.empty()) {
    APMLog(5, 1008, "Ad unit exposure not logged. Received empty ad unit ID");
    return;
  }
  if (!APMIsAppActive()) {
    APMLog(8, 1011, "Ad unit exposure not logged. App is not active.");
    return;
  }
  const auto start = adUnitStartTimes_.find(adUnitID);
  const std::int64_t milliseconds =
      start == adUnitStartTimes_.end() ? 0 : millisecondsBetween(start->second, endTime);
  if (milliseconds < kMinExposureMillis) {
    APMLog(8, 1009, "Ad unit exposure not logged. Exposure time was less than 1 sec");
    return;
  }
  logAdEvent("_xu", screenParameters,
             {{"_ai", platform::Value(APMValue::initWithString(platform::Value(adUnitID)))},
              {"_xt", platform::Value(APMValue::initWithInt64(milliseconds))}});
}

void APMAdExposureReporter::updateStartTimesOnSerialQueue(double time) {
  // With no open unit nothing moves, so the group start stays where the last end or first begin
  // set it.
  if (adUnitCounts_.empty()) return;
  for (auto& [adUnitID, start] : adUnitStartTimes_) start = time;
  adExposureStartTime_ = time;
}

double APMAdExposureReporter::currentTime() { return APMSessionReporter::currentUptime(); }
