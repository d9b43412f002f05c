/*
 * Holds the platform's application objects. Window, menu and menu-item setters store a value and
 * then report the change through hooks, and a menu's changes climb through the item it hangs under
 * up to the main menu, whose hook Application installs. A local remote-notification service keeps
 * a random device token in a file. UserActivity converts to and from a dictionary. The Application
 * singleton registers itself with the object runtime, forwards notifications to its delegate
 * through weak observers, and counts background tasks, which terminate() waits for within one
 * grace period before and after posting will-terminate.
 */
#include "platform/application.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/crypto.h"
#include "platform/dispatch.h"
#include "platform/dispatch_internal.h"
#include "platform/files.h"
#include "platform/run_loop.h"
#include "platform/set_aside.h"
#include "platform/system_log.h"
#include "platform/termination.h"
#include "platform/user_defaults.h"

namespace platform {

// ---- Window

void Window::setContentSize(Size size) {
  contentSize_ = size;
  // Every setter calls this after storing the value, so the hook reads the new state; setting an
  // unchanged value still fires it.
  changed();
}

void Window::setMinSize(Size size) {
  minSize_ = size;
  changed();
}

void Window::setMaxSize(Size size) {
  maxSize_ = size;
  changed();
}

void Window::setStyleMask(std::uint64_t mask) {
  styleMask_ = mask;
  changed();
}

void Window::setTitle(std::string title) {
  title_ = std::move(title);
  changed();
}

// One hook at a time: a new one replaces the old, and a null one turns reporting off.
void Window::setChangeHook(ChangeHook hook) { hook_ = std::move(hook); }

void Window::changed() {
  if (hook_) hook_(*this);
}

// ---- MenuItem

MenuItem::MenuItem(std::string title, std::string action, std::string keyEquivalent)
    : title_(std::move(title)), action_(std::move(action)),
      keyEquivalent_(std::move(keyEquivalent)) {}

std::shared_ptr<MenuItem> MenuItem::create(std::string title, std::string action,
                                           std::string keyEquivalent) {
  // Items are meant to live in a shared_ptr, because setSubmenu links a submenu back to its item
  // through weak_from_this, which gives an empty link otherwise.
  return std::make_shared<MenuItem>(std::move(title), std::move(action), std::move(keyEquivalent));
}

void MenuItem::setTitle(std::string title) {
  title_ = std::move(title);
  changed();
}

void MenuItem::setTarget(Target target) {
  target_ = std::move(target);
  changed();
}

void MenuItem::setSubmenu(std::shared_ptr<Menu> submenu) {
  // Setting the current submenu again changes nothing and reports no change.
  if (submenu_ == submenu) return;
  // The old submenu loses its back-link, so its changes stop climbing into this item's menu.
  if (submenu_) submenu_->parent_.reset();
  // A menu hangs under one item at a time: it leaves the item it was under.
  if (submenu) {
    if (auto previous = submenu->parent_.lock()) {
      previous->submenu_.reset();
      previous->changed();
    }
  }
  submenu_ = std::move(submenu);
  // The back-link is weak: the item owns the submenu and the submenu only points back, so there is
  // no ownership cycle. Menu::changed follows this link upward.
  if (submenu_) submenu_->parent_ = weak_from_this();
  changed();
}

void MenuItem::perform() const {
  // A copy, so that a target that replaces itself (or drops the menu) stays alive while
  // it runs.
  Target target = target_;
  if (target) target();
}

void MenuItem::changed() {
  // An item that is in no menu reports its changes to nobody.
  if (auto menu = menu_.lock()) menu->changed();
}

// ---- Menu

Menu::Menu(std::string title) : title_(std::move(title)) {}

std::shared_ptr<Menu> Menu::create(std::string title) {
  return std::make_shared<Menu>(std::move(title));
}

void Menu::addItem(const std::shared_ptr<MenuItem>& item) {
  if (!item) return;
  // An item is in at most one menu; adding it a second time, even to the same menu, reports an
  // assertion failure and leaves it where it is.
  if (item->menu_.lock()) {
    AssertionHandler::handleFailure(
        {__func__, __FILE__, __LINE__, "Item to be inserted into menu already is in another menu"});
    return;
  }
  item->menu_ = weak_from_this();
  items_.push_back(item);
  changed();
}

void Menu::removeItem(const std::shared_ptr<MenuItem>& item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it == items_.end()) return;
  // Clearing the back-link is what lets the item be added to another menu afterwards.
  item->menu_.reset();
  items_.erase(it);
  changed();
}

void Menu::setChangeHook(ChangeHook hook) { hook_ = std::move(hook); }

