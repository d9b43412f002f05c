/*
 * Reads Mach-O files mapped read-only from disk, and headers found in memory. ZIRCRSMachOFileOpen
 * maps a whole regular file, and ZIRCRSMachOForEachSliceAt splits bytes into fat entries or one
 * thin slice. ZIRCRSMachOSliceLoadCommands and the walk built on it hand each size-checked load
 * command to a callback, and section search and the small decoders read inside one command at a
 * time. A binary opens its file, keeps it mapped until it is destroyed and turns each slice into a
 * ZIRCRSMachOSlice by one walk. A dSYM bundle wraps the binary of its DWARF folder, and a code
 * mapping keeps only a path.
 */
#include "crash/capture/ZIRCRSMachO.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <system_error>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSELFImage.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "platform/bundle.h"
#include "platform/files.h"

namespace {

// Header magics compared against a word read in the host's order by wordAt; each swapped form is
// the same magic stored in the other byte order.
constexpr std::uint32_t kMagic32 = 0xFEEDFACE;
constexpr std::uint32_t kSwappedMagic32 = 0xCEFAEDFE;
constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kSwappedMagic64 = 0xCFFAEDFE;
constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
constexpr std::uint32_t kSwappedFatMagic = 0xBEBAFECA;

// magic, cputype, cpusubtype, filetype, ncmds, sizeofcmds, flags (and a reserved word in the
// 64-bit form).
constexpr std::uint64_t kHeaderSize32 = 28;
constexpr std::uint64_t kHeaderSize64 = 32;
// Offsets of ncmds and sizeofcmds; the 64-bit header only adds the reserved word at its end, so
// both forms use the same offsets.
constexpr std::uint64_t kCommandCountOffset = 16;
constexpr std::uint64_t kCommandBytesOffset = 20;
// magic, nfat_arch; then per architecture cputype, cpusubtype, offset, size, align.
constexpr std::uint64_t kFatHeaderSize = 8;
// Within an entry the walk reads cputype at 0, cpusubtype at 4, offset at 8 and size at 12; align
// is never read.
constexpr std::uint64_t kFatEntrySize = 20;
// cmd and cmdsize, the part every load command starts with; a command shorter than this ends the
// walk.
constexpr std::uint64_t kLoadCommandHeaderSize = 8;
// ZIRCRSMachOFileOpen refuses a file shorter than this before mapping it.
constexpr std::uint64_t kSmallestMappedFile = 16;

// ABI bits stored in the high byte of a CPU type; ZIRCRSMachOSliceHas64BitABI tests only the
// first.
constexpr std::int32_t kCpuArchABI64 = 0x01000000;
constexpr std::int32_t kCpuArchABI64_32 = 0x02000000;
// Capability bits of a subtype, cleared before the table lookup.
constexpr std::int32_t kCpuSubtypeCapabilityMask = static_cast<std::int32_t>(0xFF000000);
constexpr std::int32_t kCpuTypeX86 = 7;
constexpr std::int32_t kCpuTypeX86_64 = kCpuTypeX86 | kCpuArchABI64;
constexpr std::int32_t kCpuTypeARM = 12;
constexpr std::int32_t kCpuTypeARM64 = kCpuTypeARM | kCpuArchABI64;
constexpr std::int32_t kCpuTypeARM64_32 = kCpuTypeARM | kCpuArchABI64_32;
constexpr std::int32_t kCpuTypePowerPC = 18;
constexpr std::int32_t kCpuTypePowerPC64 = kCpuTypePowerPC | kCpuArchABI64;

// The architecture names as the system's table gives them; the first entry of a CPU type is its
// generic one.
struct ArchName {
  std::int32_t cputype;
  std::int32_t cpusubtype;
  const char* name;
};
// ZIRCRSMachOArchNameFromCpuType returns the exact entry or else the first entry of the type, so
// moving an entry to the front of its type changes the fallback name.
constexpr ArchName kArchNames[] = {
    {kCpuTypeX86_64, 3, "x86_64"},
    {kCpuTypeX86_64, 8, "x86_64h"},
    {kCpuTypeX86, 3, "i386"},
    {kCpuTypeX86, 4, "i486"},
    {kCpuTypeX86, 0x84, "i486SX"},
    {kCpuTypeX86, 5, "pentium"},
    {kCpuTypeX86, 0x16, "pentpro"},
    {kCpuTypeX86, 0x36, "pentIIm3"},
    {kCpuTypeX86, 0x56, "pentIIm5"},
    {kCpuTypeX86, 0x0A, "pentium4"},
    {kCpuTypeARM, 0, "arm"},
    {kCpuTypeARM, 5, "armv4t"},
    {kCpuTypeARM, 6, "armv6"},
    {kCpuTypeARM, 7, "armv5"},
    {kCpuTypeARM, 8, "xscale"},
    {kCpuTypeARM, 9, "armv7"},
    {kCpuTypeARM, 10, "armv7f"},
    {kCpuTypeARM, 11, "armv7s"},
    {kCpuTypeARM, 12, "armv7k"},
    {kCpuTypeARM, 13, "armv8"},
    {kCpuTypeARM, 14, "armv6m"},
    {kCpuTypeARM, 15, "armv7m"},
    {kCpuTypeARM, 16, "armv7em"},
    {kCpuTypeARM64, 0, "arm64"},
    {kCpuTypeARM64, 1, "arm64v8"},
    {kCpuTypeARM64, 2, "arm64e"},
    {kCpuTypeARM64_32, 1, "arm64_32"},
    {kCpuTypePowerPC, 0, "ppc"},
    {kCpuTypePowerPC, 1, "ppc601"},
    {kCpuTypePowerPC, 3, "ppc603"},
    {kCpuTypePowerPC, 4, "ppc603e"},
    {kCpuTypePowerPC, 5, "ppc603ev"},
    {kCpuTypePowerPC, 6, "ppc604"},
    {kCpuTypePowerPC, 7, "ppc604e"},
    {kCpuTypePowerPC, 10, "ppc7400"},
    {kCpuTypePowerPC, 11, "ppc7450"},
    {kCpuTypePowerPC, 100, "ppc970"},
    {kCpuTypePowerPC64, 0, "ppc64"},
    {kCpuTypePowerPC64, 100, "ppc970-64"},
    {6, 1, "m68k"},
    {6, 2, "m68040"},
    {6, 3, "m68030"},
    {11, 0, "hppa"},
    {11, 1, "hppa7100LC"},
    {13, 0, "m88k"},
    {14, 0, "sparc"},
    {15, 0, "i860"},
};

// Words of a mapping are read by copy: a fat slice may start at any offset of the file.
std::uint32_t wordAt(const void* base, std::uint64_t offset) {
  // Copying the bytes avoids an unaligned load when a slice or section starts at an odd offset.
  std::uint32_t word;
  std::memcpy(&word, static_cast<const std::uint8_t*>(base) + offset, sizeof word);
  return word;
}

// Fat headers are read most significant byte first whatever the host's order, so both fat magics
// decode their entries the same way.
std::uint32_t bigEndianWordAt(const void* base, std::uint64_t offset) {
  const auto* bytes = static_cast<const std::uint8_t*>(base) + offset;
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Major in the high 16 bits, then one byte each for minor and bugfix: 0x000A0F02 gives 10.15.2.
ZIRCRSMachOVersion versionFromPacked(std::uint32_t packed) {
  return {packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF};
}

// The command's own size, which the walk checked to lie within the slice.
std::uint32_t commandSize(const void* command) { return wordAt(command, 4); }

// The four per-platform minimum-version commands; all share the version and SDK words at 8 and 12.
bool isVersionMinCommand(std::uint32_t type) {
  return type == ZIRCRSMachOCommandVersionMinMacOS || type == ZIRCRSMachOCommandVersionMinIOS ||
         type == ZIRCRSMachOCommandVersionMinTVOS || type == ZIRCRSMachOCommandVersionMinWatchOS;
}

// A segment command: cmd, cmdsize, segname[16], then vmaddr, vmsize, fileoff, filesize (4 or 8
// bytes each), maxprot, initprot, nsects, flags; its sections follow it. A section: sectname[16],
// segname[16], addr and size (4 or 8 bytes each), offset, align, reloff, nreloc, flags and the
// reserved words.
struct SegmentLayout {
  std::uint64_t commandSize;
  std::uint64_t sectionCountOffset;
  std::uint64_t sectionSize;
  std::uint64_t sectionSizeOffset;
  bool wideSize;
  std::uint64_t sectionFileOffset;
  std::uint64_t sectionFlagsOffset;
};
// From the layout above, nsects in a 32-bit command follows 8 header bytes, the 16-byte name, four
// 4-byte words and two protections: 8+16+16+8 = 48; with 8-byte words the 64-bit one is 8+16+32+8
// = 64.
constexpr SegmentLayout kSegment32{56, 48, 68, 36, false, 40, 56};
constexpr SegmentLayout kSegment64{72, 64, 80, 40, true, 48, 64};
constexpr std::uint64_t kNameLength = 16;
// The section types that take no bytes in the file (flags' low byte): zero fill, gigabyte zero
// fill and thread-local zero fill.
constexpr std::uint32_t kSectionTypeMask = 0xFF;
constexpr std::uint32_t kZeroFillTypes[] = {0x01, 0x0C, 0x12};

// Stored names fill 16 bytes and carry no terminator when they use all 16, so a 16-byte name
// matches on its bytes alone. A shorter one must be followed by NUL: "__text" matches "__text\0…"
// but not "__textX". A name over 16 bytes never matches.
bool namesMatch(const void* field, const char* name) {
  const std::size_t length = std::strlen(name);
  if (length > kNameLength) return false;
  const auto* stored = static_cast<const char*>(field);
  return std::memcmp(stored, name, length) == 0 &&
         (length == kNameLength || stored[length] == '\0');
}

// Inputs (the two names and the slice size that bounds the result) and the result, which the
// callback fills in at most once.
struct SectionSearch {
  const char* segmentName;
  const char* sectionName;
  std::uint64_t sliceSize;
  bool found;
  std::uint64_t fileOffset;
  std::uint64_t size;
};

// Called for every load command. Only segment commands are read, and the first section whose names
// match decides for that command. A matching zero-fill or out-of-bounds section leaves found
// false, so later segment commands are still searched.
void searchSegmentCommand(std::uint32_t type, std::uint32_t commandBytes, const void* command,
                          void* context) {
  auto* search = static_cast<SectionSearch*>(context);
  // The walk keeps calling after a find; this keeps the first match.
  if (search->found) return;
  const SegmentLayout* layout = type == ZIRCRSMachOCommandSegment64 ? &kSegment64
                                : type == ZIRCRSMachOCommandSegment ? &kSegment32
                                                                    : nullptr;
  // A segment command too short for its fixed part has no sections to read.
  if (layout == nullptr || commandBytes < layout->commandSize) return;
  const auto* bytes = static_cast<const std::uint8_t*>(command);
  // Sections past the end of the command are not there, whatever the count says.
  const std::uint64_t present = (commandBytes - layout->commandSize) / layout->sectionSize;
  const std::uint64_t count =
      std::min<std::uint64_t>(wordAt(command, layout->sectionCountOffset), present);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t* section = bytes + layout->commandSize + i * layout->sectionSize;
    if (!namesMatch(section, search->sectionName) ||
        !namesMatch(section + kNameLength, search->segmentName)) {
      continue;
    }
    const std::uint32_t sectionType =
        wordAt(section, layout->sectionFlagsOffset) & kSectionTypeMask;
    for (std::uint32_t zeroFill : kZeroFillTypes) {
      if (sectionType == zeroFill) return;
    }
    // The 64-bit size is two words, the low one first, each read in the host's order.
    std::uint64_t size = wordAt(section, layout->sectionSizeOffset);
    if (layout->wideSize) {
      size |= static_cast<std::uint64_t>(wordAt(section, layout->sectionSizeOffset + 4)) << 32;
    }
    // The section's file offset is one 32-bit word in both layouts.
    const std::uint64_t fileOffset = wordAt(section, layout->sectionFileOffset);
    // Subtracting instead of adding avoids overflow: with a slice of 100 bytes, offset 90 and size
    // 20, 20 > 100 − 90 rejects it.
    if (fileOffset > search->sliceSize || size > search->sliceSize - fileOffset) return;
    search->found = true;
    search->fileOffset = fileOffset;
    search->size = size;
    return;
  }
}

// Leaves fd at -1, so a later close of the same file skips the descriptor.
void closeDescriptor(ZIRCRSMachOFile* file) {
  if (file->fd >= 0) close(file->fd);
  file->fd = -1;
}

}  // namespace

