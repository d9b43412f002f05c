/*
 * Implements the script values' conversions, method calls, structural equality and collector
 * hooks, plus the property map that maps and arrays keep their named properties in. Containers
 * never free what they drop directly: replaced, removed or swept values go through
 * APMPReleaseDeferred, which queues them on a thread-local queue so the outermost release drains
 * long chains in a loop instead of by recursion. Structural equality and array joining detect a
 * container met again inside itself, and they stop past kAPMPMaxNesting through APMPNestingGuard,
 * whose counter all guards on a thread share. Reading a string of 64 or more code units is charged
 * to the current budget.
 */
#include "analytics/script/APMPRuntimeValue.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "analytics/script/APMPBudget.h"
#include "analytics/script/APMPBuiltinEvaluators.h"
#include "analytics/script/APMPFunctionValue.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPValueFunctions.h"

namespace {

// The queue of the release that is draining on this thread, if one is. A plain pointer, so
// that releases during the thread's teardown never meet a destroyed queue.
thread_local APMPValues* tReleaseQueue = nullptr;

// Publishing the queue first makes every release started by a destructor in this loop append here
// instead of recursing, so a chain of nested arrays of any depth frees with constant native stack.
void drainFrom(APMPValues& queue) {
  tReleaseQueue = &queue;
  while (!queue.empty()) {
    // The value leaves the vector before it is destroyed, because its destructor may push onto
    // this same queue and reallocate it.
    APMPValue last = std::move(queue.back());
    queue.pop_back();
    last.reset();
  }
  // Cleared only once the queue is empty, so the next release on this thread starts a fresh drain.
  tReleaseQueue = nullptr;
}

// The depth shared by every APMPNestingGuard on this thread.
thread_local int tNesting = 0;

// The pairs being compared structurally, so a container holding itself compares as equal
// where it meets itself again instead of recursing forever.
thread_local std::vector<std::pair<const void*, const void*>> tComparing;

// Pushes an ordered pair on construction and pops it on destruction, so the stack always mirrors
// the comparisons in progress; (a, b) does not match (b, a).
class ComparingPair {
 public:
  ComparingPair(const void* a, const void* b) { tComparing.emplace_back(a, b); }
  ~ComparingPair() { tComparing.pop_back(); }
  // A linear scan; the stack stays short because a pair is pushed only after the nesting guard has
  // let the comparison in.
  static bool active(const void* a, const void* b) {
    return std::find(tComparing.begin(), tComparing.end(), std::make_pair(a, b)) !=
           tComparing.end();
  }
};

const std::u16string kToString = u"toString";
const std::u16string kHasOwnProperty = u"hasOwnProperty";
const std::u16string kLength = u"length";

// The string of a value for joining: holes, undefined and null give nothing.
bool contributesNothing(const APMPValue& value) {
  // The hole test comes first because the hole marker is a bare root value whose kind is Root.
  return APMPArrayValue::isHole(value) || value->kind() == APMPValueKind::Undefined ||
         value->kind() == APMPValueKind::Null;
}

// "hasOwnProperty" as maps and functions answer it.
template <typename HasName>
APMPValue hasOwnPropertyCall(const APMPValues& arguments, const APMPScopePtr& scope,
                             APMPError* error, HasName hasName) {
  // Arguments are evaluated before the count is checked, so an evaluation error wins over a wrong
  // argument count.
  APMPValues values = APMPEvaluateArguments(arguments, scope, error);
  if (*error) return APMPUndefined();
  if (!APMPCheckArgumentCount(values, 1, error)) return APMPUndefined();
  // The name is the argument's string reading, so a number argument is looked up by its text.
  std::u16string name = values[0]->stringValueOrError(error);
  if (*error) return APMPUndefined();
  return APMPBoolean(hasName(name));
}

// An own property named like the method: a function is called, anything else is error 17.
APMPValue callOwnProperty(const APMPValue& property, const APMPValues& arguments,
                          const APMPScopePtr& scope, APMPError* error) {
  // An own property shadows the built-in method of that name, even when it is not callable.
  if (property->kind() != APMPValueKind::Function) {
    APMPSetRuntimeError(error, kAPMPErrorNoSuchMethod);
    return APMPUndefined();
  }
  const APMPValue function = property;  // the call may rebind the property
  return static_cast<APMPFunctionValue&>(*function).invokeWithArguments(arguments, scope, error);
}

// The decimal text of a slot index as UTF-16, used for the names allPropertyNames lists.
std::u16string indexName(std::size_t index) { return APMPAsciiUTF16(std::to_string(index)); }

}  // namespace

