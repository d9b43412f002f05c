/*
 * Cleans event parameter dictionaries in one pass over the input. Each name goes through
 * APMIsValidParameterName, and each value becomes an APMValue and is checked by the data type
 * validator. An array is cleaned by APMSanitizedArrayParameter, which cleans each element by
 * calling APMSanitizedEventParameters again as an item. Repairs and error records gather in a
 * separate fix dictionary beside a removal list. The result is then rebuilt in the input's order
 * with the fixes applied, and its public parameters are trimmed to the remote-configured limit.
 */
#include "analytics/data/model/APMParameterSanitizer.h"

#include <algorithm>
#include <string>
#include <vector>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMServices.h"
#include "platform/format.h"
#include "platform/keyed_archive.h"

namespace {

// Names and error subjects are cut at this many scalars.
constexpr std::int64_t kNameLimit = 40;
// The most elements an oversized array keeps. The rest are dropped without a record for each.
constexpr std::size_t kMaxArrayElements = 200;

// Example: "screen_view" is a key of the public-to-internal event map, so it counts as
// internal-style. Its values then also face the internal value checks. Without a name, an event is
// never internal-style.
bool isInternalStyleEvent(std::optional<std::string_view> eventName) {
  if (!eventName) return false;
  return APMEventNameMap().contains(*eventName) ||
         (!eventName->empty() && eventName->front() == '_');
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An "_ev" that an earlier cleaning already cut to the limit: the limit's scalars and "...".
bool isCutErrorValue(const std::string& text, std::uint64_t length, std::int64_t limit) {
  // Example: with a limit of 100, a 103-scalar value that ends in "..." counts as already cut and
  // is not cut again.
  return static_cast<std::int64_t>(length) == limit + 3 && endsWith(text, "...");
}

}  // namespace

bool APMIsValidParameterName(std::string_view name, bool isPublic,
                             platform::Dictionary& fixParameters) {
  const std::optional<platform::Value> object = platform::Value(name);
  std::int64_t failure = kAPMValidationFailureNone;
  // Public names must pass both checks, and other names only the internal one. Because of
  // short-circuiting, failure holds the reason from the first check that failed.
  if ((!isPublic || APMDataTypeValidator::isValidPublicEventParameterName(object, &failure)) &&
      APMDataTypeValidator::isValidInternalEventParameterName(object, &failure))
    return true;
  // A refusal is recorded only when the validator gave a reason and no "_err" exists yet.
  if (failure != kAPMValidationFailureNone && !fixParameters.contains("_err")) {
    const std::int64_t error = failure == kAPMValidationFailureReserved
                                   ? kAPMErrorCodeParameterNameIsReserved
                                   : kAPMErrorCodeInvalidParameterName;
    // The name goes in as the fifth argument only when it is longer than 40 scalars, for example
    // 45, and none is passed for a 12-scalar name.
    const std::optional<platform::Value> lengthSource =
        static_cast<std::int64_t>(apm_UTF32Length(name)) > kNameLimit
            ? object
            : std::optional<platform::Value>();
    APMRecordParameterError(fixParameters, error, object, kNameLimit, lengthSource);
  }
  return false;
}

APMValuePtr APMSanitizedArrayParameter(const platform::Array& array, std::string_view parameterName,
                                       std::optional<std::string_view> eventName,
                                       platform::Dictionary& fixParameters, bool isNested,
                                       bool isPublic, std::int64_t* failureCode) {
  std::int64_t failure = kAPMValidationFailureNone;
  // Without an event name, an empty name is checked.
  const bool valid = APMDataTypeValidator::isValidArrayParamForEvent(
      eventName.value_or(std::string_view()), parameterName, array.size(), isNested, &failure);
  // The failure is reported even for a valid array, so the caller still learns of other outcomes.
  if (failureCode != nullptr) *failureCode = failure;
  // An invalid array is refused unless its only fault is size; an oversized one is cut below
  // instead.
  if (!valid && failure != kAPMValidationFailureArrayTooLarge) return nullptr;

  // Example: 250 elements keep indices 0 to 199.
  const std::size_t kept = std::min(array.size(), kMaxArrayElements);
  platform::Array cleaned;
  cleaned.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    const platform::Value& element = array[i];
    std::int64_t itemFailure = kAPMValidationFailureNone;
    if (APMDataTypeValidator::isValidArrayParamItem(element, &itemFailure)) {
      // An element that passes is cleaned as an item. An empty dictionary comes back as none and
      // is left out, so the array can shrink.
      if (auto item = APMSanitizedEventParameters(*element.asDictionary(), eventName, isPublic,
                                                  /*isItem=*/true))
        cleaned.emplace_back(std::move(*item));
    } else {
      // The subject names the position, such as "items[3]".
      const std::string subject = std::string(parameterName) + "[" + std::to_string(i) + "]";
      APMRecordParameterError(fixParameters, kAPMErrorCodeInvalidParameterValue,
                              platform::Value(subject), kNameLimit, std::nullopt);
    }
  }
  // What initWithArray would store, without its copy of 200 cleaned dictionaries.
  return APMValue::initWithValueType(APMValue::kArray, platform::Value(std::move(cleaned)));
}

