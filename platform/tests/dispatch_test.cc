#include "platform/dispatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/dispatch_internal.h"
#include "platform/error.h"
#include "platform/operation_queue.h"
#include "platform/run_loop.h"
#include "platform/tests/wait_times.h"
#include "tests/support/child_process.h"
#include "tests/support/main_queue.h"

namespace platform {
namespace {

using ::testing::ElementsAre;

// Generous for tests that start hundreds of workers, which takes seconds under
// ThreadSanitizer.
constexpr double kManyWorkersTimeout = 30;

struct QueueKind {
  const char* name;
  std::function<QueuePtr()> make;
};

// Keeps the test names readable where a parameter is printed.
void PrintTo(const QueueKind& kind, std::ostream* out) { *out << kind.name; }

std::string kindName(const ::testing::TestParamInfo<QueueKind>& info) { return info.param.name; }

const QueueKind kOwnQueues[] = {
    {"Serial", [] { return Queue::serial("test.serial"); }},
    {"Concurrent", [] { return Queue::concurrent("test.concurrent"); }},
};

TEST(SerialQueueTest, RunsTasksOneAtATimeInSubmissionOrder) {
  auto queue = Queue::serial("test.serial");
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  constexpr int kTasks = 200;
  for (int i = 0; i < kTasks; ++i) {
    queue->async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      order.push_back(i);
      std::this_thread::yield();
      running.fetch_sub(1);
    });
  }
  queue->sync([&] { order.push_back(kTasks); });
  EXPECT_FALSE(overlapped);
  ASSERT_EQ(order.size(), kTasks + 1u);
  for (int i = 0; i <= kTasks; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueueTest, SyncRunsOnTheCallingThreadAfterEarlierTasks) {
  auto queue = Queue::serial("test.serial");
  Semaphore gate;
  std::vector<std::string> order;
  queue->async([&, gate]() mutable {
    gate.wait();
    order.push_back("async");
  });
  std::thread opener([gate]() mutable { gate.signal(); });
  std::thread::id syncThread;
  queue->sync([&] {
    order.push_back("sync");
    syncThread = std::this_thread::get_id();
    EXPECT_TRUE(RunLoop::isMainThread());
  });
  opener.join();
  EXPECT_THAT(order, ElementsAre("async", "sync"));
  EXPECT_EQ(syncThread, std::this_thread::get_id());
}

class QueueKindTest : public ::testing::TestWithParam<QueueKind> {};

// Each sync below would deadlock if it waited for the queue the caller already holds.
TEST_P(QueueKindTest, SyncOntoAQueueTheCallerHoldsRunsInline) {
  auto outer = GetParam().make();
  auto other = Queue::serial("test.other");
  std::vector<std::string> trace;
  auto nestedSyncs = [&] {
    trace.push_back("outer");
    outer->sync([&] { trace.push_back("outer again"); });
    outer->barrierSync([&] { trace.push_back("outer barrier"); });
    other->sync([&] {
      EXPECT_TRUE(outer->isCurrent());
      EXPECT_TRUE(other->isCurrent());
      EXPECT_EQ(Queue::currentLabel(), "test.other");
      outer->sync([&] { trace.push_back("back on outer"); });
    });
    EXPECT_FALSE(other->isCurrent());
  };
  outer->sync(nestedSyncs);

  Semaphore done;
  outer->async([&] {
    nestedSyncs();
    done.signal();
  });
  ASSERT_TRUE(done.wait(kTimeout));
  EXPECT_THAT(trace, ElementsAre("outer", "outer again", "outer barrier", "back on outer", "outer",
                                 "outer again", "outer barrier", "back on outer"));
}

TEST_P(QueueKindTest, SuspendedQueueHoldsTasksUntilEveryResume) {
  auto queue = GetParam().make();
  queue->suspend();
  queue->suspend();
  Semaphore ran;
  queue->async([ran]() mutable { ran.signal(); });
  EXPECT_FALSE(ran.wait(kQuietPeriod));
  queue->resume();
  EXPECT_FALSE(ran.wait(kQuietPeriod));
  queue->resume();
  EXPECT_TRUE(ran.wait(kTimeout));
}

TEST_P(QueueKindTest, SyncOntoASuspendedQueueWaitsForResume) {
  auto queue = GetParam().make();
  queue->suspend();
  Semaphore returned;
  std::thread caller([&] {
    queue->sync([] {});
    returned.signal();
  });
  EXPECT_FALSE(returned.wait(kQuietPeriod));
  queue->resume();
  EXPECT_TRUE(returned.wait(kTimeout));
  caller.join();
}

TEST_P(QueueKindTest, PendingTasksRunAfterTheLastReferenceIsDropped) {
  auto queue = GetParam().make();
  std::weak_ptr<Queue> weak = queue;
  Semaphore gate;
  Group group;
  auto count = std::make_shared<std::atomic<int>>(0);
  group.async(queue, [gate]() mutable { gate.wait(); });
  // Serial: behind the blocked task; concurrent: behind a barrier that waits for it.
  queue->barrierAsync([count] { ++*count; });
  for (int i = 0; i < 10; ++i) group.async(queue, [count] { ++*count; });
  queue->after(1e-6, [count] { ++*count; });
  queue.reset();
  EXPECT_FALSE(weak.expired());
  gate.signal();
  ASSERT_TRUE(group.wait(kTimeout));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((*count < 12 || !weak.expired()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(*count, 12);
  EXPECT_TRUE(weak.expired());
}

// A job that records how it ended and whether it ran on its queue.
struct RecordingJob final : Queue::Job {
  explicit RecordingJob(const Queue* queue) : queue(queue) {}
  void run() override {
    ranOnItsQueue = queue->isCurrent();
    ++runs;
  }
  void discard() override { ++discards; }

  const Queue* queue;
  std::atomic<bool> ranOnItsQueue{false};
  std::atomic<int> runs{0};
  std::atomic<int> discards{0};
};

TEST_P(QueueKindTest, AJobRunsOnceOnItsQueueOrIsDiscardedWithTheQueue) {
  auto queue = GetParam().make();
  RecordingJob ran(queue.get());
  queue->asyncJob(&ran);
  queue->barrierSync([] {});
  EXPECT_EQ(ran.runs, 1);
  EXPECT_TRUE(ran.ranOnItsQueue);
  EXPECT_EQ(ran.discards, 0);

  RecordingJob dropped(queue.get());
  queue->suspend();
  queue->asyncJob(&dropped);
  std::weak_ptr<Queue> weak = queue;
  queue.reset();
  // The worker that ran the first job may hold the queue a moment longer, and the last
  // reference's release expires the queue before its destruction discards what it holds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((!weak.expired() || dropped.discards == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(dropped.runs, 0);
  EXPECT_EQ(dropped.discards, 1);
}

INSTANTIATE_TEST_SUITE_P(OwnQueues, QueueKindTest, ::testing::ValuesIn(kOwnQueues), kindName);

class ParallelQueueTest : public ::testing::TestWithParam<QueueKind> {};

// Each task waits until all have started, so they only finish if they ran side by side.
TEST_P(ParallelQueueTest, RunsTasksInParallel) {
  auto queue = GetParam().make();
  constexpr int kTasks = 4;
  auto allStarted = std::make_shared<std::latch>(kTasks);
  Group group;
  for (int i = 0; i < kTasks; ++i)
    group.async(queue, [allStarted] { allStarted->arrive_and_wait(); });
  EXPECT_TRUE(group.wait(kTimeout));
}

INSTANTIATE_TEST_SUITE_P(
    ConcurrentQueues, ParallelQueueTest,
    ::testing::Values(QueueKind{"Concurrent", [] { return Queue::concurrent("test.concurrent"); }},
                      QueueKind{"Global", [] { return Queue::global(Queue::QoS::Utility); }}),
    kindName);

TEST(ConcurrentQueueTest, BarrierWaitsForEarlierTasksAndHoldsBackLaterOnes) {
  auto queue = Queue::concurrent("test.concurrent");
  std::mutex mutex;
  std::vector<std::string> events;
  auto record = [&](std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  };
  std::atomic<int> running{0};
  Semaphore readersStarted;
  Semaphore releaseReaders;
  Semaphore barrierStarted;
  Semaphore laterStarted;
  for (int i = 0; i < 2; ++i) {
    queue->async([&] {
      ++running;
      readersStarted.signal();
      releaseReaders.wait();
      record("reader");
      --running;
    });
  }
  ASSERT_TRUE(readersStarted.wait(kTimeout));
  ASSERT_TRUE(readersStarted.wait(kTimeout));
  queue->barrierAsync([&] {
    barrierStarted.signal();
    record("barrier sees " + std::to_string(running.load()) + " running");
    EXPECT_FALSE(laterStarted.wait(kQuietPeriod));
    record("barrier done");
  });
  queue->async([&] {
    laterStarted.signal();
    record("later");
  });
  EXPECT_FALSE(barrierStarted.wait(kQuietPeriod));
  releaseReaders.signal();
  releaseReaders.signal();
  queue->barrierSync([&] { record("barrier sync sees " + std::to_string(running.load())); });
  EXPECT_THAT(events, ElementsAre("reader", "reader", "barrier sees 0 running", "barrier done",
                                  "later", "barrier sync sees 0"));
}

TEST(QueueLabelTest, CurrentLabelNamesTheQueueRunningTheCaller) {
  EXPECT_EQ(Queue::currentLabel(), "main-thread");
  EXPECT_EQ(Queue::main()->label(), "main-thread");
  EXPECT_TRUE(Queue::main()->isCurrent());

  auto queue = Queue::serial("com.example.worker");
  EXPECT_EQ(queue->label(), "com.example.worker");
  EXPECT_FALSE(queue->isCurrent());
  queue->sync([&] {
    EXPECT_EQ(Queue::currentLabel(), "com.example.worker");
    EXPECT_TRUE(queue->isCurrent());
  });

  std::string labelInTask;
  bool mainIsCurrentInTask = true;
  queue->async([&] {
    labelInTask = Queue::currentLabel();
    mainIsCurrentInTask = Queue::main()->isCurrent();
  });
  queue->sync([] {});
  EXPECT_EQ(labelInTask, "com.example.worker");
  EXPECT_FALSE(mainIsCurrentInTask);

  std::string labelOnPlainThread = "unset";
  std::thread([&] { labelOnPlainThread = Queue::currentLabel(); }).join();
  EXPECT_EQ(labelOnPlainThread, "");
}

TEST(QueueSpecificTest, ValuesAreReadBackFromTasksOfTheirQueue) {
  static const char kKey = 0;
  auto valueAt = [](const std::shared_ptr<void>& value) {
    return value ? *std::static_pointer_cast<int>(value) : -1;
  };
  auto first = Queue::serial("test.first");
  auto second = Queue::concurrent("test.second");
  first->setSpecific(&kKey, std::make_shared<int>(1));
  second->setSpecific(&kKey, std::make_shared<int>(2));
  EXPECT_EQ(valueAt(first->specific(&kKey)), 1);
  EXPECT_EQ(Queue::getSpecific(&kKey), nullptr);

  first->sync([&] {
    EXPECT_EQ(valueAt(Queue::getSpecific(&kKey)), 1);
    second->sync([&] { EXPECT_EQ(valueAt(Queue::getSpecific(&kKey)), 2); });
  });
  int seenInTask = 0;
  second->async([&] { seenInTask = valueAt(Queue::getSpecific(&kKey)); });
  second->barrierSync([] {});
  EXPECT_EQ(seenInTask, 2);

  first->setSpecific(&kKey, nullptr);
  first->sync([&] { EXPECT_EQ(Queue::getSpecific(&kKey), nullptr); });

  Queue::main()->setSpecific(&kKey, std::make_shared<int>(3));
  EXPECT_EQ(valueAt(Queue::getSpecific(&kKey)), 3);
  Queue::main()->setSpecific(&kKey, nullptr);
}

// Delayed blocks and timers on a manual clock; every check flushes the queue first, since
// advance() only hands due work to the queue.
class ManualTimeTest : public ::testing::Test {
 protected:
  void advance(double seconds) {
    clock_.advance(seconds);
    queue_->sync([] {});
  }

  testing_support::ManualClockScope clock_;
  QueuePtr queue_ = Queue::serial("test.timers");
};

TEST_F(ManualTimeTest, AfterRunsOnceTheClockReachesTheDelay) {
  int fired = 0;
  queue_->after(1.0, [&] { ++fired; });
  advance(0.9);
  EXPECT_EQ(fired, 0);
  advance(0.1);
  EXPECT_EQ(fired, 1);
  advance(100);
  EXPECT_EQ(fired, 1);
}

TEST_F(ManualTimeTest, DueBlocksRunInDeadlineOrder) {
  std::vector<std::string> order;
  queue_->after(3, [&] { order.push_back("3"); });
  queue_->after(1, [&] { order.push_back("1"); });
  queue_->after(2, [&] { order.push_back("2a"); });
  queue_->after(2, [&] { order.push_back("2b"); });
  queue_->after(0, [&] { order.push_back("0"); });
  queue_->after(-1, [&] { order.push_back("-1"); });
  queue_->sync([] {});
  EXPECT_THAT(order, ElementsAre("0", "-1"));
  advance(5);
  EXPECT_THAT(order, ElementsAre("0", "-1", "1", "2a", "2b", "3"));
}

TEST(ClockInstallTest, PendingDelaysKeepTheirRemainingTimeOnTheNewClock) {
  auto queue = Queue::serial("test.timers");
  int fired = 0;
  queue->after(10, [&] { ++fired; });
  // Up to a second of real time may pass before the manual clock takes over.
  testing_support::ManualClockScope clock;
  clock.advance(9);
  queue->sync([] {});
  EXPECT_EQ(fired, 0);
  clock.advance(1);
  queue->sync([] {});
  EXPECT_EQ(fired, 1);
}

TEST(AfterTest, RunsNoSoonerThanTheDelayOnTheSystemClock) {
  auto start = std::chrono::steady_clock::now();
  Semaphore fired;
  std::chrono::steady_clock::time_point firedAt;
  Queue::global()->after(0.02, [&] {
    firedAt = std::chrono::steady_clock::now();
    fired.signal();
  });
  ASSERT_TRUE(fired.wait(kTimeout));
  EXPECT_GE(firedAt - start, std::chrono::milliseconds(20));
}

class TimerTest : public ManualTimeTest {
 protected:
  // Suspended, as timers start; counts firings in fired.
  std::shared_ptr<TimerSource> makeTimer(double start, std::optional<double> interval) {
    auto timer = TimerSource::create(queue_);
    timer->setEventHandler([this] { ++fired; });
    timer->setTimer(start, interval, 0.1);
    return timer;
  }

  int fired = 0;
};

TEST_F(TimerTest, OneShotTimerFiresOnceAtItsStart) {
  auto timer = makeTimer(1, std::nullopt);
  timer->resume();
  advance(0.9);
  EXPECT_EQ(fired, 0);
  advance(0.1);
  EXPECT_EQ(fired, 1);
  advance(10);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, RepeatingTimerFiresEveryInterval) {
  auto timer = makeTimer(1, 2);
  timer->resume();
  const struct {
    double advance;
    int fired;
  } steps[] = {{0.9, 0}, {0.1, 1}, {1.9, 1}, {0.1, 2}, {2, 3}, {2, 4}};
  for (const auto& step : steps) {
    advance(step.advance);
    EXPECT_EQ(fired, step.fired) << "after advancing " << step.advance;
  }
}

TEST_F(TimerTest, TimerThatMissedIntervalsFiresOnceAndCountsTheNextFromNow) {
  auto timer = makeTimer(1, 1);
  timer->resume();
  advance(5.5);
  EXPECT_EQ(fired, 1);
  advance(0.9);
  EXPECT_EQ(fired, 1);
  advance(0.1);
  EXPECT_EQ(fired, 2);
}

TEST_F(TimerTest, CancelStopsTheTimerAndRunsTheCancelHandlerOnItsQueue) {
  auto timer = makeTimer(1, 1);
  int cancelHandlerRuns = 0;
  std::string cancelHandlerLabel;
  timer->setCancelHandler([&] {
    ++cancelHandlerRuns;
    cancelHandlerLabel = Queue::currentLabel();
  });
  timer->resume();
  advance(1);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(timer->isCancelled());
  timer->cancel();
  timer->cancel();
  EXPECT_TRUE(timer->isCancelled());
  advance(5);
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(cancelHandlerRuns, 1);
  EXPECT_EQ(cancelHandlerLabel, "test.timers");
}

TEST_F(TimerTest, TimerStartsSuspendedAndDeliversFiringsMissedWhileSuspendedOnce) {
  auto timer = makeTimer(1, 1);
  advance(3);
  EXPECT_EQ(fired, 0);
  timer->resume();
  queue_->sync([] {});
  EXPECT_EQ(fired, 1);
  timer->suspend();
  advance(3);
  EXPECT_EQ(fired, 1);
  timer->resume();
  queue_->sync([] {});
  EXPECT_EQ(fired, 2);
  advance(1);
  EXPECT_EQ(fired, 3);
}

TEST_F(TimerTest, SetTimerAgainReplacesTheSchedule) {
  auto timer = makeTimer(1, std::nullopt);
  timer->resume();
  advance(0.5);
  timer->setTimer(1, std::nullopt);
  advance(0.6);
  EXPECT_EQ(fired, 0);
  advance(0.4);
  EXPECT_EQ(fired, 1);
}

TEST_F(TimerTest, TimerStartingNowFiresWithoutAdvancing) {
  Semaphore firedNow;
  auto timer = TimerSource::create(queue_);
  timer->setEventHandler([firedNow]() mutable { firedNow.signal(); });
  timer->setTimer(0, 60);
  timer->resume();
  EXPECT_TRUE(firedNow.wait(kTimeout));
  timer->cancel();
}

TEST_F(TimerTest, DroppingTheLastReferenceStopsTheTimerWithoutItsCancelHandler) {
  auto timer = makeTimer(1, 1);
  bool cancelHandlerRan = false;
  timer->setCancelHandler([&] { cancelHandlerRan = true; });
  std::weak_ptr<TimerSource> weak = timer;
  timer->resume();
  advance(1);
  EXPECT_EQ(fired, 1);
  timer.reset();
  EXPECT_TRUE(weak.expired());
  advance(5);
  EXPECT_EQ(fired, 1);
  EXPECT_FALSE(cancelHandlerRan);
}

TEST(SystemClockTimerTest, RepeatsInRealTime) {
  auto counter = std::make_shared<Semaphore>();
  auto timer = TimerSource::create(Queue::global());
  timer->setEventHandler([counter] { counter->signal(); });
  timer->setTimer(0.005, 0.005);
  timer->resume();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(counter->wait(kTimeout));
  timer->cancel();
}

// The thread that hands over due deadlines also runs the work they start; a handler that
// waits must not keep the later deadline it waits for from coming.
TEST(SystemClockTimerTest, AHandlerWaitingForALaterDeadlineGetsIt) {
  Semaphore later;
  // 0 while the first handler waits, then 1 when the later one came, 2 when it did not.
  const auto outcome = std::make_shared<std::atomic<int>>(0);
  Queue::serial("test.first")->after(0.001, [later, outcome]() mutable {
    *outcome = later.wait(kTimeout) ? 1 : 2;
  });
  Queue::serial("test.second")->after(0.05, [later]() mutable { later.signal(); });
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return *outcome != 0; }, 2 * kTimeout));
  EXPECT_EQ(*outcome, 1);
}

