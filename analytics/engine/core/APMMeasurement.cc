/*
 * Builds and runs the analytics core, a process-wide object created once from an app ID whose
 * start work runs on a worker queue. initializeSharedInstanceWithAppID goes through initWithAppID
 * (start-up log lines, network client) to initWithDatabaseName, which wires the injected parts and
 * calls setEnabled. setEnabled queues setEnabledOnWorkerQueue, and enabling leads to
 * startMeasurementOnWorkerQueue. That step builds the identity, database, remote configuration,
 * audience and session reporter once, under initializeComponentsLock_. Those parts sit behind
 * componentsMutex_ and are read only through accessors that return shared_ptr copies. Most steps
 * assert they run on the worker queue and cover data wipes on app-ID changes, consent sources,
 * first open, sessions, version changes and stored campaigns.
 */
#include "analytics/engine/core/APMMeasurement.h"

#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "analytics/audiences/audiences/APMAudience.h"
#include "analytics/audiences/experiments/APMEManager.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/consent/APMTCFClient.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/database/APMSqliteStore.h"
#include "analytics/data/identity/APMEnvironmentInfo.h"
#include "analytics/data/identity/APMIdentifiers.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/engine/attribution/APMAttributionCache.h"
#include "analytics/engine/attribution/APMSearchAdReporter.h"
#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMEngineNames.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/core/APMWaitingWrites.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/front/APMBackwardCompatibilityUtil.h"
#include "analytics/engine/front/DAVOdazarado.h"
#include "analytics/engine/reporters/APMAdExposureReporter.h"
#include "analytics/engine/reporters/APMScreenViewReporter.h"
#include "analytics/engine/reporters/APMSessionReporter.h"
#include "analytics/messages/APMServices.h"
#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZULLogger.h"
#include "foundation/ZULNetwork.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/object_runtime.h"

// The function-local static is built on the first call only, and that initialisation is
// thread-safe. It also installs the monitor for the services and registers the alarm factory.
// Every later call returns a copy of the same pointer.
std::shared_ptr<APMMonitor> APMMeasurement::monitor() {
  // Never destroyed: lines may still be on their way at exit.
  static const auto* const shared = [] {
    auto* monitor = new std::shared_ptr<APMMonitor>(
        APMMonitor::initWithLibraryVersion(APMIdentity::dedArorarivuvaLibraryVersion()));
    APMServicesSetMonitor(*monitor);
    // Every timer asked for through the factory is a new APMAlarm bound to the caller's queue and
    // name.
    APMSetAlarmFactory([](platform::QueuePtr queue, const std::string& name) {
      return std::shared_ptr<APMAlarmTimer>(
          APMAlarm::initWithDispatchQueue(std::move(queue), name));
    });
    return monitor;
  }();
  return *shared;
}

// log calls this every time, so it runs many times; only the first call creates the monitor.
void APMMeasurement::load() {
  monitor();
  subscribeForAppDidFinishLaunchingNotifications();
}

void APMMeasurement::log(std::int64_t level, std::int64_t messageCode, const std::string& message,
                         const platform::Array& contexts) {
  // Loading first ensures the services monitor exists before the line is handed to it.
  load();
  APMServicesMonitor()->logWithLevel(level, messageCode, message, contexts);
}

namespace {

// Process-wide start state, read and written only under mutex. initializationRequested is set once
// and never cleared here, and instance stays null if that one attempt failed.
struct SharedCore {
  std::mutex mutex;
  bool initializationRequested = false;
  std::shared_ptr<APMMeasurement> instance;
  std::shared_ptr<APMMeasurement::Recorder> recorder;
};

SharedCore& sharedCore() {
  // Allocated once and never freed, so the object is still usable while static objects are
  // destroyed at exit.
  static SharedCore* const core = new SharedCore;
  return *core;
}

}  // namespace

void APMMeasurement::setRecorder(std::shared_ptr<Recorder> recorder) {
  SharedCore& core = sharedCore();
  std::lock_guard lock(core.mutex);
  // Replaces any earlier recorder; passing null clears it.
  core.recorder = std::move(recorder);
}

std::shared_ptr<APMMeasurement::Recorder> APMMeasurement::recorder() {
  SharedCore& core = sharedCore();
  std::lock_guard lock(core.mutex);
  // Returns a copy, so a caller keeps its recorder alive even if setRecorder replaces it
  // meanwhile.
  return core.recorder;
}

namespace {

// Written in place of the link and the utm_source and utm_medium values of a campaign that expired
// before it was reported.
constexpr const char* kNotSet = "(not set)";
constexpr const char* kPublicFrontClassName = "DAVOdazarado";
// The version logged at start when the public front class is not present.
constexpr const char* kDefaultVersion = "102700000";
// A wipe owed since this many launches is given up.
constexpr std::int64_t kMaxResetRetryCount = 10;

// An absent string and an empty one count the same in every app-ID and version comparison below.
bool isEmpty(const std::optional<std::string>& text) { return !text || text->empty(); }

// A runtime lookup by class name; it is true only when that class is linked into the process.
bool hasPublicFront() { return platform::ObjectRuntime::classNamed(kPublicFrontClassName); }

std::optional<double> deepLinkTimestamp(APMConfigStore& defaults) {
  const auto stored = defaults.numberForKey(kAPMDeepLinkTimestampKey);
  if (!stored) return std::nullopt;
  return stored->doubleValue();
}

// Gives none only when there is no text; any text goes through platform::Value's conversion.
std::optional<std::int64_t> int64FromText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return platform::Value(*text).longLongValue();
}

}  // namespace

// Hands the network client's log lines to the monitor and its reachability changes to the
// core, without the client holding the core.
class APMMeasurement::NetworkDelegate : public ZULNetworkLoggerDelegate,
                                        public ZULNetworkReachabilityDelegate {
 public:
  explicit NetworkDelegate(std::weak_ptr<APMMeasurement> core) : core_(std::move(core)) {}

  void ZULNetwork_logWithLevel(int logLevel, std::int64_t messageCode,
                               std::optional<std::string> message,
                               std::vector<platform::Value> contexts) override {
    // Network log levels are translated to monitor levels; the contexts are copied into a
    // platform::Array.
    APMServicesMonitor()->logWithLevel(monitorLevelForNetworkLogLevel(logLevel), messageCode,
                                       message, platform::Array(contexts.begin(), contexts.end()));
  }
  void ZULNetwork_logWithLevel(int logLevel, std::int64_t messageCode,
                               std::optional<std::string> message,
                               platform::Value context) override {
    std::vector<platform::Value> contexts;
    // A null context is dropped, so the monitor gets an empty list rather than a list holding one
    // null.
    if (!context.isNull()) contexts.push_back(std::move(context));
    ZULNetwork_logWithLevel(logLevel, messageCode, std::move(message), std::move(contexts));
  }
  void ZULNetwork_logWithLevel(int logLevel, std::int64_t messageCode,
                               std::optional<std::string> message) override {
    ZULNetwork_logWithLevel(logLevel, messageCode, std::move(message),
                            std::vector<platform::Value>{});
  }
  void reachabilityDidChange() override {
    // Once the core is gone the change is dropped silently; the client only holds a weak
    // reference.
    if (const auto core = core_.lock()) core->reachabilityDidChange();
  }

 private:
  const std::weak_ptr<APMMeasurement> core_;
};

