// The road of one event inside the measurement core, from the internal API's call to a stored
// raw event, and the checks bundling applies to each raw event it reads back.
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "analytics/audiences/purchases/APMLifetimeValueRecorder.h"
#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/consent/APMConsentSettingsUtil.h"
#include "analytics/data/database/APMAppMetadata.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMAEU.h"
#include "analytics/data/identity/APMEnvironmentInfo.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMConditionalUserPropertyController.h"
#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/data/model/APMRawEventData.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMRealtimeCountedEvents.h"
#include "analytics/engine/core/APMWaitingWrites.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/reporters/APMScreenViewReporter.h"
#include "analytics/engine/reporters/APMSessionReporter.h"
#include "analytics/messages/APMDigestAndEncoding.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessages.h"
#include "analytics/messages/APMServices.h"
#include "platform/date.h"

namespace {

using platform::Value;

using namespace APMPBMeasurementBundleFields;

constexpr std::int64_t kErrorCodeEventLimitReached = 8;
constexpr std::int64_t kErrorCodeEventIsBlocked = 11;
constexpr std::int64_t kErrorCodePublicEventLimitReached = 16;
constexpr std::int64_t kMaxEventNameLength = 40;

// Turns the event's parameters into the log-ready description, so each debug log line below passes
// a single Value.
Value parametersForLog(const APMEvent& event) {
  return Value(APMDescriptionForLog(Value(event.parameters())));
}

// Looks up the named parameter in the event and converts it with APMValueOf; a missing parameter
// gives null without calling the conversion.
APMValuePtr parameterValue(const APMEvent& event, std::string_view name) {
  const Value* object = event.parameters().find(name);
  return object != nullptr ? APMValueOf(*object) : nullptr;
}

// The signed 64-bit reading of a stored decimal count; 0 for anything else.
std::int64_t int64FromDecimal(const std::optional<std::string>& text) {
  // Absent text gives 0. The whole string must parse, so "42" gives 42 and "-3" gives -3, while
  // "42x" or "12 " stop short of the end and give 0. A value past the int64 range makes from_chars
  // report an error, which also gives 0.
  if (!text) return 0;
  std::int64_t value = 0;
  const char* end = text->data() + text->size();
  const auto [rest, error] = std::from_chars(text->data(), end, value);
  if (error != std::errc() || rest != end) return 0;
  return value;
}

// Only the fourth character of the signals string is read: '0', 'd' or 'D' there counts as denied.
// Absent signals, or a string shorter than four characters, count as not denied, so a transition
// is only seen once a full string is stored.
bool isAnalyticsStorageDeniedInSignals(const std::optional<std::string>& signals) {
  if (!signals || signals->size() < 4) return false;
  const char c = (*signals)[3];
  return c == '0' || c == 'd' || c == 'D';
}

// Day number for the current clock, shifted by the persisted midnight offset, or by 0 when no
// persisted config exists. Every daily-count reset and increment in this file goes through it, so
// they all agree on the day.
std::int32_t currentDay(const APMMeasurement& core) {
  const auto persisted = core.persistedConfigOrShared();
  return APMDayNumber(APMClockSeconds(), persisted ? persisted->midnightOffset() : 0);
}

// Which daily real-time limit an event is held to: debug mode lifts both.
struct RealtimeLimits {
  // Set when the event counts against the daily real-time event limit; checkRealtime tests this
  // before dcu, so an event with both set is held to this limit alone there.
  bool realtime;
  // Set when the event counts against the separate daily DCU real-time limit.
  bool dcu;
};

// Both flags are computed from the event each time; nothing is cached between the logging and
// bundling checks.
RealtimeLimits realtimeLimitsFor(const APMEvent& event) {
  return {APMIsRealtimeCountedEvent(event), APMIsDCURealtimeCountedEvent(event)};
}

}  // namespace

// Snapshots every argument into a LoggedEvent, so the queued block owns its own copies after the
// caller's references are gone. The interceptor itself is captured next to it, and the snapshot
// only records whether one was given. All real work happens later on the worker queue.
void APMMeasurement::logEventWithOrigin(const std::string& origin, bool isPublicEvent,
                                        const std::string& name,
                                        const platform::Dictionary& parameters, double timestamp,
                                        bool enabled, bool ignoreEnabled, bool ignoreInterceptor,
                                        const Interceptor& interceptor,
                                        const platform::Dictionary& addedScreenParameters) {
  LoggedEvent event{origin,
                    isPublicEvent,
                    name,
                    parameters,
                    timestamp,
                    enabled,
                    ignoreEnabled,
                    ignoreInterceptor,
                    static_cast<bool>(interceptor),
                    addedScreenParameters};
  // The recorder sees the event before the weak pointer is locked, so it is told even when the
  // measurement object is gone and the event is then dropped.
  scheduleOnWorkerQueueBlockID(
      "APMMeasurement:2403", [weak = weak_from_this(), event = std::move(event), interceptor] {
        if (auto recorder = APMMeasurement::recorder()) recorder->didLogEvent(event);
        auto self = weak.lock();
        if (!self) return;
        self->logEventOnWorkerQueueWithOrigin(event.origin, event.isPublicEvent, event.name,
                                              event.parameters, event.timestamp, event.enabled,
                                              event.ignoreEnabled, event.ignoreInterceptor,
                                              interceptor, event.addedScreenParameters);
      });
}