std::optional<platform::Dictionary>
APMSanitizedEventParameters(const platform::Dictionary& parameters,
                            std::optional<std::string_view> eventName, bool isPublic, bool isItem) {
  // An empty input gives none, not an empty dictionary.
  if (parameters.empty()) return std::nullopt;
  const auto remoteConfig = APMMeasurementRemoteConfig();
  const bool internalStyle = isInternalStyleEvent(eventName);

  platform::Dictionary fix;
  // The removal list, by position in the input.
  std::vector<bool> removed(parameters.size(), false);
  std::size_t removedCount = 0;
  std::size_t position = 0;
  for (const auto& [name, object] : parameters) {
    const std::size_t index = position++;
    if (!APMIsValidParameterName(name, isPublic, fix)) {
      removed[index] = true;
      ++removedCount;
      continue;
    }
    APMValuePtr value = APMValue::valueFromObject(object, /*allowArray=*/true);
    if (value == nullptr) {
      removed[index] = true;
      ++removedCount;
      APMLog(3, 18015, "Event parameter value must be of type NSString, NSNumber or NSArray. Type",
             {platform::Value(platform::classNameOf(object))});
      continue;
    }
    // Only plain inputs are written into fix, so an input that is already an object reaches the
    // result unchanged unless an error record shares its name.
    const bool plainInput = !object.isObject();
    // The array may be refused below, leaving no value to ask.
    const bool isArray = value->isArray();
    std::int64_t failure = kAPMValidationFailureNone;
    bool keep = true;
    // For public callers the public value check runs first, and failing it drops the parameter.
    if (isPublic &&
        !APMDataTypeValidator::isValidPublicEventParameterValue(platform::Value(value), &failure)) {
      keep = false;
    } else if (name == "_ev") {
      // The error value is cut rather than refused, so that the error it describes survives.
      if (const auto text = value->stringValue()) {
        // A value over the configured length is handed to APMAddErrorValueParameters with the
        // limit; a value within the limit stays as it is.
        const std::int64_t limit = remoteConfig->maxInternalEventParameterValueLength();
        const std::uint64_t length = apm_UTF32Length(*text);
        if (static_cast<std::int64_t>(length) > limit && !isCutErrorValue(*text, length, limit))
          APMAddErrorValueParameters(fix, platform::Value(*text), limit, platform::Value(*text));
      }
    } else {
      if (internalStyle && !APMDataTypeValidator::isValidInternalEventParameterValue(
                               platform::Value(value), &failure)) {
        keep = false;
      } else if (isArray && plainInput) {
        const APMValuePtr cleaned = APMSanitizedArrayParameter(
            *value->arrayValue(), name, eventName, fix, isItem, isPublic, &failure);
        keep = cleaned != nullptr;
        if (keep) value = cleaned;
      }
    }

    if (keep) {
      // Kept with a failure means an oversized array that was cut, and that is recorded here.
      if (isArray && failure != kAPMValidationFailureNone)
        APMRecordArrayParameterError(fix, failure, name, eventName.value_or(std::string_view()));
      // An entry the error record already holds stays: the first error wins.
      if (plainInput && !fix.contains(name)) fix.set(name, platform::Value(value));
      continue;
    }
    removed[index] = true;
    ++removedCount;
    // A value that is too long records its name together with its text when it is a string.
    if (failure == kAPMValidationFailureTooLong) {
      const auto text = value->stringValue();
      APMRecordParameterError(fix, kAPMErrorCodeInvalidParameterValue, platform::Value(name),
                              kNameLimit,
                              text ? std::optional<platform::Value>(*text) : std::nullopt);
    }
    if (isArray && failure != kAPMValidationFailureNone)
      APMRecordArrayParameterError(fix, failure, name, eventName.value_or(std::string_view()));
  }

  // When every parameter is refused, only the error records come back. That is a dictionary,
  // possibly empty, not none.
  if (removedCount == parameters.size()) return fix;
  platform::Dictionary result;
  // Plain inputs always put a fix entry, so this copy is taken only when every input value was
  // already an object and nothing was refused.
  if (removedCount == 0 && fix.empty()) {
    result = parameters;
  } else {
    // The input's order, each entry replaced by its fix where there is one, then the fixes
    // for names the input does not keep.
    position = 0;
    for (const auto& [name, object] : parameters) {
      if (removed[position++]) continue;
      const platform::Value* fixed = fix.find(name);
      result.set(name, fixed != nullptr ? *fixed : object);
    }
    // What remains are the error entries such as "_err", "_ev" and "_el", placed after the input's
    // names.
    for (auto& [name, value] : fix)
      if (!result.contains(name)) result.set(name, std::move(value));
  }

  if (isItem) {
    // With item-scoped custom parameters disabled the allowance is 0, so any custom name in an
    // item triggers the trim.
    const std::int32_t allowance = remoteConfig->itemScopedCustomParameterEnabled()
                                       ? remoteConfig->maxItemScopedCustomParameters()
                                       : 0;
    // Example: an allowance of 10 with 12 custom item parameters removes 2 of them and sets the
    // limit-reached code.
    if (APMCountPublicParameters(result, /*customItemOnly=*/true) > allowance) {
      APMTrimParametersToLimit(result, allowance, /*spareItemParameters=*/true);
      APMSetErrorCodeIfAbsent(result, allowance > 0
                                          ? kAPMErrorCodeItemScopedCustomParameterLimitReached
                                          : kAPMErrorCodeCustomParamsInArrayElement);
      APMLog(0, 18016, "Item cannot contain custom parameters");
    }
  } else {
    // For an event, every public name counts toward the limit, standard item parameters included.
    const std::int32_t limit = remoteConfig->maxPublicEventParams();
    if (APMCountPublicParameters(result, /*customItemOnly=*/false) > limit) {
      APMTrimParametersToLimit(result, limit, /*spareItemParameters=*/false);
      APMSetErrorCodeIfAbsent(result, kAPMErrorCodeParameterLimitReached);
      APMLog(1, 18017, platform::format("Event cannot contain more than %d parameters", {limit}));
    }
  }
  return result;
}

