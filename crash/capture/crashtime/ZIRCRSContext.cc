#include "crash/capture/crashtime/ZIRCRSContext.h"

#include <atomic>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

ZIRCRSContext _zircrs_context = {};

// The context's halves are published and read with sequentially consistent atomic accesses
// (stored last at set-up, loaded first here), which order everything written before them: no
// separate fence is needed, and the thread checker understands these where it cannot follow a
// fence.

bool ZIRCRSContextIsInitialized() {
  ZIRCRSReadOnlyContext* readonly =
      std::atomic_ref<ZIRCRSReadOnlyContext*>(_zircrs_context.readonly)
          .load(std::memory_order_seq_cst);
  if (!ZIRCRSPointerIsValid(readonly)) return false;
  return std::atomic_ref<bool>(readonly->initialized).load(std::memory_order_seq_cst);
}

bool ZIRCRSContextMarkAndCheckIfCrashed() {
  if (!ZIRCRSContextIsInitialized()) return false;
  ZIRCRSWritableContext* writable =
      std::atomic_ref<ZIRCRSWritableContext*>(_zircrs_context.writable)
          .load(std::memory_order_seq_cst);
  if (!ZIRCRSPointerIsValid(writable)) return false;
  // One exchange, so that of two threads crashing at once exactly one records.
  const bool crashed =
      std::atomic_ref<bool>(writable->crashOccurred).exchange(true, std::memory_order_seq_cst);
  return crashed;
}

void ZIRCRSCreateCrashedMarkerFile() {
  ZIRCRSReadOnlyContext* readonly = _zircrs_context.readonly;
  const char* path =
      ZIRCRSPointerIsValid(readonly) ? readonly->previouslyCrashedFileFullPath : nullptr;
  ZIRCRSFile file{};
  if (!ZIRCRSFileInitWithPath(&file, path, false)) {
    ZIRCRSSDKLogWarn("Unable to create the crashed marker file\n");
    return;
  }
  ZIRCRSFileClose(&file);
  ZIRCRSSDKLogWarn("Created the crashed marker file\n");
}
