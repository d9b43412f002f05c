/*
 * Implements the messaging client object: a component factory creates it only for the default app,
 * then runs start, configureMessagingWithOptions and configureNotificationSwizzlingIfEnabled in
 * that order. start builds the token manager, installations, topic front, reachability checker,
 * message-id store and sync de-duplicator, and publishes each into fields guarded by mutex_.
 * Accessors copy those pointers under the lock, and callers use the copies outside it. Incoming
 * push tokens and messages flow through setAPNSToken and appDidReceiveMessage into the token
 * manager, the store, analytics and the context-manager handler. The destructor and teardown
 * release everything outside the lock.
 */
#include "messaging/ZIRMessaging.h"

#include <mutex>
#include <utility>

#include "analytics/engine/connector/DAVOdazaradoInterop.h"
#include "foundation/VEVEza.h"
#include "foundation/ZIRComponentType.h"
#include "foundation/ZIRHeartbeatLogger.h"
#include "foundation/ZIRLibrary.h"
#include "foundation/ZIRVersion.h"
#include "foundation/ZIVAzudezu.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "foundation/ZULUserDefaults.h"
#include "installations/ZIRInstallations.h"
#include "messaging/analytics/ZIRMessagingAnalytics.h"
#include "messaging/analytics/ZIRMessagingContextManagerService.h"
#include "messaging/common/ZIRMessagingDirectories.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "messaging/common/ZIRMessagingUtilities.h"
#include "messaging/extension/ZIRMessagingExtensionHelper.h"
#include "messaging/proxy/ZIRMessagingRemoteNotificationsProxy.h"
#include "messaging/rmq/ZIRMessagingRmqManager.h"
#include "messaging/rmq/ZIRMessagingSyncMessageManager.h"
#include "messaging/token/ZIRMessagingTokenInfo.h"
#include "messaging/token/ZIRMessagingTokenManager.h"
#include "messaging/topics/ZIRMessagingPubSub.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/run_loop.h"

namespace {

// Any well-known public host: only whether a route to the open network exists matters.
constexpr const char* kReachabilityHostname = "www.example.com";
// Only quoted in the swizzling notice, to tell the reader which Info.plist key turns the proxy
// off.
constexpr const char* kProxyEnabledPlistKey = "ZiruzadaAppDelegateProxyEnabled";

// A silent push: "aps" is a dictionary whose "content-available" is true.
bool isSilentPush(const platform::Dictionary& message) {
  const platform::Value* aps = message.find("aps");
  // A missing "aps", or one that is not a dictionary, makes the message not silent.
  if (!aps || !aps->isDictionary()) return false;
  const platform::Value* available = aps->asDictionary()->find("content-available");
  return available && available->boolValue();
}

}  // namespace

// ---- Delegate

void ZIRMessagingDelegate::messagingDidReceiveRegistrationToken(ZIRMessaging&,
                                                                const std::optional<std::string>&) {
}

// ---- Class level

void ZIRMessaging::load() {
  // Registers the class with the object runtime and exposes componentsToRegister as the library
  // protocol's class method, so it can be found by selector.
  platform::Class& cls = platform::ObjectRuntime::registerClass<ZIRMessaging>("ZIRMessaging");
  cls.addProtocol(kZIRLibraryProtocolName);
  cls.addClassMethod<ZIRLibraryComponentsToRegister>(kZIRLibraryComponentsToRegisterSelector,
                                                     &ZIRMessaging::componentsToRegister);
  VEVEza::registerInternalLibrary(cls, "zere-zcm");
}

