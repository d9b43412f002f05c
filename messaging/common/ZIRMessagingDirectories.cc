#include "messaging/common/ZIRMessagingDirectories.h"

#include "foundation/ZIRVersion.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "platform/files.h"

namespace {

constexpr std::int64_t kCodeCannotCreateDirectory = 2017;
constexpr std::int64_t kCodeFileInsteadOfDirectory = 2018;

}  // namespace

std::filesystem::path ZIRMessagingDirectories::storageRoot() {
  return platform::applicationSupportDirectory();
}

bool ZIRMessagingDirectories::hasSubDirectory(const std::string& relativePath) {
  bool isDirectory = false;
  return platform::fileExists(pathForSubDirectory(relativePath), &isDirectory) && isDirectory;
}

std::filesystem::path
ZIRMessagingDirectories::pathForSubDirectory(const std::string& relativePath) {
  return storageRoot() / relativePath;
}

bool ZIRMessagingDirectories::createSubDirectory(const std::string& relativePath) {
  const std::filesystem::path path = pathForSubDirectory(relativePath);
  bool isDirectory = false;
  if (platform::fileExists(path, &isDirectory)) {
    if (isDirectory) return true;
    ZIRMessagingLoggerError(kCodeFileInsteadOfDirectory, "Found file instead of directory at %@",
                            {path.string()});
    return false;
  }
  platform::ErrorPtr error;
  // The folders hold tokens and message identifiers: the owner's only.
  if (!platform::createDirectory(path, true, &error, platform::DirectoryAccess::OwnerOnly)) {
    ZIRMessagingLoggerError(kCodeCannotCreateDirectory, "Cannot create directory %@, error: %@",
                            {path.string(), error ? error->description() : std::string()});
    return false;
  }
  return true;
}

void ZIRMessagingDirectories::setupFileManagerSubDirectory() {
  for (const char* relativePath :
       {kZIRMessagingSubDirectoryName, kZIRMessagingInstanceIDSubDirectoryName}) {
    if (!hasSubDirectory(relativePath)) createSubDirectory(relativePath);
  }
}

const std::vector<std::pair<std::string, std::vector<std::string>>>&
ZIRMessagingDirectories::ziruzadalocalesMap() {
  return ZIRMessagingLocaleTable();
}

const std::vector<std::string>& ZIRMessagingDirectories::ziruzadaLocales() {
  return ZIRMessagingLocaleList();
}

std::string ZIRMessagingDirectories::currentLocale() { return ZIRMessagingPreferredLocale(); }

std::string ZIRMessagingSDKCurrentLocale() { return ZIRMessagingDirectories::currentLocale(); }

std::string ZIRMessagingSDKVersion() { return ZIRSDKVersionString(); }