void APMMeasurement::logEventOnWorkerQueueWithOrigin(
    const std::string& origin, bool isPublicEvent, const std::string& name,
    const platform::Dictionary& parameters, double timestamp, bool enabled, bool ignoreEnabled,
    bool ignoreInterceptor, const Interceptor& interceptor,
    const platform::Dictionary& addedScreenParameters) {
  // Starts from the caller's parameters. Default event parameters are merged in unless the
  // interceptor is bypassed or the event is "_err".
  platform::Dictionary withDefaults = parameters;
  if (!ignoreInterceptor && name != "_err") {
    withDefaults = parametersWithAddedDefaultEventParameters(parameters);
  }
  // initWithOrigin can refuse the name or parameters and return null; the event is then logged at
  // error level and dropped. The previous timestamp starts at 0.
  auto event = APMEvent::initWithOrigin(origin, isPublicEvent, name, timestamp, 0, withDefaults);
  if (!event) {
    log(1, 23219, "Attempted to log nil event. Origin, name, parameters",
        {Value(origin), APMEventNameLogContext(name),
         Value(APMDescriptionForLog(Value(withDefaults)))});
    return;
  }
  // Screen parameters are attached only when there are any.
  if (!addedScreenParameters.empty()) event->addScreenParameters(addedScreenParameters);

  // Origin "am" and the names "_xa" and "_xu" are never handed to the interceptor or the event
  // listeners.
  const bool exemptFromInterception = origin == "am" || name == "_xa" || name == "_xu";
  // Three outcomes. A disabled call that does not ignore the enabled flag, or an exempt event, is
  // handled without notifying listeners. A public event with an interceptor, when interception is
  // not bypassed, goes only to the interceptor and is not stored here. Anything else is stored and
  // listeners are notified. For example, origin "app", public, enabled, interceptor set and
  // ignoreInterceptor false takes the interceptor branch.
  if ((!enabled && !ignoreEnabled) || exemptFromInterception) {
    logEventOnWorkerQueue(event, false);
  } else if (!ignoreInterceptor && isPublicEvent && interceptor) {
    // The interceptor gets the defaults plus the screen parameters in one dictionary, and the
    // screen parameters again as a separate argument.
    platform::Dictionary shown = withDefaults;
    for (const auto& [key, value] : addedScreenParameters) shown.set(key, value);
    interceptor(origin, name, shown, timestamp, addedScreenParameters);
  } else {
    logEventOnWorkerQueue(event, true);
  }
}

// Entry point for an already built event. A null event is logged and dropped at once. Otherwise it
// is handled on the worker queue without notifying the event listeners, and is skipped if this
// object is destroyed before the block runs.
void APMMeasurement::logEvent(const std::shared_ptr<APMEvent>& event) {
  if (!event) {
    log(4, 23048, "Attempted to log nil event");
    return;
  }
  scheduleOnWorkerQueueBlockID("APMMeasurement:2509", [weak = weak_from_this(), event] {
    if (auto self = weak.lock()) self->handleEventOnWorkerQueue(event);
  });
}

void APMMeasurement::logEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event,
                                           bool notifyEventListeners) {
  if (!event) return;
  if (!notifyEventListeners) {
    handleEventOnWorkerQueue(event);
    return;
  }
  // The listeners see the event as it was logged, not as the pipeline changed it.
  const auto copy = event->copy();
  handleEventOnWorkerQueue(event);
  // If copying failed, the event is still handled, but no listener hears of it.
  if (copy) APMAnalytics::notifyEventListeners(copy);
}

// Unlike logEventOnWorkerQueue, the listeners here get the same object after handling, so they see
// whatever the pipeline changed on it.
void APMMeasurement::handleInternalEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  if (!event) return;
  if (event->name() != "_err") {
    // The defaults alone: the event's own parameters stay as they are and win.
    event->applyParameters(parametersWithAddedDefaultEventParameters({}));
  }
  handleEventOnWorkerQueue(event);
  APMAnalytics::notifyEventListeners(event);
}

// Runs the pipeline for one event in a fixed order: enabled check, safelist, busy-database check,
// session handling, subscription dedupe, duplicate "_ssr" drop, "_ae" enrichment and the "_s"
// companion write. Then it applies event editing and writes the result. Each step may drop the
// event, and later steps never see a dropped event.
void APMMeasurement::handleEventOnWorkerQueue(const std::shared_ptr<APMEvent>& logged) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleEventOnWorkerQueue:");
  if (!logged) return;
  if (!isEnabled()) {
    log(7, 23049, "Analytics is disabled. Event not logged");
    return;
  }
  // May return a copy carrying the safelist marker, or null, which drops the event.
  auto event = eventAfterSafelistingEvent(logged);
  if (!event) return;
  // While the database is marked busy, the event is not queued; it is only counted as unstorable
  // and lost.
  if (databaseBusy_) {
    if (waitingWrites_) waitingWrites_->countUnstorable(1);
    return;
  }
  // Session handling runs before dedupe, so an event dropped later as a duplicate subscription or
  // "_ssr" can still start or extend a session.
  processSessionFromEvent(event);
  if (!dedupeSubscriptionEvent(event)) return;
  if (shouldDropDuplicatedSessionStartWithRolloutEvent(event)) return;
  event = appExceptionEventWithZiruzadaFeatureRollouts(event);
  // For an "_s" event, the "_ssr" event is queued here, before the "_s" event itself is written
  // below.
  writeSessionStartEventOnWorkerQueue(event);

  // The schedule's reads (what is queued, the latest times, real-time flags) share one lock of
  // the file.
  const auto reschedule = [this] {
    // Writes waiting for a busy file reschedule once they are stored; meanwhile the reads
    // would only wait for the lock too.
    if (waitingWrites_ && waitingWrites_->isWaiting()) return;
    // With no SQLite store, the schedule is updated without the shared read lock.
    const auto database = this->database();
    APMSqliteStore* store = database ? database->sqliteStore() : nullptr;
    if (store == nullptr) {
      updateSchedule();
      return;
    }
    store->performReads([this] { updateSchedule(); });
  };
  // With no event-editing configuration, the event is written unchanged and the schedule is
  // updated.
  const auto editing = configurationOrDefault()->eventEditing();
  if (!editing) {
    writeEventOnWorkerQueue(event);
    reschedule();
    return;
  }
  platform::ErrorPtr error;
  // The editor works on the event's edit form. An error leaves the event as it was logged.
  editing->handleEvent(event->editEvent(), &error);
  if (error) {
    // Pinned: the unedited event is kept, and the schedule is left as it was.
    writeEventOnWorkerQueue(event);
    log(1, 23223, "Event editing failed. Event name", {APMEventNameLogContext(event->name())});
    return;
  }
  // The original is the default output. It is replaced only when the editor reports edits, returns
  // an output event, and that event converts back; if any of these fails, the original is written.
  auto output = event;
  if (editing->hasEdits()) {
    if (const auto edited = editing->outputEvent()) {
      if (auto converted = APMEvent::eventFromEditEvent(*edited)) output = std::move(converted);
    }
  }
  writeEventOnWorkerQueue(output);
  // Events created by the editor are written after the main output, in the order given. Each takes
  // its origin from a string "_o" parameter, or "app" otherwise, and is marked non-public. Any
  // that fail to build are skipped.
  if (editing->hasCreatedEvents()) {
    for (const APMPEvent& created : editing->eventsToLog()) {
      std::string origin = "app";
      if (const auto o = created.parameterForName("_o")) {
        if (const std::string* text = o->asString()) origin = *text;
      }
      if (auto createdEvent = APMEvent::initWithOrigin(
              origin, false, created.name(), created.timestamp(), 0, created.parameters())) {
        writeEventOnWorkerQueue(createdEvent);
      }
    }
  }
  // The schedule is updated once, after the main event and all created events are queued.
  reschedule();
}

