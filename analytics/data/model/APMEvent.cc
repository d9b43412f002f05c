/*
 * Builds, checks and converts analytics events. Construction through setUp validates the origin
 * and name, cleans the parameters and adds "_o", and the setters then add or remove the "_c",
 * "_r", "_dbg" and "_err" entries in that same parameter dictionary. An event leaves in three
 * forms: plain values for scripts (plainParameters), a message built field by field
 * (fillProtoParameters), or that message's bytes written directly by EventWriter. Both wire paths
 * ask wireValueOf about each parameter, so both refuse and log the same values. initWithEventProto
 * reads the wire form back, and the free functions at the end answer questions about a finished
 * event.
 */
#include "analytics/data/model/APMEvent.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMNameMaps.h"
#include "analytics/data/model/APMParameterSanitizer.h"
#include "analytics/messages/APMPBFieldIndexes.h"
#include "analytics/messages/APMServices.h"

namespace {

using namespace APMPBEventFields;

// A screen class or name: a string that the screen-value rule accepts. Logs a refused one.
bool isValidScreenText(const platform::Value* object, std::int64_t code, const char* message) {
  // An absent screen text is accepted, since only "_si" is required; a present one that is not a
  // string is refused without a log.
  if (object == nullptr) return true;
  const auto text = APMStringOf(*object);
  if (!text) return false;
  if (!APMDataTypeValidator::isValidScreenParameterValue(platform::Value(*text))) {
    APMLog(3, code, message, {*object});
    return false;
  }
  return true;
}

// Typed values to the plain values scripts read; with `keepArrays` an array value becomes
// an array of its element dictionaries converted without their arrays.
platform::Dictionary plainParameters(const platform::Dictionary& parameters, bool keepArrays) {
  platform::Dictionary plain;
  for (const auto& [name, object] : parameters) {
    const APMValuePtr value = APMValueOf(object);
    // Objects with no typed value are dropped rather than handed to scripts.
    if (value == nullptr) continue;
    switch (value->valueType()) {
    case APMValue::kDouble:
      plain.set(name, value->doubleValue());
      break;
    case APMValue::kInt64:
      plain.set(name, value->int64Value());
      break;
    case APMValue::kString:
      if (auto text = value->stringValue()) plain.set(name, std::move(*text));
      break;
    case APMValue::kArray:
      // With keepArrays false the whole array parameter is left out, which is how element
      // dictionaries lose their own arrays; elements that are not dictionaries are dropped.
      // Example: {"items": [{"id": "a", "sub": [{}]}, 7]} becomes {"items": [{"id": "a"}]}.
      if (keepArrays && value->arrayValue() != nullptr) {
        platform::Array items;
        for (const platform::Value& element : *value->arrayValue())
          if (const platform::Dictionary* item = element.asDictionary())
            items.emplace_back(plainParameters(*item, false));
        plain.set(name, std::move(items));
      }
      break;
    }
  }
  return plain;
}

// Hands the messages to an empty repeated field; none when its element array cannot be made.
void adoptProtoParameters(NanoArray* record, const std::vector<MessageInfo*>& params) {
  // An empty list leaves the field untouched and allocates nothing. The field must hold no
  // elements, because its array pointer is overwritten.
  if (params.empty()) return;
  record->elements = static_cast<void**>(std::calloc(params.size(), sizeof(void*)));
  // On allocation failure the messages are freed here, so after this call the caller owns none of
  // them either way.
  if (record->elements == nullptr) {
    for (MessageInfo* param : params) nano_message_free(nano_EventParam_table, param);
    return;
  }
  // The count is set only once the array exists, so the field never claims elements it lacks.
  record->count = static_cast<std::uint32_t>(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) record->elements[i] = params[i];
}

// An empty EventParam message, or null.
MessageInfo* newProtoParameter() {
  auto* info = static_cast<MessageInfo*>(std::calloc(1, sizeof(MessageInfo)));
  // Zeroed storage is set up through the EventParam table; if that fails, the partly set message
  // is released through the same table.
  if (info != nullptr && nano_message_init(nano_EventParam_table, info)) return info;
  if (info != nullptr) nano_message_free(nano_EventParam_table, info);
  return nullptr;
}

void setProtoString(MessageInfo* info, std::int32_t index, const std::string& text) {
  nano_set_string(&info->values[index], reinterpret_cast<const std::uint8_t*>(text.data()),
                  static_cast<std::uint32_t>(text.size()));
}

// The typed value of a parameter that can go to the wire, or null after logging why it
// cannot: `nested` for the entries of an array element, where a further array is left out.
APMValuePtr wireValueOf(const std::string& name, const platform::Value& object,
                        const std::string& eventName, bool nested) {
  APMValuePtr value = APMValueOf(object);
  // Logged as 16005 with the event and parameter names in their loggable form.
  if (value == nullptr) {
    APMLog(2, 16005, "Invalid event param value. Event name, param name",
           {APMEventNameForLog(platform::Value(eventName)),
            APMParameterNameForLog(platform::Value(name))});
    return nullptr;
  }
  // Only the entries of an array element are nested; an array there would be a second level, so it
  // is refused, and the wire form stays at most one level deep.
  if (nested && value->isArray()) {
    APMLog(2, 16007, "Nested params cannot have more than 1 level. Event name, param name",
           {APMEventNameForLog(platform::Value(eventName)),
            APMParameterNameForLog(platform::Value(name))});
    return nullptr;
  }
  return value;
}

// The wire parameters of a parameter dictionary, built straight into the repeated field
// `record` of the message that holds them, as the accessors would store them but without a
// wrapper and a copy per parameter.
void fillProtoParameters(NanoArray* record, const platform::Dictionary& parameters,
                         const std::string& eventName, bool nested) {
  std::vector<MessageInfo*> params;
  // Reserves room for every parameter; refused ones just leave capacity unused.
  params.reserve(parameters.size());
  for (const auto& [name, object] : parameters) {
    const APMValuePtr value = wireValueOf(name, object, eventName, nested);
    if (value == nullptr) continue;
    MessageInfo* param = newProtoParameter();
    // A parameter whose message cannot be allocated is dropped without a log.
    if (param == nullptr) continue;
    setProtoString(param, kParamName, name);
    switch (value->valueType()) {
    case APMValue::kDouble:
      nano_set_double(&param->values[kParamDoubleValue], value->doubleValue());
      break;
    case APMValue::kInt64:
      // The int64 is stored as its two's-complement bit pattern, which is how protobuf int64
      // fields carry negatives.
      nano_set_uint64(&param->values[kParamIntValue],
                      static_cast<std::uint64_t>(value->int64Value()));
      break;
    case APMValue::kString:
      if (const std::optional<std::string> text = value->stringValue())
        setProtoString(param, kParamStringValue, *text);
      break;
    case APMValue::kArray:
      if (const platform::Array* elements = value->arrayValue()) {
        // Non-dictionary elements are skipped before any message is made for them.
        std::vector<const platform::Dictionary*> entries;
        for (const platform::Value& element : *elements)
          if (const platform::Dictionary* fields = element.asDictionary())
            entries.push_back(fields);
        // Each element becomes one EventParam in this parameter's param_value field, and that
        // EventParam's own param_value field holds the element's entries.
        auto* items = static_cast<NanoArray*>(param->values[kParamParamValue]);
        std::vector<MessageInfo*> built;
        for (const platform::Dictionary* fields : entries) {
          MessageInfo* item = newProtoParameter();
          if (item == nullptr) continue;
          // Recursing with nested true makes wireValueOf refuse entries that are arrays
          // themselves, so depth stops at one.
          fillProtoParameters(static_cast<NanoArray*>(item->values[kParamParamValue]), *fields,
                              eventName, true);
          built.push_back(item);
        }
        // The element messages are handed over all at once; with none built, the field stays
        // empty.
        adoptProtoParameters(items, built);
      }
      break;
    }
    // A parameter is kept even when its value set nothing, such as a string value with no text, so
    // its name still goes out.
    params.push_back(param);
  }
  adoptProtoParameters(record, params);
}

// The event's bytes written as the message runtime writes the Event built by protoEvent():
// fields in the order of their numbers, every sub-message behind its length. A stored raw
// event is written for every logged event, and building the message first cost more than
// the SQLite insert.
class EventWriter {
 public:
  // Tags: field number and wire type, each one byte.
  static constexpr std::uint8_t kEventParamsTag = 1 << 3 | 2;
  // Example: kEventParamsTag is (1 << 3) | 2 = 10, field 1 with wire type 2 (length-delimited).
  // Wire type 0 is a varint and 1 is 64-bit fixed. Every field number here is below 16, so each
  // tag fits in one byte.
  static constexpr std::uint8_t kEventNameTag = 2 << 3 | 2;
  static constexpr std::uint8_t kEventTimestampTag = 3 << 3 | 0;
  static constexpr std::uint8_t kEventPreviousTimestampTag = 4 << 3 | 0;
  static constexpr std::uint8_t kParamNameTag = 1 << 3 | 2;
  static constexpr std::uint8_t kParamStringTag = 2 << 3 | 2;
  static constexpr std::uint8_t kParamIntTag = 3 << 3 | 0;
  static constexpr std::uint8_t kParamDoubleTag = 5 << 3 | 1;
  // Field 6 serves both levels: each element inside a parameter, and each entry inside an element,
  // matching the param_value field that fillProtoParameters fills.
  static constexpr std::uint8_t kParamItemsTag = 6 << 3 | 2;

