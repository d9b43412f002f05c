// The methods of array values, and the array operations they are built from.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <typeinfo>
#include <utility>

#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPBuiltinEvaluators.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPStatementValue.h"
#include "analytics/script/APMPValueFunctions.h"

namespace {

// Calls a callback or comparator with values already in hand. A script function takes them
// as they are: invokeWithArguments would evaluate them once more and so run a statement held
// in an array instead of passing it. Native functions read their arguments only through
// invokeWithArguments, where any other value evaluates to itself.
//
// Each call counts as a statement, as a call written in the program would: an empty callback
// or comparator runs no statement of its own, and without this a method over a long array
// (n log n calls for a sort) would cost the budget next to nothing.
APMPValue callWithValues(APMPFunctionValue& function, const APMPValues& values,
                         const APMPScopePtr& scope, APMPError* error) {
  // With no scope no statement is counted; if counting fails, the function never runs and
  // undefined comes back with the error set.
  if (scope && !APMPCountStatement(*scope, error)) return APMPUndefined();
  // typeid compares dynamic types, so only an object of exactly this class takes the values
  // directly; any subclass goes through invokeWithArguments.
  if (typeid(function) == typeid(APMPFunctionValue))
    return function.invokeWithEvaluatedArguments(values, error);
  return function.invokeWithArguments(values, scope, error);
}

bool isFunction(const APMPValue& value) { return value->kind() == APMPValueKind::Function; }

// Room for `added` more slots in an array of `count`, charged to the budget.
bool reserveGrowth(std::size_t count, std::size_t added, APMPError* error) {
  // The min keeps the subtraction from wrapping when count is already above the maximum; with
  // count at the maximum minus 2, adding 2 passes and adding 3 fails.
  if (added > kAPMPMaxArrayLength - std::min(count, kAPMPMaxArrayLength))
    return APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
  // One unit per added slot, charged only after the length check passed.
  return APMPBudget::chargeCurrent(added, error);
}

}  // namespace

// ---- Array operations

APMPValues APMPArrayValue::subarrayWithRange(std::size_t location, std::size_t length,
                                             APMPError* error) const {
  // With 5 elements, location 7 becomes 5 and length clamps to 0, while location 3 with length 10
  // copies slots 3 and 4.
  location = std::min(location, elements_.size());
  length = std::min(length, elements_.size() - location);
  // The charge comes before the copy, so a failed charge returns an empty vector with the error
  // set.
  if (!APMPBudget::chargeCurrent(length, error)) return {};
  const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(location);
  return APMPValues(first, first + static_cast<std::ptrdiff_t>(length));
}

APMPValues APMPArrayValue::spliceFrom(std::int64_t start, std::int64_t deleteCount,
                                      const APMPValues& addValues, APMPError* error) {
  const auto length = static_cast<std::int64_t>(elements_.size());
  // With length 5, start 7 becomes 5 and deleteCount then clamps to 0, so the call only inserts at
  // the end.
  start = std::clamp<std::int64_t>(start, 0, length);
  deleteCount = std::clamp<std::int64_t>(deleteCount, 0, length - start);
  const auto removed = static_cast<std::size_t>(deleteCount);
  // Growth is checked only when the array gets longer; on failure the array is left as it was.
  if (addValues.size() > removed &&
      !reserveGrowth(elements_.size() - removed, addValues.size(), error))
    return {};
  const auto first = elements_.begin() + start;
  // The removed slots are moved out before the erase, so they reach the caller without copies and
  // the erase drops only moved-from entries.
  APMPValues taken(std::make_move_iterator(first),
                   std::make_move_iterator(first + static_cast<std::ptrdiff_t>(removed)));
  const auto gap = elements_.erase(first, first + static_cast<std::ptrdiff_t>(removed));
  // erase invalidates `first`, so the insertion uses the position it returns.
  elements_.insert(gap, addValues.begin(), addValues.end());
  return taken;
}

