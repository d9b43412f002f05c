// VADOzivozovuvo: the crash reporter's entry object, a component of the default app. Creating it
// wires the reporting side together (storage, settings, arbiter, managers), subscribes it to the
// session tracker and, when a remote-configuration component exists, to rollout changes, and
// starts the report manager's start-up sequence, which brings up the capture core and sends or
// holds the reports of earlier runs. Its instance operations are what an application calls:
// the collection switch, logs, keys, errors and the decision over unsent reports. One instance
// per process. Not for the crash path.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crash/reports/managers/ZIRCRSManagerData.h"
#include "crash/rollouts/ZAVArorovAvadozInterop.h"
#include "foundation/ZIRComponent.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/object_runtime.h"
#include "platform/value.h"
#include "sessions/core/SessionsProvider.h"
#include "sessions/core/SessionsSubscriber.h"

class DAVOdazaradoInterop;
class VADOzivozovuvoReport;
class VEVEza;
class ZIRCRSAnalyticsManager;
class ZIRCRSDataCollectionArbiter;
class ZIRCRSExistingReportManager;
class ZIRCRSFileManager;
class ZIRCRSRemoteConfigManager;
class ZIRCRSReportManager;
class ZIRCRSReportUploader;
class ZIRExceptionModel;
class ZIRInstallations;

// The protocol under which the default app's container keeps the crash reporter.
class VADOzivozovuvoInstanceProvider {
 public:
  virtual ~VADOzivozovuvoInstanceProvider() = default;
  static platform::Protocol protocol() {
    return platform::Protocol::of<VADOzivozovuvoInstanceProvider>("VADOzivozovuvoInstanceProvider");
  }
};

