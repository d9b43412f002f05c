// ApplicationShell: joins the platform's application model to Qt for the life of the event
// loop: the main queue runs in Qt's loop, Qt's application state and quitting (also when the
// process is asked to stop by a signal) drive the application's life cycle, the main menu
// becomes the main windows' menu bars, and the preview panel and the updater's messages get
// their windows.
#pragma once

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/application.h"

class QMainWindow;
class QMessageBox;
class QWidget;

namespace shell {

class FirstFrameWatcher;
class PreviewWindow;
class QuitSignals;
class RunLoopBridge;
class WindowBinding;

class ApplicationShell {
 public:
  // The QApplication must exist and outlive the shell.
  ApplicationShell();
  ~ApplicationShell();
  ApplicationShell(const ApplicationShell&) = delete;
  ApplicationShell& operator=(const ApplicationShell&) = delete;

  // The main menu the application starts with: one application menu titled with the
  // application's name, holding "Quit <name>" (Ctrl+Q).
  static std::shared_ptr<platform::Menu> makeDefaultMainMenu(const std::string& applicationName);
  // CFBundleName of the main bundle, or "Vilmo".
  static std::string applicationName();

  // Shows the window model through this window and the main menu as its menu bar, and
  // lists the window among the application's windows. The window must outlive the shell
  // or be detached first.
  void attachMainWindow(QMainWindow& window, std::shared_ptr<platform::Window> model);
  void detachMainWindow(QMainWindow& window);

  // The window is drawn before the services start: runs `launch` once the window system has
  // taken the shown window's first frame, on a later turn of the main queue. The launch
  // stays the first thing of the application's life: activation reported before it is passed
  // on right after it, quitting runs it first. A window not drawn within
  // kLatestLaunchMilliseconds (started minimised) holds it back no longer.
  static constexpr int kLatestLaunchMilliseconds = 2000;
  void launchAfterFirstFrame(QWidget& window, std::function<void()> launch);

  // Made the first time it is asked for: most runs never show a preview.
  PreviewWindow& previewWindow() const;
  // The updater's message boxes still open.
  std::vector<QMessageBox*> openMessages() const;

 private:
  void runPendingLaunch();
  void scheduleMenuBarUpdate();
  void updateMenuBars();
  void showMessage(const std::string& message);

  std::unique_ptr<RunLoopBridge> runLoopBridge_;
  std::unique_ptr<QuitSignals> quitSignals_;
  mutable std::unique_ptr<PreviewWindow> previewWindow_;
  std::vector<std::unique_ptr<WindowBinding>> windows_;
  std::vector<QPointer<QMessageBox>> messages_;
  std::function<void()> pendingLaunch_;
  std::vector<bool> heldActivations_;
  std::unique_ptr<FirstFrameWatcher> firstFrameWatcher_;
  QObject connections_;
  // Shared with the queued menu-bar update, which finds it cleared once the shell is gone.
  std::shared_ptr<ApplicationShell*> self_;
  bool menuBarUpdatePending_ = false;
};

}  // namespace shell