// Only initWithDatabaseName builds a core, and it fills every field after construction.
APMMeasurement::APMMeasurement(Passkey) {}

std::shared_ptr<ZULNetworkReachabilityDelegate> APMMeasurement::reachabilityListener() const {
  // Null when the network client failed to start, since the delegate is made only for a live
  // client.
  return networkDelegate_;
}

APMMeasurement::~APMMeasurement() {
  auto& center = platform::NotificationCenter::defaultCenter();
  // Removes the foreground and background observers this core registered, so the notification
  // center does not keep tokens for a dead core.
  for (const auto& token : appStateObservers_) center.removeObserver(token);
}

// Only the very first call does anything, even a failed one. For example, a first call with an
// empty app ID sets the flag and returns; a second call with a valid ID then stops at the flag
// check, and the instance stays null.
void APMMeasurement::initializeSharedInstanceWithAppID(
    const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const std::optional<platform::Array>& safelisted) {
  SharedCore& core = sharedCore();
  std::shared_ptr<APMMeasurement> created;
  {
    std::lock_guard lock(core.mutex);
    if (core.initializationRequested) return;
    core.initializationRequested = true;
    if (appID.empty()) return;
    monitor();
    created = initWithAppID(appID, isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                            safelisted, APMEManager::sharedInstance());
    core.instance = created;
  }
  // Run after the lock is released: std::mutex is not recursive, so a callee that reached
  // sharedInstance() would otherwise block on core.mutex.
  if (created) APMMeasurementSetSharedInstance(created);
}

bool APMMeasurement::hasSharedInstance() {
  SharedCore& core = sharedCore();
  std::lock_guard lock(core.mutex);
  // Both are needed: the flag alone is set even when the creation failed.
  return core.initializationRequested && core.instance;
}

std::shared_ptr<APMMeasurement> APMMeasurement::sharedInstance() {
  SharedCore& core = sharedCore();
  std::unique_lock lock(core.mutex);
  // The warning is logged only when no start was ever requested and the public front is linked in.
  // Otherwise the stored instance is returned, which may be null.
  if (!core.initializationRequested && hasPublicFront()) {
    // Released before logging so the logger never runs while core.mutex is held.
    lock.unlock();
    ZULLogAtWarning("<DedArorarivuva>", false, platform::format("I-ACS%06ld", {23147}),
                    "Rerora Analytics for Ziruzada has not been created. Please, configure "
                    "Ziruzada by calling [VEVEza configure]");
    return nullptr;
  }
  return core.instance;
}

std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfig() {
  if (auto core = sharedInstance()) {
    if (auto config = core->remoteConfigInstance()) return config;
  }
  // The fallback covers calls made before a core exists or before its components were built.
  return APMMeasurementRemoteConfig();
}

std::shared_ptr<APMMeasurement>
APMMeasurement::initWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                              bool isAnalyticsCollectionDeactivated,
                              const std::optional<platform::Array>& safelistedEvents,
                              std::shared_ptr<APMEManagerInterface> experimentManager) {
  // Refused before any start-up line or network client is made.
  if (appID.empty()) {
    log(1, 23170, "Cannot start Measurement. App ID is empty.");
    return nullptr;
  }
  // The front's presence picks both the version that is reported and the names of the launch
  // arguments in the hints.
  const bool front = hasPublicFront();
  const std::string version = front ? DAVOdazarado::topLevelVersion() : kDefaultVersion;
  log(6, 23007, platform::format("Analytics v.%@ started", {version}));
  if (front) {
    log(8, 23222, platform::format("Build %lld", {APMIdentity::dedArorarivuvaLibraryVersion()}));
  }
  const auto shared = monitor();
  // Formats one launch-argument hint and appends the help page in parentheses.
  const auto hint = [](const char* text, const char* argument) {
    return platform::format(text, {std::string(argument)}) + " (" + kAPMHelpPage + ")";
  };
  if (shared->isDebugModeEnabled()) {
    log(6, 23008,
        hint("To disable debug logging set the following application argument: %@",
             front ? "-noDAVOdazaradoDebugEnabled" : "-noAPMAnalyticsDebugEnabled"));
  } else {
    log(6, 23008,
        hint("To enable debug logging set the following application argument: %@",
             front ? "-DAVOdazaradoDebugEnabled" : "-APMAnalyticsDebugEnabled"));
  }
  // Logged at level 7 in both modes.
  log(7, 23009, "Debug logging enabled");
  if (shared->isVerboseLoggingEnabled()) {
    log(7, 23207,
        hint("To disable verbose logging set the following application argument: %@",
             front ? "-DAVOdazaradoVerboseLoggingDisabled"
                   : "-APMAnalyticsVerboseLoggingDisabled"));
  } else {
    log(7, 23207,
        hint("To enable verbose logging set the following application argument: %@",
             front ? "-DAVOdazaradoVerboseLoggingEnabled" : "-APMAnalyticsVerboseLoggingEnabled"));
  }
  // A failure is logged and start-up goes on with a null client; no network delegate is made then.
  auto network = ZULNetwork::initWithReachabilityHost(
      ZIRServiceHosts::hostNameOf(ZIRServiceHosts::analyticsServiceHost()));
  if (network) {
    network->setIsDebugModeEnabled(shared->isDebugModeEnabled());
  } else {
    log(1, 23010, "Failed to initialize network component");
  }
  // The alarm is bound to the scheduler's worker queue, so its blocks run on the same queue as the
  // core's worker tasks.
  auto scheduler = std::make_shared<APMScheduler>(kWorkerQueueLabel);
  auto alarm = APMAlarm::initWithDispatchQueue(scheduler->workerQueue(), kAlarmName);
  return initWithDatabaseName(kDatabaseName, APMPersistedConfig::sharedInstance(),
                              std::move(network), std::move(scheduler), std::move(alarm), appID,
                              isAnalyticsCollectionEnabled, isAnalyticsCollectionDeactivated,
                              safelistedEvents, std::move(experimentManager));
}

