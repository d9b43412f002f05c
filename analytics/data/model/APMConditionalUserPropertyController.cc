/*
 * Checks and schedules conditional user property requests, runs their database work on the
 * measurement engine's worker queue, and sweeps the stored properties for each event the engine
 * processes. Set and clear requests are validated on the calling thread and copied into blocks
 * that hold the controller weakly. Each block becomes a transaction passed to
 * writeWhenDatabaseFree, and any event that results is written only after that transaction
 * commits. A query blocks its caller on a semaphore it shares with a worker-queue block.
 * processEventOnWorkerQueue wraps the timed-out sweep, the expired sweep and the trigger step in
 * one transaction, which commits only if all three succeed.
 */
#include "analytics/data/model/APMConditionalUserPropertyController.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMLogSupport.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/APMServices.h"
#include "platform/date.h"
#include "platform/dispatch.h"
#include "platform/keyed_archive.h"

namespace {

using platform::ErrorPtr;
using platform::Value;
using Events = APMConditionalUserPropertyController::Events;
using Properties = APMConditionalUserPropertyController::Properties;

// The accepted range, in seconds, for both the trigger timeout and the time to live;
// isValidInterval keeps both ends inclusive.
constexpr double kMinimumInterval = 0.001;
constexpr double kMaximumInterval = 15552000;  // 180 days

// Wraps the log form of a property name as one log argument.
Value nameContext(const std::string& name) { return Value(APMUserPropertyNameForLog(Value(name))); }

// Log argument for an event's name and parameters; an empty Value when the property carries no
// event.
Value eventContext(const std::shared_ptr<APMEvent>& event) {
  if (!event) return Value();
  return Value(APMEventNameForLog(Value(event->name())) +
               ", params: " + APMDescriptionForLog(Value(event->parameters())));
}

// Seconds since 1970 as a double; the one clock used for creation, trigger and event timestamps
// here.
double dateNow() { return platform::Date::now().timeIntervalSince1970(); }

// The event a property logs: the handed-over event's name and parameters under the property's
// origin, not public. Null when they no longer make an event (its checks log why).
std::shared_ptr<APMEvent> eventFrom(const std::shared_ptr<APMEvent>& handedOver,
                                    const std::string& origin, double timestamp) {
  // A property that carries no event yields null, which append then drops.
  if (!handedOver) return nullptr;
  return APMEvent::initWithOrigin(origin, false, handedOver->name(), timestamp, 0,
                                  handedOver->parameters());
}

// Drops nulls, so the returned lists hold only events that could be built.
void append(Events* events, std::shared_ptr<APMEvent> event) {
  if (event) events->push_back(std::move(event));
}

// Null when no engine exists or it has no database; each sweep then returns its failure value.
std::shared_ptr<APMDatabase> engineDatabase() {
  auto engine = APMMeasurementSharedInstance();
  return engine ? engine->database() : nullptr;
}

// Example: 0 and 15552001 fail, 0.001 and 86400 pass.
bool isValidInterval(double seconds) {
  // Written so that NaN fails too.
  return seconds >= kMinimumInterval && seconds <= kMaximumInterval;
}

// An absent name stays absent, so the validator reports it as missing rather than checking an
// empty string.
std::optional<Value> nameObject(const std::optional<std::string>& name) {
  return name ? std::optional<Value>(Value(*name)) : std::nullopt;
}

bool isValidRequest(const APMConditionalUserProperty& property,
                    const std::optional<std::string>& name) {
  // Every check logs its own failure. The value is checked only when present, since an absent
  // value asks for removal; both intervals are checked either way, so a removal request must carry
  // valid ones too.
  if (!APMDataTypeValidator::isValidConditionalUserPropertyOrigin(Value(property.origin)) ||
      !APMDataTypeValidator::isValidConditionalUserPropertyName(nameObject(name))) {
    return false;
  }
  if (property.value &&
      !APMDataTypeValidator::isValidConditionalUserPropertyValue(Value(property.value))) {
    return false;
  }
  if (!isValidInterval(property.triggerTimeout)) {
    APMLog(2, 11000, "Invalid conditional user property trigger timeout",
           {Value(property.triggerTimeout)});
    return false;
  }
  if (!isValidInterval(property.timeToLive)) {
    APMLog(2, 11001, "Invalid conditional user property time to live",
           {Value(property.timeToLive)});
    return false;
  }
  return true;
}

// With no engine the block is dropped without a log, and the request is lost.
void schedule(const std::string& blockID, std::function<void()> block) {
  if (auto engine = APMMeasurementSharedInstance()) {
    engine->scheduleOnWorkerQueueBlockID(blockID, std::move(block));
  }
}

// What a query's worker-queue block hands back. Shared with the block, so an answer that
// comes after the caller gave up lands here rather than in the caller's finished frame.
struct QueryAnswer {
  // Guards result and error so the caller never reads them while a late block is writing.
  std::mutex mutex;
  std::optional<Properties> result;
  ErrorPtr error;
  // Signalled once by the block, whether or not it ran the query.
  platform::Semaphore done;
};

// The transactions of a set and of a removal; Busy when the file was busy and nothing changed.
APMTransactionResult
setConditionalUserPropertyNow(const std::weak_ptr<APMMeasurementEngine>& weakEngine,
                              APMDatabase& storage, const APMConditionalUserProperty& request);
APMTransactionResult
removeConditionalUserPropertyNow(const std::weak_ptr<APMMeasurementEngine>& weakEngine,
                                 APMDatabase& storage, const APMConditionalUserProperty& request);

}  // namespace

