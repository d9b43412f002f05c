#include "messaging/checkin/ZIRMessagingBackupExcludedPlist.h"

#include <filesystem>
#include <utility>

#include "messaging/common/ZIRMessagingLogger.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "platform/set_aside.h"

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
  bool written = makeFolder(&writeError);
  // A file there that cannot be read now (no permission) may be readable at the next launch:
  // it is not written over until then.
  if (written && !readableOrAbsent(path, &writeError)) {
    if (error) *error = writeError;
    return false;
  }
  written = written && platform::plist::writeFile(platform::Value(dictionary), path,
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
  bool removed = makeFolder(error);
  const std::string path = plistPathInDirectory();
  if (removed && platform::fileExists(path)) removed = platform::removeItem(path, error);
  std::lock_guard lock(mutex_);
  cachedPlistContents_.reset();
  return removed;
}

std::optional<platform::Dictionary> ZIRMessagingBackupExcludedPlist::contentAsDictionary() {
  {
    std::lock_guard lock(mutex_);
    if (cachedPlistContents_ && !cachedPlistContents_->empty()) return cachedPlistContents_;
  }
  // Whatever stands at the path is read: a folder or a pipe there is as damaged as a file that
  // is no property list, and is moved away so that the next check-in can be written.
  const std::string path = plistPathInDirectory();
  platform::ErrorPtr error;
  std::optional<platform::Dictionary> contents;
  // Without a folder of ours there is nothing of ours to read (a write says why it fails).
  if (makeFolder(nullptr)) {
    contents = platform::plist::readDictionaryFile(path, kMaximumFileLength, &error);
    if (!contents && platform::plist::isDamagedFileError(error)) {
      setAside(path, error);
    } else if (!contents) {
      noteIfUnreadable(path, error);
    }
  }
  std::lock_guard lock(mutex_);
  if (contents) cachedPlistContents_ = std::move(contents);
  return cachedPlistContents_;
}

void ZIRMessagingBackupExcludedPlist::setAside(const std::string& path,
                                               const platform::ErrorPtr& why) const {
  const std::string reason = platform::describeReadFailure(why);
  platform::ErrorPtr error;
  if (const auto aside = platform::setAsideAsDamaged(path, platform::setAsideTimestamp(), &error)) {
    ZIRMessagingLoggerWarning(26002, "The file %@.plist is damaged (%@); set aside as %@",
                              {fileName_, reason, *aside});
  } else {
    ZIRMessagingLoggerWarning(26002, "The file %@.plist is damaged (%@) and cannot be set aside: %@",
                              {fileName_, reason, error ? error->description() : std::string()});
  }
}

bool ZIRMessagingBackupExcludedPlist::readableOrAbsent(const std::string& path,
                                                       platform::ErrorPtr* error) {
  platform::ErrorPtr readError;
  if (platform::plist::readDictionaryFile(path, kMaximumFileLength, &readError)) {
    unreadable_ = false;
    return true;
  }
  if (platform::plist::isDamagedFileError(readError)) {
    // What it held is kept beside it; the new contents take its place.
    setAside(path, readError);
    return true;
  }
  if (!noteIfUnreadable(path, readError)) return true;
  *error = readError;
  return false;
}

bool ZIRMessagingBackupExcludedPlist::noteIfUnreadable(const std::string& path,
                                                       const platform::ErrorPtr& error) {
  if (platform::isNoFileThereError(error)) {
    unreadable_ = false;
    return false;
  }
  unreadable_ = true;
  if (!unreadableSaid_.exchange(true)) {
    ZIRMessagingLoggerWarning(
        26004, "The file %@ cannot be read (%@); it is not written until it can be read",
        {path, platform::describeReadFailure(error)});
  }
  return true;
}

bool ZIRMessagingBackupExcludedPlist::doesFileExist() const {
  bool isDirectory = false;
  return makeFolder(nullptr) && platform::fileExists(plistPathInDirectory(), &isDirectory) &&
         !isDirectory;
}

bool ZIRMessagingBackupExcludedPlist::makeFolder(platform::ErrorPtr* error) const {
  return platform::makeStoreFolder(
      "Check-in folder", std::filesystem::path(plistPathInDirectory()).parent_path(), error,
      [](const std::string& line) { ZIRMessagingLoggerWarning(26003, "%@", {line}); });
}
