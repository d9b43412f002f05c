// Stores values of any shape under the keys of the analytics internal API's settings suite, as a
// damaged or foreign preferences file would hand them back, then runs the readers over them:
// loading the persisted consent, the typed accessors of the reset and consent values, the
// safelist check of the start options and the collection-switch notification. Every read must
// refuse odd kinds by reading them as absent, and the answers must keep their forms.
#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "analytics/data/configuration/APMUserDefaults.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "foundation/DAVOdazaradoConfiguration.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"
#include "platform/value.h"

namespace {

using fuzz::fuzzCheck;

// Each run takes exactly this many steps, and the readers are checked after every one of them.
constexpr int kMaxSettingWrites = 24;
// Containers at this depth come out as a null value, so a setting holds at most three nested
// levels of arrays or dictionaries.
constexpr int kMaxSettingDepth = 3;
// A container holds 0 to 6 entries, taken as a byte modulo 7.
constexpr int kMaxSettingEntries = 6;

// Each run clears all of these keys before writing, so that values never carry over from the
// previous input.
constexpr const char* kSettingKeys[] = {"consent_source",
                                        "consent_settings",
                                        "consent_settings_3p",
                                        "consent_settings_tcf",
                                        "consent_settings_on_start",
                                        "deferred_consent_reset",
                                        "reset_retry_count",
                                        "need_first_open_after_reset",
                                        "app_instance_id_after_reset",
                                        "deferred_analytics_collection"};
// These serve both as values and as dictionary keys, so the readers mostly meet the words they
// look for, just in the wrong places or kinds.
constexpr const char* kWords[] = {
    "granted", "denied",    "ad_storage", "analytics_storage", "ad_user_data", "ad_personalization",
    "_e",      "first_open"};

// Preferences in a folder of the target's own, removed at exit.
void isolatePreferences() {
  const std::string folder = fuzz::temporaryFolder("vilmo-fuzz-analytics").string();
  // Only the config folder is redirected, since that is where the settings suite is kept.
  setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
}

platform::Value settingValue(fuzz::FuzzInput& input, int depth) {
  // Two choices in ten give a known word. The rest give free text, a Boolean, an integer, a
  // double, data, an array or a dictionary.
  switch (input.byte() % 10) {
  case 0:
  case 1:
    return platform::Value(kWords[input.byte() % std::size(kWords)]);
  case 2:
    return platform::Value(input.shortText());
  case 3:
    return platform::Value(input.byte() % 2 == 1);
  case 4:
    // The width is 0 to 8 bytes, so both small and full 64-bit integers appear.
    return platform::Value(static_cast<std::int64_t>(input.integer(input.byte() % 9)));
  case 5:
    return platform::Value(input.real());
  case 6:
    return platform::Value(platform::Data::fromString(input.shortText()));
  case 7: {
    if (depth >= kMaxSettingDepth) return platform::Value();
    platform::Array array;
    const int count = input.byte() % (kMaxSettingEntries + 1);
    for (int i = 0; i < count; ++i) array.push_back(settingValue(input, depth + 1));
    return platform::Value(std::move(array));
  }
  default: {
    if (depth >= kMaxSettingDepth) return platform::Value();
    platform::Dictionary dictionary;
    const int count = input.byte() % (kMaxSettingEntries + 1);
    for (int i = 0; i < count; ++i) {
      // A byte below 200 picks one of the known words as the key, and anything else picks free
      // text, so most keys are ones the readers look up.
      std::string key = input.byte() < 200 ? std::string(kWords[input.byte() % std::size(kWords)])
                                           : input.shortText();
      dictionary.set(std::move(key), settingValue(input, depth + 1));
    }
    return platform::Value(std::move(dictionary));
  }
  }
}

// Each accessor runs on whatever the step left. Most results are thrown away, since those reads
// only have to survive odd kinds.
void checkReads() {
  (void)APMAnalytics::resetRetryCount();
  (void)APMAnalytics::needFirstOpenAfterReset();
  (void)APMAnalytics::appInstanceIDAfterReset();
  if (const auto deferred = APMAnalytics::deferredAnalyticsCollection()) {
    fuzzCheck(deferred->isNumber(), "the deferred collection state is a number");
  }
  (void)APMAnalytics::persistedConsentSource();
  // Which layers are present is taken before anything is cleared, because the expected source
  // depends on them.
  const bool layerTCF = APMAnalytics::consentSettingsTCF().has_value();
  const bool layer3P = APMAnalytics::consentSettings3P().has_value();
  const bool layer1P = APMAnalytics::consentSettings1P().has_value();
  (void)APMAnalytics::consentSettings1PStart();
  (void)APMAnalytics::deferredResetOnDeniedConsent();

  // The in-memory consent state is cleared first, so the loaded source comes only from what is
  // stored.
  APMConsentSettingsUtil::clearAllSettings();
  const std::int64_t stored = APMAnalytics::persistedConsentSource();
  APMAnalytics::loadPersistedConsentSettings();
  const std::int64_t loaded = APMConsentSettingsUtil::consentSource();
  // The first present layer, in the order TCF, 3P, 1P, caps the source. For example, a stored 30
  // with only 3P present gives 20, while a stored 10 stays 10. A source of none, or no layer at
  // all, is kept as stored.
  std::int64_t expected = stored;
  if (stored != APMConsentSettingsUtil::kSourceNone) {
    if (layerTCF) {
      expected = std::min<std::int64_t>(stored, 5);
    } else if (layer3P) {
      expected = std::min<std::int64_t>(stored, 20);
    } else if (layer1P) {
      expected = std::min<std::int64_t>(stored, 40);
    }
  }
  fuzzCheck(loaded == expected, "the first stored layer caps the stored source");
  const auto personalization = APMConsentSettingsUtil::adPersonalization();
  fuzzCheck(!personalization || *personalization == 0 || *personalization == 1,
            "ad personalization is 0, 1 or none");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The function-local static runs the isolation once per process, before the first use of the
  // defaults.
  static const bool isolated = (isolatePreferences(), true);
  (void)isolated;
  fuzz::FuzzInput input(data, size);
  const auto defaults = APMAnalytics::userDefaults();
  for (const char* key : kSettingKeys) defaults->setObject(std::nullopt, key);
  for (int i = 0; i < kMaxSettingWrites; ++i) {
    // Half of the steps write a setting, a quarter run the safelist check and a quarter send the
    // collection switch.
    switch (input.byte() % 4) {
    case 0:
    case 1:
      defaults->setObject(settingValue(input, 0),
                          kSettingKeys[input.byte() % std::size(kSettingKeys)]);
      break;
    case 2:
      (void)APMAnalytics::APMValidateSafelistedEvents(settingValue(input, 0));
      break;
    default: {
      platform::Dictionary userInfo;
      // The switch's value can be of any shape, as a foreign sender could post it.
      userInfo.set(DAVOdazaradoConfiguration::kSetEnabledNotification, settingValue(input, 0));
      APMAnalytics::handleSetEnabled(userInfo);
      break;
    }
    }
    // Checking after every step also covers the states between writes, not only the final one.
    checkReads();
  }
  return 0;
}
