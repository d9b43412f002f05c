// Definitions: checking, normalising and storing the audiences of a new configuration.
#include <algorithm>
#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "analytics/audiences/audiences/APMAudience.h"
#include "analytics/audiences/audiences/APMAudienceComparisons.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/messages/APMServices.h"

namespace {

namespace A = APMPBAudienceFields;
namespace E = APMPBEventFilterFields;
namespace P = APMPBPropertyFilterFields;
namespace F = APMPBFilterFields;
namespace N = APMPBNumberFilterFields;

// Error codes that refuse sets: checks of the audience itself use kAudienceError, and checks of
// event and property filters use their own code, which reaches the shared checks through
// FilterTexts.
constexpr std::int64_t kAudienceError = 9;
constexpr std::int64_t kEventFilterError = 10;
constexpr std::int64_t kPropertyFilterError = 11;

// A database call failed only when it said so and also handed back an error.
bool failed(bool succeeded, const platform::ErrorPtr& error) { return !succeeded && error; }

// False when the field is absent, when the getter yields no string, or when the string is empty.
// Used for event, parameter and property names.
bool hasNonEmptyString(const NANOMessageBase* message, std::int32_t index) {
  if (!nano_has_field(message, index)) return false;
  auto text = nano_get_string(message, index);
  return text && !text->empty();
}

// The checks that event and property filters share, each with its kind's code and texts.
struct FilterTexts {
  std::int64_t code;
  const char* missingID;
  const char* idOutOfRange;
  const char* duplicateID;
  const char* notExactlyOne;
  const char* invalidNumber;
  const char* invalidString;
};

constexpr FilterTexts kEventFilterTexts{
    kEventFilterError,
    "Missing event filter ID",
    "Event filter ID is out of range",
    "Duplicate event filter ID",
    "Event filter must have exactly one of number or string filter",
    "Event filter has invalid number filter",
    "Event filter has invalid string filter"};
constexpr FilterTexts kPropertyFilterTexts{
    kPropertyFilterError,
    "Missing property filter ID",
    "Property filter ID is out of range",
    "Duplicate property filter ID",
    "Property filter must have exactly one of number or string filter",
    "Property filter has invalid number filter",
    "Property filter has invalid string filter"};

// Sets the code and text on the caller's error and returns false, so each check can refuse and
// return in one statement. The first refusal ends the validation of its audience.
bool refuse(platform::ErrorPtr* error, std::int64_t code, const char* description) {
  APMSetError(error, code, description);
  return false;
}

// Exactly one of the two comparisons, and that one valid.
bool filterIsValid(const APMPBFilter* filter, const FilterTexts& texts, platform::ErrorPtr* error,
                   APMAudienceEvaluationWork* work) {
  // Comparing the two presence flags refuses both a filter with neither comparison and a filter
  // with both, so a stored filter never relies on APMEvaluateFilter preferring the number filter.
  const bool hasString = nano_has_field(filter, F::kStringFilter);
  const bool hasNumber = nano_has_field(filter, F::kNumberFilter);
  if (hasString == hasNumber) return refuse(error, texts.code, texts.notExactlyOne);
  if (hasNumber) {
    auto number = APMMessageAt<APMPBNumberFilter>(filter, F::kNumberFilter);
    if (!APMNumberFilterIsValid(number.get()))
      return refuse(error, texts.code, texts.invalidNumber);
    return true;
  }
  auto string = APMMessageAt<APMPBStringFilter>(filter, F::kStringFilter);
  // No expression is asked back here. Passing work compiles a regular-expression pattern through
  // work's cache, which in updateAudiences is the cache that later replaces the stored
  // expressions.
  if (!APMStringFilterIsValid(string.get(), nullptr, work))
    return refuse(error, texts.code, texts.invalidString);
  return true;
}

// Accepts IDs from 0 to maxFilters minus one: with maxFilters of 25, ID 24 passes and 25 is
// refused. An ID is added to usedFilterIDs only after its range check passes.
bool filterIDIsValid(const NANOMessageBase* filter, std::int32_t index, const FilterTexts& texts,
                     std::int32_t maxFilters, std::set<std::int32_t>& usedFilterIDs,
                     platform::ErrorPtr* error) {
  if (!nano_has_field(filter, index)) return refuse(error, texts.code, texts.missingID);
  const std::int32_t filterID = nano_get_int32(filter, index);
  if (filterID < 0 || filterID >= maxFilters) return refuse(error, texts.code, texts.idOutOfRange);
  // Event and property filters share the audience's bit words, so they share the IDs.
  if (!usedFilterIDs.insert(filterID).second) return refuse(error, texts.code, texts.duplicateID);
  return true;
}

// Checks in a fixed order (name, ID, event count filter, parameter count, then each parameter
// filter) and stops at the first refusal, whose text is left in error.
bool eventFilterIsValid(const APMPBEventFilter* filter, std::int32_t maxFilters,
                        std::int32_t maxParameters, std::set<std::int32_t>& usedFilterIDs,
                        platform::ErrorPtr* error, APMAudienceEvaluationWork* work) {
  if (!hasNonEmptyString(filter, E::kEventName))
    return refuse(error, kEventFilterError, "Event filter missing event name");
  if (!filterIDIsValid(filter, E::kFilterID, kEventFilterTexts, maxFilters, usedFilterIDs, error))
    return false;
  // The event count filter may be absent. When present, it is refused if it asks for float
  // matching, and otherwise it must pass the number filter check.
  if (auto count = APMMessageAt<APMPBNumberFilter>(filter, E::kEventCountFilter)) {
    if (nano_get_bool(count.get(), N::kMatchAsFloat))
      return refuse(error, kEventFilterError, "Event filter has float event count filter");
    if (!APMNumberFilterIsValid(count.get()))
      return refuse(error, kEventFilterError, "Event filter has invalid event count filter");
  }
  const auto parameters = APMMessagesAt<APMPBFilter>(filter, E::kFilters);
  // Clamping a negative limit to zero keeps the cast from turning it into a huge size. With
  // maxParameters of -1, any parameter filter at all is refused, while an event filter with none
  // still passes.
  if (parameters.size() > static_cast<std::size_t>(std::max(maxParameters, 0)))
    return refuse(error, kEventFilterError, "Event filter parameters filters count out of range");
  for (const auto& parameter : parameters) {
    // Each parameter filter must name its parameter before its comparison is checked with the
    // event filter texts.
    if (!hasNonEmptyString(parameter.get(), F::kParamName))
      return refuse(error, kEventFilterError, "Event filter missing parameter name");
    if (!filterIsValid(parameter.get(), kEventFilterTexts, error, work)) return false;
  }
  return true;
}

// A property filter has no count filter or parameter list. It needs a name, a valid ID and one
// Filter message, which is checked like a parameter filter but with the property texts.
bool propertyFilterIsValid(const APMPBPropertyFilter* filter, std::int32_t maxFilters,
                           std::set<std::int32_t>& usedFilterIDs, platform::ErrorPtr* error,
                           APMAudienceEvaluationWork* work) {
  if (!hasNonEmptyString(filter, P::kPropertyName))
    return refuse(error, kPropertyFilterError, "Property filter missing property name");
  if (!filterIDIsValid(filter, P::kFilterID, kPropertyFilterTexts, maxFilters, usedFilterIDs,
                       error))
    return false;
  auto condition = APMMessageAt<APMPBFilter>(filter, P::kFilter);
  if (!condition) return refuse(error, kPropertyFilterError, "Property filter has no filter");
  return filterIsValid(condition.get(), kPropertyFilterTexts, error, work);
}

// Rewrites public event and parameter names to their internal ones inside the message before it is
// serialized, so the stored bytes and the name column agree. A name with no mapping is kept as it
// stands.
APMEventFilterPtr eventFilterRow(std::int32_t audienceID, APMPBEventFilter* filter) {
  std::string eventName = nano_get_string(filter, E::kEventName).value_or("");
  if (const std::string* internal = APMEventNameMap().findString(eventName)) {
    eventName = *internal;
    nano_set_string_field(filter, E::kEventName, eventName);
  }
  // The parameter filters come back as copies, so renaming them changes nothing in the event
  // filter until the array is set back below. That write-back happens only when some name changed.
  auto parameters = APMMessagesAt<APMPBFilter>(filter, E::kFilters);
  bool renamed = false;
  for (const auto& parameter : parameters) {
    const auto name = nano_get_string(parameter.get(), F::kParamName).value_or("");
    if (const std::string* internal = APMParameterNameMap().findString(name);
        internal && *internal != name) {
      nano_set_string_field(parameter.get(), F::kParamName, *internal);
      renamed = true;
    }
  }
  if (renamed) {
    NanoObjectArray entries(parameters.begin(), parameters.end());
    nano_set_array(filter, E::kFilters, &entries);
  }
  auto row = std::make_shared<APMEventFilter>();
  row->audienceID = audienceID;
  row->filterID = nano_get_int32(filter, E::kFilterID);
  row->eventName = std::move(eventName);
  // Serialized after the renames. When no bytes come back, the row stores an empty Data.
  row->data = filter->protoBuffer().value_or(platform::Data());
  row->sessionScoped = nano_get_bool(filter, E::kSessionScoped);
  row->dynamic = nano_get_bool(filter, E::kDynamic);
  row->sequence = nano_get_bool(filter, E::kSequence);
  return row;
}

// Does for user properties what eventFilterRow does for events. The single Filter here carries no
// name to rewrite.
APMPropertyFilterPtr propertyFilterRow(std::int32_t audienceID, APMPBPropertyFilter* filter) {
  std::string propertyName = nano_get_string(filter, P::kPropertyName).value_or("");
  if (const std::string* internal =
          internalUserPropertyNamesByPublicName().findString(propertyName)) {
    propertyName = *internal;
    nano_set_string_field(filter, P::kPropertyName, propertyName);
  }
  auto row = std::make_shared<APMPropertyFilter>();
  row->audienceID = audienceID;
  row->filterID = nano_get_int32(filter, P::kFilterID);
  row->propertyName = std::move(propertyName);
  row->data = filter->protoBuffer().value_or(platform::Data());
  row->sessionScoped = nano_get_bool(filter, P::kSessionScoped);
  row->dynamic = nano_get_bool(filter, P::kDynamic);
  row->sequence = nano_get_bool(filter, P::kSequence);
  return row;
}

}  // namespace

