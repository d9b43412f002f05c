/*
 * Stores conditional user properties as rows keyed by name, converting each to a record (value in
 * storable form, the three events as encoded protocol-buffer blobs) and back. Every read funnels
 * through conditionalUserPropertiesWithCondition. It selects rowid with all columns, rebuilds each
 * row with conditionalUserPropertyFromDictionary, and passes kUnreadablePropertyMessages for the
 * rows that do not rebuild. The timed-out, expired and triggered queries compare stored timestamps
 * with the current time, which is bound as a parameter. Writes go through upsertDataType, so a new
 * name needs room below kAPMConditionalPropertiesTableLimit.
 */
#include "analytics/data/database/APMDatabaseConditionalProperties.h"

#include <utility>

#include "analytics/data/database/APMDatabaseUserAttributes.h"
#include "analytics/messages/APMPBMessages.h"
#include "analytics/messages/APMServices.h"
#include "platform/date.h"

namespace {

constexpr const char* kNameColumn = "name";
constexpr const char* kOriginColumn = "origin";

// Log codes and texts for a row that does not rebuild and for a failed deletion of such rows; the
// row text is logged with the row id and the error description as context.
const APMDatabaseCore::UnreadableRowMessages kUnreadablePropertyMessages{
    12072, "Deleting conditional user property that cannot be read. Row ID, error", 12073,
    "Failed to delete unreadable conditional user properties"};

// Seconds since 1970 with a fraction, the same unit as the stored timestamps, timeouts and times
// to live.
double nowSeconds() { return platform::Date::now().timeIntervalSince1970(); }

// The event of one of the event columns; false (with the error) when the column holds one
// that does not read back.
bool readEventColumn(const platform::Dictionary& record, const char* column,
                     std::shared_ptr<APMEvent>* event, platform::ErrorPtr* error) {
  // A null column means the property carries no such event: the output pointer is left untouched
  // and the read counts as a success.
  const platform::Value& object = record[column];
  if (object.isNull()) return true;
  *event = APMEventFromProtoData(object, error);
  // On failure the pointer is null and APMEventFromProtoData has already set the code 2 error.
  return *event != nullptr;
}

}  // namespace

std::optional<platform::Data> APMProtoDataFromEvent(const APMEvent& event) {
  auto proto = event.protoEvent();
  // An event without a proto form yields nothing; dictionaryFromConditionalUserProperty turns that
  // into an error rather than dropping the column.
  if (!proto) return std::nullopt;
  return proto->protoBuffer();
}

std::shared_ptr<APMEvent> APMEventFromProtoData(const platform::Value& object,
                                                platform::ErrorPtr* error) {
  // Only a data value can decode; text or a number in the blob column fails with code 2 before any
  // parsing.
  const platform::Data* data = object.asData();
  if (data == nullptr) {
    APMSetError(error, 2, "Failed to convert data to an event. Data must be a NSData instance");
    return nullptr;
  }
  auto proto = APMPBEvent::initWithBuffer(data);
  if (!proto) {
    APMSetError(error, 2, "Failed to parse event from data");
    return nullptr;
  }
  auto event = APMEvent::initWithEventProto(*proto);
  if (!event) {
    APMSetError(error, 2, "Failed to initialize event from proto data");
    return nullptr;
  }
  return event;
}

std::string APMEscapedLikePattern(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    // Each "%", "_" or "!" gets a "!" before it, so "a_b%" becomes "a!_b!%" and "x!" becomes
    // "x!!"; escaping "!" itself keeps a literal "!" from escaping the next character.
    if (c == '%' || c == '_' || c == '!') escaped += '!';
    escaped += c;
  }
  return escaped;
}

APMConditionalUserPropertyPtr
APMDatabaseConditionalProperties::conditionalUserPropertyWithName(const std::string& name,
                                                                  platform::ErrorPtr* error) {
  // Through the condition query, so that a damaged row of this name is deleted and the name
  // can be set again.
  auto properties =
      conditionalUserPropertiesWithCondition(std::string(kNameColumn) + " = ?", {name}, error);
  // The name is the primary key, so at most one row comes back; an empty result and a failed query
  // both give null, and only the failure leaves the error set.
  if (!properties || properties->empty()) return nullptr;
  return properties->front();
}

bool APMDatabaseConditionalProperties::updateConditionalUserProperty(
    const APMConditionalUserProperty* conditionalUserProperty, platform::ErrorPtr* error) {
  auto record = dictionaryFromConditionalUserProperty(conditionalUserProperty, error);
  if (!record) return false;
  // upsertDataType counts rows of this name first: an existing name is replaced even when the
  // table is full, while a new one is refused once 1000 rows exist.
  return upsertDataType(record, kAPMConditionalPropertiesTable, kNameColumn,
                        platform::Value(conditionalUserProperty->name),
                        kAPMConditionalPropertiesTableLimit, error);
}