bool APMPArrayValue::concat(const APMPValue& value, APMPError* error) {
  // Control values are refused with an argument-kind error, and the array stays unchanged.
  if (APMPIsControlValue(value)) return APMPSetRuntimeError(error, kAPMPErrorArgumentKind);
  // A value that is not an array is appended as a single slot.
  if (value->kind() != APMPValueKind::Array) {
    if (!reserveGrowth(elements_.size(), 1, error)) return false;
    elements_.push_back(value);
    return true;
  }
  // An array argument is spread slot by slot, holes included.
  const APMPValues& slots = static_cast<const APMPArrayValue&>(*value).elements_;
  if (!reserveGrowth(elements_.size(), slots.size(), error)) return false;
  if (&slots == &elements_) {
    // Inserting a vector's own range into it is undefined; the slots are copied one by one.
    const std::size_t count = elements_.size();
    // Reserving first means push_back never reallocates while its argument refers into the same
    // vector; count is fixed beforehand, so [a, b] becomes [a, b, a, b].
    elements_.reserve(2 * count);
    for (std::size_t i = 0; i < count; ++i) elements_.push_back(elements_[i]);
    return true;
  }
  elements_.insert(elements_.end(), slots.begin(), slots.end());
  return true;
}

void APMPArrayValue::reverse() { std::reverse(elements_.begin(), elements_.end()); }

APMPValue APMPArrayValue::removeFirstElement() {
  // An empty array yields undefined and stays empty.
  if (elements_.empty()) return APMPUndefined();
  APMPValue removed = std::move(elements_.front());
  // Erasing the front shifts every remaining slot down, so this is linear in the length.
  elements_.erase(elements_.begin());
  // A hole is reported as undefined, never returned as the hole itself.
  return isHole(removed) ? APMPUndefined() : removed;
}

APMPValue APMPArrayValue::removeLastElement() {
  if (elements_.empty()) return APMPUndefined();
  APMPValue removed = std::move(elements_.back());
  elements_.pop_back();
  return isHole(removed) ? APMPUndefined() : removed;
}

std::size_t APMPArrayValue::appendElements(const APMPValues& values, APMPError* error) {
  // On failure the unchanged length comes back with the error set; callers must test the error,
  // not the count.
  if (!reserveGrowth(elements_.size(), values.size(), error)) return elements_.size();
  elements_.insert(elements_.end(), values.begin(), values.end());
  return elements_.size();
}

std::size_t APMPArrayValue::prependElements(const APMPValues& values, APMPError* error) {
  if (!reserveGrowth(elements_.size(), values.size(), error)) return elements_.size();
  // The values keep their order at the front: prepending [a, b] to [c] gives [a, b, c].
  elements_.insert(elements_.begin(), values.begin(), values.end());
  return elements_.size();
}

std::int64_t APMPArrayValue::indexOfValue(const APMPValue& value, std::int64_t fromIndex,
                                          APMPError* error) const {
  // A negative fromIndex starts the search at 0.
  for (auto i = static_cast<std::size_t>(std::max<std::int64_t>(fromIndex, 0));
       i < elements_.size(); ++i) {
    // Holes are skipped, so they never match, not even a search for undefined.
    if (isHole(elements_[i])) continue;
    const bool equal = APMPStrictEquals(*elements_[i], *value, error);
    // The error pointer must not be null; a failed comparison ends the search with -1.
    if (*error) return -1;
    if (equal) return static_cast<std::int64_t>(i);
  }
  return -1;
}

std::int64_t APMPArrayValue::lastIndexOfValue(const APMPValue& value, std::int64_t fromIndex,
                                              APMPError* error) const {
  // A negative fromIndex finds nothing without looking at any slot.
  if (elements_.empty() || fromIndex < 0) return -1;
  // The start is capped at the last index (fromIndex 10 with 3 elements visits 2, 1, 0); the loop
  // has no condition because decrementing an unsigned 0 would wrap, so it ends at the i == 0
  // check.
  for (auto i = std::min(static_cast<std::size_t>(fromIndex), elements_.size() - 1);; --i) {
    if (!isHole(elements_[i])) {
      const bool equal = APMPStrictEquals(*elements_[i], *value, error);
      if (*error) return -1;
      if (equal) return static_cast<std::int64_t>(i);
    }
    if (i == 0) return -1;
  }
}