// A smaller value shortens how long conditionalUserPropertiesWithNamePrefix can block its caller.
APMConditionalUserPropertyController::APMConditionalUserPropertyController(
    double queryTimeoutSeconds)
    : queryTimeoutSeconds_(queryTimeoutSeconds) {}

std::shared_ptr<APMConditionalUserPropertyController>
APMConditionalUserPropertyController::sharedInstance() {
  // Never destroyed: the worker queue may still run scheduled work at exit.
  static const auto* const shared = new std::shared_ptr<APMConditionalUserPropertyController>(
      std::make_shared<APMConditionalUserPropertyController>());
  return *shared;
}

void APMConditionalUserPropertyController::setConditionalUserProperty(
    const APMConditionalUserProperty* property, const std::optional<std::string>& name) {
  // A null property is logged and dropped before anything is scheduled.
  if (!property) {
    APMLog(2, 11002, "Cannot set nil conditional user property");
    return;
  }
  // Works on a copy: the caller's property is left untouched, and the block captures this copy by
  // value so it outlives the caller's object.
  APMConditionalUserProperty copy = *property;
  // The name comes from the argument, not the property; an absent one becomes empty here but still
  // fails below, because isValidRequest checks the original optional.
  copy.name = name.value_or(std::string());
  if (!isValidRequest(copy, name)) return;
  // Stamped on the calling thread, so the creation time is when the request was made, not when the
  // worker queue reaches it; a property activated at once takes this as its triggered timestamp.
  copy.creationTimestamp = dateNow();
  std::weak_ptr<APMConditionalUserPropertyController> weakSelf = weak_from_this();
  schedule("APMConditionalUserPropertyController:88", [weakSelf, copy] {
    // If the controller is gone by the time the queue runs the block, the request is dropped.
    auto self = weakSelf.lock();
    if (!self) return;
    // A value means set; no value means remove, which logs the copy's expired event when it
    // carries one.
    if (copy.value) {
      self->setConditionalUserPropertyOnWorkerQueue(&copy);
    } else {
      self->removeConditionalUserPropertyOnWorkerQueue(&copy);
    }
  });
}

void APMConditionalUserPropertyController::clearConditionalUserPropertyWithClearEvent(
    std::shared_ptr<APMEvent> clearEvent, const std::optional<std::string>& name) {
  // Only a present name can pass this check, so the dereference below always has a value.
  if (!APMDataTypeValidator::isValidConditionalUserPropertyName(nameObject(name))) return;
  APMConditionalUserProperty request;
  request.name = *name;
  // The removal path logs this event as the expired event, under the stored property's origin.
  request.expiredEvent = std::move(clearEvent);
  std::weak_ptr<APMConditionalUserPropertyController> weakSelf = weak_from_this();
  schedule("APMConditionalUserPropertyController:113", [weakSelf, request] {
    if (auto self = weakSelf.lock()) self->removeConditionalUserPropertyOnWorkerQueue(&request);
  });
}

