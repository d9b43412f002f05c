// ZIRCRSLaunchMarkerModel: a marker file that exists while a launch is starting, so that the next
// launch can tell that the previous one ended before it finished starting.
#pragma once

#include <memory>
#include <string>

class ZIRCRSFileManager;

class ZIRCRSLaunchMarkerModel {
 public:
  explicit ZIRCRSLaunchMarkerModel(std::shared_ptr<ZIRCRSFileManager> fileManager);

  // True, leaving the marker in place, when the previous launch left one; otherwise makes it
  // and gives false.
  bool checkForAndCreateLaunchMarker();
  bool createLaunchFailureMarker();
  bool launchFailureMarkerPresent() const;
  bool removeLaunchFailureMarker();

 private:
  // The reports folder / "launchmarker".
  std::string launchFailureMarkerPath() const;

  std::shared_ptr<ZIRCRSFileManager> fileManager_;
};