// A null database yields a null audience store.
std::shared_ptr<APMAudience> APMAudience::initWithDatabase(std::shared_ptr<APMDatabase> database) {
  if (!database) return nullptr;
  return std::shared_ptr<APMAudience>(new APMAudience(std::move(database)));
}

// Over the audience limit, nothing is checked or replaced and the call still returns true. False
// comes only from the database steps here and in maybeDeleteStaleFilterResults. With
// maxAudienceCount of 0, a single audience is over the limit.
bool APMAudience::updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences) {
  const std::int32_t maxAudienceCount = APMMeasurementRemoteConfig()->maxAudienceCount();
  if (audiences.size() > static_cast<std::size_t>(std::max(maxAudienceCount, 0))) {
    APMLog(2, 6008,
           "Configuration contains too many audiences. Audiences will not be saved. Audience count",
           {platform::Value(static_cast<std::int64_t>(audiences.size()))});
    return true;
  }

  // The check compiles each pattern; kept, the expressions serve evaluation once the new
  // definitions are stored.
  APMAudienceExpressionCache compiled;
  // The largest budget, so checking a configuration is never cut short by spending the work.
  APMAudienceEvaluationWork compiling(compiled, std::numeric_limits<std::int64_t>::max());
  std::set<std::int32_t> acceptedAudienceIDs;
  std::vector<APMEventFilterPtr> eventFilters;
  std::vector<APMPropertyFilterPtr> propertyFilters;
  for (const auto& audience : audiences) {
    platform::ErrorPtr error;
    // An invalid audience is logged and skipped while the rest are still saved. Because accepted
    // IDs are passed in, a later audience with the same ID fails as a duplicate, so the first one
    // wins.
    if (!APMValidateAudience(audience.get(), acceptedAudienceIDs, &error, &compiling)) {
      // The audience may be null or lack its ID. The log line then carries an empty value in place
      // of the ID.
      const bool hasID = audience && nano_has_field(audience.get(), A::kAudienceID);
      APMLog(2, 6009, "Audience definition is invalid. Audience will not be saved. Audience, error",
             {hasID ? platform::Value(nano_get_int32(audience.get(), A::kAudienceID))
                    : platform::Value(),
              APMErrorContext::value(error)});
      continue;
    }
    const std::int32_t audienceID = nano_get_int32(audience.get(), A::kAudienceID);
    acceptedAudienceIDs.insert(audienceID);
    // The getters hand out copies, so renaming never touches the caller's messages.
    for (const auto& filter : APMMessagesAt<APMPBEventFilter>(audience.get(), A::kEventFilters))
      eventFilters.push_back(eventFilterRow(audienceID, filter.get()));
    for (const auto& filter :
         APMMessagesAt<APMPBPropertyFilter>(audience.get(), A::kPropertyFilters))
      propertyFilters.push_back(propertyFilterRow(audienceID, filter.get()));
  }

  // Runs before the decoded filters, expressions or stored filters are replaced, so a failure here
  // leaves all of them as they were.
  if (!maybeDeleteStaleFilterResults(acceptedAudienceIDs)) return false;

  // What was kept of the old definitions, their expressions and the patterns barred under
  // them, goes with them.
  {
    // The decoded filters and the expressions are both replaced under one hold of
    // evaluationMutex_, before the database tables are changed.
    std::lock_guard lock(evaluationMutex_);
    forgetStoredFilters();
    expressions_.replaceWith(compiled);
  }
  // No transaction of our own: the configuration fetch that calls this holds one, and a
  // nested BEGIN would fail.
  platform::ErrorPtr error;
  // All old filters are deleted before the new ones are written. A failure returns false at that
  // step, and the later steps are not run.
  if (failed(database_->deleteAllEventFilters(&error), error)) {
    APMLog(1, 6010,
           "Unable to delete existing Audience event filters. Audiences will not be saved. Error",
           {APMErrorContext::value(error)});
    return false;
  }
  error = nullptr;
  if (failed(database_->deleteAllPropertyFilters(&error), error)) {
    APMLog(1, 6011,
           "Unable to delete existing Audience user property filters. Audiences will not be saved. "
           "Error",
           {APMErrorContext::value(error)});
    return false;
  }
  error = nullptr;
  // An empty list skips the write, so an update whose audiences were all refused only deletes.
  if (!eventFilters.empty() && failed(database_->updateEventFilters(eventFilters, &error), error)) {
    APMLog(1, 6012, "Unable to save Audience event filters. Audiences will not be saved. Error",
           {APMErrorContext::value(error)});
    return false;
  }
  error = nullptr;
  if (!propertyFilters.empty() &&
      failed(database_->updatePropertyFilters(propertyFilters, &error), error)) {
    APMLog(1, 6013,
           "Unable to save Audience user property filters. Audiences will not be saved. Error",
           {APMErrorContext::value(error)});
    return false;
  }
  return true;
}

