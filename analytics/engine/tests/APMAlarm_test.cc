/*
 * Exercises APMAlarm, a one-shot timer bound to a dispatch queue, under a manual clock, so a
 * firing happens only when a test moves time forward and then waits on the queue. Each test checks
 * both what the alarm runs and the monitor lines it logs: level, code, message and the context
 * array. SetUp installs the clock, then loads the core, then makes the recording monitor, and
 * TearDown undoes the monitor before removing the clock. The last test drives scheduling,
 * cancelling and clock moves from four threads at once, then checks that one final scheduling
 * still fires exactly once.
 */
#include "analytics/engine/core/APMAlarm.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/clock.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"

namespace {

using analytics_test::RecordingMonitor;
using analytics_test::ScopedMonitor;
using platform::Date;

// A monitor line as the tests compare it.
struct Line {
  // Level and code are compared as plain numbers; the message is "(nil)" when the monitor line has
  // none, as filled in by lines().
  std::int64_t level;
  std::int64_t messageCode;
  std::string message;
  // The defaulted comparison covers all three fields, so EXPECT_EQ can compare whole vectors of
  // lines.
  bool operator==(const Line&) const = default;
};

// Lets gtest print a mismatching line as {level, code, "message"} instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << "{" << line.level << ", " << line.messageCode << ", \"" << line.message << "\"}";
}

class APMAlarmTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::install(clock_);
    // The core's monitor is made first, so that the recording one stays in its place.
    APMMeasurement::load();
    monitor_.emplace();
  }
  void TearDown() override {
    // Reverse of SetUp: the monitor goes before the clock is uninstalled.
    monitor_.reset();
    platform::Clock::install(nullptr);
  }

  // Hands every due firing to the queue and waits until the queue has run it.
  void advance(double seconds) {
    clock_->advance(seconds);
    // queue_ is serial, so an empty sync returns only after every task queued before it, including
    // firings the clock move has just handed over.
    queue_->sync([] {});
  }

  std::vector<Line> lines() const {
    std::vector<Line> result;
    // Each recorded line is copied with a missing message turned into "(nil)", so it can be
    // compared with a plain string.
    for (const RecordingMonitor::Line& line : (*monitor_)->lines()) {
      result.push_back({line.level, line.messageCode, line.message.value_or("(nil)")});
    }
    return result;
  }
  // Same order as lines(), so contexts()[i] belongs to lines()[i].
  std::vector<platform::Array> contexts() const {
    std::vector<platform::Array> result;
    for (const RecordingMonitor::Line& line : (*monitor_)->lines()) {
      result.push_back(line.contexts);
    }
    return result;
  }

  // A fixed start lets scheduledTimestamp be compared exactly with start_ plus the delay.
  const Date start_ = Date::fromTimeIntervalSince1970(1'700'000'000);
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(start_);
  std::optional<ScopedMonitor> monitor_;
  platform::QueuePtr queue_ = platform::Queue::serial("com.rerora.raru.worker");
};

TEST_F(APMAlarmTest, SchedulingTwiceLeavesOnePendingFiringDueAtTheSecondDelay) {
  const auto alarm = APMAlarm::initWithDispatchQueue(queue_, "Measurement timer");
  std::vector<std::string> ran;
  alarm->runAfterDelay(10, [&] { ran.push_back("first"); });
  alarm->runAfterDelay(30, [&] { ran.push_back("second"); });

  // The second call replaced the first: due at start + 30, not start + 10.
  EXPECT_EQ(alarm->scheduledTimestamp(), start_.addingTimeInterval(30));
  EXPECT_TRUE(alarm->hasActiveTimer());
  // The replacement shows in the log as a cancel between the two schedulings.
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {7, 2002, "Measurement timer scheduled to fire in approx. (s)"},
                         {7, 2003, "Measurement timer canceled"},
                         {7, 2002, "Measurement timer scheduled to fire in approx. (s)"},
                     }));
  // The context carries the requested delay in seconds as a double.
  EXPECT_EQ(contexts()[0], (platform::Array{10.0}));
  EXPECT_EQ(contexts()[2], (platform::Array{30.0}));

  // At start + 10 the first block would have been due, but it was replaced, so nothing runs.
  advance(10);
  EXPECT_TRUE(ran.empty());
  EXPECT_TRUE(alarm->hasActiveTimer());

  // 10 + 20 = 30 seconds, the second block's due time.
  advance(20);
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
  EXPECT_EQ(alarm->scheduledTimestamp(), std::nullopt);
  EXPECT_FALSE(alarm->hasActiveTimer());
  const auto logged = lines();
  ASSERT_EQ(logged.size(), 5u);
  EXPECT_EQ(logged[3], (Line{7, 2001, "Measurement timer fired"}));
  // A firing is followed by a cancel line, and the alarm then reports no timestamp and no timer.
  EXPECT_EQ(logged[4], (Line{7, 2003, "Measurement timer canceled"}));

  // One-shot: nothing more, however long the wait.
  advance(3600);
  EXPECT_EQ(ran.size(), 1u);
  EXPECT_EQ(lines().size(), 5u);
}

