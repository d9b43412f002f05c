// ZIRCRSSymbolResolver: turns an address of an earlier run's stack into a symbol of its image.
// The earlier run's binary-images record gives the image holding the address, its build id and
// its file; the image's file is the one loaded in this process with that build id, else the file
// the record names (a library this launch has not loaded, a plugin), read only when its build id
// is the recorded one. The address is moved into the file's addresses and named from the file's
// symbol table. Not for the crash path.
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
  // The file at path read for the image with the build id, once per report; null when it cannot
  // be read or is another build.
  const ZIRCRSELFImageFile* imageFile(const std::string& path, const std::string& uuid);

  std::vector<platform::Value> binaryImages_;
  std::map<std::pair<std::string, std::string>, std::optional<ZIRCRSELFImageFile>> imageFiles_;
  std::uint64_t imageFileReadBudget_ = kImageFileReadBudget;
};