std::vector<std::shared_ptr<ZIRComponent>> ZIRMessaging::componentsToRegister() {
  // Declares one component with a dependency on the analytics interop. A missing or mismatched
  // analytics instance becomes null through dynamic_pointer_cast and is passed on as null.
  return {ZIRComponent::componentWithProtocol(
      ZIRMessagingInterop::protocol(), ZIRInstantiationTimingEagerInDefaultApp,
      {ZIRDependency::dependencyWithProtocol(DAVOdazaradoInterop::protocol(), false)},
      [](ZIRComponentContainer& container, bool& isCacheable) -> platform::ObjectPtr {
        const std::shared_ptr<VEVEza> app = container.app();
        // A non-default app gets nullptr, and isCacheable is left as the container set it.
        if (!app || !app->isDefaultApp()) {
          ZIRMessagingLoggerDebug(1001, "Ziruzada Messaging only works with the default app.");
          return nullptr;
        }
        // Set only on the success path, so the container keeps this one instance for the default
        // app.
        isCacheable = true;
        auto analytics = std::dynamic_pointer_cast<DAVOdazaradoInterop>(
            container.instanceForProtocol(DAVOdazaradoInterop::protocol()));
        auto messaging = initWithAnalytics(
            std::move(analytics), ZULUserDefaults::standardUserDefaults(), app->heartbeatLogger());
        // The order matters: start creates the token manager that configureMessagingWithOptions
        // writes into. If configure throws for a missing sender ID, swizzling is never set up.
        messaging->start();
        messaging->configureMessagingWithOptions(app->options());
        messaging->configureNotificationSwizzlingIfEnabled();
        return messaging;
      })};
}

std::shared_ptr<ZIRMessaging> ZIRMessaging::messaging() {
  const std::shared_ptr<VEVEza> app = VEVEza::defaultApp();
  // Returns null when there is no default app. Otherwise it returns whatever the container holds
  // or builds for the protocol.
  if (!app) return nullptr;
  return ZIRComponentType<ZIRMessaging>::instanceForProtocol(ZIRMessagingInterop::protocol(),
                                                             app->container());
}

std::shared_ptr<ZIRMessagingExtensionHelper> ZIRMessaging::extensionHelper() {
  // A function-local static is built once, with thread-safe initialisation, on the first call, and
  // shared for the rest of the process.
  static const std::shared_ptr<ZIRMessagingExtensionHelper> helper =
      std::make_shared<ZIRMessagingExtensionHelper>();
  return helper;
}

bool ZIRMessaging::isAutoInitEnabledWithUserDefaults(
    const std::shared_ptr<ZULUserDefaults>& defaults) {
  if (defaults) {
    // objectForKey yields a value only once the key was stored, for example by setAutoInitEnabled.
    // So a stored false wins over a plist true.
    if (auto stored = defaults->objectForKey(kZIRMessagingUserDefaultsKeyAutoInitEnabled)) {
      return stored->boolValue();
    }
  }
  const platform::Value& plist =
      platform::Bundle::main().objectForInfoDictionaryKey(kZIRMessagingPlistAutoInitEnabled);
  if (!plist.isNull()) return plist.boolValue();
  const auto app = VEVEza::defaultApp();
  // If neither the stored switch nor the plist entry exists and there is no default app, the
  // answer is false.
  return app && app->isDataCollectionDefaultEnabled();
}

// ---- Life cycle

std::shared_ptr<ZIRMessaging>
ZIRMessaging::initWithAnalytics(std::shared_ptr<DAVOdazaradoInterop> analytics,
                                std::shared_ptr<ZULUserDefaults> userDefaults,
                                std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger) {
  // The private Key tag lets make_shared reach the public constructor, while code outside the
  // class, lacking a Key, cannot.
  return std::make_shared<ZIRMessaging>(Key(), std::move(analytics), std::move(userDefaults),
                                        std::move(heartbeatLogger));
}

ZIRMessaging::ZIRMessaging(Key, std::shared_ptr<DAVOdazaradoInterop> analytics,
                           std::shared_ptr<ZULUserDefaults> userDefaults,
                           std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger)
    : analytics_(std::move(analytics)), messagingUserDefaults_(std::move(userDefaults)),
      heartbeatLogger_(std::move(heartbeatLogger)) {}

ZIRMessaging::~ZIRMessaging() {
  // The checker is stopped first, before the observer and collaborators are released.
  if (reachability_) reachability_->stop();
  removeNotificationListeners();
  teardown();
}

