/*
 * Implements the dropped-event count table, the archived record of a collection window, and the
 * report snapshot built from it. RDTCORLogSourceMetrics holds a map from log source to reason to
 * count and is never changed in place. Merging and subtracting return new objects, and counts
 * saturate rather than wrap. RDTCORMetricsMetadata pairs a window's start date with such a table
 * and archives both through the keyed coder; RDTCORMetricsLoad must register both classes before
 * an archive is read. RDTCORMetrics is built from a metadata record plus storage sizes, closes the
 * window at the current time, and encodes itself as the transport payload.
 */
#include "ReroraDataTransport/RDTCORLibrary/RDTCORMetrics.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <string_view>
#include <utility>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORKCTMessages.h"
#include "platform/bundle.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/value.h"

namespace {

// Counts stop at the largest number instead of wrapping: a record read from disk may already
// hold it.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // __builtin_add_overflow (GCC/Clang) reports whether the sum wrapped. Overflow needs both
  // operands to have the same sign, so b's sign picks the bound: max + 1 gives max, and min + (-1)
  // gives min.
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// Archives and descriptions hold the map as nested dictionaries; their keys are strings, so a
// reason is written in decimal.
platform::Value counterAsValue(const RDTCORDroppedEventCounterByLogSource& counter) {
  platform::Dictionary outer;
  for (const auto& [logSource, counts] : counter) {
    platform::Dictionary inner;
    // For example, {"src": {3: 5}} becomes {"src": {"3": 5}}.
    for (const auto& [reason, count] : counts) inner.set(std::to_string(reason), count);
    outer.set(logSource, std::move(inner));
  }
  return outer;
}

// A reason key in the canonical decimal form that counterAsValue writes; any other spelling
// is refused, so that two keys can never read as the same reason.
std::optional<RDTCOREventDropReason> parseReason(std::string_view text) {
  RDTCOREventDropReason reason = 0;
  // from_chars accepts no leading "+" or whitespace, and the end check requires it to consume the
  // whole text.
  const auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), reason);
  if (status != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The round trip refuses other spellings: "07" parses to 7 but prints as "7", and "-0" prints as
  // "0", so both are refused.
  if (std::to_string(reason) != text) return std::nullopt;
  return reason;
}

std::optional<RDTCORDroppedEventCounterByLogSource> counterFromValue(const platform::Value& value) {
  const platform::Dictionary* outer = value.asDictionary();
  if (!outer) return std::nullopt;
  RDTCORDroppedEventCounterByLogSource counter;
  for (const auto& [logSource, innerValue] : *outer) {
    // A mapping ID that is not text could be read but never written back, which would leave
    // the record stuck at every later update.
    if (!platform::text::isValidUTF8(logSource)) return std::nullopt;
    const platform::Dictionary* inner = innerValue.asDictionary();
    if (!inner) return std::nullopt;
    RDTCORDroppedEventCounts counts;
    for (const auto& [reasonText, count] : *inner) {
      const std::optional<RDTCOREventDropReason> reason = parseReason(reasonText);
      // One bad reason key or non-numeric count refuses the whole table rather than dropping that
      // entry, so decoding is all or nothing.
      if (!reason || !count.isNumber()) return std::nullopt;
      counts[*reason] = count.integerValue();
    }
    counter.emplace(logSource, std::move(counts));
  }
  return counter;
}

std::size_t combine(std::size_t seed, std::size_t value) {
  // Mixes value into the seed together with shifted copies of the seed, so the result depends on
  // the order in which values are combined.
  return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

std::size_t hashOf(platform::Date date) {
  // Dates hash by their seconds since 1970, so equal dates hash alike.
  return std::hash<double>{}(date.timeIntervalSince1970());
}

std::string baseDescription(const char* className, const void* object) {
  // Gives e.g. "<RDTCORLogSourceMetrics: 0x…>"; the address part differs between objects even when
  // their contents are equal.
  return platform::format("<%s: %p>", {className, object});
}

}  // namespace

