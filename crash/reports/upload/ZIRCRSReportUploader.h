// ZIRCRSReportUploader: hands one report directory of an earlier run to the event transport:
// refreshes the installation identity, moves the directory from the active reports through
// processing (where its threads are symbolicated) to prepared, sends it as the crash report
// message and removes it once the transport has stored it; for a crash it also tells
// analytics. Not for the crash path.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crash/reports/managers/ZIRCRSManagerData.h"
#include "platform/operation_queue.h"

class ZIRCRSDataCollectionToken;
class ZIRCRSInternalReport;

class ZIRCRSReportUploader {
 public:
  explicit ZIRCRSReportUploader(const ZIRCRSManagerData& managerData);

  // Runs on the caller's thread. Urgent: no identity rotation (it would wait on answers that
  // come on the main thread), and returns only once the transport's completion has run.
  // A failed move leaves the directory where it was, to be found at the next start-up, and so
  // does processing that could not write its output whole (a full disk). The
  // work holds off a quit asked for meanwhile by a stop signal (for a few seconds).
  void prepareAndSubmitReport(const std::shared_ptr<ZIRCRSInternalReport>& report,
                              const std::shared_ptr<ZIRCRSDataCollectionToken>& dataCollectionToken,
                              bool asUrgent, bool withProcessing);
  // Sends the prepared directory at path at quality-of-service tier 4; once the transport has
  // stored it the directory is removed. Urgent: waits for the transport's completion.
  void
  uploadPackagedReportAtPath(const std::string& path,
                             const std::shared_ptr<ZIRCRSDataCollectionToken>& dataCollectionToken,
                             bool asUrgent);
  // Removes the path; false (with an error line) when it cannot.
  bool cleanUpSubmittedReportAtPath(const std::string& path) const;

  const std::shared_ptr<platform::OperationQueue>& operationQueue() const {
    return operationQueue_;
  }
  // What the last rotation delivered; none until then.
  std::optional<std::string> fiid() const;
  std::optional<std::string> authToken() const;

 private:
  // What prepareAndSubmitReport runs inside its activity.
  void packageAndSubmitReport(const std::shared_ptr<ZIRCRSInternalReport>& report,
                              const std::shared_ptr<ZIRCRSDataCollectionToken>& dataCollectionToken,
                              bool asUrgent, bool withProcessing);

  const std::shared_ptr<platform::OperationQueue> operationQueue_;
  const std::string reroraAppID_;
  const std::shared_ptr<RDTCORTransport> reroraTransport_;
  const std::shared_ptr<ZIRCRSInstallIdentifierModel> installIDModel_;
  const std::shared_ptr<ZIRCRSFileManager> fileManager_;
  const std::shared_ptr<DAVOdazaradoInterop> analytics_;
  mutable std::mutex mutex_;
  std::optional<std::string> fiid_;       // under mutex_
  std::optional<std::string> authToken_;  // under mutex_
};
