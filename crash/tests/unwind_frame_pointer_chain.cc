// The frame-pointer chain of unwind_test_chain.h. crash/CMakeLists.txt compiles this file with
// frame pointers and without unwind tables or exceptions (which would bring the tables back):
// none of these functions has an entry in the program's call-frame information.
//
// The thread checker instruments none of the chain (see unwind_test_chain.h).
#include "crash/tests/unwind_test_chain.h"

namespace crash_test_support {

// A leaf without instrumentation, so that its frame holds nothing between the stack pointer and
// the frame pointer: the stack scan of the first step finds no stale code address there (the
// thread checker's calls would have it keep its caller's return address in a saved register).
__attribute__((noinline, noclone, no_sanitize_address, no_sanitize("thread"))) void
unwindFramePointerChainC(UnwindParkedChain* chain) {
  chain->returnAddresses[0] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  __atomic_store_n(&chain->arrived, 1, __ATOMIC_RELEASE);
  while (__atomic_load_n(&chain->released, __ATOMIC_ACQUIRE) == 0) __builtin_ia32_pause();
}

namespace {

__attribute__((noinline, noclone, no_sanitize("thread"))) void
unwindFramePointerChainB(UnwindParkedChain* chain) {
  chain->returnAddresses[1] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  unwindFramePointerChainC(chain);
  // Work after the call keeps it a call: a jump in its place would leave no frame of b.
  asm volatile("" ::: "memory");
}

}  // namespace

__attribute__((noinline, noclone, no_sanitize("thread"))) void
unwindFramePointerChainA(UnwindParkedChain* chain) {
  chain->returnAddresses[2] = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  unwindFramePointerChainB(chain);
  asm volatile("" ::: "memory");
}

}  // namespace crash_test_support
