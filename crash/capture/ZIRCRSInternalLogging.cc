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
    // The capture core's own lines also print 64-bit values ("%llu", "%lx", "%zu"), bytes
    // ("%02x") and characters ("%c"); without these their values would be lost. A zero-padded
    // width of one digit, then a length, then the conversion.
    const char* directive = percent + 1;
    int width = 0;
    if (directive[0] == '0' && directive[1] >= '1' && directive[1] <= '9') {
      width = directive[1] - '0';
      directive += 2;
    }
    int longs = 0;
    bool sized = false;
    if (directive[0] == 'z') {
      sized = true;
      ++directive;
    } else {
      while (directive[0] == 'l' && longs < 2) {
        ++longs;
        ++directive;
      }
    }
    const bool wide = sized || longs > 0;
    const char conversion = directive[0];
    cursor = conversion == '\0' ? directive : directive + 1;
    switch (conversion) {
    case 'd':
    case 'i':
      ZIRCRSDescriptorWriteSigned(fd, wide ? va_arg(arguments, long long) : va_arg(arguments, int));
      break;
    case 'u':
    case 'x': {
      const unsigned long long value =
          wide ? va_arg(arguments, unsigned long long) : va_arg(arguments, unsigned int);
      const bool hex = conversion == 'x';
      unsigned long long scale = 1;
      for (int digits = 1; digits < width; ++digits) {
        scale *= hex ? 16 : 10;
        if (value < scale) logWriteRun(fd, "0", 1);
      }
      ZIRCRSDescriptorWriteUnsigned(fd, value, hex);
      break;
    }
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
    case 'c': {
      const char character = static_cast<char>(va_arg(arguments, int));
      logWriteRun(fd, &character, 1);
      break;
    }
    default:
      // Anything else, a lone "%" at the end included, is written as it stands.
      logWriteRun(fd, percent, static_cast<std::size_t>(cursor - percent));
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
