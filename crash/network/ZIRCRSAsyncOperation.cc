/*
 * Keeps an operation's executing and finished state alive past the return of main, so that work
 * handed to callbacks can end the operation later. main checks for cancellation, markStarted sets
 * executing, and asyncMain starts the subclass's work. That work ends through markDone, directly
 * or through finishWithError: executing is cleared, finished is set, then the platform finishes
 * and runs its completion block. The flags sit under the recursive lock_, and the completions and
 * name under the separate blocksMutex_. Each flag change is announced to observers after it is
 * made.
 */
#include "crash/network/ZIRCRSAsyncOperation.h"

#include <utility>

ZIRCRSAsyncOperation::ZIRCRSAsyncOperation()
    : ZIRCRSAsyncOperation("com.zaruvika.async-operation-lock") {}

ZIRCRSAsyncOperation::ZIRCRSAsyncOperation(std::string lockName) : lockName_(std::move(lockName)) {}

ZIRCRSAsyncOperation::~ZIRCRSAsyncOperation() = default;

bool ZIRCRSAsyncOperation::isExecuting() const {
  std::lock_guard guard(lock_);
  return internalExecuting_;
}

bool ZIRCRSAsyncOperation::isFinished() const {
  {
    std::lock_guard guard(lock_);
    if (internalFinished_) return true;
  }
  // Cancelled before it started, the platform finished it without running main().
  return platform::Operation::isFinished();
}

// A cancelled operation never reaches markStarted, so observers see it finished without executing
// ever having been true.
void ZIRCRSAsyncOperation::main() {
  if (checkForCancellation()) return;
  markStarted();
  asyncMain();
}

bool ZIRCRSAsyncOperation::checkForCancellation() {
  if (!isCancelled()) return false;
  markDone();
  return true;
}

void ZIRCRSAsyncOperation::markStarted() {
  lock([this] { unlockedMarkStarted(); });
}

void ZIRCRSAsyncOperation::markDone() {
  lock([this] {
    unlockedMarkComplete();
    unlockedMarkFinished();
  });
  // Outside the lock: the completion block runs here and the queue starts what waited.
  platform::Operation::finish();
  std::lock_guard guard(blocksMutex_);
  completionBlock_ = nullptr;  // ran once, as the platform's did
}

// The unlocked* steps expect the caller to hold lock_, as markStarted and markDone do through
// lock().
void ZIRCRSAsyncOperation::unlockedMarkStarted() {
  changeValueForKey(kExecutingKey, [this] { internalExecuting_ = true; });
}

void ZIRCRSAsyncOperation::unlockedMarkComplete() {
  changeValueForKey(kExecutingKey, [this] { internalExecuting_ = false; });
}

void ZIRCRSAsyncOperation::unlockedMarkFinished() {
  changeValueForKey(kFinishedKey, [this] { internalFinished_ = true; });
}

// lock_ is recursive, so a block that reads isExecuting or isFinished on this thread does not
// deadlock.
void ZIRCRSAsyncOperation::lock(const std::function<void()>& block) {
  std::lock_guard guard(lock_);
  block();
}

void ZIRCRSAsyncOperation::changeValueForKey(std::string_view key,
                                             const std::function<void()>& block) {
  block();
  didChangeValueForKey(key, nullptr, nullptr);
}

ZIRCRSAsyncOperation::AsyncCompletion ZIRCRSAsyncOperation::asyncCompletion() const {
  std::lock_guard guard(blocksMutex_);
  return asyncCompletion_;
}

void ZIRCRSAsyncOperation::setAsyncCompletion(AsyncCompletion completion) {
  std::lock_guard guard(blocksMutex_);
  // After the swap the previous completion sits in the parameter, which is destroyed only after
  // the guard has released blocksMutex_.
  asyncCompletion_.swap(completion);
}

void ZIRCRSAsyncOperation::setCompletionBlock(platform::Task block) {
  {
    std::lock_guard guard(blocksMutex_);
    completionBlock_ = block;
  }
  platform::Operation::setCompletionBlock(std::move(block));
}

platform::Task ZIRCRSAsyncOperation::completionBlock() const {
  std::lock_guard guard(blocksMutex_);
  return completionBlock_;
}

std::optional<std::string> ZIRCRSAsyncOperation::name() const {
  std::lock_guard guard(blocksMutex_);
  return name_;
}

void ZIRCRSAsyncOperation::setName(std::optional<std::string> name) {
  std::lock_guard guard(blocksMutex_);
  name_ = std::move(name);
}

ZIRCRSVABAsyncOperation::ZIRCRSVABAsyncOperation(std::string_view className)
    : ZIRCRSAsyncOperation("com.rerora.ziruzada.zaruvika." + std::string(className) + "-lock") {}

void ZIRCRSVABAsyncOperation::finishWithError(const platform::ErrorPtr& error) {
  // asyncCompletion() returns a copy taken under blocksMutex_, and the call runs outside it, so
  // the completion may call setAsyncCompletion without blocking on that mutex.
  if (AsyncCompletion completion = asyncCompletion()) completion(error);
  markDone();
}
