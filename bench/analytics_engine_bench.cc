// What logging one event costs its caller once analytics runs (the front's guard, the name
// check, the parameter copy, the timestamp queue and the hand-over towards the core) against the
// floor of the same hand-over written with the standard library alone: the name, a copy of the
// parameters and the time, put under a lock into a line that a thread of its own takes them
// from. Ratio printed at the end.
//
// Both log bursts of kBurst events and, untimed, wait for each burst to be taken before the
// next: what the threads behind the hand-over do with the events is not the caller's work, and
// on one core an ever longer line would time the taking and the memory of the line instead.
// Collection is switched off, so that the core drops the events instead of storing them
// (minutes of writing for the counts a run logs); the caller's side does not look at the
// switch.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "analytics/engine/front/DAVOdazarado.h"
#include "bench/ratio_reporter.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIVAzudezu.h"
#include "platform/dispatch.h"
#include "platform/value.h"
#include "tests/support/temp_home.h"

namespace {

constexpr int kBurst = 100;

const platform::Dictionary& parameters() {
  static const platform::Dictionary parameters{{"screen", "rename"}, {"count", 3}};
  return parameters;
}

// Logs one event per iteration; after each burst, waits untimed with `drain`.
template <typename Log, typename Drain>
void logInBursts(benchmark::State& state, const Log& log, const Drain& drain) {
  int inBurst = 0;
  for (auto _ : state) {
    log();
    if (++inBurst == kBurst) {
      state.PauseTiming();
      drain();
      inBurst = 0;
      state.ResumeTiming();
    }
  }
  drain();
}

// Until the core's worker has been handed everything logged before.
void drainAnalytics() {
  auto done = std::make_shared<platform::Semaphore>();
  APMAnalytics::queueOperationWithBlock([done] {
    APMMeasurement::sharedInstance()->workerQueue()->async([done] { done->signal(); });
  });
  done->wait();
}

void LogEvent_Project(benchmark::State& state) {
  static testing_support::TemporaryHome* const home = new testing_support::TemporaryHome;
  (void)home;
  static platform::Once start;
  start.call([] {
    DAVOdazarado::load();
    VEVEza::configureWithOptions(ZIVAzudezu::initWithReroraAppID("1:123:ios:abc", "123"));
    DAVOdazarado::setAnalyticsCollectionEnabled(false);
    // What the first events set up once (the queues' lines and threads, the core's first
    // work) stays out of the runs.
    for (int i = 0; i < 1000; ++i) DAVOdazarado::logEventWithName("drop_files", parameters());
    drainAnalytics();
  });
  logInBursts(
      state, [] { DAVOdazarado::logEventWithName("drop_files", parameters()); }, drainAnalytics);
}

// The event as the floor hands it on.
struct Event {
  std::string name;
  platform::Dictionary parameters;
  double timestamp;
};

// A line of events under a lock, emptied by a thread of its own, which is woken when the line
// stops being empty.
class LockedHandOff {
 public:
  LockedHandOff() : taker_([this] { take(); }) {}
  ~LockedHandOff() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    taker_.join();
  }

  void post(const std::string& name, const platform::Dictionary& parameters) {
    Event event{name, parameters, 0};
    bool wake;
    {
      // The time is read in line, so that the line stays in time order.
      std::lock_guard lock(mutex_);
      event.timestamp =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
              .count();
      wake = line_.empty();
      line_.push_back(std::move(event));
    }
    if (wake) changed_.notify_one();
  }

  // Until the taker has taken everything posted.
  void drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return line_.empty() && !taking_; });
  }

 private:
  void take() {
    std::unique_lock lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stopping_ || !line_.empty(); });
      if (line_.empty()) return;
      std::deque<Event> taken;
      taken.swap(line_);
      taking_ = true;
      lock.unlock();
      taken.clear();
      lock.lock();
      taking_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Event> line_;
  bool taking_ = false;
  bool stopping_ = false;
  std::thread taker_;
};

void LogEvent_Floor(benchmark::State& state) {
  LockedHandOff handOff;
  logInBursts(
      state, [&] { handOff.post("drop_files", parameters()); }, [&] { handOff.drain(); });
}

}  // namespace

constexpr int kEventsPerRun = 50000;
BENCHMARK(LogEvent_Project)->Unit(benchmark::kMicrosecond)->Iterations(kEventsPerRun);
BENCHMARK(LogEvent_Floor)->Unit(benchmark::kMicrosecond)->Iterations(kEventsPerRun);

int main(int argc, char** argv) { return bench_support::runWithRatios(argc, argv); }
