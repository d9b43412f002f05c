/*
 * Exercises the application layer through its public calls: menus and menu items, window setters,
 * the delegate and the life-cycle notifications, background tasks and the quit bound kept with
 * Termination, remote-notification registration with the device token stored on disk, runtime
 * method lookup and replacement on delegate classes, key-value observing of the delegate, and
 * exceptions that leave a main-queue block. ApplicationTest registers a RecordingDelegate and
 * observes six notifications, so delegate calls and notification names land in one vector in the
 * order they happened. Registration replies come back on a later turn of the main queue, so those
 * tests pump or drain it before they check. The crash-on-exceptions case runs a disabled test in a
 * child process and reads that child's output.
 */
#include "platform/application.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/run_loop.h"
#include "platform/system_log.h"
#include "platform/termination.h"
#include "platform/user_defaults.h"
#include "tests/support/child_process.h"
#include "tests/support/main_queue.h"
#include "tests/support/temp_home.h"

namespace platform {
namespace {

// Gathers item titles in menu order, so a whole menu's contents can be checked with one vector
// comparison.
std::vector<std::string> titles(const Menu& menu) {
  std::vector<std::string> result;
  for (const auto& item : menu.itemArray()) result.push_back(item->title());
  return result;
}

// addItem appends, removeItem clears the item's back-pointer to its menu, and removing an item
// that is not there leaves the count unchanged.
TEST(MenuTest, AddsAndRemovesItemsInOrder) {
  auto menu = Menu::create("File");
  auto open = MenuItem::create("Open", "openDocument", "o");
  auto save = MenuItem::create("Save", "saveDocument", "s");
  auto close = MenuItem::create("Close", "performClose", "w");
  menu->addItem(open);
  menu->addItem(save);
  menu->addItem(close);
  EXPECT_EQ(titles(*menu), (std::vector<std::string>{"Open", "Save", "Close"}));
  EXPECT_EQ(save->menu(), menu);

  menu->removeItem(save);
  EXPECT_EQ(titles(*menu), (std::vector<std::string>{"Open", "Close"}));
  EXPECT_EQ(save->menu(), nullptr);
  menu->removeItem(save);  // no longer there: nothing happens
  EXPECT_EQ(menu->numberOfItems(), 2u);

  // Free again, it can go into another menu.
  auto other = Menu::create();
  other->addItem(save);
  EXPECT_EQ(save->menu(), other);
}

// Adding an item that another menu owns reports exactly one assertion and changes neither menu, so
// the item stays in the first one.
TEST(MenuTest, AnItemInAnotherMenuIsRefused) {
  std::vector<std::string> failures;
  // setHandler returns the handler it replaces. That handler is put back right after the two adds,
  // because the installed one captures the local vector by reference.
  auto previous = AssertionHandler::setHandler(
      [&](const AssertionHandler::Failure& failure) { failures.push_back(failure.description); });
  auto first = Menu::create();
  auto second = Menu::create();
  auto item = MenuItem::create("Item");
  first->addItem(item);
  second->addItem(item);
  AssertionHandler::setHandler(previous);

  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "Item to be inserted into menu already is in another menu");
  EXPECT_EQ(first->numberOfItems(), 1u);
  EXPECT_EQ(second->numberOfItems(), 0u);
  EXPECT_EQ(item->menu(), first);
}

TEST(MenuTest, PerformSendsTheActionToTheTarget) {
  auto item = MenuItem::create("Check for Updates", "checkForUpdates");
  // With no target set, perform has nothing to call. Once a target is set, each perform calls it
  // once, which makes two calls here.
  item->perform();  // no target: nothing happens
  int calls = 0;
  item->setTarget([&] { ++calls; });
  EXPECT_TRUE(item->hasTarget());
  item->perform();
  item->perform();
  EXPECT_EQ(calls, 2);
}

// The root's hook is set only after the submenu is attached, so attaching it is not counted in
// either total.
TEST(MenuTest, ChangesAnywhereInTheTreeReachTheRoot) {
  auto root = Menu::create();
  auto appItem = MenuItem::create("App");
  auto appMenu = Menu::create("App");
  root->addItem(appItem);
  appItem->setSubmenu(appMenu);
  EXPECT_EQ(appMenu->supermenuItem(), appItem);

  int rootChanges = 0;
  int appChanges = 0;
  root->setChangeHook([&] { ++rootChanges; });
  appMenu->setChangeHook([&] { ++appChanges; });

  auto quit = MenuItem::create("Quit", "terminate", "q");
  appMenu->addItem(quit);  // in the submenu
  quit->setTitle("Quit App");
  quit->setTarget([] {});
  appMenu->removeItem(quit);
  // Four changes in the submenu (add, retitle, set target, remove) are each reported once to the
  // submenu's own hook and once to the root's.
  EXPECT_EQ(appChanges, 4);
  EXPECT_EQ(rootChanges, 4);

  // A submenu that is replaced no longer reports to the root.
  auto replacement = Menu::create();
  // Swapping the submenu counts as one change at the root (5). It also detaches appMenu, so later
  // changes inside appMenu stop there and only the replacement's changes reach the root (6).
  appItem->setSubmenu(replacement);
  EXPECT_EQ(rootChanges, 5);
  EXPECT_EQ(appMenu->supermenuItem(), nullptr);
  appMenu->addItem(MenuItem::create("Orphan"));
  EXPECT_EQ(rootChanges, 5);
  replacement->addItem(MenuItem::create("New"));
  EXPECT_EQ(rootChanges, 6);
}

// Giving a menu to a second item takes it away from the first: a menu has at most one supermenu
// item.
TEST(MenuTest, AMenuHangsUnderOneItemAtATime) {
  auto shared = Menu::create();
  auto first = MenuItem::create("First");
  auto second = MenuItem::create("Second");
  first->setSubmenu(shared);
  second->setSubmenu(shared);
  EXPECT_EQ(first->submenu(), nullptr);
  EXPECT_EQ(second->submenu(), shared);
  EXPECT_EQ(shared->supermenuItem(), second);
}

// The hook receives the whole window after every setter, so five setters give five strings.
// setMaxSize changes nothing the string shows and is still reported, while setStyleMask turns the
// mask part from 15 into 1.
TEST(WindowTest, EverySetterReportsTheNewState) {
  Window window;
  EXPECT_EQ(window.styleMask(), 15u);
  std::vector<std::string> seen;
  window.setChangeHook([&](const Window& changed) {
    seen.push_back(std::to_string(static_cast<int>(changed.contentSize().width)) + "x" +
                   std::to_string(static_cast<int>(changed.minSize().width)) + "/" +
                   std::to_string(changed.styleMask()) + "/" + changed.title());
  });
  window.setContentSize({585, 381});
  window.setMinSize({585, 381});
  window.setMaxSize({10000, 10000});
  window.setStyleMask(kWindowStyleMaskTitled);
  window.setTitle("Vilmo");
  EXPECT_EQ(seen, (std::vector<std::string>{"585x0/15/", "585x585/15/", "585x585/15/", "585x585/1/",
                                            "585x585/1/Vilmo"}));
  EXPECT_EQ(window.maxSize(), (Size{10000, 10000}));
}

// Records the delegate calls and every life-cycle notification, in order.
class RecordingDelegate : public ApplicationDelegate {
 public:
  // Each life-cycle override goes through record. The remote-notification overrides keep their
  // payloads in separate vectors instead.
  void applicationDidFinishLaunching(const Notification& note) override { record("launch", note); }
  void applicationWillTerminate(const Notification& note) override { record("terminate", note); }
  void applicationDidBecomeActive(const Notification& note) override { record("active", note); }
  void applicationDidResignActive(const Notification& note) override { record("resign", note); }
  void didRegisterForRemoteNotificationsWithDeviceToken(const Data& token) override {
    tokens.push_back(token);
  }
  void didFailToRegisterForRemoteNotificationsWithError(const Error& error) override {
    errors.push_back(error);
  }
  void didReceiveRemoteNotification(const Dictionary& userInfo) override {
    pushes.push_back(userInfo);
  }

