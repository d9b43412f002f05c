#include "promises/zbl_promise.h"

#include <cmath>
#include <utility>

#include "platform/format.h"
#include "promises/zbl_promise_internal.h"

namespace {

// The class's own lock, which guards the default queue. Never destroyed, like the queues
// and the group: work still running at exit may read them.
std::mutex& classMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

platform::QueuePtr& defaultQueue() {
  static auto* const queue = new platform::QueuePtr(platform::Queue::main());
  return *queue;
}

}  // namespace

namespace zbl_internal {

void parameterNotSatisfied(const char* name, std::source_location where) {
  assertionFailure(std::string("Invalid parameter not satisfying: ") + name, where);
}

void assertionFailure(const std::string& description, std::source_location where) {
  platform::AssertionHandler::handleFailure(
      {where.function_name(), where.file_name(), static_cast<int>(where.line()), description});
}

void resolve(const ZBLPromisePtr& promise, const platform::QueuePtr& queue, ZBLObject resolution) {
  if (resolution.isPromise()) {
    resolution.asPromise()->observeOnQueue(
        queue, [promise](const ZBLObject& value) { promise->fulfill(value); },
        [promise](const platform::ErrorPtr& error) { promise->reject(error); });
  } else {
    promise->fulfill(std::move(resolution));
  }
}

double truncatedInterval(double seconds) { return std::trunc(seconds * 1e9) / 1e9; }

}  // namespace zbl_internal

using zbl_internal::parameterSatisfied;

ZBLPromise::ZBLPromise(ConstructionKey, State state, ZBLObject value, platform::ErrorPtr error)
    : state_(state), value_(std::move(value)), error_(std::move(error)) {}

ZBLPromise::~ZBLPromise() {
  // Nothing can settle it any more; it leaves the group it entered when it was made.
  if (state_.load(std::memory_order_relaxed) == State::Pending) dispatchGroup().leave();
  release(std::move(observers_), std::move(pendingObjects_));
}

void ZBLPromise::release(std::vector<Observer>&& observers, std::vector<ZBLObject>&& held) {
  if (observers.empty() && held.empty()) return;
  // Dropping the head of a long pending chain would otherwise destroy each link from inside
  // the destructor of the one before it, one level of stack per link. Whatever a destruction
  // lets go of joins the queue; only the outermost call works through it.
  struct Remains {
    std::vector<Observer> observers;
    std::vector<ZBLObject> held;
  };
  thread_local std::vector<Remains> queue;
  thread_local bool releasing = false;
  queue.push_back({std::move(observers), std::move(held)});
  if (releasing) return;
  releasing = true;
  while (!queue.empty()) {
    // Destroyed at the end of the turn, once it has left the queue.
    Remains remains = std::move(queue.back());
    queue.pop_back();
  }
  releasing = false;
}

platform::QueuePtr ZBLPromise::defaultDispatchQueue() {
  std::lock_guard lock(classMutex());
  return defaultQueue();
}

void ZBLPromise::setDefaultDispatchQueue(platform::QueuePtr queue) {
  if (!parameterSatisfied(queue != nullptr, "queue")) return;
  std::lock_guard lock(classMutex());
  defaultQueue() = std::move(queue);
}

ZBLPromisePtr ZBLPromise::pendingPromise() {
  auto promise =
      std::make_shared<ZBLPromise>(ConstructionKey(), State::Pending, ZBLObject(), nullptr);
  dispatchGroup().enter();
  return promise;
}

ZBLPromisePtr ZBLPromise::resolvedWith(ZBLObject resolution) {
  if (platform::ErrorPtr error = resolution.asError()) {
    return std::make_shared<ZBLPromise>(ConstructionKey(), State::Rejected, ZBLObject(),
                                        std::move(error));
  }
  return std::make_shared<ZBLPromise>(ConstructionKey(), State::Fulfilled, std::move(resolution),
                                      nullptr);
}

