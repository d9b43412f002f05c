/*
 * Forwards incoming remote notifications and device tokens to the messaging facade. It registers
 * itself as an app-delegate interceptor, and it replaces two user-notification-center delegate
 * methods on the delegate's class with functions that hand the notification's user information to
 * the facade and then call the saved original. Key-value observation of the notification center's
 * delegate property keeps the replacements on the current delegate: the old delegate's class is
 * restored and the new one's replaced. Originals are kept by selector name, and replaced selectors
 * are listed per class name, so the destructor can undo everything.
 */
#include "messaging/proxy/ZIRMessagingRemoteNotificationsProxy.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>

#include "messaging/ZIRMessaging.h"
#include "messaging/common/ZIRMessagingLogger.h"
#include "platform/error.h"

namespace {

using platform::Class;
using platform::IMP;
using platform::Object;
using platform::ObjectRuntime;
using platform::UserNotification;
using platform::UserNotificationCenter;
using platform::UserNotificationResponse;

// Codes of log messages emitted by this file.
constexpr std::int64_t kAddObserverFailedCode = 12000;
constexpr std::int64_t kRemoveObserverFailedCode = 12001;
constexpr std::int64_t kAddMethodFailedCode = 12003;

constexpr const char* kProxyClassName = "ZIRMessagingRemoteNotificationsProxy";
constexpr const char* kUserNotificationCenterClassName = "UNUserNotificationCenter";
constexpr const char* kCurrentNotificationCenterSelector = "currentNotificationCenter";
constexpr const char* kDelegateKeyPath = "delegate";

// Marks the proxy's own observations: its address is unique to this process.
char kUserNotificationCenterDelegateObservingContext;

// Hands the notification's user information to the facade, if there is one.
void appDidReceiveMessage(const platform::Dictionary& userInfo) {
  // Does nothing when the facade returns none.
  if (const auto messaging = ZIRMessaging::messaging()) messaging->appDidReceiveMessage(userInfo);
}

bool isUserNotificationCenter(const Object& object) {
  // When no class of that name is registered, no object counts as a center.
  const Class* centerClass = ObjectRuntime::classNamed(kUserNotificationCenterClassName);
  return centerClass && ObjectRuntime::classOf(object).isSubclassOfClass(*centerClass);
}

// The replacement of "userNotificationCenter:willPresentNotification:withCompletionHandler:".
void willPresentNotification(Object& self, UserNotificationCenter& center,
                             const UserNotification& notification,
                             platform::UserNotificationPresentationHandler completion) {
  const auto& selector = platform::kUserNotificationCenterWillPresentSelector;
  // Looked up by selector name alone: the proxy keeps one saved original per selector, not one per
  // class.
  const IMP original =
      ZIRMessagingRemoteNotificationsProxy::sharedProxy()->originalImplementationForSelector(
          selector.name);
  // The facade is told only for a real center and a given completion, but the original below runs
  // either way.
  if (isUserNotificationCenter(center) && completion) {
    appDidReceiveMessage(notification.request.content.userInfo);
  }
  // When the method was added rather than replaced there is no original, and the replacement is
  // the whole method.
  if (original) ObjectRuntime::call(original, self, selector, center, notification, completion);
}

// The replacement of
// "userNotificationCenter:didReceiveNotificationResponse:withCompletionHandler:".
void didReceiveNotificationResponse(Object& self, UserNotificationCenter& center,
                                    const UserNotificationResponse& response,
                                    std::function<void()> completion) {
  const auto& selector = platform::kUserNotificationCenterDidReceiveResponseSelector;
  const IMP original =
      ZIRMessagingRemoteNotificationsProxy::sharedProxy()->originalImplementationForSelector(
          selector.name);
  // Same rule as willPresentNotification: forward only for a real center with a completion, then
  // call any original.
  if (isUserNotificationCenter(center) && completion) {
    appDidReceiveMessage(response.notification.request.content.userInfo);
  }
  if (original) ObjectRuntime::call(original, self, selector, center, response, completion);
}

// One implementation object per replacement, for the life of the process: a method that
// holds it is recognised as replaced by identity.
const IMP& willPresentReplacement() {
  // Allocated once and never freed. Replacement and undo both compare implementations by identity
  // against this one object.
  static const IMP* const implementation = new IMP(platform::makeImplementation(
      std::function<
          platform::Selector<void(UserNotificationCenter&, const UserNotification&,
                                  platform::UserNotificationPresentationHandler)>::Method>(
          &willPresentNotification)));
  return *implementation;
}

const IMP& didReceiveResponseReplacement() {
  static const IMP* const implementation = new IMP(platform::makeImplementation(
      std::function<
          platform::Selector<void(UserNotificationCenter&, const UserNotificationResponse&,
                                  std::function<void()>)>::Method>(
          &didReceiveNotificationResponse)));
  return *implementation;
}

// The two replaced selectors with their replacements.
struct Replacement {
  std::string_view selector;
  const IMP& (*implementation)();
};
// Drives both replacing and undoing, so each entry needs a matching free function and accessor.
constexpr Replacement kReplacements[] = {
    {platform::kUserNotificationCenterWillPresentSelector.name, &willPresentReplacement},
    {platform::kUserNotificationCenterDidReceiveResponseSelector.name,
     &didReceiveResponseReplacement},
};

}  // namespace