  // The "delegate:" prefix tells delegate calls apart from notification names in the shared calls
  // vector. Every notification must carry the shared application as its object.
  void record(const std::string& what, const Notification& note) {
    calls.push_back("delegate:" + what);
    EXPECT_EQ(note.object, Application::sharedApplication().get());
  }

  std::vector<std::string> calls;
  std::vector<Data> tokens;
  std::vector<Error> errors;
  std::vector<Dictionary> pushes;
};

class ApplicationTest : public testing_support::TemporaryHomeTest {
 protected:
  ApplicationTest() {
    // The delegate answers only what its class does, so the type needs its class first.
    addApplicationDelegateMethods<RecordingDelegate>(
        ObjectRuntime::registerClass<RecordingDelegate>("RecordingDelegate"));
    app_->setDelegate(delegate_);
    // Observers are added after setDelegate and append plain notification names to the delegate's
    // own calls vector, so the delegate's calls and the notifications interleave in one list.
    for (const char* name :
         {kApplicationDidFinishLaunchingNotification, kApplicationWillBecomeActiveNotification,
          kApplicationDidBecomeActiveNotification, kApplicationWillResignActiveNotification,
          kApplicationDidResignActiveNotification, kApplicationWillTerminateNotification}) {
      tokens_.push_back(NotificationCenter::defaultCenter().addObserver(
          name, nullptr, nullptr,
          [this](const Notification& note) { delegate_->calls.push_back(note.name); }));
    }
  }
  // Undoes what the constructor added to the shared application and the default center, so nothing
  // points into this fixture after it is destroyed.
  ~ApplicationTest() override {
    for (const auto& token : tokens_) NotificationCenter::defaultCenter().removeObserver(token);
    app_->setDelegate(nullptr);
  }

  std::shared_ptr<Application> app_ = Application::sharedApplication();
  std::shared_ptr<RecordingDelegate> delegate_ = std::make_shared<RecordingDelegate>();
  std::vector<ObserverToken> tokens_;
};

// Of the five setActive calls, only the false-to-true change and the true-to-false change post
// anything. Each posts will, delegate and did, which gives six entries and no duplicates.
TEST_F(ApplicationTest, ActivationIsPostedOnlyWhenItChanges) {
  EXPECT_FALSE(app_->isActive());
  app_->setActive(false);  // already inactive
  app_->setActive(true);
  app_->setActive(true);
  EXPECT_TRUE(app_->isActive());
  // A toolkit reporting one loss of activation in two steps (inactive, then hidden).
  app_->setActive(false);
  app_->setActive(false);
  EXPECT_FALSE(app_->isActive());

  // The delegate was added first, so it hears each notification first.
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{
                                  "NSApplicationWillBecomeActiveNotification", "delegate:active",
                                  "NSApplicationDidBecomeActiveNotification",
                                  "NSApplicationWillResignActiveNotification", "delegate:resign",
                                  "NSApplicationDidResignActiveNotification"}));
}

