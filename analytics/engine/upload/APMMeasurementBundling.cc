// Bundling: the oldest run of raw events that share one metadata bundle becomes one bundle in
// the upload queue, in one database transaction.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analytics/audiences/audiences/APMAudience.h"
#include "analytics/audiences/audiences/APMAudienceTimestampsCache.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/database/APMAppMetadata.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/data/model/APMRawEventData.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/messages/APMServices.h"
#include "platform/bundle.h"
#include "platform/date.h"

namespace {

using platform::Value;
using RawEvents = std::vector<std::shared_ptr<APMRawEventData>>;
using Events = std::vector<std::shared_ptr<APMEvent>>;

namespace bundleFields = APMPBMeasurementBundleFields;
namespace attributeFields = APMPBUserAttributeFields;

// Reserved names read from events or written as user properties while bundling; an event carrying
// kFreeRideParameter is left out of the engagement sum and, with redundant engagement removal on,
// a kEngagementEvent whose kFreeRideParameter is 1 is rejected.
constexpr const char* kSessionStartEvent = "_s";
constexpr const char* kEngagementEvent = "_e";
constexpr const char* kEngagementTimeParameter = "_et";
constexpr const char* kFreeRideParameter = "_fr";
constexpr const char* kLifetimeEngagementProperty = "_lte";
constexpr const char* kSessionEngagementProperty = "_se";

// A parameter's value when it is a whole number, stored typed or plain.
std::optional<std::int64_t> integerParameter(const APMEvent& event, std::string_view name) {
  const Value* object = event.parameters().find(name);
  if (object == nullptr) return std::nullopt;
  // A typed value that is not an int64 gives nullopt and is never converted; only a plain value
  // falls back to asInt.
  if (const auto typed = APMValueOf(*object)) {
    if (!typed->isInt64()) return std::nullopt;
    return typed->int64Value();
  }
  return object->asInt();
}

bool hasParameter(const APMEvent& event, std::string_view name) {
  return event.parameters().find(name) != nullptr;
}

// Whole hours since 1970, kept as a double so that a damaged time cannot overflow.
double hourOf(double timestamp) { return std::floor(std::floor(timestamp) / 3600.0); }

// An event whose name is in the reverse name map is never rejected when only the internal
// blocklist is on, not even by the engagement rule. Otherwise the blocklist is checked under both
// the event's name and its mapped name.
bool isRejected(const APMEvent& event, APMRemoteConfig& config) {
  const std::string& name = event.name();
  const std::string* mapped = APMEventNameReverseMap().findString(name);
  if (mapped != nullptr && config.blocklistInternal() && !config.blocklistPublic()) return false;
  if (config.isEventBlocklisted(name) ||
      (mapped != nullptr && config.isEventBlocklisted(*mapped))) {
    APMMeasurement::log(4, 23099, "Rejected event. Event name", {APMEventNameLogContext(name)});
    return true;
  }
  // Only a kFreeRideParameter of exactly 1 rejects; any other value, a typed non-integer, or no
  // such parameter keeps the event.
  return config.redundantEngagementRemovalEnabled() && name == kEngagementEvent &&
         integerParameter(event, kFreeRideParameter) == 1;
}

}  // namespace

// Deletes raw events up to lastRowID first, then the metadata only when no remaining raw event
// still refers to the fingerprint. A failed call that sets no error counts as success; only a
// failure with an error logs and returns false.
bool APMDeleteProcessedRawEvents(APMDatabase& database, std::int64_t lastRowID,
                                 std::int64_t metadataFingerprint) {
  platform::ErrorPtr error;
  if (!database.deleteRawEventsWithMaxRowID(lastRowID, &error) && error) {
    APMMeasurement::log(1, 23119, "Unable to delete raw events. RowID, error",
                        {Value(lastRowID), APMErrorContext::value(error)});
    return false;
  }
  error.reset();
  const auto contains =
      database.containsRawEventWithMetadataFingerprint(metadataFingerprint, &error);
  // An empty answer without an error falls through and the metadata is deleted.
  if (!contains && error) {
    APMMeasurement::log(1, 23120, "Unable to query existence of raw event. Metadata, error",
                        {Value(metadataFingerprint), APMErrorContext::value(error)});
    return false;
  }
  // Other raw events still use this metadata, so it stays for their own run.
  if (contains && contains->boolValue()) return true;
  error.reset();
  if (!database.deleteRawEventMetadataWithMetadataFingerprint(metadataFingerprint, &error) &&
      error) {
    APMMeasurement::log(1, 23121, "Unable to delete raw event metadata. Metadata, error",
                        {Value(metadataFingerprint), APMErrorContext::value(error)});
    return false;
  }
  return true;
}

