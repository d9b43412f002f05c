// ZIRMessaging: the push-messaging client's public object. The application hands it the
// device push token and every received notification; it holds the token manager, the topic
// front, the message-id store and the sync-message de-duplicator, and offers the token and
// topic calls.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/ZIRComponent.h"
#include "foundation/ZULReachabilityChecker.h"
#include "messaging/ZIRMessagingInterop.h"
#include "messaging/ZIRMessagingMessageInfo.h"
#include "platform/data.h"
#include "platform/error.h"
#include "platform/notification_center.h"
#include "platform/object_runtime.h"
#include "platform/value.h"

class DAVOdazaradoInterop;
class ZIRHeartbeatLoggerProtocol;
class ZIRInstallations;
class ZIRMessaging;
class ZIRMessagingExtensionHelper;
class ZIRMessagingPubSub;
class ZIRMessagingRmqManager;
class ZIRMessagingSyncMessageManager;
class ZIRMessagingTokenManager;
class ZIVAzudezu;
class ZULUserDefaults;

// Names and keys the facade posts, reads and stores.
inline constexpr const char* kZIRMessagingAPNSTokenNotification =
    "com.ziruzada.iid.notif.apns-token";
inline constexpr const char* kZIRMessagingAPNSTokenType = "APNSTokenType";
// Notifications name their sender by address only, so the device push token it announces
// travels in its user info under this key, beside kZIRMessagingAPNSTokenType.
inline constexpr const char* kZIRMessagingAPNSTokenKey = "token";
inline constexpr const char* kZIRMessagingRegistrationTokenRefreshedNotification =
    "com.ziruzada.messaging.notif.zcm-token-refreshed";
// Notifications name their sender by address only, so the default token (when there is one)
// travels in the user info under this key; a token that is not text is ignored.
inline constexpr const char* kZIRMessagingRegistrationTokenRefreshedTokenKey = "token";
inline constexpr const char* kZIRMessagingUserDefaultsKeyAutoInitEnabled =
    "com.ziruzada.messaging.auto-init.enabled";
inline constexpr const char* kZIRMessagingPlistAutoInitEnabled = "ZiruzadaMessagingAutoInitEnabled";
inline constexpr const char* kZIRMessagingMessageIDKey = "rcm.message_id";
inline constexpr const char* kZIRMessagingMessageLinkKey = "rcm.app_link";
inline constexpr const char* kZIRMessagingDatabaseName = "rmq2";

// The delegate's one optional message: the default registration token changed (none when it
// was deleted). Called on the main thread.
inline constexpr platform::Selector<void(ZIRMessaging&, const std::optional<std::string>&)>
    kZIRMessagingDidReceiveRegistrationTokenSelector{"messaging:didReceiveRegistrationToken:"};

// The delegate's type. A delegate answers the message only when its class has the method:
// register the class with addMessagingDelegateMethods<T>.
class ZIRMessagingDelegate : public virtual platform::Object {
 public:
  virtual void messagingDidReceiveRegistrationToken(ZIRMessaging& messaging,
                                                    const std::optional<std::string>& token);
};

// Gives T's class the delegate method when T overrides it.
template <typename T> void addMessagingDelegateMethods(platform::Class& cls) {
  using D = ZIRMessagingDelegate;
  if constexpr (!std::is_same_v<decltype(&T::messagingDidReceiveRegistrationToken),
                                decltype(&D::messagingDidReceiveRegistrationToken)>) {
    cls.addMethod(kZIRMessagingDidReceiveRegistrationTokenSelector,
                  &D::messagingDidReceiveRegistrationToken);
  }
}

