// Facts about the machine the capture core runs on: its memory page size, whether the process
// runs translated from another instruction set, and the "host" record section. The "storage"
// section of a crash record is ZIRCRSHostStorage.h's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

// The page size the capture core lays its guarded memory out with.
std::size_t ZIRCRSHostGetPageSize();

// The rule behind ZIRCRSHostGetPageSize, apart from the reads: `reported` (the kernel value
// "hw.pagesize", absent when it could not be read) bounded by 4096, or 16384 for a translated
// process, and at least 4096; never below `kernelPageSize`, the pages the kernel really maps.
std::size_t ZIRCRSHostPageSizeFor(bool translated, std::optional<std::int64_t> reported,
                                  std::size_t kernelPageSize);

// Whether the process runs translated from another instruction set.
bool ZIRCRSHostIsRosettaTranslated();

struct ZIRCRSFile;

struct ZIRCRSHostReadOnlyContext;

// Fills the host part; the path is copied into the allocator's read-only region.
void ZIRCRSHostInitialize(ZIRCRSHostReadOnlyContext* host);

// Kernel values are read into a buffer of this size; one that does not fit counts as unreadable.
inline constexpr std::size_t kZIRCRSHostSysctlBufferSize = 128;

// The "host" section of the metadata record; always true. Not for the crash path.
bool ZIRCRSHostRecord(ZIRCRSFile* file);
// The kernel value of that name under the key as plain text, through the buffer; "(failed)" when
// it cannot be read or does not fit.
void ZIRCRSHostWriteSysctlEntry(ZIRCRSFile* file, const char* key, const char* name,
                                char buffer[kZIRCRSHostSysctlBufferSize]);