bool ZIRMessagingRemoteNotificationsProxy::canSwizzleMethods() {
  // Decided by the app-delegate swizzler's setting; when it is off, no interception is installed.
  return ZULAppDelegateSwizzler::isAppDelegateProxyEnabled();
}

std::shared_ptr<ZIRMessagingRemoteNotificationsProxy>
ZIRMessagingRemoteNotificationsProxy::sharedProxy() {
  // Never destroyed: a replaced method may still run while the process exits.
  static auto* const shared = [] {
    // The runtime class is registered and given the app-delegate methods once, on the first call,
    // before the instance exists.
    Class& cls =
        ObjectRuntime::registerClass<ZIRMessagingRemoteNotificationsProxy>(kProxyClassName);
    platform::addApplicationDelegateMethods<ZIRMessagingRemoteNotificationsProxy>(cls);
    // The instance is owned by a shared_ptr that is never released, which shared_from_this in
    // swizzleMethodsIfPossible and the observer setup needs.
    return new std::shared_ptr<ZIRMessagingRemoteNotificationsProxy>(
        std::make_shared<ZIRMessagingRemoteNotificationsProxy>());
  }();
  return *shared;
}

ZIRMessagingRemoteNotificationsProxy::~ZIRMessagingRemoteNotificationsProxy() {
  // Undone before the saved originals are cleared, because unswizzling restores from them; the
  // observer is removed last.
  unswizzleAllMethods();
  originalAppDelegateImps_.clear();
  swizzledSelectorsByClass_.clear();
  removeUserNotificationCenterDelegateObserver();
}

void ZIRMessagingRemoteNotificationsProxy::swizzleMethodsIfPossible() {
  // The flag is set only at the end, so a call made while swizzling is disabled changes nothing
  // and a later call may still install.
  if (didSwizzleMethods_ || !canSwizzleMethods()) return;
  ZULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods();
  appDelegateInterceptorID_ = ZULAppDelegateSwizzler::registerAppDelegateInterceptor(
      std::static_pointer_cast<platform::ApplicationDelegate>(shared_from_this()));
  if (const Class* centerClass = ObjectRuntime::classNamed(kUserNotificationCenterClassName)) {
    // Reached through a class method found at run time; no center is observed when the method or
    // the center is missing.
    const auto current = centerClass->classMethod<std::shared_ptr<UserNotificationCenter>()>(
        kCurrentNotificationCenterSelector);
    if (const auto center = current ? current() : nullptr) {
      listenForDelegateChangesInUserNotificationCenter(center);
    }
  }
  didSwizzleMethods_ = true;
}

void ZIRMessagingRemoteNotificationsProxy::unswizzleAllMethods() {
  // The ID is reset, so a second call does not unregister again.
  if (appDelegateInterceptorID_) {
    ZULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(appDelegateInterceptorID_);
    appDelegateInterceptorID_.reset();
  }
  for (const auto& [className, selectors] : swizzledSelectorsByClass_) {
    Class* cls = ObjectRuntime::classNamed(className);
    // A class no longer registered under its recorded name is skipped.
    if (!cls) continue;
    for (const std::string& selector : selectors) unswizzleSelector(selector, *cls);
  }
  swizzledSelectorsByClass_.clear();
}

void ZIRMessagingRemoteNotificationsProxy::listenForDelegateChangesInUserNotificationCenter(
    const std::shared_ptr<UserNotificationCenter>& center) {
  if (!center || !isUserNotificationCenter(*center)) return;
  // The delegate already set is handled here because the observation is added without asking for
  // the initial value; only later changes arrive through it.
  if (const platform::ObjectPtr delegate = center->delegate()) {
    swizzleUserNotificationCenterDelegate(delegate);
  }
  addDelegateObserverToUserNotificationCenter(center);
}

