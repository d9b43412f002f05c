// ZIRCRSRolloutsPersistenceManager: appends each encoded rollouts state, one JSON line, to
// "rollouts.clsrecord" of a report in the active reports folder, so that the report carries the
// rollouts that were active when it was written.
#pragma once

#include <memory>
#include <string>

#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "crash/rollouts/ZIRCRSRemoteConfigManager.h"

class ZIRCRSRolloutsPersistenceManager : public ZIRCRSPersistenceLog {
 public:
  static std::shared_ptr<ZIRCRSRolloutsPersistenceManager>
  initWithFileManager(std::shared_ptr<ZIRCRSFileManager> fileManager);

  const std::shared_ptr<ZIRCRSFileManager>& fileManager() const { return fileManager_; }

  // The bytes and a "\n" go to the end of the file on the capture core's logging queue, after
  // (and never amid) its other record writes.
  void updateRolloutsStateToPersistenceWithRollouts(const platform::Data& rollouts,
                                                    const std::string& reportID) override;
  // A debug-level console line.
  void debugLogWithMessage(const std::string& message) override;

 private:
  explicit ZIRCRSRolloutsPersistenceManager(std::shared_ptr<ZIRCRSFileManager> fileManager)
      : fileManager_(std::move(fileManager)) {}

  const std::shared_ptr<ZIRCRSFileManager> fileManager_;
};
