#include "crash/capture/ZIRCRSBinaryImage.h"

#include <elf.h>
#include <link.h>
#include <sys/auxv.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSContext.h"
#include "crash/capture/ZIRCRSDiagnosticLog.h"
#include "crash/capture/ZIRCRSELFImage.h"
#include "crash/capture/ZIRCRSFile.h"
#include "crash/capture/ZIRCRSMemory.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/shared_library.h"

namespace {

constexpr std::uintptr_t kBinaryImageMinimumValidAddress = 4096;
// Real images have a dozen or so; the bound keeps a damaged header from costing more.
constexpr std::uint32_t kBinaryImageMaxProgramHeaders = 256;
// A note segment holds a few small notes (the build id's is 36 bytes with a SHA-1 id).
constexpr std::size_t kBinaryImageNoteBytes = 2048;
// The link map may be caught mid-change at crash time; the bound ends a walk that loops.
constexpr std::size_t kBinaryImageMaxLinkMapEntries = 4096;
constexpr std::size_t kBinaryImagePathCapacity = 4096;
// The smallest page size: a read of an aligned chunk never spans two pages, so a text that ends
// before an unreadable page is read whole.
constexpr std::uintptr_t kBinaryImageReadChunk = 4096;

#if __SIZEOF_POINTER__ == 8
constexpr unsigned char kBinaryImageNativeClass = ELFCLASS64;
#else
constexpr unsigned char kBinaryImageNativeClass = ELFCLASS32;
#endif

// Resolved at set-up, so that the crash-time walk needs no readlink and no auxiliary vector.
// The executable's path lies in the context's read-only region.
std::atomic<const char*> gBinaryImageExecutablePath{nullptr};
std::atomic<std::uintptr_t> gBinaryImageVdsoHeader{0};

bool binaryImagePointerIsValid(const void* pointer) {
  return reinterpret_cast<std::uintptr_t>(pointer) >= kBinaryImageMinimumValidAddress;
}

ZIRCRSWritableContext* binaryImageWritable() {
  ZIRCRSWritableContext* writable =
      std::atomic_ref<ZIRCRSWritableContext*>(_zircrs_context.writable)
          .load(std::memory_order_acquire);
  return binaryImagePointerIsValid(writable) ? writable : nullptr;
}

ZIRCRSReadOnlyContext* binaryImageReadOnly() {
  ZIRCRSReadOnlyContext* readonly =
      std::atomic_ref<ZIRCRSReadOnlyContext*>(_zircrs_context.readonly)
          .load(std::memory_order_acquire);
  return binaryImagePointerIsValid(readonly) ? readonly : nullptr;
}

// The context a task of the binary-image queue works on, fixed when the task is queued. A new
// set-up makes a new context and a new queue while tasks of the earlier queue may still be
// waiting; they keep to the earlier context, so that the new one's image table and log are
// touched by the new set-up and the new queue alone.
struct BinaryImageContext {
  ZIRCRSReadOnlyContext* readonly;
  ZIRCRSWritableContext* writable;
};

BinaryImageContext currentBinaryImageContext() {
  return {binaryImageReadOnly(), binaryImageWritable()};
}

// The table is read without locks while the binary-image queue may be writing it.
template <typename T> T loadField(const T& field, std::memory_order order) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

// ---- Reading an image's headers -----------------------------------------------------------

bool readOwnMemory(const void*, std::uintptr_t address, void* destination, std::size_t length) {
  return ZIRCRSReadMemory(address, destination, length);
}

void fillBuildID(ZIRCRSBinaryImageDetails* details, const ZIRCRSBinaryImageReader& reader,
                 std::uintptr_t address, std::uint64_t segmentSize, std::uint64_t alignment) {
  std::uint8_t notes[kBinaryImageNoteBytes];
  const std::size_t size =
      segmentSize < sizeof notes ? static_cast<std::size_t>(segmentSize) : sizeof notes;
  if (size == 0 || !reader.read(reader.context, address, notes, size)) return;
  const std::uint8_t* buildID = nullptr;
  std::size_t length = 0;
  if (!ZIRCRSELFNotesFindBuildID(notes, size, alignment == 8 ? 8 : 4, &buildID, &length)) return;
  std::uint8_t uuid[16] = {};
  std::memcpy(uuid, buildID, length < sizeof uuid ? length : sizeof uuid);
  ZIRCRSHexEncodeBytes(uuid, sizeof uuid, details->uuidString);
}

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

// One writer at a time in practice (the queue, or the crash-time walk while the queue's thread
// is stopped), but the compare-and-swap keeps the two from taking the same slot, and the release
// store keeps a lock-free reader from seeing a base address before it is whole.
bool storeInTable(ZIRCRSBinaryImageNode* nodes, const ZIRCRSBinaryImageNode& node, bool load) {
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

// ---- The log ------------------------------------------------------------------------------

struct FrameworkBundleFields {
  std::optional<std::string> bundleID;
  std::optional<std::string> buildVersion;
  std::optional<std::string> displayVersion;
};

// A framework's image lies at "<name>.framework/Versions/<letter>/<name>": its bundle is the path
// less its last three components. System frameworks are not described.
std::optional<FrameworkBundleFields> frameworkBundleFields(const std::string& path) {
  if (path.starts_with("/System") || path.find(".framework") == std::string::npos) {
    return std::nullopt;
  }
  const std::filesystem::path bundlePath =
      std::filesystem::path(path).parent_path().parent_path().parent_path();
  std::error_code error;
  if (bundlePath.empty() || !std::filesystem::is_directory(bundlePath, error)) return std::nullopt;
  const platform::Bundle bundle(bundlePath);
  FrameworkBundleFields fields;
  if (const std::string* identifier =
          bundle.objectForInfoDictionaryKey("CFBundleIdentifier").asString()) {
    fields.bundleID = *identifier;
  }
  fields.buildVersion = bundle.version();
  fields.displayVersion = bundle.shortVersionString();
  return fields;
}

void writeImageLine(ZIRCRSFile* file, bool load, const char* path,
                    const FrameworkBundleFields* bundle, const ZIRCRSBinaryImageDetails& details) {
  ZIRCRSFileBeginSection(file, load ? "load" : "unload");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyString(file, "path", path);
  if (bundle != nullptr) {
    ZIRCRSFileWriteKeyObjCString(file, "bundle_id", bundle->bundleID);
    ZIRCRSFileWriteKeyObjCString(file, "build_version", bundle->buildVersion);
    ZIRCRSFileWriteKeyObjCString(file, "display_version", bundle->displayVersion);
  }
  ZIRCRSBinaryImageRecordDetails(file, &details);
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

// ---- The loader's list --------------------------------------------------------------------

// One image as the loader lists it.
struct LoadedImage {
  std::uintptr_t header;
  std::intptr_t bias;
  std::optional<std::string> path;
};

// The ELF header lies at the start of the loadable segment that maps the file's first bytes:
// the lowest p_vaddr - p_offset.
std::uintptr_t headerAddress(std::uintptr_t bias, const ElfW(Phdr) * headers, std::size_t count) {
  bool found = false;
  std::uintptr_t lowest = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (headers[i].p_type != PT_LOAD) continue;
    const std::uintptr_t start = headers[i].p_vaddr - headers[i].p_offset;
    if (!found || start < lowest) lowest = start;
    found = true;
  }
  return found ? bias + lowest : 0;
}

// The loader leaves the main program unnamed and names the vdso, which has no file.
std::optional<std::string> imagePath(const char* loaderName, std::uintptr_t header) {
  if (header == gBinaryImageVdsoHeader.load(std::memory_order_relaxed)) return std::nullopt;
  if (loaderName == nullptr || loaderName[0] == '\0') {
    const char* executable = gBinaryImageExecutablePath.load(std::memory_order_acquire);
    if (executable == nullptr) return std::nullopt;
    return std::string(executable);
  }
  return std::string(loaderName);
}

struct LoaderScan {
  // Whether every image is wanted, whatever the counters say.
  bool fromScratch = true;
  unsigned long long knownAdds = 0;
  unsigned long long knownSubs = 0;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
  bool counted = false;
  bool unchanged = false;
  std::vector<LoadedImage> images;
};

int collectLoadedImage(dl_phdr_info* info, size_t size, void* data) {
  auto* scan = static_cast<LoaderScan*>(data);
  // Every entry carries the same counters; the first one decides.
  if (!scan->counted && size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof info->dlpi_subs) {
    scan->counted = true;
    scan->adds = info->dlpi_adds;
    scan->subs = info->dlpi_subs;
    if (!scan->fromScratch && scan->adds == scan->knownAdds && scan->subs == scan->knownSubs) {
      scan->unchanged = true;
      return 1;
    }
  }
  const std::uintptr_t header = headerAddress(info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum);
  if (header >= kBinaryImageMinimumValidAddress) {
    scan->images.push_back(
        {header, static_cast<std::intptr_t>(info->dlpi_addr), imagePath(info->dlpi_name, header)});
  }
  return 0;
}

std::vector<LoadedImage> loaderImages() {
  LoaderScan scan;
  dl_iterate_phdr(collectLoadedImage, &scan);
  return std::move(scan.images);
}

// What the scans have recorded since the set-up of the context they record for, by header
// address, with the loader's counters at the last scan. Touched on the binary-image queue; the
// mutex, which every task of that queue holds, orders them with the tasks of an earlier
// context's queue that may still run beside the new one.
struct RecordedImages {
  std::mutex mutex;
  // The context whose first scan made the record; a rescan for another one has nothing to add
  // to it.
  const ZIRCRSWritableContext* owner = nullptr;
  std::map<std::uintptr_t, ZIRCRSBinaryImageChange> images;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
};

RecordedImages& recordedImages() {
  // Never destroyed: a queued rescan may run while the process exits.
  static auto* const recorded = new RecordedImages;
  return *recorded;
}

bool openLogIfNeeded(const BinaryImageContext& context, bool* didOpen) {
  if (!binaryImagePointerIsValid(didOpen)) return false;
  if (context.readonly == nullptr || context.writable == nullptr) return false;
  *didOpen = false;
  ZIRCRSFile* file = &context.writable->binaryImage.file;
  if (ZIRCRSFileIsOpen(file)) return true;
  if (!ZIRCRSFileInitWithPathMode(file, context.readonly->binaryImagePath, true, false)) {
    ZIRCRSSDKLogWarn("Error: unable to open binary image log file\n");
    return false;
  }
  *didOpen = true;
  return true;
}

void storeNode(const BinaryImageContext& context, std::unique_ptr<ZIRCRSBinaryImageChange> change) {
  if (change == nullptr) return;
  if (context.writable == nullptr) {
    ZIRCRSSDKLogWarn("Error: Writable context is NULL\n");
  } else {
    storeInTable(context.writable->binaryImage.nodes, change->details.node, change->load);
  }

  bool didOpen = false;
  if (!openLogIfNeeded(context, &didOpen)) {
    ZIRCRSSDKLogWarn("Error: unable to open binary image log file\n");
    return;
  }
  const char* path = change->path ? change->path->c_str() : nullptr;
  std::optional<FrameworkBundleFields> bundle;
  if (change->load && change->path) bundle = frameworkBundleFields(*change->path);
  ZIRCRSFile* file = &context.writable->binaryImage.file;
  writeImageLine(file, change->load, path, bundle ? &*bundle : nullptr, change->details);
  if (didOpen) ZIRCRSFileClose(file);
}

// Runs on the binary-image queue: load events for images the loader lists and the scans have
// not recorded, unload events for recorded images it no longer lists.
void rescanOnQueue(const BinaryImageContext& context, bool fromScratch) {
  RecordedImages& recorded = recordedImages();
  std::lock_guard lock(recorded.mutex);
  if (fromScratch) {
    recorded.owner = context.writable;
    recorded.images.clear();
  } else if (recorded.owner != context.writable) {
    return;
  }
  LoaderScan scan;
  scan.fromScratch = fromScratch;
  scan.knownAdds = recorded.adds;
  scan.knownSubs = recorded.subs;
  dl_iterate_phdr(collectLoadedImage, &scan);
  if (scan.unchanged) return;
  recorded.adds = scan.adds;
  recorded.subs = scan.subs;

  std::map<std::uintptr_t, const LoadedImage*> listed;
  for (const LoadedImage& image : scan.images) listed.emplace(image.header, &image);
  for (auto it = recorded.images.begin(); it != recorded.images.end();) {
    // An image in the place of another one since the last scan is told by its path.
    const auto now = listed.find(it->first);
    if (now != listed.end() && now->second->path == it->second.path) {
      ++it;
      continue;
    }
    auto change = std::unique_ptr<ZIRCRSBinaryImageChange>(new (std::nothrow)
                                                               ZIRCRSBinaryImageChange(it->second));
    it = recorded.images.erase(it);
    if (change == nullptr) continue;
    change->load = false;
    storeNode(context, std::move(change));
  }
  for (const LoadedImage& image : scan.images) {
    if (recorded.images.contains(image.header)) continue;
    auto change =
        std::unique_ptr<ZIRCRSBinaryImageChange>(new (std::nothrow) ZIRCRSBinaryImageChange{});
    if (change == nullptr) continue;  // the event is dropped
    change->details.slice = ZIRCRSMachOSliceFromHeader(reinterpret_cast<const void*>(image.header));
    change->details.vmaddrSlide = image.bias;
    ZIRCRSBinaryImageFillInImageDetails(&change->details);
    // Gone again before its header could be read, or not an image of this machine.
    if (change->details.node.baseAddress == 0) continue;
    change->load = true;
    change->path = image.path;
    recorded.images.emplace(image.header, *change);
    storeNode(context, std::move(change));
  }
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

}  // namespace

// ---- Set-up and events --------------------------------------------------------------------

void ZIRCRSBinaryImageInit() {
  const BinaryImageContext context = currentBinaryImageContext();
  if (context.writable == nullptr) return;
  std::memset(&context.writable->binaryImage, 0, sizeof context.writable->binaryImage);
  context.writable->binaryImage.file.fd = -1;

  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    gBinaryImageExecutablePath.store(ZIRCRSDupString(executable.c_str()),
                                     std::memory_order_release);
  }
  gBinaryImageVdsoHeader.store(getauxval(AT_SYSINFO_EHDR), std::memory_order_relaxed);

  const platform::QueuePtr queue = ZIRCRSContextBinaryImageQueue();
  if (queue == nullptr) return;
  // The first burst of events is written through one open file.
  queue->async([context] {
    const std::lock_guard lock(recordedImages().mutex);
    const char* path = context.readonly != nullptr ? context.readonly->binaryImagePath : nullptr;
    if (!ZIRCRSUnlinkIfExists(path)) {
      ZIRCRSSDKLogWarn("Unable to reset the binary image log file %s\n", std::strerror(errno));
    }
    bool didOpen = false;
    if (!openLogIfNeeded(context, &didOpen)) {
      ZIRCRSSDKLogWarn("Error: Unable to open the binary image log file during init\n");
    }
  });
  queue->async([context] { rescanOnQueue(context, true); });
  platform::SharedLibrary::setLoadObserver(&ZIRCRSBinaryImageRescan);
  queue->async([context] {
    const std::lock_guard lock(recordedImages().mutex);
    if (ZIRCRSFileIsOpen(&context.writable->binaryImage.file)) {
      ZIRCRSFileClose(&context.writable->binaryImage.file);
    }
  });
}

void ZIRCRSBinaryImageRescan() {
  if (const platform::QueuePtr queue = ZIRCRSContextBinaryImageQueue()) {
    queue->async([context = currentBinaryImageContext()] { rescanOnQueue(context, false); });
  }
}

bool ZIRCRSBinaryImageOpenIfNeeded(bool* didOpen) {
  return openLogIfNeeded(currentBinaryImageContext(), didOpen);
}

void ZIRCRSBinaryImageStoreNode(std::unique_ptr<ZIRCRSBinaryImageChange> change) {
  storeNode(currentBinaryImageContext(), std::move(change));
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
    ZIRCRSBinaryImageFillInImageDetails(&details);
    if (details.node.baseAddress == 0 || tableHolds(writable->binaryImage.nodes, details.node)) {
      continue;
    }
    storeInTable(writable->binaryImage.nodes, details.node, true);

    // The main program's entry has an empty name; an unreadable name gives no path.
    char name[kBinaryImagePathCapacity];
    const char* path = nullptr;
    if (details.node.baseAddress != gBinaryImageVdsoHeader.load(std::memory_order_relaxed) &&
        copyTextSafely(reinterpret_cast<std::uintptr_t>(entry.l_name), name, sizeof name)) {
      path = name[0] != '\0' ? name : gBinaryImageExecutablePath.load(std::memory_order_acquire);
    }
    if (!ZIRCRSFileIsOpen(&file)) {
      if (ZIRCRSFileInitWithPathMode(&file, readonly->binaryImagePath, true, false)) {
        // The queue's thread may have been stopped inside a line: end it, so that only that
        // line is lost and not also the first one written here (the reader skips empty ones).
        ZIRCRSFileWriteText(&file, "\n");
      } else {
        ZIRCRSSDKLogWarn("Error: unable to open binary image log file\n");
      }
    }
    if (ZIRCRSFileIsOpen(&file)) writeImageLine(&file, true, path, nullptr, details);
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
  if (!binaryImagePointerIsValid(details) || reader.read == nullptr) return;
  const auto header = reinterpret_cast<std::uintptr_t>(details->slice.startAddress);
  if (header < kBinaryImageMinimumValidAddress) return;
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
        fillBuildID(details, reader, start, program.p_memsz, program.p_align);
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

bool ZIRCRSBinaryImageFindSection(const ZIRCRSMachOSliceRecord* slice, const char*, const char*,
                                  std::uintptr_t* address, std::uint64_t* size,
                                  std::uint64_t* fileOffset) {
  if (!binaryImagePointerIsValid(slice) ||
      !binaryImagePointerIsValid(slice ? slice->startAddress : nullptr) || address == nullptr ||
      size == nullptr || fileOffset == nullptr) {
    return false;
  }
  *address = 0;
  *size = 0;
  *fileOffset = 0;
  return false;
}

// ---- Look-ups -----------------------------------------------------------------------------

bool ZIRCRSBinaryImageSafeFindImageForAddress(std::uintptr_t address,
                                              ZIRCRSBinaryImageNode* image) {
  std::size_t slot = 0;
  return ZIRCRSBinaryImageSafeFindImageSlotForAddress(address, image, &slot);
}

bool ZIRCRSBinaryImageSafeFindImageSlotForAddress(std::uintptr_t address,
                                                  ZIRCRSBinaryImageNode* image, std::size_t* slot) {
  if (!ZIRCRSContextIsInitialized() || !binaryImagePointerIsValid(image) ||
      !binaryImagePointerIsValid(slot) || address == 0) {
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
  return binaryImagePointerIsValid(image) && image->unwindInfo >= kBinaryImageMinimumValidAddress;
}

bool ZIRCRSBinaryImageFindImageForUUID(const char* uuidString, ZIRCRSBinaryImageDetails* details) {
  if (!binaryImagePointerIsValid(uuidString) || !binaryImagePointerIsValid(details)) {
    ZIRCRSSDKLogWarn("null input\n");
    return false;
  }
  // An ELF image's notes lie at its virtual addresses plus the load bias, so each image is read
  // with its own bias rather than none.
  for (const LoadedImage& image : loaderImages()) {
    ZIRCRSBinaryImageDetails candidate;
    std::memset(&candidate, 0, sizeof candidate);
    candidate.slice = ZIRCRSMachOSliceFromHeader(reinterpret_cast<const void*>(image.header));
    candidate.vmaddrSlide = image.bias;
    ZIRCRSBinaryImageFillInImageDetails(&candidate);
    if (std::strncmp(candidate.uuidString, uuidString, sizeof candidate.uuidString) == 0) {
      *details = candidate;
      return true;
    }
  }
  return false;
}

// ---- The "executable" section -------------------------------------------------------------

namespace {

// "major.minor.bugfix" into a buffer of the caller's: three numbers of at most 10 digits.
constexpr std::size_t kVersionTextSize = 3 * 11;

void formatVersion(const ZIRCRSMachOVersion& version, char (&text)[kVersionTextSize]) {
  std::size_t length = 0;
  const std::uint32_t parts[] = {version.major, version.minor, version.bugfix};
  for (std::size_t i = 0; i < 3; ++i) {
    char digits[kZIRCRSFileNumberBufferSize];
    const std::size_t first = ZIRCRSFileFormatNumber(digits, parts[i], false);
    const std::size_t count = std::strlen(digits + first);
    std::memcpy(text + length, digits + first, count);
    length += count;
    text[length++] = i < 2 ? '.' : '\0';
  }
}

// The main executable's facts, gathered before the section is written.
void fillMainExecutableDetails(ZIRCRSBinaryImageDetails* details) {
  std::memset(details, 0, sizeof *details);
  details->slice = ZIRCRSMachOMainExecutableSlice();
  ZIRCRSELFImage image;
  if (ZIRCRSELFMainExecutableImage(&image)) {
    ZIRCRSELFBuildIDUUIDString(&image, details->uuidString);
    details->node.baseAddress = image.base;
    details->node.size = image.size;
  }
}

}  // namespace

void ZIRCRSBinaryImageRecordDetails(ZIRCRSFile* file, const ZIRCRSBinaryImageDetails* details) {
  ZIRCRSFileWriteKeyString(file, "uuid", details->uuidString);
  ZIRCRSFileWriteKeyUnsigned(file, "base", details->node.baseAddress);
  ZIRCRSFileWriteKeyUnsigned(file, "size", details->node.size);
}

bool ZIRCRSBinaryImageRecordMainExecutable(ZIRCRSFile* file) {
  ZIRCRSBinaryImageDetails details;
  fillMainExecutableDetails(&details);
  char minimum[kVersionTextSize];
  char built[kVersionTextSize];
  formatVersion(details.minSDK, minimum);
  formatVersion(details.builtSDK, built);

  ZIRCRSFileBeginSection(file, "executable");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyString(file, "architecture", ZIRCRSMachOSliceArchName(&details.slice));
  ZIRCRSBinaryImageRecordDetails(file, &details);
  ZIRCRSFileWriteKeyBool(file, "encrypted", details.encrypted);
  ZIRCRSFileWriteKeyString(file, "minimum_sdk_version", minimum);
  ZIRCRSFileWriteKeyString(file, "built_sdk_version", built);
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
  return true;
}