  // eventName_ is a reference, so the writer must not outlive the string it is given. The 256
  // reserved bytes spare small events any regrowth.
  explicit EventWriter(const std::string& eventName) : eventName_(eventName) {
    bytes_.reserve(256);
  }

  // Writes each parameter as one length-delimited message under `tag`, with the same refusals as
  // fillProtoParameters.
  void params(std::uint8_t tag, const platform::Dictionary& parameters, bool nested) {
    for (const auto& [name, object] : parameters) {
      const APMValuePtr value = wireValueOf(name, object, eventName_, nested);
      if (value == nullptr) continue;
      // open returns where the parameter's body starts, and close later puts the body's length
      // there.
      const std::size_t param = open(tag);
      text(kParamNameTag, name);
      switch (value->valueType()) {
      case APMValue::kDouble:
        fixed64(kParamDoubleTag, value->doubleValue());
        break;
      case APMValue::kInt64:
        varint(kParamIntTag, static_cast<std::uint64_t>(value->int64Value()));
        break;
      case APMValue::kString:
        // The text is read through a pointer into the value, so nothing is copied here. A value
        // holding no string writes only the name.
        if (const std::string* string = value->value().asString()) text(kParamStringTag, *string);
        break;
      case APMValue::kArray:
        if (const platform::Array* elements = value->arrayValue()) {
          for (const platform::Value& element : *elements) {
            const platform::Dictionary* fields = element.asDictionary();
            if (fields == nullptr) continue;
            // Each element is its own sub-message under field 6, and its entries are written
            // inside it under field 6 again. They are written with nested true, so a further array
            // is refused.
            const std::size_t item = open(kParamItemsTag);
            params(kParamItemsTag, *fields, true);
            close(item);
          }
        }
        break;
      }
      // Closed after the switch, so the length covers both the name and the value.
      close(param);
    }
  }

