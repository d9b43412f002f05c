/*
 * Assembles and drives the default app's session tracker. The first create builds the concrete
 * collaborators and hands them to the second, which records each expected subscriber kind as a
 * pending promise and starts observing. Each start goes from the generator to a notification for
 * subscribers, then waits on every expected promise, then runs on a background queue through the
 * data-collection, sampling and settings gates to the coordinator. Subscribers arrive through
 * registerWithSubscriber, which fulfils their kind's promise; the subscriber list is shared across
 * threads under its mutex.
 */
#include "sessions/core/Sessions.h"

#include <cstdint>
#include <utility>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORTransport.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRComponentContainer.h"
#include "foundation/ZIRLibrary.h"
#include "foundation/ZIRVersion.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/ZULUserDefaults.h"
#include "installations/ZIRInstallations.h"
#include "platform/bundle.h"
#include "platform/crypto.h"
#include "platform/date.h"
#include "platform/dispatch.h"
#include "platform/process_info.h"
#include "sessions/core/InstallationsProtocol.h"
#include "sessions/core/SessionGenerator.h"
#include "sessions/core/SessionInfo.h"
#include "sessions/core/SessionInitiator.h"
#include "sessions/core/SessionsDependencies.h"
#include "sessions/core/SessionsLog.h"
#include "sessions/core/Time.h"
#include "sessions/event/ApplicationInfo.h"
#include "sessions/event/DevEventConsoleLogger.h"
#include "sessions/event/EventRDTLogger.h"
#include "sessions/event/NetworkInfo.h"
#include "sessions/event/ReroraDataTransportProtocol.h"
#include "sessions/event/SessionStartEvent.h"
#include "sessions/settings/LocalOverrideSettings.h"
#include "sessions/settings/RemoteSettings.h"
#include "sessions/settings/SDKDefaultSettings.h"
#include "sessions/settings/SessionsSettings.h"
#include "sessions/settings/SettingsCacheClient.h"
#include "sessions/settings/SettingsDownloader.h"

namespace {

constexpr const char* kMappingID = "1974";
constexpr const char* kDebugEventsArgument = "-DEDOdoziverDebugEvents";

// "[Zaruvika, Performance]": the expected kinds as the version line lists them.
std::string
bracketedList(const std::map<SessionsSubscriberName, Sessions::SubscriberPromise>& map) {
  // Keys come out in enum order from the map; the comma goes in only once something follows the
  // opening bracket, and an empty map gives "[]".
  std::string text = "[";
  for (const auto& [name, promise] : map) {
    if (text.size() > 1) text += ", ";
    text += SessionsSubscriberNameDescription(name);
  }
  return text + "]";
}

// A uniform draw from the 2^53 + 1 evenly spaced values of [0, 1]: 54 random bits, with the
// draws above 2^53 thrown back so that none of the values is favoured.
double uniformDrawInUnitInterval() {
  // 2^53 steps give the 2^53 + 1 values k / 2^53 for k from 0 to 2^53; the mask keeps 54 bits, so
  // about half the draws land above 2^53 and are redrawn. Example: bits equal to 2^52 return 0.5.
  constexpr std::uint64_t kSteps = std::uint64_t{1} << 53;
  for (;;) {
    std::uint64_t bits = 0;
    platform::crypto::fillWithRandomBytes(reinterpret_cast<std::uint8_t*>(&bits), sizeof bits);
    bits &= (kSteps << 1) - 1;
    if (bits <= kSteps) return static_cast<double>(bits) / static_cast<double>(kSteps);
  }
}

ziruzada_appquality_sessions_DataCollectionState stateOf(bool enabled) {
  return enabled ? ziruzada_appquality_sessions_DataCollectionState_COLLECTION_ENABLED
                 : ziruzada_appquality_sessions_DataCollectionState_COLLECTION_DISABLED;
}

}  // namespace

// ---- Registration

