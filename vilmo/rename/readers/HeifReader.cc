// The HEIF module: the HEIF library behind the table the extraction layer decodes HEIC
// pictures through.
#include <QImage>
#include <algorithm>
#include <libheif/heif.h>
#include <memory>

#include "vilmo/rename/DocumentReaders.h"

namespace heif_module {

bool isSupported(const std::uint8_t* bytes, std::size_t size) {
  // The file-type check needs only the start of the file, so at most 64 bytes are passed, which
  // also keeps the length within an int.
  const int probe = static_cast<int>(std::min<std::size_t>(size, 64));
  return heif_check_filetype(bytes, probe) == heif_filetype_yes_supported;
}

std::optional<QImage> decode(const std::uint8_t* bytes, std::size_t size) {
  std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(),
                                                                      &heif_context_free);
  if (!context) return std::nullopt;
  // The context reads without copying, so bytes must stay valid until the context is freed when
  // this function returns.
  if (heif_context_read_from_memory_without_copy(context.get(), bytes, size, nullptr).code !=
      heif_error_Ok) {
    return std::nullopt;
  }
  heif_image_handle* rawHandle = nullptr;
  if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(
      rawHandle, &heif_image_handle_release);
  heif_image* rawImage = nullptr;
  // The primary image is decoded to interleaved 8-bit RGB, which matches QImage's RGB888 layout
  // when given the plane's own stride.
  if (heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                        nullptr)
          .code != heif_error_Ok) {
    return std::nullopt;
  }
  std::unique_ptr<heif_image, decltype(&heif_image_release)> image(rawImage, &heif_image_release);
  int stride = 0;
  const uint8_t* pixels =
      heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
  const int width = heif_image_get_width(image.get(), heif_channel_interleaved);
  const int height = heif_image_get_height(image.get(), heif_channel_interleaved);
  if (!pixels || width <= 0 || height <= 0) return std::nullopt;
  // The decoder owns the pixels: copy them out.
  return QImage(pixels, width, height, stride, QImage::Format_RGB888).copy();
}

// The table pairs the probe with the decoder; vilmoHeifReader returns it as an untyped pointer
// under an unmangled name, with default visibility so that it is exported from the library.
constexpr HeifReader kReader = {&isSupported, &decode};

}  // namespace heif_module

extern "C" __attribute__((visibility("default"))) const void* vilmoHeifReader() {
  return &heif_module::kReader;
}
