// Values wrapped the way the measurement keeps them, and an event parameter's wrapped value.
#pragma once

#include <cstdint>
#include <string_view>

#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMValue.h"
#include "platform/value.h"

namespace analytics_test {

inline platform::Value typed(std::string_view text) {
  return platform::Value(APMValue::initWithString(platform::Value(text)));
}
inline platform::Value typed(std::int64_t number) {
  return platform::Value(APMValue::initWithInt64(number));
}

// The event's parameter as the measurement typed it; null when there is none.
inline APMValuePtr typed(const APMEvent& event, std::string_view name) {
  const platform::Value* object = event.parameters().find(name);
  return object != nullptr ? APMValueOf(*object) : nullptr;
}

}  // namespace analytics_test