// First forgets the kept results. Then, only when the stored results exceed maxFilterResultCount,
// deletes those whose audience is neither among the stored audience IDs nor in the new valid set.
// Example: with a limit of 100, 150 results, stored IDs {1, 2} and valid IDs {3}, the results of
// audience 7 are deleted and those of 1, 2 and 3 stay.
bool APMAudience::maybeDeleteStaleFilterResults(const std::set<std::int32_t>& validAudienceIDs) {
  forgetKeptResults();
  platform::ErrorPtr error;
  auto results = database_->allFilterResults(&error);
  // A query that returns nothing without an error counts as zero results rather than a failure.
  if (failed(results.has_value(), error)) {
    APMLog(1, 6015, "Unable to query Audience filter results. Audiences will not be saved. Error",
           {APMErrorContext::value(error)});
    return false;
  }
  const std::size_t resultCount = results ? results->size() : 0;
  const std::int32_t maxFilterResultCount = APMMeasurementRemoteConfig()->maxFilterResultCount();
  // A negative limit is clamped to zero, so any stored result then starts the cleanup.
  if (resultCount <= static_cast<std::size_t>(std::max(maxFilterResultCount, 0))) return true;

  APMLog(3, 6016,
         "Too many Audience filter results. Deleting filter results for deleted Audiences. Filter "
         "result count, max filter result count",
         {platform::Value(static_cast<std::int64_t>(resultCount)),
          platform::Value(static_cast<std::int64_t>(maxFilterResultCount))});
  error = nullptr;
  auto storedAudienceIDs = database_->allAudienceIDs(&error);
  if (failed(storedAudienceIDs.has_value(), error)) {
    APMLog(1, 6017, "Unable to query current Audience IDs. Audiences will not be saved. Error",
           {APMErrorContext::value(error)});
    return false;
  }
  // No IDs without an error gives an empty set, so only the new valid IDs keep results from
  // deletion.
  const std::set<std::int32_t> stored =
      storedAudienceIDs
          ? std::set<std::int32_t>(storedAudienceIDs->begin(), storedAudienceIDs->end())
          : std::set<std::int32_t>();
  std::vector<APMFilterResultPtr> stale;
  for (const auto& [audienceID, result] : *results) {
    // Null results are skipped and never deleted.
    if (result && !stored.contains(audienceID) && !validAudienceIDs.contains(audienceID))
      stale.push_back(result);
  }
  // With nothing stale, no delete call is made and the step succeeds.
  if (stale.empty()) return true;
  error = nullptr;
  if (failed(database_->deleteFilterResults(stale, &error), error)) {
    APMLog(1, 6018,
           "Unable to delete stale Audience filter results. Audiences will not be saved. Error",
           {APMErrorContext::value(error)});
    return false;
  }
  return true;
}

