// The capture core's few console lines meant for the developer, which go through the shared
// logger; its own diagnostics go to the signal-safe "sdk.log" (ZIRCRSDiagnosticLog.h).
#pragma once

// Console lines through the shared logger, service "[ZiruzadaZaruvika]", code "I-CRS000000";
// printf formats. Not for the crash path.
void ZIRCRSConsoleDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ZIRCRSConsoleInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ZIRCRSConsoleWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void ZIRCRSConsoleError(const char* format, ...) __attribute__((format(printf, 1, 2)));
