/*
 * Walks ELF notes in the caller's bytes. Each note is a 12-byte header (name size, descriptor
 * size, type), then its name, then its descriptor, each padded to the alignment. It returns a
 * pointer into those bytes at the descriptor of the first non-empty GNU build-ID note. It stops
 * with false at the first note whose name or descriptor ZIRCRSELFRangeWithin refuses.
 */
#include "crash/capture/crashtime/ZIRCRSELFNotes.h"

#include <elf.h>

#include <cstring>

namespace {

constexpr std::uint32_t kNoteHeaderSize = 12;
constexpr std::uint32_t kBuildIDNoteType = NT_GNU_BUILD_ID;
constexpr char kBuildIDNoteName[] = "GNU";  // with its NUL, 4 bytes

// Rounds up to a multiple of a power of two: padded(5, 4) is 8, and padded(8, 4) stays 8.
std::uint64_t padded(std::uint64_t length, std::size_t alignment) {
  return (length + alignment - 1) & ~static_cast<std::uint64_t>(alignment - 1);
}

}  // namespace

bool ZIRCRSELFNotesFindBuildID(const void* notes, std::size_t size, std::size_t alignment,
                               const std::uint8_t** buildID, std::size_t* length) {
  if (notes == nullptr || buildID == nullptr || length == nullptr) return false;
  // Any other alignment is read as 4.
  if (alignment != 4 && alignment != 8) alignment = 4;
  const auto* bytes = static_cast<const std::uint8_t*>(notes);
  std::uint64_t offset = 0;
  while (size - offset >= kNoteHeaderSize) {
    const auto nameSize = ZIRCRSELFReadAt<std::uint32_t>(bytes + offset);
    const auto descriptorSize = ZIRCRSELFReadAt<std::uint32_t>(bytes + offset + 4);
    const auto type = ZIRCRSELFReadAt<std::uint32_t>(bytes + offset + 8);
    // Offsets from the start of the notes, which is aligned; 64-bit sums of 32-bit sizes cannot
    // overflow.
    const std::uint64_t name = offset + kNoteHeaderSize;
    const std::uint64_t descriptor = padded(name + nameSize, alignment);
    if (!ZIRCRSELFRangeWithin(name, nameSize, size) ||
        !ZIRCRSELFRangeWithin(descriptor, descriptorSize, size))
      return false;
    // nameSize must be 4, which counts the NUL.
    if (type == kBuildIDNoteType && nameSize == sizeof kBuildIDNoteName &&
        std::memcmp(bytes + name, kBuildIDNoteName, sizeof kBuildIDNoteName) == 0 &&
        descriptorSize > 0) {
      *buildID = bytes + descriptor;
      *length = descriptorSize;
      return true;
    }
    const std::uint64_t next = padded(descriptor + descriptorSize, alignment);
    // The last note may end exactly at size, which ends the loop normally.
    if (next > size) return false;
    offset = next;
  }
  return false;
}
