// ZIRCRSSymbolResolver: turns an address of an earlier run's stack into a symbol of its image.
// The earlier run's binary-images record gives the image holding the address, its build id and
// its file; the image's file is the one loaded in this process with that build id, else the file
// the record names (a library this launch has not loaded, a plugin), read only when its build id
// is the recorded one. The address is moved into the file's addresses and named from the file's
// symbol table. Images loaded now are looked up in the launch's one map (ZIRCRSLoadedImages), and
// what a file's table answered is kept for the launch's later reports. Not for the crash path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crash/reports/models/ZIRCRSReportModels.h"
#include "crash/reports/processing/ZIRCRSELFSymbols.h"
#include "platform/value.h"

struct ZIRCRSBinaryImageDetails;

// What a frame's address is: where a thread stopped (the instruction pointer of a saved machine
// context), named as it is; or an address a call returns to, which belongs to the call just
// before it.
enum class ZIRCRSFrameAddressKind { stopPC, returnAddress };

class ZIRCRSSymbolResolver {
 public:
  // The "load" entries of the record at path that have a non-null "base" and "size", sorted by
  // "base"; false (with an error line when the file gives no sections) otherwise.
  bool loadBinaryImagesFromFile(const std::string& path);
  // The first entry, in that order, with base <= address < base + size.
  const platform::Value* loadedBinaryImageForPC(std::uint64_t address) const;
  // The details of the image loaded now whose UUID text is exactly the given one.
  bool fillInImageDetails(ZIRCRSBinaryImageDetails* details,
                          const std::optional<std::string>& uuid) const;
  // Every address of the report's frames, told before they are resolved: each image file is
  // then read once for all the frames that land in it, rather than once per frame.
  void prepareAddresses(const std::vector<std::uint64_t>& addresses);
  // A frame for the address with its symbol, offset and library; none when it cannot be resolved.
  std::optional<ZIRStackFrame>
  frameForAddress(std::uint64_t address,
                  ZIRCRSFrameAddressKind kind = ZIRCRSFrameAddressKind::returnAddress);
  bool updateStackFrame(ZIRStackFrame& frame,
                        ZIRCRSFrameAddressKind kind = ZIRCRSFrameAddressKind::returnAddress);

  const std::vector<platform::Value>& binaryImages() const { return binaryImages_; }

  // Bytes of image files read for one report, at most: a record may name any number of
  // images, and any file for each.
  static constexpr std::uint64_t kImageFileReadBudget = 256ull << 20;

 private:
  // The image loaded now with a build id: how far it reaches and its file.
  struct LoadedImage {
    std::uint64_t size;
    std::optional<std::string> path;
  };
  // What one file has answered for an image: the symbol holding each offset asked for so far.
  struct ImageFile {
    bool unusable = false;
    // Whether what the launch's earlier reports learnt from the file was looked for.
    bool launchAnswersTaken = false;
    std::optional<std::uint64_t> headerAddress;
    std::map<std::uint64_t, std::optional<ZIRCRSELFSymbol>> answers;
  };
  using ImageFileKey = std::pair<std::string, std::string>;

  const LoadedImage* loadedImage(const std::string& uuid);
  // The files that may name the address's image, in the order they are tried, and the address
  // less the image's base; none when the address cannot be resolved.
  bool imageSources(std::uint64_t address, std::vector<ImageFileKey>* sources,
                    std::uint64_t* imageOffset);
  // The file with answers for every one of the offsets, reading those it lacks in one pass;
  // null when it cannot be read or is another build.
  ImageFile* imageFile(const ImageFileKey& key, const std::vector<std::uint64_t>& offsets);
  ImageFile* firstReadableImageFile(const std::vector<ImageFileKey>& sources,
                                    const std::vector<std::uint64_t>& offsets);

  std::vector<platform::Value> binaryImages_;
  // Each entry's "base" and "size", read once.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> imagePlaces_;
  std::map<std::string, std::optional<LoadedImage>> loadedImages_;
  std::map<ImageFileKey, ImageFile> imageFiles_;
  std::uint64_t imageFileReadBudget_ = kImageFileReadBudget;
};