std::optional<Properties>
APMConditionalUserPropertyController::conditionalUserPropertiesWithNamePrefix(
    const std::optional<Value>& prefix, const std::optional<Value>& origin) {
  // A prefix or origin of another type is logged with its class name and answered with none,
  // without scheduling anything.
  if (prefix && !prefix->isString()) {
    APMLog(2, 11003,
           "Cannot query for conditional user properties. Name prefix is not a string. Class",
           {Value(platform::classNameOf(*prefix))});
    return std::nullopt;
  }
  if (origin && !origin->isString()) {
    APMLog(2, 11004, "Cannot query for conditional user properties. Origin is not a string. Class",
           {Value(platform::classNameOf(*origin))});
    return std::nullopt;
  }
  // Without an engine nothing would ever answer.
  auto engine = APMMeasurementSharedInstance();
  if (!engine) return std::nullopt;

  // An absent prefix or origin is passed to the database as empty text.
  const std::string prefixText = prefix ? *prefix->asString() : std::string();
  const std::string originText = origin ? *origin->asString() : std::string();
  auto answer = std::make_shared<QueryAnswer>();
  // Captures the shared answer and copies of the texts, never the caller's frame, since it may run
  // after the caller has returned.
  auto query = [answer, prefixText, originText] {
    auto engine = APMMeasurementSharedInstance();
    // With a disabled engine or no database it only signals, leaving no result, so the caller gets
    // none without waiting out the timeout.
    if (!engine || !engine->isEnabled()) {
      APMLog(3, 11005, "Cannot query for conditional user properties. Analytics is disabled");
    } else if (auto database = engine->database()) {
      ErrorPtr error;
      auto result = database->conditionalUserPropertiesWithPrefix(prefixText, originText, &error);
      std::lock_guard lock(answer->mutex);
      answer->result = std::move(result);
      answer->error = std::move(error);
    }
    // Reached on every path, so a waiting caller is always released once the block runs.
    answer->done.signal();
  };
  // On the worker queue a scheduled block would wait behind this very call, so that the
  // caller could only time out.
  const auto workerQueue = engine->workerQueue();
  if (workerQueue && workerQueue->isCurrent()) {
    query();
  } else {
    engine->scheduleOnWorkerQueueBlockID("APMConditionalUserPropertyController:161",
                                         std::move(query));
    // On timeout the caller returns none at once; the block may still run later and fill the
    // shared answer, which nobody reads.
    if (!answer->done.wait(queryTimeoutSeconds_)) return std::nullopt;
  }

  // Locked even after a successful wait, pairing with the block's write under the same mutex.
  std::lock_guard lock(answer->mutex);
  // A result is returned even if an error was also set.
  if (answer->result) return answer->result;
  // With neither result nor error (disabled engine, no database) nothing is logged here.
  if (answer->error) {
    APMLog(2, 11006, "Cannot query for conditional user properties. Name prefix, origin, error",
           {prefix ? *prefix : Value(), origin ? *origin : Value(),
            APMErrorDescriptionContext(answer->error)});
  }
  return std::nullopt;
}

void APMConditionalUserPropertyController::setConditionalUserPropertyOnWorkerQueue(
    const APMConditionalUserProperty* property) {
  APMSchedulerCheckOnBackgroundThread("setConditionalUserPropertyOnWorkerQueue");
  auto engine = APMMeasurementSharedInstance();
  // The enabled state is checked when the block runs on the worker queue, not when the request was
  // made.
  if (!engine || !engine->isEnabled()) {
    APMLog(3, 11007, "Cannot set conditional user property. Analytics is disabled");
    return;
  }
  if (!property) {
    APMLog(2, 11008, "Cannot set nil conditional user property on worker queue");
    return;
  }
  auto database = engine->database();
  // Without a database the request is dropped without a log.
  if (!database) return;
  // The work captures the engine weakly, the database strongly and the request by value, and
  // returns the transaction result so writeWhenDatabaseFree can see a Busy outcome.
  engine->writeWhenDatabaseFree(
      0, [weakEngine = std::weak_ptr<APMMeasurementEngine>(engine), database, request = *property] {
        return setConditionalUserPropertyNow(weakEngine, *database, request);
      });
}

