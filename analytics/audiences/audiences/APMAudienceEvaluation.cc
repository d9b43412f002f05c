// Evaluation: the stored filters against events and user properties, the results for
// bundling and the session clear.
#include "analytics/audiences/audiences/APMAudience.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "analytics/audiences/audiences/APMAudienceComparisons.h"
#include "analytics/audiences/audiences/APMAudienceStoredFilters.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMEventAggregates.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMServices.h"

namespace {

using platform::Array;
using platform::Value;
namespace RD = APMPBResultDataFields;

// The configuration never allows more filters per audience than this, so a filter ID at or
// beyond it (or below 0) comes from a damaged row; refusing it keeps a stored int32 from
// growing the bit words to gigabytes.
constexpr std::int32_t kMaxFilterIDBound = 100;

bool isPlausibleFilterID(std::int32_t filterID) {
  return filterID >= 0 && filterID < kMaxFilterIDBound;
}

using Words = std::vector<std::uint64_t>;

Words wordsOf(const APMPBResultData* data, std::int32_t index) {
  Words words;
  const auto array = nano_get_array(data, index, nullptr);
  if (!array) return words;
  words.reserve(array->size());
  for (const auto& element : *array) {
    const auto* value = std::get_if<Value>(&element);
    words.push_back(value != nullptr ? value->unsignedLongLongValue() : 0);
  }
  return words;
}

void setWords(APMPBResultData* data, std::int32_t index, const Words& words) {
  NanoObjectArray array;
  array.reserve(words.size());
  for (const auto word : words) array.emplace_back(Value(word));
  nano_set_array(data, index, &array);
}

bool allZero(const Words& words) {
  return std::all_of(words.begin(), words.end(), [](std::uint64_t word) { return word == 0; });
}

std::shared_ptr<APMPBResultData> decodeResultData(const platform::Data& data) {
  return APMPBResultData::initWithBuffer(&data);
}

platform::Data encoded(const NANOMessageBase& message) {
  return message.protoBuffer().value_or(platform::Data());
}

void appendVarint(std::vector<std::uint8_t>& bytes, std::uint64_t value) {
  while (value >= 0x80) {
    bytes.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  bytes.push_back(static_cast<std::uint8_t>(value));
}

// A signed number as a varint: a negative one sign-extended to ten bytes.
void appendSigned(std::vector<std::uint8_t>& bytes, std::int64_t value) {
  appendVarint(bytes, static_cast<std::uint64_t>(value));
}

void appendMessage(std::vector<std::uint8_t>& bytes, std::uint8_t tag,
                   const std::vector<std::uint8_t>& message) {
  bytes.push_back(tag);
  appendVarint(bytes, message.size());
  bytes.insert(bytes.end(), message.begin(), message.end());
}

// A ResultData's bytes, written directly as the message runtime writes them: the fields in
// number order, each word and time with its own tag (none packed), the dynamic and sequence
// times as nested messages in ascending filter order. Evaluation writes one for every audience
// that an event updates, where the message objects would cost an allocation per word and per
// time.
platform::Data encodedResultData(const Words& status, const Words& results,
                                 const APMFilterSeconds& dynamic,
                                 const std::optional<APMFilterSecondsLists>& sequence) {
  constexpr std::uint8_t kStatusTag = 1 << 3 | 0;
  constexpr std::uint8_t kResultsTag = 2 << 3 | 0;
  constexpr std::uint8_t kDynamicTag = 3 << 3 | 2;
  constexpr std::uint8_t kSequenceTag = 4 << 3 | 2;
  constexpr std::uint8_t kFilterIDTag = 1 << 3 | 0;
  constexpr std::uint8_t kTimeTag = 2 << 3 | 0;
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 * (status.size() + results.size()) + 16 * dynamic.size() + 16);
  for (const std::uint64_t word : status) {
    bytes.push_back(kStatusTag);
    appendVarint(bytes, word);
  }
  for (const std::uint64_t word : results) {
    bytes.push_back(kResultsTag);
    appendVarint(bytes, word);
  }
  std::vector<std::uint8_t> entry;
  for (const auto& [filterID, second] : dynamic) {
    entry.clear();
    entry.push_back(kFilterIDTag);
    appendSigned(entry, filterID);
    entry.push_back(kTimeTag);
    appendSigned(entry, second);
    appendMessage(bytes, kDynamicTag, entry);
  }
  if (sequence) {
    for (const auto& [filterID, seconds] : *sequence) {
      entry.clear();
      entry.push_back(kFilterIDTag);
      appendSigned(entry, filterID);
      for (const std::int64_t second : seconds) {
        entry.push_back(kTimeTag);
        appendSigned(entry, second);
      }
      appendMessage(bytes, kSequenceTag, entry);
    }
  }
  return platform::Data(std::move(bytes));
}

}  // namespace

