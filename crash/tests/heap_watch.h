// The crash tests' own malloc, calloc, realloc, free and pthread_mutex_lock, in front of the C
// library's in the plain build of the program that makes real faults (the sanitizers bring
// allocators of their own, which these would stand in front of). A child process asks them
// either to fail every allocation of its thread, as when the heap is used up, or to watch its
// thread: every call of the five made on that thread from then on is reported on standard error
// and counted, and still goes through.
#pragma once

#include <string_view>

namespace crash_test {

// Whether this build has the stand-ins; without them the calls below do nothing.
bool heapWatchAvailable();

// From now on every allocation of the calling thread fails (ENOMEM). Only this thread's: the
// program's other threads would fail allocations of their own meanwhile and end the process
// before the path under test has run.
void useUpHeapOnThisThread();

// From now on each call of the five on the calling thread writes "forbidden <name> on the
// watched thread" to standard error. Async-signal-safe, so that a test's own handler may mark the
// thread the handler runs on.
void watchThisThread();

// The text that starts every report of a call on the watched thread.
inline constexpr std::string_view kForbiddenCallReport = "forbidden ";

}  // namespace crash_test