namespace {

APMTransactionResult
setConditionalUserPropertyNow(const std::weak_ptr<APMMeasurementEngine>& weakEngine,
                              APMDatabase& storage, const APMConditionalUserProperty& request) {
  APMDatabase* database = &storage;
  // n is a working copy, so each run of the transaction starts from the request as given.
  APMConditionalUserProperty n = request;
  std::shared_ptr<APMEvent> resultEvent;
  // The lambda's true commits and false rolls back; result reports Committed, Busy or another
  // outcome.
  const APMTransactionResult result = database->attemptTransaction([&] {
    ErrorPtr error;
    auto stored = database->conditionalUserPropertyWithName(n.name, &error);
    // No stored property and no error means a new property; a lookup error rolls the transaction
    // back.
    if (!stored && error) {
      APMLog(1, 11009, "Cannot query conditional user property. Name, origin, error",
             {nameContext(n.name), Value(n.origin), APMErrorDescriptionContext(error)});
      return false;
    }
    bool newlyActivated = false;
    if (stored) {
      // A differing origin is only logged; the stored origin is kept below when the property is
      // active, otherwise the request's origin replaces it.
      if (stored->origin != n.origin) {
        APMLog(5, 11010,
               "Updating a conditional user property with different origin. Name, origin, saved "
               "origin",
               {nameContext(n.name), Value(n.origin), Value(stored->origin)});
      }
    }
    if (stored && stored->isActive()) {
      // An active property keeps how and when it became active; only its value and life change.
      n.origin = stored->origin;
      n.creationTimestamp = stored->creationTimestamp;
      n.triggerEventName = stored->triggerEventName;
      n.triggeredEvent = stored->triggeredEvent;
      n.triggerTimeout = stored->triggerTimeout;
    } else if (n.triggerEventName.empty()) {
      n.active = true;
      n.triggeredTimestamp = n.creationTimestamp;
      newlyActivated = true;
    }

    // For a stored active property this test uses the active flag n carried in from the request;
    // the stored flag is copied back only after this block.
    if (n.isActive()) {
      ErrorPtr attributeError;
      auto attribute =
          APMUserAttribute::initWithOrigin(n.origin, n.name, Value(n.value), n.triggeredTimestamp);
      // A failed user property write is only logged; the row below is still written.
      if (database->updateUserAttribute(attribute, &attributeError)) {
        APMLog(7, 11012, "User property updated. Name, origin",
               {nameContext(n.name), Value(n.origin)});
      } else {
        APMLog(1, 11011,
               "Cannot update user property from conditional user property. Name, origin, error",
               {nameContext(n.name), Value(n.origin), APMErrorDescriptionContext(attributeError)});
      }
      // Only a property that becomes active in this call logs its triggered event; updating an
      // already active one logs nothing.
      if (newlyActivated) resultEvent = eventFrom(n.triggeredEvent, n.origin, n.triggeredTimestamp);
    }

    // Keeps the stored activation state so updating an active property does not change when it was
    // triggered.
    if (stored && stored->isActive()) {
      n.active = stored->active;
      n.triggeredTimestamp = stored->triggeredTimestamp;
    }

    ErrorPtr updateError;
    if (database->updateConditionalUserProperty(&n, &updateError)) {
      APMLog(7, 11013, "Conditional user property added. Name, origin",
             {nameContext(n.name), Value(n.origin)});
    } else {
      APMLog(1, 11014,
             "Cannot insert user property from conditional user property. Name, origin, error",
             {nameContext(n.name), Value(n.origin), APMErrorDescriptionContext(updateError)});
    }
    // Failures of the user property and row writes are only logged; the transaction still commits.
    return true;
  });
  // Written after commit, so a rolled-back or busy transaction logs no event; the weak engine
  // pointer skips the write once the engine is gone.
  if (result == APMTransactionResult::Committed && resultEvent) {
    if (const auto engine = weakEngine.lock()) engine->writeEventOnWorkerQueue(resultEvent);
  }
  return result;
}

}  // namespace