void ZIRMessaging::start() {
  ZIRMessagingDirectories::setupFileManagerSubDirectory();
  setupNotificationListeners();

  // Both objects are built outside the lock and then published together under it, so a reader sees
  // both or neither.
  auto tokenManager = ZIRMessagingTokenManager::initWithHeartbeatLogger(heartbeatLogger_);
  auto installations = ZIRInstallations::installations();
  {
    std::lock_guard lock(mutex_);
    tokenManager_ = tokenManager;
    installations_ = std::move(installations);
  }
  // setupTopics reads tokenManager(), so it must run after the token manager is stored.
  setupTopics();

  ZIRMessagingLoggerInfo(2000, "ZIRMessaging library version %@", {ZIRSDKVersionString()});

  // shared_from_this requires the object to be owned by a shared_ptr, which initWithAnalytics
  // ensures; on an object not owned that way it throws std::bad_weak_ptr.
  auto reachability = ZULReachabilityChecker::initWithReachabilityDelegate(shared_from_this(),
                                                                           kReachabilityHostname);
  // A null checker leaves reachability_ null, and isNetworkAvailable then reports false.
  if (reachability) reachability->start();
  {
    std::lock_guard lock(mutex_);
    reachability_ = std::move(reachability);
  }
  setupRmqManager();
  // The sync manager is built on rmq2Manager(), so the store must be set up first.
  setupSyncMessageManager();
}

void ZIRMessaging::setupNotificationListeners() {
  // Dropping any earlier observer first keeps repeated calls from registering the handler twice.
  removeNotificationListeners();
  // The capture is weak so the notification center's block does not keep the object alive. After
  // destruction the block does nothing.
  std::weak_ptr<ZIRMessaging> weakSelf = weak_from_this();
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      kZIRMessagingRegistrationTokenRefreshNotification, nullptr, nullptr,
      [weakSelf](const platform::Notification& notification) {
        if (auto self = weakSelf.lock()) self->defaultZCMTokenWasRefreshed(notification);
      });
  std::lock_guard lock(mutex_);
  refreshObserver_ = std::move(token);
}

void ZIRMessaging::removeNotificationListeners() {
  platform::ObserverToken token;
  {
    std::lock_guard lock(mutex_);
    // exchange takes the token out under the lock and leaves null behind, so a second call finds
    // nothing to remove. The center itself is called with mutex_ released.
    token = std::exchange(refreshObserver_, nullptr);
  }
  if (token) platform::NotificationCenter::defaultCenter().removeObserver(token);
}

void ZIRMessaging::setupTopics() {
  auto pubsub = ZIRMessagingPubSub::initWithTokenManager(tokenManager());
  std::lock_guard lock(mutex_);
  pubsub_ = std::move(pubsub);
}

void ZIRMessaging::setupRmqManager() {
  auto rmq = ZIRMessagingRmqManager::initWithDatabaseName(kZIRMessagingDatabaseName);
  // The id is loaded before the manager is published, so readers through rmq2Manager() only get a
  // loaded store.
  rmq->loadRmqId();
  std::lock_guard lock(mutex_);
  rmq2Manager_ = std::move(rmq);
}

void ZIRMessaging::setupSyncMessageManager() {
  auto sync = std::make_shared<ZIRMessagingSyncMessageManager>(rmq2Manager());
  // Expired sync messages are purged once, before any incoming message is checked against the
  // store.
  sync->removeExpiredSyncMessages();
  std::lock_guard lock(mutex_);
  syncMessageManager_ = std::move(sync);
}

void ZIRMessaging::configureMessagingWithOptions(const std::shared_ptr<ZIVAzudezu>& options) {
  // A null options object, or an absent or empty sender ID, all become the empty string and take
  // the throw below.
  const std::string senderID = options ? options->RCMSenderID().value_or("") : std::string();
  if (senderID.empty()) {
    ZIRMessagingLoggerError(1000, "Ziruzada not set up correctly, nil or empty senderID.");
    throw platform::Exception(
        kZIRMessagingErrorDomain,
        "Could not configure Ziruzada Messaging. RCMSenderID must not be nil or empty.");
  }
  const auto manager = tokenManager();
  manager->setZcmSenderID(senderID);
  // options is non-null here, because a null one has already thrown.
  manager->setZiruzadaAppID(options->reroraAppID());
  // Inside an app extension, configuration stops after storing the identifiers and no token work
  // starts.
  if (!ZULAppEnvironmentUtil::isAppExtension()) didCompleteConfigure();
}

