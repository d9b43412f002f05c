/*
 * Implements APMPEvent's parameter access and the write rule that event-editing scripts go
 * through. setParameter picks, from the name and from the kind of value already stored under it,
 * whether a number is stored as given, as text, truncated to a 64-bit integer, or ignored;
 * truncatedToInt64 does the truncation with saturation. isEqualToEvent compares two events
 * one-sidedly, over this event's parameters only.
 */
#include "analytics/data/model/APMPEvent.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

bool isFloatingPoint(const platform::Value& value) {
  return value.type() == platform::Value::Type::Double;
}

// A number as a 64-bit integer, truncated toward zero; values beyond the range saturate
// rather than being undefined.
platform::Value truncatedToInt64(const platform::Value& number) {
  // Signed integers pass unchanged. Unsigned ones above the signed maximum clamp to it, so 2^64-1
  // becomes 9223372036854775807.
  if (const auto integer = number.asInt()) return *integer;
  if (number.type() == platform::Value::Type::UInt)
    return static_cast<std::int64_t>(std::min<std::uint64_t>(
        *number.asUInt(), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  const double d = number.doubleValue();
  // NaN has no integer reading, so it becomes 0.
  if (std::isnan(d)) return std::int64_t{0};
  // 9223372036854775807.0 rounds to 2^63, which lies outside int64, so the test uses >= to keep
  // the cast below defined. -2^63 is exact and is itself the minimum. Otherwise the cast truncates
  // toward zero: -3.7 gives -3 and 1e19 gives the maximum.
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}

}  // namespace

APMPEvent::APMPEvent(std::string name, double timestamp, platform::Dictionary parameters)
    : name_(std::move(name)), timestamp_(timestamp), parameters_(std::move(parameters)) {}

std::optional<platform::Value> APMPEvent::parameterForName(std::string_view name) const {
  if (const platform::Value* value = parameters_.find(name)) return *value;
  return std::nullopt;
}

bool APMPEvent::hasParameterName(std::string_view name) const { return parameters_.contains(name); }

void APMPEvent::setParameter(const std::optional<platform::Value>& value,
                             const std::string& name) {
  if (!value) {
    parameters_.erase(name);
    return;
  }
  if (!value->isNumber()) {
    parameters_.set(name, *value);
    return;
  }
  // These three names always get integers, whatever is stored now: writing 2.9 under "_el" stores
  // 2.
  if (name == "_syn" || name == "_err" || name == "_el") {
    parameters_.set(name, truncatedToInt64(*value));
    return;
  }
  const platform::Value* current = parameters_.find(name);
  // Example: over an integer "count" of 3, writing 4.8 stores 4. Over a double "price" of 1.5,
  // writing 2 stores 2 as given. Over an integer "_c", any number is ignored.
  if (current != nullptr && current->isNumber()) {
    if (isFloatingPoint(*current)) {
      parameters_.set(name, *value);
    } else if (!name.empty() && name.front() == '_') {
      // The client's own integer parameters cannot be changed by a script.
    } else {
      parameters_.set(name, truncatedToInt64(*value));
    }
    return;
  }
  // Over a string, the number is stored as its description text, so the parameter stays a string.
  if (current != nullptr && current->isString()) {
    parameters_.set(name, value->description());
    return;
  }
  // A new name, or one holding something other than a number or a string, takes the value as
  // given.
  parameters_.set(name, *value);
}

bool APMPEvent::isEqualToEvent(const APMPEvent& other) const {
  if (this == &other) return true;
  // Neighbouring doubles of magnitude 2 or more differ by more than epsilon, so for such
  // timestamps only identical values pass.
  if (std::fabs(timestamp_ - other.timestamp_) > std::numeric_limits<double>::epsilon())
    return false;
  if (name_ != other.name_) return false;
  // Only this event's parameters are walked, so an extra parameter in the other event does not
  // make them unequal.
  for (const auto& [name, value] : parameters_) {
    const platform::Value* theirs = other.parameters_.find(name);
    if (theirs == nullptr || !(*theirs == value)) return false;
    // The platform compares numbers by value across kinds, so 2 and 2.0 pass the == check. This
    // line still tells them apart.
    if (value.isNumber() && isFloatingPoint(value) != isFloatingPoint(*theirs)) return false;
  }
  return true;
}
