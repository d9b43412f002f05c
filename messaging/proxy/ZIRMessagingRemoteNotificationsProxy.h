// ZIRMessagingRemoteNotificationsProxy: lets the messaging client see the device push token and
// received notifications without the application calling the facade. When the application
// allows it, the proxy intercepts the application delegate and replaces the two
// notification-centre delegate methods of whatever object is the centre's delegate, following
// the delegate when it changes. Each replacement hands the notification's user information to
// the facade, then runs the delegate's own method.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/ZULAppDelegateSwizzler.h"
#include "platform/application.h"
#include "platform/object_runtime.h"
#include "platform/user_notifications.h"

class ZIRMessagingRemoteNotificationsProxy
    : public platform::ApplicationDelegate,
      public platform::KeyValueObserver,
      public std::enable_shared_from_this<ZIRMessagingRemoteNotificationsProxy> {
 public:
  // The probe whose implementation is the class's forwarding one (no method of its own).
  static constexpr std::string_view kNonExistantMethodSelector = "aNonExistantMethod";

  // isAppDelegateProxyEnabled of the app-delegate swizzler.
  static bool canSwizzleMethods();
  // The one process-wide proxy, made on first use (and its runtime class registered).
  static std::shared_ptr<ZIRMessagingRemoteNotificationsProxy> sharedProxy();

  // Once: intercepts the application delegate and starts following the current
  // notification centre's delegate. Does nothing while canSwizzleMethods is false (the
  // facade checks first as well; a second caller cannot get past the application's wish).
  void swizzleMethodsIfPossible();
  // Lets the application delegate go and puts back every replaced method.
  void unswizzleAllMethods();

  void listenForDelegateChangesInUserNotificationCenter(
      const std::shared_ptr<platform::UserNotificationCenter>& center);
  void swizzleUserNotificationCenterDelegate(const platform::ObjectPtr& delegate);
  void unswizzleUserNotificationCenterDelegate(const platform::ObjectPtr& delegate);
  void addDelegateObserverToUserNotificationCenter(
      const std::shared_ptr<platform::UserNotificationCenter>& center);
  void removeUserNotificationCenterDelegateObserver();
  void observeValueForKeyPath(std::string_view keyPath, platform::Object& object,
                              const platform::KeyValueChange& change, void* context) override;

  void saveOriginalImplementation(const platform::IMP& implementation, std::string_view selector);
  platform::IMP originalImplementationForSelector(std::string_view selector) const;
  void trackSwizzledSelector(std::string_view selector, const platform::Class& cls);
  void removeImplementationForSelector(std::string_view selector);
  void swizzleSelector(std::string_view selector, platform::Class& cls,
                       const platform::IMP& implementation, std::string_view protocolName);
  void unswizzleSelector(std::string_view selector, platform::Class& cls);
  static platform::IMP nonExistantMethodImplementationForClass(const platform::Class& cls);

  // The application delegate's calls the proxy hears as an interceptor.
  void didReceiveRemoteNotification(const platform::Dictionary& userInfo) override;
  void didRegisterForRemoteNotificationsWithDeviceToken(const platform::Data& token) override;

  bool didSwizzleMethods() const { return didSwizzleMethods_; }
  bool hasSwizzledUserNotificationDelegate() const { return hasSwizzledUserNotificationDelegate_; }
  bool isObservingUserNotificationDelegateChanges() const {
    return isObservingUserNotificationDelegateChanges_;
  }
  const std::map<std::string, std::vector<std::string>, std::less<>>&
  swizzledSelectorsByClass() const {
    return swizzledSelectorsByClass_;
  }
  platform::ObjectPtr currentUserNotificationCenterDelegate() const {
    return currentUserNotificationCenterDelegate_.lock();
  }

  // Two empty dictionaries. Use sharedProxy: the replacements find the originals there.
  ZIRMessagingRemoteNotificationsProxy() = default;
  ~ZIRMessagingRemoteNotificationsProxy() override;

 private:
  bool didSwizzleMethods_ = false;
  bool hasSwizzledUserNotificationDelegate_ = false;
  bool isObservingUserNotificationDelegateChanges_ = false;
  std::map<std::string, platform::IMP, std::less<>> originalAppDelegateImps_;
  std::map<std::string, std::vector<std::string>, std::less<>> swizzledSelectorsByClass_;
  std::weak_ptr<platform::UserNotificationCenter> userNotificationCenter_;
  // Weak: the centre holds its delegate weakly too, and the proxy must not keep it alive.
  std::weak_ptr<platform::Object> currentUserNotificationCenterDelegate_;
  std::optional<ZULAppDelegateInterceptorID> appDelegateInterceptorID_;
};