// Without a waiting-writes queue, the write runs now and its result is discarded. Otherwise it is
// handed over together with the number of events it carries, which is 1 for event writes and 0 for
// the session property cleanup.
void APMMeasurement::writeWhenDatabaseFree(std::size_t events,
                                           std::function<APMTransactionResult()> write) {
  if (!write) return;
  if (!waitingWrites_) {
    write();
    return;
  }
  waitingWrites_->write(events, std::move(write));
}

void APMMeasurement::writeEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("writeEventOnWorkerQueue:");
  if (!event) return;
  log(7, 23051, "Logging event: origin, name, params",
      {Value(event->origin()), APMEventNameLogContext(event->name()), parametersForLog(*event)});
  // The conditional properties are processed when the event can be written: the events they
  // trigger, and the properties they change, follow it in order.
  writeWhenDatabaseFree(1, [weak = weak_from_this(), event] {
    const auto self = weak.lock();
    // If this object is gone by the time the write runs, the write reports Failed.
    return self ? self->writeEventWithConditionalProperties(event) : APMTransactionResult::Failed;
  });
}

// Processes conditional user properties for the event, then writes the event and, after it, each
// event those properties triggered. Busy is returned before anything is written. A null result is
// logged, yet the event itself is still written. Each write goes back through
// writeWhenDatabaseFree as a separate one-event write.
APMTransactionResult
APMMeasurement::writeEventWithConditionalProperties(const std::shared_ptr<APMEvent>& event) {
  bool busy = false;
  const auto triggered =
      APMConditionalUserPropertyController::sharedInstance()->processEventOnWorkerQueue(event,
                                                                                        &busy);
  if (busy) return APMTransactionResult::Busy;
  if (!triggered) {
    log(4, 23050, "Unable to process conditional user property. Event name, origin",
        {APMEventNameLogContext(event->name()), Value(event->origin())});
  }
  writeFilteredEventOnWorkerQueue(event);
  if (triggered) {
    for (const auto& triggeredEvent : *triggered) writeFilteredEventOnWorkerQueue(triggeredEvent);
  }
  return APMTransactionResult::Committed;
}

// Queues the write of an already processed event as its own one-event write, so it can wait for a
// busy database.
void APMMeasurement::writeFilteredEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  if (!event) return;
  writeWhenDatabaseFree(1, [weak = weak_from_this(), event] {
    const auto self = weak.lock();
    return self ? self->writeFilteredEventNow(event) : APMTransactionResult::Failed;
  });
}

// A blocklisted name returns Committed with nothing stored. Otherwise the identifiers are
// refreshed and purchase names are marked as conversions. Then one transaction updates lifetime
// value, reads the day's counts, decides whether to keep the event and whether it is real-time,
// stores the counts, and writes the event. Any step returning false ends the transaction with
// false.
APMTransactionResult APMMeasurement::writeFilteredEventNow(const std::shared_ptr<APMEvent>& event) {
  const auto database = this->database();
  if (!database) return APMTransactionResult::Failed;
  const auto config = configurationOrDefault();
  const std::string& name = event->name();
  if (config->isEventBlocklisted(name)) {
    log(5, 23052, "Rejected event. Event name", {APMEventNameLogContext(name)});
    // A name blocked one by one by the configuration is reported; a blanket block is not.
    if (!config->blocklistInternal() && !config->blocklistPublic() && name != "_err") {
      APMLogErrorEventWithValue(kErrorCodeEventIsBlocked, Value(name), kMaxEventNameLength,
                                Value(name));
    }
    return APMTransactionResult::Committed;
  }
  if (const auto identity = this->identity()) identity->updateIdentifiers();
  if (APMIsPurchaseEventName(name)) event->setConversion(true);

  // Computed once so that the daily public limit and the name cardinality check in writeEvent
  // judge the event the same way.
  const bool isPublic = APMIsPublicName(Value(name));
  return database->attemptTransaction([&] {
    if (!updateLifetimeValueWithEvent(event)) return false;
    platform::ErrorPtr error;
    const auto dailyCounts = database->dailyCounts(&error);
    if (!dailyCounts) {
      log(1, 23054, "Data loss. Unable to query daily event counts. Error",
          {APMErrorContext::value(error)});
      return false;
    }
    // Both decisions change the same counts object, and the counts are stored even when the event
    // is not kept, so a dropped event still leaves its mark on the day's counters.
    const bool process = shouldProcessEvent(event, *dailyCounts, isPublic);
    const bool realtime = isRealtimeEvent(event, *dailyCounts);
    if (!database->updateDailyCounts(dailyCounts.get(), &error)) {
      log(1, 23061, "Data loss. Unable to update daily event counts. Name, error",
          {APMEventNameLogContext(name), APMErrorContext::value(error)});
      return false;
    }
    return process ? writeEvent(event, isPublic, realtime) : true;
  });
}

// Only an "_s" event with persisted feature rollouts leads to an "_ssr" event carrying them as
// "_ffr", stamped with the current clock and not the session event's time. It is written directly,
// so shouldDropDuplicatedSessionStartWithRolloutEvent never sees it.
void APMMeasurement::writeSessionStartEventOnWorkerQueue(const std::shared_ptr<APMEvent>& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("writeSessionStartEventOnWorkerQueue:");
  if (!event || event->name() != "_s") return;
  const auto persisted = persistedConfigOrShared();
  const auto rollouts = persisted ? persisted->ziruzadaFeatureRollouts() : std::nullopt;
  if (!rollouts) return;
  writeEventOnWorkerQueue(APMEvent::initWithOrigin("auto", false, "_ssr", APMClockSeconds(), 0,
                                                   {{"_ffr", Value(*rollouts)}}));
}

