#include "platform/dispatch.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/dispatch_internal.h"
#include "platform/error.h"
#include "platform/run_loop.h"
#include "platform/thread.h"

namespace platform {
namespace {

constexpr const char* kMainQueueLabel = "main-thread";

// Misuse the platform treated as a crash (over-resume, unbalanced group leave).
[[noreturn]] void fatal(const char* message) {
  std::fprintf(stderr, "platform dispatch: %s\n", message);
  std::abort();
}

// The allocator of the lines of queued work. It keeps the last block a line gave back and
// hands it out again for the next block of that size: a line that fills and empties one block
// at a time, as tasks are posted and run, then allocates nothing, so that posting a job costs
// its poster no allocation once the line has run a while. Used under the line's lock, as the
// line itself; a copy starts with nothing kept.
template <typename T> class LineAllocator {
 public:
  using value_type = T;

  LineAllocator() = default;
  LineAllocator(const LineAllocator&) noexcept {}
  template <typename U> LineAllocator(const LineAllocator<U>&) noexcept {}
  LineAllocator& operator=(const LineAllocator&) noexcept { return *this; }
  ~LineAllocator() { std::allocator<T>().deallocate(kept_, keptSize_); }

  T* allocate(std::size_t n) {
    if (kept_ != nullptr && keptSize_ == n) return std::exchange(kept_, nullptr);
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* block, std::size_t n) noexcept {
    std::allocator<T>().deallocate(kept_, keptSize_);
    kept_ = block;
    keptSize_ = n;
  }

  template <typename U> bool operator==(const LineAllocator<U>&) const noexcept { return true; }

 private:
  T* kept_ = nullptr;
  std::size_t keptSize_ = 0;
};

// Delays beyond this (about 31 years) are treated as "never" rather than overflowing.
constexpr double kLongestDelaySeconds = 1e9;

std::int64_t delayNanoseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  return std::llround(std::min(seconds, kLongestDelaySeconds) * 1e9);
}

// The queues whose tasks the calling thread is running, as a chain of scopes on its stack,
// innermost first. A sync onto another queue adds that queue in front of the caller's; a
// main-queue sync from another thread carries the caller's chain over to the main thread,
// so that a sync back onto any of them runs inline instead of deadlocking. The caller is
// blocked in that sync while its chain is looked at, so the chain outlives every look.
// Kept as a bare pointer, so that no thread owns memory or a destructor for it: a worker
// that retires or outlives the process's exit leaves nothing behind.
struct RunningQueue {
  const Queue* queue;
  const RunningQueue* outer;    // this thread's enclosing scope
  const RunningQueue* carried;  // a main-queue sync's caller, whose chain is held as well
  const char* label;            // the queue's label text, for currentLabelSignalSafe
};
thread_local const RunningQueue* runningQueues = nullptr;

bool isRunning(const RunningQueue* chain, const Queue* queue) {
  for (; chain != nullptr; chain = chain->outer) {
    if (chain->queue == queue || isRunning(chain->carried, queue)) return true;
  }
  return false;
}

class RunningQueueScope {
 public:
  explicit RunningQueueScope(const Queue* queue, const RunningQueue* carried = nullptr)
      : scope_{queue, runningQueues, carried, queue->label().c_str()} {
    runningQueues = &scope_;
  }
  ~RunningQueueScope() { runningQueues = scope_.outer; }
  RunningQueueScope(const RunningQueueScope&) = delete;
  RunningQueueScope& operator=(const RunningQueueScope&) = delete;

 private:
  RunningQueue scope_;
};

// How long a thread about to sleep in a wait for a task's result watches for it first: a
// waiter is often signalled by a task posted a moment earlier, and an event that comes within
// this time costs no thread a sleep and a wake-up.
constexpr auto kSpinTime = std::chrono::microseconds(500);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls a check that is safe without any lock until it holds or the time is up. The thread
// that is to make it true is often woken on this very processor, so the spinner yields it
// now and then instead of holding it for the whole time.
// On a single processor the spinner only holds up that thread, so it does not spin at all.
template <typename Check> bool spinUntil(Check done, std::chrono::steady_clock::time_point until) {
  static const bool worthSpinning = [] {
    cpu_set_t allowed;
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 1;
  }();
  if (!worthSpinning) return done();
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (done()) return true;
      cpuRelax();
    }
    if (std::chrono::steady_clock::now() >= until) return done();
    sched_yield();
  }
}

// A thread that runs pool work (a worker, or the timer thread handing over due deadlines) owes
// the jobs it posts that no awake worker will take, and runs them itself once what it runs
// returns, instead of waking another worker for each: a chain of hops from queue to queue, or
// a handful of short jobs fanned out, then runs on the one thread that is awake. Owed jobs
// wait at most kLongestOwed (and the end of the job running when it passes): then the rest go
// to the pool, so that work fanned out still runs in parallel. A thread hands all it owes to
// the pool before it blocks in any wait that dispatch knows of, so that a task waiting for
// what it posted never waits for itself. The bound is long enough for the small fan-outs of
// an idle process (a periodic check that looks at a few folders and lock files takes about a
// millisecond on a plain disk) to finish on the thread that woke for them, and short beside
// work that gains from running in parallel.
constexpr auto kLongestOwed = std::chrono::milliseconds(2);

struct Posting {
  bool mayDefer = false;
  std::size_t owed = 0;
  // When the first of the jobs owed was posted.
  std::chrono::steady_clock::time_point since;
};
thread_local Posting posting;

// Worker threads shared by every queue. A serial queue borrows one worker while it has
// tasks; each concurrent task takes one. A worker is started whenever a job finds no idle
// one, while fewer than kMaxRunningWorkers are running; a worker blocked in a wait that
// dispatch knows of (a semaphore, a group, a sync onto a queue) is not running, so the work it
// waits for still gets a thread however many workers wait. kMaxWorkers bounds the pool even
// then, and workers above the running limit end once their job is done. A job goes to the
// worker that went idle last, so that the others stay idle long enough to end after
// kIdleTimeout; the last kSpareWorkers idle ones never end, so a timer that fires now and
// then finds a worker waiting instead of starting a thread each time. Workers are detached
// and the pool is never destroyed, so that process exit neither waits for them nor pulls
// memory from under them.
class WorkerPool {
 public:
  static WorkerPool& shared() {
    static WorkerPool* const pool = new WorkerPool;
    return *pool;
  }

