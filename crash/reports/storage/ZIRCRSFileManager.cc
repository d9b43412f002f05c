/*
 * Builds every path of the reporter's tree from two strings fixed at construction, the Caches
 * folder and the root beneath it, and does the reporting side's file work through the platform's
 * file helpers, logging most failures as one console line. Paths are recomputed by joining on each
 * call. Before a folder of the tree is made or a report stage is listed, setAsideWhatBlocks walks
 * the tree's own folders from the top down and moves aside any non-folder on the way. Submitted
 * reports leave through a rename to a hidden name; listings skip such names, and
 * preparedPathContents clears them.
 */
#include "crash/reports/storage/ZIRCRSFileManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "crash/capture/ZIRCRSApplication.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/storage/ZIRCRSErrorText.h"
#include "platform/files.h"
#include "platform/set_aside.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kZIRCRSDataFolderName = "com.zaruvika.data";
constexpr const char* kZIRCRSPreviouslyCrashedFileName = "previously-crashed";
constexpr const char* kZIRCRSMetricKitFatalFileName = "metric_kit_fatal.clsrecord";

std::string join(const std::string& base, const std::string& component) {
  // std::filesystem's / replaces the base when the component is absolute, so a component starting
  // with "/" yields that component alone.
  return (fs::path(base) / component).string();
}

// The last component, ignoring trailing "/" as the platform's paths do.
std::string lastPathComponent(const std::string& path) {
  // Example: in "/a/b//" the last name ends at "b" (index 3) and the slash before it is at index
  // 2, so the result is "b". A path of only slashes gives "/" and an empty one gives "".
  const std::size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "" : "/";
  const std::size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

// The extension without its ".", "" when the name has none.
std::string pathExtension(const std::string& path) {
  // Works on the last component so that a trailing slash does not hide it: "x/report.clsrecord/"
  // gives "clsrecord". A name with only a leading dot, such as ".profile", has no extension under
  // std::filesystem's rules and gives "".
  std::string extension = fs::path(lastPathComponent(path)).extension().string();
  return extension.empty() ? extension : extension.substr(1);
}

}  // namespace

// The Caches path is read only here, and every later path derives from these two members.
ZIRCRSFileManager::ZIRCRSFileManager()
    : cachesPath_(platform::cachesDirectory().string()),
      rootPath_(
          join(join(cachesPath_, kZIRCRSDataFolderName), ZIRCRSApplicationGetBundleIdentifier())) {}

std::string ZIRCRSFileManager::versionedPath() const { return join(rootPath_, "v5"); }
std::string ZIRCRSFileManager::settingsDirectoryPath() const {
  return join(versionedPath(), "settings");
}
std::string ZIRCRSFileManager::settingsFilePath() const {
  return join(settingsDirectoryPath(), "settings.json");
}
std::string ZIRCRSFileManager::settingsCacheKeyPath() const {
  return join(settingsDirectoryPath(), "cache-key.json");
}
std::string ZIRCRSFileManager::structurePath() const { return join(versionedPath(), "reports"); }
std::string ZIRCRSFileManager::activePath() const { return join(structurePath(), "active"); }
std::string ZIRCRSFileManager::pendingPath() const { return join(structurePath(), "pending"); }
std::string ZIRCRSFileManager::processingPath() const {
  return join(structurePath(), "processing");
}
std::string ZIRCRSFileManager::preparedPath() const { return join(structurePath(), "prepared"); }

bool ZIRCRSFileManager::fileExistsAtPath(const std::string& path) const {
  return platform::fileExists(path);
}

bool ZIRCRSFileManager::createFileAtPath(const std::string& path,
                                         const std::optional<platform::Data>& contents) const {
  // No contents means an empty file, which createEmptyMetricKitFile relies on.
  return platform::writeFileAtomically(path, contents.value_or(platform::Data()));
}

