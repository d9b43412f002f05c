// The crash reporter's folder tree under the user's Caches and every file operation the
// reporting side performs on it: paths, report folders and their stages, listings, removal and
// the markers a previous run left. Not for the crash path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/data.h"
#include "platform/error.h"

// Called with an entry's full path and its extension ("" when it has none).
using ZIRCRSFileEnumerationBlock =
    std::function<void(const std::string& filePath, const std::string& extension)>;

// The most dataWithContentsOfFile reads unless its caller asks for less: files of the tree are
// small, and whatever lies there is read as hostile.
inline constexpr std::size_t kZIRCRSFileManagerDefaultReadLimit = 16u << 20;

// Shared by the managers, the settings, the on-demand model and the launch-marker model; holds
// no lock, its callers use it from the crash reporter's queues.
class ZIRCRSFileManager {
 public:
  // The tree of the main bundle: Caches (read now) / "com.zaruvika.data" / the bundle's
  // identifier with each "/" made "_".
  ZIRCRSFileManager();

  const std::string& cachesPath() const { return cachesPath_; }
  const std::string& rootPath() const { return rootPath_; }
  // root / "v5" and below; computed on each call.
  std::string versionedPath() const;
  std::string settingsDirectoryPath() const;
  std::string settingsFilePath() const;
  std::string settingsCacheKeyPath() const;
  std::string structurePath() const;
  std::string activePath() const;
  std::string pendingPath() const;
  std::string processingPath() const;
  std::string preparedPath() const;

  bool fileExistsAtPath(const std::string& path) const;
  // Writes the file all at once (empty without contents), replacing what was there; the
  // folder must exist.
  bool createFileAtPath(const std::string& path,
                        const std::optional<platform::Data>& contents = std::nullopt) const;
  // With its intermediate folders, each new one private to the user. A file standing where a
  // folder of the tree belongs is set aside as damaged (one log line) and the folder made.
  bool createDirectoryAtPath(const std::string& path) const;
  // A file or a whole folder; a missing path is a failure (logged).
  bool removeItemAtPath(const std::string& path) const;
  // A report folder whose event the transport has stored: it first leaves its stage in one
  // rename, to its name behind a ".", which no stage's contents give and preparedPathContents
  // removes, and is then deleted. A process that ends in between (a crash on another thread) so
  // leaves nothing to be submitted a second time, nor part of a report to be sent as a whole.
  // The rename commits the hand-over to the transport: when it fails, the folder stays whole
  // where it was (the transport then drops the event, and a later launch hands it over again).
  bool removeSubmittedReportAtPath(const std::string& path) const;
  // Every entry not starting with "."; goes on after a failure, true only if all went.
  bool removeContentsOfDirectoryAtPath(const std::string& path) const;
  // To directory / the item's last component; never replaces what is there.
  bool moveItemAtPath(const std::string& path, const std::string& toDirectory) const;
  // To exactly toPath, the error to the caller (nullptr when it does not want it); never
  // replaces what is there.
  bool moveItemAtPath(const std::string& path, const std::string& toPath,
                      platform::ErrorPtr* error) const;

  // Whether root / "previously-crashed" existed when first asked in this process; later
  // calls give the same answer whatever happened to the file since.
  bool didCrashOnPreviousExecution();
  // Whether Caches followed by "/MetricKit/Diagnostics/" holds a non-hidden entry (never on
  // this platform, where nothing writes there).
  bool metricKitDiagnosticFileExists() const;
  // An empty "metric_kit_fatal.clsrecord" in the report folder.
  void createEmptyMetricKitFile(const std::string& reportPath) const;

  // Non-hidden entries in listing order (by name); a folder that cannot be listed has none.
  void enumerateFilesInDirectory(const std::string& directory,
                                 const ZIRCRSFileEnumerationBlock& block) const;
  std::vector<std::string> contentsOfDirectory(const std::string& path) const;
  std::vector<std::string> activePathContents() const;
  std::vector<std::string> processingPathContents() const;
  // Removes first what a submitted report left when its removal was cut short.
  std::vector<std::string> preparedPathContents() const;

  // None (logged) when the size cannot be read.
  std::optional<std::uint64_t> fileSizeAtPath(const std::string& path) const;

  // active, then processing, then prepared, stopping at the first failure; pending is not
  // made.
  bool createReportDirectories() const;
  // active / identifier, made; none when it cannot be made.
  std::optional<std::string>
  setupNewPathForExecutionIdentifier(const std::string& identifier) const;

  // The bytes of a plain file of at most maxLength bytes; none for anything else (missing,
  // not a plain file, larger, unreadable), with platform::readFile's error. Never waits on a
  // pipe.
  std::optional<platform::Data>
  dataWithContentsOfFile(const std::string& path,
                         std::size_t maxLength = kZIRCRSFileManagerDefaultReadLimit,
                         platform::ErrorPtr* error = nullptr) const;

 private:
  // A non-folder (a link included) standing at one of the tree's own folders on the way to
  // path is set aside.
  void setAsideWhatBlocks(const std::string& path) const;

  std::string cachesPath_;
  std::string rootPath_;
  bool crashFileMarkerExists_ = false;
};
