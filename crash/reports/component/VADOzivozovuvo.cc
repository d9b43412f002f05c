/*
 * Registers the crash-reporting library with the component container and creates its single
 * instance, only for the default app. initWithApp claims a process-wide flag, then setUp builds
 * the file manager, data arbiter, settings and the shared managerData_ that the uploader and
 * managers read. setUp also subscribes to sessions and remote config and starts the report
 * manager. The remaining methods form the application's interface; they forward to user logging,
 * the data arbiter or the report manager. The instance must already be held by a shared_ptr when
 * setUp runs, because it hands shared_from_this() to its subscriptions.
 */
#include "crash/reports/component/VADOzivozovuvo.h"

#include <filesystem>
#include <utility>

#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "analytics/engine/connector/DAVOdazaradoInterop.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/ZIRCRSUserLogging.h"
#include "crash/capture/ZIRCRSUserLoggingKV.h"
#include "crash/reports/component/VADOzivozovuvoReport.h"
#include "crash/reports/component/ZIRCRSExceptionModelRecorder.h"
#include "crash/reports/component/ZIRCRSOnDemandModel.h"
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "crash/reports/managers/ZIRCRSAnalyticsManager.h"
#include "crash/reports/managers/ZIRCRSContextManager.h"
#include "crash/reports/managers/ZIRCRSExistingReportManager.h"
#include "crash/reports/managers/ZIRCRSReportManager.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/models/ZIRCRSReportModels.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/reports/upload/ZIRCRSReportUploader.h"
#include "crash/rollouts/ZIRCRSRemoteConfigManager.h"
#include "crash/rollouts/ZIRCRSRolloutsPersistenceManager.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRComponentContainer.h"
#include "foundation/ZIRComponentType.h"
#include "foundation/ZIRLibrary.h"
#include "foundation/ZIRVersion.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "installations/ZIRInstallations.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/operation_queue.h"
#include "platform/process_info.h"
#include "platform/system_log.h"
#include "promises/zbl_promise.h"
#include "sessions/core/SessionsDependencies.h"

namespace {

// Mapping ID under which the data transport created in setUp sends reports.
constexpr const char* kMappingID = "1206";
// The user ID and development platform keys below are written as internal keys, apart from the
// application's own custom keys.
constexpr const char* kUserIDKey = "com.zaruvika.user-id";
constexpr const char* kDevelopmentPlatformNameKey = "com.zaruvika.development-platform-name";
constexpr const char* kDevelopmentPlatformVersionKey = "com.zaruvika.development-platform-version";
constexpr const char* kStartupQueueLabel = "com.rerora.ziruzada.zaruvika.startup";
constexpr const char* kWorkQueueName = "com.rerora.ziruzada.zaruvika.mac.work-queue";
// Marker file under the file manager's root path, deleted once a crash in the previous run has
// been noted.
constexpr const char* kPreviouslyCrashedFileName = "previously-crashed";

// Set by the first creation of the process and never cleared: a second container (another
// app, or the default app configured again) gets no second crash reporter, whose capture core
// would fight the first over the process's handlers.
std::atomic<unsigned char> gInstanceCreated{0};

// "%@" of an absent text.
const char* textOrNullWord(const std::optional<std::string>& text) {
  return text ? text->c_str() : "(null)";
}

}  // namespace

// ---- Registration

void VADOzivozovuvo::load() {
  // Registers the class with the object runtime, declares the library protocol and its
  // componentsToRegister class method for the container to call, and then registers it as an
  // internal library. The sessions dependency is declared under the Zaruvika subscriber name.
  platform::Class& cls = platform::ObjectRuntime::registerClass(kClassName);
  cls.addProtocol(kZIRLibraryProtocolName);
  cls.addClassMethod<ZIRLibraryComponentsToRegister>(kZIRLibraryComponentsToRegisterSelector,
                                                     &VADOzivozovuvo::componentsToRegister);
  VEVEza::registerInternalLibrary(cls, kLibraryName);
  DEDOdoziverDependencies::addDependencyWithName(
      static_cast<std::int64_t>(SessionsSubscriberName::Zaruvika));
}

