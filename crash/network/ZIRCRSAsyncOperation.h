// ZIRCRSAsyncOperation and ZIRCRSVABAsyncOperation: operations whose work may end after main
// returns. Each keeps its own executing and finished flags under a recursive lock and announces
// every change of "isExecuting" and "isFinished" to key-value observers; the operation queue
// goes on once the work is marked done. ZIRCRSVABAsyncOperation adds finishWithError, which
// hands the outcome to an optional completion first; the crash reporter's network operations
// derive from it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/object_runtime.h"
#include "platform/operation_queue.h"

class ZIRCRSAsyncOperation : public platform::Operation, public platform::Object {
 public:
  using AsyncCompletion = std::function<void(const platform::ErrorPtr&)>;

  static constexpr const char* kExecutingKey = "isExecuting";
  static constexpr const char* kFinishedKey = "isFinished";

  ZIRCRSAsyncOperation();
  ~ZIRCRSAsyncOperation() override;

  bool isAsynchronous() const override { return true; }
  bool isConcurrent() const { return true; }
  // The operation's own flags, each read under the lock. An operation cancelled before it
  // started is finished without ever executing.
  bool isExecuting() const;
  bool isFinished() const;

  // What the queue (or start()) runs: when cancelled meanwhile, marks the operation done;
  // otherwise marks it started and runs asyncMain(). The platform's start() is not virtual, so
  // a subclass's work goes in asyncMain() rather than in main().
  void main() final;
  // The subclass's work; must end, now or later, with markDone (or finishWithError).
  virtual void asyncMain() {}

  // When cancelled: marks the operation done and answers true.
  bool checkForCancellation();
  void markStarted();
  // Executing becomes false, then finished true, each announced, then the queue goes on.
  void markDone();

  void lock(const std::function<void()>& block);
  // Runs the block, then tells the key's observers that it changed. The platform announces
  // only the completed change, so observers hear of it once the block has run.
  void changeValueForKey(std::string_view key, const std::function<void()>& block);

  AsyncCompletion asyncCompletion() const;
  void setAsyncCompletion(AsyncCompletion completion);

  // The platform's completion block, remembered so that it can be wrapped by a compound
  // operation; hides Operation::setCompletionBlock, which it calls.
  void setCompletionBlock(platform::Task block);
  platform::Task completionBlock() const;

  const std::string& lockName() const { return lockName_; }
  // The operation's name, none unless set; the platform's operations have none of their own.
  std::optional<std::string> name() const;
  void setName(std::optional<std::string> name);

 protected:
  explicit ZIRCRSAsyncOperation(std::string lockName);

  void unlockedMarkStarted();
  void unlockedMarkComplete();
  void unlockedMarkFinished();

 private:
  const std::string lockName_;
  mutable std::recursive_mutex lock_;
  bool internalExecuting_ = false;  // under lock_
  bool internalFinished_ = false;   // under lock_
  mutable std::mutex blocksMutex_;
  AsyncCompletion asyncCompletion_;  // under blocksMutex_
  platform::Task completionBlock_;   // under blocksMutex_
  std::optional<std::string> name_;  // under blocksMutex_
};

class ZIRCRSVABAsyncOperation : public ZIRCRSAsyncOperation {
 public:
  // The lock is named "com.rerora.ziruzada.zaruvika.<class>-lock".
  explicit ZIRCRSVABAsyncOperation(std::string_view className = "ZIRCRSVABAsyncOperation");

  // Calls the async completion, when one is set, with the error, then marks the operation done.
  void finishWithError(const platform::ErrorPtr& error);
};