// An idle process is measured by how often its threads wake: a timer firing, and the chain of
// hops it starts, run on the one thread woken for the deadline.
TEST(SystemClockTimerTest, AFiringAndTheHopsItStartsRunOnOneThread) {
  const auto first = Queue::serial("test.first");
  const auto second = Queue::serial("test.second");
  const auto third = Queue::concurrent("test.third");
  auto ranOn = std::make_shared<std::array<std::atomic<long>, 3>>();
  Semaphore done;
  // Late enough that no worker is still looking for work when it comes.
  first->after(0.02, [=]() mutable {
    (*ranOn)[0] = gettid();
    second->async([=]() mutable {
      (*ranOn)[1] = gettid();
      third->async([=]() mutable {
        (*ranOn)[2] = gettid();
        done.signal();
      });
    });
  });
  ASSERT_TRUE(done.wait(kTimeout));
  EXPECT_EQ((*ranOn)[1], (*ranOn)[0]);
  EXPECT_EQ((*ranOn)[2], (*ranOn)[0]);
}

TEST(GroupTest, NotifiesAndWakesWaitersOnceTheLastMemberLeaves) {
  Group group;
  Semaphore gate;
  Semaphore notified;
  std::string notifiedOn;
  auto serial = Queue::serial("test.notify");
  group.enter();
  group.async(Queue::concurrent("test.work"), [gate]() mutable { gate.wait(); });
  group.notify(serial, [&] {
    notifiedOn = Queue::currentLabel();
    notified.signal();
  });
  EXPECT_FALSE(group.wait(kQuietPeriod));
  gate.signal();
  EXPECT_FALSE(group.wait(kQuietPeriod));
  EXPECT_FALSE(notified.wait(0));
  group.leave();
  EXPECT_TRUE(group.wait(kTimeout));
  EXPECT_TRUE(group.wait());
  ASSERT_TRUE(notified.wait(kTimeout));
  EXPECT_EQ(notifiedOn, "test.notify");
}