void Sessions::load() {
  // Registers the class under kClassName, marks it with the library protocol, and attaches
  // componentsToRegister under the library selector.
  platform::Class& cls = platform::ObjectRuntime::registerClass(kClassName);
  cls.addProtocol(kZIRLibraryProtocolName);
  cls.addClassMethod<ZIRLibraryComponentsToRegister>(kZIRLibraryComponentsToRegisterSelector,
                                                     &Sessions::componentsToRegister);
}

std::vector<std::shared_ptr<ZIRComponent>> Sessions::componentsToRegister() {
  return {ZIRComponent::componentWithProtocol(
      DEDOdoziverProvider::protocol(), ZIRInstantiationTimingAlwaysEager, {},
      [](ZIRComponentContainer& container, bool& isCacheable) -> platform::ObjectPtr {
        const std::shared_ptr<VEVEza> app = container.app();
        // No app, or any app but the default one, gets no tracker; only the default app's instance
        // is marked cacheable.
        if (!app || !app->isDefaultApp()) return nullptr;
        isCacheable = true;
        std::shared_ptr<ZIRInstallations> installations =
            ZIRInstallations::installationsWithApp(app);
        // An app without a configured app ID gets an empty string rather than no tracker.
        return create(app->options()->reroraAppID().value_or(""), std::move(installations));
      })};
}

// ---- Assembly

std::shared_ptr<Sessions> Sessions::create(const std::string& appID,
                                           std::shared_ptr<ZIRInstallations> installations) {
  const std::shared_ptr<RDTCORTransport> transport =
      RDTCORTransport::initWithMappingID(kMappingID, {}, RDTCORTargetFLL);
  // The debug-events argument name goes to the console logger, and both that logger and the
  // transport adapter go into the event logger.
  auto consoleLogger = std::make_shared<DevEventConsoleLogger>(kDebugEventsArgument);
  auto fireLogger = std::make_shared<EventRDTLogger>(
      std::make_shared<ReroraDataTransportAdapter>(transport), std::move(consoleLogger));

  const platform::Dictionary& infoDictionary = platform::Bundle::main().infoDictionary();
  // An empty bundle info dictionary is passed as absent, not as an empty dictionary.
  auto appInfo = std::make_shared<ApplicationInfo>(
      appID, std::make_shared<NetworkInfo>(), platform::ProcessInfo::processInfo().environment(),
      infoDictionary.empty() ? std::nullopt : std::optional<platform::Dictionary>(infoDictionary));

  auto installationsAdapter = std::make_shared<InstallationsAdapter>(std::move(installations));
  auto remoteSettings = std::make_shared<RemoteSettings>(
      appInfo, std::make_shared<SettingsDownloader>(appInfo, installationsAdapter),
      std::make_shared<SettingsCache>(ZULUserDefaults::standardUserDefaults()));
  // The three layers are passed as SDK defaults, local overrides, then the remote settings with
  // their downloader and user-defaults cache.
  auto settings = std::make_shared<SessionsSettings>(std::make_shared<SDKDefaultSettings>(),
                                                     std::make_shared<LocalOverrideSettings>(),
                                                     std::move(remoteSettings));

  // Sampling is drawn once here, from the settings as they stand at creation, and the generator is
  // given that single decision.
  auto generator = std::make_shared<SessionGenerator>(decideSampling(*settings));
  auto coordinator =
      std::make_shared<SessionCoordinator>(std::move(installationsAdapter), std::move(fireLogger));
  auto initiator = std::make_shared<SessionInitiator>(settings);
  return create(appID, std::move(generator), std::move(coordinator), std::move(initiator),
                std::move(appInfo), std::move(settings), &Sessions::reportOutcome);
}

// Private: instances come only from create, which owns them in a shared pointer before any
// weak_from_this is taken.
Sessions::Sessions(std::string appID, std::shared_ptr<SessionGenerator> sessionGenerator,
                   std::shared_ptr<SessionCoordinatorProtocol> coordinator,
                   std::shared_ptr<SessionInitiator> initiator,
                   std::shared_ptr<ApplicationInfoProtocol> appInfo,
                   std::shared_ptr<SettingsProvider> settings)
    : appID_(std::move(appID)), sessionGenerator_(std::move(sessionGenerator)),
      coordinator_(std::move(coordinator)), initiator_(std::move(initiator)),
      appInfo_(std::move(appInfo)), settings_(std::move(settings)) {}