// Named rather than anonymous: APMAudience::KeptResults, which has linkage, holds these rows.
namespace APMAudienceEvaluationRows {

// A row and its decoded bit words. Evaluation asks the same row about one filter after
// another, so the words are decoded once per row and kept in step with each update instead of
// being decoded again for every filter.
class RowWords {
 public:
  explicit RowWords(APMFilterResultPtr row) : row_(std::move(row)) {
    if (row_ == nullptr || row_->currentResults.empty()) return;
    const auto data = decodeResultData(row_->currentResults);
    status_ = wordsOf(data.get(), RD::kStatus);
    results_ = wordsOf(data.get(), RD::kResults);
    missingWords_ = status_.empty() || results_.empty();
  }
  explicit RowWords(const APMFilterResult* row)
      : RowWords(row != nullptr ? std::make_shared<APMFilterResult>(*row) : nullptr) {}

  const APMFilterResultPtr& row() const { return row_; }

  // Lets the cache load the audience's stored times, once per cache.
  void populate(APMAudienceTimestampsCache& cache, std::int32_t audienceID) {
    if (populatedCache_ == cache.identity()) return;
    cache.populateCachedTimestamps(row_.get(), audienceID);
    populatedCache_ = cache.identity();
  }

  bool isTrue(std::int32_t filterID) const {
    if (row_ == nullptr || row_->currentResults.empty() || filterID < 0) return false;
    if (missingWords_) {
      APMLog(2, 6023,
             "Audience filter result is non-nil and is missing status or results array. Audience "
             "result will not be bundled. Audience ID, result data",
             {Value(row_->audienceID), Value(row_->currentResults)});
      return false;
    }
    const auto word = static_cast<std::size_t>(filterID / 64);
    const std::uint64_t bit = std::uint64_t{1} << (filterID % 64);
    if (word >= status_.size() || (status_[word] & bit) == 0) return false;
    return word < results_.size() && (results_[word] & bit) != 0;
  }

  // Sets the filter's bits; the row takes them, with the cache's times, at `finish`.
  void update(std::int32_t filterID, std::int32_t audienceID, std::optional<bool> value) {
    pending_ = true;
    audienceID_ = audienceID;
    if (!isPlausibleFilterID(filterID)) return;
    bitsChanged_ = true;
    const auto word = static_cast<std::size_t>(filterID / 64);
    const auto length = std::max({status_.size(), results_.size(), word + 1});
    wordsChanged_ = wordsChanged_ || length != status_.size() || length != results_.size();
    status_.resize(length, 0);
    results_.resize(length, 0);
    missingWords_ = false;
    const std::uint64_t bit = std::uint64_t{1} << (filterID % 64);
    const std::uint64_t status = status_[word];
    const std::uint64_t results = results_[word];
    if (value) {
      status_[word] |= bit;
      if (*value) {
        results_[word] |= bit;
      } else {
        results_[word] &= ~bit;
      }
    } else {
      status_[word] &= ~bit;
    }
    wordsChanged_ = wordsChanged_ || status != status_[word] || results != results_[word];
  }

  // The new row of the updates so far. Only the audience's own filters move its times in the
  // cache, so encoding once after its last update gives what encoding after each would.
  // `changed` tells whether the new row differs from the one before.
  const APMFilterResultPtr& finish(const APMAudienceTimestampsCache& cache,
                                   bool* changed = nullptr) {
    if (changed != nullptr) *changed = false;
    if (!pending_) return row_;
    pending_ = false;
    const bool bitsChanged = std::exchange(bitsChanged_, false);
    const bool wordsChanged = std::exchange(wordsChanged_, false);
    const std::pair timesFrom(cache.identity(), cache.revision(audienceID_));
    const bool sameRow = row_ != nullptr && row_->audienceID == audienceID_;
    // The same words with the same times: the row already holds what encoding would give.
    if (bitsChanged && sameRow && !wordsChanged && encodedTimesFrom_ == timesFrom) return row_;
    if (!bitsChanged) {
      auto result = row_ != nullptr ? std::make_shared<APMFilterResult>(*row_)
                                    : std::make_shared<APMFilterResult>();
      result->audienceID = audienceID_;
      row_ = result;
      if (changed != nullptr) *changed = true;
      return row_;
    }
    auto result = std::make_shared<APMFilterResult>();
    result->audienceID = audienceID_;
    if (row_ != nullptr) result->previousResults = row_->previousResults;
    result->currentResults =
        encodedResultData(status_, results_, cache.dynamicSecondsForAudienceID(audienceID_),
                          cache.sequenceSecondsForAudienceID(audienceID_));
    encodedTimesFrom_ = timesFrom;
    if (sameRow && result->currentResults == row_->currentResults) return row_;
    row_ = result;
    if (changed != nullptr) *changed = true;
    return row_;
  }

