#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>

#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSELFNotes.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSHexEncoding.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"

namespace {

// Real images have a dozen or so; the bound keeps a damaged header from costing more.
constexpr std::uint32_t kBinaryImageMaxProgramHeaders = 256;
// A note segment holds a few small notes (the build id's is 36 bytes with a SHA-1 id).
constexpr std::size_t kBinaryImageNoteBytes = 2048;
// The link map may be caught mid-change at crash time; the bound ends a walk that loops.
constexpr std::size_t kBinaryImageMaxLinkMapEntries = 4096;
constexpr std::size_t kBinaryImagePathCapacity = 4096;
// A "load" line is its path and some 150 bytes of keys, digits and braces: room for a path of
// the whole capacity, so that a line goes out in one write unless its path needs many escapes.
constexpr std::size_t kBinaryImageLineCapacity = kBinaryImagePathCapacity + 256;
// The smallest page size: a read of an aligned chunk never spans two pages, so a text that ends
// before an unreadable page is read whole.
constexpr std::uintptr_t kBinaryImageReadChunk = 4096;

#if __SIZEOF_POINTER__ == 8
constexpr unsigned char kBinaryImageNativeClass = ELFCLASS64;
#else
constexpr unsigned char kBinaryImageNativeClass = ELFCLASS32;
#endif

// Fixed at set-up, so that the crash-time walk needs no readlink and no auxiliary vector. The
// executable's path lies in the context's read-only region.
std::atomic<const char*> gBinaryImageExecutablePath{nullptr};
std::atomic<std::uintptr_t> gBinaryImageVdsoHeader{0};

ZIRCRSWritableContext* binaryImageWritable() {
  ZIRCRSWritableContext* writable =
      std::atomic_ref<ZIRCRSWritableContext*>(_zircrs_context.writable)
          .load(std::memory_order_acquire);
  return ZIRCRSPointerIsValid(writable) ? writable : nullptr;
}

ZIRCRSReadOnlyContext* binaryImageReadOnly() {
  ZIRCRSReadOnlyContext* readonly =
      std::atomic_ref<ZIRCRSReadOnlyContext*>(_zircrs_context.readonly)
          .load(std::memory_order_acquire);
  return ZIRCRSPointerIsValid(readonly) ? readonly : nullptr;
}

// The table is read without locks while the binary-image queue may be writing it.
template <typename T> T loadField(const T& field, std::memory_order order) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

// ---- Reading an image's headers -----------------------------------------------------------

bool readOwnMemory(const void*, std::uintptr_t address, void* destination, std::size_t length) {
  return ZIRCRSReadMemory(address, destination, length);
}

bool readThroughWindow(const void* context, std::uintptr_t address, void* destination,
                       std::size_t length) {
  auto* window = static_cast<ZIRCRSMemoryWindow*>(const_cast<void*>(context));
  return ZIRCRSMemoryWindowRead(window, address, destination, length);
}

// notes: kBinaryImageNoteBytes of room for the segment's first bytes.
void fillBuildID(ZIRCRSBinaryImageDetails* details, const ZIRCRSBinaryImageReader& reader,
                 std::uintptr_t address, std::uint64_t segmentSize, std::uint64_t alignment,
                 std::uint8_t* notes) {
  const std::size_t size = segmentSize < kBinaryImageNoteBytes
                               ? static_cast<std::size_t>(segmentSize)
                               : kBinaryImageNoteBytes;
  if (size == 0 || !reader.read(reader.context, address, notes, size)) return;
  const std::uint8_t* buildID = nullptr;
  std::size_t length = 0;
  if (!ZIRCRSELFNotesFindBuildID(notes, size, alignment == 8 ? 8 : 4, &buildID, &length)) return;
  std::uint8_t uuid[16] = {};
  std::memcpy(uuid, buildID, length < sizeof uuid ? length : sizeof uuid);
  ZIRCRSHexEncodeBytes(uuid, sizeof uuid, details->uuidString);
}

// ZIRCRSBinaryImageFillInImageDetailsFrom with the room the build id's notes are read into.
void fillInImageDetails(ZIRCRSBinaryImageDetails* details, const ZIRCRSBinaryImageReader& reader,
                        std::uint8_t* notes);

// What the crash-time walk of the link map reads into, prepared in the program's zeroed data
// before any crash rather than on the handler's stack, which may be a small thread's own: ten
// kilobytes there would take what the rest of the recording needs. One recording uses it at a
// time, the holder of the crash-time claim's.
struct CrashTimeImagesStorage {
  // Every loaded image is looked at each crash, and its headers lie together at its start: a
  // read or two of its first page instead of one per header.
  ZIRCRSMemoryWindow window;
  char name[kBinaryImagePathCapacity];
  std::uint8_t notes[kBinaryImageNoteBytes];
  // The log's line being written, which goes out whole at its end (see the walk).
  char line[kBinaryImageLineCapacity];
};
CrashTimeImagesStorage gCrashTimeImages;

// ---- The table ----------------------------------------------------------------------------

// Whether the table holds the image already: a slot with its base address and its extent (an
// unloaded image's slot, size 0, does not count for a new image with code at the same place).
bool tableHolds(const ZIRCRSBinaryImageNode* nodes, const ZIRCRSBinaryImageNode& node) {
  for (std::size_t i = 0; i < kZIRCRSBinaryImageNodeCount; ++i) {
    const std::uintptr_t base = loadField(nodes[i].baseAddress, std::memory_order_acquire);
    if (base == 0) return false;
    if (base == node.baseAddress &&
        loadField(nodes[i].size, std::memory_order_relaxed) == node.size) {
      return true;
    }
  }
  return false;
}

std::optional<std::string_view> textOrNone(const char* text) {
  return text != nullptr ? std::optional<std::string_view>(text) : std::nullopt;
}

// Copies the text at the source into the buffer, cut to fit (or where the readable memory ends),
// reading page by page. False when nothing can be read.
bool copyTextSafely(std::uintptr_t source, char* buffer, std::size_t capacity) {
  std::size_t copied = 0;
  while (copied + 1 < capacity) {
    const std::uintptr_t at = source + copied;
    std::size_t chunk = kBinaryImageReadChunk - (at % kBinaryImageReadChunk);
    if (chunk > capacity - 1 - copied) chunk = capacity - 1 - copied;
    if (!ZIRCRSReadMemory(at, buffer + copied, chunk)) {
      buffer[copied] = '\0';
      return copied > 0;
    }
    const void* end = std::memchr(buffer + copied, '\0', chunk);
    if (end != nullptr) return true;
    copied += chunk;
  }
  buffer[copied] = '\0';
  return true;
}

// Whether the file's last byte is not a newline, read through a descriptor of its own (the
// record writer's opens for writing alone). False for an empty or unreadable file.
bool endsInsideALine(const char* path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char last = '\n';
  const bool inside = lseek(fd, -1, SEEK_END) >= 0 && read(fd, &last, 1) == 1 && last != '\n';
  close(fd);
  return inside;
}

}  // namespace