// Stores one event row. A new name first gets an aggregates row, and a public new name must stay
// under the name cardinality limit. Next come the metadata row, pruning over the absolute
// raw-event limit, and the raw event insert itself. Every failure returns false so the surrounding
// transaction fails.
bool APMMeasurement::writeEvent(const std::shared_ptr<APMEvent>& event, bool isPublicEvent,
                                bool isRealtime) {
  const auto database = this->database();
  if (!event || !database) return false;
  const std::string& name = event->name();
  platform::ErrorPtr error;
  const auto aggregates = database->eventAggregatesWithName(name, &error);
  // A null result with an error is a failed query; a null result without an error means the name
  // has no aggregates row yet.
  if (!aggregates && error) {
    log(1, 23063, "Cannot query event aggregates. Name, error",
        {APMEventNameLogContext(name), APMErrorContext::value(error)});
    return false;
  }
  if (!aggregates) {
    if (isPublicEvent) {
      const auto count = database->publicEventCount(&error);
      if (!count) {
        log(1, 23064, "Cannot query event count. Error", {APMErrorContext::value(error)});
        return false;
      }
      // With a cardinality limit of 500, a 500th stored public name blocks any new one, while 499
      // still lets one more in. Names already stored are never checked.
      if (count->integerValue() >= configurationOrDefault()->maxEventNameCardinality()) {
        log(1, 23065, "Cannot set event. Reached limit on set events. Name",
            {APMEventNameLogContext(name)});
        APMLogErrorEvent(kErrorCodeEventLimitReached);
        return false;
      }
    }
    const auto fresh = APMEventAggregates::initWithName(name, 0, 0, 0, 0);
    if (!database->updateEventAggregates(fresh.get(), &error)) {
      log(1, 23066, "Data loss. Cannot record event aggregates. Error",
          {APMErrorContext::value(error)});
      return false;
    }
  }

  if (const auto identity = this->identity();
      identity && identity->shouldSetLastAdvertisingIDResetUserProperty()) {
    setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  }

  const auto userAttributes = database->userAttributesIncludingInternal(true, &error);
  if (!userAttributes) {
    log(1, 23067, "Data loss. Cannot query user properties. Error",
        {APMErrorContext::value(error)});
    return false;
  }
  // Built from every user attribute, internal ones included.
  const auto metadata = createRawEventMetadataWithUserAttributes(*userAttributes);
  // Encoded and fingerprinted once, for the metadata row and for the event's.
  auto bytes = metadata ? metadata->protoBuffer() : std::nullopt;
  // Identical metadata bytes give an identical fingerprint, so insertIfNotExists keeps one
  // metadata row that many raw events point to.
  const std::int64_t fingerprint = bytes ? apm_64LSBMD5(*bytes) : 0;

  const auto persisted = persistedConfigOrShared();
  // With a non-empty resettable device ID and a pending unmatched first open, the consented
  // first-open event is logged, and the pending flag is cleared. With no ID, an "_f" event sets
  // that pending flag for a later event.
  const auto advertisingID = nano_get_string(metadata.get(), kResettableDeviceID);
  if (advertisingID && !advertisingID->empty()) {
    if (persisted && persisted->unmatchedFirstOpenWithoutIDFA()) {
      logFirstOpenConsentedEvent(event->timestamp());
    }
  } else if (name == "_f" && persisted) {
    persisted->setUnmatchedFirstOpenWithoutIDFA(true);
  }

  if (!bytes ||
      !database->insertIfNotExistsRawEventMetadataBytes(std::move(*bytes), fingerprint, &error)) {
    log(1, 23068, "Data loss. Cannot record event metadata. Error",
        {APMErrorContext::value(error)});
    return false;
  }
  // The absolute limit is enforced before the insert; any rows deleted here are logged as data
  // loss, but the write continues.
  const auto deleted = database->deleteRawEventsOverAbsoluteLimit(&error);
  if (!deleted) {
    log(1, 23069, "Data loss. Unable to check raw event storage limit. Error",
        {APMErrorContext::value(error)});
    return false;
  }
  if (*deleted > 0) {
    log(4, 23070, "Data loss. Too many events stored on disk. Deleted count", {Value(*deleted)});
  }
  if (!database->insertRawEvent(event, fingerprint, isRealtime, &error)) {
    log(1, 23071, "Data loss. Cannot record raw event. Error", {APMErrorContext::value(error)});
    return false;
  }
  // Bumps the stored count after each "_f" write. An absent, unparsable or below-1 value restarts
  // at 0, so it becomes 1. "5" becomes 6. The int64 maximum is left as it is rather than
  // overflowing.
  if (name == "_f") {
    std::int64_t previous = int64FromDecimal(previousFirstOpenCount());
    if (previous < 1) previous = 0;
    if (previous != std::numeric_limits<std::int64_t>::max()) ++previous;
    setPreviousFirstOpenCount(std::to_string(previous));
  }
  log(7, 23072, "Event logged. Event name, event params",
      {APMEventNameLogContext(name), parametersForLog(*event)});
  return true;
}

// Decides whether an event is kept under the daily limits, and counts it in the day's totals. A
// new day resets the counts first. The all-events limit is checked against the count before this
// event, then the error-event limit for error events, then the public-event limit for public ones.
// Log lines repeat only every 1000 events over a limit.
bool APMMeasurement::shouldProcessEvent(const std::shared_ptr<APMEvent>& event,
                                        APMDailyCounts& dailyCounts, bool isPublicEvent) {
  if (!event) return false;
  const auto config = configurationOrDefault();
  const std::int32_t day = currentDay(*this);
  if (dailyCounts.day() != day) dailyCounts.resetWithNewDay(day);

  bool keep = true;
  const std::int64_t maxEvents = config->maxEventsPerDay();
  // With a limit of 100000 and 100000 events already counted, over is 0: the event is dropped and
  // logged. At 100500 it is dropped silently, and at 101000 it is logged again.
  const std::int64_t over = std::int64_t{dailyCounts.allEventsCount()} - maxEvents;
  const bool underAllEventsLimit = over < 0;
  if (!underAllEventsLimit) {
    keep = false;
    if (over % 1000 == 0) {
      log(1, 23055, "Data loss. Too many events logged. Name, limit",
          {APMEventNameLogContext(event->name()), Value(maxEvents)});
    }
  }
  const bool isError = APMIsErrorEvent(event.get());
  // An error event over the error limit is counted as an error, gives back one all-events count,
  // and is dropped here, skipping the public check and the counting below.
  if (underAllEventsLimit && isError) {
    const std::int64_t maxErrors = config->maxErrorEventsPerDay();
    const std::int64_t errorsOver = std::int64_t{dailyCounts.errorEventsCount()} - maxErrors;
    if (errorsOver >= 0) {
      if (errorsOver % 1000 == 0) {
        const auto code = parameterValue(*event, "_err");
        log(1, 23056, "Too many error events logged. Error code, limit",
            {code ? code->value() : Value(), Value(maxErrors)});
      }
      dailyCounts.incrementErrorEventsCountForCurrentDay(day);
      dailyCounts.decrementAllEventsCount();
      return false;
    }
  }
  if (isPublicEvent && keep) {
    const std::int64_t maxPublic = config->maxPublicEventsPerDay();
    const std::int64_t publicOver = std::int64_t{dailyCounts.publicEventsCount()} - maxPublic;
    if (publicOver >= 0) {
      keep = false;
      if (publicOver % 1000 == 0) {
        log(1, 23057, "Data loss. Too many public events logged. Name, limit",
            {APMEventNameLogContext(event->name()), Value(maxPublic)});
      }
      // The error event is logged for every public event over the limit, not only on the
      // every-1000 log lines.
      APMLogErrorEvent(kErrorCodePublicEventLimitReached);
    }
  }
  // Non-error events add 1 plus the item count of array parameters, so an event whose array
  // parameter holds 3 items counts as 4.
  if (isError) {
    dailyCounts.incrementErrorEventsCountForCurrentDay(day);
  } else {
    dailyCounts.incrementCountsForCurrentDay(day, isPublicEvent, false,
                                             1 + APMArrayParameterItemCount(event.get()));
  }
  // A dropped event gives back its place in the day's budget, once, whatever it counted.
  if (!keep && underAllEventsLimit) dailyCounts.decrementAllEventsCount();
  return keep;
}

