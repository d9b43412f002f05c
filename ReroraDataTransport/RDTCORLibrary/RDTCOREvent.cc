/*
 * Builds, copies, compares and archives events, and reads and rewrites the JSON object kept in an
 * event's custom bytes. Creation checks the mapping ID and target, then stamps a fresh ID, the
 * default tier and an expiry; setDataObject captures the payload's transport bytes, which hashing,
 * equality and the archive then use in place of the object. Each custom-bytes accessor parses the
 * bytes afresh, changes the one key it owns and writes the whole object back, leaving the bytes as
 * they were when they do not parse. load must run before events are unarchived, so that their
 * classes are registered for secure coding.
 */
#include "ReroraDataTransport/RDTCORLibrary/RDTCOREvent.h"

#include <charconv>
#include <functional>
#include <string_view>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORConsoleLogger.h"
#include "ReroraDataTransport/RDTCORLibrary/RDTCORPlatform.h"
#include "platform/base64.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/uuid.h"
#include "platform/value.h"

namespace {

// Where creation reports its failed checks.
constexpr const char* kEventSourceFile = "ReroraDataTransport/RDTCORLibrary/RDTCOREvent";
// Reported with kEventSourceFile as the location of the mapping-ID check and the target check in
// initWithMappingID.
constexpr long kMappingIDCheckLine = 38;
constexpr long kTargetCheckLine = 39;

// The object's address, so debug logs can tell an event from its copy.
std::string describe(const void* event) { return platform::format("<RDTCOREvent: %p>", {event}); }

std::size_t hashOf(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }
// Absent data hashes as 0, so it adds nothing to the XOR in RDTCOREvent::hash.
std::size_t hashOf(const std::optional<platform::Data>& data) {
  if (!data) return 0;
  return hashOf(std::string_view(reinterpret_cast<const char*>(data->bytes()), data->length()));
}

// The custom bytes as a JSON object: none without custom bytes; an error for bytes that are
// not a JSON object.
struct ParsedCustomBytes {
  std::optional<platform::Dictionary> object;
  platform::ErrorPtr error;
};

// No bytes gives neither object nor error. Bytes that parse to something other than an object,
// such as a JSON array, give the parser's error, or a made-up one when the parser reported none.
ParsedCustomBytes parseCustomBytes(const std::optional<platform::Data>& bytes) {
  ParsedCustomBytes parsed;
  if (!bytes) return parsed;
  platform::ErrorPtr error;
  const auto value = platform::json::parse(*bytes, {}, &error);
  if (!value || !value->asDictionary()) {
    parsed.error = error ? error
                         : platform::makeError("NSCocoaErrorDomain", platform::json::kJSONErrorCode,
                                               {{"NSDebugDescription", "not a JSON object"}});
    return parsed;
  }
  parsed.object = *value->asDictionary();
  return parsed;
}

// Strictly decimal, as a number formatter reads it.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // from_chars takes no leading '+', so it is dropped here first: "+42" reads as 42. "42x", " 42",
  // "" and "+" all fail, and so does a number beyond int64, through from_chars' out-of-range
  // error.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::int64_t number = 0;
  const auto [next, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || ec != std::errc() || next != text.data() + text.size()) return std::nullopt;
  return number;
}

// The value, or nil (which a null record stands for) when absent.
template <typename T> platform::ArchivedObject orNil(const std::optional<T>& value) {
  // An empty optional becomes a null record, so the key is still written and decodes as missing.
  if (!value) return platform::SecureCodingPtr();
  return platform::Value(*value);
}

}  // namespace

std::shared_ptr<RDTCORProductData> RDTCORProductData::copy() const {
  return std::make_shared<RDTCORProductData>(productID_);
}

void RDTCORProductData::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeInt64(kRDTCORProductDataProductIDKey, productID_);
}

// The value was written from a 32-bit field and is narrowed back to one.
platform::SecureCodingPtr RDTCORProductData::initWithCoder(platform::KeyedUnarchiver& coder) {
  return std::make_shared<RDTCORProductData>(
      static_cast<std::int32_t>(coder.decodeInt64(kRDTCORProductDataProductIDKey)));
}

// The clock is loaded first because the event archive holds a clock snapshot.
void RDTCOREvent::load() {
  RDTCORClock::load();
  platform::registerSecureCodingClass(kRDTCORProductDataClassName,
                                      &RDTCORProductData::initWithCoder);
  platform::registerSecureCodingClass(kRDTCOREventClassName, &RDTCOREvent::initWithCoder);
}

