/*
 * Keeps a dictionary of property-list values in memory and mirrors it into one file in the
 * analytics folder, and also provides the path helpers and the move of a preference suite's file
 * into that folder. Creation reads the file once and filters it through contentFromFileData.
 * setObject and clearAllData change the content under the recursive mutex and call
 * schedulePersistToDisk, which arms at most one delayed write on the serial queue, one second out.
 * persistToDisk and writePendingChanges both copy the content under the lock and hand the copy to
 * writeCopy outside it. The destructor flushes any write still pending.
 */
#include "analytics/data/configuration/APMPersistentDictionary.h"

#include <filesystem>
#include <utility>

#include "analytics/data/model/APMLogSupport.h"
#include "analytics/messages/APMServices.h"
#include "foundation/ZULLogger.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/plist.h"
#include "platform/set_aside.h"

namespace {

// The analytics files' own folder under Application Support.
constexpr const char* kAnalyticsSubpath = "Rerora/Measurement";

std::filesystem::path analyticsDirectory() {
  const std::filesystem::path support = platform::applicationSupportDirectory();
  // With no Application Support directory there is no analytics folder, and callers treat the
  // empty path as failure.
  if (support.empty()) return {};
  return support / kAnalyticsSubpath;
}

// Every analytics file lives directly in the one folder. The first of them to be read or
// written in a launch (the configuration files come before the database) sets aside whatever
// stands in the folder's way, so that analytics runs in that same launch and nothing is read
// or written through a link.
bool makeAnalyticsFolder(const std::string& path) {
  return platform::makeStoreFolder("Analytics folder", std::filesystem::path(path).parent_path());
}

}  // namespace

bool APMExcludePathFromBackup(const std::string& path, platform::ErrorPtr* error) {
  return platform::excludeFromBackup(path, error);
}

std::string APMPreferencesPlistPath(const std::string& suiteName) {
  // For suite "x" the result is "<preferences>/x.plist".
  if (suiteName.empty()) return {};
  const std::filesystem::path preferences = platform::preferencesDirectory();
  if (preferences.empty()) {
    APMServicesMonitor()->logWithLevel(2, 19000, "NSSearchPath for Library directory is empty");
    return {};
  }
  return (preferences / (suiteName + ".plist")).string();
}

std::string APMApplicationSupportPath(const std::string& fileName) {
  if (fileName.empty()) return {};
  const std::filesystem::path directory = analyticsDirectory();
  if (directory.empty()) {
    APMServicesMonitor()->logWithLevel(2, 19001,
                                       "NSSearchPath for ApplicationSupport directory is empty");
    return {};
  }
  return (directory / fileName).string();
}

std::string APMApplicationSupportPlistPath(const std::string& fileName) {
  if (fileName.empty()) return {};
  // The extension is compared exactly: "config" and "config.plist" both give "config.plist", but
  // "config.PLIST" gives "config.PLIST.plist".
  const std::string extension = std::filesystem::path(fileName).extension().string();
  return APMApplicationSupportPath(extension == ".plist" ? fileName : fileName + ".plist");
}

bool APMDeleteFileAtPath(const std::string& path, platform::ErrorPtr* error) {
  // An empty path is reported through the error out-parameter rather than passed to the file
  // system.
  if (path.empty()) {
    APMSetError(error, 1, "Received empty path for deleting file");
    return false;
  }
  return platform::removeItem(path, error);
}

bool APMMigrateDefaultsPlist(const std::string& suiteName) {
  if (suiteName.empty()) return false;
  const std::string source = APMPreferencesPlistPath(suiteName);
  const std::string target = APMApplicationSupportPlistPath(suiteName);
  // Both paths must resolve; one empty directory lookup makes the migration report failure.
  if (source.empty() || target.empty()) return false;
  bool sourceIsDirectory = false;
  // A missing source means there is nothing to move, and the function falls through to true.
  if (platform::fileExists(source, &sourceIsDirectory)) {
    // The folder is made before the target is tested, so a move never fails for want of its
    // parent.
    if (sourceIsDirectory || !makeAnalyticsFolder(target)) return false;
    bool targetIsDirectory = false;
    if (platform::fileExists(target, &targetIsDirectory)) {
      // A directory standing at the target cannot be replaced by a file, so migration stops there
      // without touching the source.
      if (targetIsDirectory) return false;
      // Moved before: the file left behind is a stale copy.
      if (!APMDeleteFileAtPath(source)) return false;
    } else if (!platform::moveItem(source, target)) {
      return false;
    }
  }
  // Preference suites here are only ever opened by name; there is no search list to leave.
  return true;
}

std::optional<platform::Dictionary>
APMPersistentDictionary::contentFromFileData(const platform::Data& data) {
  // The size is checked before parsing, so a file over kMaxFileSize (16 MiB) is never parsed at
  // all.
  if (data.size() > kMaxFileSize) return std::nullopt;
  auto parsed = platform::plist::parse(data);
  if (!parsed) return std::nullopt;
  platform::Dictionary* read = parsed->asDictionary();
  if (read == nullptr) return std::nullopt;
  platform::Dictionary content;
  // Entries with an empty key, or of a kind setObject would refuse, are dropped so the loaded
  // content obeys the same rules as later writes.
  for (auto& [key, value] : *read) {
    if (!key.empty() && APMConfigStore::isStorableKind(value)) content.set(key, std::move(value));
  }
  // A trial serialisation of the whole filtered dictionary; when it succeeds, every kept entry is
  // returned unchanged.
  if (platform::plist::write(platform::Value(content), platform::plist::Format::XML)) {
    return content;
  }
  // Something read cannot be written again (text that is not UTF-8, a date out of the
  // format's range): keeping it would make every later write of the file fail, so only the
  // entries that save are kept.
  platform::Dictionary saved;
  // Each entry is tried alone in a one-entry dictionary, so one entry that cannot be written costs
  // only itself.
  for (auto& [key, value] : content) {
    if (platform::plist::write(platform::Value(platform::Dictionary{{key, value}}),
                               platform::plist::Format::XML)) {
      saved.set(key, std::move(value));
    }
  }
  return saved;
}

