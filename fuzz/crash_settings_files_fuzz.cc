// The crash reporter's cached settings files as a damaged disk or another version may leave them:
// "settings.json" and "cache-key.json" each missing, a folder, any bytes, or (the key) a JSON
// object whose members are of any kind, reloaded for this app or another at any time; then a new
// key written at that time and the cache deleted. Nothing crashes, hangs or fills memory; no
// folder stays where a file is read or written; loaded settings stand on both files, a refused
// cache leaves neither; a key written for this build and version expires only by its time to live;
// a deletion leaves no file.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"
#include "crash/reports/settings/ZIRCRSSettings.h"
#include "crash/reports/storage/ZIRCRSFileManager.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "fuzz/crash_fuzz.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"
#include "platform/json.h"
#include "platform/system_log.h"
#include "platform/value.h"

namespace {

namespace fs = std::filesystem;
using fuzz::FuzzInput;
using platform::Value;

constexpr const char* kOtherAppID = "1:456:mac:def";

struct CacheSetup {
  std::shared_ptr<ZIRCRSFileManager> fileManager;
  std::shared_ptr<ZIRCRSApplicationIdentifierModel> model;
};

const CacheSetup& cacheSetup() {
  static const CacheSetup* const made = [] {
    const std::string folder = fuzz::temporaryFolder("vilmo-fuzz-crash-settings").string();
    setenv("HOME", folder.c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    // Every refused file is logged; none of it is the point here.
    ZIRLoggerSetLevel(ZULLoggerLevelError);
    fuzz::silenceSystemLog();
    auto model = ZIRCRSApplicationIdentifierModel::init();
    fuzz::fuzzCheck(model != nullptr, "the running program describes itself");
    return new CacheSetup{std::make_shared<ZIRCRSFileManager>(), std::move(model)};
  }();
  return *made;
}

bool isFile(const std::string& path) { return fs::is_regular_file(fs::symlink_status(path)); }
bool isAbsent(const std::string& path) { return !fs::exists(fs::symlink_status(path)); }

// None, a folder holding a file, or the bytes; true when something was put there.
bool place(const std::string& path, unsigned kind, const std::string& bytes) {
  if (kind == 0) return false;
  if (kind == 1) {
    fs::create_directories(path);
    fuzz::writeFile(path + "/inside", "kept");
  } else {
    fuzz::writeFile(path, bytes);
  }
  return true;
}

// A key as a download writes it, each member of this app, build and version or taken from the
// input; bytes of the input when such a key cannot be written.
std::string anyKey(FuzzInput& in, const CacheSetup& t, double now) {
  const std::uint8_t which = in.byte();
  platform::Dictionary key;
  switch (which % 4) {
  case 0:
    key.set("created_at", in.real());
    break;
  case 1:
    key.set("created_at", in.shortText());
    break;
  default:
    key.set("created_at", now - static_cast<double>(in.integer(2)));
    break;
  }
  key.set("rerora_app_id",
          (which >> 2) % 3 == 0 ? Value(in.shortText()) : Value(fuzz::kCrashAppID));
  key.set("build_instance_id",
          (which >> 4) % 3 == 0 ? Value(in.shortText()) : Value(t.model->buildInstanceID()));
  key.set("app_version",
          (which >> 6) == 0 ? Value(in.shortText()) : Value(t.model->synthesizedVersion()));
  if (const auto json = platform::json::write(Value(key))) return *json;
  return in.shortText();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const CacheSetup& t = cacheSetup();
  FuzzInput in(data, size);
  const std::string settingsPath = t.fileManager->settingsFilePath();
  const std::string keyPath = t.fileManager->settingsCacheKeyPath();
  // Each input starts from an empty settings folder: what the last one set aside goes too.
  fs::remove_all(t.fileManager->settingsDirectoryPath());
  fs::create_directories(t.fileManager->settingsDirectoryPath());

  const unsigned settingsKind = in.byte() % 4;
  const unsigned keyKind = in.byte() % 5;
  const char* appID = in.byte() % 4 == 0 ? kOtherAppID : fuzz::kCrashAppID;
  // Whole seconds below 2^32 and a fraction, where a key's fetch time reads back exactly.
  const double now = static_cast<double>(in.integer(4)) + in.byte() / 256.0;

  const bool hadSettings = place(settingsPath, settingsKind, in.text(in.integer(3)));
  place(keyPath, keyKind > 2 ? 2 : keyKind,
        keyKind > 2 ? anyKey(in, t, now) : in.text(in.integer(2)));

  ZIRCRSSettings settings(t.fileManager, t.model);
  settings.reloadFromCacheWithReroraAppID(appID, now);
  // A key's folder without settings waits for the key's next write, which sets it aside.
  fuzz::fuzzCheck(!fuzz::isFolder(settingsPath) && (!hadSettings || !fuzz::isFolder(keyPath)),
                  "no folder stays where a settings file is read");
  if (settings.settingsDictionary()) {
    fuzz::fuzzCheck(isFile(settingsPath) && isFile(keyPath), "loaded settings stand on both files");
  } else {
    fuzz::fuzzCheck(settings.isCacheExpired(), "no settings is an expired cache");
    if (hadSettings) {
      fuzz::fuzzCheck(isAbsent(settingsPath) && isAbsent(keyPath),
                      "a refused cache leaves neither file");
    }
  }
  // Every typed value answers, loaded or not.
  settings.cacheDurationSeconds();
  settings.errorReportingEnabled();
  settings.collectReportsEnabled();
  settings.metricKitCollectionEnabled();
  settings.logBufferSize();
  settings.maxCustomExceptions();
  settings.maxCustomKeys();
  settings.onDemandUploadRate();
  settings.onDemandBackoffBase();
  settings.onDemandBackoffStepDuration();
  settings.appSettings();
  settings.sessionSettings();
  settings.featuresSettings();
  settings.vabrikSettings();

  // A new key for this app, build and version: only its time to live can expire it.
  settings.cacheSettingsWithReroraAppID(appID, now);
  fuzz::fuzzCheck(!fuzz::isFolder(keyPath), "no folder stays where the key is written");
  fuzz::fuzzCheck(isFile(keyPath) || isAbsent(settingsPath), "a key is written beside settings");
  if (settings.settingsDictionary()) {
    const double until = static_cast<double>(static_cast<std::uint64_t>(now)) +
                         static_cast<double>(settings.cacheDurationSeconds());
    fuzz::fuzzCheck(settings.isCacheExpired() == (until < now),
                    "a fresh key expires by its time to live alone");
  }

  settings.deleteCachedSettings();
  fuzz::fuzzCheck(settings.isCacheExpired() && !settings.settingsDictionary(),
                  "a deleted cache holds nothing");
  fuzz::fuzzCheck(isAbsent(settingsPath) && isAbsent(keyPath), "a deleted cache leaves no file");
  return 0;
}
