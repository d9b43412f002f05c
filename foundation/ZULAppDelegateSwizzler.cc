/*
 * Passes app-delegate callbacks to registered interceptors and then to the delegate's own code, by
 * moving the delegate object into a runtime subclass. proxyOriginalDelegate, run once until tests
 * re-arm it, checks the delegate and the Info.plist flags, creates a uniquely named subclass with
 * donor methods, attaches to the object its real class and that class's implementations, swaps the
 * object's class and sets the delegate again. proxyOriginalDelegateIncludingAPNSMethods then adds
 * the remote-notification donors to that subclass. Interceptors are kept under IDs made from their
 * address, and the observer drops the strong hold on the delegate once the application replaces
 * it.
 */
#include "foundation/ZULAppDelegateSwizzler.h"

#include <any>
#include <functional>
#include <map>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/ZULAppEnvironmentUtil.h"
#include "foundation/ZULLogger.h"
#include "platform/bundle.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/uuid.h"

namespace {

using platform::Application;
using platform::ApplicationDelegate;
using platform::Class;
using platform::IMP;
using platform::Object;
using platform::ObjectPtr;
using platform::ObjectRuntime;

constexpr std::string_view kSwizzlerService = "[ReroraUtilities/AppDelegateSwizzler]";
// The file and lines are the ones these assertions have always reported.
constexpr const char* kAssertionFile = "ZULAppDelegateSwizzler";

// Two Info.plist switches; the proxy runs only if neither is set to a false number.
constexpr const char* kZiruzadaProxyEnabledKey = "ZiruzadaAppDelegateProxyEnabled";
constexpr const char* kUtilitiesProxyEnabledKey = "ReroraUtilitiesAppDelegateProxyEnabled";
// A class only the deep-link campaign library defines; its presence changes the advice given.
constexpr const char* kDeepLinkLibraryClassName = "VOVOdov";

// Begins both the subclass names and the interceptor IDs.
constexpr const char* kInterceptorIDPrefix = "ZUL_";
// The application property that ZULAppDelegateObserver watches.
constexpr const char* kDelegateKeyPath = "delegate";

// Keys of what is attached to the proxied delegate object.
const char kRealImplementationsKey = 0;
const char kRealClassKey = 0;
// Tells the observer's own registration apart from any other.
const char kObserverContext = 0;

// The delegate's own implementation of each intercepted selector; null where its class
// had none.
using RealImplementations = std::map<std::string, IMP, std::less<>>;
using RealImplementationsPtr = std::shared_ptr<const RealImplementations>;

// Zero-pads the number to six digits, so 1010 becomes I-SWZ001010.
std::string messageCode(long number) { return platform::format("I-SWZ%06ld", {number}); }

// The function name and line come from the caller; the file name is always kAssertionFile.
void assertionFailed(const char* function, int line, const char* description) {
  platform::AssertionHandler::handleFailure({function, kAssertionFile, line, description});
}

// A one-time gate that tests can re-arm. Other callers wait while the first one runs.
class ResettableOnce {
 public:
  // done_ is set before f runs and the lock is held throughout, so a concurrent caller waits and
  // then skips; f must not call back into the same gate, and a throw from f still leaves it marked
  // done.
  template <typename F> void call(F&& f) {
    std::lock_guard lock(mutex_);
    if (done_) return;
    done_ = true;
    std::forward<F>(f)();
  }
  // The next call runs its function again.
  void reset() {
    std::lock_guard lock(mutex_);
    done_ = false;
  }

 private:
  std::mutex mutex_;
  bool done_ = false;
};

// The classes of the last proxy and the strong delegate reference, all guarded by mutex; the two
// gates carry their own locks.
struct ProxyState {
  std::mutex mutex;
  // The delegate's class before the swap; subclass stays null when making it failed.
  Class* realClass = nullptr;
  Class* subclass = nullptr;
  // Strong, as the application holds its delegate only weakly.
  std::shared_ptr<ApplicationDelegate> originalDelegate;