void RDTCORMetricsLoad() {
  // Ties each archive class name to the factory that decodes it; an archive naming either class
  // needs this registration before it is read.
  platform::registerSecureCodingClass(kRDTCORLogSourceMetricsClassName,
                                      &RDTCORLogSourceMetrics::initWithCoder);
  platform::registerSecureCodingClass(kRDTCORMetricsMetadataClassName,
                                      &RDTCORMetricsMetadata::initWithCoder);
}

// ---- RDTCORLogSourceMetrics ----

std::shared_ptr<RDTCORLogSourceMetrics> RDTCORLogSourceMetrics::metrics() {
  return std::make_shared<RDTCORLogSourceMetrics>();
}

std::shared_ptr<RDTCORLogSourceMetrics>
RDTCORLogSourceMetrics::metricsWithEvents(const RDTCOREventSet& events,
                                          RDTCOREventDropReason reason) {
  RDTCORDroppedEventCounterByLogSource counter;
  for (const auto& event : events) {
    // Null events and events without a mapping ID are skipped and add no count.
    if (!event || event->mappingID().empty()) continue;
    // operator[] creates the source and reason entries at 0 on first use. Three events of "a" and
    // one of "b" under reason r give {a:{r:3}, b:{r:1}}.
    std::int64_t& count = counter[event->mappingID()][reason];
    count = saturatingAdd(count, 1);
  }
  return std::make_shared<RDTCORLogSourceMetrics>(std::move(counter));
}

std::shared_ptr<RDTCORLogSourceMetrics>
RDTCORLogSourceMetrics::initWithDroppedEventCounterByLogSource(
    RDTCORDroppedEventCounterByLogSource counter) {
  return std::make_shared<RDTCORLogSourceMetrics>(std::move(counter));
}

std::shared_ptr<RDTCORLogSourceMetrics>
RDTCORLogSourceMetrics::logSourceMetricsByMergingWithLogSourceMetrics(
    const RDTCORLogSourceMetrics& other) const {
  // The outer merge unites the sources; where both sides have a source, the inner merge adds
  // counts per reason with saturatingAdd. {a:{1:2}} merged with {a:{1:3}, b:{2:1}} gives {a:{1:5},
  // b:{2:1}}.
  auto merged = dictionaryByMergingDictionary(
      droppedEventCounterByLogSource_, other.droppedEventCounterByLogSource_,
      [](const RDTCORDroppedEventCounts& counts, const RDTCORDroppedEventCounts& otherCounts) {
        return dictionaryByMergingDictionary(counts, otherCounts, &saturatingAdd);
      });
  return std::make_shared<RDTCORLogSourceMetrics>(std::move(merged));
}

std::shared_ptr<RDTCORLogSourceMetrics>
RDTCORLogSourceMetrics::logSourceMetricsBySubtractingLogSourceMetrics(
    const RDTCORLogSourceMetrics& other) const {
  RDTCORDroppedEventCounterByLogSource left;
  // Only this side's entries are walked, so sources or reasons found only in other are ignored.
  for (const auto& [logSource, counts] : droppedEventCounterByLogSource_) {
    const auto otherCounts = other.droppedEventCounterByLogSource_.find(logSource);
    for (const auto& [reason, count] : counts) {
      std::int64_t taken = 0;
      if (otherCounts != other.droppedEventCounterByLogSource_.end()) {
        const auto found = otherCounts->second.find(reason);
        // A count read from disk may be anything; none is taken away below 0.
        if (found != otherCounts->second.end()) taken = std::max<std::int64_t>(found->second, 0);
      }
      // An entry is created only when something remains, so no empty inner map appears. {a:{1:5}}
      // minus {a:{1:3}} leaves {a:{1:2}}, and minus {a:{1:7}} leaves {}. With taken at least 0 and
      // count above it, the difference cannot overflow.
      if (count > taken) left[logSource][reason] = count - taken;
    }
  }
  return std::make_shared<RDTCORLogSourceMetrics>(std::move(left));
}