 private:
  APMFilterResultPtr row_;
  Words status_;
  Words results_;
  bool missingWords_ = false;
  bool pending_ = false;
  // False while every update named a filter no configuration allows: the row stays as read.
  bool bitsChanged_ = false;
  // Whether an update since the last `finish` changed a word.
  bool wordsChanged_ = false;
  std::int32_t audienceID_ = 0;
  // The cache and the revision of the audience's times that the row's bytes were encoded
  // with, once `finish` encoded them.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> encodedTimesFrom_;
  // The cache that loaded the audience's times from this row (0: none).
  std::uint64_t populatedCache_ = 0;
};

using ResultRows = std::map<std::int32_t, RowWords>;

}  // namespace APMAudienceEvaluationRows

namespace {

using APMAudienceEvaluationRows::ResultRows;
using APMAudienceEvaluationRows::RowWords;

// The audiences' rows during one evaluation call: those already at hand (read or updated
// earlier in the call, or kept for the bundle's pass), else the stored row.
class CurrentResults {
 public:
  // `readBytes`, when given, adds up the stored bytes of the rows read.
  CurrentResults(APMDatabase& database, ResultRows& rows, std::size_t* readBytes)
      : database_(database), rows_(rows), readBytes_(readBytes) {}

  // Null on a failed read; an audience without a row has a RowWords of no row.
  RowWords* current(std::int32_t audienceID, platform::ErrorPtr* error) {
    // An audience's filters are mostly stored one after the other.
    if (last_ != nullptr && lastAudienceID_ == audienceID) return last_;
    auto found = rows_.find(audienceID);
    if (found == rows_.end()) {
      platform::ErrorPtr readError;
      auto row = database_.filterResultForAudienceID(audienceID, &readError);
      if (row == nullptr && readError != nullptr) {
        if (error != nullptr) *error = readError;
        return nullptr;
      }
      if (readBytes_ != nullptr && row != nullptr) {
        *readBytes_ += row->currentResults.length() +
                       (row->previousResults ? row->previousResults->length() : 0);
      }
      found = rows_.emplace(audienceID, RowWords(std::move(row))).first;
    }
    lastAudienceID_ = audienceID;
    last_ = &found->second;
    return last_;
  }

  void markUpdated(std::int32_t audienceID) {
    // An audience's filters are mostly stored one after the other.
    if (updated_.empty() || updated_.back() != audienceID) updated_.push_back(audienceID);
  }

  // Stores the updated rows that changed, in one call and in audience order; true when nothing
  // needed storing.
  bool store(const APMAudienceTimestampsCache& cache, platform::ErrorPtr* error) {
    std::sort(updated_.begin(), updated_.end());
    updated_.erase(std::unique(updated_.begin(), updated_.end()), updated_.end());
    std::vector<APMFilterResultPtr> rows;
    rows.reserve(updated_.size());
    for (const std::int32_t audienceID : updated_) {
      bool changed = false;
      const auto& row = rows_.at(audienceID).finish(cache, &changed);
      if (changed) rows.push_back(row);
    }
    return rows.empty() || database_.updateFilterResults(rows, error);
  }