  ResettableOnce proxyOnce;
  ResettableOnce remoteNotificationsOnce;
};

// Never destroyed: a callback may still come in while the process exits.
ProxyState& proxyState() {
  static auto* const state = new ProxyState;
  return *state;
}

RealImplementationsPtr attachedRealImplementations(const Object& object) {
  // An attachment of another type makes any_cast return null, which is treated like no attachment.
  const std::any value = ObjectRuntime::associatedObject(object, &kRealImplementationsKey);
  const auto* implementations = std::any_cast<RealImplementationsPtr>(&value);
  return implementations ? *implementations : nullptr;
}

Class* attachedRealClass(const Object& object) {
  const std::any value = ObjectRuntime::associatedObject(object, &kRealClassKey);
  const auto* cls = std::any_cast<Class*>(&value);
  return cls ? *cls : nullptr;
}

// Null both when the object was never proxied and when its class had no implementation for the
// selector.
IMP realImplementation(const Object& self, std::string_view selector) {
  const RealImplementationsPtr implementations = attachedRealImplementations(self);
  if (!implementations) return nullptr;
  const auto found = implementations->find(selector);
  return found == implementations->end() ? nullptr : found->second;
}

// Runs `call` for every live interceptor that answers the selector. Interceptors that are
// gone leave the registry here, as nothing else notices them go.
template <typename Call> void notifyInterceptors(std::string_view selector, Call&& call) {
  ZULAppDelegateSwizzler::Interceptors& registry = ZULAppDelegateSwizzler::interceptors();
  // A snapshot: an interceptor may register or unregister others while it runs.
  for (const auto& [interceptorID, container] : registry.dictionary()) {
    // Null once the interceptor no longer exists.
    const ObjectPtr interceptor = container->object();
    if (!interceptor) {
      ZULLogAtWarning(kSwizzlerService, false, messageCode(1010),
                      "AppDelegateProxy cannot find interceptor with ID %@. Removing the "
                      "interceptor.",
                      {interceptorID});
      // An interceptor registered since at the same address keeps its entry.
      registry.removeObjectForKeyIfIdentical(interceptorID, container);
      continue;
    }
    // Interceptors that do not answer the selector are skipped but stay registered.
    if (ObjectRuntime::respondsToSelector(*interceptor, selector)) call(*interceptor);
  }
}

// ---- What the subclass runs, on the delegate object

bool continueUserActivity(Object& self, Application& application,
                          const platform::UserActivity& userActivity,
                          platform::UserActivityRestorationHandler restorationHandler) {
  // Returns true if any interceptor or the delegate's own implementation reports handling it;
  // every interceptor is asked even after one returned true, and the delegate's own code runs
  // last.
  const auto& selector = platform::kApplicationContinueUserActivitySelector;
  const IMP real = realImplementation(self, selector.name);
  bool handled = false;
  notifyInterceptors(selector.name, [&](Object& interceptor) {
    if (ObjectRuntime::send(interceptor, selector, application, userActivity, restorationHandler)) {
      handled = true;
    }
  });
  // The handler is moved only here, at its last use, after every interceptor has been given it.
  if (real && ObjectRuntime::call(real, self, selector, application, userActivity,
                                  std::move(restorationHandler))) {
    handled = true;
  }
  return handled;
}

// type_identity_t keeps the argument types from being deduced from the call, so Args comes only
// from the selector and the arguments convert to its types.
template <typename... Args>
void forwardRemoteNotificationCallback(Object& self,
                                       const platform::Selector<void(Args...)>& selector,
                                       std::type_identity_t<Args>... arguments) {
  // Interceptors run first, then the delegate's own implementation if its class had one.
  const IMP real = realImplementation(self, selector.name);
  notifyInterceptors(selector.name, [&](Object& interceptor) {
    ObjectRuntime::send(interceptor, selector, arguments...);
  });
  if (real) ObjectRuntime::call(real, self, selector, arguments...);
}

void donorDidRegisterForRemoteNotifications(Object& self, Application& application,
                                            const platform::Data& deviceToken) {
  forwardRemoteNotificationCallback(self,
                                    platform::kApplicationDidRegisterForRemoteNotificationsSelector,
                                    application, deviceToken);
}

void donorDidFailToRegisterForRemoteNotifications(Object& self, Application& application,
                                                  const platform::Error& error) {
  forwardRemoteNotificationCallback(
      self, platform::kApplicationDidFailToRegisterForRemoteNotificationsSelector, application,
      error);
}

void donorDidReceiveRemoteNotification(Object& self, Application& application,
                                       const platform::Dictionary& userInfo) {
  forwardRemoteNotificationCallback(
      self, platform::kApplicationDidReceiveRemoteNotificationSelector, application, userInfo);
}

// The delegate keeps describing itself under its own class.
std::string fakeDescription(Object& self) {
  // Falls back to the object's current class when no real class is attached.
  const Class* realClass = attachedRealClass(self);
  return platform::format("<%@: %p>",
                          {(realClass ? *realClass : ObjectRuntime::classOf(self)).name(),
                           static_cast<const void*>(&self)});
}

// One implementation per donor for the whole process, as a class's method would have.
template <typename R, typename... Args> IMP donorImplementation(R (*function)(Object&, Args...)) {
  return platform::makeImplementation(std::function<R(Object&, Args...)>(function));
}

const IMP& continueUserActivityDonor() {
  // Made once and never freed, so every subclass shares the same implementation for this selector.
  static const auto* const implementation = new IMP(donorImplementation(&continueUserActivity));
  return *implementation;
}

const IMP& fakeDescriptionDonor() {
  static const auto* const implementation = new IMP(donorImplementation(&fakeDescription));
  return *implementation;
}

// Adds the donor to the subclass under the selector and records what the real class runs
// for it.
void addDonorMethod(Class& subclass, const Class& realClass, std::string_view selector,
                    const IMP& donor, RealImplementations& realImplementations) {
  // The recorded implementation is read from the real class rather than the subclass, so the map
  // holds the delegate's code and not the donor; an entry for the same selector is overwritten,
  // and it is stored even when adding the donor fails.
  realImplementations.insert_or_assign(std::string(selector),
                                       realClass.methodImplementation(selector));
  // A failure is only logged; the caller goes on with the next step.
  if (!subclass.addMethod(selector, donor)) {
    ZULLogAtWarning(kSwizzlerService, false, messageCode(1009),
                    "Cannot copy method to destination selector %@ as it already exists",
                    {std::string(selector)});
  }
}

// The intercepting subclass, made and registered, with the object moved into it; null when
// it could not be made (the object then keeps its class).
Class* createSubclassWithObject(Object& object) {
  Class& realClass = ObjectRuntime::classOf(object);
  // The name joins the prefix, the real class name and a random UUID, for a class AppDelegate
  // ZUL_AppDelegate- followed by the UUID, so repeated proxies of one class get different names.
  const std::string name = platform::format(
      "%@-%@", {kInterceptorIDPrefix + realClass.name(), platform::UUID::random().string()});
  // An existing class of that name stops the work before anything is allocated.
  if (ObjectRuntime::classNamed(name)) {
    ZULLogAtError(kSwizzlerService, false, messageCode(1005),
                  "Cannot create a proxy for App Delegate. Subclass already exists. Original "
                  "Class: %@, subclass: %@",
                  {realClass.name(), name});
    return nullptr;
  }
  Class* subclass = ObjectRuntime::allocateClassPair(&realClass, name);
  if (!subclass) {
    ZULLogAtError(kSwizzlerService, false, messageCode(1006),
                  "Cannot create a proxy for App Delegate. Subclass already exists. Original "
                  "Class: %@, subclass: Nil",
                  {realClass.name()});
    return nullptr;
  }

  RealImplementations realImplementations;
  addDonorMethod(*subclass, realClass, platform::kApplicationContinueUserActivitySelector.name,
                 continueUserActivityDonor(), realImplementations);
  // The description donor is not recorded in the map, as fakeDescription never calls the real
  // class.
  if (!subclass->addMethod(platform::kDescriptionSelector.name, fakeDescriptionDonor())) {
    ZULLogAtWarning(kSwizzlerService, false, messageCode(1009),
                    "Cannot copy method to destination selector %@ as it already exists",
                    {std::string(platform::kDescriptionSelector.name)});
  }

  // Stored as a shared pointer to a const map, so a reader that already took it keeps a valid map
  // while proxyRemoteNotificationsMethods attaches a replacement.
  ObjectRuntime::setAssociatedObject(
      object, &kRealImplementationsKey,
      RealImplementationsPtr(
          std::make_shared<const RealImplementations>(std::move(realImplementations))));
  ObjectRuntime::setAssociatedObject(object, &kRealClassKey, &realClass);

  // Swapping an object's class needs equal instance sizes; on a mismatch the unregistered pair is
  // disposed of and the object keeps its class.
  if (realClass.instanceSize() != subclass->instanceSize()) {
    ZULLogAtError(kSwizzlerService, false, messageCode(1007),
                  "Cannot create subclass of App Delegate, because the created subclass is not "
                  "the same size. %@",
                  {realClass.name()});
    assertionFailed(__func__, 447, "Classes must be the same size to swizzle isa");
    ObjectRuntime::disposeClassPair(subclass);
    return nullptr;
  }
  if (!ObjectRuntime::registerClassPair(subclass)) {
    // Another class took the name meanwhile.
    ZULLogAtError(kSwizzlerService, false, messageCode(1005),
                  "Cannot create a proxy for App Delegate. Subclass already exists. Original "
                  "Class: %@, subclass: %@",
                  {realClass.name(), name});
    ObjectRuntime::disposeClassPair(subclass);
    return nullptr;
  }
  // The object moves into the subclass only after registration succeeds; from then on its calls
  // reach the donors.
  ObjectRuntime::setClass(object, *subclass);
  ZULLogAtDebug(kSwizzlerService, false, messageCode(1008),
                "Successfully created App Delegate Proxy automatically. To disable the proxy, set "
                "the flag %@ to NO (Boolean) in the Info.plist",
                {ZULAppDelegateSwizzler::correctAppDelegateProxyKey()});
  return subclass;
}

// Sets the delegate again so that the application re-reads which messages it answers, and
// watches for it being replaced.
void reassignAppDelegate() {
  // Without an application, nothing is reset or observed.
  const std::shared_ptr<Application> application = ZULAppDelegateSwizzler::sharedApplication();
  if (!application) return;
  const std::shared_ptr<ApplicationDelegate> delegate = application->delegate();
  // Clearing and setting it again makes the application query the delegate's methods afresh, now
  // including the subclass's donors.
  application->setDelegate(nullptr);
  application->setDelegate(delegate);
  {
    ProxyState& state = proxyState();
    std::lock_guard lock(state.mutex);
    // Recorded before observing starts, so the observer compares the first replacement with this
    // delegate.
    state.originalDelegate = delegate;
  }
  // Does nothing when already observing.
  ZULAppDelegateObserver::sharedInstance()->observeApplication();
}

// Records the real class and subclass in the shared state, then sets the delegate again; the two
// early returns below leave the state and the delegate untouched.
void proxyAppDelegate(const ObjectPtr& delegate) {
  if (!delegate || !ApplicationDelegate::protocol().isConformedBy(*delegate)) {
    ZULLogAtNotice(kSwizzlerService, false, messageCode(1014),
                   "App Delegate does not conform to UIApplicationDelegate protocol. %@",
                   {ZULAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated()});
    return;
  }
  if (!ZULAppDelegateSwizzler::isAppDelegateProxyEnabled()) {
    ZULLogAtNotice(kSwizzlerService, false, messageCode(1011), "App Delegate Proxy is disabled. %@",
                   {ZULAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated()});
    return;
  }
  ProxyState& state = proxyState();
  // Proxied before (the once-token was re-armed since): a subclass of the subclass would
  // record the donors as the delegate's own code and call them without end.
  if (Class* realClass = attachedRealClass(*delegate);
      realClass && &ObjectRuntime::classOf(*delegate) != realClass) {
    {
      std::lock_guard lock(state.mutex);
      state.realClass = realClass;
      // The current class is the subclass made by the earlier proxy, which is reused as it is.
      state.subclass = &ObjectRuntime::classOf(*delegate);
    }
    reassignAppDelegate();
    return;
  }
  {
    std::lock_guard lock(state.mutex);
    // Recorded before the subclass is made; if making it fails, a null subclass is stored and the
    // delegate is still set again, which proxyRemoteNotificationsMethods then treats as nothing to
    // extend.
    state.realClass = &ObjectRuntime::classOf(*delegate);
  }
  Class* subclass = createSubclassWithObject(*delegate);
  {
    std::lock_guard lock(state.mutex);
    state.subclass = subclass;
  }
  reassignAppDelegate();
}

// Extends the subclass from an earlier proxy; without that subclass, an attached real class and an
// attached map it does nothing.
void proxyRemoteNotificationsMethods() {
  const std::shared_ptr<Application> application = ZULAppDelegateSwizzler::sharedApplication();
  const std::shared_ptr<ApplicationDelegate> delegate =
      application ? application->delegate() : nullptr;
  if (!delegate) return;
  const RealImplementationsPtr attached = attachedRealImplementations(*delegate);
  const Class* realClass = attachedRealClass(*delegate);
  Class* subclass = nullptr;
  {
    ProxyState& state = proxyState();
    std::lock_guard lock(state.mutex);
    subclass = state.subclass;
  }
  if (!subclass || !realClass || !attached) return;

  // Built once, like the other donors, so every call adds the same implementations.
  static const auto* const donors = new std::vector<std::pair<std::string_view, IMP>>{
      {platform::kApplicationDidRegisterForRemoteNotificationsSelector.name,
       donorImplementation(&donorDidRegisterForRemoteNotifications)},
      {platform::kApplicationDidFailToRegisterForRemoteNotificationsSelector.name,
       donorImplementation(&donorDidFailToRegisterForRemoteNotifications)},
      {platform::kApplicationDidReceiveRemoteNotificationSelector.name,
       donorImplementation(&donorDidReceiveRemoteNotification)},
  };
  // The attached map is copied and extended and then attached in place of the old one, so the
  // continueUserActivity entry stays beside the new ones.
  RealImplementations realImplementations = *attached;
  for (const auto& [selector, donor] : *donors) {
    addDonorMethod(*subclass, *realClass, selector, donor, realImplementations);
  }
  ObjectRuntime::setAssociatedObject(
      *delegate, &kRealImplementationsKey,
      RealImplementationsPtr(
          std::make_shared<const RealImplementations>(std::move(realImplementations))));
}

// Only a numeric value is read; a missing flag or one of another type counts as enabled, so only
// NO or 0 turns the proxy off.
bool proxyEnabledFlag(std::string_view key) {
  const platform::Value& value = platform::Bundle::main().objectForInfoDictionaryKey(key);
  return value.isNumber() ? value.boolValue() : true;
}

}  // namespace