std::size_t RDTCORLogSourceMetrics::hash() const {
  // Seeding with the size and walking the ordered maps makes the hash depend only on contents, so
  // tables that compare equal hash alike.
  std::size_t seed = droppedEventCounterByLogSource_.size();
  for (const auto& [logSource, counts] : droppedEventCounterByLogSource_) {
    seed = combine(seed, std::hash<std::string>{}(logSource));
    for (const auto& [reason, count] : counts) {
      seed = combine(combine(seed, std::hash<std::int64_t>{}(reason)),
                     std::hash<std::int64_t>{}(count));
    }
  }
  return seed;
}

std::string RDTCORLogSourceMetrics::description() const {
  // The map is printed in its archive form, with reasons as decimal strings.
  return platform::format("%@ %@", {baseDescription(kRDTCORLogSourceMetricsClassName, this),
                                    counterAsValue(droppedEventCounterByLogSource_)});
}

void RDTCORLogSourceMetrics::encodeWithCoder(platform::KeyedArchiver& coder) const {
  // The table is stored as plain nested dictionaries, so decoding needs only the dictionary,
  // string and number classes.
  coder.encodeObject(kRDTCORDroppedEventCounterByLogSourceKey,
                     counterAsValue(droppedEventCounterByLogSource_));
}

platform::SecureCodingPtr RDTCORLogSourceMetrics::initWithCoder(platform::KeyedUnarchiver& coder) {
  // Only dictionary, string and number classes are allowed for this key; anything else, or a shape
  // that counterFromValue rejects, yields nullptr.
  const auto object = coder.decodeObject(
      kRDTCORDroppedEventCounterByLogSourceKey,
      {platform::kDictionaryClassName, platform::kStringClassName, platform::kNumberClassName});
  const platform::Value* value = platform::valueOf(object);
  if (!value) return nullptr;
  std::optional<RDTCORDroppedEventCounterByLogSource> counter = counterFromValue(*value);
  if (!counter) return nullptr;
  return std::make_shared<RDTCORLogSourceMetrics>(std::move(*counter));
}

// ---- RDTCORMetricsMetadata ----

RDTCORMetricsMetadata::RDTCORMetricsMetadata(
    platform::Date collectionStartDate, std::shared_ptr<RDTCORLogSourceMetrics> logSourceMetrics)
    : collectionStartDate_(collectionStartDate),
      logSourceMetrics_(logSourceMetrics ? std::move(logSourceMetrics)
                                         : RDTCORLogSourceMetrics::metrics()) {}

std::shared_ptr<RDTCORMetricsMetadata> RDTCORMetricsMetadata::metadataWithCollectionStartDate(
    platform::Date collectionStartDate, std::shared_ptr<RDTCORLogSourceMetrics> logSourceMetrics) {
  return std::make_shared<RDTCORMetricsMetadata>(collectionStartDate, std::move(logSourceMetrics));
}

bool RDTCORMetricsMetadata::isEqualToMetricsMetadata(const RDTCORMetricsMetadata& other) const {
  // The tables are compared by content, not by pointer.
  return collectionStartDate_ == other.collectionStartDate_ &&
         *logSourceMetrics_ == *other.logSourceMetrics_;
}

std::size_t RDTCORMetricsMetadata::hash() const {
  // XOR of the parts' hashes, which is enough for equal records to give equal hashes.
  return hashOf(collectionStartDate_) ^ logSourceMetrics_->hash();
}

void RDTCORMetricsMetadata::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(kRDTCORCollectionStartDateKey, platform::Value(collectionStartDate_));
  // The table is archived as a nested object of its own class, which initWithCoder below decodes
  // with only that class allowed.
  coder.encodeObject(kRDTCORLogSourceMetricsKey, platform::SecureCodingPtr(logSourceMetrics_));
}