 private:
  APMDatabase& database_;
  ResultRows& rows_;
  std::size_t* readBytes_;
  std::vector<std::int32_t> updated_;
  std::int32_t lastAudienceID_ = 0;
  RowWords* last_ = nullptr;
};

std::optional<bool> evaluateStored(const APMStoredEventFilter& stored,
                                   APMEventParameterValues& eventParameters,
                                   const APMEventAggregates* eventAggregates,
                                   APMAudienceEvaluationWork* work) {
  const APMEventFilter& filter = *stored.row;
  if (!stored.test) {
    APMLog(
        1, 6035,
        "Event filter contains no data or corrupt data. Event will not be evaluated. Event name, "
        "filter ID, audience ID, dynamic",
        {Value(APMEventNameForLog(Value(filter.eventName))), Value(filter.filterID),
         Value(filter.audienceID), Value(filter.isDynamic())});
    return std::nullopt;
  }
  return stored.test->evaluate(filter.eventName, eventParameters, eventAggregates, work);
}

std::optional<bool> evaluateStored(bool alreadyTrue, const APMStoredPropertyFilter& stored,
                                   const APMUserAttribute& userProperty,
                                   APMAudienceEvaluationWork* work) {
  const APMPropertyFilter& filter = *stored.row;
  if (!stored.test) {
    APMLog(1, 6036,
           "User property filter contains no data or corrupt data. User property will not be "
           "evaluated. User property name, filter ID, audience ID, dynamic",
           {Value(APMUserPropertyNameForLog(Value(userProperty.name()))), Value(filter.filterID),
            Value(filter.audienceID), Value(filter.isDynamic())});
    return std::nullopt;
  }
  const auto result = stored.test->evaluate(&userProperty, work);
  // A plain filter that is already true keeps its result until the session clear.
  if (result && !*result && alreadyTrue && !filter.isDynamic() && !filter.isSequence() &&
      !filter.isSessionScoped())
    return std::nullopt;
  return result;
}

// The loop shared by events and user properties: each stored filter of the name is evaluated
// against its audience's current row unless already settled, its time recorded when true,
// and every updated row that changed stored in one call at the end. `evaluate` gives the filter's
// result (none: not evaluated, as when it ran out of `work`) and `stored` the value kept from a
// result and the old bit. Each filter taken up is charged to `work`; once it is spent the remaining
// filters are not evaluated, which `leftUnevaluated` tells.
struct FailureLines {
  std::int64_t readCode;
  const char* readMessage;
  std::int64_t saveCode;
  const char* saveMessage;
  Value nameContext;
};

template <typename Filter, typename Evaluate, typename Stored>
bool evaluateStoredFilters(APMDatabase& database, const std::vector<Filter>& filters,
                           ResultRows& rows, std::size_t* readBytes,
                           APMAudienceTimestampsCache* cache, double timestamp,
                           const FailureLines& failure, APMAudienceEvaluationWork& work,
                           bool* leftUnevaluated, Evaluate evaluate, Stored stored) {
  APMAudienceTimestampsCache ownCache;
  if (cache == nullptr) cache = &ownCache;
  CurrentResults results(database, rows, readBytes);
  platform::ErrorPtr error;
  *leftUnevaluated = false;
  for (const Filter& storedFilter : filters) {
    const auto& filter = storedFilter.row;
    // A filter ID no configuration allows comes from a damaged row and has no bit to keep.
    if (filter == nullptr || !isPlausibleFilterID(filter->filterID)) continue;
    if (!work.charge()) {
      *leftUnevaluated = true;
      break;
    }
    RowWords* current = results.current(filter->audienceID, &error);
    if (current == nullptr) {
      APMLog(1, failure.readCode, failure.readMessage,
             {failure.nameContext, APMErrorContext::value(error)});
      return false;
    }
    const bool alreadyTrue = current->isTrue(filter->filterID);
    if (!APMShouldEvaluateFilter(alreadyTrue, *filter)) continue;
    const std::optional<bool> result = evaluate(storedFilter, alreadyTrue);
    if (!result) {
      *leftUnevaluated = *leftUnevaluated || work.isSpent();
      continue;
    }
    current->populate(*cache, filter->audienceID);
    if (*result) cache->addEvaluationTimestamp(timestamp, *filter);
    current->update(filter->filterID, filter->audienceID, stored(*filter, *result, alreadyTrue));
    results.markUpdated(filter->audienceID);
  }
  if (!results.store(*cache, &error)) {
    APMLog(1, failure.saveCode, failure.saveMessage,
           {failure.nameContext, APMErrorContext::value(error)});
    return false;
  }
  return true;
}

}  // namespace

// The result rows of the audiences evaluated during a bundle's pass, as stored, and the stamps
// they were read under: the file's data version, and the definitions stamp, which a new
// connection (after a reset) renews.
struct APMAudience::KeptResults {
  // What they may hold, in stored bytes: past it, the pass reads them anew.
  static constexpr std::size_t kMaxBytes = 4 * 1024 * 1024;

  std::pair<std::int64_t, std::int64_t> dataVersionAndDefinitions;
  ResultRows rows;
  // The stored bytes of the rows as read. Evaluation bounds what it writes back (words of the
  // filter ids a configuration allows, times of its filters); what a damaged file holds is
  // bounded here.
  std::size_t readBytes = 0;
};

APMAudience::APMAudience(std::shared_ptr<APMDatabase> database) : database_(std::move(database)) {}

APMAudience::~APMAudience() = default;

APMAudience::EvaluationPass::EvaluationPass(std::shared_ptr<APMAudience> audience,
                                            std::int64_t allowance) {
  if (audience == nullptr) return;
  std::lock_guard evaluationLock(audience->evaluationMutex_);
  std::lock_guard lock(audience->workMutex_);
  if (audience->passLeft_) return;
  audience->passLeft_ = allowance;
  audience->passCutLogged_ = false;
  audience->keptResults_.reset();
  audience->keepsResults_ = true;
  audience_ = std::move(audience);
}

APMAudience::EvaluationPass::~EvaluationPass() {
  if (audience_ == nullptr) return;
  std::lock_guard evaluationLock(audience_->evaluationMutex_);
  std::lock_guard lock(audience_->workMutex_);
  audience_->passLeft_.reset();
  audience_->keepsResults_ = false;
  audience_->keptResults_.reset();
}

void APMAudience::forgetKeptResults() {
  std::lock_guard lock(evaluationMutex_);
  keptResults_.reset();
}