  void submit(Task job) {
    std::shared_ptr<Idler> woken;
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
      if (waking_ < jobs_.size()) {
        if (posting.mayDefer) {
          if (posting.owed++ == 0) posting.since = std::chrono::steady_clock::now();
        } else {
          woken = wakeForJobLocked();
        }
      }
    }
    // Outside the lock, so the woken worker does not wake only to wait for it.
    if (woken) woken->wake.notify_one();
  }

  // Hands what the calling thread owes to the pool, when it is about to block.
  void flushOwed() {
    if (posting.owed == 0) return;
    std::unique_lock lock(mutex_);
    handOverOwed(lock);
  }

  // For a thread outside the pool that may defer (the timer thread): runs the jobs it owes,
  // and those they owe in turn, until none is owed or wantedBack() says the thread is wanted
  // for its own work, when what it owes goes to the pool instead.
  template <typename WantedBack> void serveOwed(WantedBack wantedBack) {
    while (posting.owed > 0) {
      const bool handOver = wantedBack();
      std::unique_lock lock(mutex_);
      if (handOver) {
        handOverOwed(lock);
        return;
      }
      if (!takeOwedLocked(lock)) return;
      Task job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
    }
  }

  // Whether the calling thread is one of the pool's workers.
  static bool isWorker() { return isWorker_; }

  void workerBlocked() {
    std::lock_guard lock(mutex_);
    ++blocked_;
    startWorkerIfWanted();
  }

  // As any thread starts to wait: the jobs that other threads owe get workers now, since the
  // wait may be for one of them while its owner is held up (on a lock the waiter holds, say).
  void wakeForOwedJobs() {
    std::shared_ptr<Idler> first;
    std::vector<std::shared_ptr<Idler>> more;
    {
      std::lock_guard lock(mutex_);
      while (waking_ < jobs_.size()) {
        auto woken = takeIdleWorker();
        if (!woken) {
          startWorkerIfWanted();
          break;
        }
        if (!first) {
          first = std::move(woken);
        } else {
          more.push_back(std::move(woken));
        }
      }
    }
    if (first) first->wake.notify_one();
    for (const auto& idler : more) idler->wake.notify_one();
  }

  void workerUnblocked() {
    std::lock_guard lock(mutex_);
    --blocked_;
  }

 private:
  static constexpr std::size_t kMaxRunningWorkers = 64;
  static constexpr std::size_t kMaxWorkers = detail::kMaxWorkerThreads;
  static constexpr auto kIdleTimeout = std::chrono::seconds(5);
  static constexpr std::size_t kSpareWorkers = 4;

  // An idle worker, waiting for takeIdleWorker to hand it a job; shared, so that it can be
  // notified after the lock is let go.
  struct Idler {
    std::condition_variable wake;
    bool woken = false;
  };

  std::size_t running() const { return threads_ - blocked_; }

  // With mutex_ held: marks the worker that went idle last as woken, for the caller to
  // notify; null when none is idle.
  std::shared_ptr<Idler> takeIdleWorker() {
    if (idlers_.empty()) return nullptr;
    std::shared_ptr<Idler> idler = std::move(idlers_.back());
    idlers_.pop_back();
    idler->woken = true;
    ++waking_;
    return idler;
  }

  // With mutex_ held, and released: wakes a worker for each job the calling thread owes that
  // no awake worker will take.
  void handOverOwed(std::unique_lock<std::mutex>& lock) {
    std::size_t owed = std::exchange(posting.owed, 0);
    std::shared_ptr<Idler> first;
    std::vector<std::shared_ptr<Idler>> more;
    for (; owed > 0 && waking_ < jobs_.size(); --owed) {
      auto woken = wakeForJobLocked();
      if (!woken) continue;
      if (!first) {
        first = std::move(woken);
      } else {
        more.push_back(std::move(woken));
      }
    }
    lock.unlock();
    if (first) first->wake.notify_one();
    for (const auto& idler : more) idler->wake.notify_one();
  }

  // With mutex_ held, by a thread that owes jobs and is free to run one: whether it should
  // take the next job from the line now. What it owes beyond that goes to the pool once the
  // jobs have waited long enough (the lock is then released and taken again).
  bool takeOwedLocked(std::unique_lock<std::mutex>& lock) {
    if (jobs_.empty()) {
      posting.owed = 0;  // awake workers took them
      return false;
    }
    if (--posting.owed > 0 && std::chrono::steady_clock::now() - posting.since > kLongestOwed) {
      handOverOwed(lock);
      lock.lock();
    }
    return !jobs_.empty();
  }

  // With mutex_ held: the idle worker to notify for a job nobody takes yet, after starting a
  // worker instead when none is idle.
  std::shared_ptr<Idler> wakeForJobLocked() {
    auto woken = takeIdleWorker();
    if (!woken) startWorkerIfWanted();
    return woken;
  }

  // With mutex_ held: starts a worker for a job that no idle or woken worker will take,
  // within the limits; false when none was started.
  bool startWorkerIfWanted() {
    if (idlers_.size() + waking_ >= jobs_.size() || running() >= kMaxRunningWorkers ||
        threads_ >= kMaxWorkers) {
      return false;
    }
    try {
      startThread([this] { work(); }).detach();
      ++threads_;
      return true;
    } catch (const std::system_error&) {
      // Out of threads: the job waits for a running worker, if there is one.
      if (threads_ == 0) fatal("cannot start a worker thread");
      return false;
    }
  }

  void work() {
    isWorker_ = true;
    // Named so that a per-thread look at the process tells dispatch's threads apart.
    pthread_setname_np(pthread_self(), "dispatch.worker");
    posting.mayDefer = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      // Nothing to do: the worker sleeps at once. A chain of hops does not need it awake, as
      // the worker posting each hop runs it itself (what it owes); watching the line instead
      // only burnt a core whenever the process went idle.
      if (jobs_.empty()) {
        if (!waitIdle(lock)) {
          --threads_;
          return;
        }
        if (jobs_.empty()) continue;  // another worker took it first
      }
      Task job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // captured state dies outside the lock
      lock.lock();
      // More workers run than the limit allows: ones started while others were blocked
      // outlast those waits only as long as their job.
      if (running() > kMaxRunningWorkers) {
        --threads_;
        handOverOwed(lock);
        return;
      }
      // What this worker owes is in the line: it takes the first of it next.
      if (posting.owed > 0) takeOwedLocked(lock);
    }
  }

  // With mutex_ held: waits until woken for a job; false when the worker should end, idle
  // for kIdleTimeout while more than kSpareWorkers workers are idle. One of the spare ones
  // waits without a timeout, which would only wake it to wait again.
  bool waitIdle(std::unique_lock<std::mutex>& lock) {
    const auto idler = std::make_shared<Idler>();
    idlers_.push_back(idler);
    const auto woken = [&] { return idler->woken; };
    if (idlers_.size() > kSpareWorkers && !idler->wake.wait_for(lock, kIdleTimeout, woken)) {
      if (idlers_.size() > kSpareWorkers) {
        idlers_.erase(std::find(idlers_.begin(), idlers_.end(), idler));
        return false;
      }
    }
    idler->wake.wait(lock, woken);
    --waking_;
    return true;
  }

  static thread_local bool isWorker_;

  std::mutex mutex_;
  std::deque<Task, LineAllocator<Task>> jobs_;
  // Idle workers, the one that went idle last at the back.
  std::vector<std::shared_ptr<Idler>> idlers_;
  // Workers woken for a job that have not taken it yet.
  std::size_t waking_ = 0;
  std::size_t threads_ = 0;
  std::size_t blocked_ = 0;
};

