#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

// Failures lose the line; there is nowhere to report them.
void writeRun(int fd, const char* bytes, std::size_t length) {
  ZIRCRSFileWriteAll(
      bytes, length,
      [](void* context, const void* run, std::size_t size) {
        return write(*static_cast<int*>(context), run, size);
      },
      &fd);
}

// The lines of the thread that collects them (ZIRCRSSDKLogStartCollecting). Only that thread
// touches anything but the collector's id.
struct CollectedLines {
  // Where the collecting thread keeps its errno, which tells it from every other thread without
  // asking the kernel, as each line must; null while none collects.
  std::atomic<int*> collector;
  // The log the pending bytes belong to.
  int fd;
  std::size_t used;
  char bytes[kZIRCRSSDKLogCollectedSize];
};
static_assert(std::atomic<int*>::is_always_lock_free, "read in a signal handler");

CollectedLines gZIRCRSCollectedLines;

bool collectsOnThisThread() {
  const int* collector = gZIRCRSCollectedLines.collector.load(std::memory_order_acquire);
  return collector != nullptr && collector == &errno;
}

void writeCollected() {
  CollectedLines& lines = gZIRCRSCollectedLines;
  if (lines.used > 0) writeRun(lines.fd, lines.bytes, lines.used);
  lines.used = 0;
}

void logWriteRun(int fd, const char* bytes, std::size_t length) {
  if (!collectsOnThisThread()) {
    writeRun(fd, bytes, length);
    return;
  }
  CollectedLines& lines = gZIRCRSCollectedLines;
  if (lines.used > 0 && (lines.fd != fd || sizeof lines.bytes - lines.used < length)) {
    writeCollected();
  }
  if (length > sizeof lines.bytes) {
    writeRun(fd, bytes, length);
    return;
  }
  lines.fd = fd;
  std::memcpy(lines.bytes + lines.used, bytes, length);
  lines.used += length;
}

// A line gathered on the stack and written with one call when it ends, or whenever the buffer
// fills: a stack walk logs hundreds of lines, and a call per piece made the log most of its
// cost. Nothing here allocates.
class LogLine {
 public:
  explicit LogLine(int fd) : fd_(fd) {}
  void append(const char* data, std::size_t length) {
    while (length > 0) {
      if (used_ == sizeof bytes_) flush();
      const std::size_t room = sizeof bytes_ - used_;
      const std::size_t part = length < room ? length : room;
      std::memcpy(bytes_ + used_, data, part);
      used_ += part;
      data += part;
      length -= part;
    }
  }
  void appendUnsigned(std::uint64_t value, bool hex) {
    char digits[21] = {};
    const std::size_t first = ZIRCRSFileFormatNumber(digits, value, hex);
    append(digits + first, 20 - first);
  }
  void appendSigned(std::int64_t value) {
    if (value < 0) {
      append("-", 1);
      appendUnsigned(0 - static_cast<std::uint64_t>(value), false);
    } else {
      appendUnsigned(static_cast<std::uint64_t>(value), false);
    }
  }
  void flush() {
    if (used_ > 0) logWriteRun(fd_, bytes_, used_);
    used_ = 0;
  }

 private:
  int fd_;
  std::size_t used_ = 0;
  char bytes_[512];
};

// The descriptor of this context's log, opened on its first line. The writable half is fresh
// for every context set-up, so each context opens its own "sdk.log"; two threads racing on the
// first line keep one descriptor between them.
int logDescriptor(ZIRCRSWritableContext* writable, const char* logPath) {
  std::atomic_ref<int> logFd(writable->internalLogging.logFd);
  int fd = logFd.load(std::memory_order_acquire);
  if (fd != -1) return fd;
  // The owner's alone, as every file of a report.
  int opened = open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (opened < 0) return -1;
  int expected = -1;
  if (logFd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) return opened;
  close(opened);
  return expected;
}

}  // namespace

bool ZIRCRSSDKLogStartCollecting() {
  int* none = nullptr;
  if (!gZIRCRSCollectedLines.collector.compare_exchange_strong(none, &errno,
                                                               std::memory_order_acq_rel)) {
    return false;
  }
  gZIRCRSCollectedLines.used = 0;
  return true;
}

void ZIRCRSSDKLogWriteCollected() {
  if (collectsOnThisThread()) writeCollected();
}

void ZIRCRSSDKLogStopCollecting() {
  if (!collectsOnThisThread()) return;
  writeCollected();
  gZIRCRSCollectedLines.collector.store(nullptr, std::memory_order_release);
}

void ZIRCRSSDKFileLog(int level, const char* format, ...) {
  ZIRCRSReadOnlyContext* readonly = _zircrs_context.readonly;
  ZIRCRSWritableContext* writable = _zircrs_context.writable;
  if (!ZIRCRSPointerIsValid(readonly) || !ZIRCRSPointerIsValid(writable)) return;
  const char* logPath = readonly->logPath;
  if (!ZIRCRSPointerIsValid(logPath) || !ZIRCRSPointerIsValid(format)) return;
  // The crash-time code lowers the level with a plain store from another thread.
  if (level <
      std::atomic_ref<int>(writable->internalLogging.logLevel).load(std::memory_order_relaxed)) {
    return;
  }
  int fd = logDescriptor(writable, logPath);
  if (fd < 0) return;

  va_list arguments;
  va_start(arguments, format);
  LogLine line(fd);
  const char* cursor = format;
  while (*cursor != '\0') {
    // Plain characters up to the next directive join the line as one run.
    const char* percent = std::strchr(cursor, '%');
    if (percent == nullptr) {
      line.append(cursor, std::strlen(cursor));
      break;
    }
    if (percent > cursor) line.append(cursor, static_cast<std::size_t>(percent - cursor));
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
      line.appendSigned(wide ? va_arg(arguments, long long) : va_arg(arguments, int));
      break;
    case 'u':
    case 'x': {
      const unsigned long long value =
          wide ? va_arg(arguments, unsigned long long) : va_arg(arguments, unsigned int);
      const bool hex = conversion == 'x';
      unsigned long long scale = 1;
      for (int digits = 1; digits < width; ++digits) {
        scale *= hex ? 16 : 10;
        if (value < scale) line.append("0", 1);
      }
      line.appendUnsigned(value, hex);
      break;
    }
    case 'p':
      line.append("0x", 2);
      line.appendUnsigned(reinterpret_cast<std::uintptr_t>(va_arg(arguments, const void*)), true);
      break;
    case 's': {
      const char* text = va_arg(arguments, const char*);
      if (!ZIRCRSPointerIsValid(text)) text = "(null)";
      line.append(text, std::strlen(text));
      break;
    }
    case 'c': {
      const char character = static_cast<char>(va_arg(arguments, int));
      line.append(&character, 1);
      break;
    }
    default:
      // Anything else, a lone "%" at the end included, is written as it stands.
      line.append(percent, static_cast<std::size_t>(cursor - percent));
      break;
    }
  }
  line.flush();
  va_end(arguments);
}
