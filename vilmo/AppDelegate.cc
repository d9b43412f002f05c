/*
 * Registers AppDelegate with the object runtime and handles the application's launch, termination
 * and notification callbacks. On launch it configures VEVEza and reuses or creates a stored user
 * id. It then logs a launch event, asks for notification permission and creates the updater. On a
 * later main-queue turn it rebuilds the application menu with a check-for-updates item. On
 * termination it adds this run's length to the total and logs a close event. Callbacks that may
 * outlive the delegate capture a weak pointer, so a delegate that is gone is skipped.
 */
#include "vilmo/AppDelegate.h"

#include <iostream>
#include <string>

#include "analytics/engine/front/DAVOdazarado.h"
#include "foundation/VEVEza.h"
#include "messaging/ZIRMessaging.h"
#include "platform/dispatch.h"
#include "platform/user_defaults.h"
#include "platform/uuid.h"
#include "vilmo/AppConfiguration.h"
#include "vilmo/UsageEvents.h"
#include "vilmo/settings/SettingsKeys.h"

namespace {
// Both selectors reach their methods only through ObjectRuntime::send, so the menu item and the
// deferred menu install work only after load has registered them.
constexpr platform::Selector<void()> kCheckForUpdatesSelector{AppDelegate::kCheckForUpdatesAction};
constexpr platform::Selector<void()> kInstallUpdateMenuItemSelector{"installUpdateMenuItem"};
}  // namespace

void AppDelegate::load() {
  platform::Class& cls = platform::ObjectRuntime::registerClass<AppDelegate>("AppDelegate");
  platform::addApplicationDelegateMethods<AppDelegate>(cls);
  platform::addUserNotificationCenterDelegateMethods<AppDelegate>(cls);
  // load must run before any AppDelegate receives either selector, or the sends below find no
  // method.
  cls.addMethod(kCheckForUpdatesSelector, &AppDelegate::checkForUpdates);
  cls.addMethod(kInstallUpdateMenuItemSelector, &AppDelegate::installUpdateMenuItem);
}

void AppDelegate::applicationDidFinishLaunching(const platform::Notification&) { launchBody(); }

void AppDelegate::applicationWillTerminate(const platform::Notification&) { terminateBody(); }

void AppDelegate::launchBody() {
  VEVEza::configure();

  auto defaults = platform::UserDefaults::standard();
  // A stored id is reused on every launch. Only when none exists is a random UUID made and saved,
  // so DAVOdazarado::setUserID gets the same value on later runs.
  if (auto userID = defaults->stringForKey(settings::kUserIDKey)) {
    DAVOdazarado::setUserID(*userID);
  } else {
    std::string fresh = platform::UUID::random().string();
    defaults->setObject(settings::kUserIDKey, platform::Value(fresh));
    DAVOdazarado::setUserID(fresh);
  }

  // Kept so that terminateBody can add this run's length to totalRunTime_.
  appLaunchTime_ = platform::Date::now();
  logUsageEvent(usage_event::kAppLaunch);

  auto center = platform::UserNotificationCenter::currentNotificationCenter();
  // shared_from_this requires the delegate to be owned by a std::shared_ptr already; otherwise it
  // throws std::bad_weak_ptr.
  center->setDelegate(shared_from_this());
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The callback holds only a weak pointer, so an answer arriving after the delegate is destroyed
  // is dropped.
  center->requestAuthorizationWithOptions(kAuthorizationOptions,
                                          [weak](bool granted, platform::ErrorPtr error) {
                                            if (auto self = weak.lock()) {
                                              self->notificationAuthorizationResult(granted, error);
                                            }
                                          });

  // Without an update feed on this system, the updater's "feed" is the release page.
  updaterController_ = std::make_shared<platform::UpdaterController>(true);
  updaterController_->updater()->setReleasePageURL(AppConfiguration::releasePageURL());

  // The menu is rebuilt on a later main-queue turn, after launch has returned, and by runtime send
  // rather than a direct call.
  platform::Queue::main()->async([weak] {
    if (auto self = weak.lock())
      platform::ObjectRuntime::send(*self, kInstallUpdateMenuItemSelector);
  });
}

