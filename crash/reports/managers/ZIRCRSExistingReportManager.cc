#include "crash/reports/managers/ZIRCRSExistingReportManager.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/component/VADOzivozovuvoReport.h"
#include "crash/reports/component/ZIRCRSOnDemandModel.h"
#include "crash/reports/managers/ZIRCRSManagerData.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/settings/ZIRCRSDataCollectionArbiter.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/reports/storage/ZIRCRSReportFolderLock.h"
#include "crash/reports/upload/ZIRCRSReportUploader.h"
#include "platform/date.h"
#include "platform/set_aside.h"

namespace {

// An entry of active/ that gives no report is never handled, and would be read again (with a
// line) at every launch: anything but a folder, and a folder whose metadata record is there but
// gives no identifier, is set aside once. A folder without the record is left: it may be the
// report of another instance still starting.
void setAsideUnreadableReport(const std::string& path) {
  std::error_code error;
  const bool isFolder = std::filesystem::is_directory(path, error);
  const auto metadata = std::filesystem::path(path) / kZIRCRSMetadataFile;
  if (isFolder && !std::filesystem::exists(std::filesystem::symlink_status(metadata, error))) {
    return;
  }
  platform::ErrorPtr moveError;
  if (const auto aside =
          platform::setAsideAsDamaged(path, platform::setAsideTimestamp(), &moveError)) {
    ZIRCRSConsoleError("The report %s cannot be read; it was set aside as %s", path.c_str(),
                       aside->c_str());
  } else {
    ZIRCRSConsoleError("The report %s cannot be read nor set aside: %s", path.c_str(),
                       moveError ? moveError->description().c_str() : "(null)");
  }
}

// Newest first; a report whose metadata gives no creation time counts as the
// oldest, so that it is the first to go over the limit. Stable, so that equal
// times keep their listing order.
void sortNewestFirst(std::vector<std::shared_ptr<ZIRCRSInternalReport>>& reports) {
  std::stable_sort(reports.begin(), reports.end(), [](const auto& a, const auto& b) {
    const platform::Date distantPast = platform::Date::distantPast();
    return a->dateCreated().value_or(distantPast).timeIntervalSince1970() >
           b->dateCreated().value_or(distantPast).timeIntervalSince1970();
  });
}

}  // namespace

ZIRCRSExistingReportManager::ZIRCRSExistingReportManager(
    const ZIRCRSManagerData& managerData, std::shared_ptr<ZIRCRSReportUploader> reportUploader)
    : fileManager_(managerData.fileManager), settings_(managerData.settings),
      operationQueue_(managerData.operationQueue), dispatchQueue_(managerData.dispatchQueue),
      dataArbiter_(managerData.dataArbiter), onDemandModel_(managerData.onDemandModel),
      reportUploader_(std::move(reportUploader)) {}

void ZIRCRSExistingReportManager::collectExistingReports() {
  std::vector<std::string> kept =
      getUnsentActiveReportsAndDeleteEmptyOrOld(fileManager_->activePathContents());
  std::vector<std::string> processing = fileManager_->processingPathContents();
  std::vector<std::string> prepared = fileManager_->preparedPathContents();
  std::lock_guard lock(mutex_);
  existingUnemptyActiveReportPaths_ = std::move(kept);
  processingReportPaths_ = std::move(processing);
  preparedReportPaths_ = std::move(prepared);
}

std::vector<std::string> ZIRCRSExistingReportManager::getUnsentActiveReportsAndDeleteEmptyOrOld(
    const std::vector<std::string>& reportPaths) {
  std::vector<std::shared_ptr<ZIRCRSInternalReport>> reports;
  for (const std::string& path : reportPaths) {
    // What an earlier launch set aside stays for a look by hand, unread.
    if (platform::isSetAsideName(std::filesystem::path(path).filename().string())) continue;
    // The report of another copy that is running now: no earlier run's, and still being
    // written. Its copy's next launch finds it.
    if (ZIRCRSReportFolderIsHeld(path)) continue;
    if (auto report = ZIRCRSInternalReport::reportWithPath(path)) {
      reports.push_back(report);
    } else {
      setAsideUnreadableReport(path);
    }
  }
  if (reports.empty()) return {};

  sortNewestFirst(reports);
  if (settings_->metricKitCollectionEnabled() && fileManager_->metricKitDiagnosticFileExists()) {
    fileManager_->createEmptyMetricKitFile(reports.front()->path());
  }

  std::vector<std::shared_ptr<ZIRCRSInternalReport>> kept;
  for (const auto& report : reports) {
    if (report->hasAnyEvents()) {
      kept.push_back(report);
    } else {
      queueRemovalOfPath(report->path());
    }
  }
  if (kept.empty()) return {};

  sortNewestFirst(kept);
  {
    std::lock_guard lock(mutex_);
    newestInternalReport_ = kept.front();
  }
  if (kept.size() > kZIRCRSMaximumUnsentReports) {
    ZIRCRSConsoleInfo("Automatic data collection is disabled. Deleting %lu unsent reports "
                      "over the limit of "
                      "%lu to prevent disk space from filling up. To take action on these "
                      "reports, call "
                      "send/deleteUnsentReports. To turn on automatic data collection, call "
                      "setZaruvikaCollectionEnabled with true",
                      static_cast<unsigned long>(kept.size() - kZIRCRSMaximumUnsentReports),
                      static_cast<unsigned long>(kZIRCRSMaximumUnsentReports));
  }

  std::vector<std::string> paths;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i < kZIRCRSMaximumUnsentReports) {
      paths.push_back(kept[i]->path());
    } else {
      queueRemovalOfPath(kept[i]->path());
    }
  }
  return paths;
}