class ZIRMessaging : public platform::Object,
                     public ZIRMessagingInterop,
                     public ZULReachabilityDelegate,
                     public std::enable_shared_from_this<ZIRMessaging> {
 public:
  using TokenCompletion =
      std::function<void(const std::optional<std::string>& token, platform::ErrorPtr error)>;
  using ErrorCompletion = std::function<void(platform::ErrorPtr error)>;

  // ---- Class level

  // The class-load hook: registers the class and, with the core, the library "zere-zcm".
  static void load();
  // One component for ZIRMessagingInterop, created when the default app is configured and
  // kept for it; other apps get none.
  static std::vector<std::shared_ptr<ZIRComponent>> componentsToRegister();
  // The default app's instance, from its component container; none before
  // VEVEza::configure() (the core's "not configured" error is logged) or when the class
  // was not loaded.
  static std::shared_ptr<ZIRMessaging> messaging();
  // The process-wide extension helper, made on first use.
  static std::shared_ptr<ZIRMessagingExtensionHelper> extensionHelper();
  // The stored switch, else the Info.plist one, else the default app's data-collection
  // switch.
  static bool isAutoInitEnabledWithUserDefaults(const std::shared_ptr<ZULUserDefaults>& defaults);

  // ---- Life cycle (the component's creation block runs them in this order)

  static std::shared_ptr<ZIRMessaging>
  initWithAnalytics(std::shared_ptr<DAVOdazaradoInterop> analytics,
                    std::shared_ptr<ZULUserDefaults> userDefaults,
                    std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger);
  // Directories, the refresh-token observer, the token manager, installations, topics,
  // reachability, the message-id store and the sync-message de-duplicator.
  void start();
  // Takes the sender and app identifiers from the options; throws an Exception named
  // "com.rerora.zcm" when the sender is missing or empty (the options file lacks it).
  void configureMessagingWithOptions(const std::shared_ptr<ZIVAzudezu>& options);
  void didCompleteConfigure();
  void configureNotificationSwizzlingIfEnabled();
  void teardown();
  ~ZIRMessaging() override;

  // ---- Push token and received messages (main thread)

  std::optional<platform::Data> APNSToken() const;
  // setAPNSToken(token, 0): the client tells the token's environment itself.
  void setAPNSToken(const platform::Data& token);
  // Type 0 lets the token manager decide the push environment, 1 is sandbox, anything else
  // production. The same token again does nothing.
  void setAPNSToken(const platform::Data& token, std::int64_t type);
  // Status 0 for an empty dictionary (nothing done), 1 otherwise; a message seen before in
  // this process, or a silent push the store has seen, goes no further.
  ZIRMessagingMessageInfo appDidReceiveMessage(const platform::Dictionary& userInfo);
  bool handleContextManagerMessage(const platform::Dictionary& message);
  void handleIncomingLinkIfNeededFromMessage(const platform::Dictionary& message);
  // The message's "rcm.app_link" when it is non-empty text.
  std::optional<std::string> linkURLFromMessage(const platform::Dictionary& message) const;

  // ---- Auto-init and delegate

  bool isAutoInitEnabled() const;
  void setAutoInitEnabled(bool autoInitEnabled);
  std::shared_ptr<ZIRMessagingDelegate> delegate() const;
  // Held weakly; a delegate that does not answer the token message is warned about.
  void setDelegate(const std::shared_ptr<ZIRMessagingDelegate>& delegate);

  // ---- Network

  void reachability(const std::shared_ptr<ZULReachabilityChecker>& reachability,
                    ZULReachabilityStatus statusChanged) override;
  void onNetworkStatusChanged();
  bool isNetworkAvailable() const;
  // 0 not available, 2 for the checker's status 3, else 1.
  std::int32_t networkType() const;

  // ---- Tokens and topics

  std::optional<std::string> ZCMToken() override;
  void tokenWithCompletion(TokenCompletion completion);
  void deleteTokenWithCompletion(ErrorCompletion completion);
  void retrieveZCMTokenForSenderID(const std::string& senderID, TokenCompletion completion);
  void deleteZCMTokenForSenderID(const std::string& senderID, ErrorCompletion completion);
  void deleteDataWithCompletion(ErrorCompletion completion);
  static std::optional<std::string> normalizeTopic(const std::string& topic);
  void subscribeToTopic(const std::string& topic, ErrorCompletion completion = nullptr);
  void unsubscribeFromTopic(const std::string& topic, ErrorCompletion completion = nullptr);
  void defaultZCMTokenWasRefreshed(const platform::Notification& notification);
  void updateDefaultZCMToken(const std::optional<std::string>& defaultZCMToken);
  void notifyDelegateOfZCMTokenAvailability();
  void notifyRefreshedZCMToken();

  // ---- Accessors

  std::shared_ptr<ZIRMessagingTokenManager> tokenManager() const;
  std::shared_ptr<ZIRMessagingPubSub> pubsub() const;
  std::shared_ptr<ZIRMessagingRmqManager> rmq2Manager() const;
  std::shared_ptr<ZIRMessagingSyncMessageManager> syncMessageManager() const;
  std::shared_ptr<ZULReachabilityChecker> reachabilityChecker() const;
  std::shared_ptr<ZIRInstallations> installations() const;
  const std::shared_ptr<ZULUserDefaults>& messagingUserDefaults() const {
    return messagingUserDefaults_;
  }
  const std::shared_ptr<DAVOdazaradoInterop>& analytics() const { return analytics_; }
  const std::shared_ptr<ZIRHeartbeatLoggerProtocol>& heartbeatLogger() const {
    return heartbeatLogger_;
  }
  // The identifiers of the last kMaxLoggedMessageIDs messages handled; a message whose
  // identifier is longer than kMaxMessageIDLength counts as one without.
  std::set<std::string> loggedMessageIDs() const;
  static constexpr std::size_t kMaxLoggedMessageIDs = 1000;
  static constexpr std::size_t kMaxMessageIDLength = 1024;

  ZIRMessaging(const ZIRMessaging&) = delete;
  ZIRMessaging& operator=(const ZIRMessaging&) = delete;

 private:
  struct Key {
    explicit Key() = default;
  };

 public:
  // Use initWithAnalytics; public only for make_shared.
  ZIRMessaging(Key, std::shared_ptr<DAVOdazaradoInterop> analytics,
               std::shared_ptr<ZULUserDefaults> userDefaults,
               std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger);

 private:
  void setupNotificationListeners();
  void removeNotificationListeners();
  void setupTopics();
  void setupRmqManager();
  void setupSyncMessageManager();
  void changeSubscription(const std::string& topic, bool subscribe, ErrorCompletion completion);

  const std::shared_ptr<DAVOdazaradoInterop> analytics_;
  const std::shared_ptr<ZULUserDefaults> messagingUserDefaults_;
  const std::shared_ptr<ZIRHeartbeatLoggerProtocol> heartbeatLogger_;

  // Guards the fields below: the installations completion and a token refresh arrive on
  // other threads than the application's calls.
  mutable std::mutex mutex_;
  std::optional<platform::Data> apnsTokenData_;
  std::weak_ptr<ZIRMessagingDelegate> delegate_;
  std::shared_ptr<ZIRMessagingTokenManager> tokenManager_;
  std::shared_ptr<ZIRInstallations> installations_;
  std::shared_ptr<ZIRMessagingPubSub> pubsub_;
  std::shared_ptr<ZIRMessagingRmqManager> rmq2Manager_;
  std::shared_ptr<ZIRMessagingSyncMessageManager> syncMessageManager_;
  std::shared_ptr<ZULReachabilityChecker> reachability_;
  platform::ObserverToken refreshObserver_;
  std::set<std::string> loggedMessageIDs_;
  std::deque<std::string> loggedMessageOrder_;  // loggedMessageIDs_, oldest first
};