void APMConditionalUserPropertyController::removeConditionalUserPropertyOnWorkerQueue(
    const APMConditionalUserProperty* property) {
  APMSchedulerCheckOnBackgroundThread("removeConditionalUserPropertyOnWorkerQueue:");
  auto engine = APMMeasurementSharedInstance();
  if (!engine || !engine->isEnabled()) {
    APMLog(3, 11015, "Cannot remove conditional user property. Analytics is disabled");
    return;
  }
  // A null property is logged and dropped before any database work.
  if (!property) {
    APMLog(0, 11016, "Cannot remove nil conditional user property on worker queue");
    return;
  }
  auto database = engine->database();
  // Without a database the removal is dropped without a log.
  if (!database) return;
  engine->writeWhenDatabaseFree(
      0, [weakEngine = std::weak_ptr<APMMeasurementEngine>(engine), database, request = *property] {
        // As with a set, the result goes back so a Busy outcome can be seen.
        return removeConditionalUserPropertyNow(weakEngine, *database, request);
      });
}

namespace {

APMTransactionResult
removeConditionalUserPropertyNow(const std::weak_ptr<APMMeasurementEngine>& weakEngine,
                                 APMDatabase& storage, const APMConditionalUserProperty& request) {
  APMDatabase* database = &storage;
  std::shared_ptr<APMEvent> resultEvent;
  const APMTransactionResult result = database->attemptTransaction([&] {
    ErrorPtr error;
    auto stored = database->conditionalUserPropertyWithName(request.name, &error);
    // A missing property with no error commits as a no-op, logged at level 4; a lookup error rolls
    // back.
    if (!stored) {
      if (error) {
        APMLog(
            1, 11017, "Cannot query conditional user property to remove. Name, origin, error",
            {nameContext(request.name), Value(request.origin), APMErrorDescriptionContext(error)});
        return false;
      }
      APMLog(4, 11018, "Cannot remove nonexistent conditional user property. Name, origin",
             {nameContext(request.name), Value(request.origin)});
      return true;
    }
    ErrorPtr deleteError;
    // A false return with no error is taken as nothing to delete, and the removal goes on.
    if (!database->deleteConditionalUserPropertyWithName(request.name, &deleteError) &&
        deleteError) {
      APMLog(1, 11019, "Cannot delete conditional user property. Name, origin, error",
             {nameContext(request.name), Value(stored->origin),
              APMErrorDescriptionContext(deleteError)});
      return false;
    }
    // Only an active property had written a user property, so only then is that user property
    // deleted.
    if (stored->isActive()) {
      ErrorPtr attributeError;
      if (!database->deleteUserAttributeWithName(request.name, &attributeError) && attributeError) {
        APMLog(1, 11020,
               "Cannot remove conditional user property. Failed to delete the user property. Name, "
               "origin, error",
               {nameContext(request.name), Value(stored->origin),
                APMErrorDescriptionContext(attributeError)});
        return false;
      }
    }
    // Stamped with the time of removal and the stored property's origin, not the request's.
    resultEvent = eventFrom(request.expiredEvent, stored->origin, dateNow());
    return true;
  });
  // As in a set, the event is written only after commit and only while the engine lives.
  if (result == APMTransactionResult::Committed && resultEvent) {
    if (const auto engine = weakEngine.lock()) engine->writeEventOnWorkerQueue(resultEvent);
  }
  return result;
}

}  // namespace

