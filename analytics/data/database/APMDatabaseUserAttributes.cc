/*
 * Stores user properties in user_attributes, one row per name: updateUserAttribute checks a
 * property and upserts it by name, and the readers rebuild rows into APMUserAttribute objects
 * through APMUserAttributeFromRecord. APMStorableValueObject stores each value as a string, a
 * double or a 64-bit integer. Names beginning with an underscore mark internal properties, which
 * the public count and the public listing leave out. The _ltv_ prefix marks the lifetime-value
 * properties, which are read newest first.
 */
#include "analytics/data/database/APMDatabaseUserAttributes.h"

#include <utility>

#include "analytics/data/database/APMDatabaseConditionalProperties.h"
#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMNameMaps.h"

namespace {

constexpr const char* kColumnName = "name";
constexpr const char* kColumnOrigin = "origin";
constexpr const char* kColumnValue = "value";
constexpr const char* kColumnSetTimestamp = "set_timestamp";

// Upper bound passed both to the full read and to the upsert.
constexpr std::int64_t kUserAttributesTableLimit = 1000;
// The lifetime-value properties, one per currency.
constexpr const char* kLifetimeValuePrefix = "_ltv_";

using UserAttributePtr = APMDatabaseUserAttributes::UserAttributePtr;

const APMDatabaseCore::UnreadableRowMessages kUnreadableLifetimeValueMessages{
    12074, "Deleting lifetime value user property that cannot be read. Row ID, error", 12075,
    "Failed to delete unreadable lifetime value user properties"};

// Nothing when the query failed, gave NULL or gave a non-integer.
std::optional<std::int64_t> countForNumber(const std::optional<platform::Value>& number) {
  if (!number) return std::nullopt;
  return number->asInt();
}

}  // namespace

UserAttributePtr APMUserAttributeFromRecord(const platform::Dictionary& record,
                                            platform::ErrorPtr* error) {
  if (record.empty()) {
    APMSetError(error, 3, "Received empty dictionary for getting user property");
    return nullptr;
  }
  const platform::Value* stored = record.find(kColumnValue);
  // A missing value column yields no value, and the record is then refused with null without
  // setting the error.
  APMValuePtr value = APMValue::valueFromObject(
      stored != nullptr ? std::optional<platform::Value>(*stored) : std::nullopt);
  if (!value) return nullptr;
  // Missing columns fall back to defaults: no origin, an empty name, and a set time of 0 when the
  // column is absent or not a number.
  const std::string* origin = record.findString(kColumnOrigin);
  const std::string* name = record.findString(kColumnName);
  const platform::Value* setTimestamp = record.find(kColumnSetTimestamp);
  return APMUserAttribute::initWithOrigin(
      origin != nullptr ? std::optional<std::string>(*origin) : std::nullopt,
      name != nullptr ? *name : std::string(), platform::Value(std::move(value)),
      setTimestamp != nullptr ? setTimestamp->asDouble().value_or(0) : 0);
}

platform::Value APMStorableValueObject(const APMValue& value) {
  // Strings keep their text (empty when it is absent) and doubles stay doubles; every other kind
  // is stored as its 64-bit integer value.
  if (value.isString()) return platform::Value(value.stringValue().value_or(std::string()));
  if (value.isDouble()) return platform::Value(value.doubleValue());
  return platform::Value(value.int64Value());
}

std::optional<std::int64_t>
APMDatabaseUserAttributes::publicUserAttributeCount(platform::ErrorPtr* error) {
  // '!_%' with '!' as the escape matches a literal leading underscore, so only names starting with
  // '_' are left out of the count; reserved prefixes and the internal-name map are not consulted
  // here.
  return countForNumber(sqliteStore()->numberForQuery(
      "SELECT count(1) FROM user_attributes WHERE name NOT LIKE '!_%' ESCAPE '!'", {}, error));
}

std::optional<std::int64_t>
APMDatabaseUserAttributes::userAttributeCountForOrigin(const std::string& origin,
                                                       platform::ErrorPtr* error) {
  if (origin.empty()) {
    APMSetError(error, 1, "Received empty user property origin for count query");
    return std::nullopt;
  }
  return countForNumber(sqliteStore()->numberForQuery(
      "SELECT count(1) FROM user_attributes WHERE origin = ?", {origin}, error));
}

std::optional<bool>
APMDatabaseUserAttributes::containsUserAttributeWithName(const std::string& name,
                                                         platform::ErrorPtr* error) {
  if (name.empty()) {
    APMSetError(error, 1, "Received empty user property name for exists query");
    return std::nullopt;
  }
  // EXISTS gives 0 or 1, which is turned into a bool.
  const auto exists = countForNumber(sqliteStore()->numberForQuery(
      "SELECT EXISTS (SELECT 1 FROM user_attributes WHERE name = ? LIMIT 1)", {name}, error));
  if (!exists) return std::nullopt;
  return *exists != 0;
}