bool APMContainsRealtimeEvent(const std::vector<std::shared_ptr<APMEvent>>& events) {
  for (const auto& event : events) {
    // Null entries are skipped, so an empty or all-null list gives false.
    if (event && event->isRealtime()) return true;
  }
  return false;
}

namespace {

// Deletes a run that leaves the raw events without a bundle; false (abort) when that failed.
bool consumeRun(APMDatabase& database, std::int64_t lastRowID, std::int64_t fingerprint,
                bool& consumed) {
  if (!APMDeleteProcessedRawEvents(database, lastRowID, fingerprint)) return false;
  // consumed is only ever set here, after the deletes succeeded; bundleRawEvents uses it to tell a
  // pass that removed a run from one that changed nothing.
  consumed = true;
  return true;
}

bool dropRunWithoutMetadata(APMDatabase& database, std::int64_t fingerprint, std::int64_t lastRowID,
                            platform::ErrorPtr error, bool& consumed) {
  APMMeasurement::log(1, 23098, "Unable to fetch event metadata. Metadata fingerprint, error",
                      {Value(fingerprint), APMErrorContext::value(error)});
  // With the database answering, metadata that is missing or does not decode stays so:
  // the run can never become a bundle, and kept it would block every later one.
  platform::ErrorPtr probeError;
  const bool answering =
      database.sqliteStore() != nullptr &&
      database.sqliteStore()
          ->numberForQuery("SELECT COUNT(*) FROM raw_events_metadata", {}, &probeError)
          .has_value();
  // A failed probe returns false, aborting the transaction so the run stays for a later pass.
  if (!answering) return false;
  return consumeRun(database, lastRowID, fingerprint, consumed);
}

struct TimeRange {
  double start = 0;
  double end = 0;
};

// Of every raw event of the run, also those rejected or sampled out.
TimeRange timeRangeOf(const RawEvents& rawEvents) {
  TimeRange range;
  range.start = rawEvents.front()->rawEvent()->timestamp();
  range.end = range.start;
  for (const auto& record : rawEvents) {
    range.start = std::fmin(range.start, record->rawEvent()->timestamp());
    range.end = std::fmax(range.end, record->rawEvent()->timestamp());
  }
  return range;
}

bool insertBundleIntoQueue(APMDatabase& database, const APMPBMeasurementBundle& bundle,
                           bool isRealtime) {
  platform::ErrorPtr error;
  // Unlike the other writes, a refusal without an error aborts too: going on would delete
  // the run with no bundle made of it.
  if (!database.insertBundle(bundle, isRealtime, &error)) {
    // The log line reads the bundle index and end timestamp back from the bundle, so
    // updateAppMetadataForBundle and addBundleMetadataIntoBundle must have filled them first.
    APMMeasurement::log(1, 23115, "Unable to insert bundle. Error",
                        {APMErrorContext::value(error)});
    return false;
  }
  APMMeasurement::log(8, 23221, APMConsentSettingsUtil::description());
  APMMeasurement::log(
      7, 23116, "Bundle added to the upload queue. BundleID, timestamp (ms)",
      {Value(static_cast<std::int64_t>(nano_get_int32(&bundle, bundleFields::kBundleIndex))),
       Value(nano_get_int64(&bundle, bundleFields::kEndTimestampMillis))});
  return true;
}

}  // namespace

