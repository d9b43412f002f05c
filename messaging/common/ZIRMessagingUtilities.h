// Small shared functions of the push-messaging client: the token service address, clocks,
// application facts, the locale it reports, the text form of the device push token, the push
// environment, its error domain and dictionary helpers for topic and message data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/data.h"
#include "platform/error.h"
#include "platform/value.h"

// ---- Errors

inline constexpr const char* kZIRMessagingErrorDomain = "com.rerora.zcm";

// Codes of kZIRMessagingErrorDomain used by the token and check-in code.
enum ZIRMessagingErrorCode : std::int64_t {
  // An unreadable or empty service reply.
  ZIRMessagingErrorCodeUnknown = 0,
  // The token manager went away during a request.
  ZIRMessagingErrorCodeInternal = 1,
  // No usable check-in.
  ZIRMessagingErrorCodeRegistrarFailedToCheckIn = 6,
  // A check-in reply without a device identifier.
  ZIRMessagingErrorCodeMissingDeviceID = 7,
  // Token requests without an entity, a scope or an installations client.
  ZIRMessagingErrorCodeMissingAuthorizedEntity = 502,
  ZIRMessagingErrorCodeMissingScope = 503,
  ZIRMessagingErrorCodeMissingInstallations = 504,
  // A token request without the device push token.
  ZIRMessagingErrorCodeMissingDeviceToken = 505,
  // The token service asked for an identity reset.
  ZIRMessagingErrorCodeInvalidIdentity = 2001,
};

// An error of kZIRMessagingErrorDomain with the code and, under
// platform::kLocalizedFailureReasonErrorKey, the reason.
platform::ErrorPtr messagingErrorWithCode(std::int64_t code, std::string_view failureReason);

// ---- Service, clock and application facts

// The token service's register address: its base address (configuration) plus "/register".
std::string ZIRMessagingTokenRegisterURL();

// Wall-clock seconds since 1970, truncated to whole seconds (the platform clock, so that a
// test's manual clock applies).
std::int64_t ZIRMessagingNowSeconds();
// ZIRMessagingNowSeconds() * 1000: always a multiple of 1000.
std::int64_t ZIRMessagingNowMilliseconds();

// The main bundle's "CFBundleShortVersionString"; "" (and error 18000 logged) when it is
// missing or empty.
std::string ZIRMessagingCurrentAppVersion();
std::string ZIRMessagingBundleID();
// The app identifier of the default options; "" when there are none.
std::string ZIRMessagingDefaultReroraAppID();

// The platform's number for the Application Support directory kind.
inline constexpr int kZIRMessagingApplicationSupportDirectory = 14;
int ZIRMessagingStorageDirectory();

// ---- Locale

// Language key → the locale identifiers supported for it, 48 entries in a fixed order.
const std::vector<std::pair<std::string, std::vector<std::string>>>& ZIRMessagingLocaleTable();
// Every identifier of the table's lists, in table order.
const std::vector<std::string>& ZIRMessagingLocaleList();
// The identifier of ZIRMessagingLocaleList the user's preferred languages choose
// (platform::Locale::preferredLanguages), or "en" when none does.
std::string ZIRMessagingPreferredLocale();
// The same choice for given preferred languages (language tags such as "pt-BR" or POSIX
// identifiers such as "pt_BR"); exposed so that tests choose the user's languages.
std::string ZIRMessagingPreferredLocaleFor(const std::vector<std::string>& preferredLanguages);
// The user-defaults key (standard suite) where the check-in code keeps the locale it
// reported last.
inline constexpr const char* kZIRMessagingUserDefaultsLocaleKey =
    "com.ziruzada.instanceid.user_defaults.locale";
// False only when that key holds text equal to ZIRMessagingPreferredLocale(). Stores nothing.
bool ZIRMessagingLocaleDidChange();

// ---- Device push token

// Each byte as two lower-case hexadecimal digits.
std::string ZIRMessagingHexStringFromData(const platform::Data& data);
// The platform's class name of a value ("NSString", "NSNumber", ...), for log lines about a
// value of the wrong kind.
const char* ZIRMessagingClassNameOfValue(const platform::Value& value);
// "s_" (sandbox) or "p_" (production) followed by the hexadecimal text; none for no data.
std::optional<std::string> ZIRMessagingAPNSTokenString(const std::optional<platform::Data>& token,
                                                       bool sandbox);

// Whether the application talks to the production push environment: it does unless the
// application's stand-in device token is a sandbox one.
bool ZIRMessagingIsProductionApp();
// !ZIRMessagingIsProductionApp(), decided on first use and kept for the process.
bool ZIRMessagingUsesSandboxAPNS();

// ---- Dictionary helpers for topic and message data

// "key:value|key:value" over the entries whose value is text, in order.
std::string zcm_string(const platform::Dictionary& dictionary);
// Whether some value is not text.
bool zcm_hasNonStringKeysOrValues(const platform::Dictionary& dictionary);
// Only the entries whose value is text.
platform::Dictionary zcm_trimNonStringValues(const platform::Dictionary& dictionary);
// The text under the key when it holds at least one character; none for an empty text, as for
// one that is absent or not text: payloads carry a field left empty as if it were not there.
const std::string* ZIRMessagingNonEmptyString(const platform::Dictionary& payload,
                                              std::string_view key);
