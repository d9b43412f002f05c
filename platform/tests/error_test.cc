#include "platform/error.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Where the exception was made, seen from the caller: the return address into it.
[[gnu::noinline]] void throwRemembering(std::uintptr_t* returnAddress) {
  *returnAddress = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  throw Exception("NSRangeException", "index 3 beyond bounds");
}

// Keeps one frame per level, so the stack is `depth` frames deeper than the caller's.
[[gnu::noinline]] std::size_t addressesAtDepth(int depth) {
  if (depth > 0) {
    const std::size_t count = addressesAtDepth(depth - 1);
    // Work after the call keeps it from becoming a jump.
    asm volatile("" ::: "memory");
    return count;
  }
  return Exception("Deep", "").callStackReturnAddresses().size();
}

TEST(ExceptionTest, KeepsTheStackItWasMadeOnThroughTheThrow) {
  std::uintptr_t returnAddress = 0;
  std::vector<std::uintptr_t> addresses;
  try {
    throwRemembering(&returnAddress);
  } catch (const Exception& exception) {
    EXPECT_EQ(exception.name(), "NSRangeException");
    addresses = exception.callStackReturnAddresses();
  }
  // The first address is in the function that made the exception (the constructor's own frame
  // is left out); the second is where that function was called from.
  ASSERT_GE(addresses.size(), 2u);
  EXPECT_EQ(addresses[1], returnAddress);
}

TEST(ExceptionTest, AStackDeeperThanTheLimitKeepsTheLimitsWorth) {
  EXPECT_EQ(addressesAtDepth(2 * static_cast<int>(Exception::kMaxCallStackReturnAddresses)),
            Exception::kMaxCallStackReturnAddresses);
}

}  // namespace
}  // namespace platform
