/*
 * Finds an ELF image's build id in one of two ways. For a file's bytes, it walks the program
 * headers to the PT_NOTE segments. For the running main program, it reads the loader's first
 * dl_iterate_phdr entry, which also gives the program's base and size. The id's first 16 bytes,
 * zero-padded when shorter, are turned into the hex text used as the image's UUID.
 */
#include "crash/capture/ZIRCRSELFImage.h"

#include <elf.h>
#include <link.h>

#include <cstring>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/crashtime/ZIRCRSELFNotes.h"

namespace {

// Notes align to 8 only in a segment aligned to 8; any other alignment, 0 included, is read as 4.
std::size_t noteAlignment(std::uint64_t segmentAlignment) { return segmentAlignment == 8 ? 8 : 4; }

// Walks the program headers of one ELF class within the file's bytes.
template <typename Header, typename ProgramHeader>
bool findInFile(const std::uint8_t* bytes, std::size_t size, const std::uint8_t** buildID,
                std::size_t* length) {
  if (size < sizeof(Header)) return false;
  const auto header = ZIRCRSELFReadAt<Header>(bytes);
  if (header.e_phentsize < sizeof(ProgramHeader)) return false;
  for (std::uint32_t i = 0; i < header.e_phnum; ++i) {
    const std::uint64_t at = header.e_phoff + static_cast<std::uint64_t>(i) * header.e_phentsize;
    // The at < e_phoff test catches a 64-bit wrap; a header table that runs past the file ends the
    // whole search as false, rather than skipping that header.
    if (at < header.e_phoff || !ZIRCRSELFRangeWithin(at, sizeof(ProgramHeader), size)) return false;
    const auto program = ZIRCRSELFReadAt<ProgramHeader>(bytes + at);
    // A note segment lying outside the file is skipped, and the search goes on with the next
    // header.
    if (program.p_type != PT_NOTE ||
        !ZIRCRSELFRangeWithin(program.p_offset, program.p_filesz, size))
      continue;
    if (ZIRCRSELFNotesFindBuildID(bytes + program.p_offset, program.p_filesz,
                                  noteAlignment(program.p_align), buildID, length)) {
      return true;
    }
  }
  return false;
}

struct MainProgramSearch {
  ZIRCRSELFImage* image;
  bool found;
};

int describeMainProgram(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<MainProgramSearch*>(data);
  ZIRCRSELFImage* image = search->image;
  // The loader lists the main program first.
  search->found = true;
  std::uint64_t lowest = UINT64_MAX;
  std::uint64_t end = 0;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& program = info->dlpi_phdr[i];
    if (program.p_type == PT_LOAD) {
      // A loadable segment maps the file from p_offset; its start less that offset is where the
      // header's page lies.
      if (program.p_vaddr - program.p_offset < lowest) lowest = program.p_vaddr - program.p_offset;
      if (program.p_vaddr + program.p_memsz > end) end = program.p_vaddr + program.p_memsz;
    } else if (program.p_type == PT_NOTE && image->buildIDLength == 0) {
      const std::uint8_t* buildID = nullptr;
      std::size_t length = 0;
      if (ZIRCRSELFNotesFindBuildID(
              reinterpret_cast<const void*>(info->dlpi_addr + program.p_vaddr), program.p_memsz,
              noteAlignment(program.p_align), &buildID, &length)) {
        // An id longer than the capacity is cut to fit.
        image->buildIDLength =
            length < ZIRCRSELFBuildIDCapacity ? length : ZIRCRSELFBuildIDCapacity;
        std::memcpy(image->buildID, buildID, image->buildIDLength);
      }
    }
  }
  // With no PT_LOAD segment, end stays 0, so base and size keep the zeroes from the memset.
  if (end > lowest) {
    image->base = info->dlpi_addr + lowest;
    image->size = end - lowest;
  }
  return 1;  // only the first entry
}

}  // namespace

bool ZIRCRSELFFileFindBuildID(const void* bytes, std::size_t size, const std::uint8_t** buildID,
                              std::size_t* length) {
  if (bytes == nullptr || size < EI_NIDENT) return false;
  const auto* file = static_cast<const std::uint8_t*>(bytes);
  if (std::memcmp(file, ELFMAG, SELFMAG) != 0) return false;
  const std::uint8_t order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;
  // Only files in the host's byte order are read; any other order gives false.
  if (file[EI_DATA] != order) return false;
  switch (file[EI_CLASS]) {
  case ELFCLASS64:
    return findInFile<Elf64_Ehdr, Elf64_Phdr>(file, size, buildID, length);
  case ELFCLASS32:
    return findInFile<Elf32_Ehdr, Elf32_Phdr>(file, size, buildID, length);
  default:
    return false;
  }
}

bool ZIRCRSELFMainExecutableImage(ZIRCRSELFImage* image) {
  if (image == nullptr) return false;
  // Zeroed first, so a search that finds nothing leaves no stale id, base or size.
  std::memset(image, 0, sizeof *image);
  MainProgramSearch search{image, false};
  dl_iterate_phdr(describeMainProgram, &search);
  return search.found;
}

void ZIRCRSELFBuildIDUUIDString(const ZIRCRSELFImage* image, char (&text)[33]) {
  text[0] = '\0';
  if (image == nullptr || image->buildIDLength == 0) return;
  // A 20-byte id gives its first 16 bytes, while an 8-byte id is padded with zero bytes to 16, so
  // every id is encoded from the same 16 bytes.
  std::uint8_t uuid[16] = {};
  std::memcpy(uuid, image->buildID,
              image->buildIDLength < sizeof uuid ? image->buildIDLength : sizeof uuid);
  ZIRCRSHexEncodeBytes(uuid, sizeof uuid, text);
}
