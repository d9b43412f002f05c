/*
 * Passes a finished message to the shared logger as a format with no arguments, so it is written
 * unchanged.
 */
#include "foundation/ZIRLoggerWrapper.h"

#include <optional>

#include "foundation/ZIRLogger.h"

void ZIRLoggerWrapper::logWithLevel(int level, std::string_view service, std::string_view code,
                                    std::string_view message) {
  ZIRLogMessage(level, service, code, message, std::nullopt);
}
