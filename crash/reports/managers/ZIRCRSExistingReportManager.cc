#include "crash/reports/managers/ZIRCRSExistingReportManager.h"

#include <algorithm>
#include <chrono>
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

// A folder that another copy made a moment ago holds nothing until that copy has locked it and
// set its report up: one that holds no entry at all goes only once it has stood unchanged this
// long.
constexpr auto kUnlockedFolderPatience = std::chrono::minutes(1);

enum class FolderContents { something, nothing, nothingYet };

// Whether the folder of an earlier run holds nothing to read: no entry, or only plain files
// holding no byte (what a run that found its disk full leaves). Anything but a folder (a link
// to one too) holds something.
FolderContents contentsOf(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(path, error))) {
    return FolderContents::something;
  }
  bool anyEntry = false;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end;
       it.increment(error)) {
    anyEntry = true;
    const std::filesystem::file_status status = it->symlink_status(error);
    if (error || !std::filesystem::is_regular_file(status) || it->file_size(error) != 0 || error) {
      return FolderContents::something;
    }
  }
  if (error) return FolderContents::something;
  if (anyEntry) return FolderContents::nothing;
  const auto changed = std::filesystem::last_write_time(path, error);
  if (error) return FolderContents::something;
  return std::filesystem::file_time_type::clock::now() - changed >= kUnlockedFolderPatience
             ? FolderContents::nothing
             : FolderContents::nothingYet;
}

// An entry of active/ that gives no report is never handled, and would be read again (with a
// line) at every launch: anything but a folder, and a folder that holds something but no
// readable metadata record, is set aside once.
void setAsideUnreadableReport(const std::string& path) {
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

// The time in a set-aside name, which sorts as the names' times do: "20261211T093000Z" and the
// "-2" ... that a second one of the same second gets.
std::string setAsideTime(const std::string& path) {
  const std::string name = std::filesystem::path(path).filename().string();
  return name.substr(name.rfind(".damaged-"));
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
  std::size_t setAside = 0;
  for (const std::string& path : reportPaths) {
    // What an earlier launch set aside stays for a look by hand, unread.
    if (platform::isSetAsideName(std::filesystem::path(path).filename().string())) {
      ++setAside;
      continue;
    }
    // The report of another copy that is running now: no earlier run's, and still being
    // written. Its copy's next launch finds it.
    if (ZIRCRSReportFolderIsHeld(path)) continue;
    const FolderContents contents = contentsOf(path);
    if (contents == FolderContents::nothingYet) continue;
    if (contents == FolderContents::nothing) {
      ZIRCRSConsoleInfo("The report %s holds nothing; it is removed", path.c_str());
      queueRemovalOfPath(path);
    } else if (auto report = ZIRCRSInternalReport::reportWithPath(path)) {
      reports.push_back(report);
    } else {
      setAsideUnreadableReport(path);
      ++setAside;
    }
  }
  if (setAside > kZIRCRSMaximumUnsentReports) removeOldestSetAside();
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

void ZIRCRSExistingReportManager::removeOldestSetAside() {
  std::vector<std::string> setAside;
  for (const std::string& path : fileManager_->activePathContents()) {
    if (platform::isSetAsideName(std::filesystem::path(path).filename().string())) {
      setAside.push_back(path);
    }
  }
  if (setAside.size() <= kZIRCRSMaximumUnsentReports) return;
  std::stable_sort(setAside.begin(), setAside.end(),
                   [](const auto& a, const auto& b) { return setAsideTime(a) > setAsideTime(b); });
  ZIRCRSConsoleInfo("Deleting %lu reports set aside as unreadable over the limit of %lu",
                    static_cast<unsigned long>(setAside.size() - kZIRCRSMaximumUnsentReports),
                    static_cast<unsigned long>(kZIRCRSMaximumUnsentReports));
  for (std::size_t i = kZIRCRSMaximumUnsentReports; i < setAside.size(); ++i) {
    queueRemovalOfPath(setAside[i]);
  }
}

void ZIRCRSExistingReportManager::queueRemovalOfPath(const std::string& path) {
  operationQueue_->addOperationWithBlock(
      [fileManager = fileManager_, path] { fileManager->removeItemAtPath(path); });
}