// Handles at most one run per call. Returns true only when the transaction committed and a run was
// deleted; no fingerprint, an empty run, all events rejected (processRawEvents deletes them
// itself) or any failure returns false.
bool APMMeasurement::bundleRawEvents() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("bundleRawEvents");
  const auto database = this->database();
  if (!database) return false;
  bool consumed = false;
  // A busy file bundles nothing now: the raw events stay, for the next upload.
  const bool committed = database->attemptTransaction([&] {
    platform::ErrorPtr error;
    const auto fingerprint = database->nextMetadataFingerprintToProcess(&error);
    if (!fingerprint) {
      // No fingerprint and no error means nothing is left to bundle; returning true commits the
      // empty transaction.
      if (!error) return true;
      log(1, 23095, "Unable to fetch next event metadata. Error", {APMErrorContext::value(error)});
      return false;
    }
    std::optional<std::int64_t> unreadableRowID;
    const auto rawEvents = rawEventsWithMetadataFingerprint(*fingerprint, &unreadableRowID);
    // nullopt means a read failed; returning false rolls back.
    if (!rawEvents) return false;
    if (rawEvents->empty()) {
      // A row that does not rebuild never will; left first in line it would hold back every
      // later event for good. It is the oldest raw event of all, so the delete takes it alone.
      return !unreadableRowID || consumeRun(*database, *unreadableRowID, *fingerprint, consumed);
    }
    error.reset();
    // The bundle starts as the stored metadata of this fingerprint and is filled in step by step
    // below.
    const auto bundle = database->queryRawEventsMetadataWithFingerprint(*fingerprint, &error);
    if (!bundle) {
      return dropRunWithoutMetadata(*database, *fingerprint, rawEvents->back()->rowID(), error,
                                    consumed);
    }
    // When every event is rejected, processRawEvents has already deleted the run and returns an
    // empty list, so the transaction commits with no bundle.
    const auto events = processRawEvents(*rawEvents, *fingerprint);
    if (!events) return false;
    if (events->empty()) return true;
    return bundleRun(*database, *fingerprint, *rawEvents, *events, *bundle, consumed);
  }) == APMTransactionResult::Committed;
  // A commit that fails undoes the pass even though the block finished it.
  if (!committed || !consumed) return false;
  // A consumed run clears the suspension that recordConfigFetchTime sets when it cannot store the
  // fetch time.
  suspendedUploadTimestamp_ = 0;
  return true;
}

// Order matters: engagement and session handling, then aggregates and event filters, then
// sampling, app metadata with its bundle index, user-property audiences, bundle metadata and
// insertion. Any false return aborts the enclosing transaction, undoing every database write made
// earlier in it.
bool APMMeasurement::bundleRun(APMDatabase& database, std::int64_t fingerprint,
                               const std::vector<std::shared_ptr<APMRawEventData>>& rawEvents,
                               const std::vector<std::shared_ptr<APMEvent>>& events,
                               APMPBMeasurementBundle& bundle, bool& consumed) {
  const bool storageDenied = APMConsentSettingsUtil::isAnalyticsStorageDenied();
  // Every audience evaluation of this bundle (the session start's, the events', the user
  // properties') draws on one bounded allowance of work.
  const APMAudience::EvaluationPass audiencePass(this->audience());
  evaluationTimeFromRawEvents(rawEvents, bundle);
  handleAnalyticsStorageConsentTransitions(bundle);
  APMAudienceTimestampsCache cache;
  // With storage denied, event filters are not evaluated and no audience is required, though
  // aggregates are still written.
  const auto updated = eventsAfterUpdatingEventAggregates(events, &cache, !storageDenied);
  if (!updated) return false;

  const auto config = configurationOrDefault();
  const auto protos = sampledWireEvents(*updated, *config);
  if (!protos) return false;
  // The run's last raw event bounds the delete, so rejected and sampled-out events go with the
  // bundled ones.
  const std::int64_t lastRowID = rawEvents.back()->rowID();
  if (protos->empty()) {
    log(5, 23159, "No events left after sampling. Dropping bundle");
    return consumeRun(database, lastRowID, fingerprint, consumed);
  }
  // The bundle's event list is replaced by the sampled events.
  NanoObjectArray eventArray(protos->begin(), protos->end());
  nano_set_array(&bundle, bundleFields::kEvents, &eventArray);

  const auto [start, end] = timeRangeOf(rawEvents);
  if (!updateAppMetadataForBundle(bundle, start, end)) return false;
  const auto userProperties =
      APMMessagesAt<APMPBUserAttribute>(&bundle, bundleFields::kUserAttributes);
  // The flag is cleared only when DMA consent is enabled; otherwise it stays set for a later
  // bundle.
  if (config->DMAConsentEnabled() && shouldUpdateNPAUserProperty_) {
    setPersonalizedAdsUserPropertyOnWorkerQueue();
    shouldUpdateNPAUserProperty_ = false;
  }
  // start, the earliest timestamp of the run, is the evaluation time for user-property filters.
  if (!storageDenied && !evaluateAudiencesForBundle(bundle, userProperties, cache, start)) {
    return false;
  }
  addBundleMetadataIntoBundle(bundle, start, end);
  // The stitching token is removed unless the feature is enabled and storage is allowed.
  if (!config->sessionStitchingTokenFeatureEnabled() || storageDenied) {
    nano_clear_field(&bundle, bundleFields::kSessionStitchingToken);
  }
  // Short-circuit: the run is deleted only after its bundle was inserted.
  return insertBundleIntoQueue(database, bundle, APMContainsRealtimeEvent(*updated)) &&
         consumeRun(database, lastRowID, fingerprint, consumed);
}

