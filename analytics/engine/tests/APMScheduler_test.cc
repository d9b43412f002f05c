/*
 * Checks that the scheduler runs worker blocks one at a time, in submission order, on its own
 * serial queue, and that a synchronous dispatch waits for the blocks posted before it or, when
 * already on the worker, runs in place. It also checks that empty blocks are logged with their
 * identifier and never reach the queue, and that the background-thread check logs only when called
 * off the worker. SetUp loads the core and only then puts a recording monitor in place; each test
 * reads back what was logged through lines().
 */
#include "analytics/engine/core/APMScheduler.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/messages/tests/recording_monitor.h"
#include "platform/dispatch.h"

namespace {

using analytics_test::ScopedMonitor;

class APMSchedulerTest : public testing::Test {
 protected:
  // The core's monitor is made first, so that the recording one stays in its place.
  void SetUp() override {
    APMMeasurement::load();
    monitor_.emplace();
  }
  void TearDown() override { monitor_.reset(); }

  // Valid only between SetUp and TearDown: it dereferences the optional and then the scoped
  // monitor to reach the recording monitor.
  std::vector<analytics_test::RecordingMonitor::Line> lines() const { return (*monitor_)->lines(); }

  std::optional<ScopedMonitor> monitor_;
  // Built from a label alone; the first test reads that label and the serial kind back from
  // workerQueue().
  APMScheduler scheduler_{"com.rerora.raru.worker"};
};

TEST_F(APMSchedulerTest, WorkerBlocksRunOneAtATimeOnTheWorkerQueueInOrder) {
  EXPECT_EQ(scheduler_.workerQueue()->label(), "com.rerora.raru.worker");
  EXPECT_EQ(scheduler_.workerQueue()->kind(), platform::Queue::Kind::Serial);

  std::vector<int> order;
  std::atomic<int> running{0};
  bool overlapped = false;
  bool offQueue = false;
  for (int i = 0; i < 40; ++i) {
    // i is captured by value so each block keeps its own index; the counter shows whether another
    // block was running at the same moment, and isCurrent() shows whether the block ran on the
    // worker.
    scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:" + std::to_string(i), [&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (!scheduler_.workerQueue()->isCurrent()) offQueue = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  std::size_t seenBySync = 0;
  // Returns only after its block ran; since the worker is serial, all 40 earlier blocks ran first,
  // so seenBySync must be 40 and order can be read afterwards without a lock.
  scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:1762",
                                              [&] { seenBySync = order.size(); });

  EXPECT_EQ(seenBySync, 40u);
  ASSERT_EQ(order.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(offQueue);
  // Non-empty blocks leave nothing in the monitor.
  EXPECT_TRUE(lines().empty());
}

// A serial queue that counts what is posted to it before handing it on.
class CountingQueue : public platform::Queue {
 public:
  // Counts async, asyncJob, sync and after calls; the barrier variants forward to async or sync
  // and so count once, while suspend and resume are not counted.
  std::atomic<int> posted{0};

  Kind kind() const override { return inner_->kind(); }
  const std::string& label() const override { return inner_->label(); }
  void async(platform::Task task) override {
    ++posted;
    inner_->async(std::move(task));
  }
  void asyncJob(Job* job) override {
    ++posted;
    inner_->asyncJob(job);
  }
  void sync(const platform::Task& task) override {
    ++posted;
    inner_->sync(task);
  }
  void barrierAsync(platform::Task task) override { async(std::move(task)); }
  void barrierSync(const platform::Task& task) override { sync(task); }
  void after(double delaySeconds, platform::Task task) override {
    ++posted;
    inner_->after(delaySeconds, std::move(task));
  }
  void suspend() override { inner_->suspend(); }
  void resume() override { inner_->resume(); }

 private:
  // Kind and label are those of this inner serial queue.
  const platform::QueuePtr inner_ = platform::Queue::serial("counted.worker");
};

TEST_F(APMSchedulerTest, EmptyBlocksAreLoggedWithTheirIdentifierAndNothingIsDispatched) {
  const auto queue = std::make_shared<CountingQueue>();
  APMScheduler scheduler(queue);
  scheduler.scheduleOnWorkerQueueBlockID("APMMeasurement:611", {});
  scheduler.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:1034", {});
  // Neither empty block was posted.
  EXPECT_EQ(queue->posted, 0);
  bool ran = false;
  scheduler.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:1584", [&] { ran = true; });
  EXPECT_TRUE(ran);
  // A non-empty synchronous dispatch posts exactly once.
  EXPECT_EQ(queue->posted, 1);

  const auto logged = lines();
  // One line per empty block, in call order: the asynchronous one is logged with 30005 and the
  // synchronous one with 30002.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].level, 1);
  EXPECT_EQ(logged[0].messageCode, 30005);
  EXPECT_EQ(logged[0].message,
            "Nil block dispatched asynchronously on worker queue. Block ID=APMMeasurement:611.");
  EXPECT_EQ(logged[1].level, 1);
  EXPECT_EQ(logged[1].messageCode, 30002);
  EXPECT_EQ(logged[1].message,
            "Nil block dispatched synchronously on worker queue. Block ID=APMMeasurement:1034.");
}

TEST_F(APMSchedulerTest, SynchronousDispatchFromTheWorkerQueueRunsTheBlockInPlace) {
  std::vector<std::string> steps;
  platform::Semaphore done;
  scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:1", [&] {
    steps.push_back("outer");
    // Dispatched synchronously from inside a worker block; the expected steps show it runs in
    // place, between "outer" and "after".
    scheduler_.dispatchSyncOnWorkerQueueBlockID("APMMeasurement:2", [&] {
      steps.push_back(scheduler_.workerQueue()->isCurrent() ? "inner on worker"
                                                            : "inner elsewhere");
    });
    steps.push_back("after");
    done.signal();
  });
  // A worker waiting on itself would never signal; the wait ends the test instead of hanging.
  ASSERT_TRUE(done.wait(30));
  EXPECT_EQ(steps, (std::vector<std::string>{"outer", "inner on worker", "after"}));
  EXPECT_TRUE(lines().empty());
}

TEST_F(APMSchedulerTest, BackgroundCheckLogsOnlyOnTheMainThread) {
  struct Case {
    std::string methodName;
    std::string message;
  } const cases[] = {
      {"", "Method <empty method name> should execute on background thread"},
      {"uploadData", "Method uploadData should execute on background thread"},
  };
  for (const Case& c : cases) {
    // From the test's own thread the check returns false and logs; from the worker it returns true
    // and logs nothing, so two cases give exactly two lines.
    EXPECT_FALSE(APMScheduler::checkOnBackgroundThreadWithMethodName(c.methodName));
    // Not through a synchronous dispatch: its block runs on the calling thread, here the
    // main one.
    bool onWorker = false;
    platform::Semaphore done;
    scheduler_.scheduleOnWorkerQueueBlockID("APMMeasurement:3", [&] {
      onWorker = APMScheduler::checkOnBackgroundThreadWithMethodName(c.methodName);
      done.signal();
    });
    ASSERT_TRUE(done.wait(30));
    EXPECT_TRUE(onWorker);
  }

  const auto logged = lines();
  // An empty method name is written as "<empty method name>" in the message.
  ASSERT_EQ(logged.size(), 2u);
  for (std::size_t i = 0; i < logged.size(); ++i) {
    EXPECT_EQ(logged[i].level, 1);
    EXPECT_EQ(logged[i].messageCode, 30001);
    EXPECT_EQ(logged[i].message, cases[i].message);
  }
}

}  // namespace
