// A library the stack-walk tests link at load time, so that the loader runs its destructors as
// the process exits: its destructor function from its .fini_array, and its static object's
// destructor through the start files' code without call-frame information (which runs the
// C library's finalizer for the library), both called by the same instruction of the loader.
// Each calls the test's function when the test set one, and nothing otherwise.

extern "C" {

__attribute__((visibility("default"))) void (*volatile vilmo_exit_time_destructor_hook)() = nullptr;
__attribute__((visibility("default"))) void (*volatile vilmo_exit_time_static_object_hook)() =
    nullptr;

}  // extern "C"

namespace {

__attribute__((destructor, noinline)) void runHookAtFini() {
  if (auto hook = vilmo_exit_time_destructor_hook) hook();
  // Work after the call keeps it a call: the frame stays.
  asm volatile("" ::: "memory");
}

struct RunsHookAtExit {
  __attribute__((noinline)) ~RunsHookAtExit() {
    if (auto hook = vilmo_exit_time_static_object_hook) hook();
    asm volatile("" ::: "memory");
  }
};
RunsHookAtExit gRunsHookAtExit;

}  // namespace
