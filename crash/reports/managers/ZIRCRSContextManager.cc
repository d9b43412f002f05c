#include "crash/reports/managers/ZIRCRSContextManager.h"

#include <utility>

#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/ZIRCRSMetadata.h"
#include "crash/reports/models/ZIRCRSInternalReport.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"

ZIRCRSContextInitData ZIRCRSContextMakeInitData(const ZIRCRSInternalReport& report,
                                                const ZIRCRSSettings& settings,
                                                const ZIRCRSFileManager& fileManager,
                                                const std::string& appQualitySessionId) {
  ZIRCRSContextInitData data;
  data.customBundleId.reset();
  data.rootPath = report.path();
  data.previouslyCrashedFileRootPath = fileManager.rootPath();
  data.sessionId = report.identifier();
  data.appQualitySessionId = appQualitySessionId;
  data.betaToken = "";
  data.errorsEnabled = settings.errorReportingEnabled();
  data.customExceptionsEnabled = settings.customExceptionsEnabled();
  data.maxCustomExceptions = settings.maxCustomExceptions();
  data.maxErrorLogSize = settings.errorLogBufferSize();
  data.maxLogSize = settings.logBufferSize();
  data.maxKeyValues = settings.maxCustomKeys();
  return data;
}

ZIRCRSContextManager::ZIRCRSContextManager() : appQualitySessionId_("") {}

bool ZIRCRSContextManager::setupContextWithReport(std::shared_ptr<ZIRCRSInternalReport> report,
                                                  std::shared_ptr<ZIRCRSSettings> settings,
                                                  std::shared_ptr<ZIRCRSFileManager> fileManager) {
  ZIRCRSContextInitData data;
  {
    std::lock_guard lock(mutex_);
    report_ = std::move(report);
    settings_ = std::move(settings);
    fileManager_ = std::move(fileManager);
    // Before the attempt: a session identifier arriving while the context is being set up
    // must rewrite the metadata rather than wait for a set-up that has already read it.
    hasInitializedContext_ = true;
    data = buildInitDataLocked();
  }
  return ZIRCRSContextInitialize(&data);
}

void ZIRCRSContextManager::setAppQualitySessionId(const std::string& appQualitySessionId) {
  ZIRCRSContextInitData data;
  {
    std::lock_guard lock(mutex_);
    appQualitySessionId_ = appQualitySessionId;
    if (!hasInitializedContext_) return;
    data = buildInitDataLocked();
  }
  // Outside the lock: the record is written with host and image facts, and a set-up running
  // at the same time need not wait for it.
  const char* root = data.rootPath ? data.rootPath->c_str() : nullptr;
  if (!ZIRCRSContextRecordMetadata(root, &data)) {
    ZIRCRSConsoleError("Failed to write context file while updating App Quality Session ID");
  }
}

ZIRCRSContextInitData ZIRCRSContextManager::buildInitData() const {
  std::lock_guard lock(mutex_);
  return buildInitDataLocked();
}

ZIRCRSContextInitData ZIRCRSContextManager::buildInitDataLocked() const {
  // Without its three sources the data has no root path, which both the set-up and the
  // metadata writer refuse.
  if (!report_ || !settings_ || !fileManager_) return ZIRCRSContextInitData{};
  return ZIRCRSContextMakeInitData(*report_, *settings_, *fileManager_, appQualitySessionId_);
}

bool ZIRCRSContextManager::hasInitializedContext() const {
  std::lock_guard lock(mutex_);
  return hasInitializedContext_;
}

std::string ZIRCRSContextManager::appQualitySessionId() const {
  std::lock_guard lock(mutex_);
  return appQualitySessionId_;
}