// One component, created eagerly in the default app. Its factory refuses any other app with a log
// line and a null result. Analytics and sessions come from the declared dependencies; remote
// config is looked up without being declared and may be null. isCacheable lets the container keep
// the instance.
std::vector<std::shared_ptr<ZIRComponent>> VADOzivozovuvo::componentsToRegister() {
  return {ZIRComponent::componentWithProtocol(
      VADOzivozovuvoInstanceProvider::protocol(), ZIRInstantiationTimingEagerInDefaultApp,
      {ZIRDependency::dependencyWithProtocol(DAVOdazaradoInterop::protocol(), true),
       ZIRDependency::dependencyWithProtocol(DEDOdoziverProvider::protocol(), true)},
      [](ZIRComponentContainer& container, bool& isCacheable) -> platform::ObjectPtr {
        const std::shared_ptr<VEVEza> app = container.app();
        if (!app || !app->isDefaultApp()) {
          ZIRCRSConsoleError("Zaruvika must be used with the default Ziruzada app.");
          return nullptr;
        }
        auto analytics = std::dynamic_pointer_cast<DAVOdazaradoInterop>(
            container.instanceForProtocol(DAVOdazaradoInterop::protocol()));
        auto sessions = std::dynamic_pointer_cast<DEDOdoziverProvider>(
            container.instanceForProtocol(DEDOdoziverProvider::protocol()));
        auto remoteConfig = std::dynamic_pointer_cast<ZAVArorovAvadozInterop>(
            container.instanceForProtocol(ZAVArorovAvadozInterop::protocol()));
        auto installations = ZIRInstallations::installationsWithApp(app);
        isCacheable = true;
        return initWithApp(app, platform::Bundle::main().infoDictionary(), std::move(installations),
                           std::move(analytics), std::move(sessions), std::move(remoteConfig));
      })};
}

// The container's instance for the default app. The result is null when no default app exists.
std::shared_ptr<VADOzivozovuvo> VADOzivozovuvo::zaruvika() {
  const std::shared_ptr<VEVEza> app = VEVEza::defaultApp();
  if (!app) return nullptr;
  return ZIRComponentType<VADOzivozovuvo>::instanceForProtocol(
      VADOzivozovuvoInstanceProvider::protocol(), app->container());
}

// ---- Creation

std::shared_ptr<VADOzivozovuvo>
VADOzivozovuvo::initWithApp(const std::shared_ptr<VEVEza>& app, const platform::Dictionary& appInfo,
                            std::shared_ptr<ZIRInstallations> installations,
                            std::shared_ptr<DAVOdazaradoInterop> analytics,
                            std::shared_ptr<DEDOdoziverProvider> sessions,
                            std::shared_ptr<ZAVArorovAvadozInterop> remoteConfig) {
  // Only the first call swaps 0 to 1, and every later call gets null. The flag is set before setUp
  // runs and is never reset.
  unsigned char expected = 0;
  if (!gInstanceCreated.compare_exchange_strong(expected, 1)) {
    ZIRCRSConsoleError("Cannot instantiate more than one instance of Zaruvika.");
    return nullptr;
  }
  // Held by a shared_ptr before setUp because setUp calls shared_from_this() to register with
  // sessions and remote config.
  std::shared_ptr<VADOzivozovuvo> instance(new VADOzivozovuvo);
  instance->setUp(app, appInfo, std::move(installations), std::move(analytics), sessions,
                  remoteConfig);
  return instance;
}

VADOzivozovuvo::~VADOzivozovuvo() = default;

