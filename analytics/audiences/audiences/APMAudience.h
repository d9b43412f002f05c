// APMAudience: the on-device audience evaluator. The analytics service defines audiences in
// the measurement configuration as sets of leaf filters over events and user properties; this
// object checks and stores those definitions, evaluates the stored filters against each event
// and user property going into a bundle, keeps per audience one pair of bit words (evaluated,
// true) in the analytics database, and hands the results to the bundle.
//
// Besides the database it keeps the stored definitions decoded for evaluation, with the
// compiled expressions of their patterns, for as long as they stay the same: an update, a
// reset, a new database or a write by anyone else (another connection included) makes them
// read again. It also keeps what bounds evaluation: while a bundle is made, what that bundle
// may still spend. Every operation runs on the analytics worker queue, inside whatever
// transaction the caller holds.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analytics/audiences/audiences/APMAudienceEvaluationWork.h"
#include "analytics/audiences/audiences/APMAudienceTimestampsCache.h"
#include "analytics/data/database/APMDatabaseAudienceFilters.h"
#include "analytics/messages/APMPBMessages.h"
#include "platform/error.h"
#include "platform/value.h"

class APMDatabase;
class APMEvent;
template <typename Stored> class APMStoredFilterSet;
struct APMAudienceTableStamps;
struct APMStoredEventFilter;
struct APMStoredPropertyFilter;
class APMEventAggregates;
class APMUserAttribute;

class APMAudience {
 public:
  ~APMAudience();
  // Null for a null database.
  static std::shared_ptr<APMAudience> initWithDatabase(std::shared_ptr<APMDatabase> database);

  const std::shared_ptr<APMDatabase>& database() const { return database_; }

  // ---- Definitions

  // Replaces every stored filter definition by those of the valid audiences; stored results
  // outlive the update. A list longer than the configured limit saves nothing and still
  // succeeds. False when the database refused a step.
  bool updateAudiences(const std::vector<std::shared_ptr<APMPBAudience>>& audiences);
  // Deletes the results of audiences that are neither stored nor among the valid ones, but
  // only once the results outnumber their configured limit.
  bool maybeDeleteStaleFilterResults(const std::set<std::int32_t>& validAudienceIDs);

  // ---- Evaluation
  //
  // Each evaluation call may spend APMAudienceEvaluationWork::kUnitsPerEvaluation work units,
  // and while an EvaluationPass lives, all its calls together kUnitsPerPass. Filters reached
  // after the allowance is spent are not evaluated: their results stay as they were.

  // One bundle's evaluation: while it lives, every evaluation of the audience draws on one
  // allowance, and the result rows that evaluation reads or stores are kept between its calls
  // instead of being read again for every event. The bundle's transaction keeps every other
  // connection out, and the evaluator's own other writes (the results handed to the bundle,
  // the session clear, a definitions update, a reset) let them go. A null audience, or one
  // whose pass is already open, gives an idle pass.
  class EvaluationPass {
   public:
    explicit EvaluationPass(std::shared_ptr<APMAudience> audience,
                            std::int64_t allowance = APMAudienceEvaluationWork::kUnitsPerPass);
    ~EvaluationPass();
    EvaluationPass(const EvaluationPass&) = delete;
    EvaluationPass& operator=(const EvaluationPass&) = delete;

   private:
    std::shared_ptr<APMAudience> audience_;
  };

  bool evaluateFiltersForEvent(const APMEvent& event, const APMEventAggregates* eventAggregates,
                               APMAudienceTimestampsCache* cache);
  // Parameters map names to APMValue objects (or plain values); the timestamp is in seconds.
  // Without a cache the call makes its own.
  bool evaluateFiltersForEventName(const std::string& eventName,
                                   const platform::Dictionary& eventParameters,
                                   const APMEventAggregates* eventAggregates, double eventTimestamp,
                                   APMAudienceTimestampsCache* cache);
  bool evaluateFiltersForUserProperty(const APMUserAttribute& userProperty,
                                      APMAudienceTimestampsCache* cache,
                                      double evaluationTimestamp);
  // Without an evaluation time, the property's last-set time.
  bool evaluateFiltersForNanoUserProperty(const APMPBUserAttribute& userProperty,
                                          APMAudienceTimestampsCache* cache,
                                          std::optional<double> evaluationTime);
  // The results of every audience with an evaluated filter, for the bundle; each audience's
  // current results then become its previous ones. None (and false) on a database failure.
  bool resultsForBundling(
      std::optional<std::vector<std::shared_ptr<APMPBAudienceLeafFilterResult>>>* results);
  // At a new session: forgets the results of session-scoped filters.
  bool clearEvaluationResultsForSessionScopedFilters();
  // The stored definitions are gone (the analytics data was reset): their decoded form and
  // compiled expressions go too.
  void discardCompiledDefinitions();

  // What evaluation has done since the audience was made, for tests and diagnostics.
  struct WorkCounts {
    std::int64_t units = 0;
    std::int64_t compilations = 0;
    std::int64_t searches = 0;
  };
  WorkCounts workCounts() const;

