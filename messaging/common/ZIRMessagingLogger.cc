/*
 * Routes the messaging client's log calls, one per level, into the shared level-filtered writer.
 * Each line is tagged with kZIRMessagingLoggerService and the log site's formatted code. The level
 * test comes before the code is formatted, so a suppressed line costs only that test. The function
 * name the macros pass in is accepted and dropped.
 */
#include "messaging/common/ZIRMessagingLogger.h"

#include "foundation/ZIRLogger.h"
#include "platform/format.h"

namespace {

void logAt(int level, std::int64_t messageCode, std::string_view msg,
           std::initializer_list<ZULLogArgument> args) {
  // The level test first: a line below the level builds neither its code nor its text.
  if (!zul_logger_internal::coreLevelMayPass(level)) return;
  zir_logger_internal::writeWithArgs(level, kZIRMessagingLoggerService,
                                     ZIRMessagingLogger::formatMessageCode(messageCode), msg, args);
}

}  // namespace

std::shared_ptr<ZIRMessagingLogger> ZIRMessagingLogger::standardLogger() {
  // Each call makes a fresh instance; only ZIRMessagingSharedLogger keeps one.
  return std::make_shared<ZIRMessagingLogger>();
}

std::string ZIRMessagingLogger::formatMessageCode(std::int64_t code) {
  // The width of six is a minimum: 42 gives "I-ZCM000042", while 1234567 prints in full as
  // "I-ZCM1234567".
  return platform::format("I-ZCM%06ld", {code});
}

void ZIRMessagingLogger::logFuncDebug(std::string_view, std::int64_t messageCode,
                                      std::string_view msg,
                                      std::initializer_list<ZULLogArgument> args) const {
  logAt(ZULLoggerLevelDebug, messageCode, msg, args);
}

void ZIRMessagingLogger::logFuncInfo(std::string_view, std::int64_t messageCode,
                                     std::string_view msg,
                                     std::initializer_list<ZULLogArgument> args) const {
  logAt(ZULLoggerLevelInfo, messageCode, msg, args);
}

void ZIRMessagingLogger::logFuncNotice(std::string_view, std::int64_t messageCode,
                                       std::string_view msg,
                                       std::initializer_list<ZULLogArgument> args) const {
  logAt(ZULLoggerLevelNotice, messageCode, msg, args);
}

void ZIRMessagingLogger::logFuncWarning(std::string_view, std::int64_t messageCode,
                                        std::string_view msg,
                                        std::initializer_list<ZULLogArgument> args) const {
  logAt(ZULLoggerLevelWarning, messageCode, msg, args);
}

void ZIRMessagingLogger::logFuncError(std::string_view, std::int64_t messageCode,
                                      std::string_view msg,
                                      std::initializer_list<ZULLogArgument> args) const {
  logAt(ZULLoggerLevelError, messageCode, msg, args);
}

ZIRMessagingLogger& ZIRMessagingSharedLogger() {
  // The static holds the instance until the process exits, so the returned reference stays valid;
  // its first-use initialisation is thread-safe.
  static const std::shared_ptr<ZIRMessagingLogger> shared = ZIRMessagingLogger::standardLogger();
  return *shared;
}
