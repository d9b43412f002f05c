#include "crash/capture/ZIRCRSAllocator.h"

#include <sys/mman.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "crash/capture/ZIRCRSHost.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

// Allocation runs in signal handlers: the cursor must never fall back to a lock.
static_assert(std::atomic_ref<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic_ref<bool>::is_always_lock_free);

// A leak checker's entry point, defined only where one runs in the process (the sanitizer
// builds): it looks for pointers in the heap, the stacks and the globals, and is told here to look
// in the writable region too, where the context keeps blocks of the heap while the process lives
// (the binary-image log's buffer, between a burst of loader events and its close). Without it a
// process that ends within such a burst would report the block as lost.
extern "C" void __lsan_register_root_region(const void* begin, std::size_t size)
    __attribute__((weak));

namespace {

// A whole page more than the size needs, even when it is already a multiple of the page.
bool roundUpPastPage(std::size_t size, std::size_t pageSize, std::size_t* rounded) {
  return !__builtin_mul_overflow(size / pageSize + 1, pageSize, rounded);
}

bool isProtected(ZIRCRSAllocatorRecord* allocator) {
  return std::atomic_ref<bool>(allocator->isProtected).load(std::memory_order_acquire);
}

void* mallocFallback(std::size_t size) {
  void* memory = std::malloc(size);
  if (memory == nullptr) {
    ZIRCRSSDKLogWarn("Unable to malloc in ZIRCRSAllocatorSafeAllocate\n");
  }
  return memory;
}

}  // namespace

ZIRCRSAllocatorRecord* ZIRCRSAllocatorCreate(std::size_t writableSize, std::size_t readOnlySize) {
  const std::size_t pageSize = ZIRCRSHostGetPageSize();
  std::size_t writableRegionSize = 0;
  std::size_t readOnlyRegionSize = 0;
  std::size_t totalSize = 0;
  // Sizes no address space could hold fail like a refused mapping.
  if ((writableSize != 0 && !roundUpPastPage(writableSize, pageSize, &writableRegionSize)) ||
      __builtin_add_overflow(readOnlySize, sizeof(ZIRCRSAllocatorRecord), &readOnlyRegionSize) ||
      !roundUpPastPage(readOnlyRegionSize, pageSize, &readOnlyRegionSize) ||
      __builtin_add_overflow(writableRegionSize, readOnlyRegionSize, &totalSize) ||
      __builtin_add_overflow(totalSize, 3 * pageSize, &totalSize)) {
    ZIRCRSSDKLogError("Mapping failed %s\n", std::strerror(ENOMEM));
    return nullptr;
  }

  void* mapping =
      ::mmap(nullptr, totalSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) {
    ZIRCRSSDKLogError("Mapping failed %s\n", std::strerror(errno));
    return nullptr;
  }
  const auto base = reinterpret_cast<std::uintptr_t>(mapping);
  const std::uintptr_t writableStart = base + pageSize;
  const std::uintptr_t readOnlyStart = writableStart + writableRegionSize + pageSize;
  ZIRCRSSDKLogInfo("Mapping: %p %p %p, total: %zu K\n", mapping,
                   reinterpret_cast<void*>(writableStart), reinterpret_cast<void*>(readOnlyStart),
                   totalSize >> 10);

  // A failed guard leaves the mapping in place: the callers fall back to malloc for good.
  if (::mprotect(mapping, pageSize, PROT_NONE) != 0) {
    ZIRCRSSDKLogError("First guard protection failed %s\n", std::strerror(errno));
    return nullptr;
  }
  if (::mprotect(reinterpret_cast<void*>(writableStart + writableRegionSize), pageSize,
                 PROT_NONE) != 0) {
    ZIRCRSSDKLogError("Middle guard protection failed %s\n", std::strerror(errno));
    return nullptr;
  }
  if (::mprotect(reinterpret_cast<void*>(readOnlyStart + readOnlyRegionSize), pageSize,
                 PROT_NONE) != 0) {
    ZIRCRSSDKLogError("Last guard protection failed %s\n", std::strerror(errno));
    return nullptr;
  }

  if (__lsan_register_root_region != nullptr && writableRegionSize != 0) {
    __lsan_register_root_region(reinterpret_cast<const void*>(writableStart), writableRegionSize);
  }

  ZIRCRSAllocatorRegion readOnly = {readOnlyRegionSize, readOnlyStart, readOnlyStart};
  auto* allocator = static_cast<ZIRCRSAllocatorRecord*>(
      ZIRCRSAllocatorSafeAllocateFromRegion(&readOnly, sizeof(ZIRCRSAllocatorRecord)));
  if (allocator == nullptr) return nullptr;
  allocator->base = base;
  allocator->isProtected = false;
  allocator->writable = {writableRegionSize, writableStart, writableStart};
  allocator->readOnly = readOnly;
  ZIRCRSSDKLogDebug("Allocator successfully created %p\n", static_cast<void*>(allocator));
  return allocator;
}

void* ZIRCRSAllocatorSafeAllocateFromRegion(ZIRCRSAllocatorRegion* region, std::size_t size) {
  std::atomic_ref<std::uint64_t> cursor(region->next);
  std::uint64_t next = cursor.load(std::memory_order_relaxed);
  // Written as "what is left" so that no size, however large, wraps the sum around. The
  // blocks themselves are disjoint by the cursor alone, so no ordering is needed.
  while (size <= region->size - (next - region->start)) {
    if (cursor.compare_exchange_weak(next, next + size, std::memory_order_relaxed)) {
      return reinterpret_cast<void*>(next);
    }
  }
  ZIRCRSSDKLogWarn("Unable to allocate sufficient memory, falling back to malloc\n");
  void* memory = std::malloc(size);
  if (memory == nullptr) {
    ZIRCRSSDKLogWarn("Unable to malloc in ZIRCRSAllocatorSafeAllocateFromRegion\n");
  }
  return memory;
}

void* ZIRCRSAllocatorSafeAllocate(ZIRCRSAllocatorRecord* allocator, std::size_t size,
                                  ZIRCRSAllocationKind kind) {
  if (!ZIRCRSPointerIsValid(allocator)) {
    ZIRCRSSDKLogWarn("Allocator invalid, falling back to malloc\n");
    return mallocFallback(size);
  }
  if (isProtected(allocator)) {
    ZIRCRSSDKLogWarn("Allocator already protected, falling back to malloc\n");
    return mallocFallback(size);
  }
  switch (kind) {
  case ZIRCRSAllocationWritable:
    return ZIRCRSAllocatorSafeAllocateFromRegion(&allocator->writable, size);
  case ZIRCRSAllocationReadOnly:
    return ZIRCRSAllocatorSafeAllocateFromRegion(&allocator->readOnly, size);
  }
  return nullptr;
}

bool ZIRCRSAllocatorProtect(ZIRCRSAllocatorRecord* allocator) {
  if (!ZIRCRSPointerIsValid(allocator)) {
    ZIRCRSSDKLogError("Invalid allocator\n");
    return false;
  }
  if (isProtected(allocator)) {
    ZIRCRSSDKLogWarn("Write protection already enabled\n");
    return true;
  }
  // The flag lies in the region about to become read-only: it can only be set before.
  std::atomic_ref<bool>(allocator->isProtected).store(true, std::memory_order_release);
  // The read-only region begins two guard pages and the writable region past the base.
  return ::mprotect(reinterpret_cast<void*>(allocator->readOnly.start), allocator->readOnly.size,
                    PROT_READ) == 0;
}
