// The writes that wait while another process holds the analytics database: kept in order, the
// writes they hand in placed before later ones, tried again by one alarm, bounded, and what is
// left counted in one line. The writes here stand in for transactions on a file that the test
// declares busy or free.
#include "analytics/engine/core/APMWaitingWrites.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/engine/core/APMAlarm.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/clock.h"
#include "platform/dispatch.h"

namespace waiting_writes_test {

using analytics_test::ScopedMonitor;

constexpr const char* kPath = "/home/someone/Measurement/rerora-app-measurement.sql";

class APMWaitingWritesTest : public testing::Test {
 protected:
  void SetUp() override {
    platform::Clock::install(clock_);
    APMMeasurement::load();
    monitor_.emplace();
    writes_ = std::make_shared<APMWaitingWrites>(
        APMAlarm::initWithDispatchQueue(queue_, APMMeasurement::kWaitingWritesAlarmName),
        [] { return std::string(kPath); }, [this] { ++freed_; });
  }
  void TearDown() override {
    queue_->sync([this] { writes_.reset(); });
    monitor_.reset();
    platform::Clock::install(nullptr);
  }

  // A write that is stored (its name noted) when the file is free, and refused when busy;
  // `then` runs after it was stored, as a write that hands in writes of its own.
  APMWaitingWrites::Write write(const std::string& name, std::function<void()> then = {}) {
    return [this, name, then] {
      ++attempts_;
      if (busy_) return APMTransactionResult::Busy;
      stored_.push_back(name);
      if (then) then();
      return APMTransactionResult::Committed;
    };
  }
  bool waiting() {
    bool result = false;
    queue_->sync([&] { result = writes_->isWaiting(); });
    return result;
  }
  std::size_t unwritten() {
    std::size_t result = 0;
    queue_->sync([&] { result = writes_->unwrittenEvents(); });
    return result;
  }
  void hand(std::size_t events, APMWaitingWrites::Write write) {
    queue_->sync([&] { writes_->write(events, std::move(write)); });
  }
  // Lets the retry alarm fire and waits until the queue has run it.
  void retry() {
    clock_->advance(APMWaitingWrites::kRetrySeconds);
    queue_->sync([] {});
  }
  std::vector<std::string> linesOf(std::int64_t code) const {
    std::vector<std::string> lines;
    for (const auto& line : (*monitor_)->lines()) {
      if (line.messageCode == code) lines.push_back(line.message.value_or(""));
    }
    return lines;
  }

  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>(
      platform::Date::fromTimeIntervalSince1970(1'700'000'000));
  std::optional<ScopedMonitor> monitor_;
  platform::QueuePtr queue_ = platform::Queue::serial("com.rerora.raru.worker");
  std::shared_ptr<APMWaitingWrites> writes_;
  bool busy_ = false;
  int attempts_ = 0;
  int freed_ = 0;
  std::vector<std::string> stored_;
};

TEST_F(APMWaitingWritesTest, WritesWaitInOrderWhileTheFileIsBusyAndAreStoredWhenItIsFree) {
  hand(1, write("free"));
  EXPECT_EQ(stored_, std::vector<std::string>{"free"});
  EXPECT_TRUE(linesOf(23300).empty());

  busy_ = true;
  hand(1, write("a"));
  // The writes after it are not tried: they would only wait for the lock too.
  hand(0, write("property"));
  // Handed in by a write: before what came after that one, in the order handed in.
  hand(1, write("b", [this] {
         writes_->write(1, write("b-triggered-1"));
         writes_->write(1, write("b-triggered-2",
                                 [this] { writes_->write(1, write("b-triggered-2-child")); }));
       }));
  hand(1, write("c"));
  EXPECT_EQ(attempts_, 2);
  EXPECT_TRUE(waiting());
  EXPECT_EQ(unwritten(), 3u);
  EXPECT_EQ(linesOf(23300), std::vector<std::string>{
                                std::string("Events wait for the analytics database ") + kPath +
                                ": another process holds its lock. They are stored, in "
                                "order, once it is free"});

  retry();  // still busy: one try, and the alarm set again
  EXPECT_EQ(attempts_, 3);
  EXPECT_EQ(freed_, 0);

  busy_ = false;
  retry();
  EXPECT_EQ(stored_, (std::vector<std::string>{"free", "a", "property", "b", "b-triggered-1",
                                               "b-triggered-2", "b-triggered-2-child", "c"}));
  EXPECT_FALSE(waiting());
  EXPECT_EQ(freed_, 1);
  EXPECT_EQ(linesOf(23300).size(), 1u);
  EXPECT_TRUE(linesOf(23301).empty());

  // A new busy spell is said again.
  busy_ = true;
  hand(1, write("d"));
  EXPECT_EQ(linesOf(23300).size(), 2u);
}

TEST_F(APMWaitingWritesTest, AWriteHandedInWhileTheFileTurnsBusyWaitsBeforeLaterOnes) {
  busy_ = true;
  hand(1, write("a"));
  busy_ = false;
  // The lock comes back while "a" hands in its triggered event: that one waits, first in line.
  hand(1, write("b"));
  retry();
  EXPECT_EQ(stored_, (std::vector<std::string>{"a", "b"}));

  hand(1, write("c", [this] {
         busy_ = true;
         writes_->write(1, write("c-triggered"));
       }));
  hand(1, write("d"));
  busy_ = false;
  retry();
  EXPECT_EQ(stored_, (std::vector<std::string>{"a", "b", "c", "c-triggered", "d"}));
}

TEST_F(APMWaitingWritesTest, PastTheBoundWritesAreCountedNotKeptAndTheEndCountsTheRest) {
  busy_ = true;
  queue_->sync([&] {
    for (std::size_t i = 0; i < APMWaitingWrites::kMaxWaitingWrites; ++i) {
      writes_->write(1, write("kept"));
    }
    writes_->write(1, write("over"));
    writes_->write(0, write("over-property"));
    writes_->write(1, write("over-again"));
  });
  EXPECT_EQ(linesOf(23302),
            std::vector<std::string>{std::string("1000 writes wait for the analytics database ") +
                                     kPath +
                                     ", which another process holds: later events are not kept "
                                     "until it is free"});
  EXPECT_EQ(unwritten(), 1002u);

  // As the process ends: one more try, then one line.
  queue_->sync([&] { writes_->reportUnwritten(); });
  EXPECT_TRUE(stored_.empty());
  EXPECT_EQ(linesOf(23301),
            std::vector<std::string>{std::string("1002 events not stored: ") + kPath +
                                     " is busy (nor 1 other changes to it)"});

  // Free again: what was kept is stored; the lost ones stay lost.
  busy_ = false;
  retry();
  EXPECT_EQ(stored_.size(), APMWaitingWrites::kMaxWaitingWrites);
  queue_->sync([&] { writes_->reportUnwritten(); });
  EXPECT_EQ(linesOf(23301).size(), 1u);
}

// Events that could not be written at all (the file was busy when the store opened it) are
// counted at the end, and a wait that ends meanwhile does not clear them.
TEST_F(APMWaitingWritesTest, EventsThatCannotBeStoredThisRunAreCountedAtTheEnd) {
  queue_->sync([&] { writes_->countUnstorable(2); });
  busy_ = true;
  hand(1, write("a"));
  busy_ = false;
  retry();
  EXPECT_EQ(stored_, std::vector<std::string>{"a"});
  queue_->sync([&] { writes_->countUnstorable(1); });
  EXPECT_EQ(unwritten(), 3u);
  queue_->sync([&] { writes_->reportUnwritten(); });
  EXPECT_EQ(linesOf(23301),
            std::vector<std::string>{std::string("3 events not stored: ") + kPath + " is busy"});
}

}  // namespace waiting_writes_test
