// Exception recording at run time: the installation of the terminate handler, exceptions the
// application object reports at the top level and the custom-exception storage. The terminate
// handler, the fatal record and the crash-time recorder are crash-path code of their own; the
// public interface's exception models, custom and on-demand, are recorded by the reporting side
// (crash/reports/component/ZIRCRSExceptionModelRecorder.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSTerminateHandler.h"

struct ZIRCRSFile;
namespace platform {
class Exception;
}

// Installation, by the context set-up: removes the record file, installs the terminate handler
// (keeping the earlier one in the exception context) and puts the recording hook in place of the
// application object's "reportException:" when the crash-on-exceptions default is set and the
// application exists (keeping the earlier method too). The custom-exception counter it shares
// with the custom-exception storage is that storage's: the user-logging set-up zeroes it.
void ZIRCRSExceptionInitialize(ZIRCRSExceptionContext* context);

// Records one exception of the given type; name and reason are NUL-terminated texts. Nothing
// unless the context is initialised. Fatal types go to ZIRCRSExceptionRecordFatal; others, with
// the rollouts text (a JSON array written as it stands), into the custom-exception storage on
// the logging queue.
void ZIRCRSExceptionRecord(ZIRCRSExceptionType type, const char* name, const char* reason,
                           std::span<const ZIRCRSExceptionFrame> frames, const char* rolloutsText);

// An exception the application object reports (type objective-c): its name, reason and one
// frame per return address of the stack it was made on.
void ZIRCRSExceptionRecordNSException(const platform::Exception& exception);

// Start-up diagnostic: console warnings when the crash-on-exceptions default is not set for an
// existing application, when the terminate handler is not ours (unless a debugger is attached)
// and when the application's "reportException:" is not our hook although the default is set.
void ZIRCRSExceptionVerifyHandlers();
