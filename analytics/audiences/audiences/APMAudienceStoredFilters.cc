/*
 * Turns stored audience filter rows into tests and checks events and user properties against them.
 * Each stored filter keeps its database row and, when the row's data decodes, a test built from
 * the protobuf message. The tests return none rather than false when a filter cannot be evaluated,
 * and they charge an APMAudienceEvaluationWork when one is given. APMStoredFilterSet loads a whole
 * table once, grouped by name, while the APMRead functions read the rows of a single name.
 * APMAudienceTableStamps reads a temp stamp, which triggers on both filter tables rerandomise on
 * each write, together with SQLite's data_version, so that callers can tell when the stored
 * definitions changed.
 */
#include "analytics/audiences/audiences/APMAudienceStoredFilters.h"

#include <type_traits>
#include <utility>
#include <variant>

#include "analytics/audiences/audiences/APMAudienceEvaluationWork.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMServices.h"

namespace {

using platform::Value;

// An event parameter as the comparisons take it; callers hand in APMValue objects or plain
// values.
APMValuePtr parameterValue(const Value& object) {
  // APMValue objects pass through unchanged; anything else is converted, with arrays allowed.
  if (auto value = APMValueOf(object)) return value;
  return APMValue::valueFromObject(object, /*allowArray=*/true);
}

// A message shown in a log line by its class name, not its bytes.
Value messageClassContext(const NANOMessageBase* message) {
  return message != nullptr ? Value(std::string(message->className())) : Value();
}

template <typename Message> std::shared_ptr<const Message> decoded(const platform::Data& data) {
  // Empty data yields no message, so the stored filter is left without a test.
  if (data.empty()) return nullptr;
  return Message::initWithBuffer(&data);
}

const std::string& nameOf(const APMEventFilter& row) { return row.eventName; }
const std::string& nameOf(const APMPropertyFilter& row) { return row.propertyName; }

template <typename Stored, typename Row>
std::optional<std::vector<std::shared_ptr<const Row>>> readAll(APMDatabase& database,
                                                               platform::ErrorPtr* error);

template <>
std::optional<std::vector<APMEventFilterPtr>>
readAll<APMStoredEventFilter, APMEventFilter>(APMDatabase& database, platform::ErrorPtr* error) {
  return database.allDataTypesFromTableWithName<const APMEventFilter>(
      kAPMEventFiltersTable, -1, error,
      [](const platform::Dictionary& record, platform::ErrorPtr* rowError) {
        return APMDatabaseAudienceFilters::eventFilterFromDictionary(record, rowError);
      });
}

template <>
std::optional<std::vector<APMPropertyFilterPtr>>
readAll<APMStoredPropertyFilter, APMPropertyFilter>(APMDatabase& database,
                                                    platform::ErrorPtr* error) {
  return database.allDataTypesFromTableWithName<const APMPropertyFilter>(
      kAPMPropertyFiltersTable, -1, error,
      [](const platform::Dictionary& record, platform::ErrorPtr* rowError) {
        return APMDatabaseAudienceFilters::propertyFilterFromDictionary(record, rowError);
      });
}

template <typename Stored, typename Row>
APMStoredFilterList<Stored> decodedList(const std::vector<std::shared_ptr<const Row>>& rows) {
  // One stored filter per row, in row order, each decoding its own message.
  auto list = std::make_shared<std::vector<Stored>>();
  list->reserve(rows.size());
  for (const auto& row : rows) list->emplace_back(row);
  return list;
}

// The stamp's table, and its triggers: one per kind of write on each filter table.
constexpr const char* kStampSetup[] = {
    "CREATE TEMP TABLE IF NOT EXISTS audience_definitions_stamp (stamp INTEGER NOT NULL)",
    "INSERT INTO audience_definitions_stamp SELECT 0 WHERE NOT EXISTS (SELECT 1 FROM "
    "audience_definitions_stamp)",
};
constexpr const char* kWatchedTables[] = {kAPMEventFiltersTable, kAPMPropertyFiltersTable};
constexpr const char* kWrites[] = {"INSERT", "UPDATE", "DELETE"};
// Three kinds of write on each of the two watched tables; queryStamps treats the stamp as watched
// only when all six temp triggers exist.
constexpr std::int64_t kTriggers = 6;

// Returns one row holding the stamp, SQLite's data_version (which changes when another connection
// commits), and the count of temp triggers on the two tables bound as ?1 and ?2.
constexpr const char* kStampQuery =
    "SELECT stamp, (SELECT data_version FROM pragma_data_version) AS version, (SELECT count(*) "
    "FROM sqlite_temp_master WHERE type = 'trigger' AND tbl_name IN (?1, ?2)) AS triggers FROM "
    "audience_definitions_stamp";

std::optional<APMAudienceTableStamps> queryStamps(APMSqliteStore& store) {
  const platform::Array tables{Value(kAPMEventFiltersTable), Value(kAPMPropertyFiltersTable)};
  const auto rows = store.recordsForQuery(kStampQuery, tables, nullptr);
  // A failed query, such as one run before the temp table exists, or any row count other than one,
  // yields none.
  if (!rows || rows->size() != 1) return std::nullopt;
  const platform::Dictionary& row = rows->front();
  const auto stamp = row["stamp"].asInt();
  const auto version = row["version"].asInt();
  if (!stamp || !version) return std::nullopt;
  APMAudienceTableStamps stamps;
  stamps.definitions = *stamp;
  stamps.dataVersion = *version;
  // A missing count compares unequal to kTriggers and leaves filtersWatched false.
  stamps.filtersWatched = row["triggers"].asInt() == kTriggers;
  return stamps;
}

// Each trigger that can be made is made; one on a missing table cannot.
bool setUpStamps(APMSqliteStore& store) {
  // The table and its single row must exist before any trigger updates it, so a failure in either
  // step stops the setup.
  for (const char* sql : kStampSetup) {
    if (!store.executeSQL(sql, nullptr)) return false;
  }
  for (const char* table : kWatchedTables) {
    for (const char* write : kWrites) {
      // Failures are not checked here: with a trigger missing, the count in queryStamps stays
      // below six and the next read runs the setup again.
      store.executeSQL(std::string("CREATE TEMP TRIGGER IF NOT EXISTS audience_definitions_") +
                           table + "_" + write + " AFTER " + write + " ON main." + table +
                           " BEGIN UPDATE audience_definitions_stamp SET stamp = random(); END",
                       nullptr);
    }
  }
  // A fresh random stamp after setup makes the stamp unlikely to equal any value read before the
  // triggers were in place.
  return store.executeSQL("UPDATE audience_definitions_stamp SET stamp = random()", nullptr);
}

}  // namespace

