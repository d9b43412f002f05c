/*
 * Tests OperationQueue and Operation through their concurrency limit, suspension, cancellation,
 * dependencies, asynchronous finishing and an underlying serial Queue. Operation blocks report
 * back to the test thread through Semaphores, atomics and the mutex-guarded Log. Limits use
 * kTimeout for events that must happen and kQuietPeriod for events that must not. Most tests wait
 * for the queue or an operation to finish before they read what the blocks wrote, so no block
 * still touches test state while it is read.
 */
#include "platform/operation_queue.h"

#include <atomic>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/error.h"
#include "platform/tests/wait_times.h"

namespace platform {
namespace {

using ::testing::ElementsAre;

// Records events from any thread.
class Log {
 public:
  // Called from operation blocks on worker threads, so every push happens under the lock.
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy taken under the lock, so the caller can inspect it while operations may still
  // be adding events.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Mutable so that the const events() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(OperationQueueTest, OneAtATimeRunsOperationsInTheOrderAdded) {
  OperationQueue queue;
  // A limit of one is what lets the blocks push to the unsynchronised order vector below.
  queue.setMaxConcurrentOperationCount(1);
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  for (int i = 0; i < 50; ++i) {
    queue.addOperationWithBlock([&, i] {
      // fetch_add returns the count from before this block entered, so any non-zero value means
      // another block was inside at the same time.
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  // order is read only after this returns, once no block can still touch it.
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
  // Finished operations leave the queue, so the count is back to zero.
  EXPECT_EQ(queue.operationCount(), 0u);
}

TEST(OperationQueueTest, NeverRunsMoreThanTheLimitAtOnce) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(2);
  Semaphore started;
  Semaphore release;
  std::atomic<int> running{0};
  std::atomic<int> mostRunning{0};
  for (int i = 0; i < 4; ++i) {
    queue.addOperationWithBlock([&] {
      // The block records the highest number of blocks seen running at once.
      int now = ++running;
      int seen = mostRunning;
      // On a failed exchange compare_exchange_weak reloads seen, so the loop ends once mostRunning
      // holds a value at least as large as now. Example: now 2 and seen 1 stores 2; now 1 and seen
      // 2 leaves it.
      while (now > seen && !mostRunning.compare_exchange_weak(seen, now)) {
      }
      started.signal();
      // Each block parks here holding its slot, so with a limit of two only two can have signalled
      // started.
      release.wait();
      --running;
    });
  }
  ASSERT_TRUE(started.wait(kTimeout));
  ASSERT_TRUE(started.wait(kTimeout));
  // A third start within the quiet period would mean a third slot.
  EXPECT_FALSE(started.wait(kQuietPeriod));
  // The two parked operations and the two not yet started all still count.
  EXPECT_EQ(queue.operationCount(), 4u);
  // One signal per block, the two not yet started included, so that none stays parked.
  for (int i = 0; i < 4; ++i) release.signal();
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(mostRunning, 2);
}

TEST(OperationQueueTest, DefaultLimitRunsOperationsSideBySide) {
  OperationQueue queue;
  EXPECT_EQ(queue.maxConcurrentOperationCount(),
            OperationQueue::kDefaultMaxConcurrentOperationCount);
  // Each block waits for all four to arrive, so the queue finishes only if it runs at least four
  // at once. The shared_ptr keeps the latch alive in every block's copy.
  auto allStarted = std::make_shared<std::latch>(4);
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    queue.addOperationWithBlock([allStarted, &finished] {
      allStarted->arrive_and_wait();
      ++finished;
    });
  }
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_EQ(finished, 4);
}

TEST(OperationQueueTest, SuspendedQueueStartsNothingUntilResumed) {
  OperationQueue queue;
  queue.setName("test.operations");
  EXPECT_EQ(queue.name(), "test.operations");
  queue.setSuspended(true);
  EXPECT_TRUE(queue.isSuspended());
  Semaphore ran;
  // The blocks signal copies of ran and the waits below use the original, so the test relies on
  // Semaphore copies sharing one count. mutable lets the lambda call signal on its copy.
  for (int i = 0; i < 3; ++i) queue.addOperationWithBlock([ran]() mutable { ran.signal(); });
  EXPECT_FALSE(ran.wait(kQuietPeriod));
  // Operations held back by suspension still count.
  EXPECT_EQ(queue.operationCount(), 3u);
  queue.setSuspended(false);
  queue.waitUntilAllOperationsAreFinished();
  // wait(0) does not block: all three signals must already be there.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ran.wait(0));
}

TEST(OperationQueueTest, CancelAllFinishesPendingOperationsWithoutRunningThem) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  Log log;
  Semaphore firstStarted;
  Semaphore release;
  std::vector<std::shared_ptr<Operation>> operations;
  // operations is captured by reference and indexed only when the block runs, after all four are
  // in the vector, so the vector growing during the pushes does not matter.
  operations.push_back(std::make_shared<Operation>([&] {
    firstStarted.signal();
    release.wait();
    log.add(operations[0]->isCancelled() ? "first saw cancel" : "first missed cancel");
  }));
  for (int i = 1; i < 4; ++i) {
    operations.push_back(
        std::make_shared<Operation>([&log, i] { log.add("ran " + std::to_string(i)); }));
  }
  for (int i = 0; i < 4; ++i) {
    operations[i]->setCompletionBlock([&log, i] { log.add("completed " + std::to_string(i)); });
    queue.addOperation(operations[i]);
  }
  // The first operation now holds the single slot, so the other three are still waiting when
  // everything is cancelled.
  ASSERT_TRUE(firstStarted.wait(kTimeout));
  queue.cancelAllOperations();
  release.signal();
  queue.waitUntilAllOperationsAreFinished();

