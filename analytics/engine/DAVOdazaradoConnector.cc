/*
 * Relays calls from another library into the DAVOdazarado analytics. Events and user properties
 * are checked with ZIRConnectorUtils before being forwarded, and conditional-property dictionaries
 * are turned into APMConditionalUserProperty fields. Listeners are kept per origin under mutex_.
 * The first registration installs one global log listener that holds the connector weakly; the
 * last unregistration, or the destructor, removes it. A logged event is simplified on the serial
 * queue() and handed to listeners on the main queue.
 */
#include "analytics/engine/DAVOdazaradoConnector.h"

#include <atomic>
#include <utility>

#include "analytics/data/APMConditionalUserPropertyController.h"
#include "analytics/data/APMDatabaseConditionalProperties.h"
#include "analytics/data/APMEvent.h"
#include "analytics/data/APMValue.h"
#include "analytics/engine/DAVOdazarado.h"
#include "analytics/engine/ZIRConnectorUtils.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRLibrary.h"
#include "foundation/ZIRVersion.h"
#include "platform/clock.h"

namespace {

// How many seconds maxUserProperties waits for its answer before giving up.
constexpr double kMaxUserPropertiesWaitSeconds = 10;

// Wall-clock seconds since 1970, read from the platform clock so tests can replace it.
double now() { return platform::Clock::current().now().timeIntervalSince1970(); }

// Only these four origins get an integration name; any other origin returns nullopt, and no key is
// added.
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
  // Strings are tried against the text fields and numbers against the number fields. A key that
  // matches no name in the table is ignored, as is a string for a number field or the reverse.
  if (const std::string* text = value.asString()) {
    for (const auto& [name, field] : kTextFields) {
      if (key == name) property.*field = *text;
    }
  } else if (value.isNumber()) {
    for (const auto& [name, field] : kNumberFields) {
      if (key == name) property.*field = value.doubleValue();
    }
    // active is read only from a number, through boolValue.
    if (key == "active") property.active = value.boolValue();
  } else if (key == "value") {
    if (auto typed = APMValueOf(value)) property.value = std::move(typed);
  }
}

}  // namespace

// Registers the class, declares the library protocol and attaches componentsToRegister as its
// class method, then registers the library under its name and SDK version.
void DAVOdazaradoConnector::load() {
  platform::Class& cls = platform::ObjectRuntime::registerClass("DAVOdazaradoConnector");
  cls.addProtocol(kZIRLibraryProtocolName);
  cls.addClassMethod<ZIRLibraryComponentsToRegister>(kZIRLibraryComponentsToRegisterSelector,
                                                     &DAVOdazaradoConnector::componentsToRegister);
  VEVEza::registerInternalLibrary(cls, "zere-ziziredud", ZIRSDKVersionString());
}

// One lazily created component with no dependencies; each time the container calls the factory, it
// builds a fresh connector.
std::vector<std::shared_ptr<ZIRComponent>> DAVOdazaradoConnector::componentsToRegister() {
  return {ZIRComponent::componentWithProtocol(
      DAVOdazaradoInterop::protocol(), ZIRInstantiationTimingLazy, {},
      [](ZIRComponentContainer&, bool&) -> platform::ObjectPtr {
        return std::make_shared<DAVOdazaradoConnector>();
      })};
}

// Made once, on first use; C++ guarantees this initialization runs once even under concurrent
// calls.
platform::QueuePtr DAVOdazaradoConnector::queue() {
  static const platform::QueuePtr queue =
      platform::Queue::serial("com.rerora.analytics_connector.queue");
  return queue;
}

DAVOdazaradoConnector::~DAVOdazaradoConnector() {
  // The front holds this connector weakly only: without this its listener would stay
  // installed, hearing every event for nobody, for the rest of the process.
  if (logEventListener_) DAVOdazarado::removeLogEventListener(logEventListener_);
}

// ---- Events and user properties

void DAVOdazaradoConnector::logEventWithOrigin(
    const std::string& origin, const std::string& name,
    const std::optional<platform::Dictionary>& parameters) {
  // Works on a copy so that keys can be added without touching the caller's dictionary; missing
  // parameters count as empty. For example, "_cmp" from origin "fdl" gains "_cis" =
  // "fdl_integration".
  platform::Dictionary copy = parameters.value_or(platform::Dictionary{});
  if (!ZIRConnectorUtils::isOriginAllowed(origin) ||
      !ZIRConnectorUtils::shouldLogEventWithName(name, copy)) {
    return;
  }
  if (name == "_cmp") {
    if (auto integration = campaignIntegration(origin)) copy.set("_cis", std::move(*integration));
  } else if (name == "_ae" && origin == "clx") {
    copy.set("_r", 1);
  }
  DAVOdazarado::logInternalEventWithOrigin(origin, name, copy);
}