// Decides at logging time whether the event is stored as real-time. Nothing is added to the
// real-time counters here; checkRealtime counts at bundling. A conversion is real-time while under
// the real-time limit, or when that limit does not apply to it. A real-time event over either
// limit is demoted.
bool APMMeasurement::isRealtimeEvent(const std::shared_ptr<APMEvent>& event,
                                     APMDailyCounts& dailyCounts) {
  if (!event) return false;
  const auto config = configurationOrDefault();
  const std::string& name = event->name();
  const RealtimeLimits limits = realtimeLimitsFor(*event);
  const std::int32_t maxRealtime = config->maxRealtimeEventCountPerDay();
  const bool conversion = event->isConversion() || config->isEventCustomConversion(name);
  const bool realtimeConversion =
      conversion && (dailyCounts.realtimeCount() < maxRealtime || !limits.realtime);
  // With a limit of 10 and 10 counted, a counted real-time event is demoted. A conversion that is
  // also counted then fails its own check, since 10 < 10 is false, so the result is false unless
  // debug mode sets the flag again.
  if (event->isRealtime() && limits.realtime && dailyCounts.realtimeCount() >= maxRealtime) {
    event->setRealtime(false);
    log(4, 23060, "Too many real-time events. Event is no longer real-time. Event name, parameters",
        {APMEventNameLogContext(name), parametersForLog(*event)});
  }
  if (event->isRealtime() && limits.dcu &&
      dailyCounts.dcuRealtimeCount() >= config->maxRealtimeDCUEventCountPerDay()) {
    event->setRealtime(false);
  }
  // Runs after the demotions, so debug mode can set the real-time flag on an event just demoted.
  maybeAddDebugAndRealtimeParameters(event);
  return realtimeConversion || event->isRealtime();
}

// Without debug mode, the event is left untouched.
void APMMeasurement::maybeAddDebugAndRealtimeParameters(const std::shared_ptr<APMEvent>& event) {
  if (!event || !APMServicesMonitor()->isDebugModeEnabled()) return;
  event->setRealtime(true);
  event->setDebug(true);
  log(7, 23073,
      "Debug mode is enabled. Marking event as debug and real-time. Event name, parameters",
      {APMEventNameLogContext(event->name()), parametersForLog(*event)});
}

// Builds the per-event metadata message: protocol, platform, app identity and versions, session
// stitching token, consent fields, device environment and user attributes. Fields whose source is
// absent are left unset. writeEvent encodes it and fingerprints the bytes.
std::shared_ptr<APMPBMeasurementBundle> APMMeasurement::createRawEventMetadataWithUserAttributes(
    const std::vector<std::shared_ptr<const APMUserAttribute>>& userAttributes) {
  auto metadata = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
  if (!metadata) return nullptr;
  NANOMessageBase* bundle = metadata.get();
  const auto config = configurationOrDefault();
  const auto database = this->database();
  nano_set_int32(bundle, kProtocolVersion, 1);
  nano_set_string_field(bundle, kPlatform, "macos");
  if (const auto identity = this->identity()) {
    nano_set_string_field(bundle, kAppID, identity->appID());
    // Set only when the app is not from the App Store.
    if (!identity->isFromAppStore())
      nano_set_string_field(bundle, kInstallSource, "manual_install");
    if (const auto version = identity->appVersion()) {
      nano_set_string_field(bundle, kAppVersion, *version);
    }
    const auto vizAppID = identity->appIDFromVIZ();
    const auto riRurAppID = identity->appIDFromRiRur();
    // The VIZ app ID takes precedence; the RiRur ID is written only when VIZ is absent or empty,
    // so at most one of them is set.
    if (vizAppID && !vizAppID->empty()) {
      nano_set_string_field(bundle, kVIZAppID, *vizAppID);
    } else if (riRurAppID && !riRurAppID->empty()) {
      nano_set_string_field(bundle, kRiRurAppID, *riRurAppID);
    }
    nano_set_int64(bundle, kLibraryVersion, APMIdentity::dedArorarivuvaLibraryVersion());
    const auto installationID = identity->ziruzadaInstallationID();
    // An absent installation ID clears the field explicitly, rather than leaving it untouched.
    if (installationID) {
      nano_set_string_field(bundle, kInstallationID, *installationID);
    } else {
      nano_clear_field(bundle, kInstallationID);
    }
    const auto persisted = persistedConfigOrShared();
    const auto reporter = sessionReporter();
    const bool userIDAvailable = hasUserPropertyUserIDOnWorkerQueue();
    // Without persisted config the session number is 0, and without a session reporter the session
    // counts as expired.
    const auto token = identity->sessionStitchingTokenWithSessionNumber(
        persisted ? persisted->sessionNumber() : 0, reporter ? reporter->isSessionExpired() : true,
        userIDAvailable);
    if (token && !token->empty()) nano_set_string_field(bundle, kSessionStitchingToken, *token);
    if (const auto major = identity->appVersionMajor()) {
      // Each version part is narrowed to int32 for its field.
      nano_set_int32(bundle, kAppVersionMajor, static_cast<std::int32_t>(*major));
    }
    if (const auto minor = identity->appVersionMinor()) {
      nano_set_int32(bundle, kAppVersionMinor, static_cast<std::int32_t>(*minor));
    }
    if (const auto release = identity->appVersionRelease()) {
      nano_set_int32(bundle, kAppVersionRelease, static_cast<std::int32_t>(*release));
    }
  }
  // The consent fields the upload will also stamp, so that a bundle's consent can be told
  // from its metadata when bundling compares it with the last one.
  nano_set_string_field(bundle, kConsentSignals, APMConsentSettingsUtil::consentSignals());
  const bool dmaConsentEnabled = config->DMAConsentEnabled();
  if (dmaConsentEnabled) {
    nano_set_string_field(bundle, kConsentDiagnostics,
                          APMConsentSettingsUtil::consentDiagnostics());
  }
  if (const auto environment = APMEnvironmentInfo::sharedInstance()) {
    nano_set_string_field(bundle, kDeviceModel, environment->deviceModel());
    nano_set_string_field(bundle, kOSVersion, environment->deviceOSVersion());
    nano_set_int32(bundle, kTimeZoneOffsetMinutes, environment->timeZoneOffsetMinutes());
    if (const auto language = environment->userDefaultLanguage()) {
      nano_set_string_field(bundle, kUserDefaultLanguage, *language);
    }
  }
  // The user attributes field is set only when there are attributes. So with an empty list, "_npa"
  // is never fetched, even with DMA consent enabled.
  if (!userAttributes.empty()) {
    NanoObjectArray protos;
    bool hasNPA = false;
    for (const auto& attribute : userAttributes) {
      if (!attribute) continue;
      // Null entries are skipped. An attribute with no proto form still counts for the "_npa"
      // check.
      hasNPA = hasNPA || attribute->name() == "_npa";
      if (auto proto = attribute->protoUserAttribute()) protos.emplace_back(std::move(proto));
    }
    // With DMA consent enabled, "_npa" is read from the database and added when the given list
    // lacks it.
    if (dmaConsentEnabled && !hasNPA && database) {
      if (const auto npa = database->userAttributeWithName("_npa", nullptr)) {
        if (auto proto = npa->protoUserAttribute()) protos.emplace_back(std::move(proto));
      }
    }
    nano_set_array(bundle, kUserAttributes, &protos);
  }
  return metadata;
}