void ZIRCRSBinaryImageSetLoaderFacts(const char* executablePath, std::uintptr_t vdsoHeader) {
  gBinaryImageExecutablePath.store(executablePath, std::memory_order_release);
  gBinaryImageVdsoHeader.store(vdsoHeader, std::memory_order_release);
}

const char* ZIRCRSBinaryImageExecutablePath() {
  return gBinaryImageExecutablePath.load(std::memory_order_acquire);
}

std::uintptr_t ZIRCRSBinaryImageVdsoHeader() {
  return gBinaryImageVdsoHeader.load(std::memory_order_acquire);
}

// One writer at a time in practice (the queue, or the crash-time walk while the queue's thread
// is stopped), but the compare-and-swap keeps the two from taking the same slot, and the release
// store keeps a lock-free reader from seeing a base address before it is whole.
bool ZIRCRSBinaryImageTableStore(ZIRCRSBinaryImageNode* nodes, const ZIRCRSBinaryImageNode& node,
                                 bool load) {
  // The crash-time walk of an on-demand record, after which the process goes on, may have put
  // it there before the queue's scan reports it: a second slot would outlive its unload.
  if (load && tableHolds(nodes, node)) return true;
  const std::uintptr_t search = load ? 0 : node.baseAddress;
  ZIRCRSBinaryImageNode stored = node;
  if (!load) stored = {node.baseAddress, 0, 0, 0, 0};
  for (std::size_t i = 0; i < kZIRCRSBinaryImageNodeCount; ++i) {
    std::atomic_ref<std::uintptr_t> base(nodes[i].baseAddress);
    if (base.load(std::memory_order_acquire) != search) continue;
    // An image loaded again at the address of one unloaded before has a slot of its own; the
    // unload is the live one's, not the old slot's (size 0).
    if (!load &&
        std::atomic_ref<std::uint64_t>(nodes[i].size).load(std::memory_order_relaxed) == 0) {
      continue;
    }
    std::uintptr_t expected = search;
    if (base.compare_exchange_strong(expected, stored.baseAddress, std::memory_order_acq_rel)) {
      // A lock-free reader matches a slot by its extent: a loaded image's extent is published
      // last, after its tables, and an unloaded image's is taken away first.
      std::atomic_ref<std::uint64_t> size(nodes[i].size);
      if (!load) size.store(0, std::memory_order_release);
      std::atomic_ref<std::uintptr_t>(nodes[i].ehFrame)
          .store(stored.ehFrame, std::memory_order_relaxed);
      std::atomic_ref<std::uintptr_t>(nodes[i].unwindInfo)
          .store(stored.unwindInfo, std::memory_order_relaxed);
      std::atomic_ref<std::uintptr_t>(nodes[i].crashInfo)
          .store(stored.crashInfo, std::memory_order_relaxed);
      if (load) size.store(stored.size, std::memory_order_release);
      return true;
    }
    if (!load) {
      ZIRCRSSDKLogWarn("Error: Failed to swap during image unload\n");
      return false;
    }
    // Another writer took this free slot first: the next free one is ours.
  }
  ZIRCRSSDKLogWarn("Error: Unable to track a %s node %p\n", load ? "loaded" : "unloaded",
                   reinterpret_cast<void*>(node.baseAddress));
  return false;
}

