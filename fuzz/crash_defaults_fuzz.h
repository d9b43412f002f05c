// What the targets of the crash reporter's readers of its own defaults file share: values of
// every kind a property list holds, and a launch that finds the file as a damaged disk, another
// version or a hand edit may leave it (the input's values as a property list, any bytes, a pipe,
// a folder, a loop of links or a link to a device in the file's place, something that is no
// folder in its folder's place), read as the store reads it at creation, with something planted
// in the way of the writes that follow or not.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <system_error>

#include "crash/reports/storage/ZIRCRSUserDefaults.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "fuzz/analytics_fuzz_home.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/data.h"
#include "platform/date.h"
#include "platform/files.h"
#include "platform/plist.h"
#include "platform/system_log.h"
#include "platform/value.h"

namespace fuzz {

// A home of the process's own, and no log lines: every refused file and failed write is logged,
// and none of it is the point of these targets. Once per process, before the store is made.
inline void isolateCrashDefaults(const std::string& prefix) {
  isolateHome(prefix);
  ZIRLoggerSetLevel(ZULLoggerLevelError);
  platform::SystemLog::setCaptureSink([](const platform::SystemLog::Entry&) {});
}

// Whether two values read the same once the store writes them: absent alike, or the same
// property list (a binary file's dates keep fractions of a second that the store's XML does not,
// and NaN equals nothing).
inline bool writtenAlike(const platform::Value* a, const platform::Value* b) {
  if (!a || !b) return !a && !b;
  if (*a == *b) return true;
  const auto one = platform::plist::write(*a, platform::plist::Format::XML);
  const auto other = platform::plist::write(*b, platform::plist::Format::XML);
  return one && other && *one == *other;
}

// The store's folder, and what was set aside beside it from the folder's place.
inline void removeCrashDefaultsFolder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::remove_all(folder, error);
  for (fs::directory_iterator entry(folder.parent_path(), error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().starts_with(folder.filename().string() + ".damaged-")) {
      std::error_code ignored;
      fs::remove_all(entry->path(), ignored);
    }
  }
}

struct CrashDefaultsLaunch {
  // What the store holds after the launch.
  platform::Dictionary loaded;
  // Whether the store's writes can reach its file: nothing stands in the way of it or its folder.
  bool writable = true;
  // The bytes inside a folder planted in the file's place after the launch: every write fails,
  // and the folder must stay as it was.
  std::optional<std::string> folderInFilesPlace;
};

