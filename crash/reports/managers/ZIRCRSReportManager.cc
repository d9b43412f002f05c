/*
 * Runs the crash reporter's start-up from the collaborators in the manager data.
 * startWithProfiling first takes stock of earlier runs' reports, checks the application's identity
 * and makes the report folders and launch marker, then sets up this run's report and capture
 * context. It then chains a decision: with collection on, uploads begin at once on the start-up
 * queue; with it off, the chain waits for whichever comes first, a send/delete call or collection
 * being turned on. finishStartup queues one operation behind every queued upload or removal, then
 * fulfils unsentReportsHandled_ on the main queue. The three pending promises made in the
 * constructor tie the public calls to this chain.
 */
#include "crash/reports/managers/ZIRCRSReportManager.h"

#include <mutex>
#include <utility>

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSException.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/ZIRCRSMachException.h"
#include "crash/capture/ZIRCRSSignalSetUp.h"
#include "crash/capture/ZIRCRSUserLoggingKV.h"
#include "crash/network/ZIRCRSSettingsManager.h"
#include "crash/reports/component/VADOzivozovuvoReport.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/managers/ZIRCRSAnalyticsManager.h"
#include "crash/reports/managers/ZIRCRSContextManager.h"
#include "crash/reports/managers/ZIRCRSExistingReportManager.h"
#include "crash/reports/managers/ZIRCRSManagerData.h"
#include "crash/reports/managers/ZIRCRSNotificationManager.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/reports/storage/ZIRCRSLaunchMarkerModel.h"
#include "crash/reports/storage/ZIRCRSReportFolderLock.h"
#include "platform/clock.h"

namespace {

constexpr const char* kKitStartTimeKey = "com.zaruvika.kit-start-time";
constexpr const char* kFirstRunLoopTimeKey = "com.zaruvika.first-run-loop-time";
// Waits for the application's first turns of the main queue before looking whether another
// library replaced the handlers installed at start-up.
constexpr double kHandlerCheckDelaySeconds = 2.0;

// Internal keys go through the capture core's logging queue, which orders them after the
// context's own writes; there is none before a context was set up.
void writeInternalKeyOnLoggingQueue(const char* key) {
  if (const auto loggingQueue = ZIRCRSContextLoggingQueue()) {
    // The key is copied as a pointer, which holds only because both callers pass the file's
    // constexpr literals; a pointer into a temporary string could dangle before the block runs.
    loggingQueue->async([key] { ZIRCRSUserLoggingWriteInternalKeyValue(key, ""); });
  }
}

}  // namespace

// -1 matches neither Send (0) nor Delete (1), so an action holding no number ends in
// carryOutReportAction's unknown-action error rather than being taken as Send.
std::int64_t ZIRCRSWrappedReportAction::reportActionValue(const ZBLObject& action) {
  const platform::Value* value = action.asValue();
  if (value == nullptr || !value->isNumber()) return -1;
  return value->integerValue();
}

std::shared_ptr<ZIRCRSReportManager> ZIRCRSReportManager::initWithManagerData(
    const ZIRCRSManagerData& managerData,
    std::shared_ptr<ZIRCRSExistingReportManager> existingReportManager,
    std::shared_ptr<ZIRCRSAnalyticsManager> analyticsManager) {
  // The manager must be owned by a shared_ptr, because start-up's promise chains call
  // shared_from_this and weak_from_this.
  return std::make_shared<ZIRCRSReportManager>(
      Token{}, managerData, std::move(existingReportManager), std::move(analyticsManager));
}

ZIRCRSReportManager::ZIRCRSReportManager(
    Token, const ZIRCRSManagerData& managerData,
    std::shared_ptr<ZIRCRSExistingReportManager> existingReportManager,
    std::shared_ptr<ZIRCRSAnalyticsManager> analyticsManager)
    : fileManager_(managerData.fileManager), analytics_(managerData.analytics),
      reroraAppID_(managerData.reroraAppID), dataArbiter_(managerData.dataArbiter),
      reroraTransport_(managerData.reroraTransport), operationQueue_(managerData.operationQueue),
      dispatchQueue_(managerData.dispatchQueue), appIDModel_(managerData.appIDModel),
      installIDModel_(managerData.installIDModel), settings_(managerData.settings),
      executionIDModel_(managerData.executionIDModel), contextManager_(managerData.contextManager),
      existingReportManager_(std::move(existingReportManager)),
      analyticsManager_(std::move(analyticsManager)),
      settingsManager_(ZIRCRSSettingsManager::initWithAppIDModel(
          appIDModel_, installIDModel_, settings_, fileManager_, reroraAppID_)),
      notificationManager_(std::make_shared<ZIRCRSNotificationManager>()),
      unsentReportsAvailable_(ZBLPromise::pendingPromise()),
      reportActionProvided_(ZBLPromise::pendingPromise()),
      unsentReportsHandled_(ZBLPromise::pendingPromise()) {
  // The cached settings are reloaded before start-up reads them through collectReportsEnabled and
  // isCacheExpired.
  settings_->reloadFromCacheWithReroraAppID(
      reroraAppID_, platform::Clock::current().now().timeIntervalSinceReferenceDate());
  launchMarker_ = std::make_shared<ZIRCRSLaunchMarkerModel>(fileManager_);
}