namespace {

// The comparison of two sortable values (neither a hole nor undefined): negative puts `a`
// first, positive `b`. Its first error is kept, and from then on everything is equal so that
// the sort finishes quickly without calling into the script again.
class SortComparison {
 public:
  // The key caches are sized only for the default string order; with a comparator they stay empty.
  SortComparison(const APMPValues& values, const APMPValue& comparator, APMPScopePtr scope)
      : values_(values), comparator_(comparator), scope_(std::move(scope)) {
    if (!comparator_) {
      keys_.assign(values_.size(), nullptr);
      ownedKeys_.resize(values_.size());
    }
  }

  int operator()(std::size_t a, std::size_t b) {
    // Answering "equal" after an error keeps the sort from calling the comparator again.
    if (error_) return 0;
    return comparator_ ? callComparator(a, b) : compareKeys(a, b);
  }
  const APMPError& error() const { return error_; }

 private:
  int callComparator(std::size_t a, std::size_t b) {
    auto& function = static_cast<APMPFunctionValue&>(*comparator_);
    // callWithValues counts each comparison as a statement, so a long sort uses up the statement
    // budget.
    APMPValue result = callWithValues(function, {values_[a], values_[b]}, scope_, &error_);
    if (error_) return 0;
    const double order = result->doubleValueOrError(&error_);
    // A NaN result counts as equal; otherwise only the sign matters, so 0.5 and 1000 both mean `b`
    // goes first.
    if (error_ || std::isnan(order)) return 0;
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }

  int compareKeys(std::size_t a, std::size_t b) {
    const std::u16string* left = keyOf(a);
    // keyOf(b) is skipped when keyOf(a) already failed; a null from either means a conversion
    // error, and the pair counts as equal.
    const std::u16string* right = left != nullptr ? keyOf(b) : nullptr;
    if (right == nullptr) return 0;
    // Keys compare by UTF-16 code unit, so u"10" sorts before u"9" and u"B" before u"a".
    const int order = left->compare(*right);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }

  // Each value's string is made once per sort; a string value is used as it is.
  const std::u16string* keyOf(std::size_t index) {
    if (keys_[index] != nullptr) return keys_[index];
    const APMPValue& value = values_[index];
    if (value->kind() == APMPValueKind::String) {
      // This points into the string value itself, which values_ keeps alive for the whole sort.
      keys_[index] = &static_cast<const APMPStringValue&>(*value).value();
    } else {
      ownedKeys_[index] = value->stringValueOrError(&error_);
      if (error_) return nullptr;
      // ownedKeys_ is sized once in the constructor and never resized, so pointers into it stay
      // valid.
      keys_[index] = &ownedKeys_[index];
    }
    return keys_[index];
  }

  // This is a reference: the caller's vector must outlive the comparison.
  const APMPValues& values_;
  // Also a reference; a null comparator selects the string order of keys.
  const APMPValue& comparator_;
  APMPScopePtr scope_;
  // Null marks a key not yet made; each entry points either into a string value or into
  // ownedKeys_.
  std::vector<const std::u16string*> keys_;
  std::vector<std::u16string> ownedKeys_;
  // The first error of any comparison or conversion; once set, every later comparison answers 0.
  APMPError error_;
};

// A stable bottom-up merge sort of positions. It only ever reads inside its two buffers, so a
// comparison that answers inconsistently cannot lead it astray.
void mergeSort(std::vector<std::size_t>& order, SortComparison& compare) {
  const std::size_t count = order.size();
  std::vector<std::size_t> merged(count);
  // Runs of `width` sorted positions are merged in pairs; with 5 positions the widths are 1, 2 and
  // 4.
  for (std::size_t width = 1; width < count; width *= 2) {
    for (std::size_t low = 0; low < count; low += 2 * width) {
      // middle and high are capped at count, so the last run may be short or have no right half.
      const std::size_t middle = std::min(low + width, count);
      const std::size_t high = std::min(low + 2 * width, count);
      std::size_t left = low;
      std::size_t right = middle;
      std::size_t out = low;
      while (left < middle && right < high) {
        // Taking the right position only when it is strictly greater keeps equal values in their
        // first order, which makes the sort stable.
        merged[out++] = compare(order[left], order[right]) > 0 ? order[right++] : order[left++];
      }
      while (left < middle) merged[out++] = order[left++];
      while (right < high) merged[out++] = order[right++];
    }
    // Each pass writes every position 0 … count-1, so after the swap the old order buffer can take
    // the next pass's output.
    order.swap(merged);
  }
}

}  // namespace