// terminate first resigns activation, then waits for the work begun while resigning before it
// posts will-terminate, and then waits for the work begun during will-terminate before it returns.
TEST_F(ApplicationTest, TerminationResignsAndLetsTheWorkItStartedFinishFirst) {
  app_->finishLaunching();
  app_->setActive(true);
  delegate_->calls.clear();

  // Work begun as the application resigns, finished later on another thread, as an upload is.
  std::thread worker;
  std::atomic<bool> finished{false};
  const ObserverToken resign = NotificationCenter::defaultCenter().addObserver(
      kApplicationWillResignActiveNotification, nullptr, nullptr, [&](const Notification&) {
        // The task is begun before the thread starts, so the wait already counts it when the
        // observer returns.
        const BackgroundTaskIdentifier task = app_->beginBackgroundTask("upload");
        // task is copied into the thread, because the observer's local goes out of scope as soon
        // as the observer returns.
        worker = std::thread([&, task] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          finished = true;
          app_->endBackgroundTask(task);
        });
      });
  // Work begun as it terminates (storing what was logged on the way out) is waited for too.
  std::thread lastWorker;
  std::atomic<bool> lastFinished{false};
  const ObserverToken terminate = NotificationCenter::defaultCenter().addObserver(
      kApplicationWillTerminateNotification, nullptr, nullptr, [&](const Notification&) {
        // If this fails, terminate posted will-terminate before the resign-time task had ended.
        EXPECT_TRUE(finished) << "terminated before the work ended";
        const BackgroundTaskIdentifier task = app_->beginBackgroundTask("last words");
        lastWorker = std::thread([&, task] {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          lastFinished = true;
          app_->endBackgroundTask(task);
        });
      });

  app_->terminate();
  // Already true here, so terminate blocked until the task begun in will-terminate had ended.
  EXPECT_TRUE(lastFinished);
  app_->terminate();  // once per process
  worker.join();
  lastWorker.join();
  NotificationCenter::defaultCenter().removeObserver(resign);
  NotificationCenter::defaultCenter().removeObserver(terminate);

  EXPECT_FALSE(app_->isActive());
  EXPECT_EQ(app_->backgroundTaskCount(), 0u);
  // The list holds one resign sequence and one terminate sequence, so the second terminate added
  // nothing. The delegate hears terminate before the will-terminate observers do.
  EXPECT_EQ(delegate_->calls, (std::vector<std::string>{
                                  "NSApplicationWillResignActiveNotification", "delegate:resign",
                                  "NSApplicationDidResignActiveNotification", "delegate:terminate",
                                  "NSApplicationWillTerminateNotification"}));
}

// A wait that times out runs the expiration handler of each task still running, and a task ended
// beforehand is not expired. A later wait expires nothing again.
TEST_F(ApplicationTest, BackgroundTasksStillRunningWhenTheWaitEndsExpireOnce) {
  std::vector<std::string> expired;
  const BackgroundTaskIdentifier slow =
      app_->beginBackgroundTask("slow", [&] { expired.push_back("slow"); });
  // A handler that ends its own task (already expired) and begins another must not deadlock.
  BackgroundTaskIdentifier selfEnding = kInvalidBackgroundTask;
  BackgroundTaskIdentifier begunLate = kInvalidBackgroundTask;
  selfEnding = app_->beginBackgroundTask("self-ending", [&] {
    expired.push_back("self-ending");
    app_->endBackgroundTask(selfEnding);
    begunLate = app_->beginBackgroundTask("late");
  });
  const BackgroundTaskIdentifier ended =
      app_->beginBackgroundTask("ended", [&] { expired.push_back("ended"); });
  EXPECT_NE(slow, kInvalidBackgroundTask);
  EXPECT_EQ(app_->backgroundTaskCount(), 3u);
  app_->endBackgroundTask(ended);
  app_->endBackgroundTask(ended);  // twice does nothing

  // With 0.02 s, the wait returns false while slow and self-ending are still running. Their
  // handlers run in the order the tasks were begun.
  EXPECT_FALSE(app_->waitForBackgroundTasks(0.02));
  EXPECT_EQ(expired, (std::vector<std::string>{"slow", "self-ending"}));
  app_->endBackgroundTask(slow);  // after expiry: nothing
  // After expiry, only the "late" task begun inside the handler is left.
  EXPECT_EQ(app_->backgroundTaskCount(), 1u);

  // Work handed to the main queue runs while waiting: it may be what ends the task.
  // By value: should the wait not run it, a later test's pump would, after this fixture is gone.
  platform::Queue::main()->async([app = app_, begunLate] { app->endBackgroundTask(begunLate); });
  EXPECT_TRUE(app_->waitForBackgroundTasks(5));
  // The second wait runs no handler, and "late" was never expired because it ended within that
  // wait.
  EXPECT_EQ(expired.size(), 2u);
}

