/*
 * Runs units of work on dispatch queues, a bounded number at a time, gated by their dependencies.
 * Each Operation keeps its flags and hooks behind its own mutex, and the OperationQueue state
 * keeps a waiting deque, a running list and a count of slots in use. Two hooks link them.
 * readinessChanged, set in addOperation, calls startReady when an operation is cancelled or one of
 * its dependencies completes. finishedHook, set in startReady, calls operationFinished, which
 * frees the slot and starts more. start runs main, and then finish for a synchronous operation;
 * finish runs the completion block, marks the operation completed, notifies its dependents and
 * calls the queue hook last.
 */
#include "platform/operation_queue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include "platform/dispatch_internal.h"
#include "platform/error.h"

namespace platform {

// Every field is read and written under mutex. Hooks are copied out under the lock and called
// after it is released, so a hook may take the queue lock and other operations' locks without
// holding this one.
struct Operation::State {
  mutable std::mutex mutex;
  std::condition_variable completedChanged;
  Task block;
  Task completion;
  bool started = false;
  bool executing = false;
  bool finished = false;
  bool cancelled = false;
  // Finished and the completion block returned: dependents and queues go on from here.
  bool completed = false;
  // Set once by addOperation and never cleared, so an operation can join one queue in its whole
  // life.
  bool enqueued = false;
  std::vector<std::shared_ptr<Operation>> dependencies;
  // Dependents are weak while dependencies are strong, so a pair of linked operations does not
  // keep itself alive through a cycle of owners.
  std::vector<std::weak_ptr<Operation>> dependents;
  // Set by the queue holding the operation.
  std::function<void()> readinessChanged;
  std::function<void()> finishedHook;
};

namespace detail {

struct OperationAccess {
  static Operation::State& state(Operation& operation) { return *operation.state_; }

  static bool isCompleted(const Operation& operation) {
    std::lock_guard lock(operation.state_->mutex);
    return operation.state_->completed;
  }

