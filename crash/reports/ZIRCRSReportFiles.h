/* ZIRCRSReportFiles: the record files of the crash report message, held outside nanopb's
 * 16-bit sizes: each file's contents in a heap block with a 32-bit count, and the list of
 * files as one heap array with its count. Included by the generated message header, so it
 * stays C. */
#ifndef CRASH_REPORTS_ZIRCRSREPORTFILES_H
#define CRASH_REPORTS_ZIRCRSREPORTFILES_H

#include <pb.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A file's bytes (no terminator). */
typedef struct ZIRCRSFileContents {
  uint32_t size;
  uint8_t bytes[];
} ZIRCRSFileContents;

struct _rerora_zaruvika_FilesPayload_File;

/* The files of the payload, in the order they are written. */
typedef struct ZIRCRSReportFiles {
  size_t files_count;
  struct _rerora_zaruvika_FilesPayload_File* files;
} ZIRCRSReportFiles;

#ifdef __cplusplus
}
#endif

#endif