  static bool isFilterResultTrueForFilterID(const APMFilterResult* filterResult,
                                            std::int32_t filterID);
  // The row with the filter's bits set from the new result (none clears its evaluated bit)
  // and the audience's times from the cache; previous results unchanged.
  static APMFilterResultPtr updatedFilterResult(std::int32_t filterID, std::int32_t audienceID,
                                                const APMFilterResult* currentFilterResult,
                                                std::optional<bool> newEvaluationResult,
                                                const APMAudienceTimestampsCache& cache);

 private:
  struct KeptResults;

  explicit APMAudience(std::shared_ptr<APMDatabase> database);

  // The allowance of one evaluation call, and what it spent; the line about the filters it
  // left unevaluated names `nameContext`.
  APMAudienceEvaluationWork startEvaluation();
  void finishEvaluation(const APMAudienceEvaluationWork& work, bool leftFiltersUnevaluated,
                        const platform::Value& nameContext);

  // The stored filters of one kind as last read, and the stamps they were read under.
  template <typename Stored> struct KeptFilters {
    std::optional<std::pair<std::int64_t, std::int64_t>> definitionsAndDataVersion;
    std::shared_ptr<const APMStoredFilterSet<Stored>> set;
  };

  // The stored filters of the name, from the kept set while the stored definitions are those
  // it was read from; null (with the error) when they could not be read.
  template <typename Stored>
  std::shared_ptr<const std::vector<Stored>>
  storedFilters(KeptFilters<Stored>& kept, const std::string& name,
                const std::optional<APMAudienceTableStamps>& stamps, platform::ErrorPtr* error);
  void forgetStoredFilters();
  // The pass's kept rows, emptied unless they are those stored (the file's data version has not
  // moved, and the connection is the same); null outside a pass, where each call reads its own.
  KeptResults* keptResultsFor(const std::optional<APMAudienceTableStamps>& stamps);
  void forgetKeptResults();

  std::shared_ptr<APMDatabase> database_;
  APMAudienceExpressionCache expressions_;
  // Held by every evaluation and by whatever replaces what evaluation keeps.
  std::mutex evaluationMutex_;
  KeptFilters<APMStoredEventFilter> eventFilters_;
  KeptFilters<APMStoredPropertyFilter> propertyFilters_;
  // Whether a pass is open, and the rows kept for it.
  bool keepsResults_ = false;
  std::unique_ptr<KeptResults> keptResults_;
  mutable std::mutex workMutex_;
  // What the open pass may still spend; none outside a pass.
  std::optional<std::int64_t> passLeft_;
  // The pass already said that it left filters unevaluated.
  bool passCutLogged_ = false;
  std::int64_t unitsSpent_ = 0;
};

// The definition check: false, with the error set (code 9 for the audience, 10 for an event
// filter, 11 for a property filter), for the first rule the audience breaks. Audience ids in
// `acceptedAudienceIDs` count as duplicates. With `work`, patterns are compiled into its cache.
bool APMValidateAudience(const APMPBAudience* audience,
                         const std::set<std::int32_t>& acceptedAudienceIDs,
                         platform::ErrorPtr* error, APMAudienceEvaluationWork* work = nullptr);

// Filter-level evaluation; none means the filter was not evaluated and nothing changes.
bool APMShouldEvaluateFilter(bool alreadyTrue, const APMEventFilter& filter);
bool APMShouldEvaluateFilter(bool alreadyTrue, const APMPropertyFilter& filter);
// With `work`, comparisons and searches are charged to it, regular expressions come from its
// cache, and once it is spent the filter is not evaluated; without, nothing is counted.
std::optional<bool> APMEvaluateStoredEventFilter(const APMEventFilter& filter,
                                                 const platform::Dictionary& eventParameters,
                                                 const APMEventAggregates* eventAggregates,
                                                 APMAudienceEvaluationWork* work = nullptr);
std::optional<bool> APMEvaluateStoredPropertyFilter(bool alreadyTrue,
                                                    const APMPropertyFilter& filter,
                                                    const APMUserAttribute& userProperty,
                                                    APMAudienceEvaluationWork* work = nullptr);
bool APMPropertyResultReplacesOld(bool newResult, const APMPropertyFilter& filter);
std::optional<bool> APMEvaluateEventFilter(const APMPBEventFilter* filter,
                                           const std::string& eventName,
                                           const platform::Dictionary& eventParameters,
                                           const APMEventAggregates* eventAggregates,
                                           APMAudienceEvaluationWork* work = nullptr);
std::optional<bool> APMEvaluatePropertyFilter(const APMPBPropertyFilter* filter,
                                              const APMUserAttribute* userProperty,
                                              APMAudienceEvaluationWork* work = nullptr);
// The internal form of a wire user property (origin ""); null when it carries no value.
std::shared_ptr<const APMUserAttribute>
APMUserAttributeFromNano(const APMPBUserAttribute& property);
