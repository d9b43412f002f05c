/*
 * Checks event names, parameters, user properties and conditional user property fields against
 * length, character and reserved-name rules, logging each rejection with a code in the 13000 range
 * and reporting a failure kind through an optional out-pointer. The checks build on each other:
 * isValidString handles presence, type and length in Unicode scalars, isValidInternalName adds the
 * letters-digits-underscore rule, isValidPublicName adds a leading letter, and the public checks
 * then add reserved names and prefixes. Value checks first require an APMValue and length-check
 * only string values. The rest names error codes, records errors into event parameters as _err,
 * _ev and _el, or logs them as internal _err events.
 */
#include "analytics/data/model/APMDataTypeValidator.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <utility>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/model/APMLogSupport.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMServices.h"
#include "platform/format.h"
#include "platform/keyed_archive.h"
#include "platform/text.h"

namespace {

// Log codes for this file's messages; kStringCode is shared by wrong-type, too-long and too-short
// strings.
constexpr std::int64_t kStringCode = 13000;
constexpr std::int64_t kMissingCode = 13001;
constexpr std::int64_t kCharactersCode = 13002;
constexpr std::int64_t kStartCode = 13003;
constexpr std::int64_t kNilValueCode = 13004;
constexpr std::int64_t kNotValueCode = 13005;
constexpr std::int64_t kReservedEventNameCode = 13006;
constexpr std::int64_t kReservedEventPrefixCode = 13007;
constexpr std::int64_t kReservedParameterPrefixCode = 13008;
constexpr std::int64_t kReservedUserPropertyNameCode = 13009;
constexpr std::int64_t kReservedUserPropertyPrefixCode = 13010;
constexpr std::int64_t kNumericCode = 13011;
constexpr std::int64_t kCurrencyCode = 13012;
constexpr std::int64_t kArrayParameterCode = 13013;
constexpr std::int64_t kArrayItemCode = 13014;

// Length limits counted in Unicode scalars by scalarLength, except the currency code, which is
// counted in UTF-16 units.
constexpr std::int64_t kEventNameMaxLength = 40;
constexpr std::int64_t kOriginMaxLength = 32;
constexpr std::int64_t kUserPropertyNameMaxLength = 24;
constexpr std::int64_t kUserPropertyValueMaxLength = 36;
constexpr std::int64_t kLongUserPropertyValueMaxLength = 256;
constexpr std::int64_t kCurrencyCodeLength = 3;
// An array with more than this many items fails isValidArrayParamForEvent.
constexpr std::uint64_t kMaxArrayItems = 200;
// How many scalars of the subject are kept in _ev for an array parameter error.
constexpr std::int64_t kArrayErrorSubjectLimit = 40;

// Origins ending in this are treated as forwarded; the suffix is stripped before the name check.
constexpr std::string_view kForwardedOriginSuffix = "+rtm";
// Public event, parameter and user property names starting with any of these are rejected.
constexpr std::array<std::string_view, 3> kReservedPrefixes = {"ziruzada_", "rerora_", "da_"};

// Callers may pass null when they do not want the failure kind.
void setFailure(std::int64_t* failureCode, std::int64_t value) {
  if (failureCode != nullptr) *failureCode = value;
}

// Parameter and user property values are the caller's data, not the caller's mistakes in
// code, so their rejections are warnings.
std::int64_t levelForKind(std::int64_t type) {
  return type == kAPMValidationKindEventParameterValue ||
                 type == kAPMValidationKindUserPropertyValue
             ? kAPMLogLevelWarning
             : kAPMLogLevelError;
}

// An absent value and an explicit null are treated the same.
bool isNil(const std::optional<platform::Value>& object) {
  return !object.has_value() || object->isNull();
}

// A scalar count, so "é", two bytes in UTF-8, counts as 1.
std::int64_t scalarLength(std::string_view text) {
  return static_cast<std::int64_t>(apm_UTF32Length(text));
}

// Well-formed text whose every scalar is a Unicode letter (not a digit, not a mark).
bool isAllLetters(std::string_view text) {
  // Everything must be alphanumeric first; the loop then rejects ill-formed sequences (c < 0) and
  // any scalar that is a decimal digit. Example: "a1" passes the first test but fails on "1".
  if (!platform::text::isAlphanumericOr(text, "")) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // U8_NEXT works with 32-bit indices, so the length is clamped to fit.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0 || platform::text::isDecimalDigits(text.substr(start, i - start))) return false;
  }
  return true;
}

