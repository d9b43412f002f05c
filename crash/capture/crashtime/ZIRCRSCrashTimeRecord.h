// The crash-time recorder: the tail every crash path ends in, which adds the state of the whole
// process to an open record file; and the one claim on recording the run's crash, which the
// fault-signal handler and the terminate handler take alike.
#pragma once

#include <sys/types.h>
#include <sys/ucontext.h>

#include <cstddef>

struct ZIRCRSFile;

// The crash-time record files' write buffer: room for the threads line of a few hundred threads,
// so that a record takes a write per line. Prepared before any crash, in the program's zeroed
// data.
inline constexpr std::size_t kZIRCRSCrashTimeWriteBufferSize = 64 * 1024;

// Opens a crash-time record file (the signal's, a fatal exception's) in append mode, its writes
// collecting in the one buffer prepared for them (ZIRCRSFileInitWithPathAndBuffer). Only the
// holder of the crash-time claim opens one, and closes it before its cause ends the process or
// the claim is given back: one such file is open at a time. Async-signal-safe.
bool ZIRCRSCrashTimeRecordFileOpen(ZIRCRSFile* file, const char* path);

// Appends, to the open file, the threads, runtime facts, queue and thread names, process
// statistics and "storage" sections, with the other threads stopped meanwhile, and creates the
// crashed marker. Before the threads, the images the table lacks are added to it and to the
// binary-images record. `thread` is the crashed thread (the caller's own id for an exception),
// `uctx` its signal context or none. The caller holds the crash-time claim: the recording's
// storage is prepared for one at a time. Async-signal-safe.
void ZIRCRSCrashTimeRecord(ZIRCRSFile* file, pid_t thread, ucontext_t* uctx);

// What ZIRCRSCrashTimeClaim found.
enum ZIRCRSCrashTimeClaimOutcome : int {
  // The calling thread holds the claim now and records its crash.
  ZIRCRSCrashTimeClaimTaken,
  // Another thread holds it: its crash is recorded and ends the process.
  ZIRCRSCrashTimeClaimHeldByAnother,
  // The calling thread holds it and is still recording: a fault of the recording itself.
  ZIRCRSCrashTimeClaimHeldWhileRecording,
};

// Takes the claim for the calling thread when it is free. A thread whose record is whole and
// whose process is ending (ZIRCRSCrashTimeClaimEnding) takes it again for a signal that comes
// meanwhile: the abort that ends an escaping exception is recorded as well. When another thread
// holds it, *holder is that thread. Async-signal-safe.
ZIRCRSCrashTimeClaimOutcome ZIRCRSCrashTimeClaim(pid_t* holder);
// The holder's record is whole and its cause goes on to end the process (the fault-signal
// handler hands its signal back; the terminate handler calls the earlier handler, then aborts):
// the claim stays with it, so that a crash of another thread meanwhile waits and the process
// still ends by the first cause. Only the first crash of a run is recorded, so the claim is
// never free again once a crash took it. Async-signal-safe.
void ZIRCRSCrashTimeClaimEnding();
// Whether the run's crash is ending the process: its holder's record is whole and the claim is
// in its ending stage (ZIRCRSCrashTimeClaimEnding). Async-signal-safe.
bool ZIRCRSCrashTimeClaimIsEnding();
// Gives the claim back: after an exception recorded while the process goes on (the application
// object's report). Async-signal-safe.
void ZIRCRSCrashTimeClaimRelease();
// For a thread that found the claim held by another: waits as long as the holder records, then
// as long as ending a process takes, and returns if the process still lives: then a handler
// from before took the first crash and the process goes on, or the holder's ending outlasted
// the wait. True when the claim is free by then. Async-signal-safe.
bool ZIRCRSCrashTimeWaitForClaimHolder();