// The file is reset before anything can fail, so every false return after the null check leaves it
// at {-1, 0, nullptr}. A false return for a null file writes nothing.
bool ZIRCRSMachOFileOpen(ZIRCRSMachOFile* file, const char* path) {
  if (file == nullptr) return false;
  *file = {-1, 0, nullptr};
  if (path == nullptr) return false;
  // Not blocking: a pipe at the path must not hold the caller until someone writes to it.
  file->fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file->fd < 0) return false;
  struct stat status;
  // A failed fstat, a non-regular file or one under 16 bytes closes the descriptor and fails; the
  // size check also keeps the mapping length non-zero.
  if (fstat(file->fd, &status) != 0 || !S_ISREG(status.st_mode) ||
      static_cast<std::uint64_t>(status.st_size) < kSmallestMappedFile) {
    closeDescriptor(file);
    return false;
  }
  // The whole file, read-only. The descriptor stays open with the mapping until
  // ZIRCRSMachOFileClose.
  void* mapped =
      mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_SHARED, file->fd, 0);
  if (mapped == MAP_FAILED) {
    closeDescriptor(file);
    return false;
  }
  file->mappedFile = mapped;
  file->mappedSize = static_cast<std::uint64_t>(status.st_size);
  return true;
}

// Finds the file through the image that holds the main program's load address. When no path is
// found, a given file is still reset so closing it afterwards does nothing.
bool ZIRCRSMachOFileOpenMainExecutable(ZIRCRSMachOFile* file) {
  const ZIRCRSMachOSliceRecord slice = ZIRCRSMachOMainExecutableSlice();
  const std::optional<std::string> path = ZIRCRSMachOImagePathOf(slice.startAddress);
  if (!path) {
    if (file != nullptr) *file = {-1, 0, nullptr};
    return false;
  }
  return ZIRCRSMachOFileOpen(file, path->c_str());
}

