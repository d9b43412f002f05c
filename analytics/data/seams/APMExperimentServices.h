// What the remote configuration uses of the experiments component above it: the manager an
// SDK registers its property with, the client it gets back (snapshot activation and flag
// values), and the two delegate roles through which the experiments component calls back.
// The experiments component (APMEManager, APMEClient) implements the two interfaces; the
// property is a plain description, shared by both sides.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "analytics/messages/APMPBMessages.h"
#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/value.h"

class APMEClientInterface;
class APMESDKProperty;

// The observer of one client. Every method is optional: the manager asks respondsToSelector
// before each call, and an observer answers true only for what it implements.
class APMEExperimentObserverDelegate {
 public:
  enum class Selector {
    clientDidReceiveNewSnapshot,
    clientDidReceiveFetchError,
    shouldFetchExperimentsForClient,
    queue,
  };
  virtual ~APMEExperimentObserverDelegate() = default;
  virtual bool respondsToSelector(Selector selector) const = 0;
  // A fetched snapshot waits for the client's activateLatestSnapshot.
  virtual void clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClientInterface>&) {}
  // client:didReceiveFetchError:
  virtual void client(const std::shared_ptr<APMEClientInterface>&, const platform::ErrorPtr&) {}
  virtual bool shouldFetchExperimentsForClient(const std::shared_ptr<APMEClientInterface>&) {
    return true;
  }
  // The queue on which the observer wants clientDidReceiveNewSnapshot.
  virtual platform::QueuePtr queue() const { return nullptr; }
};

// The provider of custom properties that are only known at request time.
class APMESDKPropertyProviderDelegate {
 public:
  virtual ~APMESDKPropertyProviderDelegate() = default;
  // Further custom properties (key to value) for the request; none when the provider does
  // not implement the method.
  virtual std::optional<std::map<std::string, std::string>>
  dynamicCustomPropertiesForSDKProperty(const APMESDKProperty&) {
    return std::nullopt;
  }
};

// How an SDK describes itself to the experiment manager. Filled before registration, read
// after it from the experiments' own queues, hence the lock.
class APMESDKProperty {
 public:
  // Null (logged) without a name.
  static std::shared_ptr<APMESDKProperty> initWithName(const std::optional<std::string>& name);
  explicit APMESDKProperty(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  std::int64_t version() const;
  void setVersion(std::int64_t version);
  std::optional<std::string> appID() const;
  void setAppID(std::optional<std::string> appID);
  // None: the analytics client's own diversion key is used.
  std::optional<std::string> diversionKey() const;
  void setDiversionKey(std::optional<std::string> diversionKey);
  std::map<std::string, std::string> customProperties() const;
  void setCustomProperties(std::map<std::string, std::string> customProperties);
  // Held weakly: the delegate owns the client that owns this property, not the reverse.
  std::shared_ptr<APMESDKPropertyProviderDelegate> delegate() const;
  void setDelegate(const std::weak_ptr<APMESDKPropertyProviderDelegate>& delegate);

  // The ClientProperty message of the experiment request; null (logged) when neither this
  // property nor the analytics client has a diversion key.
  std::shared_ptr<APMPBClientProperty> proto() const;

 private:
  const std::string name_;
  mutable std::mutex mutex_;
  std::int64_t version_ = 0;
  std::optional<std::string> appID_;
  std::optional<std::string> diversionKey_;
  std::map<std::string, std::string> customProperties_;
  std::weak_ptr<APMESDKPropertyProviderDelegate> delegate_;
};

// One registered SDK's view of the experiments.
class APMEClientInterface {
 public:
  virtual ~APMEClientInterface() = default;
  // Held weakly, for the same reason as the property's delegate.
  virtual void setDelegate(const std::weak_ptr<APMEExperimentObserverDelegate>& delegate) = 0;
  // True when the latest fetched snapshot became the activated one; false with the error set
  // otherwise.
  virtual bool activateLatestSnapshot(platform::ErrorPtr* error) = 0;
  // The flag's value (activated, then launched, then default), or none.
  virtual std::optional<platform::Value> objectForKeyedSubscript(const std::string& flag) const = 0;
};

// The experiment state of the process, shared by the SDKs that register with it.
class APMEManagerInterface {
 public:
  virtual ~APMEManagerInterface() = default;
  // The client through which that SDK reads its flags; the default flags (flag name to string
  // or number) serve until a snapshot has them. Null (logged) for an unusable property.
  virtual std::shared_ptr<APMEClientInterface>
  registerSDKProperty(const std::shared_ptr<APMESDKProperty>& property,
                      const platform::Dictionary& defaultFlags) = 0;
  // The experiment IDs of the activated snapshots, sorted.
  virtual platform::Array experimentIDs() = 0;
  // Forgets every snapshot and empties the experiment database.
  virtual void reset() = 0;
};
