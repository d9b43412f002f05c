#include "crash/capture/ZIRCRSInternalLogging.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "crash/capture/ZIRCRSContext.h"
#include "crash/capture/ZIRCRSFile.h"
#include "foundation/ZIRLoggerWrapper.h"

namespace {

constexpr std::uintptr_t kZIRCRSLogMinimumValidPointer = 4096;

bool logPointerIsValid(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer) >= kZIRCRSLogMinimumValidPointer;
}

// Failures lose the line; there is nowhere to report them.
void logWriteRun(int fd, const char* bytes, std::size_t length) {
  ZIRCRSFileWriteAll(
      bytes, length,
      [](void* context, const void* run, std::size_t size) {
        return write(*static_cast<int*>(context), run, size);
      },
      &fd);
}

// The descriptor of this context's log, opened on its first line. The writable half is fresh
// for every context set-up, so each context opens its own "sdk.log"; two threads racing on the
// first line keep one descriptor between them.
int logDescriptor(ZIRCRSWritableContext* writable, const char* logPath) {
  std::atomic_ref<int> logFd(writable->internalLogging.logFd);
  int fd = logFd.load(std::memory_order_acquire);
  if (fd != -1) return fd;
  int opened = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (opened < 0) return -1;
  int expected = -1;
  if (logFd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) return opened;
  close(opened);
  return expected;
}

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

void ZIRCRSSDKFileLog(int level, const char* format, ...) {
  ZIRCRSReadOnlyContext* readonly = _zircrs_context.readonly;
  ZIRCRSWritableContext* writable = _zircrs_context.writable;
  if (!logPointerIsValid(readonly) || !logPointerIsValid(writable)) return;
  const char* logPath = readonly->logPath;
  if (!logPointerIsValid(logPath) || !logPointerIsValid(format)) return;
  // The crash-time code lowers the level with a plain store from another thread.
  if (level <
      std::atomic_ref<int>(writable->internalLogging.logLevel).load(std::memory_order_relaxed)) {
    return;
  }
  int fd = logDescriptor(writable, logPath);
  if (fd < 0) return;

  va_list arguments;
  va_start(arguments, format);
  const char* cursor = format;
  while (*cursor != '\0') {
    // A run of plain characters goes out in one call, straight from the format.
    const char* percent = std::strchr(cursor, '%');
    if (percent == nullptr) {
      logWriteRun(fd, cursor, std::strlen(cursor));
      break;
    }
    if (percent > cursor) logWriteRun(fd, cursor, static_cast<std::size_t>(percent - cursor));
    char conversion = percent[1];
    cursor = percent + 2;
    switch (conversion) {
    case 'd':
      ZIRCRSDescriptorWriteSigned(fd, va_arg(arguments, int));
      break;
    case 'u':
      ZIRCRSDescriptorWriteUnsigned(fd, va_arg(arguments, unsigned int), false);
      break;
    case 'x':
      ZIRCRSDescriptorWriteUnsigned(fd, va_arg(arguments, unsigned int), true);
      break;
    case 'p':
      logWriteRun(fd, "0x", 2);
      ZIRCRSDescriptorWriteUnsigned(
          fd, reinterpret_cast<std::uintptr_t>(va_arg(arguments, const void*)), true);
      break;
    case 's': {
      const char* text = va_arg(arguments, const char*);
      if (!logPointerIsValid(text)) text = "(null)";
      logWriteRun(fd, text, std::strlen(text));
      break;
    }
    case 'z':
      // The allocator reports its mapping's size this way.
      if (percent[2] == 'u') {
        ZIRCRSDescriptorWriteUnsigned(fd, va_arg(arguments, std::size_t), false);
        cursor = percent + 3;
      } else {
        logWriteRun(fd, percent, 2);
      }
      break;
    case '\0':
      // A lone "%" ends the format.
      logWriteRun(fd, percent, 1);
      cursor = percent + 1;
      break;
    default:
      logWriteRun(fd, percent, 2);
      break;
    }
  }
  va_end(arguments);
}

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
