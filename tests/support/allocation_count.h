// ThreadAllocationCount: how many allocations (operator new, every form) the calling thread
// makes while one is alive, for tests that bound what a call allocates on its caller's thread.
// The header replaces the program's operator new and delete, on top of malloc and free (which
// the sanitizers still watch): include it in one file of a test program only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace testing_support {

namespace allocation_count_detail {
// Constant-initialised, so that reading it inside operator new never allocates.
inline thread_local std::uint64_t* counter = nullptr;

inline void* allocate(std::size_t size) {
  if (counter != nullptr) ++*counter;
  void* pointer = std::malloc(size == 0 ? 1 : size);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}

inline void* allocateAligned(std::size_t size, std::align_val_t alignment) {
  if (counter != nullptr) ++*counter;
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  const std::size_t rounded = ((size == 0 ? 1 : size) + align - 1) / align * align;
  void* pointer = std::aligned_alloc(align, rounded);
  if (pointer == nullptr) throw std::bad_alloc();
  return pointer;
}
}  // namespace allocation_count_detail

class ThreadAllocationCount {
 public:
  ThreadAllocationCount() : previous_(allocation_count_detail::counter) {
    allocation_count_detail::counter = &count_;
  }
  ~ThreadAllocationCount() { allocation_count_detail::counter = previous_; }
  ThreadAllocationCount(const ThreadAllocationCount&) = delete;
  ThreadAllocationCount& operator=(const ThreadAllocationCount&) = delete;

  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
  std::uint64_t* previous_;
};

}  // namespace testing_support

void* operator new(std::size_t size) {
  return testing_support::allocation_count_detail::allocate(size);
}
void* operator new[](std::size_t size) {
  return testing_support::allocation_count_detail::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return testing_support::allocation_count_detail::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return testing_support::allocation_count_detail::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return testing_support::allocation_count_detail::allocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return testing_support::allocation_count_detail::allocateAligned(size, alignment);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return testing_support::allocation_count_detail::allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  try {
    return testing_support::allocation_count_detail::allocateAligned(size, alignment);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* pointer) noexcept { std::free(pointer); }
void operator delete[](void* pointer) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::align_val_t) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::size_t, std::align_val_t) noexcept { std::free(pointer); }
void operator delete[](void* pointer, std::size_t, std::align_val_t) noexcept {
  std::free(pointer);
}
void operator delete(void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { std::free(pointer); }
void operator delete(void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(pointer);
}
void operator delete[](void* pointer, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(pointer);
}
