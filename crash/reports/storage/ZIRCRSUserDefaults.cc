#include "crash/reports/storage/ZIRCRSUserDefaults.h"

#include <utility>

#include "crash/capture/ZIRCRSApplication.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/reports/storage/ZIRCRSErrorText.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "platform/set_aside.h"
#include "platform/user_defaults.h"

namespace {

constexpr const char* kDirectoryName = "com.zaruvika";
constexpr const char* kFileName = "CRSUserDefaults.plist";

// Moves whatever stands at the path aside; what it held stays there for a look by hand.
std::optional<std::string> setAside(const std::filesystem::path& path, platform::ErrorPtr* error) {
  return platform::setAsideAsDamaged(path.string(), platform::setAsideTimestamp(), error);
}

}  // namespace

std::shared_ptr<ZIRCRSUserDefaults> ZIRCRSUserDefaults::standardUserDefaults() {
  // Never destroyed: a worker may still reach the store while the process exits.
  static auto* const shared = new std::shared_ptr<ZIRCRSUserDefaults>(new ZIRCRSUserDefaults());
  return *shared;
}

ZIRCRSUserDefaults::ZIRCRSUserDefaults()
    : serialDictionaryQueue_(platform::Queue::serial(kAccessQueueLabel)),
      synchronizationQueue_(platform::Queue::serial(kIOQueueLabel)) {
  serialDictionaryQueue_->sync([this] {
    directoryURL_ = platform::applicationSupportDirectory();
    // The platform's folders are already scoped to the bundle; the crash reporter's own folder
    // is named after it once more, so that its place does not depend on how that is done.
    const std::string bundleIdentifier = ZIRCRSApplicationGetBundleIdentifier();
    if (!bundleIdentifier.empty()) directoryURL_ /= bundleIdentifier;
    directoryURL_ /= kDirectoryName;
    fileURL_ = directoryURL_ / kFileName;
    platform::Dictionary loaded;
    synchronizationQueue_->sync(
        [&] { loaded = loadDictionaryFromFile(fileURL_, &fileUnreadable_); });
    persistedDataDictionary_ = loaded;
    dataDictionary_ = std::move(loaded);
  });
}

std::optional<platform::Dictionary>
ZIRCRSUserDefaults::dictionaryFromData(const platform::Data& data) {
  if (data.size() > kZIRCRSUserDefaultsMaximumFileLength) return std::nullopt;
  std::optional<platform::Value> parsed = platform::plist::parse(data);
  if (!parsed) return std::nullopt;
  platform::Dictionary* dictionary = parsed->asDictionary();
  if (!dictionary) return std::nullopt;
  return std::move(*dictionary);
}

platform::Dictionary
ZIRCRSUserDefaults::loadDictionaryFromFile(const std::filesystem::path& fileURL, bool* unreadable) {
  bool isDirectory = false;
  if (platform::fileExists(fileURL, &isDirectory) && isDirectory) {
    ZIRCRSConsoleError("Found directory where file expected. Removing conflicting directory");
    platform::ErrorPtr error;
    if (const auto aside = setAside(fileURL, &error)) {
      ZIRCRSConsoleDebug("The folder that stood at %s was set aside as %s", fileURL.c_str(),
                         aside->c_str());
    } else {
      ZIRCRSConsoleError("Error removing conflicting directory: %s",
                         ZIRCRSErrorText(error).c_str());
    }
    return {};
  }
  // A pipe, a device or a loop of links in the file's place, or a file grown past the bound,
  // can never be read: it is set aside below like a damaged file. A read that may pass later
  // (no permission) leaves the file where it is.
  platform::ErrorPtr error;
  std::optional<platform::Data> data = ZIRCRSFileManager().dataWithContentsOfFile(
      fileURL.string(), kZIRCRSUserDefaultsMaximumFileLength, &error);
  // Nothing there, or no folder where the folder belongs: the next synchronize makes it.
  if (!data && platform::isNoFileThereError(error)) return {};
  std::optional<platform::Dictionary> dictionary = data ? dictionaryFromData(*data) : std::nullopt;
  if (dictionary) return std::move(*dictionary);
  ZIRCRSConsoleError("Failed to read existing UserDefaults file");
  const std::string why =
      data ? std::string("not a property list dictionary") : platform::describeReadFailure(error);
  if (!data && !platform::isUnusablePlaceError(error)) {
    // Not allowed to read it, say: it may hold the install identifier, and a write now would
    // replace it with this run's new one at every launch until it is readable again.
    ZIRCRSConsoleError("The defaults file %s cannot be read (%s); it is left as it is and not "
                       "written in this run",
                       fileURL.c_str(), why.c_str());
    if (unreadable) *unreadable = true;
    return {};
  }
  // The next synchronize writes the current values to this path; what the damaged file held
  // is kept beside it rather than written over.
  platform::ErrorPtr moveError;
  if (const auto aside = setAside(fileURL, &moveError)) {
    ZIRCRSConsoleError("The defaults file %s is damaged (%s); it was set aside as %s",
                       fileURL.c_str(), why.c_str(), aside->c_str());
  } else {
    ZIRCRSConsoleError("The defaults file %s is damaged (%s) and cannot be set aside: %s",
                       fileURL.c_str(), why.c_str(), ZIRCRSErrorText(moveError).c_str());
  }
  return {};
}

platform::Dictionary ZIRCRSUserDefaults::persistedDataDictionary() const {
  platform::Dictionary copy;
  serialDictionaryQueue_->sync([&] { copy = persistedDataDictionary_; });
  return copy;
}