void Menu::changed() {
  if (hook_) {
    // A copy, so that a hook that replaces itself stays alive while it runs.
    ChangeHook hook = hook_;
    hook();
  }
  // A change climbs upward: this menu's hook, then the item it hangs under, then that item's menu,
  // and so on to the top menu.
  if (auto parent = parent_.lock()) parent->changed();
}

// ---- LocalRemoteNotificationService

void LocalRemoteNotificationService::registerDevice(Completion completion) {
  // The completion runs synchronously on the calling thread, exactly once, with either a token or
  // an error.
  const std::filesystem::path folder = applicationSupportDirectory();
  const std::filesystem::path file = folder / kTokenFileName;
  ErrorPtr readError;
  // A link there is set aside with the rest: the token is ours, never another file's bytes.
  auto stored = readFile(file, kTokenLength, &readError, nullptr, FileLinks::Refuse);
  // Only a file of exactly kTokenLength bytes is accepted; a shorter or longer one counts as
  // damaged.
  if (stored && stored->length() == kTokenLength) {
    completion(std::move(*stored), nullptr);
    return;
  }
  // Anything else there is moved out of the way, once, rather than read again at every launch
  // or left to stop the new token's write.
  if (stored || isUnusablePlaceError(readError)) {
    // A plain missing file sets nothing aside: stored is empty and the read error is not an
    // unusable-place one.
    const std::string why = stored ? std::to_string(stored->length()) + " bytes, not " +
                                         std::to_string(kTokenLength)
                                   : describeReadFailure(readError);
    setAsideAsDamagedAndSay("Device token file", file.string(), why);
  }
  // Missing or damaged: a new token, as a reinstalled application would get.
  Data token = crypto::randomBytes(kTokenLength);
  ErrorPtr error;
  if (!makeStoreFolder("Device token folder", folder, &error) ||
      !writeFileAtomically(file, token, &error)) {
    // No token, with the error of whichever step failed, the folder or the write.
    completion(std::nullopt, error);
    return;
  }
  completion(std::move(token), nullptr);
}

bool LocalRemoteNotificationService::isSandbox() {
  // Sandbox mode depends only on whether the marker file exists; its content is never read.
  return fileExists(applicationSupportDirectory() / kSandboxMarkFileName);
}

// ---- User activity

namespace {
constexpr const char* kActivityTypeKey = "activityType";
constexpr const char* kWebpageURLKey = "webpageURL";
constexpr const char* kUserInfoKey = "userInfo";
}  // namespace

Dictionary UserActivity::dictionary() const {
  // userInfo is always written and webpageURL only when present; fromValue reads back the same
  // keys.
  Dictionary result{{kActivityTypeKey, activityType}, {kUserInfoKey, userInfo}};
  if (webpageURL) result.set(kWebpageURLKey, *webpageURL);
  return result;
}

std::optional<UserActivity> UserActivity::fromValue(const Value& value) {
  const Dictionary* dictionary = value.asDictionary();
  if (dictionary == nullptr) return std::nullopt;
  const std::string* type = dictionary->findString(kActivityTypeKey);
  // The activity type is the only required key; without it there is no activity.
  if (type == nullptr) return std::nullopt;
  UserActivity activity{*type, std::nullopt, {}};
  if (const std::string* url = dictionary->findString(kWebpageURLKey)) activity.webpageURL = *url;
  // A userInfo that is not a dictionary is dropped, leaving the empty one.
  if (const Value* info = dictionary->find(kUserInfoKey); info != nullptr && info->asDictionary()) {
    activity.userInfo = *info->asDictionary();
  }
  return activity;
}

// ---- Application

namespace {

// "10 s", "0.5 s".
std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

// The class's own "reportException:".
void logReportedException(Object&, const Exception& exception) {
  SystemLog::write(SystemLog::Error,
                   "Uncaught exception " + exception.name() + ": " + exception.reason());
  // With the defaults key set, a reported exception aborts the process right after being logged.
  if (UserDefaults::standard()->boolForKey(kApplicationCrashOnExceptionsKey)) std::abort();
}

}  // namespace

void Application::load() {
  Class& cls = ObjectRuntime::registerClass<Application>("NSApplication");
  cls.addClassMethod<std::shared_ptr<Application>()>("sharedApplication", &sharedApplication);
  // Adding leaves a method already there, replaced or not, as it is.
  cls.addMethod(kApplicationReportExceptionSelector,
                std::function<void(Object&, const Exception&)>(&logReportedException));
  // Exceptions left uncaught on the main queue go through reportException, so whatever method the
  // runtime holds for the selector handles them.
  detail::setMainQueueUncaughtExceptionHook(
      [](const Exception& exception) { sharedApplication()->reportException(exception); });
}

