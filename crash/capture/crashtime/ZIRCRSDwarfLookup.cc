#include "crash/capture/crashtime/ZIRCRSDwarfLookup.h"

#include <elf.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

// The one table layout of .eh_frame_hdr searched: 4-byte signed values relative to its start.
constexpr std::uint8_t kDwarfEncodingDataRelSData4 = 0x3B;
// Program headers looked at for an image's extent, as the image table does.
constexpr std::uint32_t kDwarfMaxProgramHeaders = 256;

// An image's first bytes, read in one go: they hold its ELF header and, as every linker lays
// them out, its program headers.
struct ImageHead {
  pid_t self;
  std::uintptr_t imageBase;
  std::size_t length;
  alignas(8) std::uint8_t bytes[1024];
};

// length bytes at offset from the image's header: from its first bytes when they hold them,
// else read apart.
bool readImageBytes(const ImageHead& head, std::uint64_t offset, void* destination,
                    std::size_t length) {
  if (offset <= head.length && length <= head.length - offset) {
    std::memcpy(destination, head.bytes + offset, length);
    return true;
  }
  std::uintptr_t at = 0;
  return !__builtin_add_overflow(head.imageBase, offset, &at) &&
         ZIRCRSReadMemoryPrefix(head.self, at, destination, length) == length;
}

bool readProgramHeader(const ImageHead& head, const ElfW(Ehdr) & elf, std::uint32_t index,
                       ElfW(Phdr) * program) {
  std::uint64_t offset = 0;
  return !__builtin_add_overflow(elf.e_phoff, static_cast<std::uint64_t>(index) * elf.e_phentsize,
                                 &offset) &&
         readImageBytes(head, offset, program, sizeof *program);
}

// ZIRCRSDwarfImageSection, reading as the process self.
bool imageSection(pid_t self, std::uintptr_t imageBase, std::uintptr_t address,
                  ZIRCRSDwarfSection* section) {
  *section = {0, 0, nullptr};
  ImageHead head;
  head.self = self;
  head.imageBase = imageBase;
  head.length = ZIRCRSReadMemoryPrefix(self, imageBase, head.bytes, sizeof head.bytes);
  ElfW(Ehdr) elf;
  if (!readImageBytes(head, 0, &elf, sizeof elf) ||
      std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 || elf.e_ident[EI_CLASS] != ELFCLASS64 ||
      elf.e_phentsize < sizeof(ElfW(Phdr))) {
    ZIRCRSSDKLogWarn("Error: No ELF header at %p\n", ZIRCRSDwarfAsPointer(imageBase));
    return false;
  }
  const std::uint32_t count =
      elf.e_phnum < kDwarfMaxProgramHeaders ? elf.e_phnum : kDwarfMaxProgramHeaders;
  // The extent in the image's own addresses; the segment that maps the start of the file maps
  // the header, which gives the load bias.
  bool mapsHeader = false;
  std::uint64_t headerAddress = 0;
  std::uint64_t lowest = ~std::uint64_t{0};
  std::uint64_t highest = 0;
  bool hasIndex = false;
  std::uint64_t index = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    ElfW(Phdr) program;
    if (!readProgramHeader(head, elf, i, &program)) break;
    std::uint64_t segmentEnd = 0;
    if (program.p_type == PT_LOAD &&
        !__builtin_add_overflow(program.p_vaddr, program.p_memsz, &segmentEnd)) {
      if (program.p_offset == 0 && !mapsHeader) {
        headerAddress = program.p_vaddr;
        mapsHeader = true;
      }
      if (program.p_vaddr < lowest) lowest = program.p_vaddr;
      if (segmentEnd > highest) highest = segmentEnd;
    } else if (program.p_type == PT_GNU_EH_FRAME) {
      index = program.p_vaddr;
      hasIndex = true;
    }
  }
  // Sums that wrap give a range that holds nothing.
  const std::uintptr_t bias = imageBase - headerAddress;
  const std::uintptr_t start = bias + lowest;
  const std::uintptr_t end = bias + highest;
  // The index must be the image's own, where its program header puts it.
  if (!mapsHeader || !hasIndex || bias + index != address || start >= end || address < start ||
      address >= end) {
    ZIRCRSSDKLogWarn("Error: The image at %p does not hold %p\n", ZIRCRSDwarfAsPointer(imageBase),
                     ZIRCRSDwarfAsPointer(address));
    return false;
  }
  *section = {start, end, nullptr};
  return true;
}