bool APMDatabaseConditionalProperties::deleteConditionalUserPropertyWithName(
    const std::string& name, platform::ErrorPtr* error) {
  return sqliteStore()->deleteRecordFromTableWithName(kAPMConditionalPropertiesTable, kNameColumn,
                                                      platform::Value(name), error);
}

std::optional<std::vector<APMConditionalUserPropertyPtr>>
APMDatabaseConditionalProperties::timedOutConditionalUserPropertiesWithError(
    platform::ErrorPtr* error) {
  // abs also covers a creation time later than now: with now 1000, creation 1100 and timeout 50,
  // |1000 − 1100| = 100 > 50, so the property counts as timed out.
  return conditionalUserPropertiesWithCondition(
      "active=0 and abs(? - creation_timestamp) > trigger_timeout", {nowSeconds()}, error);
}

std::optional<std::vector<APMConditionalUserPropertyPtr>>
APMDatabaseConditionalProperties::expiredConditionalUserPropertiesWithError(
    platform::ErrorPtr* error) {
  // Same shape as the timeout query, but measured from the trigger time of an active property
  // against its time to live.
  return conditionalUserPropertiesWithCondition(
      "active=1 and abs(? - triggered_timestamp) > time_to_live", {nowSeconds()}, error);
}

std::optional<std::vector<APMConditionalUserPropertyPtr>>
APMDatabaseConditionalProperties::triggeredConditionalUserPropertiesWithEventName(
    const std::string& eventName, platform::ErrorPtr* error) {
  if (eventName.empty()) {
    // An empty name is refused with code 1 instead of running a query.
    APMSetError(error, 1,
                "Received nil/empty event name for querying triggered conditional user "
                "properties");
    return std::nullopt;
  }
  // Uses "<=" where the timeout query uses ">", so an inactive property is in exactly one of the
  // two sets; at exactly its timeout it can still be triggered.
  return conditionalUserPropertiesWithCondition(
      "active=0 and trigger_event_name=? and abs(? - creation_timestamp) <= trigger_timeout",
      {eventName, nowSeconds()}, error);
}

std::optional<std::vector<APMConditionalUserPropertyPtr>>
APMDatabaseConditionalProperties::conditionalUserPropertiesWithPrefix(const std::string& prefix,
                                                                      const std::string& origin,
                                                                      platform::ErrorPtr* error) {
  // LIKE keeps its case-insensitive comparison of ASCII letters, but "%" and "_" in the
  // caller's text are matched as themselves, not as wildcards.
  std::string condition;
  platform::Array parameterValues;
  if (!origin.empty()) {
    // No wildcard is appended here, so the origin must match whole, up to ASCII letter case.
    condition = std::string(kOriginColumn) + " LIKE ? ESCAPE '!'";
    parameterValues.emplace_back(APMEscapedLikePattern(origin));
  }
  if (!prefix.empty()) {
    if (!condition.empty()) condition += " AND ";
    // The "%" is concatenated after the escaped text, so prefix "_fb" binds "!_fb" and matches
    // "_fb_x" but not "afb".
    condition += std::string(kNameColumn) + " LIKE ? || '%' ESCAPE '!'";
    parameterValues.emplace_back(APMEscapedLikePattern(prefix));
  }
  // With neither restriction, every row matches; a condition is still needed because the condition
  // query refuses an empty one.
  if (condition.empty()) condition = "1 == 1";
  return conditionalUserPropertiesWithCondition(condition, parameterValues, error);
}

std::optional<std::vector<APMConditionalUserPropertyPtr>>
APMDatabaseConditionalProperties::conditionalUserPropertiesWithCondition(
    const std::string& condition, const platform::Array& parameterValues,
    platform::ErrorPtr* error) {
  // The condition is pasted into the SQL text, and parameterValues are bound in order to its "?"
  // placeholders.
  if (condition.empty()) {
    APMSetError(error, 1, "Received empty condition for querying a conditional user property");
    return std::nullopt;
  }
  // rowid is selected so that a row which does not rebuild can be deleted by its id.
  const std::string query =
      std::string("SELECT rowid, * FROM ") + kAPMConditionalPropertiesTable + " WHERE " + condition;
  auto records = sqliteStore()->recordsForQuery(query, parameterValues, error);
  if (!records) return std::nullopt;
  return readableDataTypesFromRecords<const APMConditionalUserProperty>(
      kAPMConditionalPropertiesTable, *records, kUnreadablePropertyMessages,
      [](const platform::Dictionary& record, platform::ErrorPtr* rowError) {
        return conditionalUserPropertyFromDictionary(&record, rowError);
      });
}