// A UUID string of 36 characters loses its four hyphens, leaving 32.
std::string RDTCOREvent::nextEventID() {
  std::string id = platform::UUID::random().string();
  std::erase(id, '-');
  return id;
}

std::shared_ptr<RDTCOREvent> RDTCOREvent::initWithMappingID(
    std::string mappingID, std::shared_ptr<RDTCORProductData> productData, RDTCORTarget target) {
  // This check only reports; its return comes after the target check, so both failures are
  // reported when both hold.
  if (mappingID.empty()) {
    RDTCORAssertionFailed(kEventSourceFile, kMappingIDCheckLine, "Please give a valid mapping ID");
  }
  if (target <= 0) {
    RDTCORAssertionFailed(kEventSourceFile, kTargetCheckLine, "A target cannot be negative or 0");
    return nullptr;
  }
  if (mappingID.empty()) return nullptr;
  auto event = std::make_shared<RDTCOREvent>();
  event->eventID_ = nextEventID();
  event->mappingID_ = std::move(mappingID);
  event->productData_ = std::move(productData);
  event->target_ = target;
  event->qosTier_ = RDTCOREventQoSDefault;
  // Expiry is creation time plus 604800 seconds, so an event made now expires seven days from now.
  event->expirationDate_ =
      platform::Clock::current().now().addingTimeInterval(kRDTCOREventLifetimeSeconds);
  RDTCORLogDebug("Event %@ created. ID:%@ mappingID: %@ target:%ld",
                 {describe(event.get()), event->eventID_, event->mappingID_, target});
  return event;
}

std::shared_ptr<RDTCOREvent> RDTCOREvent::initWithMappingID(std::string mappingID,
                                                            RDTCORTarget target) {
  return initWithMappingID(std::move(mappingID), nullptr, target);
}

std::shared_ptr<RDTCOREvent>
RDTCOREvent::eventWithMetrics(std::shared_ptr<RDTCOREventDataObject> metrics, RDTCORTarget target) {
  auto event = initWithMappingID(kRDTCORMetricsMappingID, target);
  if (event) event->setDataObject(std::move(metrics));
  return event;
}

// Built through initWithMappingID, so the copy gets a new expiry and is nullptr when this event's
// mapping ID is empty or its target is not positive. The ID is overwritten afterwards, and the
// serialized bytes are computed again from the data object, not copied.
std::shared_ptr<RDTCOREvent> RDTCOREvent::copy() const {
  auto copy = initWithMappingID(mappingID_, productData_, target_);
  if (!copy) return nullptr;
  copy->eventID_ = eventID_;
  copy->setDataObject(dataObject_);
  copy->qosTier_ = qosTier_;
  copy->clockSnapshot_ = clockSnapshot_;
  copy->customBytes_ = customBytes_;
  copy->committingPath_ = committingPath_;
  RDTCORLogDebug("Copying event %@ to event %@", {describe(this), describe(copy.get())});
  return copy;
}

// The bytes are taken once, at set time; later changes inside the object are not seen until it is
// set again.
void RDTCOREvent::setDataObject(std::shared_ptr<RDTCOREventDataObject> dataObject) {
  dataObject_ = std::move(dataObject);
  serializedDataObjectBytes_ =
      dataObject_ ? std::optional<platform::Data>(dataObject_->transportBytes()) : std::nullopt;
}

// The code is kept as a decimal string: {"event_code_info":"123"} gives 123, while a JSON number
// under the key gives none, since asString finds no string.
std::optional<std::int64_t> RDTCOREvent::eventCode() const {
  const ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (parsed.error) {
    RDTCORLogDebug("Error when getting an event's event_code: %@", {RDTCORErrorText(parsed.error)});
    return std::nullopt;
  }
  if (!parsed.object) return std::nullopt;
  const std::string* text = (*parsed.object)[kRDTCOREventCodeInfoKey].asString();
  return text ? parseDecimal(*text) : std::nullopt;
}

