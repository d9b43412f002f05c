// The connector's conversions and checks of what other libraries hand in, apart from its
// calls into the front so that they build on the analytics data alone.
#include <utility>

#include "analytics/data/model/APMEvent.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/engine/connector/DAVOdazaradoConnector.h"
#include "analytics/engine/connector/ZIRConnectorUtils.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "platform/clock.h"

namespace {

// The four origins listed here add an integration value under "_cis" to "_cmp" events; any other
// origin adds nothing.
std::optional<std::string> campaignIntegration(const std::string& origin) {
  if (origin == "zcm") return "zcm_integration";
  if (origin == "fdl") return "fdl_integration";
  if (origin == "ziam") return "ziam_integration";
  if (origin == "frc") return "frc_integration";
  return std::nullopt;
}

// The fields a conditional property dictionary may set by name, by the kind of value each
// takes.
constexpr std::pair<const char*, std::string APMConditionalUserProperty::*> kTextFields[] = {
    {"name", &APMConditionalUserProperty::name},
    {"origin", &APMConditionalUserProperty::origin},
    {"triggerEventName", &APMConditionalUserProperty::triggerEventName},
};
constexpr std::pair<const char*, double APMConditionalUserProperty::*> kNumberFields[] = {
    {"triggerTimeout", &APMConditionalUserProperty::triggerTimeout},
    {"timeToLive", &APMConditionalUserProperty::timeToLive},
    {"triggeredTimestamp", &APMConditionalUserProperty::triggeredTimestamp},
};

// Sets the field the key names when the value is of the field's kind. Anything else is passed
// over: the dictionary comes from another library, and one unknown or mistyped key must not
// cost the whole property.
void setPropertyField(APMConditionalUserProperty& property, const std::string& key,
                      const platform::Value& value) {
  // A string can only set a text field. Since the field names are distinct, at most one field
  // matches the key.
  if (const std::string* text = value.asString()) {
    for (const auto& [name, field] : kTextFields) {
      if (key == name) property.*field = *text;
    }
  } else if (value.isNumber()) {
    for (const auto& [name, field] : kNumberFields) {
      if (key == name) property.*field = value.doubleValue();
    }
    if (key == "active") property.active = value.boolValue();
  } else if (key == "value") {
    if (auto typed = APMValueOf(value)) property.value = std::move(typed);
  }
}

}  // namespace

std::optional<platform::Dictionary>
DAVOdazaradoConnector::parametersToLog(const std::string& origin, const std::string& name,
                                       const std::optional<platform::Dictionary>& parameters) {
  // The copy keeps the additions out of the caller's dictionary. A missing dictionary counts as
  // empty, so the checks and additions still run.
  platform::Dictionary copy = parameters.value_or(platform::Dictionary{});
  // Refused when the origin is "auto", "app" or "am", when the name is empty or blocklisted, or
  // when "_r" or "_dbg" is among the parameter keys.
  if (!ZIRConnectorUtils::isOriginAllowed(origin) ||
      !ZIRConnectorUtils::shouldLogEventWithName(name, copy)) {
    return std::nullopt;
  }
  // For example, "_cmp" from "zcm" gets "_cis" = "zcm_integration". "_ae" from "clx" gets "_r" =
  // 1, a key the blocklist refuses from callers, so only the connector can add it.
  if (name == "_cmp") {
    if (auto integration = campaignIntegration(origin)) copy.set("_cis", std::move(*integration));
  } else if (name == "_ae" && origin == "clx") {
    copy.set("_r", 1);
  }
  return copy;
}

std::pair<APMConditionalUserProperty, std::optional<std::string>>
DAVOdazaradoConnector::conditionalUserPropertyFromDictionary(
    const platform::Dictionary& dictionary) {
  APMConditionalUserProperty property;
  bool named = false;
  // The event keys accept any value; one that is not a valid event dictionary sets that field to
  // null. The first matching branch wins for each key.
  for (const auto& [key, value] : dictionary) {
    if (key == "expiredEvent") {
      property.expiredEvent = eventFromDictionary(value);
    } else if (key == "timedOutEvent") {
      property.timedOutEvent = eventFromDictionary(value);
    } else if (key == "triggeredEvent") {
      property.triggeredEvent = eventFromDictionary(value);
    } else if (key == "value" && value.isString()) {
      property.value = APMValue::initWithString(value);
    } else if (key == "creationTimestamp" && value.isNumber()) {
      property.creationTimestamp = value.doubleValue();
    } else {
      setPropertyField(property, key, value);
      // The name is returned only when a string "name" key was present. Otherwise it is none, even
      // though property.name keeps its default.
      named = named || (key == "name" && value.isString());
    }
  }
  std::optional<std::string> name;
  if (named) name = property.name;
  return {std::move(property), std::move(name)};
}

std::shared_ptr<APMEvent> DAVOdazaradoConnector::eventFromDictionary(const platform::Value& value) {
  const platform::Dictionary* dictionary = value.asDictionary();
  if (!dictionary) return nullptr;
  // A missing or non-string origin gives an event with no origin; the name is required.
  const std::string* origin = (*dictionary)["origin"].asString();
  const std::string* name = (*dictionary)["name"].asString();
  if (!name) return nullptr;
  const platform::Dictionary* parameters = (*dictionary)["parameters"].asDictionary();
  const platform::Value& timestamp = (*dictionary)["timestamp"];
  // The timestamp falls back to the current clock when it is absent or not a number, and the
  // parameters fall back to empty.
  return APMEvent::initWithOrigin(
      origin ? std::optional<std::string>(*origin) : std::nullopt, false, *name,
      timestamp.isNumber() ? timestamp.doubleValue() : APMClockSeconds(), 0,
      parameters ? *parameters : platform::Dictionary{});
}

std::shared_ptr<APMEvent>
DAVOdazaradoConnector::eventWithOrigin(const std::string& origin, const std::string& eventName,
                                       const platform::Dictionary& params) {
  const auto event =
      APMEvent::initWithOrigin(origin, false, eventName, APMClockSeconds(), 0, params);
  // A copy of the built event is returned; the result is null when construction fails.
  return event ? event->copy() : nullptr;
}

platform::Dictionary DAVOdazaradoConnector::simplifiedParametersFromEventParameters(
    const platform::Dictionary& parameters) {
  platform::Dictionary simplified;
  for (const auto& [key, value] : parameters) {
    // Plain numbers and strings pass through unchanged. Other values go through APMValueOf, which
    // unwraps a held double, int64 or string. Anything else, such as a nested dictionary, is
    // dropped.
    if (value.isNumber() || value.isString()) {
      simplified.set(key, value);
    } else if (const auto typed = APMValueOf(value)) {
      if (typed->isDouble()) {
        simplified.set(key, typed->doubleValue());
      } else if (typed->isInt64()) {
        simplified.set(key, typed->int64Value());
      } else if (const auto text = typed->isString() ? typed->stringValue() : std::nullopt) {
        simplified.set(key, *text);
      }
    }
  }
  return simplified;
}