APMAudienceEvaluationWork APMAudience::startEvaluation() {
  std::lock_guard lock(workMutex_);
  return APMAudienceEvaluationWork(
      expressions_, std::min(APMAudienceEvaluationWork::kUnitsPerEvaluation,
                             passLeft_.value_or(APMAudienceEvaluationWork::kUnitsPerEvaluation)));
}

void APMAudience::finishEvaluation(const APMAudienceEvaluationWork& work,
                                   bool leftFiltersUnevaluated, const Value& nameContext) {
  bool log = leftFiltersUnevaluated;
  {
    std::lock_guard lock(workMutex_);
    unitsSpent_ += work.spent();
    if (passLeft_) {
      *passLeft_ -= work.spent();
      // Once per bundle: every later evaluation of it stops at once for the same reason.
      log = log && !passCutLogged_;
      passCutLogged_ = passCutLogged_ || leftFiltersUnevaluated;
    }
  }
  if (log) {
    APMLog(3, 6044,
           "Audience evaluation reached its work limit. Remaining audience filters will not be "
           "evaluated. Name",
           {nameContext});
  }
}

template <typename Stored>
std::shared_ptr<const std::vector<Stored>>
APMAudience::storedFilters(KeptFilters<Stored>& kept, const std::string& name,
                           const std::optional<APMAudienceTableStamps>& stamps,
                           platform::ErrorPtr* error) {
  constexpr bool kEvents = std::is_same_v<Stored, APMStoredEventFilter>;
  const auto readOnce = [&]() -> APMStoredFilterList<Stored> {
    std::optional<APMStoredFilterList<Stored>> list;
    if constexpr (kEvents) {
      list = APMReadStoredEventFilters(*database_, name, error);
    } else {
      list = APMReadStoredPropertyFilters(*database_, name, error);
    }
    return list ? *list : nullptr;
  };
  // The read refuses an empty name with its own error.
  if (name.empty()) return readOnce();
  if (!stamps || !stamps->filtersWatched) {
    kept = {};
    return readOnce();
  }
  const std::pair key(stamps->definitions, stamps->dataVersion);
  if (kept.definitionsAndDataVersion != key) {
    kept = {};
    auto set = APMStoredFilterSet<Stored>::load(*database_, error);
    if (!set) return nullptr;
    kept.set = std::move(*set);
    kept.definitionsAndDataVersion = key;
  }
  // A table too large to keep is read for each name.
  return kept.set != nullptr ? kept.set->filtersForName(name) : readOnce();
}

void APMAudience::forgetStoredFilters() {
  eventFilters_ = {};
  propertyFilters_ = {};
}

APMAudience::KeptResults*
APMAudience::keptResultsFor(const std::optional<APMAudienceTableStamps>& stamps) {
  if (!keepsResults_ || !stamps) return nullptr;
  const std::pair key(stamps->dataVersion, stamps->definitions);
  if (keptResults_ == nullptr || keptResults_->dataVersionAndDefinitions != key ||
      keptResults_->readBytes > KeptResults::kMaxBytes) {
    keptResults_ = std::make_unique<KeptResults>();
    keptResults_->dataVersionAndDefinitions = key;
  }
  return keptResults_.get();
}

void APMAudience::discardCompiledDefinitions() {
  std::lock_guard lock(evaluationMutex_);
  forgetStoredFilters();
  keptResults_.reset();
  expressions_.clear();
}

APMAudience::WorkCounts APMAudience::workCounts() const {
  WorkCounts counts;
  {
    std::lock_guard lock(workMutex_);
    counts.units = unitsSpent_;
  }
  counts.compilations = expressions_.compilations();
  counts.searches = expressions_.searches();
  return counts;
}

bool APMAudience::evaluateFiltersForEvent(const APMEvent& event,
                                          const APMEventAggregates* eventAggregates,
                                          APMAudienceTimestampsCache* cache) {
  return evaluateFiltersForEventName(event.name(), event.parameters(), eventAggregates,
                                     event.timestamp(), cache);
}

