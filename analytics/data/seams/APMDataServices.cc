/*
 * Keeps one process-wide slot per service type the engine provides and forwards each call to
 * whatever is installed there. Every getter, setter and forwarder goes through installed<T>(), so
 * a setter and its reader meet only by naming the same T; the alarm factory's slot holds a shared
 * pointer to the std::function. Forwarders hold the installed object in a local shared pointer for
 * the call and do nothing while the slot is empty.
 */
#include "analytics/data/seams/APMDataServices.h"

#include <utility>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabaseCore.h"
#include "analytics/messages/APMServices.h"
#include "platform/dispatch.h"
#include "platform/installed.h"

namespace {

// Never destroyed: code running at exit may still read settings or log.
template <typename T> platform::Installed<T>& installed() {
  // One slot per T, built on the first call; C++ makes this initialization thread-safe, so
  // concurrent first callers share the same slot.
  static auto* const slot = new platform::Installed<T>;
  return *slot;
}

}  // namespace

std::shared_ptr<APMRemoteConfig> APMMeasurementRemoteConfig() {
  return installed<APMRemoteConfig>().getOrInstall(
      [] { return std::make_shared<APMRemoteConfig>(); });
}

void APMMeasurementSetRemoteConfig(std::shared_ptr<APMRemoteConfig> remoteConfig) {
  installed<APMRemoteConfig>().set(std::move(remoteConfig));
}

void APMLogInternalEvent(const std::string& origin, const std::string& name,
                         const platform::Dictionary& parameters) {
  if (const auto front = installed<APMInternalEventLogging>().get()) {
    front->logInternalEventWithOrigin(origin, name, parameters);
  }
}

void APMSetInternalEventLogging(std::shared_ptr<APMInternalEventLogging> front) {
  installed<APMInternalEventLogging>().set(std::move(front));
}

void APMAnalyticsSetConsent(const platform::Dictionary& consent, const std::string& key) {
  if (const auto front = installed<APMConsentFront>().get()) front->setConsent(consent, key);
}

void APMSetConsentFront(std::shared_ptr<APMConsentFront> front) {
  installed<APMConsentFront>().set(std::move(front));
}

void APMMeasurementEngine::writeWhenDatabaseFree(std::size_t,
                                                 std::function<APMTransactionResult()> write) {
  // The default ignores the event count and the write's result, so a Busy answer is not retried;
  // an empty function is skipped.
  if (write) write();
}

std::shared_ptr<APMMeasurementEngine> APMMeasurementSharedInstance() {
  return installed<APMMeasurementEngine>().get();
}

void APMMeasurementSetSharedInstance(std::shared_ptr<APMMeasurementEngine> engine) {
  installed<APMMeasurementEngine>().set(std::move(engine));
}

bool APMSchedulerCheckOnBackgroundThread(const std::string& methodName) {
  // Any queue other than the main one passes without logging.
  if (!platform::Queue::main()->isCurrent()) return true;
  APMServicesMonitor()->logWithLevel(
      1, 30001,
      "Method " + (methodName.empty() ? std::string("<empty method name>") : methodName) +
          " should execute on background thread");
  return false;
}

std::shared_ptr<APMAlarmTimer> APMMakeAlarm(std::shared_ptr<platform::Queue> queue,
                                            const std::string& name) {
  const auto factory = installed<APMAlarmFactory>().get();
  // Calling an empty std::function would throw bad_function_call, so an empty one is treated like
  // no factory.
  if (!factory || !*factory) return nullptr;
  return (*factory)(std::move(queue), name);
}

void APMSetAlarmFactory(APMAlarmFactory factory) {
  // An empty factory is stored as null so that the slot itself reads as empty.
  installed<APMAlarmFactory>().set(factory ? std::make_shared<APMAlarmFactory>(std::move(factory))
                                           : nullptr);
}