// Events without a proto form are dropped. Sampling runs only when enabled and debug mode is off;
// a sampling failure with an error aborts, one without an error keeps the unsampled list.
std::optional<std::vector<std::shared_ptr<APMPBEvent>>>
APMMeasurement::sampledWireEvents(const std::vector<std::shared_ptr<APMEvent>>& events,
                                  APMRemoteConfig& config) {
  std::vector<std::shared_ptr<APMPBEvent>> protos;
  protos.reserve(events.size());
  for (const auto& event : events) {
    if (auto proto = event->protoEvent()) protos.push_back(std::move(proto));
  }
  if (config.isEventSamplingEnabled() && !APMServicesMonitor()->isDebugModeEnabled()) {
    platform::ErrorPtr error;
    auto sampled = sampleEvents(protos, &error);
    if (!sampled && error) return std::nullopt;
    if (sampled) protos = std::move(*sampled);
  }
  return protos;
}

// User properties are evaluated in order and the first failure stops with false. Results must be
// readable and present; an empty result list leaves the bundle's result field untouched.
bool APMMeasurement::evaluateAudiencesForBundle(
    APMPBMeasurementBundle& bundle,
    const std::vector<std::shared_ptr<APMPBUserAttribute>>& userProperties,
    APMAudienceTimestampsCache& cache, double evaluationTime) {
  const auto audience = this->audience();
  if (!audience) return false;
  for (const auto& property : userProperties) {
    if (!audience->evaluateFiltersForNanoUserProperty(*property, &cache, evaluationTime)) {
      return false;
    }
  }
  std::optional<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>> results;
  if (!audience->resultsForBundling(&results) || !results) {
    log(1, 23113, "Unable to read audience evaluation results");
    return false;
  }
  if (!results->empty()) {
    NanoObjectArray resultArray(results->begin(), results->end());
    nano_set_array(&bundle, bundleFields::kAudienceEvaluationResults, &resultArray);
  }
  return true;
}