// Plants what the input chooses where the store's file belongs (`stored` as a property list, in
// either format, is the likeliest), loads it as the store does at creation and hands the store
// those values. The store is made once per process, so this stands for a launch that found them:
// what it holds is written first, so that a later synchronize writes exactly when a launch's
// would. Then, as the input chooses, something stands in the way of the writes that follow.
inline CrashDefaultsLaunch launchCrashDefaults(FuzzInput& in, const platform::Dictionary& stored) {
  namespace fs = std::filesystem;
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  const fs::path& file = store->fileURL();
  const fs::path& folder = store->directoryURL();
  // What the last input left, what was set aside included.
  removeCrashDefaultsFolder(folder);
  std::error_code error;

  CrashDefaultsLaunch launch;
  std::optional<std::string> bytes;
  const std::uint8_t place = in.byte();
  switch (place % 12) {
  case 0:
  case 1:
  case 2:
  case 3:
  case 4:
  case 5: {
    const auto format =
        place % 2 == 0 ? platform::plist::Format::XML : platform::plist::Format::Binary;
    const auto data = platform::plist::write(platform::Value(stored), format);
    bytes = data ? std::string(reinterpret_cast<const char*>(data->bytes()), data->size())
                 : std::string();
    plant(file, Planted::File, *bytes);
    break;
  }
  case 6:
    bytes = in.text(in.integer(2));
    plant(file, Planted::File, *bytes);
    break;
  case 7:
    plant(file, Planted::Pipe, "");
    break;
  case 8:
    plant(file, Planted::Folder, in.shortText());
    break;
  case 9:
    plant(file, Planted::LinkLoop, "");
    break;
  case 10:
    plant(file, Planted::DeviceLink, "");
    break;
  default:
    // Nothing at all, or something that is no folder where the store's folder belongs: the store
    // reads nothing through it, and only a write that follows sets it aside, which the checks
    // on disk do not follow.
    if (place / 12 % 2 == 1) {
      plant(folder, static_cast<Planted>(place / 24 % 4), in.shortText());
      launch.writable = false;
    }
    break;
  }

  launch.loaded = ZIRCRSUserDefaults::loadDictionaryFromFile(file);
  if (bytes) {
    const platform::Value loaded(launch.loaded);
    const platform::Value read(
        ZIRCRSUserDefaults::dictionaryFromData(platform::Data::fromString(*bytes))
            .value_or(platform::Dictionary{}));
    fuzzCheck(writtenAlike(&loaded, &read), "the defaults file reads as its bytes do");
  } else {
    fuzzCheck(launch.loaded.empty(), "what is no file holds no values");
  }
  if (launch.writable) {
    fuzzCheck(!platform::nonFileAt(file), "nothing but a file stays in the defaults file's place");
  }

  store->removeAllObjects();
  for (const auto& [key, value] : launch.loaded) store->setObject(value, key);
  if (!(store->persistedDataDictionary() == launch.loaded)) store->synchronize();

  const std::uint8_t later = in.byte();
  if (launch.writable && later % 4 == 3) {
    launch.writable = false;
    if (later & 4) {
      fs::remove(file, error);
      launch.folderInFilesPlace = in.shortText();
      plant(file, Planted::Folder, *launch.folderInFilesPlace);
    } else {
      fs::remove_all(folder, error);
      plant(folder, static_cast<Planted>(later / 8 % 4), in.shortText());
    }
  }
  return launch;
}

// After the component's writes: when nothing stood in their way, the file holds what the store
// holds (`owned`, the component's keys, read the same; the other keys are there); a folder that
// stood in the file's place is as it was.
inline void checkCrashDefaultsOnDisk(const CrashDefaultsLaunch& launch,
                                     std::initializer_list<const char*> owned) {
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  const std::filesystem::path& file = store->fileURL();
  if (launch.folderInFilesPlace) {
    std::error_code error;
    fuzzCheck(std::filesystem::is_directory(std::filesystem::symlink_status(file, error)) &&
                  platform::readFile(file / "inside", 1 << 16) ==
                      platform::Data::fromString(*launch.folderInFilesPlace),
              "a folder in the defaults file's place stays as it was");
  }
  if (!launch.writable) return;
  const platform::Dictionary held = store->dictionaryRepresentation();
  const platform::Dictionary onDisk =
      platform::plist::readDictionaryFile(file.string(), kZIRCRSUserDefaultsMaximumFileLength)
          .value_or(platform::Dictionary{});
  fuzzCheck(onDisk.size() == held.size(), "the defaults file holds the store's keys");
  for (const auto& [key, value] : held) {
    fuzzCheck(onDisk.contains(key), "the defaults file holds the store's keys");
  }
  for (const char* key : owned) {
    fuzzCheck(writtenAlike(held.find(key), onDisk.find(key)),
              "the defaults file holds the component's values");
  }
}

// Back to no folder, an empty store and nothing on its way to the log, so that every input finds
// and leaves the same: an input that kept more than it found would make libFuzzer stop to look
// for a leak after it.
inline void endCrashDefaults() {
  const auto store = ZIRCRSUserDefaults::standardUserDefaults();
  removeCrashDefaultsFolder(store->directoryURL());
  store->removeAllObjects();
  store->synchronize();
  ZULLoggerFlush();
}

}  // namespace fuzz