// While a drain runs, the values are appended to it and the call returns at once; null entries are
// skipped. Otherwise the vector itself becomes the queue and is drained here.
void APMPReleaseDeferred(APMPValues&& values) {
  if (tReleaseQueue != nullptr) {
    for (auto& value : values) {
      if (value) tReleaseQueue->push_back(std::move(value));
    }
    values.clear();
    return;
  }
  // A moved-from vector is only valid, not empty, hence the clear that follows.
  APMPValues queue = std::move(values);
  values.clear();
  drainFrom(queue);
}

void APMPReleaseDeferred(APMPValue&& value) {
  if (!value) return;
  // Only the last reference to something that holds further values can start a chain.
  const APMPValueKind kind = value->kind();
  // Dropping one of several references frees nothing, and a scalar holds no further values, so
  // both are released at once without queueing.
  if (value.use_count() > 1 ||
      (kind != APMPValueKind::Map && kind != APMPValueKind::Array &&
       kind != APMPValueKind::Function && kind != APMPValueKind::Control)) {
    value.reset();
    return;
  }
  if (tReleaseQueue != nullptr) {
    tReleaseQueue->push_back(std::move(value));
    return;
  }
  APMPValues queue;
  queue.push_back(std::move(value));
  drainFrom(queue);
}

// The counter is raised even when the guard is too deep, and the destructor always lowers it, so
// it balances whatever enter answers. With a limit of 200, the 201st nested guard is the first too
// deep.
APMPNestingGuard::APMPNestingGuard() : tooDeep_(++tNesting > kAPMPMaxNesting) {}
APMPNestingGuard::~APMPNestingGuard() { --tNesting; }
bool APMPNestingGuard::enter(APMPError* error) const {
  // When too deep, the result is whatever APMPSetRuntimeError returns, which the header's contract
  // for enter makes false.
  return !tooDeep_ || APMPSetRuntimeError(error, kAPMPErrorBudgetExhausted);
}
int APMPNestingGuard::depth() { return tNesting; }

// ---- Root class

std::u16string APMPRuntimeValue::stringValueOrError(APMPError* error) const {
  // The root class has no string reading; the empty result matters only to callers that ignore the
  // error.
  APMPSetRuntimeError(error, kAPMPErrorNotString);
  return {};
}

double APMPRuntimeValue::doubleValueOrError(APMPError* error) const {
  APMPSetRuntimeError(error, kAPMPErrorNotNumber);
  return NAN;
}

bool APMPRuntimeValue::booleanValueOrError(APMPError* error) const {
  return APMPSetRuntimeError(error, kAPMPErrorNotBoolean);
}

// Any subclass that does not override this answers "toString" through its own stringValueOrError,
// so a number gives its formatted text; the bare root class fails here with error 5.
APMPValue APMPRuntimeValue::applyWithName(const std::u16string& name, const APMPValues&,
                                          const APMPScopePtr&, APMPError* error) {
  if (name == kToString) {
    std::u16string text = stringValueOrError(error);
    if (*error) return APMPUndefined();
    return APMPString(std::move(text));
  }
  APMPSetRuntimeError(error, kAPMPErrorNoSuchMethod);
  return APMPUndefined();
}

bool APMPRuntimeValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  return this == &other;
}

void APMPRuntimeValue::mark(APMPMarkStack&) {}
void APMPRuntimeValue::sweep() {}

// ---- Undefined and null

const APMPValue& APMPUndefinedValue::sharedInstance() {
  // The shared value is created on the heap and never destroyed, so references handed out stay
  // valid even during static teardown.
  static const APMPValue* const instance = new APMPValue(std::make_shared<APMPUndefinedValue>());
  return *instance;
}
std::u16string APMPUndefinedValue::stringValueOrError(APMPError*) const { return u"undefined"; }
// Undefined reads as NaN, null as 0.
double APMPUndefinedValue::doubleValueOrError(APMPError*) const { return NAN; }
bool APMPUndefinedValue::booleanValueOrError(APMPError*) const { return false; }
APMPValue APMPUndefinedValue::applyWithName(const std::u16string&, const APMPValues&,
                                            const APMPScopePtr&, APMPError* error) {
  // Undefined and null answer no method at all, not even "toString" as the root class does.
  APMPSetRuntimeError(error, kAPMPErrorMethodCallOnNothing);
  return APMPUndefined();
}
bool APMPUndefinedValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  // Equal to any undefined value, not only the shared instance, since the constructor is public.
  return other.kind() == APMPValueKind::Undefined;
}