// ---- ZULAppDelegateSwizzler

bool ZULAppDelegateSwizzler::isAppDelegateProxyEnabled() {
  // Both flags are always read; either one set to NO disables the proxy.
  const bool ziruzadaEnabled = proxyEnabledFlag(kZiruzadaProxyEnabledKey);
  const bool utilitiesEnabled = proxyEnabledFlag(kUtilitiesProxyEnabledKey);
  return ziruzadaEnabled && utilitiesEnabled;
}

// Returns empty after an assertion failure and an error log for a null or non-conforming
// interceptor.
std::optional<ZULAppDelegateInterceptorID>
ZULAppDelegateSwizzler::registerAppDelegateInterceptor(const ObjectPtr& interceptor) {
  if (!interceptor) {
    assertionFailed(__func__, 216, "AppDelegateProxy cannot add nil interceptor");
    ZULLogAtError(kSwizzlerService, false, messageCode(1000),
                  "AppDelegateProxy cannot add nil interceptor.");
    return std::nullopt;
  }
  if (!ApplicationDelegate::protocol().isConformedBy(*interceptor)) {
    assertionFailed(__func__, 218,
                    "AppDelegateProxy interceptor does not conform to UIApplicationDelegate");
    ZULLogAtError(kSwizzlerService, false, messageCode(1001),
                  "AppDelegateProxy interceptor does not conform to UIApplicationDelegate");
    return std::nullopt;
  }
  // The ID is the prefix followed by the interceptor's address, so registering the same object
  // twice gives the same ID.
  ZULAppDelegateInterceptorID interceptorID =
      platform::format("%@%p", {kInterceptorIDPrefix, static_cast<const void*>(interceptor.get())});
  if (interceptorID.empty()) {
    ZULLogAtError(kSwizzlerService, false, messageCode(1002),
                  "AppDelegateProxy cannot create Interceptor ID.");
    return std::nullopt;
  }
  // Stored in a ZULZeroingWeakContainer, whose object() both notifyInterceptors and unregistering
  // check for null.
  interceptors().setObject(std::make_shared<ZULZeroingWeakContainer>(interceptor), interceptorID);
  return interceptorID;
}

void ZULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(
    const std::optional<ZULAppDelegateInterceptorID>& interceptorID) {
  if (!interceptorID) {
    assertionFailed(__func__, 251, "AppDelegateProxy cannot unregister nil interceptor ID.");
    ZULLogAtError(kSwizzlerService, false, messageCode(1003),
                  "AppDelegateProxy cannot unregister empty interceptor ID.");
    return;
  }
  // An empty ID fails an assertion but, unlike an absent one, does not return here.
  if (interceptorID->empty()) {
    assertionFailed(__func__, 253, "AppDelegateProxy cannot unregister empty interceptor ID.");
  }
  const std::shared_ptr<ZULZeroingWeakContainer> container =
      interceptors().objectForKey(*interceptorID);
  // An entry whose interceptor is gone is left in place here; notifyInterceptors removes it on its
  // next pass.
  if (!container || !container->object()) {
    ZULLogAtError(kSwizzlerService, false, messageCode(1004),
                  "AppDelegateProxy cannot unregister interceptor that was not registered. "
                  "Interceptor ID %@",
                  {*interceptorID});
    return;
  }
  // Removes the entry only if it is still the container read above, so an interceptor registered
  // meanwhile under the same ID stays.
  interceptors().removeObjectForKeyIfIdentical(*interceptorID, container);
}