// A quit has one bound, counted from its request: what held it off until terminate() (a hold, a
// busy main thread) is spent, the two waits share what is left, and one line names the tasks
// that were cut off.
TEST_F(ApplicationTest, AQuitWaitsForBackgroundTasksWithinOneBoundFromItsRequest) {
  // Trace: the request comes at t=0 and terminate starts at 0.3 s, so both waits share about 1 -
  // 0.3 = 0.7 s instead of each getting the full second.
  constexpr double kGrace = 1;
  constexpr double kHeldOff = 0.3;
  app_->setBackgroundTaskGracePeriod(kGrace);
  std::vector<std::string> lines;
  SystemLog::setCaptureSink([&](const SystemLog::Entry& entry) { lines.push_back(entry.message); });
  const auto requested = std::chrono::steady_clock::now();
  // terminate measures the grace from this moment, not from its own call.
  Termination::shared().noteQuitRequested();
  std::this_thread::sleep_for(std::chrono::duration<double>(kHeldOff));
  app_->beginBackgroundTask("upload");
  const ObserverToken lastWords = NotificationCenter::defaultCenter().addObserver(
      kApplicationWillTerminateNotification, nullptr, nullptr,
      [&](const Notification&) { app_->beginBackgroundTask("last words"); });
  const auto started = std::chrono::steady_clock::now();
  app_->terminate();
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - started;
  const std::chrono::duration<double> quitTook = std::chrono::steady_clock::now() - requested;
  NotificationCenter::defaultCenter().removeObserver(lastWords);
  SystemLog::setCaptureSink(nullptr);

  // The lower bound of 0.63 s (0.7 × 0.9) shows that the wait used the time left. Two waits with a
  // full second each would take about 2.3 s in all and fail the upper bound of 1.5 s.
  EXPECT_GE(waited.count(), (kGrace - kHeldOff) * 0.9);
  EXPECT_LT(quitTook.count(), kGrace + 0.5);
  // Tasks cut off at the bound are dropped from the count, even though no one ended them.
  EXPECT_EQ(app_->backgroundTaskCount(), 0u);
  // One line names every task cut off, in the order they were begun, with the grace shown in whole
  // seconds.
  EXPECT_EQ(lines, (std::vector<std::string>{"Quitting without waiting longer for background "
                                             "tasks still running after 1 s: upload, last words"}));
}

TEST_F(ApplicationTest, AReplacedOrReleasedDelegateHearsNothing) {
  auto second = std::make_shared<RecordingDelegate>();
  // delegate() returns the new delegate, which hears the activation that follows.
  app_->setDelegate(second);
  EXPECT_EQ(app_->delegate(), second);
  app_->setActive(true);
  EXPECT_EQ(second->calls, (std::vector<std::string>{"delegate:active"}));

  // Once the caller's shared pointer is reset, delegate() is null and the next setActive reaches
  // no delegate.
  second.reset();  // held weakly
  EXPECT_EQ(app_->delegate(), nullptr);
  app_->setActive(false);
  // rfind with position 0 tests for the prefix. The replaced delegate_ sees only notification
  // names, never a "delegate:" call.
  for (const std::string& call : delegate_->calls)
    EXPECT_EQ(call.rfind("delegate:", 0), std::string::npos);
}

// addWindow ignores a window that is already listed, so first-addition order is kept. removeWindow
// takes out only the window given.
TEST_F(ApplicationTest, WindowsAreListedOnceInOrder) {
  auto first = std::make_shared<Window>();
  auto second = std::make_shared<Window>();
  app_->addWindow(first);
  app_->addWindow(second);
  app_->addWindow(first);
  EXPECT_EQ(app_->windows(), (std::vector<std::shared_ptr<Window>>{first, second}));
  app_->removeWindow(first);
  EXPECT_EQ(app_->windows(), (std::vector<std::shared_ptr<Window>>{second}));
}

// The hook fires for every setMainMenu call, even with the same menu (2), and for changes anywhere
// in the menu's tree, including inside a submenu (3).
TEST_F(ApplicationTest, TheMainMenuHookHearsSettingAndChangesInsideTheMenu) {
  int changes = 0;
  app_->setMainMenuChangeHook([&] { ++changes; });
  auto menu = Menu::create();
  auto appItem = MenuItem::create("Vilmo");
  menu->addItem(appItem);
  auto appMenu = Menu::create();
  appItem->setSubmenu(appMenu);

  app_->setMainMenu(menu);
  EXPECT_EQ(app_->mainMenu(), menu);
  EXPECT_EQ(changes, 1);
  app_->setMainMenu(menu);  // the same menu again
  EXPECT_EQ(changes, 2);
  appMenu->addItem(MenuItem::create("Quit Vilmo", "terminate", "q"));
  EXPECT_EQ(changes, 3);

  // A replaced main menu is no longer followed.
  app_->setMainMenu(Menu::create());
  // After the main menu is replaced, the old tree's changes are no longer heard, so the count
  // stays at 4.
  EXPECT_EQ(changes, 4);
  appMenu->addItem(MenuItem::create("About"));
  EXPECT_EQ(changes, 4);
  // Cleared because the hook captures this test's local counter.
  app_->setMainMenuChangeHook(nullptr);
}

// Answers each registerDevice call with a fixed token or error.
class FakeService : public RemoteNotificationService {
 public:
  explicit FakeService(std::optional<Data> token, ErrorPtr error = nullptr)
      : token_(std::move(token)), error_(std::move(error)) {}
  // The completion runs at once, inside registerDevice. The empty-token check below shows that the
  // application still tells the delegate only on a later main-queue turn.
  void registerDevice(Completion completion) override { completion(token_, error_); }

 private:
  std::optional<Data> token_;
  ErrorPtr error_;
};