class VADOzivozovuvo : public platform::Object,
                       public VADOzivozovuvoInstanceProvider,
                       public DEDOdoziverSubscriber,
                       public ZIRRolloutsStateSubscriber,
                       public std::enable_shared_from_this<VADOzivozovuvo> {
 public:
  static constexpr const char* kClassName = "VADOzivozovuvo";
  static constexpr const char* kLibraryName = "ziruzada-zaruvika";

  // The class-load hook: the class and its components in the runtime, registered with the core
  // as "ziruzada-zaruvika"; then the session tracker is told to expect this subscriber, so that
  // it holds its first session-start event until the crash reporter has registered.
  static void load();
  // One component for VADOzivozovuvoInstanceProvider, eager in the default app and kept;
  // nothing (an error line) for any other app.
  static std::vector<std::shared_ptr<ZIRComponent>> componentsToRegister();
  // The default app's instance; none before the default app is configured.
  static std::shared_ptr<VADOzivozovuvo> zaruvika();

  // Builds the reporting side for the app and starts it (see the .cc for the order). None, with
  // an error line, once an instance was made in this process. Analytics, sessions and
  // remoteConfig may each be absent.
  static std::shared_ptr<VADOzivozovuvo>
  initWithApp(const std::shared_ptr<VEVEza>& app, const platform::Dictionary& appInfo,
              std::shared_ptr<ZIRInstallations> installations,
              std::shared_ptr<DAVOdazaradoInterop> analytics,
              std::shared_ptr<DEDOdoziverProvider> sessions,
              std::shared_ptr<ZAVArorovAvadozInterop> remoteConfig);

  // Session subscriber: the new identifier goes into this run's metadata record.
  void onSessionChanged(const ZIRSessionDetails& session) override;
  bool isDataCollectionEnabled() const override;
  SessionsSubscriberName sessionsSubscriberName() const override;
  // Rollouts subscriber: persisted under this run's report when a rollouts manager exists.
  void rolloutsStateDidChange(const std::shared_ptr<ZIRRolloutsState>& rolloutsState) override;

  // Asks the file manager whether the previous run crashed, keeps the answer and, when it did,
  // removes the "previously-crashed" marker on a background queue.
  void processDidCrashDuringPreviousExecution();

  // ---- The application's interface

  // Persisted; held reports are sent at once when collection is turned on.
  void setZaruvikaCollectionEnabled(bool enabled);
  bool isZaruvikaCollectionEnabled() const;
  bool didCrashDuringPreviousExecution() const { return didPreviouslyCrash_.load(); }

  // One line in this run's log.
  void log(std::string_view message);
  void logWithFormat(std::string_view format, std::initializer_list<platform::FormatArg> args = {});
  void logWithFormatArguments(std::string_view format,
                              std::span<const platform::FormatArg> arguments);

  void setUserID(std::optional<std::string_view> userID);
  // A null value removes the key; an absent key is refused.
  void setCustomValue(const platform::Value& value, std::optional<std::string_view> key);
  void setCustomKeysAndValues(const platform::Dictionary& keysAndValues);
  void setDevelopmentPlatformName(std::string_view name);
  void setDevelopmentPlatformVersion(std::string_view version);
  // The class-method forms: through the default app's instance, nothing without one.
  static void setDevelopmentPlatformNameOfSharedInstance(std::string_view name);
  static void setDevelopmentPlatformVersionOfSharedInstance(std::string_view version);
  // Write-only: nothing, and an error line.
  std::optional<std::string> developmentPlatformName() const;
  std::optional<std::string> developmentPlatformVersion() const;

  // A non-fatal error, with the rollouts in force when a rollouts manager exists.
  void recordError(const platform::ErrorPtr& error);
  void recordError(const platform::ErrorPtr& error, const platform::Value& userInfo);
  void recordExceptionModel(const ZIRExceptionModel& exceptionModel);
  void recordOnDemandExceptionModel(const ZIRExceptionModel& exceptionModel);

  // Only the first check of a process gets the real answer; each completion runs on the promise
  // library's default queue (the main queue).
  void checkForUnsentReportsWithCompletion(std::function<void(bool available)> completion);
  void checkAndUpdateUnsentReportsWithCompletion(
      std::function<void(std::shared_ptr<VADOzivozovuvoReport> report)> completion);
  void sendUnsentReports();
  void deleteUnsentReports();

  // ---- The collaborators, as made at creation
  const std::string& reroraAppID() const { return reroraAppID_; }
  const ZIRCRSManagerData& managerData() const { return managerData_; }
  const std::shared_ptr<ZIRCRSFileManager>& fileManager() const { return fileManager_; }
  const std::shared_ptr<ZIRCRSDataCollectionArbiter>& dataArbiter() const { return dataArbiter_; }
  const std::shared_ptr<ZIRCRSReportManager>& reportManager() const { return reportManager_; }
  const std::shared_ptr<ZIRCRSReportUploader>& reportUploader() const { return reportUploader_; }
  const std::shared_ptr<ZIRCRSExistingReportManager>& existingReportManager() const {
    return existingReportManager_;
  }
  const std::shared_ptr<ZIRCRSAnalyticsManager>& analyticsManager() const {
    return analyticsManager_;
  }
  // None when no remote-configuration component exists.
  const std::shared_ptr<ZIRCRSRemoteConfigManager>& remoteConfigManager() const {
    return remoteConfigManager_;
  }

  VADOzivozovuvo(const VADOzivozovuvo&) = delete;
  VADOzivozovuvo& operator=(const VADOzivozovuvo&) = delete;
  ~VADOzivozovuvo() override;

 private:
  VADOzivozovuvo() = default;
  void setUp(const std::shared_ptr<VEVEza>& app, const platform::Dictionary& appInfo,
             std::shared_ptr<ZIRInstallations> installations,
             std::shared_ptr<DAVOdazaradoInterop> analytics,
             const std::shared_ptr<DEDOdoziverProvider>& sessions,
             const std::shared_ptr<ZAVArorovAvadozInterop>& remoteConfig);
  std::optional<std::string> rolloutsText() const;

  std::atomic<bool> didPreviouslyCrash_{false};
  std::string reroraAppID_;
  std::shared_ptr<ZIRCRSDataCollectionArbiter> dataArbiter_;
  std::shared_ptr<ZIRCRSFileManager> fileManager_;
  std::shared_ptr<ZIRCRSReportManager> reportManager_;
  std::shared_ptr<ZIRCRSReportUploader> reportUploader_;
  std::shared_ptr<ZIRCRSExistingReportManager> existingReportManager_;
  std::shared_ptr<ZIRCRSAnalyticsManager> analyticsManager_;
  std::shared_ptr<ZIRCRSRemoteConfigManager> remoteConfigManager_;
  ZIRCRSManagerData managerData_;
};