TEST_F(APMAlarmTest, EveryLineStartsWithTheNameOrTimerWhenItIsEmpty) {
  struct Case {
    std::string name;
    std::string prefix;
  } const cases[] = {{"", "Timer"}, {"Engagement timer", "Engagement timer"}};
  for (const Case& c : cases) {
    // A fresh monitor per case, read below instead of monitor_, so each case sees only its own
    // lines.
    ScopedMonitor monitor;
    const auto alarm = APMAlarm::initWithDispatchQueue(queue_, c.name);
    alarm->runAfterDelay(5, [] {});
    alarm->cancel();
    // An empty block is refused at level 1 with code 2000 and logs no scheduling.
    alarm->runAfterDelay(1, {});
    alarm->runAfterDelay(5, [] {});
    advance(5);

    std::vector<Line> logged;
    for (const RecordingMonitor::Line& line : monitor->lines()) {
      logged.push_back({line.level, line.messageCode, line.message.value_or("(nil)")});
    }
    EXPECT_EQ(logged, (std::vector<Line>{
                          {7, 2002, c.prefix + " scheduled to fire in approx. (s)"},
                          {7, 2003, c.prefix + " canceled"},
                          {1, 2000, c.prefix + " tried to schedule an empty block"},
                          {7, 2002, c.prefix + " scheduled to fire in approx. (s)"},
                          {7, 2001, c.prefix + " fired"},
                          {7, 2003, c.prefix + " canceled"},
                      }))
        << "name \"" << c.name << "\"";
  }
}

TEST_F(APMAlarmTest, AnEmptyBlockLeavesThePendingFiringInPlace) {
  const auto alarm = APMAlarm::initWithDispatchQueue(queue_, "Search Ad campaign report alarm");
  int ran = 0;
  alarm->runAfterDelay(5, [&] { ++ran; });
  // The empty block does not replace the 5-second firing.
  alarm->runAfterDelay(1, {});

  EXPECT_EQ(alarm->scheduledTimestamp(), start_.addingTimeInterval(5));
  EXPECT_TRUE(alarm->hasActiveTimer());
  EXPECT_EQ(lines().back(), (Line{1, 2000,
                                  "Search Ad campaign report alarm tried to schedule an "
                                  "empty block"}));
  // At start + 1, where the empty block would have been due, nothing runs; at start + 5 the
  // original block runs once.
  advance(1);
  EXPECT_EQ(ran, 0);
  advance(4);
  EXPECT_EQ(ran, 1);
}

TEST_F(APMAlarmTest, CancellingDropsThePendingFiringAndAnIdleAlarmLogsNothing) {
  const auto alarm = APMAlarm::initWithDispatchQueue(queue_, "APMExperimentAlarm");
  // Cancelling an idle alarm logs nothing.
  alarm->cancel();
  EXPECT_TRUE(lines().empty());

  auto captured = std::make_shared<int>(0);
  // The block holds a copy of captured, so use_count shows whether the alarm still holds the
  // block.
  alarm->runAfterDelay(5, [&ran = *captured, captured] { ++ran; });
  alarm->cancel();
  // The repeated cancel finds nothing pending: only one canceled line appears below.
  alarm->cancel();
  advance(10);

  // Ten seconds past the due time, the block still has not run.
  EXPECT_EQ(*captured, 0);
  EXPECT_EQ(alarm->scheduledTimestamp(), std::nullopt);
  EXPECT_FALSE(alarm->hasActiveTimer());
  // The cancelled block, and what it captured, are let go.
  EXPECT_EQ(captured.use_count(), 1);
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {7, 2002, "APMExperimentAlarm scheduled to fire in approx. (s)"},
                         {7, 2003, "APMExperimentAlarm canceled"},
                     }));
}