// Bytes that do not parse are left untouched. A null code erases the key but keeps the object, so
// {} may be written back; a value is stored as text, 123 becoming "123".
void RDTCOREvent::setEventCode(std::optional<std::int64_t> eventCode) {
  ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (parsed.error) {
    RDTCORLogDebug("Error when setting an event's event_code: %@", {RDTCORErrorText(parsed.error)});
    return;
  }
  if (!eventCode) {
    if (!parsed.object) return;
    parsed.object->erase(kRDTCOREventCodeInfoKey);
  } else {
    if (!parsed.object) parsed.object.emplace();
    parsed.object->set(kRDTCOREventCodeInfoKey, std::to_string(*eventCode));
  }
  platform::ErrorPtr error;
  customBytes_ = platform::json::writeData(platform::Value(std::move(*parsed.object)), {}, &error);
  // writeData's result is assigned either way, so a failed write leaves the event with no custom
  // bytes.
  if (!customBytes_) {
    RDTCORLogDebug("Error when setting an event's event_code: %@", {RDTCORErrorText(error)});
  }
}

std::optional<platform::Data> RDTCOREvent::networkConnectionInfoData() const {
  const ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (parsed.error) {
    RDTCORLogDebug("Error when getting an event's network_connection_info: %@",
                   {RDTCORErrorText(parsed.error)});
    return std::nullopt;
  }
  if (!parsed.object) return std::nullopt;
  const std::string* text = (*parsed.object)[kRDTCORNetworkConnectionInfoKey].asString();
  return text ? platform::base64::decode(*text) : std::nullopt;
}

// None is ignored rather than clearing the key. The data is stored base64-encoded, because JSON
// strings cannot carry raw bytes.
void RDTCOREvent::setNetworkConnectionInfoData(const std::optional<platform::Data>& data) {
  if (!data) return;
  ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (parsed.error) {
    RDTCORLogDebug("Error when setting an event's network_connection_info: %@",
                   {RDTCORErrorText(parsed.error)});
    return;
  }
  if (!parsed.object) parsed.object.emplace();
  parsed.object->set(kRDTCORNetworkConnectionInfoKey, platform::base64::encode(*data));
  platform::ErrorPtr error;
  customBytes_ = platform::json::writeData(platform::Value(std::move(*parsed.object)), {}, &error);
  if (!customBytes_) {
    RDTCORLogDebug("Error when setting an event's network_connection_info: %@",
                   {RDTCORErrorText(error)});
  }
}

// False when there are no custom bytes or they cannot be read as an object.
bool RDTCOREvent::needsNetworkConnectionInfoPopulated() const {
  const ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (parsed.error) {
    RDTCORLogDebug("Error when checking the event for needs_network_connection_info: %@",
                   {RDTCORErrorText(parsed.error)});
    return false;
  }
  if (!parsed.object) return false;
  return (*parsed.object)[kRDTCORNeedsNetworkConnectionInfoKey].boolValue();
}

// True adds the flag to the existing object. False rebuilds the object with only the event code,
// dropping the flag, the network info and every other key; with no event code (or no object) the
// bytes are left as they were.
void RDTCOREvent::setNeedsNetworkConnectionInfoPopulated(bool needsNetworkInfo) {
  ParsedCustomBytes parsed = parseCustomBytes(customBytes_);
  if (parsed.error) {
    RDTCORLogDebug("Error when setting the event for needs_network_connection_info: %@",
                   {RDTCORErrorText(parsed.error)});
    return;
  }
  platform::Dictionary object;
  if (needsNetworkInfo) {
    if (parsed.object) object = std::move(*parsed.object);
    object.set(kRDTCORNeedsNetworkConnectionInfoKey, true);
  } else {
    if (!parsed.object) return;
    const platform::Value* code = parsed.object->find(kRDTCOREventCodeInfoKey);
    if (!code) return;
    object.set(kRDTCOREventCodeInfoKey, *code);
  }
  platform::ErrorPtr error;
  customBytes_ = platform::json::writeData(platform::Value(std::move(object)), {}, &error);
  if (!customBytes_) {
    RDTCORLogDebug("Error when setting the event for needs_network_connection_info: %@",
                   {RDTCORErrorText(error)});
  }
}

// Fields are hashed separately and XORed. Only fields that isEqual compares are used, so equal
// events hash alike; custom bytes, expiry and committing path are left out of both.
std::size_t RDTCOREvent::hash() const {
  return hashOf(eventID_) ^ hashOf(mappingID_) ^ (productData_ ? productData_->hash() : 0) ^
         (clockSnapshot_ ? clockSnapshot_->hash() : 0) ^ hashOf(serializedDataObjectBytes_) ^
         std::hash<std::int64_t>{}(target_) ^ std::hash<std::int64_t>{}(qosTier_);
}

