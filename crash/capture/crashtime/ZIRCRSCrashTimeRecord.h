// The crash-time recorder: the tail every crash path ends in, which adds the state of the whole
// process to an open record file.
#pragma once

#include <sys/types.h>
#include <sys/ucontext.h>

struct ZIRCRSFile;

// Appends, to the open file, the threads, runtime facts, queue and thread names, process
// statistics and "storage" sections, with the other threads stopped meanwhile, and creates the
// crashed marker. Before the threads, the images the table lacks are added to it and to the
// binary-images record. `thread` is the crashed thread (the caller's own id for an exception),
// `uctx` its signal context or none. Async-signal-safe.
void ZIRCRSCrashTimeRecord(ZIRCRSFile* file, pid_t thread, ucontext_t* uctx);
