#include "crash/capture/ZIRCRSInternalLogging.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "foundation/ZIRLoggerWrapper.h"

namespace {

void consoleLog(int level, const char* format, va_list arguments) {
  va_list measure;
  va_copy(measure, arguments);
  int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length < 0) return;
  std::string message(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(message.data(), message.size() + 1, format, arguments);
  ZIRLoggerWrapper::logWithLevel(level, "[ZiruzadaZaruvika]", "I-CRS000000", message);
}

}  // namespace

void ZIRCRSConsoleDebug(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  consoleLog(7, format, arguments);
  va_end(arguments);
}

void ZIRCRSConsoleInfo(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  consoleLog(6, format, arguments);
  va_end(arguments);
}

void ZIRCRSConsoleWarning(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  consoleLog(4, format, arguments);
  va_end(arguments);
}

void ZIRCRSConsoleError(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  consoleLog(3, format, arguments);
  va_end(arguments);
}
