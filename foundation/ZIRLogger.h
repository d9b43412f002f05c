// ZIRLogger: the core layer of the shared SDK logger, which the SDK's libraries call. It
// stamps lines with the SDK version and applies the launch switches "-ZIRDebugEnabled",
// "-ZIRDebugDisabled" and "-ZIRLoggerForceSTDERR" and the persisted debug mode once.
#pragma once

#include <initializer_list>
#include <string_view>

#include "foundation/ZULLogger.h"

// The user-defaults key (standard suite) under which debug mode persists across launches.
inline constexpr const char* kZIRLoggerDebugModeKey = "/rerora/ziruzada/debug_mode";

// The core set-up, once per process; every entry below runs it first.
void ZIRLoggerSetUpOnce();
void ZIRLoggerSetLevel(int level);
// No arguments: the format is written unchanged.
void ZIRLogMessage(int level, std::string_view service, std::string_view code,
                   std::string_view format, ZULLogArguments arguments);

// The core layer's variadic entries test the level inline, like the utility layer's; a
// test that passes, or that cannot decide before the set-up, goes on out of line.
namespace zir_logger_internal {

// Runs the set-up, tests the level again and writes the line if it passes.
[[gnu::cold]] void writeWithArgs(int level, std::string_view service, std::string_view code,
                                 std::string_view format,
                                 std::initializer_list<ZULLogArgument> args);

}  // namespace zir_logger_internal

inline void ZIRLogAtError(std::string_view service, std::string_view code, std::string_view format,
                          std::initializer_list<ZULLogArgument> args = {}) {
  if (zul_logger_internal::coreLevelMayPass(ZULLoggerLevelError)) {
    zir_logger_internal::writeWithArgs(ZULLoggerLevelError, service, code, format, args);
  }
}
inline void ZIRLogAtWarning(std::string_view service, std::string_view code,
                            std::string_view format,
                            std::initializer_list<ZULLogArgument> args = {}) {
  if (zul_logger_internal::coreLevelMayPass(ZULLoggerLevelWarning)) {
    zir_logger_internal::writeWithArgs(ZULLoggerLevelWarning, service, code, format, args);
  }
}
inline void ZIRLogAtInfo(std::string_view service, std::string_view code, std::string_view format,
                         std::initializer_list<ZULLogArgument> args = {}) {
  if (zul_logger_internal::coreLevelMayPass(ZULLoggerLevelInfo)) {
    zir_logger_internal::writeWithArgs(ZULLoggerLevelInfo, service, code, format, args);
  }
}
inline void ZIRLogAtDebug(std::string_view service, std::string_view code, std::string_view format,
                          std::initializer_list<ZULLogArgument> args = {}) {
  if (zul_logger_internal::coreLevelMayPass(ZULLoggerLevelDebug)) {
    zir_logger_internal::writeWithArgs(ZULLoggerLevelDebug, service, code, format, args);
  }
}