// The .eh_frame_hdr table entry at index: its initial location and its FDE's address.
bool readTableEntry(const ZIRCRSDwarfSection& section, std::uintptr_t ehFrameHdr,
                    std::uintptr_t table, std::uint64_t index, std::uintptr_t* initialLocation,
                    std::uintptr_t* fde) {
  ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, table + index * 8);
  const auto location = static_cast<std::int32_t>(ZIRCRSReadU32Advance(&cursor));
  const auto address = static_cast<std::int32_t>(ZIRCRSReadU32Advance(&cursor));
  if (cursor.failed) {
    ZIRCRSSDKLogWarn("Error: Unable to read .eh_frame_hdr entry %u\n",
                     static_cast<unsigned>(index));
    return false;
  }
  *initialLocation = ehFrameHdr + static_cast<std::uintptr_t>(static_cast<std::int64_t>(location));
  *fde = ehFrameHdr + static_cast<std::uintptr_t>(static_cast<std::int64_t>(address));
  return true;
}

}  // namespace

bool ZIRCRSDwarfImageSection(std::uintptr_t imageBase, std::uintptr_t address,
                             ZIRCRSDwarfSection* section) {
  if (section == nullptr) return false;
  return imageSection(::getpid(), imageBase, address, section);
}

namespace {

// ZIRCRSDwarfFindRecordWithEhFrameHdr, which also gives the PCs [*from, *to) whose searches go
// the way this one went: a search of any of them finds the same entry.
bool findRecord(ZIRCRSDwarfRecord* record, std::uintptr_t ehFrameHdr, std::uintptr_t pc,
                const ZIRCRSDwarfSection& section, ZIRCRSDwarfIndexMemo* memo, std::uintptr_t* from,
                std::uintptr_t* to) {
  std::memset(record, 0, sizeof *record);
  ZIRCRSDwarfIndexMemo ownMemo;
  if (memo == nullptr) {
    ownMemo.headerRead = false;
    ownMemo.known = 0;
    memo = &ownMemo;
  }
  if (!memo->headerRead) {
    ZIRCRSDwarfCursor cursor = ZIRCRSDwarfCursorAt(section, ehFrameHdr);
    const std::uint8_t version = ZIRCRSReadU8Advance(&cursor);
    const std::uint8_t ehFramePointerEncoding = ZIRCRSReadU8Advance(&cursor);
    const std::uint8_t countEncoding = ZIRCRSReadU8Advance(&cursor);
    const std::uint8_t tableEncoding = ZIRCRSReadU8Advance(&cursor);
    if (cursor.failed) {
      ZIRCRSSDKLogWarn("Error: Unable to read .eh_frame_hdr at %p\n",
                       ZIRCRSDwarfAsPointer(ehFrameHdr));
      return false;
    }
    if (version != 1) {
      ZIRCRSSDKLogWarn("Error: .eh_frame_hdr version %u unsupported\n",
                       static_cast<unsigned>(version));
      return false;
    }
    const std::uint64_t ehFrame =
        ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, ehFramePointerEncoding);
    // Only a count and a table of 4-byte offsets from the index can be searched in place.
    if (countEncoding == kZIRCRSDwarfEncodingOmit || tableEncoding != kDwarfEncodingDataRelSData4) {
      ZIRCRSSDKLogWarn("Error: .eh_frame_hdr table encodings 0x%x 0x%x unsupported\n",
                       static_cast<unsigned>(countEncoding), static_cast<unsigned>(tableEncoding));
      return false;
    }
    const std::uint64_t count = ZIRCRSParseAddressWithEncodingAndAdvance(&cursor, countEncoding);
    if (ehFrame == kZIRCRSDwarfInvalidAddress || count == kZIRCRSDwarfInvalidAddress ||
        cursor.failed) {
      ZIRCRSSDKLogWarn("Error: Unable to read .eh_frame_hdr at %p\n",
                       ZIRCRSDwarfAsPointer(ehFrameHdr));
      return false;
    }
    const std::uintptr_t table = cursor.position;
    if (count > (section.end - table) / 8) {
      ZIRCRSSDKLogWarn("Error: .eh_frame_hdr table runs past the section\n");
      return false;
    }
    memo->ehFrame = ehFrame;
    memo->table = table;
    memo->count = count;
    memo->known = 0;
    memo->headerRead = true;
  }
  const std::uintptr_t ehFrame = memo->ehFrame;
  const std::uintptr_t table = memo->table;

