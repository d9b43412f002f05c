/*
 * Creates validated user attributes and turns them into their protocol-buffer message.
 * initWithOrigin checks the name and the value with the data type validator before building.
 * protoUserAttribute writes the name, one value field chosen by the value's type, and the set time
 * in milliseconds.
 */
#include "analytics/data/model/APMUserAttribute.h"

#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/messages/APMPBFieldIndexes.h"

namespace {

using namespace APMPBUserAttributeFields;

}  // namespace

std::shared_ptr<const APMUserAttribute>
APMUserAttribute::initWithOrigin(std::optional<std::string> origin, const std::string& name,
                                 const std::optional<platform::Value>& value,
                                 double lastSetTimestamp) {
  const platform::Value nameObject(name);
  // The value is checked with the name alongside it, so a value may be valid for one property and
  // refused for another.
  if (!APMDataTypeValidator::isValidInternalUserAttributeName(nameObject) ||
      !APMDataTypeValidator::isValidInternalUserAttributeValue(value, nameObject))
    return nullptr;
  return std::shared_ptr<const APMUserAttribute>(
      new APMUserAttribute(std::move(origin), name, APMValueOf(*value), lastSetTimestamp));
}

// Names beginning with "_" belong to the client, and an empty name is not public.
bool APMUserAttribute::isPublic() const { return !name_.empty() && name_.front() != '_'; }

std::shared_ptr<APMPBUserAttribute> APMUserAttribute::protoUserAttribute() const {
  auto proto = APMPBUserAttribute::initWithMessageInfo(nullptr);
  if (proto == nullptr) return nullptr;
  nano_set_string_field(proto.get(), kName, name_);
  // At most one value field is set. A value that is neither double, int64 nor string, such as an
  // array, leaves all of them unset.
  if (value_->isDouble()) {
    nano_set_double_field(proto.get(), kDoubleValue, value_->doubleValue());
  } else if (value_->isInt64()) {
    nano_set_int64(proto.get(), kIntValue, value_->int64Value());
  } else if (const auto text = value_->stringValue()) {
    nano_set_string_field(proto.get(), kStringValue, *text);
  }
  // The stored time is in seconds and the message carries milliseconds.
  nano_set_int64(proto.get(), kSetTimestampMillis, APMMillisecondsFromSeconds(lastSetTimestamp_));
  return proto;
}
