/*
 * Keeps the evaluation times of one cache's audiences. populateCachedTimestamps seeds each
 * audience once from the decoded current results. addEvaluationTimestamp either moves a dynamic or
 * session-scoped time forward, or appends or replaces a sequence time. The ...ForAudienceID
 * readers turn the held doubles into whole seconds and into result messages. Dynamic times live in
 * an audience-to-filter map, and sequence times in one APMSequenceTimestampsCache per audience.
 * Each change bumps the audience's revision, and identity comes from a process-wide counter.
 * Population has to come first for dynamic times, because addDynamicTimestamp drops times for an
 * audience not yet populated; sequence times are kept either way.
 */
#include "analytics/audiences/audiences/APMAudienceTimestampsCache.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <utility>
#include <variant>

#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMPBTypedFields.h"
#include "analytics/messages/APMServices.h"

namespace {

namespace R = APMPBResultDataFields;

// Stored times are whole seconds. A time that did not come from a clock (NaN, or beyond the
// int64 range after a damaged row) must not reach an undefined conversion, so it saturates.
std::int64_t truncatedSeconds(double time) {
  // NaN maps to 0 rather than reaching a conversion whose result is undefined.
  if (std::isnan(time)) return 0;
  constexpr double kLimit = 9223372036854775807.0;  // 2^63, the first double past int64
  // Values inside the range truncate toward zero, so 1.7 gives 1 and -1.7 gives -1; 1e19 saturates
  // to the int64 maximum.
  if (time >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (time <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(time);
}

}  // namespace

std::shared_ptr<APMSequenceTimestampsCache>
APMSequenceTimestampsCache::initWithAudienceID(std::optional<std::int32_t> audienceID) {
  // populateCachedTimestamps and sequenceCacheFor always pass an ID, so the caches they hold are
  // never null.
  if (!audienceID) return nullptr;
  // The constructor is private, so the pointer is built with new rather than std::make_shared.
  return std::shared_ptr<APMSequenceTimestampsCache>(new APMSequenceTimestampsCache(*audienceID));
}

std::optional<std::vector<double>> APMSequenceTimestampsCache::sequenceTimestampsForFilterID(
    std::optional<std::int32_t> filterID) const {
  if (!filterID) return std::nullopt;
  // The found list is copied into the result; later additions do not show in it.
  auto found = allSequenceTimestampsByFilterID_.find(*filterID);
  if (found == allSequenceTimestampsByFilterID_.end()) return std::nullopt;
  return found->second;
}

void APMSequenceTimestampsCache::addEventFilterTimestamp(double timestamp, std::int32_t filterID) {
  // operator[] creates an empty list for a new filter, so a filter's first time is always
  // appended.
  std::vector<double>& times = allSequenceTimestampsByFilterID_[filterID];
  // An earlier time is only logged; it is still recorded below unless it shares the last time's
  // second.
  if (!times.empty() && timestamp < times.back()) {
    APMServicesMonitor()->logWithLevel(
        5, 42000, "Adding a sequence timestamp less than the last added timestamp");
  }
  // Only the last entry is compared. 10.2 then 10.9 keeps just 10.2, but 11.0 then 10.5 appends
  // 10.5, so the list can fall out of order.
  if (!times.empty() && truncatedSeconds(times.back()) == truncatedSeconds(timestamp)) return;
  times.push_back(timestamp);
}

void APMSequenceTimestampsCache::setUserPropertyTimestamp(double timestamp, std::int32_t filterID) {
  std::vector<double>& times = allSequenceTimestampsByFilterID_[filterID];
  if (!times.empty() && timestamp < times.back()) {
    APMServicesMonitor()->logWithLevel(
        5, 42001, "Setting a sequence timestamp less than the last set timestamp");
  }
  // The new time replaces the whole list, even when it is the earlier one.
  times.assign(1, timestamp);
}

APMFilterSecondsLists APMSequenceTimestampsCache::sequenceFilterSeconds() const {
  APMFilterSecondsLists lists;
  lists.reserve(allSequenceTimestampsByFilterID_.size());
  // std::map iterates in ascending filter ID, which gives the promised filter order.
  for (const auto& [filterID, times] : allSequenceTimestampsByFilterID_) {
    std::vector<std::int64_t> seconds;
    seconds.reserve(times.size());
    for (double time : times) seconds.push_back(truncatedSeconds(time));
    // The sort is needed because appended times can go backwards. It keeps repeated seconds: 10.5,
    // 11.2, 10.7 give 10, 10, 11.
    std::sort(seconds.begin(), seconds.end());
    lists.emplace_back(filterID, std::move(seconds));
  }
  return lists;
}

std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>
APMSequenceTimestampsCache::sequenceFilterResultTimestamps() const {
  std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>> results;
  const APMFilterSecondsLists lists = sequenceFilterSeconds();
  results.reserve(lists.size());
  for (const auto& [filterID, seconds] : lists) {
    auto message = APMPBSequenceFilterResultTimestamp::initWithMessageInfo(nullptr);
    // A message that cannot be created is skipped, so there can be fewer messages than filters.
    if (!message) continue;
    nano_set_int32(message.get(), R::kSequenceFilterID, filterID);
    // An empty list leaves the timestamps field unset.
    if (!seconds.empty()) {
      NanoObjectArray entries;
      entries.reserve(seconds.size());
      for (std::int64_t second : seconds) entries.emplace_back(platform::Value(second));
      nano_set_array(message.get(), R::kSequenceEvalTimestamps, &entries);
    }
    results.push_back(std::move(message));
  }
  return results;
}

APMAudienceTimestampsCache::APMAudienceTimestampsCache() {
  // The counter is shared by every cache and is atomic, so identities stay unique across threads
  // and start at 1.
  static std::atomic<std::uint64_t> caches{0};
  identity_ = ++caches;
}

std::uint64_t APMAudienceTimestampsCache::revision(std::int32_t audienceID) const {
  // An audience that never changed in this cache reports 0.
  const auto found = revisions_.find(audienceID);
  return found != revisions_.end() ? found->second : 0;
}

void APMAudienceTimestampsCache::populateCachedTimestamps(const APMFilterResult* filterResult,
                                                          std::int32_t audienceID) {
  // Each kind loads only if it has no entry yet. A sequence entry already created by
  // addEvaluationTimestamp counts as loaded, so the stored sequence times are then not read.
  const bool needsDynamic = !cachedDynamicFilterEvaluationTimestamps_.contains(audienceID);
  const bool needsSequence = !cachedSequenceEvaluationTimestamps_.contains(audienceID);
  if (!needsDynamic && !needsSequence) return;
  // Loading either kind changes what the readers return, so the revision moves.
  ++revisions_[audienceID];

  // A row that is missing or does not decode leaves the audience with empty entries, which
  // still count as loaded.
  std::shared_ptr<APMPBResultData> results;
  if (filterResult != nullptr)
    results = APMPBResultData::initWithBuffer(&filterResult->currentResults);

  if (needsDynamic) {
    std::map<std::int32_t, double> times;
    if (results) {
      for (const auto& entry : APMMessagesAt<APMPBDynamicFilterResultTimestamp>(
               results.get(), R::kDynamicFilterTimestamps)) {
        // Stored whole seconds become doubles. If a filter ID appears twice, the later entry wins.
        times[nano_get_int32(entry.get(), R::kDynamicFilterID)] =
            static_cast<double>(nano_get_int64(entry.get(), R::kDynamicTimestamp));
      }
    }
    cachedDynamicFilterEvaluationTimestamps_.emplace(audienceID, std::move(times));
  }

  if (needsSequence) {
    auto sequenceCache = APMSequenceTimestampsCache::initWithAudienceID(audienceID);
    if (results) {
      for (const auto& entry : APMMessagesAt<APMPBSequenceFilterResultTimestamp>(
               results.get(), R::kSequenceFilterTimestamps)) {
        auto stamps = nano_get_array(entry.get(), R::kSequenceEvalTimestamps, nullptr);
        // Only the last stored second of each filter seeds the cache, because the writer here
        // stores each list ascending. Entries without an array or without a numeric last element
        // are skipped.
        if (!stamps || stamps->empty()) continue;
        const auto* last = std::get_if<platform::Value>(&stamps->back());
        if (last == nullptr || !last->isNumber()) continue;
        sequenceCache->addEventFilterTimestamp(static_cast<double>(last->longLongValue()),
                                               nano_get_int32(entry.get(), R::kSequenceFilterID));
      }
    }
    cachedSequenceEvaluationTimestamps_.emplace(audienceID, std::move(sequenceCache));
  }
}

template <typename Filter>
void APMAudienceTimestampsCache::addDynamicTimestamp(double timestamp, const Filter& filter) {
  // Filters that are neither session-scoped nor dynamic record nothing here.
  if (!filter.isSessionScoped() && !filter.isDynamic()) return;
  // An audience never populated in this cache has no times to advance.
  auto audience = cachedDynamicFilterEvaluationTimestamps_.find(filter.audienceID);
  if (audience == cachedDynamicFilterEvaluationTimestamps_.end()) return;
  std::map<std::int32_t, double>& times = audience->second;
  auto entry = times.find(filter.filterID);
  // A filter without a time starts at 0, so any positive time is taken. An equal time counts as
  // earlier: with 100.0 cached, a candidate of 100.0 is logged and not stored.
  const double cachedTime = entry == times.end() ? 0.0 : entry->second;
  if (timestamp > cachedTime) {
    times[filter.filterID] = timestamp;
    return;
  }
  APMServicesMonitor()->logWithLevel(
      5, 6037, "Candidate evaluation timestamp is earlier than cached evaluation timestamp");
}

APMSequenceTimestampsCache& APMAudienceTimestampsCache::sequenceCacheFor(std::int32_t audienceID) {
  // operator[] may insert a null pointer, which is replaced at once, so a sequence entry always
  // exists after this call.
  auto& sequenceCache = cachedSequenceEvaluationTimestamps_[audienceID];
  if (!sequenceCache) sequenceCache = APMSequenceTimestampsCache::initWithAudienceID(audienceID);
  return *sequenceCache;
}

void APMAudienceTimestampsCache::addEvaluationTimestamp(double timestamp,
                                                        const APMEventFilter& filter) {
  // The revision moves even when nothing ends up recorded. It only promises that the times may
  // have changed.
  ++revisions_[filter.audienceID];
  if (!filter.isSequence()) {
    addDynamicTimestamp(timestamp, filter);
    return;
  }
  sequenceCacheFor(filter.audienceID).addEventFilterTimestamp(timestamp, filter.filterID);
}

void APMAudienceTimestampsCache::addEvaluationTimestamp(double timestamp,
                                                        const APMPropertyFilter& filter) {
  ++revisions_[filter.audienceID];
  if (!filter.isSequence()) {
    addDynamicTimestamp(timestamp, filter);
    return;
  }
  sequenceCacheFor(filter.audienceID).setUserPropertyTimestamp(timestamp, filter.filterID);
}

APMFilterSeconds
APMAudienceTimestampsCache::dynamicSecondsForAudienceID(std::int32_t audienceID) const {
  APMFilterSeconds seconds;
  auto audience = cachedDynamicFilterEvaluationTimestamps_.find(audienceID);
  // An unloaded audience yields an empty list, whereas the sequence readers return none.
  if (audience == cachedDynamicFilterEvaluationTimestamps_.end()) return seconds;
  seconds.reserve(audience->second.size());
  for (const auto& [filterID, time] : audience->second)
    seconds.emplace_back(filterID, truncatedSeconds(time));
  return seconds;
}

std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>>
APMAudienceTimestampsCache::dynamicTimestampsForAudienceID(std::int32_t audienceID) const {
  std::vector<std::shared_ptr<APMPBDynamicFilterResultTimestamp>> results;
  const APMFilterSeconds seconds = dynamicSecondsForAudienceID(audienceID);
  results.reserve(seconds.size());
  for (const auto& [filterID, second] : seconds) {
    auto message = APMPBDynamicFilterResultTimestamp::initWithMessageInfo(nullptr);
    if (!message) continue;
    nano_set_int32(message.get(), R::kDynamicFilterID, filterID);
    nano_set_int64(message.get(), R::kDynamicTimestamp, second);
    results.push_back(std::move(message));
  }
  return results;
}

std::optional<APMFilterSecondsLists>
APMAudienceTimestampsCache::sequenceSecondsForAudienceID(std::int32_t audienceID) const {
  auto audience = cachedSequenceEvaluationTimestamps_.find(audienceID);
  // A missing or null sequence entry both give none.
  if (audience == cachedSequenceEvaluationTimestamps_.end() || !audience->second)
    return std::nullopt;
  return audience->second->sequenceFilterSeconds();
}

std::optional<std::vector<std::shared_ptr<APMPBSequenceFilterResultTimestamp>>>
APMAudienceTimestampsCache::sequenceTimestampsForAudienceID(std::int32_t audienceID) const {
  auto audience = cachedSequenceEvaluationTimestamps_.find(audienceID);
  if (audience == cachedSequenceEvaluationTimestamps_.end() || !audience->second)
    return std::nullopt;
  return audience->second->sequenceFilterResultTimestamps();
}