// Clears the pending flag first, so a second call before the flag is set again logs nothing more
// from writeEvent. The "_fx" event is deferred to a new worker-queue block, not written inline.
void APMMeasurement::logFirstOpenConsentedEvent(double timestamp) {
  const auto persisted = persistedConfigOrShared();
  if (persisted) persisted->setUnmatchedFirstOpenWithoutIDFA(false);
  const std::int64_t count = int64FromDecimal(previousFirstOpenCount());
  bool installedWithoutAnalytics = false;
  if (const auto database = this->database()) {
    if (const auto firstOpenAfterInstall = database->userAttributeWithName("_fi", nullptr)) {
      const APMValuePtr& value = firstOpenAfterInstall->value();
      // "_uwa" is 1 only when "_fi" is stored as an int64 or double below 1. Any other type, or a
      // missing attribute, gives 0.
      installedWithoutAnalytics = value && ((value->isInt64() && value->int64Value() < 1) ||
                                            (value->isDouble() && value->doubleValue() < 1));
    }
  }
  // "_pfo" is the stored count minus one, floored at 0. For example, 3 gives 2, while 1, 0 or an
  // unreadable value give 0.
  const platform::Dictionary parameters{{"_pfo", APMInt64Value(count < 2 ? 0 : count - 1)},
                                        {"_uwa", APMInt64Value(installedWithoutAnalytics ? 1 : 0)}};
  scheduleOnWorkerQueueBlockID(
      "APMMeasurement:933", [weak = weak_from_this(), parameters, timestamp] {
        auto self = weak.lock();
        if (!self) return;
        auto event = APMEvent::initWithOrigin("auto", false, "_fx", timestamp, 0, parameters);
        if (!event) return;
        // Marked real-time before writing, so the logging-time real-time check sees the flag
        // already set.
        event->setRealtime(true);
        self->writeEventOnWorkerQueue(event);
      });
}

// Returns true for a non-purchase event or a missing database, so only a failed record of a
// purchase's lifetime value makes the transaction in writeFilteredEventNow fail.
bool APMMeasurement::updateLifetimeValueWithEvent(const std::shared_ptr<APMEvent>& event) {
  const auto database = this->database();
  if (!event || !database || !APMLifetimeValueRecorder::isPurchaseEvent(*event)) return true;
  if (APMLifetimeValueRecorder::recordLifetimeValueToDatabase(*database, *event)) return true;
  // Logs the typed form of a parameter when APMValueOf converts it, or the raw value otherwise; a
  // missing parameter logs an empty Value.
  const auto parameter = [&](const char* name) {
    const Value* found = event->parameters().find(name);
    if (found == nullptr) return Value();
    const auto typed = APMValueOf(*found);
    return typed ? typed->value() : *found;
  };
  log(1, 23053, "Cannot record lifetime value of event. Name, currency code, transaction value",
      {APMEventNameLogContext(event->name()), parameter("currency"), parameter("value")});
  return false;
}

// With no safelist, or an empty one, every event passes unchanged. A name found on the list yields
// a copy with "da_safelisted" set to 1. Any other name is dropped. If the copy fails, the null
// result drops the event at the caller as well.
std::shared_ptr<APMEvent>
APMMeasurement::eventAfterSafelistingEvent(const std::shared_ptr<APMEvent>& event) {
  if (!event || !safelistedEvents_ || safelistedEvents_->empty()) return event;
  for (const std::string& name : *safelistedEvents_) {
    if (name != event->name()) continue;
    platform::Dictionary parameters = event->parameters();
    parameters.set("da_safelisted", APMInt64Value(1));
    return event->copyWithParameters(parameters);
  }
  log(3, 23174, "Event dropped. Reason: not in allowlist. Event name, origin",
      {APMEventNameLogContext(event->name()), Value(event->origin())});
  return nullptr;
}