thread_local bool WorkerPool::isWorker_ = false;

using detail::BlockedWorkerScope;

// How a wait may look at its condition before it sleeps.
enum class ConditionWatch {
  // Only under the lock: the wait sleeps at once.
  UnderLock,
  // Also without the lock (the condition reads atomics only): the wait watches it for a
  // moment first, as a quick event costs no sleep then.
  WithoutLock,
};

// Waits on the condition in real time; no timeout waits for ever. A worker counts as blocked
// while it sleeps.
template <typename Predicate>
bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
             std::optional<double> timeoutSeconds, Predicate ready,
             ConditionWatch watch = ConditionWatch::UnderLock) {
  if (ready()) return true;
  WorkerPool::shared().flushOwed();
  std::optional<std::chrono::nanoseconds> limit;
  if (timeoutSeconds && *timeoutSeconds < kLongestDelaySeconds) {
    limit = std::chrono::nanoseconds(delayNanoseconds(*timeoutSeconds));
    if (limit->count() == 0) return false;
  }
  const auto start = std::chrono::steady_clock::now();
  if (watch == ConditionWatch::WithoutLock) {
    lock.unlock();
    spinUntil(ready, limit ? start + std::min<std::chrono::nanoseconds>(*limit, kSpinTime)
                           : start + kSpinTime);
    lock.lock();
    if (ready()) return true;
  }
  BlockedWorkerScope blocked;
  if (!limit) {
    cv.wait(lock, ready);
    return true;
  }
  return cv.wait_until(lock, start + *limit, ready);
}

// A sync caller waiting in a queue's line for its turn to hold the queue.
struct SyncTicket {
  std::condition_variable turn;
  // Set under the queue's lock; atomic so that the caller can watch it before it sleeps.
  std::atomic<bool> granted{false};
};

// The queue's hold on a posted job: a job destroyed unrun with its queue is discarded.
struct DiscardJob {
  void operator()(Queue::Job* job) const { job->discard(); }
};
using JobHold = std::unique_ptr<Queue::Job, DiscardJob>;

struct WorkItem {
  Task task;
  SyncTicket* ticket = nullptr;
  bool barrier = false;
  JobHold job{};
};

// Runs a queued item's task or job.
void runWork(Task& task, JobHold& job) {
  if (job) {
    job.release()->run();
  } else {
    task();
  }
}

// What every queue kind shares: label, queue-specific values and delayed blocks. Queued
// tasks keep their queue alive through the worker job that runs them, so dropping the last
// reference does not lose them; a queue dropped while suspended has no such job, and its
// held tasks are destroyed unrun.
class QueueBase : public Queue {
 public:
  explicit QueueBase(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void after(double delaySeconds, Task task) override;

  void setSpecificValue(const void* key, std::shared_ptr<void> value) {
    std::lock_guard lock(specificsMutex_);
    if (value) {
      specifics_[key] = std::move(value);
    } else {
      specifics_.erase(key);
    }
  }
  std::shared_ptr<void> specificValue(const void* key) const {
    std::lock_guard lock(specificsMutex_);
    auto found = specifics_.find(key);
    return found == specifics_.end() ? nullptr : found->second;
  }

 private:
  const std::string label_;
  mutable std::mutex specificsMutex_;
  std::map<const void*, std::shared_ptr<void>> specifics_;
};

// Runs its tasks one at a time, in order, on a borrowed worker. A sync caller waits in the
// same line and, when its turn comes, runs its task on its own thread while the queue is
// held for it.
class SerialQueue final : public QueueBase {
 public:
  using QueueBase::QueueBase;
  Kind kind() const override { return Kind::Serial; }

  void async(Task task) override {
    {
      std::lock_guard lock(mutex_);
      items_.push_back({std::move(task)});
      if (!claimDrain()) return;
    }
    startDrain();
  }

  void asyncJob(Job* job) override {
    {
      std::lock_guard lock(mutex_);
      items_.push_back({nullptr, nullptr, false, JobHold(job)});
      if (!claimDrain()) return;
    }
    startDrain();
  }

  void sync(const Task& task) override {
    if (isCurrent()) {
      RunningQueueScope running(this);
      task();
      return;
    }
    acquire();
    struct Release {
      SerialQueue* queue;
      ~Release() { queue->release(); }
    } release{this};
    RunningQueueScope running(this);
    task();
  }

  void barrierAsync(Task task) override { async(std::move(task)); }
  void barrierSync(const Task& task) override { sync(task); }

  void suspend() override {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
  }