ZBLPromisePtr ZIRCRSReportManager::startWithProfiling() {
  const std::string executionIdentifier =
      executionIDModel_ ? executionIDModel_->executionID() : std::string();

  // Before this run's directory exists, so that only earlier runs' reports are taken.
  existingReportManager_->collectExistingReports();

  // The checks short-circuit, so no folders are made for an application that fails validation; the
  // caller gets false and the capture core is never started.
  if (!validateAppIdentifiers() || !fileManager_->createReportDirectories()) {
    return ZBLPromise::resolvedWith(false);
  }

  // The result becomes the upload's blockingSend only under automatic collection; a later Send
  // decision always passes false.
  const bool launchFailure = launchMarker_->checkForAndCreateLaunchMarker();

  // A missing report or a failed capture start does not stop start-up: the earlier reports are
  // still sent or held, and the final value is false.
  std::shared_ptr<ZIRCRSInternalReport> report = setupCurrentReport(executionIdentifier);
  if (!report) ZIRCRSConsoleError("Unable to setup a new report");
  if (!startCrashReporterWithProfilingReport(report)) {
    ZIRCRSConsoleError("Unable to start crash reporter");
    report = nullptr;
  }
  const bool reportPresent = report != nullptr;

  ZBLPromisePtr decision;
  // This branch does not wait for the application's send/delete call.
  if (dataArbiter_->isZaruvikaCollectionEnabled()) {
    ZIRCRSConsoleDebug("Automatic data collection is enabled.");
    ZIRCRSConsoleDebug("Unsent reports will be uploaded at startup");
    const auto token = ZIRCRSDataCollectionToken::validToken();
    // The settings check runs here on the creating thread, before uploads are queued on the
    // start-up queue.
    beginSettingsWithToken(token);
    // On the start-up queue: an urgent upload (the previous launch failed) waits for the
    // transport there, never on the main queue.
    decision = waitForMetricKitData()->then(
        dispatchQueue_,
        [self = shared_from_this(), token, launchFailure, reportPresent](const ZBLObject&) {
          self->beginReportUploadsWithToken(token, launchFailure);
          // The value is null even when earlier reports exist, since they are already being sent;
          // checkForUnsentReports then yields nil.
          self->unsentReportsAvailable_->fulfill(nullptr);
          return ZBLObject(reportPresent);
        });
  } else {
    ZIRCRSConsoleDebug("Automatic data collection is disabled.");
    ZIRCRSConsoleDebug("[Zaruvika:Crash] %d unsent reports are available. Waiting for "
                       "send/deleteUnsentReports to be called.",
                       static_cast<int>(existingReportManager_->unsentReportsCount()));
    // Held weakly: with no decision this chain stays pending for the life of the process, held
    // by the manager's own promise.
    decision = ZBLPromise::all(dispatchQueue_, {waitForReportAction(), waitForMetricKitData()})
                   ->then(dispatchQueue_,
                          [weak = weak_from_this(), reportPresent](const ZBLObject& results) {
                            // A manager that has gone away skips the action, but the chain still
                            // passes reportPresent on.
                            if (const auto self = weak.lock()) self->carryOutReportAction(results);
                            return ZBLObject(reportPresent);
                          });
  }

  // The key is written only when capture started, so a logging queue exists for it.
  if (reportPresent) writeInternalKeyOnLoggingQueue(kKitStartTimeKey);

  return finishStartup(decision);
}

