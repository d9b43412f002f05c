// APMPRuntimeValue: the values of the script language (undefined, null, booleans, numbers,
// strings of UTF-16 code units, maps, arrays, and the function, statement and control values
// built on them) with their conversions, method calls and structural equality, and
// APMPPropertyMap, the name-to-value table maps, arrays, functions and scopes keep.
//
// Values are shared by reference and used by one thread at a time. Maps, arrays and
// functions can form cycles; the object manager breaks the cycles of unreachable ones.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "analytics/script/APMPError.h"

class APMPRuntimeValue;
class APMPScope;
class APMPMarkStack;
using APMPValue = std::shared_ptr<APMPRuntimeValue>;
using APMPValues = std::vector<APMPValue>;
using APMPScopePtr = std::shared_ptr<APMPScope>;

// What a value is; a value never changes kind. `Root` is the bare root class (the hole
// marker) and the kinds that keep its conversions.
enum class APMPValueKind : std::uint8_t {
  Root,
  Undefined,
  Null,
  Boolean,
  Number,
  String,
  Map,
  Array,
  Function,
  Statement,
  Control,
};

class APMPRuntimeValue {
 public:
  APMPRuntimeValue() : APMPRuntimeValue(APMPValueKind::Root) {}
  virtual ~APMPRuntimeValue() = default;
  APMPRuntimeValue(const APMPRuntimeValue&) = delete;
  APMPRuntimeValue& operator=(const APMPRuntimeValue&) = delete;

  APMPValueKind kind() const { return kind_; }

  // The root class fails each with runtime error 5, 4 and 3 and gives "", NaN and false.
  virtual std::u16string stringValueOrError(APMPError* error) const;
  virtual double doubleValueOrError(APMPError* error) const;
  virtual bool booleanValueOrError(APMPError* error) const;
  // A method call: `arguments` are the unevaluated argument statements, evaluated in
  // `scope` when the method needs them. The root class answers "toString" and fails any
  // other name with runtime error 17.
  virtual APMPValue applyWithName(const std::u16string& name, const APMPValues& arguments,
                                  const APMPScopePtr& scope, APMPError* error);
  // Never fails; the root class: the same object.
  virtual bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const;
  // Collector hooks. `mark` pushes what the value refers to onto the stack instead of
  // recursing, so deep chains of containers mark in constant native stack.
  virtual void mark(APMPMarkStack& stack);
  virtual void sweep();

 protected:
  explicit APMPRuntimeValue(APMPValueKind kind) : kind_(kind) {}

 private:
  const APMPValueKind kind_;
};

class APMPUndefinedValue final : public APMPRuntimeValue {
 public:
  static const APMPValue& sharedInstance();
  std::u16string stringValueOrError(APMPError* error) const override;
  double doubleValueOrError(APMPError* error) const override;
  bool booleanValueOrError(APMPError* error) const override;
  APMPValue applyWithName(const std::u16string& name, const APMPValues& arguments,
                          const APMPScopePtr& scope, APMPError* error) override;
  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;

  APMPUndefinedValue() : APMPRuntimeValue(APMPValueKind::Undefined) {}
};

class APMPNullValue final : public APMPRuntimeValue {
 public:
  static const APMPValue& sharedInstance();
  std::u16string stringValueOrError(APMPError* error) const override;
  double doubleValueOrError(APMPError* error) const override;
  bool booleanValueOrError(APMPError* error) const override;
  APMPValue applyWithName(const std::u16string& name, const APMPValues& arguments,
                          const APMPScopePtr& scope, APMPError* error) override;
  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;

  APMPNullValue() : APMPRuntimeValue(APMPValueKind::Null) {}
};

class APMPBooleanValue final : public APMPRuntimeValue {
 public:
  // One of the two shared instances.
  static const APMPValue& booleanValueWithBool(bool value);
  explicit APMPBooleanValue(bool value) : APMPRuntimeValue(APMPValueKind::Boolean), value_(value) {}
  bool value() const { return value_; }

  std::u16string stringValueOrError(APMPError* error) const override;
  double doubleValueOrError(APMPError* error) const override;
  bool booleanValueOrError(APMPError* error) const override;
  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;

 private:
  const bool value_;
};

class APMPNumberValue final : public APMPRuntimeValue {
 public:
  explicit APMPNumberValue(double value) : APMPRuntimeValue(APMPValueKind::Number), value_(value) {}
  double value() const { return value_; }

  std::u16string stringValueOrError(APMPError* error) const override;
  double doubleValueOrError(APMPError* error) const override;
  bool booleanValueOrError(APMPError* error) const override;
  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;

 private:
  const double value_;
};

class APMPStringValue final : public APMPRuntimeValue {
 public:
  explicit APMPStringValue(std::u16string value)
      : APMPRuntimeValue(APMPValueKind::String), value_(std::move(value)) {}
  const std::u16string& value() const { return value_; }

