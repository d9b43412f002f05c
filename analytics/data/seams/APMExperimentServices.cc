/*
 * Describes one SDK to the experiments and turns that description into the ClientProperty message
 * of a request. Every field but the name sits behind one mutex, each accessor locking it on its
 * own, and proto() reads fields through those accessors rather than the members. proto() picks a
 * diversion key, falling back to the analytics identity, writes the fixed fields, then one
 * CustomProperty per key of the static properties merged with the delegate's dynamic ones.
 */
#include "analytics/data/seams/APMExperimentServices.h"

#include "analytics/data/identity/APMIdentity.h"
#include "analytics/messages/APMPBMessageRuntime.h"
#include "analytics/messages/APMServices.h"
#include "platform/format.h"

namespace {

// ClientProperty and CustomProperty fields by index.
enum ClientPropertyField : std::int32_t {
  // Field indexes as the nano_set_* calls take them; changing one writes a different field of the
  // message.
  kClientSDKName = 0,
  kClientDiversionID = 1,
  kClientSDKVersion = 2,
  kClientAppID = 3,
  kClientCustomProperties = 4,
};
enum CustomPropertyField : std::int32_t { kCustomKey = 0, kCustomValue = 1 };

}  // namespace

std::shared_ptr<APMESDKProperty>
APMESDKProperty::initWithName(const std::optional<std::string>& name) {
  // Only a missing name fails; an empty string is accepted.
  if (!name) {
    APMServicesMonitor()->logWithLevel(1, 860000, "Cannot init SDK property with invalid name",
                                       {platform::Value()});
    return nullptr;
  }
  return std::make_shared<APMESDKProperty>(*name);
}

std::int64_t APMESDKProperty::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}
void APMESDKProperty::setVersion(std::int64_t version) {
  std::lock_guard lock(mutex_);
  version_ = version;
}
std::optional<std::string> APMESDKProperty::appID() const {
  std::lock_guard lock(mutex_);
  return appID_;
}
void APMESDKProperty::setAppID(std::optional<std::string> appID) {
  std::lock_guard lock(mutex_);
  appID_ = std::move(appID);
}
std::optional<std::string> APMESDKProperty::diversionKey() const {
  std::lock_guard lock(mutex_);
  return diversionKey_;
}
void APMESDKProperty::setDiversionKey(std::optional<std::string> diversionKey) {
  std::lock_guard lock(mutex_);
  diversionKey_ = std::move(diversionKey);
}
std::map<std::string, std::string> APMESDKProperty::customProperties() const {
  std::lock_guard lock(mutex_);
  return customProperties_;
}
void APMESDKProperty::setCustomProperties(std::map<std::string, std::string> customProperties) {
  std::lock_guard lock(mutex_);
  customProperties_ = std::move(customProperties);
}
std::shared_ptr<APMESDKPropertyProviderDelegate> APMESDKProperty::delegate() const {
  std::lock_guard lock(mutex_);
  return delegate_.lock();
}
void APMESDKProperty::setDelegate(const std::weak_ptr<APMESDKPropertyProviderDelegate>& delegate) {
  std::lock_guard lock(mutex_);
  delegate_ = delegate;
}

std::shared_ptr<APMPBClientProperty> APMESDKProperty::proto() const {
  // An empty key counts as none, so the identity's key is tried next.
  std::string key = diversionKey().value_or("");
  if (key.empty()) {
    if (const auto identity = APMIdentity::sharedInstance()) key = identity->diversionKey();
  }
  if (key.empty()) {
    APMServicesMonitor()->logWithLevel(1, 860001, "Diversion key is empty");
    return nullptr;
  }
  // A failed message creation gives null without a log.
  auto message = APMPBClientProperty::initWithMessageInfo(nullptr);
  if (!message) return nullptr;
  // For example key "k1" and name "sdk" give "k1-sdk".
  nano_set_string_field(message.get(), kClientDiversionID, platform::format("%@-%@", {key, name_}));
  nano_set_string_field(message.get(), kClientSDKName, name_);
  if (const auto app = appID()) nano_set_string_field(message.get(), kClientAppID, *app);
  nano_set_int64(message.get(), kClientSDKVersion, version());

  // The copy is taken and the lock released before the delegate runs, so the delegate may call
  // this property's accessors without deadlocking the non-recursive mutex.
  std::map<std::string, std::string> properties = customProperties();
  if (const auto provider = delegate()) {
    if (auto dynamic = provider->dynamicCustomPropertiesForSDKProperty(*this)) {
      // Dynamic values win: static {a: 1} with dynamic {a: 2, b: 3} gives {a: 2, b: 3}.
      for (auto& [dynamicKey, value] : *dynamic) properties[dynamicKey] = std::move(value);
    }
  }
  // Without any properties the array field stays unset.
  if (!properties.empty()) {
    NanoObjectArray entries;
    entries.reserve(properties.size());
    // std::map iterates in key order, so the entries go out sorted by key.
    for (const auto& [propertyKey, value] : properties) {
      auto entry = APMPBCustomProperty::initWithMessageInfo(nullptr);
      // An entry that cannot be created is skipped; the others are still sent.
      if (!entry) continue;
      nano_set_string_field(entry.get(), kCustomKey, propertyKey);
      nano_set_string_field(entry.get(), kCustomValue, value);
      entries.emplace_back(NanoMessagePtr(std::move(entry)));
    }
    nano_set_array(message.get(), kClientCustomProperties, &entries);
  }
  return message;
}