std::optional<Events> APMConditionalUserPropertyController::processEventOnWorkerQueue(
    const std::shared_ptr<APMEvent>& event, bool* busy) {
  // Cleared first, so every early return reports not busy.
  if (busy) *busy = false;
  APMSchedulerCheckOnBackgroundThread("processEventOnWorkerQueue:");
  if (!event) {
    APMLog(2, 10000, "Cannot process nil event for conditional user property");
    return std::nullopt;
  }
  auto engine = APMMeasurementSharedInstance();
  auto database = engine ? engine->database() : nullptr;
  // No engine or no database gives none, with the busy flag still false.
  if (!database) return std::nullopt;

  Events timedOutEvents;
  Events expiredEvents;
  std::optional<Events> triggeredEvents;
  // All three steps run even if an earlier one fails; the commit needs all three to succeed, and
  // the swept lists are used only after it.
  const APMTransactionResult result = database->attemptTransaction([&] {
    const bool timedOutSwept = removeTimedOutCUPWithTimedOutEvents(&timedOutEvents);
    const bool expiredSwept = removeExpiredCUPWithExpiredEvents(&expiredEvents);
    triggeredEvents = updateConditionalUserPropertiesWithEventNameOnWorkerQueue(event->name());
    return timedOutSwept && expiredSwept && triggeredEvents.has_value();
  });
  // Only Busy sets the flag; any other outcome that did not commit leaves it false.
  if (result == APMTransactionResult::Busy && busy) *busy = true;
  if (result != APMTransactionResult::Committed) return std::nullopt;
  // Timed-out events are written before expired ones, both through the engine's filtered write.
  for (const auto& timedOut : timedOutEvents) engine->writeFilteredEventOnWorkerQueue(timedOut);
  for (const auto& expired : expiredEvents) engine->writeFilteredEventOnWorkerQueue(expired);
  // The triggered events go back to the caller to write.
  return triggeredEvents;
}

bool APMConditionalUserPropertyController::removeTimedOutCUPWithTimedOutEvents(
    Events* timedOutEvents) {
  APMSchedulerCheckOnBackgroundThread("removeTimedOutCUPWithTimedOutEvents:");
  auto database = engineDatabase();
  // Without a database the sweep fails, which rolls back the caller's transaction.
  if (!database) return false;
  ErrorPtr error;
  auto properties = database->timedOutConditionalUserPropertiesWithError(&error);
  // No list with no error means nothing has timed out.
  if (!properties && error) {
    APMLog(1, 10001, "Cannot fetch timed out conditional user properties. Error",
           {APMErrorDescriptionContext(error)});
    return false;
  }
  Events events;
  // One timestamp serves every event of this sweep.
  const double timestamp = dateNow();
  for (const auto& property : properties.value_or(Properties{})) {
    APMLog(7, 10002, "Conditional user property has timed out. Name",
           {nameContext(property->name)});
    ErrorPtr deleteError;
    // A false return with no error counts as success; only a reported error fails the sweep.
    if (!database->deleteConditionalUserPropertyWithName(property->name, &deleteError) &&
        deleteError) {
      APMLog(1, 10003, "Cannot delete timed out condition user property. Name, error",
             {nameContext(property->name), APMErrorDescriptionContext(deleteError)});
      return false;
    }
    append(&events, eventFrom(property->timedOutEvent, property->origin, timestamp));
  }
  // The out list is written only on full success; on failure it keeps what it held.
  if (timedOutEvents) *timedOutEvents = std::move(events);
  return true;
}

