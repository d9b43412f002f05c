// ZIRCRSExistingReportManager: looks after the reports earlier runs left on disk. At start-up it
// sorts them, discards those without events, keeps the four newest active ones and remembers the
// newest; later it sends them through the report uploader or deletes them, as the report manager
// decides. It also runs the urgent upload of a report written on demand. Not for the crash path.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dispatch.h"
#include "platform/operation_queue.h"

class VADOzivozovuvoReport;
class ZIRCRSDataCollectionArbiter;
class ZIRCRSDataCollectionToken;
class ZIRCRSFileManager;
class ZIRCRSInternalReport;
class ZIRCRSOnDemandModel;
class ZIRCRSReportUploader;
class ZIRCRSSettings;
struct ZIRCRSManagerData;

// The most active reports of earlier runs kept for sending; older ones are deleted.
inline constexpr std::size_t kZIRCRSMaximumUnsentReports = 4;

// Owned through a shared_ptr (the on-demand upload runs later on the start-up queue and keeps it
// alive). Removals and non-urgent uploads run in the order queued on the serial operation queue
// of the manager data; an urgent upload runs on the calling thread. The path lists are guarded by
// one lock, so that the counts may be asked from any thread.
class ZIRCRSExistingReportManager
    : public std::enable_shared_from_this<ZIRCRSExistingReportManager> {
 public:
  ZIRCRSExistingReportManager(const ZIRCRSManagerData& managerData,
                              std::shared_ptr<ZIRCRSReportUploader> reportUploader);
  ZIRCRSExistingReportManager(const ZIRCRSExistingReportManager&) = delete;
  ZIRCRSExistingReportManager& operator=(const ZIRCRSExistingReportManager&) = delete;

  // Once, at start-up, before this run's report exists: the active reports worth sending, and
  // what an earlier run left in the processing and prepared directories.
  void collectExistingReports();
  // The paths of the active reports kept for sending, newest first, at most four; the removal of
  // every other one (no events, over the limit, or a folder holding only empty files) is queued.
  // A folder that holds something but gives no report is set aside, and so is anything but a
  // folder; of those set aside, the four newest stay.
  std::vector<std::string>
  getUnsentActiveReportsAndDeleteEmptyOrOld(const std::vector<std::string>& reportPaths);

  void sendUnsentReportsWithToken(const std::shared_ptr<ZIRCRSDataCollectionToken>& token,
                                  bool asUrgent);
  void processExistingActiveReportPath(const std::string& path,
                                       const std::shared_ptr<ZIRCRSDataCollectionToken>& token,
                                       bool asUrgent);
  // Queues the removal of every collected report; the lists stay as they are.
  void deleteUnsentReports();
  // Later, on the start-up queue: the on-demand report goes as an urgent one.
  void handleOnDemandReportUpload(const std::string& path,
                                  const std::shared_ptr<ZIRCRSDataCollectionToken>& token,
                                  bool asUrgent);

  std::size_t unsentReportsCount() const;
  // Made from the newest kept report; none when none is kept.
  std::shared_ptr<VADOzivozovuvoReport> newestUnsentReport() const;

  std::vector<std::string> existingUnemptyActiveReportPaths() const;
  std::vector<std::string> processingReportPaths() const;
  std::vector<std::string> preparedReportPaths() const;
  std::shared_ptr<ZIRCRSInternalReport> newestInternalReport() const;

 private:
  // Of the entries of active/ set aside as unreadable, only the newest up to the limit of
  // unsent reports stay.
  void removeOldestSetAside();
  void queueRemovalOfPath(const std::string& path);

  const std::shared_ptr<ZIRCRSFileManager> fileManager_;
  const std::shared_ptr<ZIRCRSSettings> settings_;
  const std::shared_ptr<platform::OperationQueue> operationQueue_;
  const platform::QueuePtr dispatchQueue_;
  const std::shared_ptr<ZIRCRSDataCollectionArbiter> dataArbiter_;
  const std::shared_ptr<ZIRCRSOnDemandModel> onDemandModel_;
  const std::shared_ptr<ZIRCRSReportUploader> reportUploader_;

  mutable std::mutex mutex_;
  std::vector<std::string> existingUnemptyActiveReportPaths_;   // under mutex_
  std::vector<std::string> processingReportPaths_;              // under mutex_
  std::vector<std::string> preparedReportPaths_;                // under mutex_
  std::shared_ptr<ZIRCRSInternalReport> newestInternalReport_;  // under mutex_
};
