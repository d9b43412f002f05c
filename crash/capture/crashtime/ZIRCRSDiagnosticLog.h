// The capture core's own diagnostics: the signal-safe "sdk.log" of the current report.
//
// Its lines keep their established texts also where those name another system's calls: "sysctl
// failed while trying to get kinfo_proc" when the process status file cannot be read,
// "thread_get_state" for a thread that did not answer the capture signal, "sysctlbyname" for the
// page size. Those who read reports search the log for these words whatever system wrote it, so the
// texts stay as they are and the code around them does not explain them again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

// Trace is below every level a context starts at: the stack walk's narration of each step (each
// call-frame instruction, each register rule, each expression opcode, the image of each frame),
// hundreds of lines a walk, written only where a developer lowers the level to follow one.
enum ZIRCRSInternalLogLevel : int {
  ZIRCRSInternalLogLevelTrace = 0,
  ZIRCRSInternalLogLevelDebug = 1,
  ZIRCRSInternalLogLevelInfo = 2,
  ZIRCRSInternalLogLevelWarn = 3,
  ZIRCRSInternalLogLevelError = 4,
};

// One diagnostic line, formatted with write(2) alone: "%d", "%i", "%u", "%x" (each also with
// "l", "ll" or "z", and "%x" with a zero-padded width such as "%02x"), "%p", "%s" and "%c";
// anything else after "%" is written as it stands. Safe in a signal handler.
void ZIRCRSSDKFileLog(int level, const char* format, ...);

// Room for the lines one thread collects.
inline constexpr std::size_t kZIRCRSSDKLogCollectedSize = 64 * 1024;

// From here on the calling thread's lines collect in storage prepared before the crash and go
// out when it fills, at each ZIRCRSSDKLogWriteCollected and at ZIRCRSSDKLogStopCollecting: the
// crash-time recorder writes dozens of lines a frame, a write each otherwise. Other threads'
// lines go out at once meanwhile. One thread collects at a time: false, and nothing collected,
// while another does. Whoever collects writes the lines out before anything that may end the
// process. Async-signal-safe.
bool ZIRCRSSDKLogStartCollecting();
// Writes out what the calling thread collected; nothing on another thread.
void ZIRCRSSDKLogWriteCollected();
// Writes out what the calling thread collected and ends the collecting; nothing on another thread.
void ZIRCRSSDKLogStopCollecting();

// Whether the context's level lets a line of this level through. The callers' macros ask it
// before they evaluate a line's arguments or make the call: the stack walk passes dozens of
// trace lines a frame, and while the recorder walks a recursion it raises the level to errors,
// so a line that is not written must cost a load and a compare. Only whether a line is written
// depends on the level, never what the walk does. ZIRCRSSDKFileLog checks again, along with the
// rest of the context.
inline bool ZIRCRSSDKLogLevelIsOn(int level) {
  ZIRCRSWritableContext* writable = _zircrs_context.writable;
  // The crash-time code lowers the level with a plain store from another thread.
  return ZIRCRSPointerIsValid(writable) &&
         level >= std::atomic_ref<int>(writable->internalLogging.logLevel)
                      .load(std::memory_order_relaxed);
}

// The callers' prefixes: the level, then the function and line.
#define ZIRCRSSDKLogAt(level, prefix, format, ...)                                                 \
  (ZIRCRSSDKLogLevelIsOn(level) ? ZIRCRSSDKFileLog(level, prefix " [%s:%d] " format, __FUNCTION__, \
                                                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)            \
                                : void())
#define ZIRCRSSDKLogTrace(format, ...)                                                             \
  ZIRCRSSDKLogAt(ZIRCRSInternalLogLevelTrace, "TRACE", format __VA_OPT__(, ) __VA_ARGS__)
#define ZIRCRSSDKLogDebug(format, ...)                                                             \
  ZIRCRSSDKLogAt(ZIRCRSInternalLogLevelDebug, "DEBUG", format __VA_OPT__(, ) __VA_ARGS__)
#define ZIRCRSSDKLogInfo(format, ...)                                                              \
  ZIRCRSSDKLogAt(ZIRCRSInternalLogLevelInfo, "INFO ", format __VA_OPT__(, ) __VA_ARGS__)
#define ZIRCRSSDKLogWarn(format, ...)                                                              \
  ZIRCRSSDKLogAt(ZIRCRSInternalLogLevelWarn, "WARN ", format __VA_OPT__(, ) __VA_ARGS__)
#define ZIRCRSSDKLogError(format, ...)                                                             \
  ZIRCRSSDKLogAt(ZIRCRSInternalLogLevelError, "ERROR", format __VA_OPT__(, ) __VA_ARGS__)