// Checks the audience before its filters: ID present, not negative and not already accepted; at
// least one filter array; total filter count in range; then each event filter and each property
// filter. It ends at the first refusal.
bool APMValidateAudience(const APMPBAudience* audience,
                         const std::set<std::int32_t>& acceptedAudienceIDs,
                         platform::ErrorPtr* error, APMAudienceEvaluationWork* work) {
  if (audience == nullptr || !nano_has_field(audience, A::kAudienceID))
    return refuse(error, kAudienceError, "Missing audience ID");
  const std::int32_t audienceID = nano_get_int32(audience, A::kAudienceID);
  // Zero is an accepted audience ID.
  if (audienceID < 0) return refuse(error, kAudienceError, "Audience ID is negative");
  if (acceptedAudienceIDs.contains(audienceID))
    return refuse(error, kAudienceError, "Duplicate audience ID");
  // An audience that passes here with arrays that hold nothing is still refused by the count check
  // below.
  if (!nano_has_field(audience, A::kEventFilters) && !nano_has_field(audience, A::kPropertyFilters))
    return refuse(error, kAudienceError, "Audience missing filters arrays");
  const auto eventFilters = APMMessagesAt<APMPBEventFilter>(audience, A::kEventFilters);
  const auto propertyFilters = APMMessagesAt<APMPBPropertyFilter>(audience, A::kPropertyFilters);
  const std::int32_t maxFilters = APMMeasurementRemoteConfig()->maxFiltersPerAudience();
  const std::size_t filterCount = eventFilters.size() + propertyFilters.size();
  // Requires at least one and at most maxFilters filters across both kinds: with maxFilters of 3,
  // two event filters plus two property filters are refused. The same maxFilters also bounds each
  // filter ID.
  if (filterCount < 1 || filterCount > static_cast<std::size_t>(std::max(maxFilters, 0)))
    return refuse(error, kAudienceError, "Audience filter count out of range");
  const std::int32_t maxParameters = APMMeasurementRemoteConfig()->maxParametersPerFilter();
  // Filter IDs need only be unique within one audience, since each audience starts with an empty
  // set.
  std::set<std::int32_t> usedFilterIDs;
  for (const auto& filter : eventFilters) {
    if (!eventFilterIsValid(filter.get(), maxFilters, maxParameters, usedFilterIDs, error, work))
      return false;
  }
  for (const auto& filter : propertyFilters) {
    if (!propertyFilterIsValid(filter.get(), maxFilters, usedFilterIDs, error, work)) return false;
  }
  return true;
}
