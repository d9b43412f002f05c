// The remote-notifications proxy against the platform's notification centre and object
// runtime: which delegate methods it replaces, how it follows the centre's delegate, what it
// puts back, and that the application's wish to keep it out is obeyed. The proxy is one per
// process and changes classes for good, so every case runs in a process of its own.
#include "messaging/proxy/ZIRMessagingRemoteNotificationsProxy.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/ZULAppDelegateSwizzler.h"
#include "foundation/ZULLogger.h"
#include "foundation/tests/log_capture.h"
#include "platform/application.h"
#include "platform/object_runtime.h"
#include "platform/user_notifications.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace messaging_remote_notifications_proxy_test {

using platform::Class;
using platform::IMP;
using platform::ObjectRuntime;
using platform::UserNotification;
using platform::UserNotificationCenter;
using platform::UserNotificationResponse;

using CallLog = std::vector<std::string>;

constexpr std::string_view kWillPresent = platform::kUserNotificationCenterWillPresentSelector.name;
constexpr std::string_view kDidReceive =
    platform::kUserNotificationCenterDidReceiveResponseSelector.name;

// Writes each call it gets to the shared log under its own name.
class RecordingDelegate : public platform::UserNotificationCenterDelegate {
 public:
  RecordingDelegate(std::string name, std::shared_ptr<CallLog> log)
      : name_(std::move(name)), log_(std::move(log)) {}

 protected:
  void record(const std::string& what) { log_->push_back(name_ + " " + what); }

 private:
  std::string name_;
  std::shared_ptr<CallLog> log_;
};

// Answers only the foreground presentation.
class WillPresentOnlyDelegate : public RecordingDelegate {
 public:
  using RecordingDelegate::RecordingDelegate;
  void willPresentNotification(UserNotificationCenter&, const UserNotification& notification,
                               platform::UserNotificationPresentationHandler completion) override {
    record("will present " + notification.request.identifier);
    completion(platform::kPresentationOptionBanner);
  }
};

// Answers both.
class BothMethodsDelegate : public WillPresentOnlyDelegate {
 public:
  using WillPresentOnlyDelegate::WillPresentOnlyDelegate;
  void didReceiveNotificationResponse(UserNotificationCenter&,
                                      const UserNotificationResponse& response,
                                      std::function<void()> completion) override {
    record("did receive " + response.notification.request.identifier);
    completion();
  }
};

// Distinct C++ types, so each has a runtime class of its own.
class AlphaDelegate : public BothMethodsDelegate {
  using BothMethodsDelegate::BothMethodsDelegate;
};
class BetaDelegate : public BothMethodsDelegate {
  using BothMethodsDelegate::BothMethodsDelegate;
};
// Has no methods of its own: it inherits Alpha's.
class AlphaChildDelegate : public AlphaDelegate {
  using AlphaDelegate::AlphaDelegate;
};

UserNotification notification(const std::string& identifier) {
  UserNotification result;
  result.request.identifier = identifier;
  result.request.content.userInfo = {{"rcm.message_id", identifier}};
  return result;
}

// The implementation a class's instances run for each of the two selectors.
std::map<std::string_view, IMP> implementationsOf(const Class& cls) {
  return {{kWillPresent, cls.methodImplementation(kWillPresent)},
          {kDidReceive, cls.methodImplementation(kDidReceive)}};
}

class RemoteNotificationsProxyTest : public testing_support::TemporaryHomeTest {
 protected:
  void SetUp() override { load({}); }

  void load(platform::Dictionary info) {
    home_.useBundle(std::move(info));
    platform::Application::load();
    UserNotificationCenter::load();
    willPresentOnly_ = &registerDelegateClass<WillPresentOnlyDelegate>("WillPresentOnlyDelegate");
    alpha_ = &registerDelegateClass<AlphaDelegate>("AlphaDelegate");
    beta_ = &registerDelegateClass<BetaDelegate>("BetaDelegate");
    alphaChild_ = &ObjectRuntime::registerClass<AlphaChildDelegate>("AlphaChildDelegate", alpha_);
    alphaChild_->addProtocol(platform::kUserNotificationCenterDelegateProtocolName);
    center_ = UserNotificationCenter::currentNotificationCenter();
  }

  void TearDown() override { center_->setDelegate(nullptr); }

  template <typename T> static Class& registerDelegateClass(const char* name) {
    Class& cls = ObjectRuntime::registerClass<T>(name);
    platform::addUserNotificationCenterDelegateMethods<T>(cls);
    return cls;
  }

  template <typename T> std::shared_ptr<T> makeDelegate(const std::string& name) {
    return std::make_shared<T>(name, log_);
  }