TEST(GroupTest, NotifyOnAnEmptyGroupRunsAtOnce) {
  Group group;
  Semaphore notified;
  group.notify(Queue::global(), [notified]() mutable { notified.signal(); });
  EXPECT_TRUE(notified.wait(kTimeout));
  EXPECT_TRUE(group.wait(0));
}

TEST(GroupTest, WaitsForTasksSpreadOverManyQueues) {
  Group group;
  std::atomic<int> ran{0};
  const QueuePtr queues[] = {Queue::serial("test.a"), Queue::concurrent("test.b"),
                             Queue::global(Queue::QoS::Background),
                             Queue::global(Queue::QoS::UserInteractive)};
  for (int i = 0; i < 100; ++i) group.async(queues[i % 4], [&] { ++ran; });
  ASSERT_TRUE(group.wait(kTimeout));
  EXPECT_EQ(ran, 100);
}

// Members entering and leaving from many threads while others wait and register
// notifications: every notification runs once, after the group emptied, and every wait
// returns once it is empty.
TEST(GroupTest, WaitersAndNotificationsSeeTheGroupEmptyUnderConcurrentMembers) {
  constexpr int kRounds = 50;
  constexpr int kMembers = 16;
  for (int round = 0; round < kRounds; ++round) {
    Group group;
    std::atomic<int> left{0};
    std::atomic<int> notifiedEarly{0};
    std::atomic<int> notifications{0};
    for (int i = 0; i < kMembers; ++i) group.enter();
    std::latch start(kMembers + 2);
    std::vector<std::thread> threads;
    for (int i = 0; i < kMembers; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        ++left;
        group.leave();
      });
    }
    threads.emplace_back([&] {
      start.arrive_and_wait();
      group.notify(Queue::global(), [&] {
        if (left != kMembers) ++notifiedEarly;
        ++notifications;
      });
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      EXPECT_TRUE(group.wait(kTimeout));
      EXPECT_EQ(left, kMembers);
    });
    for (std::thread& thread : threads) thread.join();
    EXPECT_TRUE(group.wait(0));
    ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return notifications > 0; }, kTimeout));
    EXPECT_EQ(notifications, 1) << "round " << round;
    EXPECT_EQ(notifiedEarly, 0) << "round " << round;
  }
}