bool APMAudience::evaluateFiltersForEventName(const std::string& eventName,
                                              const platform::Dictionary& eventParameters,
                                              const APMEventAggregates* eventAggregates,
                                              double eventTimestamp,
                                              APMAudienceTimestampsCache* cache) {
  const Value nameContext(APMEventNameForLog(Value(eventName)));
  std::lock_guard lock(evaluationMutex_);
  const auto stamps = APMAudienceTableStamps::read(database_->sqliteStore());
  platform::ErrorPtr error;
  const auto filters = storedFilters(eventFilters_, eventName, stamps, &error);
  if (!filters) {
    APMLog(
        1, 6000,
        "Unable to query event filters for event. Event will not be evaluated. Event name, error",
        {nameContext, APMErrorContext::value(error)});
    return false;
  }
  const FailureLines failure{
      6001,
      "Unable to query filter result for audience. Event will not be evaluated. Event name, "
      "error",
      6003,
      "Unable to save updated Audience filter results. Event will not be evaluated. Event name, "
      "error",
      nameContext};
  auto work = startEvaluation();
  bool leftUnevaluated = false;
  ResultRows callRows;
  KeptResults* kept = keptResultsFor(stamps);
  APMEventParameterValues parameters(eventParameters);
  const bool evaluated = evaluateStoredFilters(
      *database_, *filters, kept != nullptr ? kept->rows : callRows,
      kept != nullptr ? &kept->readBytes : nullptr, cache, eventTimestamp, failure, work,
      &leftUnevaluated,
      [&](const APMStoredEventFilter& filter, bool) {
        return evaluateStored(filter, parameters, eventAggregates, &work);
      },
      // An event filter never goes back from true to false through evaluation.
      [](const APMEventFilter&, bool result, bool alreadyTrue) { return result || alreadyTrue; });
  // A failed call may have left kept rows that were not stored.
  if (!evaluated) keptResults_.reset();
  finishEvaluation(work, leftUnevaluated, nameContext);
  return evaluated;
}

bool APMAudience::evaluateFiltersForUserProperty(const APMUserAttribute& userProperty,
                                                 APMAudienceTimestampsCache* cache,
                                                 double evaluationTimestamp) {
  const Value nameContext(APMUserPropertyNameForLog(Value(userProperty.name())));
  std::lock_guard lock(evaluationMutex_);
  const auto stamps = APMAudienceTableStamps::read(database_->sqliteStore());
  platform::ErrorPtr error;
  const auto filters = storedFilters(propertyFilters_, userProperty.name(), stamps, &error);
  if (!filters) {
    APMLog(1, 6004,
           "Unable to query property filters for property. Property will not be evaluated. "
           "Property name, error",
           {nameContext, APMErrorContext::value(error)});
    return false;
  }
  const FailureLines failure{
      6005,
      "Unable to query filter result for audience. Property will not be evaluated. Property "
      "name, error",
      6007,
      "Unable to save updated Audience filter results. User property will not be evaluated. "
      "User property name, error",
      nameContext};
  auto work = startEvaluation();
  bool leftUnevaluated = false;
  ResultRows callRows;
  KeptResults* kept = keptResultsFor(stamps);
  const bool evaluated = evaluateStoredFilters(
      *database_, *filters, kept != nullptr ? kept->rows : callRows,
      kept != nullptr ? &kept->readBytes : nullptr, cache, evaluationTimestamp, failure, work,
      &leftUnevaluated,
      [&](const APMStoredPropertyFilter& filter, bool alreadyTrue) {
        return evaluateStored(alreadyTrue, filter, userProperty, &work);
      },
      [](const APMPropertyFilter& filter, bool result, bool alreadyTrue) {
        return APMPropertyResultReplacesOld(result, filter) ? result : alreadyTrue;
      });
  // A failed call may have left kept rows that were not stored.
  if (!evaluated) keptResults_.reset();
  finishEvaluation(work, leftUnevaluated, nameContext);
  return evaluated;
}

bool APMAudience::evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& userProperty,
                                                     APMAudienceTimestampsCache* cache,
                                                     std::optional<double> evaluationTime) {
  const auto attribute = APMUserAttributeFromNano(userProperty);
  if (attribute == nullptr) {
    APMLog(2, 6039, "Could not convert user property from nano format.");
    return false;
  }
  return evaluateFiltersForUserProperty(*attribute, cache,
                                        evaluationTime.value_or(attribute->lastSetTimestamp()));
}

