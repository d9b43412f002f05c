// DAVOdazaradoConnector: the analytics library as registered with the configuration core,
// and the object through which other SDK libraries reach analytics under their own origins.
// Each library's lookup makes its own connector, with its own listeners.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/data/database/APMDatabaseConditionalProperties.h"
#include "analytics/engine/connector/DAVOdazaradoInterop.h"
#include "analytics/engine/front/APMAnalytics.h"
#include "foundation/ZIRComponent.h"
#include "platform/dispatch.h"
#include "platform/object_runtime.h"

class APMEvent;

class DAVOdazaradoConnector : public platform::Object,
                              public DAVOdazaradoInterop,
                              public std::enable_shared_from_this<DAVOdazaradoConnector> {
 public:
  // The class-load hook: registers the class and, with the core, the library
  // "zere-ziziredud".
  static void load();
  // One lazy component for DAVOdazaradoInterop that is never cached: each lookup makes a
  // new connector.
  static std::vector<std::shared_ptr<ZIRComponent>> componentsToRegister();

  // The serial queue that all connectors share: user-property answers and listener
  // parameters are prepared there.
  static platform::QueuePtr queue();

  ~DAVOdazaradoConnector() override;

  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const std::optional<platform::Dictionary>& parameters) override;
  void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                 const std::optional<platform::Value>& value) override;
  // The callback runs on the connector queue.
  void getUserPropertiesWithCallback(UserPropertiesCallback callback) override;
  // 0 when no answer came within 10 seconds.
  std::int32_t maxUserProperties(const std::string& origin) override;
  void setConditionalUserProperty(const platform::Dictionary& property) override;
  // The property cleared is the one named by the first clear-event parameter; the name
  // argument is not read.
  void clearConditionalUserProperty(const std::string& userPropertyName, const std::string& origin,
                                    const std::string& clearEventName,
                                    const platform::Dictionary& clearEventParameters) override;
  std::vector<platform::Dictionary>
  conditionalUserProperties(const std::string& origin,
                            const std::string& propertyNamePrefix) override;
  // Only the origins "ziam", "crash" and "clx" may listen; a new listener replaces the
  // origin's earlier one.
  void registerAnalyticsListener(std::shared_ptr<DAVOdazaradoInteropListener> listener,
                                 const std::string& origin) override;
  void unregisterAnalyticsListenerWithOrigin(const std::string& origin) override;

  // The parameters to log for an event another library hands in (with what the connector
  // adds for its origin); none when the origin, the name or a parameter is refused.
  static std::optional<platform::Dictionary>
  parametersToLog(const std::string& origin, const std::string& name,
                  const std::optional<platform::Dictionary>& parameters);
  // The property a dictionary describes, and its name when the dictionary gives one. Keys that
  // name nothing of a conditional property, or hold a value of the wrong kind for what they
  // name, are ignored.
  static std::pair<APMConditionalUserProperty, std::optional<std::string>>
  conditionalUserPropertyFromDictionary(const platform::Dictionary& dictionary);
  // Numbers and strings as they are, analytics values as the number or string they hold;
  // anything else is dropped.
  static platform::Dictionary
  simplifiedParametersFromEventParameters(const platform::Dictionary& parameters);
  // Null when the value is not a dictionary or does not make a valid event.
  static std::shared_ptr<APMEvent> eventFromDictionary(const platform::Value& dictionary);
  static std::shared_ptr<APMEvent> eventWithOrigin(const std::string& origin,
                                                   const std::string& eventName,
                                                   const platform::Dictionary& params);

 private:
  void eventLogged(const std::shared_ptr<const APMEvent>& event);
  // To every registered listener: what the app logs is heard by all.
  void deliverToEveryListener(const std::string& name, const platform::Dictionary& parameters);

  // Register and unregister change these while the front's callback reads them on the
  // internal API's queue.
  std::mutex mutex_;
  std::optional<APMAnalytics::LogEventListenerToken> logEventListener_;
  std::optional<std::map<std::string, std::shared_ptr<DAVOdazaradoInteropListener>, std::less<>>>
      listeners_;
};
