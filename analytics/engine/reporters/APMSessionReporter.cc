/*
 * Decides when analytics sessions begin and measures how long the application is in use. A session
 * starts when the application becomes active after an idle time longer than the timeout. It takes
 * its "_sid" from the current clock seconds and its "_sno" from the incremented persisted number,
 * then logs "_s". Engagement runs from two uptime marks kept under mutex_; the freeride mark
 * replaces the plain one whenever efficient reporting is configured. A main-queue alarm logs "_e"
 * after each configured interval and is rearmed by every engagement event; resignation closes the
 * stretch, logs "_ab" and cancels the alarm. Remote-config flags are read afresh on every call, so
 * they choose the path per call.
 */
#include "analytics/engine/reporters/APMSessionReporter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMEngineNames.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/reporters/APMScreenViewReporter.h"
#include "analytics/messages/APMServices.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/notification_center.h"

namespace {

// Longer stretches are reported as this much, so that a forgotten timer cannot inflate use.
constexpr double kMaxEngagementSeconds = 3600;

// Asks the process-wide screen-view reporter on every call, so no activity state is cached in this
// reporter.
bool isAppActive() { return APMScreenViewReporter::sharedInstance()->isAppActive(); }

// Each helper reads the remote configuration when called; incurredEngagementTime and
// cutFreerideEngagementTimeMillis each read the efficiency flag on their own.
bool efficientReporting() {
  return APMMeasurementRemoteConfig()->efficientEngagementReportingEnabled();
}

bool redundantRemoval() {
  return APMMeasurementRemoteConfig()->redundantEngagementRemovalEnabled();
}

bool backgroundedTracking() { return APMMeasurementRemoteConfig()->appBackgroundedEventEnabled(); }

// Every session event goes through the shared analytics front with the automatic origin.
void logSessionEvent(const std::string& name, const platform::Dictionary& parameters) {
  APMAnalytics::sharedInstance()->logInternalEventWithOrigin(kAutoOrigin, name, parameters);
}

}  // namespace

std::shared_ptr<APMSessionReporter>
APMSessionReporter::initWithPersistedConfig(std::shared_ptr<APMPersistedConfig> persistedConfig) {
  return std::make_shared<APMSessionReporter>(Passkey{}, std::move(persistedConfig));
}

// Both start marks begin at the construction uptime, so engagement measured before any activation
// counts from creation. The timeout is read once here; later config changes reach it only through
// setTimeoutSessionInterval.
APMSessionReporter::APMSessionReporter(Passkey, std::shared_ptr<APMPersistedConfig> persistedConfig)
    : persistedConfig_(std::move(persistedConfig)),
      userEngagementTimer_(
          APMAlarm::initWithDispatchQueue(platform::Queue::main(), "Engagement timer")) {
  timeoutSessionInterval_ = APMMeasurementRemoteConfig()->sessionDefaultTimeoutInterval();
  engagementStartUptime_ = currentUptime();
  freerideEngagementStartUptime_ = engagementStartUptime_;
}

// Cancelling here keeps a pending tick from firing later; the tick's closure also holds only a
// weak pointer.
APMSessionReporter::~APMSessionReporter() { userEngagementTimer_->cancel(); }

// The flag is stored under the lock, but the timer is handled outside it. Enabling arms the timer
// only while active and only when none is scheduled, so repeated enables do not push back a
// pending tick.
void APMSessionReporter::setReportingEnabled(bool enabled) {
  {
    std::lock_guard lock(mutex_);
    reportingEnabled_ = enabled;
  }
  if (!enabled) {
    userEngagementTimer_->cancel();
  } else if (isAppActive() && !userEngagementTimer_->scheduledTimestamp()) {
    rescheduleUserEngagementTimer();
  }
}

bool APMSessionReporter::isReportingEnabled() const {
  std::lock_guard lock(mutex_);
  return reportingEnabled_;
}

void APMSessionReporter::setTimeoutSessionInterval(double seconds) {
  if (seconds < 0) {
    APMLog(3, 33001, "Received negative timeout session duration. Setting to 0.0 instead.");
    seconds = 0;
  }
  std::lock_guard lock(mutex_);
  timeoutSessionInterval_ = seconds;
}

double APMSessionReporter::timeoutSessionInterval() const {
  std::lock_guard lock(mutex_);
  return timeoutSessionInterval_;
}

// fabs makes a clock moved backwards count as idle just like one moved forwards. The comparison is
// strict: with last activity 1000, now 940 and a timeout of 60, idle is 60 and the session has not
// expired.
bool APMSessionReporter::isSessionExpired() {
  const double idle =
      std::fabs(currentClockTime() - persistedConfig_->lastSessionActivityClockTime());
  return idle > timeoutSessionInterval();
}