void ZIRCRSFileManager::setAsideWhatBlocks(const std::string& path) const {
  // Top down, so that a file high up is set aside before anything below it is looked at.
  const std::string treeFolders[] = {
      join(cachesPath_, kZIRCRSDataFolderName),
      rootPath_,
      versionedPath(),
      settingsDirectoryPath(),
      structurePath(),
      activePath(),
      pendingPath(),
      processingPath(),
      preparedPath(),
  };
  for (const std::string& folder : treeFolders) {
    // A folder is on the way when path is that folder or lies beneath it at a "/" boundary. For
    // the folder ".../reports/active", the path ".../reports/active2" shares the prefix, but its
    // next character is "2", so the folder is not on the way. A path outside the tree matches
    // none, and nothing is touched.
    const bool onTheWay = path == folder || (path.size() > folder.size() &&
                                             path.compare(0, folder.size(), folder) == 0 &&
                                             path[folder.size()] == '/');
    if (!onTheWay) continue;
    // A damaged tree would otherwise fail every later run, and a link (even to a folder) would
    // carry reports out of our folders; what stood there is kept for a look by hand.
    platform::setAsideIfNotAFolder(
        "The crash reporter's folder", folder,
        [](const std::string& line) { ZIRCRSConsoleError("%s", line.c_str()); });
  }
}

bool ZIRCRSFileManager::createDirectoryAtPath(const std::string& path) const {
  // The tree holds identifiers, settings and crash records: the user's alone.
  setAsideWhatBlocks(path);
  platform::ErrorPtr error;
  if (platform::createDirectory(path, true, &error, platform::DirectoryAccess::OwnerOnly)) {
    return true;
  }
  ZIRCRSConsoleError("Unable to create directory %s", ZIRCRSErrorText(error).c_str());
  return false;
}

bool ZIRCRSFileManager::removeItemAtPath(const std::string& path) const {
  platform::ErrorPtr error;
  if (platform::removeItem(path, &error)) return true;
  ZIRCRSConsoleError("Failed to remove file %s: %s", path.c_str(), ZIRCRSErrorText(error).c_str());
  return false;
}

bool ZIRCRSFileManager::removeSubmittedReportAtPath(const std::string& path) const {
  const fs::path report(path);
  // Example: ".../prepared/abc" becomes ".../prepared/.abc" in the same folder, so the move is one
  // rename within one volume.
  const std::string leaving = (report.parent_path() / ("." + report.filename().string())).string();
  platform::ErrorPtr error;
  // A failed rename returns before any removal and leaves the report in its stage.
  if (!moveItemAtPath(path, leaving, &error)) {
    ZIRCRSConsoleError("Failed to move file: %s", ZIRCRSErrorText(error).c_str());
    return false;
  }
  return removeItemAtPath(leaving);
}

bool ZIRCRSFileManager::removeContentsOfDirectoryAtPath(const std::string& path) const {
  bool removedAll = true;
  for (const std::string& entry : contentsOfDirectory(path)) {
    // The removal sits on the left of && so it runs for every entry, even after an earlier
    // failure.
    removedAll = removeItemAtPath(entry) && removedAll;
  }
  return removedAll;
}

bool ZIRCRSFileManager::moveItemAtPath(const std::string& path,
                                       const std::string& toDirectory) const {
  // Empty inputs are refused before joining, since an empty folder joined with a name would give a
  // relative path.
  if (path.empty() || toDirectory.empty()) {
    ZIRCRSConsoleError("Failed to move file, inputs invalid");
    return false;
  }
  platform::ErrorPtr error;
  // The destination keeps the item's own name: "/p/active/abc" moved to "/p/processing" lands at
  // "/p/processing/abc".
  if (platform::moveItem(path, join(toDirectory, lastPathComponent(path)), &error)) return true;
  ZIRCRSConsoleError("Failed to move file: %s", ZIRCRSErrorText(error).c_str());
  return false;
}

bool ZIRCRSFileManager::moveItemAtPath(const std::string& path, const std::string& toPath,
                                       platform::ErrorPtr* error) const {
  return platform::moveItem(path, toPath, error);
}