// The order matters. Fields are set before the callbacks that read them are made, and the start
// task is begun before setEnabled. That way the worker block that ends the task finds it already
// stored.
std::shared_ptr<APMMeasurement> APMMeasurement::initWithDatabaseName(
    const std::string& databaseName, std::shared_ptr<APMPersistedConfig> persistedConfig,
    std::shared_ptr<ZULNetwork> network, std::shared_ptr<APMScheduler> scheduler,
    std::shared_ptr<APMAlarm> alarm, const std::string& appID, bool isAnalyticsCollectionEnabled,
    bool isAnalyticsCollectionDeactivated, const std::optional<platform::Array>& safelistedEvents,
    std::shared_ptr<APMEManagerInterface> experimentManager) {
  auto core = std::make_shared<APMMeasurement>(Passkey{});
  core->databaseName_ = databaseName;
  core->persistedConfig_ = std::move(persistedConfig);
  core->network_ = std::move(network);
  core->scheduler_ = std::move(scheduler);
  core->alarm_ = std::move(alarm);
  core->appID_ = appID;
  core->isAnalyticsCollectionEnabled_ = isAnalyticsCollectionEnabled;
  core->isAnalyticsCollectionDeactivated_ = isAnalyticsCollectionDeactivated;
  core->experimentManager_ = std::move(experimentManager);
  if (core->scheduler_) {
    // The callbacks hold the core weakly because the core owns waitingWrites_; a strong capture
    // would make a cycle that keeps both alive.
    const std::weak_ptr<APMMeasurement> weak = core;
    core->waitingWrites_ = std::make_shared<APMWaitingWrites>(
        APMAlarm::initWithDispatchQueue(core->scheduler_->workerQueue(), kWaitingWritesAlarmName),
        [weak] {
          const auto self = weak.lock();
          const auto database = self ? self->database() : nullptr;
          APMSqliteStore* store = database ? database->sqliteStore() : nullptr;
          // The live store's path comes first, then the path from the database name, and an empty
          // string once the core is gone.
          return store  ? store->databasePath()
                 : self ? APMApplicationSupportPath(self->databaseName_)
                        : std::string();
        },
        // What waited for the writes (an upload, the schedule) goes on.
        [weak] {
          if (const auto self = weak.lock()) self->updateSchedule();
        });
  }
  // Absent and empty stay distinct: safelistedEvents_ is set only when a list was given. Entries
  // that are not strings are skipped.
  if (safelistedEvents) {
    std::vector<std::string> names;
    for (const platform::Value& name : *safelistedEvents) {
      if (const std::string* text = name.asString()) names.push_back(*text);
    }
    core->safelistedEvents_ = std::move(names);
  }
  if (core->network_) {
    // The core owns the delegate strongly; the delegate holds the core only weakly.
    core->networkDelegate_ = std::make_shared<NetworkDelegate>(core);
    core->network_->setLoggerDelegate(core->networkDelegate_);
    core->network_->setReachabilityDelegate(core->networkDelegate_);
  }
  const auto stored =
      core->persistedConfig_ ? core->persistedConfig_->loadTimestampValue() : std::nullopt;
  // A load timestamp kept by an earlier launch is reused: reportFirstOpenOnWorkerQueue clears it
  // only after it has reported. A launch that stopped before that point therefore reports first
  // open and session start with its own older time.
  if (stored && stored->isNumber()) {
    core->initTimestamp_ = stored->doubleValue();
  } else {
    core->initTimestamp_ = APMAnalytics::loadTimestamp();
    if (core->persistedConfig_) {
      core->persistedConfig_->setLoadTimestampValue(platform::Value(core->initTimestamp_));
    }
  }
  const bool enabled = core->shouldEnableMeasurement();
  // A quit asked for while the start waits for a database file another process holds waits
  // for the start (which gives up waiting once the quit is asked for), so that the quit's pass
  // still counts what was logged behind it.
  if (enabled && core->scheduler_) core->beginStartTask();
  // This only queues the change, so enabled_ is not yet set when initWithDatabaseName returns.
  core->setEnabled(enabled);
  core->wasEnabledDuringInitialization_ = enabled;
  return core;
}

bool APMMeasurement::shouldEnableMeasurement() const {
  // Deactivation wins over everything. A persisted state of 1 forces collection on and 2 forces it
  // off; any other value, including 0 when there is no persisted configuration, falls back to the
  // enable flag.
  if (isAnalyticsCollectionDeactivated_) return false;
  switch (persistedConfig_ ? persistedConfig_->measurementEnabledState() : 0) {
  case 1:
    return true;
  case 2:
    return false;
  default:
    return isAnalyticsCollectionEnabled_;
  }
}

void APMMeasurement::setEnabled(bool enabled) {
  // Asynchronous. The block holds the core weakly and does nothing if the core is gone by the time
  // it runs.
  scheduleOnWorkerQueueBlockID("APMMeasurement:611", [weak = weak_from_this(), enabled] {
    if (auto self = weak.lock()) self->setEnabledOnWorkerQueue(enabled);
  });
}

void APMMeasurement::beginStartTask() {
  const auto application = platform::Application::sharedApplication();
  // Without an application object no task is begun, and endStartTask later finds nothing to end.
  if (!application) return;
  // Shared with the expiration handler, which may run before beginBackgroundTask has returned the
  // identifier.
  std::shared_ptr<std::atomic<platform::BackgroundTaskIdentifier>> begun =
      std::make_shared<std::atomic<platform::BackgroundTaskIdentifier>>(
          platform::kInvalidBackgroundTask);
  const auto task =
      application->beginBackgroundTask("APMMeasurement-start", [weak = weak_from_this(), begun] {
        // An expired task ends with the quit's wait; only forget it.
        if (const auto self = weak.lock()) {
          auto expected = begun->load();
          // The handler clears startTask_ only while it still holds this task's identifier, so
          // endStartTask will not end a task that already expired.
          self->startTask_.compare_exchange_strong(expected, platform::kInvalidBackgroundTask);
        }
      });
  begun->store(task);
  startTask_.store(task);
}

void APMMeasurement::endStartTask() {
  const platform::BackgroundTaskIdentifier task =
      startTask_.exchange(platform::kInvalidBackgroundTask);
  if (task == platform::kInvalidBackgroundTask) return;
  if (const auto application = platform::Application::sharedApplication()) {
    application->endBackgroundTask(task);
  }
}

void APMMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setIsEnabledOnWorkerQueue");
  // However it ends, the start has subscribed to the quit by then, if it ever will.
  struct StartEnds {
    APMMeasurement& core;
    ~StartEnds() { core.endStartTask(); }
  } startEnds{*this};
  // Deactivation refuses to enable and returns before enabled_ changes.
  if (enabled && isAnalyticsCollectionDeactivated_) {
    log(6, 23206, "Analytics collection deactivated");
    return;
  }
  // Written only when nothing is stored yet: 0 for enabled and 1 for disabled.
  // reportFirstOpenOnWorkerQueue later turns a 1 into the _dac parameter and clears the value.
  if (!isAnalyticsCollectionDeactivated_ && !APMAnalytics::deferredAnalyticsCollection()) {
    APMAnalytics::setDeferredAnalyticsCollection(platform::Value(enabled ? 0 : 1));
  }
  enabled_ = enabled;
  if (enabled) {
    if (!startMeasurementOnWorkerQueue()) {
      if (databaseBusy_) {
        // The file's own line named it. Analytics stays on without it: what is logged is
        // counted at the quit, which the core must therefore hear of (a core enabled after
        // it was made has not yet).
        subscribeForAppForegroundBackgroundNotifications();
        return;
      }
      log(0, 23011, "Failed to start Analytics. Analytics is disabled");
      // Queued rather than called directly, so enabled_ stays true until that block runs the
      // disabling path.
      setEnabled(false);
      return;
    }
    if (const auto reporter = sessionReporter()) reporter->setReportingEnabled(true);
    APMAdExposureReporter::sharedInstance()->setReportingEnabled(true);
    if (const auto reporter = searchAdReporter()) reporter->setSearchAdReporterEnabled(true);
    log(6, 23012, "Analytics collection enabled");
    return;
  }
  // Disabling clears any expired deep link and cancels the pending alarm before turning every
  // reporter off.
  APMClearExpiredDeepLink(remoteConfig());
  if (alarm_) alarm_->cancel();
  if (const auto reporter = sessionReporter()) reporter->setReportingEnabled(false);
  APMAdExposureReporter::sharedInstance()->setReportingEnabled(false);
  if (const auto reporter = searchAdReporter()) reporter->setSearchAdReporterEnabled(false);
  log(6, 23013, "Analytics collection disabled");
}

