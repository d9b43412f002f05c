// The settings service's answer as the session tracker reads it: any bytes through
// settingsFromAnswer, and what it accepts stored in the settings cache (a user-defaults suite)
// and read back through the remote settings layer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "foundation/ZULUserDefaults.h"
#include "fuzz/analytics_fuzz_home.h"
#include "fuzz/fuzz_input.h"
#include "platform/plist.h"
#include "platform/system_log.h"
#include "sessions/event/ApplicationInfo.h"
#include "sessions/settings/RemoteSettings.h"
#include "sessions/settings/SettingsCacheClient.h"
#include "sessions/settings/SettingsDownloadClient.h"

namespace {

// Never asked: the layer only reads what is cached here.
class NoDownloads : public SettingsDownloadClient {
 public:
  void download(Completion) override { fuzz::fuzzCheck(false, "no download is started"); }
};

struct CachedSettings {
  std::shared_ptr<ZULUserDefaults> defaults;
  std::shared_ptr<SettingsCache> cache;
  std::shared_ptr<RemoteSettings> remote;
};

CachedSettings& cachedSettings() {
  static CachedSettings* const made = [] {
    fuzz::isolateHome("vilmo-fuzz-sessions-answer");
    // Only errors are written, and none is expected; they go nowhere.
    ZIRLoggerSetLevel(ZULLoggerLevelError);
    fuzz::silenceSystemLog();
    auto defaults = std::make_shared<ZULUserDefaults>(std::string("fuzz.sessions.answer"));
    defaults->setObject(platform::Value("kept"), "another-setting");
    auto cache = std::make_shared<SettingsCache>(defaults);
    auto appInfo = std::make_shared<ApplicationInfo>(
        "1:1:macos:1", nullptr, std::map<std::string, std::string>{}, platform::Dictionary{});
    auto remote = std::make_shared<RemoteSettings>(appInfo, std::make_shared<NoDownloads>(), cache);
    return new CachedSettings{defaults, cache, remote};
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CachedSettings& t = cachedSettings();
  const SettingsDownloadResult result = settingsFromAnswer(fuzz::dataOf(data, size));
  const auto* settings = std::get_if<platform::Dictionary>(&result);
  if (!settings) {
    fuzz::fuzzCheck(std::get<SettingsDownloaderError>(result).errorCase() ==
                        SettingsDownloaderError::Case::JSONParseError,
                    "a refused answer is a JSON parse error");
    return 0;
  }
  fuzz::fuzzCheck(size <= kSettingsAnswerMaximumLength, "an accepted answer is within its length");
  // What is accepted can be kept beside the suite's other settings, which stay.
  fuzz::fuzzCheck(platform::plist::write(
                      platform::Value(platform::Dictionary{{SettingsCache::kSettingsKey, *settings},
                                                           {"another-setting", "kept"}}),
                      platform::plist::Format::XML)
                      .has_value(),
                  "an accepted answer can be written to the settings file");
  t.cache->setStoredContent(*settings);
  fuzz::fuzzCheck(t.cache->storedContent() == *settings, "the cache keeps the accepted answer");
  fuzz::fuzzCheck(t.defaults->objectForKey("another-setting") == platform::Value("kept"),
                  "the suite's other settings stay");
  t.remote->enabled();
  fuzz::fuzzCheck(fuzz::finiteOrAbsent(t.remote->sampleRate()), "a sampling rate is finite");
  fuzz::fuzzCheck(fuzz::finiteOrAbsent(t.remote->timeoutSeconds()), "a time-out is finite");
  return 0;
}