// Unmaps only a live mapping, then resets every field, so a second close only resets the fields
// again.
void ZIRCRSMachOFileClose(ZIRCRSMachOFile* file) {
  if (file == nullptr) return;
  if (file->mappedFile != nullptr && file->mappedSize > 0) {
    munmap(const_cast<void*>(file->mappedFile), static_cast<std::size_t>(file->mappedSize));
  }
  file->mappedFile = nullptr;
  file->mappedSize = 0;
  closeDescriptor(file);
}

// A file that failed to open, or was closed, has no mapping and gives no callback.
void ZIRCRSMachOFileForEachSlice(const ZIRCRSMachOFile* file, const ZIRCRSMachOSliceBlock& block) {
  if (file == nullptr || file->mappedFile == nullptr) return;
  ZIRCRSMachOForEachSliceAt(file->mappedFile, file->mappedSize, block);
}

// Fat bytes give one callback per entry that fits; any other bytes give one thin slice. The magic
// of a thin slice is not checked here: ZIRCRSMachOSliceLoadCommands rejects an unknown one later.
void ZIRCRSMachOForEachSliceAt(const void* address, std::uint64_t size,
                               const ZIRCRSMachOSliceBlock& block) {
  if (!ZIRCRSPointerIsValid(address) || size < sizeof(std::uint32_t)) return;
  const std::uint32_t magic = wordAt(address, 0);
  if (magic == kFatMagic || magic == kSwappedFatMagic) {
    if (size < kFatHeaderSize) return;
    // nfat_arch, the second big-endian word of the fat header.
    const std::uint32_t count = bigEndianWordAt(address, 4);
    // Entries past the end of the bytes are not there, whatever the count says.
    const std::uint64_t present = (size - kFatHeaderSize) / kFatEntrySize;
    for (std::uint64_t i = 0; i < count && i < present; ++i) {
      const std::uint64_t entry = kFatHeaderSize + i * kFatEntrySize;
      const std::uint64_t offset = bigEndianWordAt(address, entry + 8);
      const std::uint64_t length = bigEndianWordAt(address, entry + 12);
      // Same overflow-free bounds test as for sections. An entry that does not fit is skipped, and
      // later entries are still tried.
      if (offset > size || length > size - offset) continue;
      // The slice starts at its file offset inside the mapping and takes the entry's size, CPU
      // type and subtype.
      ZIRCRSMachOSliceRecord slice{static_cast<const std::uint8_t*>(address) + offset,
                                   static_cast<std::int32_t>(bigEndianWordAt(address, entry)),
                                   static_cast<std::int32_t>(bigEndianWordAt(address, entry + 4)),
                                   length};
      block(&slice);
    }
    return;
  }
  ZIRCRSMachOSliceRecord slice{address, 0, 0, size};
  // Bytes too short for the CPU words keep type and subtype 0, so the name becomes "unknown".
  if (size >= 12) {
    slice.cputype = static_cast<std::int32_t>(wordAt(address, 4));
    slice.cpusubtype = static_cast<std::int32_t>(wordAt(address, 8));
  }
  block(&slice);
}

