// Feeds the experiment task manager's stored fetch times (success, failure and back-off, kept in
// its settings suite) with values of any kind, as a damaged preferences file may hold them, and
// drives its schedule through what a process does: the first schedule after start, the alarm
// firing (the fetch postponed by the delegate, or attempted without a network client, which
// fails like one without a connection), answers of any status, values rewritten in between,
// the clock moving on, reset and clear. Nothing may crash or hang; an armed alarm waits a
// finite, positive delay, no less than 10 s for the first fetch and no less than 43200 s after
// a back-off younger than that, and no more than the retry ladder's last step unless such a
// back-off asks for it; a schedule that arms nothing while no alarm is pending has given up and
// removed the success time; an answer or a postponed fetch stores now under its times.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "analytics/audiences/experiments/APMETaskManager.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/data/tests/memory_config_store.h"
#include "fuzz/fuzz_input.h"
#include "platform/clock.h"
#include "platform/date.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/url_session.h"
#include "platform/value.h"

namespace {

using fuzz::fuzzCheck;
using platform::Value;

constexpr const char* kTimeKeys[] = {APMETaskManager::kSuccessTimestampKey,
                                     APMETaskManager::kFailureTimestampKey,
                                     APMETaskManager::kBackoffTimestampKey};
constexpr int kMaxSteps = 12;
// The latest a fetch can come without a back-off: a success at most now, its interval, and the
// six steps of the retry ladder (1 + 2 + ... + 32 times the step).
constexpr double kLongestWait = APMETaskManager::kFetchInterval + 63 * APMETaskManager::kRetryStep;
constexpr double kSlack = 1e-3;

std::shared_ptr<platform::ManualClock> manualClock() {
  static const auto* const clock = [] {
    auto* installed =
        new std::shared_ptr<platform::ManualClock>(std::make_shared<platform::ManualClock>());
    platform::Clock::install(*installed);
    return installed;
  }();
  return *clock;
}

double now() { return platform::Clock::current().now().timeIntervalSince1970(); }

// A time as a settings file may hold one: most often a number near now (either side), else
// any double, a whole number of either sign, a Boolean, text, a date, data or an array.
Value storedValue(fuzz::FuzzInput& input) {
  switch (input.byte() % 10) {
  case 0:
  case 1:
  case 2:
    return Value(now() + static_cast<double>(static_cast<std::int32_t>(input.integer(4))));
  case 3:
    return Value(input.real());
  case 4:
    return Value(static_cast<std::int64_t>(input.integer(8)));
  case 5:
    return Value(static_cast<std::uint64_t>(input.integer(8)));
  case 6:
    return Value(input.byte() % 2 == 1);
  case 7:
    return Value(input.shortText());
  case 8:
    return Value(platform::Date::fromTimeIntervalSince1970(input.real()));
  default:
    return Value(platform::Array{Value(input.real())});
  }
}

// The engine's alarm as the schedule sees it: the pending firing's due time, and the block.
class RecordingAlarm : public APMAlarmTimer {
 public:
  void runAfterDelay(double delaySeconds, std::function<void()> block) override {
    armed = delaySeconds;
    due = now() + delaySeconds;
    block_ = std::move(block);
  }
  void cancel() override {
    due.reset();
    block_ = nullptr;
  }
  std::optional<double> scheduledTimeIntervalSince1970() const override { return due; }

  // Runs the pending block as the alarm would, once.
  void fire(APMETaskManager& manager) {
    if (!block_) return;
    auto block = std::move(block_);
    block_ = nullptr;
    due.reset();
    manager.dispatchSyncOnWorkerQueue(block);
  }

  std::optional<double> armed;
  std::optional<double> due;

 private:
  std::function<void()> block_;
};

class Delegate : public APMETaskManagerDelegate {
 public:
  bool taskManagerShouldFetchExperiments(APMETaskManager&) override { return wantsFetch; }
  void taskManagerDidStart(APMETaskManager&, const APMESnapshotList&, const APMESnapshotList&,
                           const APMESnapshotList&) override {}
  void taskManagerDidFinishFetching(APMETaskManager&, const APMESnapshotList&,
                                    const std::map<std::string, platform::ErrorPtr>&) override {}
  void taskManagerDidUpsertPendingSnapshots(APMETaskManager&, const APMESnapshotList&) override {}

