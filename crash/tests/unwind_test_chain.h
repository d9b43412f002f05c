// Chains of three calls, a -> b -> c, that park a thread for the stack-walk tests: c says it has
// arrived and spins on a flag until the test lets it go, so that the thread stops inside c
// whenever it is stopped. Each function notes the address it returns to, where a walk must find
// its caller.
//
// The thread checker instruments none of a chain's functions: with its call in c's loop, the
// thread would stop inside the checker's runtime, above c, nearly every time. What a chain
// writes is then unseen by the checker, and so is the arrival: whatever else the parked thread
// writes for the test must be published by a flag of its own before the chain starts.
#pragma once

#include <cstdint>

namespace crash_test_support {

struct UnwindParkedChain {
  // Set by c once it spins; set by the test to let it return.
  int arrived;
  int released;
  // Where c, b and a return to: into b, into a, and into the chain's caller.
  std::uintptr_t returnAddresses[3];
};

// The chain built with frame pointers and without any call-frame information (its file is
// compiled without unwind tables), so that only the chain of saved frame pointers walks it.
void unwindFramePointerChainA(UnwindParkedChain* chain);
// Its c, for the range of addresses a thread parked in it stops at.
void unwindFramePointerChainC(UnwindParkedChain* chain);

}  // namespace crash_test_support