bool APMMeasurement::startMeasurementOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("startMeasurementOnWorkerQueue");
  {
    // The lock makes the components get built once even if enabling is asked for twice. A failed
    // build leaves the flag false, so the next enable tries again.
    std::lock_guard lock(initializeComponentsLock_);
    if (!didInitializeComponents()) {
      if (!initializeComponentsOnWorkerQueue()) return false;
      setDidInitializeComponents(true);
    }
  }
  // The steps from here run on every successful enable, not only the first one.
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  if (APMAnalytics::needFirstOpenAfterReset()) {
    reportFirstOpenOnWorkerQueue();
    APMAnalytics::removeNeedFirstOpenAfterReset();
  }
  updateSchedule();
  if (APMBackwardCompatibilityUtil::disableVEDOvuvudurivo()) {
    log(1, 23210, "VEDOvuvudurivo has been disabled");
  }
  return true;
}

bool APMMeasurement::didInitializeComponents() const { return didInitializeComponents_; }

void APMMeasurement::setDidInitializeComponents(bool value) { didInitializeComponents_ = value; }

void APMMeasurement::reachabilityDidChange() {
  // Reachability changes arrive off the worker queue; the schedule is rebuilt on it.
  scheduleOnWorkerQueueBlockID("APMMeasurement:1034", [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->updateSchedule();
  });
}

void APMMeasurement::setSessionTimeoutInterval(double seconds) {
  // Has no effect until the components exist, since there is no session reporter before then.
  scheduleOnWorkerQueueBlockID("APMMeasurement:1584", [weak = weak_from_this(), seconds] {
    auto self = weak.lock();
    if (!self) return;
    if (auto reporter = self->sessionReporter()) reporter->setTimeoutSessionInterval(seconds);
  });
}

double APMMeasurement::sessionTimeoutInterval() const {
  auto reporter = sessionReporter();
  // 1800 seconds is reported while there is no session reporter.
  return reporter ? reporter->timeoutSessionInterval() : 1800;
}

bool APMMeasurement::initializeComponentsOnWorkerQueue() {
  // Without an identity nothing is built, and the start fails.
  auto identity = APMIdentity::sharedInstance();
  if (!identity) return false;
  {
    std::lock_guard lock(componentsMutex_);
    // Stored before the wipe check so that wipeoutAnalyticsDataAndResetComponents can refresh it.
    // The database is still null at that point, so a wipe here deletes the database file instead
    // of resetting it.
    identity_ = identity;
  }
  setProspectiveConsentSettings();
  APMAnalytics::removeStartUpConsentSettings();
  APMAnalytics::removeDeferredResetOnDeniedConsent();

  if (shouldWipeDataWithAppID(appID_, identity->appIDFromVIZ(), identity->appIDFromRiRur(),
                              persistedConfig_->appIDFromVIZ(),
                              persistedConfig_->appIDFromRiRur())) {
    // Counted before the attempt, so that a wipe that never returns is still owed next time.
    APMAnalytics::setResetRetryCount(APMAnalytics::resetRetryCount() + 1);
    // Success resets the count. A failure leaves it raised, so the next launch wipes again while
    // the count is still from 1 through 9.
    if (wipeoutAnalyticsDataAndResetComponents()) {
      APMAnalytics::setResetRetryCount(0);
    } else {
      log(4, 23208, "Failed to wipe out Analytics data");
    }
  }

  identity->updateIdentifiers();
  // An instance ID kept through a reset is applied once, then cleared.
  if (const auto afterReset = APMAnalytics::appInstanceIDAfterReset(); !isEmpty(afterReset)) {
    identity->setAppInstanceID(std::string(*afterReset));
    APMAnalytics::setAppInstanceIDAfterReset(std::nullopt);
  }
  // Runs after the wipe check, so the check compares with the IDs kept by the previous launch.
  updatePersistedAppIDFromVIZAndRiRur();

  platform::ErrorPtr error;
  // The open is tried twice with the same arguments, and the second error is the one kept.
  auto database = APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_, &error);
  if (!database) {
    database = APMDatabase::initWithDatabaseName(databaseName_, persistedConfig_, &error);
  }
  if (!database) {
    // Checked only after both attempts fail; setEnabledOnWorkerQueue reads the flag to keep
    // analytics on.
    databaseBusy_ = APMSqliteStore::isLeftOffBusy(APMApplicationSupportPath(databaseName_));
    return false;
  }
  auto configuration = APMRemoteConfig::initWithAppID(appID_, database, experimentManager_);
  // An early return leaves identity_ set but no other component, and the done flag stays false.
  if (!configuration) return false;
  auto audience = APMAudience::initWithDatabase(database);
  if (!audience) return false;
  // The reporter reads its timeout from the installed configuration when it is made.
  APMMeasurementSetRemoteConfig(configuration);
  auto reporter = APMSessionReporter::initWithPersistedConfig(persistedConfig_);
  setComponents(identity, database, configuration, audience, reporter);

  log(7, 23016, "Analytics is ready to receive events");
  // Log contexts are encoded only when the identity reports an app-store build.
  monitor()->setEncodeContexts(identity->isFromAppStore());
  error.reset();
  // A failed deletion is logged only when it came with an error.
  if (!database->maybeDeleteStaleData(&error) && error) {
    log(5, 23018, "Unable to delete stale data. Error", {APMErrorDescriptionContext(error)});
  }
  // Consent defaults from the remote configuration are applied only when DMA consent is enabled.
  if (configuration->DMAConsentEnabled()) updateConsentSettingsUtilWithRemoteConfig();
  checkPSMDependencyOnWorkerQueue();
  maybeDeleteExpiredPSMValueOnWorkerQueue();

  setPersonalizedAdsUserPropertyOnWorkerQueue();
  backfillSessionNumber();
  reportFirstOpenOnWorkerQueue();
  // A stored deep link wins over asking for a deferred one. The request waits for a configuration
  // fetch when the configuration is expired and DMA consent is enabled.
  if (APMUserDefaults::sharedUserDefaults()->objectForKey(kAPMDeepLinkKey)) {
    reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  } else if (shouldAllowRequestDeferredDeepLink()) {
    if (configuration->isExpired() && configuration->DMAConsentEnabled()) {
      shouldRequestDeferredDeepLinkAfterConfigFetch_ = true;
    } else {
      requestDeferredDeepLink();
    }
  }
  // Runs after first open, which compares against the version stored before this step replaces it.
  reportAppUpdateOnWorkerQueue();
  reportOSUpdateOnWorkerQueue();

  auto searchAdReporter =
      APMSearchAdReporter::initWithWorkerQueue(workerQueue(), persistedConfigOrShared());
  // Enabled before it is published, and started only after it is published and the lock is
  // released.
  if (searchAdReporter) searchAdReporter->setSearchAdReporterEnabled(true);
  {
    std::lock_guard lock(componentsMutex_);
    searchAdReporter_ = searchAdReporter;
  }
  if (searchAdReporter) searchAdReporter->start();

  if (configuration->tcfFeatureEnabled()) {
    // Made only when the remote configuration turns the feature on; it is told whether the region
    // is a DMA region before consent is read from its data.
    tcfClient_ = std::make_shared<APMTCFClient>();
    tcfClient_->setIsDMARegion(configuration->isDMARegion());
    tcfClientSetConsentFromData();
  }
  // Subscribed last, once every component is in place.
  subscribeForAppForegroundBackgroundNotifications();
  return true;
}

