// APMPRuntimeEntityConverter: program trees (runtime entities of the configuration) to script
// values, and script values to and from the plain values of the rest of the program.
#pragma once

#include <optional>
#include <vector>

#include "analytics/messages/APMPBMessages.h"
#include "analytics/script/APMPRuntimeValue.h"
#include "platform/value.h"

class APMPMapValue;

// A decoded message read where it lies, so that the typed accessors can read its fields
// without the deep copy the array accessors make of every element. It lives no longer than
// the message it borrows.
class APMPBorrowedMessage final : public NANOMessageBase {
 public:
  explicit APMPBorrowedMessage(const MessageInfo* info) : info_(const_cast<MessageInfo*>(info)) {}
  const char* className() const override { return "APMPBMessage"; }
  const char* messageID() const override { return info_ != nullptr ? info_->name : nullptr; }
  MessageInfo* messageInfo() const override { return info_; }
  std::optional<platform::Data> protoBuffer() const override { return std::nullopt; }
  NanoInitMessageInfoFn initMessageInfoFn() const override { return nullptr; }
  NanoDeallocMessageFieldFn deallocMessageFieldFn() const override { return nullptr; }
  NanoCopyMessageInfoFn copyMessageInfoFn() const override { return nullptr; }

 private:
  MessageInfo* info_;
};

// The entities of a repeated field of a decoded message, read in place: they live as long as
// the message.
using APMPRuntimeEntities = std::vector<const MessageInfo*>;
APMPRuntimeEntities APMPRuntimeEntitiesOf(const NANOMessageBase& message, std::int32_t index);

class APMPRuntimeEntityConverter {
 public:
  // Entities nested deeper than this fail with runtime error 18.
  static constexpr int kMaxEntityDepth = 128;

  // Type 1 string (tag 4, else ""), 2 number (tag 6, else NaN), 3 boolean (tag 5, else
  // false), 4 statement (tag 3 name, else runtime error 14; tag 2 arguments); any other type
  // runtime error 12.
  static APMPValue runtimeValueFromRuntimeEntity(const APMPBRuntimeEntity& entity,
                                                 APMPError* error);
  static APMPValue runtimeValueFromRuntimeEntity(const MessageInfo* entity, APMPError* error);

  // None → null; strings; booleans; other numbers; dictionaries and arrays as new maps and
  // arrays tracked by the scope's manager; anything else runtime error 13.
  static APMPValue runtimeValueFromNSObject(const std::optional<platform::Value>& object,
                                            const APMPScopePtr& scope, APMPError* error);
  // What one conversion to a plain value may build, in values and code units of text. Maps and
  // arrays that hold the same map or array twice are copied once per reference, so a few
  // statements can describe an exponentially large plain value; past this, runtime error 18.
  static constexpr std::uint64_t kMaxConvertedUnits = std::uint64_t{1} << 20;

  // Null → none; undefined → ""; maps → dictionaries; arrays → arrays (elements that convert
  // to none are left out); anything else its number reading unless NaN, else its string
  // reading. A container met again inside itself converts to none.
  static std::optional<platform::Value> objectFromRuntimeValue(const APMPValue& value,
                                                               APMPError* error);
  // Properties that convert to none are left out; the first error stops the conversion.
  static platform::Dictionary dictionaryFromMapValue(const APMPMapValue& map, APMPError* error);
};
