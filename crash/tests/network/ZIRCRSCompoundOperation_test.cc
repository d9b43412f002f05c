// A compound operation over sub-operations that end on other threads: it finishes once, after
// the last one, gathering their errors; cancelled while they run, it finishes once with the
// cancelled error.
#include "crash/network/ZIRCRSCompoundOperation.h"

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"

namespace zircrs_compound_operation_test {
namespace {

// The bound on every wait, so a compound that never finishes fails the test instead of hanging it.
constexpr auto kGuard = std::chrono::seconds(20);

// Ends with its error from another thread, or, when held, once the test releases it.
class SubOperation : public ZIRCRSVABAsyncOperation {
 public:
  explicit SubOperation(platform::ErrorPtr error, bool held = false)
      : error_(std::move(error)), held_(held) {}
  // started is fulfilled first, so the test can wait until asyncMain has run. A held one then
  // returns without finishing, and the test finishes it later. Otherwise it finishes with its
  // error on the global queue, kept alive by self.
  void asyncMain() override {
    started.set_value();
    if (held_) return;
    platform::Queue::global()->async(
        [this, self = shared_from_this()] { finishWithError(error_); });
  }
  // A promise can be fulfilled only once, so asyncMain running a second time would throw.
  std::promise<void> started;
  std::atomic<int> ownCompletions{0};
  std::atomic<int> ownCompletionBlocks{0};

