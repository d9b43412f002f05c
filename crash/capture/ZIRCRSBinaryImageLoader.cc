#include "crash/capture/ZIRCRSBinaryImageLoader.h"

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

#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSELFImage.h"
#include "crash/capture/ZIRCRSMachO.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "crash/capture/crashtime/ZIRCRSContext.h"
#include "crash/capture/crashtime/ZIRCRSCrashTimeRecord.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "platform/bundle.h"
#include "platform/dispatch.h"
#include "platform/shared_library.h"

namespace {

// The context a task of the binary-image queue works on, fixed when the task is queued. A new
// set-up makes a new context and a new queue while tasks of the earlier queue may still be
// waiting; they keep to the earlier context, so that the new one's image table and log are
// touched by the new set-up and the new queue alone.
struct BinaryImageContext {
  ZIRCRSReadOnlyContext* readonly;
  ZIRCRSWritableContext* writable;
};

BinaryImageContext currentBinaryImageContext() {
  return {ZIRCRSContextLiveReadOnly(), ZIRCRSContextLiveWritable()};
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

const char* textOf(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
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
  if (header == ZIRCRSBinaryImageVdsoHeader()) return std::nullopt;
  if (loaderName == nullptr || loaderName[0] == '\0') {
    const char* executable = ZIRCRSBinaryImageExecutablePath();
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
  if (ZIRCRSPointerIsValid(reinterpret_cast<const void*>(header))) {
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
  if (!ZIRCRSPointerIsValid(didOpen)) return false;
  if (context.readonly == nullptr || context.writable == nullptr) return false;
  *didOpen = false;
  ZIRCRSFile* file = &context.writable->binaryImage.file;
  if (ZIRCRSFileIsOpen(file)) return true;
  // Buffered, so that each line collects and goes out in one write (ZIRCRSBinaryImageWriteEvent
  // writes it out at its end): a crash may stop this thread anywhere, and the crash-time walk
  // then appends its own lines to the log, which must not land inside one of ours.
  if (!ZIRCRSFileInitWithPathMode(file, context.readonly->binaryImagePath, true, true)) {
    ZIRCRSSDKLogWarn("Error: unable to open binary image log file\n");
    return false;
  }
  *didOpen = true;
  return true;
}

void writeEvent(const BinaryImageContext& context, const ZIRCRSBinaryImageChange& change) {
  bool didOpen = false;
  if (!openLogIfNeeded(context, &didOpen)) {
    ZIRCRSSDKLogWarn("Error: unable to open binary image log file\n");
    return;
  }
  const char* path = change.path ? change.path->c_str() : nullptr;
  std::optional<FrameworkBundleFields> bundle;
  if (change.load && change.path) bundle = frameworkBundleFields(*change.path);
  ZIRCRSFile* file = &context.writable->binaryImage.file;
  ZIRCRSBinaryImageBundleFields fields{};
  if (bundle) {
    fields = {textOf(bundle->bundleID), textOf(bundle->buildVersion),
              textOf(bundle->displayVersion)};
  }
  ZIRCRSBinaryImageWriteEvent(file, change.load, path, bundle ? &fields : nullptr, change.details);
  if (didOpen) ZIRCRSFileClose(file);
}

// Whether the run's crash has been recorded, or is being recorded, and ends the process: the
// fault-signal handler marks the context first thing, and the terminate handler's claim is in
// its ending stage once its record is whole.
bool crashEndsTheProcess(const BinaryImageContext& context) {
  if (ZIRCRSCrashTimeClaimIsEnding()) return true;
  return context.writable != nullptr &&
         std::atomic_ref<bool>(context.writable->crashOccurred).load(std::memory_order_acquire);
}

void storeNode(const BinaryImageContext& context, std::unique_ptr<ZIRCRSBinaryImageChange> change) {
  if (change == nullptr) return;
  // The log and the table are the crash recorder's then: its walk has added every image the
  // table lacked, and this thread, let go again once the record is whole, would go on writing
  // while the process ends. On a disk that fills, that end could come between a line's short
  // write and the cut back to the last whole line, and leave the line cut short in the log.
  if (crashEndsTheProcess(context)) return;
  // The line before the table: the crash-time walk writes a line for every image the table
  // lacks, so a crash that stops this thread in between finds the image still missing and
  // records it, where the other order would leave it in the table with no line in the log.
  writeEvent(context, *change);
  if (context.writable == nullptr) {
    ZIRCRSSDKLogWarn("Error: Writable context is NULL\n");
  } else {
    ZIRCRSBinaryImageTableStore(context.writable->binaryImage.nodes, change->details.node,
                                change->load);
  }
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

}  // namespace

// ---- Set-up and events --------------------------------------------------------------------

void ZIRCRSBinaryImageInit() {
  const BinaryImageContext context = currentBinaryImageContext();
  if (context.writable == nullptr) return;
  std::memset(&context.writable->binaryImage, 0, sizeof context.writable->binaryImage);
  context.writable->binaryImage.file.fd = -1;

  std::error_code error;
  const std::filesystem::path executable = std::filesystem::read_symlink("/proc/self/exe", error);
  ZIRCRSBinaryImageSetLoaderFacts(error ? ZIRCRSBinaryImageExecutablePath()
                                        : ZIRCRSDupString(executable.c_str()),
                                  getauxval(AT_SYSINFO_EHDR));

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

bool ZIRCRSBinaryImageFindSection(const ZIRCRSMachOSliceRecord* slice, const char*, const char*,
                                  std::uintptr_t* address, std::uint64_t* size,
                                  std::uint64_t* fileOffset) {
  if (!ZIRCRSPointerIsValid(slice) ||
      !ZIRCRSPointerIsValid(slice ? slice->startAddress : nullptr) || address == nullptr ||
      size == nullptr || fileOffset == nullptr) {
    return false;
  }
  *address = 0;
  *size = 0;
  *fileOffset = 0;
  return false;
}

bool ZIRCRSBinaryImageFindImageForUUID(const char* uuidString, ZIRCRSBinaryImageDetails* details) {
  if (!ZIRCRSPointerIsValid(uuidString) || !ZIRCRSPointerIsValid(details)) {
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