std::shared_ptr<APMPersistentDictionary>
APMPersistentDictionary::initWithFileName(const std::string& fileName) {
  if (fileName.empty()) return nullptr;
  const std::string path = APMApplicationSupportPlistPath(fileName);
  if (path.empty()) return nullptr;
  if (!makeAnalyticsFolder(path)) {
    ZULLogAtError(kAPMLogService, false, APMLogMessageCode(43004),
                  "Cannot create subdirectories for config plist files.");
    return nullptr;
  }
  platform::Dictionary content;
  // A missing file, an unreadable one, or bytes that do not parse all leave the content empty
  // instead of failing creation.
  if (const auto data = platform::readFile(path, kMaxFileSize)) {
    if (auto read = contentFromFileData(*data)) content = std::move(*read);
  }
  // Key is private, so only this class can call the public constructor, which std::make_shared
  // needs in order to reach it.
  return std::make_shared<APMPersistentDictionary>(Key{}, path, std::move(content));
}

APMPersistentDictionary::APMPersistentDictionary(Key, std::string filePath,
                                                 platform::Dictionary content)
    : filePath_(std::move(filePath)), content_(std::move(content)),
      serialQueue_(platform::Queue::serial("APMPersistentDictionary")) {}

APMPersistentDictionary::~APMPersistentDictionary() { writePendingChanges(); }

void APMPersistentDictionary::writePendingChanges() {
  platform::Dictionary copy;
  {
    std::lock_guard lock(mutex_);
    // With no change pending there is nothing to write, so the file is left alone.
    if (!hasPendingPersistence_) return;
    hasPendingPersistence_ = false;
    copy = content_;
  }
  // The write runs outside the lock, on a copy taken under it.
  writeCopy(copy, filePath_);
}

std::optional<platform::Value> APMPersistentDictionary::objectForKey(const std::string& key) {
  if (key.empty()) {
    ZULLogAtWarning(kAPMLogService, false, APMLogMessageCode(43001),
                    "Cannot get object for invalid config key.");
    return std::nullopt;
  }
  std::lock_guard lock(mutex_);
  // The value is returned as a copy taken under the lock, so later setObject calls do not affect
  // what the caller holds.
  const platform::Value* found = content_.find(key);
  if (found == nullptr) return std::nullopt;
  return *found;
}

void APMPersistentDictionary::setObject(const std::optional<platform::Value>& value,
                                        const std::string& key) {
  if (key.empty()) {
    ZULLogAtWarning(kAPMLogService, false, APMLogMessageCode(43002),
                    "Cannot set object for invalid config key.");
    return;
  }
  if (value && !APMConfigStore::isStorableKind(*value)) {
    ZULLogAtWarning(kAPMLogService, false, APMLogMessageCode(43003),
                    "Cannot set invalid object to config. Must be a string, number, array, "
                    "dictionary, date, or data. Value %@",
                    {*value});
    return;
  }
  std::lock_guard lock(mutex_);
  // Passing no value erases the key; a write is scheduled only when an entry was actually removed.
  if (!value) {
    if (content_.erase(key)) schedulePersistToDisk();
    return;
  }
  const platform::Value* stored = content_.find(key);
  // Setting a value equal to the stored one changes nothing and schedules no write.
  if (stored != nullptr && *stored == *value) return;
  content_.set(key, *value);
  schedulePersistToDisk();
}

void APMPersistentDictionary::clearAllData() {
  std::lock_guard lock(mutex_);
  // Clearing an already empty dictionary does not rewrite the file.
  if (content_.empty()) return;
  content_.clear();
  schedulePersistToDisk();
}

void APMPersistentDictionary::synchronize() {}

bool APMPersistentDictionary::hasPendingPersistence() const {
  std::lock_guard lock(mutex_);
  return hasPendingPersistence_;
}

void APMPersistentDictionary::schedulePersistToDisk() {
  // The mutex is recursive because setObject and clearAllData call this while already holding it.
  std::lock_guard lock(mutex_);
  // Only one delayed write is armed at a time. For example, sets at 0.0 s, 0.3 s and 0.8 s produce
  // a single write at about 1.0 s that holds all three.
  if (hasPendingPersistence_) return;
  // Held weakly: a dictionary that goes first writes its pending change itself.
  serialQueue_->after(1.0, [weakSelf = weak_from_this()] {
    if (const auto strongSelf = weakSelf.lock()) strongSelf->persistToDisk();
  });
  hasPendingPersistence_ = true;
}

void APMPersistentDictionary::persistToDisk() {
  platform::Dictionary copy;
  std::string path;
  {
    std::lock_guard lock(mutex_);
    copy = content_;
    path = filePath_;
    // The flag is cleared before the write, so a change made while the file is being written arms
    // a fresh delayed write instead of being lost.
    hasPendingPersistence_ = false;
  }
  writeCopy(copy, path);
}

void APMPersistentDictionary::writeCopy(const platform::Dictionary& content,
                                        const std::string& path) {
  // Atomic (temporary file, rename): a crash mid-write leaves the previous file whole.
  if (!platform::plist::writeFile(platform::Value(content), path, platform::plist::Format::XML)) {
    // A failed write is only logged. The in-memory content stays as it was and is written again
    // after the next change.
    ZULLogAtError(kAPMLogService, false, APMLogMessageCode(43000),
                  "Cannot persist configs to disk");
  }
}
