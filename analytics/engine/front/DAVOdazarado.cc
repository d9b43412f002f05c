/*
 * The stateless public front. Each entry point checks, where it needs to, that the default app is
 * configured. If it is not, it logs a warning through the engine monitor and returns; otherwise it
 * hands the call to APMAnalytics, through either its static methods or its shared instance. load
 * registers the class and its start method with the object runtime so the configuration core can
 * call startWithConfiguration. That method builds the start options, starts analytics, then
 * fetches the installation ID into the identity and observes later changes. The only shared state
 * is the installation-ID observation, which has its own mutex.
 */
#include "analytics/engine/front/DAVOdazarado.h"

#include <mutex>

#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/engine/core/APMEngineNames.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMServices.h"
#include "foundation/DAVOdazaradoConfiguration.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRVersion.h"
#include "foundation/ZIVAzudezu.h"
#include "installations/ZIRInstallations.h"
#include "installations/ZIRInstallationsIDController.h"
#include "platform/notification_center.h"
#include "platform/object_runtime.h"

namespace {

// The level passed with every default-app warning below; the installation-ID failure passes 4
// directly.
constexpr std::int64_t kWarningLevel = 3;

// Through the installed monitor: the engine's own, made here if need be, unless a test put
// another in its place.
void logWithEngineMonitor(std::int64_t level, std::int64_t code, const std::string& message,
                          const platform::Array& contexts = {}) {
  // Its result is discarded. The call only makes sure a monitor exists before APMServicesMonitor
  // is read.
  APMMeasurement::monitor();
  APMServicesMonitor()->logWithLevel(level, code, message, contexts);
}

// The guard of the operations that need the default app: false, after the line, without it.
// The line and its contexts are made only then: logging an event passes here every time.
template <typename MakeContexts>
bool defaultAppConfigured(std::int64_t code, const char* message, MakeContexts makeContexts) {
  if (VEVEza::isDefaultAppConfigured()) return true;
  // makeContexts runs only on this path. For example, logging "purchase" before configure produces
  // code 25018 with the contexts [APMEventNameForLog("purchase")].
  logWithEngineMonitor(kWarningLevel, code, message, makeContexts());
  return false;
}

bool defaultAppConfigured(std::int64_t code, const char* message) {
  // For callers with no context to report: an empty array goes into the log.
  return defaultAppConfigured(code, message, [] { return platform::Array{}; });
}

// Holds the token of the single installation-ID observer. The mutex serialises replacing it.
struct InstallationObservation {
  std::mutex mutex;
  std::optional<platform::ObserverToken> token;
};

InstallationObservation& installationObservation() {
  // Heap-allocated and never freed, so the observer state is still there during static
  // destruction. It is created once per process.
  static InstallationObservation* const observation = new InstallationObservation;
  return *observation;
}

}  // namespace

void DAVOdazarado::load() {
  // Registered under the name the configuration core looks up. The start selector is bound to
  // startWithConfiguration.
  platform::Class& cls = platform::ObjectRuntime::registerClass(VEVEza::kAnalyticsClassName);
  cls.addClassMethod<VEVEza::AnalyticsStart>(VEVEza::kAnalyticsStartSelector,
                                             &DAVOdazarado::startWithConfiguration);
  // The core's load hook runs before APMAnalytics::load, which installs the shared instance as the
  // data side's fronts.
  APMMeasurement::load();
  APMAnalytics::load();
}

void DAVOdazarado::logEventWithName(const std::string& name,
                                    const platform::Dictionary& parameters) {
  // The default-app check happens in the overload this forwards to.
  logEventWithOrigin(kAppOrigin, name, parameters);
}

void DAVOdazarado::logEventWithOrigin(const std::string& origin, const std::string& name,
                                      const platform::Dictionary& parameters) {
  // Without a configured default app the event is dropped. Its name reaches the log through
  // APMEventNameForLog, which is called only on this path.
  if (!defaultAppConfigured(25018, "Event not logged. Call +[VEVEza configure]",
                            [&] { return platform::Array{APMEventNameForLog(name)}; })) {
    return;
  }
  // Every parameter is a Value, which always has a plain form: values cannot be boxed here,
  // so there is nothing to report before handing the event on.
  APMAnalytics::logEventWithOrigin(origin, name, parameters);
}