// A group is often destroyed as soon as its wait returns, while the member that emptied it
// may still be inside leave(): that leave must not touch the destroyed group.
TEST(GroupTest, MayBeDestroyedAsSoonAsItsWaitReturns) {
  auto worker = Queue::concurrent("test.group.lifetime");
  for (int round = 0; round < 200; ++round) {
    auto group = std::make_unique<Group>();
    group->enter();
    worker->async([raw = group.get()] { raw->leave(); });
    ASSERT_TRUE(group->wait(kTimeout));
    group.reset();
  }
  worker->sync([] {});
}

TEST(SemaphoreTest, CountsSignalsAndTimesOutWithoutOne) {
  Semaphore semaphore(2);
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_FALSE(semaphore.wait(0));
  EXPECT_FALSE(semaphore.wait(0.02));
  semaphore.signal();
  EXPECT_TRUE(semaphore.wait(0));
  EXPECT_FALSE(semaphore.wait(0));
}

TEST(SemaphoreTest, SignalFromAnotherThreadWakesAWaiter) {
  Semaphore semaphore;
  std::thread signaller([semaphore]() mutable { semaphore.signal(); });
  EXPECT_TRUE(semaphore.wait(kTimeout));
  signaller.join();
}

// What worker tasks block in, and what lets them all go.
struct BlockingWait {
  Task block;
  Task release;
};

