/*
 * Gives an uploader's operations one shared URL session and sends each task's redirect to the
 * operation registered for that task's identifier. The first session() call makes the session
 * under mutex_, with the Router as its delegate. Operations register their task with addTask and
 * unregister it with removeTask. The Router keeps only weak pointers, so its map never keeps a
 * finished operation alive.
 */
#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploadSession.h"

#include <map>
#include <utility>

#include "ReroraDataTransport/RDTCORLibrary/RDTKCTUploadOperation.h"

// The session's delegate. It holds the operations weakly and not the session, which holds it.
class RDTKCTUploadSession::Router : public platform::URLSessionDelegate {
 public:
  void add(std::uint64_t taskIdentifier, std::weak_ptr<RDTKCTUploadOperation> operation) {
    std::lock_guard lock(mutex_);
    // A repeated identifier replaces the earlier operation, and removing an unknown identifier
    // does nothing.
    operations_[taskIdentifier] = std::move(operation);
  }
  void remove(std::uint64_t taskIdentifier) {
    std::lock_guard lock(mutex_);
    operations_.erase(taskIdentifier);
  }

  void willPerformHTTPRedirection(
      const std::shared_ptr<platform::URLSession>& session,
      const std::shared_ptr<platform::URLSessionTask>& task,
      const platform::HTTPURLResponse& response, const platform::URLRequest& newRequest,
      std::function<void(std::optional<platform::URLRequest>)> completionHandler) override {
    std::shared_ptr<RDTKCTUploadOperation> operation;
    {
      std::lock_guard lock(mutex_);
      const auto found = operations_.find(task->taskIdentifier());
      if (found != operations_.end()) operation = found->second.lock();
    }
    // A task that was never registered, or whose operation is already gone, follows the redirect
    // as given.
    if (!operation) {
      completionHandler(newRequest);
      return;
    }
    // This call is made after the lock is released, so the operation may call addTask or
    // removeTask without deadlocking on mutex_.
    operation->willPerformHTTPRedirection(session, task, response, newRequest,
                                          std::move(completionHandler));
  }

 private:
  std::mutex mutex_;
  std::map<std::uint64_t, std::weak_ptr<RDTKCTUploadOperation>> operations_;
};

RDTKCTUploadSession::RDTKCTUploadSession() : router_(std::make_shared<Router>()) {}

RDTKCTUploadSession::~RDTKCTUploadSession() {
  // Only a session that was made is invalidated, and the tasks already running finish first.
  if (session_) session_->finishTasksAndInvalidate();
}

std::shared_ptr<platform::URLSession> RDTKCTUploadSession::session() {
  std::lock_guard lock(mutex_);
  if (!session_) {
    platform::URLSessionConfiguration configuration;
    // An upload's answer is settled by the chain of its operation, which never waits for
    // another upload: the session's thread runs it, and an idle upload wakes no other thread.
    configuration.completesOnSessionThread = true;
    session_ = platform::URLSession::create(std::move(configuration), router_);
  }
  return session_;
}

void RDTKCTUploadSession::addTask(std::uint64_t taskIdentifier,
                                  std::weak_ptr<RDTKCTUploadOperation> operation) {
  router_->add(taskIdentifier, std::move(operation));
}

void RDTKCTUploadSession::removeTask(std::uint64_t taskIdentifier) {
  router_->remove(taskIdentifier);
}
