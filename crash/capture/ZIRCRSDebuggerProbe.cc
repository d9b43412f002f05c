#include "crash/capture/ZIRCRSDebuggerProbe.h"

#include <sys/types.h>

#include <cstdint>
#include <cstring>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSProcess.h"

namespace {

constexpr char kTracerField[] = "TracerPid:";
constexpr std::size_t kTracerFieldLength = sizeof kTracerField - 1;

// "TracerPid" sits among the first lines of the status file (about 200 bytes in); the bound
// keeps a kernel that ever grew the lines before it from costing more than one page.
constexpr std::size_t kStatusReadBound = 4096;

// The value of a "TracerPid:" line, without the field name and the newline.
bool valueNamesTracer(const char* value, std::size_t length) {
  std::size_t i = 0;
  while (i < length && (value[i] == ' ' || value[i] == '\t')) ++i;
  if (i == length) return false;
  std::int64_t pid = 0;
  for (; i < length; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
    pid = pid * 10 + (value[i] - '0');
    if (pid > INT32_MAX) return false;
  }
  return pid > 0;
}

}  // namespace

bool ZIRCRSProcessStatusNamesTracer(const char* status, std::size_t length) {
  if (status == nullptr) return false;
  std::size_t start = 0;
  while (start < length) {
    const void* newline = std::memchr(status + start, '\n', length - start);
    // A line without its newline may have been cut by the read's bound: it is not trusted.
    if (newline == nullptr) return false;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(newline) - status);
    const std::size_t lineLength = end - start;
    if (lineLength >= kTracerFieldLength &&
        std::memcmp(status + start, kTracerField, kTracerFieldLength) == 0) {
      return valueNamesTracer(status + start + kTracerFieldLength, lineLength - kTracerFieldLength);
    }
    start = end + 1;
  }
  return false;
}

bool ZIRCRSProcessDebuggerAttached() {
  char status[kStatusReadBound];
  const ssize_t length = ZIRCRSProcessReadFile("/proc/self/status", status, sizeof status);
  if (length < 0) {
    ZIRCRSSDKLogWarn("sysctl failed while trying to get kinfo_proc\n");
    return false;
  }
  return ZIRCRSProcessStatusNamesTracer(status, static_cast<std::size_t>(length));
}
