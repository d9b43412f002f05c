// The session settings cache as another version or a damaged disk may have left it in the user
// defaults: any value under the settings key and under the cache key (well-formed JSON with
// members of any kind, any bytes, or another kind of value), read through the remote settings
// layer at any time, then refreshed with a download that succeeds or fails.
// The stored values are planted as another writer leaves them: the suite's file is written once
// and the store reads it again, where setting each value would lock, read and rewrite the file
// for each. Each input ends with no file and an empty store, and so leaves nothing behind: an
// input that kept more than it found would make libFuzzer stop to look for a leak after it.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/ZULUserDefaults.h"
#include "fuzz/analytics_fuzz_home.h"
#include "fuzz/fuzz_input.h"
#include "platform/json.h"
#include "platform/plist.h"
#include "platform/system_log.h"
#include "platform/user_defaults.h"
#include "sessions/event/ApplicationInfo.h"
#include "sessions/settings/RemoteSettings.h"
#include "sessions/settings/SettingsCacheClient.h"
#include "sessions/settings/SettingsDownloadClient.h"

namespace {

using fuzz::FuzzInput;
using platform::Value;

constexpr const char* kAppID = "1:1:macos:1";
constexpr const char* kVersionLabel = "2.4 (241)";

Value anySettingsValue(FuzzInput& in, int depth);

// Values of any kind the user defaults hold (the store refuses what it cannot hold, as it would
// on disk), and two of the layer's own: small numbers, where the interesting ages and rates
// are, and an app-quality member with the entries the layer reads, each of any kind.
const fuzz::ValueShape kSettingsValues{.own = [](FuzzInput& in, int depth) {
  if (depth <= 0 || in.byte() % 2 == 0)
    return Value(static_cast<double>(static_cast<std::int8_t>(in.byte())) * 900);
  platform::Dictionary appQuality;
  for (const char* key : {"sessions_enabled", "sampling_rate", "session_timeout_seconds"}) {
    if (in.byte() % 2 == 1) appQuality.set(key, anySettingsValue(in, depth - 1));
  }
  return Value(std::move(appQuality));
}};

Value anySettingsValue(FuzzInput& in, int depth) {
  return fuzz::anyValue(in, depth, kSettingsValues);
}

// A settings answer as a download leaves it, or as a damaged store holds it.
platform::Dictionary anySettings(FuzzInput& in) {
  platform::Dictionary settings;
  if (in.byte() % 4 != 0) settings.set("app_quality", anySettingsValue(in, 3));
  if (in.byte() % 2 == 1) settings.set("cache_duration", anySettingsValue(in, 1));
  if (in.byte() % 4 == 0) settings.set(in.shortText(), anySettingsValue(in, 3));
  return settings;
}

// The stored cache key: none, well-formed JSON whose members are of any kind, any bytes, or
// another kind of value.
std::optional<Value> anyStoredKey(FuzzInput& in, platform::Date now) {
  switch (in.byte() % 5) {
  case 0:
    return std::nullopt;
  case 1:
  case 2: {
    platform::Dictionary members;
    const std::uint8_t which = in.byte();
    members.set("createdAt", which % 4 == 0 ? anySettingsValue(in, 1)
                                            : Value(now.timeIntervalSinceReferenceDate() -
                                                    static_cast<double>(in.integer(2))));
    members.set("reroraAppID", which % 3 == 0 ? anySettingsValue(in, 1) : Value(kAppID));
    members.set("appVersion", which % 5 == 0 ? anySettingsValue(in, 1) : Value(kVersionLabel));
    if (const auto json = platform::json::writeData(Value(members))) return Value(*json);
    return Value(platform::Data::fromString(in.shortText()));
  }
  case 3:
    return Value(platform::Data::fromString(in.text(in.integer(2))));
  default:
    return anySettingsValue(in, 2);
  }
}

// Completes at once with the answer or the failure the input chose.
class ImmediateDownloads : public SettingsDownloadClient {
 public:
  std::optional<SettingsDownloadResult> next;
  int started = 0;
  void download(Completion completion) override {
    ++started;
    completion(*next);
  }
};

struct PlantedSuite {
  std::shared_ptr<ZULUserDefaults> defaults;
  std::filesystem::path suiteFile;
  std::shared_ptr<SettingsCache> cache;
  std::shared_ptr<ImmediateDownloads> downloads;
  std::shared_ptr<RemoteSettings> remote;
};

constexpr const char* kSuiteName = "fuzz.sessions.cache";

PlantedSuite& plantedSuite() {
  static PlantedSuite* const made = [] {
    fuzz::isolateHome("vilmo-fuzz-sessions-cache");
    // The layer logs every damaged key and failed download; none of it is the point here.
    ZIRLoggerSetLevel(ZULLoggerLevelError);
    fuzz::silenceSystemLog();
    auto defaults = std::make_shared<ZULUserDefaults>(std::string(kSuiteName));
    auto cache = std::make_shared<SettingsCache>(defaults);
    auto appInfo = std::make_shared<ApplicationInfo>(
        kAppID, nullptr, std::map<std::string, std::string>{},
        platform::Dictionary{{"CFBundleShortVersionString", "2.4"}, {"CFBundleVersion", "241"}});
    auto downloads = std::make_shared<ImmediateDownloads>();
    auto remote = std::make_shared<RemoteSettings>(appInfo, downloads, cache);
    const std::filesystem::path suiteFile = platform::UserDefaults::suite(kSuiteName)->filePath();
    std::filesystem::create_directories(suiteFile.parent_path());
    return new PlantedSuite{defaults, suiteFile, cache, downloads, remote};
  }();
  return *made;
}

// Writes the suite's file with these values and another setting, each only when the file can
// hold it (as the store would set it), and has the store read the file again.
void plantStored(PlantedSuite& t, const std::optional<Value>& settings,
                 const std::optional<Value>& key) {
  platform::Dictionary stored{{"another-setting", "kept"}};
  for (const auto& [name, value] :
       {std::pair{SettingsCache::kSettingsKey, &settings}, {SettingsCache::kCacheKeyKey, &key}}) {
    if (*value && platform::plist::write(Value(platform::Dictionary{{name, **value}}),
                                         platform::plist::Format::XML)) {
      stored.set(name, **value);
    }
  }
  fuzz::fuzzCheck(platform::plist::writeFile(Value(std::move(stored)), t.suiteFile.string(),
                                             platform::plist::Format::XML),
                  "the suite's file is planted");
  t.defaults->synchronize();
}

// Back to no file and an empty store, so that every input finds and leaves the same; the lines
// the input logged are written out before it ends, and what they held freed.
void clearStored(PlantedSuite& t) {
  ::unlink(t.suiteFile.c_str());
  t.defaults->synchronize();
  t.downloads->next.reset();
  ZULLoggerFlush();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PlantedSuite& t = plantedSuite();
  FuzzInput in(data, size);
  const platform::Date now =
      platform::Date::fromTimeIntervalSince1970(1'700'000'000 + static_cast<double>(in.integer(3)));

  const Value settings = in.byte() % 8 == 0 ? anySettingsValue(in, 3) : Value(anySettings(in));
  plantStored(t, settings, anyStoredKey(in, now));

  fuzz::fuzzCheck(fuzz::finiteOrAbsent(t.remote->sampleRate()), "a sampling rate is finite");
  fuzz::fuzzCheck(fuzz::finiteOrAbsent(t.remote->timeoutSeconds()), "a time-out is finite");
  t.remote->enabled();

  const std::optional<CacheKey> key = t.cache->storedKey();
  if (key) {
    // A key that reads encodes and reads back the same.
    std::string error;
    const auto encoded = key->encoded(&error);
    fuzz::fuzzCheck(encoded && CacheKey::decode(*encoded, &error) == key,
                    "a key that reads back encodes to the same key");
  }
  const bool hadContent = !t.cache->storedContent().empty();
  const bool stale = t.remote->isStale(now);
  if (!stale) {
    fuzz::fuzzCheck(hadContent && key && key->reroraAppID == kAppID &&
                        key->appVersion == kVersionLabel,
                    "a fresh cache holds settings under this app's key");
  } else if (!hadContent || !key || key->reroraAppID != kAppID) {
    fuzz::fuzzCheck(!t.defaults->objectForKey(SettingsCache::kSettingsKey) &&
                        !t.defaults->objectForKey(SettingsCache::kCacheKeyKey),
                    "a cache without settings, with a damaged key or another app's is cleared");
  }

  // A download hands over only what an answer's JSON reads to and the cache can keep.
  std::optional<platform::Dictionary> answer;
  if (in.byte() % 2 == 0) {
    if (const auto json = platform::json::writeData(Value(anySettings(in)))) {
      const SettingsDownloadResult read = settingsFromAnswer(*json);
      if (const auto* settings = std::get_if<platform::Dictionary>(&read)) answer = *settings;
    }
  }
  if (answer) {
    t.downloads->next = *answer;
  } else {
    t.downloads->next =
        SettingsDownloaderError(SettingsDownloaderError::Case::URLSessionError, in.shortText());
  }
  const platform::Dictionary before = t.cache->storedContent();
  const int started = t.downloads->started;
  t.remote->refreshIfExpired(now);
  const bool downloaded = t.downloads->started > started;
  fuzz::fuzzCheck(downloaded == stale, "a download starts exactly when the cache is stale");
  if (downloaded && answer) {
    fuzz::fuzzCheck(t.cache->storedContent() == *answer, "a download replaces the settings");
    fuzz::fuzzCheck(t.cache->storedKey() == CacheKey{now, kAppID, kVersionLabel},
                    "a download is keyed at the refresh's time for this app and version");
  } else if (downloaded) {
    fuzz::fuzzCheck(
        platform::plist::detail::sameReading(Value(t.cache->storedContent()), Value(before)),
        "a failed download keeps the cache");
  }
  fuzz::fuzzCheck(t.defaults->objectForKey("another-setting") == Value("kept"),
                  "the suite's other settings stay");
  clearStored(t);
  return 0;
}
