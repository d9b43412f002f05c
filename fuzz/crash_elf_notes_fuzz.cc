// An ELF file of any bytes, read for its build id as the crash reporter's tests read the
// program's own file, and the same bytes as a run of notes at both alignments. Exact copies, so
// a read past the end is seen; a build id found lies within the bytes. The same bytes once more
// as a loaded image whose headers the binary-image table reads: every read it asks for is
// checked against the bytes, and what it fills stays within its bounds.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "crash/capture/ZIRCRSELFImage.h"
#include "crash/capture/crashtime/ZIRCRSBinaryImage.h"
#include "fuzz/fuzz_input.h"

namespace {

void checkInside(const std::uint8_t* id, std::size_t length,
                 const std::vector<std::uint8_t>& bytes) {
  fuzz::fuzzCheck(id >= bytes.data() && length > 0 &&
                      length <= static_cast<std::size_t>(bytes.data() + bytes.size() - id),
                  "a build id lies in the bytes");
}

// The bytes as an image loaded at this address, linked at 0.
constexpr std::uintptr_t kLoadedImageBase = 0x7f0000000000;

struct LoadedImageBytes {
  const std::vector<std::uint8_t>* bytes;
  std::size_t reads;
};

bool readLoadedImage(const void* context, std::uintptr_t address, void* destination,
                     std::size_t length) {
  auto* image = static_cast<LoadedImageBytes*>(const_cast<void*>(context));
  ++image->reads;
  const std::size_t size = image->bytes->size();
  if (address < kLoadedImageBase || address - kLoadedImageBase > size ||
      length > size - (address - kLoadedImageBase)) {
    return false;  // as a read of unmapped memory fails
  }
  std::memcpy(destination, image->bytes->data() + (address - kLoadedImageBase), length);
  return true;
}

void checkLoadedImage(const std::vector<std::uint8_t>& bytes) {
  LoadedImageBytes image{&bytes, 0};
  ZIRCRSBinaryImageDetails details;
  std::memset(&details, 0, sizeof details);
  details.slice = ZIRCRSMachOSliceFromHeader(reinterpret_cast<const void*>(kLoadedImageBase));
  details.vmaddrSlide = static_cast<std::intptr_t>(kLoadedImageBase);
  ZIRCRSBinaryImageFillInImageDetailsFrom(&details, {readLoadedImage, &image});
  fuzz::fuzzCheck(details.node.baseAddress == 0 || details.node.baseAddress == kLoadedImageBase,
                  "the base is the header's address");
  const std::size_t uuidLength = strnlen(details.uuidString, sizeof details.uuidString);
  fuzz::fuzzCheck(uuidLength == 0 || uuidLength == 32, "a UUID is 32 digits or none");
  // The header, at most 256 program headers and one note read for each.
  fuzz::fuzzCheck(image.reads <= 1 + 2 * 256, "the headers' walk is bounded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::uint8_t> bytes(data, data + size);
  const std::uint8_t* id = nullptr;
  std::size_t length = 0;
  if (ZIRCRSELFFileFindBuildID(bytes.data(), bytes.size(), &id, &length)) {
    checkInside(id, length, bytes);
  }
  for (std::size_t alignment : {4, 8}) {
    if (ZIRCRSELFNotesFindBuildID(bytes.data(), bytes.size(), alignment, &id, &length)) {
      checkInside(id, length, bytes);
    }
  }
  checkLoadedImage(bytes);
  return 0;
}