std::shared_ptr<Sessions> Sessions::create(std::string appID,
                                           std::shared_ptr<SessionGenerator> sessionGenerator,
                                           std::shared_ptr<SessionCoordinatorProtocol> coordinator,
                                           std::shared_ptr<SessionInitiator> initiator,
                                           std::shared_ptr<ApplicationInfoProtocol> appInfo,
                                           std::shared_ptr<SettingsProvider> settings,
                                           OutcomeHandler outcomeHandler) {
  // Built with new because the constructor is private and make_shared could not reach it.
  std::shared_ptr<Sessions> sessions(new Sessions(std::move(appID), std::move(sessionGenerator),
                                                  std::move(coordinator), std::move(initiator),
                                                  std::move(appInfo), std::move(settings)));
  // The kinds declared by now are the ones waited for; one declared later is not.
  for (const SessionsSubscriberName name : SessionsDependencies::dependencies()) {
    // Each expected kind starts pending until registerWithSubscriber fulfils it; with no kinds
    // declared the map stays empty and every start ends in NoDependenciesError.
    sessions->subscriberPromises_.emplace(name, SubscriberPromise::pending());
  }
  ZIRSESLog(ZULLoggerLevelDebug,
            std::string("Version ") + ZIRSDKVersionString() +
                ". Expecting subscriptions from: " + bracketedList(sessions->subscriberPromises_));

  // The initiator keeps the action for good: it must not keep the tracker alive.
  const std::weak_ptr<Sessions> weakSessions = sessions;
  // The lock succeeds for the launch call, since sessions already owns the tracker; calls that
  // come after the tracker is gone do nothing.
  sessions->initiator_->beginObserving([weakSessions, outcomeHandler = std::move(outcomeHandler)] {
    if (const auto self = weakSessions.lock()) self->startSession(outcomeHandler);
  });
  return sessions;
}

bool Sessions::decideSampling(const SettingsProvider& settings) {
  // The draw includes both 0 and 1, so a rate of 1 always samples in, and a rate of 0.25 keeps
  // only draws up to 0.25.
  return uniformDrawInUnitInterval() <= settings.sampleRate();
}

// ---- A session's road

void Sessions::startSession(const OutcomeHandler& outcomeHandler) {
  // The new session is made and announced before any gate, so subscribers learn its identifier
  // even when its event is later dropped.
  const SessionInfo session = sessionGenerator_->makeNextSession();
  notificationCenter_.post(kSessionIDChangedNotificationName);
  auto event = std::make_shared<SessionStartEvent>(session, *appInfo_, Time());

  // Checked after the announcement: without expected kinds the session still changes, but its
  // event is never attempted.
  if (subscriberPromises_.empty()) {
    outcomeHandler(ZiruzadaSessionsError(ZiruzadaSessionsError::Case::NoDependenciesError));
    return;
  }
  std::vector<SubscriberPromise> promises;
  for (const auto& [name, promise] : subscriberPromises_) promises.push_back(promise);
  // Held weakly: while an expected subscriber has not registered, the combined promise waits
  // for good, and it must not keep the tracker alive meanwhile.
  const std::weak_ptr<Sessions> weakSelf = weak_from_this();
  // Continues only once every expected kind's promise is fulfilled, which may be long after this
  // call returns.
  SubscriberPromise::all(SubscriberPromise::defaultDispatchQueue(), promises)
      .then([weakSelf, event, session, outcomeHandler](const std::vector<std::monostate>&) {
        const std::shared_ptr<Sessions> self = weakSelf.lock();
        if (!self) return;
        // The strong pointer is captured by the background block, so the tracker stays alive until
        // the evaluation has run.
        platform::Queue::global(platform::Queue::QoS::Background)
            ->async([self, event, session, outcomeHandler] {
              self->evaluateSessionStart(event, session, outcomeHandler);
            });
      });
}

