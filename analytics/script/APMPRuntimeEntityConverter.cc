/*
 * Converts runtime entity messages into script values (strings, numbers, booleans and named
 * statements with arguments), platform values into script values, and script values back into
 * platform values. Entity nesting is bounded by kMaxEntityDepth, while conversion to and from
 * platform values is bounded by APMPNestingGuard. While converting back, each map or array is
 * flagged for as long as its contents are walked, so a container met again inside itself becomes
 * nothing instead of looping. All units built by the outermost call and its nested calls are
 * charged against kMaxConvertedUnits through one counter per thread.
 */
#include "analytics/script/APMPRuntimeEntityConverter.h"

#include <cmath>
#include <cstring>

#include "analytics/messages/APMPBMessageTables.h"
#include "analytics/script/APMPNumberText.h"
#include "analytics/script/APMPObjectManager.h"
#include "analytics/script/APMPStatementValue.h"

namespace {

// The values table and the name must both be present before the fixed field indexes are read.
bool isMessageNamed(const MessageInfo* info, const char* name) {
  return info != nullptr && info->values != nullptr && info->name != nullptr &&
         std::strcmp(info->name, name) == 0;
}

// Field indexes of a runtime entity.
constexpr std::int32_t kTypeField = 0;
constexpr std::int32_t kArgumentsField = 1;
constexpr std::int32_t kNameField = 2;
constexpr std::int32_t kStringField = 3;
constexpr std::int32_t kBoolField = 4;
constexpr std::int32_t kNumberField = 5;

APMPValue convertEntity(const MessageInfo* info, int depth, APMPError* error) {
  // The top entity is depth 0, so a chain deeper than kMaxEntityDepth fails with budget exhausted.
  if (depth > APMPRuntimeEntityConverter::kMaxEntityDepth) {
    APMPSetRuntimeError(error, kAPMPErrorBudgetExhausted);
    return APMPUndefined();
  }
  // Matching both the name and the field count keeps the fixed field indexes below in range.
  if (!isMessageNamed(info, nano_RuntimeEntity_table.name) ||
      info->fieldCount != nano_RuntimeEntity_table.fieldCount) {
    APMPSetRuntimeError(error, kAPMPErrorUnknownEntityType);
    return APMPUndefined();
  }
  const APMPBorrowedMessage entity(info);
  switch (nano_get_int32(&entity, kTypeField)) {
  // Type 1 is a string, and a missing string becomes the empty string.
  case 1: {
    auto text = nano_get_string(&entity, kStringField);
    return APMPString(text ? APMPUTF16FromUTF8(*text) : std::u16string());
  }
  case 2:
    // A missing number field reads as NaN, not 0.
    return APMPNumber(nano_has_field(&entity, kNumberField) ? nano_get_double(&entity, kNumberField)
                                                            : NAN);
  case 3:
    return APMPBoolean(nano_get_bool(&entity, kBoolField));
  // Type 4 is a statement, which must have a name. Its arguments convert recursively at the next
  // depth, and the first error abandons the whole entity.
  case 4: {
    auto name = nano_get_string(&entity, kNameField);
    if (!name) {
      APMPSetRuntimeError(error, kAPMPErrorUnnamedStatement);
      return APMPUndefined();
    }
    APMPValues arguments;
    for (const MessageInfo* argument : APMPRuntimeEntitiesOf(entity, kArgumentsField)) {
      APMPValue value = convertEntity(argument, depth + 1, error);
      if (*error) return APMPUndefined();
      arguments.push_back(std::move(value));
    }
    return std::make_shared<APMPStatementValue>(APMPUTF16FromUTF8(*name), std::move(arguments));
  }
  default:
    APMPSetRuntimeError(error, kAPMPErrorUnknownEntityType);
    return APMPUndefined();
  }
}

// Marks a container as being converted for as long as it is.
template <typename Container> class Converting {
 public:
  // The flag is cleared when the guard leaves scope, on every return path. Callers check
  // isBeingConverted before creating a guard, so a nested guard never clears the flag early.
  explicit Converting(Container& container) : container_(container) {
    container_.setBeingConverted(true);
  }
  ~Converting() { container_.setBeingConverted(false); }
  Converting(const Converting&) = delete;
  Converting& operator=(const Converting&) = delete;

 private:
  Container& container_;
};

// Counts what the outermost conversion to plain values on this thread has built so far.
thread_local std::uint64_t* tConvertedUnits = nullptr;

class ConversionSize {
 public:
  // Only the first instance on a thread owns the counter, and nested instances add to it. The
  // owner resets the pointer when it ends, so the next outermost conversion starts from zero.
  ConversionSize() : owner_(tConvertedUnits == nullptr) {
    if (owner_) tConvertedUnits = &units_;
  }
  ~ConversionSize() {
    if (owner_) tConvertedUnits = nullptr;
  }
  ConversionSize(const ConversionSize&) = delete;
  ConversionSize& operator=(const ConversionSize&) = delete;