bool ZIRCRSFileManager::didCrashOnPreviousExecution() {
  // The marker is removed once read at start-up; the first answer stands for the whole run.
  static std::once_flag once;
  // The once_flag is a function static, so the marker is checked once per process by whichever
  // object asks first, and the answer is stored in that object's member.
  std::call_once(once, [this] {
    crashFileMarkerExists_ = fileExistsAtPath(join(rootPath_, kZIRCRSPreviouslyCrashedFileName));
  });
  return crashFileMarkerExists_;
}

bool ZIRCRSFileManager::metricKitDiagnosticFileExists() const {
  // Concatenated, not joined: the diagnostics live beside the tree, directly under Caches.
  return !contentsOfDirectory(cachesPath_ + "/MetricKit/Diagnostics/").empty();
}

void ZIRCRSFileManager::createEmptyMetricKitFile(const std::string& reportPath) const {
  createFileAtPath(join(reportPath, kZIRCRSMetricKitFatalFileName));
}

void ZIRCRSFileManager::enumerateFilesInDirectory(const std::string& directory,
                                                  const ZIRCRSFileEnumerationBlock& block) const {
  // Each entry's extension comes from pathExtension, so a folder named "abc" is passed with "".
  for (const std::string& path : contentsOfDirectory(directory)) block(path, pathExtension(path));
}

std::vector<std::string> ZIRCRSFileManager::contentsOfDirectory(const std::string& path) const {
  std::vector<std::string> paths;
  // A folder that cannot be listed gives an empty vector, the same as an empty folder. Hidden
  // entries are skipped, which keeps half-removed reports out of every listing.
  if (const auto entries = platform::contentsOfDirectory(path, /*skipHidden=*/true)) {
    paths.reserve(entries->size());
    for (const fs::path& entry : *entries) paths.push_back(entry.string());
  }
  return paths;
}

// The stages are read at start-up before they are made: what stands in the tree's way is set
// aside first, so that no report is read (and later moved or removed) through a link.
std::vector<std::string> ZIRCRSFileManager::activePathContents() const {
  setAsideWhatBlocks(activePath());
  return contentsOfDirectory(activePath());
}
std::vector<std::string> ZIRCRSFileManager::processingPathContents() const {
  setAsideWhatBlocks(processingPath());
  return contentsOfDirectory(processingPath());
}
std::vector<std::string> ZIRCRSFileManager::preparedPathContents() const {
  setAsideWhatBlocks(preparedPath());
  // Nothing but a submitted report on its way out takes a hidden name there.
  if (const auto entries = platform::contentsOfDirectory(preparedPath(), /*skipHidden=*/false)) {
    for (const fs::path& entry : *entries) {
      // Failed removals are logged by removeItemAtPath and do not stop the listing that follows.
      if (entry.filename().string().starts_with(".")) removeItemAtPath(entry.string());
    }
  }
  return contentsOfDirectory(preparedPath());
}

std::optional<std::uint64_t> ZIRCRSFileManager::fileSizeAtPath(const std::string& path) const {
  platform::ErrorPtr error;
  if (const auto size = platform::fileSize(path, &error)) return size;
  ZIRCRSConsoleError("Unable to read file size: %s", ZIRCRSErrorText(error).c_str());
  return std::nullopt;
}

bool ZIRCRSFileManager::createReportDirectories() const {
  // Short-circuits: when active cannot be made, processing and prepared are not tried.
  return createDirectoryAtPath(activePath()) && createDirectoryAtPath(processingPath()) &&
         createDirectoryAtPath(preparedPath());
}

std::optional<std::string>
ZIRCRSFileManager::setupNewPathForExecutionIdentifier(const std::string& identifier) const {
  std::string path = join(activePath(), identifier);
  // createDirectoryAtPath also sets aside whatever blocks active on the way and makes any missing
  // parents.
  if (!createDirectoryAtPath(path)) return std::nullopt;
  return path;
}

std::optional<platform::Data>
ZIRCRSFileManager::dataWithContentsOfFile(const std::string& path, std::size_t maxLength,
                                          platform::ErrorPtr* error) const {
  return platform::readFile(path, maxLength, error);
}