// The filter admits rows from the oldest on, refusing one when the event count is reached, the row
// does not rebuild, it falls in another hour than the first, its rowID does not follow the last
// admitted one, or the size budget would be reached. Index 0 is exempt from both limits, so a
// maxEvents of 0 still admits one event.
std::optional<std::vector<std::shared_ptr<APMRawEventData>>>
APMMeasurement::rawEventsWithMetadataFingerprint(
    std::int64_t metadataFingerprint, std::optional<std::int64_t>* unreadableOldestRowID) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("rawEventsWithMetadataFingerprint:");
  const auto database = this->database();
  if (!database) return std::nullopt;
  const auto config = configurationOrDefault();
  const std::int64_t maxEvents = config->uploadMaxEventsPerBundle();
  const std::int64_t maxSize = config->uploadMaxSizeLimitBytes();
  double hour = 0;
  std::int64_t lastRowID = 0;
  std::int64_t runningSize = 0;
  const APMSqliteStore::RowFilter filter = [&](std::int64_t index,
                                               const platform::Dictionary& row) {
    // Example: maxEvents 3 admits indices 0, 1 and 2 and refuses index 3.
    if (index > 0 && index >= maxEvents) return false;
    platform::ErrorPtr rowError;
    const auto data = database->rawEventDataFromDictionary(&row, &rowError);
    if (!data) {
      log(4, 23096, "Failed to filter raw event. Error", {APMErrorContext::value(rowError)});
      const platform::Value* rowID = row.find("rowid");
      // Only an unreadable oldest row with a readable rowid is reported, so bundleRawEvents can
      // delete that row alone.
      if (index == 0 && unreadableOldestRowID != nullptr && rowID != nullptr && rowID->asInt()) {
        *unreadableOldestRowID = *rowID->asInt();
      }
      return false;
    }
    const double rowHour = hourOf(data->rawEvent()->timestamp());
    if (index == 0) {
      hour = rowHour;
    } else if (rowHour != hour || data->rowID() != lastRowID + 1) {
      return false;
    }
    const auto bytes = data->rawEvent()->protoBytes();
    const std::int64_t size = bytes ? static_cast<std::int64_t>(bytes->length()) : 0;
    // The oldest event is taken whatever its size: refusing it would leave it first in line
    // for ever, and no later event could be bundled.
    if (index > 0 && runningSize + size >= maxSize) return false;
    runningSize += size;
    lastRowID = data->rowID();
    return true;
  };
  platform::ErrorPtr error;
  auto rawEvents = database->rawEventsWithMetadataFingerprint(metadataFingerprint, &error, filter);
  // An error with no rows is a read failure and aborts; no result without an error is taken as an
  // empty run.
  if ((!rawEvents || rawEvents->empty()) && error) {
    log(1, 23097, "Inconsistent state, raw event is expected. Error",
        {APMErrorContext::value(error)});
    return std::nullopt;
  }
  if (!rawEvents) return RawEvents{};
  return rawEvents;
}

// Returns nullopt for an empty run or any failed read or write. Rejected events are dropped; when
// none are left this method deletes the whole run itself and returns an empty list. Daily counts
// are read once, checked for each kept event, and written back once if any check changed them.
std::optional<std::vector<std::shared_ptr<APMEvent>>>
APMMeasurement::processRawEvents(const std::vector<std::shared_ptr<APMRawEventData>>& rawEvents,
                                 std::int64_t metadataFingerprint) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("processRawEvents:metadata:");
  const auto database = this->database();
  if (!database || rawEvents.empty()) return std::nullopt;
  const std::int64_t lastRowID = rawEvents.back()->rowID();
  const auto config = configurationOrDefault();
  RawEvents kept;
  kept.reserve(rawEvents.size());
  for (const auto& record : rawEvents) {
    if (!isRejected(*record->rawEvent(), *config)) kept.push_back(record);
  }
  if (kept.empty()) {
    if (!APMDeleteProcessedRawEvents(*database, lastRowID, metadataFingerprint)) {
      return std::nullopt;
    }
    log(4, 23100, "Rejected all events.");
    return Events{};
  }

  platform::ErrorPtr error;
  const auto dailyCounts = database->dailyCounts(&error);
  if (!dailyCounts) {
    // Without counts the limits cannot be applied, error or not.
    log(1, 23101, "Failed to query daily event counts. Error", {APMErrorContext::value(error)});
    return std::nullopt;
  }
  bool countsChanged = false;
  Events events;
  events.reserve(kept.size());
  for (const auto& record : kept) {
    auto data = internalEventFromPublicEvent(record);
    // The check is written before || so it runs for every event, even after an earlier one already
    // changed the counts.
    countsChanged = checkConversion(data, *dailyCounts) || countsChanged;
    countsChanged = checkRealtime(data, *dailyCounts) || countsChanged;
    // The purchase check may hand back a different record, and its event is the one kept.
    data = validatePurchaseEvent(data);
    events.push_back(data->rawEvent());
  }
  if (countsChanged) {
    error.reset();
    if (!database->updateDailyCounts(dailyCounts.get(), &error) && error) {
      log(2, 23106, "Failed to update daily event counts. Name, error",
          {APMEventNameLogContext(events.back()->name()), APMErrorContext::value(error)});
      return std::nullopt;
    }
  }
  return events;
}

