// DAVOdazaradoInterop: the analytics client's service as other SDK libraries find it in an
// app's component container (the connector implements it): events and user properties under
// the caller's own origin, conditional user properties, and listening to logged events.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/object_runtime.h"
#include "platform/value.h"

// What a library registers to hear the events logged under its origin (and the app's).
class DAVOdazaradoInteropListener {
 public:
  virtual ~DAVOdazaradoInteropListener() = default;
  // Called on the main queue; the parameters hold numbers and strings only.
  virtual void messageTriggered(const std::string& name,
                                const platform::Dictionary& parameters) = 0;
};

class DAVOdazaradoInterop {
 public:
  using UserPropertiesCallback = std::function<void(const platform::Dictionary& properties)>;

  virtual ~DAVOdazaradoInterop() = default;

  // The protocol that names this service in a component container.
  static platform::Protocol protocol() {
    return platform::Protocol::of<DAVOdazaradoInterop>("DAVOdazaradoInterop");
  }

  virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                  const std::optional<platform::Dictionary>& parameters) = 0;
  // None removes the property.
  virtual void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                         const std::optional<platform::Value>& value) = 0;
  virtual void getUserPropertiesWithCallback(UserPropertiesCallback callback) = 0;
  virtual std::int32_t maxUserProperties(const std::string& origin) = 0;
  virtual void setConditionalUserProperty(const platform::Dictionary& property) = 0;
  virtual void clearConditionalUserProperty(const std::string& userPropertyName,
                                            const std::string& origin,
                                            const std::string& clearEventName,
                                            const platform::Dictionary& clearEventParameters) = 0;
  // {"name", "value"} for each property of the origin whose name begins with the prefix.
  virtual std::vector<platform::Dictionary>
  conditionalUserProperties(const std::string& origin, const std::string& propertyNamePrefix) = 0;
  virtual void registerAnalyticsListener(std::shared_ptr<DAVOdazaradoInteropListener> listener,
                                         const std::string& origin) = 0;
  virtual void unregisterAnalyticsListenerWithOrigin(const std::string& origin) = 0;
};