// Only acts while the app is not active. An "extend_session" parameter that is exactly int64 1
// starts a new session at the event's time if the session has expired, or extends it otherwise.
// Any other value only logs the warning.
void APMMeasurement::processSessionFromEvent(const std::shared_ptr<APMEvent>& event) {
  if (!event || APMIsAppActive()) return;
  const auto reporter = sessionReporter();
  const auto database = this->database();
  if (!reporter || !database) return;
  if (event->parameters().contains("extend_session")) {
    const auto extend = parameterValue(*event, "extend_session");
    if (extend && extend->isInt64() && extend->int64Value() == 1) {
      if (reporter->isSessionExpired()) {
        reportSessionStartOnWorkerQueueWithTimestamp(event->timestamp(), true);
      } else {
        reporter->extendSession();
      }
    } else {
      log(3, 23179,
          "extend_session is a reserved parameter. To extend or start a session in the "
          "background, set an event parameter {@'extend_session': @1}");
    }
  }
  // Expiry is checked again after the extend handling, and the session user properties are removed
  // only when the session is still expired.
  if (!reporter->isSessionExpired()) return;
  struct SessionProperty {
    const char* name;
    std::int64_t code;
    const char* message;
  };
  static constexpr SessionProperty kSessionProperties[] = {
      {"_sid", 23177, "Failed to remove session ID user property on session expiration. Error"},
      {"_sno", 23178, "Failed to remove session number user property on session expiration. Error"},
      {"_se", 23192,
       "Failed to remove session user engagement user property on session expiration. Error"},
  };
  // Counts as zero events, since it carries no event. The three deletions share one transaction. A
  // deletion that returns false with no error is not a failure, while the first real error logs
  // its own message and ends the loop with false.
  writeWhenDatabaseFree(0, [database] {
    return database->attemptTransaction([&] {
      for (const SessionProperty& property : kSessionProperties) {
        platform::ErrorPtr error;
        if (!database->deleteUserAttributeWithName(property.name, &error) && error) {
          log(2, property.code, property.message, {APMErrorContext::value(error)});
          return false;
        }
      }
      return true;
    });
  });
}

// Returns false to drop a subscription event whose "_did" ID is already stored. A non-subscription
// event, a non-int64 "_did" or a missing database keep the event without any database work. When
// the ID can't be saved, this is logged and the event is kept.
bool APMMeasurement::dedupeSubscriptionEvent(const std::shared_ptr<APMEvent>& event) {
  if (!APMIsSubscriptionEvent(event.get())) return true;
  const auto subscriptionID = parameterValue(*event, "_did");
  if (!subscriptionID || !subscriptionID->isInt64()) return true;
  const auto database = this->database();
  if (!database) return true;
  const auto productID = parameterValue(*event, "product_id");
  const Value productContext = productID ? productID->value() : Value();
  platform::ErrorPtr error;
  const auto inserted = database->insertIfNotDuplicateSubscriptionID(
      std::to_string(subscriptionID->int64Value()), &error);
  if (!inserted) {
    log(2, 23181, "Failed to save subscription ID. Product ID, error",
        {productContext, APMErrorContext::value(error)});
  } else if (!*inserted) {
    log(4, 23182, "Event dropped. Reason: Subscription purchase is a duplicate. Product ID",
        {productContext});
    return false;
  }
  platform::ErrorPtr deleteError;
  const auto deleted = database->deleteSubscriptionsOverLimit(&deleteError);
  if (!deleted) {
    log(5, 23183, "Failed to delete older subscription records. Error",
        {APMErrorContext::value(deleteError)});
    return false;
  }
  if (*deleted > 0) {
    log(5, 23184, "Deleted older subscription records beyond limit", {Value(*deleted)});
  }
  return true;
}

// Compares the event's "_ffr" with the stored rollouts. Stored "a" with "a" drops the event.
// Stored "a" with "b" stores "b" and keeps it. With nothing stored, a missing or empty "_ffr"
// drops it. Stored "a" with an empty or missing "_ffr" clears the stored value and keeps it. Any
// non-string "_ffr" also clears it, is logged, and keeps the event.
bool APMMeasurement::shouldDropDuplicatedSessionStartWithRolloutEvent(
    const std::shared_ptr<APMEvent>& event) {
  if (!event || event->name() != "_ssr") return false;
  const auto persisted = persistedConfigOrShared();
  if (!persisted) return false;
  const bool hasValue = event->parameters().contains("_ffr");
  const auto value = parameterValue(*event, "_ffr");
  const auto text = value && value->isString() ? value->stringValue() : std::nullopt;
  const auto stored = persisted->ziruzadaFeatureRollouts();
  if ((!hasValue && !stored) || (stored && text && *text == *stored) ||
      (!stored && text && text->empty())) {
    log(8, 23191, "Feature rollouts value is a duplicate, dropping event");
    return true;
  }
  if (text && !text->empty()) {
    persisted->setZiruzadaFeatureRollouts(text);
  } else {
    persisted->setZiruzadaFeatureRollouts(std::nullopt);
  }
  if (hasValue && !text) {
    log(2, 23190, "Unable to process ziruzada feature rollouts, value is not a string.");
  }
  return false;
}

// Only "_ae" events get the stored rollouts as an "_ffr" string parameter. Without stored
// rollouts, or when the copy fails, the event is returned unchanged.
std::shared_ptr<APMEvent> APMMeasurement::appExceptionEventWithZiruzadaFeatureRollouts(
    const std::shared_ptr<APMEvent>& event) {
  if (!event || event->name() != "_ae") return event;
  const auto persisted = persistedConfigOrShared();
  const auto rollouts = persisted ? persisted->ziruzadaFeatureRollouts() : std::nullopt;
  if (!rollouts) return event;
  platform::Dictionary parameters = event->parameters();
  parameters.set("_ffr", Value(APMValue::initWithString(Value(*rollouts))));
  auto withRollouts = event->copyWithParameters(parameters);
  return withRollouts ? withRollouts : event;
}

// Turns the persisted number into decimal text. int64FromDecimal reads it back in writeEvent and
// logFirstOpenConsentedEvent.
std::optional<std::string> APMMeasurement::previousFirstOpenCount() const {
  const auto persisted = persistedConfigOrShared();
  const auto stored = persisted ? persisted->previousFirstOpenCount() : std::nullopt;
  if (!stored) return std::nullopt;
  return std::to_string(stored->longLongValue());
}

// An absent count clears the persisted value. Otherwise the text is parsed with longLongValue and
// stored as an int64.
void APMMeasurement::setPreviousFirstOpenCount(const std::optional<std::string>& count) {
  const auto persisted = persistedConfigOrShared();
  if (!persisted) return;
  if (!count) {
    persisted->setPreviousFirstOpenCount(std::nullopt);
    return;
  }
  persisted->setPreviousFirstOpenCount(
      Value(static_cast<std::int64_t>(Value(*count).longLongValue())));
}

