#include "crash/tests/heap_watch.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "tests/support/sanitizers.h"

#if VILMO_ADDRESS_SANITIZER || VILMO_THREAD_SANITIZER
#define CRASH_TEST_HEAP_WATCH 0
#else
#define CRASH_TEST_HEAP_WATCH 1
#endif

namespace crash_test {

namespace {

// Thread-local and false at the start of every thread, so setting either affects only the thread
// that set it.
thread_local bool tHeapUsedUp = false;
thread_local bool tWatched = false;

#if CRASH_TEST_HEAP_WATCH
// One write of a whole line: the stand-ins may be called from a signal handler.
void reportIfWatched(const char* name) {
  if (!tWatched) return;
  char line[96];
  std::size_t length = 0;
  const auto append = [&](const char* text, std::size_t size) {
    // Clamps each piece to the room left, so a long name is cut short rather than run past the
    // buffer. For example, 10 + 18 ("pthread_mutex_lock") + 23 = 51 bytes fits in 96.
    if (size > sizeof line - length) size = sizeof line - length;
    std::memcpy(line + length, text, size);
    length += size;
  };
  append(kForbiddenCallReport.data(), kForbiddenCallReport.size());
  append(name, std::strlen(name));
  static constexpr char kTail[] = " on the watched thread\n";
  // sizeof kTail - 1 leaves out the terminating NUL, which must not reach standard error.
  append(kTail, sizeof kTail - 1);
  const ssize_t written = write(STDERR_FILENO, line, length);
  (void)written;
}
#endif

}  // namespace

bool heapWatchAvailable() { return CRASH_TEST_HEAP_WATCH != 0; }

void useUpHeapOnThisThread() { tHeapUsedUp = true; }

void watchThisThread() { tWatched = true; }

}  // namespace crash_test

#if CRASH_TEST_HEAP_WATCH
namespace {

using MutexLock = int (*)(pthread_mutex_t*);

// Looked up before main (the libraries' own start-up may lock before that, and looks it up
// itself), so that no look-up happens on the path under test.
MutexLock gRealMutexLock = nullptr;

MutexLock realMutexLock() {
  if (gRealMutexLock == nullptr) {
    gRealMutexLock = reinterpret_cast<MutexLock>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
  }
  return gRealMutexLock;
}

// Runs the look-up before main, so a later lock on the path under test finds gRealMutexLock
// already set.
[[gnu::constructor]] void lookUpRealMutexLock() { realMutexLock(); }

}  // namespace

extern "C" {
// The C library's own allocator entry points, called directly so forwarding needs no symbol
// look-up.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);

void* malloc(std::size_t size) noexcept {
  crash_test::reportIfWatched("malloc");
  // Checked after the report, so a watched thread whose heap is used up still reports each
  // attempt.
  if (crash_test::tHeapUsedUp) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  crash_test::reportIfWatched("calloc");
  if (crash_test::tHeapUsedUp) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_calloc(count, size);
}

void* realloc(void* block, std::size_t size) noexcept {
  crash_test::reportIfWatched("realloc");
  if (crash_test::tHeapUsedUp) {
    errno = ENOMEM;
    return nullptr;
  }
  return __libc_realloc(block, size);
}

// Never refused, even with the heap used up: blocks allocated earlier can still be released.
void free(void* block) noexcept {
  crash_test::reportIfWatched("free");
  __libc_free(block);
}

int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
  crash_test::reportIfWatched("pthread_mutex_lock");
  return realMutexLock()(mutex);
}
}  // extern "C"
#endif