platform::Group& ZBLPromise::dispatchGroup() {
  static auto* const group = new platform::Group;
  return *group;
}

void ZBLPromise::fulfill(ZBLObject value) {
  if (value.isError()) {
    reject(value.asError());
    return;
  }
  settle(State::Fulfilled, std::move(value), nullptr);
}

void ZBLPromise::reject(platform::ErrorPtr error) {
  if (!error) {
    zbl_internal::assertionFailure("Invalid error type.");
    throw platform::Exception("NSInternalInconsistencyException", "Invalid error type.");
  }
  settle(State::Rejected, ZBLObject(), std::move(error));
}

void ZBLPromise::settle(State state, ZBLObject value, platform::ErrorPtr error) {
  // Released only after the lock: a held object or an observer may own the last reference
  // to this promise, and their destructors may do anything.
  std::vector<Observer> observers;
  std::vector<ZBLObject> held;
  {
    std::lock_guard lock(mutex_);
    if (state_.load(std::memory_order_relaxed) != State::Pending) return;
    value_ = std::move(value);
    error_ = std::move(error);
    held.swap(pendingObjects_);
    observers.swap(observers_);
    // Each delivery enters the group before this promise leaves it, so the group never
    // looks empty while a callback is still to run.
    for (Observer& observer : observers) deliver(observer, state, value_, error_);
    state_.store(state, std::memory_order_release);
  }
  dispatchGroup().leave();
  release(std::move(observers), std::move(held));
}

// The delivery of a chained observer: the receiver's outcome waits here, on the queue, with
// the promise holding itself while it does. The hop needs no place in the dispatch group of
// its own: the chained promise, pending from before its posting until the hop has run (or
// until it is destroyed, when its queue lets the hop go), keeps the group from emptying.
class ZBLPromise::Chained final : public ZBLPromise, public platform::Queue::Job {
 public:
  Chained(platform::QueuePtr queue, ChainedFulfill onFulfill, ChainedReject onReject)
      : ZBLPromise(ConstructionKey(), State::Pending, ZBLObject(), nullptr),
        queue_(std::move(queue)), onFulfill_(std::move(onFulfill)), onReject_(std::move(onReject)) {
  }

  void post(std::shared_ptr<Chained> self, State outcome, const ZBLObject& value,
            const platform::ErrorPtr& error) {
    outcome_ = outcome;
    input_ = value;
    inputError_ = error;
    queued_ = std::move(self);
    queue_->asyncJob(this);
  }

  void run() override {
    std::shared_ptr<Chained> self = std::move(queued_);
    ZBLObject resolution;
    if (outcome_ == State::Fulfilled) {
      resolution = onFulfill_ ? onFulfill_(input_) : std::move(input_);
    } else {
      resolution = onReject_ ? onReject_(inputError_) : ZBLObject(std::move(inputError_));
    }
    platform::QueuePtr queue = letGo();
    zbl_internal::resolve(self, queue, std::move(resolution));
  }

  void discard() override {
    std::shared_ptr<Chained> self = std::move(queued_);
    letGo();
  }

 private:
  // Lets go of what the hop needed, before the hop leaves the group; returns the queue,
  // which an adopted promise is observed on.
  platform::QueuePtr letGo() {
    onFulfill_ = nullptr;
    onReject_ = nullptr;
    input_ = ZBLObject();
    inputError_ = nullptr;
    return std::move(queue_);
  }

  platform::QueuePtr queue_;
  ChainedFulfill onFulfill_;
  ChainedReject onReject_;
  State outcome_ = State::Pending;
  ZBLObject input_;
  platform::ErrorPtr inputError_;
  std::shared_ptr<Chained> queued_;
};