  // The last entry whose initial location is at or below the PC. The probes of the first levels
  // are the same for every search: the memo keeps them. The way the search goes depends on each
  // probe only through whether its location lies above the PC, which holds alike for every PC
  // from the highest probe at or below it to the lowest one above it, in whatever order a table
  // gives its entries.
  std::uint64_t low = 0;
  std::uint64_t high = memo->count;
  std::uint64_t node = 1;
  *from = 0;
  *to = ~std::uintptr_t{0};
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    std::uintptr_t location = 0;
    const bool kept = node <= kZIRCRSDwarfIndexMemoProbes;
    const std::uint64_t bit = kept ? std::uint64_t{1} << (node - 1) : 0;
    if (kept && (memo->known & bit) != 0) {
      location = ehFrameHdr +
                 static_cast<std::uintptr_t>(static_cast<std::int64_t>(memo->locations[node - 1]));
    } else {
      std::uintptr_t fde = 0;
      if (!readTableEntry(section, ehFrameHdr, table, middle, &location, &fde)) return false;
      if (kept) {
        memo->locations[node - 1] = static_cast<std::int32_t>(location - ehFrameHdr);
        memo->known |= bit;
      }
    }
    if (location <= pc) {
      low = middle + 1;
      node = 2 * node + 1;
      if (location > *from) *from = location;
    } else {
      high = middle;
      node = 2 * node;
      if (location < *to) *to = location;
    }
  }
  std::uintptr_t location = 0;
  std::uintptr_t fde = 0;
  if (low == 0) {
    ZIRCRSSDKLogWarn("Error: No FDE covers pc %p\n", ZIRCRSDwarfAsPointer(pc));
    return false;
  }
  if (!readTableEntry(section, ehFrameHdr, table, low - 1, &location, &fde)) return false;
  if (fde <= ehFrame) {
    ZIRCRSSDKLogWarn("Error: FDE %p lies outside .eh_frame\n", ZIRCRSDwarfAsPointer(fde));
    return false;
  }
  if (!ZIRCRSDwarfRecordAtEHFrameOffset(record, ehFrame, fde - ehFrame, section)) return false;
  if (pc < record->fde.startAddress || pc - record->fde.startAddress >= record->fde.rangeSize) {
    ZIRCRSSDKLogWarn("Error: No FDE covers pc %p\n", ZIRCRSDwarfAsPointer(pc));
    return false;
  }
  return true;
}

}  // namespace

bool ZIRCRSDwarfFindRecordWithEhFrameHdr(ZIRCRSDwarfRecord* record, std::uintptr_t ehFrameHdr,
                                         std::uintptr_t pc, const ZIRCRSDwarfSection& section,
                                         ZIRCRSDwarfIndexMemo* memo) {
  if (record == nullptr) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  return findRecord(record, ehFrameHdr, pc, section, memo, &from, &to);
}

