// The app and the days the heartbeat tests record on.
#pragma once

#include "platform/date.h"

namespace heartbeat_testing {

constexpr const char* kAppID = "1:123:ios:abc";
constexpr double kDay = 86400;
// 2023-11-14 00:00:00 GMT.
inline const platform::Date kDay0 = platform::Date::fromTimeIntervalSince1970(1'699'920'000);

// Midnight GMT `n` days after kDay0.
inline platform::Date day(int n) { return kDay0.addingTimeInterval(n * kDay); }

}  // namespace heartbeat_testing