void ZBLPromise::deliver(Observer& observer, State state, const ZBLObject& value,
                         const platform::ErrorPtr& error) {
  if (observer.chained) {
    Chained& chained = *observer.chained;
    chained.post(std::move(observer.chained), state, value, error);
  } else if (state == State::Fulfilled) {
    zbl_internal::submitInGroup(
        observer.queue, [onFulfill = std::move(observer.onFulfill), value] { onFulfill(value); });
  } else {
    zbl_internal::submitInGroup(
        observer.queue, [onReject = std::move(observer.onReject), error] { onReject(error); });
  }
}

bool ZBLPromise::isInState(State state) const {
  State current = state_.load(std::memory_order_acquire);
  if (current != State::Pending) return current == state;
  // A settlement under way publishes its state last: the lock waits for it to finish.
  std::lock_guard lock(mutex_);
  return state_.load(std::memory_order_relaxed) == state;
}

bool ZBLPromise::isPending() const { return isInState(State::Pending); }
bool ZBLPromise::isFulfilled() const { return isInState(State::Fulfilled); }
bool ZBLPromise::isRejected() const { return isInState(State::Rejected); }

ZBLObject ZBLPromise::value() const {
  if (state_.load(std::memory_order_acquire) != State::Pending) return value_;
  std::lock_guard lock(mutex_);
  return value_;
}

platform::ErrorPtr ZBLPromise::error() const {
  if (state_.load(std::memory_order_acquire) != State::Pending) return error_;
  std::lock_guard lock(mutex_);
  return error_;
}

void ZBLPromise::addPendingObject(ZBLObject object) {
  if (!parameterSatisfied(!object.isNil(), "object")) return;
  std::lock_guard lock(mutex_);
  if (state_.load(std::memory_order_relaxed) != State::Pending) return;
  pendingObjects_.push_back(std::move(object));
}

void ZBLPromise::observeOnQueue(platform::QueuePtr queue, OnFulfill onFulfill, OnReject onReject) {
  // Every check reports, as each would on its own.
  bool satisfied = parameterSatisfied(queue != nullptr, "queue");
  satisfied &= parameterSatisfied(static_cast<bool>(onFulfill), "onFulfill");
  satisfied &= parameterSatisfied(static_cast<bool>(onReject), "onReject");
  if (!satisfied) return;
  addObserver({std::move(queue), std::move(onFulfill), std::move(onReject), nullptr});
}

void ZBLPromise::addObserver(Observer observer) {
  State state = state_.load(std::memory_order_acquire);
  if (state != State::Pending) {
    deliver(observer, state, value_, error_);
    return;
  }
  std::lock_guard lock(mutex_);
  state = state_.load(std::memory_order_relaxed);
  if (state == State::Pending) {
    observers_.push_back(std::move(observer));
  } else {
    deliver(observer, state, value_, error_);
  }
}

ZBLPromisePtr ZBLPromise::chainOnQueue(platform::QueuePtr queue, ChainedFulfill chainedFulfill,
                                       ChainedReject chainedReject) {
  if (!parameterSatisfied(queue != nullptr, "queue")) return pendingPromise();
  auto promise = std::make_shared<Chained>(std::move(queue), std::move(chainedFulfill),
                                           std::move(chainedReject));
  // Made pending, like pendingPromise().
  dispatchGroup().enter();
  // A settled receiver posts the hop at once, as addObserver would, without the observer
  // record that only a pending one keeps.
  if (const State state = state_.load(std::memory_order_acquire); state != State::Pending) {
    promise->post(promise, state, value_, error_);
    return promise;
  }
  addObserver({nullptr, nullptr, nullptr, promise});
  return promise;
}

std::string ZBLPromise::description() const {
  const void* address = this;
  if (isFulfilled()) {
    return platform::format("<%@ %p> Fulfilled: %@",
                            {"ZBLPromise", address, value().description()});
  }
  if (isRejected()) {
    return platform::format("<%@ %p> Rejected: %@",
                            {"ZBLPromise", address, error()->description()});
  }
  return platform::format("<%@ %p> Pending", {"ZBLPromise", address});
}