  void resume() override {
    {
      std::lock_guard lock(mutex_);
      if (suspendCount_ == 0) fatal("Queue::resume() without a matching suspend()");
      --suspendCount_;
      if (!claimDrain()) return;
    }
    startDrain();
  }

 private:
  // With mutex_ held: whether the caller is to start a drain, which it does once it has let
  // go of the lock, so that the worker it wakes does not wake only to wait for that lock.
  // The queue then holds itself until the drain ends, as a queued task keeps its queue alive.
  bool claimDrain() {
    if (busy_ || suspendCount_ > 0 || items_.empty()) return false;
    busy_ = true;
    keepAlive_ = std::static_pointer_cast<SerialQueue>(shared_from_this());
    return true;
  }

  // The job holds a plain pointer, which fits in the task itself: waking the queue for a job
  // posted to it allocates nothing.
  void startDrain() {
    WorkerPool::shared().submit([this] { drain(); });
  }

  void drain() {
    // Let go once the lock is: it may be the last reference.
    std::shared_ptr<SerialQueue> self;
    std::unique_lock lock(mutex_);
    while (suspendCount_ == 0 && !items_.empty()) {
      WorkItem item = std::move(items_.front());
      items_.pop_front();
      if (item.ticket) {
        // The queue now belongs to the sync caller, who releases it when done.
        item.ticket->granted = true;
        item.ticket->turn.notify_one();
        return;
      }
      lock.unlock();
      {
        RunningQueueScope running(this);
        runWork(item.task, item.job);
      }
      item.task = nullptr;
      lock.lock();
    }
    busy_ = false;
    self = std::move(keepAlive_);
  }

  void acquire() {
    std::unique_lock lock(mutex_);
    if (!busy_ && suspendCount_ == 0 && items_.empty()) {
      busy_ = true;
      return;
    }
    SyncTicket ticket;
    items_.push_back({nullptr, &ticket});
    if (claimDrain()) {
      lock.unlock();
      startDrain();
      lock.lock();
    }
    waitFor(
        ticket.turn, lock, std::nullopt, [&] { return ticket.granted.load(); },
        ConditionWatch::WithoutLock);
  }

  void release() {
    std::shared_ptr<SerialQueue> self;  // let go once the lock is
    {
      std::lock_guard lock(mutex_);
      busy_ = false;
      if (!claimDrain()) {
        self = std::move(keepAlive_);
        return;
      }
    }
    startDrain();
  }

  std::mutex mutex_;
  std::deque<WorkItem, LineAllocator<WorkItem>> items_;
  // A worker or a sync caller holds the queue.
  bool busy_ = false;
  int suspendCount_ = 0;
  // Set from a claimed drain until the queue is let go.
  std::shared_ptr<SerialQueue> keepAlive_;
};

// Runs its tasks in parallel, each on a worker, in the order they were submitted; a barrier
// waits for the tasks before it and holds back the ones after it. The global queues are
// concurrent queues that, as on the platform, ignore suspension and treat barriers as
// plain tasks.
class ConcurrentQueue final : public QueueBase {
 public:
  ConcurrentQueue(std::string label, bool global) : QueueBase(std::move(label)), global_(global) {}
  Kind kind() const override { return Kind::Concurrent; }

  void async(Task task) override { enqueue({std::move(task), nullptr, false}); }
  void asyncJob(Job* job) override { enqueue({nullptr, nullptr, false, JobHold(job)}); }
  void barrierAsync(Task task) override { enqueue({std::move(task), nullptr, !global_}); }
  void sync(const Task& task) override { runSync(task, false); }
  void barrierSync(const Task& task) override { runSync(task, !global_); }

  void suspend() override {
    if (global_) return;
    std::lock_guard lock(mutex_);
    ++suspendCount_;
  }

  void resume() override {
    if (global_) return;
    Started started;
    {
      std::lock_guard lock(mutex_);
      if (suspendCount_ == 0) fatal("Queue::resume() without a matching suspend()");
      --suspendCount_;
      startReady(started);
    }
    started.submit();
  }

 private:
  // Jobs for the pool that startReady found, handed over once the queue's lock is let go, so
  // that a worker woken for one does not wake only to wait for that lock.
  class Started {
   public:
    void add(Task job) {
      if (!first_) {
        first_ = std::move(job);
      } else {
        more_.push_back(std::move(job));
      }
    }
    void submit() {
      if (!first_) return;
      WorkerPool::shared().submit(std::move(first_));
      for (Task& job : more_) WorkerPool::shared().submit(std::move(job));
    }

   private:
    Task first_;
    std::vector<Task> more_;
  };

  void enqueue(WorkItem item) {
    Started started;
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      startReady(started);
    }
    started.submit();
  }

  // With mutex_ held: starts tasks from the front of the line while the rules allow.
  void startReady(Started& started) {
    while (suspendCount_ == 0 && !items_.empty() && !barrierRunning_) {
      if (items_.front().barrier) {
        if (running_ > 0) return;
        barrierRunning_ = true;
      } else {
        ++running_;
      }
      WorkItem item = std::move(items_.front());
      items_.pop_front();
      if (item.ticket) {
        item.ticket->granted = true;
        item.ticket->turn.notify_one();
        continue;
      }
      // The pool runs every job it is given, so the job leaves its hold here.
      started.add([self = std::static_pointer_cast<ConcurrentQueue>(shared_from_this()),
                   task = std::move(item.task), job = item.job.release(),
                   barrier = item.barrier]() mutable {
        {
          RunningQueueScope running(self.get());
          if (job) {
            job->run();
          } else {
            task();
          }
        }
        task = nullptr;
        self->finished(barrier);
      });
    }
  }

  void finished(bool barrier) {
    Started started;
    {
      std::lock_guard lock(mutex_);
      if (barrier) {
        barrierRunning_ = false;
      } else {
        --running_;
      }
      startReady(started);
    }
    started.submit();
  }

