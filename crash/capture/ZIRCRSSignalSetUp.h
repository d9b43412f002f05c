// Putting the fault-signal handler in place at start-up, and the start-up check that it is still
// there.
#pragma once

#include <cstddef>

struct ZIRCRSSignalContext;

// The disk room set aside for the signal record at set-up: a record of many threads, each with
// its stack and names, fits several times over.
inline constexpr std::size_t kZIRCRSSignalRecordRoom = 512 * 1024;
// The least room set aside for it when the disk has less than that: a page, which holds the
// signal's line.
inline constexpr std::size_t kZIRCRSSignalRecordLeastRoom = 4 * 1024;

// Installs the alternate stack and the handlers, saving what was there before into the context
// (called once from the context set-up, before the read-only half is protected). The record
// file of an earlier set-up goes, and the record's room is set aside on the disk (as much of it
// as the disk has): the file is there, empty, until a crash writes it.
void ZIRCRSSignalInitialize(ZIRCRSSignalContext* context);

// Start-up diagnostic: with a debugger attached one warning in the diagnostic log; otherwise a
// line on standard error for each of the seven signals whose handler is not ours.
void ZIRCRSSignalCheckHandlers();

// The page of the documentation on forcing a test crash, named in the debugger warning.
inline constexpr const char* kZIRCRSSignalTestCrashDocumentation =
    "https://vilmo.invalid/docs/crash-reporting/test-crash";
