// What the crash reporter's targets share beyond their files: the app their settings are cached
// for, and the address of a byte of the target's own buffers as the unwinders take it.
#pragma once

#include <cstdint>

namespace fuzz {

// The app whose settings the targets have the crash reporter cache.
constexpr const char* kCrashAppID = "1:123:mac:abc";

inline std::uintptr_t addressOf(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer);
}

}  // namespace fuzz
