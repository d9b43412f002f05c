// The bound on the work of audience evaluation. Definitions come from the service and can ask
// for far more work than a bundle is worth (a thousand filters per event, each a pattern that
// backtracks until its own search gives up), and evaluation runs on the analytics worker
// queue inside the bundle's transaction, where every other analytics call waits behind it.
// APMAudienceExpressionCache keeps the compiled regular expressions of one audience
// configuration and the patterns that ran out of their search limits; APMAudienceEvaluationWork
// is what one evaluation call may still spend, counted in work units rather than time so that
// the same definitions stop at the same filter on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace platform {
class RegularExpression;
}

// The compiled expressions of the stored filters, keyed by pattern and case mode, for as long
// as the stored definitions stay the same. Safe from several threads; evaluation runs on the
// worker queue only, so the lock is never contended.
class APMAudienceExpressionCache {
 public:
  // What the cache holds at most, in pattern bytes plus a fixed share per entry: well above
  // any real configuration's expressions, and a bound on what a hostile one keeps in memory.
  // Past it, new patterns are compiled for each use (and charged each time).
  static constexpr std::size_t kMaxCachedBytes = 512 * 1024;
  static constexpr std::size_t kBytesPerEntry = 256;

  // The pattern's expression, compiled on its first use; null with the error when it does not
  // compile (that answer is kept too). `compiled` tells whether this call compiled it.
  std::shared_ptr<const platform::RegularExpression> expression(const std::string& pattern,
                                                                bool caseInsensitive,
                                                                platform::ErrorPtr* error,
                                                                bool* compiled);
  // A pattern that once ran out of its own time or stack is not searched again until the
  // definitions change: the values it meets are no kinder the next time.
  bool isBarred(const std::string& pattern, bool caseInsensitive) const;
  void bar(const std::string& pattern, bool caseInsensitive);
  void countSearch();

  // The definitions changed: every expression and bar goes.
  void clear();
  // The definitions changed to those whose patterns `compiled` holds, compiled when they were
  // checked: its expressions replace every expression and bar here, and its compilations
  // count among these. `compiled` is left empty.
  void replaceWith(APMAudienceExpressionCache& compiled);

  // Totals since the cache was made, kept across clears.
  std::int64_t compilations() const;
  std::int64_t searches() const;

 private:
  struct Entry {
    std::shared_ptr<const platform::RegularExpression> expression;
    platform::ErrorPtr error;
    bool barred = false;
  };
  using Key = std::pair<std::string, bool>;

  // Null when the cache is full.
  Entry* entryFor(const Key& key);

  mutable std::mutex mutex_;
  std::map<Key, Entry> entries_;
  std::size_t bytes_ = 0;
  std::int64_t compilations_ = 0;
  std::int64_t searches_ = 0;
};

// What one evaluation call (one event or one user property) may still spend. A work unit is
// one filter taken up or one leaf comparison, about a microsecond of work; the other costs are
// set against it from what they take on the same machine.
class APMAudienceEvaluationWork {
 public:
  // One time unit of the regular-expression matcher is 10,000 matching steps, about a hundred
  // comparisons' worth of work.
  static constexpr std::int64_t kUnitsPerRegexTimeUnit = 100;
  // Compiling costs about as much as a comparison per eight pattern bytes.
  static constexpr std::int64_t kPatternBytesPerUnit = 8;
  // One event or user property: twice what the largest definitions the default limits allow
  // need for one event (100 audiences of 10 filters of 25 parameter filters: 26,000 units),
  // and ten searches that run out of their own time.
  static constexpr std::int64_t kUnitsPerEvaluation = 50'000;
  // One bundle: a bundle of the default largest size (1,000 events) whose every event is taken
  // up by a hundred audiences of ten filters with a few comparisons each (about 5,000 units),
  // so that real definitions are evaluated whole; a hundred evaluations at their full
  // allowance. Patterns that ran out once are barred, so a hostile configuration spends its
  // searches once and what a later pass spends on it is plain comparisons.
  static constexpr std::int64_t kUnitsPerPass = 5'000'000;

  APMAudienceEvaluationWork(APMAudienceExpressionCache& expressions, std::int64_t allowance)
      : expressions_(expressions), left_(allowance) {}

  bool isSpent() const { return left_ <= 0; }
  std::int64_t spent() const { return spent_; }

  // Charges one filter taken up or one comparison; false, charging nothing, once spent.
  bool charge();
  // The compiled expression, through the configuration's cache; a compilation is charged.
  std::shared_ptr<const platform::RegularExpression>
  expression(const std::string& pattern, bool caseInsensitive, platform::ErrorPtr* error);
  // Whether the expression matches somewhere in the text, searched within what is left; none
  // when it was not searched to the end: the allowance is spent, the pattern is barred, or it
  // ran out of its own limits now (`ranOutOfOwnLimits`), which bars it.
  std::optional<bool> search(const platform::RegularExpression& expression, std::string_view text,
                             bool* ranOutOfOwnLimits);

 private:
  void consume(std::int64_t units);

  APMAudienceExpressionCache& expressions_;
  std::int64_t left_;
  std::int64_t spent_ = 0;
};
