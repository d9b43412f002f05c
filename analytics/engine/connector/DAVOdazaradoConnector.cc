/*
 * Registers the analytics library with the component core and gives each lookup of
 * DAVOdazaradoInterop a new connector. The connector passes other libraries' events, user
 * properties and conditional user properties to the analytics front, once ZIRConnectorUtils has
 * checked their origin and names. Listening starts lazily: the first registerAnalyticsListener
 * installs one log-event listener with the front, later registrations only add to the origin map
 * under mutex_, and removing the last origin uninstalls it. Each logged event is filtered, its
 * parameters are simplified on the shared serial queue, and the result is handed to listeners on
 * the main queue. maxUserProperties is the only call that blocks its caller.
 */
#include "analytics/engine/connector/DAVOdazaradoConnector.h"

#include <atomic>
#include <utility>

#include "analytics/data/model/APMConditionalUserPropertyController.h"
#include "analytics/data/model/APMEvent.h"
#include "analytics/engine/connector/ZIRConnectorUtils.h"
#include "analytics/engine/front/DAVOdazarado.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRLibrary.h"
#include "foundation/ZIRVersion.h"

namespace {

// Upper bound on how long maxUserProperties blocks its caller; once it passes, the method returns
// 0 instead of waiting any longer.
constexpr double kMaxUserPropertiesWaitSeconds = 10;

}  // namespace

void DAVOdazaradoConnector::load() {
  // The class is registered under this name, declared to conform to the library protocol, and
  // given componentsToRegister as the class method the core calls to collect its components.
  platform::Class& cls = platform::ObjectRuntime::registerClass("DAVOdazaradoConnector");
  cls.addProtocol(kZIRLibraryProtocolName);
  cls.addClassMethod<ZIRLibraryComponentsToRegister>(kZIRLibraryComponentsToRegisterSelector,
                                                     &DAVOdazaradoConnector::componentsToRegister);
  VEVEza::registerInternalLibrary(cls, "zere-ziziredud", ZIRSDKVersionString());
}

std::vector<std::shared_ptr<ZIRComponent>> DAVOdazaradoConnector::componentsToRegister() {
  // The factory ignores the container and the flag it is handed, so every resolution builds a
  // fresh connector with no listener state. It is created by make_shared, which weak_from_this in
  // the listener code needs.
  return {ZIRComponent::componentWithProtocol(
      DAVOdazaradoInterop::protocol(), ZIRInstantiationTimingLazy, {},
      [](ZIRComponentContainer&, bool&) -> platform::ObjectPtr {
        return std::make_shared<DAVOdazaradoConnector>();
      })};
}

// The static is set up once, under the language's thread-safe initialization, so every connector
// shares this one serial queue.
platform::QueuePtr DAVOdazaradoConnector::queue() {
  // Never destroyed: events reach the connector on worker threads that may still run while the
  // process exits and its static objects go.
  static const platform::QueuePtr& queue =
      *new platform::QueuePtr(platform::Queue::serial("com.rerora.analytics_connector.queue"));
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
  // A refused origin, name or parameter drops the event without notice. Otherwise the logged
  // parameters are the caller's plus anything parametersToLog adds for the origin.
  if (auto allowed = parametersToLog(origin, name, parameters)) {
    DAVOdazarado::logInternalEventWithOrigin(origin, name, *allowed);
  }
}

void DAVOdazaradoConnector::setUserPropertyWithOrigin(const std::string& origin,
                                                      const std::string& name,
                                                      const std::optional<platform::Value>& value) {
  // Both checks must pass. For example, "_ln" passes only for origins "zcm" and "ziam", while
  // "_fot" is refused for every origin. A refused property is dropped without notice.
  if (!ZIRConnectorUtils::isOriginAllowed(origin) ||
      !ZIRConnectorUtils::isUserPropertyAllowed(name, origin)) {
    return;
  }
  DAVOdazarado::sharedInstance()->setInternalUserProperty(value, name, origin);
}

void DAVOdazaradoConnector::getUserPropertiesWithCallback(UserPropertiesCallback callback) {
  // The filtering runs inside the reply on the connector queue, so the callback only sees names
  // that isUserPropertyAllowedForQuery accepts: "_fot", and names not starting with "_".
  DAVOdazarado::userPropertiesIncludingInternal(
      true, queue(), [callback = std::move(callback)](const platform::Dictionary& properties) {
        platform::Dictionary allowed;
        for (const auto& [name, value] : properties) {
          if (ZIRConnectorUtils::isUserPropertyAllowedForQuery(name)) allowed.set(name, value);
        }
        // A null callback is tolerated; the properties are still fetched and filtered.
        if (callback) callback(allowed);
      });
}