const APMPValue& APMPNullValue::sharedInstance() {
  static const APMPValue* const instance = new APMPValue(std::make_shared<APMPNullValue>());
  return *instance;
}
std::u16string APMPNullValue::stringValueOrError(APMPError*) const { return u"null"; }
double APMPNullValue::doubleValueOrError(APMPError*) const { return 0; }
bool APMPNullValue::booleanValueOrError(APMPError*) const { return false; }
APMPValue APMPNullValue::applyWithName(const std::u16string&, const APMPValues&,
                                       const APMPScopePtr&, APMPError* error) {
  APMPSetRuntimeError(error, kAPMPErrorMethodCallOnNothing);
  return APMPUndefined();
}
bool APMPNullValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  return other.kind() == APMPValueKind::Null;
}

const APMPValue& APMPUndefined() { return APMPUndefinedValue::sharedInstance(); }
const APMPValue& APMPNull() { return APMPNullValue::sharedInstance(); }

// ---- Booleans, numbers, strings

const APMPValue& APMPBooleanValue::booleanValueWithBool(bool value) {
  // Every boolean made through APMPBoolean is one of these two instances.
  static const APMPValue* const yes = new APMPValue(std::make_shared<APMPBooleanValue>(true));
  static const APMPValue* const no = new APMPValue(std::make_shared<APMPBooleanValue>(false));
  return value ? *yes : *no;
}
std::u16string APMPBooleanValue::stringValueOrError(APMPError*) const {
  return value_ ? u"true" : u"false";
}
double APMPBooleanValue::doubleValueOrError(APMPError*) const { return value_ ? 1 : 0; }
bool APMPBooleanValue::booleanValueOrError(APMPError*) const { return value_; }
bool APMPBooleanValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  return other.kind() == APMPValueKind::Boolean &&
         static_cast<const APMPBooleanValue&>(other).value_ == value_;
}

std::u16string APMPNumberValue::stringValueOrError(APMPError*) const {
  return APMPFormatNumber(value_);
}
double APMPNumberValue::doubleValueOrError(APMPError*) const { return value_; }
bool APMPNumberValue::booleanValueOrError(APMPError*) const {
  // NaN, +0 and −0 all read as false.
  return value_ != 0 && !std::isnan(value_);
}
bool APMPNumberValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  if (other.kind() != APMPValueKind::Number) return false;
  const double theirs = static_cast<const APMPNumberValue&>(other).value_;
  // NaN equals NaN here, unlike plain ==, so arrays holding NaN compare equal to their copies; +0
  // and −0 compare equal.
  return theirs == value_ || (std::isnan(theirs) && std::isnan(value_));
}

namespace {
// Reading a long text (a copy, a scan) costs its length; short ones, which every name lookup
// reads, stay free.
constexpr std::size_t kFreeReadLength = 64;
// Strings under 64 units read for free; longer ones charge their length, so a 100-unit string
// charges 100. When the budget fails, callers return "" or NaN.
bool chargeRead(const std::u16string& text, APMPError* error) {
  return text.size() < kFreeReadLength || APMPBudget::chargeCurrent(text.size(), error);
}
}  // namespace

std::u16string APMPStringValue::stringValueOrError(APMPError* error) const {
  if (!chargeRead(value_, error)) return {};
  return value_;
}
double APMPStringValue::doubleValueOrError(APMPError* error) const {
  if (!chargeRead(value_, error)) return NAN;
  return APMPParseNumber(value_);
}
// Only the emptiness is read, so nothing is charged.
bool APMPStringValue::booleanValueOrError(APMPError*) const { return !value_.empty(); }
APMPValue APMPStringValue::applyWithName(const std::u16string& name, const APMPValues& arguments,
                                         const APMPScopePtr& scope, APMPError* error) {
  return APMPStringCommandEvaluator::sharedInstance().evaluateMethod(name, value_, arguments, scope,
                                                                     error);
}
bool APMPStringValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  // Equal only to another string with the same code units; no conversion.
  return other.kind() == APMPValueKind::String &&
         static_cast<const APMPStringValue&>(other).value_ == value_;
}