  void runSync(const Task& task, bool barrier) {
    if (isCurrent()) {
      RunningQueueScope running(this);
      task();
      return;
    }
    {
      std::unique_lock lock(mutex_);
      bool free =
          suspendCount_ == 0 && items_.empty() && !barrierRunning_ && (!barrier || running_ == 0);
      if (free) {
        if (barrier) {
          barrierRunning_ = true;
        } else {
          ++running_;
        }
      } else {
        SyncTicket ticket;
        items_.push_back({nullptr, &ticket, barrier});
        Started started;
        startReady(started);
        lock.unlock();
        started.submit();
        lock.lock();
        waitFor(
            ticket.turn, lock, std::nullopt, [&] { return ticket.granted.load(); },
            ConditionWatch::WithoutLock);
      }
    }
    struct Finish {
      ConcurrentQueue* queue;
      bool barrier;
      ~Finish() { queue->finished(barrier); }
    } finish{this, barrier};
    RunningQueueScope running(this);
    task();
  }

  const bool global_;
  std::mutex mutex_;
  std::deque<WorkItem> items_;
  std::size_t running_ = 0;
  bool barrierRunning_ = false;
  int suspendCount_ = 0;
};

// A sync onto the main queue from another thread: the main thread runs the task and
// signals the waiting caller.
struct MainSync {
  MainSync(const Task* task, const RunningQueue* callers) : task(task), callers(callers) {}
  const Task* task;
  const RunningQueue* callers;
  bool done = false;
  std::condition_variable finished;
};

struct MainItem {
  Task task;
  MainSync* sync = nullptr;
  JobHold job{};
};

// The main thread's queue: tasks wait here until the main thread drains them (RunLoop).
class MainQueue final : public QueueBase {
 public:
  MainQueue() : QueueBase(kMainQueueLabel) {}
  Kind kind() const override { return Kind::Main; }

  void async(Task task) override {
    {
      std::lock_guard lock(mutex_);
      items_.push_back({std::move(task)});
      ready_.notify_all();
    }
    wakeUp();
  }

  void asyncJob(Job* job) override {
    {
      std::lock_guard lock(mutex_);
      items_.push_back({nullptr, nullptr, JobHold(job)});
      ready_.notify_all();
    }
    wakeUp();
  }

  void sync(const Task& task) override {
    if (RunLoop::isMainThread() || isCurrent()) {
      RunningQueueScope running(this);
      task();
      return;
    }
    MainSync sync{&task, runningQueues};
    {
      std::lock_guard lock(mutex_);
      items_.push_back({nullptr, &sync});
      ready_.notify_all();
    }
    wakeUp();
    std::unique_lock lock(mutex_);
    waitFor(sync.finished, lock, std::nullopt, [&] { return sync.done; });
  }

  void barrierAsync(Task task) override { async(std::move(task)); }
  void barrierSync(const Task& task) override { sync(task); }

  void suspend() override {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
  }

  void resume() override {
    {
      std::lock_guard lock(mutex_);
      if (suspendCount_ == 0) fatal("Queue::resume() without a matching suspend()");
      if (--suspendCount_ > 0 || items_.empty()) return;
      ready_.notify_all();
    }
    wakeUp();
  }

  bool runNext() {
    std::unique_lock lock(mutex_);
    if (suspendCount_ > 0 || items_.empty()) return false;
    MainItem item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    if (!item.sync) {
      try {
        RunningQueueScope running(this);
        runWork(item.task, item.job);
      } catch (const Exception& exception) {
        const auto hook = uncaughtExceptionHook();
        if (!hook) throw;
        (*hook)(exception);
      }
      item.task = nullptr;
      return true;
    }
    struct Signal {
      MainQueue* queue;
      MainSync* sync;
      ~Signal() {
        std::lock_guard lock(queue->mutex_);
        sync->done = true;
        sync->finished.notify_one();
      }
    } signal{this, item.sync};
    RunningQueueScope running(this, item.sync->callers);
    (*item.sync->task)();
    return true;
  }

  void waitForTask(std::chrono::steady_clock::time_point until) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, until, [this] { return suspendCount_ == 0 && !items_.empty(); });
  }

  void setWakeUpHook(std::function<void()> hook) {
    auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
    std::lock_guard lock(hookMutex_);
    hook_.swap(shared);
  }

  void setUncaughtExceptionHook(std::function<void(const Exception&)> hook) {
    auto shared =
        hook ? std::make_shared<const std::function<void(const Exception&)>>(std::move(hook))
             : nullptr;
    std::lock_guard lock(hookMutex_);
    uncaughtExceptionHook_.swap(shared);
  }

 private:
  void wakeUp() {
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::lock_guard lock(hookMutex_);
      hook = hook_;
    }
    if (hook) (*hook)();
  }

  std::shared_ptr<const std::function<void(const Exception&)>> uncaughtExceptionHook() {
    std::lock_guard lock(hookMutex_);
    return uncaughtExceptionHook_;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<MainItem> items_;
  int suspendCount_ = 0;
  std::mutex hookMutex_;
  std::shared_ptr<const std::function<void()>> hook_;
  std::shared_ptr<const std::function<void(const Exception&)>> uncaughtExceptionHook_;
};

MainQueue& mainQueue() { return static_cast<MainQueue&>(*Queue::main()); }

// Holds the deadlines of delayed blocks and timer firings, measured in nanoseconds of the
// installed Clock's uptime. One thread is on duty and waits for the earliest: with a real
// clock it sleeps until then; while a ManualClock is installed it sleeps until woken and only
// hands over deadlines already due (a timer set to start now), ManualClock::advance handing
// over the rest itself. Passes over due deadlines never overlap, so when advance returns every
// due deadline has been handed to its queue.
//
// The thread on duty runs the work it hands over itself (see Posting), so that a timer firing
// in an idle process wakes one thread, not that one and a worker. It stops before a job when
// the next deadline is near, and a job of it that blocks in a wait passes the duty on to a
// thread on standby (started when there is none), so a firing is late at most by the length
// of one job that runs without blocking.
class DeadlineScheduler {
 public:
  // Called with how late (nanoseconds) the deadline was handed over.
  using Fire = std::function<void(std::int64_t lateNanoseconds)>;

  static DeadlineScheduler& shared() {
    static DeadlineScheduler* const scheduler = new DeadlineScheduler;
    return *scheduler;
  }

