#include "vilmo/shell/ApplicationShell.h"

#include <QApplication>
#include <QIconEngine>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProxyStyle>
#include <QTimer>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>
#include <algorithm>
#include <cstdlib>
#include <utility>

#include <xcb/xcb.h>

#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/preview_panel.h"
#include "platform/termination.h"
#include "platform/updater.h"
#include "vilmo/shell/MenuBar.h"
#include "vilmo/shell/PreviewWindow.h"
#include "vilmo/shell/QuitSignals.h"
#include "vilmo/shell/RunLoopBridge.h"
#include "vilmo/shell/WindowBinding.h"

namespace shell {

namespace {
constexpr const char* kUpdaterMessageTitle = "Software Update";

// A style's standard icon, asked of the style only when it is first drawn or measured. The
// style makes it from a picture file whose format it does not name, and reading one has the
// image reader load every image-format plugin, with their codec libraries, to ask each one.
class DeferredStandardIcon : public QIconEngine {
 public:
  DeferredStandardIcon(QStyle* style, QStyle::StandardPixmap which)
      : style_(style), which_(which) {}

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    const qreal ratio =
        painter->device() ? painter->device()->devicePixelRatio() : qApp->devicePixelRatio();
    painter->drawPixmap(rect, icon().pixmap(rect.size(), ratio, mode, state));
  }
  QSize actualSize(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().actualSize(size, mode, state);
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return icon().pixmap(size, mode, state);
  }
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode mode, QIcon::State state,
                       qreal scale) override {
    return icon().pixmap(size / scale, scale, mode, state);
  }
  QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override {
    return icon().availableSizes(mode, state);
  }
  // The style has a picture for every standard pixmap it is asked for here.
  bool isNull() override { return false; }
  QString key() const override { return QStringLiteral("DeferredStandardIcon"); }
  QIconEngine* clone() const override { return new DeferredStandardIcon(*this); }

 private:
  const QIcon& icon() {
    if (!made_) {
      QStyle* style = style_ ? style_.data() : QApplication::style();
      icon_ = style->standardIcon(which_);
      made_ = true;
    }
    return icon_;
  }

  QPointer<QStyle> style_;
  QStyle::StandardPixmap which_;
  bool made_ = false;
  QIcon icon_;
};

// The platform's style, except that the menu bar's overflow button, made with every menu bar
// and shown only when its menus do not fit, gets its icon when it is first drawn.
class ApplicationStyle : public QProxyStyle {
 public:
  QIcon standardIcon(StandardPixmap which, const QStyleOption* option,
                     const QWidget* widget) const override {
    if (!option && (which == SP_ToolBarHorizontalExtensionButton ||
                    which == SP_ToolBarVerticalExtensionButton)) {
      return QIcon(new DeferredStandardIcon(baseStyle(), which));
    }
    return QProxyStyle::standardIcon(which, option, widget);
  }
};

// Waits until the window system has handled every request sent so far. Under X11 a request is
// handled when a reply to a later one comes back; other window systems have nothing to wait for.
void waitForWindowSystem() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) return;
  xcb_connection_t* connection = x11->connection();
  std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
}

}  // namespace

// Runs an action once: when the watched window is first exposed, or when the time runs out.
// Qt draws an exposed window and hands the frame to the window system while it handles the
// expose event, so work the action queues runs after the frame is on its way.
class FirstFrameWatcher : public QObject {
 public:
  FirstFrameWatcher(QWindow& window, int latestMilliseconds, std::function<void()> action)
      : action_(std::move(action)) {
    window.installEventFilter(this);
    timer_.setSingleShot(true);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] { fire(); });
    timer_.start(latestMilliseconds);
  }

  void disarm() {
    action_ = nullptr;
    timer_.stop();
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) fire();
    return false;
  }

 private:
  void fire() {
    timer_.stop();
    if (action_) std::exchange(action_, nullptr)();
  }

  std::function<void()> action_;
  QTimer timer_;
};