// ---- Property map

APMPPropertyMap::APMPPropertyMap() = default;

// Destruction releases the values through the deferred queue like any other removal.
APMPPropertyMap::~APMPPropertyMap() { removeAll(); }

namespace {
// The entry count at which the hash index is built.
constexpr std::size_t kIndexFrom = 12;
}  // namespace

APMPPropertyMap::Entry* APMPPropertyMap::entryFor(const std::u16string& name) {
  // The const overload does the search; this one only removes const.
  return const_cast<Entry*>(std::as_const(*this).entryFor(name));
}

const APMPPropertyMap::Entry* APMPPropertyMap::entryFor(const std::u16string& name) const {
  if (index_) {
    // The index keys are views into the entries' own name strings, so they must be rebuilt
    // whenever those strings move.
    auto found = index_->find(std::u16string_view(name));
    return found == index_->end() ? nullptr : &entries_[found->second];
  }
  for (const auto& entry : entries_) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Rebuilt from scratch; below 12 entries the index is dropped, for example after a removal takes
// the map from 12 to 11 entries.
void APMPPropertyMap::reindex() {
  if (entries_.size() < kIndexFrom) {
    index_.reset();
    return;
  }
  if (!index_) index_ = std::make_unique<std::unordered_map<std::u16string_view, std::size_t>>();
  index_->clear();
  for (std::size_t i = 0; i < entries_.size(); ++i) index_->emplace(entries_[i].name, i);
}

bool APMPPropertyMap::hasName(const std::u16string& name) const {
  return entryFor(name) != nullptr;
}

const APMPValue& APMPPropertyMap::valueForName(const std::u16string& name) const {
  const Entry* entry = entryFor(name);
  return entry != nullptr ? entry->value : APMPUndefined();
}

const APMPValue* APMPPropertyMap::find(const std::u16string& name) const {
  const Entry* entry = entryFor(name);
  return entry != nullptr ? &entry->value : nullptr;
}

void APMPPropertyMap::setValue(APMPValue value, const std::u16string& forName) {
  // A whole-map freeze makes every set a silent no-op.
  if (immutable_) return;
  if (Entry* entry = entryFor(forName)) {
    if (entry->immutable) return;
    // The old value is released only after the new one is in place, so any frees it starts see a
    // consistent map.
    APMPValue previous = std::exchange(entry->value, std::move(value));
    APMPReleaseDeferred(std::move(previous));
    return;
  }
  // The strings the index views live in move when the vector grows.
  const bool reallocates = entries_.size() == entries_.capacity();
  entries_.push_back(Entry{forName, std::move(value), false});
  // A full rebuild when the entries moved or the map just reached 12; otherwise only the new entry
  // is added to an existing index.
  if (reallocates || entries_.size() == kIndexFrom) {
    reindex();
  } else if (index_) {
    index_->emplace(entries_.back().name, entries_.size() - 1);
  }
}

// An existing mutable entry takes the value and is frozen; an already immutable entry keeps its
// old value.
void APMPPropertyMap::setImmutableValue(APMPValue value, const std::u16string& forName) {
  if (immutable_) return;
  if (Entry* entry = entryFor(forName)) {
    if (entry->immutable) return;
    APMPValue previous = std::exchange(entry->value, std::move(value));
    entry->immutable = true;
    APMPReleaseDeferred(std::move(previous));
    return;
  }
  // The map is known not to be frozen here, so setValue appends and the lookup that follows finds
  // the new entry.
  setValue(std::move(value), forName);
  entryFor(forName)->immutable = true;
}

// Erasing shifts every later entry down one position, which is why the whole index is rebuilt
// afterwards.
void APMPPropertyMap::removeValueForName(const std::u16string& name) {
  if (immutable_) return;
  Entry* entry = entryFor(name);
  if (entry == nullptr || entry->immutable) return;
  // The value is moved out before the erase and released last, once the map is consistent.
  APMPValue previous = std::move(entry->value);
  entries_.erase(entries_.begin() + (entry - entries_.data()));
  reindex();
  APMPReleaseDeferred(std::move(previous));
}

// Copies the names, so callers may change the map while walking them.
std::vector<std::u16string> APMPPropertyMap::allNames() const {
  std::vector<std::u16string> names;
  names.reserve(entries_.size());
  for (const auto& entry : entries_) names.push_back(entry.name);
  return names;
}

// All values are moved out and the structure emptied before any is released, so frees they start
// see an empty map.
void APMPPropertyMap::removeAll() {
  if (entries_.empty()) return;
  APMPValues values;
  values.reserve(entries_.size());
  for (auto& entry : entries_) values.push_back(std::move(entry.value));
  entries_.clear();
  index_.reset();
  APMPReleaseDeferred(std::move(values));
}

// ---- Maps

APMPMapValue::~APMPMapValue() { properties_.removeAll(); }

std::u16string APMPMapValue::stringValueOrError(APMPError*) const { return u"[object Object]"; }
double APMPMapValue::doubleValueOrError(APMPError*) const { return NAN; }
bool APMPMapValue::booleanValueOrError(APMPError*) const { return true; }

APMPValue APMPMapValue::applyWithName(const std::u16string& name, const APMPValues& arguments,
                                      const APMPScopePtr& scope, APMPError* error) {
  // An own property with the method's name, "hasOwnProperty" and "toString" included, takes
  // precedence over the built-ins.
  if (const APMPValue* property = properties_.find(name)) {
    return callOwnProperty(*property, arguments, scope, error);
  }
  if (name == kHasOwnProperty) {
    return hasOwnPropertyCall(arguments, scope, error,
                              [this](const std::u16string& n) { return hasProperty(n); });
  }
  return APMPRuntimeValue::applyWithName(name, arguments, scope, error);
}

bool APMPMapValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  // The cheap checks (identity, kind, count) run before the cycle check and before any recursion.
  if (this == &other) return true;
  if (other.kind() != APMPValueKind::Map) return false;
  const auto& theirs = static_cast<const APMPMapValue&>(other);
  if (theirs.properties_.count() != properties_.count()) return false;
  // A pair already being compared is assumed equal, so mutually referring maps compare equal
  // instead of recursing forever.
  if (ComparingPair::active(this, &other)) return true;
  APMPNestingGuard guard;
  // Too deep compares as unequal, and no error is recorded.
  if (!guard.enter(nullptr)) return false;
  ComparingPair comparing(this, &other);
  bool equal = true;
  // Names cannot repeat within a map, so equal counts plus every one of this map's names found in
  // the other imply the same names; binding order does not matter.
  for (const auto& name : properties_.allNames()) {
    const APMPValue* mine = properties_.find(name);
    const APMPValue* their = theirs.properties_.find(name);
    if (their == nullptr || !(*mine)->isEqualToRuntimeValue(**their)) {
      equal = false;
      break;
    }
  }
  return equal;
}