struct BlockingWaitKind {
  const char* name;
  std::function<BlockingWait(int tasks)> make;
};

void PrintTo(const BlockingWaitKind& kind, std::ostream* out) { *out << kind.name; }

std::string blockingWaitName(const ::testing::TestParamInfo<BlockingWaitKind>& info) {
  return info.param.name;
}

// Syncs onto a queue held by a task that waits for the release (on a serial queue a barrier
// sync is a plain sync).
BlockingWait heldQueueWait(const QueuePtr& queue) {
  Semaphore gate;
  queue->barrierAsync([gate]() mutable { gate.wait(); });
  return {[queue] { queue->barrierSync([] {}); }, [gate]() mutable { gate.signal(); }};
}

const BlockingWaitKind kBlockingWaits[] = {
    {"Semaphore",
     [](int tasks) {
       Semaphore gate;
       return BlockingWait{[gate]() mutable { gate.wait(); },
                           [gate, tasks]() mutable {
                             for (int i = 0; i < tasks; ++i) gate.signal();
                           }};
     }},
    {"Group",
     [](int) {
       Group group;
       group.enter();
       return BlockingWait{[group]() mutable { group.wait(); },
                           [group]() mutable { group.leave(); }};
     }},
    // The main thread runs the syncs only once it pumps, after every task has started.
    {"MainQueueSync",
     [](int) {
       return BlockingWait{[] { Queue::main()->sync([] {}); }, [] {}};
     }},
    {"ConcurrentQueueBarrierSync",
     [](int) { return heldQueueWait(Queue::concurrent("test.held")); }},
    // The awaited operation itself needs a worker once its suspended queue lets it go.
    {"OperationWaitUntilFinished",
     [](int) {
       auto queue = std::make_shared<OperationQueue>();
       queue->setSuspended(true);
       auto operation = std::make_shared<Operation>([] {});
       queue->addOperation(operation);
       return BlockingWait{[operation] { operation->waitUntilFinished(); },
                           [queue] { queue->setSuspended(false); }};
     }},
    {"OperationQueueWaitUntilAllFinished",
     [](int) {
       auto queue = std::make_shared<OperationQueue>();
       queue->setSuspended(true);
       queue->addOperationWithBlock([] {});
       return BlockingWait{[queue] { queue->waitUntilAllOperationsAreFinished(); },
                           [queue] { queue->setSuspended(false); }};
     }},
    // Last: before workers counted as blocked here, this left the pool stuck for good.
    {"SerialQueueSync", [](int) { return heldQueueWait(Queue::serial("test.held")); }},
};

std::chrono::steady_clock::time_point deadlineIn(double seconds) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(seconds));
}

