// Throughput of promise callbacks: a long then-chain on one queue, one promise fulfilled and
// then observed, and a then-hop beside one post on the dispatch layer, bare and with the one
// allocation a then makes.
#include <algorithm>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"
#include "bench/ratio_reporter.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"
#include "promises/zbl_promise.h"

namespace {

constexpr int kChainLength = 100'000;

// Callbacks per second through a chain of then-links on one serial queue: the chain is built
// untimed, then the head is fulfilled and the value travels link by link to the tail.
void BM_ThenChainOnOneQueue(benchmark::State& state) {
  auto queue = platform::Queue::serial("bench.promises.chain");
  for (auto _ : state) {
    state.PauseTiming();
    auto head = ZBLPromise::pendingPromise();
    ZBLPromisePtr tail = head;
    for (int i = 0; i < kChainLength; ++i) {
      tail = tail->then(queue, [](const ZBLObject& value) {
        return ZBLObject(value.asValue()->integerValue() + 1);
      });
    }
    platform::Semaphore done;
    tail->observeOnQueue(
        queue, [done](const ZBLObject&) mutable { done.signal(); },
        [done](const platform::ErrorPtr&) mutable { done.signal(); });
    state.ResumeTiming();

    head->fulfill(0);
    done.wait();
    benchmark::DoNotOptimize(tail->value());
  }
  state.SetItemsProcessed(state.iterations() * kChainLength);
}
BENCHMARK(BM_ThenChainOnOneQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

// One promise made pending, fulfilled, observed, and its callback run; the main queue is
// drained on this thread, so no thread hand-off is counted.
void BM_FulfilledThenObserved(benchmark::State& state) {
  auto main = platform::Queue::main();
  std::int64_t sum = 0;
  for (auto _ : state) {
    auto promise = ZBLPromise::pendingPromise();
    promise->fulfill(1);
    promise->observeOnQueue(
        main, [&sum](const ZBLObject& value) { sum += *value.asValue()->asInt(); },
        [](const platform::ErrorPtr&) {});
    platform::RunLoop::drain();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FulfilledThenObserved);

// A then-hop against its floor. The project registers a then on a promise that is already
// fulfilled, onto a serial queue, and the hop counts once its callback has run; the floor
// posts a block onto a serial queue. Both wait for their blocks every kHopBatch hops, so the
// time per hop includes running it without a thread hand-off per hop. Allocations per hop
// are counted on every thread, the few of the waits included.
constexpr int kHopBatch = 256;

template <typename Post> void runHops(benchmark::State& state, const char* label, Post post) {
  auto queue = platform::Queue::serial(label);
  std::int64_t ran = 0;
  std::int64_t posted = 0;
  const std::uint64_t before = bench_allocations::count;
  for (auto _ : state) {
    post(queue, ran);
    if (++posted % kHopBatch == 0) queue->sync([] {});
  }
  queue->sync([] {});
  const std::uint64_t allocations = bench_allocations::count - before;
  if (ran != posted) state.SkipWithError("a hop did not run");
  state.counters["allocations_per_hop"] = benchmark::Counter(
      static_cast<double>(allocations) / static_cast<double>(std::max<std::int64_t>(posted, 1)));
}

void PromiseThenHop_Project(benchmark::State& state) {
  const ZBLPromisePtr fulfilled = ZBLPromise::resolvedWith(ZBLObject(1));
  runHops(state, "bench.promises.hop", [&](const platform::QueuePtr& queue, std::int64_t& ran) {
    benchmark::DoNotOptimize(fulfilled->then(queue, [&ran](const ZBLObject& value) {
      ++ran;
      return value;
    }));
  });
}
BENCHMARK(PromiseThenHop_Project);

void PromiseThenHop_Floor(benchmark::State& state) {
  runHops(state, "bench.promises.post", [](const platform::QueuePtr& queue, std::int64_t& ran) {
    queue->async([&ran] { ++ran; });
  });
}
BENCHMARK(PromiseThenHop_Floor);

// The same post carrying the one thing a then must make, the promise it returns: a block the
// size of a chained promise with its shared count (336 bytes here), allocated by the poster
// and freed where the block runs, as the promise is once its hop is done and nobody holds it.
struct alignas(16) ChainedSizedBlock {
  unsigned char bytes[336];
};
void PromiseThenHopAllocating_Floor(benchmark::State& state) {
  runHops(state, "bench.promises.post", [](const platform::QueuePtr& queue, std::int64_t& ran) {
    auto* block = new ChainedSizedBlock;
    benchmark::DoNotOptimize(block);
    queue->async([&ran, block] {
      ++ran;
      delete block;
    });
  });
}
BENCHMARK(PromiseThenHopAllocating_Floor);
// The project's hop again, paired with that floor.
void PromiseThenHopAllocating_Project(benchmark::State& state) { PromiseThenHop_Project(state); }
BENCHMARK(PromiseThenHopAllocating_Project);

}  // namespace

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
