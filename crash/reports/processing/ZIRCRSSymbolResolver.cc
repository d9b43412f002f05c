#include "crash/reports/processing/ZIRCRSSymbolResolver.h"

#include <link.h>

#include <algorithm>
#include <cstring>

#include "crash/capture/ZIRCRSBinaryImageLoader.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"

namespace {

const platform::Value* resolverMember(const platform::Value& value, std::string_view key) {
  const platform::Dictionary* dictionary = value.asDictionary();
  return dictionary == nullptr ? nullptr : dictionary->find(key);
}

std::optional<std::uint64_t> resolverEntryNumber(const platform::Value& entry, const char* key) {
  const platform::Value* value = resolverMember(entry, key);
  return value == nullptr ? std::nullopt : value->asUInt();
}

// The file of the loaded image whose segments hold the address: the loader's name for it, or
// the running executable for the main program, which the loader leaves unnamed.
std::optional<std::string> loadedImageFileForAddress(std::uintptr_t address) {
  struct Search {
    std::uintptr_t address;
    std::optional<std::string> path;
  } search{address, std::nullopt};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* context) -> int {
        auto* search = static_cast<Search*>(context);
        for (ElfW(Half) index = 0; index < info->dlpi_phnum; ++index) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[index];
          const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && search->address >= start &&
              search->address - start < segment.p_memsz) {
            const char* name = info->dlpi_name;
            search->path = (name == nullptr || name[0] == '\0') ? "/proc/self/exe" : name;
            return 1;
          }
        }
        return 0;
      },
      &search);
  return search.path;
}

}  // namespace

bool ZIRCRSSymbolResolver::loadBinaryImagesFromFile(const std::string& path) {
  if (path.empty()) {
    return false;
  }
  // The entries as written: the record holds no hex texts to decode.
  auto sections = ZIRCRSFileReadSections(path.c_str(), false);
  if (!sections || sections->empty()) {
    ZIRCRSConsoleError("Failed to read binary image file %s", path.c_str());
    return false;
  }
  std::vector<platform::Value> images;
  for (const platform::Value& section : *sections) {
    const platform::Value* load = resolverMember(section, "load");
    if (load == nullptr) {
      continue;
    }
    const platform::Value* base = resolverMember(*load, "base");
    const platform::Value* size = resolverMember(*load, "size");
    if (base == nullptr || size == nullptr || base->isNull() || size->isNull()) {
      continue;
    }
    images.push_back(*load);
  }
  std::stable_sort(images.begin(), images.end(),
                   [](const platform::Value& a, const platform::Value& b) {
                     return resolverEntryNumber(a, "base").value_or(0) <
                            resolverEntryNumber(b, "base").value_or(0);
                   });
  binaryImages_ = std::move(images);
  // Another report: its images and their files are its own.
  imageFiles_.clear();
  imageFileReadBudget_ = kImageFileReadBudget;
  return true;
}

const platform::Value* ZIRCRSSymbolResolver::loadedBinaryImageForPC(std::uint64_t address) const {
  for (const platform::Value& entry : binaryImages_) {
    const auto base = resolverEntryNumber(entry, "base");
    const auto size = resolverEntryNumber(entry, "size");
    if (base && size && *base <= address && address - *base < *size) {
      return &entry;
    }
  }
  return nullptr;
}

bool ZIRCRSSymbolResolver::fillInImageDetails(ZIRCRSBinaryImageDetails* details,
                                              const std::optional<std::string>& uuid) const {
  if (details == nullptr || !uuid) {
    return false;
  }
  return ZIRCRSBinaryImageFindImageForUUID(uuid->c_str(), details);
}

std::optional<ZIRStackFrame> ZIRCRSSymbolResolver::frameForAddress(std::uint64_t address,
                                                                   ZIRCRSFrameAddressKind kind) {
  ZIRStackFrame frame = ZIRStackFrame::stackFrameWithAddress(address);
  if (!updateStackFrame(frame, kind)) {
    return std::nullopt;
  }
  return frame;
}

