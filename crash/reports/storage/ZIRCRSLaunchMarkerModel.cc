/*
 * Tracks launches with one empty file named "launchmarker" in the file manager's structure folder.
 * checkForAndCreateLaunchMarker tests for that file and creates it when it is absent, so finding
 * it at the next check means nothing removed it in between. Each method rebuilds the path from
 * structurePath on every call.
 */
#include "crash/reports/storage/ZIRCRSLaunchMarkerModel.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"

ZIRCRSLaunchMarkerModel::ZIRCRSLaunchMarkerModel(std::shared_ptr<ZIRCRSFileManager> fileManager)
    : fileManager_(std::move(fileManager)) {}

std::string ZIRCRSLaunchMarkerModel::launchFailureMarkerPath() const {
  return (std::filesystem::path(fileManager_->structurePath()) / "launchmarker").string();
}

bool ZIRCRSLaunchMarkerModel::checkForAndCreateLaunchMarker() {
  // The check must come before the create, or every launch would look failed. When the marker is
  // found it is left in place, so a later call also returns true.
  if (launchFailureMarkerPresent()) {
    ZIRCRSConsoleDebug(
        "[Zaruvika:Crash] Last launch failed: this may indicate a crash shortly after app launch.");
    return true;
  }
  createLaunchFailureMarker();
  return false;
}

bool ZIRCRSLaunchMarkerModel::createLaunchFailureMarker() {
  // Not blocking: whatever stands at the path, the launch must not wait on it.
  const int fd = open(launchFailureMarkerPath().c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return false;
  return close(fd) == 0;
}

bool ZIRCRSLaunchMarkerModel::launchFailureMarkerPresent() const {
  return fileManager_->fileExistsAtPath(launchFailureMarkerPath());
}

bool ZIRCRSLaunchMarkerModel::removeLaunchFailureMarker() {
  return fileManager_->removeItemAtPath(launchFailureMarkerPath());
}