double secondsUntil(std::chrono::steady_clock::time_point deadline) {
  return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count();
}

// Waits for the semaphore to be signalled `count` times before the deadline; returns how many
// signals came.
int countSignals(Semaphore& semaphore, int count, std::chrono::steady_clock::time_point deadline) {
  int signals = 0;
  while (signals < count && semaphore.wait(secondsUntil(deadline))) ++signals;
  return signals;
}

class BlockedWorkerTest : public ::testing::TestWithParam<BlockingWaitKind> {};

// Twice as many tasks as workers may run at once all start while the first ones wait, so the
// work they wait for never lacks a thread.
TEST_P(BlockedWorkerTest, TasksKeepStartingWhileWorkersWait) {
  constexpr int kTasks = 128;
  BlockingWait wait = GetParam().make(kTasks);
  Semaphore started;
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kTasks; ++i) {
    Queue::global()->async([started, block = wait.block, done]() mutable {
      started.signal();
      block();
      ++*done;
    });
  }
  EXPECT_EQ(countSignals(started, kTasks, deadlineIn(kManyWorkersTimeout)), kTasks);
  wait.release();
  EXPECT_TRUE(
      testing_support::pumpMainQueueUntil([&] { return *done == kTasks; }, kManyWorkersTimeout));
}

// Work a task posts may be held for the thread running that task until the task ends, so
// that a chain of hops stays on one thread; a task that then waits for that work, in any wait
// dispatch knows of, must not wait for itself. Posted from a worker's task and from a timer
// handler, and with a second job posted before the wait.
TEST_P(BlockedWorkerTest, ATaskWaitingForWorkItPostedGetsIt) {
  for (const bool fromTimer : {false, true}) {
    SCOPED_TRACE(fromTimer ? "timer handler" : "worker task");
    BlockingWait wait = GetParam().make(1);
    const auto done = std::make_shared<std::atomic<bool>>(false);
    Task task = [wait, done, other = Queue::serial("test.releaser")] {
      other->async(wait.release);
      Queue::global()->async([] {});
      wait.block();
      *done = true;
    };
    const auto poster = Queue::serial("test.poster");
    std::shared_ptr<TimerSource> timer;
    if (fromTimer) {
      timer = TimerSource::create(poster);
      timer->setEventHandler(task);
      timer->setTimer(0.001, std::nullopt);
      timer->resume();
    } else {
      poster->async(task);
    }
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return done->load(); }, kTimeout));
    if (timer) timer->cancel();
  }
}

// Work held for the thread that posted it must not wait for that thread when another one
// waits for the work: here the poster is held up on a lock the waiter holds.
TEST(WorkerPoolTest, AWaitForWorkAnotherTaskPostedGetsIt) {
  // Idle workers to be had, so that a blocked waiter starts no new one.
  Group warm;
  for (int i = 0; i < 4; ++i) {
    warm.async(Queue::global(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
  }
  ASSERT_TRUE(warm.wait(kTimeout));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Shared, and both tasks waited for: the poster takes the lock after the waiter is done,
  // which may be after the outcome is known.
  struct Shared {
    std::mutex lock;
    Semaphore posted;
    Semaphore ran;
    std::atomic<int> outcome{0};
    std::atomic<int> finished{0};
  };
  const auto shared = std::make_shared<Shared>();
  const auto target = Queue::serial("test.target");
  Queue::serial("test.waiter")->async([shared] {
    {
      const std::lock_guard held(shared->lock);
      if (shared->posted.wait(kTimeout)) shared->outcome = shared->ran.wait(kTimeout) ? 1 : 2;
    }
    ++shared->finished;
  });
  Queue::serial("test.poster")->async([shared, target] {
    target->async([shared] { shared->ran.signal(); });
    shared->posted.signal();
    { const std::lock_guard held(shared->lock); }
    ++shared->finished;
  });
  ASSERT_TRUE(
      testing_support::pumpMainQueueUntil([&] { return shared->finished == 2; }, 2 * kTimeout));
  EXPECT_EQ(shared->outcome, 1);
}

INSTANTIATE_TEST_SUITE_P(Waits, BlockedWorkerTest, ::testing::ValuesIn(kBlockingWaits),
                         blockingWaitName);

// However many workers wait, the pool stops growing at its limit; the tasks beyond it run
// once waiting ones finish.
TEST(WorkerPoolTest, StopsGrowingAtItsLimit) {
  constexpr int kLimit = static_cast<int>(detail::kMaxWorkerThreads);
  constexpr int kTasks = kLimit + 32;
  Semaphore gate;
  Semaphore started;
  auto done = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kTasks; ++i) {
    Queue::global()->async([gate, started, done]() mutable {
      started.signal();
      gate.wait();
      ++*done;
    });
  }
  EXPECT_EQ(countSignals(started, kLimit, deadlineIn(kManyWorkersTimeout)), kLimit);
  EXPECT_FALSE(started.wait(kQuietPeriod));
  for (int i = 0; i < kTasks; ++i) gate.signal();
  EXPECT_TRUE(
      testing_support::pumpMainQueueUntil([&] { return *done == kTasks; }, kManyWorkersTimeout));
}

// Threads of this process, by kernel id.
std::vector<long> processThreads() {
  std::vector<long> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    threads.push_back(std::stol(entry.path().filename().string()));
  }
  return threads;
}

