/*
 * Keeps the process-wide consent state in one struct: explicit settings, defaults, delegated
 * settings, regional defaults, the source, the version and one diagnostic code per type. That
 * struct is reached only from blocks on one serial queue. Getters use read, which runs
 * synchronously on the queue and copies the answer out. Setters use write, which posts a block and
 * returns at once; because the queue is serial, a later read runs after earlier writes. Denial
 * checks resolve an explicit "default" through regional defaults and then a fixed fallback, and ad
 * user data can also fall back to a delegated type and then to the defaults.
 */
#include "analytics/data/consent/APMConsentSettingsUtil.h"

#include <array>
#include <string_view>

#include "platform/bundle.h"
#include "platform/format.h"

namespace {

// This order sets both the digit order of the diagnostics and the 1-based numbering used by
// APMConsentTypeName.
constexpr std::array<const char*, 4> kConsentTypes = {
    kAPMConsentTypeAdStorage, kAPMConsentTypeAnalyticsStorage, kAPMConsentTypeAdUserData,
    kAPMConsentTypeAdPersonalization};

constexpr const char* kGranted = "granted";
constexpr const char* kDenied = "denied";
constexpr const char* kDefault = "default";

// Where a type's effective status came from, as the consent diagnostics carry it.
constexpr std::int64_t kCodeNone = 0;
constexpr std::int64_t kCodeFromDefaultSettings = 1;
constexpr std::int64_t kCodeDelegated = 2;
// A stored "default" overrides any source code with 8, and 9 marks a type where nothing applies.
constexpr std::int64_t kCodeExplicitDefault = 8;
constexpr std::int64_t kCodeNoValue = 9;

// Everything below is touched only by blocks running on the serial queue.
struct ConsentState {
  std::optional<platform::Dictionary> consentSettings;
  std::optional<platform::Dictionary> defaultSettings;
  std::optional<platform::Dictionary> delegatedSettings;
  std::optional<platform::Dictionary> regionalDefaults;
  // The version stays within 1 or 2, because setVersion ignores any other value.
  std::int64_t consentSource = APMConsentSettingsUtil::kSourceNone;
  std::int64_t version = 1;
  // A code per type, in the fixed order of the types; absent until first needed.
  std::optional<std::array<std::int64_t, 4>> diagnostics;
};

// Never destroyed: consent is still read on worker queues while the process exits.
ConsentState& state() {
  static ConsentState& shared = *new ConsentState;
  return shared;
}

// The statuses are ASCII words, so folding ASCII letters is the whole of the comparison.
bool equalsIgnoringCase(const platform::Value* value, std::string_view word) {
  if (value == nullptr) return false;
  const std::string* text = value->asString();
  if (text == nullptr || text->size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = (*text)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

const platform::Value* lookUp(const std::optional<platform::Dictionary>& dictionary,
                              std::string_view key) {
  // An absent dictionary behaves like an empty one.
  return dictionary ? dictionary->find(key) : nullptr;
}

// Keys outside the four types give nullopt, and callers use this to ignore them.
std::optional<std::size_t> typeIndex(std::string_view type) {
  for (std::size_t i = 0; i < kConsentTypes.size(); ++i) {
    if (type == kConsentTypes[i]) return i;
  }
  return std::nullopt;
}

// What an explicit "default" stands for in the user's region.
platform::Value resolvedDefault(const ConsentState& s, std::string_view type) {
  // A regional entry is returned as it stands. Without one, ad user data and ad personalization
  // fall back to denied and the storage types to granted; for example "default" for ad storage
  // with no regional entry reads as granted.
  if (const platform::Value* regional = lookUp(s.regionalDefaults, type)) return *regional;
  const bool deniedUnlessGranted =
      type == kAPMConsentTypeAdUserData || type == kAPMConsentTypeAdPersonalization;
  return platform::Value(deniedUnlessGranted ? kDenied : kGranted);
}

std::optional<platform::Value> effectiveExplicitValue(const ConsentState& s,
                                                      std::string_view type) {
  // Only explicit settings are consulted, and absence gives nullopt so each caller applies its own
  // fallback.
  const platform::Value* value = lookUp(s.consentSettings, type);
  if (value == nullptr) return std::nullopt;
  if (equalsIgnoringCase(value, kDefault)) return resolvedDefault(s, type);
  return *value;
}

bool isDenied(const std::optional<platform::Value>& value) {
  // Absence counts as not denied.
  return value && equalsIgnoringCase(&*value, kDenied);
}

// Unknown sources map to kCodeNone; public and internal calls share a code.
std::int64_t codeForSource(std::int64_t source) {
  switch (source) {
  case APMConsentSettingsUtil::kSourceTCF:
    return 7;
  case APMConsentSettingsUtil::kSourcePublicCall:
  case APMConsentSettingsUtil::kSourceInternalCall:
    return 5;
  case APMConsentSettingsUtil::kSourceInfoPlist:
    return 3;
  case APMConsentSettingsUtil::kSourceRestoredOnStart:
    return 4;
  default:
    return kCodeNone;
  }
}

// Creates the table or overwrites it, with every entry set to zero.
void resetDiagnosticSources(ConsentState& s) { s.diagnostics.emplace().fill(kCodeNone); }

void ensureDiagnostics(ConsentState& s) {
  if (!s.diagnostics) resetDiagnosticSources(s);
}

// When a type is explicitly set, its code becomes the current source's code only if useSourceCode
// is true, otherwise the old code stays, and a stored "default" always forces 8. When a type is
// not set, the code becomes 2 if ad user data has a delegate, 1 if a default exists for a type not
// ending in "_storage", and 9 otherwise.
void refreshDiagnosticSources(ConsentState& s, bool useSourceCode) {
  ensureDiagnostics(s);
  for (std::size_t i = 0; i < kConsentTypes.size(); ++i) {
    const std::string_view type = kConsentTypes[i];
    std::int64_t& code = (*s.diagnostics)[i];
    if (const platform::Value* value = lookUp(s.consentSettings, type)) {
      if (useSourceCode) code = codeForSource(s.consentSource);
      if (equalsIgnoringCase(value, kDefault)) code = kCodeExplicitDefault;
    } else if (type == kAPMConsentTypeAdUserData &&
               lookUp(s.delegatedSettings, kAPMConsentTypeAdUserData) != nullptr) {
      code = kCodeDelegated;
    } else if (lookUp(s.defaultSettings, type) != nullptr && !type.ends_with("_storage")) {
      code = kCodeFromDefaultSettings;
    } else {
      code = kCodeNoValue;
    }
  }
}

bool adUserDataDenied(const ConsentState& s) {
  // An explicit value wins. Otherwise the delegated value names another type, whose raw explicit
  // value decides; for example delegate "ad_storage" with ad storage set to "denied" gives true.
  if (auto value = effectiveExplicitValue(s, kAPMConsentTypeAdUserData)) return isDenied(value);
  if (const platform::Value* delegate = lookUp(s.delegatedSettings, kAPMConsentTypeAdUserData)) {
    if (const std::string* delegateType = delegate->asString()) {
      // The delegate's raw value: an explicit "default" there is deliberately not resolved.
      if (const platform::Value* raw = lookUp(s.consentSettings, *delegateType)) {
        return equalsIgnoringCase(raw, kDenied);
      }
    }
  }
  // Reached when there is no explicit value and the delegate is missing, is not a string, or
  // points at an unset type.
  return equalsIgnoringCase(lookUp(s.defaultSettings, kAPMConsentTypeAdUserData), kDenied);
}

bool equalPriority(std::int64_t current, std::int64_t source) {
  const auto isStringOrPublic = [](std::int64_t n) {
    return n == APMConsentSettingsUtil::kSourceTCF ||
           n == APMConsentSettingsUtil::kSourcePublicCall;
  };
  // Identical sources are equal, and TCF and public calls also rank as equal to each other.
  return source == current || (isStringOrPublic(source) && isStringOrPublic(current));
}

void merge(ConsentState& s, const platform::Dictionary& settings) {
  // Incoming keys overwrite and other keys are kept; nothing is limited to the four types here.
  platform::Dictionary merged = s.consentSettings.value_or(platform::Dictionary{});
  for (const auto& [key, value] : settings) merged.set(key, value);
  s.consentSettings = std::move(merged);
}

char signalCharacter(const std::optional<platform::Value>& value) {
  if (!value) return '-';
  if (equalsIgnoringCase(&*value, kDenied)) return '0';
  if (equalsIgnoringCase(&*value, kGranted)) return '1';
  return '-';
}

// An unset type reads as granted, and "default" shows its resolution, such as "denied (default)".
std::string shownValue(const ConsentState& s, std::string_view type) {
  const platform::Value* value = lookUp(s.consentSettings, type);
  if (value == nullptr) return kGranted;
  if (equalsIgnoringCase(value, kDefault)) {
    return platform::format("%@ (default)", {resolvedDefault(s, type)});
  }
  return value->description();
}

template <typename Result, typename Read> Result read(Read&& readState) {
  Result result{};
  // Capturing by reference is enough because sync returns only after the block has run.
  APMConsentSettingsUtil::serialQueue()->sync([&] { result = readState(state()); });
  return result;
}

template <typename Write> void write(Write&& writeState) {
  // The callable is moved into the block, so the state changes only after this returns.
  APMConsentSettingsUtil::serialQueue()->async(
      [writeState = std::forward<Write>(writeState)]() mutable { writeState(state()); });
}

// A consent default from one Info.plist value: "default" kept, anything with a Boolean
// reading made a status, anything else left out.
std::optional<std::string> plistConsentValue(const platform::Value& value, bool stringsOnly) {
  // Apart from "default", strings become a status through boolValue. Numbers are accepted only
  // when stringsOnly is false, and every other kind is dropped.
  if (value.isString()) {
    if (equalsIgnoringCase(&value, kDefault)) return std::string(kDefault);
    return std::string(value.boolValue() ? kGranted : kDenied);
  }
  if (stringsOnly || !value.isNumber()) return std::nullopt;
  return std::string(value.boolValue() ? kGranted : kDenied);
}

}  // namespace

std::optional<std::string> APMConsentTypeName(std::int64_t type) {
  // Accepts 1 to 4 in array order; 0, negatives and larger values give nullopt.
  if (type < 1 || type > static_cast<std::int64_t>(kConsentTypes.size())) return std::nullopt;
  return std::string(kConsentTypes[static_cast<std::size_t>(type - 1)]);
}

std::optional<std::string> APMConsentStatusName(std::int64_t status) {
  if (status == 1) return std::string(kGranted);
  if (status == 2) return std::string(kDenied);
  return std::nullopt;
}

std::shared_ptr<platform::Queue> APMConsentSettingsUtil::serialQueue() {
  // Never destroyed, like the state it guards.
  static const std::shared_ptr<platform::Queue>& queue =
      *new std::shared_ptr<platform::Queue>(platform::Queue::serial("APMConsentSettingsUtilQueue"));
  return queue;
}

std::optional<platform::Dictionary> APMConsentSettingsUtil::consentSettings() {
  // The lambda returns by value, so callers hold a copy that later writes do not change.
  return read<std::optional<platform::Dictionary>>(
      [](const ConsentState& s) { return s.consentSettings; });
}

std::optional<platform::Dictionary> APMConsentSettingsUtil::defaultSettings() {
  return read<std::optional<platform::Dictionary>>(
      [](const ConsentState& s) { return s.defaultSettings; });
}

std::optional<platform::Dictionary> APMConsentSettingsUtil::delegatedSettings() {
  return read<std::optional<platform::Dictionary>>(
      [](const ConsentState& s) { return s.delegatedSettings; });
}

std::optional<platform::Dictionary> APMConsentSettingsUtil::regionalDefaults() {
  return read<std::optional<platform::Dictionary>>(
      [](const ConsentState& s) { return s.regionalDefaults; });
}

void APMConsentSettingsUtil::setConsentSettings(std::optional<platform::Dictionary> settings) {
  write([settings = std::move(settings)](ConsentState& s) {
    s.consentSettings = settings;
    // Only clearing resets the source and recomputes the diagnostics; setting a dictionary leaves
    // both as they were.
    if (!settings) {
      s.consentSource = kSourceNone;
      refreshDiagnosticSources(s, true);
    }
  });
}

void APMConsentSettingsUtil::setDefaultSettings(std::optional<platform::Dictionary> settings) {
  // No diagnostics update here; consentDiagnostics recomputes them when read.
  write([settings = std::move(settings)](ConsentState& s) { s.defaultSettings = settings; });
}

void APMConsentSettingsUtil::setDelegatedSettings(std::optional<platform::Dictionary> settings) {
  write([settings = std::move(settings)](ConsentState& s) { s.delegatedSettings = settings; });
}

void APMConsentSettingsUtil::setRegionalDefaults(std::optional<platform::Dictionary> settings) {
  write([settings = std::move(settings)](ConsentState& s) { s.regionalDefaults = settings; });
}

std::int64_t APMConsentSettingsUtil::consentSource() {
  return read<std::int64_t>([](const ConsentState& s) { return s.consentSource; });
}

void APMConsentSettingsUtil::setConsentSource(std::int64_t source) {
  write([source](ConsentState& s) {
    s.consentSource = source;
    // Every explicitly set type takes the new source's code.
    refreshDiagnosticSources(s, true);
  });
}

std::int64_t APMConsentSettingsUtil::version() {
  return read<std::int64_t>([](const ConsentState& s) { return s.version; });
}

void APMConsentSettingsUtil::setVersion(std::int64_t version) {
  // Any other version is dropped before anything is queued.
  if (version != 1 && version != 2) return;
  write([version](ConsentState& s) { s.version = version; });
}

bool APMConsentSettingsUtil::isAdStorageDenied() {
  return read<bool>([](const ConsentState& s) {
    // Defaults and delegates play no part for the storage types.
    return isDenied(effectiveExplicitValue(s, kAPMConsentTypeAdStorage));
  });
}

bool APMConsentSettingsUtil::isAnalyticsStorageDenied() {
  return read<bool>([](const ConsentState& s) {
    return isDenied(effectiveExplicitValue(s, kAPMConsentTypeAnalyticsStorage));
  });
}

bool APMConsentSettingsUtil::isAdUserDataDenied() {
  return read<bool>([](const ConsentState& s) { return adUserDataDenied(s); });
}

std::optional<std::int64_t> APMConsentSettingsUtil::adPersonalization() {
  return read<std::optional<std::int64_t>>(
      [](const ConsentState& s) -> std::optional<std::int64_t> {
        std::optional<platform::Value> value =
            effectiveExplicitValue(s, kAPMConsentTypeAdPersonalization);
        // The fallback takes the default's raw value, so a "default" there, or any other word,
        // gives nullopt.
        if (!value) {
          if (const platform::Value* fallback =
                  lookUp(s.defaultSettings, kAPMConsentTypeAdPersonalization)) {
            value = *fallback;
          }
        }
        if (!value) return std::nullopt;
        if (equalsIgnoringCase(&*value, kDenied)) return 0;
        if (equalsIgnoringCase(&*value, kGranted)) return 1;
        return std::nullopt;
      });
}

platform::Dictionary
APMConsentSettingsUtil::consentSettingsFromDictionary(const platform::Dictionary& dictionary) {
  platform::Dictionary settings;
  for (const auto& [key, value] : dictionary) {
    // Only the key is checked; values pass through unchanged.
    if (typeIndex(key)) settings.set(key, value);
  }
  return settings;
}

platform::Dictionary APMConsentSettingsUtil::consentSettingsFromPlist() {
  return consentSettingsFromInfoDictionary(platform::Bundle::main().infoDictionary());
}

platform::Dictionary
APMConsentSettingsUtil::consentSettingsFromInfoDictionary(const platform::Dictionary& info) {
  struct PlistKey {
    const char* key;
    const char* type;
    // Under the ad-personalization key a Boolean is the engine's own switch, not consent.
    bool stringsOnly;
  };
  static constexpr std::array<PlistKey, 4> kKeys = {{
      {"RERORA_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE", kAPMConsentTypeAdStorage, false},
      {"RERORA_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE", kAPMConsentTypeAnalyticsStorage, false},
      {"RERORA_ANALYTICS_DEFAULT_ALLOW_AD_USER_DATA", kAPMConsentTypeAdUserData, false},
      {"RERORA_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS",
       kAPMConsentTypeAdPersonalization, true},
  }};
  // Missing keys are skipped, and each kept value is "granted", "denied" or "default".
  platform::Dictionary settings;
  for (const PlistKey& entry : kKeys) {
    const platform::Value* value = info.find(entry.key);
    if (value == nullptr) continue;
    if (auto status = plistConsentValue(*value, entry.stringsOnly)) {
      settings.set(entry.type, std::move(*status));
    }
  }
  return settings;
}

bool APMConsentSettingsUtil::didAdUserDataConsentChange(bool wasAdUserDataDenied) {
  // Compares against the caller's earlier reading, using a fresh read on the queue.
  return isAdUserDataDenied() != wasAdUserDataDenied;
}

bool APMConsentSettingsUtil::isConsentSourceEqualPriority(std::int64_t source) {
  return read<bool>(
      [source](const ConsentState& s) { return equalPriority(s.consentSource, source); });
}

bool APMConsentSettingsUtil::isConsentSourceHigherPriority(std::int64_t source) {
  return read<bool>([source](const ConsentState& s) {
    // The comparison of source numbers is numeric, so a current source at or above the argument
    // also counts as higher.
    return equalPriority(s.consentSource, source) || s.consentSource >= source;
  });
}

void APMConsentSettingsUtil::updateSettings(const platform::Dictionary& settings) {
  write([settings](ConsentState& s) { merge(s, settings); });
}

void APMConsentSettingsUtil::updateSettings(const platform::Dictionary& settings,
                                            std::int64_t consentSource) {
  write([settings, consentSource](ConsentState& s) {
    // Only the keys in this update take the new code; other types keep theirs, unlike
    // setConsentSource, which recomputes every type.
    merge(s, settings);
    s.consentSource = consentSource;
    ensureDiagnostics(s);
    const std::int64_t code = codeForSource(consentSource);
    for (const auto& [key, value] : settings) {
      // Only the four types are ever reported, so only they are recorded.
      if (auto index = typeIndex(key)) (*s.diagnostics)[*index] = code;
    }
  });
}

std::string APMConsentSettingsUtil::consentSignals() {
  return read<std::string>([](const ConsentState& s) {
    // For example, ad storage denied and analytics storage unset give "G10-".
    std::string signal = "G1";
    signal += signalCharacter(effectiveExplicitValue(s, kAPMConsentTypeAdStorage));
    signal += signalCharacter(effectiveExplicitValue(s, kAPMConsentTypeAnalyticsStorage));
    return signal;
  });
}

void APMConsentSettingsUtil::setDiagnosticSource(std::int64_t code,
                                                 const std::string& consentType) {
  // Each type owns one digit of the diagnostics; a wider code would shift the others.
  if (code < 0 || code > 9) return;
  write([code, consentType](ConsentState& s) {
    // An unknown type still creates the table but records nothing.
    ensureDiagnostics(s);
    if (auto index = typeIndex(consentType)) (*s.diagnostics)[*index] = code;
  });
}

std::string APMConsentSettingsUtil::consentDiagnostics() {
  // The refresh changes the table, so this read runs as a block that may write.
  std::string diagnostics;
  serialQueue()->sync([&] {
    ConsentState& s = state();
    refreshDiagnosticSources(s, false);
    diagnostics = "1";
    // Every code is a single digit from 0 to 9, so the result is always "1" followed by four
    // digits.
    for (std::int64_t code : *s.diagnostics) diagnostics += std::to_string(code);
  });
  return diagnostics;
}

void APMConsentSettingsUtil::unsetAdPersonalization() {
  write([](ConsentState& s) {
    // Diagnostics are touched only when the erase actually removed the key.
    if (!s.consentSettings || !s.consentSettings->erase(kAPMConsentTypeAdPersonalization)) return;
    ensureDiagnostics(s);
    (*s.diagnostics)[*typeIndex(kAPMConsentTypeAdPersonalization)] = kCodeNone;
  });
}

std::string APMConsentSettingsUtil::description() {
  return read<std::string>([](const ConsentState& s) {
    std::string text = platform::format(
        "%@ is %@. %@ is %@.",
        {kAPMConsentTypeAdStorage, shownValue(s, kAPMConsentTypeAdStorage),
         kAPMConsentTypeAnalyticsStorage, shownValue(s, kAPMConsentTypeAnalyticsStorage)});
    // The storage types are always listed, while the other two appear only when they are
    // explicitly set.
    for (const char* type : {kAPMConsentTypeAdUserData, kAPMConsentTypeAdPersonalization}) {
      if (lookUp(s.consentSettings, type) != nullptr) {
        text += platform::format(" %@ is %@.", {type, shownValue(s, type)});
      }
    }
    return text;
  });
}

void APMConsentSettingsUtil::clearAllSettings() {
  write([](ConsentState& s) {
    // Everything is reset except the version.
    s.consentSource = kSourceNone;
    s.consentSettings.reset();
    s.defaultSettings.reset();
    s.delegatedSettings.reset();
    s.regionalDefaults.reset();
    resetDiagnosticSources(s);
  });
}