// ---- Event filters

APMEventFilterTest::APMEventFilterTest(std::shared_ptr<const APMPBEventFilter> filter)
    : filter_(std::move(filter)) {
  namespace F = APMPBEventFilterFields;
  eventName_ = nano_get_string(filter_.get(), F::kEventName);
  sessionScoped_ = nano_get_bool(filter_.get(), F::kSessionScoped);
  if (nano_has_field(filter_.get(), F::kEventCountFilter)) {
    countFilter_.emplace(std::static_pointer_cast<const APMPBNumberFilter>(
        nano_get_message(filter_.get(), F::kEventCountFilter, APMPBNumberFilter::messageClass())));
  }
  const auto parameterFilters =
      nano_get_array(filter_.get(), F::kFilters, &APMPBFilter::messageClass());
  // A missing array gives no parameter filters; an element that is not a message still takes a
  // slot, holding a null filter.
  for (const auto& element : parameterFilters.value_or(NanoObjectArray{})) {
    const auto* held = std::get_if<NanoMessagePtr>(&element);
    parameterFilters_.emplace_back(
        held != nullptr ? std::static_pointer_cast<const APMPBFilter>(*held) : nullptr);
  }
}

// Converted values are cached in values_ by name and found by a linear scan, so several filters on
// one parameter convert it once; a failed conversion is not cached and is tried again.
const APMValue* APMEventParameterValues::value(const std::string& name) {
  for (const auto& [converted, value] : values_) {
    if (converted == name) return value.get();
  }
  const Value* object = parameters_.find(name);
  auto value = object != nullptr ? parameterValue(*object) : nullptr;
  // A conversion that failed logged its reason, which it does again when asked again.
  if (value == nullptr) return nullptr;
  values_.emplace_back(name, std::move(value));
  return values_.back().second.get();
}