  // Written as tag, varint length, then bytes. Example: "abc" under kParamNameTag gives 0A 03 61
  // 62 63.
  void text(std::uint8_t tag, const std::string& string) {
    // The runtime keeps a string's length in 32 bits.
    const auto length = static_cast<std::uint32_t>(string.size());
    bytes_.push_back(tag);
    number(length);
    bytes_.insert(bytes_.end(), string.data(), string.data() + length);
  }

  void varint(std::uint8_t tag, std::uint64_t value) {
    bytes_.push_back(tag);
    number(value);
  }

  void fixed64(std::uint8_t tag, double value) {
    std::uint64_t bits;
    // memcpy yields the double's bits without aliasing trouble. The bytes go out low first, as
    // fixed64 is little-endian on the wire: 1.0 (0x3FF0000000000000) gives 00 00 00 00 00 00 F0
    // 3F.
    std::memcpy(&bits, &value, sizeof bits);
    bytes_.push_back(tag);
    for (int i = 0; i < 8; ++i) bytes_.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  }

  // None when the message is beyond the size the runtime can write.
  std::optional<platform::Data> take() {
    // Refuses any total above the largest signed 32-bit size rather than returning bytes the
    // runtime could not write.
    if (bytes_.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
      return std::nullopt;
    return platform::Data(std::move(bytes_));
  }

 private:
  void number(std::uint64_t value) {
    // Ten bytes hold the longest varint of a 64-bit value: 64 bits in 7-bit groups.
    std::uint8_t buffer[10];
    bytes_.insert(bytes_.end(), buffer, buffer + encode(value, buffer));
  }

  static std::size_t encode(std::uint64_t value, std::uint8_t* buffer) {
    std::size_t count = 0;
    // Seven bits per byte, low group first, with the high bit marking that more follow. Example:
    // 300 gives 0xAC (44 | 0x80), then 300 >> 7 = 2 gives 0x02.
    while (value >= 0x80) {
      buffer[count++] = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    buffer[count++] = static_cast<std::uint8_t>(value);
    return count;
  }

  // A sub-message is written in place and its length put in front of it once known: it is
  // small, so moving it by the length's few bytes costs less than sizing it first.
  std::size_t open(std::uint8_t tag) {
    // The returned offset lies just after the tag, where close will insert the length.
    bytes_.push_back(tag);
    return bytes_.size();
  }

  void close(std::size_t start) {
    std::uint8_t buffer[10];
    // The length is everything written since open. Example: a parameter "x" with int 5 has body 0A
    // 01 78 18 05, five bytes, so 05 is inserted. Inner sub-messages close before outer ones, so
    // an outer length already counts the length bytes inserted inside it.
    const std::size_t count = encode(bytes_.size() - start, buffer);
    // Inserting shifts every later byte along, which is why close must follow the order of the
    // opens.
    bytes_.insert(bytes_.begin() + static_cast<std::ptrdiff_t>(start), buffer, buffer + count);
  }

  const std::string& eventName_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace

std::int64_t APMMillisecondsFromSeconds(double seconds) {
  const double milliseconds = seconds * 1000;
  // Only a NaN input gets here; infinities fall to the range checks below. Example: 1.2345 s gives
  // 1234.5 and then 1234, and -0.0009 s gives 0.
  if (std::isnan(milliseconds)) return 0;
  // 2^63 is the first double beyond the range; a cast of it or of anything larger is
  // undefined.
  if (milliseconds >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // -2^63 is exactly the minimum, so returning it for that value and below gives the same result
  // as a cast would.
  if (milliseconds <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(milliseconds);
}

std::shared_ptr<APMEvent> APMEvent::initWithOrigin(const std::optional<std::string>& origin,
                                                   bool isPublic, const std::string& name,
                                                   double timestamp, double previousTimestamp,
                                                   const platform::Dictionary& parameters) {
  // make runs setUp on a fresh event and gives null when setUp refuses it.
  return make<APMEvent>(origin, isPublic, name, timestamp, previousTimestamp, parameters);
}

bool APMEvent::setUp(const std::optional<std::string>& origin, bool isPublic,
                     const std::string& name, double timestamp, double previousTimestamp,
                     const platform::Dictionary& parameters) {
  // The validators take an optional plain value, so an absent origin reaches them as absent.
  const std::optional<platform::Value> originObject =
      origin ? std::optional<platform::Value>(*origin) : std::nullopt;
  std::int64_t failure = kAPMValidationFailureNone;
  // The origin is accepted when it is a valid forwarded origin, or when its only failure is not
  // being forwarded and it passes as an internal origin. Any other failure refuses the event.
  if (!APMDataTypeValidator::isValidForwardedEventOrigin(originObject, &failure) &&
      (failure != kAPMValidationFailureNotForwarded ||
       !APMDataTypeValidator::isValidInternalEventOrigin(originObject)))
    return false;
  const platform::Value nameObject(name);
  // A public name must pass both checks; internal callers such as the copies face only the second.
  if (isPublic && !APMDataTypeValidator::isValidPublicEventName(nameObject)) return false;
  if (!APMDataTypeValidator::isValidInternalEventName(nameObject)) return false;
  // This is only logged at level 5; the event is still created.
  if (previousTimestamp > timestamp)
    APMLog(5, 16002, "Event created with previous timestamp after current timestamp");

  origin_ = *origin;
  name_ = name;
  timestamp_ = timestamp;
  previousTimestamp_ = previousTimestamp;
  // Cleaning that fails yields no parameters rather than failing the event.
  parameters_ = APMSanitizedEventParameters(parameters, name_, isPublic, /*isItem=*/false)
                    .value_or(platform::Dictionary());
  // "_o" is set after cleaning, so a caller's own "_o" can never replace the origin.
  parameters_.set("_o", platform::Value(APMValue::initWithString(platform::Value(origin_))));
  // This runs after the parameters are final. Dropping "_c" makes an event with an invalid "value"
  // or "currency" a non-conversion instead of refusing it; for an ad impression without "_c" the
  // erase changes nothing.
  if (shouldValidateParams() && !APMValidateValueAndCurrency(parameters_)) parameters_.erase("_c");
  return true;
}

// Copies pass isPublic false and send the parameters through cleaning again, which sets "_o" from
// the same origin.
std::shared_ptr<APMEvent> APMEvent::copy() const { return copyWithParameters(parameters_); }

std::shared_ptr<APMEvent> APMEvent::copyWithPreviousTimestamp(double previousTimestamp) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp, parameters_);
}

std::shared_ptr<APMEvent>
APMEvent::copyWithParameters(const platform::Dictionary& parameters) const {
  return initWithOrigin(origin_, false, name_, timestamp_, previousTimestamp_, parameters);
}

bool APMEvent::shouldValidateParams() const {
  return isConversion() || name_ == "ad_impression" || name_ == "_ai";
}

bool APMEvent::hasInt64One(std::string_view name) const {
  const platform::Value* object = parameters_.find(name);
  if (object == nullptr) return false;
  const APMValuePtr value = APMValueOf(*object);
  // Only an int64 of exactly 1 counts; a double 1.0 or a string "1" gives false.
  return value != nullptr && value->isInt64() && value->int64Value() == 1;
}

bool APMEvent::isConversion() const { return hasInt64One("_c"); }

void APMEvent::setConversion(bool conversion) {
  if (conversion) {
    // A failed check returns with nothing changed, so an event already carrying "_c" keeps it.
    if (!APMValidateValueAndCurrency(parameters_)) return;
    parameters_.set("_c", APMInt64Value(1));
    // The conversion limit no longer applies to an event that is a conversion again.
    if (const platform::Value* error = parameters_.find("_err")) {
      // Only the conversion-limit code is removed; any other "_err" code stays.
      const APMValuePtr code = APMValueOf(*error);
      if (code != nullptr && code->isInt64() &&
          code->int64Value() == kAPMErrorCodeConversionEventLimitReached)
        parameters_.erase("_err");
    }
    return;
  }
  // The error is recorded only when "_c" was present; clearing a non-conversion changes nothing.
  if (parameters_.erase("_c"))
    APMSetErrorCodeIfAbsent(parameters_, kAPMErrorCodeConversionEventLimitReached);
}

bool APMEvent::isRealtime() const {
  const platform::Value* object = parameters_.find("_r");
  if (object == nullptr) return false;
  const APMValuePtr value = APMValueOf(*object);
  // An int64 other than 1 gives false quietly, while any other type is logged as 16006 and also
  // gives false.
  if (value != nullptr && value->isInt64()) return value->int64Value() == 1;
  APMLog(2, 16006, "Realtime parameter must be an int64. Event name", {platform::Value(name_)});
  return false;
}

void APMEvent::setRealtime(bool realtime) {
  // The setters store int64 1, the only value the getters accept.
  if (realtime)
    parameters_.set("_r", APMInt64Value(1));
  else
    parameters_.erase("_r");
}

bool APMEvent::isDebug() const { return hasInt64One("_dbg"); }

void APMEvent::setDebug(bool debug) {
  if (debug)
    parameters_.set("_dbg", APMInt64Value(1));
  else
    parameters_.erase("_dbg");
}

void APMEvent::applyParameters(const platform::Dictionary& parameters) {
  if (parameters.empty()) return;
  // Cleaned with no event name and under the public rules.
  auto merged = APMSanitizedEventParameters(parameters, std::nullopt, /*isPublic=*/true,
                                            /*isItem=*/false);
  if (!merged || merged->empty()) return;
  // Overlaying the event's own entries on the defaults means a name present in both keeps the
  // event's value, including "_o" and the flags.
  for (const auto& [name, value] : parameters_) merged->set(name, value);
  parameters_ = std::move(*merged);
}

bool APMEvent::addScreenParameters(const platform::Dictionary& screenParameters) {
  if (screenParameters.empty() || APMHasScreenParameters(parameters_)) return false;
  const platform::Value* screenID = screenParameters.find("_si");
  if (screenID == nullptr) return false;
  const platform::Value* screenClass = screenParameters.find("_sc");
  // Every check runs before anything is set, so a refusal leaves the parameters unchanged.
  if (!isValidScreenText(screenClass, 16003, "Received invalid screen class")) return false;
  const APMValuePtr typedID = APMValueOf(*screenID);
  // "_si" is accepted as a plain number or as an APMValue holding an int64.
  if (!screenID->isNumber() && !(typedID != nullptr && typedID->isInt64())) return false;
  const platform::Value* screenName = screenParameters.find("_sn");
  if (!isValidScreenText(screenName, 16004, "Received invalid screen name")) return false;

  const APMValuePtr id = APMValue::valueFromObject(*screenID);
  if (id == nullptr) return false;
  parameters_.set("_si", platform::Value(id));
  // A class or name that yields no value is skipped silently, and the call still returns true.
  if (screenClass != nullptr)
    if (const APMValuePtr value = APMValue::valueFromObject(*screenClass))
      parameters_.set("_sc", platform::Value(value));
  if (screenName != nullptr)
    if (const APMValuePtr value = APMValue::valueFromObject(*screenName))
      parameters_.set("_sn", platform::Value(value));
  return true;
}

APMPEvent APMEvent::editEvent() const {
  const std::string* publicName = APMEventNameReverseMap().findString(name_);
  std::string name = publicName != nullptr ? *publicName : name_;
  // A name with no public counterpart goes out as the internal one. Array parameters are kept one
  // level deep.
  return APMPEvent(std::move(name), timestamp_, plainParameters(parameters_, true));
}

std::shared_ptr<APMEvent> APMEvent::eventFromEditEvent(const APMPEvent& editEvent) {
  const std::string* internalName = APMEventNameMap().findString(editEvent.name());
  const std::string name = internalName != nullptr ? *internalName : editEvent.name();
  const std::string* origin = editEvent.parameters().findString("_o");
  // The parameters, "_o" included, go back through cleaning, where "_o" is set again from the
  // origin chosen here.
  return initWithOrigin(origin != nullptr ? *origin : "app", false, name, editEvent.timestamp(), 0,
                        editEvent.parameters());
}

std::shared_ptr<APMPBEvent> APMEvent::protoEvent() const {
  auto proto = APMPBEvent::initWithMessageInfo(nullptr);
  if (proto == nullptr) return nullptr;
  nano_set_string_field(proto.get(), kEventName, name_);
  // The previous timestamp is written only above epsilon, so 0 (never happened before) leaves the
  // field absent; protoBytes applies the same test.
  if (previousTimestamp_ > std::numeric_limits<double>::epsilon())
    nano_set_int64(proto.get(), kEventPreviousTimestampMillis,
                   APMMillisecondsFromSeconds(previousTimestamp_));
  nano_set_int64(proto.get(), kEventTimestampMillis, APMMillisecondsFromSeconds(timestamp_));
  fillProtoParameters(static_cast<NanoArray*>(proto->messageInfo()->values[kEventParams]),
                      parameters_, name_, false);
  return proto;
}

std::optional<platform::Data> APMEvent::protoBytes(bool withName) const {
  EventWriter writer(name_);
  // Fields go out in number order, params (1), name (2), timestamp (3), previous timestamp (4), as
  // the runtime orders them.
  writer.params(EventWriter::kEventParamsTag, parameters_, false);
  if (withName) writer.text(EventWriter::kEventNameTag, name_);
  // A negative millisecond count becomes a ten-byte varint, the way protobuf writes a negative
  // int64.
  writer.varint(EventWriter::kEventTimestampTag,
                static_cast<std::uint64_t>(APMMillisecondsFromSeconds(timestamp_)));
  if (previousTimestamp_ > std::numeric_limits<double>::epsilon())
    writer.varint(EventWriter::kEventPreviousTimestampTag,
                  static_cast<std::uint64_t>(APMMillisecondsFromSeconds(previousTimestamp_)));
  return writer.take();
}

std::shared_ptr<APMEvent> APMEvent::initWithEventProto(const APMPBEvent& proto) {
  // A missing name becomes empty and is left to the name checks in setUp.
  const std::string name = nano_get_string(&proto, kEventName).value_or(std::string());
  const std::int64_t timestamp = nano_get_int64(&proto, kEventTimestampMillis);
  const std::int64_t previousTimestamp = nano_get_int64(&proto, kEventPreviousTimestampMillis);
  std::optional<std::string> origin;
  platform::Dictionary parameters;
  const auto params = nano_get_array(&proto, kEventParams, &APMPBEventParam::messageClass());
  if (params) {
    for (const NanoObject& element : *params) {
      const auto* messagePtr = std::get_if<NanoMessagePtr>(&element);
      if (messagePtr == nullptr || *messagePtr == nullptr) continue;
      const NANOMessageBase* param = messagePtr->get();
      const auto paramName = nano_get_string(param, kParamName);
      if (!paramName) {
        APMLog(2, 15000, "Ignoring parameter. Parameter name is nil. Event name",
               {platform::Value(name)});
        continue;
      }
      // "_o" is taken out of the parameters and passed on as the origin, and setUp puts it back.
      // If it is not a string, the whole event is refused.
      if (*paramName == "_o") {
        origin = nano_get_string(param, kParamStringValue);
        if (!origin) {
          APMLog(2, 15001,
                 "Cannot create an event from event proto. Origin parameter is not a string. "
                 "Event name",
                 {platform::Value(name)});
          return nullptr;
        }
        continue;
      }
      APMValuePtr value;
      // The kinds are tried as string, then int, then double. A parameter carrying only nested
      // items has none of these and is dropped below.
      if (nano_has_field(param, kParamStringValue))
        value = APMValue::initWithString(
            platform::Value(nano_get_string(param, kParamStringValue).value_or(std::string())));
      else if (nano_has_field(param, kParamIntValue))
        value = APMValue::initWithInt64(nano_get_int64(param, kParamIntValue));
      else if (nano_has_field(param, kParamDoubleValue))
        value = APMValue::initWithDouble(nano_get_double(param, kParamDoubleValue));
      if (value == nullptr) {
        APMLog(5, 15002,
               "Unknown event parameter type from converting an event proto into APMEvent "
               "instance. Event param name",
               {APMParameterNameForLog(platform::Value(*paramName))});
        continue;
      }
      parameters.set(*paramName, platform::Value(value));
    }
  }
  // Milliseconds go back to seconds: 1500 becomes 1.5. A missing "_o" reaches the origin checks as
  // no origin.
  return initWithOrigin(origin, false, name, static_cast<double>(timestamp) / 1000.0,
                        static_cast<double>(previousTimestamp) / 1000.0, parameters);
}

bool APMIsErrorEvent(const APMEvent* event) {
  // A null event is logged with the same message as an empty name.
  if (event == nullptr || event->name().empty()) {
    APMLog(2, 18004, "Cannot check the event name. Name is empty");
    return false;
  }
  return event->name() == "_err";
}

bool APMIsSubscriptionEvent(const APMEvent* event) {
  if (event == nullptr) return false;
  const std::string& name = event->name();
  // "_assc" and "_assr" always count; "_iap" counts only with an int64 "subscription" of exactly
  // 1.
  if (name == "_assc" || name == "_assr") return true;
  if (name != "_iap") return false;
  const platform::Value* object = event->parameters().find("subscription");
  const APMValuePtr value = object != nullptr ? APMValueOf(*object) : nullptr;
  return value != nullptr && value->isInt64() && value->int64Value() == 1;
}

std::int32_t APMArrayParameterItemCount(const APMEvent* event) {
  if (event == nullptr) return 0;
  // Summed in 64 bits so many large arrays cannot overflow before the result is clamped to the
  // int32 maximum.
  std::int64_t count = 0;
  for (const auto& entry : event->parameters())
    if (const APMValuePtr value = APMValueOf(entry.second))
      if (const platform::Array* items = value->arrayValue())
        count += static_cast<std::int64_t>(items->size());
  return static_cast<std::int32_t>(
      std::min<std::int64_t>(count, std::numeric_limits<std::int32_t>::max()));
}
