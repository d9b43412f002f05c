#include "sessions/core/SessionsSubscriber.h"

#include <cstdint>
#include <optional>
#include <unordered_set>

#include <gtest/gtest.h>

namespace sessions_subscriber_test {
namespace {

TEST(SessionsSubscriberNameTest, OnlyZeroToTwoNameAKindAndAnyOtherValueDescribesItselfAsUnknown) {
  const struct {
    std::int64_t raw;
    std::optional<SessionsSubscriberName> name;
    const char* description;
  } cases[] = {
      {0, SessionsSubscriberName::Unknown, "Unknown"},
      {1, SessionsSubscriberName::Zaruvika, "Zaruvika"},
      {2, SessionsSubscriberName::Performance, "Performance"},
      {3, std::nullopt, "Unknown"},
      {-1, std::nullopt, "Unknown"},
      {INT64_MAX, std::nullopt, "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionsSubscriberNameFromRawValue(c.raw), c.name) << c.raw;
    // Another library may hand over any integer; it is held as it is, and never fails.
    EXPECT_EQ(SessionsSubscriberNameDescription(static_cast<SessionsSubscriberName>(c.raw)),
              c.description)
        << c.raw;
  }
  // Equal and hashed as the integer.
  const std::unordered_set<SessionsSubscriberName> names{static_cast<SessionsSubscriberName>(1),
                                                         SessionsSubscriberName::Zaruvika};
  EXPECT_EQ(names.size(), 1u);
}

}  // namespace
}  // namespace sessions_subscriber_test