// The first scalar of non-empty, well-formed text.
std::string_view firstScalar(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t end = 0;
  UChar32 c;
  // U8_NEXT moves end past exactly one scalar, so end is that scalar's byte length: 1 for "a", 2
  // for "é".
  U8_NEXT(bytes, end, length, c);
  (void)c;
  return text.substr(0, static_cast<std::size_t>(end));
}

// The element count of a plain array or of an array APMValue.
std::optional<std::size_t> arrayCountOf(const platform::Value& object) {
  // Plain arrays are tried first, then APMValues wrapping an array; anything else gives none.
  if (const platform::Array* array = object.asArray()) return array->size();
  if (const APMValuePtr value = APMValueOf(object)) {
    if (const platform::Array* array = value->arrayValue()) return array->size();
  }
  return std::nullopt;
}

// The first `limit` scalars followed by "...". The cut falls between scalars; an ill-formed
// byte sequence counts as one scalar, as in apm_UTF32Length.
std::string trimmedToScalars(std::string_view text, std::int64_t limit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int64_t>(text.size());
  std::int64_t end = 0;
  // Stops after limit scalars or at the end of the text. Example: "abcdef" with limit 3 gives
  // "abc...". The ellipsis is added even when nothing was cut, so callers call this only when the
  // text is over the limit.
  for (std::int64_t count = 0; count < limit && end < length; ++count) {
    UChar32 c;
    U8_NEXT(bytes, end, length, c);
    (void)c;
  }
  std::string trimmed(text.substr(0, static_cast<std::size_t>(end)));
  trimmed += "...";
  return trimmed;
}

}  // namespace

// Never destroyed: errors are still logged on worker queues while the process exits.
const std::map<std::int64_t, std::string>& APMErrorCodeNames() {
  // Maps each known error code to its name; a code not listed has no entry.
  static const auto& names = *new std::map<std::int64_t, std::string>{
      {kAPMErrorCodeNoError, "NoError"},
      {kAPMErrorCodeInvalidVIZAppID, "InvalidVIZAppID"},
      {kAPMErrorCodeInvalidEventName, "InvalidEventName"},
      {kAPMErrorCodeInvalidParameterName, "InvalidParameterName"},
      {kAPMErrorCodeInvalidParameterValue, "InvalidParameterValue"},
      {kAPMErrorCodeParameterLimitReached, "ParameterLimitReached"},
      {kAPMErrorCodeInvalidUserPropertyName, "InvalidUserPropertyName"},
      {kAPMErrorCodeUserPropertyValueTooLong, "UserPropertyValueTooLong"},
      {kAPMErrorCodeEventLimitReached, "EventLimitReached"},
      {kAPMErrorCodeUserPropertyLimitReached, "UserPropertyLimitReached"},
      {kAPMErrorCodeConversionEventLimitReached, "ConversionEventLimitReached"},
      {kAPMErrorCodeEventIsBlocked, "EventIsBlocked"},
      {kAPMErrorCodeUserPropertyIsBlocked, "UserPropertyIsBlocked"},
      {kAPMErrorCodeEventNameIsReserved, "EventNameIsReserved"},
      {kAPMErrorCodeParameterNameIsReserved, "ParameterNameIsReserved"},
      {kAPMErrorCodeUserPropertyNameIsReserved, "UserPropertyNameIsReserved"},
      {kAPMErrorCodePublicEventLimitReached, "PublicEventLimitReached"},
      {kAPMErrorCodeTooManyExtraParamEvents, "TooManyExtraParamEvents"},
      {kAPMErrorCodeValueIsNotNumeric, "ValueIsNotNumeric"},
      {kAPMErrorCodeCurrencyCodeIsMissingOrInvalid, "CurrencyCodeIsMissingOrInvalid"},
      {kAPMErrorCodeInvalidArrayParamName, "InvalidArrayParamName"},
      {kAPMErrorCodeInvalidArrayParamEventName, "InvalidArrayParamEventName"},
      {kAPMErrorCodeInvalidArrayParamNesting, "InvalidArrayParamNesting"},
      {kAPMErrorCodeCustomParamsInArrayElement, "CustomParamsInArrayElement"},
      {kAPMErrorCodeItemScopedCustomParameterLimitReached, "ItemScopedCustomParameterLimitReached"},
  };
  return names;
}

