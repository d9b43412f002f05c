// An ELF file of any bytes, read for its build id as the crash reporter's tests read the
// program's own file, and the same bytes as a run of notes at both alignments. Exact copies, so
// a read past the end is seen; a build id found lies within the bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "crash/capture/ZIRCRSELFImage.h"
#include "fuzz/fuzz_input.h"

namespace {

void checkInside(const std::uint8_t* id, std::size_t length,
                 const std::vector<std::uint8_t>& bytes) {
  fuzz::fuzzCheck(id >= bytes.data() && length > 0 &&
                      length <= static_cast<std::size_t>(bytes.data() + bytes.size() - id),
                  "a build id lies in the bytes");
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
  return 0;
}
