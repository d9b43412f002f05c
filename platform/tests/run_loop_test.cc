/*
 * Drives the main run loop and the main queue from the test thread. The tests cover which thread
 * counts as main and how setMainThread moves that role, and how drain, runUntil and runFor run
 * queued tasks. They also cover the wake-up hook, sync across threads and queues, suspension, and
 * delayed blocks and timers under a manual clock. All tests in the process share one main queue,
 * so each leaves it as it found it: the main thread restored, the queue resumed, its timer
 * cancelled.
 */
#include "platform/run_loop.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "tests/support/main_queue.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using testing_support::pumpMainQueueUntil;

TEST(RunLoopTest, TheThreadTheProcessStartedOnIsTheMainThread) {
  EXPECT_TRUE(RunLoop::isMainThread());
  bool mainOnOtherThread = true;
  std::thread([&] { mainOnOtherThread = RunLoop::isMainThread(); }).join();
  EXPECT_FALSE(mainOnOtherThread);
}

TEST(RunLoopTest, SetMainThreadMovesTheMainQueueToTheCallingThread) {
  bool mainThere = false;
  std::string labelThere;
  std::size_t drainedThere = 0;
  int ran = 0;
  std::thread([&] {
    // From here the spawned thread is main, so the task it posts to Queue::main is run by its own
    // drain, which returns 1.
    RunLoop::setMainThread();
    mainThere = RunLoop::isMainThread();
    labelThere = Queue::currentLabel();
    Queue::main()->async([&] { ++ran; });
    drainedThere = RunLoop::drain();
  }).join();
  EXPECT_TRUE(mainThere);
  EXPECT_EQ(labelThere, "main-thread");
  EXPECT_EQ(drainedThere, 1u);
  EXPECT_EQ(ran, 1);
  // The role stays with the finished thread until the test thread claims it back, which it does at
  // once because other tests pump the main queue from it.
  EXPECT_FALSE(RunLoop::isMainThread());
  RunLoop::setMainThread();
  EXPECT_TRUE(RunLoop::isMainThread());
}

TEST(RunLoopTest, DrainRunsReadyTasksAndThoseTheyEnqueueInOrder) {
  std::vector<int> order;
  std::string label;
  Queue::main()->async([&] {
    order.push_back(1);
    label = Queue::currentLabel();
    Queue::main()->async([&] { order.push_back(3); });
  });
  Queue::main()->async([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  // Traced: 1 and 2 are queued; running 1 queues 3 behind 2, and drain keeps going until the queue
  // is empty, so it reports 3 and a second drain finds none.
  EXPECT_EQ(RunLoop::drain(), 3u);
  EXPECT_THAT(order, ElementsAre(1, 2, 3));
  EXPECT_EQ(label, "main-thread");
  EXPECT_EQ(RunLoop::drain(), 0u);
}

TEST(RunLoopTest, RunUntilPumpsTasksPostedFromOtherThreadsUntilThePredicateHolds) {
  // Shared: tasks a failing runUntil left queued run in a later test's pump.
  const auto ran = std::make_shared<int>(0);
  std::thread poster([ran] {
    for (int i = 0; i < 5; ++i) Queue::main()->async([ran] { ++*ran; });
  });
  EXPECT_TRUE(RunLoop::runUntil([&] { return *ran == 5; }, 10));
  poster.join();
}

TEST(RunLoopTest, RunUntilNoticesConditionsThatNeverTouchTheMainQueue) {
  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; });
  // The flag is set without posting anything, so passing shows runUntil checks its predicate even
  // when no task wakes it.
  EXPECT_TRUE(RunLoop::runUntil([&] { return flag.load(); }, 10));
  setter.join();
}

TEST(RunLoopTest, RunUntilGivesUpAfterTheTimeout) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(RunLoop::runUntil([] { return false; }, 0.05));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

TEST(RunLoopTest, RunForRunsWhatIsPosted) {
  // Shared: a task the short run missed would run in a later test's pump.
  const auto ran = std::make_shared<int>(0);
  Queue::main()->async([ran] { ++*ran; });
  RunLoop::runFor(0.01);
  EXPECT_EQ(*ran, 1);
}