TEST_F(ApplicationTest, RegistrationAnswersTheDelegateOnALaterTurnOfTheMainQueue) {
  Data token = Data::fromString("0123456789abcdef0123456789abcdef");
  app_->setRemoteNotificationService(std::make_shared<FakeService>(token));
  app_->registerForRemoteNotifications();
  EXPECT_TRUE(delegate_->tokens.empty());
  // pumpMainQueueUntil returns false when the token never arrives, and the test then stops here.
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !delegate_->tokens.empty(); }));
  EXPECT_EQ(delegate_->tokens, std::vector<Data>{token});

  auto failure = makeError("push", 7, {{kLocalizedDescriptionKey, "no push service"}});
  app_->setRemoteNotificationService(std::make_shared<FakeService>(std::nullopt, failure));
  app_->registerForRemoteNotifications();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !delegate_->errors.empty(); }));
  // The error reaches the delegate equal to the one the service gave, localized description
  // included.
  EXPECT_EQ(delegate_->errors[0], *failure);
  EXPECT_EQ(delegate_->errors[0].localizedDescription(), "no push service");
  // With no service set, the following registration goes to the local service, which is what the
  // next test checks.
  app_->setRemoteNotificationService(nullptr);
}

// Two registrations give the same token. The file holds exactly those bytes, with owner-only
// permissions on the file and its folder.
TEST_F(ApplicationTest, TheLocalTokenIsStablePerInstallation) {
  app_->registerForRemoteNotifications();
  app_->registerForRemoteNotifications();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return delegate_->tokens.size() == 2; }));
  EXPECT_EQ(delegate_->tokens[0].length(), LocalRemoteNotificationService::kTokenLength);
  EXPECT_EQ(delegate_->tokens[0], delegate_->tokens[1]);
  const auto file = applicationSupportDirectory() / LocalRemoteNotificationService::kTokenFileName;
  EXPECT_EQ(readFile(file, 64), delegate_->tokens[0]);
  // Only this user may read the token, or list the folder it lives in.
  EXPECT_EQ(std::filesystem::status(file).permissions(), std::filesystem::perms(0600));
  EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions(),
            std::filesystem::perms(0700));

  // Whatever else stands there is set aside, once and with a line, for a new token: read, a
  // pipe would hang registration and a device or a huge file would be read without end.
  std::vector<SystemLog::Entry> logged;
  std::mutex loggedMutex;
  SystemLog::setCaptureSink([&](const SystemLog::Entry& entry) {
    std::lock_guard lock(loggedMutex);
    logged.push_back(entry);
  });
  // Each case leaves something at the token path that is not a valid token file: a short file, 1
  // << 20 zero bytes, a FIFO, a link to /dev/zero, a folder with an entry, a link to itself, or a
  // link to a file of the token's own length.
  const std::vector<std::pair<const char*, std::function<void()>>> damages{
      {"a short file", [&] { ASSERT_TRUE(writeFileAtomically(file, Data::fromString("short"))); }},
      {"a long file",
       [&] { ASSERT_TRUE(writeFileAtomically(file, Data(std::vector<std::uint8_t>(1 << 20)))); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a device", [&] { std::filesystem::create_symlink("/dev/zero", file); }},
      {"a folder", [&] { std::filesystem::create_directories(file / "inside"); }},
      {"a loop of links", [&] { std::filesystem::create_symlink(file, file); }},
      // Another file's bytes are never taken for the token, even of the token's length.
      {"a link to a file", [&] {
         const auto elsewhere = file.parent_path().parent_path() / "elsewhere";
         ASSERT_TRUE(writeFileAtomically(
             elsewhere, Data(std::vector<std::uint8_t>(LocalRemoteNotificationService::kTokenLength))));
         std::filesystem::create_symlink(elsewhere, file);
       }},
  };
  // For each case, registration must produce a fresh token of the right length, write it back to
  // the path, and log exactly one line naming the path and where the damaged entry was set aside.
  for (const auto& [what, damage] : damages) {
    SCOPED_TRACE(what);
    // Cleared first, because mkfifo and create_symlink fail when the path already exists.
    std::filesystem::remove(file);
    damage();
    {
      std::lock_guard lock(loggedMutex);
      logged.clear();
    }
    // The count is recorded before registering, so the pump waits for exactly one more token.
    const std::size_t before = delegate_->tokens.size();
    app_->registerForRemoteNotifications();
    ASSERT_TRUE(
        testing_support::pumpMainQueueUntil([&] { return delegate_->tokens.size() == before + 1; }));
    const Data& token = delegate_->tokens.back();
    EXPECT_EQ(token.length(), LocalRemoteNotificationService::kTokenLength);
    // The new token differs from the first one: damage always leads to a new token, never to the
    // old one coming back.
    EXPECT_NE(token, delegate_->tokens[0]);
    EXPECT_EQ(readFile(file, 64), token);
    std::lock_guard lock(loggedMutex);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].message.rfind("Device token file " + file.string() + " is damaged (", 0),
              0u)
        << logged[0].message;
    EXPECT_NE(logged[0].message.find("; set aside as " + file.string() + ".damaged-"),
              std::string::npos)
        << logged[0].message;
    // Removes the set-aside entries so the next case starts clean. remove_all is needed because
    // the folder case sets aside a directory.
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
      if (entry.path().filename().string().starts_with(std::string(
              LocalRemoteNotificationService::kTokenFileName) + ".damaged-")) {
        std::filesystem::remove_all(entry.path());
      }
    }
  }
  SystemLog::setCaptureSink(nullptr);
}

