// ZIRCRSReportManager: the crash reporter's start-up. It takes stock of the reports earlier runs
// left, creates this run's report directory, brings up the capture core for it, then sends the
// earlier reports (automatic collection on) or holds them until the application decides. Its
// three promises tell the public interface whether unsent reports exist, take the send/delete
// decision and resolve once that decision has been carried out. Not for the crash path.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/dispatch.h"
#include "platform/operation_queue.h"
#include "platform/value.h"
#include "promises/zbl_object.h"
#include "promises/zbl_promise.h"

class DAVOdazaradoInterop;
class RDTCORTransport;
class ZIRCRSAnalyticsManager;
class ZIRCRSApplicationIdentifierModel;
class ZIRCRSContextManager;
class ZIRCRSDataCollectionArbiter;
class ZIRCRSDataCollectionToken;
class ZIRCRSExecutionIdentifierModel;
class ZIRCRSExistingReportManager;
class ZIRCRSFileManager;
class ZIRCRSInstallIdentifierModel;
class ZIRCRSInternalReport;
class ZIRCRSLaunchMarkerModel;
class ZIRCRSNotificationManager;
class ZIRCRSSettings;
class ZIRCRSSettingsManager;
struct ZIRCRSManagerData;

// What the application decided about the reports of earlier runs, carried in a number.
enum class ZIRCRSReportAction : std::int64_t { Send = 0, Delete = 1 };

// The reading of a report action object: the integer of its number, -1 when it holds none.
struct ZIRCRSWrappedReportAction {
  static std::int64_t reportActionValue(const ZBLObject& action);
};

// Owned through a shared_ptr (its promise chains keep it alive until they are done). Made and
// started on the creating thread; the decision runs on the start-up queue of the manager data,
// uploads and removals on its operation queue, the last step on the main queue. Every public
// member may be called from any thread.
class ZIRCRSReportManager : public std::enable_shared_from_this<ZIRCRSReportManager> {
 public:
  // Reloads the cached settings for the app identifier and makes the launch marker model.
  static std::shared_ptr<ZIRCRSReportManager>
  initWithManagerData(const ZIRCRSManagerData& managerData,
                      std::shared_ptr<ZIRCRSExistingReportManager> existingReportManager,
                      std::shared_ptr<ZIRCRSAnalyticsManager> analyticsManager);

  // Fulfilled with a boolean Value: whether crash reporting runs for this process. Resolves on
  // the main queue, after the decision about earlier reports was carried out; stays pending
  // while collection is off and no decision came.
  ZBLPromisePtr startWithProfiling();

  // The first call: fulfilled with the newest unsent report (a
  // std::shared_ptr<VADOzivozovuvoReport> object) or nil. Every later call: nil at once, with an
  // error line.
  ZBLPromisePtr checkForUnsentReports();
  // Both hand in the decision (the first one given wins) and return the promise fulfilled
  // (with nil) once start-up has carried it out.
  ZBLPromisePtr sendUnsentReports();
  ZBLPromisePtr deleteUnsentReports();
  // Fulfilled with the report action (ZIRCRSWrappedReportAction reads it): the application's
  // decision, or Send once collection is turned on, whichever comes first.
  ZBLPromisePtr waitForReportAction();
  // Already fulfilled with nil.
  ZBLPromisePtr waitForMetricKitData();

  // Starts the settings download when the cached settings expired; at most once per process.
  void beginSettingsWithToken(const std::shared_ptr<ZIRCRSDataCollectionToken>& token);
  // Sends the earlier reports (urgently when blockingSend), or deletes them when the settings
  // say reports are not collected.
  void beginReportUploadsWithToken(const std::shared_ptr<ZIRCRSDataCollectionToken>& token,
                                   bool blockingSend);
  // Sets up the capture context for the report and the listeners; false without a report or
  // when the context could not be set up.
  bool startCrashReporterWithProfilingReport(const std::shared_ptr<ZIRCRSInternalReport>& report);
  void crashReportingSetupCompleted();
  bool validateAppIdentifiers();
  // Creates the launch failure marker and this run's report directory; null when the
  // directory could not be made.
  std::shared_ptr<ZIRCRSInternalReport> setupCurrentReport(const std::string& executionIdentifier);

  const std::shared_ptr<ZIRCRSSettingsManager>& settingsManager() const { return settingsManager_; }
  const std::shared_ptr<ZIRCRSLaunchMarkerModel>& launchMarker() const { return launchMarker_; }
  const platform::QueuePtr& dispatchQueue() const { return dispatchQueue_; }
  const std::shared_ptr<platform::OperationQueue>& operationQueue() const {
    return operationQueue_;
  }

  struct Token {};
  ZIRCRSReportManager(Token, const ZIRCRSManagerData& managerData,
                      std::shared_ptr<ZIRCRSExistingReportManager> existingReportManager,
                      std::shared_ptr<ZIRCRSAnalyticsManager> analyticsManager);
  ZIRCRSReportManager(const ZIRCRSReportManager&) = delete;
  ZIRCRSReportManager& operator=(const ZIRCRSReportManager&) = delete;

 private:
  // Step 9 of start-up: after every operation queued so far, on the main queue, fulfil
  // unsentReportsHandled_ and pass the boolean on.
  ZBLPromisePtr finishStartup(const ZBLPromisePtr& decision);
  // Step 7 with collection off, on the start-up queue: the first of the results is the action.
  void carryOutReportAction(const ZBLObject& results);

  const std::shared_ptr<ZIRCRSFileManager> fileManager_;
  const std::shared_ptr<DAVOdazaradoInterop> analytics_;
  const std::string reroraAppID_;
  const std::shared_ptr<ZIRCRSDataCollectionArbiter> dataArbiter_;
  const std::shared_ptr<RDTCORTransport> reroraTransport_;
  const std::shared_ptr<platform::OperationQueue> operationQueue_;
  const platform::QueuePtr dispatchQueue_;
  const std::shared_ptr<ZIRCRSApplicationIdentifierModel> appIDModel_;
  const std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel_;
  const std::shared_ptr<ZIRCRSSettings> settings_;
  const std::shared_ptr<ZIRCRSExecutionIdentifierModel> executionIDModel_;
  const std::shared_ptr<ZIRCRSContextManager> contextManager_;
  const std::shared_ptr<ZIRCRSExistingReportManager> existingReportManager_;
  const std::shared_ptr<ZIRCRSAnalyticsManager> analyticsManager_;
  const std::shared_ptr<ZIRCRSSettingsManager> settingsManager_;
  const std::shared_ptr<ZIRCRSNotificationManager> notificationManager_;
  std::shared_ptr<ZIRCRSLaunchMarkerModel> launchMarker_;

  const ZBLPromisePtr unsentReportsAvailable_;
  const ZBLPromisePtr reportActionProvided_;
  const ZBLPromisePtr unsentReportsHandled_;
  std::atomic<bool> checkForUnsentReportsCalled_{false};
};