bool APMMeasurement::shouldWipeDataWithAppID(
    const std::optional<std::string>& appID, const std::optional<std::string>& appIDFromVIZ,
    const std::optional<std::string>& appIDFromRiRur,
    const std::optional<std::string>& persistedAppIDFromVIZ,
    const std::optional<std::string>& persistedAppIDFromRiRur) const {
  const std::int64_t retries = APMAnalytics::resetRetryCount();
  // A retry count from 1 through 9 forces a wipe regardless of app IDs. At 0, or at 10 and above,
  // the IDs below decide.
  if (retries >= 1 && retries < kMaxResetRetryCount) return true;
  // Both VIZ IDs are known: wipe only when they differ. For example, a persisted "a" and a current
  // "b" wipe, while "a" and "a" do not.
  if (!isEmpty(persistedAppIDFromVIZ) && !isEmpty(appIDFromVIZ)) {
    return *persistedAppIDFromVIZ != *appIDFromVIZ;
  }
  // No VIZ ID was persisted, but a RiRur one was, and a VIZ ID exists now. Wipe when the current
  // RiRur ID is missing or differs from the persisted one.
  if (isEmpty(persistedAppIDFromVIZ) && !isEmpty(persistedAppIDFromRiRur) &&
      !isEmpty(appIDFromVIZ)) {
    if (isEmpty(appIDFromRiRur)) return true;
    return *appIDFromRiRur != *persistedAppIDFromRiRur;
  }
  // A VIZ ID was persisted but is gone now, and a RiRur ID has appeared that was never persisted.
  // Wipe whenever an app ID is given.
  if (!isEmpty(persistedAppIDFromVIZ) && isEmpty(appIDFromVIZ) && !isEmpty(appIDFromRiRur) &&
      isEmpty(persistedAppIDFromRiRur)) {
    return !isEmpty(appID);
  }
  // No VIZ ID now and a persisted RiRur ID: wipe only when a non-empty app ID differs from it.
  if (isEmpty(appIDFromVIZ) && !isEmpty(persistedAppIDFromRiRur)) {
    return !isEmpty(appID) && *appID != *persistedAppIDFromRiRur;
  }
  return false;
}

bool APMMeasurement::wipeoutAnalyticsDataAndResetComponents() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("wipeoutAnalyticsDataAndResetComponents");
  log(6, 23171, "Resetting App Measurement data");
  resetPSMCounts();
  // Kept before clearValues erases it; reportFirstOpenOnWorkerQueue sends it as _pviz.
  previousVIZAppID_ = persistedConfig_->appIDFromVIZ();
  persistedConfig_->clearValues();
  monitor()->clearMonitoringData();
  // Ad-personalization consent and its default and delegated settings are dropped only under DMA
  // consent, and only when a value is recorded.
  if (remoteConfig()->DMAConsentEnabled() && APMConsentSettingsUtil::adPersonalization()) {
    APMConsentSettingsUtil::unsetAdPersonalization();
    APMConsentSettingsUtil::setDefaultSettings(std::nullopt);
    APMConsentSettingsUtil::setDelegatedSettings(std::nullopt);
  }
  platform::ErrorPtr error;
  // With no database yet, as on the first run in initializeComponentsOnWorkerQueue, the file is
  // deleted instead.
  if (const auto database = this->database()) {
    if (!database->reset(&error)) {
      log(1, 23209, "Failed to reset database", {APMErrorDescriptionContext(error)});
      // Returning false here skips the identity refresh, and the raised retry count stays for the
      // next launch.
      return false;
    }
    if (const auto configuration = remoteConfigInstance()) configuration->reset();
    if (const auto audience = this->audience()) audience->discardCompiledDefinitions();
    // The new reporter is switched before anyone can see it; the old one stops its timer
    // when the last holder lets it go.
    auto reporter = APMSessionReporter::initWithPersistedConfig(persistedConfig_);
    // The new reporter takes the core's current enabled state.
    reporter->setReportingEnabled(enabled_);
    std::lock_guard lock(componentsMutex_);
    sessionReporter_ = std::move(reporter);
  } else if (!APMDeleteFileAtPath(APMApplicationSupportPath(databaseName_), &error) && error) {
    log(1, 23014, "Failed to delete old database file. Error", {APMErrorDescriptionContext(error)});
  }
  if (const auto identity = this->identity()) {
    // Refreshed after the data is cleared, so the identifiers are made again from an empty state.
    identity->updateIdentifiersAndWait();
    identity->resetEphemeralAppInstanceID();
    identity->resetSessionStitchingToken();
  }
  return true;
}

void APMMeasurement::updatePersistedAppIDFromVIZAndRiRur() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updatePersistedAppIDFromVIZAndRiRur");
  if (const auto identity = this->identity()) {
    const auto fromVIZ = identity->appIDFromVIZ();
    // Each stored ID is written only when it differs from the identity's current value.
    if (fromVIZ != persistedConfig_->appIDFromVIZ()) persistedConfig_->setAppIDFromVIZ(fromVIZ);
    const auto fromRiRur = identity->appIDFromRiRur();
    if (fromRiRur != persistedConfig_->appIDFromRiRur()) {
      persistedConfig_->setAppIDFromRiRur(fromRiRur);
    }
  }
  const auto origin = APMIdentifiers::sharedInstance().origin();
  // These literals equal kStartOrigin and kMobileAdsOrigin. The start-up origin records the core's
  // app ID as the VIZ ID and the ad library records it as the RiRur ID; any other origin keeps the
  // identity's values.
  if (origin == "fa") {
    persistedConfig_->setAppIDFromVIZ(appID_);
  } else if (origin == "am") {
    persistedConfig_->setAppIDFromRiRur(appID_);
  }
}

