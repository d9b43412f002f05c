/*
 * Evaluates audience filter messages against values: each test object reads one number, string or
 * combined filter message once, keeps what it found wrong with it, and answers with true, false or
 * none (not evaluated). A number test parses its double bounds when it is built, but parses
 * decimal bounds only on the first decimal or integer comparison and keeps them, together with
 * their whole-number forms, for later integer comparisons. A string test computes its fault code
 * once, yet logs it again on every use, and compiles a regular expression on each check unless an
 * evaluation work object supplies it from its cache. The combined test charges one work unit,
 * sends the value to the number test or the string test by its type, and applies the complement
 * flag. The free functions at the end wrap a borrowed message in a new test on each call, so
 * nothing parsed is kept between calls.
 */
#include "analytics/audiences/audiences/APMAudienceComparisons.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "analytics/audiences/audiences/APMAudienceEvaluationWork.h"
#include "analytics/data/model/APMLogSupport.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/messages/APMServices.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace {

namespace FilterFields = APMPBFilterFields;
namespace NumberFields = APMPBNumberFilterFields;
namespace StringFields = APMPBStringFilterFields;

namespace Comparison = APMNumberFilterComparisonTypes;
namespace Match = APMStringFilterMatchTypes;

// A null value gives an empty context, so a log line can still be built for a missing value.
platform::Value valueContext(const APMValue* value) {
  return value != nullptr ? platform::Value(value->copy()) : platform::Value();
}

// A field that is set but holds text that is not a decimal number string counts the same as a
// missing field.
bool isDecimalField(const APMPBNumberFilter* filter, std::int32_t index) {
  if (!nano_has_field(filter, index)) return false;
  const std::optional<std::string> text = nano_get_string(filter, index);
  return text && APMIsDecimalNumberString(*text);
}