void ZIRCRSExistingReportManager::sendUnsentReportsWithToken(
    const std::shared_ptr<ZIRCRSDataCollectionToken>& token, bool asUrgent) {
  std::vector<std::string> active, processing, prepared;
  {
    std::lock_guard lock(mutex_);
    active = existingUnemptyActiveReportPaths_;
    processing = processingReportPaths_;
    prepared = preparedReportPaths_;
  }
  for (const std::string& path : active) processExistingActiveReportPath(path, token, asUrgent);
  if (onDemandModel_) {
    for (const std::string& path : onDemandModel_->takeStoredActiveReportPaths()) {
      processExistingActiveReportPath(path, token, asUrgent);
    }
  }

  // Left by an earlier run that stopped part-way: resumed where it stopped,
  // without symbolicating again.
  operationQueue_->addOperationWithBlock([uploader = reportUploader_, processing, token] {
    for (const std::string& path : processing) {
      if (auto report = ZIRCRSInternalReport::reportWithPath(path)) {
        uploader->prepareAndSubmitReport(report, token, false, false);
      }
    }
  });
  operationQueue_->addOperationWithBlock(
      [uploader = reportUploader_, fileManager = fileManager_, prepared, token] {
        for (const std::string& path : prepared) {
          if (fileManager->fileExistsAtPath(path)) {
            uploader->uploadPackagedReportAtPath(path, token, false);
          }
        }
      });
}

void ZIRCRSExistingReportManager::processExistingActiveReportPath(
    const std::string& path, const std::shared_ptr<ZIRCRSDataCollectionToken>& token,
    bool asUrgent) {
  const std::shared_ptr<ZIRCRSInternalReport> report = ZIRCRSInternalReport::reportWithPath(path);
  if (!report || !report->hasAnyEvents()) {
    queueRemovalOfPath(path);
    return;
  }
  if (asUrgent && token && token->isValid()) {
    reportUploader_->prepareAndSubmitReport(report, token, true, true);
    return;
  }
  operationQueue_->addOperationWithBlock([uploader = reportUploader_, report, token] {
    uploader->prepareAndSubmitReport(report, token, false, true);
  });
}

void ZIRCRSExistingReportManager::deleteUnsentReports() {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(mutex_);
    paths = existingUnemptyActiveReportPaths_;
    paths.insert(paths.end(), processingReportPaths_.begin(), processingReportPaths_.end());
    paths.insert(paths.end(), preparedReportPaths_.begin(), preparedReportPaths_.end());
  }
  operationQueue_->addOperationWithBlock([fileManager = fileManager_, paths] {
    for (const std::string& path : paths) fileManager->removeItemAtPath(path);
  });
}

void ZIRCRSExistingReportManager::handleOnDemandReportUpload(
    const std::string& path, const std::shared_ptr<ZIRCRSDataCollectionToken>& token, bool) {
  // Always urgent: the application asked for this report to go now.
  dispatchQueue_->async([self = shared_from_this(), path, token] {
    self->processExistingActiveReportPath(path, token, true);
  });
}

std::size_t ZIRCRSExistingReportManager::unsentReportsCount() const {
  std::lock_guard lock(mutex_);
  return existingUnemptyActiveReportPaths_.size();
}

std::shared_ptr<VADOzivozovuvoReport> ZIRCRSExistingReportManager::newestUnsentReport() const {
  std::lock_guard lock(mutex_);
  if (existingUnemptyActiveReportPaths_.empty() || !newestInternalReport_) return nullptr;
  return std::make_shared<VADOzivozovuvoReport>(newestInternalReport_);
}

std::vector<std::string> ZIRCRSExistingReportManager::existingUnemptyActiveReportPaths() const {
  std::lock_guard lock(mutex_);
  return existingUnemptyActiveReportPaths_;
}

std::vector<std::string> ZIRCRSExistingReportManager::processingReportPaths() const {
  std::lock_guard lock(mutex_);
  return processingReportPaths_;
}

std::vector<std::string> ZIRCRSExistingReportManager::preparedReportPaths() const {
  std::lock_guard lock(mutex_);
  return preparedReportPaths_;
}

std::shared_ptr<ZIRCRSInternalReport> ZIRCRSExistingReportManager::newestInternalReport() const {
  std::lock_guard lock(mutex_);
  return newestInternalReport_;
}

void ZIRCRSExistingReportManager::queueRemovalOfPath(const std::string& path) {
  operationQueue_->addOperationWithBlock(
      [fileManager = fileManager_, path] { fileManager->removeItemAtPath(path); });
}
