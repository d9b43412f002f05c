// The C++ terminate handler and the exception record of the crash path: an exception that
// escapes is recognised by the type information the runtime keeps for it, without rethrowing,
// and written with the state of the whole process into "exception.clsrecord". The record writer
// also serves the run-time exception paths, which write the same record elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

struct ZIRCRSFile;

// The "type" entry of an exception record. 1 and 2 are fatal: they go to "exception.clsrecord"
// with the crash-time sections; the others go to the custom-exception storage.
enum ZIRCRSExceptionType : int {
  ZIRCRSExceptionTypeObjectiveC = 1,
  ZIRCRSExceptionTypeCpp = 2,
  ZIRCRSExceptionTypeUnknown = 3,
  ZIRCRSExceptionTypeCustom = 4,
};

// Room the terminate handler has for the mangled name of the escaping exception's type, its NUL
// included; a longer name is cut, and then stays mangled in the report.
inline constexpr std::size_t kZIRCRSExceptionTypeNameSize = 1024;

// One frame of a recorded exception, as the frame models hand it over. Absent texts are left
// out of the record.
struct ZIRCRSExceptionFrame {
  std::uint64_t address = 0;
  std::optional<std::string> symbol;
  std::uint64_t offset = 0;
  std::optional<std::string> library;
  std::optional<std::string> fileName;
  std::uint64_t lineNumber = 0;
};

// One line: the "exception" section with type, hex name and reason, time, the frames when there
// are some and the rollouts text (a JSON array written as it stands) when there is one.
// Async-signal-safe.
void ZIRCRSExceptionWriteRecord(ZIRCRSFile* file, ZIRCRSExceptionType type, const char* name,
                                const char* reason, std::span<const ZIRCRSExceptionFrame> frames,
                                const char* rolloutsText);

// A fatal exception reported while the process runs (objective-c): its record and the crash-time
// sections appended to the context's "exception.clsrecord", under the run's one crash claim
// (ZIRCRSCrashTimeRecord.h), which it gives back afterwards. Nothing unless the context is
// initialised, and nothing while another thread records a crash, which ends the process.
void ZIRCRSExceptionRecordFatal(ZIRCRSExceptionType type, const char* name, const char* reason,
                                std::span<const ZIRCRSExceptionFrame> frames);

// The installed terminate handler: records the escaping exception the same way, without
// allocating or locking (it may run with the heap used up), then, keeping the claim, calls the
// handler the application had installed before, if any, or else writes the C++ runtime's line
// ("terminate called after throwing an instance of '<mangled type>'", and the what() text of a
// standard exception) to standard error itself, and aborts. The runtime's own handler is never
// called: it allocates and locks. A crash of another thread meanwhile waits for the process to
// end by this one.
[[noreturn]] void ZIRCRSTerminateHandler();