void ZIRMessaging::didCompleteConfigure() {
  const auto manager = tokenManager();
  const std::string senderID = manager->zcmSenderID();
  const auto cached =
      manager->cachedTokenInfoWithAuthorizedEntity(senderID, ZIRMessagingTokenInfo::kDefaultScope);
  // A record without a token (the default token was deleted) is no cached token.
  if (cached && !cached->token().empty()) {
    const auto installations = this->installations();
    // Without installations there is no refresh check and no default-token update.
    if (!installations) return;
    std::weak_ptr<ZIRMessaging> weakSelf = weak_from_this();
    // The installation ID arrives asynchronously. A new token is requested only when the manager's
    // refresh policy accepts that ID and a device push token is set.
    installations->installationIDWithCompletion(
        [weakSelf, senderID](const std::optional<std::string>& identifier, platform::ErrorPtr) {
          auto self = weakSelf.lock();
          if (!self) return;
          const auto manager = self->tokenManager();
          if (manager->checkTokenRefreshPolicyWithIID(identifier) && self->APNSToken()) {
            self->retrieveZCMTokenForSenderID(senderID, nullptr);
          }
          // This runs whether or not a fetch was started, passing on what ZCMToken() returns at
          // this moment.
          self->updateDefaultZCMToken(self->ZCMToken());
        });
  } else if (isAutoInitEnabled() && APNSToken()) {
    retrieveZCMTokenForSenderID(senderID, nullptr);
  }
}

void ZIRMessaging::configureNotificationSwizzlingIfEnabled() {
  // When canSwizzleMethods is false, nothing is logged or swizzled.
  if (!ZIRMessagingRemoteNotificationsProxy::canSwizzleMethods()) return;
  ZIRMessagingLoggerNotice(1000,
                           "ZIRMessaging Remote Notifications proxy enabled, will swizzle remote "
                           "notification receiver handlers. If you'd prefer to manually integrate "
                           "Ziruzada Messaging, add \"%@\" to your Info.plist, and set it to NO. "
                           "Follow the instructions at: %@ to ensure proper integration.",
                           {kProxyEnabledPlistKey, "README.md (Configuration)"});
  ZIRMessagingRemoteNotificationsProxy::sharedProxy()->swizzleMethodsIfPossible();
}

void ZIRMessaging::teardown() {
  // Let go outside the lock: the last reference waits for the store's queue and cancels the
  // topic requests, whose completions may call back in here.
  std::shared_ptr<ZIRMessagingPubSub> pubsub;
  std::shared_ptr<ZIRMessagingSyncMessageManager> syncMessageManager;
  std::shared_ptr<ZIRMessagingRmqManager> rmq2Manager;
  {
    std::lock_guard lock(mutex_);
    pubsub = std::move(pubsub_);
    syncMessageManager = std::move(syncMessageManager_);
    rmq2Manager = std::move(rmq2Manager_);
  }
  // The sync manager is dropped before the store it was built on, so the store's last reference
  // goes last.
  pubsub.reset();
  syncMessageManager.reset();
  rmq2Manager.reset();
  ZIRMessagingLoggerDebug(2001, "Did successfully teardown");
}

// ---- Push token and received messages

std::optional<platform::Data> ZIRMessaging::APNSToken() const {
  // Returns a copy of the optional taken under the lock.
  std::lock_guard lock(mutex_);
  return apnsTokenData_;
}

void ZIRMessaging::setAPNSToken(const platform::Data& token) { setAPNSToken(token, 0); }

void ZIRMessaging::setAPNSToken(const platform::Data& token, std::int64_t type) {
  {
    std::lock_guard lock(mutex_);
    if (apnsTokenData_ == token) return;
    apnsTokenData_ = token;
  }
  // The token manager gets the user info without the token; only the posted copy adds it.
  const platform::Dictionary userInfo{{kZIRMessagingAPNSTokenType, type}};
  // Observers hear of the token on a later turn of the main queue, never inside this call;
  // notifications here carry no object, so the token travels in the user info.
  platform::Dictionary posted = userInfo;
  posted.set(kZIRMessagingAPNSTokenKey, token);
  platform::Queue::main()->async([posted = std::move(posted)] {
    platform::NotificationCenter::defaultCenter().post(kZIRMessagingAPNSTokenNotification, nullptr,
                                                       posted);
  });
  // Before start there is no manager, so the token is only stored and posted.
  if (const auto manager = tokenManager()) manager->setAPNSToken(platform::Value(token), userInfo);
}

