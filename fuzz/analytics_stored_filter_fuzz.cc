// Reads rows of the audience and conditional-property tables as a damaged analytics database
// may hand them back: any column missing, null, or of any storage class, blobs of any bytes.
// The input is a run of rows; each starts with a byte choosing the table, then its columns,
// each a column choice, a value kind and the value. Every row goes through its table's reader,
// which must refuse it with an error or make an object that writes back into a row reading
// the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "analytics/data/database/APMDatabaseAudienceFilters.h"
#include "analytics/data/database/APMDatabaseConditionalProperties.h"
#include "fuzz/fuzz_input.h"
#include "platform/data.h"
#include "platform/value.h"

namespace {

using fuzz::fuzzCheck;

// Each array lists the column names one table's reader may meet. readRecord draws names from it at
// random, so a column can be chosen more than once in a row and another never.
constexpr const char* kEventFilterColumns[] = {"rowid",      "audience_id", "filter_id",
                                               "event_name", "data",        "session_scoped"};
constexpr const char* kPropertyFilterColumns[] = {"rowid",         "audience_id", "filter_id",
                                                  "property_name", "data",        "session_scoped"};
constexpr const char* kFilterResultColumns[] = {"rowid", "audience_id", "current_results",
                                                "previous_results"};
constexpr const char* kConditionalPropertyColumns[] = {"rowid",
                                                       "name",
                                                       "origin",
                                                       "value",
                                                       "creation_timestamp",
                                                       "active",
                                                       "trigger_timeout",
                                                       "triggered_timestamp",
                                                       "time_to_live",
                                                       "trigger_event_name",
                                                       "timed_out_event",
                                                       "triggered_event",
                                                       "expired_event"};

// Rows and columns per input are bounded so that one input stays small work.
constexpr int kMaxRows = 16;
// count is byte % kMaxColumns, so a row gets 0 to 15 column choices, never 16.
constexpr int kMaxColumns = 16;

// fuzz::columnValue is asked first. Only when it yields nothing does the selector matter here: 4
// gives a blob whose length comes from the input, and any other selector falls back to the next
// byte as an integer.
platform::Value columnValueWithLongBlob(fuzz::FuzzInput& input) {
  const unsigned selector = input.byte() % 6;
  if (auto value = fuzz::columnValue(input, selector)) return *value;
  if (selector == 4) {
    // Blobs may be long: a length of two bytes.
    const std::size_t length = static_cast<std::size_t>(input.integer(2));
    return platform::Value(platform::Data::fromString(input.text(length)));
  }
  return platform::Value(static_cast<std::int64_t>(input.byte()));
}

// The array size N is a template parameter, so byte % N always picks a listed column. For example,
// kFilterResultColumns has 4 names, and a byte of 10 gives 10 % 4 = 2, "current_results".
template <std::size_t N>
platform::Dictionary readRecord(fuzz::FuzzInput& input, const char* const (&columns)[N]) {
  platform::Dictionary record;
  const int count = input.byte() % kMaxColumns;
  for (int i = 0; i < count; ++i) {
    const char* column = columns[input.byte() % N];
    record.set(column, columnValueWithLongBlob(input));
  }
  return record;
}

// The event filter reader must either build a filter or set an error. The flags decoded from the
// filter's data must agree with what the filter reports. Writing it back must succeed exactly when
// both the event name and the data are non-empty. The row read again must match on audience,
// filter id, name, data and session scope.
void checkEventFilter(const platform::Dictionary& record) {
  platform::ErrorPtr error;
  auto filter = APMDatabaseAudienceFilters::eventFilterFromDictionary(record, &error);
  fuzzCheck(filter != nullptr || error != nullptr, "a refused event filter says why");
  if (!filter) return;
  const APMFilterFlags flags = APMEventFilterFlagsFromData(filter->data);
  fuzzCheck(filter->isSessionScoped() == flags.sessionScoped &&
                filter->isDynamic() == flags.dynamic && filter->isSequence() == flags.sequence,
            "an event filter's flags are its message's");
  // The error is not collected here; whether a write-back happened is judged by has_value alone.
  auto written = APMDatabaseAudienceFilters::dictionaryFromEventFilter(filter.get(), nullptr);
  fuzzCheck(written.has_value() == (!filter->eventName.empty() && !filter->data.empty()),
            "an event filter with name and data writes back");
  if (!written) return;
  auto again = APMDatabaseAudienceFilters::eventFilterFromDictionary(*written, nullptr);
  fuzzCheck(again && again->audienceID == filter->audienceID &&
                again->filterID == filter->filterID && again->eventName == filter->eventName &&
                again->data == filter->data && again->isSessionScoped() == flags.sessionScoped,
            "an event filter written back reads the same");
}

// This is the same contract as for event filters, keyed on the property name instead of the event
// name. The flag comparison is made only on the first read, not on the row read again.
void checkPropertyFilter(const platform::Dictionary& record) {
  platform::ErrorPtr error;
  auto filter = APMDatabaseAudienceFilters::propertyFilterFromDictionary(record, &error);
  fuzzCheck(filter != nullptr || error != nullptr, "a refused property filter says why");
  if (!filter) return;
  const APMFilterFlags flags = APMPropertyFilterFlagsFromData(filter->data);
  fuzzCheck(filter->isSessionScoped() == flags.sessionScoped &&
                filter->isDynamic() == flags.dynamic && filter->isSequence() == flags.sequence,
            "a property filter's flags are its message's");
  auto written = APMDatabaseAudienceFilters::dictionaryFromPropertyFilter(filter.get(), nullptr);
  fuzzCheck(written.has_value() == (!filter->propertyName.empty() && !filter->data.empty()),
            "a property filter with name and data writes back");
  if (!written) return;
  auto again = APMDatabaseAudienceFilters::propertyFilterFromDictionary(*written, nullptr);
  fuzzCheck(again && again->audienceID == filter->audienceID &&
                again->filterID == filter->filterID &&
                again->propertyName == filter->propertyName && again->data == filter->data,
            "a property filter written back reads the same");
}

// A filter result must carry current results to be written back. The round trip must then keep the
// audience and the current results.
void checkFilterResult(const platform::Dictionary& record) {
  platform::ErrorPtr error;
  auto result = APMDatabaseAudienceFilters::filterResultFromDictionary(record, &error);
  fuzzCheck(result != nullptr || error != nullptr, "a refused filter result says why");
  if (!result) return;
  // The stored results are decoded as the evaluator will.
  APMPBResultData::initWithBuffer(&result->currentResults);
  // The decode results are discarded. Only running the decoder over stored bytes matters here, and
  // previous results are decoded only when the row had them.
  if (result->previousResults) APMPBResultData::initWithBuffer(&*result->previousResults);
  auto written = APMDatabaseAudienceFilters::dictionaryFromFilterResult(result.get(), nullptr);
  fuzzCheck(written.has_value() == !result->currentResults.empty(),
            "a filter result with current results writes back");
  if (!written) return;
  auto again = APMDatabaseAudienceFilters::filterResultFromDictionary(*written, nullptr);
  // Previous results that are present but empty count as absent after the round trip. For example,
  // an empty previous_results blob must read back with previousResults unset.
  const bool hadPrevious = result->previousResults && !result->previousResults->empty();
  fuzzCheck(again && again->audienceID == result->audienceID &&
                again->currentResults == result->currentResults &&
                again->previousResults.has_value() == hadPrevious,
            "a filter result written back reads the same");
}

// A row read as a conditional property must always carry a value. When writing back fails, name or
// origin must be empty. A row that writes back must read again with the same name, origin, trigger
// event name and active state, and each of its three event slots must be present or absent as
// before.
void checkConditionalProperty(const platform::Dictionary& record) {
  platform::ErrorPtr error;
  auto property =
      APMDatabaseConditionalProperties::conditionalUserPropertyFromDictionary(&record, &error);
  fuzzCheck(property != nullptr || error != nullptr, "a refused conditional property says why");
  if (!property) return;
  fuzzCheck(property->value != nullptr, "a conditional property read back has a value");
  auto written = APMDatabaseConditionalProperties::dictionaryFromConditionalUserProperty(
      property.get(), nullptr);
  // An array value is not a storable one; the rest must write back.
  if (!written) {
    fuzzCheck(property->name.empty() || property->origin.empty(),
              "a conditional property with name and origin writes back");
    return;
  }
  // Only names, activity and the presence of the events are compared; timestamps and the value
  // itself are not.
  auto again =
      APMDatabaseConditionalProperties::conditionalUserPropertyFromDictionary(&*written, nullptr);
  fuzzCheck(again != nullptr, "a conditional property written back reads again");
  fuzzCheck(again->name == property->name && again->origin == property->origin &&
                again->triggerEventName == property->triggerEventName &&
                again->isActive() == property->isActive() &&
                (again->triggeredEvent != nullptr) == (property->triggeredEvent != nullptr) &&
                (again->timedOutEvent != nullptr) == (property->timedOutEvent != nullptr) &&
                (again->expiredEvent != nullptr) == (property->expiredEvent != nullptr),
            "a conditional property written back reads the same");
}

}  // namespace

// Any non-empty input runs exactly kMaxRows rows, because the loop does not stop when the input
// runs out. Once the data ends, what the reads give is FuzzInput's affair. Empty input runs no
// rows.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  for (int row = 0; row < kMaxRows && size > 0; ++row) {
    // One byte per row picks the table: 0 event filters, 1 property filters, 2 filter results, 3
    // conditional properties.
    switch (input.byte() % 4) {
    case 0:
      // Each row is read against its own table's column names, so a reader only ever sees names
      // from its table.
      checkEventFilter(readRecord(input, kEventFilterColumns));
      break;
    case 1:
      checkPropertyFilter(readRecord(input, kPropertyFilterColumns));
      break;
    case 2:
      checkFilterResult(readRecord(input, kFilterResultColumns));
      break;
    default:
      checkConditionalProperty(readRecord(input, kConditionalPropertyColumns));
      break;
    }
  }
  return 0;
}