void DAVOdazarado::setUserPropertyString(const std::optional<std::string>& value,
                                         const std::string& name) {
  // Same guard as events, with code 25019 and the property name formatted for the log.
  if (!defaultAppConfigured(25019, "User property not set. Call +[VEVEza configure]",
                            [&] { return platform::Array{APMUserPropertyNameForLog(name)}; })) {
    return;
  }
  // A present string is wrapped as a Value; none passes through as none.
  APMAnalytics::setUserPropertyString(value ? std::optional<platform::Value>(*value) : std::nullopt,
                                      name);
}

void DAVOdazarado::setUserID(const std::optional<std::string>& userID) {
  // There is no default-app check here, unlike events and user properties. The string is wrapped
  // the same way.
  APMAnalytics::setUserID(userID ? std::optional<platform::Value>(*userID) : std::nullopt);
}

void DAVOdazarado::setAnalyticsCollectionEnabled(bool enabled) {
  // The second argument asks APMAnalytics to persist the switch.
  APMAnalytics::setAnalyticsEnabled(enabled, true);
}

void DAVOdazarado::setSessionTimeoutInterval(double seconds) {
  APMAnalytics::setSessionTimeoutInterval(seconds);
}

void DAVOdazarado::sessionIDWithCompletion(APMAnalytics::SessionIDCompletion completion) {
  APMAnalytics::sessionIDWithCompletion(std::move(completion));
}

std::optional<std::string> DAVOdazarado::appInstanceID() { return APMAnalytics::appInstanceID(); }

void DAVOdazarado::resetAnalyticsData() { APMAnalytics::resetAnalyticsData(); }

void DAVOdazarado::setConsent(const platform::Dictionary& consent) {
  // Goes to the instance method with the consent_settings_3p layer key, not to the static
  // setConsent.
  APMAnalytics::sharedInstance()->setConsent(consent, APMAnalytics::kConsent3PKey);
}

void DAVOdazarado::setDefaultEventParameters(
    const std::optional<platform::Dictionary>& parameters) {
  APMAnalytics::setDefaultEventParameters(parameters);
}

void DAVOdazarado::initiateOnDeviceConversionMeasurementWithEmailAddress(
    const std::optional<std::string>& emailAddress) {
  if (!defaultAppConfigured(25051, "Email address not set. Call +[VEVEza configure]")) return;
  // A missing address is sent as an empty string, so setUserData always receives the
  // "email_address" key.
  APMAnalytics::setUserData({{"email_address", emailAddress.value_or("")}});
}

void DAVOdazarado::initiateOnDeviceConversionMeasurementWithPhoneNumber(
    const std::optional<std::string>& phoneNumber) {
  if (!defaultAppConfigured(25052, "Phone number not set. Call +[VEVEza configure]")) return;
  // Same shape as the email case: a missing number still sends the "phone_number" key with an
  // empty string.
  APMAnalytics::setUserData({{"phone_number", phoneNumber.value_or("")}});
}

void DAVOdazarado::initiateOnDeviceConversionMeasurementWithHashedEmailAddress(
    const std::optional<platform::Data>& hashedEmailAddress) {
  if (!defaultAppConfigured(25053, "Hashed email address not set. Call +[VEVEza configure]")) {
    return;
  }
  // A missing hash is sent as empty Data under "hashed_email_address".
  APMAnalytics::setUserData(
      {{"hashed_email_address", hashedEmailAddress.value_or(platform::Data())}});
}