void ZULAppDelegateSwizzler::proxyOriginalDelegate() {
  // App extensions are never proxied.
  if (ZULAppEnvironmentUtil::isAppExtension()) return;
  // Runs at most once until resetProxyOriginalDelegateOnceToken; an attempt that returns early
  // also uses up the gate.
  proxyState().proxyOnce.call([] {
    const std::shared_ptr<Application> application = sharedApplication();
    proxyAppDelegate(application ? application->delegate() : nullptr);
  });
}

void ZULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods() {
  if (ZULAppEnvironmentUtil::isAppExtension()) return;
  // The plain proxy must come first so that the subclass exists when the remote-notification
  // donors are added.
  proxyOriginalDelegate();
  proxyState().remoteNotificationsOnce.call([] {
    proxyRemoteNotificationsMethods();
    // Sets the delegate again so the application sees the newly added selectors.
    reassignAppDelegate();
  });
}

std::shared_ptr<Application> ZULAppDelegateSwizzler::sharedApplication() {
  if (ZULAppEnvironmentUtil::isAppExtension()) return nullptr;
  // Looked up by name at run time, so a process without that class gets null.
  const Class* cls = ObjectRuntime::classNamed("NSApplication");
  if (!cls || !cls->respondsToSelector("sharedApplication")) return nullptr;
  const auto method = cls->classMethod<std::shared_ptr<Application>()>("sharedApplication");
  return method ? method() : nullptr;
}