bool APMValidateValueAndCurrency(platform::Dictionary& parameters) {
  const platform::Value* value = parameters.find("value");
  // Without a "value" there is nothing to check.
  if (value == nullptr) return true;
  const std::int64_t limit = APMMeasurementRemoteConfig()->maxInternalEventParameterValueLength();
  // A non-numeric value is removed and its error recorded before the currency is looked at.
  if (!APMDataTypeValidator::isValidNumericValue(*value)) {
    parameters.erase("value");
    APMRecordParameterError(parameters, kAPMErrorCodeValueIsNotNumeric, platform::Value("value"),
                            limit, std::nullopt);
    return false;
  }
  const platform::Value* currency = parameters.find("currency");
  // A missing currency is passed as none, and the validator decides whether that is valid.
  if (APMDataTypeValidator::isValidCurrencyCode(
          currency != nullptr ? std::optional<platform::Value>(*currency) : std::nullopt))
    return true;
  APMLog(3, 18014,
         "Value parameter discarded. You must also supply a 3-letter ISO_4217 currency code in "
         "the currency parameter.");
  // Only "value" is removed; an invalid "currency" stays.
  parameters.erase("value");
  APMRecordParameterError(parameters, kAPMErrorCodeCurrencyCodeIsMissingOrInvalid,
                          platform::Value("currency"), limit, std::nullopt);
  return false;
}

namespace {

// With customItemOnly, standard item parameters do not count; "_" names never count.
bool countsAsPublic(const std::string& name, bool customItemOnly) {
  return APMIsPublicName(platform::Value(name)) &&
         !(customItemOnly && APMIsItemParameterName(name));
}

}  // namespace

std::int32_t APMCountPublicParameters(const platform::Dictionary& parameters, bool customItemOnly) {
  std::int32_t count = 0;
  for (const auto& entry : parameters)
    if (countsAsPublic(entry.first, customItemOnly)) ++count;
  return count;
}

void APMTrimParametersToLimit(platform::Dictionary& parameters, std::int32_t limit,
                              bool spareItemParameters) {
  // The flag doubles as customItemOnly, so the parameters it spares are neither counted nor
  // removed.
  std::int32_t count = APMCountPublicParameters(parameters, spareItemParameters);
  if (count <= limit) return;
  std::vector<std::string> names = parameters.keys();
  // Removal runs from the end of ascending order. Example: "a", "b", "c" with a limit of 1 removes
  // "c", then "b".
  std::sort(names.begin(), names.end());
  for (auto it = names.rbegin(); it != names.rend() && count > limit; ++it) {
    if (!countsAsPublic(*it, spareItemParameters)) continue;
    parameters.erase(*it);
    --count;
  }
}

void APMTrimPublicParameters(platform::Dictionary& parameters, std::int32_t limit) {
  APMTrimParametersToLimit(parameters, limit, /*spareItemParameters=*/false);
}