void ZIRCRSBinaryImageWriteEvent(ZIRCRSFile* file, bool load, const char* path,
                                 const ZIRCRSBinaryImageBundleFields* bundle,
                                 const ZIRCRSBinaryImageDetails& details) {
  ZIRCRSFileBeginSection(file, load ? "load" : "unload");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyString(file, "path", path);
  if (bundle != nullptr) {
    ZIRCRSFileWriteKeyObjCString(file, "bundle_id", textOrNone(bundle->bundleID));
    ZIRCRSFileWriteKeyObjCString(file, "build_version", textOrNone(bundle->buildVersion));
    ZIRCRSFileWriteKeyObjCString(file, "display_version", textOrNone(bundle->displayVersion));
  }
  ZIRCRSBinaryImageRecordDetails(file, &details);
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
  // The queue and the crash-time walk share the log: a line that goes out in one write is never
  // split by the other writer's lines, nor left half-written by a thread stopped for a crash.
  ZIRCRSFileFlush(file);
}

std::size_t ZIRCRSBinaryImageRecordCrashTimeImages() {
  ZIRCRSReadOnlyContext* readonly = binaryImageReadOnly();
  ZIRCRSWritableContext* writable = binaryImageWritable();
  if (readonly == nullptr || writable == nullptr) return 0;
  r_debug debug;
  if (!ZIRCRSReadMemory(reinterpret_cast<std::uintptr_t>(&_r_debug), &debug, sizeof debug)) {
    return 0;
  }

  ZIRCRSFile file{};
  file.fd = -1;
  std::size_t added = 0;
  CrashTimeImagesStorage& storage = gCrashTimeImages;
  ZIRCRSMemoryWindowReset(&storage.window);
  auto link = reinterpret_cast<std::uintptr_t>(debug.r_map);
  for (std::size_t i = 0; i < kBinaryImageMaxLinkMapEntries; ++i) {
    link_map entry;
    if (!ZIRCRSReadMemory(link, &entry, sizeof entry)) break;
    link = reinterpret_cast<std::uintptr_t>(entry.l_next);

    // A shared object's header lies at its load bias; a program linked at a fixed address has a
    // bias of 0 and was listed at set-up.
    ZIRCRSBinaryImageDetails details;
    std::memset(&details, 0, sizeof details);
    details.slice = ZIRCRSMachOSliceFromHeader(reinterpret_cast<const void*>(entry.l_addr));
    details.vmaddrSlide = static_cast<std::intptr_t>(entry.l_addr);
    fillInImageDetails(&details, {readThroughWindow, &storage.window}, storage.notes);
    if (details.node.baseAddress == 0 || tableHolds(writable->binaryImage.nodes, details.node)) {
      continue;
    }
    ZIRCRSBinaryImageTableStore(writable->binaryImage.nodes, details.node, true);

    // The main program's entry has an empty name; an unreadable name gives no path.
    char* name = storage.name;
    const char* path = nullptr;
    if (details.node.baseAddress != ZIRCRSBinaryImageVdsoHeader() &&
        copyTextSafely(reinterpret_cast<std::uintptr_t>(entry.l_name), name,
                       sizeof storage.name)) {
      path = name[0] != '\0' ? name : ZIRCRSBinaryImageExecutablePath();
    }
    // The queue appends to the same log through a descriptor of its own, and its thread may go
    // on (or not have stopped) while this one writes: each line collects in prepared storage and
    // goes out in one write at its end, as the queue's lines do, so that neither writer's bytes
    // land inside a line of the other's.
    if (!ZIRCRSFileIsOpen(&file)) {
      if (ZIRCRSFileInitWithPathAndBuffer(&file, readonly->binaryImagePath, storage.line,
                                          sizeof storage.line)) {
        // A line may still end the log unfinished (one too long for the queue's storage, whose
        // thread stopped between its writes; one whose writer ran out of room and could not cut
        // it back): it is ended, so that only it is lost and not also the first line written
        // here. A log that ends whole gets no empty line.
        if (endsInsideALine(readonly->binaryImagePath)) ZIRCRSFileWriteText(&file, "\n");
      } else {
        ZIRCRSSDKLogWarn("Error: unable to open binary image log file\n");
      }
    }
    if (ZIRCRSFileIsOpen(&file)) ZIRCRSBinaryImageWriteEvent(&file, true, path, nullptr, details);
    ++added;
  }
  if (ZIRCRSFileIsOpen(&file)) ZIRCRSFileClose(&file);
  return added;
}

