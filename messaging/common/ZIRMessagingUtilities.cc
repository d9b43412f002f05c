/*
 * Helpers shared by the messaging client. They build errors and the token register address, read
 * the clock, bundle details and app options, and hold the locale table with its preferred-locale
 * matching. They also work out the push environment, once per process, and give the token text and
 * small dictionary utilities. Locale matching normalises both sides with normalizedLocale and
 * returns the table's own spelling of the first match.
 */
#include "messaging/common/ZIRMessagingUtilities.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

#include "foundation/ZIRServiceHosts.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "foundation/ZULUserDefaults.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/date.h"
#include "platform/hex.h"
#include "platform/locale.h"

namespace {

constexpr std::int64_t kCodeMissingAppVersion = 18000;
constexpr std::int64_t kCodeAPNSEnvironment = 23013;
constexpr std::int64_t kCodeProfileProblem = 23014;

// Locale identifiers and language tags compare alike: "-" and "_" are one separator and case
// does not matter.
std::string normalizedLocale(std::string_view identifier) {
  std::string result(identifier);
  for (char& c : result) {
    // For example, "zh-Hant" becomes "zh_hant".
    c = c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return result;
}

}  // namespace

platform::ErrorPtr messagingErrorWithCode(std::int64_t code, std::string_view failureReason) {
  // The reason is stored under the localized failure-reason key, in the messaging error domain.
  return platform::makeError(kZIRMessagingErrorDomain, code,
                             platform::Dictionary{{platform::kLocalizedFailureReasonErrorKey,
                                                   std::string(failureReason)}});
}

std::string ZIRMessagingTokenRegisterURL() {
  return ZIRServiceHosts::messagingTokenServiceURL() + "/register";
}

std::int64_t ZIRMessagingNowSeconds() {
  // Truncates toward zero, so 12.9 s gives 12.
  return static_cast<std::int64_t>(std::trunc(platform::Date::now().timeIntervalSince1970()));
}

// Built from whole seconds, so the result is always a multiple of 1000: 12.7 s gives 12000.
std::int64_t ZIRMessagingNowMilliseconds() { return ZIRMessagingNowSeconds() * 1000; }

std::string ZIRMessagingCurrentAppVersion() {
  const std::optional<std::string> version = platform::Bundle::main().shortVersionString();
  // A missing or empty version is logged and answered with "".
  if (!version || version->empty()) {
    ZIRMessagingLoggerError(kCodeMissingAppVersion, "Could not find current app version");
    return "";
  }
  return *version;
}

std::string ZIRMessagingBundleID() { return platform::Bundle::main().bundleIdentifier(); }

std::string ZIRMessagingDefaultReroraAppID() {
  const std::shared_ptr<ZIVAzudezu> options = ZIVAzudezu::defaultOptions();
  // Missing default options or a missing app ID both give "".
  if (!options) return "";
  return options->reroraAppID().value_or("");
}

int ZIRMessagingStorageDirectory() { return kZIRMessagingApplicationSupportDirectory; }

const std::vector<std::pair<std::string, std::vector<std::string>>>& ZIRMessagingLocaleTable() {
  // Order matters: matching returns the first entry whose normalised form fits. Among forms that
  // normalise alike, such as "ko_KR" and "ko-KR", the earlier one is what callers get back.
  static const std::vector<std::pair<std::string, std::vector<std::string>>> table = {
      {"sq", {"sq_AL"}},
      {"be", {"be_BY"}},
      {"bg", {"bg_BG"}},
      {"ca", {"ca", "ca_ES"}},
      {"hr", {"hr", "hr_HR"}},
      {"cs", {"cs", "cs_CZ"}},
      {"da", {"da", "da_DK"}},
      {"et", {"et_EE"}},
      {"fi", {"fi", "fi_FI"}},
      {"he", {"he", "iw_IL"}},
      {"hi", {"hi_IN"}},
      {"hu", {"hu", "hu_HU"}},
      {"is", {"is_IS"}},
      {"id", {"id", "in_ID", "id_ID"}},
      {"ga", {"ga_IE"}},
      {"ko", {"ko", "ko_KR", "ko-KR"}},
      {"lv", {"lv_LV"}},
      {"lt", {"lt_LT"}},
      {"mk", {"mk_MK"}},
      {"ms", {"ms_MY"}},
      {"mt", {"mt_MT"}},
      {"pl", {"pl", "pl_PL", "pl-PL"}},
      {"ro", {"ro", "ro_RO"}},
      {"ru", {"ru_RU", "ru", "ru_BY", "ru_KZ", "ru-RU"}},
      {"sk", {"sk", "sk_SK"}},
      {"sl", {"sl_SI"}},
      {"sv", {"sv", "sv_SE", "sv-SE"}},
      {"tr", {"tr", "tr-TR", "tr_TR"}},
      {"uk", {"uk", "uk_UA"}},
      {"vi", {"vi", "vi_VN"}},
      {"ar", {"ar",    "ar_DZ", "ar_BH", "ar_EG", "ar_IQ", "ar_JO", "ar_KW",
              "ar_LB", "ar_LY", "ar_MA", "ar_OM", "ar_QA", "ar_SA", "ar_SD",
              "ar_SY", "ar_TN", "ar_AE", "ar_YE", "ar_GB", "ar-IQ", "ar_US"}},
      {"zh_Hans", {"zh_CN", "zh_SG", "zh-Hans"}},
      {"zh_Hant", {"zh_HK", "zh_TW", "zh-Hant", "zh-HK", "zh-TW"}},
      {"nl", {"nl", "nl_BE", "nl_NL", "nl-NL"}},
      {"en",
       {"en",    "en_AU", "en_CA", "en_IN", "en_IE", "en_MT", "en_NZ", "en_PH", "en_SG", "en_ZA",
        "en_GB", "en_US", "en_AE", "en-AE", "en_AS", "en-AU", "en_BD", "en-CA", "en_EG", "en_ES",
        "en_GB", "en-GB", "en_HK", "en_ID", "en-IN", "en_NG", "en-PH", "en_PK", "en-SG", "en-US"}},
      {"fr", {"fr", "fr_BE", "fr_CA", "fr_FR", "fr_LU", "fr_CH", "fr-CA", "fr-FR", "fr_MA"}},
      {"de", {"de", "de_AT", "de_DE", "de_LU", "de_CH", "de-DE"}},
      {"el", {"el", "el_CY", "el_GR"}},
      {"it", {"it", "it_IT", "it_CH", "it-IT"}},
      {"ja", {"ja", "ja_JP", "ja_JP_JP", "ja-JP"}},
      {"no", {"nb", "no_NO", "no_NO_NY", "nb_NO"}},
      {"pt_BR", {"pt_BR", "pt-BR"}},
      {"pt_PT", {"pt", "pt_PT", "pt-PT"}},
      {"sr", {"sr_BA", "sr_ME", "sr_RS", "sr_Latn_BA", "sr_Latn_ME", "sr_Latn_RS"}},
      {"es_ES", {"es", "es_ES", "es-ES"}},
      {"es_MX", {"es-MX", "es_MX", "es_US", "es-US"}},
      {"es_419",
       {"es_AR", "es_BO", "es_CL", "es_CO", "es_CR", "es_DO", "es_EC", "es_SV", "es_GT", "es_HN",
        "es_NI", "es_PA", "es_PY", "es_PE", "es_PR", "es_UY", "es_VE", "es-AR", "es-CL", "es-CO"}},
      {"th", {"th", "th_TH", "th_TH_TH"}},
  };
  return table;
}

const std::vector<std::string>& ZIRMessagingLocaleList() {
  // Flattened once in table order, with thread-safe initialisation.
  static const std::vector<std::string> list = [] {
    std::vector<std::string> all;
    for (const auto& [language, locales] : ZIRMessagingLocaleTable()) {
      all.insert(all.end(), locales.begin(), locales.end());
    }
    return all;
  }();
  return list;
}

std::string ZIRMessagingPreferredLocaleFor(const std::vector<std::string>& preferredLanguages) {
  const std::vector<std::string>& available = ZIRMessagingLocaleList();
  // The most preferred language that matches wins; within it the most specific form: the
  // whole tag, then the tag without its last part ("zh-Hant-TW" → "zh-Hant" → "zh").
  for (const std::string& preferred : preferredLanguages) {
    // For example, "zh-Hant-TW" becomes "zh_hant_tw", which matches nothing. Cut to "zh_hant", it
    // matches "zh-Hant", which is returned as spelled in the table.
    std::string candidate = normalizedLocale(preferred);
    while (!candidate.empty()) {
      const auto match = std::find_if(available.begin(), available.end(), [&](const auto& id) {
        return normalizedLocale(id) == candidate;
      });
      if (match != available.end()) return *match;
      const std::size_t cut = candidate.rfind('_');
      // When no separator is left and nothing matched, the next preferred language is tried; an
      // empty list, or no match at all, ends in "en".
      if (cut == std::string::npos) break;
      candidate.resize(cut);
    }
  }
  return "en";
}

std::string ZIRMessagingPreferredLocale() {
  return ZIRMessagingPreferredLocaleFor(platform::Locale::preferredLanguages());
}

bool ZIRMessagingLocaleDidChange() {
  const std::optional<platform::Value> stored =
      ZULUserDefaults::standardUserDefaults()->stringForKey(kZIRMessagingUserDefaultsLocaleKey);
  // A missing stored value, or one that is not a string, counts as a change.
  if (!stored || stored->asString() == nullptr) return true;
  return *stored->asString() != ZIRMessagingPreferredLocale();
}

const char* ZIRMessagingClassNameOfValue(const platform::Value& value) {
  // Any type not listed here is named "NSNumber".
  switch (value.type()) {
  case platform::Value::Type::Null:
    return "NSNull";
  case platform::Value::Type::String:
    return "NSString";
  case platform::Value::Type::Data:
    return "NSData";
  case platform::Value::Type::Date:
    return "NSDate";
  case platform::Value::Type::Array:
    return "NSArray";
  case platform::Value::Type::Dictionary:
    return "NSDictionary";
  case platform::Value::Type::Object:
    return "NSObject";
  default:
    return "NSNumber";
  }
}

std::string ZIRMessagingHexStringFromData(const platform::Data& data) {
  return platform::hex::encode(data);
}

std::optional<std::string> ZIRMessagingAPNSTokenString(const std::optional<platform::Data>& token,
                                                       bool sandbox) {
  if (!token) return std::nullopt;
  // No token gives no text. Otherwise the prefix is "s_" for sandbox and "p_" for production,
  // followed by two hex digits per byte of the token.
  return (sandbox ? "s_" : "p_") + ZIRMessagingHexStringFromData(*token);
}

bool ZIRMessagingIsProductionApp() {
  // A simulator is answered as production, with an error logged.
  if (ZULAppEnvironmentUtil::isSimulator()) {
    ZIRMessagingLoggerError(kCodeProfileProblem, "Running InstanceID on a simulator doesn't have "
                                                 "APNS. Use prod profile by default.");
    return true;
  }
  // App Store builds are production without asking the notification service.
  if (ZULAppEnvironmentUtil::isFromAppStore()) return true;
  // No provisioning profile ships with an application here: the stand-in device token says
  // which push environment it belongs to.
  const bool sandbox = platform::LocalRemoteNotificationService::isSandbox();
  ZIRMessagingLoggerDebug(kCodeAPNSEnvironment, "APNS Environment in profile: %@",
                          {std::string(sandbox ? "development" : "production")});
  return !sandbox;
}

bool ZIRMessagingUsesSandboxAPNS() {
  static std::once_flag once;
  static bool sandbox = false;
  // Computed on the first call only, and concurrent first callers wait for it; later changes to
  // the environment are not seen.
  std::call_once(once, [] { sandbox = !ZIRMessagingIsProductionApp(); });
  return sandbox;
}

std::string zcm_string(const platform::Dictionary& dictionary) {
  std::string result;
  for (const auto& [key, value] : dictionary) {
    // Only string values are joined, in the dictionary's iteration order: {a:"1", b:2, c:"3"}
    // gives "a:1|c:3".
    if (const std::string* text = value.asString()) result += key + ":" + *text + "|";
  }
  // Drops the trailing "|"; an empty dictionary, or one without strings, gives "".
  if (!result.empty()) result.pop_back();
  return result;
}

bool zcm_hasNonStringKeysOrValues(const platform::Dictionary& dictionary) {
  return std::any_of(dictionary.begin(), dictionary.end(),
                     [](const auto& entry) { return entry.second.asString() == nullptr; });
}

platform::Dictionary zcm_trimNonStringValues(const platform::Dictionary& dictionary) {
  platform::Dictionary trimmed;
  for (const auto& [key, value] : dictionary) {
    // Keeps the entries whose values are strings and drops the rest.
    if (value.asString() != nullptr) trimmed.set(key, value);
  }
  return trimmed;
}

const std::string* ZIRMessagingNonEmptyString(const platform::Dictionary& payload,
                                              std::string_view key) {
  const std::string* text = payload.findString(key);
  // An empty string counts as absent and gives null.
  return text && !text->empty() ? text : nullptr;
}