  auto events = log.events();
  // The order is left open. No "ran" entry may appear: the three waiting operations never run
  // their blocks, yet each one's completion block still runs.
  EXPECT_THAT(events, ::testing::UnorderedElementsAre("first saw cancel", "completed 0",
                                                      "completed 1", "completed 2", "completed 3"));
  for (const auto& operation : operations) {
    EXPECT_TRUE(operation->isCancelled());
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
  }
}

TEST(OperationTest, StatesFollowTheOperationThroughItsLife) {
  std::shared_ptr<Operation> operation;
  bool executingInside = false;
  int completions = 0;
  // start() below runs the block on this thread, so operation is already set when the block reads
  // it.
  operation = std::make_shared<Operation>([&] { executingInside = operation->isExecuting(); });
  operation->setCompletionBlock([&] {
    ++completions;
    EXPECT_TRUE(operation->isFinished());
  });
  EXPECT_TRUE(operation->isReady());
  EXPECT_FALSE(operation->isExecuting());
  EXPECT_FALSE(operation->isFinished());

  // start() runs the block on the calling thread: when it returns, the block has run and the
  // operation has finished.
  operation->start();
  EXPECT_TRUE(executingInside);
  EXPECT_FALSE(operation->isExecuting());
  EXPECT_TRUE(operation->isFinished());
  // The operation has already finished, so this returns at once.
  operation->waitUntilFinished();
  // Starting or finishing a finished operation again does not run the completion block again, as
  // the count of one shows.
  operation->start();
  operation->finish();
  EXPECT_EQ(completions, 1);

  OperationQueue queue;
  // A finished operation cannot be queued.
  EXPECT_THROW(queue.addOperation(operation), Exception);
  auto pending = std::make_shared<Operation>();
  // Suspension keeps pending in the queue, so adding it a second time meets an operation still
  // queued, and that must throw.
  queue.setSuspended(true);
  queue.addOperation(pending);
  EXPECT_THROW(queue.addOperation(pending), Exception);
  queue.setSuspended(false);
  // Resuming lets pending, an Operation with no block, run and finish.
  pending->waitUntilFinished();
}

// Stays executing after main() until the test calls finish(), like an upload waiting for
// its response.
class AsynchronousOperation : public Operation {
 public:
  // Returning from main() does not end it: it stays executing until finish() is called.
  bool isAsynchronous() const override { return true; }
  void main() override { started.signal(); }
  Semaphore started;
};

TEST(OperationQueueTest, AsynchronousOperationHoldsItsSlotUntilItFinishes) {
  OperationQueue queue;
  queue.setMaxConcurrentOperationCount(1);
  auto upload = std::make_shared<AsynchronousOperation>();
  Semaphore nextRan;
  queue.addOperation(upload);
  queue.addOperationWithBlock([nextRan]() mutable { nextRan.signal(); });
  ASSERT_TRUE(upload->started.wait(kTimeout));
  // With a limit of one, the next block must not start while the upload still holds the slot.
  EXPECT_FALSE(nextRan.wait(kQuietPeriod));
  EXPECT_TRUE(upload->isExecuting());
  // The executing upload and the waiting block both count.
  EXPECT_EQ(queue.operationCount(), 2u);
  // Ending it from the test thread frees the slot, and the next block starts.
  upload->finish();
  EXPECT_TRUE(nextRan.wait(kTimeout));
  queue.waitUntilAllOperationsAreFinished();
  EXPECT_TRUE(upload->isFinished());
}

// An operation whose cancel also ends it, as network operations do to answer at once.
class EndsOnCancel : public Operation {
 public:
  bool isAsynchronous() const override { return true; }
  // Can end the operation while it is still waiting in a queue and has never started.
  void cancelAndEnd() {
    cancel();
    finish();
  }
};

TEST(OperationQueueTest, AnOperationThatEndedWhileWaitingLeavesTheQueue) {
  OperationQueue queue;
  queue.setSuspended(true);
  auto ended = std::make_shared<EndsOnCancel>();
  Semaphore nextRan;
  queue.addOperation(ended);
  queue.addOperationWithBlock([nextRan]() mutable { nextRan.signal(); });
  // The queue is suspended, so this operation finishes before the queue ever starts it.
  ended->cancelAndEnd();
  EXPECT_TRUE(ended->isFinished());
  queue.setSuspended(false);
  ASSERT_TRUE(nextRan.wait(kTimeout));
  // Waited for on another thread, so that a queue still counting it fails here instead of
  // hanging the test.
  Semaphore idle;
  std::thread([&queue, idle]() mutable {
    queue.waitUntilAllOperationsAreFinished();
    idle.signal();
  }).detach();
  // Kept in a variable so that both the expectation and the abort below use the same result.
  const bool wentIdle = idle.wait(kTimeout);
  EXPECT_TRUE(wentIdle) << queue.operationCount() << " operation(s) still counted";
  if (!wentIdle) std::abort();  // the waiting thread still uses the queue: it must not go
}

TEST(OperationQueueTest, DependenciesHoldOperationsBackAcrossQueues) {
  OperationQueue first;
  OperationQueue second;
  first.setSuspended(true);
  Log log;
  auto prepare = std::make_shared<Operation>([&] { log.add("prepare"); });
  auto use = std::make_shared<Operation>([&] { log.add("use"); });
  auto cancelled = std::make_shared<Operation>([&] { log.add("cancelled ran"); });
  use->addDependency(prepare);
  cancelled->addDependency(prepare);
  EXPECT_EQ(use->dependencies().size(), 1u);

  // use and cancelled are queued before prepare, and first is suspended, so prepare cannot run
  // yet.
  second.addOperation(use);
  second.addOperation(cancelled);
  first.addOperation(prepare);
  EXPECT_FALSE(use->isReady());
  // A cancelled operation no longer waits for its dependencies.
  cancelled->cancel();
  // cancelled finishes without waiting for prepare.
  cancelled->waitUntilFinished();
  // Neither prepare nor cancelled's block has run.
  EXPECT_TRUE(log.events().empty());
  EXPECT_FALSE(use->isReady());
  // Resuming first runs prepare, which releases use on the second queue.
  first.setSuspended(false);
  second.waitUntilAllOperationsAreFinished();
  // ElementsAre checks the order: use ran only after prepare.
  EXPECT_THAT(log.events(), ElementsAre("prepare", "use"));
}

TEST(OperationQueueTest, OperationsStillRunAfterTheQueueIsDestroyed) {
  Semaphore release;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto last = std::make_shared<Operation>([ran] { ++*ran; });
  {
    // The inner scope destroys the queue while its first block is still parked.
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    queue.addOperationWithBlock([release, ran]() mutable {
      release.wait();
      ++*ran;
    });
    for (int i = 0; i < 3; ++i) queue.addOperationWithBlock([ran] { ++*ran; });
    queue.addOperation(last);
  }
  // The queue is gone. Releasing the first block lets the rest run one at a time, last included.
  release.signal();
  last->waitUntilFinished();
  // The parked block, the three counting blocks and last give five increments.
  EXPECT_EQ(*ran, 5);
}

TEST(OperationQueueTest, UnderlyingSerialQueueRunsOperationsInTurnWithItsOtherBlocks) {
  OperationQueue queue;
  // A queue has no underlying queue until one is set.
  EXPECT_EQ(queue.underlyingQueue(), nullptr);
  auto serial = Queue::serial("test.operations.underlying");
  queue.setMaxConcurrentOperationCount(1);
  queue.setUnderlyingQueue(serial);
  EXPECT_EQ(queue.underlyingQueue(), serial);

  // Held until everything is in line: the first operation goes to the serial queue behind
  // "block 1"; the second waits for the first (one at a time) and so comes after "block 2".
  serial->suspend();
  Log log;
  serial->async([&] { log.add("block 1"); });
  queue.addOperationWithBlock([&] { log.add(serial->isCurrent() ? "op 1" : "op 1 elsewhere"); });
  serial->async([&] { log.add("block 2"); });
  queue.addOperationWithBlock([&] { log.add(serial->isCurrent() ? "op 2" : "op 2 elsewhere"); });
  serial->resume();
  queue.waitUntilAllOperationsAreFinished();
  // A sync with an empty block returns only after the blocks queued ahead of it on serial have
  // run.
  serial->sync([] {});
  EXPECT_THAT(log.events(), ElementsAre("block 1", "op 1", "block 2", "op 2"));
}

}  // namespace
}  // namespace platform
