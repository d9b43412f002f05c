#include "messaging/checkin/ZIRMessagingBackupExcludedPlist.h"

#include <filesystem>
#include <utility>

#include "messaging/common/ZIRMessagingLogger.h"
#include "platform/files.h"
#include "platform/plist.h"

namespace {

// The file holds a few short texts and the service's settings: anything much larger was not
// written by us and is not read.
constexpr std::uint64_t kMaximumFileLength = std::uint64_t{1} << 20;

}  // namespace

ZIRMessagingBackupExcludedPlist::ZIRMessagingBackupExcludedPlist(std::string fileName,
                                                                 std::string subDirectory)
    : fileName_(std::move(fileName)), subDirectoryName_(std::move(subDirectory)) {}

std::string ZIRMessagingBackupExcludedPlist::plistPathInDirectory() const {
  return (platform::applicationSupportDirectory() / subDirectoryName_ / (fileName_ + ".plist"))
      .string();
}

bool ZIRMessagingBackupExcludedPlist::writeDictionary(const platform::Dictionary& dictionary,
                                                      platform::ErrorPtr* error) {
  const std::filesystem::path path = plistPathInDirectory();
  platform::ErrorPtr writeError;
  const bool written = platform::createDirectory(path.parent_path(), true, &writeError,
                                                 platform::DirectoryAccess::OwnerOnly) &&
                       platform::plist::writeFile(platform::Value(dictionary), path,
                                                  platform::plist::Format::XML, &writeError);
  if (!written) {
    ZIRMessagingLoggerError(26000, "Failed to write to %@.plist", {fileName_});
    if (error) *error = writeError;
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    cachedPlistContents_ = dictionary;
  }
  if (error) *error = nullptr;
  platform::ErrorPtr excludeError;
  if (!platform::excludeFromBackup(path, &excludeError)) {
    ZIRMessagingLoggerError(
        26001, "Error excluding %@ from backup, %@",
        {path.filename().string(), excludeError ? excludeError->description() : std::string()});
    if (error) *error = excludeError;
    return false;
  }
  return true;
}

bool ZIRMessagingBackupExcludedPlist::deleteFile(platform::ErrorPtr* error) {
  bool removed = true;
  const std::string path = plistPathInDirectory();
  if (platform::fileExists(path)) removed = platform::removeItem(path, error);
  std::lock_guard lock(mutex_);
  cachedPlistContents_.reset();
  return removed;
}

std::optional<platform::Dictionary> ZIRMessagingBackupExcludedPlist::contentAsDictionary() {
  {
    std::lock_guard lock(mutex_);
    if (cachedPlistContents_ && !cachedPlistContents_->empty()) return cachedPlistContents_;
  }
  if (!doesFileExist()) {
    std::lock_guard lock(mutex_);
    return cachedPlistContents_;
  }
  const std::string path = plistPathInDirectory();
  const auto size = platform::fileSize(path);
  if (!size || *size > kMaximumFileLength) return std::nullopt;
  auto contents = platform::plist::readDictionaryFile(path);
  std::lock_guard lock(mutex_);
  if (contents) cachedPlistContents_ = std::move(contents);
  return cachedPlistContents_;
}

bool ZIRMessagingBackupExcludedPlist::doesFileExist() const {
  bool isDirectory = false;
  return platform::fileExists(plistPathInDirectory(), &isDirectory) && !isDirectory;
}
