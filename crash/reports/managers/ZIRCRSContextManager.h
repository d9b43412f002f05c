// ZIRCRSContextManager: hands the capture core this run's report, settings and paths, and keeps
// the report's metadata record carrying the current app-quality session identifier. Not for the
// crash path.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "crash/capture/ZIRCRSContextSetUp.h"

class ZIRCRSFileManager;
class ZIRCRSInternalReport;
class ZIRCRSSettings;

// The capture context's init data for a report: its identifier and directory, the file manager's
// root for the crash marker, the settings' limits and the given session identifier.
ZIRCRSContextInitData ZIRCRSContextMakeInitData(const ZIRCRSInternalReport& report,
                                                const ZIRCRSSettings& settings,
                                                const ZIRCRSFileManager& fileManager,
                                                const std::string& appQualitySessionId);

// Safe to call from the start-up sequence and the session tracker's thread at once: the fields
// are guarded, the metadata writes are not ordered (the later one wins).
class ZIRCRSContextManager {
 public:
  // No session identifier yet ("").
  ZIRCRSContextManager();

  // Keeps the three, marks the context as attempted whatever the outcome, and initialises the
  // capture context for the report; the result of that initialisation. None may be null.
  bool setupContextWithReport(std::shared_ptr<ZIRCRSInternalReport> report,
                              std::shared_ptr<ZIRCRSSettings> settings,
                              std::shared_ptr<ZIRCRSFileManager> fileManager);
  // Before set-up the identifier only waits for it; afterwards the report's metadata record is
  // rewritten with it (an error line when that fails).
  void setAppQualitySessionId(const std::string& appQualitySessionId);
  // From the kept report, settings and file manager; only after set-up.
  ZIRCRSContextInitData buildInitData() const;

  bool hasInitializedContext() const;
  std::string appQualitySessionId() const;

 private:
  ZIRCRSContextInitData buildInitDataLocked() const;

  mutable std::mutex mutex_;
  bool hasInitializedContext_ = false;
  std::string appQualitySessionId_;
  std::shared_ptr<ZIRCRSInternalReport> report_;
  std::shared_ptr<ZIRCRSSettings> settings_;
  std::shared_ptr<ZIRCRSFileManager> fileManager_;
};