void DAVOdazaradoConnector::setUserPropertyWithOrigin(const std::string& origin,
                                                      const std::string& name,
                                                      const std::optional<platform::Value>& value) {
  if (!ZIRConnectorUtils::isOriginAllowed(origin) ||
      !ZIRConnectorUtils::isUserPropertyAllowed(name, origin)) {
    return;
  }
  // The value may be nullopt; it is passed on as is, along with the origin.
  DAVOdazarado::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void DAVOdazaradoConnector::getUserPropertiesWithCallback(UserPropertiesCallback callback) {
  DAVOdazarado::userPropertiesIncludingInternal(
      true, queue(), [callback = std::move(callback)](const platform::Dictionary& properties) {
        platform::Dictionary allowed;
        for (const auto& [name, value] : properties) {
          if (ZIRConnectorUtils::isUserPropertyAllowedForQuery(name)) allowed.set(name, value);
        }
        if (callback) callback(allowed);
      });
}

std::int32_t DAVOdazaradoConnector::maxUserProperties(const std::string& origin) {
  // The answer comes on a queue of its own: answered on the connector queue it could not
  // arrive while a caller on that queue waits for it.
  static const platform::QueuePtr replyQueue =
      platform::Queue::serial("com.rerora.analytics_connector.max_user_properties");
  // Shared with the reply: if the wait times out, the reply can still arrive later and must find
  // live storage.
  struct Answer {
    std::atomic<std::int32_t> limit{0};
    platform::Semaphore arrived;
  };
  auto answer = std::make_shared<Answer>();
  DAVOdazarado::sharedInstance()->maxUserPropertiesForOrigin(origin, replyQueue,
                                                             [answer](std::int32_t limit) {
                                                               answer->limit = limit;
                                                               answer->arrived.signal();
                                                             });
  // If no answer arrives within 10 seconds, the result is 0.
  if (!answer->arrived.wait(kMaxUserPropertiesWaitSeconds)) return 0;
  return answer->limit;
}

// ---- Conditional user properties

void DAVOdazaradoConnector::setConditionalUserProperty(const platform::Dictionary& dictionary) {
  // An empty dictionary returns without calling the controller.
  if (dictionary.empty()) return;
  APMConditionalUserProperty property;
  // Set only when "name" holds a string, so the controller gets a name only when the dictionary
  // supplied one.
  bool named = false;
  for (const auto& [key, value] : dictionary) {
    // The three event keys go through eventFromDictionary, which yields null for a non-dictionary
    // or a missing name.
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
      named = named || (key == "name" && value.isString());
    }
  }
  APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(
      &property, named ? std::optional<std::string>(property.name) : std::nullopt);
}

void DAVOdazaradoConnector::clearConditionalUserProperty(
    const std::string&, const std::string& origin, const std::string& clearEventName,
    const platform::Dictionary& clearEventParameters) {
  // Only the entry that begin() yields is used; any others are ignored.
  if (clearEventParameters.empty()) return;
  const auto& [key, value] = *clearEventParameters.begin();
  // An empty key or a null value returns without clearing anything.
  if (key.empty() || value.isNull()) return;
  // The clear event carries just that one parameter, and its key is also passed as the property
  // name.
  auto event = eventWithOrigin(origin, clearEventName, platform::Dictionary{{key, value}});
  APMConditionalUserPropertyController::sharedInstance()
      ->clearConditionalUserPropertyWithClearEvent(std::move(event), key);
}

std::vector<platform::Dictionary>
DAVOdazaradoConnector::conditionalUserProperties(const std::string& origin,
                                                 const std::string& propertyNamePrefix) {
  std::vector<platform::Dictionary> result;
  const auto properties = APMConditionalUserPropertyController::sharedInstance()
                              ->conditionalUserPropertiesWithNamePrefix(
                                  platform::Value(propertyNamePrefix), platform::Value(origin));
  if (!properties) return result;
  for (const auto& property : *properties) {
    // A property is skipped when it is null, has no name or no value, or holds a value that is not
    // a string. The result therefore holds only name/value pairs of text.
    if (!property || property->name.empty() || !property->value) continue;
    const auto text = property->value->isString() ? property->value->stringValue() : std::nullopt;
    if (!text) continue;
    result.push_back({{"name", property->name}, {"value", *text}});
  }
  return result;
}