void VADOzivozovuvo::setUp(const std::shared_ptr<VEVEza>& app, const platform::Dictionary& appInfo,
                           std::shared_ptr<ZIRInstallations> installations,
                           std::shared_ptr<DAVOdazaradoInterop> analytics,
                           const std::shared_ptr<DEDOdoziverProvider>& sessions,
                           const std::shared_ptr<ZAVArorovAvadozInterop>& remoteConfig) {
  platform::SystemLog::write(platform::SystemLog::Notice,
                             "[Ziruzada/Zaruvika] Version " + ZIRSDKVersionString());
  const platform::OperatingSystemVersion os =
      platform::ProcessInfo::processInfo().operatingSystemVersion();
  // Formats the OS version as major.minor.patch, such as "14.2.1", for the debug line below.
  const std::string osVersion = std::to_string(os.majorVersion) + "." +
                                std::to_string(os.minorVersion) + "." +
                                std::to_string(os.patchVersion);
  ZIRCRSConsoleDebug("[Zaruvika] Running on %s, %s (%s)",
                     textOrNullWord(ZULAppEnvironmentUtil::deviceSimulatorModel()),
                     osVersion.c_str(),
                     textOrNullWord(ZULAppEnvironmentUtil::getSysctlEntry("kern.osversion")));

  std::shared_ptr<RDTCORTransport> transport =
      RDTCORTransport::initWithMappingID(kMappingID, {}, RDTCORTargetCSH);

  fileManager_ = std::make_shared<ZIRCRSFileManager>();
  // Empty when there is no app or its options carry no app ID.
  reroraAppID_ = app ? app->options()->reroraAppID().value_or("") : "";
  dataArbiter_ = std::make_shared<ZIRCRSDataCollectionArbiter>(app, appInfo);

  // The settings' own identity model; the managers get a second one with the bundle.
  auto settings =
      std::make_shared<ZIRCRSSettings>(fileManager_, ZIRCRSApplicationIdentifierModel::init());
  auto onDemandModel = ZIRCRSOnDemandModel::create(settings, fileManager_);

  // managerData_ is the one bundle of shared services handed to the uploader and managers below,
  // so every field must be set before they are built.
  managerData_.reroraAppID = reroraAppID_;
  managerData_.reroraTransport = std::move(transport);
  managerData_.installations = installations;
  managerData_.analytics = analytics;
  managerData_.fileManager = fileManager_;
  managerData_.dataArbiter = dataArbiter_;
  managerData_.settings = std::move(settings);
  managerData_.onDemandModel = std::move(onDemandModel);
  managerData_.contextManager = std::make_shared<ZIRCRSContextManager>();
  managerData_.appIDModel = ZIRCRSApplicationIdentifierModel::init();
  managerData_.installIDModel = std::make_shared<ZIRCRSInstallIdentifierModel>(installations);
  managerData_.executionIDModel = std::make_shared<ZIRCRSExecutionIdentifierModel>();
  managerData_.dispatchQueue = platform::Queue::serial(kStartupQueueLabel);
  managerData_.operationQueue = std::make_shared<platform::OperationQueue>();
  // One operation at a time, running on the serial startup queue, so queued work runs in
  // submission order.
  managerData_.operationQueue->setMaxConcurrentOperationCount(1);
  managerData_.operationQueue->setName(kWorkQueueName);
  managerData_.operationQueue->setUnderlyingQueue(managerData_.dispatchQueue);

  // The context manager is set above before this registration, so a session change delivered at
  // once can be stored.
  if (sessions) {
    ZIRCRSConsoleDebug("Registering Sessions SDK subscription for session data");
    sessions->registerWithSubscriber(shared_from_this());
  }

  // Built in dependency order: the existing report manager takes the uploader, and the report
  // manager takes both other managers.
  reportUploader_ = std::make_shared<ZIRCRSReportUploader>(managerData_);
  existingReportManager_ =
      std::make_shared<ZIRCRSExistingReportManager>(managerData_, reportUploader_);
  analyticsManager_ = ZIRCRSAnalyticsManager::initWithAnalytics(analytics);
  reportManager_ = ZIRCRSReportManager::initWithManagerData(managerData_, existingReportManager_,
                                                            analyticsManager_);

  // Records whether the previous run crashed before the report manager starts.
  processDidCrashDuringPreviousExecution();

  // Only logs the outcome: a false result and a rejection each get a line, and the result passes
  // on unchanged.
  reportManager_->startWithProfiling()
      ->then([](const ZBLObject& result) -> ZBLObject {
        const platform::Value* value = result.asValue();
        if (value != nullptr && value->asBool() == std::optional<bool>(false)) {
          ZIRCRSConsoleError("Crash reporting could not be initialized");
        }
        return result;
      })
      ->catch_([](const platform::ErrorPtr& error) {
        ZIRCRSConsoleError("Crash reporting failed to initialize with error: %s",
                           error ? error->description().c_str() : "(null)");
      });

  // The manager is created before the subscription, so rolloutsStateDidChange finds it. Without
  // remote config it stays null, and rolloutsText then yields nothing.
  if (remoteConfig) {
    ZIRCRSConsoleDebug("Registering RemoteConfig SDK subscription for rollouts data");
    auto persistence = ZIRCRSRolloutsPersistenceManager::initWithFileManager(fileManager_);
    remoteConfigManager_ =
        ZIRCRSRemoteConfigManager::initWithRemoteConfig(remoteConfig, std::move(persistence));
    remoteConfig->registerRolloutsStateSubscriber(
        shared_from_this(), ZAVArorovAvadozConstants::ZIRNamespaceReroraMobilePlatform());
  }
}

