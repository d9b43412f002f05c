// ZIRCRSCompoundOperation: runs a list of asynchronous operations on a queue of its own as one
// operation, which finishes when every one of them has finished, with an error that gathers
// theirs when any failed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "crash/network/ZIRCRSAsyncOperation.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/operation_queue.h"

inline constexpr const char* kZIRCRSCompoundOperationErrorDomain =
    "com.rerora.ziruzada.zaruvika.ZIRCRSCompoundOperation.error";
inline constexpr const char* kZIRCRSCompoundOperationErrorUserInfoKeyUnderlyingErrors =
    "com.rerora.ziruzada.zaruvika.ZIRCRSCompoundOperation.error.user-info-key.underlying-errors";
// The 32-bit patterns of -2 and -3, taken as unsigned numbers.
inline constexpr std::int64_t ZIRCRSCompoundOperationErrorCancelled = 4294967294;
inline constexpr std::int64_t ZIRCRSCompoundOperationErrorSubOperationsFailed = 4294967293;

// The error of failed sub-operations: its user info lists their descriptions under the
// underlying-errors key; the errors themselves are here.
class ZIRCRSCompoundOperationError : public platform::Error {
 public:
  explicit ZIRCRSCompoundOperationError(std::vector<platform::ErrorPtr> errors);
  const std::vector<platform::ErrorPtr>& underlyingErrors() const { return errors_; }

 private:
  std::vector<platform::ErrorPtr> errors_;
};

class ZIRCRSCompoundOperation : public ZIRCRSVABAsyncOperation {
 public:
  ZIRCRSCompoundOperation();
  ~ZIRCRSCompoundOperation() override;

  // Set before the operation starts.
  const std::vector<std::shared_ptr<ZIRCRSVABAsyncOperation>>& operations() const {
    return operations_;
  }
  void setOperations(std::vector<std::shared_ptr<ZIRCRSVABAsyncOperation>> operations);
  platform::OperationQueue& compoundQueue() { return *compoundQueue_; }
  const platform::QueuePtr& countingQueue() const { return countingQueue_; }

  // Wraps each sub-operation's completions and adds it to the compound queue. It finishes once,
  // when the last sub-operation is accounted for; an empty list finishes at once without an
  // error.
  void asyncMain() override;
  // Cancels the sub-operations and finishes with the cancelled error; hides Operation::cancel,
  // which it calls.
  void cancel();

  void injectCompoundAsyncCompletionInOperation(const std::shared_ptr<ZIRCRSVABAsyncOperation>& op);
  void injectCompoundSyncCompletionInOperation(const std::shared_ptr<ZIRCRSVABAsyncOperation>& op);
  void updateCompletionCountsWithError(const platform::ErrorPtr& error);
  void attemptCompoundCompletion();

  // Read on the counting queue.
  std::uint64_t completedOperations() const;
  std::vector<platform::ErrorPtr> errors() const;

 private:
  std::vector<std::shared_ptr<ZIRCRSVABAsyncOperation>> operations_;
  std::unique_ptr<platform::OperationQueue> compoundQueue_;
  std::uint64_t completedOperations_ = 0;   // on countingQueue_
  std::vector<platform::ErrorPtr> errors_;  // on countingQueue_
  bool finishedWithSubOperations_ = false;  // on countingQueue_
  const platform::QueuePtr countingQueue_;
};
