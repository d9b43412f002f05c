// The GNU build id in an ELF image's notes, found without allocation and within the bytes given,
// so that the crash-time image walk can name an image; and the bounded field reads it shares
// with the readers of ELF files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// The build id in a run of notes (each a 12-byte header and a name, then the descriptor at the
// next multiple of `alignment`, the next note at the one after it: 8 for a segment aligned to
// 8, else 4). A note that runs past the end stops the walk. Async-signal-safe.
bool ZIRCRSELFNotesFindBuildID(const void* notes, std::size_t size, std::size_t alignment,
                               const std::uint8_t** buildID, std::size_t* length);

// A field read by copy: a file's headers need not be aligned in its bytes.
template <typename T> T ZIRCRSELFReadAt(const std::uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}

// Whether [offset, offset + length) lies within size bytes, without overflow.
inline bool ZIRCRSELFRangeWithin(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}