TEST_F(APMAlarmTest, ZeroOrNegativeDelayFiresOnTheQueueAfterTheCallReturns) {
  struct Case {
    double delay;
    bool mainQueue;
  } const cases[] = {{0, false}, {-3, false}, {0, true}};
  for (const Case& c : cases) {
    // The main-queue case can only fire while the run loop is pumped, which runUntil does below.
    const platform::QueuePtr queue = c.mainQueue ? platform::Queue::main() : queue_;
    const auto alarm = APMAlarm::initWithDispatchQueue(queue, "Engagement timer");
    std::atomic<bool> ran{false};
    std::atomic<bool> onQueue{false};
    bool ranInsideTheCall = true;
    // Scheduled from a task of the alarm's own queue, the block cannot run before the task
    // ends unless the call itself ran it.
    queue->sync([&] {
      alarm->runAfterDelay(c.delay, [&] {
        onQueue = queue->isCurrent();
        ran = true;
      });
      // Records whether the block had already run when runAfterDelay returned; the expectation is
      // that it had not.
      ranInsideTheCall = ran;
    });
    // Pumps the run loop until the block has run, failing if that takes longer than the limit of
    // 30.
    EXPECT_TRUE(platform::RunLoop::runUntil([&] { return ran.load(); }, 30)) << c.delay;
    EXPECT_FALSE(ranInsideTheCall) << c.delay;
    EXPECT_TRUE(onQueue) << c.delay;
    // Once fired, the alarm keeps no timestamp.
    EXPECT_EQ(alarm->scheduledTimestamp(), std::nullopt) << c.delay;
  }
}

TEST_F(APMAlarmTest, APendingAlarmOutlivesItsOwnerUntilItFiresOrIsCancelled) {
  int ran = 0;
  // Weak pointers watch the alarms without keeping them alive.
  std::weak_ptr<APMAlarm> fired;
  std::weak_ptr<APMAlarm> cancelled;
  {
    const auto alarm = APMAlarm::initWithDispatchQueue(queue_, "Measurement timer");
    alarm->runAfterDelay(5, [&] { ++ran; });
    fired = alarm;
    const auto other = APMAlarm::initWithDispatchQueue(queue_, "Engagement timer");
    other->runAfterDelay(5, [&] { ran += 100; });
    other->cancel();
    cancelled = other;
  }
  // When its shared pointer goes out of scope, the cancelled alarm is freed, while the pending one
  // is still held elsewhere.
  EXPECT_TRUE(cancelled.expired());
  EXPECT_FALSE(fired.expired());

  advance(5);
  EXPECT_EQ(ran, 1);
  // After firing, the last hold on the alarm is released.
  EXPECT_TRUE(fired.expired());
}

// Still pending when the process ends: neither a crash on the way out nor a leak at exit.
TEST_F(APMAlarmTest, AnAlarmPendingAtExitIsNotALeak) {
  // A temporary alarm whose only hold is its own hour-long pending firing.
  APMAlarm::initWithDispatchQueue(queue_, "Measurement timer")->runAfterDelay(3600, [] {});
}

TEST_F(APMAlarmTest, SchedulingCancellingAndFiringFromSeveralThreadsAtOnce) {
  const auto alarm = APMAlarm::initWithDispatchQueue(queue_, "Measurement timer");
  std::atomic<int> firings{0};
  std::atomic<int> schedulings{0};
  std::vector<std::thread> threads;
  // Four threads of 200 steps each; (i + t) % 4 puts the threads out of phase, so schedules,
  // cancels and clock moves interleave.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        switch ((i + t) % 4) {
        case 0:
        case 1:
          // The delays cycle through 0, 0.5 and 1.0 seconds, so some firings fall due at once.
          alarm->runAfterDelay((i % 3) * 0.5, [&] { ++firings; });
          ++schedulings;
          break;
        case 2:
          alarm->cancel();
          break;
        default:
          (void)alarm->hasActiveTimer();
          (void)alarm->scheduledTimestamp();
          // Moving the clock from worker threads makes firings due while other threads schedule or
          // cancel.
          clock_->advance(0.5);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  // A last scheduling replaces whatever was left pending: it alone fires, once.
  int last = 0;
  alarm->runAfterDelay(1, [&] { ++last; });
  // Lets every firing already handed to the queue run, so before counts all of them.
  queue_->sync([] {});
  const int before = firings;
  advance(1);
  // Ten more seconds show that the last block does not fire twice.
  advance(10);
  EXPECT_EQ(last, 1);
  EXPECT_EQ(firings, before);
  // Every firing comes from some scheduling, so firings cannot exceed schedulings.
  EXPECT_LE(firings, schedulings);
  EXPECT_EQ(alarm->scheduledTimestamp(), std::nullopt);
  EXPECT_FALSE(alarm->hasActiveTimer());
}

}  // namespace