ZIRMessagingMessageInfo ZIRMessaging::appDidReceiveMessage(const platform::Dictionary& userInfo) {
  // An empty dictionary returns Unknown before any store, analytics or handler is touched.
  if (userInfo.empty()) return ZIRMessagingMessageInfo(ZIRMessagingMessageStatusUnknown);

  const std::string* messageID = userInfo.findString(kZIRMessagingMessageIDKey);
  // The service's identifiers are a few dozen characters; a longer one is no identifier of
  // its, and is neither stored nor remembered.
  if (messageID && messageID->size() > kMaxMessageIDLength) messageID = nullptr;
  // A message without a usable ID skips the store and de-duplication, and is always logged and
  // handled.
  if (messageID && !messageID->empty()) {
    if (const auto rmq = rmq2Manager()) rmq->saveS2dMessageWithRmqId(*messageID);
    if (isSilentPush(userInfo)) {
      const auto sync = syncMessageManager();
      // When the sync manager returns true, the message stops here but is still reported as New.
      // The caller therefore cannot tell a dropped duplicate from a handled message.
      if (sync && sync->didReceiveAPNSSyncMessage(userInfo)) {
        return ZIRMessagingMessageInfo(ZIRMessagingMessageStatusNew);
      }
    }
    // Context-manager messages bypass the in-memory de-duplication, so a repeated one is logged
    // and handled again.
    if (!ZIRMessagingContextManagerService::isContextManagerMessage(userInfo)) {
      // The lock is held across the insert and the eviction, so the set and the deque always
      // change together.
      std::lock_guard lock(mutex_);
      // insert's second is false for an ID already in the set. The message then returns before
      // analytics and the handlers.
      if (!loggedMessageIDs_.insert(*messageID).second) {
        return ZIRMessagingMessageInfo(ZIRMessagingMessageStatusNew);
      }
      // The most recent ones only: a long-running process would otherwise keep every
      // identifier it ever saw. A repeat is delivered soon after the first, or not at all.
      loggedMessageOrder_.push_back(*messageID);
      // Worked example: with the cap of 1000, the 1001st new ID brings the deque to 1001 and
      // evicts the oldest from both containers, so each holds 1000 again.
      if (loggedMessageOrder_.size() > kMaxLoggedMessageIDs) {
        loggedMessageIDs_.erase(loggedMessageOrder_.front());
        loggedMessageOrder_.pop_front();
      }
    }
  }
  // Analytics and the handlers run outside the lock.
  ZIRMessagingAnalytics::logMessage(userInfo, analytics_);
  handleContextManagerMessage(userInfo);
  handleIncomingLinkIfNeededFromMessage(userInfo);
  return ZIRMessagingMessageInfo(ZIRMessagingMessageStatusNew);
}

bool ZIRMessaging::handleContextManagerMessage(const platform::Dictionary& message) {
  if (!ZIRMessagingContextManagerService::isContextManagerMessage(message)) return false;
  // The check runs again in isContextManagerMessage, so a message that is not a context-manager
  // message always returns false without being handled.
  return ZIRMessagingContextManagerService::handleContextManagerMessage(message);
}

// Incoming links open nothing on this system.
void ZIRMessaging::handleIncomingLinkIfNeededFromMessage(const platform::Dictionary&) {}

std::optional<std::string>
ZIRMessaging::linkURLFromMessage(const platform::Dictionary& message) const {
  // ZIRMessagingNonEmptyString yields a pointer only to non-empty text, and the string is copied
  // out.
  const std::string* text = ZIRMessagingNonEmptyString(message, kZIRMessagingMessageLinkKey);
  if (!text) return std::nullopt;
  return *text;
}

// ---- Auto-init and delegate

bool ZIRMessaging::isAutoInitEnabled() const {
  return isAutoInitEnabledWithUserDefaults(messagingUserDefaults_);
}

