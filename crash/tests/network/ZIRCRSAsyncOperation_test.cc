// The two asynchronous operation bases: cancelled before they start they do no work, the
// executing change is announced before the finished one, and finishWithError hands its error
// over before the operation counts as done.
#include "crash/network/ZIRCRSAsyncOperation.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/object_runtime.h"
#include "platform/operation_queue.h"

namespace zircrs_async_operation_test {
namespace {

// Counts its runs and, unless told to wait, ends its work from another thread, as network
// work does.
template <typename Base> class CountingOperation : public Base {
 public:
  // Counts the run, then ends the work on the global queue. The captured shared_from_this keeps
  // the operation alive until end runs, after asyncMain has returned.
  void asyncMain() override {
    ++mains;
    platform::Queue::global()->async([this, self = this->shared_from_this()] { end(); });
  }
  void end() {
    // Chosen at compile time: the base named VAB ends through finishWithError(nullptr), the plain
    // base through markDone.
    if constexpr (std::is_base_of_v<ZIRCRSVABAsyncOperation, Base>) {
      this->finishWithError(nullptr);
    } else {
      this->markDone();
    }
  }
  // Atomic, because asyncMain may run on a queue's thread while the test reads the count.
  std::atomic<int> mains{0};
};

using PlainOperation = CountingOperation<ZIRCRSAsyncOperation>;
using VABOperation = CountingOperation<ZIRCRSVABAsyncOperation>;

// Each announced change, with both flags as an observer reads them then.
struct Announcement {
  std::string key;
  bool executing;
  bool finished;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of announcements.
  bool operator==(const Announcement&) const = default;
};

class Recorder : public platform::KeyValueObserver {
 public:
  void observeValueForKeyPath(std::string_view keyPath, platform::Object& object,
                              const platform::KeyValueChange&, void*) override {
    // The flags are read while the change is being announced, so the record shows the state an
    // observer sees at that moment. The reference cast throws for any object that is not an
    // operation.
    auto& operation = dynamic_cast<ZIRCRSAsyncOperation&>(object);
    // Announcements may arrive from queue threads while the test reads seen().
    std::lock_guard lock(mutex_);
    seen_.push_back({std::string(keyPath), operation.isExecuting(), operation.isFinished()});
  }
  std::vector<Announcement> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Announcement> seen_;
};

// Both keys go to one recorder, so seen() holds the two kinds of change in the one order they
// arrived.
std::shared_ptr<Recorder> observe(ZIRCRSAsyncOperation& operation) {
  auto recorder = std::make_shared<Recorder>();
  operation.addObserver(recorder, "isExecuting", 0, nullptr);
  operation.addObserver(recorder, "isFinished", 0, nullptr);
  return recorder;
}

// Cancelled before either way of starting it: added to a queue, or started directly on this
// thread.
template <typename Operation> void expectCancelledBeforeStartDoesNoWork(bool onAQueue) {
  auto operation = std::make_shared<Operation>();
  operation->cancel();
  if (onAQueue) {
    platform::OperationQueue queue;
    queue.addOperation(operation);
    queue.waitUntilAllOperationsAreFinished();
  } else {
    operation->start();
  }
  // Zero runs proves asyncMain was skipped, yet the operation still has to end finished and not
  // executing so that a queue can drop it.
  EXPECT_EQ(operation->mains, 0);
  EXPECT_TRUE(operation->isFinished());
  EXPECT_FALSE(operation->isExecuting());
}

TEST(ZIRCRSAsyncOperationTest, CancelledBeforeItStartsItRunsNoWorkAndEndsFinished) {
  for (const bool onAQueue : {false, true}) {
    SCOPED_TRACE(onAQueue ? "on a queue" : "started directly");
    expectCancelledBeforeStartDoesNoWork<PlainOperation>(onAQueue);
    expectCancelledBeforeStartDoesNoWork<VABOperation>(onAQueue);
  }
}

template <typename Operation> void expectExecutingAnnouncedBeforeFinished() {
  auto operation = std::make_shared<Operation>();
  // Both bases claim to be asynchronous and concurrent, and before start they are neither
  // executing nor finished.
  EXPECT_TRUE(operation->isAsynchronous());
  EXPECT_TRUE(operation->isConcurrent());
  EXPECT_FALSE(operation->isExecuting());
  EXPECT_FALSE(operation->isFinished());
  // Observed before it is queued, so the first change is recorded too.
  const auto recorder = observe(*operation);
  platform::OperationQueue queue;
  queue.addOperation(operation);
  queue.waitUntilAllOperationsAreFinished();

  EXPECT_EQ(operation->mains, 1);
  // Executing turns true, then false while finished is still false, and only then finished turns
  // true. No observer ever sees both flags true at once.
  EXPECT_EQ(recorder->seen(), (std::vector<Announcement>{{"isExecuting", true, false},
                                                         {"isExecuting", false, false},
                                                         {"isFinished", false, true}}));
}

TEST(ZIRCRSAsyncOperationTest, AnnouncesTheEndOfExecutingBeforeFinished) {
  expectExecutingAnnouncedBeforeFinished<PlainOperation>();
  expectExecutingAnnouncedBeforeFinished<VABOperation>();
}

TEST(ZIRCRSAsyncOperationTest, FinishWithErrorHandsTheErrorOverBeforeTheOperationIsDone) {
  const platform::ErrorPtr failure = platform::makeError("Test", 7);
  for (const bool withCompletion : {true, false}) {
    auto operation = std::make_shared<VABOperation>();
    int completions = 0;
    // Starts true, so only a completion that actually ran and saw the operation unfinished can
    // make it false.
    bool finishedWhenCalled = true;
    platform::ErrorPtr received;
    if (withCompletion) {
      operation->setAsyncCompletion([&](const platform::ErrorPtr& error) {
        ++completions;
        // Read inside the completion. It must still be false, which shows the error was handed
        // over before the operation counts as done.
        finishedWhenCalled = operation->isFinished();
        received = error;
      });
    }
    std::atomic<int> completionBlocks{0};
    // Unlike the async completion, the completion block runs in both rounds, exactly once.
    operation->setCompletionBlock([&] { ++completionBlocks; });
    const auto recorder = observe(*operation);

    // Called without start, straight on the test's thread, so every effect is visible when it
    // returns.
    operation->finishWithError(failure);

    EXPECT_EQ(completions, withCompletion ? 1 : 0);
    if (withCompletion) {
      EXPECT_FALSE(finishedWhenCalled);
      EXPECT_EQ(received, failure);
    }
    EXPECT_TRUE(operation->isFinished());
    EXPECT_FALSE(operation->isExecuting());
    EXPECT_EQ(completionBlocks, 1);
    // Exactly two changes are announced, whether or not an async completion was set.
    EXPECT_EQ(recorder->seen().size(), 2u);
  }
}

// Each class names its own lock, and the two names differ.
TEST(ZIRCRSAsyncOperationTest, NamesItsLockForItsClass) {
  EXPECT_EQ(ZIRCRSAsyncOperation().lockName(), "com.zaruvika.async-operation-lock");
  EXPECT_EQ(ZIRCRSVABAsyncOperation().lockName(),
            "com.rerora.ziruzada.zaruvika.ZIRCRSVABAsyncOperation-lock");
}

}  // namespace
}  // namespace zircrs_async_operation_test
