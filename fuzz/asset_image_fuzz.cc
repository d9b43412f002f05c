// A picture file of the application's bundle as any bytes, through the PNG decoding the
// window draws its pictures with: nothing crashes, hangs or fills memory, and what comes back
// is either nothing or a picture within the bounded size, in the format the window draws.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "vilmo/widgets/PngImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const QImage image = look::decodePng(data, size);
  if (image.isNull()) return 0;
  fuzz::fuzzCheck(image.width() >= 1 && image.width() <= look::kLargestPngSide &&
                      image.height() >= 1 && image.height() <= look::kLargestPngSide,
                  "a picture is within the bounded size");
  fuzz::fuzzCheck(image.format() == QImage::Format_ARGB32, "a picture is 32-bit ARGB");
  return 0;
}
