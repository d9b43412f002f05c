// Exception recording: uncaught C++ exceptions (through the terminate handler), exceptions the
// application object reports at the top level, custom exceptions of the public interface and
// on-demand exceptions written into a fresh copy of the current report; and the crash-time
// recorder, the tail every crash path ends in, which adds the state of the whole process to an
// open record file.
#pragma once

#include <sys/types.h>
#include <sys/ucontext.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crash/capture/ZIRCRSContext.h"

struct ZIRCRSFile;
class ZIRExceptionModel;
namespace platform {
class Exception;
}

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

// Installation, by the context set-up: removes the record file, installs the terminate handler
// (keeping the earlier one in the exception context) and puts the recording hook in place of the
// application object's "reportException:" when the crash-on-exceptions default is set and the
// application exists (keeping the earlier method too). The custom-exception counter it shares
// with the custom-exception storage is that storage's: the user-logging set-up zeroes it.
void ZIRCRSExceptionInitialize(ZIRCRSExceptionContext* context);

// Records one exception of the given type; name and reason are NUL-terminated texts. Nothing
// unless the context is initialised. Fatal types are written with the crash-time sections, one
// thread at a time and without allocating or locking (the terminate handler may run with the heap
// used up); others, with the rollouts text (a JSON array written as it stands), into the
// custom-exception storage on the logging queue.
void ZIRCRSExceptionRecord(ZIRCRSExceptionType type, const char* name, const char* reason,
                           std::span<const ZIRCRSExceptionFrame> frames, const char* rolloutsText);

// Records an exception into a new report directory: a copy of the current report with the
// on-demand key-value lines and, for a fatal one, the custom-fatal marker. The new directory's
// path, or none at the first failed step.
std::optional<std::string>
ZIRCRSExceptionRecordOnDemand(ZIRCRSExceptionType type, const char* name, const char* reason,
                              std::span<const ZIRCRSExceptionFrame> frames, bool fatal,
                              int recordedCount, int droppedCount);

// An exception the application object reports (type objective-c): its name, reason and one
// frame per return address of the stack it was made on.
void ZIRCRSExceptionRecordNSException(const platform::Exception& exception);

// The public interface's custom exception (type custom) with the rollouts text, or none.
void ZIRCRSExceptionRecordCustomModel(const ZIRExceptionModel& model,
                                      std::optional<std::string> rolloutsText);
// The on-demand road for a model of the public interface: type custom, the model's fatality.
std::optional<std::string> ZIRCRSExceptionRecordOnDemandFromModel(const ZIRExceptionModel& model,
                                                                  int recordedCount,
                                                                  int droppedCount);

// The installed terminate handler.
[[noreturn]] void ZIRCRSTerminateHandler();

// Start-up diagnostic: console warnings when the crash-on-exceptions default is not set for an
// existing application, when the terminate handler is not ours (unless a debugger is attached)
// and when the application's "reportException:" is not our hook although the default is set.
void ZIRCRSExceptionVerifyHandlers();

// The crash-time recorder: appends, to the open file, the threads, runtime facts, queue and
// thread names, process statistics and "storage" sections, with the other threads stopped
// meanwhile, and creates the crashed marker. Before the threads, the images the table lacks are
// added to it and to the binary-images record. `thread` is the crashed thread (the caller's own
// id for an exception), `uctx` its signal context or none. Async-signal-safe.
void ZIRCRSCrashTimeRecord(ZIRCRSFile* file, pid_t thread, ucontext_t* uctx);
