// The guarded allocator: one anonymous mapping made at start-up with a writable and a read-only
// region, each fenced by inaccessible guard pages; lock-free bump allocation that never frees,
// falling back to malloc when a region is full or the read-only region is protected.
#pragma once

#include <cstddef>
#include <cstdint>

// One region of the mapping; `next` is the bump cursor, moved only by compare-and-swap.
struct ZIRCRSAllocatorRegion {
  std::uint64_t size;
  std::uint64_t start;
  std::uint64_t next;
};

// The allocator itself, allocated first from its own read-only region.
struct ZIRCRSAllocatorRecord {
  std::uint64_t base;  // start of the whole mapping
  bool isProtected;    // set once the read-only region is write-protected
  ZIRCRSAllocatorRegion writable;
  ZIRCRSAllocatorRegion readOnly;
};
static_assert(sizeof(ZIRCRSAllocatorRecord) == 64, "the read-only region keeps 64 bytes for it");

enum ZIRCRSAllocationKind : int {
  ZIRCRSAllocationReadOnly = 0,
  ZIRCRSAllocationWritable = 1,
};

// Maps guard page | writable region | guard page | read-only region | guard page; none when the
// mapping or a guard page's protection fails.
ZIRCRSAllocatorRecord* ZIRCRSAllocatorCreate(std::size_t writableSize, std::size_t readOnlySize);
// `size` bytes of the kind's region, packed right after the previous block (callers ask for
// sizes that keep their alignment); malloc once the allocator is absent, protected or the
// region full; none for an unknown kind.
void* ZIRCRSAllocatorSafeAllocate(ZIRCRSAllocatorRecord* allocator, std::size_t size,
                                  ZIRCRSAllocationKind kind);
void* ZIRCRSAllocatorSafeAllocateFromRegion(ZIRCRSAllocatorRegion* region, std::size_t size);
// Write-protects the read-only region, the record included; from then on every allocation
// comes from malloc.
bool ZIRCRSAllocatorProtect(ZIRCRSAllocatorRecord* allocator);
