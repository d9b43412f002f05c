// RDTKCTUploadSession: the URL session an uploader's operations send their batches through.
// It is made at the first upload and kept, so that every upload reuses its one worker thread,
// parked between uploads, instead of making a session and a thread of its own. A redirect is
// decided by the operation whose task it is.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/url_session.h"

class RDTKCTUploadOperation;

class RDTKCTUploadSession {
 public:
  RDTKCTUploadSession();
  // Lets the upload in flight finish; the session takes no task after.
  ~RDTKCTUploadSession();
  RDTKCTUploadSession(const RDTKCTUploadSession&) = delete;
  RDTKCTUploadSession& operator=(const RDTKCTUploadSession&) = delete;

  // The session (its own delegate queue; its thread settles the answers), made on the first
  // call.
  std::shared_ptr<platform::URLSession> session();

  // The operation decides the redirects of the task until the task is removed.
  void addTask(std::uint64_t taskIdentifier, std::weak_ptr<RDTKCTUploadOperation> operation);
  void removeTask(std::uint64_t taskIdentifier);

 private:
  class Router;

  const std::shared_ptr<Router> router_;
  std::mutex mutex_;
  std::shared_ptr<platform::URLSession> session_;
};
