#include "vilmo/widgets/PngImage.h"

#include <png.h>

namespace look {
namespace {

// Takes the picture begun in `image` to its pixels; frees what libpng holds on every path.
QImage finishPng(png_image& image) {
  struct Release {
    png_image& image;
    ~Release() { png_image_free(&image); }
  } release{image};
  if (image.width == 0 || image.height == 0 || image.width > kLargestPngSide ||
      image.height > kLargestPngSide) {
    return {};
  }
  // Qt's ARGB32 is one 32-bit word per pixel, so its byte order follows the machine's.
  image.format = Q_BYTE_ORDER == Q_LITTLE_ENDIAN ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;
  QImage pixels(static_cast<int>(image.width), static_cast<int>(image.height),
                QImage::Format_ARGB32);
  if (pixels.isNull()) return {};
  // Without a background colour, alpha is kept as it is stored; an 8-bit format keeps the
  // file's values rather than converting them to linear light.
  if (!png_image_finish_read(&image, nullptr, pixels.bits(),
                             static_cast<png_int_32>(pixels.bytesPerLine()), nullptr)) {
    return {};
  }
  return pixels;
}

}  // namespace

QImage decodePng(const std::uint8_t* bytes, std::size_t size) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!bytes || size == 0 || !png_image_begin_read_from_memory(&image, bytes, size)) {
    png_image_free(&image);
    return {};
  }
  return finishPng(image);
}

QImage readPngFile(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    png_image_free(&image);
    return {};
  }
  return finishPng(image);
}

}  // namespace look
