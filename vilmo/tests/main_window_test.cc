// The application as it starts: its window, menu and first screen, drawn offscreen.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProxyStyle>
#include <QTimer>
#include <QToolButton>
#include <QWindow>
#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORRegistrar.h"
#include "crash/reports/component/VADOzivozovuvo.h"
#include "foundation/VEVEza.h"
#include "messaging/ZIRMessaging.h"
#include "platform/application.h"
#include "platform/run_loop.h"
#include "platform/user_defaults.h"
#include "tests/support/main_queue.h"
#include "vilmo/ContentView/ContentViewWidget.h"
#include "vilmo/LoadHooks.h"
#include "vilmo/shell/ApplicationShell.h"
#include "vilmo/shell/WindowBinding.h"
#include "vilmo/tests/content_view_test_support.h"
#include "vilmo/vilmo_test_app_newApp.h"

namespace {

bool showsText(QWidget* widget, const QString& text) {
  const auto labels = widget->findChildren<QLabel*>();
  return std::any_of(labels.begin(), labels.end(), [&](QLabel* label) {
    return label->isVisibleTo(widget) && label->text() == text;
  });
}

// Launches as the entry does, short of running the event loop.
class MainWindowTest : public ::testing::Test {
 protected:
  // With all the load hooks run first, or, as the process entry does, only the application's.
  explicit MainWindowTest(bool allLoadHooks = true) {
    if (allLoadHooks) {
      runClassLoadHooks();
    } else {
      runApplicationLoadHooks();
    }
    platform::Bundle::setMainForTesting(VILMO_TEST_BUNDLE);
  }
  ~MainWindowTest() override {
    app_.reset();
    shell_.reset();
    platform::RunLoop::drain();
    vilmo_test::RecordingSink::drain();
    APMMeasurement::setRecorder(nullptr);
  }

  void launchAndSettle() {
    launch();
    settle();
  }
  void launch() {
    shell_ = std::make_unique<shell::ApplicationShell>();
    app_ = std::make_unique<vilmo_test_app_newApp>();
    window_ = &app_->launch(*shell_);
  }
  void settle() {
    // Launch is over once the menu has its update item and the push token reached messaging.
    // It begins after the window's first frame: the event loop turns until then.
    ASSERT_TRUE(vilmo_test::processQtEventsUntil([&] {
      auto messaging = ZIRMessaging::messaging();
      return lastEntryOfFirstMenu() == "Check for Updates" && messaging && messaging->APNSToken();
    }));
    QApplication::processEvents();
  }

  QString lastEntryOfFirstMenu() const {
    auto menus = window_->menuBar()->actions();
    if (menus.isEmpty() || !menus[0]->menu() || menus[0]->menu()->actions().isEmpty()) return {};
    return menus[0]->menu()->actions().last()->text();
  }

  int argc_ = 1;
  char name_[16] = "vilmo";
  char* argv_[2] = {name_, nullptr};
  QApplication application_{argc_, argv_};
  testing_support::TemporaryHome home_;
  std::shared_ptr<vilmo_test::RecordingSink> sink_ = vilmo_test::RecordingSink::install();
  std::unique_ptr<shell::ApplicationShell> shell_;
  std::unique_ptr<vilmo_test_app_newApp> app_;
  QMainWindow* window_ = nullptr;
};

TEST_F(MainWindowTest, OpensTitledAt585By381WithTheUpdateItemAndTheRenameScreen) {
  launchAndSettle();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_EQ(window_->windowTitle(), "Vilmo");
  EXPECT_TRUE(window_->windowFlags() & Qt::WindowTitleHint);
  EXPECT_EQ(shell::WindowBinding::contentSizeOf(*window_), (platform::Size{585, 381}));
  EXPECT_EQ(window_->centralWidget()->size(), QSize(585, 381));
  const int bar = window_->height() - 381;
  EXPECT_EQ(window_->minimumSize(), QSize(585, 381 + bar));

  auto windows = platform::Application::sharedApplication()->windows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->contentSize(), (platform::Size{585, 381}));
  EXPECT_EQ(windows[0]->minSize(), (platform::Size{585, 381}));
  EXPECT_EQ(windows[0]->maxSize(), (platform::Size{10000, 10000}));
  EXPECT_EQ(windows[0]->styleMask(), 15u);