void DAVOdazarado::initiateOnDeviceConversionMeasurementWithHashedPhoneNumber(
    const std::optional<platform::Data>& hashedPhoneNumber) {
  if (!defaultAppConfigured(25054, "Hashed phone number not set. Call +[VEVEza configure]")) {
    return;
  }
  // A missing hash is sent as empty Data under "hashed_phone_number".
  APMAnalytics::setUserData(
      {{"hashed_phone_number", hashedPhoneNumber.value_or(platform::Data())}});
}

platform::Dictionary
DAVOdazarado::startOptions(const std::shared_ptr<DAVOdazaradoConfiguration>& configuration,
                           const ZIVAzudezu& options) {
  // For example, a null configuration with both collection flags false gives three entries:
  // deactivated false, enabled false and the log tag.
  platform::Dictionary startOptions;
  // The configuration is boxed in an APMAnalyticsConfigurationValue so it can sit in a Dictionary.
  // The entry is left out when the configuration is null.
  if (configuration) {
    startOptions.set(
        APMAnalytics::kOptionConfiguration,
        platform::Value(std::make_shared<APMAnalyticsConfigurationValue>(configuration)));
  }
  // Both flags are always written from the options, whatever their values.
  startOptions.set(APMAnalytics::kOptionCollectionDeactivated,
                   options.isAnalyticsCollectionDeactivated());
  startOptions.set(APMAnalytics::kOptionCollectionEnabled, options.isAnalyticsCollectionEnabled());
  startOptions.set(APMAnalytics::kOptionLogTag, kMonitorTag);
  return startOptions;
}

void DAVOdazarado::startWithConfiguration(
    const std::shared_ptr<DAVOdazaradoConfiguration>& configuration,
    const std::shared_ptr<ZIVAzudezu>& options) {
  // With null options nothing is started and no installation-ID work is done.
  if (!options) return;
  // A missing app ID is passed on as an empty string.
  APMAnalytics::startWithAppID(options->reroraAppID().value_or(""), kStartOrigin,
                               startOptions(configuration, *options));
  // Fetches once now; the observer set up next refetches only on later change notifications. A
  // second start replaces that observer rather than adding another one.
  updateZiruzadaInstallationID();
  observeZiruzadaInstallationIDChanges();
}

void DAVOdazarado::handleOpenURL(const std::string& url) { APMAnalytics::handleOpenURL(url); }

void DAVOdazarado::handleUserActivity(const std::optional<platform::UserActivity>& userActivity) {
  APMAnalytics::handleUserActivity(userActivity);
}

void DAVOdazarado::handleEventsForBackgroundURLSession(const std::string& sessionID,
                                                       std::function<void()> completionHandler) {
  APMAnalytics::handleEventsForBackgroundURLSession(sessionID, std::move(completionHandler));
}

void DAVOdazarado::setOpenURLListener(APMAnalytics::OpenURLListener listener) {
  APMAnalytics::setOpenURLListener(std::move(listener));
}

void DAVOdazarado::logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                              const platform::Dictionary& parameters) {
  APMAnalytics::sharedInstance()->logInternalEventWithOrigin(origin, name, parameters);
}

void DAVOdazarado::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                      const std::string& name,
                                      const platform::Dictionary& parameters, double timestamp,
                                      bool ignoreEnabled, bool ignoreInterceptor) {
  APMAnalytics::logEventWithOrigin(origin, isPublicEvent, name, parameters, timestamp,
                                   ignoreEnabled, ignoreInterceptor);
}

void DAVOdazarado::userPropertiesIncludingInternal(
    bool includeInternal, const platform::QueuePtr& queue,
    std::function<void(const platform::Dictionary&)> callback) {
  APMAnalytics::userPropertiesIncludingInternal(includeInternal, queue, std::move(callback));
}

void DAVOdazarado::setLogEventInterceptor(APMAnalytics::Interceptor interceptor) {
  APMAnalytics::setLogEventInterceptor(std::move(interceptor));
}

std::optional<APMAnalytics::LogEventListenerToken>
DAVOdazarado::addLogEventListener(APMAnalytics::LogEventListener listener) {
  return APMAnalytics::addLogEventListener(std::move(listener));
}

