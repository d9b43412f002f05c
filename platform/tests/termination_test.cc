#include "platform/termination.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/run_loop.h"
#include "tests/support/main_queue.h"

namespace platform {
namespace {

Termination& termination() { return Termination::shared(); }

// Each case leaves nothing held and no quit waiting: the holds belong to the process.
class TerminationTest : public ::testing::Test {
 protected:
  void TearDown() override {
    RunLoop::drain();
    EXPECT_FALSE(termination().isHeldOff());
    EXPECT_FALSE(termination().isQuitWaiting());
  }

  // Moves the manual clock on and runs what fell due on the main queue.
  void advance(double seconds) {
    clock_.advance(seconds);
    RunLoop::drain();
  }

  testing_support::ManualClockScope clock_;
  int quits_ = 0;
  std::function<void()> quit_ = [this] { ++quits_; };
};

TEST_F(TerminationTest, HoldsNestAndEachKindIsReleasedOnlyByItsOwnEnable) {
  termination().enableSuddenTermination();  // nothing to release
  termination().enableAutomaticTermination("never held");
  EXPECT_FALSE(termination().isHeldOff());

  termination().disableSuddenTermination();
  termination().disableSuddenTermination();
  termination().disableAutomaticTermination("upload");
  termination().disableAutomaticTermination("upload");
  termination().disableAutomaticTermination("index");
  EXPECT_EQ(termination().suddenTerminationHolds(), 2u);
  EXPECT_EQ(termination().automaticTerminationHolds("upload"), 2u);
  EXPECT_EQ(termination().automaticTerminationHolds("index"), 1u);

  // Another reason releases nothing; each enable releases one hold of its own kind.
  termination().enableAutomaticTermination("other");
  termination().enableSuddenTermination();
  termination().enableSuddenTermination();
  EXPECT_EQ(termination().suddenTerminationHolds(), 0u);
  EXPECT_TRUE(termination().isHeldOff());
  termination().enableAutomaticTermination("upload");
  termination().enableAutomaticTermination("index");
  EXPECT_EQ(termination().automaticTerminationHolds("upload"), 1u);
  EXPECT_EQ(termination().automaticTerminationHolds("index"), 0u);
  EXPECT_TRUE(termination().isHeldOff());
  termination().enableAutomaticTermination("upload");
  EXPECT_FALSE(termination().isHeldOff());

  // Released below zero, a later hold would be lost.
  termination().enableSuddenTermination();
  termination().disableSuddenTermination();
  EXPECT_TRUE(termination().isHeldOff());
  termination().enableSuddenTermination();
}

TEST_F(TerminationTest, WithNothingHeldTheQuitRunsAtOnce) {
  termination().quitWhenAllowed(quit_);
  EXPECT_EQ(quits_, 1);
  EXPECT_FALSE(termination().isQuitWaiting());
}

TEST_F(TerminationTest, AQuitWaitsUntilTheLastHoldEndsOnAnyThread) {
  termination().disableSuddenTermination();
  termination().disableAutomaticTermination("upload");
  termination().quitWhenAllowed(quit_);
  // A second stop signal while the first waits quits no sooner and no more often.
  termination().quitWhenAllowed(quit_);
  advance(kTerminationHoldOffSeconds - 0.5);
  EXPECT_TRUE(termination().isQuitWaiting());

  std::thread([] { termination().enableSuddenTermination(); }).join();
  RunLoop::drain();
  EXPECT_EQ(quits_, 0);
  std::thread([] { termination().enableAutomaticTermination("upload"); }).join();
  // On the main queue, not on the thread that ended the hold.
  EXPECT_EQ(quits_, 0);
  EXPECT_FALSE(termination().isQuitWaiting());
  RunLoop::drain();
  EXPECT_EQ(quits_, 1);
  advance(kTerminationHoldOffSeconds);
  EXPECT_EQ(quits_, 1);
}

TEST_F(TerminationTest, AHoldThatNeverEndsHoldsTheQuitOffOnlyForTheLimit) {
  termination().disableAutomaticTermination("upload");
  termination().quitWhenAllowed(quit_);
  advance(kTerminationHoldOffSeconds - 0.01);
  EXPECT_EQ(quits_, 0);
  advance(0.01);
  EXPECT_EQ(quits_, 1);
  EXPECT_FALSE(termination().isQuitWaiting());
  // Still held: the quit went ahead without it. Ending it later quits nothing more.
  EXPECT_TRUE(termination().isHeldOff());
  termination().enableAutomaticTermination("upload");
  RunLoop::drain();
  EXPECT_EQ(quits_, 1);
}

TEST_F(TerminationTest, ALaterWaitGetsTheWholeLimitOfItsOwn) {
  // The first wait ends early; its time limit is still running.
  termination().disableSuddenTermination();
  termination().quitWhenAllowed(quit_);
  termination().enableSuddenTermination();
  RunLoop::drain();
  EXPECT_EQ(quits_, 1);

  advance(kTerminationHoldOffSeconds / 2);
  termination().disableSuddenTermination();
  termination().quitWhenAllowed(quit_);
  // The first wait's limit passes: it must not end the second.
  advance(kTerminationHoldOffSeconds / 2);
  EXPECT_EQ(quits_, 1);
  EXPECT_TRUE(termination().isQuitWaiting());
  advance(kTerminationHoldOffSeconds / 2);
  EXPECT_EQ(quits_, 2);
  termination().enableSuddenTermination();
}

}  // namespace
}  // namespace platform
