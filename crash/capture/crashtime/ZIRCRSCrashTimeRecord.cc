#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"

#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSHostStorage.h"
#include "crash/capture/crashtime/ZIRCRSProcess.h"

void ZIRCRSCrashTimeRecord(ZIRCRSFile* file, pid_t thread, ucontext_t* uctx) {
  ZIRCRSProcess process{};
  if (!ZIRCRSProcessInit(&process, thread, uctx)) {
    ZIRCRSSDKLogWarn("Unable to read the process's threads\n");
  }
  if (!ZIRCRSProcessSuspendOtherThreads(&process)) {
    ZIRCRSSDKLogWarn("Unable to suspend all threads\n");
  }
  // Images loaded behind the binary-image queue's back (a direct dlopen, the C library's own
  // loads) are added now, with the loader's list standing still, so that the walks can step
  // through their frames and the report can name them.
  ZIRCRSBinaryImageRecordCrashTimeImages();
  ZIRCRSProcessRecordAllThreads(&process, file);
  ZIRCRSProcessRecordRuntimeInfo(&process, file);
  ZIRCRSProcessRecordDispatchQueueNames(&process, file);
  ZIRCRSProcessRecordThreadNames(&process, file);
  ZIRCRSProcessRecordStats(&process, file);
  ZIRCRSHostWriteDiskUsage(file);
  ZIRCRSCreateCrashedMarkerFile();
  ZIRCRSProcessResumeOtherThreads(&process);
}