  std::u16string stringValueOrError(APMPError* error) const override;
  double doubleValueOrError(APMPError* error) const override;
  bool booleanValueOrError(APMPError* error) const override;
  // Forwarded to the string built-ins with the receiver's text.
  APMPValue applyWithName(const std::u16string& name, const APMPValues& arguments,
                          const APMPScopePtr& scope, APMPError* error) override;
  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;

 private:
  const std::u16string value_;
};

// Names to values, in the order the names were first bound.
class APMPPropertyMap {
 public:
  APMPPropertyMap();
  ~APMPPropertyMap();
  APMPPropertyMap(const APMPPropertyMap&) = delete;
  APMPPropertyMap& operator=(const APMPPropertyMap&) = delete;

  bool hasName(const std::u16string& name) const;
  // The bound value, or undefined.
  const APMPValue& valueForName(const std::u16string& name) const;
  // The bound value, or null when the name is not bound.
  const APMPValue* find(const std::u16string& name) const;
  // Silently nothing when the map or the name is immutable.
  void setValue(APMPValue value, const std::u16string& forName);
  void setImmutableValue(APMPValue value, const std::u16string& forName);
  void removeValueForName(const std::u16string& name);
  void makeImmutable() { immutable_ = true; }
  bool isImmutable() const { return immutable_; }
  std::vector<std::u16string> allNames() const;
  std::size_t count() const { return entries_.size(); }

  // Each bound value, for the collector.
  template <typename Visit> void forEachValue(Visit&& visit) const {
    for (const auto& entry : entries_) visit(entry.value);
  }
  // Drops every binding and every immutable name, releasing the values (the collector's
  // sweep); the map stays usable.
  void removeAll();

 private:
  struct Entry {
    std::u16string name;
    APMPValue value;
    bool immutable = false;
  };
  Entry* entryFor(const std::u16string& name);
  const Entry* entryFor(const std::u16string& name) const;
  void reindex();

  std::vector<Entry> entries_;
  // Built once the map is large; small maps are searched in order.
  std::unique_ptr<std::unordered_map<std::u16string_view, std::size_t>> index_;
  bool immutable_ = false;
};

class APMPMapValue : public APMPRuntimeValue, public std::enable_shared_from_this<APMPMapValue> {
 public:
  APMPMapValue() : APMPRuntimeValue(APMPValueKind::Map) {}
  ~APMPMapValue() override;

  bool hasProperty(const std::u16string& name) const { return properties_.hasName(name); }
  const APMPValue& valueForProperty(const std::u16string& name) const {
    return properties_.valueForName(name);
  }
  void setValue(APMPValue value, const std::u16string& forProperty) {
    properties_.setValue(std::move(value), forProperty);
  }
  void removeValueForProperty(const std::u16string& name) { properties_.removeValueForName(name); }
  std::vector<std::u16string> allPropertyNames() const { return properties_.allNames(); }
  APMPPropertyMap& propertyMap() { return properties_; }
  const APMPPropertyMap& propertyMap() const { return properties_; }

  std::u16string stringValueOrError(APMPError* error) const override;
  double doubleValueOrError(APMPError* error) const override;
  bool booleanValueOrError(APMPError* error) const override;
  APMPValue applyWithName(const std::u16string& name, const APMPValues& arguments,
                          const APMPScopePtr& scope, APMPError* error) override;
  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;
  void mark(APMPMarkStack& stack) override;
  void sweep() override;

  // Set while the value is being turned into a plain value, so a map holding itself is
  // not entered twice.
  bool isBeingConverted() const { return converting_; }
  void setBeingConverted(bool converting) { converting_ = converting; }

 private:
  APMPPropertyMap properties_;
  bool mark_ = false;
  bool converting_ = false;
};

// Arrays hold at most this many slots; growing past it is runtime error 11.
inline constexpr std::size_t kAPMPMaxArrayLength = std::size_t{1} << 24;
// Strings hold at most this many code units; a longer result is runtime error 11.
inline constexpr std::size_t kAPMPMaxStringLength = std::size_t{1} << 24;