// Two absent product datas or clocks count as equal; one absent and one present do not.
bool RDTCOREvent::isEqual(const RDTCOREvent& other) const {
  const auto sameProduct = productData_ && other.productData_
                               ? productData_->isEqual(*other.productData_)
                               : productData_ == other.productData_;
  const auto sameClock = clockSnapshot_ && other.clockSnapshot_
                             ? clockSnapshot_->isEqual(*other.clockSnapshot_)
                             : clockSnapshot_ == other.clockSnapshot_;
  return eventID_ == other.eventID_ && mappingID_ == other.mappingID_ && target_ == other.target_ &&
         qosTier_ == other.qosTier_ && sameProduct && sameClock &&
         serializedDataObjectBytes_ == other.serializedDataObjectBytes_;
}

// Product data and clock go in even when null; the optional fields go in as null records when
// absent.
void RDTCOREvent::encodeWithCoder(platform::KeyedArchiver& coder) const {
  coder.encodeObject(kRDTCOREventEventIDKey, platform::Value(eventID_));
  coder.encodeObject(kRDTCOREventMappingIDKey, platform::Value(mappingID_));
  coder.encodeObject(kRDTCOREventProductDataKey, platform::SecureCodingPtr(productData_));
  coder.encodeInt64(kRDTCOREventTargetKey, target_);
  coder.encodeInt64(kRDTCOREventQoSTierKey, qosTier_);
  coder.encodeObject(kRDTCOREventClockSnapshotKey, platform::SecureCodingPtr(clockSnapshot_));
  coder.encodeObject(kRDTCOREventCustomDataKey, orNil(customBytes_));
  coder.encodeObject(kRDTCOREventExpirationDateKey, orNil(expirationDate_));
  coder.encodeObject(kRDTCOREventSerializedDataObjectBytesKey, orNil(serializedDataObjectBytes_));
}

// Each decode names the only class allowed under its key; anything else decodes as absent.
platform::SecureCodingPtr RDTCOREvent::initWithCoder(platform::KeyedUnarchiver& coder) {
  // Made once: every stored event of a batch is decoded here. Never destroyed, as the store's
  // queue may still decode while the process exits.
  static const auto* const dataClasses = new platform::ClassSet{platform::kDataClassName};
  static const auto* const productDataClasses = new platform::ClassSet{kRDTCORProductDataClassName};
  static const auto* const clockClasses = new platform::ClassSet{kRDTCORClockClassName};
  // A value under the key that is not data gives none, just as a missing key does.
  const auto dataUnder = [&coder](const char* key) -> std::optional<platform::Data> {
    const auto object = coder.decodeObject(key, *dataClasses);
    const platform::Value* value = platform::valueOf(object);
    const platform::Data* data = value ? value->asData() : nullptr;
    return data ? std::optional<platform::Data>(*data) : std::nullopt;
  };
  auto event = std::make_shared<RDTCOREvent>();
  event->serializedDataObjectBytes_ = dataUnder(kRDTCOREventSerializedDataObjectBytesKey);
  // An event without payload bytes has nothing to upload and is not rebuilt.
  if (!event->serializedDataObjectBytes_) return nullptr;
  auto eventID = coder.decodeString(kRDTCOREventEventIDKey);
  auto mappingID = coder.decodeString(kRDTCOREventMappingIDKey);
  // The platform's strings are always Unicode; bytes that are not could never be written again.
  // An ID that is there but empty names no event and no file: no event was stored with it.
  if ((eventID && (eventID->empty() || !platform::text::isValidUTF8(*eventID))) ||
      (mappingID && !platform::text::isValidUTF8(*mappingID))) {
    return nullptr;
  }
  // A missing event ID gets a fresh one; a missing mapping ID becomes empty.
  event->eventID_ = eventID ? std::move(*eventID) : nextEventID();
  event->mappingID_ = mappingID ? std::move(*mappingID) : std::string();
  event->productData_ = platform::recordAs<RDTCORProductData>(
      coder.decodeObject(kRDTCOREventProductDataKey, *productDataClasses));
  event->target_ = coder.decodeInt64(kRDTCOREventTargetKey);
  event->qosTier_ = coder.decodeInt64(kRDTCOREventQoSTierKey);
  event->clockSnapshot_ = platform::recordAs<RDTCORClock>(
      coder.decodeObject(kRDTCOREventClockSnapshotKey, *clockClasses));
  event->customBytes_ = dataUnder(kRDTCOREventCustomDataKey);
  event->expirationDate_ = coder.decodeDate(kRDTCOREventExpirationDateKey);
  return event;
}