void APMPArrayValue::sortUsingFunctionValue(const APMPValue& comparator, const APMPScopePtr& scope,
                                            APMPError* error) {
  // The original length, used both for the result and for restoring the array if it shrank.
  const std::size_t length = elements_.size();
  // The comparator runs on a snapshot; holes and undefined never reach it and go last.
  APMPValues values;
  std::size_t undefinedCount = 0;
  std::size_t holeCount = 0;
  // [3, hole, undefined, 1] splits into values [3, 1], one undefined and one hole, and is written
  // back as [1, 3, undefined, hole].
  for (const auto& slot : elements_) {
    if (isHole(slot)) {
      ++holeCount;
    } else if (slot->kind() == APMPValueKind::Undefined) {
      ++undefinedCount;
    } else {
      values.push_back(slot);
    }
  }
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // compare holds references to `values` and `comparator`, both of which live until this function
  // returns.
  SortComparison compare(values, comparator, scope);
  mergeSort(order, compare);

  APMPValues sorted;
  sorted.reserve(length);
  for (std::size_t index : order) sorted.push_back(values[index]);
  sorted.insert(sorted.end(), undefinedCount, APMPUndefined());
  // Holes go back as empty slots after all the undefineds.
  sorted.insert(sorted.end(), holeCount, emptyValue());

  // The comparator may have shortened the array; the sorted slots go back in full, and what
  // it appended beyond them stays.
  APMPError writeError;
  // The write error is kept apart so that a comparator error, when there is one, is the one
  // reported.
  if (elements_.size() < length) setLength(length, &writeError);
  APMPValues replaced;
  // If setLength failed, the array may still be shorter than length, so only the slots that exist
  // are written.
  const std::size_t writable = std::min(length, elements_.size());
  replaced.reserve(writable);
  for (std::size_t i = 0; i < writable; ++i) {
    // Each old value is moved into `replaced` rather than dropped here, so its release happens in
    // APMPReleaseDeferred.
    replaced.push_back(std::exchange(elements_[i], std::move(sorted[i])));
  }
  // A replaced slot may hold the last reference to a long chain of arrays.
  APMPReleaseDeferred(std::move(replaced));
  // The sorted slots have already been written whether or not an error occurred; only the
  // reporting is left.
  if (error == nullptr) return;
  if (compare.error()) {
    *error = compare.error();
  } else if (writeError) {
    *error = writeError;
  }
}

// ---- The method table

