/*
 * Runs the sub-operations on compoundQueue_ and finishes the compound once each has reported.
 * Before queueing, asyncMain wraps both completions of each sub-operation. The async completion,
 * which finishWithError calls first, counts a success or stores the error. The platform completion
 * block, which markDone's finish runs afterwards, then tries to finish the compound. Counts,
 * errors and the finished guard change only inside countingQueue_->sync, which serializes
 * sub-operations finishing on different threads.
 */
#include "crash/network/ZIRCRSCompoundOperation.h"

#include <utility>

namespace {

platform::Dictionary underlyingErrorsUserInfo(const std::vector<platform::ErrorPtr>& errors) {
  platform::Array descriptions;
  for (const platform::ErrorPtr& error : errors) descriptions.push_back(error->description());
  return {{kZIRCRSCompoundOperationErrorUserInfoKeyUnderlyingErrors, std::move(descriptions)}};
}

}  // namespace

ZIRCRSCompoundOperationError::ZIRCRSCompoundOperationError(std::vector<platform::ErrorPtr> errors)
    : platform::Error(kZIRCRSCompoundOperationErrorDomain,
                      ZIRCRSCompoundOperationErrorSubOperationsFailed,
                      underlyingErrorsUserInfo(errors)),
      errors_(std::move(errors)) {}

ZIRCRSCompoundOperation::ZIRCRSCompoundOperation()
    : ZIRCRSVABAsyncOperation("ZIRCRSCompoundOperation"),
      compoundQueue_(std::make_unique<platform::OperationQueue>()),
      countingQueue_(platform::Queue::serial(
          "com.rerora.ziruzada.zaruvika.ZIRCRSCompoundOperation.dispatch-queue.counting-queue")) {}

ZIRCRSCompoundOperation::~ZIRCRSCompoundOperation() = default;

void ZIRCRSCompoundOperation::setOperations(
    std::vector<std::shared_ptr<ZIRCRSVABAsyncOperation>> operations) {
  operations_ = std::move(operations);
}

void ZIRCRSCompoundOperation::asyncMain() {
  // Nothing would ever account for an empty list: it is done as soon as it starts.
  if (operations_.empty()) {
    finishWithError(nullptr);
    return;
  }
  // Both completions are wrapped before addOperation, so a sub-operation that the queue starts and
  // finishes at once is still counted.
  for (const auto& operation : operations_) {
    injectCompoundAsyncCompletionInOperation(operation);
    injectCompoundSyncCompletionInOperation(operation);
    compoundQueue_->addOperation(operation);
  }
}

void ZIRCRSCompoundOperation::cancel() {
  // Operations still in the queue are cancelled there, and the compound then tries to finish at
  // once.
  if (compoundQueue_->operationCount() > 0) {
    compoundQueue_->cancelAllOperations();
    countingQueue_->sync([this] { attemptCompoundCompletion(); });
  } else {
    // The qualified call uses the platform's cancel, not any cancel a sub-operation's class hides
    // it with.
    for (const auto& operation : operations_) operation->platform::Operation::cancel();
    for (const auto& operation : operations_) {
      // One that already ran cannot go into a queue again.
      if (!operation->platform::Operation::isFinished()) compoundQueue_->addOperation(operation);
    }
  }
  platform::Operation::cancel();
}

void ZIRCRSCompoundOperation::injectCompoundAsyncCompletionInOperation(
    const std::shared_ptr<ZIRCRSVABAsyncOperation>& operation) {
  // Held weakly, so a pending sub-operation does not keep the compound alive; once the compound is
  // gone, the wrapper only forwards to the kept completion.
  std::weak_ptr<ZIRCRSCompoundOperation> weak =
      std::static_pointer_cast<ZIRCRSCompoundOperation>(shared_from_this());
  AsyncCompletion kept = operation->asyncCompletion();
  operation->setAsyncCompletion([weak, kept](const platform::ErrorPtr& error) {
    const auto self = weak.lock();
    if (!self) {
      if (kept) kept(error);
      return;
    }
    // The kept completion runs on the serial counting queue, so completions of different
    // sub-operations never overlap.
    if (kept) self->countingQueue_->sync([&] { kept(error); });
    self->updateCompletionCountsWithError(error);
  });
}

void ZIRCRSCompoundOperation::injectCompoundSyncCompletionInOperation(
    const std::shared_ptr<ZIRCRSVABAsyncOperation>& operation) {
  std::weak_ptr<ZIRCRSCompoundOperation> weak =
      std::static_pointer_cast<ZIRCRSCompoundOperation>(shared_from_this());
  platform::Task kept = operation->completionBlock();
  operation->setCompletionBlock([weak, kept] {
    const auto self = weak.lock();
    if (!self) {
      if (kept) kept();
      return;
    }
    if (kept) self->countingQueue_->sync(kept);
    // This runs after the async wrapper has counted this sub-operation, because finishWithError
    // calls the completion before markDone runs this block.
    self->countingQueue_->sync([&] { self->attemptCompoundCompletion(); });
  });
}

void ZIRCRSCompoundOperation::updateCompletionCountsWithError(const platform::ErrorPtr& error) {
  countingQueue_->sync([&] {
    if (error) {
      errors_.push_back(error);
    } else {
      ++completedOperations_;
    }
  });
}

void ZIRCRSCompoundOperation::attemptCompoundCompletion() {
  if (isCancelled()) {
    finishWithError(platform::makeError(
        kZIRCRSCompoundOperationErrorDomain, ZIRCRSCompoundOperationErrorCancelled,
        {{platform::kLocalizedDescriptionKey, name().value_or("(null)") + " cancelled"}}));
    // Dropping the completion stops later attempts, which also find the compound cancelled, from
    // calling it a second time.
    setAsyncCompletion(nullptr);
    return;
  }
  // For example, with three sub-operations, two successes and one error give 2 + 1 = 3, and the
  // compound finishes with that one error wrapped.
  if (completedOperations_ + errors_.size() != operations_.size()) return;
  // Every sub-operation's completion block attempts this, and those still on their way after the
  // last one was counted would each finish the compound again.
  if (finishedWithSubOperations_) return;
  finishedWithSubOperations_ = true;
  if (errors_.empty()) {
    finishWithError(nullptr);
  } else {
    finishWithError(std::make_shared<const ZIRCRSCompoundOperationError>(errors_));
  }
}

std::uint64_t ZIRCRSCompoundOperation::completedOperations() const {
  std::uint64_t count = 0;
  countingQueue_->sync([&] { count = completedOperations_; });
  return count;
}

std::vector<platform::ErrorPtr> ZIRCRSCompoundOperation::errors() const {
  std::vector<platform::ErrorPtr> copy;
  countingQueue_->sync([&] { copy = errors_; });
  return copy;
}
