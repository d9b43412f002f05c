#include "crash/reports/processing/ZIRCRSSymbolResolver.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "crash/capture/ZIRCRSBinaryImageLoader.h"
#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/ZIRCRSInternalLogging.h"
#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "crash/reports/processing/ZIRCRSLoadedImages.h"

namespace {

std::optional<std::uint64_t> resolverEntryNumber(const platform::Value& entry, const char* key) {
  const platform::Value* value = ZIRCRSSectionMember(entry, key);
  return value == nullptr ? std::nullopt : value->asUInt();
}

// The offsets a frame's look-up may ask for: its own, the byte before (a return address past a
// call that ends a function), and two before either (one that lands on the next symbol's start).
std::vector<std::uint64_t> lookUpOffsets(std::uint64_t offset) {
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t back = 0; back <= 3 && back <= offset; ++back) {
    offsets.push_back(offset - back);
  }
  return offsets;
}

// What image files answered during this launch, shared by every report it processes: the reports
// of a crash that repeats, the usual reason for several, name the same frames from the same
// files, whose symbol tables are then read once rather than once per report. Answers stand only
// for the version of the file they were read from. Bounded: past the bound it starts afresh.
class LaunchImageFileAnswers {
 public:
  using Key = std::pair<std::string, std::string>;
  using Answers = std::map<std::uint64_t, std::optional<ZIRCRSELFSymbol>>;
  struct File {
    ZIRCRSELFFileVersion version;
    std::uint64_t headerAddress = 0;
    Answers answers;
  };

  static LaunchImageFileAnswers& shared() {
    // Never destroyed: a report may be processed while the process exits.
    static auto* const answers = new LaunchImageFileAnswers;
    return *answers;
  }

  // What the file, in the version at its path now, has answered so far.
  std::optional<File> answersOf(const Key& key, const ZIRCRSELFFileVersion& version) {
    std::lock_guard lock(mutex_);
    const auto found = files_.find(key);
    if (found == files_.end() || found->second.version != version) return std::nullopt;
    return found->second;
  }

  void add(const Key& key, const ZIRCRSELFImageFile& read,
           const std::vector<std::uint64_t>& offsets) {
    std::size_t adding = 0;
    for (const std::optional<ZIRCRSELFSymbol>& symbol : read.symbols) adding += size(symbol);
    std::lock_guard lock(mutex_);
    if (bytes_ + adding > kMaxBytes) {
      files_.clear();
      bytes_ = 0;
    }
    File& file = files_[key];
    if (file.version != read.version || file.headerAddress != read.identity.headerAddress) {
      for (const auto& [offset, symbol] : file.answers) bytes_ -= size(symbol);
      file = File{read.version, read.identity.headerAddress, {}};
    }
    for (std::size_t index = 0; index < offsets.size(); ++index) {
      if (file.answers.emplace(offsets[index], read.symbols[index]).second) {
        bytes_ += size(read.symbols[index]);
      }
    }
  }

 private:
  // About what an answer holds: a name may be long.
  static std::size_t size(const std::optional<ZIRCRSELFSymbol>& symbol) {
    return 64 + (symbol ? symbol->name.size() : 0);
  }
  // The frames of some hundred reports.
  static constexpr std::size_t kMaxBytes = 4 << 20;

  std::mutex mutex_;
  std::map<Key, File> files_;
  std::size_t bytes_ = 0;
};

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
  for (platform::Value& section : *sections) {
    platform::Value* load = ZIRCRSSectionMember(section, "load");
    if (load == nullptr) {
      continue;
    }
    const platform::Value* base = ZIRCRSSectionMember(*load, "base");
    const platform::Value* size = ZIRCRSSectionMember(*load, "size");
    if (base == nullptr || size == nullptr || base->isNull() || size->isNull()) {
      continue;
    }
    images.push_back(std::move(*load));
  }
  std::stable_sort(images.begin(), images.end(),
                   [](const platform::Value& a, const platform::Value& b) {
                     return resolverEntryNumber(a, "base").value_or(0) <
                            resolverEntryNumber(b, "base").value_or(0);
                   });
  binaryImages_ = std::move(images);
  imagePlaces_.clear();
  for (const platform::Value& entry : binaryImages_) {
    // An entry whose numbers are not unsigned integers holds no address.
    const auto base = resolverEntryNumber(entry, "base");
    const auto size = resolverEntryNumber(entry, "size");
    imagePlaces_.emplace_back(base && size ? *base : 0, base && size ? *size : 0);
  }
  // Another report: its images and their files are its own.
  loadedImages_.clear();
  imageFiles_.clear();
  imageFileReadBudget_ = kImageFileReadBudget;
  return true;
}

