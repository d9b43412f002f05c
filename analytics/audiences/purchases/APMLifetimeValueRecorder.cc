/*
 * Adds each purchase or refund event's value, in millionths of a currency unit, to a per-currency
 * running total stored as an automatic user attribute named "_ltv_" plus the upper-cased
 * three-letter currency code. recordLifetimeValueToDatabase checks the event and reads its
 * "currency" and "value" parameters. It converts the value through amountInMicros, then reads
 * every stored lifetime-value attribute to find the current total or to make room for a new
 * currency, and writes the sum back. The helpers in the anonymous namespace hold no state; the
 * database passed in is the only thing they share, and each failure is logged under its own
 * monitor code.
 */
#include "analytics/audiences/purchases/APMLifetimeValueRecorder.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabaseUserAttributes.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMLogSupport.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/messages/APMServices.h"
#include "platform/date.h"
#include "platform/value.h"

namespace {

constexpr const char* kLifetimeValuePrefix = "_ltv_";

// The property name derives from the code, and those names are "_ltv_" and three capital
// letters; anything else would make a property no bundle can carry.
std::optional<std::string> currencyCode(const APMValuePtr& currency) {
  if (!currency || !currency->isString()) return std::nullopt;
  std::string code = currency->stringValue().value_or("");
  // Null or non-string values and codes of any length other than three give no code.
  if (code.size() != 3) return std::nullopt;
  for (char& c : code) {
    // Lower-case letters are folded before the range check, so "usd" becomes "USD", while "US1"
    // fails on the digit.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return std::nullopt;
  }
  return code;
}

// Whether the double lies within the signed 64-bit range, so truncating it is defined.
bool fitsInt64(double value) {
  // The lower bound -2^63 is exactly representable and is allowed. The upper bound 2^63 is the
  // first double past INT64_MAX, hence the strict comparison. NaN and the infinities fail isfinite
  // first.
  return std::isfinite(value) && value >= -9223372036854775808.0 && value < 9223372036854775808.0;
}

// The change of the total in millionths; none when it does not fit 64 bits.
std::optional<std::int64_t> amountInMicros(const APMEvent& event, const APMValue& value) {
  // Only "_iap" takes this branch. An integer value is used as micros unchanged, and a double is
  // truncated toward zero, so 2.9 becomes 2.
  if (!APMLifetimeValueRecorder::isEcommercePurchaseEvent(event)) {
    // "_iap" carries micros already.
    if (value.isInt64()) return value.int64Value();
    if (!fitsInt64(value.doubleValue())) return std::nullopt;
    return static_cast<std::int64_t>(value.doubleValue());
  }
  const double units =
      value.isInt64() ? static_cast<double>(value.int64Value()) : value.doubleValue();
  // E-commerce values are in whole units, so 4.25 becomes 4250000 micros.
  const double scaled = units * 1000000.0;
  const double rounded =
      std::trunc(scaled >= 0 ? scaled + 0.49999999999999994 : scaled - 0.49999999999999994);
  if (!fitsInt64(rounded)) return std::nullopt;
  const auto amount = static_cast<std::int64_t>(rounded);
  // Refunds lower the total: a refund with value 5 yields -5000000.
  if (event.name() != "refund") return amount;
  // The most negative amount has no positive counterpart.
  if (amount == INT64_MIN) return std::nullopt;
  return -amount;
}

// Reads a stored total. A missing value, a non-numeric value or a double outside the int64 range
// all count as a starting total of 0.
std::int64_t totalOf(const APMValuePtr& value) {
  if (!value) return 0;
  if (value->isInt64()) return value->int64Value();
  if (value->isDouble() && fitsInt64(value->doubleValue()))
    return static_cast<std::int64_t>(value->doubleValue());
  return 0;
}

APMValuePtr parameter(const APMEvent& event, const char* name) {
  const platform::Value* found = event.parameters().find(name);
  // An absent parameter gives null, which the caller reports as an invalid currency or value.
  return found ? APMValue::valueFromObject(*found) : nullptr;
}

platform::Value logged(const APMValuePtr& value) {
  // A null value logs as an empty platform value, so the log call still gets its one context.
  return value ? value->value() : platform::Value();
}

void logOutOfBounds() {
  APMLog(kAPMLogLevelMonitoredError, 22002,
         "Cannot record transaction with value that is out of bounds");
}

}  // namespace