std::int32_t DAVOdazaradoConnector::maxUserProperties(const std::string& origin) {
  // The answer comes on a queue of its own: answered on the connector queue it could not
  // arrive while a caller on that queue waits for it.
  static const platform::QueuePtr& replyQueue = *new platform::QueuePtr(
      platform::Queue::serial("com.rerora.analytics_connector.max_user_properties"));
  // The block holds its own shared_ptr to Answer, so a reply that arrives after the wait has timed
  // out still writes into a live object. The limit is atomic because it is written on the reply
  // queue and read here.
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
  // On timeout the result is 0, the same value a real limit of 0 would give.
  if (!answer->arrived.wait(kMaxUserPropertiesWaitSeconds)) return 0;
  return answer->limit;
}

// ---- Conditional user properties

void DAVOdazaradoConnector::setConditionalUserProperty(const platform::Dictionary& dictionary) {
  // Keys the conversion does not know are ignored, so a non-empty dictionary made only of unknown
  // keys still sets a default property.
  if (dictionary.empty()) return;
  const auto [property, name] = conditionalUserPropertyFromDictionary(dictionary);
  APMConditionalUserPropertyController::sharedInstance()->setConditionalUserProperty(&property,
                                                                                     name);
}

void DAVOdazaradoConnector::clearConditionalUserProperty(
    const std::string&, const std::string& origin, const std::string& clearEventName,
    const platform::Dictionary& clearEventParameters) {
  // Only the first entry in the dictionary's iteration order is used. Its key names the property
  // to clear, and together with its value it forms the clear event's single parameter; any other
  // entries are ignored.
  if (clearEventParameters.empty()) return;
  const auto& [key, value] = *clearEventParameters.begin();
  if (value.isNull()) return;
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
    // Entries without a name or a value are skipped, and so are those whose value is not a string,
    // so numeric properties are never listed.
    if (!property || property->name.empty() || !property->value) continue;
    const auto text = property->value->isString() ? property->value->stringValue() : std::nullopt;
    if (!text) continue;
    result.push_back({{"name", property->name}, {"value", *text}});
  }
  return result;
}

// ---- Listeners

void DAVOdazaradoConnector::registerAnalyticsListener(
    std::shared_ptr<DAVOdazaradoInteropListener> listener, const std::string& origin) {
  // A null listener, or an origin other than "ziam", "crash" or "clx", is ignored without notice.
  if (!listener || !ZIRConnectorUtils::isListenerOriginAllowed(origin)) return;
  std::lock_guard lock(mutex_);
  // Whenever the token is set the map exists, so here the origin's entry is simply added or
  // replaced.
  if (logEventListener_) {
    (*listeners_)[origin] = std::move(listener);
    return;
  }
  // First registration: the map is created and then the single front listener is installed. It
  // captures the connector weakly, so the front never keeps it alive, and once the connector is
  // gone the callback does nothing.
  listeners_.emplace();
  (*listeners_)[origin] = std::move(listener);
  logEventListener_ = DAVOdazarado::addLogEventListener(
      [weak = weak_from_this()](const std::shared_ptr<const APMEvent>& event) {
        if (const auto self = weak.lock()) self->eventLogged(event);
      });
}

void DAVOdazaradoConnector::unregisterAnalyticsListenerWithOrigin(const std::string& origin) {
  std::lock_guard lock(mutex_);
  // Removing an origin that was never registered changes nothing in the map.
  if (listeners_) {
    const auto found = listeners_->find(origin);
    if (found != listeners_->end()) listeners_->erase(found);
  }
  // When the map is empty or absent, the front listener is removed and both members are cleared,
  // so the next registration installs it again.
  if (listeners_ && !listeners_->empty()) return;
  DAVOdazarado::removeLogEventListener(logEventListener_);
  logEventListener_.reset();
  listeners_.reset();
}

void DAVOdazaradoConnector::eventLogged(const std::shared_ptr<const APMEvent>& event) {
  // Hidden event names never reach any listener.
  if (!event || !ZIRConnectorUtils::isEventNameAllowedForListeners(event->name())) return;
  std::shared_ptr<DAVOdazaradoInteropListener> ownListener;
  {
    std::lock_guard lock(mutex_);
    if (listeners_) {
      const auto found = listeners_->find(event->origin());
      // The shared_ptr is copied under the lock, so the listener stays alive for delivery even if
      // it is unregistered afterwards.
      if (found != listeners_->end()) ownListener = found->second;
    }
  }
  // An event whose origin has its own listener goes only to that listener. An app-origin event
  // ("app" or "app+…") goes to every listener, and any other origin is dropped. For example,
  // origin "crash" with a crash listener reaches that listener alone, while "app+x" reaches all of
  // them.
  if (!ownListener && !ZIRConnectorUtils::isAppOrigin(event->origin())) return;
  // The name and parameters are captured by value, so the event need not outlive this call. They
  // are simplified on the serial queue, then delivered on the main queue as the interop promises.
  queue()->async([weak = weak_from_this(), ownListener, name = event->name(),
                  parameters = event->parameters()] {
    auto simplified = simplifiedParametersFromEventParameters(parameters);
    platform::Queue::main()->async([weak, ownListener, name, simplified = std::move(simplified)] {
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
  // The listeners are snapshotted under the lock, so the map can change while the callbacks run.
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
