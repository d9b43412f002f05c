// The fault-signal handler: the first fault of a run is recorded with the state of the whole
// process into the report's "signal.clsrecord", and the signal then goes back to whatever handled
// it before (or to the default action), so that the process ends as it would have without us.
//
// Only the seven fault signals get a handler. SIGTERM is how this system asks a process to quit
// (logout, the service manager); the application answers it through its quit path, and recording
// it would turn every logout into a crash report.
//
// Only the first crash is recorded, a fault or an escaping exception alike: the handler takes the
// claim the terminate handler takes too (ZIRCRSCrashTimeRecord.h). A fault on another thread
// while a crash is recorded waits in the handler until the record is written and the first
// cause goes on to end the process, so that the process ends by it with a whole record; a fault
// of the recording thread itself ends the process at once with status 1. The abort that follows
// an escaping exception's record is recorded as well.
//
// The handler runs on the thread's alternate stack, so that a stack overflow can still be
// recorded: the thread that sets up the context gets the context's, every other thread its own,
// from platform::startThread or from the program's own pthread_create, through which the
// libraries' threads start too. A thread made without it (a raw clone, or one the C library
// starts for itself, calling its own thread creation directly) has none: an overflow there ends
// the process by the default action without a record.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>

struct ZIRCRSSignalContext;

// The handled signals in the order of installing, removing, restoring and checking.
inline constexpr std::size_t kZIRCRSSignalCount = 7;
inline constexpr int kZIRCRSSignals[kZIRCRSSignalCount] = {SIGABRT, SIGBUS, SIGFPE, SIGILL,
                                                           SIGSEGV, SIGSYS, SIGTRAP};

// The handler of the seven signals (see above for faults on several threads at once).
void ZIRCRSSignalHandler(int signal, siginfo_t* info, void* userContext);
// Sets the default action for the seven signals; SIGABRT is left alone when includeAbort is
// false. Async-signal-safe.
void ZIRCRSSignalSafeRemoveHandlers(bool includeAbort);
// Puts back the saved alternate stack and handlers and calls the saved handler of signal (none
// for a negative signal) with the given info and user context. With onlyThatSignal, only that
// signal's handler is put back and the others stay ours. False when the stack or a handler could
// not be put back. Async-signal-safe.
bool ZIRCRSSignalSafeInstallPreexistingHandlers(const ZIRCRSSignalContext* context, int signal,
                                                siginfo_t* info, void* userContext,
                                                bool onlyThatSignal = false);

// The function an action calls: its three-argument handler or its one-argument one (which may
// be SIG_DFL or SIG_IGN).
void* ZIRCRSSignalHandlerOf(const struct sigaction& action);

// The table behind the record's "name" and "code_name": keyed by signal, "UNKNOWN" and none for
// a signal that is not one of the seven.
const char* ZIRCRSSignalNameForSignal(int signal);
const char* ZIRCRSSignalCodeNameForSignal(int signal);

// The "signal" section: number, code, address, name, code name, errno and time; only errno and
// time when the info is absent (a pointer below 4096). Async-signal-safe.
struct ZIRCRSFile;
void ZIRCRSSignalWriteRecord(ZIRCRSFile* file, const siginfo_t* info, int savedErrno);
