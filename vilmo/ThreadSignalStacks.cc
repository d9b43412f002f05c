// The executable's own pthread_create, in front of the C library's: every thread of the process
// runs with an alternate signal stack, threads that libraries start included (Qt's pools,
// libcurl's resolver, D-Bus), so that a stack overflow on any of them still reaches the crash
// handler. Linked into the application and the test programs that make real faults; left out
// under the sanitizers, whose runtimes put themselves in front of pthread_create and give every
// thread an alternate stack of their own.
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <new>

#include "platform/thread.h"

namespace {

using StartRoutine = void* (*)(void*);
using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, StartRoutine, void*);

// What the new thread is to run, made by the creating thread and freed by the new one.
struct ThreadStart {
  StartRoutine routine;
  void* argument;
};

CreateFunction libraryCreate() {
  static const CreateFunction create = [] {
    // The version the C library links today's programs to; an older C library has only its
    // default one.
    void* found = dlvsym(RTLD_NEXT, "pthread_create", "GLIBC_2.34");
    if (found == nullptr) found = dlsym(RTLD_NEXT, "pthread_create");
    return reinterpret_cast<CreateFunction>(found);
  }();
  return create;
}

// Not noexcept: cancellation and pthread_exit unwind through this frame.
void* startWithAlternateStack(void* opaque) {
  const ThreadStart start = *static_cast<ThreadStart*>(opaque);
  delete static_cast<ThreadStart*>(opaque);
  // A thread-local object, not a local one: the C library runs thread-local destructors after
  // the start routine returns and after pthread_exit or cancellation alike, even when the
  // unwinding that a local's destructor needs stops short in a frame without unwind tables.
  static thread_local const platform::AlternateSignalStack alternateStack;
  return start.routine(start.argument);
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              StartRoutine routine, void* argument) noexcept {
  const CreateFunction create = libraryCreate();
  if (create == nullptr) return EAGAIN;
  auto* start = new (std::nothrow) ThreadStart{routine, argument};
  if (start == nullptr) return EAGAIN;
  const int result = create(thread, attributes, startWithAlternateStack, start);
  if (result != 0) delete start;
  return result;
}