void APMMeasurement::setProspectiveConsentSettings() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setProspectiveConsentSettings");
  const auto qualifies = [](const std::optional<platform::Dictionary>& settings,
                            std::int64_t source) {
    // A source qualifies only with non-empty settings and a priority above the current consent
    // source.
    return settings && !settings->empty() &&
           APMConsentSettingsUtil::isConsentSourceHigherPriority(source);
  };
  const auto framework = APMAnalytics::consentSettingsTCF();
  const auto api = APMAnalytics::consentSettings3P();
  const std::optional<platform::Dictionary> plist =
      APMConsentSettingsUtil::consentSettingsFromPlist();
  const auto startUp = APMAnalytics::consentSettings1PStart();
  const std::int64_t current = APMConsentSettingsUtil::consentSource();

  std::optional<platform::Dictionary> candidate;
  std::int64_t source = 0;
  // Framework settings win when they qualify and there are no API settings, or the current source
  // is already the framework.
  if (qualifies(framework, APMConsentSettingsUtil::kSourceTCF) &&
      (!api || api->empty() || current == APMConsentSettingsUtil::kSourceTCF)) {
    candidate = framework;
    source = APMConsentSettingsUtil::kSourceTCF;
  } else if (qualifies(plist, APMConsentSettingsUtil::kSourceInfoPlist)) {
    candidate = plist;
    source = APMConsentSettingsUtil::kSourceInfoPlist;
  } else if (hasPublicFront() && (current == APMConsentSettingsUtil::kSourceRestoredOnStart ||
                                  current == APMConsentSettingsUtil::kSourceInternalCall)) {
    APMAnalytics::clearConsent();
    return;
  } else if (qualifies(startUp, APMConsentSettingsUtil::kSourceRestoredOnStart)) {
    candidate = startUp;
    source = APMConsentSettingsUtil::kSourceRestoredOnStart;
  } else {
    candidate = api;
    source = APMConsentSettingsUtil::kSourcePublicCall;
  }
  // Checked again because the last branch takes the API settings without testing them. For
  // example, absent API settings end the method here.
  if (!qualifies(candidate, source)) return;
  APMConsentSettingsUtil::setConsentSettings(candidate);
  APMConsentSettingsUtil::setConsentSource(source);
  APMAnalytics::persistConsentSettings(candidate, source);
}

void APMMeasurement::updateConsentSettingsUtilWithRemoteConfig() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateConsentSettingsUtilWithRemoteConfig");
  const auto configuration = remoteConfig();
  const bool dma = configuration->DMAConsentEnabled();
  const auto before = APMConsentSettingsUtil::adPersonalization();
  if (dma) {
    const auto defaults = configuration->consentDefaults();
    const auto delegations = configuration->consentDelegations();
    // Left unchanged when both the defaults and the delegations are empty.
    if (!defaults.empty() || !delegations.empty()) {
      APMConsentSettingsUtil::setDefaultSettings(defaults);
      APMConsentSettingsUtil::setDelegatedSettings(delegations);
    }
  }
  if (configuration->regionalDefaultsEnabled()) {
    if (const auto regional = configuration->regionalDefaults(); !regional.empty()) {
      APMConsentSettingsUtil::setRegionalDefaults(regional);
    }
  } else {
    // Cleared when regional defaults are off; when they are on but empty, the earlier ones stay.
    APMConsentSettingsUtil::setRegionalDefaults(std::nullopt);
  }
  const auto after = APMConsentSettingsUtil::adPersonalization();
  // Marks the _npa property for an update when, under DMA, ad personalization now has a value that
  // differs. A change from none to a value counts.
  if (dma && after && after != before) shouldUpdateNPAUserProperty_ = true;
}

void APMMeasurement::reportFirstOpenOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
  const auto database = this->database();
  if (!database) return;
  platform::ErrorPtr error;
  // A result of none with an error is a failure. None without an error is read as no property.
  const auto hasFirstOpen = database->containsUserAttributeWithName("_fot", &error);
  if (!hasFirstOpen && error) {
    log(1, 23019, "Failed to query first open property. Error",
        {APMErrorDescriptionContext(error)});
    return;
  }
  // The earlier first-open count, read as a number; 0 when nothing is stored.
  const std::int64_t count = int64FromText(previousFirstOpenCount()).value_or(0);
  // An existing _fot means this is not a first open. The count is raised to at least 1, the
  // deferred flag and load timestamp are cleared, and a session start is reported.
  if (hasFirstOpen.value_or(false)) {
    if (count < 1) setPreviousFirstOpenCount("1");
    APMAnalytics::setDeferredAnalyticsCollection(std::nullopt);
    reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp_, false);
    persistedConfig_->setLoadTimestampValue(std::nullopt);
    return;
  }

  // 1 when a first open was counted before, or when the version is the same as the original one.
  // For example, a store that saw "1.0" with "2.0" running and a count of 0 gives 0, so _uwa is 1.
  const std::int64_t installedHere = count >= 1 ? 1 : (isVersionSameAsOriginalVersion() ? 1 : 0);
  const std::int64_t storedFirstOpen = persistedConfig_->firstOpenTimestampMilliseconds();
  // The stored value is in milliseconds; 0 means none was stored, so the load timestamp is used.
  const double firstInstallTime =
      storedFirstOpen != 0 ? static_cast<double>(storedFirstOpen) / 1000 : initTimestamp_;
  writeAttribute(APMUserAttribute::initWithOrigin(kAutoOrigin, "_fi", APMInt64Value(installedHere),
                                                  firstInstallTime));
  error.reset();
  // A property waiting for a busy database file is stored, in order, once it is free.
  const bool waiting = waitingWrites_ && waitingWrites_->isWaiting();
  const auto hasInstall =
      waiting ? std::optional<bool>(true) : database->containsUserAttributeWithName("_fi", &error);
  if (!hasInstall && error) {
    log(1, 23161, "Failed to query first open after install property after setting it. Error",
        {APMErrorDescriptionContext(error)});
    return;
  }
  if (!hasInstall.value_or(false)) {
    log(1, 23162, "Failed to set first open after install property");
    return;
  }

  const auto millis = static_cast<std::int64_t>(initTimestamp_ * 1000);
  writeAttribute(APMUserAttribute::initWithOrigin(
      kAutoOrigin, "_fot", APMInt64Value(timestampMillisRoundedUpToNextHour(millis)),
      initTimestamp_));
  error.reset();
  const auto hasFirstOpenNow = database->containsUserAttributeWithName("_fot", &error);
  if (!hasFirstOpenNow && error) {
    log(1, 23020, "Failed to query first open property after setting it. Error",
        {APMErrorDescriptionContext(error)});
    return;
  }
  if (!hasFirstOpenNow.value_or(false)) {
    log(1, 23021, "Failed to set first open property");
    return;
  }

  const auto configuration = remoteConfig();
  const bool efficient = configuration->efficientEngagementReportingEnabled();
  const platform::Dictionary screen = APMScreenViewReporter::sharedInstance()->screenParameters();
  platform::Dictionary parameters;
  if (!isEmpty(previousVIZAppID_)) parameters.set("_pviz", *previousVIZAppID_);
  // A count below 1 is sent as 0.
  parameters.set("_pfo", APMInt64Value(count < 1 ? 0 : count));
  parameters.set("_uwa", APMInt64Value(1 - installedHere));
  const auto deferred = APMAnalytics::deferredAnalyticsCollection();
  // _dac is sent only when the deferred flag stored while disabled is 1.
  if (deferred && deferred->integerValue() == 1) parameters.set("_dac", APMInt64Value(1));
  if (efficient) parameters.set("_et", APMInt64Value(1));
  if (const auto event =
          APMEvent::initWithOrigin(kAutoOrigin, false, "_f", initTimestamp_, 0, parameters)) {
    event->addScreenParameters(screen);
    handleInternalEventOnWorkerQueue(event);
  }

  APMAnalytics::setDeferredAnalyticsCollection(std::nullopt);
  persistedConfig_->setLoadTimestampValue(std::nullopt);
  // Runs after _f is handled, so the first-open event comes before the session start.
  reportSessionStartOnWorkerQueueWithTimestamp(initTimestamp_, false);

  // The extra engagement event is logged only while the configuration does not turn on
  // redundant-engagement removal.
  if (!configuration->redundantEngagementRemovalEnabled()) {
    platform::Dictionary engagement{{"_et", APMInt64Value(1)}};
    if (efficient) engagement.set("_fr", APMInt64Value(1));
    if (const auto event =
            APMEvent::initWithOrigin(kAutoOrigin, false, "_e", initTimestamp_, 0, engagement)) {
      event->addScreenParameters(screen);
      handleInternalEventOnWorkerQueue(event);
    }
  }
  // Read back as the first-install time the next time first open is reported.
  persistedConfig_->setFirstOpenTimestampMilliseconds(millis);
  // One millisecond before first open, so the stored campaign's click comes just ahead of it.
  reportStoredCampaignEventOnWorkerQueue(millis - 1);
}