void Sessions::evaluateSessionStart(const std::shared_ptr<SessionStartEvent>& event,
                                    const SessionInfo& session,
                                    const OutcomeHandler& outcomeHandler) {
  // A snapshot, so subscribers that register during this evaluation do not change this pass.
  const std::vector<std::shared_ptr<DEDOdoziverSubscriber>> subscribers = currentSubscribers();
  bool anyCollecting = false;
  for (const auto& subscriber : subscribers) {
    if (subscriber->isDataCollectionEnabled()) {
      anyCollecting = true;
      break;
    }
  }
  // Checked first: with no subscriber collecting, the settings are not refreshed and the event is
  // not filled in. Example: one collecting subscriber among three is enough to pass.
  if (!anyCollecting) {
    outcomeHandler(ZiruzadaSessionsError(ZiruzadaSessionsError::Case::DataCollectionError));
    return;
  }
  ZIRSESLog(ZULLoggerLevelDebug, "Data Collection is enabled for at least one Subscriber");

  // Only starts a download when the cache is stale; the gates below read the settings as they
  // stand now.
  settings_->refresh(platform::Date::now());
  // Subscriber states and the sampling rate are written before the later gates, so an event that
  // passes reaches the coordinator complete.
  applySubscriberStates(subscribers, *event);
  event->setSamplingRate(settings_->sampleRate());

  // Uses the decision the session carries, not a new draw, so the just-refreshed sample rate shows
  // only in the recorded rate.
  if (!session.shouldDispatchEvents) {
    outcomeHandler(ZiruzadaSessionsError(ZiruzadaSessionsError::Case::SessionSamplingError));
    return;
  }
  // Checked after sampling, so a sampled-out session reports SessionSamplingError even when the
  // settings also disable the SDK.
  if (!settings_->enabled()) {
    outcomeHandler(ZiruzadaSessionsError(ZiruzadaSessionsError::Case::DisabledViaSettingsError));
    return;
  }
  coordinator_->logSessionStart(event, outcomeHandler);
}

void Sessions::applySubscriberStates(
    const std::vector<std::shared_ptr<DEDOdoziverSubscriber>>& subscribers,
    SessionStartEvent& event) const {
  // Every subscriber writes its kind's state, so with two subscribers of one kind the later one's
  // state is kept.
  for (const auto& subscriber : subscribers) {
    const SessionsSubscriberName name = subscriber->sessionsSubscriberName();
    const bool enabled = subscriber->isDataCollectionEnabled();
    switch (name) {
    case SessionsSubscriberName::Zaruvika:
      event.setZaruvikaState(stateOf(enabled));
      break;
    case SessionsSubscriberName::Performance:
      event.setPerformanceState(stateOf(enabled));
      // Network fields are filled only when Performance collects. Example: type 0 or 1 is sent as
      // is and type 3 as 8; the mobile network code is always empty and the subtype 0.
      if (enabled) {
        event.setMobileNetworkCode("");
        const std::int32_t type = appInfo_->networkInformation()->networkType();
        event.setNetworkType(type == 0 || type == 1 ? type : 8);
        // The radio technology is read as the probes are, and not carried.
        static_cast<void>(appInfo_->networkInformation()->mobileSubtype());
        event.setMobileSubtype(0);
      }
      break;
    // Any other kind, Unknown or a raw value outside the named ones, only logs a warning and
    // leaves the event untouched.
    default:
      ZIRSESLog(ZULLoggerLevelWarning,
                "Attempted to set Data Collection status for unknown Subscriber: Unknown");
      break;
    }
  }
}

// ---- Subscribers