  bool charge(std::uint64_t units, APMPError* error) {
    *tConvertedUnits += units;
    if (*tConvertedUnits <= APMPRuntimeEntityConverter::kMaxConvertedUnits) return true;
    return APMPSetRuntimeError(error, kAPMPErrorBudgetExhausted);
  }

 private:
  const bool owner_;
  std::uint64_t units_ = 0;
};

}  // namespace

APMPRuntimeEntities APMPRuntimeEntitiesOf(const NANOMessageBase& message, std::int32_t index) {
  const MessageInfo* info = message.messageInfo();
  // An empty list is returned for missing tables, an out-of-range index, a field that is not
  // repeated messages, or a null array.
  if (info == nullptr || info->values == nullptr || info->types == nullptr || index < 0 ||
      index >= info->fieldCount)
    return {};
  const std::int32_t type = info->types[index];
  if ((type & NanoTypeRepeated) == 0 || (type & NanoTypeMessage) == 0) return {};
  const auto* array = static_cast<const NanoArray*>(info->values[index]);
  if (array == nullptr) return {};
  APMPRuntimeEntities entities;
  entities.reserve(array->count);
  for (std::uint32_t i = 0; i < array->count; ++i) {
    // The list holds pointers to the message's own elements, not copies.
    entities.push_back(static_cast<const MessageInfo*>(array->elements[i]));
  }
  return entities;
}

APMPValue
APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(const APMPBRuntimeEntity& entity,
                                                          APMPError* error) {
  return convertEntity(entity.messageInfo(), 0, error);
}

APMPValue APMPRuntimeEntityConverter::runtimeValueFromRuntimeEntity(const MessageInfo* entity,
                                                                    APMPError* error) {
  return convertEntity(entity, 0, error);
}

APMPValue
APMPRuntimeEntityConverter::runtimeValueFromNSObject(const std::optional<platform::Value>& object,
                                                     const APMPScopePtr& scope, APMPError* error) {
  // An absent platform value becomes null.
  if (!object) return APMPNull();
  // Each recursive call enters the guard again, so deep dictionaries and arrays run into the
  // nesting limit.
  APMPNestingGuard guard;
  if (!guard.enter(error)) return APMPUndefined();
  switch (object->type()) {
  case platform::Value::Type::Null:
    return APMPNull();
  case platform::Value::Type::String:
    return APMPString(APMPUTF16FromUTF8(*object->asString()));
  case platform::Value::Type::Bool:
    return APMPBoolean(*object->asBool());
  case platform::Value::Type::Int:
  case platform::Value::Type::UInt:
  case platform::Value::Type::Double:
    return APMPNumber(object->doubleValue());
  case platform::Value::Type::Dictionary: {
    // The map is created and tracked before its values are converted. After an error, undefined is
    // returned instead of the map.
    auto map = APMPObjectManager::mapValueWithScope(scope);
    for (const auto& [key, value] : *object->asDictionary()) {
      APMPValue converted = runtimeValueFromNSObject(value, scope, error);
      if (*error) return APMPUndefined();
      map->setValue(std::move(converted), APMPUTF16FromUTF8(key));
    }
    return map;
  }
  case platform::Value::Type::Array: {
    APMPValues elements;
    elements.reserve(object->asArray()->size());
    for (const auto& value : *object->asArray()) {
      APMPValue converted = runtimeValueFromNSObject(value, scope, error);
      if (*error) return APMPUndefined();
      elements.push_back(std::move(converted));
    }
    return APMPObjectManager::arrayValueWithArray(std::move(elements), scope);
  }
  default:
    APMPSetRuntimeError(error, kAPMPErrorUnconvertibleObject);
    return APMPUndefined();
  }
}