bool APMSessionReporter::shouldStartNewSession() { return isAppActive() && isSessionExpired(); }

// Only an unexpired session is refreshed; an expired one must be restarted through
// updatePropertiesForNewSessionStart.
bool APMSessionReporter::extendSession() {
  if (isSessionExpired()) return false;
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return true;
}

// The ID is the timestamp truncated to whole seconds; for example, 12345.9 gives 12345.
std::shared_ptr<const APMUserAttribute>
APMSessionReporter::sessionIDPropertyWithTimestamp(double timestamp) {
  return APMUserAttribute::initWithOrigin(
      kAutoOrigin, "_sid", APMInt64Value(static_cast<std::int64_t>(timestamp)), timestamp);
}

// Reads the stored number without incrementing it and stamps the property with the current clock
// time.
std::shared_ptr<const APMUserAttribute> APMSessionReporter::sessionNumberProperty() {
  return APMUserAttribute::initWithOrigin(
      kAutoOrigin, "_sno", APMInt64Value(persistedConfig_->sessionNumber()), currentClockTime());
}

// Stamping activity right after the increment keeps the new session from reading as expired at
// once.
std::int64_t APMSessionReporter::updatePropertiesForNewSessionStart() {
  const std::int64_t sessionNumber = persistedConfig_->incrementSessionNumber();
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  return sessionNumber;
}

void APMSessionReporter::setSessionID(const std::optional<platform::Value>& sessionID,
                                      const std::optional<platform::Value>& sessionNumber) {
  const auto analytics = APMAnalytics::sharedInstance();
  analytics->setInternalUserProperty(sessionID, "_sid", kAutoOrigin);
  analytics->setInternalUserProperty(sessionNumber, "_sno", kAutoOrigin);
}

// Inactivity is checked and logged before the silent reporting check. The number and ID are
// computed once, so the user properties and the "_s" event carry the same values.
void APMSessionReporter::logSessionStartEvent() {
  if (!isAppActive()) {
    APMLog(7, 33005, "Session start event not logged. Application is not active");
    return;
  }
  if (!isReportingEnabled()) return;
  const std::int64_t sessionNumber = updatePropertiesForNewSessionStart();
  const auto sessionID = static_cast<std::int64_t>(currentClockTime());
  setSessionID(APMInt64Value(sessionID), APMInt64Value(sessionNumber));
  logSessionEvent("_s",
                  {{"_sid", APMInt64Value(sessionID)}, {"_sno", APMInt64Value(sessionNumber)}});
}

void APMSessionReporter::logUserEngagementEvent() {
  logEngagementEventAndReturnTimeWithScreen(nullptr, false);
}

// Time is capped at 3600 s, then truncated to milliseconds: 2.3456 s gives 2345 and 5000 s gives
// 3600000. With reporting disabled nothing is logged, but the marks are still reset and the timer
// rearmed, so disabled time is discarded rather than carried over. Under efficient reporting a
// redundant event leaves the freeride mark alone, so that time keeps accruing.
std::int64_t APMSessionReporter::logEngagementEventAndReturnTimeWithScreen(
    const std::shared_ptr<const APMScreen>& screen, bool isRedundant) {
  if (!isAppActive()) {
    APMLog(7, 33006, "User engagement event not logged. Application is not active");
    return 0;
  }
  const bool efficient = efficientReporting();
  std::int64_t milliseconds = 0;
  if (isReportingEnabled()) {
    const double seconds = std::min(incurredEngagementTime(), kMaxEngagementSeconds);
    milliseconds = static_cast<std::int64_t>(seconds * 1000);
    platform::Dictionary parameters{{"_et", APMInt64Value(milliseconds)}};
    if (screen) {
      for (const auto& [name, value] : screen->parameters()) parameters.set(name, value);
    }
    if (isRedundant && efficient) parameters.set("_fr", APMInt64Value(1));
    logSessionEvent("_e", parameters);
  }
  const double now = currentUptime();
  {
    std::lock_guard lock(mutex_);
    engagementStartUptime_ = now;
    if (!isRedundant && efficient) freerideEngagementStartUptime_ = now;
  }
  persistedConfig_->setLastSessionActivityClockTime(currentClockTime());
  rescheduleUserEngagementTimer();
  return milliseconds;
}

// The reporting and flag checks return silently; only inactivity is logged. "_et" is attached only
// under efficient reporting and when positive, so the 0 of a path that logged nothing leaves it
// out.
void APMSessionReporter::logAppBackgroundEvent(std::int64_t milliseconds) {
  if (!isReportingEnabled() || !backgroundedTracking()) return;
  if (!isAppActive()) {
    APMLog(7, 33008, "App backgrounded event not logged. Application is not active");
    return;
  }
  platform::Dictionary parameters;
  if (efficientReporting() && milliseconds > 0) parameters.set("_et", APMInt64Value(milliseconds));
  logSessionEvent("_ab", parameters);
}

