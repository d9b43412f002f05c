#include "crash/reports/managers/ZIRCRSNotificationManager.h"

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSUserLoggingKV.h"
#include "platform/application.h"
#include "platform/dispatch.h"

namespace {

// The observers outlive any manager object: they call these, which need none.
void recordInBackground(bool inBackground) {
  ZIRCRSUserLoggingRecordInternalKeyValue(kZIRCRSInBackgroundKey, platform::Value(inBackground));
}

}  // namespace

void ZIRCRSNotificationManager::registerNotificationListener() {
  captureInitialNotificationStates();
  platform::NotificationCenter& center = platform::NotificationCenter::defaultCenter();
  center.addObserver(platform::kApplicationWillBecomeActiveNotification, nullptr, nullptr,
                     [](const platform::Notification&) { recordInBackground(false); });
  center.addObserver(platform::kApplicationDidResignActiveNotification, nullptr, nullptr,
                     [](const platform::Notification&) { recordInBackground(true); });
}

void ZIRCRSNotificationManager::captureInitialNotificationStates() {
  // No queue before the first context exists: then there is no report to write into either.
  const std::shared_ptr<platform::Queue> queue = ZIRCRSContextLoggingQueue();
  if (!queue) return;
  queue->async([] { ZIRCRSUserLoggingWriteInternalKeyValue(kZIRCRSInBackgroundKey, "0"); });
}

void ZIRCRSNotificationManager::willBecomeActive(const platform::Notification&) {
  recordInBackground(false);
}

void ZIRCRSNotificationManager::didBecomeInactive(const platform::Notification&) {
  recordInBackground(true);
}