namespace {

std::shared_ptr<APMPArrayValue> selfOf(APMPArrayValue& receiver) {
  // shared_from_this requires the receiver to be owned by a shared_ptr.
  return receiver.shared_from_this();
}

// The one argument of the iterating methods: a function value.
APMPFunctionValue* callbackArgument(const APMPValues& arguments, APMPError* error) {
  // Exactly one argument is accepted.
  if (!APMPCheckArgumentCount(arguments, 1, error)) return nullptr;
  if (!isFunction(arguments[0])) {
    APMPSetRuntimeError(error, kAPMPErrorArgumentKind);
    return nullptr;
  }
  // The pointer refers into `arguments`, so it is valid only while that vector lives.
  return static_cast<APMPFunctionValue*>(arguments[0].get());
}

bool isPresent(const APMPArrayValue& array, std::size_t index) {
  // An index beyond the current count counts as absent, because a callback may shorten the array.
  return index < array.count() && !APMPArrayValue::isHole(array.slots()[index]);
}

// Calls the callback with (element, index, array) for each index below the length the loop
// started with that is present when reached; `step` gets (index, element, result) and
// answers whether to go on. Errors end the loop and stay in the slot.
template <typename Step>
void APMPArrayIterate(APMPArrayValue& receiver, APMPFunctionValue& callback,
                      const APMPScopePtr& scope, APMPError* error, Step step) {
  // Holding a reference keeps the array passed as the third argument alive even if the script
  // drops every other reference.
  const auto self = selfOf(receiver);
  // The length is fixed at the start: elements the callback appends are not visited, and removed
  // ones fail isPresent.
  const std::size_t length = receiver.count();
  for (std::size_t i = 0; i < length; ++i) {
    if (!isPresent(receiver, i)) continue;
    // A copy of the element, so the step gets the value that was passed even if the callback
    // overwrote the slot.
    APMPValue element = receiver.slots()[i];
    APMPValue result =
        callWithValues(callback, {element, APMPNumber(static_cast<double>(i)), self}, scope, error);
    if (*error) return;
    if (!step(i, element, result) || *error) return;
  }
}

// "every" and "some": the first result whose boolean is `decisive` ends the loop and is the
// answer; without one the answer is its opposite.
APMPValue untilDecisive(APMPArrayValue& receiver, const APMPValues& arguments,
                        const APMPScopePtr& scope, APMPError* error, bool decisive) {
  APMPFunctionValue* callback = callbackArgument(arguments, error);
  if (callback == nullptr) return APMPUndefined();
  // every passes false and some passes true: every with results true, false, true stops at the
  // second call, and on an empty array every gives true while some gives false.
  bool answer = !decisive;
  APMPArrayIterate(receiver, *callback, scope, error,
                   [&](std::size_t, const APMPValue&, const APMPValue& result) {
                     if (result->booleanValueOrError(error) != decisive) return true;
                     answer = decisive;
                     return false;
                   });
  return APMPBoolean(answer);
}

APMPValue every(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr& scope,
                APMPError* error) {
  return untilDecisive(receiver, arguments, scope, error, false);
}

APMPValue some(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr& scope,
               APMPError* error) {
  return untilDecisive(receiver, arguments, scope, error, true);
}

APMPValue filter(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr& scope,
                 APMPError* error) {
  APMPFunctionValue* callback = callbackArgument(arguments, error);
  if (callback == nullptr) return APMPUndefined();
  // The result array is created fresh for this call and is never the receiver.
  auto kept = APMPObjectManager::arrayValueWithScope(scope);
  APMPArrayIterate(receiver, *callback, scope, error,
                   [&](std::size_t, const APMPValue& element, const APMPValue& result) {
                     const bool keep = result->booleanValueOrError(error);
                     // Kept elements are appended through appendElements, so each one is charged
                     // to the budget.
                     if (keep && !*error) kept->appendElements({element}, error);
                     return true;
                   });
  return kept;
}

APMPValue forEach(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr& scope,
                  APMPError* error) {
  APMPFunctionValue* callback = callbackArgument(arguments, error);
  if (callback == nullptr) return APMPUndefined();
  APMPArrayIterate(receiver, *callback, scope, error,
                   [](std::size_t, const APMPValue&, const APMPValue&) { return true; });
  return APMPUndefined();
}

APMPValue map(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr& scope,
              APMPError* error) {
  APMPFunctionValue* callback = callbackArgument(arguments, error);
  if (callback == nullptr) return APMPUndefined();
  auto mapped = APMPObjectManager::arrayValueWithScope(scope);
  APMPArrayIterate(receiver, *callback, scope, error,
                   [&](std::size_t index, const APMPValue&, const APMPValue& result) {
                     // Results go to the element's own index rather than being appended, so a
                     // skipped hole does not shift later results down.
                     mapped->setValue(result, APMPNumber(static_cast<double>(index)), error);
                     return true;
                   });
  return mapped;
}

// Folds present elements from the first index up, or from the last one down.
APMPValue APMPArrayReduce(APMPArrayValue& receiver, const APMPValues& arguments,
                          const APMPScopePtr& scope, APMPError* error, bool fromRight) {
  // One or two arguments: the callback and, optionally, the initial value.
  if (!APMPCheckMinimumArgumentCount(arguments, 1, error) ||
      !APMPCheckMaximumArgumentCount(arguments, 2, error))
    return APMPUndefined();
  // A control value is refused as the initial value, just as in concat.
  if (!isFunction(arguments[0]) || (arguments.size() == 2 && APMPIsControlValue(arguments[1]))) {
    APMPSetRuntimeError(error, kAPMPErrorArgumentKind);
    return APMPUndefined();
  }
  auto& function = static_cast<APMPFunctionValue&>(*arguments[0]);
  const auto self = selfOf(receiver);
  const std::size_t length = receiver.count();
  // Two arguments mean an initial value was given, even if that value is undefined.
  bool haveAccumulator = arguments.size() == 2;
  APMPValue accumulator = haveAccumulator ? arguments[1] : APMPUndefined();
  for (std::size_t step = 0; step < length; ++step) {
    // From the right, step maps to length-1-step: with length 4 the indexes visited are 3, 2, 1,
    // 0.
    const std::size_t k = fromRight ? length - 1 - step : step;
    if (!isPresent(receiver, k)) continue;
    APMPValue element = receiver.slots()[k];
    // Without an initial value, the first present element becomes the accumulator and no call is
    // made for it, so reducing [1, 2, 3] calls the callback twice.
    if (!haveAccumulator) {
      accumulator = std::move(element);
      haveAccumulator = true;
      continue;
    }
    accumulator = callWithValues(
        function, {accumulator, element, APMPNumber(static_cast<double>(k)), self}, scope, error);
    if (*error) return APMPUndefined();
  }
  // No initial value and no present element is an error, not undefined.
  if (!haveAccumulator) {
    APMPSetRuntimeError(error, kAPMPErrorReduceEmptyArray);
    return APMPUndefined();
  }
  return accumulator;
}

APMPValue reduce(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr& scope,
                 APMPError* error) {
  return APMPArrayReduce(receiver, arguments, scope, error, false);
}

APMPValue reduceRight(APMPArrayValue& receiver, const APMPValues& arguments,
                      const APMPScopePtr& scope, APMPError* error) {
  return APMPArrayReduce(receiver, arguments, scope, error, true);
}

// An integer position from a double that may be huge or infinite, within what an array can
// be addressed with; only its comparisons with the length matter beyond that.
std::int64_t clampedPosition(double position) {
  // 2^53 bounds the range where doubles hold every integer; clamping first also keeps an infinite
  // or huge value from being cast to int64, which would be undefined.
  constexpr double kLimit = static_cast<double>(std::int64_t{1} << 53);
  return static_cast<std::int64_t>(std::clamp(position, -kLimit, kLimit));
}

// ToInteger of the argument's number, made relative to the end when negative, then clamped
// to 0 … length.
std::optional<std::int64_t> relativePosition(const APMPValue& argument, std::size_t length,
                                             APMPError* error) {
  const double number = argument->doubleValueOrError(error);
  if (*error) return std::nullopt;
  std::int64_t position = clampedPosition(APMPToInteger(number));
  const auto size = static_cast<std::int64_t>(length);
  // With length 5, -2 becomes 3, -9 becomes -4 and is clamped to 0, and 8 is clamped to 5.
  if (position < 0) position += size;
  return std::clamp<std::int64_t>(position, 0, size);
}

APMPValue indexOf(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr&,
                  APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 2, error)) return APMPUndefined();
  // With no argument the search is for undefined.
  const APMPValue& search = arguments.empty() ? APMPUndefined() : arguments[0];
  const auto length = static_cast<std::int64_t>(receiver.count());
  std::int64_t from = 0;
  if (arguments.size() == 2) {
    const double number = arguments[1]->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    from = clampedPosition(APMPToInteger(number));
  }
  // A start at or past the end finds nothing without a search.
  if (from >= length) return APMPNumber(-1);
  // A negative start counts from the end but not below 0: with length 5, -2 starts at 3 and -9 at
  // 0.
  if (from < 0) from = std::max<std::int64_t>(from + length, 0);
  const std::int64_t found = receiver.indexOfValue(search, from, error);
  if (*error) return APMPUndefined();
  return APMPNumber(static_cast<double>(found));
}

