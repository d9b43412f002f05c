// The unwinder's look-up of the image holding a code address in a full live image table (1024
// slots, the address in the last image), against the floor of a scan of a plain array of the same
// 1024 {base, size} pairs that copies out the pair found. Ratio printed at the end. Pin it to one
// core:
//   taskset -c 5 crash_binary_image_bench
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>

#include "bench/ratio_reporter.h"
#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"

namespace {

constexpr std::uintptr_t kFirstBase = 0x7f0000000000;
constexpr std::uint64_t kImageSpacing = 0x100000;
constexpr std::uint64_t kImageSize = 0x80000;

std::uintptr_t baseOf(std::size_t slot) { return kFirstBase + slot * kImageSpacing; }

// An address in the middle of the last image's code.
constexpr std::uintptr_t lookedUpAddress() {
  return kFirstBase + (kZIRCRSBinaryImageNodeCount - 1) * kImageSpacing + kImageSize / 2;
}

void LookUp_Project(benchmark::State& state) {
  ZIRCRSReadOnlyContext readonly{};
  readonly.initialized = true;
  auto writable = std::make_unique<ZIRCRSWritableContext>();
  for (std::size_t slot = 0; slot < kZIRCRSBinaryImageNodeCount; ++slot) {
    writable->binaryImage.nodes[slot] = {baseOf(slot), kImageSize, baseOf(slot) + 0x1000, 0, 0};
  }
  const ZIRCRSContext saved = _zircrs_context;
  _zircrs_context.readonly = &readonly;
  _zircrs_context.writable = writable.get();
  std::uintptr_t address = lookedUpAddress();
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    ZIRCRSBinaryImageNode node;
    const bool found = ZIRCRSBinaryImageSafeFindImageForAddress(address, &node);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(node);
  }
  ZIRCRSBinaryImageNode node{};
  if (!ZIRCRSBinaryImageSafeFindImageForAddress(address, &node) ||
      node.baseAddress != baseOf(kZIRCRSBinaryImageNodeCount - 1)) {
    state.SkipWithError("the last image was not found");
  }
  _zircrs_context = saved;
}

struct Range {
  std::uintptr_t base;
  std::uint64_t size;
};

void LookUp_Floor(benchmark::State& state) {
  auto ranges = std::make_unique<Range[]>(kZIRCRSBinaryImageNodeCount);
  for (std::size_t slot = 0; slot < kZIRCRSBinaryImageNodeCount; ++slot) {
    ranges[slot] = {baseOf(slot), kImageSize};
  }
  std::uintptr_t address = lookedUpAddress();
  for (auto _ : state) {
    benchmark::DoNotOptimize(address);
    Range found{};
    bool isFound = false;
    for (std::size_t slot = 0; slot < kZIRCRSBinaryImageNodeCount; ++slot) {
      if (address - ranges[slot].base < ranges[slot].size) {
        found = ranges[slot];
        isFound = true;
        break;
      }
    }
    benchmark::DoNotOptimize(isFound);
    benchmark::DoNotOptimize(found);
  }
}

}  // namespace

BENCHMARK(LookUp_Project)->Unit(benchmark::kNanosecond)->Repetitions(5);
BENCHMARK(LookUp_Floor)->Unit(benchmark::kNanosecond)->Repetitions(5);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