std::optional<bool> APMEventFilterTest::evaluate(const std::string& eventName,
                                                 APMEventParameterValues& eventParameters,
                                                 const APMEventAggregates* eventAggregates,
                                                 APMAudienceEvaluationWork* work) const {
  if (filter_ == nullptr) {
    APMLog(1, 7004, "Event filter is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (eventName.empty()) {
    APMLog(1, 7005, "Event name is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!eventName_ || *eventName_ != eventName) {
    APMLog(1, 7006,
           "Event filter name does not match event name. Audience filter will not be "
           "evaluated");
    return std::nullopt;
  }
  // With neither a count filter nor parameter filters, the name match alone decides, and nothing
  // is charged.
  if (!countFilter_ && parameterFilters_.empty()) return true;
  if (countFilter_) {
    if (eventAggregates == nullptr || eventAggregates->name() != eventName) {
      APMLog(1, 7007,
             "Event aggregates name does not match event name. Audience filter will not be "
             "evaluated",
             {eventAggregates != nullptr ? Value(eventAggregates->name()) : Value(),
              Value(eventName), messageClassContext(filter_.get())});
      return std::nullopt;
    }
    const std::int32_t count =
        sessionScoped_ ? eventAggregates->currentSessionCount() : eventAggregates->lifetimeCount();
    // The count comparison is charged one unit; once the allowance is spent, the answer is none,
    // not false.
    if (work != nullptr && !work->charge()) return std::nullopt;
    const auto counted = countFilter_->compareInt64(count);
    // None or false from the count ends the evaluation; parameter filters run only after the count
    // passes.
    if (!counted || !*counted) return counted;
  }
  for (const APMFilterTest& parameterFilter : parameterFilters_) {
    const auto& name = parameterFilter.parameterName();
    if (!name || name->empty()) {
      APMLog(1, 7008,
             "Event filter does not have parameter name. Audience filter will not be "
             "evaluated");
      return std::nullopt;
    }
    const APMValue* value = eventParameters.value(*name);
    if (value == nullptr) {
      APMLog(3, 7009,
             "Event does not have parameter required by filter. Audience filter will not "
             "be evaluated");
      return std::nullopt;
    }
    // A string value needs a string filter; numeric values are not checked here.
    if (value->isString() && !parameterFilter.hasStringFilter()) {
      APMLog(
          3, 7010,
          "Event param is a string and the filter does not have a string filter. Audience filter "
          "will not be evaluated. Event name, event params, filter",
          {Value(APMEventNameForLog(Value(eventName))), Value(eventParameters.dictionary()),
           messageClassContext(parameterFilter.message())});
      return std::nullopt;
    }
    const auto result = parameterFilter.evaluate(value, work);
    // The first none or false ends the loop, so later filters are neither evaluated nor charged;
    // the answer is true only when every filter passes.
    if (!result || !*result) return result;
  }
  return true;
}

// ---- Property filters

APMPropertyFilterTest::APMPropertyFilterTest(std::shared_ptr<const APMPBPropertyFilter> filter)
    : filter_(std::move(filter)) {
  namespace F = APMPBPropertyFilterFields;
  propertyName_ = nano_get_string(filter_.get(), F::kPropertyName);
  if (nano_has_field(filter_.get(), F::kFilter)) {
    condition_.emplace(std::static_pointer_cast<const APMPBFilter>(
        nano_get_message(filter_.get(), F::kFilter, APMPBFilter::messageClass())));
  }
}

std::optional<bool> APMPropertyFilterTest::evaluate(const APMUserAttribute* userProperty,
                                                    APMAudienceEvaluationWork* work) const {
  if (filter_ == nullptr) {
    APMLog(1, 7011, "Property filter is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (userProperty == nullptr) {
    APMLog(1, 7012, "User property is nil. Audience filter will not be evaluated");
    return std::nullopt;
  }
  if (!propertyName_ || *propertyName_ != userProperty->name()) {
    APMLog(1, 7013,
           "User property name does not match property filter name. Audience filter will "
           "not be evaluated");
    return std::nullopt;
  }
  if (!condition_) {
    APMLog(1, 7014, "Property filter does not have filter. Audience filter will not be evaluated");
    return std::nullopt;
  }
  const auto& value = userProperty->value();
  // Only strings, 64-bit integers and doubles are compared; any other kind yields none.
  if (value == nullptr || !(value->isString() || value->isInt64() || value->isDouble())) {
    APMLog(1, 7015,
           "Unknown user property type. Audience filter will not be evaluated. Property Name",
           {Value(APMUserPropertyNameForLog(Value(userProperty->name())))});
    return std::nullopt;
  }
  return condition_->evaluate(value.get(), work);
}

// ---- Stored filters

APMStoredEventFilter::APMStoredEventFilter(APMEventFilterPtr storedRow)
    : row(std::move(storedRow)) {
  // A null row or data that does not decode leaves test empty, though the row is still kept.
  if (auto message = row != nullptr ? decoded<APMPBEventFilter>(row->data) : nullptr)
    test.emplace(std::move(message));
}

APMStoredPropertyFilter::APMStoredPropertyFilter(APMPropertyFilterPtr storedRow)
    : row(std::move(storedRow)) {
  if (auto message = row != nullptr ? decoded<APMPBPropertyFilter>(row->data) : nullptr)
    test.emplace(std::move(message));
}

template <typename Stored>
std::optional<std::shared_ptr<const APMStoredFilterSet<Stored>>>
APMStoredFilterSet<Stored>::load(APMDatabase& database, platform::ErrorPtr* error) {
  using Row = typename decltype(Stored::row)::element_type;
  // Row carries the const from the stored pointer's element type, while readAll is specialised on
  // the non-const type.
  auto rows = readAll<Stored, std::remove_const_t<Row>>(database, error);
  if (!rows) return std::nullopt;
  std::size_t bytes = 0;
  std::unordered_map<std::string, std::vector<std::shared_ptr<Row>>> rowsByName;
  for (const auto& row : *rows) {
    if (row == nullptr) continue;
    // Each row counts its data length plus kBytesPerRow. Once the running total passes kMaxBytes,
    // the load returns a null set rather than none, which keeps a table that is too large apart
    // from a failed read.
    bytes += row->data.length() + kBytesPerRow;
    if (bytes > kMaxBytes) return std::shared_ptr<const APMStoredFilterSet>();
    rowsByName[nameOf(*row)].push_back(row);
  }
  auto set = std::make_shared<APMStoredFilterSet>();
  // Within each name, rows keep the order in which the table returned them.
  for (const auto& [name, named] : rowsByName) {
    set->filtersByName_.emplace(name, decodedList<Stored>(named));
  }
  return std::shared_ptr<const APMStoredFilterSet>(std::move(set));
}

template <typename Stored>
APMStoredFilterList<Stored>
APMStoredFilterSet<Stored>::filtersForName(const std::string& name) const {
  // A single empty list, allocated once and never freed, is returned for any name without filters,
  // so callers always receive a list.
  static const auto* const kNone =
      new APMStoredFilterList<Stored>(std::make_shared<const std::vector<Stored>>());
  const auto found = filtersByName_.find(name);
  return found != filtersByName_.end() ? found->second : *kNone;
}

// Explicit instantiations for the two stored kinds, because the template's members are defined
// only in this file.
template class APMStoredFilterSet<APMStoredEventFilter>;
template class APMStoredFilterSet<APMStoredPropertyFilter>;

std::optional<APMStoredFilterList<APMStoredEventFilter>>
APMReadStoredEventFilters(APMDatabase& database, const std::string& eventName,
                          platform::ErrorPtr* error) {
  // Reads only the rows for one name and decodes them on every call, without load's size bound.
  const auto rows = database.eventFiltersForEventName(eventName, error);
  if (!rows) return std::nullopt;
  return decodedList<APMStoredEventFilter>(*rows);
}

std::optional<APMStoredFilterList<APMStoredPropertyFilter>>
APMReadStoredPropertyFilters(APMDatabase& database, const std::string& propertyName,
                             platform::ErrorPtr* error) {
  const auto rows = database.propertyFiltersForPropertyName(propertyName, error);
  if (!rows) return std::nullopt;
  return decodedList<APMStoredPropertyFilter>(*rows);
}

// ---- Stamps

std::optional<APMAudienceTableStamps> APMAudienceTableStamps::read(APMSqliteStore* store) {
  if (store == nullptr) return std::nullopt;
  auto stamps = queryStamps(*store);
  // Temp triggers belong to the connection, so on a connection that has not yet run the setup,
  // filtersWatched is false and the setup below runs.
  if (stamps && stamps->filtersWatched) return stamps;
  // The setup resets the stamp and the stamps are read again; that read can still report
  // filtersWatched false when a filter table is missing.
  if (!setUpStamps(*store)) return std::nullopt;
  return queryStamps(*store);
}