// The flag is set before pushing, so a container reached again through a cycle is pushed once per
// collection.
void APMPMapValue::mark(APMPMarkStack& stack) {
  if (mark_) return;
  mark_ = true;
  properties_.forEachValue([&stack](const APMPValue& value) { stack.push(value); });
}

// A marked value only clears its flag for the next collection; an unmarked one drops its
// properties, which breaks any cycle through it.
void APMPMapValue::sweep() {
  if (mark_) {
    mark_ = false;
    return;
  }
  properties_.removeAll();
}

// ---- Arrays

APMPArrayValue::APMPArrayValue(APMPValues elements)
    : APMPRuntimeValue(APMPValueKind::Array), elements_(std::move(elements)) {
  // Null slots become undefined; the hole marker is not null, so holes stay holes.
  for (auto& element : elements_) {
    if (!element) element = APMPUndefined();
  }
}

// The slots go through the deferred queue, so a deeply nested array frees without deep recursion.
APMPArrayValue::~APMPArrayValue() {
  properties_.removeAll();
  APMPReleaseDeferred(std::move(elements_));
}

const APMPValue& APMPArrayValue::emptyValue() {
  // The hole is a bare root value: kind Root, and equal to nothing but itself.
  static const APMPValue* const hole = new APMPValue(std::make_shared<APMPRuntimeValue>());
  return *hole;
}

APMPValues APMPArrayValue::allElements() const {
  APMPValues values;
  values.reserve(elements_.size());
  for (const auto& slot : elements_) values.push_back(isHole(slot) ? APMPUndefined() : slot);
  return values;
}