const ZIRCRSELFImageFile* ZIRCRSSymbolResolver::imageFile(const std::string& path,
                                                          const std::string& uuid) {
  auto found = imageFiles_.find({path, uuid});
  if (found == imageFiles_.end()) {
    found = imageFiles_
                .emplace(std::pair{path, uuid},
                         ZIRCRSELFReadImageFile(path, uuid, &imageFileReadBudget_))
                .first;
  }
  return found->second ? &*found->second : nullptr;
}

bool ZIRCRSSymbolResolver::updateStackFrame(ZIRStackFrame& frame, ZIRCRSFrameAddressKind kind) {
  const std::uint64_t address = frame.address();
  if (address == 0) {
    return false;
  }
  const platform::Value* entry = loadedBinaryImageForPC(address);
  if (entry == nullptr) {
    return false;
  }
  // Without a build id nothing tells that a file is the build that ran: names from another
  // build would look right and be wrong.
  const platform::Value* uuidValue = resolverMember(*entry, "uuid");
  if (uuidValue == nullptr || !uuidValue->asString() || uuidValue->asString()->empty()) {
    return false;
  }
  const std::string& uuid = *uuidValue->asString();
  const std::uint64_t imageOffset = address - resolverEntryNumber(*entry, "base").value_or(0);

  // The image as this process loaded it, when it did: its file may have moved since the crash.
  const ZIRCRSELFImageFile* image = nullptr;
  ZIRCRSBinaryImageDetails details;
  std::memset(&details, 0, sizeof details);
  if (fillInImageDetails(&details, uuid)) {
    // The record of the earlier run may claim more than the image spans now: an address past
    // its code would be named from another image's table.
    if (imageOffset >= details.node.size) {
      return false;
    }
    if (const std::optional<std::string> file =
            loadedImageFileForAddress(details.node.baseAddress + imageOffset)) {
      image = imageFile(*file, uuid);
    }
  }
  const platform::Value* pathValue = resolverMember(*entry, "path");
  const std::optional<std::string> recordedPath = pathValue != nullptr && pathValue->asString()
                                                      ? std::optional(*pathValue->asString())
                                                      : std::nullopt;
  if (image == nullptr && recordedPath) {
    image = imageFile(*recordedPath, uuid);
  }
  if (image == nullptr) {
    return false;
  }

  std::uint64_t lookedUp = 0;
  if (__builtin_add_overflow(image->identity.headerAddress, imageOffset, &lookedUp)) {
    return false;
  }
  const ZIRCRSELFSymbol* symbol = ZIRCRSELFSymbolForAddress(image->symbols, lookedUp);
  // A return address past a call that never returns, at the very end of its function, lies in
  // the padding before the next function, which no symbol holds: the call is the byte before.
  if (symbol == nullptr && kind == ZIRCRSFrameAddressKind::returnAddress && lookedUp > 0) {
    lookedUp -= 1;
    symbol = ZIRCRSELFSymbolForAddress(image->symbols, lookedUp);
  }
  if (symbol == nullptr) {
    return false;
  }
  // A return address right at a symbol's start follows a call that ends the function before
  // it: the caller is the one a little before. Where a thread stopped is its own instruction.
  if (kind == ZIRCRSFrameAddressKind::returnAddress && symbol->start == lookedUp) {
    if (lookedUp < 2) {
      return false;
    }
    lookedUp -= 2;
    symbol = ZIRCRSELFSymbolForAddress(image->symbols, lookedUp);
    if (symbol == nullptr) {
      return false;
    }
  }
  frame.setSymbol(symbol->name);
  frame.setRawSymbol(symbol->name);
  if (symbol->start < lookedUp) {
    frame.setOffset(lookedUp - symbol->start);
  }
  if (recordedPath) {
    const std::size_t slash = recordedPath->find_last_of('/');
    frame.setLibrary(slash == std::string::npos ? *recordedPath : recordedPath->substr(slash + 1));
  }
  return true;
}
