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

// The core layer's variadic entries test the level before anything else: their arguments are
// evaluated, and the line built, only when the test passes or the set-up is still to decide,
// so that a line below the level costs one load and a compare whatever it carries. Called as
// functions: ZIRLogAtDebug(service, code, format) or ZIRLogAtDebug(service, code, format,
// {arguments...}).
namespace zir_logger_internal {

// Runs the set-up, tests the level again and writes the line if it passes.
[[gnu::cold]] void writeWithArgs(int level, std::string_view service, std::string_view code,
                                 std::string_view format,
                                 std::initializer_list<ZULLogArgument> args = {});

}  // namespace zir_logger_internal

#define ZIR_LOG_AT_LEVEL(level, service, code, ...)                                                \
  do {                                                                                             \
    if (zul_logger_internal::coreLevelMayPass(level)) {                                            \
      zir_logger_internal::writeWithArgs(level, service, code, __VA_ARGS__);                       \
    }                                                                                              \
  } while (false)
#define ZIRLogAtError(...) ZIR_LOG_AT_LEVEL(ZULLoggerLevelError, __VA_ARGS__)
#define ZIRLogAtWarning(...) ZIR_LOG_AT_LEVEL(ZULLoggerLevelWarning, __VA_ARGS__)
#define ZIRLogAtInfo(...) ZIR_LOG_AT_LEVEL(ZULLoggerLevelInfo, __VA_ARGS__)
#define ZIRLogAtDebug(...) ZIR_LOG_AT_LEVEL(ZULLoggerLevelDebug, __VA_ARGS__)