const APMPValue& APMPArrayValue::elementAtIndex(std::size_t index) const {
  if (index >= elements_.size() || isHole(elements_[index])) return APMPUndefined();
  return elements_[index];
}

namespace {

// Only a string key "length" means the length.
bool isLengthKey(const APMPValue& key) {
  return key->kind() == APMPValueKind::String &&
         static_cast<const APMPStringValue&>(*key).value() == kLength;
}

// The index a key names, when it names one.
std::optional<double> indexOf(const APMPValue& key) {
  // Errors from the number reading are discarded; only keys APMPIsArrayIndex accepts are read.
  if (!APMPIsArrayIndex(*key)) return std::nullopt;
  APMPError ignored;
  return key->doubleValueOrError(&ignored);
}

}  // namespace

// Keys are tried as "length", then as an index, then as a named property by their string reading.
APMPValue APMPArrayValue::valueForProperty(const APMPValue& key, APMPError* error) const {
  if (isLengthKey(key)) return APMPNumber(static_cast<double>(elements_.size()));
  if (auto index = indexOf(key)) {
    // Compared as doubles first, so an index beyond the slots never has to fit into a size.
    if (*index >= static_cast<double>(elements_.size())) return APMPUndefined();
    return elementAtIndex(static_cast<std::size_t>(*index));
  }
  std::u16string name = key->stringValueOrError(error);
  if (*error) return APMPUndefined();
  return properties_.valueForName(name);
}

void APMPArrayValue::setValue(APMPValue value, const APMPValue& forProperty, APMPError* error) {
  if (isLengthKey(forProperty)) {
    // The new length must itself be an index value and at most the maximum, else error 11 and no
    // change.
    if (!APMPIsArrayIndex(*value)) {
      APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
      return;
    }
    const double length = value->doubleValueOrError(error);
    if (*error) return;
    if (length > static_cast<double>(kAPMPMaxArrayLength)) {
      APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
      return;
    }
    setLength(static_cast<std::size_t>(length), error);
    return;
  }
  if (auto index = indexOf(forProperty)) {
    if (*index >= static_cast<double>(kAPMPMaxArrayLength)) {
      APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
      return;
    }
    const auto slot = static_cast<std::size_t>(*index);
    // Writing past the end grows the array first, filling the gap with holes; on an array of
    // length 2, writing index 5 gives length 6 with holes in slots 2 to 4. A failed growth leaves
    // the array as it was.
    if (slot >= elements_.size() && !setLength(slot + 1, error)) return;
    APMPValue previous = std::exchange(elements_[slot], std::move(value));
    APMPReleaseDeferred(std::move(previous));
    return;
  }
  std::u16string name = forProperty->stringValueOrError(error);
  if (*error) return;
  properties_.setValue(std::move(value), name);
}

// Removing an index leaves a hole and keeps the length: removing index 1 from [1,2,3] leaves
// length 3 with slot 1 a hole. An index past the end is ignored.
void APMPArrayValue::removeValueForProperty(const APMPValue& key, APMPError* error) {
  if (auto index = indexOf(key)) {
    if (*index < static_cast<double>(elements_.size())) {
      APMPValue previous = std::exchange(elements_[static_cast<std::size_t>(*index)], emptyValue());
      APMPReleaseDeferred(std::move(previous));
    }
    return;
  }
  std::u16string name = key->stringValueOrError(error);
  if (*error) return;
  properties_.removeValueForName(name);
}

bool APMPArrayValue::hasProperty(const APMPValue& key, APMPError* error) const {
  if (auto index = indexOf(key)) {
    // A slot in range that holds a hole does not count as present.
    return *index < static_cast<double>(elements_.size()) &&
           !isHole(elements_[static_cast<std::size_t>(*index)]);
  }
  std::u16string name = key->stringValueOrError(error);
  if (*error) return false;
  return properties_.hasName(name);
}

bool APMPArrayValue::setLength(std::size_t length, APMPError* error) {
  if (length > kAPMPMaxArrayLength) return APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
  if (length > elements_.size()) {
    // Growth charges one unit per added slot, so growing from 3 to 10 charges 7, before anything
    // is allocated.
    if (!APMPBudget::chargeCurrent(length - elements_.size(), error)) return false;
    elements_.resize(length, emptyValue());
  } else if (length < elements_.size()) {
    // Dropped slots are moved out before the resize and released after it, so frees they start see
    // the shortened array.
    APMPValues dropped(
        std::make_move_iterator(elements_.begin() + static_cast<std::ptrdiff_t>(length)),
        std::make_move_iterator(elements_.end()));
    elements_.resize(length);
    APMPReleaseDeferred(std::move(dropped));
  }
  return true;
}