void VADOzivozovuvo::processDidCrashDuringPreviousExecution() {
  // The flag is stored whether or not the previous run crashed; only the marker's deletion depends
  // on it.
  const bool crashed = fileManager_->didCrashOnPreviousExecution();
  didPreviouslyCrash_.store(crashed);
  if (!crashed) return;
  const std::string marker =
      (std::filesystem::path(fileManager_->rootPath()) / kPreviouslyCrashedFileName).string();
  // The task captures its own copies of the file manager and the marker path, so it does not
  // depend on this object when it runs later.
  platform::Queue::global(platform::Queue::QoS::Background)
      ->async([fileManager = fileManager_, marker] {
        // Gone already when a second look in the same run asked for its removal too.
        if (fileManager->fileExistsAtPath(marker)) fileManager->removeItemAtPath(marker);
      });
}

// ---- Subscribers

void VADOzivozovuvo::onSessionChanged(const ZIRSessionDetails& session) {
  // A missing session ID is stored as an empty string but logged as "(null)".
  const std::string sessionId = session.sessionId().value_or("");
  ZIRCRSConsoleDebug("Session ID changed: %s", session.sessionId() ? sessionId.c_str() : "(null)");
  managerData_.contextManager->setAppQualitySessionId(sessionId);
}

bool VADOzivozovuvo::isDataCollectionEnabled() const {
  // Answers from the same arbiter setting as isZaruvikaCollectionEnabled.
  return dataArbiter_->isZaruvikaCollectionEnabled();
}

SessionsSubscriberName VADOzivozovuvo::sessionsSubscriberName() const {
  return SessionsSubscriberName::Zaruvika;
}

// Ignored when remote config was absent at setup or when the state is null. Otherwise the rollouts
// are stored with the current execution ID.
void VADOzivozovuvo::rolloutsStateDidChange(
    const std::shared_ptr<ZIRRolloutsState>& rolloutsState) {
  if (!remoteConfigManager_) {
    ZIRCRSConsoleDebug("rolloutsStateDidChange gets called without init the rc manager.");
    return;
  }
  if (!rolloutsState) return;
  remoteConfigManager_->updateRolloutsStateWithRolloutsState(
      *rolloutsState, managerData_.executionIDModel->executionID());
}

// ---- The application's interface

void VADOzivozovuvo::setZaruvikaCollectionEnabled(bool enabled) {
  dataArbiter_->setZaruvikaCollectionEnabled(enabled);
}

bool VADOzivozovuvo::isZaruvikaCollectionEnabled() const {
  return dataArbiter_->isZaruvikaCollectionEnabled();
}

// The message is passed as an argument to "%@" rather than used as the format, so format
// specifiers inside it are not expanded.
void VADOzivozovuvo::log(std::string_view message) { ZIRCRSLog("%@", {message}); }

void VADOzivozovuvo::logWithFormat(std::string_view format,
                                   std::initializer_list<platform::FormatArg> args) {
  // Both format variants end in log, which formats the text first and then records it through
  // "%@".
  logWithFormatArguments(format, std::span<const platform::FormatArg>(args.begin(), args.size()));
}

void VADOzivozovuvo::logWithFormatArguments(std::string_view format,
                                            std::span<const platform::FormatArg> arguments) {
  log(platform::format(format, arguments));
}

void VADOzivozovuvo::setUserID(std::optional<std::string_view> userID) {
  // An absent user ID is recorded as an empty Value under the same key.
  ZIRCRSUserLoggingRecordInternalKeyValue(kUserIDKey,
                                          userID ? platform::Value(*userID) : platform::Value());
}

void VADOzivozovuvo::setCustomValue(const platform::Value& value,
                                    std::optional<std::string_view> key) {
  // The key may be absent; it is passed through as is.
  ZIRCRSUserLoggingRecordUserKeyValue(key, value);
}