const platform::Value* ZIRCRSSymbolResolver::loadedBinaryImageForPC(std::uint64_t address) const {
  for (std::size_t index = 0; index < imagePlaces_.size(); ++index) {
    const auto [base, size] = imagePlaces_[index];
    if (base <= address && address - base < size) {
      return &binaryImages_[index];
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

const ZIRCRSSymbolResolver::LoadedImage*
ZIRCRSSymbolResolver::loadedImage(const std::string& uuid) {
  auto found = loadedImages_.find(uuid);
  if (found == loadedImages_.end()) {
    // From the launch's one map of the images loaded now, shared by every report.
    std::optional<LoadedImage> image;
    if (auto loaded = ZIRCRSLoadedImages::shared().imageForUUID(uuid)) {
      image = LoadedImage{loaded->size, std::move(loaded->path)};
    }
    found = loadedImages_.emplace(uuid, std::move(image)).first;
  }
  return found->second ? &*found->second : nullptr;
}

bool ZIRCRSSymbolResolver::imageSources(std::uint64_t address, std::vector<ImageFileKey>* sources,
                                        std::uint64_t* imageOffset) {
  if (address == 0) {
    return false;
  }
  const platform::Value* entry = loadedBinaryImageForPC(address);
  if (entry == nullptr) {
    return false;
  }
  // Without a build id nothing tells that a file is the build that ran: names from another
  // build would look right and be wrong.
  const platform::Value* uuidValue = ZIRCRSSectionMember(*entry, "uuid");
  if (uuidValue == nullptr || !uuidValue->asString() || uuidValue->asString()->empty()) {
    return false;
  }
  const std::string& uuid = *uuidValue->asString();
  *imageOffset = address - imagePlaces_[entry - binaryImages_.data()].first;
  sources->clear();
  // The image as this process loaded it, when it did: its file may have moved since the crash.
  if (const LoadedImage* loaded = loadedImage(uuid)) {
    // The record of the earlier run may claim more than the image spans now: an address past
    // its code would be named from another image's table.
    if (*imageOffset >= loaded->size) {
      return false;
    }
    if (loaded->path) {
      sources->emplace_back(*loaded->path, uuid);
    }
  }
  const platform::Value* path = ZIRCRSSectionMember(*entry, "path");
  if (path != nullptr && path->asString()) {
    sources->emplace_back(*path->asString(), uuid);
  }
  return true;
}

ZIRCRSSymbolResolver::ImageFile*
ZIRCRSSymbolResolver::imageFile(const ImageFileKey& key,
                                const std::vector<std::uint64_t>& offsets) {
  ImageFile& file = imageFiles_[key];
  if (file.unusable) {
    return nullptr;
  }
  if (!file.launchAnswersTaken) {
    file.launchAnswersTaken = true;
    if (const std::optional<ZIRCRSELFFileVersion> version = ZIRCRSELFFileVersionAt(key.first)) {
      if (auto known = LaunchImageFileAnswers::shared().answersOf(key, *version)) {
        file.headerAddress = known->headerAddress;
        file.answers = std::move(known->answers);
      }
    }
  }
  std::vector<std::uint64_t> missing;
  for (const std::uint64_t offset : offsets) {
    if (!file.answers.contains(offset)) {
      missing.push_back(offset);
    }
  }
  if (missing.empty()) {
    return &file;
  }
  std::optional<ZIRCRSELFImageFile> read =
      ZIRCRSELFReadImageFile(key.first, key.second, missing, &imageFileReadBudget_);
  if (!read) {
    // A file that answered before and fails now has spent the report's budget: what it
    // answered stands, the rest stays unnamed and is not asked again.
    if (!file.headerAddress) {
      file.unusable = true;
      return nullptr;
    }
    for (const std::uint64_t offset : missing) {
      file.answers.emplace(offset, std::nullopt);
    }
    return &file;
  }
  LaunchImageFileAnswers::shared().add(key, *read, missing);
  file.headerAddress = read->identity.headerAddress;
  for (std::size_t index = 0; index < missing.size(); ++index) {
    file.answers.emplace(missing[index], std::move(read->symbols[index]));
  }
  return &file;
}

ZIRCRSSymbolResolver::ImageFile*
ZIRCRSSymbolResolver::firstReadableImageFile(const std::vector<ImageFileKey>& sources,
                                             const std::vector<std::uint64_t>& offsets) {
  for (const ImageFileKey& source : sources) {
    if (ImageFile* file = imageFile(source, offsets)) {
      return file;
    }
  }
  return nullptr;
}

void ZIRCRSSymbolResolver::prepareAddresses(const std::vector<std::uint64_t>& addresses) {
  std::map<std::vector<ImageFileKey>, std::vector<std::uint64_t>> offsetsBySources;
  std::vector<ImageFileKey> sources;
  for (const std::uint64_t address : addresses) {
    std::uint64_t imageOffset = 0;
    if (imageSources(address, &sources, &imageOffset) && !sources.empty()) {
      std::vector<std::uint64_t>& offsets = offsetsBySources[sources];
      const std::vector<std::uint64_t> lookUps = lookUpOffsets(imageOffset);
      offsets.insert(offsets.end(), lookUps.begin(), lookUps.end());
    }
  }
  for (auto& [imageSources, offsets] : offsetsBySources) {
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    firstReadableImageFile(imageSources, offsets);
  }
}

bool ZIRCRSSymbolResolver::updateStackFrame(ZIRStackFrame& frame, ZIRCRSFrameAddressKind kind) {
  std::vector<ImageFileKey> sources;
  std::uint64_t imageOffset = 0;
  if (!imageSources(frame.address(), &sources, &imageOffset)) {
    return false;
  }
  ImageFile* image = firstReadableImageFile(sources, lookUpOffsets(imageOffset));
  if (image == nullptr) {
    return false;
  }
  const std::uint64_t headerAddress = *image->headerAddress;
  std::uint64_t lookedUp = 0;
  if (__builtin_add_overflow(headerAddress, imageOffset, &lookedUp)) {
    return false;
  }
  const auto symbolAt = [&](std::uint64_t address) -> const ZIRCRSELFSymbol* {
    const auto answer = image->answers.find(address - headerAddress);
    return answer != image->answers.end() && answer->second ? &*answer->second : nullptr;
  };
  const ZIRCRSELFSymbol* symbol = symbolAt(lookedUp);
  // A return address past a call that never returns, at the very end of its function, lies in
  // the padding before the next function, which no symbol holds: the call is the byte before.
  if (symbol == nullptr && kind == ZIRCRSFrameAddressKind::returnAddress &&
      lookedUp > headerAddress) {
    lookedUp -= 1;
    symbol = symbolAt(lookedUp);
  }
  if (symbol == nullptr) {
    return false;
  }
  // A return address right at a symbol's start follows a call that ends the function before
  // it: the caller is the one a little before. Where a thread stopped is its own instruction.
  if (kind == ZIRCRSFrameAddressKind::returnAddress && symbol->start == lookedUp) {
    if (lookedUp - headerAddress < 2) {
      return false;
    }
    lookedUp -= 2;
    symbol = symbolAt(lookedUp);
    if (symbol == nullptr) {
      return false;
    }
  }
  frame.setSymbol(symbol->name);
  frame.setRawSymbol(symbol->name);
  if (symbol->start < lookedUp) {
    frame.setOffset(lookedUp - symbol->start);
  }
  const platform::Value* entry = loadedBinaryImageForPC(frame.address());
  const platform::Value* pathValue = ZIRCRSSectionMember(*entry, "path");
  if (pathValue != nullptr && pathValue->asString()) {
    const std::string& recordedPath = *pathValue->asString();
    const std::size_t slash = recordedPath.find_last_of('/');
    frame.setLibrary(slash == std::string::npos ? recordedPath : recordedPath.substr(slash + 1));
  }
  return true;
}
