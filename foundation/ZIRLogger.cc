#include "foundation/ZIRLogger.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/ZIRVersion.h"
#include "platform/process_info.h"
#include "platform/user_defaults.h"

namespace {

constinit std::atomic<bool> setUpDone{false};

void runSetUp() {
  static std::once_flag once;
  std::call_once(once, [] {
    ZULLoggerRegisterSDKVersion(ZIRSDKVersionString());

    const std::vector<std::string> arguments = platform::ProcessInfo::processInfo().arguments();
    const auto hasArgument = [&](std::string_view argument) {
      return std::find(arguments.begin(), arguments.end(), argument) != arguments.end();
    };
    const bool forceStandardError = hasArgument("-ZIRLoggerForceSTDERR");
    // Before the settings are read: a damaged settings file set aside there is told where the
    // lines go.
    ZULLoggerSetUpOnce();
    if (forceStandardError) ZULLoggerAddStderr();

    bool debugMode = false;
    const auto defaults = platform::UserDefaults::standard();
    if (hasArgument("-ZIRDebugDisabled")) {
      defaults->removeObjectForKey(kZIRLoggerDebugModeKey);
    } else if (defaults->boolForKey(kZIRLoggerDebugModeKey) || hasArgument("-ZIRDebugEnabled")) {
      defaults->setBool(kZIRLoggerDebugModeKey, true);
      debugMode = true;
    }

    if (debugMode) ZULLoggerForceDebugLevel();
    zul_logger_internal::coreSetUpDone();
    setUpDone.store(true, std::memory_order_release);
  });
}

// Once the set-up is done this is one load, not a trip through the once-flag, and it stays
// inline in this file's entries.
void setUpOnce() {
  if (!setUpDone.load(std::memory_order_acquire)) runSetUp();
}

}  // namespace

void ZIRLoggerSetUpOnce() { setUpOnce(); }

void ZIRLoggerSetLevel(int level) {
  setUpOnce();
  ZULLoggerSetLevel(level);
}

void ZIRLogMessage(int level, std::string_view service, std::string_view code,
                   std::string_view format, ZULLogArguments arguments) {
  setUpOnce();
  ZULLogMessage(level, service, false, code, format, arguments);
}

namespace zir_logger_internal {

// The set-up comes before the second test because it may turn debug mode on.
void writeWithArgs(int level, std::string_view service, std::string_view code,
                   std::string_view format, std::initializer_list<ZULLogArgument> args) {
  setUpOnce();
  if (!ZULLoggerLevelPasses(level)) return;
  const std::vector<platform::FormatArg> formatArgs = ZULLogArgument::formatArgs(args);
  ZULLogMessage(level, service, false, code, format, formatArgs);
}

}  // namespace zir_logger_internal
