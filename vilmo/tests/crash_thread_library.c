// A library the crash end to end opens in its child that starts a thread of its own with a plain
// pthread_create, as the libraries the application uses do (thread pools, transfer and bus
// threads): the application never sees the thread start, and the work the thread runs is the
// caller's.
#include <pthread.h>
#include <stddef.h>

typedef void (*crash_end_to_end_work)(void);

// Visible, so that the report names the thread's entry from the library's file whatever the
// symbol tables kept.
__attribute__((visibility("default"), noinline)) void*
crash_end_to_end_thread_library_routine(void* work) {
  ((crash_end_to_end_work)work)();
  // After the call, so that the call stays one and the routine stays on the thread's stack.
  return work;
}

// Runs the work on a new thread and waits for it. Returns nonzero when no thread could be
// started.
__attribute__((visibility("default"))) int
crash_end_to_end_thread_library_run(crash_end_to_end_work work) {
  pthread_t thread;
  if (pthread_create(&thread, NULL, crash_end_to_end_thread_library_routine, (void*)work) != 0) {
    return 1;
  }
  return pthread_join(thread, NULL);
}