void ZIRMessagingRemoteNotificationsProxy::swizzleUserNotificationCenterDelegate(
    const platform::ObjectPtr& delegate) {
  const platform::Protocol protocol = platform::UserNotificationCenterDelegate::protocol();
  // The delegate already replaced is skipped, and a delegate not conforming to the protocol is
  // left untouched.
  if (!delegate || delegate == currentUserNotificationCenterDelegate_.lock() ||
      !protocol.isConformedBy(*delegate)) {
    return;
  }
  Class& cls = ObjectRuntime::classOf(*delegate);
  for (const Replacement& replacement : kReplacements) {
    // Only selectors the delegate answers are replaced, so a delegate that never handles a
    // callback keeps not handling it.
    if (ObjectRuntime::respondsToSelector(*delegate, replacement.selector)) {
      swizzleSelector(replacement.selector, cls, replacement.implementation(), protocol.name());
    }
  }
  // Held weakly, so the proxy does not keep the app's delegate alive.
  currentUserNotificationCenterDelegate_ = delegate;
  hasSwizzledUserNotificationDelegate_ = true;
}

void ZIRMessagingRemoteNotificationsProxy::unswizzleUserNotificationCenterDelegate(
    const platform::ObjectPtr& delegate) {
  const platform::ObjectPtr current = currentUserNotificationCenterDelegate_.lock();
  // Only the delegate last replaced is restored; any other object is ignored.
  if (!delegate || delegate != current) return;
  Class& cls = ObjectRuntime::classOf(*current);
  // Both selectors are passed, and unswizzleSelector leaves any that do not hold one of the
  // replacements.
  for (const Replacement& replacement : kReplacements) unswizzleSelector(replacement.selector, cls);
  currentUserNotificationCenterDelegate_.reset();
  hasSwizzledUserNotificationDelegate_ = false;
}

void ZIRMessagingRemoteNotificationsProxy::addDelegateObserverToUserNotificationCenter(
    const std::shared_ptr<UserNotificationCenter>& center) {
  // Drops any earlier observation first, so at most one center is observed at a time.
  removeUserNotificationCenterDelegateObserver();
  try {
    // Old and new values are both requested because observeValueForKeyPath restores the old
    // delegate and replaces the new one.
    center->addObserver(shared_from_this(), kDelegateKeyPath,
                        platform::kKeyValueObservingOptionNew |
                            platform::kKeyValueObservingOptionOld,
                        &kUserNotificationCenterDelegateObservingContext);
  } catch (const platform::Exception& exception) {
    ZIRMessagingLoggerError(kAddObserverFailedCode,
                            "Encountered exception trying to add a KVO observer for "
                            "UNUserNotificationCenter's 'delegate' property: %@",
                            {exception.reason()});
  }
  userNotificationCenter_ = center;
  isObservingUserNotificationDelegateChanges_ = true;
}

void ZIRMessagingRemoteNotificationsProxy::removeUserNotificationCenterDelegateObserver() {
  const auto center = userNotificationCenter_.lock();
  if (!center) return;
  try {
    // The context pointer picks out this proxy's own observation among others on the same key
    // path.
    center->removeObserver(this, kDelegateKeyPath,
                           &kUserNotificationCenterDelegateObservingContext);
  } catch (const platform::Exception& exception) {
    ZIRMessagingLoggerError(kRemoveObserverFailedCode,
                            "Encountered exception trying to remove a KVO observer for "
                            "UNUserNotificationCenter's 'delegate' property: %@",
                            {exception.reason()});
  }
  userNotificationCenter_.reset();
  isObservingUserNotificationDelegateChanges_ = false;
}

void ZIRMessagingRemoteNotificationsProxy::observeValueForKeyPath(
    std::string_view keyPath, Object&, const platform::KeyValueChange& change, void* context) {
  // Observations registered with another context or on another key path are ignored.
  if (context != &kUserNotificationCenterDelegateObservingContext || keyPath != kDelegateKeyPath) {
    return;
  }
  // Old before new: replacing the new delegate first would make it the current one, and restoring
  // the old one would then do nothing because it no longer matches.
  if (change.oldValue && *change.oldValue)
    unswizzleUserNotificationCenterDelegate(*change.oldValue);
  if (change.newValue && *change.newValue) swizzleUserNotificationCenterDelegate(*change.newValue);
}