APMPValues APMPArrayValue::allPropertyNames() const {
  APMPValues names;
  for (auto& name : properties_.allNames()) names.push_back(APMPString(std::move(name)));
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    if (!isHole(elements_[i])) names.push_back(APMPString(indexName(i)));
  }
  return names;
}

std::u16string APMPArrayValue::stringValueWithSeparator(const std::u16string& separator,
                                                        APMPError* error) const {
  // The joining flag, mutable because the method is const, makes an array met again inside itself
  // print as nothing; the local Reset clears it on every return path.
  if (elements_.empty() || joining_) return {};
  APMPNestingGuard guard;
  if (!guard.enter(error)) return {};
  joining_ = true;
  struct Reset {
    bool& flag;
    ~Reset() { flag = false; }
  } reset{joining_};
  std::u16string out;
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    if (i > 0) out += separator;
    const APMPValue& slot = elements_[i];
    if (!contributesNothing(slot)) {
      std::u16string text = slot->stringValueOrError(error);
      if (*error) return {};
      out += text;
    }
    // Checked after each element, so a result that passes 2^24 units stops at once; the budget is
    // charged once, with the final length.
    if (out.size() > kAPMPMaxStringLength) {
      APMPSetRuntimeError(error, kAPMPErrorInvalidLength);
      return {};
    }
  }
  if (!APMPBudget::chargeCurrent(out.size(), error)) return {};
  return out;
}

std::u16string APMPArrayValue::stringValueOrError(APMPError* error) const {
  return stringValueWithSeparator(u",", error);
}

double APMPArrayValue::doubleValueOrError(APMPError* error) const {
  // An array reads as a number through its comma-joined text.
  std::u16string text = stringValueOrError(error);
  if (*error) return NAN;
  return APMPParseNumber(text);
}

// Arrays, even empty ones, are always true.
bool APMPArrayValue::booleanValueOrError(APMPError*) const { return true; }

APMPValue APMPArrayValue::applyWithName(const std::u16string& name, const APMPValues& arguments,
                                        const APMPScopePtr& scope, APMPError* error) {
  if (const APMPValue* property = properties_.find(name)) {
    return callOwnProperty(*property, arguments, scope, error);
  }
  // The method may drop the last other reference to this array.
  auto self = shared_from_this();
  return APMPArrayCommandEvaluator::sharedInstance().evaluateMethod(name, *self, arguments, scope,
                                                                    error);
}

// Follows the same steps as map equality, including the cycle check and the nesting guard.
bool APMPArrayValue::isEqualToRuntimeValue(const APMPRuntimeValue& other) const {
  if (this == &other) return true;
  if (other.kind() != APMPValueKind::Array) return false;
  const auto& theirs = static_cast<const APMPArrayValue&>(other);
  if (theirs.elements_.size() != elements_.size()) return false;
  if (ComparingPair::active(this, &other)) return true;
  APMPNestingGuard guard;
  if (!guard.enter(nullptr)) return false;
  ComparingPair comparing(this, &other);
  for (std::size_t i = 0; i < elements_.size(); ++i) {
    const APMPValue& mine = elements_[i];
    const APMPValue& their = theirs.elements_[i];
    if (isHole(mine) || isHole(their)) {
      // Holes are one shared marker, so this pointer comparison makes a hole equal only to a hole.
      if (mine != their) return false;
      continue;
    }
    if (!mine->isEqualToRuntimeValue(*their)) return false;
  }
  return true;
}

// Every slot is pushed, holes and shared instances included; marking them is a no-op.
void APMPArrayValue::mark(APMPMarkStack& stack) {
  if (mark_) return;
  mark_ = true;
  properties_.forEachValue([&stack](const APMPValue& value) { stack.push(value); });
  for (const auto& slot : elements_) stack.push(slot);
}

void APMPArrayValue::sweep() {
  if (mark_) {
    mark_ = false;
    return;
  }
  properties_.removeAll();
  // A moved-from vector is only valid, not empty, so it is cleared explicitly.
  APMPReleaseDeferred(std::move(elements_));
  elements_.clear();
}
