// Session identifiers and indexes, and the whole-second timestamps of session-start events.
#include "sessions/core/SessionGenerator.h"

#include <set>

#include <gtest/gtest.h>

#include "sessions/core/Time.h"
#include "tests/support/main_queue.h"

namespace session_generator_test {

bool isSessionId(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(SessionGeneratorTest, IndexesCountFromZeroUnderTheFirstSessionsIdentifier) {
  SessionGenerator generator(true);
  EXPECT_EQ(generator.currentSession(), std::nullopt);

  const SessionInfo first = generator.makeNextSession();
  EXPECT_TRUE(isSessionId(first.sessionId)) << first.sessionId;
  EXPECT_EQ(first.firstSessionId, first.sessionId);
  EXPECT_EQ(first.sessionIndex, 0);
  EXPECT_TRUE(first.shouldDispatchEvents);
  EXPECT_EQ(generator.currentSession(), first);

  const SessionInfo second = generator.makeNextSession();
  EXPECT_NE(second.sessionId, first.sessionId);
  EXPECT_EQ(second.firstSessionId, first.sessionId);
  EXPECT_EQ(second.sessionIndex, 1);
  EXPECT_EQ(generator.currentSession(), second);
  EXPECT_EQ(generator.makeNextSession().sessionIndex, 2);
}

TEST(SessionGeneratorTest, TheSamplingDecisionHoldsForEverySession) {
  SessionGenerator sampledOut(false);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(sampledOut.makeNextSession().shouldDispatchEvents);
}

TEST(SessionGeneratorTest, IdentifiersAreFreshRandomUuidsWithoutDashes) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = SessionGenerator::makeSessionId();
    ASSERT_TRUE(isSessionId(id)) << id;
    // A version-4 UUID keeps its version digit where the third group began.
    EXPECT_EQ(id[12], '4') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SessionTimeTest, TimestampsAreWholeSecondsInMicroseconds) {
  testing_support::ManualClockScope clock(platform::Date::fromTimeIntervalSince1970(1'700'000'000));
  const Time time;
  const std::int64_t whole = time.timestampMicroseconds();
  EXPECT_EQ(whole, 1'700'000'000'000'000);

  // 0.75 s on is still the same second; a full second on is the next.
  clock.advance(0.75);
  EXPECT_EQ(time.timestampMicroseconds(), whole);
  clock.advance(0.25);
  EXPECT_EQ(time.timestampMicroseconds(), whole + 1'000'000);
  // A clock set before 1970 gives 0 rather than a wrapped value.
  clock.clock().setNow(platform::Date::fromTimeIntervalSince1970(-5.5));
  EXPECT_EQ(time.timestampMicroseconds(), 0);
}

}  // namespace session_generator_test