std::optional<platform::Value> ZIRCRSUserDefaults::objectForKey(std::string_view key) const {
  std::optional<platform::Value> value;
  serialDictionaryQueue_->sync([&] {
    if (const platform::Value* found = dataDictionary_.find(key)) value = *found;
  });
  return value;
}

std::optional<std::string> ZIRCRSUserDefaults::stringForKey(std::string_view key) const {
  const std::optional<platform::Value> value = objectForKey(key);
  const std::string* string = value ? value->asString() : nullptr;
  if (!string) return std::nullopt;
  return *string;
}

bool ZIRCRSUserDefaults::boolForKey(std::string_view key) const {
  const std::optional<platform::Value> value = objectForKey(key);
  return value && value->isNumber() && value->boolValue();
}

std::int64_t ZIRCRSUserDefaults::integerForKey(std::string_view key) const {
  const std::optional<platform::Value> value = objectForKey(key);
  return value && value->isNumber() ? value->integerValue() : 0;
}

void ZIRCRSUserDefaults::setObject(std::optional<platform::Value> value, std::string_view key) {
  if (!value || value->isNull()) return removeObjectForKey(key);
  serialDictionaryQueue_->sync([&] { dataDictionary_.set(std::string(key), std::move(*value)); });
}

void ZIRCRSUserDefaults::setString(std::optional<std::string> value, std::string_view key) {
  if (!value) return removeObjectForKey(key);
  setObject(platform::Value(std::move(*value)), key);
}

void ZIRCRSUserDefaults::setBool(bool value, std::string_view key) {
  setObject(platform::Value(value), key);
}

void ZIRCRSUserDefaults::setInteger(std::int64_t value, std::string_view key) {
  setObject(platform::Value(value), key);
}

void ZIRCRSUserDefaults::removeObjectForKey(std::string_view key) {
  serialDictionaryQueue_->sync([&] { dataDictionary_.erase(key); });
}

void ZIRCRSUserDefaults::removeAllObjects() {
  serialDictionaryQueue_->sync([&] { dataDictionary_.clear(); });
}

platform::Dictionary ZIRCRSUserDefaults::dictionaryRepresentation() const {
  platform::Dictionary copy;
  serialDictionaryQueue_->sync([&] { copy = dataDictionary_; });
  return copy;
}

bool ZIRCRSUserDefaults::holdsNothingUnsaved() const {
  bool saved = false;
  serialDictionaryQueue_->sync([&] { saved = persistedDataDictionary_ == dataDictionary_; });
  return saved;
}

bool ZIRCRSUserDefaults::synchronizeWroteToDisk() const {
  bool wrote = false;
  serialDictionaryQueue_->sync([&] { wrote = synchronizeWroteToDisk_; });
  return wrote;
}

void ZIRCRSUserDefaults::synchronize() {
  bool changed = false;
  serialDictionaryQueue_->sync([&] {
    changed = !(persistedDataDictionary_ == dataDictionary_);
    synchronizeWroteToDisk_ = changed;
  });
  if (!changed) return;

  const platform::Dictionary snapshot = dictionaryRepresentation();
  bool written = false;
  synchronizationQueue_->sync([&] {
    if (fileUnreadable_) return;
    platform::ErrorPtr error;
    // Something that is no folder in the folder's place (a file, a pipe, a link of any kind)
    // would fail this write and every later one, at every launch, or carry the file elsewhere.
    if (!platform::makeStoreFolder(
            "The crash reporter's defaults folder", directoryURL_, &error,
            [](const std::string& line) { ZIRCRSConsoleError("%s", line.c_str()); })) {
      ZIRCRSConsoleError("Failed to create directory with error: %s",
                         ZIRCRSErrorText(error).c_str());
    }
    written = platform::plist::writeFile(platform::Value(snapshot), fileURL_.string(),
                                         platform::plist::Format::XML);
    if (!written) {
      ZIRCRSConsoleError("Unable to open file for writing at path %s", fileURL_.c_str());
    }
  });
  // Exactly what was written is on disk: a change made meanwhile on another thread is left for
  // the next synchronize. After a failed write nothing new is on disk, so the next one tries
  // again.
  if (written) serialDictionaryQueue_->sync([&] { persistedDataDictionary_ = snapshot; });
}

void ZIRCRSUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys) {
  const std::shared_ptr<platform::UserDefaults> appDefaults = platform::UserDefaults::standard();
  bool moved = false;
  for (const std::string& key : keys) {
    if (std::optional<platform::Value> value = appDefaults->objectForKey(key)) {
      setObject(std::move(*value), key);
      moved = true;
    }
  }
  if (!moved) return;
  standardUserDefaults()->synchronize();
  // Not on disk here (a file that could not be read, a failed write): the application's copy
  // is the only one that lasts.
  if (!standardUserDefaults()->holdsNothingUnsaved()) return;
  for (const std::string& key : keys) appDefaults->removeObjectForKey(key);
  appDefaults->synchronize();
}

std::optional<platform::Value>
ZIRCRSUserDefaults::objectForKeyByMigratingFromNSUserDefaults(std::string_view key) {
  if (key.empty()) return std::nullopt;
  if (std::optional<platform::Value> value = objectForKey(key)) return value;
  const std::shared_ptr<platform::UserDefaults> appDefaults = platform::UserDefaults::standard();
  std::optional<platform::Value> value = appDefaults->objectForKey(key);
  if (!value) return std::nullopt;
  setObject(*value, key);
  standardUserDefaults()->synchronize();
  if (!standardUserDefaults()->holdsNothingUnsaved()) return value;
  appDefaults->removeObjectForKey(key);
  appDefaults->synchronize();
  return value;
}