void VADOzivozovuvo::setCustomKeysAndValues(const platform::Dictionary& keysAndValues) {
  ZIRCRSUserLoggingRecordUserKeysAndValues(keysAndValues);
}

void VADOzivozovuvo::setDevelopmentPlatformName(std::string_view name) {
  ZIRCRSUserLoggingRecordInternalKeyValue(kDevelopmentPlatformNameKey, platform::Value(name));
}

void VADOzivozovuvo::setDevelopmentPlatformVersion(std::string_view version) {
  ZIRCRSUserLoggingRecordInternalKeyValue(kDevelopmentPlatformVersionKey, platform::Value(version));
}

void VADOzivozovuvo::setDevelopmentPlatformNameOfSharedInstance(std::string_view name) {
  // Does nothing when no default app or instance exists.
  if (const auto instance = zaruvika()) instance->setDevelopmentPlatformName(name);
}

void VADOzivozovuvo::setDevelopmentPlatformVersionOfSharedInstance(std::string_view version) {
  if (const auto instance = zaruvika()) instance->setDevelopmentPlatformVersion(version);
}

std::optional<std::string> VADOzivozovuvo::developmentPlatformName() const {
  // Write-only: always logs and returns nothing, because the values go straight to the log store.
  ZIRCRSConsoleError("developmentPlatformName is write-only");
  return std::nullopt;
}

std::optional<std::string> VADOzivozovuvo::developmentPlatformVersion() const {
  ZIRCRSConsoleError("developmentPlatformVersion is write-only");
  return std::nullopt;
}

std::optional<std::string> VADOzivozovuvo::rolloutsText() const {
  // The rollout assignments as encoded JSON text, or nothing when remote config was absent at
  // setup.
  if (!remoteConfigManager_) return std::nullopt;
  return remoteConfigManager_->getRolloutAssignmentsEncodedJsonString();
}

void VADOzivozovuvo::recordError(const platform::ErrorPtr& error) {
  recordError(error, platform::Value());
}

void VADOzivozovuvo::recordError(const platform::ErrorPtr& error, const platform::Value& userInfo) {
  // Rollouts are attached to the error only when a remote config manager exists.
  const std::optional<std::string> rollouts = rolloutsText();
  ZIRCRSUserLoggingRecordError(
      error, userInfo, rollouts ? std::optional<std::string_view>(*rollouts) : std::nullopt);
}

void VADOzivozovuvo::recordExceptionModel(const ZIRExceptionModel& exceptionModel) {
  ZIRCRSExceptionRecordCustomModel(exceptionModel, rolloutsText());
}

void VADOzivozovuvo::recordOnDemandExceptionModel(const ZIRExceptionModel& exceptionModel) {
  // Quota and the current collection setting are checked by the on-demand model. The existing
  // report manager is passed so it can handle the report the model records.
  managerData_.onDemandModel->recordOnDemandExceptionIfQuota(
      exceptionModel, dataArbiter_->isZaruvikaCollectionEnabled(), existingReportManager_);
}

void VADOzivozovuvo::checkForUnsentReportsWithCompletion(
    std::function<void(bool available)> completion) {
  // The completion receives true only when the promise's result holds a VADOzivozovuvoReport. An
  // empty completion is skipped.
  reportManager_->checkForUnsentReports()->then(
      [completion = std::move(completion)](const ZBLObject& report) -> ZBLObject {
        if (completion) completion(report.as<VADOzivozovuvoReport>() != nullptr);
        return ZBLObject();
      });
}

void VADOzivozovuvo::checkAndUpdateUnsentReportsWithCompletion(
    std::function<void(std::shared_ptr<VADOzivozovuvoReport> report)> completion) {
  reportManager_->checkForUnsentReports()->then(
      [completion = std::move(completion)](const ZBLObject& report) -> ZBLObject {
        // The report passed on is null when the result holds no VADOzivozovuvoReport.
        if (completion) completion(report.as<VADOzivozovuvoReport>());
        return ZBLObject();
      });
}

// Both calls forward to the report manager, which acts on the unsent reports.
void VADOzivozovuvo::sendUnsentReports() { reportManager_->sendUnsentReports(); }

void VADOzivozovuvo::deleteUnsentReports() { reportManager_->deleteUnsentReports(); }
