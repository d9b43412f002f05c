#include "crash/capture/ZIRCRSHostStorage.h"

#include "crash/capture/ZIRCRSFile.h"

void ZIRCRSHostWriteDiskUsage(ZIRCRSFile* file) {
  ZIRCRSFileBeginSection(file, "storage");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyUnsigned(file, "free", 0);
  ZIRCRSFileWriteKeyUnsigned(file, "total", 0);
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}
