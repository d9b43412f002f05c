/* ZIRCRSReportFiles: the record files of the crash report message, held outside nanopb's
 * 16-bit sizes: each file's place and the length it is sent with, its bytes being read straight
 * into the message when it is encoded, and the list of files as one array with its count.
 * Included by the generated message header, so it stays C. */
#ifndef CRASH_REPORTS_ZIRCRSREPORTFILES_H
#define CRASH_REPORTS_ZIRCRSREPORTFILES_H

#include <pb.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A file's contents as one encoding of the message takes them: `size` bytes, copied from
 * `bytes` when they are already in memory, else read straight into the message from `file` (the
 * platform's readable file, opened when the file was sized) or, when it was not held open, from
 * `path` (NUL-terminated). Size 0: sent empty, nothing read. */
typedef struct ZIRCRSFileContents {
  const uint8_t* bytes;
  const void* file;
  const char* path;
  uint32_t size;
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