// Fixed when compiled: 3 for x86_64 and 0 for arm64 are the subtypes whose table names are
// "x86_64" and "arm64".
void ZIRCRSMachOLocalArch(std::int32_t* cputype, std::int32_t* cpusubtype) {
#if defined(__x86_64__)
  *cputype = kCpuTypeX86_64;
  *cpusubtype = 3;
#elif defined(__aarch64__)
  *cputype = kCpuTypeARM64;
  *cpusubtype = 0;
#else
  *cputype = 0;
  *cpusubtype = 0;
#endif
}

// Its size stays unknown, so ZIRCRSMachOSliceFindSection refuses it, and its start stays null when
// the loader reports no main image. The ELF header has no Mach-O magic, so a later walk never
// overwrites the local CPU type and subtype set here.
ZIRCRSMachOSliceRecord ZIRCRSMachOMainExecutableSlice() {
  // The main program's header is its ELF header here; the loader tells where it lies.
  ZIRCRSMachOSliceRecord slice{nullptr, 0, 0, ZIRCRSMachOSliceSizeUnknown};
  ZIRCRSELFImage image;
  if (ZIRCRSELFMainExecutableImage(&image)) {
    slice.startAddress = reinterpret_cast<const void*>(image.base);
  }
  ZIRCRSMachOLocalArch(&slice.cputype, &slice.cpusubtype);
  return slice;
}

