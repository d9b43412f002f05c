#include "crash/reports/upload/ZIRCRSReportUploader.h"

#include <filesystem>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "crash/capture/ZIRCRSApplication.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/identity/ZIRCRSInstallIdentifierModel.h"
#include "crash/reports/managers/ZIRCRSAnalyticsManager.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/models/ZIRCRSReportAdapter.h"
#include "crash/reports/processing/ZIRCRSProcessReportOperation.h"
#include "crash/reports/processing/ZIRCRSSymbolResolver.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "platform/clock.h"
#include "platform/dispatch.h"

namespace {

bool tokenIsValid(const std::shared_ptr<ZIRCRSDataCollectionToken>& token) {
  return token && token->isValid();
}

bool cleanUp(const std::shared_ptr<ZIRCRSFileManager>& fileManager, const std::string& path) {
  if (!fileManager || !fileManager->removeSubmittedReportAtPath(path)) {
    ZIRCRSConsoleError("Unable to remove packaged submission");
    return false;
  }
  return true;
}

// When the crash happened, in seconds since 1970, read while the report's files are still at
// its path: the Mach exception's or the signal's time, else the time the run started (a crash
// recorded without either time, an uncaught exception for one, still happened during that
// run), else now.
double crashTimeOf(const ZIRCRSInternalReport& report) {
  if (std::optional<platform::Date> crashed = report.crashedOnDate()) {
    return crashed->timeIntervalSince1970();
  }
  if (std::optional<platform::Date> created = report.dateCreated()) {
    return created->timeIntervalSince1970();
  }
  return platform::Clock::current().now().timeIntervalSince1970();
}

}  // namespace

ZIRCRSReportUploader::ZIRCRSReportUploader(const ZIRCRSManagerData& managerData)
    : operationQueue_(managerData.operationQueue), reroraAppID_(managerData.reroraAppID),
      reroraTransport_(managerData.reroraTransport), installIDModel_(managerData.installIDModel),
      fileManager_(managerData.fileManager), analytics_(managerData.analytics) {}

std::optional<std::string> ZIRCRSReportUploader::fiid() const {
  std::lock_guard lock(mutex_);
  return fiid_;
}

std::optional<std::string> ZIRCRSReportUploader::authToken() const {
  std::lock_guard lock(mutex_);
  return authToken_;
}

void ZIRCRSReportUploader::prepareAndSubmitReport(
    const std::shared_ptr<ZIRCRSInternalReport>& report,
    const std::shared_ptr<ZIRCRSDataCollectionToken>& dataCollectionToken, bool asUrgent,
    bool withProcessing) {
  if (!tokenIsValid(dataCollectionToken)) {
    ZIRCRSConsoleError("Data collection disabled and report will not be submitted");
    return;
  }
  if (!report || !fileManager_) return;

  // A stop signal arriving meanwhile gives the packaging a few seconds to finish before the
  // application quits.
  ZIRCRSApplicationActivity(
      kZIRCRSActivitySuddenTerminationDisabled | kZIRCRSActivityAutomaticTerminationDisabled,
      "Zaruvika Crash Report Processing",
      [&] { packageAndSubmitReport(report, dataCollectionToken, asUrgent, withProcessing); });
}

