// ZIRCRSUserDefaults: the crash reporter's own key-value store, kept in a property-list file of
// its own ("CRSUserDefaults.plist") rather than in the application's user defaults, written only
// by an explicit synchronize that finds changes. Not for the crash path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/data.h"
#include "platform/dispatch.h"
#include "platform/value.h"

// The file holds a few short values; anything longer is refused unread, as damaged.
inline constexpr std::size_t kZIRCRSUserDefaultsMaximumFileLength = 1u << 20;

// Safe to use from any thread: the two dictionaries are touched only on the access queue and the
// file only on the input/output queue, both entered synchronously and never in the opposite
// order, so a setter's value is visible to the next getter on any thread.
class ZIRCRSUserDefaults {
 public:
  static constexpr const char* kAccessQueueLabel = "com.zaruvika.CRSUserDefaults.access";
  static constexpr const char* kIOQueueLabel = "com.zaruvika.CRSUserDefaults.io";

  // The one store of the process, created on first use with its paths fixed from the
  // Application Support directory and the main bundle's identifier as they are then.
  static std::shared_ptr<ZIRCRSUserDefaults> standardUserDefaults();

  // Application Support / the bundle identifier with "/" made "_" / "com.zaruvika".
  const std::filesystem::path& directoryURL() const { return directoryURL_; }
  // directoryURL / "CRSUserDefaults.plist".
  const std::filesystem::path& fileURL() const { return fileURL_; }

  // What is known to be on disk.
  platform::Dictionary persistedDataDictionary() const;

  std::optional<platform::Value> objectForKey(std::string_view key) const;
  // The value when it is a string, else none.
  std::optional<std::string> stringForKey(std::string_view key) const;
  // The number's reading when the value is a number (a Boolean included), else false / 0:
  // strings are not read as numbers here.
  bool boolForKey(std::string_view key) const;
  std::int64_t integerForKey(std::string_view key) const;

  // None (or a null Value) removes the key. Booleans and integers are stored as numbers.
  void setObject(std::optional<platform::Value> value, std::string_view key);
  void setString(std::optional<std::string> value, std::string_view key);
  void setBool(bool value, std::string_view key);
  void setInteger(std::int64_t value, std::string_view key);
  void removeObjectForKey(std::string_view key);
  void removeAllObjects();

  // A copy of the current values.
  platform::Dictionary dictionaryRepresentation() const;

  // Writes the current values atomically when they differ from what is on disk; without a
  // change the file is not touched, nor when the file could not be read at creation.
  void synchronize();
  // Whether the last synchronize found changes to write.
  bool synchronizeWroteToDisk() const;
  // Whether every current value is on disk.
  bool holdsNothingUnsaved() const;

  // Moves the values of these keys over from the application's standard user defaults: when
  // any was there, this store is synchronized and, once they are on disk, all the keys are
  // removed from the application's defaults.
  void migrateFromNSUserDefaults(const std::vector<std::string>& keys);
  // This store's value; else the application's defaults value, moved over as above. An empty
  // key reads as no key: none.
  std::optional<platform::Value> objectForKeyByMigratingFromNSUserDefaults(std::string_view key);

  // The dictionary a defaults file at this path holds, as creation loads it: empty for a missing
  // file, and, with an error line, for a file that cannot be read or that dictionaryFromData
  // refuses. A damaged file (and anything but a file in its place: a folder, a pipe) is set
  // aside, so that the next synchronize does not write over what it held. A file that may be
  // read later (no permission, an I/O error) is left as it is, with a line naming it, and
  // `unreadable` says so: the store then writes nothing over it for the rest of the run.
  static platform::Dictionary loadDictionaryFromFile(const std::filesystem::path& fileURL,
                                                     bool* unreadable = nullptr);
  // The file's bytes as a dictionary; none for more than kZIRCRSUserDefaultsMaximumFileLength
  // bytes, for what is not a property list (nesting and expansion bounded by the reader) and for
  // a property list that is not a dictionary.
  static std::optional<platform::Dictionary> dictionaryFromData(const platform::Data& data);

  ZIRCRSUserDefaults(const ZIRCRSUserDefaults&) = delete;
  ZIRCRSUserDefaults& operator=(const ZIRCRSUserDefaults&) = delete;

 private:
  ZIRCRSUserDefaults();

  const platform::QueuePtr serialDictionaryQueue_;
  const platform::QueuePtr synchronizationQueue_;
  std::filesystem::path directoryURL_;
  std::filesystem::path fileURL_;
  // Both on serialDictionaryQueue_ only.
  platform::Dictionary persistedDataDictionary_;
  platform::Dictionary dataDictionary_;
  bool synchronizeWroteToDisk_ = false;  // on serialDictionaryQueue_
  // The file was there but could not be read at creation: it may hold the install identifier,
  // so it is never written over in this run. Fixed at creation.
  bool fileUnreadable_ = false;
};