void ZIRCRSReportManager::carryOutReportAction(const ZBLObject& results) {
  const ZBLObjectList* list = results.asList();
  // A non-list or empty result gives an empty object, which reads as -1 and is logged as unknown.
  const ZBLObject action = list != nullptr && !list->empty() ? list->front() : ZBLObject();
  const std::int64_t value = ZIRCRSWrappedReportAction::reportActionValue(action);
  if (value == static_cast<std::int64_t>(ZIRCRSReportAction::Delete)) {
    ZIRCRSConsoleDebug("Deleting unsent reports.");
    existingReportManager_->deleteUnsentReports();
  } else if (value == static_cast<std::int64_t>(ZIRCRSReportAction::Send)) {
    ZIRCRSConsoleDebug("Sending unsent reports.");
    const auto token = ZIRCRSDataCollectionToken::validToken();
    beginSettingsWithToken(token);
    // Sending on request is never urgent, unlike the start-up send after a failed launch.
    beginReportUploadsWithToken(token, false);
  } else {
    ZIRCRSConsoleError("Unknown report action: %d", static_cast<int>(value));
  }
}

ZBLPromisePtr ZIRCRSReportManager::finishStartup(const ZBLPromisePtr& decision) {
  return decision->then(dispatchQueue_, [weak = weak_from_this()](const ZBLObject& running) {
    const auto self = weak.lock();
    // Without the manager, unsentReportsHandled_ is never fulfilled; only the boolean is passed
    // on.
    if (!self) return running;
    // The queue is serial: this operation runs once every upload or removal queued before it
    // has run.
    const ZBLPromisePtr drained = ZBLPromise::pendingPromise();
    // The operation fulfils drained, which marks when the serial queue has reached it.
    self->operationQueue_->addOperationWithBlock([drained] { drained->fulfill(nullptr); });
    // unsentReportsHandled_ is fulfilled on the main queue, then running is handed back so the
    // caller gets the start-up boolean.
    return ZBLObject(drained->then(platform::Queue::main(), [self, running](const ZBLObject&) {
      self->unsentReportsHandled_->fulfill(nullptr);
      return running;
    }));
  });
}

ZBLPromisePtr ZIRCRSReportManager::checkForUnsentReports() {
  bool expected = false;
  // The atomic exchange lets exactly one caller, from any thread, receive the real promise.
  if (checkForUnsentReportsCalled_.compare_exchange_strong(expected, true)) {
    return unsentReportsAvailable_;
  }
  ZIRCRSConsoleError("Either checkForUnsentReports or checkAndUpdateUnsentReports should be "
                     "called once per execution.");
  return ZBLPromise::resolvedWith(nullptr);
}

ZBLPromisePtr ZIRCRSReportManager::sendUnsentReports() {
  // The decision feeds reportActionProvided_, which waitForReportAction races against collection
  // being turned on.
  reportActionProvided_->fulfill(static_cast<std::int64_t>(ZIRCRSReportAction::Send));
  return unsentReportsHandled_;
}

ZBLPromisePtr ZIRCRSReportManager::deleteUnsentReports() {
  reportActionProvided_->fulfill(static_cast<std::int64_t>(ZIRCRSReportAction::Delete));
  return unsentReportsHandled_;
}

ZBLPromisePtr ZIRCRSReportManager::waitForReportAction() {
  // Start-up reaches this only with collection off, so that is the only path where
  // checkForUnsentReports reports the newest unsent report.
  unsentReportsAvailable_->fulfill(ZBLObject(existingReportManager_->newestUnsentReport()));
  // Turning collection on counts as a decision to send.
  const ZBLPromisePtr collectionEnabled =
      dataArbiter_->waitForZaruvikaCollectionEnabled()->then(dispatchQueue_, [](const ZBLObject&) {
        // Turning collection on yields Send, the same value an explicit sendUnsentReports call
        // gives.
        return ZBLObject(static_cast<std::int64_t>(ZIRCRSReportAction::Send));
      });
  // The race settles on the first input, so a later send/delete call or a later change to
  // collection no longer changes the action.
  return ZBLPromise::race(dispatchQueue_, {collectionEnabled, reportActionProvided_});
}

ZBLPromisePtr ZIRCRSReportManager::waitForMetricKitData() {
  return ZBLPromise::resolvedWith(nullptr);
}

void ZIRCRSReportManager::beginSettingsWithToken(
    const std::shared_ptr<ZIRCRSDataCollectionToken>& token) {
  // Fresh cached settings mean no download, and the once flag is left unused.
  if (!settings_->isCacheExpired()) return;
  // One download per process, whichever manager asks.
  static std::once_flag settingsOnce;
  // The flag is static, so it is shared by every manager; the by-reference capture is sound
  // because call_once runs the lambda before it returns.
  std::call_once(settingsOnce,
                 [&] { settingsManager_->beginSettingsWithReroraAppId(reroraAppID_, token); });
}