  std::uint64_t schedule(std::int64_t delayNanoseconds, Fire fire) {
    std::lock_guard lock(mutex_);
    if (!threadStarted_) {
      threadStarted_ = true;
      startThreadLocked(true);
    }
    Key key{now() + delayNanoseconds, ++lastId_};
    if (entries_.empty() || key < entries_.begin()->first) wakeLocked();
    entries_.emplace(key, std::move(fire));
    deadlines_.emplace(key.id, key.deadline);
    return key.id;
  }

  void cancel(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto found = deadlines_.find(id);
    if (found == deadlines_.end()) return;
    entries_.erase(Key{found->second, id});
    deadlines_.erase(found);
  }

  void replaceClock(const std::function<void()>& swap) {
    std::lock_guard lock(mutex_);
    std::int64_t before = now();
    swap();
    std::int64_t shift = now() - before;
    if (shift != 0 && !entries_.empty()) {
      std::map<Key, Fire> shifted;
      for (auto& [key, fire] : entries_) {
        shifted.emplace(Key{key.deadline + shift, key.id}, std::move(fire));
        deadlines_[key.id] = key.deadline + shift;
      }
      entries_.swap(shifted);
    }
    wakeLocked();
  }

  void runDue() {
    std::lock_guard pass(passMutex_);
    for (;;) {
      std::unique_lock lock(mutex_);
      if (entries_.empty()) return;
      auto first = entries_.begin();
      std::int64_t current = now();
      if (first->first.deadline > current) return;
      std::int64_t late = current - first->first.deadline;
      Fire fire = std::move(first->second);
      deadlines_.erase(first->first.id);
      entries_.erase(first);
      lock.unlock();
      fire(late);
    }
  }

  // Called as the calling thread is about to block: if it is the thread on duty, running a job
  // it handed over, another thread takes the duty meanwhile.
  void leaveDutyIfServing() {
    if (!serving) return;
    serving = false;
    std::lock_guard lock(mutex_);
    dutyTaken_ = false;
    if (standby_ > 0) {
      standbyWake_.notify_one();
    } else {
      startThreadLocked();
    }
  }

 private:
  struct Key {
    std::int64_t deadline;
    std::uint64_t id;  // keeps equal deadlines in the order they were scheduled
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  static std::int64_t now() { return std::llround(Clock::current().uptime() * 1e9); }

  void wakeLocked() {
    woken_ = true;
    wake_.notify_one();
  }

  // With mutex_ held. A stand-in that cannot be started leaves the deadlines to the thread that
  // left the duty, once its job ends.
  void startThreadLocked(bool first = false) {
    try {
      startThread([this] { loop(); }).detach();
    } catch (const std::system_error&) {
      if (first) fatal("cannot start the timer thread");
    }
  }

  // Whether the next deadline is close enough that the thread on duty should wait for it
  // rather than run another job first.
  bool deadlineNear() {
    std::lock_guard lock(mutex_);
    return !entries_.empty() && entries_.begin()->first.deadline - now() < kServeMargin;
  }

  void loop() {
    pthread_setname_np(pthread_self(), "dispatch.timer");
    bool onDuty = false;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!onDuty) {
        ++standby_;
        standbyWake_.wait(lock, [this] { return !dutyTaken_; });
        --standby_;
        dutyTaken_ = true;
        onDuty = true;
      }
      serving = true;
      lock.unlock();
      posting.mayDefer = true;
      runDue();
      WorkerPool::shared().serveOwed([this] { return deadlineNear(); });
      posting.mayDefer = false;
      lock.lock();
      if (!serving) {
        // A job blocked and another thread took the duty: this one waits on standby.
        onDuty = false;
        continue;
      }
      serving = false;
      if (!woken_) {
        bool manual = dynamic_cast<const ManualClock*>(&Clock::current()) != nullptr;
        if (entries_.empty() || manual) {
          wake_.wait(lock, [this] { return woken_; });
        } else {
          std::int64_t wait = entries_.begin()->first.deadline - now();
          if (wait > 0) {
            wake_.wait_for(lock, std::chrono::nanoseconds(wait), [this] { return woken_; });
          }
        }
      }
      woken_ = false;
    }
  }

  // How near the next deadline may be for the thread on duty to run another job first.
  static constexpr std::int64_t kServeMargin = 2'000'000;
  // Whether the calling thread is on duty and running the work it handed over.
  static thread_local bool serving;

  std::mutex passMutex_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable standbyWake_;
  bool woken_ = false;
  bool threadStarted_ = false;
  bool dutyTaken_ = false;
  std::size_t standby_ = 0;
  std::uint64_t lastId_ = 0;
  std::map<Key, Fire> entries_;
  std::unordered_map<std::uint64_t, std::int64_t> deadlines_;
};

thread_local bool DeadlineScheduler::serving = false;

void QueueBase::after(double delaySeconds, Task task) {
  std::int64_t delay = delayNanoseconds(delaySeconds);
  if (delay == 0) {
    async(std::move(task));
    return;
  }
  // The pending block keeps the queue alive, as a queued task would.
  DeadlineScheduler::shared().schedule(
      delay, [queue = shared_from_this(), task = std::move(task)](std::int64_t) mutable {
        queue->async(std::move(task));
      });
}

// A timer armed on the deadline scheduler. Firings that come while it is suspended are
// remembered and delivered once on resume; firings that come while an earlier event still
// waits on the queue merge into it. A repeating timer keeps its phase when a firing comes
// on time; when it missed whole intervals it fires once and counts the next interval from
// now. Leeway is not used: firings are never deliberately late. cancel() puts the cancel
// handler on the queue at once, suspended or not. The scheduler and queued events hold the
// timer weakly: dropping the last reference without cancel() stops it at once, without
// running the cancel handler.
class Timer final : public TimerSource {
 public:
  explicit Timer(QueuePtr queue) : queue_(std::move(queue)) {}

  ~Timer() override {
    if (entry_ != 0) DeadlineScheduler::shared().cancel(entry_);
  }

  void setTimer(double startDelaySeconds, std::optional<double> intervalSeconds,
                double /*leewaySeconds*/) override {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    interval_ = 0;
    if (intervalSeconds && *intervalSeconds > 0) {
      interval_ = std::max<std::int64_t>(1, delayNanoseconds(*intervalSeconds));
    }
    pending_ = false;
    arm(delayNanoseconds(startDelaySeconds));
  }