void ZIRMessagingRemoteNotificationsProxy::saveOriginalImplementation(const IMP& implementation,
                                                                      std::string_view selector) {
  // A null implementation or an empty selector is not recorded.
  if (implementation && !selector.empty()) {
    // The latest original for a selector replaces any earlier one.
    originalAppDelegateImps_.insert_or_assign(std::string(selector), implementation);
  }
}

IMP ZIRMessagingRemoteNotificationsProxy::originalImplementationForSelector(
    std::string_view selector) const {
  const auto found = originalAppDelegateImps_.find(selector);
  return found == originalAppDelegateImps_.end() ? nullptr : found->second;
}

void ZIRMessagingRemoteNotificationsProxy::trackSwizzledSelector(std::string_view selector,
                                                                 const Class& cls) {
  // Once per class: a delegate replaced again after its class was restored would otherwise be
  // listed twice, and undoing everything would restore it once and then wipe its own method.
  auto& selectors = swizzledSelectorsByClass_[cls.name()];
  // A linear search is enough because at most two selectors are listed per class.
  if (std::find(selectors.begin(), selectors.end(), selector) == selectors.end()) {
    selectors.emplace_back(selector);
  }
}

void ZIRMessagingRemoteNotificationsProxy::removeImplementationForSelector(
    std::string_view selector) {
  const auto found = originalAppDelegateImps_.find(selector);
  if (found != originalAppDelegateImps_.end()) originalAppDelegateImps_.erase(found);
}

void ZIRMessagingRemoteNotificationsProxy::swizzleSelector(std::string_view selector, Class& cls,
                                                           const IMP& implementation,
                                                           std::string_view /*protocolName*/) {
  if (const IMP previous = cls.methodImplementation(selector)) {
    // Set in the delegate's own class: an inherited method stays as it is for the classes
    // that share it, and the one found here is what the replacement runs after itself.
    cls.replaceMethod(selector, implementation);
    // Neither the replacement itself nor the forwarding implementation is saved, since a saved
    // replacement would have the replacement call itself without end.
    if (previous != implementation && previous != nonExistantMethodImplementationForClass(cls)) {
      saveOriginalImplementation(previous, selector);
    }
  } else if (!cls.addMethod(selector, implementation)) {
    ZIRMessagingLoggerError(kAddMethodFailedCode, "Could not add method for %@ to class %@",
                            {std::string(selector), cls.name()});
  }
  trackSwizzledSelector(selector, cls);
}

void ZIRMessagingRemoteNotificationsProxy::unswizzleSelector(std::string_view selector,
                                                             Class& cls) {
  const IMP current = cls.methodImplementation(selector);
  // A class with no implementation for the selector has nothing to undo.
  if (!current) return;
  // A class restored already (its delegate was replaced earlier) holds its own method again:
  // only a replacement of ours is undone.
  const bool replaced = std::any_of(
      std::begin(kReplacements), std::end(kReplacements), [&](const Replacement& replacement) {
        // Identity against the one replacement object tells ours apart from a method the class
        // defines.
        return replacement.selector == selector && current == replacement.implementation();
      });
  if (!replaced) return;
  if (const IMP original = originalImplementationForSelector(selector)) {
    // The saved original goes back in and is then forgotten.
    cls.replaceMethod(selector, original);
    removeImplementationForSelector(selector);
  } else {
    // With no saved original (the method was added, or the previous one was forwarding), the class
    // gets the forwarding implementation, as if it had no method.
    cls.replaceMethod(selector, nonExistantMethodImplementationForClass(cls));
  }
}

IMP ZIRMessagingRemoteNotificationsProxy::nonExistantMethodImplementationForClass(
    const Class& cls) {
  // A class without that method runs the runtime's forwarding implementation for it.
  const IMP implementation = cls.methodImplementation(kNonExistantMethodSelector);
  // Falls back to the runtime's generic forwarding implementation when the class yields none for
  // that selector.
  return implementation ? implementation : ObjectRuntime::forwardingImplementation();
}

void ZIRMessagingRemoteNotificationsProxy::didReceiveRemoteNotification(
    const platform::Dictionary& userInfo) {
  // Called through the app-delegate interceptor; it takes the same path as the notification-center
  // replacements.
  appDidReceiveMessage(userInfo);
}

void ZIRMessagingRemoteNotificationsProxy::didRegisterForRemoteNotificationsWithDeviceToken(
    const platform::Data& token) {
  // The device token goes to the facade only when one exists; otherwise it is dropped.
  if (const auto messaging = ZIRMessaging::messaging()) messaging->setAPNSToken(token);
}