ApplicationShell::ApplicationShell()
    : runLoopBridge_(std::make_unique<RunLoopBridge>()),
      quitSignals_(std::make_unique<QuitSignals>()),
      self_(std::make_shared<ApplicationShell*>(this)) {
  if (!dynamic_cast<ApplicationStyle*>(QApplication::style())) {
    QApplication::setStyle(new ApplicationStyle);
  }
  auto application = platform::Application::sharedApplication();
  if (!application->mainMenu()) {
    application->setMainMenu(makeDefaultMainMenu(applicationName()));
  }
  application->setMainMenuChangeHook([this] { scheduleMenuBarUpdate(); });

  // Qt may report one loss of activation twice (inactive, then hidden); the application
  // posts only changes.
  QObject::connect(qApp, &QGuiApplication::applicationStateChanged, &connections_,
                   [this](Qt::ApplicationState state) {
                     const bool active = state == Qt::ApplicationActive;
                     if (pendingLaunch_) {
                       heldActivations_.push_back(active);
                     } else {
                       platform::Application::sharedApplication()->setActive(active);
                     }
                   });
  // Closing the last window quits: the quit starts there.
  QObject::connect(qApp, &QGuiApplication::lastWindowClosed, &connections_, [] {
    if (QGuiApplication::quitOnLastWindowClosed()) {
      platform::Termination::shared().noteQuitRequested();
    }
  });
  QObject::connect(qApp, &QCoreApplication::aboutToQuit, &connections_, [this] {
    runPendingLaunch();
    platform::Application::sharedApplication()->terminate();
  });

  platform::PreviewPanel::installPresenter(
      [this](bool visible, const std::optional<std::filesystem::path>& item) {
        // A preview never shown has nothing to hide.
        if (!visible && !previewWindow_) return;
        previewWindow().present(visible, item);
      });

  std::weak_ptr<ApplicationShell*> weak = self_;
  platform::Updater::setUserDriver([weak](const std::string& message) {
    // Widgets live on the GUI thread.
    platform::Queue::main()->async([weak, message] {
      if (auto self = weak.lock()) (*self)->showMessage(message);
    });
  });
}

ApplicationShell::~ApplicationShell() {
  platform::Updater::setUserDriver(nullptr);
  platform::PreviewPanel::installPresenter(nullptr);
  auto application = platform::Application::sharedApplication();
  application->setMainMenuChangeHook(nullptr);
  for (const auto& binding : windows_) application->removeWindow(binding->model());
  windows_.clear();
  for (const QPointer<QMessageBox>& box : messages_) delete box.data();
}

PreviewWindow& ApplicationShell::previewWindow() const {
  if (!previewWindow_) previewWindow_ = std::make_unique<PreviewWindow>();
  return *previewWindow_;
}

std::shared_ptr<platform::Menu>
ApplicationShell::makeDefaultMainMenu(const std::string& applicationName) {
  auto applicationMenu = platform::Menu::create(applicationName);
  auto quit = platform::MenuItem::create("Quit " + applicationName, "terminate", "q");
  // Leaving the event loop is what ends the application here; its will-terminate
  // notification follows from Qt's about-to-quit.
  quit->setTarget([] {
    platform::Termination::shared().noteQuitRequested();
    QCoreApplication::quit();
  });
  applicationMenu->addItem(quit);

  auto applicationItem = platform::MenuItem::create(applicationName);
  applicationItem->setSubmenu(applicationMenu);
  auto mainMenu = platform::Menu::create("Main Menu");
  mainMenu->addItem(applicationItem);
  return mainMenu;
}

std::string ApplicationShell::applicationName() {
  const std::string* name =
      platform::Bundle::main().objectForInfoDictionaryKey("CFBundleName").asString();
  return name && !name->empty() ? *name : "Vilmo";
}