  void setEventHandler(Task handler) override {
    std::unique_lock lock(mutex_);
    if (!cancelled_) handler_.swap(handler);
    lock.unlock();  // the old handler dies outside the lock
  }

  void setCancelHandler(Task handler) override {
    std::unique_lock lock(mutex_);
    if (!cancelled_) cancelHandler_.swap(handler);
    lock.unlock();
  }

  void resume() override {
    std::unique_lock lock(mutex_);
    if (suspendCount_ == 0) fatal("TimerSource::resume() without a matching suspend()");
    if (--suspendCount_ > 0 || !pending_ || cancelled_) return;
    pending_ = false;
    deliver(lock);
  }

  void suspend() override {
    std::lock_guard lock(mutex_);
    ++suspendCount_;
  }

  void cancel() override {
    Task handler;
    Task cancelHandler;
    {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
      cancelled_ = true;
      if (entry_ != 0) DeadlineScheduler::shared().cancel(entry_);
      entry_ = 0;
      handler.swap(handler_);
      cancelHandler.swap(cancelHandler_);
    }
    if (cancelHandler) queue_->async(std::move(cancelHandler));
  }

  bool isCancelled() const override {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  // With mutex_ held.
  void arm(std::int64_t delay) {
    auto& scheduler = DeadlineScheduler::shared();
    if (entry_ != 0) scheduler.cancel(entry_);
    entry_ = scheduler.schedule(
        delay, [weak = weak_from_this(), generation = ++generation_](std::int64_t late) {
          if (auto self = std::static_pointer_cast<Timer>(weak.lock())) {
            self->fired(generation, late);
          }
        });
  }

  void fired(std::uint64_t generation, std::int64_t late) {
    std::unique_lock lock(mutex_);
    if (cancelled_ || generation != generation_) return;
    entry_ = 0;
    if (interval_ > 0) arm(late < interval_ ? interval_ - late : interval_);
    if (suspendCount_ > 0) {
      pending_ = true;
      return;
    }
    deliver(lock);
  }

  // Puts one event on the queue unless one is already waiting there; releases the lock.
  void deliver(std::unique_lock<std::mutex>& lock) {
    if (eventQueued_) return;
    eventQueued_ = true;
    lock.unlock();
    queue_->async([weak = weak_from_this()] {
      if (auto self = std::static_pointer_cast<Timer>(weak.lock())) self->runEvent();
    });
  }

  void runEvent() {
    Task handler;
    {
      std::lock_guard lock(mutex_);
      eventQueued_ = false;
      if (cancelled_) return;
      handler = handler_;
    }
    if (handler) handler();
  }

  const QueuePtr queue_;
  mutable std::mutex mutex_;
  Task handler_;
  Task cancelHandler_;
  std::int64_t interval_ = 0;  // 0: one-shot
  std::uint64_t entry_ = 0;
  std::uint64_t generation_ = 0;
  int suspendCount_ = 1;
  bool pending_ = false;
  bool eventQueued_ = false;
  bool cancelled_ = false;
};

const Queue* innermostQueue() {
  if (runningQueues != nullptr) return runningQueues->queue;
  return RunLoop::isMainThread() ? Queue::main().get() : nullptr;
}

}  // namespace

QueuePtr Queue::serial(std::string label) {
  return std::make_shared<SerialQueue>(std::move(label));
}

QueuePtr Queue::concurrent(std::string label) {
  return std::make_shared<ConcurrentQueue>(std::move(label), false);
}

QueuePtr Queue::global(QoS qos) {
  // Never destroyed: tasks may still be submitted while the process exits.
  static const auto* const queues = new std::array<QueuePtr, 5>{
      std::make_shared<ConcurrentQueue>("global.background-qos", true),
      std::make_shared<ConcurrentQueue>("global.utility-qos", true),
      std::make_shared<ConcurrentQueue>("global.default-qos", true),
      std::make_shared<ConcurrentQueue>("global.user-initiated-qos", true),
      std::make_shared<ConcurrentQueue>("global.user-interactive-qos", true),
  };
  return (*queues)[static_cast<std::size_t>(qos)];
}

QueuePtr Queue::main() {
  static const auto* const queue = new QueuePtr(std::make_shared<MainQueue>());
  return *queue;
}

bool Queue::isCurrent() const {
  if (isRunning(runningQueues, this)) return true;
  // The main thread holds the main queue whatever else it is running.
  return kind() == Kind::Main && RunLoop::isMainThread();
}

std::string Queue::currentLabel() {
  const Queue* queue = innermostQueue();
  return queue ? queue->label() : std::string();
}

// innermostQueue() without Queue::main(), whose first call would allocate, and in plain loads:
// the crash reporter's capture signal runs it wherever the thread is, inside the thread
// checker's runtime too, which that checker's calls would re-enter.
__attribute__((no_sanitize("thread"))) const char* Queue::currentLabelSignalSafe() {
  if (runningQueues != nullptr) return runningQueues->label;
  return RunLoop::isMainThread() ? kMainQueueLabel : nullptr;
}

void Queue::setSpecific(const void* key, std::shared_ptr<void> value) {
  if (auto* queue = dynamic_cast<QueueBase*>(this)) queue->setSpecificValue(key, std::move(value));
}

std::shared_ptr<void> Queue::specific(const void* key) const {
  auto* queue = dynamic_cast<const QueueBase*>(this);
  return queue ? queue->specificValue(key) : nullptr;
}

std::shared_ptr<void> Queue::getSpecific(const void* key) {
  const Queue* queue = innermostQueue();
  return queue ? queue->specific(key) : nullptr;
}

// Entering and leaving are one atomic step each, so that the members of a group that many
// threads use (every promise hop is one) neither contend for its lock nor take it. One word
// holds the members (low half) and the watchers (high half: threads in wait() and held
// notifications); only a last leave that finds watchers takes the lock, to wake them, and
// one that finds none touches nothing of the group after its step, which may be the group's
// last moment.
struct Group::State {
  static constexpr std::uint64_t kMember = 1;
  static constexpr std::uint64_t kWatcher = std::uint64_t{1} << 32;
  static std::uint64_t members(std::uint64_t word) { return word & (kWatcher - 1); }

