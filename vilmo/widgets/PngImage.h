// PngImage: the bundle's PNG pictures decoded by libpng itself, without Qt's image reader,
// which surveys every image-format plugin on disk before it settles on its own PNG decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include <QImage>

namespace look {

// No side of a picture is longer: the bundle's largest is 208 pixels.
inline constexpr int kLargestPngSide = 2048;

// The picture as Qt's reader gives an 8-bit PNG: 32-bit ARGB, alpha not premultiplied. A null
// image for bytes that are not a whole PNG, or for a picture with a side longer than
// kLargestPngSide, refused before its pixels are held.
QImage decodePng(const std::uint8_t* bytes, std::size_t size);
// The same for the file, read as it is decoded.
QImage readPngFile(const std::filesystem::path& path);

}  // namespace look