  // Presents a notification and answers a response to one, as the platform does, and
  // tells how often each completion ran and with what.
  void deliverBoth(const std::string& identifier) {
    center_->presentNotification(notification(identifier),
                                 [this](platform::UserNotificationPresentationOptions options) {
                                   log_->push_back("presented " + std::to_string(options));
                                 });
    UserNotificationResponse response;
    response.notification = notification(identifier);
    center_->receiveResponse(response, [this] { log_->push_back("handled"); });
  }

  std::shared_ptr<ZIRMessagingRemoteNotificationsProxy> proxy_ =
      ZIRMessagingRemoteNotificationsProxy::sharedProxy();
  std::shared_ptr<UserNotificationCenter> center_;
  std::shared_ptr<CallLog> log_ = std::make_shared<CallLog>();
  Class* willPresentOnly_ = nullptr;
  Class* alpha_ = nullptr;
  Class* beta_ = nullptr;
  Class* alphaChild_ = nullptr;
};

// Counts the replacements' trips to the facade: before the app is configured each asks for
// it once and the core says it is not configured.
int facadeLookUps(LogCapture& capture) { return capture.count("[I-COR000003]"); }

TEST_F(RemoteNotificationsProxyTest, ADelegateWithOnlyWillPresentGetsOnlyThatReplaced) {
  const auto delegate = makeDelegate<WillPresentOnlyDelegate>("d");
  center_->setDelegate(delegate);
  const auto before = implementationsOf(*willPresentOnly_);
  ASSERT_TRUE(before.at(kWillPresent));
  ASSERT_FALSE(before.at(kDidReceive));

  proxy_->swizzleMethodsIfPossible();
  EXPECT_TRUE(proxy_->didSwizzleMethods());
  EXPECT_TRUE(proxy_->hasSwizzledUserNotificationDelegate());
  EXPECT_TRUE(proxy_->isObservingUserNotificationDelegateChanges());
  EXPECT_EQ(proxy_->currentUserNotificationCenterDelegate(), delegate);
  EXPECT_NE(willPresentOnly_->methodImplementation(kWillPresent), before.at(kWillPresent));
  EXPECT_EQ(proxy_->originalImplementationForSelector(kWillPresent), before.at(kWillPresent));
  EXPECT_FALSE(willPresentOnly_->instancesRespondToSelector(kDidReceive));
  EXPECT_FALSE(proxy_->originalImplementationForSelector(kDidReceive));
  EXPECT_EQ(proxy_->swizzledSelectorsByClass(),
            (std::map<std::string, std::vector<std::string>, std::less<>>{
                {"WillPresentOnlyDelegate", {std::string(kWillPresent)}}}));

  // The delegate's own method still runs, once, and its answer reaches the platform; the
  // response the delegate does not handle is still completed by the centre.
  ZULLoggerFlush();  // lines of earlier steps are not counted
  LogCapture capture;
  deliverBoth("n1");
  EXPECT_EQ(*log_, (CallLog{"d will present n1", "presented 16", "handled"}));
  EXPECT_EQ(facadeLookUps(capture), 1);
}

TEST_F(RemoteNotificationsProxyTest, ANewCentreDelegateTakesTheReplacementsFromTheOldOne) {
  const auto alpha = makeDelegate<AlphaDelegate>("alpha");
  const auto beta = makeDelegate<BetaDelegate>("beta");
  const auto alphaOriginals = implementationsOf(*alpha_);
  const auto betaOriginals = implementationsOf(*beta_);
  center_->setDelegate(alpha);
  proxy_->swizzleMethodsIfPossible();
  ASSERT_NE(implementationsOf(*alpha_), alphaOriginals);

  center_->setDelegate(beta);
  EXPECT_EQ(implementationsOf(*alpha_), alphaOriginals);
  const auto betaReplaced = implementationsOf(*beta_);
  EXPECT_NE(betaReplaced.at(kWillPresent), betaOriginals.at(kWillPresent));
  EXPECT_NE(betaReplaced.at(kDidReceive), betaOriginals.at(kDidReceive));
  EXPECT_EQ(proxy_->currentUserNotificationCenterDelegate(), beta);
  EXPECT_EQ(proxy_->originalImplementationForSelector(kWillPresent),
            betaOriginals.at(kWillPresent));
  EXPECT_EQ(proxy_->originalImplementationForSelector(kDidReceive), betaOriginals.at(kDidReceive));

  ZULLoggerFlush();  // lines of earlier steps are not counted
  LogCapture capture;
  deliverBoth("n2");
  EXPECT_EQ(*log_,
            (CallLog{"beta will present n2", "presented 16", "beta did receive n2", "handled"}));
  EXPECT_EQ(facadeLookUps(capture), 2);

  // Back to the first: each class holds what it should, and calls go through once.
  log_->clear();
  center_->setDelegate(alpha);
  EXPECT_EQ(implementationsOf(*beta_), betaOriginals);
  deliverBoth("n3");
  EXPECT_EQ(*log_,
            (CallLog{"alpha will present n3", "presented 16", "alpha did receive n3", "handled"}));

  // Each class is recorded once per selector, however often its delegate came back.
  const std::vector<std::string> both{std::string(kWillPresent), std::string(kDidReceive)};
  EXPECT_EQ(proxy_->swizzledSelectorsByClass(),
            (std::map<std::string, std::vector<std::string>, std::less<>>{{"AlphaDelegate", both},
                                                                          {"BetaDelegate", both}}));

  // No delegate: nothing stays replaced.
  center_->setDelegate(nullptr);
  EXPECT_EQ(implementationsOf(*alpha_), alphaOriginals);
  EXPECT_FALSE(proxy_->currentUserNotificationCenterDelegate());
  EXPECT_FALSE(proxy_->hasSwizzledUserNotificationDelegate());

  // Undoing everything then leaves each class its own methods, restored before or not.
  proxy_->unswizzleAllMethods();
  EXPECT_EQ(implementationsOf(*alpha_), alphaOriginals);
  EXPECT_EQ(implementationsOf(*beta_), betaOriginals);
}