// ---- Image details ------------------------------------------------------------------------

void ZIRCRSBinaryImageFillInImageDetails(ZIRCRSBinaryImageDetails* details) {
  ZIRCRSBinaryImageFillInImageDetailsFrom(details, {readOwnMemory, nullptr});
}

void ZIRCRSBinaryImageFillInImageDetailsFrom(ZIRCRSBinaryImageDetails* details,
                                             const ZIRCRSBinaryImageReader& reader) {
  std::uint8_t notes[kBinaryImageNoteBytes];
  fillInImageDetails(details, reader, notes);
}

namespace {

void fillInImageDetails(ZIRCRSBinaryImageDetails* details, const ZIRCRSBinaryImageReader& reader,
                        std::uint8_t* notes) {
  if (!ZIRCRSPointerIsValid(details) || reader.read == nullptr) return;
  const auto header = reinterpret_cast<std::uintptr_t>(details->slice.startAddress);
  if (!ZIRCRSPointerIsValid(header)) return;
  ElfW(Ehdr) elf;
  if (!reader.read(reader.context, header, &elf, sizeof elf)) return;
  if (std::memcmp(elf.e_ident, ELFMAG, SELFMAG) != 0 ||
      elf.e_ident[EI_CLASS] != kBinaryImageNativeClass || elf.e_phentsize < sizeof(ElfW(Phdr))) {
    return;
  }
  details->node.baseAddress = header;

  // The image's addresses are its virtual addresses plus the bias; sums that wrap only point
  // somewhere the reader refuses.
  const auto bias = static_cast<std::uintptr_t>(details->vmaddrSlide);
  std::uintptr_t codeEnd = 0;
  const std::uint32_t count =
      elf.e_phnum < kBinaryImageMaxProgramHeaders ? elf.e_phnum : kBinaryImageMaxProgramHeaders;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uintptr_t at = 0;
    if (__builtin_add_overflow(
            header, elf.e_phoff + static_cast<std::uint64_t>(i) * elf.e_phentsize, &at)) {
      break;
    }
    ElfW(Phdr) program;
    if (!reader.read(reader.context, at, &program, sizeof program)) break;
    const std::uintptr_t start = bias + program.p_vaddr;
    switch (program.p_type) {
    case PT_LOAD:
      if ((program.p_flags & PF_X) != 0) {
        std::uintptr_t end = 0;
        if (!__builtin_add_overflow(start, program.p_memsz, &end) && end > codeEnd) {
          codeEnd = end;
        }
      }
      break;
    case PT_GNU_EH_FRAME:
      details->node.ehFrame = start;
      break;
    case PT_NOTE:
      if (details->uuidString[0] == '\0') {
        fillBuildID(details, reader, start, program.p_memsz, program.p_align, notes);
      }
      break;
    default:
      break;
    }
  }
  details->node.size = codeEnd > header ? codeEnd - header : 0;
  // No compact unwind tables and no crash-info section exist on ELF.
  details->node.unwindInfo = 0;
  details->node.crashInfo = 0;
}

}  // namespace

