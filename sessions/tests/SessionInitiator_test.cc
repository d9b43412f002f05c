// When sessions start: at once when observing begins, and on becoming active after a background
// stay longer than the time-out, measured on the manual clock.
#include "sessions/core/SessionInitiator.h"

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/notification_center.h"
#include "sessions/tests/SessionsTestSupport.h"
#include "tests/support/main_queue.h"

namespace session_initiator_test {

using sessions_testing::ScriptedSettings;

void post(const char* name) { platform::NotificationCenter::defaultCenter().post(name); }
void resignActive() { post(platform::kApplicationDidResignActiveNotification); }
void becomeActive() { post(platform::kApplicationDidBecomeActiveNotification); }

class SessionInitiatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    initiator_ = std::make_shared<SessionInitiator>(settings_);
    initiator_->beginObserving([this] { ++starts_; });
  }

  testing_support::ManualClockScope clock_;
  std::shared_ptr<ScriptedSettings> settings_ = std::make_shared<ScriptedSettings>();
  std::shared_ptr<SessionInitiator> initiator_;
  int starts_ = 0;
};

TEST_F(SessionInitiatorTest, ObservingStartsTheLaunchSessionAndActivationAloneStartsNoOther) {
  EXPECT_EQ(starts_, 1);
  // Active without ever having been in the background: the stay is negative.
  becomeActive();
  clock_.advance(10'000);
  becomeActive();
  EXPECT_EQ(starts_, 1);
}

TEST_F(SessionInitiatorTest, OnlyAStayLongerThanTheTimeOutStartsASession) {
  struct Case {
    double timeout;
    double stay;
    bool starts;
  } const cases[] = {
      {1800, 1799, false}, {1800, 1800, false}, {1800, 1801, true},
      {900, 901, true},    {0, 0, false},       {0, 0.001, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "time-out " << c.timeout << " s, stay " << c.stay << " s");
    settings_->timeoutValue = c.timeout;
    const int before = starts_;
    resignActive();
    clock_.advance(c.stay);
    becomeActive();
    EXPECT_EQ(starts_ - before, c.starts ? 1 : 0);
  }
}

TEST_F(SessionInitiatorTest, TheTimeOutIsReadWhenTheApplicationReturns) {
  resignActive();
  clock_.advance(1000);
  // Lowered while the application was away: the stay now counts as long.
  settings_->timeoutValue = 999;
  becomeActive();
  EXPECT_EQ(starts_, 2);
}

TEST_F(SessionInitiatorTest, EachActivationAfterOneLongStayStartsASession) {
  resignActive();
  clock_.advance(1801);
  becomeActive();
  becomeActive();
  EXPECT_EQ(starts_, 3);
  // A short stay after them notes a new background time.
  resignActive();
  clock_.advance(5);
  becomeActive();
  EXPECT_EQ(starts_, 3);
}

TEST_F(SessionInitiatorTest, AGoneInitiatorHearsNothingMore) {
  initiator_.reset();
  resignActive();
  clock_.advance(1801);
  becomeActive();
  EXPECT_EQ(starts_, 1);
}

}  // namespace session_initiator_test