// A delegate that only inherits the methods gets them replaced in its own class: the class
// above, and its other objects, are left as they were.
TEST_F(RemoteNotificationsProxyTest, AnInheritedMethodIsReplacedOnlyForTheDelegatesClass) {
  const auto child = makeDelegate<AlphaChildDelegate>("child");
  const auto alphaOriginals = implementationsOf(*alpha_);
  ASSERT_TRUE(alphaChild_->methodNames().empty());
  center_->setDelegate(child);
  proxy_->swizzleMethodsIfPossible();
  EXPECT_EQ(implementationsOf(*alpha_), alphaOriginals);
  EXPECT_EQ(proxy_->originalImplementationForSelector(kWillPresent),
            alphaOriginals.at(kWillPresent));

  deliverBoth("n4");
  EXPECT_EQ(*log_,
            (CallLog{"child will present n4", "presented 16", "child did receive n4", "handled"}));

  // An object of the class above is not intercepted.
  ZULLoggerFlush();  // lines of earlier steps are not counted
  LogCapture capture;
  const auto alpha = makeDelegate<AlphaDelegate>("alpha");
  ObjectRuntime::send(*alpha, platform::kUserNotificationCenterWillPresentSelector, *center_,
                      notification("n5"), [](platform::UserNotificationPresentationOptions) {});
  EXPECT_EQ(facadeLookUps(capture), 0);

  proxy_->unswizzleAllMethods();
  EXPECT_EQ(implementationsOf(*alpha_), alphaOriginals);
  EXPECT_EQ(implementationsOf(*alphaChild_), alphaOriginals);
}

TEST_F(RemoteNotificationsProxyTest, TwoSelectorsOfOneClassAreRecordedAndBothRestored) {
  const auto alpha = makeDelegate<AlphaDelegate>("alpha");
  const auto originals = implementationsOf(*alpha_);
  center_->setDelegate(alpha);
  proxy_->swizzleMethodsIfPossible();
  EXPECT_EQ(ZULAppDelegateSwizzler::interceptors().count(), 1u);
  EXPECT_EQ(proxy_->swizzledSelectorsByClass(),
            (std::map<std::string, std::vector<std::string>, std::less<>>{
                {"AlphaDelegate", {std::string(kWillPresent), std::string(kDidReceive)}}}));

  proxy_->unswizzleAllMethods();
  EXPECT_EQ(implementationsOf(*alpha_), originals);
  EXPECT_TRUE(proxy_->swizzledSelectorsByClass().empty());
  EXPECT_EQ(ZULAppDelegateSwizzler::interceptors().count(), 0u);
  EXPECT_FALSE(proxy_->originalImplementationForSelector(kWillPresent));
  EXPECT_FALSE(proxy_->originalImplementationForSelector(kDidReceive));

  ZULLoggerFlush();  // lines of earlier steps are not counted
  LogCapture capture;
  deliverBoth("n6");
  EXPECT_EQ(*log_,
            (CallLog{"alpha will present n6", "presented 16", "alpha did receive n6", "handled"}));
  EXPECT_EQ(facadeLookUps(capture), 0);
}