UserAttributePtr APMDatabaseUserAttributes::userAttributeWithName(const std::string& name,
                                                                  platform::ErrorPtr* error) {
  auto attributes = dataTypesFromTableWithName<const APMUserAttribute>(
      kAPMUserAttributesTable, kColumnName, platform::Value(name), error,
      APMUserAttributeFromRecord);
  // Null both when the lookup failed and when no row has the name; only the first match is
  // returned.
  if (!attributes || attributes->empty()) return nullptr;
  return attributes->front();
}

std::optional<std::vector<UserAttributePtr>>
APMDatabaseUserAttributes::allLifetimeValueUserAttributes(platform::ErrorPtr* error) {
  // The prefix itself holds "_", which LIKE would take as any character.
  const auto records = sqliteStore()->recordsForQuery(
      "SELECT rowid, * FROM user_attributes WHERE name LIKE ? || '%' ESCAPE '!' "
      "ORDER BY set_timestamp DESC",
      {APMEscapedLikePattern(kLifetimeValuePrefix)}, error);
  if (!records) return std::nullopt;
  // rowid is selected with the columns so each record carries its row id; rows that do not rebuild
  // go to readableDataTypesFromRecords with the lifetime-value log messages.
  return readableDataTypesFromRecords<const APMUserAttribute>(kAPMUserAttributesTable, *records,
                                                              kUnreadableLifetimeValueMessages,
                                                              APMUserAttributeFromRecord);
}

std::optional<std::vector<UserAttributePtr>>
APMDatabaseUserAttributes::userAttributesIncludingInternal(bool includeInternal,
                                                           platform::ErrorPtr* error) {
  // Reads at most kUserAttributesTableLimit rows; a failed read, or a call with includeInternal,
  // returns the result unfiltered.
  auto attributes = allDataTypesFromTableWithName<const APMUserAttribute>(
      kAPMUserAttributesTable, kUserAttributesTableLimit, error, APMUserAttributeFromRecord);
  if (!attributes || includeInternal) return attributes;
  const platform::Dictionary& internalNamesByPublicName = internalUserPropertyNamesByPublicName();
  std::vector<UserAttributePtr> publicAttributes;
  for (UserAttributePtr& attribute : *attributes) {
    const std::string& name = attribute->name();
    // Drops names starting with '_', names with a reserved prefix, and names that are keys of the
    // public-to-internal name map.
    if (name.starts_with('_') || APMDataTypeValidator::hasReservedPrefixes(name) ||
        internalNamesByPublicName.contains(name)) {
      continue;
    }
    publicAttributes.push_back(std::move(attribute));
  }
  return publicAttributes;
}

bool APMDatabaseUserAttributes::updateUserAttribute(const UserAttributePtr& userAttribute,
                                                    platform::ErrorPtr* error) {
  if (!userAttribute) {
    APMSetError(error, 3, "Received empty user property for getting dictionary representation");
    return false;
  }
  // Origin and name are both required because the row stores them; a string value must be
  // non-empty, while numeric values, zero included, are accepted.
  if (!userAttribute->origin() || userAttribute->origin()->empty()) {
    APMSetError(error, 3,
                "Received user property with empty origin for getting dictionary representation");
    return false;
  }
  if (userAttribute->name().empty()) {
    APMSetError(error, 1,
                "Received user property with empty name for getting dictionary representation");
    return false;
  }
  const APMValuePtr& value = userAttribute->value();
  if (!value || (value->isString() && value->stringValue().value_or(std::string()).empty())) {
    APMSetError(error, 1, "Received empty string value for user property");
    return false;
  }
  const platform::Dictionary record{{kColumnOrigin, *userAttribute->origin()},
                                    {kColumnName, userAttribute->name()},
                                    {kColumnValue, APMStorableValueObject(*value)},
                                    {kColumnSetTimestamp, userAttribute->lastSetTimestamp()}};
  // The upsert is keyed by name, so setting a property again replaces its row; the table limit is
  // passed along.
  return upsertDataType(record, kAPMUserAttributesTable, kColumnName,
                        platform::Value(userAttribute->name()), kUserAttributesTableLimit, error);
}

bool APMDatabaseUserAttributes::deleteUserAttributeWithName(const std::string& name,
                                                            platform::ErrorPtr* error) {
  // Unlike the lookups, this does not refuse an empty name.
  return sqliteStore()->deleteRecordFromTableWithName(kAPMUserAttributesTable, kColumnName,
                                                      platform::Value(name), error);
}