std::string APMValidationMessage(std::int64_t type, std::string_view suffix) {
  static constexpr std::array<const char*, 10> kSubjects = {
      "Event name",
      "Event origin",
      "Event parameter name",
      "Event parameter value",
      "User property name",
      "User property value",
      "Screen parameter value",
      "Conditional user property origin",
      "Conditional user property name",
      "Conditional user property value",
  };
  // Indexed by validation kind; a kind outside 0 to 9 gets "Object". Example: kind 4 with " cannot
  // be nil" gives "User property name cannot be nil".
  std::string message = type >= 0 && type < static_cast<std::int64_t>(kSubjects.size())
                            ? kSubjects[static_cast<std::size_t>(type)]
                            : "Object";
  message += suffix;
  return message;
}

bool APMValueObjectCheck(const std::optional<platform::Value>& object, std::int64_t type,
                         std::int64_t* failureCode) {
  // Reset to None so a passing check leaves no earlier failure behind.
  setFailure(failureCode, kAPMValidationFailureNone);
  if (isNil(object)) {
    setFailure(failureCode, kAPMValidationFailureMissing);
    APMLog(kAPMLogLevelWarning, kNilValueCode, APMValidationMessage(type, " cannot be nil"));
    return false;
  }
  // A present value that is not an APMValue fails as the wrong type, and its class name is logged.
  if (!APMValueOf(*object)) {
    setFailure(failureCode, kAPMValidationFailureWrongType);
    APMLog(kAPMLogLevelWarning, kNotValueCode,
           APMValidationMessage(type, " must be a APMValue instance. value"),
           {platform::classNameOf(*object)});
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidString(const std::optional<platform::Value>& object,
                                         std::int64_t minLength, std::int64_t maxLength,
                                         std::int64_t type, std::int64_t* failureCode) {
  // Reset first, as in every check here, so a pass reports None.
  setFailure(failureCode, kAPMValidationFailureNone);
  const std::int64_t level = levelForKind(type);
  if (isNil(object)) {
    setFailure(failureCode, kAPMValidationFailureMissing);
    APMLog(level, kMissingCode, APMValidationMessage(type, " is required and can't be nil"));
    return false;
  }
  // Any non-string value fails as the wrong type, and the value itself is logged.
  const std::string* string = object->asString();
  if (string == nullptr) {
    setFailure(failureCode, kAPMValidationFailureWrongType);
    APMLog(level, kStringCode, APMValidationMessage(type, " must be of type NSString"), {*object});
    return false;
  }
  // Empty text fails only when minLength is at least 1; with 0, as for parameter values, it passes
  // as length 0.
  if (minLength >= 1 && string->empty()) {
    setFailure(failureCode, kAPMValidationFailureMissing);
    // An empty value is an ordinary way of having none; only empty names are mistakes.
    if (type != kAPMValidationKindEventParameterValue &&
        type != kAPMValidationKindUserPropertyValue) {
      APMLog(level, kMissingCode, APMValidationMessage(type, " is required and can't be empty"));
    }
    return false;
  }
  // Example: with maxLength 40, a 41-scalar name fails as too long; the message names the limit
  // and the log carries the string.
  const std::int64_t length = scalarLength(*string);
  if (length > maxLength) {
    setFailure(failureCode, kAPMValidationFailureTooLong);
    APMLog(level, kStringCode,
           platform::format(
               APMValidationMessage(type, " is too long. The maximum supported length is %d"),
               {maxLength}),
           {*string});
    return false;
  }
  // Empty text was handled above, so this fires only when minLength is 2 or more.
  if (length < minLength) {
    setFailure(failureCode, kAPMValidationFailureTooShort);
    APMLog(level, kStringCode,
           platform::format(
               APMValidationMessage(type, " is too short. The minimum supported length is %d"),
               {minLength}),
           {*string});
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalName(const std::optional<platform::Value>& object,
                                               std::int64_t maxLength, std::int64_t type,
                                               std::int64_t* failureCode) {
  // minLength 1, so an internal name can never be empty.
  if (!isValidString(object, 1, maxLength, type, failureCode)) return false;
  const std::string& name = *object->asString();
  // Logged at error level whatever the kind, unlike isValidString's failures.
  if (!platform::text::isAlphanumericOr(name, "_")) {
    setFailure(failureCode, kAPMValidationFailureBadCharacters);
    APMLog(kAPMLogLevelError, kCharactersCode,
           APMValidationMessage(type, " must contain only letters, numbers, or underscores"),
           {name});
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidPublicName(const std::optional<platform::Value>& object,
                                             std::int64_t maxLength, std::int64_t type,
                                             std::int64_t* failureCode) {
  if (!isValidInternalName(object, maxLength, type, failureCode)) return false;
  const std::string& name = *object->asString();
  // Example: "_first" passes the character check but fails here, as does "1st".
  if (!isAllLetters(firstScalar(name))) {
    setFailure(failureCode, kAPMValidationFailureBadCharacters);
    APMLog(kAPMLogLevelError, kStartCode, APMValidationMessage(type, " must start with a letter"),
           {name});
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidValue(const std::optional<platform::Value>& object,
                                        std::int64_t minLength, std::int64_t maxLength,
                                        std::int64_t type, std::int64_t* failureCode) {
  if (!APMValueObjectCheck(object, type, failureCode)) return false;
  const APMValuePtr value = APMValueOf(*object);
  // Numbers and other non-string APMValues pass without any length check.
  if (!value->isString()) return true;
  // The wrapped platform value is checked, so string APMValues get the same length rules as plain
  // strings.
  return isValidString(value->value(), minLength, maxLength, type, failureCode);
}

bool APMDataTypeValidator::hasReservedPrefixes(std::string_view string) {
  return std::any_of(kReservedPrefixes.begin(), kReservedPrefixes.end(),
                     [&](std::string_view prefix) { return string.starts_with(prefix); });
}

bool APMDataTypeValidator::isValidPublicEventName(const std::optional<platform::Value>& object,
                                                  std::int64_t* failureCode) {
  if (!isValidPublicName(object, kEventNameMaxLength, kAPMValidationKindEventName, failureCode)) {
    return false;
  }
  const std::string& name = *object->asString();
  // "screen_view" is accepted before the reserved-name checks can reject it.
  if (name == "screen_view") return true;
  // A name known to the event name map is reserved unless it is on the list allowed for public
  // logging.
  if (APMEventNameMap().contains(name) &&
      !APMReservedEventNamesAllowedForPublicLogging().contains(name)) {
    setFailure(failureCode, kAPMValidationFailureReserved);
    APMLog(kAPMLogLevelError, kReservedEventNameCode, "Event name is reserved. Ignoring event",
           {name});
    return false;
  }
  if (hasReservedPrefixes(name)) {
    setFailure(failureCode, kAPMValidationFailureReserved);
    APMLog(kAPMLogLevelError, kReservedEventPrefixCode,
           "Event name uses reserved prefix. Ignoring event", {name});
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalEventName(const std::optional<platform::Value>& object,
                                                    std::int64_t* failureCode) {
  return isValidInternalName(object, kEventNameMaxLength, kAPMValidationKindEventName,
                             failureCode);
}

bool APMDataTypeValidator::isValidPublicEventParameterName(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  // Parameter names share the event-name limit of 40 scalars.
  if (!isValidPublicName(object, kEventNameMaxLength, kAPMValidationKindEventParameterName,
                         failureCode)) {
    return false;
  }
  const std::string& name = *object->asString();
  if (hasReservedPrefixes(name)) {
    setFailure(failureCode, kAPMValidationFailureReserved);
    APMLog(kAPMLogLevelError, kReservedParameterPrefixCode,
           "Parameter name uses reserved prefix. Ignoring parameter", {name});
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalEventParameterName(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  return isValidInternalName(object, kEventNameMaxLength, kAPMValidationKindEventParameterName,
                             failureCode);
}

bool APMDataTypeValidator::isValidPublicEventParameterValue(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  // The limit comes from remote configuration, and minLength 0 lets an empty string value pass.
  return isValidValue(object, 0, APMMeasurementRemoteConfig()->maxPublicEventParameterValueLength(),
                      kAPMValidationKindEventParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventParameterValue(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  // Same as the public check but with the internal limit from remote configuration.
  return isValidValue(object, 0,
                      APMMeasurementRemoteConfig()->maxInternalEventParameterValueLength(),
                      kAPMValidationKindEventParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidInternalEventOrigin(const std::optional<platform::Value>& object,
                                                      std::int64_t* failureCode) {
  return isValidInternalName(object, kOriginMaxLength, kAPMValidationKindEventOrigin,
                             failureCode);
}

bool APMDataTypeValidator::isValidForwardedEventOrigin(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  setFailure(failureCode, kAPMValidationFailureNone);
  const std::string* origin = isNil(object) ? nullptr : object->asString();
  // Missing and not-forwarded failures are reported without a log; a non-string value counts as
  // not forwarded rather than wrong type.
  if (isNil(object) || (origin != nullptr && origin->empty())) {
    setFailure(failureCode, kAPMValidationFailureMissing);
    return false;
  }
  if (origin == nullptr || !origin->ends_with(kForwardedOriginSuffix)) {
    setFailure(failureCode, kAPMValidationFailureNotForwarded);
    return false;
  }
  // Example: "app+rtm" is checked as the internal origin "app"; "+rtm" alone leaves an empty name,
  // which fails as missing and is logged.
  const std::string stripped = origin->substr(0, origin->size() - kForwardedOriginSuffix.size());
  return isValidInternalName(stripped, kOriginMaxLength, kAPMValidationKindEventOrigin,
                             failureCode);
}

bool APMDataTypeValidator::isValidPublicUserAttributeName(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  if (!isValidPublicName(object, kUserPropertyNameMaxLength, kAPMValidationKindUserPropertyName,
                         failureCode)) {
    return false;
  }
  const std::string& name = *object->asString();
  // A name found among the public names mapped to internal user properties is reserved.
  if (internalUserPropertyNamesByPublicName().contains(name)) {
    setFailure(failureCode, kAPMValidationFailureReserved);
    APMLog(kAPMLogLevelError, kReservedUserPropertyNameCode,
           "User property name is reserved. Ignoring user property", {name});
    return false;
  }
  if (hasReservedPrefixes(name)) {
    setFailure(failureCode, kAPMValidationFailureReserved);
    APMLog(kAPMLogLevelError, kReservedUserPropertyPrefixCode,
           "User property name uses reserved prefix. Ignoring user property", {name});
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidInternalUserAttributeName(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  return isValidInternalName(object, kUserPropertyNameMaxLength,
                             kAPMValidationKindUserPropertyName, failureCode);
}

bool APMDataTypeValidator::isValidPublicUserAttributeValue(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  // minLength 1, so an empty string value fails as missing, with no log since this is a value
  // kind.
  return isValidValue(object, 1, kUserPropertyValueMaxLength, kAPMValidationKindUserPropertyValue,
                      failureCode);
}

bool APMDataTypeValidator::isValidInternalUserAttributeValue(
    const std::optional<platform::Value>& object, const std::optional<platform::Value>& name,
    std::int64_t* failureCode) {
  // The user identifier, the click identifier and the hashed sign-in data are long by nature.
  const std::string* text = name ? name->asString() : nullptr;
  // These three names get the 256-scalar limit; any other name, or an absent or non-string one,
  // gets 36.
  const bool isLong = text != nullptr && (*text == "_id" || *text == "_gbraid" ||
                                          *text == "_psmvalue");
  return isValidValue(object, 1, isLong ? kLongUserPropertyValueMaxLength
                                        : kUserPropertyValueMaxLength,
                      kAPMValidationKindUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidScreenParameterValue(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  // A plain string, not an APMValue, of at least one scalar within the public parameter value
  // limit.
  return isValidString(object, 1, APMMeasurementRemoteConfig()->maxPublicEventParameterValueLength(),
                       kAPMValidationKindScreenParameterValue, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyOrigin(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  return isValidInternalName(object, kOriginMaxLength,
                             kAPMValidationKindConditionalUserPropertyOrigin, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyName(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  return isValidInternalName(object, kUserPropertyNameMaxLength,
                             kAPMValidationKindConditionalUserPropertyName, failureCode);
}

bool APMDataTypeValidator::isValidConditionalUserPropertyValue(
    const std::optional<platform::Value>& object, std::int64_t* failureCode) {
  // Same rule as a public user property value, reported under the conditional user property kind.
  return isValidValue(object, 1, kUserPropertyValueMaxLength,
                      kAPMValidationKindConditionalUserPropertyValue, failureCode);
}

bool APMDataTypeValidator::isValidNumericValue(const std::optional<platform::Value>& object,
                                               std::int64_t* failureCode) {
  if (!APMValueObjectCheck(object, kAPMValidationKindEventParameterValue, failureCode)) {
    return false;
  }
  const APMValuePtr value = APMValueOf(*object);
  // Only 64-bit integers and doubles pass; a numeric string fails.
  if (value->isInt64() || value->isDouble()) return true;
  setFailure(failureCode, kAPMValidationFailureNotNumeric);
  APMLog(kAPMLogLevelWarning, kNumericCode,
         APMValidationMessage(kAPMValidationKindEventParameterValue,
                              " must be specified with a numeric type. value"),
         {value->description()});
  return false;
}

bool APMDataTypeValidator::isValidCurrencyCode(const std::optional<platform::Value>& object,
                                               std::int64_t* failureCode) {
  if (!APMValueObjectCheck(object, kAPMValidationKindEventParameterValue, failureCode)) {
    return false;
  }
  // A non-string APMValue gives none and falls through to the failure.
  const std::optional<std::string> code = APMValueOf(*object)->stringValue();
  // Exactly three UTF-16 units, all letters: "USD" passes, "US1" and "USDX" fail.
  if (code && platform::text::utf16Length(*code) == kCurrencyCodeLength && isAllLetters(*code)) {
    return true;
  }
  setFailure(failureCode, kAPMValidationFailureInvalidCurrency);
  APMLog(kAPMLogLevelWarning, kCurrencyCode,
         platform::format(APMValidationMessage(kAPMValidationKindEventParameterValue,
                                               " must contain a %d-letter ISO_4217 currency code. "
                                               "value"),
                          {kCurrencyCodeLength}),
         {*object});
  return false;
}

bool APMDataTypeValidator::isValidArrayParamForEvent(std::string_view eventName,
                                                     std::string_view paramName,
                                                     std::uint64_t arrayCount,
                                                     bool isNestedArrayParam,
                                                     std::int64_t* failureCode) {
  setFailure(failureCode, kAPMValidationFailureNone);
  // Checked in order nesting, event name, parameter name, size; only the first failure is
  // reported.
  if (isNestedArrayParam) {
    setFailure(failureCode, kAPMValidationFailureArrayNested);
    APMLog(kAPMLogLevelError, kArrayParameterCode, "Nested array parameters are not allowed. Name",
           {paramName});
    return false;
  }
  if (!APMIsEcommerceEventName(eventName)) {
    setFailure(failureCode, kAPMValidationFailureArrayNotEcommerce);
    APMLog(kAPMLogLevelError, kArrayParameterCode,
           "Only ecommerce events are allowed to contain array parameters. Invalid ecommerce name",
           {eventName});
    return false;
  }
  if (paramName != "items") {
    setFailure(failureCode, kAPMValidationFailureArrayNotItems);
    APMLog(kAPMLogLevelError, kArrayParameterCode,
           APMValidationMessage(kAPMValidationKindEventParameterName,
                                " is an invalid ecommerce items. The name of array parameters for "
                                "ecommerce should be \"items\". Invalid parameter name"),
           {paramName});
    return false;
  }
  // Example: 200 items pass, 201 fail.
  if (arrayCount > kMaxArrayItems) {
    setFailure(failureCode, kAPMValidationFailureArrayTooLarge);
    APMLog(kAPMLogLevelError, kArrayParameterCode,
           platform::format("Array parameter has too many items. The maximum number of supported "
                            "items is %d. Invalid array size",
                            {kMaxArrayItems}),
           {arrayCount});
    return false;
  }
  return true;
}

bool APMDataTypeValidator::isValidArrayParamItem(const std::optional<platform::Value>& item,
                                                 std::int64_t* failureCode) {
  setFailure(failureCode, kAPMValidationFailureNone);
  // Only dictionaries pass; an absent item is logged as an empty value.
  if (item && item->isDictionary()) return true;
  setFailure(failureCode, kAPMValidationFailureArrayItemNotDictionary);
  APMLog(kAPMLogLevelError, kArrayItemCode, "Array param must be a dictionary. Parameters",
         {item.value_or(platform::Value())});
  return false;
}

void APMSetErrorCodeIfAbsent(platform::Dictionary& parameters, std::int64_t code) {
  // The first code recorded wins.
  if (!parameters.contains("_err")) parameters.set("_err", APMInt64Value(code));
}

void APMRecordParameterError(platform::Dictionary& parameters, std::int64_t code,
                             const std::optional<platform::Value>& subject, std::int64_t limit,
                             const std::optional<platform::Value>& lengthSource) {
  // Only the first error is recorded: any existing _ev, _el or _err leaves the parameters
  // unchanged.
  if (parameters.contains("_ev") || parameters.contains("_el") || parameters.contains("_err")) {
    return;
  }
  parameters.set("_err", APMInt64Value(code));
  APMAddErrorValueParameters(parameters, subject, limit, lengthSource);
}

void APMAddErrorValueParameters(platform::Dictionary& parameters,
                                const std::optional<platform::Value>& subject,
                                std::int64_t limit,
                                const std::optional<platform::Value>& lengthSource) {
  // Either key already present leaves the parameters unchanged.
  if (parameters.contains("_ev") || parameters.contains("_el")) return;
  std::string text;
  // The subject becomes "(nil)" when absent, the string itself, or otherwise its class name.
  if (isNil(subject)) {
    text = "(nil)";
  } else if (const std::string* string = subject->asString()) {
    text = *string;
  } else {
    text = platform::classNameOf(*subject);
  }
  // A negative limit counts as 0, leaving only "..." for any non-empty text. Example: limit 40 and
  // a 50-scalar string keep 40 scalars plus "...".
  const std::int64_t cut = std::max<std::int64_t>(limit, 0);
  if (scalarLength(text) > cut) text = trimmedToScalars(text, cut);
  parameters.set("_ev", platform::Value(APMValue::initWithString(text)));

  // _el is set only when a length source is given.
  if (isNil(lengthSource)) return;
  std::int64_t length = 0;
  // A string's length in scalars, an array's item count, otherwise 0.
  if (const std::optional<std::string> string = APMStringOf(*lengthSource)) {
    length = scalarLength(*string);
  } else if (const std::optional<std::size_t> count = arrayCountOf(*lengthSource)) {
    length = static_cast<std::int64_t>(*count);
  }
  parameters.set("_el", APMInt64Value(length));
}

void APMRecordArrayParameterError(platform::Dictionary& parameters, std::int64_t failureCode,
                                  std::string_view parameterName, std::string_view eventName) {
  std::int64_t code = kAPMErrorCodeNoError;
  std::string_view subject = parameterName;
  // Maps each array failure to an error code; the subject is the parameter name except for a
  // non-ecommerce event, which reports the event name.
  switch (failureCode) {
    case kAPMValidationFailureArrayNotEcommerce:
      code = kAPMErrorCodeInvalidArrayParamEventName;
      subject = eventName;
      break;
    case kAPMValidationFailureArrayNotItems:
      code = kAPMErrorCodeInvalidArrayParamName;
      break;
    case kAPMValidationFailureArrayTooLarge:
      code = kAPMErrorCodeTooManyExtraParamEvents;
      break;
    case kAPMValidationFailureArrayNested:
      code = kAPMErrorCodeInvalidArrayParamNesting;
      break;
    // Other failure kinds, including None, record nothing.
    default:
      return;
  }
  APMRecordParameterError(parameters, code, platform::Value(subject), kArrayErrorSubjectLimit,
                          std::nullopt);
}

void APMLogErrorEvent(std::int64_t code) {
  // NoError logs nothing.
  if (code == kAPMErrorCodeNoError) return;
  // Logged under origin "auto" as event "_err", carrying only the code.
  APMLogInternalEvent("auto", "_err", platform::Dictionary{{"_err", platform::Value(code)}});
}

void APMLogErrorEventWithValue(std::int64_t code, const std::optional<platform::Value>& subject,
                               std::int64_t limit, const std::optional<platform::Value>& value) {
  if (code == kAPMErrorCodeNoError) return;
  platform::Dictionary parameters{{"_err", APMInt64Value(code)}};
  bool reportLength = false;
  if (!isNil(value)) {
    const std::optional<std::string> string = APMStringOf(*value);
    // The length is always reported for an invalid parameter value or a too-long user property
    // value, otherwise only for text longer than limit. Example: limit 100 and a 120-scalar string
    // under another code give _el 120.
    reportLength = code == kAPMErrorCodeInvalidParameterValue ||
                   code == kAPMErrorCodeUserPropertyValueTooLong ||
                   (string && scalarLength(*string) > limit);
  }
  // The subject goes into _ev trimmed to limit either way.
  APMAddErrorValueParameters(parameters, subject, limit,
                             reportLength ? value : std::optional<platform::Value>());
  APMLogInternalEvent("auto", "_err", parameters);
}