// Scans every raw event of the run, rejected ones too. A session start clears session-scoped
// audience results, re-evaluates the bundle's user properties and clears session counts; then the
// lifetime engagement total is updated, the session property deleted on a session start, and the
// session total updated. Any failure returns early and does not abort the bundle.
void APMMeasurement::evaluationTimeFromRawEvents(
    const std::vector<std::shared_ptr<APMRawEventData>>& rawEvents,
    APMPBMeasurementBundle& bundle) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("evaluationTimeFromRawEvents:bundle:");
  const auto database = this->database();
  if (!database) return;
  bool sessionStarted = false;
  std::int64_t engagement = 0;
  for (const auto& record : rawEvents) {
    const APMEvent& event = *record->rawEvent();
    sessionStarted = sessionStarted || event.name() == kSessionStartEvent;
    // An event carrying kFreeRideParameter, whatever its value, adds nothing. Example: engagement
    // times 1000, 2000 and a free-ride event with 500 sum to 3000.
    if (hasParameter(event, kFreeRideParameter)) continue;
    if (const auto millis = integerParameter(event, kEngagementTimeParameter)) {
      // Stored events are hostile: a sum that would overflow stops growing.
      if (__builtin_add_overflow(engagement, *millis, &engagement)) return;
    }
  }
  if (sessionStarted) {
    if (const auto audience = this->audience()) {
      audience->clearEvaluationResultsForSessionScopedFilters();
      for (const auto& property :
           APMMessagesAt<APMPBUserAttribute>(&bundle, bundleFields::kUserAttributes)) {
        if (!audience->evaluateFiltersForNanoUserProperty(*property, nullptr, std::nullopt)) {
          return;
        }
      }
    }
    platform::ErrorPtr error;
    if (!database->clearCurrentSessionCounts(&error) && error) {
      log(1, 23185, "Failed to clear event session counts. Error", {APMErrorContext::value(error)});
      return;
    }
  }
  if (!updateUserEngagement(engagement, bundle, false)) return;
  // Deleting the session property before the session-scoped update makes the new session total
  // start from this bundle's engagement alone.
  if (sessionStarted) {
    platform::ErrorPtr error;
    if (!database->deleteUserAttributeWithName(kSessionEngagementProperty, &error) && error) {
      log(1, 23188, "Unable to delete session engagement property on session start. Error",
          {APMErrorContext::value(error)});
      return;
    }
  }
  updateUserEngagement(engagement, bundle, true);
}

// Negative engagement fails; zero succeeds with no write. The stored total is added when it is an
// int64, else replaced. Example: stored 5000 plus 3000 writes 8000 to the database, then sets
// every bundle entry of that name to it, or appends one when none exists.
bool APMMeasurement::updateUserEngagement(std::int64_t engagementMillis,
                                          APMPBMeasurementBundle& bundle, bool sessionScoped) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateUserEngagement:bundle:sessionScoped:");
  if (engagementMillis < 0) {
    log(2, 23186, "User engagement time is negative.");
    return false;
  }
  if (engagementMillis == 0) return true;
  const auto database = this->database();
  if (!database) return false;
  const std::string name = sessionScoped ? kSessionEngagementProperty : kLifetimeEngagementProperty;
  platform::ErrorPtr error;
  const auto stored = database->userAttributeWithName(name, &error);
  if (!stored && error) {
    log(1, 23187, "Failed to query for user engagement user property. Name, error",
        {Value(name), APMErrorContext::value(error)});
    return false;
  }
  std::int64_t total = engagementMillis;
  // A stored value that is missing or not an int64 is ignored, so the total restarts from this
  // bundle's engagement.
  if (stored && stored->value() && stored->value()->isInt64()) {
    // A damaged stored total must not wrap into a negative one.
    if (__builtin_add_overflow(total, stored->value()->int64Value(), &total)) return false;
  }
  const double setTime = APMClockSeconds();
  const auto property = APMUserAttribute::initWithOrigin(
      std::string("auto"), name, Value(APMValue::initWithInt64(total)), setTime);
  if (!property || !setUserPropertyInDatabaseOnWorkerQueue(property)) return false;

  auto properties = APMMessagesAt<APMPBUserAttribute>(&bundle, bundleFields::kUserAttributes);
  bool found = false;
  for (const auto& entry : properties) {
    if (nano_get_string(entry.get(), attributeFields::kName) != name) continue;
    nano_set_int64(entry.get(), attributeFields::kIntValue, total);
    nano_set_int64(entry.get(), attributeFields::kSetTimestampMillis,
                   APMMillisecondsFromSeconds(setTime));
    found = true;
  }
  NanoObjectArray array(properties.begin(), properties.end());
  if (!found) {
    if (auto proto = property->protoUserAttribute()) array.emplace_back(std::move(proto));
  }
  nano_set_array(&bundle, bundleFields::kUserAttributes, &array);
  return true;
}

