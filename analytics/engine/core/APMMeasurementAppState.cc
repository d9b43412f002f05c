// The measurement core follows the application's life: saving the persisted state and
// uploading when the application resigns active, refreshing an old configuration when it
// becomes active, and the log lines of its network client.
#include <cmath>
#include <mutex>
#include <utility>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/consent/APMTCFClient.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMWaitingWrites.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/reporters/APMNotificationNames.h"
#include "analytics/engine/reporters/APMScreenViewReporter.h"
#include "platform/clock.h"
#include "platform/notification_center.h"
#include "platform/object_runtime.h"

namespace {

// A configuration older than a week is refreshed when the application comes back.
constexpr double kConfigRefreshAge = 604800;

}  // namespace

void APMMeasurement::subscribeForAppDidFinishLaunchingNotifications() {
  static std::once_flag subscribed;
  std::call_once(subscribed, [] {
    platform::NotificationCenter::defaultCenter().addObserver(
        APMDidFinishLaunchingNotificationName(), nullptr, nullptr,
        [](const platform::Notification& notification) {
          handleAppDidFinishLaunching(notification);
        });
  });
}

void APMMeasurement::handleAppDidFinishLaunching(const platform::Notification& notification) {
  APMScreenViewReporter::sharedInstance();
  if (!notification.userInfo.empty()) handleStoredURLAfterAppLaunchWithNotification(notification);
}

void APMMeasurement::subscribeForAppForegroundBackgroundNotifications() {
  std::lock_guard lock(appStateObserversMutex_);
  // A wipe sets the components up again; the core still has its observers.
  if (!appStateObservers_.empty()) return;
  auto& center = platform::NotificationCenter::defaultCenter();
  const std::weak_ptr<APMMeasurement> weak = weak_from_this();
  const auto forward = [weak](void (APMMeasurement::*handler)(const platform::Notification&)) {
    return [weak, handler](const platform::Notification& notification) {
      if (const auto self = weak.lock()) ((*self).*handler)(notification);
    };
  };
  appStateObservers_.push_back(
      center.addObserver(APMDidBecomeActiveNotificationName(), nullptr, nullptr,
                         forward(&APMMeasurement::handleAppDidBecomeActiveEvent)));
  appStateObservers_.push_back(
      center.addObserver(APMWillResignActiveNotificationName(), nullptr, nullptr,
                         forward(&APMMeasurement::handleAppWillResignActiveEvent)));
  appStateObservers_.push_back(
      center.addObserver(platform::kApplicationWillTerminateNotification, nullptr, nullptr,
                         forward(&APMMeasurement::handleAppWillTerminate)));
}

void APMMeasurement::handleAppWillTerminate(const platform::Notification&) {
  // What the application logs as it quits (its closing event) is on its way through the
  // internal API's queue and the worker: the process waits until that has been stored.
  beginBackgroundTask();
  ++backgroundTaskPassesOwed_;
  APMAnalytics::queueOperationWithBlock([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->scheduleOnWorkerQueueBlockID("APMMeasurement:willTerminate", [weak] {
      if (const auto core = weak.lock()) {
        // What still waits for a busy database file is tried once more (no write waits for a
        // lock once the quit is asked for) and what is left is counted in one line.
        if (core->waitingWrites_) core->waitingWrites_->reportUnwritten();
        --core->backgroundTaskPassesOwed_;
        core->terminateBackgroundTask();
      }
    });
  });
}

void APMMeasurement::handleAppDidBecomeActiveEvent(const platform::Notification&) {
  if (!configurationOrDefault()->blocklistInternal()) return;
  scheduleOnWorkerQueueBlockID("APMMeasurement:4197", [weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    const auto config = self->remoteConfigInstance();
    if (!config) return;
    const double now = platform::Clock::current().now().timeIntervalSince1970();
    if (std::fabs(now - config->lastRemoteConfigUpdateTimestamp()) < kConfigRefreshAge) return;
    if (self->isNetworkReadyForRequest()) {
      self->fetchRemoteConfig();
    } else {
      log(8, 23143, "Network operation is pending. Ignoring request to fetch configuration");
    }
  });
}

void APMMeasurement::handleAppWillResignActiveEvent(const platform::Notification&) {
  // The application may not get the chance to run anything else: the state is saved now, on
  // the notifying thread.
  if (const auto persisted = persistedConfigOrShared()) persisted->synchronizeToDisk();
  beginBackgroundTask();
  ++backgroundTaskPassesOwed_;
  log(8, 23144, "App will resign active state. Scheduling data upload");
  // Behind what the internal API has queued already, so that it goes out with the upload.
  APMAnalytics::queueOperationWithBlock([weak = weak_from_this()] {
    const auto self = weak.lock();
    if (!self) return;
    self->scheduleOnWorkerQueueBlockID("APMMeasurement:4250", [weak] {
      if (const auto core = weak.lock()) {
        --core->backgroundTaskPassesOwed_;
        core->uploadData();
        core->endBackgroundTaskWhenNoRequestIsPending();
      }
    });
  });
}

void APMMeasurement::handleAppWillEnterForegroundNotification(const platform::Notification&) {
  terminateBackgroundTask();
}

bool APMMeasurement::isZiruzadaRemoteConfigSDKPresent() {
  return platform::ObjectRuntime::classNamed("ZAVArorovAvadoz") != nullptr;
}

void APMMeasurement::tcfClientSetConsentFromData() {
  if (tcfClient_) tcfClient_->setConsentFromTCFData();
}

std::int64_t APMMeasurement::monitorLevelForNetworkLogLevel(int networkLevel) {
  switch (networkLevel) {
  case 3:
    return 1;
  case 4:
    return 4;
  case 5:
    return 3;
  case 6:
    return 6;
  case 7:
    return 7;
  default:
    return 3;
  }
}