// The outputs are zeroed first, so every failure leaves 0 count and 0 bytes.
const void* ZIRCRSMachOSliceLoadCommands(ZIRCRSMachOSliceRecord* slice, std::uint32_t* count,
                                         std::uint64_t* commandBytes) {
  if (count != nullptr) *count = 0;
  if (commandBytes != nullptr) *commandBytes = 0;
  if (slice == nullptr || !ZIRCRSPointerIsValid(slice->startAddress)) return nullptr;
  if (slice->size < sizeof(std::uint32_t)) return nullptr;
  std::uint64_t headerSize;
  switch (wordAt(slice->startAddress, 0)) {
  case kMagic32:
  case kSwappedMagic32:
    headerSize = kHeaderSize32;
    break;
  case kMagic64:
  case kSwappedMagic64:
    headerSize = kHeaderSize64;
    break;
  default:
    return nullptr;
  }
  if (slice->size < headerSize) return nullptr;
  slice->cputype = static_cast<std::int32_t>(wordAt(slice->startAddress, 4));
  slice->cpusubtype = static_cast<std::int32_t>(wordAt(slice->startAddress, 8));
  // sizeofcmds is bounded by what follows the header: a 1000-byte slice with a 32-byte header and
  // a sizeofcmds of 2000 gives 968. The count is not bounded; the walk stops at the bytes instead.
  const std::uint64_t bytes = std::min<std::uint64_t>(
      wordAt(slice->startAddress, kCommandBytesOffset), slice->size - headerSize);
  if (count != nullptr) *count = wordAt(slice->startAddress, kCommandCountOffset);
  if (commandBytes != nullptr) *commandBytes = bytes;
  return static_cast<const std::uint8_t*>(slice->startAddress) + headerSize;
}

// Each command is checked against the bytes left before the callback sees it, and the next command
// starts right after its size.
void ZIRCRSMachOSliceForEachLoadCommandFn(ZIRCRSMachOSliceRecord* slice, void* context,
                                          ZIRCRSMachOLoadCommandFunction function) {
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
  const void* first = ZIRCRSMachOSliceLoadCommands(slice, &count, &bytes);
  if (first == nullptr || function == nullptr) return;
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // offset never exceeds bytes, since each size was checked against bytes − offset, so this
    // subtraction cannot wrap.
    if (bytes - offset < kLoadCommandHeaderSize) return;
    const void* command = static_cast<const std::uint8_t*>(first) + offset;
    const std::uint32_t type = wordAt(command, 0);
    const std::uint32_t size = wordAt(command, 4);
    // Rejecting a size under 8 also keeps offset moving: a size of 0 would visit the same command
    // on every iteration.
    if (size < kLoadCommandHeaderSize || size % 4 != 0 || size > bytes - offset) return;
    function(type, size, command, context);
    offset += size;
  }
}

// The std::function's address travels as the context. The capture-less lambda converts to the
// function pointer and calls the block through a const pointer, so the const_cast never leads to a
// write.
void ZIRCRSMachOSliceForEachLoadCommand(ZIRCRSMachOSliceRecord* slice,
                                        const ZIRCRSMachOLoadCommandBlock& block) {
  ZIRCRSMachOSliceForEachLoadCommandFn(
      slice, const_cast<ZIRCRSMachOLoadCommandBlock*>(&block),
      [](std::uint32_t type, std::uint32_t size, const void* command, void* context) {
        (*static_cast<const ZIRCRSMachOLoadCommandBlock*>(context))(type, size, command);
      });
}

// Outputs are cleared first, so false always leaves no bytes and 0 size. The section's bytes are
// found from the slice's start plus the section's file offset, which only means something for a
// slice mapped from a file.
bool ZIRCRSMachOSliceFindSection(ZIRCRSMachOSliceRecord* slice, const char* segmentName,
                                 const char* sectionName, const void** bytes, std::uint64_t* size) {
  if (bytes != nullptr) *bytes = nullptr;
  if (size != nullptr) *size = 0;
  if (slice == nullptr || segmentName == nullptr || sectionName == nullptr ||
      slice->size == ZIRCRSMachOSliceSizeUnknown) {
    return false;
  }
  SectionSearch search{segmentName, sectionName, slice->size, false, 0, 0};
  ZIRCRSMachOSliceForEachLoadCommandFn(slice, &search, searchSegmentCommand);
  if (!search.found) return false;
  if (bytes != nullptr) {
    *bytes = static_cast<const std::uint8_t*>(slice->startAddress) + search.fileOffset;
  }
  if (size != nullptr) *size = search.size;
  return true;
}

