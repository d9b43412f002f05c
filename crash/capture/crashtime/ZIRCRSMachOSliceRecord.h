// The plain records of an image's slice and of a packed version, which the image table's details
// carry and the Mach-O reader fills; shared with the crash path, which builds a slice from a
// header in memory.
#pragma once

#include <cstdint>

// The plain record of one slice that the reader functions pass around (the class
// ZIRCRSMachOSlice of ZIRCRSMachO.h describes a slice and is built from it). `size` is how many
// bytes may be read from `startAddress`: ZIRCRSMachOSliceSizeUnknown for an image in memory, whose
// header's own sizeofcmds then bounds the walk over its load commands.
struct ZIRCRSMachOSliceRecord {
  const void* startAddress;
  std::int32_t cputype;
  std::int32_t cpusubtype;
  std::uint64_t size;
};

constexpr std::uint64_t ZIRCRSMachOSliceSizeUnknown = UINT64_MAX;

// A version packed as major (bits 16-31), minor (bits 8-15) and bugfix (bits 0-7).
struct ZIRCRSMachOVersion {
  std::uint32_t major;
  std::uint32_t minor;
  std::uint32_t bugfix;
};

// A slice of an image in memory (size unknown).
inline ZIRCRSMachOSliceRecord ZIRCRSMachOSliceFromHeader(const void* header) {
  return {header, 0, 0, ZIRCRSMachOSliceSizeUnknown};
}