namespace {

// The image in the walk's cache, found there or put there. A new entry takes the place of every
// entry, record and window that overlaps its section: they belong to another load of an image
// that was mapped there before.
bool walkImage(ZIRCRSDwarfWalkState* walk, std::uintptr_t ehFrameHdr, std::uintptr_t imageBase,
               std::uint64_t load, ZIRCRSDwarfCachedImage** cached) {
  ZIRCRSDwarfCachedImage* slot = &walk->images[0];
  for (ZIRCRSDwarfCachedImage& image : walk->images) {
    if (image.lastUse != 0 && image.imageBase == imageBase && image.ehFrameHdr == ehFrameHdr &&
        image.load == load) {
      image.lastUse = ++walk->imageUses;
      *cached = &image;
      return true;
    }
    if (image.lastUse < slot->lastUse) slot = &image;
  }
  // A failure is not kept, so that each step logs it again.
  ZIRCRSDwarfSection section;
  if (!imageSection(ZIRCRSDwarfReadAheadProcess(&walk->readAhead), imageBase, ehFrameHdr,
                    &section)) {
    return false;
  }
  for (ZIRCRSDwarfCachedImage& image : walk->images) {
    if (image.lastUse != 0 && image.section.start < section.end &&
        section.start < image.section.end) {
      for (ZIRCRSDwarfFoundRecord& found : walk->records) {
        if (found.imageBase == image.imageBase && found.ehFrameHdr == image.ehFrameHdr &&
            found.load == image.load) {
          found.lastUse = 0;
        }
      }
      image.lastUse = 0;
    }
  }
  ZIRCRSDwarfReadAheadForget(&walk->readAhead, section.start, section.end);
  if (slot->lastUse != 0) {
    // The least recently used entry is still there: the first emptied one, if any, is better.
    for (ZIRCRSDwarfCachedImage& image : walk->images) {
      if (image.lastUse == 0) {
        slot = &image;
        break;
      }
    }
  }
  slot->imageBase = imageBase;
  slot->ehFrameHdr = ehFrameHdr;
  slot->load = load;
  slot->section = section;
  slot->index.headerRead = false;
  slot->index.known = 0;
  slot->lastUse = ++walk->imageUses;
  *cached = slot;
  return true;
}

// The record of the PC in the image: one the walk found before, or found now and kept; null
// when there is none.
ZIRCRSDwarfFoundRecord* walkRecord(ZIRCRSDwarfWalkState* walk, ZIRCRSDwarfCachedImage* image,
                                   std::uintptr_t pc) {
  const ZIRCRSDwarfSection section = ZIRCRSDwarfReadAheadSection(&walk->readAhead, image->section);
  ZIRCRSDwarfFoundRecord* slot = &walk->records[0];
  for (ZIRCRSDwarfFoundRecord& found : walk->records) {
    if (found.lastUse != 0 && found.imageBase == image->imageBase &&
        found.ehFrameHdr == image->ehFrameHdr && found.load == image->load && pc >= found.from &&
        pc < found.to && pc >= found.record.fde.startAddress &&
        pc - found.record.fde.startAddress < found.record.fde.rangeSize) {
      found.lastUse = ++walk->recordUses;
      return &found;
    }
    if (found.lastUse < slot->lastUse) slot = &found;
  }
  std::uintptr_t from = 0;
  std::uintptr_t to = 0;
  if (!findRecord(&slot->record, image->ehFrameHdr, pc, section, &image->index, &from, &to)) {
    slot->lastUse = 0;
    return nullptr;
  }
  slot->imageBase = image->imageBase;
  slot->ehFrameHdr = image->ehFrameHdr;
  slot->load = image->load;
  slot->from = from;
  slot->to = to;
  slot->rowPC = 0;
  slot->lastUse = ++walk->recordUses;
  return slot;
}

}  // namespace

void ZIRCRSDwarfWalkStateReset(ZIRCRSDwarfWalkState* walk) {
  if (walk == nullptr) return;
  std::memset(walk->images, 0, sizeof walk->images);
  walk->imageUses = 0;
  std::memset(walk->records, 0, sizeof walk->records);
  walk->recordUses = 0;
  ZIRCRSDwarfReadAhead& ahead = walk->readAhead;
  ahead.self = {nullptr, nullptr};
  ahead.reader = nullptr;
  ahead.start = 0;
  ahead.end = 0;
  ahead.process = 0;
  for (ZIRCRSDwarfWindow& window : ahead.windows) {
    window.start = 0;
    window.length = 0;
    window.lastUse = 0;
  }
  ahead.uses = 0;
  ahead.last = 0;
  walk->steppedThroughSignalFrame = false;
}