// Resetting both marks keeps the inactive stretch out of engagement. Old session properties are
// cleared before the start event sets new ones.
void APMSessionReporter::handleAppDidBecomeActive() {
  const double now = currentUptime();
  {
    std::lock_guard lock(mutex_);
    engagementStartUptime_ = now;
    freerideEngagementStartUptime_ = now;
  }
  rescheduleUserEngagementTimer();
  if (shouldStartNewSession() && isReportingEnabled()) {
    setSessionID(std::nullopt, std::nullopt);
    logSessionStartEvent();
  }
}

// With backgrounded tracking and redundant removal both on, no "_e" is logged; the freeride time
// is cut and handed to "_ab". Otherwise "_e" is logged, flagged redundant when "_ab" will follow.
// The cancel comes last because logging engagement rearms the timer.
void APMSessionReporter::handleAppWillResignActiveWithScreen(
    const std::shared_ptr<const APMScreen>& screen) {
  const bool backgrounded = backgroundedTracking();
  const std::int64_t milliseconds =
      backgrounded && redundantRemoval()
          ? cutFreerideEngagementTimeMillis()
          : logEngagementEventAndReturnTimeWithScreen(screen, backgrounded);
  logAppBackgroundEvent(milliseconds);
  userEngagementTimer_->cancel();
}

// Nothing happens without a previous screen or under one second of engagement. Otherwise: without
// efficient reporting a plain "_e" is logged; with it but without removal an "_e" flagged "_fr" is
// logged; with both, nothing is logged and the time stays on the freeride mark.
void APMSessionReporter::handleScreenDidChangeFromScreen(
    const std::shared_ptr<const APMScreen>& from, const std::shared_ptr<const APMScreen>&) {
  if (!from || incurredEngagementTime() < 1) return;
  if (!efficientReporting()) {
    logEngagementEventAndReturnTimeWithScreen(from, false);
  } else if (!redundantRemoval()) {
    logEngagementEventAndReturnTimeWithScreen(from, true);
  }
}

// The notification is posted even if the reporter is gone, and always before the engagement event
// is logged.
void APMSessionReporter::rescheduleUserEngagementTimer() {
  const double interval = APMMeasurementRemoteConfig()->sessionEventUserEngagementInterval();
  userEngagementTimer_->runAfterDelay(interval, [weak = weak_from_this()] {
    platform::NotificationCenter::defaultCenter().post(kEngagementTimerDidFireNotification);
    if (const auto reporter = weak.lock()) reporter->logUserEngagementEvent();
  });
}

double APMSessionReporter::currentUptime() { return platform::Clock::current().uptime(); }

double APMSessionReporter::currentClockTime() {
  return platform::Clock::current().now().timeIntervalSince1970();
}

// Chooses the mark by the efficiency flag. A negative span, such as one caused by an uptime of -1,
// is logged and counted as 0.
double APMSessionReporter::incurredEngagementTime() {
  const bool efficient = efficientReporting();
  double start;
  {
    std::lock_guard lock(mutex_);
    start = efficient ? freerideEngagementStartUptime_ : engagementStartUptime_;
  }
  const double seconds = currentUptime() - start;
  if (seconds < 0) {
    APMLog(4, 33004, "Incurred engagement time is negative. Setting to 0.0 instead");
    return 0;
  }
  return seconds;
}

// Without efficient reporting it returns 0 and leaves the mark alone. Otherwise 2.5 s gives 2500,
// and the mark restarts from a fresh uptime read.
std::int64_t APMSessionReporter::cutFreerideEngagementTimeMillis() {
  if (!efficientReporting()) return 0;
  const double seconds = incurredEngagementTime();
  {
    std::lock_guard lock(mutex_);
    freerideEngagementStartUptime_ = currentUptime();
  }
  return static_cast<std::int64_t>(seconds * 1000);
}

// "_sid" is the timestamp truncated to seconds. A background session is flagged "_aib" instead of
// carrying the current screen's parameters.
std::shared_ptr<APMEvent> APMSessionStartEvent(const platform::Value& sessionNumber,
                                               bool inBackground, double timestamp) {
  platform::Dictionary parameters{{"_sid", APMInt64Value(static_cast<std::int64_t>(timestamp))},
                                  {"_sno", sessionNumber}};
  if (inBackground) {
    parameters.set("_aib", APMInt64Value(1));
  } else {
    for (const auto& [name, value] : APMScreenViewReporter::sharedInstance()->screenParameters()) {
      parameters.set(name, value);
    }
  }
  return APMEvent::initWithOrigin(kAutoOrigin, false, "_s", timestamp, 0, parameters);
}