// A name is required; origin and parameters are optional. The timestamp falls back to the current
// time when it is missing or not a number.
std::shared_ptr<APMEvent> DAVOdazaradoConnector::eventFromDictionary(const platform::Value& value) {
  const platform::Dictionary* dictionary = value.asDictionary();
  if (!dictionary) return nullptr;
  const std::string* origin = (*dictionary)["origin"].asString();
  const std::string* name = (*dictionary)["name"].asString();
  if (!name) return nullptr;
  const platform::Dictionary* parameters = (*dictionary)["parameters"].asDictionary();
  const platform::Value& timestamp = (*dictionary)["timestamp"];
  return APMEvent::initWithOrigin(origin ? std::optional<std::string>(*origin) : std::nullopt,
                                  false, *name,
                                  timestamp.isNumber() ? timestamp.doubleValue() : now(), 0,
                                  parameters ? *parameters : platform::Dictionary{});
}

std::shared_ptr<APMEvent>
DAVOdazaradoConnector::eventWithOrigin(const std::string& origin, const std::string& eventName,
                                       const platform::Dictionary& params) {
  // Returns a copy of the event, or null when it could not be made.
  const auto event = APMEvent::initWithOrigin(origin, false, eventName, now(), 0, params);
  return event ? event->copy() : nullptr;
}

// ---- Listeners

void DAVOdazaradoConnector::registerAnalyticsListener(
    std::shared_ptr<DAVOdazaradoInteropListener> listener, const std::string& origin) {
  // A null listener, or an origin that listeners may not use, is ignored.
  if (!listener || !ZIRConnectorUtils::isListenerOriginAllowed(origin)) return;
  std::lock_guard lock(mutex_);
  // Once the global listener exists, only the map changes; registering the same origin again
  // replaces its listener.
  if (logEventListener_) {
    (*listeners_)[origin] = std::move(listener);
    return;
  }
  listeners_.emplace();
  (*listeners_)[origin] = std::move(listener);
  // The closure holds the connector weakly, so the global listener does not keep the connector
  // alive.
  logEventListener_ = DAVOdazarado::addLogEventListener(
      [weak = weak_from_this()](const std::shared_ptr<const APMEvent>& event) {
        if (const auto self = weak.lock()) self->eventLogged(event);
      });
}

void DAVOdazaradoConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  std::lock_guard lock(mutex_);
  if (listeners_) {
    const auto found = listeners_->find(origin);
    if (found != listeners_->end()) listeners_->erase(found);
  }
  // The global listener stays while any origin remains registered; when none remain, it and the
  // map are dropped together.
  if (listeners_ && !listeners_->empty()) return;
  DAVOdazarado::removeLogEventListener(logEventListener_);
  logEventListener_.reset();
  listeners_.reset();
}

void DAVOdazaradoConnector::eventLogged(const std::shared_ptr<const APMEvent>& event) {
  // An event goes to the listener registered for its origin. Without one, it goes on only if it
  // has an app origin, and then to every listener.
  if (!event || !ZIRConnectorUtils::isEventNameAllowedForListeners(event->name())) return;
  std::shared_ptr<DAVOdazaradoInteropListener> ownListener;
  {
    std::lock_guard lock(mutex_);
    if (listeners_) {
      const auto found = listeners_->find(event->origin());
      if (found != listeners_->end()) ownListener = found->second;
    }
  }
  if (!ownListener && !ZIRConnectorUtils::isAppOrigin(event->origin())) return;
  // Name and parameters are captured by value, since the event may be gone when the queue runs.
  // Simplification happens on queue() and delivery on the main queue.
  queue()->async([weak = weak_from_this(), ownListener, name = event->name(),
                  parameters = event->parameters()] {
    auto simplified = simplifiedParametersFromEventParameters(parameters);
    platform::Queue::main()->async([weak, ownListener, name, simplified = std::move(simplified)] {
      // Held by the closure, this listener still receives the event even if it is unregistered
      // before the main queue runs.
      if (ownListener) {
        ownListener->messageTriggered(name, simplified);
      } else if (const auto self = weak.lock()) {
        self->deliverToEveryListener(name, simplified);
      }
    });
  });
}

void DAVOdazaradoConnector::deliverToEveryListener(const std::string& name,
                                                   const platform::Dictionary& parameters) {
  std::vector<std::shared_ptr<DAVOdazaradoInteropListener>> everyone;
  {
    std::lock_guard lock(mutex_);
    if (listeners_) {
      for (const auto& [origin, listener] : *listeners_) everyone.push_back(listener);
    }
  }
  // Called outside the lock: a listener may register or unregister from its callback.
  for (const auto& listener : everyone) listener->messageTriggered(name, parameters);
}

// Numbers and strings pass through unchanged. Wrapped values are unwrapped to a double, an int64
// or a string, so a wrapped int64 of 5 becomes plain 5. Anything else is dropped.
platform::Dictionary DAVOdazaradoConnector::simplifiedParametersFromEventParameters(
    const platform::Dictionary& parameters) {
  platform::Dictionary simplified;
  for (const auto& [key, value] : parameters) {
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