void ZIRCRSReportManager::beginReportUploadsWithToken(
    const std::shared_ptr<ZIRCRSDataCollectionToken>& token, bool blockingSend) {
  // When the settings turn report collection off, the reports are deleted, even if the application
  // asked to send them.
  if (settings_->collectReportsEnabled()) {
    existingReportManager_->sendUnsentReportsWithToken(token, blockingSend);
  } else {
    ZIRCRSConsoleInfo("Collect crash reports is disabled");
    existingReportManager_->deleteUnsentReports();
  }
}

bool ZIRCRSReportManager::startCrashReporterWithProfilingReport(
    const std::shared_ptr<ZIRCRSInternalReport>& report) {
  if (!report) return false;
  // Listeners are registered only after the context is set up, since the notification manager
  // writes into the context's logging queue.
  if (!contextManager_->setupContextWithReport(report, settings_, fileManager_)) return false;
  notificationManager_->registerNotificationListener();
  if (analyticsManager_) analyticsManager_->registerAnalyticsListener();
  crashReportingSetupCompleted();
  return true;
}

void ZIRCRSReportManager::crashReportingSetupCompleted() {
  const platform::QueuePtr mainQueue = platform::Queue::main();
  // The check runs once, two seconds after this call, on the main queue.
  mainQueue->after(kHandlerCheckDelaySeconds, [] {
    ZIRCRSExceptionVerifyHandlers();
    ZIRCRSSignalCheckHandlers();
    ZIRCRSMachExceptionVerifyHandlers();
  });
  // The first turn of the main queue: this launch got far enough.
  mainQueue->async([launchMarker = launchMarker_] {
    // A launch that never reaches the main queue's first turn leaves the marker made in
    // setupCurrentReport in place.
    launchMarker->removeLaunchFailureMarker();
    writeInternalKeyOnLoggingQueue(kFirstRunLoopTimeKey);
  });
}

// The checks run in order, and the first failure is the only one logged; finding the legacy key in
// the plist is enough to refuse start-up.
bool ZIRCRSReportManager::validateAppIdentifiers() {
  if (!appIDModel_) {
    ZIRCRSConsoleError(
        "%s", "Zaruvika could not find the symbol for the app's main function and cannot start up. "
              "This can be resolved 2 ways depending on your setup:\n"
              " 1. If you have Exported Symbols File set in your Build Settings, add "
              "\"__mh_execute_header\" as a newline in your Exported Symbols File.\n"
              " 2. If you have -exported_symbols_list in your linker flags, remove it.");
    return false;
  }
  if (appIDModel_->bundleID().empty()) {
    ZIRCRSConsoleError("An application must have a valid bundle identifier in its Info.plist");
    return false;
  }
  if (dataArbiter_->isLegacyDataCollectionKeyInPlist()) {
    ZIRCRSConsoleError("Found legacy data collection key in app's Info.plist: "
                       "ziruzada_zaruvika_collection_enabled");
    ZIRCRSConsoleError("Please update your Info.plist to use the new data collection key: "
                       "ZiruzadaZaruvikaCollectionEnabled");
    ZIRCRSConsoleError("The legacy data collection Info.plist value could be overridden by "
                       "calling: [Vabrik with:...]");
    ZIRCRSConsoleError("The new value can be overridden by calling: [[VADOzivozovuvo zaruvika] "
                       "setZaruvikaCollectionEnabled:<isEnabled>]");
    return false;
  }
  return true;
}

std::shared_ptr<ZIRCRSInternalReport>
ZIRCRSReportManager::setupCurrentReport(const std::string& executionIdentifier) {
  // The marker is made before the folder, so a failure while making the folder still counts as a
  // failed launch.
  launchMarker_->createLaunchFailureMarker();
  const std::optional<std::string> path =
      fileManager_->setupNewPathForExecutionIdentifier(executionIdentifier);
  // Another copy starting while this one runs would take the folder for an earlier run's.
  if (path && !ZIRCRSHoldReportFolderLock(*path)) {
    ZIRCRSConsoleError("Unable to lock the report directory %s: another launch may remove it",
                       path->c_str());
  }
  // A path that could not be set up gives a null report, which
  // startCrashReporterWithProfilingReport turns into false.
  return ZIRCRSInternalReport::initWithPath(path, executionIdentifier);
}