  auto menus = window_->menuBar()->actions();
  ASSERT_FALSE(menus.isEmpty());
  EXPECT_EQ(menus[0]->text(), "Vilmo");
  QStringList entries;
  for (QAction* entry : menus[0]->menu()->actions()) entries << entry->text();
  EXPECT_EQ(entries, (QStringList{"Quit Vilmo", "Check for Updates"}));
  EXPECT_TRUE(menus[0]->menu()->actions().last()->shortcut().isEmpty());

  auto* content = qobject_cast<ContentViewWidget*>(window_->centralWidget());
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->shownStep(), 1001);
  EXPECT_TRUE(showsText(content, "Drop files"));
  EXPECT_EQ(sink_->names(), std::vector<std::string>{"app_launch"});
}

// The window is drawn before the services start: the launch (and with it "app_launch") comes
// once the window has been exposed and painted, not while it is being opened.
TEST_F(MainWindowTest, FinishesLaunchingOnlyOnceTheWindowIsDrawn) {
  bool launched = false;
  bool exposedAtLaunch = false;
  auto& center = platform::NotificationCenter::defaultCenter();
  auto observer = center.addObserver(platform::kApplicationDidFinishLaunchingNotification, nullptr,
                                     nullptr, [&](const platform::Notification&) {
                                       launched = true;
                                       exposedAtLaunch = window_->windowHandle() &&
                                                         window_->windowHandle()->isExposed();
                                     });
  shell_ = std::make_unique<shell::ApplicationShell>();
  app_ = std::make_unique<vilmo_test_app_newApp>();
  window_ = &app_->launch(*shell_);
  EXPECT_TRUE(window_->isVisible());
  EXPECT_FALSE(launched);
  platform::RunLoop::drain();
  EXPECT_FALSE(launched);

  ASSERT_TRUE(vilmo_test::processQtEventsUntil([&] { return launched; }));
  center.removeObserver(observer);
  EXPECT_TRUE(exposedAtLaunch);
  ASSERT_TRUE(vilmo_test::processQtEventsUntil([&] { return !sink_->names().empty(); }));
  EXPECT_EQ(sink_->names(), std::vector<std::string>{"app_launch"});
}

class EntryLaunchTest : public MainWindowTest {
 protected:
  EntryLaunchTest() : MainWindowTest(false) {}
};

// The SDK libraries' load hooks read the event store and start the transport's threads, so
// they wait for the window's first frame; they still come before the launch configures the
// core, which finds the libraries registered and the transport wired, and creates the crash
// reporter.
TEST_F(EntryLaunchTest, TheLibrariesLoadAfterTheFirstFrameAndBeforeTheCoreIsConfigured) {
  bool configured = false;
  bool exposedAtConfigure = false;
  std::size_t storesAtConfigure = 0;
  std::size_t uploadersAtConfigure = 0;
  std::string userAgentAtConfigure;
  auto& center = platform::NotificationCenter::defaultCenter();
  auto observer = center.addObserver(
      VEVEza::kReadyToConfigureSDKNotification, nullptr, nullptr,
      [&](const platform::Notification&) {
        configured = true;
        exposedAtConfigure = window_->windowHandle() && window_->windowHandle()->isExposed();
        storesAtConfigure = RDTCORRegistrar::sharedInstance()->targetToStorage().size();
        uploadersAtConfigure = RDTCORRegistrar::sharedInstance()->targetToUploader().size();
        userAgentAtConfigure = VEVEza::ziruzadaUserAgent();
      });

  launch();
  EXPECT_TRUE(window_->isVisible());
  EXPECT_TRUE(RDTCORRegistrar::sharedInstance()->targetToStorage().empty());
  EXPECT_TRUE(RDTCORRegistrar::sharedInstance()->targetToUploader().empty());
  EXPECT_EQ(VADOzivozovuvo::zaruvika(), nullptr);

  settle();
  center.removeObserver(observer);
  ASSERT_TRUE(configured);
  EXPECT_TRUE(exposedAtConfigure);
  EXPECT_EQ(storesAtConfigure, 5u);
  EXPECT_EQ(uploadersAtConfigure, 4u);
  for (const char* library : {"zere-install", "zere-ziziredud", "zere-zcm", "ziruzada-zaruvika"}) {
    EXPECT_NE(userAgentAtConfigure.find(library), std::string::npos) << library;
  }
  EXPECT_NE(VADOzivozovuvo::zaruvika(), nullptr);
  ASSERT_TRUE(vilmo_test::processQtEventsUntil([&] { return !sink_->names().empty(); }));
  EXPECT_EQ(sink_->names(), std::vector<std::string>{"app_launch"});
}