APMPValue lastIndexOf(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr&,
                      APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 2, error)) return APMPUndefined();
  const APMPValue& search = arguments.empty() ? APMPUndefined() : arguments[0];
  const auto length = static_cast<std::int64_t>(receiver.count());
  std::int64_t from = length - 1;
  if (arguments.size() == 2) {
    const double number = arguments[1]->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    // NaN leaves the search starting at the last index.
    if (!std::isnan(number)) {
      from = clampedPosition(APMPToInteger(number));
      // With length 3, -5 becomes -2, which then answers -1 without a search.
      if (from < 0) from += length;
    }
  }
  if (from < 0) return APMPNumber(-1);
  // A start past the end is capped at the last index.
  const std::int64_t found = receiver.lastIndexOfValue(search, std::min(from, length - 1), error);
  if (*error) return APMPUndefined();
  return APMPNumber(static_cast<double>(found));
}

APMPValue join(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr&,
               APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 1, error)) return APMPUndefined();
  // The default separator is a comma; undefined or null give an empty one.
  std::u16string separator = u",";
  if (!arguments.empty()) {
    const APMPValueKind kind = arguments[0]->kind();
    if (kind == APMPValueKind::Undefined || kind == APMPValueKind::Null) {
      separator.clear();
    } else {
      separator = arguments[0]->stringValueOrError(error);
      if (*error) return APMPUndefined();
    }
  }
  // The same joining as every conversion, so an array that holds itself prints as nothing
  // where it meets itself again.
  return APMPString(receiver.stringValueWithSeparator(separator, error));
}

