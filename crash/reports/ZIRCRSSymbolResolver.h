// ZIRCRSSymbolResolver: turns a return address of an earlier run into a symbol of the image
// loaded now. The earlier run's binary-images record gives the image holding the address and its
// build id; the same image is looked up among those loaded in this process by that id, the
// address moved to where that image lies now, and its symbol read from the image file's symbol
// table. Not for the crash path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crash/reports/ZIRCRSELFSymbols.h"
#include "crash/reports/ZIRCRSReportModels.h"
#include "platform/value.h"

struct ZIRCRSBinaryImageDetails;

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
  std::optional<ZIRStackFrame> frameForAddress(std::uint64_t address);
  bool updateStackFrame(ZIRStackFrame& frame);

  const std::vector<platform::Value>& binaryImages() const { return binaryImages_; }

 private:
  // The symbols of the loaded image file at path, read once; null when it has none.
  const std::vector<ZIRCRSELFSymbol>* symbolsForImage(const std::string& path);

  std::vector<platform::Value> binaryImages_;
  std::map<std::string, std::optional<std::vector<ZIRCRSELFSymbol>>> symbolsByPath_;
};