 private:
  const platform::ErrorPtr error_;
  const bool held_;
};

// The completions capture raw pointers, so what the operation keeps does not own it. They count
// into the sub-operation's own counters, which later show the compound left them in place.
std::shared_ptr<SubOperation> subOperation(platform::ErrorPtr error, bool held = false) {
  auto operation = std::make_shared<SubOperation>(std::move(error), held);
  operation->setAsyncCompletion(
      [raw = operation.get()](const platform::ErrorPtr&) { ++raw->ownCompletions; });
  operation->setCompletionBlock([raw = operation.get()] { ++raw->ownCompletionBlocks; });
  return operation;
}

// The compound's outcomes as its own completion received them.
struct Outcomes {
  std::mutex mutex;
  std::vector<platform::ErrorPtr> errors;
  // For each finish: the completed sub-operations plus the gathered errors, as the compound
  // reported them then.
  std::vector<std::uint64_t> accountedFor;
};

std::shared_ptr<Outcomes> record(const std::shared_ptr<ZIRCRSCompoundOperation>& compound) {
  auto outcomes = std::make_shared<Outcomes>();
  compound->setAsyncCompletion([outcomes, raw = compound.get()](const platform::ErrorPtr& error) {
    // Should equal the number of sub-operations. For example, with one failing of three, 2
    // completed + 1 error = 3, so none was still uncounted when the compound finished.
    const std::uint64_t accounted = raw->completedOperations() + raw->errors().size();
    std::lock_guard lock(outcomes->mutex);
    outcomes->errors.push_back(error);
    outcomes->accountedFor.push_back(accounted);
  });
  return outcomes;
}

void finishAndWait(const std::shared_ptr<ZIRCRSCompoundOperation>& compound) {
  // Held by a shared pointer the block copies, so the promise lives as long as the block. A second
  // run of the block would throw on set_value.
  auto finished = std::make_shared<std::promise<void>>();
  compound->setCompletionBlock([finished] { finished->set_value(); });
  compound->start();
  // ASSERT_EQ in this helper returns from the helper only, so the test goes on to check the
  // outcomes.
  ASSERT_EQ(finished->get_future().wait_for(kGuard), std::future_status::ready);
}

TEST(ZIRCRSCompoundOperationTest, FinishesOnceAfterTheLastGatheringTheErrors) {
  const platform::ErrorPtr failure = platform::makeError("Test", 42);
  const struct {
    const char* what;
    std::vector<platform::ErrorPtr> subErrors;
    std::vector<platform::ErrorPtr> gathered;  // empty: finished without an error
  } cases[] = {
      {"one failing", {nullptr, failure, nullptr}, {failure}},
      {"none failing", {nullptr, nullptr, nullptr}, {}},
      {"all failing", {failure, failure, failure}, {failure, failure, failure}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto compound = std::make_shared<ZIRCRSCompoundOperation>();
    std::vector<std::shared_ptr<SubOperation>> subs;
    for (const auto& error : c.subErrors) subs.push_back(subOperation(error));
    // The shared pointers to SubOperation are converted to the element type setOperations takes.
    compound->setOperations({subs.begin(), subs.end()});
    const auto outcomes = record(compound);

    finishAndWait(compound);
    // Every sub-operation is done, its completion block included: any late attempt to finish
    // the compound again has been made.
    for (const auto& sub : subs) sub->waitUntilFinished();

    std::vector<platform::ErrorPtr> finishes;
    std::vector<std::uint64_t> accountedFor;
    {
      std::lock_guard lock(outcomes->mutex);
      // Copied under the lock, so the checks below do not hold it.
      finishes = outcomes->errors;
      accountedFor = outcomes->accountedFor;
    }
    ASSERT_EQ(finishes.size(), 1u);
    // All three sub-operations were accounted for when the single finish was reported.
    EXPECT_EQ(accountedFor[0], 3u);
    const platform::ErrorPtr& error = finishes[0];
    if (c.gathered.empty()) {
      EXPECT_EQ(error, nullptr);
    } else {
      ASSERT_NE(error, nullptr);
      EXPECT_EQ(error->domain(), "com.rerora.ziruzada.zaruvika.ZIRCRSCompoundOperation.error");
      // The compound error's code, the same whichever sub-operations failed.
      EXPECT_EQ(error->code(), 4294967293);
      const auto* compoundError = dynamic_cast<const ZIRCRSCompoundOperationError*>(error.get());
      ASSERT_NE(compoundError, nullptr);
      // The gathered errors in sub-operation order. With all failing, the same failure appears
      // three times, once per sub-operation, with no merging of duplicates.
      EXPECT_EQ(compoundError->underlyingErrors(), c.gathered);
      // The user-info entry holds as many underlying errors as the typed accessor.
      EXPECT_EQ(error->userInfo()[kZIRCRSCompoundOperationErrorUserInfoKeyUnderlyingErrors].count(),
                c.gathered.size());
    }
    EXPECT_TRUE(compound->isFinished());
    EXPECT_FALSE(compound->isExecuting());
    // The sub-operations' own completions still ran, each once.
    for (const auto& sub : subs) {
      EXPECT_EQ(sub->ownCompletions, 1);
      EXPECT_EQ(sub->ownCompletionBlocks, 1);
    }
  }
}

// Sub-operations ending at the same time: all three are counted before any of their completion
// blocks attempts to finish the compound, so each attempt finds the count complete.
TEST(ZIRCRSCompoundOperationTest, FinishesOnceWhenTheLastOnesEndTogether) {
  auto compound = std::make_shared<ZIRCRSCompoundOperation>();
  std::vector<std::shared_ptr<SubOperation>> subs;
  // Held, so they run but end only when the threads below finish them.
  for (int i = 0; i < 3; ++i) subs.push_back(subOperation(nullptr, /*held=*/true));
  compound->setOperations({subs.begin(), subs.end()});
  const auto outcomes = record(compound);
  compound->start();
  // Each wrapper waits here until all three threads arrive, so no attempt to finish starts before
  // every sub-operation has been counted.
  std::latch allCounted(3);
  for (const auto& sub : subs) {
    ASSERT_EQ(sub->started.get_future().wait_for(kGuard), std::future_status::ready);
    // Read after started is fulfilled, when the compound has already put its wrapper in place. The
    // new block delays it without dropping it.
    platform::Task attempt = sub->completionBlock();  // the compound's wrapper
    // The latch is captured by reference. The threads are joined before it goes out of scope.
    sub->setCompletionBlock([&allCounted, attempt] {
      allCounted.arrive_and_wait();
      attempt();
    });
  }

  std::vector<std::thread> threads;
  // The three finish at the same time, on threads of their own.
  for (const auto& sub : subs) threads.emplace_back([sub] { sub->finishWithError(nullptr); });
  for (auto& thread : threads) thread.join();

  std::lock_guard lock(outcomes->mutex);
  // Exactly one finish, without an error, although all three attempts found the count complete.
  EXPECT_EQ(outcomes->errors, std::vector<platform::ErrorPtr>{nullptr});
  EXPECT_TRUE(compound->isFinished());
}

TEST(ZIRCRSCompoundOperationTest, AnEmptyListFinishesAtOnceWithoutAnError) {
  auto compound = std::make_shared<ZIRCRSCompoundOperation>();
  const auto outcomes = record(compound);
  // With no sub-operations, start alone must lead to the completion block, or the wait runs out.
  finishAndWait(compound);
  std::lock_guard lock(outcomes->mutex);
  EXPECT_EQ(outcomes->errors, std::vector<platform::ErrorPtr>{nullptr});
}

TEST(ZIRCRSCompoundOperationTest, CancelledWhileRunningFinishesOnceAsCancelled) {
  auto compound = std::make_shared<ZIRCRSCompoundOperation>();
  compound->setName("bundle");
  std::vector<std::shared_ptr<SubOperation>> subs;
  for (int i = 0; i < 3; ++i) subs.push_back(subOperation(nullptr, /*held=*/true));
  compound->setOperations({subs.begin(), subs.end()});
  const auto outcomes = record(compound);
  compound->start();
  for (const auto& sub : subs) {
    ASSERT_EQ(sub->started.get_future().wait_for(kGuard), std::future_status::ready);
  }

  // Cancelling the compound cancels each running sub-operation, which is checked below before the
  // test finishes each one.
  compound->cancel();
  for (const auto& sub : subs) {
    EXPECT_TRUE(sub->isCancelled());
    sub->finishWithError(nullptr);
  }
  // An empty task run synchronously on the counting queue waits out the counting the three
  // finishes queued, so the outcomes are final.
  compound->countingQueue()->sync([] {});

  std::lock_guard lock(outcomes->mutex);
  ASSERT_EQ(outcomes->errors.size(), 1u);
  ASSERT_NE(outcomes->errors[0], nullptr);
  EXPECT_EQ(outcomes->errors[0]->code(), 4294967294);
  // The description is built from the name set on the compound: "bundle" gives "bundle cancelled".
  EXPECT_EQ(outcomes->errors[0]->localizedDescription(), "bundle cancelled");
  EXPECT_TRUE(compound->isFinished());
}

}  // namespace
}  // namespace zircrs_compound_operation_test