ZULAppDelegateSwizzler::Interceptors& ZULAppDelegateSwizzler::interceptors() {
  // Never destroyed, like the state it goes with.
  static auto* const registry = new Interceptors;
  return *registry;
}

// Empties the registry; an interceptor registered later gets a new entry.
void ZULAppDelegateSwizzler::clearInterceptors() { interceptors().removeAllObjects(); }

std::shared_ptr<ApplicationDelegate> ZULAppDelegateSwizzler::originalDelegate() {
  ProxyState& state = proxyState();
  std::lock_guard lock(state.mutex);
  return state.originalDelegate;
}

void ZULAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken() {
  // Re-arms both gates; the next proxyOriginalDelegate finds the attached real class and reuses
  // the existing subclass.
  proxyState().proxyOnce.reset();
  proxyState().remoteNotificationsOnce.reset();
}

std::string ZULAppDelegateSwizzler::correctAppDelegateProxyKey() {
  // The flag name given in log advice depends on whether the class kDeepLinkLibraryClassName
  // exists.
  return ObjectRuntime::classNamed(kDeepLinkLibraryClassName) ? kZiruzadaProxyEnabledKey
                                                              : kUtilitiesProxyEnabledKey;
}

std::string ZULAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated() {
  // Empty when that class is absent, so the log line ends without advice.
  return ObjectRuntime::classNamed(kDeepLinkLibraryClassName)
             ? "To log deep link campaigns manually, call the methods in "
               "DAVOdazarado+AppDelegate.h."
             : "";
}

