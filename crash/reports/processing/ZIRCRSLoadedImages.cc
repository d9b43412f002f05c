#include "crash/reports/processing/ZIRCRSLoadedImages.h"

#include <link.h>

#include <cstddef>
#include <cstring>

#include "crash/capture/crashtime/ZIRCRSELFNotes.h"
#include "crash/capture/crashtime/ZIRCRSHexEncoding.h"

namespace {

// The loader's counts of loads and unloads, which every entry of its list carries.
struct LoaderCounts {
  bool known = false;
  unsigned long long adds = 0;
  unsigned long long subs = 0;
};

bool carriesCounts(std::size_t size) {
  return size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(dl_phdr_info::dlpi_subs);
}

LoaderCounts loaderCounts() {
  LoaderCounts counts;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t size, void* data) -> int {
        auto* counts = static_cast<LoaderCounts*>(data);
        if (carriesCounts(size)) *counts = {true, info->dlpi_adds, info->dlpi_subs};
        return 1;
      },
      &counts);
  return counts;
}

// Whether the notes lie in bytes a loadable segment maps from the file: only those are read.
bool withinLoadedBytes(const dl_phdr_info* info, const ElfW(Phdr) & note) {
  for (ElfW(Half) index = 0; index < info->dlpi_phnum; ++index) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[index];
    if (segment.p_type == PT_LOAD && note.p_vaddr >= segment.p_vaddr &&
        note.p_memsz <= segment.p_filesz &&
        note.p_vaddr - segment.p_vaddr <= segment.p_filesz - note.p_memsz) {
      return true;
    }
  }
  return false;
}

struct Scan {
  LoaderCounts counts;
  std::map<std::string, ZIRCRSLoadedImages::Image> images;
};

// One image of the loader's list: its build id from its first note segment that has one, its
// extent as the capture records it, and its file. The segments are mapped: plain reads.
int addImage(dl_phdr_info* info, std::size_t size, void* data) {
  auto* scan = static_cast<Scan*>(data);
  if (!scan->counts.known && carriesCounts(size)) {
    scan->counts = {true, info->dlpi_adds, info->dlpi_subs};
  }
  bool hasLoad = false;
  std::uintptr_t lowest = 0;
  std::uintptr_t codeEnd = 0;
  for (ElfW(Half) index = 0; index < info->dlpi_phnum; ++index) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[index];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t fileStart = segment.p_vaddr - segment.p_offset;
    if (!hasLoad || fileStart < lowest) lowest = fileStart;
    hasLoad = true;
    const std::uintptr_t end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
    if ((segment.p_flags & PF_X) != 0 && end > codeEnd) codeEnd = end;
  }
  const std::uint8_t* buildID = nullptr;
  std::size_t buildIDLength = 0;
  for (ElfW(Half) index = 0; index < info->dlpi_phnum && buildID == nullptr; ++index) {
    const ElfW(Phdr)& note = info->dlpi_phdr[index];
    if (note.p_type != PT_NOTE || !withinLoadedBytes(info, note)) continue;
    ZIRCRSELFNotesFindBuildID(reinterpret_cast<const void*>(info->dlpi_addr + note.p_vaddr),
                              note.p_memsz, note.p_align == 8 ? 8 : 4, &buildID, &buildIDLength);
  }
  if (!hasLoad || buildID == nullptr || buildIDLength == 0) return 0;
  const std::uintptr_t header = info->dlpi_addr + lowest;
  std::uint8_t uuid[16] = {};
  std::memcpy(uuid, buildID, buildIDLength < sizeof uuid ? buildIDLength : sizeof uuid);
  char text[33] = {};
  ZIRCRSHexEncodeBytes(uuid, sizeof uuid, text);
  ZIRCRSLoadedImages::Image image;
  image.size = codeEnd > header ? codeEnd - header : 0;
  const char* name = info->dlpi_name;
  image.path = (name == nullptr || name[0] == '\0') ? "/proc/self/exe" : name;
  // The first image with a build id keeps it, as a walk of the list in its order would find.
  scan->images.emplace(text, std::move(image));
  return 0;
}

}  // namespace

ZIRCRSLoadedImages& ZIRCRSLoadedImages::shared() {
  // Never destroyed: a report may be processed while the process exits.
  static auto* const images = new ZIRCRSLoadedImages;
  return *images;
}

void ZIRCRSLoadedImages::build() {
  Scan scan;
  dl_iterate_phdr(addImage, &scan);
  images_ = std::move(scan.images);
  adds_ = scan.counts.adds;
  subs_ = scan.counts.subs;
  built_ = true;
}

std::optional<ZIRCRSLoadedImages::Image> ZIRCRSLoadedImages::imageForUUID(const std::string& uuid) {
  std::lock_guard lock(mutex_);
  if (!built_) build();
  auto found = images_.find(uuid);
  if (found == images_.end()) {
    // Not loaded when the map was made: made again only when the loader's list changed since.
    const LoaderCounts counts = loaderCounts();
    if (counts.known && (counts.adds != adds_ || counts.subs != subs_)) {
      build();
      found = images_.find(uuid);
    }
  }
  if (found == images_.end()) return std::nullopt;
  return found->second;
}