// When the folder cannot be made, registration reports an error to the delegate and gives no
// token.
TEST_F(ApplicationTest, ALocalTokenThatCannotBeStoredIsAFailure) {
  // A file where the folder holding ours should be: ours alone are set aside, not the user's.
  const auto above = applicationSupportDirectory().parent_path();
  // The existing tree is removed first, so the atomic write leaves a plain file where the folder
  // should be.
  std::filesystem::remove_all(above);
  ASSERT_TRUE(writeFileAtomically(above, Data::fromString("in the way")));
  app_->registerForRemoteNotifications();
  ASSERT_TRUE(testing_support::pumpMainQueueUntil([&] { return !delegate_->errors.empty(); }));
  EXPECT_TRUE(delegate_->tokens.empty());
  EXPECT_EQ(delegate_->errors[0].domain(), kCocoaErrorDomain);
}

// Answers only the launch and push messages.
class LaunchDelegate : public ApplicationDelegate {
 public:
  void applicationDidFinishLaunching(const Notification&) override { calls.push_back("launch"); }
  void didReceiveRemoteNotification(const Dictionary&) override { calls.push_back("push"); }
  std::vector<std::string> calls;
};

// Inherits the launch and push handling and adds activation.
class ActivatingDelegate : public LaunchDelegate {
 public:
  void applicationDidBecomeActive(const Notification&) override { calls.push_back("active"); }
};

// Overrides nothing.
class SilentDelegate : public ApplicationDelegate {};

// respondsToSelector is true exactly for the selectors a class overrides, inherited overrides
// included. Every registered class conforms to the delegate protocol, even one that overrides
// nothing.
TEST_F(ApplicationTest, ADelegateAnswersAndHearsOnlyTheMethodsItsTypeOverrides) {
  addApplicationDelegateMethods<LaunchDelegate>(
      ObjectRuntime::registerClass<LaunchDelegate>("LaunchDelegate"));
  addApplicationDelegateMethods<ActivatingDelegate>(
      ObjectRuntime::registerClass<ActivatingDelegate>("ActivatingDelegate"));
  addApplicationDelegateMethods<SilentDelegate>(
      ObjectRuntime::registerClass<SilentDelegate>("SilentDelegate"));

  const std::string_view launch = kApplicationDidFinishLaunchingSelector.name;
  const std::string_view active = kApplicationDidBecomeActiveSelector.name;
  const std::string_view push = kApplicationDidReceiveRemoteNotificationSelector.name;
  // Eight selectors. Each class is checked against all of them, so any selector it wrongly answers
  // fails.
  const std::vector<std::string_view> every = {
      launch,
      kApplicationWillTerminateSelector.name,
      active,
      kApplicationDidResignActiveSelector.name,
      kApplicationDidRegisterForRemoteNotificationsSelector.name,
      kApplicationDidFailToRegisterForRemoteNotificationsSelector.name,
      push,
      kApplicationContinueUserActivitySelector.name,
  };
  const struct {
    const char* what;
    std::shared_ptr<ApplicationDelegate> delegate;
    std::vector<std::string_view> answered;
    std::vector<std::string> heard;
  } cases[] = {
      {"overrides two", std::make_shared<LaunchDelegate>(), {launch, push}, {"launch", "push"}},
      {"inherits two, overrides one",
       std::make_shared<ActivatingDelegate>(),
       {launch, active, push},
       {"launch", "active", "push"}},
      {"overrides none", std::make_shared<SilentDelegate>(), {}, {}},
  };
  const Data token = Data::fromString("0123456789abcdef0123456789abcdef");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string_view selector : every) {
      const bool expected =
          std::find(c.answered.begin(), c.answered.end(), selector) != c.answered.end();
      EXPECT_EQ(ObjectRuntime::respondsToSelector(*c.delegate, selector), expected) << selector;
    }
    EXPECT_TRUE(
        ObjectRuntime::classOf(*c.delegate).conformsToProtocol(kApplicationDelegateProtocolName));

    // Everything the application can tell a delegate, answered or not.
    app_->setDelegate(c.delegate);
    app_->finishLaunching();
    app_->setActive(true);
    app_->setActive(false);
    app_->receiveRemoteNotification(Dictionary{{"aps", Dictionary{{"alert", "hi"}}}});
    app_->setRemoteNotificationService(std::make_shared<FakeService>(token));
    app_->registerForRemoteNotifications();
    app_->setRemoteNotificationService(
        std::make_shared<FakeService>(std::nullopt, makeError("push", 7)));
    app_->registerForRemoteNotifications();
    // Runs the queued registration replies before the recorded calls are read.
    ASSERT_TRUE(testing_support::drainMainQueue());
    // SilentDelegate is not a LaunchDelegate and has no calls vector, so for it only the
    // respondsToSelector checks above apply.
    if (auto recording = std::dynamic_pointer_cast<LaunchDelegate>(c.delegate)) {
      EXPECT_EQ(recording->calls, c.heard);
    }
  }
  app_->setRemoteNotificationService(nullptr);
}