void APMMeasurement::reportAppUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
  const auto identity = this->identity();
  if (!identity) return;
  const auto current = identity->appVersion();
  const auto previous = persistedConfig_->appVersion();
  // The new version is stored even when there was none before; _au is logged only with a previous
  // non-empty version. For example, a stored "1.0" and a running "1.1" log _au with _pv "1.0".
  if (current == previous) return;
  persistedConfig_->setAppVersion(current);
  if (isEmpty(previous)) return;
  APMAnalytics::sharedInstance()->logInternalEventWithOrigin(kAutoOrigin, "_au",
                                                             {{"_pv", *previous}});
}

void APMMeasurement::reportOSUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
  const std::optional<std::string> current =
      APMEnvironmentInfo::sharedInstance()->deviceOSVersion();
  const auto previous = persistedConfig_->osVersion();
  // Same pattern as app updates: the new OS version is stored, and _ou is logged only when a
  // previous one existed.
  if (current == previous) return;
  persistedConfig_->setOSVersion(current);
  if (isEmpty(previous)) return;
  APMAnalytics::sharedInstance()->logInternalEventWithOrigin(kAutoOrigin, "_ou",
                                                             {{"_po", *previous}});
}

void APMMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp,
                                                                  bool appInBackground) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportSessionStartOnWorkerQueue");
  const auto reporter = sessionReporter();
  // Nothing happens unless the reporter says the session has expired.
  if (!reporter || !reporter->isSessionExpired()) return;
  const std::int64_t sessionNumber = reporter->updatePropertiesForNewSessionStart();
  writeAttribute(reporter->sessionIDPropertyWithTimestamp(timestamp));
  writeAttribute(reporter->sessionNumberProperty());
  // The background flag is sent only when the remote configuration enables that parameter.
  const bool inBackground = appInBackground && remoteConfig()->appInBackgroundParameterEnabled();
  if (const auto event =
          APMSessionStartEvent(APMInt64Value(sessionNumber), inBackground, timestamp)) {
    handleInternalEventOnWorkerQueue(event);
  }
}

void APMMeasurement::reportStoredCampaignEventOnWorkerQueue(
    std::optional<std::int64_t> clickTimestampMillis) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "reportStoredCampaignEventWithClickTimestampInMillisOnWorkerQueue:");
  const auto campaign = takeStoredCampaign(*APMUserDefaults::sharedUserDefaults(),
                                           remoteConfig()->attributionCacheTTLInterval());
  // takeStoredCampaign also clears the stored link, so a campaign is reported at most once.
  if (!campaign) return;
  handleOpenURLOnWorkerQueue(campaign->link, clickTimestampMillis, campaign->storedAt,
                             campaign->extraParameters);
}

std::optional<APMMeasurement::StoredCampaign>
APMMeasurement::takeStoredCampaign(APMConfigStore& defaults, double timeToLive) {
  const auto link = defaults.stringForKey(kAPMDeepLinkKey);
  // A missing or empty link means there is no campaign, and storage is left untouched.
  if (isEmpty(link)) return std::nullopt;
  // storedAt is 0 when no timestamp was stored with the link.
  StoredCampaign campaign{*link, deepLinkTimestamp(defaults).value_or(0), {}};
  // An expired link is reported as not set with _cc 1. Otherwise _cc is the previous hour of the
  // stored time, in milliseconds.
  if (APMIsDeepLinkExpired(defaults, timeToLive)) {
    campaign.link = kNotSet;
    campaign.extraParameters.set("utm_source", kNotSet);
    campaign.extraParameters.set("utm_medium", kNotSet);
    campaign.extraParameters.set("_cc", APMInt64Value(1));
  } else {
    campaign.extraParameters.set("_cc", APMInt64Value(APMPreviousHourMillis(
                                            static_cast<std::int64_t>(campaign.storedAt * 1000))));
  }
  // Cleared on both paths, after the campaign has been copied out.
  APMClearDeepLink(defaults);
  return campaign;
}

void APMMeasurement::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "setPersonalizedAdsUserPropertyOnWorkerQueue");
  const auto database = this->database();
  if (!database) return;
  // None means no decision: an existing property is deleted, and nothing is written.
  const auto disable = shouldDisableAdPersonalization();
  platform::ErrorPtr error;
  const auto stored = database->userAttributeWithName("_npa", &error);
  if (!stored && error) {
    log(1, 23172, "Unable to read personalized ads user property. Error",
        {APMErrorDescriptionContext(error)});
    return;
  }
  if (!disable && !stored) return;
  if (!disable) {
    error.reset();
    // Counted as removed when the deletion succeeded or failed without an error.
    if (database->deleteUserAttributeWithName("_npa", &error) || !error) {
      log(4, 23180, "No value set for personalized ads. Removing user property.");
      APMConsentSettingsUtil::setDiagnosticSource(0, kAPMConsentTypeAdPersonalization);
    } else {
      log(1, 23173, "Unable to remove personalized ads user property in the database. Error",
          {APMErrorDescriptionContext(error)});
    }
    return;
  }
  const std::int64_t wanted = *disable ? 1 : 0;
  // A changed value, or no stored value at all, means the property must be written.
  const bool changed = !stored || stored->value()->int64Value() != wanted;
  // Consent follows the decision only under DMA while no ad-personalization consent is recorded,
  // and that happens even when the property is unchanged.
  if (remoteConfig()->DMAConsentEnabled() && !APMConsentSettingsUtil::adPersonalization()) {
    updateAdPersonalizationConsentFromNPAValue(platform::Value(*disable));
  }
  if (!changed) return;
  writeAttribute(APMUserAttribute::initWithOrigin(kAutoOrigin, "_npa", APMInt64Value(wanted),
                                                  APMClockSeconds()));
}

