// Whether a debugger (any tracer) is attached, asked once at start-up so that the crash handlers
// stay out of its way.
#pragma once

#include <cstddef>

// Whether a tracer is attached to this process, as /proc/self/status tells (its "TracerPid").
// A status that cannot be read, or one without a well-formed "TracerPid" line, means none.
// Uses only open, read and close on a stack buffer.
bool ZIRCRSProcessDebuggerAttached();

// The rule behind ZIRCRSProcessDebuggerAttached over the bytes of a status file: the first
// "TracerPid:" line (whole, ended by its newline) holds, after blanks, a process identifier
// above 0 that fits 32 bits and nothing after it. Anything else is no tracer.
bool ZIRCRSProcessStatusNamesTracer(const char* status, std::size_t length);