void Application::reportException(const Exception& exception) {
  // The call is dispatched through the runtime instead of calling logReportedException directly,
  // so a replaced method runs.
  ObjectRuntime::send(*this, kApplicationReportExceptionSelector, exception);
}

std::shared_ptr<Application> Application::sharedApplication() {
  // Never destroyed: observers and queued tasks may still reach it while the process exits.
  static auto* const shared = new std::shared_ptr<Application>(new Application);
  return *shared;
}

void Application::setDelegate(const std::shared_ptr<ApplicationDelegate>& delegate) {
  NotificationCenter& center = NotificationCenter::defaultCenter();
  // The previous delegate's observers are removed first, so it stops hearing notifications and
  // setting the same delegate again registers nothing twice.
  for (const ObserverToken& token : delegateObservers_) center.removeObserver(token);
  delegateObservers_.clear();
  const std::shared_ptr<ApplicationDelegate> previous = delegate_.lock();
  delegate_ = delegate;
  if (delegate) {
    // Observers hold the delegate weakly: the notification center does not keep it alive, and
    // notes arriving after it is gone are ignored.
    std::weak_ptr<ApplicationDelegate> weak = delegate;
    const auto observe = [&](const char* name,
                             const Selector<void(const Notification&)>& selector) {
      // A delegate is only observed for the selectors it answers at the moment it is set; methods
      // it gains later are not observed.
      if (!ObjectRuntime::respondsToSelector(*delegate, selector.name)) return;
      delegateObservers_.push_back(
          center.addObserver(name, this, nullptr, [weak, selector](const Notification& note) {
            if (auto strong = weak.lock()) ObjectRuntime::send(*strong, selector, note);
          }));
    };
    observe(kApplicationDidFinishLaunchingNotification, kApplicationDidFinishLaunchingSelector);
    observe(kApplicationWillTerminateNotification, kApplicationWillTerminateSelector);
    observe(kApplicationDidBecomeActiveNotification, kApplicationDidBecomeActiveSelector);
    observe(kApplicationDidResignActiveNotification, kApplicationDidResignActiveSelector);
  }
  // Observers of "delegate" receive both the old and the new delegate.
  didChangeValueForKey("delegate", previous, delegate);
}

void Application::addWindow(const std::shared_ptr<Window>& window) {
  // Null and duplicate windows are ignored; the list holds strong references.
  if (!window || std::find(windows_.begin(), windows_.end(), window) != windows_.end()) return;
  windows_.push_back(window);
}

void Application::removeWindow(const std::shared_ptr<Window>& window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
}

void Application::setMainMenu(std::shared_ptr<Menu> menu) {
  // The old main menu's hook is cleared so its later changes no longer reach the main-menu hook.
  if (mainMenu_ && mainMenu_ != menu) mainMenu_->setChangeHook(nullptr);
  mainMenu_ = std::move(menu);
  hookMainMenu();
  // The hook runs once at once, so its owner sees the new menu, null included.
  if (mainMenuHook_) {
    auto hook = mainMenuHook_;
    hook();
  }
}

void Application::setMainMenuChangeHook(std::function<void()> hook) {
  mainMenuHook_ = std::move(hook);
}

void Application::hookMainMenu() {
  if (!mainMenu_) return;
  // The application outlives every menu (it is never destroyed).
  mainMenu_->setChangeHook([this] {
    if (mainMenuHook_) {
      auto hook = mainMenuHook_;
      hook();
    }
  });
}

void Application::setRemoteNotificationService(std::shared_ptr<RemoteNotificationService> service) {
  remoteNotificationService_ = std::move(service);
}

void Application::registerForRemoteNotifications() {
  std::shared_ptr<RemoteNotificationService> service = remoteNotificationService_;
  // Without a configured service, each call makes a new local one.
  if (!service) service = std::make_shared<LocalRemoteNotificationService>();
  // The delegate is looked up when the answer arrives: it may have changed meanwhile.
  service->registerDevice([self = sharedApplication()](std::optional<Data> token, ErrorPtr error) {
    // The service may answer on any thread; the delegate is only called on the main queue.
    Queue::main()->async([self, token = std::move(token), error = std::move(error)] {
      auto delegate = self->delegate();
      if (!delegate) return;
      if (token) {
        if (ObjectRuntime::respondsToSelector(
                *delegate, kApplicationDidRegisterForRemoteNotificationsSelector.name)) {
          ObjectRuntime::send(*delegate, kApplicationDidRegisterForRemoteNotificationsSelector,
                              *self, *token);
        }
      } else if (ObjectRuntime::respondsToSelector(
                     *delegate, kApplicationDidFailToRegisterForRemoteNotificationsSelector.name)) {
        ObjectRuntime::send(
            *delegate, kApplicationDidFailToRegisterForRemoteNotificationsSelector, *self,
            error ? *error : Error(kCocoaErrorDomain, kRemoteNotificationRegistrationError));
      }
    });
  });
}