// For each event, in order: read its aggregates, copy the event with the last fire timestamp as
// its previous timestamp, bump the bundle, lifetime and session counts and set the last fire time;
// a new name starts at 1, 1, 1. Aggregates are written per event, so a later event of the same
// name in this bundle sees the first one's update. Filters then run on the updated aggregates.
std::optional<std::vector<std::shared_ptr<APMEvent>>>
APMMeasurement::eventsAfterUpdatingEventAggregates(
    const std::vector<std::shared_ptr<APMEvent>>& events,
    APMAudienceTimestampsCache* audienceTimestampsCache, bool allowEventFilterEvaluation) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "eventsAfterUpdatingEventAggregates:audienceTimestampsCache:allowEventFilterEvaluation:");
  const auto database = this->database();
  if (!database) return std::nullopt;
  const auto audience = allowEventFilterEvaluation ? this->audience() : nullptr;
  if (allowEventFilterEvaluation && !audience) return std::nullopt;
  Events result;
  result.reserve(events.size());
  for (const auto& original : events) {
    auto event = original;
    const std::string& name = event->name();
    platform::ErrorPtr error;
    auto aggregates = database->eventAggregatesWithName(name, &error);
    if (!aggregates && error) {
      log(1, 23107, "Failed to query event aggregates. Name, error",
          {APMEventNameLogContext(name), APMErrorContext::value(error)});
      return std::nullopt;
    }
    if (aggregates) {
      // When no copy can be made the original event is kept, without a previous timestamp.
      if (auto copy = event->copyWithPreviousTimestamp(aggregates->lastFireTimestamp())) {
        event = std::move(copy);
      }
      aggregates->incrementCurrentBundleCount();
      aggregates->incrementLifetimeCount();
      aggregates->incrementCurrentSessionCount();
      aggregates->setLastFireTimestamp(event->timestamp());
    } else {
      aggregates = APMEventAggregates::initWithName(name, 1, 1, 1, event->timestamp());
      if (!aggregates) return std::nullopt;
    }
    error.reset();
    if (!database->updateEventAggregates(aggregates.get(), &error) && error) {
      log(1, 23108, "Failed to update event aggregates. Error", {APMErrorContext::value(error)});
      return std::nullopt;
    }
    if (audience &&
        !audience->evaluateFiltersForEvent(*event, aggregates.get(), audienceTimestampsCache)) {
      return std::nullopt;
    }
    result.push_back(std::move(event));
  }
  return result;
}