// A second start does nothing: the methods are not replaced over their own replacements, so
// the delegate's code still runs once.
TEST_F(RemoteNotificationsProxyTest, SwizzlingHappensOncePerProcess) {
  const auto alpha = makeDelegate<AlphaDelegate>("alpha");
  center_->setDelegate(alpha);
  proxy_->swizzleMethodsIfPossible();
  const auto replaced = implementationsOf(*alpha_);
  proxy_->swizzleMethodsIfPossible();
  proxy_->swizzleUserNotificationCenterDelegate(alpha);
  EXPECT_EQ(implementationsOf(*alpha_), replaced);
  EXPECT_EQ(ZULAppDelegateSwizzler::interceptors().count(), 1u);
  deliverBoth("n7");
  EXPECT_EQ(*log_,
            (CallLog{"alpha will present n7", "presented 16", "alpha did receive n7", "handled"}));
}

// The application's own delegate, answering both push callbacks.
class PushAppDelegate : public platform::ApplicationDelegate {
 public:
  explicit PushAppDelegate(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
  void didRegisterForRemoteNotificationsWithDeviceToken(const platform::Data& token) override {
    log_->push_back("app token " + token.toString());
  }
  void didReceiveRemoteNotification(const platform::Dictionary&) override {
    log_->push_back("app received");
  }

 private:
  std::shared_ptr<CallLog> log_;
};

// Answers a registration with a fixed token.
class TokenService : public platform::RemoteNotificationService {
 public:
  void registerDevice(Completion completion) override {
    completion(platform::Data::fromString("device-token"), nullptr);
  }
};

// As an interceptor of the application delegate, the proxy hands the device token and each
// remote notification to the facade; the application's delegate still gets both.
TEST_F(RemoteNotificationsProxyTest, TheApplicationDelegatesPushCallbacksReachTheFacade) {
  platform::addApplicationDelegateMethods<PushAppDelegate>(
      ObjectRuntime::registerClass<PushAppDelegate>("PushAppDelegate"));
  const auto application = platform::Application::sharedApplication();
  const auto appDelegate = std::make_shared<PushAppDelegate>(log_);
  application->setDelegate(appDelegate);
  application->setRemoteNotificationService(std::make_shared<TokenService>());
  proxy_->swizzleMethodsIfPossible();

  ZULLoggerFlush();  // lines of earlier steps are not counted
  LogCapture capture;
  application->receiveRemoteNotification({{"rcm.message_id", "r1"}});
  EXPECT_EQ(facadeLookUps(capture), 1);
  application->registerForRemoteNotifications();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return log_->size() == 2; }));
  EXPECT_EQ(*log_, (CallLog{"app received", "app token device-token"}));
  EXPECT_EQ(facadeLookUps(capture), 2);

  application->setRemoteNotificationService(nullptr);
  application->setDelegate(nullptr);
}

class RemoteNotificationsProxyDisabledTest : public RemoteNotificationsProxyTest {
 protected:
  void SetUp() override {}
};

TEST_F(RemoteNotificationsProxyDisabledTest, AFalseProxyKeyReplacesAndInterceptsNothing) {
  for (const char* key :
       {"ZiruzadaAppDelegateProxyEnabled", "ReroraUtilitiesAppDelegateProxyEnabled"}) {
    load({{key, false}});
    const auto alpha = makeDelegate<AlphaDelegate>("alpha");
    const auto originals = implementationsOf(*alpha_);
    center_->setDelegate(alpha);
    EXPECT_FALSE(ZIRMessagingRemoteNotificationsProxy::canSwizzleMethods()) << key;
    proxy_->swizzleMethodsIfPossible();
    EXPECT_FALSE(proxy_->didSwizzleMethods()) << key;
    EXPECT_EQ(implementationsOf(*alpha_), originals) << key;
    EXPECT_TRUE(proxy_->swizzledSelectorsByClass().empty()) << key;
    EXPECT_FALSE(proxy_->isObservingUserNotificationDelegateChanges()) << key;
    EXPECT_EQ(ZULAppDelegateSwizzler::interceptors().count(), 0u) << key;
    const auto beta = makeDelegate<BetaDelegate>("beta");
    const auto betaOriginals = implementationsOf(*beta_);
    center_->setDelegate(beta);
    EXPECT_EQ(implementationsOf(*beta_), betaOriginals) << key;
    center_->setDelegate(nullptr);
  }
  // With the key absent the same steps do replace: the cases above were not empty by chance.
  load({});
  const auto kept = makeDelegate<AlphaDelegate>("kept");
  center_->setDelegate(kept);
  const auto originals = implementationsOf(*alpha_);
  proxy_->swizzleMethodsIfPossible();
  EXPECT_NE(implementationsOf(*alpha_), originals);
}

}  // namespace messaging_remote_notifications_proxy_test