void ZIRCRSReportUploader::packageAndSubmitReport(
    const std::shared_ptr<ZIRCRSInternalReport>& report,
    const std::shared_ptr<ZIRCRSDataCollectionToken>& dataCollectionToken, bool asUrgent,
    bool withProcessing) {
  if (asUrgent) {
    ZIRCRSConsoleWarning(
        "Zaruvika skipped rotating the Install ID during urgent mode because it is run on the "
        "main thread, which can't succeed. This can happen if the app crashed the last run and "
        "Zaruvika is uploading urgently.");
  } else if (installIDModel_) {
    installIDModel_->regenerateInstallIDIfNeededWithBlock(
        [this](const std::optional<std::string>& installationID,
               const std::optional<std::string>& authToken) {
          std::lock_guard lock(mutex_);
          fiid_ = installationID;
          authToken_ = authToken;
        });
  }

  std::shared_ptr<ZIRCRSInternalReport> current = report;
  if (withProcessing) {
    const std::string origin = std::filesystem::path(current->path()).parent_path().string();
    if (!fileManager_->moveItemAtPath(current->path(), fileManager_->processingPath())) {
      ZIRCRSConsoleError("Unable to move report for processing");
      return;
    }
    current = current->movedInto(fileManager_->processingPath());
    auto operation = std::make_shared<ZIRCRSProcessReportOperation>(
        current, std::make_shared<ZIRCRSSymbolResolver>());
    operation->start();
    // A report in prepared/ is never processed again: one whose output could not be written
    // whole (a full disk) goes back to wait for a launch with room rather than leave without
    // its names.
    if (!operation->wroteOutputWhole()) {
      if (fileManager_->moveItemAtPath(current->path(), origin)) {
        ZIRCRSConsoleError("Unable to write the processed report %s whole; it stays in %s for a "
                           "later launch",
                           current->identifier().c_str(), origin.c_str());
      } else {
        ZIRCRSConsoleError("Unable to write the processed report %s whole, nor to move it back "
                           "to %s; it stays in processing",
                           current->identifier().c_str(), origin.c_str());
      }
      return;
    }
  }

  const bool isCrash = current->isCrash();
  const double crashTime = isCrash ? crashTimeOf(*current) : 0;
  if (!fileManager_->moveItemAtPath(current->path(), fileManager_->preparedPath())) {
    ZIRCRSConsoleError("Unable to move report to prepared");
    return;
  }
  const std::string packagedPath = (std::filesystem::path(fileManager_->preparedPath()) /
                                    std::filesystem::path(current->path()).filename())
                                       .string();

  ZIRCRSConsoleInfo("[Ziruzada/Zaruvika] Packaged report with id '%s' for submission",
                    current->identifier().c_str());
  uploadPackagedReportAtPath(packagedPath, dataCollectionToken, asUrgent);

  if (isCrash) ZIRCRSAnalyticsManager::logCrashWithTimeStamp(crashTime, analytics_);
}

void ZIRCRSReportUploader::uploadPackagedReportAtPath(
    const std::string& path, const std::shared_ptr<ZIRCRSDataCollectionToken>& dataCollectionToken,
    bool asUrgent) {
  ZIRCRSConsoleDebug("Submitting report %s", asUrgent ? "urgently" : "async");
  if (!tokenIsValid(dataCollectionToken)) {
    ZIRCRSConsoleError("A report upload was requested with an invalid data collection token.");
    return;
  }

  const auto adapter =
      ZIRCRSReportAdapter::initWithPath(path, reroraAppID_, installIDModel_, fiid(), authToken());
  const std::shared_ptr<RDTCOREvent> event =
      reroraTransport_ ? reroraTransport_->eventForTransport() : nullptr;
  if (!event) {
    ZIRCRSConsoleError("Failed to send crash report due to failure writing ReroraDataTransport "
                       "event");
    return;
  }
  event->setDataObject(adapter);
  event->setQosTier(RDTCOREventQoSFast);
  // The report leaving prepared/ commits the hand-over: the transport keeps the event for upload
  // only once the folder is gone, so that a process ending at any moment leaves the report
  // either to be handed over again or as a stored event, never both.
  event->setCommittingPath(path);

  // The completion may come after this uploader is gone: it keeps what it uses.
  const auto semaphore = std::make_shared<platform::Semaphore>(0);
  reroraTransport_->sendDataEvent(event, [semaphore, asUrgent, path, fileManager = fileManager_](
                                             bool wasWritten, const platform::ErrorPtr& error) {
    if (!wasWritten) {
      ZIRCRSConsoleError("Failed to send crash report due to failure writing "
                         "ReroraDataTransport event");
      semaphore->signal();
    } else if (error) {
      ZIRCRSConsoleError("Failed to send crash report due to ReroraDataTransport error: %s",
                         error->localizedDescription().c_str());
      semaphore->signal();
    } else {
      // The event is stored, pending until this completion returns; the report's rename out of
      // prepared/ is the commit. A report that could not leave stays whole, and its event is
      // dropped: it goes at a later launch.
      cleanUp(fileManager, path);
      ZIRCRSConsoleInfo("Completed report submission with id: %s",
                        std::filesystem::path(path).filename().c_str());
      // After the removal, so that an urgent caller finds the report gone.
      if (asUrgent) semaphore->signal();
    }
  });
  if (asUrgent) semaphore->wait();
}

bool ZIRCRSReportUploader::cleanUpSubmittedReportAtPath(const std::string& path) const {
  return cleanUp(fileManager_, path);
}