std::optional<platform::Dictionary>
APMDatabaseConditionalProperties::dictionaryFromConditionalUserProperty(
    const APMConditionalUserProperty* property, platform::ErrorPtr* error) {
  // These checks mirror the NOT NULL columns name, origin and value; each failure gives code 3 and
  // no record.
  if (property == nullptr) {
    APMSetError(error, 3,
                "Received empty conditional user property for getting dictionary "
                "representation");
    return std::nullopt;
  }
  if (property->name.empty()) {
    APMSetError(error, 3,
                "Received conditional user property with empty name for getting dictionary "
                "representation");
    return std::nullopt;
  }
  if (property->origin.empty()) {
    APMSetError(error, 3,
                "Received conditional user property with empty origin for getting dictionary "
                "representation");
    return std::nullopt;
  }
  if (!property->value) {
    APMSetError(error, 3,
                "Received conditional user property with nil value for getting dictionary "
                "representation");
    return std::nullopt;
  }
  // active is stored as the integer 0 or 1; an empty trigger event name is left out so that column
  // stays NULL.
  platform::Dictionary record{{"name", property->name},
                              {"origin", property->origin},
                              {"value", APMStorableValueObject(*property->value)},
                              {"creation_timestamp", property->creationTimestamp},
                              {"active", property->active ? 1 : 0},
                              {"trigger_timeout", property->triggerTimeout},
                              {"triggered_timestamp", property->triggeredTimestamp},
                              {"time_to_live", property->timeToLive}};
  if (!property->triggerEventName.empty())
    record.set("trigger_event_name", property->triggerEventName);
  // Pointers to the members avoid copying the shared events; one loop then serves all three blob
  // columns.
  const std::pair<const char*, const std::shared_ptr<APMEvent>*> events[] = {
      {"triggered_event", &property->triggeredEvent},
      {"timed_out_event", &property->timedOutEvent},
      {"expired_event", &property->expiredEvent}};
  for (const auto& [column, event] : events) {
    if (!*event) continue;
    auto data = APMProtoDataFromEvent(**event);
    // Writing the row without the event would lose it silently.
    if (!data) {
      APMSetError(error, 3, "Failed to convert event to data");
      return std::nullopt;
    }
    record.set(column, std::move(*data));
  }
  return record;
}

APMConditionalUserPropertyPtr
APMDatabaseConditionalProperties::conditionalUserPropertyFromDictionary(
    const platform::Dictionary* record, platform::ErrorPtr* error) {
  // A null record gives null without setting an error.
  if (record == nullptr) return nullptr;
  const std::string* name = (*record)["name"].asString();
  const std::string* origin = (*record)["origin"].asString();
  // Every user of a property relies on its name, origin and value; a damaged row lacking one
  // is refused rather than handed on half-made.
  if (name == nullptr || origin == nullptr) {
    APMSetError(error, 3,
                "Received conditional user property row without name or origin for getting "
                "conditional user property");
    return nullptr;
  }
  APMValuePtr value = APMValue::valueFromObject((*record)["value"]);
  if (!value) {
    APMSetError(error, 3,
                "Received conditional user property row with invalid value for getting "
                "conditional user property");
    return nullptr;
  }
  auto property = std::make_shared<APMConditionalUserProperty>();
  property->name = *name;
  property->origin = *origin;
  property->value = std::move(value);
  property->triggerTimeout = (*record)["trigger_timeout"].doubleValue();
  property->timeToLive = (*record)["time_to_live"].doubleValue();
  if (const std::string* triggerEventName = (*record)["trigger_event_name"].asString())
    property->triggerEventName = *triggerEventName;
  // Evaluation stops at the first event column that fails; its error stays set and the whole
  // property is refused, so the query treats the row as unreadable.
  if (!readEventColumn(*record, "triggered_event", &property->triggeredEvent, error) ||
      !readEventColumn(*record, "timed_out_event", &property->timedOutEvent, error) ||
      !readEventColumn(*record, "expired_event", &property->expiredEvent, error))
    return nullptr;
  property->active = (*record)["active"].boolValue();
  property->creationTimestamp = (*record)["creation_timestamp"].doubleValue();
  property->triggeredTimestamp = (*record)["triggered_timestamp"].doubleValue();
  return property;
}