bool ZIRCRSMachOSliceHas64BitABI(const ZIRCRSMachOSliceRecord* slice) {
  // Only the 64-bit ABI bit counts, so arm64_32, whose type carries the other ABI bit, gives
  // false.
  return slice != nullptr && (slice->cputype & kCpuArchABI64) != 0;
}

// An ARM64 subtype of 0x80000002 is masked to 2 and gives "arm64e"; an x86 subtype with no entry
// falls back to "i386", the type's first entry.
const char* ZIRCRSMachOArchNameFromCpuType(std::int32_t cputype, std::int32_t cpusubtype) {
  const std::int32_t subtype = cpusubtype & ~kCpuSubtypeCapabilityMask;
  const char* generic = nullptr;
  for (const ArchName& entry : kArchNames) {
    if (entry.cputype != cputype) continue;
    if (entry.cpusubtype == subtype) return entry.name;
    if (generic == nullptr) generic = entry.name;
  }
  return generic;
}

const char* ZIRCRSMachOSliceArchName(const ZIRCRSMachOSliceRecord* slice) {
  if (slice == nullptr) return "unknown";
  // These compare the unmasked subtype, so 0x80000002 misses the arm64e line and reaches the table
  // lookup, which still names it "arm64e".
  if (slice->cputype == kCpuTypeARM && slice->cpusubtype == 11) return "armv7s";
  if (slice->cputype == kCpuTypeARM && slice->cpusubtype == 12) return "armv7k";
  if (slice->cputype == kCpuTypeARM64 && slice->cpusubtype == 2) return "arm64e";
  if (slice->cputype == kCpuTypeARM64 && slice->cpusubtype == 0) return "arm64";
  const char* name = ZIRCRSMachOArchNameFromCpuType(slice->cputype, slice->cpusubtype);
  return name != nullptr ? name : "unknown";
}

// The 16 UUID bytes follow cmd and cmdsize, so the command needs 24 bytes.
const std::uint8_t* ZIRCRSMachOUUIDBytes(const void* command) {
  // cmd, cmdsize, 16 bytes.
  if (command == nullptr || commandSize(command) < 24) return nullptr;
  return static_cast<const std::uint8_t*>(command) + 8;
}

const char* ZIRCRSMachODylibName(const void* command) {
  // cmd, cmdsize, then the library: name offset, timestamp, current and compatibility versions.
  constexpr std::uint32_t kDylibCommandSize = 24;
  if (command == nullptr) return nullptr;
  const std::uint32_t size = commandSize(command);
  if (size < kDylibCommandSize) return nullptr;
  const std::uint32_t offset = wordAt(command, 8);
  // The name must start after the fixed 24 bytes and inside the command. The memchr then looks for
  // its terminator only within the command's remaining bytes.
  if (offset < kDylibCommandSize || offset >= size) return nullptr;
  const char* name = static_cast<const char*>(command) + offset;
  return std::memchr(name, '\0', size - offset) != nullptr ? name : nullptr;
}

// cryptid sits at 16 in both the 32- and 64-bit forms; any non-zero id counts as encrypted.
bool ZIRCRSMachOIsEncrypted(const void* command) {
  // cmd, cmdsize, cryptoff, cryptsize, cryptid.
  if (command == nullptr || commandSize(command) < 20) return false;
  return wordAt(command, 16) != 0;
}

// version at 8 and sdk at 12, so both decoders need 16 bytes and give 0.0.0 for a shorter command.
ZIRCRSMachOVersion ZIRCRSMachOMinOSVersion(const void* command) {
  // cmd, cmdsize, version, sdk.
  if (command == nullptr || commandSize(command) < 16) return {0, 0, 0};
  return versionFromPacked(wordAt(command, 8));
}

ZIRCRSMachOVersion ZIRCRSMachOSDKVersion(const void* command) {
  if (command == nullptr || commandSize(command) < 16) return {0, 0, 0};
  return versionFromPacked(wordAt(command, 12));
}

// Room for the 32 hex digits of 16 bytes and one more byte.
std::string ZIRCRSMachOUUIDString(const std::uint8_t* bytes) {
  if (bytes == nullptr) return {};
  char text[33];
  ZIRCRSHexEncodeBytes(bytes, 16, text);
  return text;
}