  bool wantsFetch = false;
};

// A stored time as the task manager reads it: a finite number, or none.
double storedTime(MemoryConfigStore& store, const char* key) {
  const double value = store.doubleForKey(key);
  return std::isfinite(value) ? value : 0;
}

bool near(double actual, double expected) {
  return std::fabs(actual - expected) <= kSlack * std::max(1.0, std::fabs(expected) * 1e-9);
}

// What holds after a step that ended in a schedule, with the alarm's pending time before it.
void checkSchedule(MemoryConfigStore& store, const RecordingAlarm& alarm,
                   std::optional<double> pendingBefore, bool first) {
  const double current = now();
  if (!alarm.armed) {
    if (!pendingBefore || *pendingBefore == 0) {
      fuzzCheck(!store.objectForKey(APMETaskManager::kSuccessTimestampKey),
                "a schedule that arms nothing has given up and removed the success time");
    }
    return;
  }
  const double delay = *alarm.armed;
  fuzzCheck(std::isfinite(delay) && delay > 0, "an alarm waits a finite, positive delay");
  // A back-off stamped in the future counts as lying that far in the past.
  double backoff = storedTime(store, APMETaskManager::kBackoffTimestampKey);
  if (backoff > current) backoff = current - (backoff - current);
  const bool backingOff = std::fabs(backoff) >= std::numeric_limits<double>::epsilon() &&
                          current - backoff < APMETaskManager::kBackoffInterval;
  const double backoffEnd = backoff + APMETaskManager::kBackoffInterval - current;
  if (backingOff) {
    fuzzCheck(delay >= backoffEnd - kSlack * std::max(1.0, std::fabs(backoff) * 1e-9),
              "no fetch before a young back-off is over");
  }
  if (first) {
    fuzzCheck(delay >= APMETaskManager::kFirstFetchDelay - kSlack,
              "the first fetch waits its delay after start");
  }
  const double longest = backingOff ? std::max(kLongestWait, backoffEnd) : kLongestWait;
  fuzzCheck(delay <= longest + kSlack * std::max(1.0, std::fabs(longest) * 1e-9),
            "no fetch waits longer than the retry ladder or a back-off asks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const platform::QueuePtr worker = platform::Queue::serial("APMExperimentWorkerQueue");
  fuzz::FuzzInput input(data, size);
  const auto clock = manualClock();
  // A wall clock anywhere from 1970 to the 2200s.
  const double seconds = static_cast<double>(input.integer(4));
  clock->setNow(
      platform::Date::fromTimeIntervalSince1970(seconds + (input.byte() % 2) * 4'000'000'000.0));
  const double started = now() - static_cast<double>(input.integer(2));

  auto store = std::make_shared<MemoryConfigStore>();
  for (const char* key : kTimeKeys) {
    if (input.byte() % 4 != 0) store->setObject(storedValue(input), key);
  }
  auto alarm = std::make_shared<RecordingAlarm>();
  auto delegate = std::make_shared<Delegate>();
  const auto manager = APMETaskManager::initWithQueue(worker, alarm, nullptr, store, "", started);
  manager->setDelegate(delegate);

  bool scheduled = false;
  // Runs a step, waits for the worker queue to finish what the step left on it, and checks the
  // schedule the step ended with.
  const auto schedule = [&](const std::function<void()>& step) {
    const std::optional<double> pendingBefore = alarm->due;
    alarm->armed.reset();
    step();
    manager->dispatchSyncOnWorkerQueue([] {});
    checkSchedule(*store, *alarm, pendingBefore, !scheduled);
    scheduled = true;
  };
  const auto onWorker = [&](const std::function<void()>& work) {
    return [&manager, work] { manager->dispatchSyncOnWorkerQueue(work); };
  };
  // The alarm fires: the delegate postpones the fetch, or it is attempted with no client.
  const auto fire = [&] {
    if (!alarm->due) return;
    delegate->wantsFetch = input.byte() % 2 == 1;
    schedule([&] { alarm->fire(*manager); });
    if (delegate->wantsFetch) {
      fuzzCheck(store->doubleForKey(APMETaskManager::kFailureTimestampKey) == now(),
                "a fetch without a client fails now");
    } else {
      fuzzCheck(store->doubleForKey(APMETaskManager::kSuccessTimestampKey) == now() &&
                    !store->objectForKey(APMETaskManager::kFailureTimestampKey) &&
                    !store->objectForKey(APMETaskManager::kBackoffTimestampKey),
                "a postponed fetch counts as a success now");
      fuzzCheck(alarm->armed && near(*alarm->armed, APMETaskManager::kFetchInterval),
                "after a postponed fetch the next check comes an interval later");
    }
  };

  schedule(onWorker([&] { manager->scheduleFetchingExperimentsOnWorkerQueue(); }));
  const int steps = input.byte() % kMaxSteps;
  for (int i = 0; i < steps; ++i) {
    switch (input.byte() % 7) {
    case 0:
      fire();
      break;
    case 1: {
      static constexpr long kStatuses[] = {200, 204, 429, 503, 500, 404, 0};
      const std::uint8_t choice = input.byte();
      std::optional<platform::HTTPURLResponse> response;
      if (choice % 8 != 7) {
        response.emplace();
        response->statusCode =
            choice < 200 ? kStatuses[choice % 7] : static_cast<long>(input.integer(2));
      }
      const platform::ErrorPtr error =
          input.byte() % 2 ? platform::makeError("NSURLErrorDomain", -1009) : nullptr;
      schedule(onWorker(
          [&] { manager->handleFetchingExperimentsResponse(response, std::nullopt, error); }));
      const long code = response ? response->statusCode : 0;
      if (code == 200 || code == 204) {
        fuzzCheck(store->doubleForKey(APMETaskManager::kSuccessTimestampKey) == now() &&
                      !store->objectForKey(APMETaskManager::kFailureTimestampKey) &&
                      !store->objectForKey(APMETaskManager::kBackoffTimestampKey),
                  "a success is stored at its time and clears the failure and back-off");
      } else {
        fuzzCheck(store->doubleForKey(APMETaskManager::kFailureTimestampKey) == now(),
                  "a failure is stored at its time");
        if (code == 429 || code == 503) {
          fuzzCheck(store->doubleForKey(APMETaskManager::kBackoffTimestampKey) == now(),
                    "a refusal starts the back-off now");
        }
      }
      break;
    }
    case 2: {
      const char* key = kTimeKeys[input.byte() % 3];
      store->setObject(storedValue(input), key);
      break;
    }
    case 3:
      store->removeObjectForKey(kTimeKeys[input.byte() % 3]);
      break;
    case 4:
      // Time passes; an alarm that falls due fires.
      clock->setNow(
          platform::Date::fromTimeIntervalSince1970(now() + static_cast<double>(input.integer(3))));
      if (alarm->due && *alarm->due <= now()) fire();
      break;
    case 5:
      schedule([&] { manager->reset(); });
      break;
    default:
      manager->clearAndDelete();
      manager->dispatchSyncOnWorkerQueue([] {});
      for (const char* key : kTimeKeys) {
        fuzzCheck(!store->objectForKey(key), "clearing removes every stored time");
      }
      break;
    }
  }
  return 0;
}