bool APMLifetimeValueRecorder::isPurchaseEvent(const APMEvent& event) {
  return event.name() == "_iap" || isEcommercePurchaseEvent(event);
}

bool APMLifetimeValueRecorder::isEcommercePurchaseEvent(const APMEvent& event) {
  const std::string& name = event.name();
  return name == "ecommerce_purchase" || name == "purchase" || name == "refund";
}

bool APMLifetimeValueRecorder::recordLifetimeValueToDatabase(APMDatabaseUserAttributes& database,
                                                             const APMEvent& event) {
  // Non-purchase events succeed without touching the database, and so do events skipped below for
  // a bad currency or value. Only out-of-range amounts and database errors return false.
  if (!isPurchaseEvent(event)) return true;
  const APMValuePtr currency = parameter(event, "currency");
  const auto code = currencyCode(currency);
  if (!code) {
    APMLog(kAPMLogLevelMonitoredError, 22000,
           "Cannot record transaction with invalid currency code", {logged(currency)});
    return true;
  }
  const APMValuePtr value = parameter(event, "value");
  // A numeric string such as "9.99" is rejected here; only double or int64 values go on.
  if (!value || !(value->isDouble() || value->isInt64())) {
    APMLog(kAPMLogLevelMonitoredError, 22001,
           "Cannot record transaction with invalid transaction value", {logged(value)});
    return true;
  }
  const auto amount = amountInMicros(event, *value);
  if (!amount) {
    logOutOfBounds();
    return false;
  }
  const std::string name = kLifetimeValuePrefix + *code;

  platform::ErrorPtr error;
  // Every lifetime-value attribute is read, not just this currency's, because their count decides
  // whether one must be removed before a new currency is added.
  const auto existing = database.allLifetimeValueUserAttributes(&error);
  if (!existing) {
    APMLog(kAPMLogLevelMonitoredError, 22003,
           "Failed to query all Lifetime Value User properties. Error",
           {APMErrorContext::value(error)});
    return false;
  }
  std::int64_t total = *amount;
  APMDatabaseUserAttributes::UserAttributePtr current;
  for (const auto& attribute : *existing) {
    // If several attributes share the name, the last one in the list is used.
    if (attribute && attribute->name() == name) current = attribute;
  }
  if (current) {
    // A total that would wrap around is as unrecordable as an amount out of range.
    if (__builtin_add_overflow(totalOf(current->value()), *amount, &total)) {
      logOutOfBounds();
      return false;
    }
  } else {
    const auto limit =
        static_cast<std::size_t>(APMMeasurementRemoteConfig()->maxTrackedCurrencies());
    // For a new currency, once the count has reached maxTrackedCurrencies, the last attribute the
    // query returned is deleted. A deletion that fails without setting an error is ignored, and
    // the write goes ahead.
    if (!existing->empty() && existing->size() >= limit) {
      const std::string& oldest = existing->back()->name();
      if (!database.deleteUserAttributeWithName(oldest, &error) && error) {
        APMLog(kAPMLogLevelMonitoredError, 22004,
               "Unable to delete Lifetime Value User property. Name, error",
               {platform::Value(APMUserPropertyNameForLog(platform::Value(oldest))),
                APMErrorContext::value(error)});
        return false;
      }
    }
  }

  const auto attribute = APMUserAttribute::initWithOrigin(
      "auto", name, platform::Value(APMValue::initWithInt64(total)),
      platform::Date::now().timeIntervalSince1970());
  // Clearing the error keeps a value left from the deletion step from being read as an update
  // failure.
  error = nullptr;
  if (!attribute || !database.updateUserAttribute(attribute, &error)) {
    // An update that returns false without setting an error counts as success and falls through to
    // the debug log.
    if (!attribute || error) {
      APMLog(kAPMLogLevelMonitoredError, 22005,
             "Unable to upsert Lifetime Value User Attribute in database. Name, error",
             {platform::Value(APMUserPropertyNameForLog(platform::Value(name))),
              APMErrorContext::value(error)});
      return false;
    }
  }
  APMLog(kAPMLogLevelDebug, 22006, "Lifetime value has been updated in database",
         {platform::Value(APMUserPropertyNameForLog(platform::Value(name)))});
  return true;
}