// ---- Look-ups -----------------------------------------------------------------------------

bool ZIRCRSBinaryImageSafeFindImageForAddress(std::uintptr_t address,
                                              ZIRCRSBinaryImageNode* image) {
  std::size_t slot = 0;
  return ZIRCRSBinaryImageSafeFindImageSlotForAddress(address, image, &slot);
}

bool ZIRCRSBinaryImageSafeFindImageSlotForAddress(std::uintptr_t address,
                                                  ZIRCRSBinaryImageNode* image, std::size_t* slot) {
  if (!ZIRCRSContextIsInitialized() || !ZIRCRSPointerIsValid(image) ||
      !ZIRCRSPointerIsValid(slot) || address == 0) {
    return false;
  }
  ZIRCRSWritableContext* writable = binaryImageWritable();
  if (writable == nullptr) return false;
  const ZIRCRSBinaryImageNode* nodes = writable->binaryImage.nodes;
  for (std::size_t i = 0; i < kZIRCRSBinaryImageNodeCount; ++i) {
    const std::uintptr_t base = loadField(nodes[i].baseAddress, std::memory_order_acquire);
    // Slots are taken from 0 upward and never given back: the first unused one ends the table.
    if (base == 0) return false;
    const std::uint64_t size = loadField(nodes[i].size, std::memory_order_acquire);
    // Below the base the difference wraps to more than any size.
    if (address - base >= size) continue;
    image->baseAddress = base;
    image->size = size;
    image->ehFrame = loadField(nodes[i].ehFrame, std::memory_order_relaxed);
    image->unwindInfo = loadField(nodes[i].unwindInfo, std::memory_order_relaxed);
    image->crashInfo = loadField(nodes[i].crashInfo, std::memory_order_relaxed);
    *slot = i;
    return true;
  }
  return false;
}

bool ZIRCRSBinaryImageSafeHasUnwindInfo(const ZIRCRSBinaryImageNode* image) {
  return ZIRCRSPointerIsValid(image) && ZIRCRSPointerIsValid(image->unwindInfo);
}

void ZIRCRSBinaryImageRecordDetails(ZIRCRSFile* file, const ZIRCRSBinaryImageDetails* details) {
  ZIRCRSFileWriteKeyString(file, "uuid", details->uuidString);
  ZIRCRSFileWriteKeyUnsigned(file, "base", details->node.baseAddress);
  ZIRCRSFileWriteKeyUnsigned(file, "size", details->node.size);
}