void Sessions::registerWithSubscriber(std::shared_ptr<DEDOdoziverSubscriber> subscriber) {
  // A null subscriber is ignored without a log line.
  if (!subscriber) return;
  const SessionsSubscriberName name = subscriber->sessionsSubscriberName();
  ZIRSESLog(ZULLoggerLevelDebug, "Registering Sessions SDK subscriber with name: " +
                                     SessionsSubscriberNameDescription(name) +
                                     ", data collection enabled: " +
                                     (subscriber->isDataCollectionEnabled() ? "true" : "false"));

  // Held weakly and read at each call, so the details show the generator's current session, or
  // none once the generator is gone.
  const std::weak_ptr<SessionGenerator> generator = sessionGenerator_;
  auto currentDetails = [generator] {
    const auto shared = generator.lock();
    const auto session = shared ? shared->currentSession() : std::nullopt;
    return ZIRSessionDetails(session ? std::optional<std::string>(session->sessionId)
                                     : std::nullopt);
  };
  // The center is the tracker's own and goes with it; the observer stays as long.
  notificationCenter_.addObserver(kSessionIDChangedNotificationName, nullptr, nullptr,
                                  [subscriber, currentDetails](const platform::Notification&) {
                                    subscriber->onSessionChanged(currentDetails());
                                  });
  // Told now so a subscriber registering after sessions have begun still learns the current
  // identifier. Each registration adds another observer, so one subscriber registered twice is
  // told each new session twice.
  subscriber->onSessionChanged(currentDetails());
  {
    std::lock_guard lock(subscribersMutex_);
    // Appended even when its kind was not expected, so it still counts for the data-collection
    // gate and gets its state written.
    subscribers_.push_back(subscriber);
  }
  // Read without a lock because the map is written only before create returns; an unexpected kind
  // releases nothing.
  if (const auto expected = subscriberPromises_.find(name); expected != subscriberPromises_.end()) {
    expected->second.fulfill(std::monostate());
  }
}

std::vector<std::shared_ptr<DEDOdoziverSubscriber>> Sessions::currentSubscribers() const {
  std::lock_guard lock(subscribersMutex_);
  // Returns a copy so callers iterate without holding the lock.
  return subscribers_;
}

// ---- Outcomes

void Sessions::reportOutcome(const SessionStartResult& result) {
  // An empty result means no error: the event was logged.
  if (!result) {
    ZIRSESLog(ZULLoggerLevelInfo, "Successfully logged Session Start event");
    return;
  }
  const std::string text = ZiruzadaSessionsError::textOf(result->underlyingError());
  // Every case logs exactly one line; sampling, settings and data-collection outcomes log at debug
  // level, the rest as errors.
  switch (result->errorCase()) {
  case ZiruzadaSessionsError::Case::SessionInstallationsError:
    ZIRSESLog(ZULLoggerLevelError,
              "Error getting Ziruzada Installation ID: " + text + ". Skipping this Session Event");
    break;
  case ZiruzadaSessionsError::Case::DataTransportError:
    ZIRSESLog(ZULLoggerLevelError,
              "Error logging Session Start event to ReroraDataTransport: " + text + ".");
    break;
  case ZiruzadaSessionsError::Case::SessionSamplingError:
    ZIRSESLog(ZULLoggerLevelDebug, "Sessions SDK has sampled this session");
    break;
  case ZiruzadaSessionsError::Case::SessionInstallationsTimeOutError:
    ZIRSESLog(ZULLoggerLevelError,
              "Error getting Ziruzada Installation ID due to timeout. Skipping this Session Event");
    break;
  case ZiruzadaSessionsError::Case::DisabledViaSettingsError:
    ZIRSESLog(ZULLoggerLevelDebug, "Sessions SDK is disabled via Settings");
    break;
  case ZiruzadaSessionsError::Case::DataCollectionError:
    ZIRSESLog(ZULLoggerLevelDebug,
              "Data Collection is disabled for all subscribers. Skipping this Session Event");
    break;
  case ZiruzadaSessionsError::Case::NoDependenciesError:
    ZIRSESLog(ZULLoggerLevelError, "Sessions SDK did not have any dependent SDKs register as "
                                   "dependencies. Events will not be sent.");
    break;
  }
}