std::optional<std::string> ZIRCRSMachOVersionString(const ZIRCRSMachOVersion* version) {
  if (version == nullptr) return std::nullopt;
  return std::to_string(version->major) + "." + std::to_string(version->minor) + "." +
         std::to_string(version->bugfix);
}

// Asks the dynamic loader which image holds the address. For the main program the name is replaced
// by the target of /proc/self/exe.
std::optional<std::string> ZIRCRSMachOImagePathOf(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    return std::nullopt;
  }
  // The loader names the main program by the command line's first word, which need not be a
  // path to it; the kernel's link to the running executable is.
  ZIRCRSELFImage main;
  // The image is the main program when its base is the main ELF image's base. If the link cannot
  // be read, the loader's name is used instead.
  if (ZIRCRSELFMainExecutableImage(&main) &&
      reinterpret_cast<std::uintptr_t>(info.dli_fbase) == main.base) {
    std::error_code error;
    const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) return executable.string();
  }
  // An empty loader name gives none rather than an empty path.
  if (info.dli_fname[0] == '\0') return std::nullopt;
  return std::string(info.dli_fname);
}

// ---- ZIRCRSMachOSlice

std::shared_ptr<ZIRCRSMachOSlice> ZIRCRSMachOSlice::runningSlice() {
  return initWithSlice(ZIRCRSMachOMainExecutableSlice());
}

std::shared_ptr<ZIRCRSMachOSlice>
ZIRCRSMachOSlice::initWithSlice(const ZIRCRSMachOSliceRecord& record) {
  // The constructor is not public, so make_shared cannot be used.
  auto slice = std::shared_ptr<ZIRCRSMachOSlice>(new ZIRCRSMachOSlice());
  // A copy, because the walk stores the header's CPU type and subtype into the record it is given.
  ZIRCRSMachOSliceRecord walked = record;
  ZIRCRSMachOSliceForEachLoadCommand(
      &walked, [&](std::uint32_t type, std::uint32_t, const void* command) {
        // A later version-minimum or UUID command overwrites an earlier one. Libraries are
        // appended in command order, and only command 0xC adds one.
        if (isVersionMinCommand(type)) {
          slice->minimumOSVersion_ = ZIRCRSMachOMinOSVersion(command);
          slice->linkedSDKVersion_ = ZIRCRSMachOSDKVersion(command);
        } else if (type == ZIRCRSMachOCommandLoadDylib) {
          if (const char* name = ZIRCRSMachODylibName(command)) {
            slice->linkedDylibs_.emplace_back(name);
          }
        } else if (type == ZIRCRSMachOCommandUUID) {
          if (const std::uint8_t* bytes = ZIRCRSMachOUUIDBytes(command)) {
            slice->uuid_ = ZIRCRSMachOUUIDString(bytes);
          }
        }
      });
  // The walk stored the header's CPU type and subtype, when the slice has a Mach-O header.
  slice->architectureName_ = ZIRCRSMachOSliceArchName(&walked);
  return slice;
}

// ---- ZIRCRSMachOBinary

std::shared_ptr<ZIRCRSMachOBinary> ZIRCRSMachOBinary::MachOBinaryWithPath(const std::string& path) {
  return initWithURL(std::filesystem::path(path));
}

std::shared_ptr<ZIRCRSMachOBinary>
ZIRCRSMachOBinary::initWithURL(const std::filesystem::path& URL) {
  // The constructor is private, hence new. When opening fails, the binary is dropped and its
  // destructor closes a file that ZIRCRSMachOFileOpen left reset.
  auto binary = std::shared_ptr<ZIRCRSMachOBinary>(new ZIRCRSMachOBinary(URL));
  if (!ZIRCRSMachOFileOpen(&binary->file_, URL.c_str())) return nullptr;
  // Each slice is read while the mapping is live and keeps only copied strings and versions.
  ZIRCRSMachOFileForEachSlice(&binary->file_, [&](ZIRCRSMachOSliceRecord* slice) {
    binary->slices_.push_back(ZIRCRSMachOSlice::initWithSlice(*slice));
  });
  return binary;
}

ZIRCRSMachOBinary::~ZIRCRSMachOBinary() { ZIRCRSMachOFileClose(&file_); }

std::string ZIRCRSMachOBinary::hashNSString(const std::string& text) {
  // strlen stops at the first NUL, so only the bytes before it are hashed.
  return ZIRCRSSHA1HexFromBytes(text.c_str(), std::strlen(text.c_str()));
}

