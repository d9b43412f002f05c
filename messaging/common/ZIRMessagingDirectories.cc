#include "messaging/common/ZIRMessagingDirectories.h"

#include "foundation/ZIRVersion.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "platform/files.h"
#include "platform/set_aside.h"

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
  platform::ErrorPtr error;
  // The folders hold tokens and message identifiers: the owner's only. A file or a link in a
  // folder's place would leave the store unmade at every launch, or carry it elsewhere.
  if (!platform::makeStoreFolder("Messaging folder", path, &error, [](const std::string& line) {
        ZIRMessagingLoggerError(kCodeFileInsteadOfDirectory, "%@", {line});
      })) {
    ZIRMessagingLoggerError(kCodeCannotCreateDirectory, "Cannot create directory %@, error: %@",
                            {path.string(), error ? error->description() : std::string()});
    return false;
  }
  return true;
}

void ZIRMessagingDirectories::setupFileManagerSubDirectory() {
  for (const char* relativePath :
       {kZIRMessagingSubDirectoryName, kZIRMessagingInstanceIDSubDirectoryName}) {
    // Not asking hasSubDirectory first: a link to a folder passes for one there.
    createSubDirectory(relativePath);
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
