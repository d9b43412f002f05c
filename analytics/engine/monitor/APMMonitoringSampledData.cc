/*
 * Keeps at most one sampled call per period and turns it into a health string for dispatch. The
 * constructor restores an entry from a stored array only once isValidUserDefaultsArrayEntry
 * accepts it. insertOrUpdateSampledDataWithKey raises the count and may replace key and context
 * while keeping the first call's time. monitoringDataForDispatchWithSamplePeriod hands the entry
 * out and clears it once the period has passed, and sampledData gives the array form the
 * constructor reads back, in the same element order. Randomness comes from the injected function
 * when set, otherwise from a generator seeded by std::random_device.
 */
#include "analytics/engine/monitor/APMMonitoringSampledData.h"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/clock.h"
#include "platform/format.h"

namespace {

// The count is written with "%d": it stops growing where that can still show it.
constexpr std::int64_t kMaxPopulation = std::numeric_limits<std::int32_t>::max();

}  // namespace

APMMonitoringSampledData::APMMonitoringSampledData(const std::optional<platform::Array>& array,
                                                   RandomBelow randomBelow)
    : randomBelow_(std::move(randomBelow)), generator_(std::random_device{}()) {
  // An invalid stored array is ignored whole, leaving the sample empty; the dereferences below
  // rely on the check having passed.
  if (!array || !isValidUserDefaultsArrayEntry(*array)) return;
  const platform::Array& a = *array;
  entry_ = Entry{*a[0].asString(), *a[1].asInt(), *a[2].asString(), *a[3].asDate()};
}

std::uint64_t APMMonitoringSampledData::randomBelow(std::uint64_t bound) {
  if (randomBelow_) return randomBelow_(bound);
  // The bound is the population, which is at least 2 on this path, so the range 0 to bound-1 is
  // never empty.
  return std::uniform_int_distribution<std::uint64_t>(0, bound - 1)(generator_);
}

void APMMonitoringSampledData::insertOrUpdateSampledDataWithKey(
    const std::optional<std::string>& key, const std::optional<std::string>& encodedContext,
    std::optional<platform::Date> callTime) {
  if (!key || !encodedContext) return;
  if (!entry_) {
    // The timestamp is set only here, so it marks the period's first call and is not moved by
    // later replacements.
    entry_ = Entry{*encodedContext, 1, *key, callTime.value_or(platform::Clock::current().now())};
    return;
  }
  // Example: the second call replaces with chance 1/2 and the third with 1/3, so each of three
  // calls ends up kept with chance 1/3. At the cap the count stops and the chance stays fixed.
  if (entry_->population < kMaxPopulation) ++entry_->population;
  // Reservoir sampling of one: every call of the period ends up kept with equal chance.
  if (randomBelow(static_cast<std::uint64_t>(entry_->population)) == 0) {
    entry_->key = *key;
    entry_->context = *encodedContext;
  }
}

std::optional<std::string>
APMMonitoringSampledData::monitoringDataForDispatchWithSamplePeriod(double samplePeriod,
                                                                    double lastSampledTimestamp) {
  const double now = platform::Clock::current().now().timeIntervalSince1970();
  if (entry_) {
    // Example: with a period of 3600 and an entry at time 1000, a now of 4700 gives 1000 < 1100,
    // so the entry is dispatched; at 4500 it waits.
    if (entry_->timestamp.timeIntervalSince1970() < now - samplePeriod) {
      std::string param =
          monitoringURLParamWithKey(entry_->key, entry_->population, entry_->context);
      entry_.reset();
      return param;
    }
    return std::nullopt;
  }
  // With no entry, a last time of zero or less means no sampling yet and gives nothing; fabs also
  // treats a last time more than a period in the future as expired.
  if (lastSampledTimestamp > 0 && std::fabs(now - lastSampledTimestamp) > samplePeriod) {
    return std::string("0:");
  }
  return std::nullopt;
}

std::optional<platform::Array> APMMonitoringSampledData::sampledData() const {
  if (!entry_) return std::nullopt;
  return sampledDataEntryWithKey(entry_->key, entry_->timestamp, entry_->context,
                                 entry_->population);
}

bool APMMonitoringSampledData::isValidUserDefaultsArrayEntry(const platform::Array& entry) {
  if (entry.size() != 4) return false;
  if (!entry[0].isString() || !entry[2].isString()) return false;
  // A Boolean is a number to the platform, but never a count.
  const platform::Value& population = entry[1];
  if (population.type() != platform::Value::Type::Int &&
      population.type() != platform::Value::Type::UInt) {
    return false;
  }
  const std::optional<std::int64_t> count = population.asInt();
  // The upper limit equals kMaxPopulation, so a stored count the insert path could not produce is
  // refused.
  if (!count || *count < 1 || *count > kMaxPopulation) return false;
  const std::optional<platform::Date> timestamp = entry[3].asDate();
  // A date that converts but has a non-finite time is refused as well.
  return timestamp && std::isfinite(timestamp->timeIntervalSince1970());
}

std::optional<platform::Array> APMMonitoringSampledData::sampledDataEntryWithKey(
    const std::optional<std::string>& key, const std::optional<platform::Date>& timestamp,
    const std::optional<std::string>& context, const std::optional<std::int64_t>& population) {
  // Any missing part gives none rather than a partial array.
  if (!key || !timestamp || !context || !population) return std::nullopt;
  return platform::Array{platform::Value(*context), platform::Value(*population),
                         platform::Value(*key), platform::Value(*timestamp)};
}

std::string APMMonitoringSampledData::monitoringURLParamWithKey(const std::string& key,
                                                                std::int64_t population,
                                                                const std::string& context) {
  // Example: population 3, key "k" and an empty context give "3:k"; with context "c" the result is
  // "3:k:c".
  if (context.empty()) return platform::format("%d:%@", {population, key});
  return platform::format("%d:%@:%@", {population, key, context});
}
