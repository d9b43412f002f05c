// ZIRMessagingLogger: every log line of the push-messaging client goes through it. It fixes the
// service tag and writes each log site's numeric code in the shared logger's code form.
//
// Call sites use the macros at the end, which pass the calling function's name:
//   ZIRMessagingLoggerError(kCode, "Couldn't add item to Keychain OSStatus: %d", {status});
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "foundation/ZULLogger.h"

inline constexpr const char* kZIRMessagingLoggerService = "[ZiruzadaMessaging]";

class ZIRMessagingLogger {
 public:
  // A new logger; it has no state, so any instance writes the same lines.
  static std::shared_ptr<ZIRMessagingLogger> standardLogger();

  // "I-ZCM" and the code in at least six digits, zero-padded: 2000 → "I-ZCM002000".
  static std::string formatMessageCode(std::int64_t code);

  // Each writes through the shared SDK logger at its level (debug 7, info 6, notice 5,
  // warning 4, error 3) with the service "[ZiruzadaMessaging]". `function` names the calling
  // function and is not written. The arguments are expanded into the format only when the
  // line passes the level.
  void logFuncDebug(std::string_view function, std::int64_t messageCode, std::string_view msg,
                    std::initializer_list<ZULLogArgument> args = {}) const;
  void logFuncInfo(std::string_view function, std::int64_t messageCode, std::string_view msg,
                   std::initializer_list<ZULLogArgument> args = {}) const;
  void logFuncNotice(std::string_view function, std::int64_t messageCode, std::string_view msg,
                     std::initializer_list<ZULLogArgument> args = {}) const;
  void logFuncWarning(std::string_view function, std::int64_t messageCode, std::string_view msg,
                      std::initializer_list<ZULLogArgument> args = {}) const;
  void logFuncError(std::string_view function, std::int64_t messageCode, std::string_view msg,
                    std::initializer_list<ZULLogArgument> args = {}) const;
};

// The process-wide instance, made on first use.
ZIRMessagingLogger& ZIRMessagingSharedLogger();

// ZIRMessagingLoggerError(code, format) or ZIRMessagingLoggerError(code, format, {args...}).
#define ZIRMessagingLoggerDebug(...) ZIRMessagingSharedLogger().logFuncDebug(__func__, __VA_ARGS__)
#define ZIRMessagingLoggerInfo(...) ZIRMessagingSharedLogger().logFuncInfo(__func__, __VA_ARGS__)
#define ZIRMessagingLoggerNotice(...)                                                              \
  ZIRMessagingSharedLogger().logFuncNotice(__func__, __VA_ARGS__)
#define ZIRMessagingLoggerWarning(...)                                                             \
  ZIRMessagingSharedLogger().logFuncWarning(__func__, __VA_ARGS__)
#define ZIRMessagingLoggerError(...) ZIRMessagingSharedLogger().logFuncError(__func__, __VA_ARGS__)
