#include "crash/capture/ZIRCRSBinaryImage.h"

#include <cstring>

#include "crash/capture/ZIRCRSELFImage.h"
#include "crash/capture/ZIRCRSFile.h"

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