APMPValue toString(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr&,
                   APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 0, error)) return APMPUndefined();
  std::u16string text = receiver.stringValueOrError(error);
  if (*error) return APMPUndefined();
  return APMPString(std::move(text));
}

APMPValue hasOwnProperty(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr&,
                         APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 1, error)) return APMPUndefined();
  const APMPValue& key = arguments[0];
  // "length" is reported as an own property without asking hasProperty.
  if (key->kind() == APMPValueKind::String &&
      static_cast<const APMPStringValue&>(*key).value() == u"length")
    return APMPBoolean(true);
  const bool has = receiver.hasProperty(key, error);
  if (*error) return APMPUndefined();
  return APMPBoolean(has);
}

APMPValue pop(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr&,
              APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 0, error)) return APMPUndefined();
  return receiver.removeLastElement();
}

APMPValue shift(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr&,
                APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 0, error)) return APMPUndefined();
  return receiver.removeFirstElement();
}

APMPValue push(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr&,
               APMPError* error) {
  // Arguments are appended in order, and the new length is returned; if the budget refuses, the
  // result is undefined.
  const std::size_t length = receiver.appendElements(arguments, error);
  if (*error) return APMPUndefined();
  return APMPNumber(static_cast<double>(length));
}

APMPValue unshift(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr&,
                  APMPError* error) {
  const std::size_t length = receiver.prependElements(arguments, error);
  if (*error) return APMPUndefined();
  return APMPNumber(static_cast<double>(length));
}

APMPValue reverse(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr&,
                  APMPError* error) {
  if (!APMPCheckArgumentCount(arguments, 0, error)) return APMPUndefined();
  receiver.reverse();
  // The same array is returned, not a copy.
  return selfOf(receiver);
}

APMPValue concat(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr& scope,
                 APMPError* error) {
  auto result = APMPObjectManager::arrayValueWithScope(scope);
  // The receiver goes first, then each argument: [1].concat(2, [3, 4]) gives [1, 2, 3, 4].
  if (!result->concat(selfOf(receiver), error)) return APMPUndefined();
  for (const auto& argument : arguments) {
    if (!result->concat(argument, error)) return APMPUndefined();
  }
  return result;
}

APMPValue slice(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr& scope,
                APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 2, error)) return APMPUndefined();
  const std::size_t length = receiver.count();
  std::int64_t start = 0;
  auto end = static_cast<std::int64_t>(length);
  if (!arguments.empty()) {
    auto position = relativePosition(arguments[0], length, error);
    if (!position) return APMPUndefined();
    start = *position;
  }
  if (arguments.size() == 2) {
    auto position = relativePosition(arguments[1], length, error);
    if (!position) return APMPUndefined();
    // The end is never before the start, so slice(3, 1) on 5 elements gives an empty array rather
    // than a negative length.
    end = std::max(*position, start);
  }
  auto copy =
      APMPObjectManager::subarrayWithArray(receiver, static_cast<std::size_t>(start),
                                           static_cast<std::size_t>(end - start), scope, error);
  if (!copy) return APMPUndefined();
  return copy;
}

