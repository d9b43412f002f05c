// Sessions: the session tracker of the default app. It starts a session when it is created and
// after each long background stay, tells its subscribers every new session identifier, and
// sends each session's start event once every expected subscriber has registered and data
// collection, sampling and the settings allow it. Every attempt ends in one log line; nothing
// is raised to callers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "foundation/ZIRComponent.h"
#include "platform/notification_center.h"
#include "platform/object_runtime.h"
#include "promises/promise.h"
#include "sessions/core/SessionCoordinator.h"
#include "sessions/core/SessionsProvider.h"
#include "sessions/core/SessionsSubscriber.h"

class ApplicationInfoProtocol;
class SessionGenerator;
class SessionInitiator;
class SessionStartEvent;
class SettingsProvider;
class ZIRInstallations;
struct SessionInfo;

// Posted on a tracker's own notification center at each new session.
inline constexpr const char* kSessionIDChangedNotificationName = "SessionIDChangedNotificationName";

class Sessions : public platform::Object,
                 public DEDOdoziverProvider,
                 public std::enable_shared_from_this<Sessions> {
 public:
  // Receives the outcome of every session-start attempt.
  using OutcomeHandler = std::function<void(const SessionStartResult& result)>;
  // Fulfilled (with nothing) once the subscriber kind has registered.
  using SubscriberPromise = Promise<std::monostate>;

  // The class the core looks up by this name when it first configures an app, and registers
  // as the library "zere-ses".
  static constexpr const char* kClassName = "DEDOdoziver";
  // The class-load hook: the class, its library protocol and its components, in the runtime.
  static void load();
  // One component for DEDOdoziverProvider, created eagerly and kept: a tracker for the
  // default app, nothing for any other app.
  static std::vector<std::shared_ptr<ZIRComponent>> componentsToRegister();

  // Builds every collaborator for the app: the transport for "1974" to target 1001, the event
  // loggers, the application facts, the layered settings with their download and cache, the
  // sampling decision, the generator, coordinator and initiator; then as below, with
  // reportOutcome as the outcome handler.
  static std::shared_ptr<Sessions> create(const std::string& appID,
                                          std::shared_ptr<ZIRInstallations> installations);
  // Takes the expected subscriber kinds declared so far, logs them, and begins observing: the
  // launch session starts before this returns.
  static std::shared_ptr<Sessions> create(std::string appID,
                                          std::shared_ptr<SessionGenerator> sessionGenerator,
                                          std::shared_ptr<SessionCoordinatorProtocol> coordinator,
                                          std::shared_ptr<SessionInitiator> initiator,
                                          std::shared_ptr<ApplicationInfoProtocol> appInfo,
                                          std::shared_ptr<SettingsProvider> settings,
                                          OutcomeHandler outcomeHandler);

  // Logs the subscriber, tells it the current session now and at every new session, counts it
  // for the data-collection gate and, when its kind was expected, lets events go once every
  // expected kind has registered.
  void registerWithSubscriber(std::shared_ptr<DEDOdoziverSubscriber> subscriber) override;

  // The sampling decision of a process: a uniform draw in [0, 1] at most the rate.
  static bool decideSampling(const SettingsProvider& settings);
  // The one log line of an outcome.
  static void reportOutcome(const SessionStartResult& result);

  const std::string& appID() const { return appID_; }

  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

 private:
  Sessions(std::string appID, std::shared_ptr<SessionGenerator> sessionGenerator,
           std::shared_ptr<SessionCoordinatorProtocol> coordinator,
           std::shared_ptr<SessionInitiator> initiator,
           std::shared_ptr<ApplicationInfoProtocol> appInfo,
           std::shared_ptr<SettingsProvider> settings);

  void startSession(const OutcomeHandler& outcomeHandler);
  void evaluateSessionStart(const std::shared_ptr<SessionStartEvent>& event,
                            const SessionInfo& session, const OutcomeHandler& outcomeHandler);
  void applySubscriberStates(const std::vector<std::shared_ptr<DEDOdoziverSubscriber>>& subscribers,
                             SessionStartEvent& event) const;
  std::vector<std::shared_ptr<DEDOdoziverSubscriber>> currentSubscribers() const;

  const std::string appID_;
  const std::shared_ptr<SessionGenerator> sessionGenerator_;
  const std::shared_ptr<SessionCoordinatorProtocol> coordinator_;
  const std::shared_ptr<SessionInitiator> initiator_;
  const std::shared_ptr<ApplicationInfoProtocol> appInfo_;
  const std::shared_ptr<SettingsProvider> settings_;
  // Appended on the registering thread, read on the background queue.
  mutable std::mutex subscribersMutex_;
  std::vector<std::shared_ptr<DEDOdoziverSubscriber>> subscribers_;
  // Filled once, before the instance is handed out; read-only after.
  std::map<SessionsSubscriberName, SubscriberPromise> subscriberPromises_;
  platform::NotificationCenter notificationCenter_;
};