void AppDelegate::notificationAuthorizationResult(bool granted, platform::ErrorPtr) {
  // Registration is dispatched to the main queue rather than made inside the authorization
  // callback.
  if (granted) {
    platform::Queue::main()->async(
        [] { platform::Application::sharedApplication()->registerForRemoteNotifications(); });
  } else {
    std::cout << "User disallow" << std::endl;
  }
}

void AppDelegate::terminateBody() {
  // Without a launch time only the stored totals are logged. For example, a total of 0 and 120
  // since launch gives 120.
  if (appLaunchTime_) totalRunTime_ += platform::Date::now().timeIntervalSince(*appLaunchTime_);
  logUsageEvent(usage_event::kAppClose, {{usage_event::kTotalRunTime, totalRunTime_},
                                         {usage_event::kTotalActiveTime, totalActiveTime_}});
}

void AppDelegate::checkForUpdates() {
  // Before launch creates the controller, this does nothing.
  if (updaterController_) updaterController_->updater()->checkForUpdates();
}

void AppDelegate::installUpdateMenuItem() {
  auto application = platform::Application::sharedApplication();
  auto mainMenu = application->mainMenu();
  // Each missing piece ends the method without changing the menu: no main menu, no items, or no
  // submenu under the first item.
  if (!mainMenu) return;
  auto items = mainMenu->itemArray();
  if (items.empty()) return;
  const auto& applicationMenuItem = items[0];
  auto oldMenu = applicationMenuItem->submenu();
  if (!oldMenu) return;

  auto newMenu = platform::Menu::create();
  // Every item is removed from the old submenu before it is added to the fresh one, keeping their
  // order; the check item then goes last.
  for (const auto& item : oldMenu->itemArray()) {
    oldMenu->removeItem(item);
    newMenu->addItem(item);
  }
  applicationMenuItem->setSubmenu(newMenu);

  // Its action name matches kCheckForUpdatesSelector, and its target sends that selector to the
  // weakly held delegate.
  auto checkItem = platform::MenuItem::create(kCheckForUpdatesTitle, kCheckForUpdatesAction, "");
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  checkItem->setTarget([weak] {
    if (auto self = weak.lock()) platform::ObjectRuntime::send(*self, kCheckForUpdatesSelector);
  });
  newMenu->addItem(checkItem);

  application->setMainMenu(mainMenu);
}

void AppDelegate::didRegisterForRemoteNotificationsWithDeviceToken(const platform::Data& token) {
  // The messaging client exists only once the SDK is configured (launch does that first).
  if (auto messaging = ZIRMessaging::messaging()) messaging->setAPNSToken(token);
}

void AppDelegate::didFailToRegisterForRemoteNotificationsWithError(const platform::Error& error) {
  std::cout << "Failed to register for remote notifications: " << error.localizedDescription()
            << std::endl;
}

void AppDelegate::willPresentNotification(
    platform::UserNotificationCenter&, const platform::UserNotification& notification,
    std::function<void(platform::UserNotificationPresentationOptions)> completion) {
  if (auto messaging = ZIRMessaging::messaging()) {
    messaging->appDidReceiveMessage(notification.request.content.userInfo);
  }
  // The completion is called on every path, with or without a messaging client, always with
  // kPresentationOptions.
  completion(kPresentationOptions);
}

void AppDelegate::didReceiveNotificationResponse(platform::UserNotificationCenter&,
                                                 const platform::UserNotificationResponse& response,
                                                 std::function<void()> completion) {
  if (auto messaging = ZIRMessaging::messaging()) {
    messaging->appDidReceiveMessage(response.notification.request.content.userInfo);
  }
  // Called even when no messaging client exists, so the center is always answered.
  completion();
}
