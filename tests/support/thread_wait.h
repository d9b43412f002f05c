// Whether another thread of this process is asleep in a lock's wait, read from the kernel, so
// that a test can tell "blocked on a lock" from "not there yet" without giving it time.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace testing_support {

// The calling thread's kernel identifier, to hand to isWaitingInFutex from another thread.
inline pid_t currentThreadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// True while the thread sits in a futex wait (every contended mutex, condition variable and
// call_once ends there); false while it runs, has ended, or waits in any other call.
inline bool isWaitingInFutex(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  if (!(file >> number)) return false;  // "running", or the thread is gone
  return number == SYS_futex;
}

}  // namespace testing_support
