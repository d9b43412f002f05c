// Starting a thread of the project: every thread we start runs with an alternate signal stack of
// its own, so that a stack overflow on it still reaches the crash handler, which asks for one.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

namespace platform {

// The calling thread's own alternate signal stack while the object lives; made and destroyed on
// that thread. A thread that has one already (a sanitizer gives every thread its own) keeps it,
// and so does one that installed another meanwhile: only ours is taken down.
class AlternateSignalStack {
 public:
  AlternateSignalStack();
  ~AlternateSignalStack();
  AlternateSignalStack(const AlternateSignalStack&) = delete;
  AlternateSignalStack& operator=(const AlternateSignalStack&) = delete;

  // As large as the crash reporter's own: a crash is recorded on it. Pages are only taken when
  // touched.
  static constexpr std::size_t kSize = 262144;

 private:
  void* memory_ = nullptr;
};

// Starts a thread that runs the body with its own alternate signal stack, taken down when the
// body returns. Throws std::system_error when no thread can be started, as std::thread does.
std::thread startThread(std::function<void()> body);

}  // namespace platform