platform::SecureCodingPtr RDTCORMetricsMetadata::initWithCoder(platform::KeyedUnarchiver& coder) {
  const std::optional<platform::Date> startDate = coder.decodeDate(kRDTCORCollectionStartDateKey);
  auto logSourceMetrics = platform::recordAs<RDTCORLogSourceMetrics>(
      coder.decodeObject(kRDTCORLogSourceMetricsKey, {kRDTCORLogSourceMetricsClassName}));
  // A missing or undecodable date or table fails the whole record instead of falling back to a
  // default.
  if (!startDate || !logSourceMetrics) return nullptr;
  return std::make_shared<RDTCORMetricsMetadata>(*startDate, std::move(logSourceMetrics));
}

// ---- RDTCORMetrics ----

RDTCORMetrics::RDTCORMetrics(platform::Date collectionStartDate, platform::Date collectionEndDate,
                             std::shared_ptr<RDTCORLogSourceMetrics> logSourceMetrics,
                             std::uint64_t currentCacheSize, std::uint64_t maxCacheSize,
                             std::string bundleID)
    : collectionStartDate_(collectionStartDate), collectionEndDate_(collectionEndDate),
      logSourceMetrics_(logSourceMetrics ? std::move(logSourceMetrics)
                                         : RDTCORLogSourceMetrics::metrics()),
      currentCacheSize_(currentCacheSize), maxCacheSize_(maxCacheSize),
      bundleID_(std::move(bundleID)) {}

std::shared_ptr<RDTCORMetrics>
RDTCORMetrics::metricsWithMetricsMetadata(const RDTCORMetricsMetadata& metricsMetadata,
                                          const RDTCORStorageMetadata& storageMetadata) {
  // The window ends at the current time. The table's shared_ptr is copied, so the snapshot and the
  // record point to the same table object.
  return std::make_shared<RDTCORMetrics>(
      metricsMetadata.collectionStartDate(), platform::Date::now(),
      metricsMetadata.logSourceMetrics(), storageMetadata.currentCacheSize(),
      storageMetadata.maxCacheSize(), platform::Bundle::main().bundleIdentifier());
}

bool RDTCORMetrics::isEqualToMetrics(const RDTCORMetrics& other) const {
  // Every field takes part, including the end date, so two snapshots taken at different moments
  // differ even when their counts match.
  return collectionStartDate_ == other.collectionStartDate_ &&
         collectionEndDate_ == other.collectionEndDate_ &&
         *logSourceMetrics_ == *other.logSourceMetrics_ &&
         currentCacheSize_ == other.currentCacheSize_ && maxCacheSize_ == other.maxCacheSize_ &&
         bundleID_ == other.bundleID_;
}

std::size_t RDTCORMetrics::hash() const {
  // Combines the fields' hashes by XOR; equal snapshots hash alike.
  return hashOf(collectionStartDate_) ^ hashOf(collectionEndDate_) ^ logSourceMetrics_->hash() ^
         std::hash<std::uint64_t>{}(currentCacheSize_) ^ std::hash<std::uint64_t>{}(maxCacheSize_) ^
         std::hash<std::string>{}(bundleID_);
}

std::string RDTCORMetrics::description() const {
  // %llu matches the 64-bit sizes, and the table appears through its own description.
  return platform::format(
      "%@ {\n collectionStartDate: %@,\n collectionEndDate: %@,\n currentCacheSize: %llu,\n "
      "maxCacheSize: %llu,\n bundleID: %@,\n logSourceMetrics: %@}\n",
      {baseDescription("RDTCORMetrics", this), collectionStartDate_, collectionEndDate_,
       currentCacheSize_, maxCacheSize_, bundleID_, logSourceMetrics_->description()});
}

// The payload comes from KCTEncodeMetricsReport applied to this object.
platform::Data RDTCORMetrics::transportBytes() const { return KCTEncodeMetricsReport(*this); }