void APMMeasurement::updateAdPersonalizationConsentFromNPAValue(
    const std::optional<platform::Value>& value) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateAdPersonalizationConsentFromNPAValue");
  const auto consent = APMConsentSettingsUtil::adPersonalization();
  const bool nonPersonalized = value && value->boolValue();
  // Granted goes with a false value: a difference means they agree.
  if (value && consent && (*consent != 0) != nonPersonalized) return;
  APMConsentSettingsUtil::updateSettings(
      {{kAPMConsentTypeAdPersonalization, nonPersonalized ? "denied" : "granted"}});
  // The diagnostic source is chosen by priority: the persisted allowance, then the plist flag,
  // then default settings that name the type. Otherwise it is left as it was.
  if (persistedConfig_->allowPersonalizedAds()) {
    APMConsentSettingsUtil::setDiagnosticSource(5, kAPMConsentTypeAdPersonalization);
  } else if (foundAdPersonalizationPlistFlag_) {
    APMConsentSettingsUtil::setDiagnosticSource(3, kAPMConsentTypeAdPersonalization);
  } else if (const auto defaults = APMConsentSettingsUtil::defaultSettings();
             defaults && defaults->contains(kAPMConsentTypeAdPersonalization)) {
    APMConsentSettingsUtil::setDiagnosticSource(1, kAPMConsentTypeAdPersonalization);
  }
}

void APMMeasurement::backfillSessionNumber() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("backfillSessionNumber");
  // Backfills only when no session number is stored.
  if (persistedConfig_->sessionNumber() != 0) return;
  const auto database = this->database();
  if (!database) return;
  platform::ErrorPtr error;
  const auto aggregates = database->eventAggregatesWithName("_s", &error);
  if (!aggregates && error) {
    log(1, 23063, "Unable to query event aggregates. Name, error",
        {APMEventNameForLog(platform::Value("_s")), APMErrorDescriptionContext(error)});
    return;
  }
  // The lifetime count of stored _s aggregates, or 0 when there are none.
  persistedConfig_->setSessionNumber(aggregates ? aggregates->lifetimeCount() : 0);
}

std::int64_t APMMeasurement::timestampMillisRoundedUpToNextHour(std::int64_t milliseconds) {
  // Integer division truncates first. For example, 7,200,001 gives 10,800,000, and an exact hour
  // such as 7,200,000 also moves on to 10,800,000.
  return milliseconds / kAPMHourMillis * kAPMHourMillis + kAPMHourMillis;
}

// The version first seen is the one the persisted configuration kept before this launch
// stored the running one; a store that has seen none is a first install at this version.
bool APMMeasurement::isVersionSameAsOriginalVersion() const {
  const auto identity = this->identity();
  const auto seen = persistedConfig_ ? persistedConfig_->appVersion() : std::nullopt;
  // No stored version or no identity also count as the same version. The comparison uses the
  // version stored before reportAppUpdateOnWorkerQueue replaces it.
  return isEmpty(seen) || !identity || seen == identity->appVersion();
}

std::optional<platform::Dictionary>
APMMeasurement::fileAttributesForPath(const std::string& path) const {
  // An empty path gives none without logging.
  if (path.empty()) return std::nullopt;
  std::error_code code;
  const auto status = std::filesystem::status(path, code);
  if (code || !std::filesystem::exists(status)) {
    log(5, 23022, "Unable to read attributes of path. Path, error",
        {path, code ? code.message() : std::string("No such file or directory")});
    return std::nullopt;
  }
  platform::Dictionary attributes;
  const bool directory = std::filesystem::is_directory(status);
  attributes.set("NSFileType", directory ? "NSFileTypeDirectory" : "NSFileTypeRegular");
  if (!directory) {
    // The size is set only for non-directories, and only when it could be read.
    const auto size = std::filesystem::file_size(path, code);
    if (!code) attributes.set("NSFileSize", static_cast<std::int64_t>(size));
  }
  // Only the permission bits are kept; for example, 0644 is stored as 420.
  attributes.set("NSFilePosixPermissions", static_cast<std::int64_t>(status.permissions()) & 07777);
  return attributes;
}

void APMMeasurement::writeAttribute(const std::shared_ptr<const APMUserAttribute>& attribute) {
  // A user attribute that failed to build is skipped silently.
  if (attribute) setUserAttributeOnWorkerQueue(attribute);
}

void APMMeasurement::setComponents(std::shared_ptr<APMIdentity> identity,
                                   std::shared_ptr<APMDatabase> database,
                                   std::shared_ptr<APMRemoteConfig> remoteConfig,
                                   std::shared_ptr<APMAudience> audience,
                                   std::shared_ptr<APMSessionReporter> sessionReporter) {
  // All five are swapped under one lock, so an accessor never sees a mix of old and new parts.
  std::lock_guard lock(componentsMutex_);
  identity_ = std::move(identity);
  database_ = std::move(database);
  remoteConfig_ = std::move(remoteConfig);
  audience_ = std::move(audience);
  sessionReporter_ = std::move(sessionReporter);
}

std::shared_ptr<APMRemoteConfig> APMMeasurement::configurationOrDefault() const {
  // Falls back to the global configuration while this core has none.
  auto config = remoteConfigInstance();
  return config ? config : APMMeasurementRemoteConfig();
}

std::shared_ptr<APMPersistedConfig> APMMeasurement::persistedConfigOrShared() const {
  return persistedConfig_ ? persistedConfig_ : APMPersistedConfig::sharedInstance();
}

std::shared_ptr<APMIdentity> APMMeasurement::identity() const {
  // Each accessor returns a copy made under componentsMutex_, so the caller keeps the part alive
  // even if setComponents or a wipe replaces it.
  std::lock_guard lock(componentsMutex_);
  return identity_;
}

std::shared_ptr<APMDatabase> APMMeasurement::database() const {
  std::lock_guard lock(componentsMutex_);
  return database_;
}

std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfigInstance() const {
  std::lock_guard lock(componentsMutex_);
  return remoteConfig_;
}

std::shared_ptr<APMSearchAdReporter> APMMeasurement::searchAdReporter() const {
  std::lock_guard lock(componentsMutex_);
  return searchAdReporter_;
}

std::shared_ptr<APMSessionReporter> APMMeasurement::sessionReporter() const {
  std::lock_guard lock(componentsMutex_);
  return sessionReporter_;
}

std::shared_ptr<APMAudience> APMMeasurement::audience() const {
  std::lock_guard lock(componentsMutex_);
  return audience_;
}

bool APMMeasurement::isEnabled() const { return enabled_; }

void APMMeasurement::scheduleOnWorkerQueueBlockID(const std::string& blockID,
                                                  std::function<void()> block) {
  // Hands the block to the scheduler, which runs it on the worker queue under the given ID.
  scheduler_->scheduleOnWorkerQueueBlockID(blockID, std::move(block));
}

std::shared_ptr<platform::Queue> APMMeasurement::workerQueue() const {
  return scheduler_->workerQueue();
}