// A timer that fires every half minute must not start a thread each time: the pool keeps
// idle workers beyond its idle timeout (a few seconds) for it.
TEST(WorkerPoolTest, AJobAfterALongIdleRunsOnAWaitingWorker) {
  const auto queue = Queue::serial("test.occasional");
  Queue::global()->async([] {});
  std::this_thread::sleep_for(std::chrono::milliseconds(6500));
  const std::vector<long> before = processThreads();
  long ranOn = 0;
  Semaphore done;
  queue->async([&ranOn, done]() mutable {
    ranOn = gettid();
    done.signal();
  });
  ASSERT_TRUE(done.wait(kTimeout));
  EXPECT_THAT(before, ::testing::Contains(ranOn));
}

// Workers and waiters watch for a moment before they sleep; a hop or a signal that comes
// just as one gives up watching must still wake someone. Gaps around that moment, hops of
// every kind: a lost wake-up shows as a chain that never finishes.
TEST(WorkerPoolTest, ChainsOfHopsFinishWhateverTheGapBetweenThem) {
  // Around the half millisecond a thread watches for.
  const std::chrono::microseconds gaps[] = {
      std::chrono::microseconds(0), std::chrono::microseconds(20), std::chrono::microseconds(450),
      std::chrono::microseconds(550), std::chrono::microseconds(2000)};
  constexpr int kHops = 300;
  const auto first = Queue::serial("test.chain.first");
  const auto second = Queue::serial("test.chain.second");
  for (const auto gap : gaps) {
    SCOPED_TRACE(gap.count());
    Semaphore finished;
    auto hop = std::make_shared<std::function<void(int)>>();
    // All by value: a hop a lost wake-up held back may run once this gap's wait gave up, into
    // the next gap's locals or after the test.
    *hop = [finished, gap, first, second, weak = std::weak_ptr(hop)](int left) mutable {
      std::this_thread::sleep_for(gap);
      if (left == 0) {
        finished.signal();
        return;
      }
      const auto next = weak.lock();
      switch (left % 4) {
      case 0:
        second->async([next, left] { (*next)(left - 1); });
        break;
      case 1:
        Queue::global()->async([next, left] { (*next)(left - 1); });
        break;
      case 2: {
        // Runs on the first queue and waits for the hop it posts, as sync-over-async code
        // does.
        Semaphore handed;
        second->async([handed]() mutable { handed.signal(); });
        ASSERT_TRUE(handed.wait(kTimeout));
        second->async([next, left] { (*next)(left - 1); });
        break;
      }
      default:
        first->sync([] {});
        first->async([next, left] { (*next)(left - 1); });
      }
    };
    second->async([hop] { (*hop)(kHops); });
    EXPECT_TRUE(finished.wait(kTimeout));
    second->sync([] {});
    first->sync([] {});
  }
}

// The hook is process-wide: every case leaves none behind.
class MainQueueUncaughtExceptionTest : public ::testing::Test {
 protected:
  ~MainQueueUncaughtExceptionTest() override { detail::setMainQueueUncaughtExceptionHook(nullptr); }

  void hookRecording() {
    detail::setMainQueueUncaughtExceptionHook([this](const Exception& exception) {
      reported_.push_back(exception.name() + ": " + exception.reason());
    });
  }

  std::vector<std::string> reported_;
};

struct ThrowingJob final : Queue::Job {
  void run() override { throw Exception("FromAJob", "job"); }
  void discard() override {}
};

TEST_F(MainQueueUncaughtExceptionTest, AnAsyncBlocksOrJobsExceptionGoesToTheHookAndTheQueueGoesOn) {
  hookRecording();
  ThrowingJob job;
  bool later = false;
  Queue::main()->async([] { throw Exception("FromABlock", "block"); });
  Queue::main()->asyncJob(&job);
  Queue::main()->async([&] { later = true; });
  EXPECT_EQ(RunLoop::drain(), 3u);
  EXPECT_THAT(reported_, ElementsAre("FromABlock: block", "FromAJob: job"));
  EXPECT_TRUE(later);
}