// replaceMethod swaps an implementation on the delegate's class and returns the one it replaced.
// Messages sent to the delegate then run whatever the class holds at that moment.
TEST_F(ApplicationTest, RemoteNotificationMessagesRunWhatTheDelegatesClassHolds) {
  Class& cls = ObjectRuntime::classOf(*delegate_);
  ASSERT_EQ(cls.name(), "RecordingDelegate");
  std::vector<std::string> intercepted;

  // The token and push replacements pass on to the original; the failure one swallows it.
  IMP originalToken;
  IMP originalPush;
  const IMP tokenReplacement = makeImplementation<void(Object&, Application&, const Data&)>(
      [&](Object& self, Application& app, const Data& token) {
        intercepted.push_back("token:" + std::to_string(token.length()));
        ObjectRuntime::call(originalToken, self,
                            kApplicationDidRegisterForRemoteNotificationsSelector, app, token);
      });
  const IMP failureReplacement = makeImplementation<void(Object&, Application&, const Error&)>(
      [&](Object&, Application&, const Error& error) {
        intercepted.push_back("failure:" + std::to_string(error.code()));
      });
  const IMP pushReplacement = makeImplementation<void(Object&, Application&, const Dictionary&)>(
      [&](Object& self, Application& app, const Dictionary& userInfo) {
        intercepted.push_back("push");
        ObjectRuntime::call(originalPush, self, kApplicationDidReceiveRemoteNotificationSelector,
                            app, userInfo);
      });
  originalToken = cls.replaceMethod(kApplicationDidRegisterForRemoteNotificationsSelector.name,
                                    tokenReplacement);
  const IMP originalFailure = cls.replaceMethod(
      kApplicationDidFailToRegisterForRemoteNotificationsSelector.name, failureReplacement);
  originalPush =
      cls.replaceMethod(kApplicationDidReceiveRemoteNotificationSelector.name, pushReplacement);
  // Each of the three is non-null because the fixture gave RecordingDelegate its own
  // implementations.
  ASSERT_TRUE(originalToken && originalFailure && originalPush);

  const Data token = Data::fromString("0123456789abcdef0123456789abcdef");
  app_->setRemoteNotificationService(std::make_shared<FakeService>(token));
  app_->registerForRemoteNotifications();
  app_->setRemoteNotificationService(
      std::make_shared<FakeService>(std::nullopt, makeError("push", 7)));
  app_->registerForRemoteNotifications();
  ASSERT_TRUE(testing_support::drainMainQueue());
  const Dictionary userInfo{{"aps", Dictionary{{"alert", "hi"}}}};
  app_->receiveRemoteNotification(userInfo);
  // The token is 32 bytes and the error code is 7. Both registration replies and the push went
  // through the replacements, and the push did so without a drain.
  EXPECT_EQ(intercepted, (std::vector<std::string>{"token:32", "failure:7", "push"}));
  EXPECT_EQ(delegate_->tokens, std::vector<Data>{token});
  // The failure replacement does not pass the error on, so the delegate never heard it.
  EXPECT_TRUE(delegate_->errors.empty());
  EXPECT_EQ(delegate_->pushes, std::vector<Dictionary>{userInfo});

  // Restored, the delegate's own code runs again.
  EXPECT_EQ(
      cls.replaceMethod(kApplicationDidRegisterForRemoteNotificationsSelector.name, originalToken),
      tokenReplacement);
  EXPECT_EQ(cls.replaceMethod(kApplicationDidFailToRegisterForRemoteNotificationsSelector.name,
                              originalFailure),
            failureReplacement);
  EXPECT_EQ(cls.replaceMethod(kApplicationDidReceiveRemoteNotificationSelector.name, originalPush),
            pushReplacement);
  // The failing service is still set, so this error now reaches the delegate (1 error), and the
  // push arrives a second time while intercepted stays at 3.
  app_->registerForRemoteNotifications();
  ASSERT_TRUE(testing_support::drainMainQueue());
  app_->receiveRemoteNotification(userInfo);
  EXPECT_EQ(intercepted.size(), 3u);
  EXPECT_EQ(delegate_->errors.size(), 1u);
  EXPECT_EQ(delegate_->pushes.size(), 2u);
  app_->setRemoteNotificationService(nullptr);
}

// Records, for each change, the objects it carried (not keeping them alive).
class DelegateObserver : public KeyValueObserver {
 public:
  // Raw addresses only: holding shared pointers would keep a delegate alive and hide the weak
  // release that the observing test depends on.
  struct Seen {
    const Object* object;
    std::optional<const Object*> oldValue;
    std::optional<const Object*> newValue;
    void* context;
  };
  void observeValueForKeyPath(std::string_view keyPath, Object& object,
                              const KeyValueChange& change, void* context) override {
    EXPECT_EQ(keyPath, "delegate");
    // std::nullopt means the change carried no such value, while a present null pointer means the
    // value was null.
    Seen seen{&object, std::nullopt, std::nullopt, context};
    if (change.oldValue) seen.oldValue = change.oldValue->get();
    if (change.newValue) seen.newValue = change.newValue->get();
    changes.push_back(seen);
  }
  std::vector<Seen> changes;
};

