// The capture core's own diagnostics: the signal-safe "sdk.log" of the current report, and the
// few console lines meant for the developer, which go through the shared logger.
#pragma once

enum ZIRCRSInternalLogLevel : int {
  ZIRCRSInternalLogLevelDebug = 1,
  ZIRCRSInternalLogLevelInfo = 2,
  ZIRCRSInternalLogLevelWarn = 3,
  ZIRCRSInternalLogLevelError = 4,
};

// One diagnostic line, formatted with write(2) alone: "%d", "%i", "%u", "%x" (each also with
// "l", "ll" or "z", and "%x" with a zero-padded width such as "%02x"), "%p", "%s" and "%c";
// anything else after "%" is written as it stands. Safe in a signal handler.
void ZIRCRSSDKFileLog(int level, const char* format, ...);

// The callers' prefixes: the level, then the function and line.
#define ZIRCRSSDKLogDebug(format, ...)                                                             \
  ZIRCRSSDKFileLog(ZIRCRSInternalLogLevelDebug, "DEBUG [%s:%d] " format, __FUNCTION__,             \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ZIRCRSSDKLogInfo(format, ...)                                                              \
  ZIRCRSSDKFileLog(ZIRCRSInternalLogLevelInfo, "INFO  [%s:%d] " format, __FUNCTION__,              \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ZIRCRSSDKLogWarn(format, ...)                                                              \
  ZIRCRSSDKFileLog(ZIRCRSInternalLogLevelWarn, "WARN  [%s:%d] " format, __FUNCTION__,              \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)
#define ZIRCRSSDKLogError(format, ...)                                                             \
  ZIRCRSSDKFileLog(ZIRCRSInternalLogLevelError, "ERROR [%s:%d] " format, __FUNCTION__,             \
                   __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// Console lines through the shared logger, service "[ZiruzadaZaruvika]", code "I-CRS000000";
// printf formats. Not for the crash path.
void ZIRCRSConsoleDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ZIRCRSConsoleInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ZIRCRSConsoleWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ZIRCRSConsoleError(const char* format, ...) __attribute__((format(printf, 1, 2)));