std::optional<platform::Value>
APMPRuntimeEntityConverter::objectFromRuntimeValue(const APMPValue& value, APMPError* error) {
  ConversionSize size;
  // Every value costs one unit, and strings and map names also cost their length in code units.
  if (!size.charge(1, error)) return std::nullopt;
  switch (value->kind()) {
  case APMPValueKind::Null:
    // Null becomes nothing, so arrays and dictionaries leave it out, while undefined becomes the
    // empty string.
    return std::nullopt;
  case APMPValueKind::Undefined:
    return platform::Value(std::string());
  case APMPValueKind::Map: {
    auto& map = static_cast<APMPMapValue&>(*value);
    // A map already being converted, which means it contains itself, becomes nothing and is left
    // out of its container.
    if (map.isBeingConverted()) return std::nullopt;
    return platform::Value(dictionaryFromMapValue(map, error));
  }
  case APMPValueKind::Array: {
    auto& array = static_cast<APMPArrayValue&>(*value);
    if (array.isBeingConverted()) return std::nullopt;
    APMPNestingGuard guard;
    if (!guard.enter(error)) return std::nullopt;
    Converting converting(array);
    platform::Array elements;
    // A copy: converting an element runs no script, but keeps the loop independent of the
    // array all the same.
    for (const auto& element : array.allElements()) {
      auto converted = objectFromRuntimeValue(element, error);
      // After an error the partial array is still returned, and the caller must check the error.
      if (*error) break;
      if (converted) elements.push_back(std::move(*converted));
    }
    return platform::Value(std::move(elements));
  }
  default: {
    APMPError numberError;
    const double number = value->doubleValueOrError(&numberError);
    // A value that reads as a number other than NaN becomes a number. Anything else, NaN included,
    // becomes its string text, charged by length.
    if (!numberError && !std::isnan(number)) return platform::Value(number);
    std::u16string text = value->stringValueOrError(error);
    if (!size.charge(text.size(), error)) return std::nullopt;
    return platform::Value(APMPUTF8FromUTF16(text));
  }
  }
}

platform::Dictionary APMPRuntimeEntityConverter::dictionaryFromMapValue(const APMPMapValue& map,
                                                                        APMPError* error) {
  platform::Dictionary dictionary;
  APMPNestingGuard guard;
  if (!guard.enter(error)) return dictionary;
  ConversionSize size;
  // The const is cast away only to set the being-converted flag.
  auto& mutableMap = const_cast<APMPMapValue&>(map);
  Converting converting(mutableMap);
  for (const auto& name : map.allPropertyNames()) {
    // Each name is charged before its value is converted. On any error the dictionary built so far
    // is returned.
    if (!size.charge(name.size(), error)) return dictionary;
    const APMPValue value = map.valueForProperty(name);
    auto converted = objectFromRuntimeValue(value, error);
    if (*error) return dictionary;
    if (converted) dictionary.set(APMPUTF8FromUTF16(name), std::move(*converted));
  }
  return dictionary;
}
