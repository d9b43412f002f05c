// Builders of audience definitions for the tests: number and string filters, the Filter that
// wraps one, event and property filters, and audiences, each set field by field so that a
// test can leave any field out.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/audiences/audiences/APMAudienceComparisons.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBMessages.h"
#include "platform/value.h"

namespace audience_test {

// Comparison types and match types as the service sends them.
using APMNumberFilterComparisonTypes::kBetween;
using APMNumberFilterComparisonTypes::kEqual;
using APMNumberFilterComparisonTypes::kGreater;
using APMNumberFilterComparisonTypes::kLess;
using APMNumberFilterComparisonTypes::kUnknown;
// The string match type's unknown gets its own name because kUnknown already names the number
// comparison's unknown in this namespace, and a second using-declaration of kUnknown would clash
// with it.
inline constexpr std::int32_t kMatchUnknown = APMStringFilterMatchTypes::kUnknown;
using APMStringFilterMatchTypes::kBeginsWith;
using APMStringFilterMatchTypes::kContains;
using APMStringFilterMatchTypes::kEndsWith;
using APMStringFilterMatchTypes::kExact;
using APMStringFilterMatchTypes::kInList;
using APMStringFilterMatchTypes::kRegex;

// Every argument left as none leaves its field unset rather than writing a default, so a test can
// build a filter that lacks any field, the comparison type included. For example,
// numberFilter(kBetween, std::nullopt, "1", "5") sets only the type, the minimum and the maximum.
// The value and the bounds go in as strings.
inline std::shared_ptr<APMPBNumberFilter>
numberFilter(std::optional<std::int32_t> type, std::optional<std::string> value = std::nullopt,
             std::optional<std::string> min = std::nullopt,
             std::optional<std::string> max = std::nullopt, std::optional<bool> asFloat = {}) {
  namespace F = APMPBNumberFilterFields;
  auto message = APMPBNumberFilter::initWithMessageInfo(nullptr);
  if (type) nano_set_int32(message.get(), F::kComparisonType, *type);
  if (asFloat) nano_set_bool_field(message.get(), F::kMatchAsFloat, *asFloat);
  if (value) nano_set_string_field(message.get(), F::kComparisonValue, *value);
  if (min) nano_set_string_field(message.get(), F::kMinComparisonValue, *min);
  if (max) nano_set_string_field(message.get(), F::kMaxComparisonValue, *max);
  return message;
}

// As in numberFilter, none leaves a field out. The expression has no default, so every call must
// say whether it is present.
inline std::shared_ptr<APMPBStringFilter>
stringFilter(std::optional<std::int32_t> type, std::optional<std::string> expression,
             std::optional<bool> caseSensitive = {}, const std::vector<std::string>& list = {}) {
  namespace F = APMPBStringFilterFields;
  auto message = APMPBStringFilter::initWithMessageInfo(nullptr);
  if (type) nano_set_int32(message.get(), F::kMatchType, *type);
  if (expression) nano_set_string_field(message.get(), F::kExpression, *expression);
  if (caseSensitive) nano_set_bool_field(message.get(), F::kCaseSensitive, *caseSensitive);
  // Only a non-empty list is written, so an empty vector leaves the expression list unset and
  // these builders cannot make a list that is present but empty. Each entry is wrapped as a string
  // Value before the array is stored.
  if (!list.empty()) {
    NanoObjectArray entries;
    for (const auto& entry : list) entries.emplace_back(platform::Value(entry));
    nano_set_array(message.get(), F::kExpressionList, &entries);
  }
  return message;
}

// A Filter around a number filter, a string filter, both or neither.
inline std::shared_ptr<APMPBFilter>
filter(const std::shared_ptr<APMPBNumberFilter>& number,
       const std::shared_ptr<APMPBStringFilter>& string = nullptr,
       std::optional<bool> complement = {}, std::optional<std::string> parameterName = {}) {
  namespace F = APMPBFilterFields;
  auto message = APMPBFilter::initWithMessageInfo(nullptr);
  // Either message, both or neither may be set, and a null pointer omits that branch, so
  // filter(nullptr) yields a Filter with no number or string filter.
  if (number) nano_set_message(message.get(), F::kNumberFilter, number.get());
  if (string) nano_set_message(message.get(), F::kStringFilter, string.get());
  if (complement) nano_set_bool_field(message.get(), F::kComplement, *complement);
  if (parameterName) nano_set_string_field(message.get(), F::kParamName, *parameterName);
  return message;
}

// A parameter filter of an event filter: the named parameter under a number or string filter.
inline std::shared_ptr<APMPBFilter> parameterFilter(const std::string& name,
                                                    std::shared_ptr<APMPBNumberFilter> number,
                                                    std::shared_ptr<APMPBStringFilter> string) {
  // The complement is left unset; only the given filters and the parameter name are written.
  return filter(number, string, std::nullopt, name);
}

// Each flag writes its field only when true. False leaves the field absent, so these flags never
// write an explicit false.
struct Flags {
  bool dynamic = false;
  bool sequence = false;
  bool sessionScoped = false;
};

inline std::shared_ptr<APMPBEventFilter>
eventFilter(std::optional<std::int32_t> filterID, std::optional<std::string> eventName,
            const std::vector<std::shared_ptr<APMPBFilter>>& parameterFilters = {},
            const std::shared_ptr<APMPBNumberFilter>& countFilter = nullptr, Flags flags = {}) {
  namespace F = APMPBEventFilterFields;
  auto message = APMPBEventFilter::initWithMessageInfo(nullptr);
  if (filterID) nano_set_int32(message.get(), F::kFilterID, *filterID);
  if (eventName) nano_set_string_field(message.get(), F::kEventName, *eventName);
  // The shared pointers become array entries directly. An empty list leaves the parameter filters
  // unset rather than empty.
  if (!parameterFilters.empty()) {
    NanoObjectArray entries(parameterFilters.begin(), parameterFilters.end());
    nano_set_array(message.get(), F::kFilters, &entries);
  }
  // The count filter is a number filter kept in its own field, apart from the parameter filters.
  if (countFilter) nano_set_message(message.get(), F::kEventCountFilter, countFilter.get());
  if (flags.dynamic) nano_set_bool_field(message.get(), F::kDynamic, true);
  if (flags.sequence) nano_set_bool_field(message.get(), F::kSequence, true);
  if (flags.sessionScoped) nano_set_bool_field(message.get(), F::kSessionScoped, true);
  return message;
}

inline std::shared_ptr<APMPBPropertyFilter>
propertyFilter(std::optional<std::int32_t> filterID, std::optional<std::string> propertyName,
               const std::shared_ptr<APMPBFilter>& condition, Flags flags = {}) {
  namespace F = APMPBPropertyFilterFields;
  auto message = APMPBPropertyFilter::initWithMessageInfo(nullptr);
  if (filterID) nano_set_int32(message.get(), F::kFilterID, *filterID);
  if (propertyName) nano_set_string_field(message.get(), F::kPropertyName, *propertyName);
  // A null condition leaves the property filter with no Filter at all.
  if (condition) nano_set_message(message.get(), F::kFilter, condition.get());
  if (flags.dynamic) nano_set_bool_field(message.get(), F::kDynamic, true);
  if (flags.sequence) nano_set_bool_field(message.get(), F::kSequence, true);
  if (flags.sessionScoped) nano_set_bool_field(message.get(), F::kSessionScoped, true);
  return message;
}

inline std::shared_ptr<APMPBAudience>
audience(std::optional<std::int32_t> audienceID,
         const std::vector<std::shared_ptr<APMPBEventFilter>>& eventFilters,
         const std::vector<std::shared_ptr<APMPBPropertyFilter>>& propertyFilters = {}) {
  namespace F = APMPBAudienceFields;
  auto message = APMPBAudience::initWithMessageInfo(nullptr);
  if (audienceID) nano_set_int32(message.get(), F::kAudienceID, *audienceID);
  // Event filters and property filters each appear only when their list is non-empty, so
  // audience(id, {}) makes an audience with neither list set.
  if (!eventFilters.empty()) {
    NanoObjectArray entries(eventFilters.begin(), eventFilters.end());
    nano_set_array(message.get(), F::kEventFilters, &entries);
  }
  if (!propertyFilters.empty()) {
    NanoObjectArray entries(propertyFilters.begin(), propertyFilters.end());
    nano_set_array(message.get(), F::kPropertyFilters, &entries);
  }
  return message;
}

// An encoded ResultData: status and result words, dynamic times and sequence lists by filter.
inline platform::Data
resultData(const std::vector<std::uint64_t>& status, const std::vector<std::uint64_t>& results,
           const std::map<std::int32_t, std::int64_t>& dynamicTimes = {},
           const std::map<std::int32_t, std::vector<std::int64_t>>& sequenceTimes = {}) {
  // Unlike the builders above, this one writes status and results even when their vectors are
  // empty.
  auto data = APMPBResultData::initWithMessageInfo(nullptr);
  NanoObjectArray statusArray(status.begin(), status.end());
  NanoObjectArray resultsArray(results.begin(), results.end());
  nano_set_array(data.get(), APMPBResultDataFields::kStatus, &statusArray);
  nano_set_array(data.get(), APMPBResultDataFields::kResults, &resultsArray);
  NanoObjectArray dynamic;
  // std::map iterates in key order, so the entries come out sorted by filter ID whatever order the
  // test listed them in. For example, {{3, 100}} adds one entry with filter 3 and time 100.
  for (const auto& [filterID, time] : dynamicTimes) {
    auto entry = APMPBDynamicFilterResultTimestamp::initWithMessageInfo(nullptr);
    nano_set_int32(entry.get(), APMPBResultDataFields::kDynamicFilterID, filterID);
    nano_set_int64(entry.get(), APMPBResultDataFields::kDynamicTimestamp, time);
    dynamic.emplace_back(NanoMessagePtr(entry));
  }
  // Each list is set only if its map had entries, so an empty map leaves the field unset.
  if (!dynamic.empty())
    nano_set_array(data.get(), APMPBResultDataFields::kDynamicFilterTimestamps, &dynamic);
  NanoObjectArray sequence;
  for (const auto& [filterID, times] : sequenceTimes) {
    auto entry = APMPBSequenceFilterResultTimestamp::initWithMessageInfo(nullptr);
    nano_set_int32(entry.get(), APMPBResultDataFields::kSequenceFilterID, filterID);
    // A filter mapped to an empty vector still gets an entry, carrying an empty timestamp array.
    NanoObjectArray values(times.begin(), times.end());
    nano_set_array(entry.get(), APMPBResultDataFields::kSequenceEvalTimestamps, &values);
    sequence.emplace_back(NanoMessagePtr(entry));
  }
  if (!sequence.empty())
    nano_set_array(data.get(), APMPBResultDataFields::kSequenceFilterTimestamps, &sequence);
  // The result is the encoded bytes rather than the message, so a test can hand it to code that
  // decodes stored results.
  return data->protoBuffer().value();
}

}  // namespace audience_test