void ZIRCRSDwarfWalkStateKeepTables(ZIRCRSDwarfWalkState* walk) {
  if (walk == nullptr) return;
  for (ZIRCRSDwarfWindow& window : walk->readAhead.windows) {
    if (window.length == 0) continue;
    bool table = false;
    for (const ZIRCRSDwarfCachedImage& image : walk->images) {
      table = table || (image.lastUse != 0 && window.start >= image.section.start &&
                        window.start < image.section.end &&
                        window.length <= image.section.end - window.start);
    }
    if (!table) window.length = 0;
  }
  walk->steppedThroughSignalFrame = false;
}

namespace {

// The step, with what the walk kept.
bool unwindThroughWalk(std::uintptr_t ehFrameHdr, std::uintptr_t imageBase,
                       ZIRCRSThreadContext* registers, ZIRCRSDwarfWalkState* walk,
                       std::uint64_t load) {
  const std::uintptr_t pc = ZIRCRSThreadContextGetPC(registers);
  walk->steppedThroughSignalFrame = false;
  ZIRCRSDwarfCachedImage* image = nullptr;
  ZIRCRSDwarfFoundRecord* found = nullptr;
  if (!walkImage(walk, ehFrameHdr, imageBase, load, &image) ||
      (found = walkRecord(walk, image, pc)) == nullptr) {
    ZIRCRSSDKLogError("Unable to init FDE\n");
    return false;
  }
  // The row of a PC is the same each time the walk comes back to it, as it does through a
  // recursion: the programs run once for it, whatever the diagnostic log takes.
  if (found->rowPC != pc) {
    if (!ZIRCRSDwarfRunPrograms(found->record, pc, &walk->programs)) {
      found->rowPC = 0;
      ZIRCRSSDKLogError("Failed to compute DWARF registers\n");
      return false;
    }
    found->row = walk->programs.rules;
    found->rowPC = pc;
  }
  if (!ZIRCRSDwarfApplyRules(found->row, found->record.section, registers)) {
    ZIRCRSSDKLogError("Failed to compute DWARF registers\n");
    return false;
  }
  walk->steppedThroughSignalFrame = found->record.cie.signalFrame;
  return true;
}

// A step that belongs to no walk, with a walk state of its own: tens of kilobytes of stack,
// which only this branch takes. The recorder always hands its walk over, and the crash handler
// must run in a few KiB of stack (a thread with a small stack and no alternate one still gives a
// whole record), so the state lives in this frame alone, never inlined into the common one.
[[gnu::noinline]] bool unwindWithOwnWalk(std::uintptr_t ehFrameHdr, std::uintptr_t imageBase,
                                         ZIRCRSThreadContext* registers, std::uint64_t load) {
  ZIRCRSDwarfWalkState walk;
  ZIRCRSDwarfWalkStateReset(&walk);
  return unwindThroughWalk(ehFrameHdr, imageBase, registers, &walk, load);
}

}  // namespace

bool ZIRCRSDwarfUnwindWithEhFrameHdr(std::uintptr_t ehFrameHdr, std::uintptr_t imageBase,
                                     ZIRCRSThreadContext* registers, ZIRCRSDwarfWalkState* walk,
                                     std::uint64_t load) {
  if (registers == nullptr || !ZIRCRSPointerIsValid(ehFrameHdr) ||
      !ZIRCRSPointerIsValid(imageBase)) {
    ZIRCRSSDKLogWarn("Error: inputs invalid\n");
    return false;
  }
  if (walk == nullptr) return unwindWithOwnWalk(ehFrameHdr, imageBase, registers, load);
  return unwindThroughWalk(ehFrameHdr, imageBase, registers, walk, load);
}