bool APMAudience::resultsForBundling(
    std::optional<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>>* results) {
  forgetKeptResults();
  std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>> messages;
  if (results != nullptr) results->emplace();
  platform::ErrorPtr error;
  const auto rows = database_->allFilterResults(&error);
  if (!rows) {
    APMLog(1, 6019,
           "Unable to query Audience filter results. Audience results will not be bundled. Error",
           {APMErrorContext::value(error)});
    if (results != nullptr) results->reset();
    return false;
  }
  std::vector<APMFilterResultPtr> prepared;
  for (const auto& [audienceID, row] : *rows) {
    if (row == nullptr) continue;
    const auto current = decodeResultData(row->currentResults);
    if (current == nullptr) {
      APMLog(2, 6020,
             "Current result data is nil. Audience result will not be bundled. Audience ID",
             {Value(audienceID)});
      continue;
    }
    if (allZero(wordsOf(current.get(), RD::kStatus))) {
      APMLog(2, 6021,
             "Current result status is 0. Audience result will not be bundled. Audience ID",
             {Value(audienceID)});
      continue;
    }
    auto message = APMPBAudienceLeafFilterResult::initWithMessageInfo(nullptr);
    if (message == nullptr) continue;
    nano_set_int32(message.get(), RD::kLeafAudienceID, audienceID);
    std::shared_ptr<APMPBResultData> previous;
    const bool hasPrevious = row->previousResults && !row->previousResults->empty();
    if (hasPrevious) {
      nano_set_bool_field(message.get(), RD::kLeafNoPreviousResults, false);
      previous = decodeResultData(*row->previousResults);
      if (previous != nullptr && encoded(*previous) == encoded(*current)) {
        previous = nullptr;
        // Unchanged since the last bundle: its sequence times were reported already, so only
        // the latest of the first filter's is kept.
        auto sequences = nano_get_array(current.get(), RD::kSequenceFilterTimestamps,
                                        &APMPBSequenceFilterResultTimestamp::messageClass());
        if (sequences && !sequences->empty()) {
          const auto* first = std::get_if<NanoMessagePtr>(&sequences->front());
          if (first != nullptr && *first != nullptr) {
            auto times = nano_get_array(first->get(), RD::kSequenceEvalTimestamps, nullptr);
            if (times && times->size() >= 2) {
              NanoObjectArray last{times->back()};
              nano_set_array(first->get(), RD::kSequenceEvalTimestamps, &last);
              nano_set_array(current.get(), RD::kSequenceFilterTimestamps, &*sequences);
            }
          }
        }
      }
    } else {
      nano_set_bool_field(message.get(), RD::kLeafNoPreviousResults, true);
    }
    nano_set_message(message.get(), RD::kLeafCurrentResults, current.get());
    if (previous != nullptr)
      nano_set_message(message.get(), RD::kLeafPreviousResults, previous.get());
    messages.push_back(std::move(message));

    auto updated = std::make_shared<APMFilterResult>();
    updated->audienceID = audienceID;
    updated->currentResults = encoded(*current);
    updated->previousResults = row->currentResults;
    prepared.push_back(std::move(updated));
  }
  if (!prepared.empty() && !database_->updateFilterResults(prepared, &error)) {
    APMLog(1, 6022,
           "Unable to save updated Audience filter results. Audience results will not be bundled. "
           "Error",
           {APMErrorContext::value(error)});
    if (results != nullptr) results->reset();
    return false;
  }
  if (results != nullptr) *results = std::move(messages);
  return true;
}

bool APMAudience::clearEvaluationResultsForSessionScopedFilters() {
  forgetKeptResults();
  platform::ErrorPtr error;
  const auto sessionScoped = database_->allSessionScopedFilters(&error);
  if (!sessionScoped) {
    APMLog(1, 6040,
           "Unable to query all session scoped filters. Session scoped results will not be "
           "cleared. Error",
           {APMErrorContext::value(error)});
    return false;
  }
  const auto rows = database_->allFilterResults(&error);
  if (!rows) {
    APMLog(1, 6041,
           "Unable to query all filter results. Session scoped results will not be cleared. Error",
           {APMErrorContext::value(error)});
    return false;
  }
  for (const auto& [audienceID, filterIDs] : *sessionScoped) {
    const auto found = rows->find(audienceID);
    if (found == rows->end() || found->second == nullptr) continue;
    const auto& row = found->second;
    const auto data = decodeResultData(row->currentResults);
    if (data == nullptr) continue;
    auto status = wordsOf(data.get(), RD::kStatus);
    auto results = wordsOf(data.get(), RD::kResults);
    const std::set<std::int32_t> cleared(filterIDs.begin(), filterIDs.end());
    for (const auto filterID : cleared) {
      if (filterID < 0) continue;
      const auto word = static_cast<std::size_t>(filterID / 64);
      const std::uint64_t mask = ~(std::uint64_t{1} << (filterID % 64));
      if (word < status.size()) status[word] &= mask;
      if (word < results.size()) results[word] &= mask;
    }
    if (allZero(status)) {
      if (!database_->deleteFilterResults({row}, &error)) {
        APMLog(1, 6042,
               "Unable to delete filter results. Session scoped results will not be cleared. Error",
               {APMErrorContext::value(error)});
        return false;
      }
      continue;
    }
    setWords(data.get(), RD::kStatus, status);
    setWords(data.get(), RD::kResults, results);
    const auto keep = [&cleared](const NanoObject& element, std::int32_t index) {
      const auto* message = std::get_if<NanoMessagePtr>(&element);
      return message != nullptr && *message != nullptr &&
             !cleared.contains(nano_get_int32(message->get(), index));
    };
    for (const auto& [field, idIndex, messageClass] :
         {std::tuple{RD::kDynamicFilterTimestamps, RD::kDynamicFilterID,
                     &APMPBDynamicFilterResultTimestamp::messageClass()},
          std::tuple{RD::kSequenceFilterTimestamps, RD::kSequenceFilterID,
                     &APMPBSequenceFilterResultTimestamp::messageClass()}}) {
      const auto entries = nano_get_array(data.get(), field, messageClass);
      if (!entries) continue;
      NanoObjectArray kept;
      for (const auto& entry : *entries)
        if (keep(entry, idIndex)) kept.push_back(entry);
      nano_set_array(data.get(), field, &kept);
    }
    auto updated = std::make_shared<APMFilterResult>();
    updated->audienceID = audienceID;
    updated->currentResults = encoded(*data);
    updated->previousResults = row->currentResults;
    if (!database_->updateFilterResults({updated}, &error)) {
      APMLog(2, 6043,
             "Unable to update filter results. Session scoped results will not be cleared. Error",
             {APMErrorContext::value(error)});
      return false;
    }
  }
  return true;
}