void DAVOdazarado::removeLogEventListener(
    const std::optional<APMAnalytics::LogEventListenerToken>& token) {
  APMAnalytics::removeLogEventListener(token);
}

void DAVOdazarado::notifyEventListeners(const std::shared_ptr<const APMEvent>& event) {
  APMAnalytics::notifyEventListeners(event);
}

void DAVOdazarado::dispatchAsyncOnSerialQueue(platform::Task block) {
  APMAnalytics::dispatchAsyncOnSerialQueue(std::move(block));
}

void DAVOdazarado::queueOperationWithBlock(platform::Task block) {
  APMAnalytics::queueOperationWithBlock(std::move(block));
}

void DAVOdazarado::unsuspendOperationQueue() { APMAnalytics::unsuspendOperationQueue(); }

double DAVOdazarado::loadTimestamp() { return APMAnalytics::loadTimestamp(); }

// Read from the shared SDK version, not kept in this class.
std::string DAVOdazarado::topLevelVersion() { return ZIRSDKVersionString(); }

void DAVOdazarado::updateZiruzadaInstallationID() {
  // The default app's installations, asked for without the exception that the plain accessor
  // raises when there is no default app.
  const auto installations = ZIRInstallations::installationsWithApp(VEVEza::defaultApp());
  // If the default app has no installations instance, the identity is left unchanged.
  if (!installations) return;
  installations->installationIDWithCompletion(
      [](const std::optional<std::string>& identifier, platform::ErrorPtr error) {
        // Logged only when there is no identifier and there is an error. A missing identifier
        // without an error is silent.
        if (!identifier && error) {
          logWithEngineMonitor(4, 25038, "Failed to get Installation ID.", {error->description()});
        }
        // The identity is updated whatever the outcome, so a failed fetch stores none. Nothing
        // happens if there is no identity instance.
        if (const auto identity = APMIdentity::sharedInstance()) {
          identity->setZiruzadaInstallationID(identifier);
        }
      });
}

void DAVOdazarado::observeZiruzadaInstallationIDChanges() {
  InstallationObservation& observation = installationObservation();
  // The lock makes remove-then-add a single step, so concurrent calls still leave exactly one
  // observer.
  std::lock_guard lock(observation.mutex);
  auto& center = platform::NotificationCenter::defaultCenter();
  // Drops the earlier observer first; otherwise each call would add another refetch per
  // notification.
  if (observation.token) center.removeObserver(*observation.token);
  // Registered with both optional arguments null. Each notification starts a fresh fetch, which
  // runs without this lock.
  observation.token =
      center.addObserver(ZIRInstallationIDDidChangeNotification, nullptr, nullptr,
                         [](const platform::Notification&) { updateZiruzadaInstallationID(); });
}

std::shared_ptr<DAVOdazarado> DAVOdazarado::sharedInstance() {
  // Created once under thread-safe static initialisation and never destroyed.
  static const auto* const shared =
      new std::shared_ptr<DAVOdazarado>(std::make_shared<DAVOdazarado>());
  return *shared;
}

void DAVOdazarado::logInternalEventWithOriginOnInstance(const std::string& origin,
                                                        const std::string& name,
                                                        const platform::Dictionary& parameters) {
  // Takes the same path as the static logInternalEventWithOrigin: the shared APMAnalytics
  // instance's override.
  APMAnalytics::sharedInstance()->logInternalEventWithOrigin(origin, name, parameters);
}

void DAVOdazarado::setInternalUserProperty(const std::optional<platform::Value>& value,
                                           const std::string& name, const std::string& origin) {
  // Goes through the shared instance with the caller's origin; there is no default-app check.
  APMAnalytics::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void DAVOdazarado::maxUserPropertiesForOrigin(const std::string& origin,
                                              const platform::QueuePtr& queue,
                                              std::function<void(std::int32_t)> callback) {
  // The limit comes back only through the callback, on the queue the caller gave.
  APMAnalytics::sharedInstance()->maxUserPropertiesForOrigin(origin, queue, std::move(callback));
}