TEST(RunLoopTest, WakeUpHookIsCalledOnEveryEnqueueUntilUnset) {
  std::atomic<int> wakeUps{0};
  RunLoop::setWakeUpHook([&] { ++wakeUps; });
  Queue::main()->async([] {});
  std::thread([] { Queue::main()->async([] {}); }).join();
  Queue::main()->after(0, [] {});
  // One call per enqueue, from the main thread, from another thread and with a zero delay; once
  // cleared with an empty function the hook hears nothing, yet drain still runs all four tasks.
  EXPECT_EQ(wakeUps, 3);
  RunLoop::setWakeUpHook({});
  Queue::main()->async([] {});
  EXPECT_EQ(wakeUps, 3);
  EXPECT_EQ(RunLoop::drain(), 4u);
}

TEST(MainQueueTest, SyncFromTheMainThreadRunsInline) {
  bool ran = false;
  Queue::main()->sync([&] {
    ran = true;
    EXPECT_EQ(Queue::currentLabel(), "main-thread");
  });
  EXPECT_TRUE(ran);
  // Also while the main thread is inside another queue's sync.
  Queue::serial("test.other")->sync([&] { Queue::main()->sync([&] { ran = false; }); });
  // The inner block ran inline: handing it to the main thread would never end, since that thread
  // is itself blocked in test.other's sync.
  EXPECT_FALSE(ran);
}

TEST(MainQueueTest, SyncFromAnotherThreadWaitsUntilTheMainThreadRunsIt) {
  std::atomic<bool> returned{false};
  bool ranOnMain = false;
  std::thread caller([&] {
    Queue::main()->sync([&] { ranOnMain = RunLoop::isMainThread(); });
    returned = true;
  });
  // The caller blocks until the test thread pumps, so the pump must come before the join.
  ASSERT_TRUE(pumpMainQueueUntil([&] { return returned.load(); }));
  caller.join();
  EXPECT_TRUE(ranOnMain);
}

TEST(MainQueueTest, MainSyncFromAQueueTaskCanSyncBackOntoThatQueue) {
  auto queue = Queue::serial("test.worker");
  // Shared: should the pump give up, the task still waits in its main sync for a later one.
  struct Seen {
    std::atomic<bool> done{false};
    std::vector<std::string> labels;
  };
  const auto seen = std::make_shared<Seen>();
  queue->async([queue, seen] {
    Queue::main()->sync([&] {
      seen->labels.push_back(Queue::currentLabel());
      // The worker task waits in its main sync while this block syncs back onto the worker queue;
      // the expected labels show the block runs there rather than waiting for that task.
      queue->sync([&] { seen->labels.push_back(Queue::currentLabel()); });
    });
    seen->done = true;
  });
  ASSERT_TRUE(pumpMainQueueUntil([&] { return seen->done.load(); }));
  EXPECT_THAT(seen->labels, ElementsAre("main-thread", "test.worker"));
}

TEST(MainQueueTest, SuspendedMainQueueHoldsItsTasks) {
  int ran = 0;
  Queue::main()->suspend();
  Queue::main()->async([&] { ++ran; });
  EXPECT_EQ(RunLoop::drain(), 0u);
  EXPECT_FALSE(RunLoop::runUntil([&] { return ran > 0; }, 0.02));
  Queue::main()->resume();
  EXPECT_EQ(RunLoop::drain(), 1u);
  EXPECT_EQ(ran, 1);
}

TEST(MainQueueTest, DelayedBlocksAndTimersRunWhenPumpedAfterTheirTime) {
  testing_support::ManualClockScope clock;
  int delayed = 0;
  int ticks = 0;
  Queue::main()->after(1, [&] { ++delayed; });
  auto timer = TimerSource::create(Queue::main());
  timer->setEventHandler([&] { ++ticks; });
  timer->setTimer(1, 1);
  timer->resume();
  clock.advance(0.5);
  RunLoop::drain();
  EXPECT_EQ(delayed, 0);
  clock.advance(0.5);
  // Advancing the manual clock runs nothing by itself; only the drain below runs the now-due block
  // and the first tick.
  EXPECT_EQ(delayed, 0);
  EXPECT_EQ(RunLoop::drain(), 2u);
  EXPECT_EQ(delayed, 1);
  EXPECT_EQ(ticks, 1);
  // Cancelled so the timer does not tick in a later test's pump.
  timer->cancel();
}

}  // namespace
}  // namespace platform