bool APMAudience::isFilterResultTrueForFilterID(const APMFilterResult* filterResult,
                                                std::int32_t filterID) {
  return RowWords(filterResult).isTrue(filterID);
}

APMFilterResultPtr APMAudience::updatedFilterResult(std::int32_t filterID, std::int32_t audienceID,
                                                    const APMFilterResult* currentFilterResult,
                                                    std::optional<bool> newEvaluationResult,
                                                    const APMAudienceTimestampsCache& cache) {
  RowWords words(currentFilterResult);
  words.update(filterID, audienceID, newEvaluationResult);
  return words.finish(cache);
}

bool APMShouldEvaluateFilter(bool alreadyTrue, const APMEventFilter& filter) {
  return !alreadyTrue || filter.isDynamic() || filter.isSequence() || filter.isSessionScoped();
}

bool APMShouldEvaluateFilter(bool alreadyTrue, const APMPropertyFilter& filter) {
  return !alreadyTrue || filter.isDynamic() || filter.isSequence() || filter.isSessionScoped();
}

std::optional<bool> APMEvaluateStoredEventFilter(const APMEventFilter& filter,
                                                 const platform::Dictionary& eventParameters,
                                                 const APMEventAggregates* eventAggregates,
                                                 APMAudienceEvaluationWork* work) {
  APMEventParameterValues parameters(eventParameters);
  return evaluateStored(APMStoredEventFilter(APMUnownedPointer(&filter)), parameters,
                        eventAggregates, work);
}

std::optional<bool> APMEvaluateStoredPropertyFilter(bool alreadyTrue,
                                                    const APMPropertyFilter& filter,
                                                    const APMUserAttribute& userProperty,
                                                    APMAudienceEvaluationWork* work) {
  return evaluateStored(alreadyTrue, APMStoredPropertyFilter(APMUnownedPointer(&filter)),
                        userProperty, work);
}

bool APMPropertyResultReplacesOld(bool newResult, const APMPropertyFilter& filter) {
  return newResult || (filter.isDynamic() && !filter.isSessionScoped());
}

std::optional<bool> APMEvaluateEventFilter(const APMPBEventFilter* filter,
                                           const std::string& eventName,
                                           const platform::Dictionary& eventParameters,
                                           const APMEventAggregates* eventAggregates,
                                           APMAudienceEvaluationWork* work) {
  APMEventParameterValues parameters(eventParameters);
  return APMEventFilterTest(APMUnownedPointer(filter))
      .evaluate(eventName, parameters, eventAggregates, work);
}

std::optional<bool> APMEvaluatePropertyFilter(const APMPBPropertyFilter* filter,
                                              const APMUserAttribute* userProperty,
                                              APMAudienceEvaluationWork* work) {
  return APMPropertyFilterTest(APMUnownedPointer(filter)).evaluate(userProperty, work);
}

std::shared_ptr<const APMUserAttribute>
APMUserAttributeFromNano(const APMPBUserAttribute& property) {
  namespace F = APMPBUserAttributeFields;
  const auto name = nano_get_string(&property, F::kName);
  if (!name) return nullptr;
  APMValuePtr value;
  if (nano_has_field(&property, F::kStringValue)) {
    value =
        APMValue::initWithString(Value(nano_get_string(&property, F::kStringValue).value_or("")));
  } else if (nano_has_field(&property, F::kIntValue)) {
    value = APMValue::initWithInt64(nano_get_int64(&property, F::kIntValue));
  } else if (nano_has_field(&property, F::kDoubleValue)) {
    value = APMValue::initWithDouble(nano_get_double(&property, F::kDoubleValue));
  }
  if (value == nullptr) return nullptr;
  const double lastSet =
      static_cast<double>(nano_get_int64(&property, F::kSetTimestampMillis)) / 1000.0;
  return APMUserAttribute::initWithOrigin(std::string(), *name, Value(value), lastSet);
}