// ---- ZULAppDelegateObserver

std::shared_ptr<ZULAppDelegateObserver> ZULAppDelegateObserver::sharedInstance() {
  // Never destroyed: the application, which lives for the process, may still call it.
  static const auto* const shared =
      new std::shared_ptr<ZULAppDelegateObserver>(std::make_shared<ZULAppDelegateObserver>());
  return *shared;
}

// Registers the shared instance as observer, with the address of kObserverContext as context.
void ZULAppDelegateObserver::observeApplication() {
  std::lock_guard lock(mutex_);
  // Calls after the first successful one return here, so the application gets only one
  // registration.
  if (isObserving_) return;
  const std::shared_ptr<Application> application = ZULAppDelegateSwizzler::sharedApplication();
  if (!application) return;
  application->addObserver(sharedInstance(), kDelegateKeyPath,
                           platform::kKeyValueObservingOptionNew |
                               platform::kKeyValueObservingOptionOld,
                           const_cast<char*>(&kObserverContext));
  // Kept weakly, so removal is skipped if the application is already gone by the time observing
  // stops.
  application_ = application;
  isObserving_ = true;
}

bool ZULAppDelegateObserver::isObserving() const {
  std::lock_guard lock(mutex_);
  return isObserving_;
}

void ZULAppDelegateObserver::stopObserving() {
  std::lock_guard lock(mutex_);
  if (!isObserving_) return;
  // The observer is removed only from an application still alive; the state is cleared either way,
  // so observeApplication can register again.
  if (const std::shared_ptr<Application> application = application_.lock()) {
    application->removeObserver(this, kDelegateKeyPath, const_cast<char*>(&kObserverContext));
  }
  application_.reset();
  isObserving_ = false;
}

void ZULAppDelegateObserver::observeValueForKeyPath(std::string_view keyPath, Object&,
                                                    const platform::KeyValueChange& change,
                                                    void* context) {
  // Ignores changes from other registrations and for other key paths.
  if (context != &kObserverContext || keyPath != kDelegateKeyPath) return;
  const Object* oldValue = change.oldValue ? change.oldValue->get() : nullptr;
  const Object* newValue = change.newValue ? change.newValue->get() : nullptr;
  // A notification that leaves the same object in place is ignored.
  if (oldValue == newValue) return;
  // Released outside the lock: letting go may be the delegate's last reference.
  std::shared_ptr<ApplicationDelegate> released;
  {
    ProxyState& state = proxyState();
    std::lock_guard lock(state.mutex);
    const Object* remembered = state.originalDelegate.get();
    // Only replacing the remembered delegate counts; any other change keeps the observer watching.
    if (oldValue != remembered) return;
    released = std::move(state.originalDelegate);
    state.originalDelegate.reset();
  }
  // Runs after the state lock is released, so the state lock and the observer's mutex are never
  // held together here.
  stopObserving();
}