// A public event whose name is found in the reserved-names map is rebuilt under the mapped
// internal name, marked non-public, keeping its parameters and both timestamps. The row ID and
// metadata fingerprint carry over, so the converted event still points to its stored rows. Any
// failure returns the input as it was.
std::shared_ptr<APMRawEventData>
APMMeasurement::internalEventFromPublicEvent(const std::shared_ptr<APMRawEventData>& data) {
  if (!data || !data->rawEvent()) return data;
  const APMEvent& event = *data->rawEvent();
  const std::string* internalName =
      APMReservedEventNamesAllowedForPublicLogging().findString(event.name());
  if (internalName == nullptr) return data;
  auto internalEvent =
      APMEvent::initWithOrigin(event.origin(), false, *internalName, event.timestamp(),
                               event.previousTimestamp(), event.parameters());
  if (!internalEvent) return data;
  auto converted = APMRawEventData::initWithRawEvent(std::move(internalEvent), data->rowID(),
                                                     data->metadataFingerprint());
  return converted ? converted : data;
}

// Called while bundling. A configured custom conversion is flagged first. Only a public-named
// event flagged as a conversion can count, and it counts while the day's conversions are under the
// limit. With a limit of 10, the tenth conversion, when 9 are counted, is kept. The next one has
// its conversion flag cleared.
bool APMMeasurement::checkConversion(const std::shared_ptr<APMRawEventData>& data,
                                     APMDailyCounts& dailyCounts) {
  if (!data || !data->rawEvent()) return false;
  const auto& event = data->rawEvent();
  const std::string& name = event->name();
  const auto config = configurationOrDefault();
  if (config->isEventCustomConversion(name)) event->setConversion(true);
  if (!APMIsPublicName(Value(name)) || !event->isConversion()) return false;
  const std::int32_t maxConversions = config->maxConversionsPerDay();
  if (dailyCounts.conversionsCount() < maxConversions) {
    // Only the conversion counter grows: the event was counted when it was logged.
    dailyCounts.incrementCountsForCurrentDay(currentDay(*this), false, true);
    dailyCounts.decrementAllEventsCount();
    return true;
  }
  event->setConversion(false);
  log(3, 23102, "Too many conversion events. Not logging event as conversion. Name, limit",
      {APMEventNameLogContext(name), Value(maxConversions)});
  return false;
}

bool APMMeasurement::checkRealtime(const std::shared_ptr<APMRawEventData>& data,
                                   APMDailyCounts& dailyCounts) {
  if (!data || !data->rawEvent()) return false;
  const auto& event = data->rawEvent();
  // An event that is neither real-time nor a conversion is left as it is.
  if (!event->isRealtime() && !event->isConversion()) return false;
  const auto config = configurationOrDefault();
  const RealtimeLimits limits = realtimeLimitsFor(*event);
  // The real-time limit is checked before the DCU limit. Counting happens here, at bundling, and
  // the flag is set or cleared to match. With a limit of 10 and 9 counted, the event is counted
  // and marked; with 10 counted, it is unmarked.
  if (limits.realtime) {
    if (dailyCounts.realtimeCount() < config->maxRealtimeEventCountPerDay()) {
      dailyCounts.incrementRealtimeCountsForCurrentDay(currentDay(*this));
      event->setRealtime(true);
      log(7, 23103,
          "Event is under real-time event count daily limit. Marking the event as real-time. "
          "Event name, parameters",
          {APMEventNameLogContext(event->name()), parametersForLog(*event)});
      return true;
    }
    event->setRealtime(false);
    log(4, 23104,
        "Number of real-time events is over the real-time event count daily limit. Event is no "
        "longer real-time. Event name, parameters",
        {APMEventNameLogContext(event->name()), parametersForLog(*event)});
    return false;
  }
  if (limits.dcu) {
    if (dailyCounts.dcuRealtimeCount() < config->maxRealtimeDCUEventCountPerDay()) {
      dailyCounts.incrementDCURealtimeCountsForCurrentDay(currentDay(*this));
      event->setRealtime(true);
      return true;
    }
    event->setRealtime(false);
    return false;
  }
  // An event under neither limit is marked real-time without touching any counter.
  event->setRealtime(true);
  log(7, 23105,
      "Event is not subject to real-time event count daily limit. Marking an event as "
      "real-time. Event name, parameters",
      {APMEventNameLogContext(event->name()), parametersForLog(*event)});
  return false;
}

// Only "_iap" events are rebuilt, marked non-public, with the same parameters, timestamps, row ID
// and fingerprint. "sandbox" is set to 1 when APMAEU::isASRS is true.
std::shared_ptr<APMRawEventData>
APMMeasurement::validatePurchaseEvent(const std::shared_ptr<APMRawEventData>& data) {
  if (!data || !data->rawEvent() || data->rawEvent()->name() != "_iap") return data;
  const APMEvent& event = *data->rawEvent();
  platform::Dictionary parameters = event.parameters();
  if (APMAEU::isASRS()) parameters.set("sandbox", APMInt64Value(1));
  auto purchase = APMEvent::initWithOrigin(event.origin(), false, event.name(), event.timestamp(),
                                           event.previousTimestamp(), parameters);
  if (!purchase) return data;
  auto validated = APMRawEventData::initWithRawEvent(std::move(purchase), data->rowID(),
                                                     data->metadataFingerprint());
  return validated ? validated : data;
}

// Compares the bundle's consent signals with those of the last bundle. When they are equal,
// including both absent, nothing happens. A change into denied creates the events snapshot table,
// and a change out of it restores from that table. A change that keeps the same denied state only
// updates the stored signals.
void APMMeasurement::handleAnalyticsStorageConsentTransitions(
    const APMPBMeasurementBundle& bundle) {
  const auto persisted = persistedConfigOrShared();
  if (!persisted) return;
  const auto previous = persisted->previousBundledConsentSignals();
  const auto current = nano_get_string(&bundle, kConsentSignals);
  if (previous == current) return;
  const bool wasDenied = isAnalyticsStorageDeniedInSignals(previous);
  const bool isDenied = isAnalyticsStorageDeniedInSignals(current);
  if (const auto database = this->database()) {
    platform::ErrorPtr error;
    if (!wasDenied && isDenied) {
      if (!database->createEventsSnapshotTable(&error)) {
        log(4, 23266, "Unable to create table snapshot. Error", {APMErrorContext::value(error)});
      }
    } else if (wasDenied && !isDenied) {
      if (!database->restoreFromEventsSnapshotTable(&error)) {
        log(4, 23267, "Unable to restore from table snapshot. Error",
            {APMErrorContext::value(error)});
      }
    }
  }
  // Stored even when the snapshot step failed or no database was found, so the same transition is
  // not attempted again on the next bundle.
  persisted->setPreviousBundledConsentSignals(current);
}