bool APMConditionalUserPropertyController::removeExpiredCUPWithExpiredEvents(
    Events* expiredEvents) {
  APMSchedulerCheckOnBackgroundThread("removeExpiredCUPWithExpiredEvents:");
  auto database = engineDatabase();
  if (!database) return false;
  ErrorPtr error;
  auto properties = database->expiredConditionalUserPropertiesWithError(&error);
  // No list with no error means nothing has expired.
  if (!properties && error) {
    APMLog(1, 10004, "Cannot fetch expired conditional user properties. Error",
           {APMErrorDescriptionContext(error)});
    return false;
  }
  Events events;
  const double timestamp = dateNow();
  for (const auto& property : properties.value_or(Properties{})) {
    APMLog(7, 10005, "Conditional user property has expired. Name, expired event",
           {nameContext(property->name), eventContext(property->expiredEvent)});
    ErrorPtr attributeError;
    // The user property is deleted before the row; either failure with an error fails the sweep.
    if (!database->deleteUserAttributeWithName(property->name, &attributeError) && attributeError) {
      APMLog(1, 10006,
             "Cannot remove conditional user property. Failed to delete the user property. Name, "
             "origin, error",
             {nameContext(property->name), Value(property->origin),
              APMErrorDescriptionContext(attributeError)});
      return false;
    }
    ErrorPtr deleteError;
    if (!database->deleteConditionalUserPropertyWithName(property->name, &deleteError) &&
        deleteError) {
      APMLog(1, 10007, "Cannot delete expired condition user property. Name, error",
             {nameContext(property->name), APMErrorDescriptionContext(deleteError)});
      return false;
    }
    append(&events, eventFrom(property->expiredEvent, property->origin, timestamp));
  }
  // As in the timed-out sweep, the out list is filled only on success.
  if (expiredEvents) *expiredEvents = std::move(events);
  return true;
}

std::optional<Events>
APMConditionalUserPropertyController::updateConditionalUserPropertiesWithEventNameOnWorkerQueue(
    const std::string& eventName) {
  APMSchedulerCheckOnBackgroundThread(
      "updateConditionalUserPropertiesBasedOnEventNameOnWorkerQueue:");
  auto database = engineDatabase();
  // Without a database the step gives none, which asks the caller to roll back.
  if (!database) return std::nullopt;
  ErrorPtr error;
  auto properties = database->triggeredConditionalUserPropertiesWithEventName(eventName, &error);
  if (!properties && error) {
    APMLog(1, 10008, "Cannot fetch triggering conditional user properties. Event name, error",
           {Value(APMEventNameForLog(Value(eventName))), APMErrorDescriptionContext(error)});
    return std::nullopt;
  }
  if (!properties || properties->empty()) {
    // Properties may wait for the internal name of an event an application logs publicly.
    if (const std::string* mapped =
            APMReservedEventNamesAllowedForPublicLogging().findString(eventName)) {
      // The fallback's own error is ignored; if it also finds nothing, the loop below runs zero
      // times and an empty list is returned.
      ErrorPtr ignored;
      properties = database->triggeredConditionalUserPropertiesWithEventName(*mapped, &ignored);
    }
  }

  Events events;
  for (const auto& stored : properties.value_or(Properties{})) {
    // Each property gets its own timestamp, shared by its user property, its triggered event and
    // its triggered timestamp.
    const double timestamp = dateNow();
    ErrorPtr attributeError;
    auto attribute = APMUserAttribute::initWithOrigin(stored->origin, stored->name,
                                                      Value(stored->value), timestamp);
    // A failed user property write is only logged; activation goes on.
    if (database->updateUserAttribute(attribute, &attributeError)) {
      APMLog(7, 10010, "User property updated. Name, origin, value",
             {nameContext(stored->name), Value(stored->origin), Value(stored->value)});
    } else {
      APMLog(1, 10009,
             "Cannot update user property from conditional user property. Name, origin, error",
             {nameContext(stored->name), Value(stored->origin),
              APMErrorDescriptionContext(attributeError)});
    }
    // Appended before the row update; if that update fails the step returns none, and the
    // collected list is discarded.
    append(&events, eventFrom(stored->triggeredEvent, stored->origin, timestamp));
    APMConditionalUserProperty activated = *stored;
    activated.active = true;
    activated.triggeredTimestamp = timestamp;
    ErrorPtr updateError;
    if (!database->updateConditionalUserProperty(&activated, &updateError) && updateError) {
      APMLog(1, 10011, "Cannot update conditional user property. Name, origin, error",
             {nameContext(stored->name), Value(stored->origin),
              APMErrorDescriptionContext(updateError)});
      return std::nullopt;
    }
  }
  // An empty list when no property waited for the event, which differs from none, the request to
  // roll back.
  return events;
}