TEST_F(ApplicationTest, SettingTheDelegateTellsItsObserversTheOldAndNewOne) {
  const auto observer = std::make_shared<DelegateObserver>();
  int context = 0;
  app_->addObserver(observer, "delegate", kKeyValueObservingOptionOld | kKeyValueObservingOptionNew,
                    &context);
  auto second = std::make_shared<RecordingDelegate>();
  // Taken before the reset, after which second.get() would be null.
  const Object* const secondAddress = second.get();
  const Object* const firstAddress = delegate_.get();
  app_->setDelegate(second);
  app_->setDelegate(nullptr);
  app_->setDelegate(second);
  // The fourth change's old value is therefore null, not the released delegate's address.
  second.reset();  // held weakly: the next change has no old value to tell
  app_->setDelegate(delegate_);
  // The setDelegate after removal is not recorded, so exactly four changes are expected.
  app_->removeObserver(observer.get(), "delegate", &context);
  app_->setDelegate(nullptr);

  const struct {
    const Object* oldValue;
    const Object* newValue;
  } expected[] = {
      {firstAddress, secondAddress},
      {secondAddress, nullptr},
      {nullptr, secondAddress},
      {nullptr, firstAddress},
  };
  ASSERT_EQ(observer->changes.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(i);
    const auto& seen = observer->changes[i];
    EXPECT_EQ(seen.object, app_.get());
    EXPECT_EQ(seen.context, &context);
    // Comparing against an engaged optional requires both values to be present, even when they are
    // null.
    EXPECT_EQ(seen.oldValue, std::optional<const Object*>(expected[i].oldValue));
    EXPECT_EQ(seen.newValue, std::optional<const Object*>(expected[i].newValue));
  }
}

// ---- Exceptions that reach the top of the main queue

class ApplicationExceptionTest : public testing_support::TemporaryHomeTest {
 protected:
  // load is needed before NSApplication can be looked up. Entries are collected under
  // loggedMutex_, which loggedError takes as well.
  ApplicationExceptionTest() {
    Application::load();
    SystemLog::setCaptureSink([this](const SystemLog::Entry& entry) {
      std::lock_guard lock(loggedMutex_);
      logged_.push_back(entry);
    });
  }
  ~ApplicationExceptionTest() override { SystemLog::setCaptureSink(nullptr); }

  // Matches only error-level entries whose message is equal in full.
  bool loggedError(const std::string& message) {
    std::lock_guard lock(loggedMutex_);
    return std::any_of(logged_.begin(), logged_.end(), [&](const SystemLog::Entry& entry) {
      return entry.level == SystemLog::Error && entry.message == message;
    });
  }

  std::mutex loggedMutex_;
  std::vector<SystemLog::Entry> logged_;
};

// An exception leaving a main-queue block goes through the class's report method, so a replacement
// sees it. It is logged as an error, and later blocks still run.
TEST_F(ApplicationExceptionTest, AnExceptionLeavingAMainQueueBlockIsReportedThroughTheRuntime) {
  Class* cls = ObjectRuntime::classNamed("NSApplication");
  ASSERT_NE(cls, nullptr);
  // A replacement, as a crash reporter puts in, that passes on to the class's own method.
  std::vector<std::string> intercepted;
  // Declared first, because the replacement captures it by reference and calls it after the
  // assignment.
  IMP original;
  original = cls->replaceMethod(
      kApplicationReportExceptionSelector.name,
      makeImplementation(std::function<void(Object&, const Exception&)>(
          [&](Object& self, const Exception& exception) {
            intercepted.push_back(exception.name() + ": " + exception.reason());
            ObjectRuntime::call(original, self, kApplicationReportExceptionSelector, exception);
          })));
  ASSERT_NE(original, nullptr);

  bool later = false;
  Queue::main()->async([] { throw Exception("NSGenericException", "the block gave up"); });
  Queue::main()->async([&] { later = true; });
  // drain returns the number of blocks run, so the throwing block is counted too.
  EXPECT_EQ(RunLoop::drain(), 2u);
  EXPECT_EQ(intercepted, std::vector<std::string>{"NSGenericException: the block gave up"});
  EXPECT_TRUE(loggedError("Uncaught exception NSGenericException: the block gave up"));
  // Without the crash-on-exceptions default the application goes on.
  EXPECT_TRUE(later);

  // Loading again keeps the replacement in place.
  Application::load();
  // The second load did not put the class's own method back over the replacement.
  EXPECT_NE(cls->methodImplementation(kApplicationReportExceptionSelector.name), original);
  // Restored so that later tests reach the class's own report method.
  cls->replaceMethod(kApplicationReportExceptionSelector.name, original);
}

// Disabled so it runs only inside the child process started below. Log lines go to stderr, where
// the parent reads them from the child's output.
TEST_F(ApplicationExceptionTest, DISABLED_ReportsAnExceptionWithTheCrashDefaultSet) {
  SystemLog::setCaptureSink([](const SystemLog::Entry& entry) {
    std::fprintf(stderr, "logged: %s\n", entry.message.c_str());
  });
  UserDefaults::standard()->registerDefaults({{kApplicationCrashOnExceptionsKey, true}});
  // The abort that ends the child leaves no core file to write.
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  Queue::main()->async([] { throw Exception("NSGenericException", "fatal"); });
  // With the default registered, the process ends here. "went on" is printed only if drain
  // returns.
  RunLoop::drain();
  std::fprintf(stderr, "went on\n");
}

// The child must end by SIGABRT, must have logged the exception first, and must never reach the
// line after the drain.
TEST(ApplicationCrashOnExceptionsTest, TheDefaultEndsTheProcessOnceTheExceptionIsLogged) {
  const auto result = testing_support::runTestInChildProcess(
      "ApplicationExceptionTest.DISABLED_ReportsAnExceptionWithTheCrashDefaultSet");
  EXPECT_EQ(result.termSignal, SIGABRT) << result.output;
  EXPECT_NE(result.output.find("logged: Uncaught exception NSGenericException: fatal"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("went on"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace platform