  std::atomic<std::uint64_t> word{0};
  std::mutex mutex;
  std::condition_variable empty;
  std::vector<std::pair<QueuePtr, Task>> notifications;

  // False when this leave would empty the group with watchers to wake, left to leaveLast.
  bool leaveQuietly() {
    std::uint64_t current = word.load(std::memory_order_relaxed);
    for (;;) {
      if (members(current) == 0) fatal("Group::leave() without a matching enter()");
      if (members(current) == 1 && current >= kWatcher) return false;
      if (word.compare_exchange_weak(current, current - kMember, std::memory_order_acq_rel,
                                     std::memory_order_relaxed)) {
        return true;
      }
    }
  }

  void leaveLast() {
    std::uint64_t before = word.fetch_sub(kMember, std::memory_order_acq_rel);
    if (members(before) == 0) fatal("Group::leave() without a matching enter()");
    if (members(before) > 1 || before < kWatcher) return;
    std::vector<std::pair<QueuePtr, Task>> due;
    {
      // Waiters registered under the lock, so each is waiting by now and is woken.
      std::lock_guard lock(mutex);
      empty.notify_all();
      // A member that entered since keeps the notifications for its own leave.
      if (members(word.load(std::memory_order_acquire)) == 0) {
        due.swap(notifications);
        word.fetch_sub(kWatcher * due.size(), std::memory_order_relaxed);
      }
    }
    for (auto& [queue, task] : due) queue->async(std::move(task));
  }

  void leave() {
    if (!leaveQuietly()) leaveLast();
  }
};

Group::Group() : state_(std::make_shared<State>()) {}

void Group::enter() { state_->word.fetch_add(State::kMember, std::memory_order_relaxed); }

void Group::leave() {
  if (state_->leaveQuietly()) return;
  // A woken waiter may return and destroy the group while this call still wakes the others:
  // the state lives until the call is done.
  std::shared_ptr<State> state = state_;
  state->leaveLast();
}

void Group::async(const QueuePtr& queue, Task task) {
  enter();
  queue->async([state = state_, task = std::move(task)]() mutable {
    struct Leave {
      State* state;
      ~Leave() { state->leave(); }
    } leave{state.get()};
    task();
    task = nullptr;
  });
}

bool Group::wait(std::optional<double> timeoutSeconds) {
  State& state = *state_;
  if (State::members(state.word.load(std::memory_order_acquire)) == 0) return true;
  std::unique_lock lock(state.mutex);
  state.word.fetch_add(State::kWatcher, std::memory_order_acq_rel);
  const auto isEmpty = [&] {
    return State::members(state.word.load(std::memory_order_acquire)) == 0;
  };
  bool emptied = waitFor(state.empty, lock, timeoutSeconds, isEmpty, ConditionWatch::WithoutLock);
  state.word.fetch_sub(State::kWatcher, std::memory_order_relaxed);
  return emptied;
}

void Group::notify(const QueuePtr& queue, Task task) {
  {
    State& state = *state_;
    std::lock_guard lock(state.mutex);
    // Counted as a watcher from before the test, so a leave that empties the group after it
    // sees the notification.
    if (State::members(state.word.fetch_add(State::kWatcher, std::memory_order_acq_rel)) > 0) {
      state.notifications.emplace_back(queue, std::move(task));
      return;
    }
    state.word.fetch_sub(State::kWatcher, std::memory_order_relaxed);
  }
  queue->async(std::move(task));
}

struct Semaphore::State {
  std::mutex mutex;
  std::condition_variable signalled;
  // Changed under the lock; atomic so that a waiter can watch it before it sleeps.
  std::atomic<long> value;
};

Semaphore::Semaphore(long value) : state_(std::make_shared<State>()) { state_->value = value; }

void Semaphore::signal() {
  std::lock_guard lock(state_->mutex);
  state_->value.fetch_add(1, std::memory_order_relaxed);
  state_->signalled.notify_one();
}

bool Semaphore::wait(std::optional<double> timeoutSeconds) {
  std::unique_lock lock(state_->mutex);
  State& state = *state_;
  if (!waitFor(
          state.signalled, lock, timeoutSeconds,
          [&] { return state.value.load(std::memory_order_relaxed) > 0; },
          ConditionWatch::WithoutLock)) {
    return false;
  }
  state.value.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

std::shared_ptr<TimerSource> TimerSource::create(QueuePtr queue) {
  return std::make_shared<Timer>(std::move(queue));
}

namespace detail {

BlockedWorkerScope::BlockedWorkerScope() : worker_(WorkerPool::isWorker()) {
  WorkerPool::shared().flushOwed();
  WorkerPool::shared().wakeForOwedJobs();
  DeadlineScheduler::shared().leaveDutyIfServing();
  if (worker_) WorkerPool::shared().workerBlocked();
}

BlockedWorkerScope::~BlockedWorkerScope() {
  if (worker_) WorkerPool::shared().workerUnblocked();
}

OwedPostingScope::OwedPostingScope() : deferred_(posting.mayDefer) { posting.mayDefer = true; }

OwedPostingScope::~OwedPostingScope() {
  WorkerPool::shared().flushOwed();
  posting.mayDefer = deferred_;
}

void runOwedJobs(const std::function<bool()>& wantedBack) {
  WorkerPool::shared().serveOwed(wantedBack);
}

void handOwedJobsToPool() { WorkerPool::shared().flushOwed(); }

bool runNextMainQueueTask() { return mainQueue().runNext(); }

void waitForMainQueueTask(std::chrono::steady_clock::time_point until) {
  mainQueue().waitForTask(until);
}

void setMainQueueWakeUpHook(std::function<void()> hook) {
  mainQueue().setWakeUpHook(std::move(hook));
}

void setMainQueueUncaughtExceptionHook(std::function<void(const Exception&)> hook) {
  mainQueue().setUncaughtExceptionHook(std::move(hook));
}

void replaceClock(const std::function<void()>& swap) {
  DeadlineScheduler::shared().replaceClock(swap);
}

void runDueDeadlines() { DeadlineScheduler::shared().runDue(); }

}  // namespace detail
}  // namespace platform