// Reading a picture whose format is not named loads every image-format plugin; the window
// comes up without reading one, and the menu bar's overflow button still shows its style's
// icon once it is drawn.
TEST_F(MainWindowTest, StartsWithoutImagePluginsAndDrawsTheStylesOverflowIcon) {
  auto imagePluginsLoaded = [] {
    std::ifstream maps("/proc/self/maps");
    std::stringstream all;
    all << maps.rdbuf();
    return all.str().find("/imageformats/") != std::string::npos;
  };
  launchAndSettle();
  window_->repaint();
  EXPECT_FALSE(imagePluginsLoaded());

  auto* overflow = window_->menuBar()->findChild<QToolButton*>("qt_menubar_ext_button");
  ASSERT_NE(overflow, nullptr);
  auto* style = dynamic_cast<QProxyStyle*>(QApplication::style());
  ASSERT_NE(style, nullptr);
  for (auto which :
       {QStyle::SP_ToolBarHorizontalExtensionButton, QStyle::SP_ToolBarVerticalExtensionButton}) {
    const QIcon expected = style->baseStyle()->standardIcon(which);
    const QIcon shown = style->standardIcon(which);
    ASSERT_FALSE(expected.isNull());
    EXPECT_EQ(shown.availableSizes(), expected.availableSizes());
    for (int side : {8, 16, 32}) {
      EXPECT_EQ(shown.pixmap(side).toImage(), expected.pixmap(side).toImage()) << side;
    }
  }
  EXPECT_EQ(overflow->icon().pixmap(16).toImage(),
            style->baseStyle()
                ->standardIcon(QStyle::SP_ToolBarHorizontalExtensionButton)
                .pixmap(16)
                .toImage());
}

TEST_F(MainWindowTest, OpensOnTheReorganiseScreenWhenThatIsTheDefault) {
  platform::UserDefaults::standard()->setInteger("defaultStepType", 1);
  launchAndSettle();
  auto* content = qobject_cast<ContentViewWidget*>(window_->centralWidget());
  ASSERT_NE(content, nullptr);
  EXPECT_EQ(content->shownStep(), 2001);
  EXPECT_TRUE(showsText(content, "Drop folder"));
  EXPECT_EQ(shell::WindowBinding::contentSizeOf(*window_), (platform::Size{585, 381}));
}

TEST_F(MainWindowTest, EachAppearanceSizesTheWindowAgain) {
  launchAndSettle();
  const int bar = window_->height() - 381;
  window_->resize(900, 700 + bar);
  EXPECT_EQ(shell::WindowBinding::contentSizeOf(*window_), (platform::Size{900, 700}));
  window_->hide();
  window_->show();
  EXPECT_EQ(shell::WindowBinding::contentSizeOf(*window_), (platform::Size{585, 381}));
}

TEST_F(MainWindowTest, QuitEndsTheEventLoopAndReportsTheClose) {
  launchAndSettle();
  QAction* quit = window_->menuBar()->actions()[0]->menu()->actions()[0];
  ASSERT_EQ(quit->text(), "Quit Vilmo");
  EXPECT_EQ(quit->shortcut(), QKeySequence("Ctrl+Q"));
  bool gaveUp = false;
  QObject scope;  // the fallback goes with the test
  QTimer::singleShot(0, quit, &QAction::trigger);
  QTimer::singleShot(10000, &scope, [&] {
    gaveUp = true;
    QCoreApplication::quit();
  });
  QApplication::exec();
  EXPECT_FALSE(gaveUp);
  // The application's own events. The engine adds its automatic ones as it goes (an engagement
  // event at the resignation, once it has finished starting in the background), and how far it
  // got before the quit is not this test's matter.
  std::vector<std::string> names;
  for (const auto& event : sink_->events()) {
    if (event.origin == "app") names.push_back(event.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"app_launch", "app_close"}));
}

}  // namespace