  // The hook runs outside the lock because startReady calls isReady and isCancelled, which lock
  // operations again.
  static void notifyReadinessChanged(Operation& operation) {
    std::function<void()> hook;
    {
      std::lock_guard lock(operation.state_->mutex);
      hook = operation.state_->readinessChanged;
    }
    if (hook) hook();
  }
};

}  // namespace detail

using detail::OperationAccess;

Operation::Operation() : state_(std::make_unique<State>()) {}

Operation::Operation(Task block) : Operation() { state_->block = std::move(block); }

Operation::~Operation() = default;

void Operation::start() {
  bool cancelled;
  {
    std::unique_lock lock(state_->mutex);
    if (state_->finished) {
      // An operation that ended itself while it waited (a cancel that also finishes it) is
      // started by its queue all the same, which counts it as running until told it ended.
      // While that ending is still under way, finish() tells the queue itself, last.
      std::function<void()> finishedHook;
      if (state_->completed) finishedHook.swap(state_->finishedHook);
      lock.unlock();
      if (finishedHook) finishedHook();
      return;
    }
    // A second start, including one made by hand on a queued operation, returns here without
    // running main again.
    if (state_->started) return;
    state_->started = true;
    cancelled = state_->cancelled;
    // An operation cancelled before it started never counts as executing; it goes straight to
    // finish with no call to main.
    state_->executing = !cancelled;
  }
  if (cancelled) {
    finish();
    return;
  }
  main();
  // An asynchronous operation stays executing after main returns, until it calls finish itself.
  if (!isAsynchronous()) finish();
}

void Operation::main() {
  Task block;
  {
    std::lock_guard lock(state_->mutex);
    // Taking the block out means it runs at most once and is released when main returns.
    block.swap(state_->block);
  }
  if (block) block();
}

void Operation::finish() {
  Task completion;
  {
    std::lock_guard lock(state_->mutex);
    // Only the first call to finish runs the completion block, the dependents' notices and the
    // hook.
    if (state_->finished) return;
    state_->executing = false;
    state_->finished = true;
    completion.swap(state_->completion);
  }
  if (completion) completion();
  completion = nullptr;

  std::vector<std::weak_ptr<Operation>> dependents;
  std::function<void()> finishedHook;
  {
    std::lock_guard lock(state_->mutex);
    // completed, not finished, is what isReady of dependents and waitUntilFinished look at, so
    // both wait until the completion block has returned.
    state_->completed = true;
    state_->readinessChanged = nullptr;
    // Copied so that each dependent's hook runs without this lock held.
    dependents = state_->dependents;
    finishedHook.swap(state_->finishedHook);
    state_->completedChanged.notify_all();
  }
  for (auto& weak : dependents) {
    if (auto dependent = weak.lock()) OperationAccess::notifyReadinessChanged(*dependent);
  }
  // Last: the queue may drop its reference to this operation here.
  if (finishedHook) finishedHook();
}

void Operation::cancel() {
  std::function<void()> hook;
  {
    std::lock_guard lock(state_->mutex);
    // A cancelled operation counts as ready, so the hook lets the queue start it now, even when it
    // has no free slot.
    if (state_->cancelled || state_->finished) return;
    state_->cancelled = true;
    hook = state_->readinessChanged;
  }
  if (hook) hook();
}

bool Operation::isCancelled() const {
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

bool Operation::isExecuting() const {
  std::lock_guard lock(state_->mutex);
  return state_->executing;
}

bool Operation::isFinished() const {
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

bool Operation::isReady() const {
  std::vector<std::shared_ptr<Operation>> dependencies;
  {
    std::lock_guard lock(state_->mutex);
    // When cancelled, dependencies are not checked at all. An empty list is ready, since all_of
    // over nothing is true.
    if (state_->cancelled) return true;
    dependencies = state_->dependencies;
  }
  // Each dependency is checked under its own lock after this lock is released, so two operation
  // locks are never held together.
  return std::all_of(dependencies.begin(), dependencies.end(), [](const auto& operation) {
    return OperationAccess::isCompleted(*operation);
  });
}

void Operation::addDependency(const std::shared_ptr<Operation>& operation) {
  // A null operation, the operation itself and a duplicate are all ignored.
  if (!operation || operation.get() == this) return;
  {
    std::lock_guard lock(state_->mutex);
    auto& dependencies = state_->dependencies;
    if (std::find(dependencies.begin(), dependencies.end(), operation) != dependencies.end())
      return;
    dependencies.push_back(operation);
  }
  std::lock_guard lock(operation->state_->mutex);
  // weak_from_this is empty unless this operation is owned by a shared_ptr, and then no notice
  // reaches it when the dependency completes.
  operation->state_->dependents.push_back(weak_from_this());
}

void Operation::removeDependency(const std::shared_ptr<Operation>& operation) {
  {
    std::lock_guard lock(state_->mutex);
    auto& dependencies = state_->dependencies;
    dependencies.erase(std::remove(dependencies.begin(), dependencies.end(), operation),
                       dependencies.end());
  }
  // Removing a dependency may make the operation ready. The entry in the other operation's
  // dependents stays, and later only prompts an extra startReady.
  OperationAccess::notifyReadinessChanged(*this);
}

std::vector<std::shared_ptr<Operation>> Operation::dependencies() const {
  std::lock_guard lock(state_->mutex);
  return state_->dependencies;
}

void Operation::setCompletionBlock(Task block) {
  std::unique_lock lock(state_->mutex);
  state_->completion.swap(block);
  lock.unlock();  // the old block dies outside the lock
}

void Operation::waitUntilFinished() {
  detail::BlockedWorkerScope blocked;
  std::unique_lock lock(state_->mutex);
  // Woken by the notify_all in finish.
  state_->completedChanged.wait(lock, [this] { return state_->completed; });
}

// finishedHook holds a strong reference to this state, so it outlives the OperationQueue until
// every started operation has finished. readinessChanged holds only a weak one.
struct OperationQueue::State : std::enable_shared_from_this<State> {
  struct Running {
    std::shared_ptr<Operation> operation;
    bool holdsSlot;  // cancelled operations start without taking a slot: they do no work
  };

  mutable std::mutex mutex;
  std::condition_variable idle;
  std::string name;
  long maxCount = kDefaultMaxConcurrentOperationCount;
  bool suspended = false;
  std::deque<std::shared_ptr<Operation>> waiting;
  std::vector<Running> running;
  // Counts only running entries whose holdsSlot is set; only this count is compared with maxCount.
  std::size_t slotsInUse = 0;
  QueuePtr underlyingQueue;

  // Starts, in the order added, every waiting operation that is ready and has a slot.
  // Cancelled operations need no slot, so only a scan for them must read the whole line; the
  // callers that cannot have made one (an operation that was not cancelled joined the line,
  // one finished) stop once the slots are full, or each addition to a long line of waiting
  // operations would read the whole line again.
  void startReady(bool untilSlotsAreFull = false) {
    std::vector<std::shared_ptr<Operation>> starting;
    QueuePtr startQueue;
    {
      std::lock_guard lock(mutex);
      if (suspended) return;
      // Read at each start, so a new underlying queue affects later starts only.
      startQueue = underlyingQueue ? underlyingQueue : Queue::global();
      for (auto it = waiting.begin(); it != waiting.end();) {
        const auto& operation = *it;
        // A negative maxCount means no limit. For example, with maxCount 2 and two slots in use, a
        // cancelled operation further down the line is still started and a ready uncancelled one
        // waits.
        bool slotFree = maxCount < 0 || slotsInUse < static_cast<std::size_t>(maxCount);
        if (!slotFree && untilSlotsAreFull) break;
        bool cancelled = operation->isCancelled();
        // Operations that are not ready are skipped but keep their place, so later ready ones can
        // start ahead of them.
        if ((!cancelled && !slotFree) || !operation->isReady()) {
          ++it;
          continue;
        }
        running.push_back({operation, !cancelled});
        if (!cancelled) ++slotsInUse;
        {
          auto& state = OperationAccess::state(*operation);
          std::lock_guard operationLock(state.mutex);
          state.finishedHook = [self = shared_from_this(), raw = operation.get()] {
            self->operationFinished(raw);
          };
        }
        starting.push_back(operation);
        it = waiting.erase(it);
      }
    }
    for (auto& operation : starting) {
      // Dispatched after the lock is released. The captured shared_ptr keeps the operation alive
      // through start, even after operationFinished drops the running entry.
      startQueue->async([operation] { operation->start(); });
    }
  }

  void operationFinished(Operation* operation) {
    std::shared_ptr<Operation> released;  // dies outside the lock
    {
      std::lock_guard lock(mutex);
      auto found = std::find_if(running.begin(), running.end(),
                                [&](const Running& r) { return r.operation.get() == operation; });
      if (found != running.end()) {
        // Cancelled operations started without a slot, so they free none.
        if (found->holdsSlot) --slotsInUse;
        released = std::move(found->operation);
        running.erase(found);
      }
      if (waiting.empty() && running.empty()) idle.notify_all();
    }
    // The freed slot goes to the first ready waiting operation.
    startReady(/*untilSlotsAreFull=*/true);
  }
};

OperationQueue::OperationQueue() : state_(std::make_shared<State>()) {}

OperationQueue::~OperationQueue() = default;

std::string OperationQueue::name() const {
  std::lock_guard lock(state_->mutex);
  return state_->name;
}

void OperationQueue::setName(std::string name) {
  std::lock_guard lock(state_->mutex);
  state_->name = std::move(name);
}

long OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->maxCount;
}

void OperationQueue::setMaxConcurrentOperationCount(long count) {
  {
    std::lock_guard lock(state_->mutex);
    // A higher count starts waiting operations at once. A lower one stops nothing that is already
    // running.
    state_->maxCount = count;
  }
  state_->startReady();
}

QueuePtr OperationQueue::underlyingQueue() const {
  std::lock_guard lock(state_->mutex);
  return state_->underlyingQueue;
}

void OperationQueue::setUnderlyingQueue(QueuePtr queue) {
  std::lock_guard lock(state_->mutex);
  // No startReady here, so the change waits for the next start.
  state_->underlyingQueue = std::move(queue);
}

void OperationQueue::addOperation(std::shared_ptr<Operation> operation) {
  if (!operation) {
    throw Exception("NSInvalidArgumentException", "cannot add a null operation to a queue");
  }
  {
    auto& state = OperationAccess::state(*operation);
    std::lock_guard lock(state.mutex);
    if (state.enqueued || state.started || state.finished) {
      throw Exception("NSInvalidArgumentException",
                      "operation is finished, is executing or is already in a queue, and "
                      "cannot be enqueued");
    }
    state.enqueued = true;
    // Weak, so a waiting operation does not keep the queue state alive.
    state.readinessChanged = [weak = std::weak_ptr<State>(state_)] {
      if (auto queue = weak.lock()) queue->startReady();
    };
  }
  // Kept because operation is moved into the line below.
  const std::shared_ptr<Operation> added = operation;
  {
    std::lock_guard lock(state_->mutex);
    state_->waiting.push_back(std::move(operation));
  }
  // Read once it is in line: a cancellation before then found nothing to start.
  state_->startReady(/*untilSlotsAreFull=*/!added->isCancelled());
}

void OperationQueue::addOperationWithBlock(Task block) {
  addOperation(std::make_shared<Operation>(std::move(block)));
}

void OperationQueue::setSuspended(bool suspended) {
  {
    std::lock_guard lock(state_->mutex);
    state_->suspended = suspended;
  }
  // Suspending only stops new starts, so nothing needs to be woken.
  if (!suspended) state_->startReady();
}

bool OperationQueue::isSuspended() const {
  std::lock_guard lock(state_->mutex);
  return state_->suspended;
}

void OperationQueue::cancelAllOperations() {
  std::vector<std::shared_ptr<Operation>> operations;
  {
    std::lock_guard lock(state_->mutex);
    operations.assign(state_->waiting.begin(), state_->waiting.end());
    // The list is copied under the lock and cancelled after it is released, because each cancel
    // may call startReady, which takes this lock.
    for (const auto& running : state_->running) operations.push_back(running.operation);
  }
  for (const auto& operation : operations) operation->cancel();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  detail::BlockedWorkerScope blocked;
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [this] { return state_->waiting.empty() && state_->running.empty(); });
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(state_->mutex);
  // A running operation leaves the count only in operationFinished, after its completion block has
  // returned.
  return state_->waiting.size() + state_->running.size();
}

}  // namespace platform
