#include "tests/support/foreign_thread.h"

#include <dlfcn.h>

namespace testing_support {

bool runOnForeignThread(void* (*body)(void*), void* argument) {
  // Kept open: the loader would not unload a library whose thread may still be ending.
  static void* const library = dlopen(VILMO_FOREIGN_THREAD_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return false;
  using Run = int (*)(void* (*)(void*), void*);
  const auto run = reinterpret_cast<Run>(dlsym(library, "vilmo_test_foreign_thread_run"));
  return run != nullptr && run(body, argument) == 0;
}

}  // namespace testing_support