// Copies the previous bundle's start and end into the bundle, then stores this bundle's range and
// the next bundle index. A previous start that is not positive falls back to the previous end, so
// a start field is written whenever an end is.
bool APMMeasurement::updateAppMetadataForBundle(APMPBMeasurementBundle& bundle,
                                                double bundleStartTimestamp,
                                                double bundleEndTimestamp) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "updateAppMetadataForBundle:bundleStartTimestamp:bundleEndTimestamp:");
  const auto database = this->database();
  if (!database) return false;
  platform::ErrorPtr error;
  const auto metadata = database->queryAppMetadata(&error);
  if (!metadata) {
    log(1, 23111, "Unable to fetch app metadata for bundling events. Error",
        {APMErrorContext::value(error)});
    return false;
  }
  const double previousStart = metadata->lastBundleStartTimestamp();
  const double previousEnd = metadata->lastBundleEndTimestamp();
  if (previousEnd > 0) {
    nano_set_int64(&bundle, bundleFields::kPreviousBundleEndTimestampMillis,
                   APMMillisecondsFromSeconds(previousEnd));
  }
  if (previousStart > 0) {
    nano_set_int64(&bundle, bundleFields::kPreviousBundleStartTimestampMillis,
                   APMMillisecondsFromSeconds(previousStart));
  } else if (previousEnd > 0) {
    nano_set_int64(&bundle, bundleFields::kPreviousBundleStartTimestampMillis,
                   APMMillisecondsFromSeconds(previousEnd));
  }
  // The bundle gets the incremented index, so each bundle's index is one more than the last stored
  // one.
  metadata->incrementLastBundleIndex();
  metadata->setLastBundleStartTimestamp(bundleStartTimestamp);
  metadata->setLastBundleEndTimestamp(bundleEndTimestamp);
  nano_set_int32(&bundle, bundleFields::kBundleIndex, metadata->lastBundleIndex());
  error.reset();
  if (!database->updateAppMetadata(metadata.get(), &error) && error) {
    log(1, 23112, "Unable to update the app metadata. Error", {APMErrorContext::value(error)});
    return false;
  }
  return true;
}

// Fills the fields set last before insertion: experiment IDs when there are any, a monitoring
// sample, the configuration version when a remote configuration exists and its version is not
// negative, an app ID when the bundle lacks one, and the bundle's start and end in milliseconds.
void APMMeasurement::addBundleMetadataIntoBundle(APMPBMeasurementBundle& bundle,
                                                 double bundleStartTimestamp,
                                                 double bundleEndTimestamp) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "addBundleMetadataIntoBundle:bundleStartTimestamp:bundleEndTimestamp:");
  const auto config = configurationOrDefault();
  const platform::Array experimentIDs = config->experimentIDs();
  if (!experimentIDs.empty()) {
    NanoObjectArray ids;
    ids.reserve(experimentIDs.size());
    for (const Value& id : experimentIDs) ids.emplace_back(id);
    nano_set_array(&bundle, bundleFields::kExperimentIDs, &ids);
  }
  if (const auto persisted = persistedConfigOrShared()) {
    const auto sample = monitor()->monitoringDataForDispatchWithSamplePeriod(
        config->monitoringSamplePeriod(), persisted->lastMonitorDataSampledTimestamp());
    // The sampled timestamp moves only when a non-empty sample went into the bundle, so an empty
    // sample leaves the next sample period unchanged.
    if (sample && !sample->empty()) {
      nano_set_string_field(&bundle, bundleFields::kMonitoringData, *sample);
      persisted->setLastMonitorDataSampledTimestamp(APMClockSeconds());
    }
  }
  if (remoteConfigInstance() && config->version() >= 0) {
    nano_set_int64(&bundle, bundleFields::kConfigVersion, config->version());
  }
  const auto appID = nano_get_string(&bundle, bundleFields::kAppID);
  // A missing or empty app ID is replaced by the identity's app ID, or by the main bundle's
  // identifier when the identity has none.
  if (!appID || appID->empty()) {
    const auto identity = this->identity();
    if (identity && !identity->appID().empty()) {
      nano_set_string_field(&bundle, bundleFields::kAppID, identity->appID());
    } else {
      nano_set_string_field(&bundle, bundleFields::kAppID,
                            platform::Bundle::main().bundleIdentifier());
    }
  }
  nano_set_int64(&bundle, bundleFields::kStartTimestampMillis,
                 APMMillisecondsFromSeconds(bundleStartTimestamp));
  nano_set_int64(&bundle, bundleFields::kEndTimestampMillis,
                 APMMillisecondsFromSeconds(bundleEndTimestamp));
}
