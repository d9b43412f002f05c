// One allocation of a small writable block from the guarded allocator, as the capture core's
// set-up asks for its state, against the floor of one atomic fetch-add on a cursor, the least a
// lock-free bump allocation shared between threads can do. Each batch has a region of its own,
// made (and, for the floor, reset) outside the timed part, so the region never runs out.
// Ratio printed at the end. Pin it to one core:
//   taskset -c 5 crash_allocator_bench
#include <sys/mman.h>

#include <atomic>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "crash/capture/ZIRCRSAllocator.h"
#include "crash/capture/ZIRCRSHost.h"

namespace {

constexpr std::size_t kBlock = 16;
// A batch is long enough that pausing the timer once per batch costs nothing measurable.
constexpr std::int64_t kBatch = 1 << 16;

void unmap(ZIRCRSAllocatorRecord* allocator) {
  const std::uint64_t end =
      allocator->readOnly.start + allocator->readOnly.size + ZIRCRSHostGetPageSize();
  ::munmap(reinterpret_cast<void*>(allocator->base), end - allocator->base);
}

// Every block of the batch came from the region, none from malloc.
bool servedFromTheRegion(const ZIRCRSAllocatorRecord* allocator) {
  return allocator->writable.next == allocator->writable.start + kBatch * kBlock;
}

void Allocate_Project(benchmark::State& state) {
  ZIRCRSAllocatorRecord* allocator = nullptr;
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    if (allocator != nullptr) {
      if (!servedFromTheRegion(allocator)) state.SkipWithError("the region ran out");
      unmap(allocator);
    }
    allocator = ZIRCRSAllocatorCreate(kBatch * kBlock, 0);
    if (allocator == nullptr) state.SkipWithError("no mapping");
    state.ResumeTiming();
    for (std::int64_t i = 0; i < kBatch; ++i) {
      void* block = ZIRCRSAllocatorSafeAllocate(allocator, kBlock, ZIRCRSAllocationWritable);
      benchmark::DoNotOptimize(block);
    }
  }
  if (allocator != nullptr) {
    if (!servedFromTheRegion(allocator)) state.SkipWithError("the region ran out");
    unmap(allocator);
  }
}

void Allocate_Floor(benchmark::State& state) {
  std::atomic<std::uint64_t> cursor{0};
  while (state.KeepRunningBatch(kBatch)) {
    state.PauseTiming();
    cursor.store(0, std::memory_order_relaxed);
    state.ResumeTiming();
    for (std::int64_t i = 0; i < kBatch; ++i) {
      std::uint64_t block = cursor.fetch_add(kBlock, std::memory_order_relaxed);
      benchmark::DoNotOptimize(block);
    }
  }
}

}  // namespace

BENCHMARK(Allocate_Project)->Unit(benchmark::kNanosecond)->Repetitions(5);
BENCHMARK(Allocate_Floor)->Unit(benchmark::kNanosecond)->Repetitions(5);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