void ApplicationShell::attachMainWindow(QMainWindow& window,
                                        std::shared_ptr<platform::Window> model) {
  // The bar first: the window's size accounts for it.
  if (auto menu = platform::Application::sharedApplication()->mainMenu()) {
    renderMenuBar(*window.menuBar(), *menu);
  } else {
    window.menuBar();
  }
  platform::Application::sharedApplication()->addWindow(model);
  windows_.push_back(std::make_unique<WindowBinding>(window, std::move(model)));
}

void ApplicationShell::detachMainWindow(QMainWindow& window) {
  auto it = std::find_if(windows_.begin(), windows_.end(),
                         [&](const auto& binding) { return &binding->window() == &window; });
  if (it == windows_.end()) return;
  platform::Application::sharedApplication()->removeWindow((*it)->model());
  windows_.erase(it);
}

void ApplicationShell::launchAfterFirstFrame(QWidget& window, std::function<void()> launch) {
  pendingLaunch_ = std::move(launch);
  std::weak_ptr<ApplicationShell*> weak = self_;
  auto runLater = [weak] {
    platform::Queue::main()->async([weak] {
      const auto self = weak.lock();
      if (!self || !(*self)->pendingLaunch_) return;
      // The frame was handed to the window system, which has yet to draw it: the launch's
      // work would compete with that drawing for the processor and make the window appear
      // later. One round trip lets the window system take the frame first.
      waitForWindowSystem();
      (*self)->runPendingLaunch();
    });
  };
  QWindow* handle = window.windowHandle();
  if (!handle || handle->isExposed()) {
    runLater();
    return;
  }
  firstFrameWatcher_ =
      std::make_unique<FirstFrameWatcher>(*handle, kLatestLaunchMilliseconds, runLater);
}

void ApplicationShell::runPendingLaunch() {
  if (firstFrameWatcher_) firstFrameWatcher_->disarm();
  if (!pendingLaunch_) return;
  std::exchange(pendingLaunch_, nullptr)();
  for (bool active : std::exchange(heldActivations_, {})) {
    platform::Application::sharedApplication()->setActive(active);
  }
}

std::vector<QMessageBox*> ApplicationShell::openMessages() const {
  std::vector<QMessageBox*> open;
  for (const QPointer<QMessageBox>& box : messages_) {
    if (box) open.push_back(box.data());
  }
  return open;
}

void ApplicationShell::scheduleMenuBarUpdate() {
  // A rebuild of the menu changes it many times in a row: the bars are redrawn once, on a
  // later turn, which also keeps an action from deleting the menu entry that sent it.
  if (menuBarUpdatePending_) return;
  menuBarUpdatePending_ = true;
  std::weak_ptr<ApplicationShell*> weak = self_;
  platform::Queue::main()->async([weak] {
    if (auto self = weak.lock()) {
      (*self)->menuBarUpdatePending_ = false;
      (*self)->updateMenuBars();
    }
  });
}

void ApplicationShell::updateMenuBars() {
  auto menu = platform::Application::sharedApplication()->mainMenu();
  for (const auto& binding : windows_) {
    QMenuBar* bar = binding->window().menuBar();
    if (menu) {
      renderMenuBar(*bar, *menu);
    } else {
      bar->clear();
    }
  }
}

void ApplicationShell::showMessage(const std::string& message) {
  messages_.erase(std::remove_if(messages_.begin(), messages_.end(),
                                 [](const QPointer<QMessageBox>& box) { return box.isNull(); }),
                  messages_.end());
  auto* box = new QMessageBox(QMessageBox::Information, QString::fromUtf8(kUpdaterMessageTitle),
                              QString::fromStdString(message), QMessageBox::Ok);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setAttribute(Qt::WA_QuitOnClose, false);
  // Shown without a nested event loop (no exec()): one would run main-queue tasks inside
  // the task that asked.
  box->show();
  messages_.emplace_back(box);
}

}  // namespace shell