TEST_F(MainQueueUncaughtExceptionTest, WhatTheHookDoesNotTakeUnwindsOutOfTheDrain) {
  const struct {
    const char* what;
    bool hooked;
    std::function<void()> block;
  } cases[] = {
      {"no hook", false, [] { throw Exception("Unhooked", "no hook"); }},
      {"not an Exception", true, [] { throw std::runtime_error("another kind"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.hooked) {
      hookRecording();
    } else {
      detail::setMainQueueUncaughtExceptionHook(nullptr);
    }
    bool later = false;
    Queue::main()->async(c.block);
    Queue::main()->async([&] { later = true; });
    EXPECT_ANY_THROW(RunLoop::drain());
    EXPECT_FALSE(later);
    // What was queued behind it runs on the next turn.
    EXPECT_EQ(RunLoop::drain(), 1u);
    EXPECT_TRUE(later);
  }
  EXPECT_TRUE(reported_.empty());
}

TEST_F(MainQueueUncaughtExceptionTest, ASyncBlocksExceptionStaysWithTheDrain) {
  hookRecording();
  std::atomic<bool> returned{false};
  std::thread caller([&] {
    Queue::main()->sync([] { throw Exception("FromSync", "sync"); });
    returned = true;
  });
  std::string escaped;
  try {
    EXPECT_TRUE(testing_support::pumpMainQueueUntil([&] { return returned.load(); }, kTimeout));
  } catch (const Exception& exception) {
    escaped = exception.name();
  }
  caller.join();
  EXPECT_EQ(escaped, "FromSync");
  EXPECT_TRUE(returned);
  EXPECT_TRUE(reported_.empty());
}

// The platform crashed on these; so do we, rather than carry on with broken counts.
TEST(DispatchMisuseDeathTest, UnbalancedResumeAndLeaveAbort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* name;
    std::function<void()> misuse;
  } cases[] = {
      {"serial resume", [] { Queue::serial("test.serial")->resume(); }},
      {"concurrent resume", [] { Queue::concurrent("test.concurrent")->resume(); }},
      {"main resume", [] { Queue::main()->resume(); }},
      {"timer resume",
       [] {
         auto timer = TimerSource::create(Queue::global());
         timer->resume();
         timer->resume();
       }},
      {"group leave", [] { Group().leave(); }},
  };
  for (const auto& c : cases) {
    EXPECT_DEATH(c.misuse(), "without a matching") << c.name;
  }
}

// Leaves blocked workers, a running timer, pending delayed blocks and undrained main-queue
// tasks behind; the process must still exit at once and without sanitizer reports.
TEST(DispatchExitTest, DISABLED_BusyChild) {
  Semaphore never;
  Queue::serial("test.blocked")->async([never]() mutable { never.wait(); });
  Queue::concurrent("test.blocked")->async([never]() mutable { never.wait(); });
  auto timer = TimerSource::create(Queue::global());
  auto ticks = std::make_shared<std::atomic<long>>(0);
  timer->setEventHandler([ticks] { ++*ticks; });
  timer->setTimer(0, 0.001);
  timer->resume();
  static const auto* const keptRunning = new std::shared_ptr<TimerSource>(timer);
  (void)keptRunning;
  Queue::global()->after(3600, [] { std::abort(); });
  Queue::main()->async([] { std::abort(); });
  while (*ticks < 3) std::this_thread::yield();
}

TEST(DispatchExitTest, ProcessExitsPromptlyWithWorkLeftBehind) {
  auto result = testing_support::runTestInChildProcess("DispatchExitTest.DISABLED_BusyChild");
  EXPECT_TRUE(result.passed()) << result.output;
}

// A pipe whose read end a read source watches; closed by the last holder.
struct WatchedPipe {
  int fds[2] = {-1, -1};
  WatchedPipe() { EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0); }
  ~WatchedPipe() {
    close(fds[0]);
    close(fds[1]);
  }
  void send(const std::string& bytes) const {
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Everything that waits, as the handler of a read source must read it.
  std::string receive() const {
    std::string got;
    char buffer[64];
    ssize_t count = 0;
    while ((count = read(fds[0], buffer, sizeof buffer)) > 0) got.append(buffer, count);
    return got;
  }
};

TEST(ReadSourceTest, RunsTheHandlerOnItsQueueEachTimeBytesArrive) {
  const auto pipe = std::make_shared<WatchedPipe>();
  const auto queue = Queue::serial("test.read-source");
  struct Seen {
    std::mutex mutex;
    std::string bytes;
    int runs = 0;
    bool offQueue = false;
  };
  const auto seen = std::make_shared<Seen>();
  const auto source = ReadSource::create(pipe->fds[0], queue, [pipe, queue, seen] {
    const std::string got = pipe->receive();
    std::lock_guard lock(seen->mutex);
    seen->bytes += got;
    ++seen->runs;
    seen->offQueue |= !queue->isCurrent();
  });
  ASSERT_NE(source, nullptr);
  const auto received = [&](const std::string& bytes) {
    return testing_support::pumpMainQueueUntil([&] {
      std::lock_guard lock(seen->mutex);
      return seen->bytes == bytes;
    });
  };

  pipe->send("a");
  ASSERT_TRUE(received("a"));
  // Watched again after the handler ran: a second arrival is not lost.
  pipe->send("bc");
  ASSERT_TRUE(received("abc"));
  source->cancel();
  pipe->send("d");
  RunLoop::runFor(kQuietPeriod);
  queue->sync([] {});
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->bytes, "abc");
  EXPECT_GE(seen->runs, 2);
  EXPECT_FALSE(seen->offQueue);
}

TEST(ReadSourceTest, AHandlerQueuedBeforeCancelDoesNotRun) {
  const auto pipe = std::make_shared<WatchedPipe>();
  const auto queue = Queue::serial("test.read-source");
  const auto runs = std::make_shared<std::atomic<int>>(0);
  // The suspended queue holds the handler the arrival queued, so the cancel comes between
  // queueing and running.
  queue->suspend();
  auto source = ReadSource::create(pipe->fds[0], queue, [runs] { ++*runs; });
  ASSERT_NE(source, nullptr);
  pipe->send("x");
  RunLoop::runFor(kQuietPeriod);
  source->cancel();
  queue->resume();
  queue->sync([] {});
  EXPECT_EQ(*runs, 0);

  // Dropping the last reference stops it as cancel does.
  pipe->receive();
  source = ReadSource::create(pipe->fds[0], queue, [runs] { ++*runs; });
  ASSERT_NE(source, nullptr);
  source.reset();
  pipe->send("y");
  RunLoop::runFor(kQuietPeriod);
  queue->sync([] {});
  EXPECT_EQ(*runs, 0);
}

TEST(ReadSourceTest, RefusesWhatCannotBeWatched) {
  const auto queue = Queue::serial("test.read-source");
  EXPECT_EQ(ReadSource::create(-1, queue, [] {}), nullptr);
  // A regular file is always readable, which epoll refuses to watch.
  char path[] = "/tmp/read-source-XXXXXX";
  const int file = mkstemp(path);
  ASSERT_GE(file, 0);
  unlink(path);
  EXPECT_EQ(ReadSource::create(file, queue, [] {}), nullptr);
  close(file);
  WatchedPipe pipe;
  EXPECT_EQ(ReadSource::create(pipe.fds[0], nullptr, [] {}), nullptr);
  EXPECT_EQ(ReadSource::create(pipe.fds[0], queue, nullptr), nullptr);
}

}  // namespace
}  // namespace platform
