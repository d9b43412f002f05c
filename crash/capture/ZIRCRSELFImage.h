// The main executable's identity on this platform: where its ELF image is loaded, how far its
// segments reach, and its GNU build id, read from the notes of its program headers; and the same
// note walk over the bytes of an ELF file. No allocation; every walk stays within its bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSELFNotes.h"

// Longest build id kept; longer ones are cut (a SHA-1 id is 20 bytes).
constexpr std::size_t ZIRCRSELFBuildIDCapacity = 64;

// The loaded main executable.
struct ZIRCRSELFImage {
  // Load address of its ELF header.
  std::uintptr_t base;
  // From the header to the end of its last loadable segment.
  std::uint64_t size;
  std::uint8_t buildID[ZIRCRSELFBuildIDCapacity];
  // 0 when the executable carries no build id.
  std::size_t buildIDLength;
};

// The build id in the note segments of an ELF file's bytes (either class, this machine's byte
// order); headers and segments outside the bytes are skipped.
bool ZIRCRSELFFileFindBuildID(const void* bytes, std::size_t size, const std::uint8_t** buildID,
                              std::size_t* length);
// The main executable as the loader mapped it; false when the loader lists no program.
bool ZIRCRSELFMainExecutableImage(ZIRCRSELFImage* image);
// The image's identity as the reports write a UUID: the first 16 bytes of its build id as 32
// lower-case hex digits (a shorter id padded with zero bytes), or the empty text without one.
void ZIRCRSELFBuildIDUUIDString(const ZIRCRSELFImage* image, char (&text)[33]);
