// The process entry: makes sure this is the user's one running copy (a later launch only brings
// the running copy's window forward and ends), runs the application's load hooks, hands the
// arguments to the platform, makes the Qt application on the main thread and runs the
// application type until its event loop ends. The SDK libraries' hooks run with the launch,
// after the first frame.
#include <QApplication>

#include "platform/process_info.h"
#include "platform/run_loop.h"
#include "platform/system_log.h"
#include "vilmo/LoadHooks.h"
#include "vilmo/shell/ApplicationShell.h"
#include "vilmo/shell/SingleInstance.h"
#include "vilmo/vilmo_test_app_newApp.h"

int main(int argc, char** argv) {
  // Before anything of the application starts or writes a store. Static: the lock is held
  // until the process has ended, past the teardown that follows main.
  static shell::SingleInstance instance;
  const shell::SingleInstance::Claim claim = instance.claim();
  if (claim == shell::SingleInstance::Claim::AnotherCopyAnswered) {
    platform::SystemLog::write(platform::SystemLog::Notice,
                               shell::ApplicationShell::applicationName() +
                                   " is already running: its window was brought forward.",
                               true);
  }
  if (const auto status = shell::SingleInstance::exitStatus(claim)) return *status;

  runApplicationLoadHooks();
  platform::ProcessInfo::captureArguments(argc, argv);
  QApplication application(argc, argv);
  platform::RunLoop::setMainThread();
  instance.answerLaterLaunches([] {
    shell::bringMainWindowsForward();
    platform::SystemLog::write(platform::SystemLog::Notice,
                               "Another launch asked for this copy's window: it was brought "
                               "forward.",
                               true);
  });
  vilmo_test_app_newApp::main();
  instance.stopAnswering();
  return 0;
}