const std::string& ZIRCRSMachOBinary::instanceIdentifier() {
  // Computed on the first call and cached; later changes to the slices do not change it.
  if (!instanceIdentifier_) {
    std::vector<std::shared_ptr<ZIRCRSMachOSlice>> sorted = slices_;
    // A stable sort keeps file order among slices with the same architecture name. A slice without
    // a UUID adds nothing, so the hash covers the joined hex digits of the others.
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& left, const auto& right) {
      return left->architectureName() < right->architectureName();
    });
    std::string uuids;
    for (const auto& slice : sorted) uuids += slice->uuid().value_or("");
    instanceIdentifier_ = hashNSString(uuids);
  }
  return *instanceIdentifier_;
}

void ZIRCRSMachOBinary::enumerateUUIDs(const ZIRCRSMachOUUIDVisitor& block) const {
  for (const auto& slice : slices_) block(slice->uuid(), slice->architectureName());
}

std::shared_ptr<ZIRCRSMachOSlice>
ZIRCRSMachOBinary::sliceForArchitecture(const std::string& architecture) const {
  // The first slice in file order with that name, or none.
  for (const auto& slice : slices_) {
    if (slice->architectureName() == architecture) return slice;
  }
  return nullptr;
}

// ---- ZIRCRSdSYM

std::shared_ptr<ZIRCRSdSYM> ZIRCRSdSYM::dSYMWithURL(const std::filesystem::path& URL) {
  return initWithURL(URL);
}

// The bundle folder and its Contents/Resources/DWARF folder must both be directories, and the
// listing must be non-empty. Only the listing's first entry is opened, and binary_ stays null when
// that entry cannot be mapped.
std::shared_ptr<ZIRCRSdSYM> ZIRCRSdSYM::initWithURL(const std::filesystem::path& URL) {
  bool isDirectory = false;
  if (!platform::fileExists(URL, &isDirectory) || !isDirectory) return nullptr;
  const std::filesystem::path DWARF = URL / "Contents" / "Resources" / "DWARF";
  if (!platform::fileExists(DWARF, &isDirectory) || !isDirectory) return nullptr;
  const auto entries = platform::contentsOfDirectory(DWARF, false);
  if (!entries || entries->empty()) return nullptr;
  auto dSYM = std::make_shared<ZIRCRSdSYM>();
  // The bundle is rooted at Contents, where its Info.plist is read.
  dSYM->bundle_ = std::make_unique<platform::Bundle>(URL / "Contents");
  dSYM->binary_ = ZIRCRSMachOBinary::initWithURL(entries->front());
  return dSYM;
}

ZIRCRSdSYM::~ZIRCRSdSYM() = default;

std::optional<std::string> ZIRCRSdSYM::infoString(const char* key) const {
  // bundle_ is set by initWithURL. A key with no string value gives none.
  const std::string* text = bundle_->objectForInfoDictionaryKey(key).asString();
  if (text == nullptr) return std::nullopt;
  return *text;
}

std::optional<std::string> ZIRCRSdSYM::bundleIdentifier() const {
  constexpr std::string_view kPrefix = "com.apple.xcode.dsym.";
  std::optional<std::string> identifier = infoString("CFBundleIdentifier");
  // Only a leading prefix is removed, so an identifier equal to the prefix becomes empty.
  if (identifier && identifier->starts_with(kPrefix)) identifier->erase(0, kPrefix.size());
  return identifier;
}

std::optional<std::filesystem::path> ZIRCRSdSYM::executableURL() const {
  if (!binary_) return std::nullopt;
  return binary_->URL();
}

std::optional<std::string> ZIRCRSdSYM::executablePath() const {
  if (!binary_) return std::nullopt;
  return binary_->path();
}

std::optional<std::string> ZIRCRSdSYM::bundleVersion() const {
  return infoString("CFBundleVersion");
}

std::optional<std::string> ZIRCRSdSYM::shortBundleVersion() const {
  return infoString("CFBundleShortVersionString");
}

void ZIRCRSdSYM::enumerateUUIDs(const ZIRCRSMachOUUIDVisitor& block) const {
  if (binary_) binary_->enumerateUUIDs(block);
}

// ---- ZIRCRSCodeMapping

std::shared_ptr<ZIRCRSCodeMapping>
ZIRCRSCodeMapping::mappingWithURL(const std::filesystem::path& URL) {
  return initWithURL(URL);
}

std::shared_ptr<ZIRCRSCodeMapping>
ZIRCRSCodeMapping::initWithURL(const std::filesystem::path& URL) {
  // The source stays 0 and the source name none until changed.
  auto mapping = std::make_shared<ZIRCRSCodeMapping>();
  mapping->URL_ = URL;
  return mapping;
}