void Application::receiveRemoteNotification(const Dictionary& userInfo) {
  const auto delegate = this->delegate();
  if (delegate && ObjectRuntime::respondsToSelector(
                      *delegate, kApplicationDidReceiveRemoteNotificationSelector.name)) {
    ObjectRuntime::send(*delegate, kApplicationDidReceiveRemoteNotificationSelector, *this,
                        userInfo);
  }
}

void Application::post(const char* name) { NotificationCenter::defaultCenter().post(name, this); }

void Application::finishLaunching() { post(kApplicationDidFinishLaunchingNotification); }

void Application::setActive(bool active) {
  // An unchanged state posts nothing, so observers never see the same transition twice.
  if (active == active_) return;
  if (active) {
    post(kApplicationWillBecomeActiveNotification);
    // The flag changes between the will- and did- notifications, so will-observers still see the
    // old state.
    active_ = true;
    post(kApplicationDidBecomeActiveNotification);
  } else {
    post(kApplicationWillResignActiveNotification);
    active_ = false;
    post(kApplicationDidResignActiveNotification);
  }
}

void Application::terminate() {
  // A second call returns at once, even while the first is still waiting in the run loop.
  if (terminated_) return;
  terminated_ = true;
  Termination& termination = Termination::shared();
  termination.noteQuitRequested();
  // One grace for the whole quit, counted from when it was asked for: whatever held it off
  // until now (a hold, a busy main thread) has spent part of it.
  const double grace =
      std::max(0.0, backgroundTaskGracePeriod_ - termination.secondsSinceQuitRequested());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace);
  std::vector<std::string> cutOff;
  setActive(false);
  // Most of it for what resigning left running, the rest kept for what the will-terminate
  // observers begin (storing what was logged on the way out).
  waitForBackgroundTasks(grace * kGraceBeforeWillTerminate, &cutOff);
  post(kApplicationWillTerminateNotification);
  const std::chrono::duration<double> left = deadline - std::chrono::steady_clock::now();
  waitForBackgroundTasks(std::max(0.0, left.count()), &cutOff);
  // When every task ended in time, nothing is logged.
  if (cutOff.empty()) return;
  std::string names;
  for (const std::string& name : cutOff) names += (names.empty() ? "" : ", ") + name;
  SystemLog::write(SystemLog::Warning,
                   "Quitting without waiting longer for background tasks still running after " +
                       secondsText(backgroundTaskGracePeriod_) + ": " + names);
}

BackgroundTaskIdentifier Application::beginBackgroundTask(const std::string& name,
                                                          std::function<void()> expirationHandler) {
  const std::lock_guard lock(backgroundTasksMutex_);
  // Identifiers only increase, so an ended task's identifier is not handed out again.
  const BackgroundTaskIdentifier identifier = nextBackgroundTask_++;
  backgroundTasks_.emplace(identifier, BackgroundTask{name, std::move(expirationHandler)});
  return identifier;
}

void Application::endBackgroundTask(BackgroundTaskIdentifier identifier) {
  const std::lock_guard lock(backgroundTasksMutex_);
  // An unknown or already expired identifier is ignored.
  backgroundTasks_.erase(identifier);
}

std::size_t Application::backgroundTaskCount() const {
  const std::lock_guard lock(backgroundTasksMutex_);
  return backgroundTasks_.size();
}

bool Application::waitForBackgroundTasks(double timeoutSeconds,
                                         std::vector<std::string>* expiredNames) {
  // The run loop keeps turning while waiting, so main-thread work that ends tasks still runs.
  if (RunLoop::runUntil([this] { return backgroundTaskCount() == 0; }, timeoutSeconds)) {
    return true;
  }
  std::map<BackgroundTaskIdentifier, BackgroundTask> expired;
  {
    const std::lock_guard lock(backgroundTasksMutex_);
    // All remaining tasks are taken in one step; tasks that their handlers begin go into the fresh
    // map and are not expired by this call.
    expired.swap(backgroundTasks_);
  }
  // Outside the lock: a handler may well end its own task or begin another.
  for (auto& [identifier, task] : expired) {
    if (expiredNames) expiredNames->push_back(task.name.empty() ? "(unnamed)" : task.name);
    if (task.expirationHandler) task.expirationHandler();
  }
  // False means some tasks were cut off; each of their expiration handlers has already run.
  return false;
}

}  // namespace platform
