/*
 * Implements the expression cache and the work allowance of one evaluation call.
 * APMAudienceEvaluationWork::expression asks the shared cache for a compiled pattern and charges
 * the allowance only when the cache reports that this call compiled it. search sets the matcher's
 * time limit from what is left, charges the time the search used, and bars the pattern in the
 * cache when it runs out of its own limits, so that later searches of it return none at once.
 * Every cache method takes the cache's mutex, and replaceWith takes the mutexes of both caches
 * together.
 */
#include "analytics/audiences/audiences/APMAudienceEvaluationWork.h"

#include <algorithm>
#include <utility>

#include "platform/regex.h"

// Callers already hold mutex_. An existing entry costs nothing; a new one costs kBytesPerEntry
// plus the pattern length, so a 44-byte pattern takes 300 of the 524,288 bytes. When that would
// pass kMaxCachedBytes, no entry is made and the caller's result stays uncached.
APMAudienceExpressionCache::Entry* APMAudienceExpressionCache::entryFor(const Key& key) {
  if (const auto found = entries_.find(key); found != entries_.end()) return &found->second;
  const std::size_t size = kBytesPerEntry + key.first.size();
  if (bytes_ + size > kMaxCachedBytes) return nullptr;
  bytes_ += size;
  return &entries_[key];
}

std::shared_ptr<const platform::RegularExpression>
APMAudienceExpressionCache::expression(const std::string& pattern, bool caseInsensitive,
                                       platform::ErrorPtr* error, bool* compiled) {
  std::lock_guard lock(mutex_);
  *compiled = false;
  const Key key(pattern, caseInsensitive);
  // An entry made only by bar has neither an expression nor an error, so it does not count as
  // compiled and the pattern is compiled below.
  if (const auto found = entries_.find(key);
      found != entries_.end() && (found->second.expression || found->second.error)) {
    if (error != nullptr) *error = found->second.error;
    return found->second.expression;
  }
  platform::ErrorPtr compileError;
  auto expression = platform::RegularExpression::make(pattern, caseInsensitive, &compileError);
  *compiled = true;
  ++compilations_;
  // With the cache full the result is not kept, so the same pattern compiles, and is charged, on
  // every use.
  if (Entry* entry = entryFor(key)) {
    entry->expression = expression;
    entry->error = compileError;
  }
  if (error != nullptr) *error = std::move(compileError);
  return expression;
}

bool APMAudienceExpressionCache::isBarred(const std::string& pattern, bool caseInsensitive) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(Key(pattern, caseInsensitive));
  return found != entries_.end() && found->second.barred;
}

void APMAudienceExpressionCache::bar(const std::string& pattern, bool caseInsensitive) {
  std::lock_guard lock(mutex_);
  if (Entry* entry = entryFor(Key(pattern, caseInsensitive))) entry->barred = true;
}

void APMAudienceExpressionCache::countSearch() {
  std::lock_guard lock(mutex_);
  ++searches_;
}

void APMAudienceExpressionCache::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  bytes_ = 0;
}

void APMAudienceExpressionCache::replaceWith(APMAudienceExpressionCache& compiled) {
  // scoped_lock takes both mutexes as one step, so two calls that lock the same pair in opposite
  // order cannot deadlock.
  std::scoped_lock lock(mutex_, compiled.mutex_);
  entries_ = std::move(compiled.entries_);
  compiled.entries_.clear();
  bytes_ = std::exchange(compiled.bytes_, 0);
  compilations_ += compiled.compilations_;
  searches_ += compiled.searches_;
  compiled.compilations_ = 0;
  compiled.searches_ = 0;
}

std::int64_t APMAudienceExpressionCache::compilations() const {
  std::lock_guard lock(mutex_);
  return compilations_;
}

std::int64_t APMAudienceExpressionCache::searches() const {
  std::lock_guard lock(mutex_);
  return searches_;
}

void APMAudienceEvaluationWork::consume(std::int64_t units) {
  left_ -= units;
  spent_ += units;
}

bool APMAudienceEvaluationWork::charge() {
  if (isSpent()) return false;
  consume(1);
  return true;
}

std::shared_ptr<const platform::RegularExpression>
APMAudienceEvaluationWork::expression(const std::string& pattern, bool caseInsensitive,
                                      platform::ErrorPtr* error) {
  bool compiled = false;
  auto expression = expressions_.expression(pattern, caseInsensitive, error, &compiled);
  // Cache hits cost nothing; a compiled 20-byte pattern costs 1 + 20/8 = 3 units.
  if (compiled) consume(1 + static_cast<std::int64_t>(pattern.size()) / kPatternBytesPerUnit);
  return expression;
}

std::optional<bool> APMAudienceEvaluationWork::search(const platform::RegularExpression& expression,
                                                      std::string_view text,
                                                      bool* ranOutOfOwnLimits) {
  *ranOutOfOwnLimits = false;
  if (isSpent() || expressions_.isBarred(expression.pattern(), expression.isCaseInsensitive()))
    return std::nullopt;
  // Never less than one time unit: a search that needs less than one, as nearly all do, still
  // finishes when little is left, and the overshoot is at most that one unit.
  const std::int64_t affordable = std::max<std::int64_t>(1, left_ / kUnitsPerRegexTimeUnit);
  // Example: with 2,500 units left, affordable is 25 time units, which is then capped at the
  // matcher's kTimeLimit.
  const auto limit = static_cast<std::int32_t>(
      std::min<std::int64_t>(affordable, platform::RegularExpression::kTimeLimit));
  expressions_.countSearch();
  const auto search = expression.hasMatchWithin(text, limit);
  // The charge comes after the search, so left_ can go below zero by what the search used beyond
  // the allowance; isSpent treats any value at or below zero as spent.
  consume(search.timeUnitsUsed * kUnitsPerRegexTimeUnit);
  if (search.found) return search.found;
  if (search.ranOutOfTime && limit < platform::RegularExpression::kTimeLimit) {
    // Cut short by this call's allowance, not by the pattern: it may well be searched to the
    // end another time, so it stays allowed, and this call is done.
    left_ = std::min<std::int64_t>(left_, 0);
    return std::nullopt;
  }
  *ranOutOfOwnLimits = true;
  expressions_.bar(expression.pattern(), expression.isCaseInsensitive());
  return std::nullopt;
}