class APMPArrayValue : public APMPRuntimeValue,
                       public std::enable_shared_from_this<APMPArrayValue> {
 public:
  APMPArrayValue() : APMPRuntimeValue(APMPValueKind::Array) {}
  // Copies the given slots (holes stay holes).
  explicit APMPArrayValue(APMPValues elements);
  ~APMPArrayValue() override;

  // The hole marker: the slot of an array that was never assigned. Compared by identity.
  static const APMPValue& emptyValue();
  static bool isHole(const APMPValue& value) { return value.get() == emptyValue().get(); }

  std::size_t count() const { return elements_.size(); }
  // The slots in order, each hole as undefined.
  APMPValues allElements() const;
  // The slots as they are, holes included.
  const APMPValues& slots() const { return elements_; }
  APMPValues& mutableSlots() { return elements_; }
  // The slot's value, undefined for a hole or past the end.
  const APMPValue& elementAtIndex(std::size_t index) const;

  // Property operations; errors of the key's conversions stop them.
  APMPValue valueForProperty(const APMPValue& key, APMPError* error) const;
  void setValue(APMPValue value, const APMPValue& forProperty, APMPError* error);
  void removeValueForProperty(const APMPValue& key, APMPError* error);
  bool hasProperty(const APMPValue& key, APMPError* error) const;
  // Grows with holes or drops slots; past kAPMPMaxArrayLength, runtime error 11 and no
  // change.
  bool setLength(std::size_t length, APMPError* error);
  // Named properties (in binding order), then the index of every slot that is not a hole.
  APMPValues allPropertyNames() const;
  APMPPropertyMap& propertyMap() { return properties_; }
  const APMPPropertyMap& propertyMap() const { return properties_; }

  // Array joining: holes, undefined and null print as nothing; an array already being
  // joined (one that holds itself) prints as nothing too.
  std::u16string stringValueWithSeparator(const std::u16string& separator, APMPError* error) const;

  // Mutators used by the array methods.
  // They are defined beside those methods, in APMPArrayBuiltins.cc.
  // Growth beyond kAPMPMaxArrayLength is runtime error 11 and allocates nothing; every slot
  // added is charged to the current budget (runtime error 18 when it is used up).
  //
  // Copies of the slots in the range (holes stay holes), the location clamped to the length
  // and the length to what is left after it; a new array is made from them by
  // APMPObjectManager::subarrayWithArray so that it is tracked.
  APMPValues subarrayWithRange(std::size_t location, std::size_t length, APMPError* error) const;
  // Start clamped to 0 … length and count to 0 … length − start; removes that many slots at
  // start, inserts `values` there and returns the removed slots.
  APMPValues spliceFrom(std::int64_t start, std::int64_t deleteCount, const APMPValues& addValues,
                        APMPError* error);
  // Appends an array's slots, or any other value as one slot; a control value is runtime
  // error 10.
  bool concat(const APMPValue& value, APMPError* error);
  void reverse();
  // The removed slot; undefined when the array is empty or the slot was a hole, so that the
  // hole marker never escapes into a script.
  APMPValue removeFirstElement();
  APMPValue removeLastElement();
  // The new length; on failure the array is unchanged.
  std::size_t appendElements(const APMPValues& values, APMPError* error);
  std::size_t prependElements(const APMPValues& values, APMPError* error);
  // The first index at or above `fromIndex` (the last at or below it) whose slot strictly
  // equals `value`, or −1; holes never match. A comparison error stops the scan.
  std::int64_t indexOfValue(const APMPValue& value, std::int64_t fromIndex, APMPError* error) const;
  std::int64_t lastIndexOfValue(const APMPValue& value, std::int64_t fromIndex,
                                APMPError* error) const;
  // Sorts in place, holes last and undefined just before them; `comparator` is a function
  // value or null (string order). The comparator sees a snapshot, so one that changes the
  // array, answers inconsistently or fails cannot corrupt the sort; its first error is
  // recorded, every later comparison answers equal, and the error is returned once the
  // sorted slots are written back.
  void sortUsingFunctionValue(const APMPValue& comparator, const APMPScopePtr& scope,
                              APMPError* error);

  std::u16string stringValueOrError(APMPError* error) const override;
  double doubleValueOrError(APMPError* error) const override;
  bool booleanValueOrError(APMPError* error) const override;
  APMPValue applyWithName(const std::u16string& name, const APMPValues& arguments,
                          const APMPScopePtr& scope, APMPError* error) override;
  bool isEqualToRuntimeValue(const APMPRuntimeValue& other) const override;
  void mark(APMPMarkStack& stack) override;
  void sweep() override;

  bool isBeingConverted() const { return converting_; }
  void setBeingConverted(bool converting) { converting_ = converting; }

 private:
  APMPPropertyMap properties_;
  APMPValues elements_;
  bool mark_ = false;
  mutable bool joining_ = false;
  bool converting_ = false;
};

// Shared values and small constructors.
const APMPValue& APMPUndefined();
const APMPValue& APMPNull();
inline const APMPValue& APMPBoolean(bool value) {
  return APMPBooleanValue::booleanValueWithBool(value);
}
inline APMPValue APMPNumber(double value) { return std::make_shared<APMPNumberValue>(value); }
inline APMPValue APMPString(std::u16string value) {
  return std::make_shared<APMPStringValue>(std::move(value));
}

// Releases values whose last reference may start a long chain of frees (a deep array of
// arrays) without recursing: nested releases queue up and the outermost one drains them.
void APMPReleaseDeferred(APMPValues&& values);
void APMPReleaseDeferred(APMPValue&& value);

// Counts nested evaluations and conversions on this thread. Beyond kAPMPMaxNesting the guard
// fails with runtime error 18 instead of letting native recursion run out of stack.
inline constexpr int kAPMPMaxNesting = 200;
class APMPNestingGuard {
 public:
  APMPNestingGuard();
  ~APMPNestingGuard();
  APMPNestingGuard(const APMPNestingGuard&) = delete;
  APMPNestingGuard& operator=(const APMPNestingGuard&) = delete;
  // False, with runtime error 18 in the slot, when nested too deep.
  bool enter(APMPError* error) const;
  static int depth();

 private:
  bool tooDeep_;
};
