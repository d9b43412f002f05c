/* A library that starts a thread of its own with a plain pthread_create, as libraries the
   project does not own do (Qt's pools, libcurl's resolver, D-Bus). C, and opened late with the
   loader, as libcurl is. */
#include <pthread.h>

/* Runs body(argument) on a new thread and waits for it to end: 0, or pthread_create's or
   pthread_join's error. */
__attribute__((visibility("default"))) int vilmo_test_foreign_thread_run(void* (*body)(void*),
                                                                         void* argument) {
  pthread_t thread;
  int result = pthread_create(&thread, NULL, body, argument);
  if (result != 0) return result;
  return pthread_join(thread, NULL);
}