// The double of a decimal number string, read the same in every locale; none when it does not
// fit a double.
std::optional<double> parsedDouble(const std::optional<std::string>& text) {
  // std::from_chars rejects a leading '+', so it is stripped first: "+1.5" reads as 1.5, while
  // "++1" still fails on its second sign. A value out of double range ("1e400") and an "inf" that
  // parses but is not finite both give none.
  if (!text) return std::nullopt;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

bool caseSensitive(const APMPBStringFilter* filter) {
  return nano_has_field(filter, StringFields::kCaseSensitive) &&
         nano_get_bool(filter, StringFields::kCaseSensitive);
}

// What the validity check of a number filter logs, one bit per line, in the order logged.
constexpr std::uint32_t kNoComparisonType = 1u << 0;
// Each flag is a separate bit, so one between filter can carry both the missing-min and the
// missing-max fault and log two lines.
constexpr std::uint32_t kNoComparisonValue = 1u << 1;
constexpr std::uint32_t kNoMinComparisonValue = 1u << 2;
constexpr std::uint32_t kNoMaxComparisonValue = 1u << 3;
constexpr std::uint32_t kUnknownComparisonType = 1u << 4;
constexpr std::uint32_t kRealUnknownComparisonType = 1u << 5;

// kUnknown is the declared unknown value, and the default case covers any number outside the
// declared types. Both are faults, so a filter passes only with one of the four known comparisons
// and decimal text in each field that comparison needs.
std::uint32_t numberFaults(const APMPBNumberFilter* filter) {
  if (!nano_has_field(filter, NumberFields::kComparisonType)) return kNoComparisonType;
  switch (nano_get_int32(filter, NumberFields::kComparisonType)) {
  case Comparison::kLess:
  case Comparison::kGreater:
  case Comparison::kEqual:
    return isDecimalField(filter, NumberFields::kComparisonValue) ? 0 : kNoComparisonValue;
  case Comparison::kBetween:
    return (isDecimalField(filter, NumberFields::kMinComparisonValue) ? 0 : kNoMinComparisonValue) |
           (isDecimalField(filter, NumberFields::kMaxComparisonValue) ? 0 : kNoMaxComparisonValue);
  case Comparison::kUnknown:
    return kUnknownComparisonType;
  default:
    return kRealUnknownComparisonType;
  }
}

// The lines are logged in bit order, not in the order the faults were found.
void logNumberFaults(std::uint32_t faults, const APMPBNumberFilter* filter) {
  if (faults & kNoComparisonType)
    APMLog(kAPMLogLevelMonitoredError, 8006, "Number filter has no comparison type");
  if (faults & kNoComparisonValue) {
    APMLog(kAPMLogLevelMonitoredError, 8008,
           "Numeric filter does not have a valid comparison value. Filter",
           {APMMessageContext(filter)});
  }
  if (faults & kNoMinComparisonValue) {
    APMLog(kAPMLogLevelMonitoredError, 8009,
           "Numeric filter does not have a valid min comparison value. Filter",
           {APMMessageContext(filter)});
  }
  if (faults & kNoMaxComparisonValue) {
    APMLog(kAPMLogLevelMonitoredError, 8010,
           "Numeric filter does not have a valid max comparison value. Filter",
           {APMMessageContext(filter)});
  }
  if (faults & kUnknownComparisonType)
    APMLog(kAPMLogLevelMonitoredError, 8007, "Number filter has unknown comparison type");
  if (faults & kRealUnknownComparisonType)
    APMLog(kAPMLogLevelMonitoredError, 8011, "Number filter has a real unknown comparison type");
}

// The decimal path's values of a valid filter, each failure logged as a comparison logs it;
// none when one does not parse.
std::optional<APMAudienceComparisonValues> decimalValues(const APMPBNumberFilter* filter,
                                                         std::int32_t type) {
  // The lambda marks the whole set invalid when one field fails to parse. A field that is set but
  // empty is parsed as "" by value_or.
  APMAudienceComparisonValues values;
  auto fill = [&](std::int32_t index, std::optional<APMDecimalNumber>* slot, std::int64_t code,
                  const char* message) {
    *slot = APMDecimalNumberFromString(nano_get_string(filter, index).value_or(""));
    if (!*slot) {
      APMLog(kAPMLogLevelMonitoredError, code, message);
      values.valid = false;
    }
  };
  // Between needs both bounds before either one is parsed. If only one is present, a single 8003
  // line is logged and neither parse runs.
  switch (type) {
  case Comparison::kLess:
  case Comparison::kGreater:
  case Comparison::kEqual:
    if (!nano_has_field(filter, NumberFields::kComparisonValue)) {
      APMLog(kAPMLogLevelMonitoredError, 8001, "Number filter has no comparison value");
      values.valid = false;
    } else {
      fill(NumberFields::kComparisonValue, &values.comparisonValue, 8002,
           "Number filter comparison value is not a number");
    }
    break;
  case Comparison::kBetween:
    if (!nano_has_field(filter, NumberFields::kMinComparisonValue) ||
        !nano_has_field(filter, NumberFields::kMaxComparisonValue)) {
      APMLog(kAPMLogLevelMonitoredError, 8003,
             "Number filter does not have both min and max comparison values");
      values.valid = false;
    } else {
      fill(NumberFields::kMinComparisonValue, &values.minComparisonValue, 8004,
           "Number filter min comparison value is not a number");
      fill(NumberFields::kMaxComparisonValue, &values.maxComparisonValue, 8005,
           "Number filter max comparison value is not a number");
    }
    break;
  case Comparison::kUnknown:
    APMLog(kAPMLogLevelMonitoredError, 8000, "Number filter has unknown comparison type");
    values.valid = false;
    break;
  default:
    break;
  }
  // Every failed field has already logged its own line, so 8015 adds one summary line with the
  // filter after them.
  if (!values.isValid()) {
    APMLog(kAPMLogLevelMonitoredError, 8015,
           "Parsed decimal number comparison values are not valid. Audience filter will not be "
           "evaluated. Filter",
           {APMMessageContext(filter)});
    return std::nullopt;
  }
  return values;
}

// The decimal as an int64 when it is a whole number that fits one.
std::optional<std::int64_t> wholeNumber(const std::optional<APMDecimalNumber>& decimal) {
  // A description with a decimal point is never treated as whole, even "5.0". Text without one
  // that overflows int64 makes from_chars fail and also gives none.
  if (!decimal) return std::nullopt;
  const std::string text = decimal->description();
  if (text.find('.') != std::string::npos) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The message the validity check of a string filter logs before any compilation; 0 for a
// filter that passes it.
std::int64_t stringFault(const APMPBStringFilter* filter) {
  // The checks run in a fixed order: missing match type 9000, then an in-list filter with a
  // missing or empty list 9003, then the unknown type 9001, then a missing expression 9002. An
  // in-list filter therefore needs no expression.
  if (!nano_has_field(filter, StringFields::kMatchType)) return 9000;
  const std::int32_t matchType = nano_get_int32(filter, StringFields::kMatchType);
  if (matchType == Match::kInList) {
    const std::optional<NanoObjectArray> list =
        nano_get_array(filter, StringFields::kExpressionList, nullptr);
    return !list || list->empty() ? 9003 : 0;
  }
  if (matchType == Match::kUnknown) return 9001;
  if (!nano_has_field(filter, StringFields::kExpression)) return 9002;
  return 0;
}

// Only the four codes from stringFault are logged. For 0 and any other code nothing is logged.
void logStringFault(std::int64_t fault) {
  switch (fault) {
  case 9000:
    APMLog(kAPMLogLevelMonitoredError, 9000, "String filter has no match type");
    break;
  case 9003:
    APMLog(kAPMLogLevelMonitoredError, 9003, "String filter has no expression list");
    break;
  case 9001:
    APMLog(kAPMLogLevelMonitoredError, 9001, "String filter has unknown match type");
    break;
  case 9002:
    APMLog(kAPMLogLevelMonitoredError, 9002, "String filter has no expression");
    break;
  default:
    break;
  }
}

// Without case sensitivity, a match is a start-anchored case-insensitive find that lands at
// position 0 in a string of equal UTF-16 length.
bool exactMatch(const std::string& string, const std::string& expression, bool caseSensitive) {
  if (caseSensitive) return string == expression;
  // The lengths first: they are cheaper than folding, and decide most comparisons.
  return platform::text::utf16Length(string) == platform::text::utf16Length(expression) &&
         platform::text::caseInsensitiveFind(string, expression,
                                             platform::text::SearchAnchor::kStart) == 0u;
}

}  // namespace

// ---- Number filters

APMNumberFilterTest::APMNumberFilterTest(std::shared_ptr<const APMPBNumberFilter> filter)
    : faults_(numberFaults(filter.get())),
      type_(nano_get_int32(filter.get(), NumberFields::kComparisonType)),
      filter_(std::move(filter)) {
  // A faulty filter keeps doubles_ empty. compareDouble reports the faults before it looks at
  // doubles_.
  if (faults_ != 0) return;
  Doubles doubles;
  if (type_ == Comparison::kBetween) {
    const auto minimum =
        parsedDouble(nano_get_string(filter_.get(), NumberFields::kMinComparisonValue));
    const auto maximum =
        parsedDouble(nano_get_string(filter_.get(), NumberFields::kMaxComparisonValue));
    // Text that passes the decimal check can still overflow a double. In that case doubles_ stays
    // empty and compareDouble logs 8012.
    if (!minimum || !maximum) return;
    doubles.minimum = *minimum;
    doubles.maximum = *maximum;
  } else {
    const auto value = parsedDouble(nano_get_string(filter_.get(), NumberFields::kComparisonValue));
    if (!value) return;
    // The value and its nearest representable neighbours count as equal: a value written
    // in decimal and the double it was logged as may differ in the last bit.
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    doubles.value = *value;
    // Two steps each way make the strict bounds in compareDouble accept exactly the value and one
    // ULP on either side. For 0.1, the accepted doubles are 0.1 minus one ULP, 0.1, and 0.1 plus
    // one ULP.
    doubles.below = std::nextafter(std::nextafter(*value, -kInfinity), -kInfinity);
    doubles.above = std::nextafter(std::nextafter(*value, kInfinity), kInfinity);
  }
  doubles_ = doubles;
}

void APMNumberFilterTest::logFaults() const { logNumberFaults(faults_, filter_.get()); }

// The decimals are parsed on the first call and kept, and the whole-number bounds are set at the
// same point. A parse failure keeps nothing, so every later call parses and logs again.
const APMAudienceComparisonValues* APMNumberFilterTest::decimals() const {
  if (decimals_ != nullptr) return decimals_.get();
  auto values = decimalValues(filter_.get(), type_);
  if (!values) return nullptr;
  wholeNumbers_ = {wholeNumber(values->comparisonValue), wholeNumber(values->minComparisonValue),
                   wholeNumber(values->maxComparisonValue)};
  decimals_ = std::make_shared<const APMAudienceComparisonValues>(std::move(*values));
  return decimals_.get();
}

// Less and greater compare exactly against the parsed double, while equal uses the one-ULP window.
// Between includes both of its bounds.
std::optional<bool> APMNumberFilterTest::compareDouble(double value) const {
  if (faults_ != 0) {
    logFaults();
    return std::nullopt;
  }
  if (!doubles_) {
    APMLog(kAPMLogLevelMonitoredError, 8012,
           "Number filter is invalid, the comparison filter is not valid. Audience filter will not "
           "be evaluated");
    return std::nullopt;
  }
  switch (type_) {
  case Comparison::kLess:
    return value < doubles_->value;
  case Comparison::kGreater:
    return value > doubles_->value;
  case Comparison::kEqual:
    return doubles_->below < value && value < doubles_->above;
  case Comparison::kBetween:
    return doubles_->minimum <= value && value <= doubles_->maximum;
  case Comparison::kUnknown:
    APMLog(kAPMLogLevelMonitoredError, 8013,
           "Validated double number filter has unknown comparison type. Audience filter will not "
           "be evaluated");
    return std::nullopt;
  default:
    return false;
  }
}

std::optional<bool> APMNumberFilterTest::compareInt64(std::int64_t value) const {
  // Once the values are known to be whole numbers, an integer compares without a decimal.
  if (faults_ == 0 && decimals_ != nullptr) {
    const WholeNumbers& bounds = wholeNumbers_;
    switch (type_) {
    case Comparison::kLess:
      if (bounds.value) return value < *bounds.value;
      break;
    case Comparison::kGreater:
      if (bounds.value) return value > *bounds.value;
      break;
    case Comparison::kEqual:
      if (bounds.value) return value == *bounds.value;
      break;
    case Comparison::kBetween:
      if (bounds.minimum && bounds.maximum)
        return *bounds.minimum <= value && value <= *bounds.maximum;
      break;
    default:
      break;
    }
  }
  // A bound that is not whole, such as "5.5", falls through to an exact decimal comparison of the
  // integer.
  return compareDecimal(APMDecimalNumber(value));
}

std::optional<bool> APMNumberFilterTest::compareDecimal(const APMDecimalNumber& value) const {
  if (faults_ != 0) {
    logFaults();
    return std::nullopt;
  }
  // If parsing fails, decimalValues has already logged, so this returns none without another line.
  const APMAudienceComparisonValues* parsed = decimals();
  if (parsed == nullptr) return std::nullopt;
  const APMAudienceComparisonValues& values = *parsed;
  switch (type_) {
  case Comparison::kLess:
    return value < *values.comparisonValue;
  case Comparison::kGreater:
    return value > *values.comparisonValue;
  case Comparison::kEqual:
    return value == *values.comparisonValue;
  case Comparison::kBetween:
    return value >= *values.minComparisonValue && value <= *values.maxComparisonValue;
  case Comparison::kUnknown:
    APMLog(kAPMLogLevelMonitoredError, 8016,
           "Validated decimal number for number filter has unknown comparison type. Audience "
           "filter will not be evaluated");
    return std::nullopt;
  default:
    return false;
  }
}

// ---- String filters

APMStringFilterTest::APMStringFilterTest(std::shared_ptr<const APMPBStringFilter> filter)
    : fault_(stringFault(filter.get())), filter_(std::move(filter)),
      matchType_(nano_get_int32(filter_.get(), StringFields::kMatchType)),
      caseSensitive_(caseSensitive(filter_.get())),
      expression_(nano_get_string(filter_.get(), StringFields::kExpression).value_or("")) {
  // Only in-list filters that passed the fault check build the list. An entry that is not a string
  // is kept as none, so it never matches but still costs a work unit.
  if (fault_ != 0 || matchType_ != Match::kInList) return;
  const std::optional<NanoObjectArray> list =
      nano_get_array(filter_.get(), StringFields::kExpressionList, nullptr);
  for (const NanoObject& entry : list.value_or(NanoObjectArray{})) {
    const auto* value = std::get_if<platform::Value>(&entry);
    const std::string* text = value != nullptr ? value->asString() : nullptr;
    list_.push_back(text != nullptr ? std::optional<std::string>(*text) : std::nullopt);
  }
}

bool APMStringFilterTest::isValid(std::shared_ptr<const platform::RegularExpression>* expression,
                                  APMAudienceEvaluationWork* work) const {
  // The out pointer is cleared first, so after any failure the caller holds no expression from an
  // earlier call.
  if (expression != nullptr) expression->reset();
  if (fault_ != 0) {
    logStringFault(fault_);
    return false;
  }
  if (matchType_ == Match::kRegex) {
    platform::ErrorPtr error;
    // Case-insensitive compilation is requested when the case-sensitive flag is unset or false.
    // With a work object the compiled expression comes from its cache; without one it is compiled
    // again on every call.
    auto compiled = work != nullptr
                        ? work->expression(expression_, !caseSensitive_, &error)
                        : platform::RegularExpression::make(expression_, !caseSensitive_, &error);
    if (!compiled) {
      APMLog(kAPMLogLevelMonitoredError, 9004, "Unable to parse regular expression",
             {APMMessageContext(filter_.get()), APMErrorContext::value(error)});
      return false;
    }
    if (expression != nullptr) *expression = std::move(compiled);
  }
  return true;
}

std::optional<bool> APMStringFilterTest::evaluate(const std::string* string,
                                                  APMAudienceEvaluationWork* work) const {
  if (string == nullptr) {
    APMLog(kAPMLogLevelMonitoredError, 9005,
           "Evaluation string is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  std::shared_ptr<const platform::RegularExpression> regex;
  // isValid logs its own fault line first, so one invalid filter writes two lines per evaluation.
  if (!isValid(&regex, work)) {
    APMLog(kAPMLogLevelMonitoredError, 9006,
           "String filter is invalid. Audience filter will not be evaluated");
    return std::nullopt;
  }
  using platform::text::caseInsensitiveFind;
  using platform::text::SearchAnchor;
  const bool sensitive = caseSensitive_;
  const std::string& expression = expression_;
  switch (matchType_) {
  case Match::kUnknown:
    APMLog(kAPMLogLevelMonitoredError, 9007,
           "Validated string filter has unknown comparison type. Audience filter will not be "
           "evaluated");
    return std::nullopt;
  case Match::kRegex: {
    if (!regex) {
      APMLog(kAPMLogLevelMonitoredError, 9008,
             "Parsed regex is nil. Audience filter will not be evaluated");
      return std::nullopt;
    }
    // Expressions come from the service; one that backtracks without end must not stall
    // the worker queue, so a search out of time leaves the filter unevaluated.
    bool ranOutOfOwnLimits = true;
    const std::optional<bool> found = work != nullptr
                                          ? work->search(*regex, *string, &ranOutOfOwnLimits)
                                          : regex->hasMatch(*string);
    if (!found && ranOutOfOwnLimits) {
      APMLog(
          kAPMLogLevelWarning, 9009,
          "Regular expression search exceeded its time or stack limit. Audience filter will not be "
          "evaluated",
          {APMMessageContext(filter_.get())});
    }
    return found;
  }
  case Match::kBeginsWith:
    if (sensitive) return string->starts_with(expression);
    return caseInsensitiveFind(*string, expression, SearchAnchor::kStart) == 0u;
  case Match::kEndsWith: {
    if (sensitive) return string->ends_with(expression);
    // Lengths are in UTF-16 units to match the positions that caseInsensitiveFind returns. For
    // "Report.PDF" (10) and ".pdf" (4), the end-anchored match must start at 6.
    const std::size_t length = platform::text::utf16Length(*string);
    const std::size_t expressionLength = platform::text::utf16Length(expression);
    return expressionLength <= length &&
           caseInsensitiveFind(*string, expression, SearchAnchor::kEnd) ==
               length - expressionLength;
  }
  case Match::kContains:
    if (sensitive) return string->find(expression) != std::string::npos;
    return caseInsensitiveFind(*string, expression).has_value();
  case Match::kExact:
    return exactMatch(*string, expression, sensitive);
  case Match::kInList: {
    for (const std::optional<std::string>& entry : list_) {
      // Each entry is a comparison of its own: a list can be long.
      if (work != nullptr && !work->charge()) return std::nullopt;
      if (entry && exactMatch(*string, *entry, sensitive)) return true;
    }
    return false;
  }
  default:
    return false;
  }
}

// ---- Filters

APMFilterTest::APMFilterTest(std::shared_ptr<const APMPBFilter> filter)
    : filter_(std::move(filter)),
      hasStringFilter_(nano_has_field(filter_.get(), FilterFields::kStringFilter)),
      complement_(nano_has_field(filter_.get(), FilterFields::kComplement) &&
                  nano_get_bool(filter_.get(), FilterFields::kComplement)),
      parameterName_(nano_get_string(filter_.get(), FilterFields::kParamName)) {
  // When a filter carries both sub-messages, evaluate uses only the number test.
  if (auto number = APMMessageAt<APMPBNumberFilter>(filter_.get(), FilterFields::kNumberFilter))
    number_.emplace(std::move(number));
  if (auto string = APMMessageAt<APMPBStringFilter>(filter_.get(), FilterFields::kStringFilter))
    string_.emplace(std::move(string));
}

std::optional<bool> APMFilterTest::evaluate(const APMValue* value,
                                            APMAudienceEvaluationWork* work) const {
  // The unit is charged before any check, so a filter that turns out to be invalid still spends
  // it.
  if (work != nullptr && !work->charge()) return std::nullopt;
  std::optional<bool> result;
  if (!number_ && !string_) {
    APMLog(kAPMLogLevelMonitoredError, 7000,
           "Filter has neither a number nor string filter. Audience filter will not be evaluated",
           {valueContext(value), APMMessageContext(filter_.get())});
    return std::nullopt;
  }
  if (number_) {
    // A null value for a number filter returns none without logging, while the string path logs
    // 7003 for it.
    if (value == nullptr) return std::nullopt;
    if (value->isString()) {
      const std::string* string = value->value().asString();
      const std::string_view text = string != nullptr ? std::string_view(*string) : "";
      // A numeric string is compared as a decimal, not as a double. That avoids the one-ULP window
      // and any loss from converting to a double.
      if (!APMIsDecimalNumberString(text)) {
        APMLog(kAPMLogLevelWarning, 7001,
               "String value is not a numeric value. Audience filter will not be evaluated. Value, "
               "filter",
               {valueContext(value), APMMessageContext(filter_.get())});
        return std::nullopt;
      }
      const std::optional<APMDecimalNumber> decimal = APMDecimalNumberFromString(text);
      if (!decimal) return std::nullopt;
      result = number_->compareDecimal(*decimal);
    } else if (value->isDouble()) {
      const double number = value->doubleValue();
      if (!std::isfinite(number)) {
        APMLog(kAPMLogLevelWarning, 7002,
               "Value is not within double range. Audience filter will not be evaluated",
               {valueContext(value)});
        return std::nullopt;
      }
      result = number_->compareDouble(number);
    } else if (value->isInt64()) {
      result = number_->compareInt64(value->int64Value());
    } else {
      // Values that are neither string, double nor int64 are left unevaluated without a log line.
      return std::nullopt;
    }
  } else {
    if (value == nullptr || !value->isString()) {
      APMLog(kAPMLogLevelWarning, 7003,
             "Value is not a string. Audience filter will not be evaluated", {valueContext(value)});
      return std::nullopt;
    }
    result = string_->evaluate(value->value().asString(), work);
  }
  // The complement flips only an actual result, so a filter that was not evaluated stays not
  // evaluated.
  if (result && complement_) result = !*result;
  return result;
}

// ---- The functions over messages

std::optional<bool> APMEvaluateFilter(const APMPBFilter* filter, const APMValue* value,
                                      APMAudienceEvaluationWork* work) {
  // A fresh test is built on every call, so the kept decimals and whole-number bounds never carry
  // over. Through APMCompareInt64 the integer shortcut is never taken.
  return APMFilterTest(APMUnownedPointer(filter)).evaluate(value, work);
}

bool APMNumberFilterIsValid(const APMPBNumberFilter* filter) {
  const std::uint32_t faults = numberFaults(filter);
  // The faults are logged here once, and the result is true only when none were found.
  logNumberFaults(faults, filter);
  return faults == 0;
}

bool APMStringFilterIsValid(const APMPBStringFilter* filter) {
  return APMStringFilterIsValid(filter, nullptr);
}

bool APMStringFilterIsValid(const APMPBStringFilter* filter,
                            std::shared_ptr<const platform::RegularExpression>* expression,
                            APMAudienceEvaluationWork* work) {
  // The filter is borrowed for the length of the call; the test does not own it.
  return APMStringFilterTest(APMUnownedPointer(filter)).isValid(expression, work);
}

std::optional<bool> APMCompareDouble(const APMPBNumberFilter* filter, double value) {
  return APMNumberFilterTest(APMUnownedPointer(filter)).compareDouble(value);
}

std::optional<bool> APMCompareInt64(const APMPBNumberFilter* filter, std::int64_t value) {
  return APMNumberFilterTest(APMUnownedPointer(filter)).compareInt64(value);
}

std::optional<bool> APMCompareDecimal(const APMPBNumberFilter* filter,
                                      const APMDecimalNumber& value) {
  return APMNumberFilterTest(APMUnownedPointer(filter)).compareDecimal(value);
}

std::optional<bool> APMEvaluateStringFilter(const APMPBStringFilter* filter,
                                            const std::optional<std::string>& string,
                                            APMAudienceEvaluationWork* work) {
  // A missing string becomes a null pointer, which evaluate logs as 9005 and leaves unevaluated.
  return APMStringFilterTest(APMUnownedPointer(filter)).evaluate(string ? &*string : nullptr, work);
}