APMPValue splice(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr& scope,
                 APMPError* error) {
  // With no arguments nothing is removed and an empty array comes back.
  if (arguments.empty()) return APMPObjectManager::arrayValueWithScope(scope);
  const std::size_t length = receiver.count();
  auto start = relativePosition(arguments[0], length, error);
  if (!start) return APMPUndefined();
  // By default everything from start to the end is deleted.
  std::int64_t count = static_cast<std::int64_t>(length) - *start;
  if (arguments.size() >= 2) {
    const double number = arguments[1]->doubleValueOrError(error);
    if (*error) return APMPUndefined();
    // The delete count is clamped to what lies after start: with length 5, start 3 and count 10
    // delete 2.
    count = std::clamp<std::int64_t>(clampedPosition(APMPToInteger(number)), 0, count);
  }
  // Items start at the third argument; the min covers the call with a single argument.
  const APMPValues items(arguments.begin() + std::min<std::ptrdiff_t>(2, arguments.size()),
                         arguments.end());
  APMPValues removed = receiver.spliceFrom(*start, count, items, error);
  if (*error) return APMPUndefined();
  // The removed elements come back as a new array.
  return APMPObjectManager::arrayValueWithArray(std::move(removed), scope);
}

APMPValue sort(APMPArrayValue& receiver, const APMPValues& arguments, const APMPScopePtr& scope,
               APMPError* error) {
  if (!APMPCheckMaximumArgumentCount(arguments, 1, error)) return APMPUndefined();
  auto self = selfOf(receiver);
  // Fewer than two elements return at once, before the comparator is checked, so a non-function
  // comparator raises no error then.
  if (receiver.count() < 2) return self;
  // A null comparator selects the default string order.
  const APMPValue comparator = arguments.empty() ? nullptr : arguments[0];
  if (comparator && !isFunction(comparator)) {
    APMPSetRuntimeError(error, kAPMPErrorArgumentKind);
    return self;
  }
  receiver.sortUsingFunctionValue(comparator, scope, error);
  return self;
}

}  // namespace

// Handlers are looked up by method name, and each gets the already evaluated arguments.
APMPArrayCommandEvaluator::APMPArrayCommandEvaluator()
    : handlers_{
          {u"concat", concat},
          {u"every", every},
          {u"filter", filter},
          {u"forEach", forEach},
          {u"hasOwnProperty", hasOwnProperty},
          {u"indexOf", indexOf},
          {u"join", join},
          {u"lastIndexOf", lastIndexOf},
          {u"map", map},
          {u"pop", pop},
          {u"push", push},
          {u"reduce", reduce},
          {u"reduceRight", reduceRight},
          {u"reverse", reverse},
          {u"shift", shift},
          {u"slice", slice},
          {u"some", some},
          {u"sort", sort},
          {u"splice", splice},
          {u"toString", toString},
          {u"unshift", unshift},
      } {}

const APMPArrayCommandEvaluator& APMPArrayCommandEvaluator::sharedInstance() {
  // A function-local static is initialized once, even with concurrent callers, and is never
  // deleted.
  static const APMPArrayCommandEvaluator* const instance = new APMPArrayCommandEvaluator;
  return *instance;
}

APMPValue APMPArrayCommandEvaluator::evaluateMethod(const std::u16string& name,
                                                    APMPArrayValue& receiver,
                                                    const APMPValues& arguments,
                                                    const APMPScopePtr& scope,
                                                    APMPError* error) const {
  // An unknown name fails before any argument is evaluated.
  const auto found = handlers_.find(name);
  if (found == handlers_.end()) {
    APMPSetRuntimeError(error, kAPMPErrorNoSuchMethod);
    return APMPUndefined();
  }
  const APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  // One statement may walk every slot; what it walks is paid for, so a loop of such calls
  // over a long array ends with the budget instead of running for hours.
  if (!APMPBudget::chargeCurrent(receiver.count(), error)) return APMPUndefined();
  // The receiver's length is charged to the budget before the handler runs.
  return found->second(receiver, values, scope, error);
}
