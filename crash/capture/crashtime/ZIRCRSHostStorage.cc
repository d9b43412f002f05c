/*
 * Emits the storage section as one record line whose free and total counts are always zero.
 */
#include "crash/capture/crashtime/ZIRCRSHostStorage.h"

#include "crash/capture/crashtime/ZIRCRSFile.h"

void ZIRCRSHostWriteDiskUsage(ZIRCRSFile* file) {
  ZIRCRSFileBeginSection(file, "storage");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyUnsigned(file, "free", 0);
  ZIRCRSFileWriteKeyUnsigned(file, "total", 0);
  ZIRCRSFileEndObject(file);
  // On a crash-time file with prepared storage, this ends the line and writes it out at once.
  ZIRCRSFileEndSection(file);
}