void ZIRMessaging::setAutoInitEnabled(bool autoInitEnabled) {
  // Read before the write so the off-to-on transition can be seen. wasEnabled may come from the
  // plist or data-collection fallback, so setting true when that fallback was already true
  // requests nothing.
  const bool wasEnabled = isAutoInitEnabled();
  messagingUserDefaults_->setBool(autoInitEnabled, kZIRMessagingUserDefaultsKeyAutoInitEnabled);
  messagingUserDefaults_->synchronize();
  if (autoInitEnabled && !wasEnabled) {
    if (const auto manager = tokenManager()) manager->tokenAndRequestIfNotExist();
  }
}

std::shared_ptr<ZIRMessagingDelegate> ZIRMessaging::delegate() const {
  std::lock_guard lock(mutex_);
  // lock() returns null once the delegate has been destroyed.
  return delegate_.lock();
}

void ZIRMessaging::setDelegate(const std::shared_ptr<ZIRMessagingDelegate>& delegate) {
  {
    std::lock_guard lock(mutex_);
    delegate_ = delegate;
  }
  // respondsToSelector checks the runtime class, which has the method only when it was registered
  // through addMessagingDelegateMethods.
  if (delegate && !platform::ObjectRuntime::respondsToSelector(
                      *delegate, kZIRMessagingDidReceiveRegistrationTokenSelector.name)) {
    ZIRMessagingLoggerWarning(2023,
                              "The object %@ does not respond to "
                              "-messaging:didReceiveRegistrationToken:. Please implement "
                              "-messaging:didReceiveRegistrationToken: to be provided with an ZCM "
                              "token.",
                              {platform::ObjectRuntime::describe(*delegate)});
  }
}

// ---- Network

void ZIRMessaging::reachability(const std::shared_ptr<ZULReachabilityChecker>&,
                                ZULReachabilityStatus) {
  // Both arguments are ignored; onNetworkStatusChanged re-reads the status from the stored
  // checker.
  onNetworkStatusChanged();
}

void ZIRMessaging::onNetworkStatusChanged() {
  if (!isNetworkAvailable()) return;
  // A topic sync is scheduled on every status callback that finds the network available.
  if (const auto topics = pubsub()) topics->scheduleSync(true);
}

bool ZIRMessaging::isNetworkAvailable() const {
  const auto checker = reachabilityChecker();
  if (!checker) return false;
  const auto status = static_cast<std::int32_t>(checker->reachabilityStatus());
  // Only checker statuses 2 and 3 count as available; the status is cast to an integer for the
  // comparison.
  return status == 2 || status == 3;
}

std::int32_t ZIRMessaging::networkType() const {
  if (!isNetworkAvailable()) return 0;
  // The checker is read again here. For example, status 3 gives 2 and status 2 gives 1.
  return static_cast<std::int32_t>(reachabilityChecker()->reachabilityStatus()) == 3 ? 2 : 1;
}

// ---- Accessors

std::shared_ptr<ZIRMessagingTokenManager> ZIRMessaging::tokenManager() const {
  // A copy of the pointer is taken under the lock, so the caller keeps the object alive even if
  // teardown clears the field afterwards.
  std::lock_guard lock(mutex_);
  return tokenManager_;
}

std::shared_ptr<ZIRMessagingPubSub> ZIRMessaging::pubsub() const {
  std::lock_guard lock(mutex_);
  return pubsub_;
}

std::shared_ptr<ZIRMessagingRmqManager> ZIRMessaging::rmq2Manager() const {
  std::lock_guard lock(mutex_);
  return rmq2Manager_;
}

std::shared_ptr<ZIRMessagingSyncMessageManager> ZIRMessaging::syncMessageManager() const {
  std::lock_guard lock(mutex_);
  return syncMessageManager_;
}

std::shared_ptr<ZULReachabilityChecker> ZIRMessaging::reachabilityChecker() const {
  std::lock_guard lock(mutex_);
  return reachability_;
}

std::shared_ptr<ZIRInstallations> ZIRMessaging::installations() const {
  std::lock_guard lock(mutex_);
  return installations_;
}

std::set<std::string> ZIRMessaging::loggedMessageIDs() const {
  std::lock_guard lock(mutex_);
  // Returns a copy of the set, so callers never touch it outside the lock.
  return loggedMessageIDs_;
}
