// Rename fixtures: the files the rename flow's tests and benchmarks extract content from
// (images of given sizes, PDFs with given text, zipped documents), made on the spot.
#pragma once

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageWriter>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <libheif/heif.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <zip.h>

#include "platform/data.h"
#include "platform/files.h"

namespace rename_fixtures {

// Turns a failed atomic write into an exception naming the path, so a fixture that cannot be
// written stops the test instead of leaving it to run on a missing file.
inline void writeFile(const std::filesystem::path& path, const platform::Data& data) {
  if (!platform::writeFileAtomically(path, data)) {
    throw std::runtime_error("cannot write " + path.string());
  }
}

// Lets tests pass literal text; it is wrapped as Data and goes through the same atomic write and
// exception.
inline void writeFile(const std::filesystem::path& path, std::string_view text) {
  writeFile(path, platform::Data::fromString(text));
}

// Random pixels: the hardest case for a compressor, so the sizes are predictable.
inline QImage noiseImage(int width, int height, std::uint32_t seed = 1) {
  // Each pixel is opaque, with its low 24 bits drawn from a Mersenne Twister, so the same seed and
  // size always give the same pixels and the same encoded sizes.
  QImage image(width, height, QImage::Format_RGB32);
  std::mt19937 random(seed);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) row[x] = 0xff000000u | (random() & 0xffffffu);
  }
  return image;
}

// Smooth gradients with a little grain, which compress like a photograph.
inline QImage photoLikeImage(int width, int height) {
  QImage image(width, height, QImage::Format_RGB32);
  // The fixed seed makes every call with the same size produce identical pixels.
  std::mt19937 random(7);
  for (int y = 0; y < height; ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < width; ++x) {
      const int grain = static_cast<int>(random() % 16);
      // Each channel is a ramp across the image plus grain of 0 to 15, masked to one byte; for
      // example a ramp value of 250 with grain 10 gives 260 & 0xff = 4.
      row[x] = qRgb((x * 255 / width + grain) & 0xff, (y * 255 / height + grain) & 0xff,
                    ((x + y) * 127 / (width + height) + grain) & 0xff);
    }
  }
  return image;
}

// Quality -1 is the encoder's default.
inline platform::Data encodeImage(const QImage& image, const char* format, int quality = -1) {
  // Encodes into an in-memory buffer rather than a file; an unknown format or a failed write
  // throws with the format name.
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, format);
  writer.setQuality(quality);
  if (!writer.write(image)) throw std::runtime_error("cannot encode " + std::string(format));
  return platform::Data(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

inline std::uint32_t crc32(const std::uint8_t* bytes, std::size_t length) {
  // Bitwise reflected CRC-32 with polynomial 0xedb88320, the checksum PNG chunks use. `0u - (crc &
  // 1u)` is all ones when the low bit is set and zero otherwise, so the polynomial is XORed in
  // without a branch.
  std::uint32_t crc = 0xffffffffu;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A PNG of the image padded with a comment chunk to exactly `size` bytes.
inline platform::Data pngOfExactSize(const QImage& image, std::size_t size) {
  const platform::Data png = encodeImage(image, "png");
  // 25 bytes of IHDR are its 4-byte length, 4-byte type, 13 bytes of data and 4-byte CRC.
  constexpr std::size_t kAfterHeader = 8 + 25;  // signature, then the IHDR chunk
  const std::string keyword("Comment\0", 8);
  // A chunk costs 12 bytes of framing (length, type, CRC), and the keyword with its null separator
  // adds 8 more, so the smallest possible padding is 20 bytes.
  if (png.size() + 12 + keyword.size() > size) throw std::runtime_error("PNG already too large");
  std::vector<std::uint8_t> chunk;
  // The chunk's data covers everything except the 12 framing bytes; for a 1000-byte PNG and a
  // target of 1500, dataLength is 488 and the chunk is 4 + 4 + 488 + 4 = 500 bytes.
  const std::size_t dataLength = size - png.size() - 12;
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back((dataLength >> shift) & 0xff);
  for (char c : std::string("tEXt") + keyword) chunk.push_back(static_cast<std::uint8_t>(c));
  // Keeps the length, type and keyword, then fills the rest of the data with 'x' up to dataLength.
  chunk.resize(8 + dataLength, 'x');
  // The CRC covers the type and data but not the length field, hence the skip of the first 4
  // bytes.
  const std::uint32_t crc = crc32(chunk.data() + 4, chunk.size() - 4);
  for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back((crc >> shift) & 0xff);

  // The chunk goes right after IHDR because PNG requires IHDR to be the first chunk.
  std::vector<std::uint8_t> bytes(png.bytes(), png.bytes() + kAfterHeader);
  bytes.insert(bytes.end(), chunk.begin(), chunk.end());
  bytes.insert(bytes.end(), png.bytes() + kAfterHeader, png.bytes() + png.size());
  return platform::Data(std::move(bytes));
}

inline platform::Data encodeHEIC(const QImage& source) {
  // RGB888 gives 3 bytes per pixel, which matches the interleaved RGB plane.
  const QImage image = source.convertToFormat(QImage::Format_RGB888);
  heif_context* context = heif_context_alloc();
  heif_encoder* encoder = nullptr;
  heif_image* picture = nullptr;
  heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder);
  if (!encoder) throw std::runtime_error("no HEVC encoder");
  heif_image_create(image.width(), image.height(), heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                    &picture);
  heif_image_add_plane(picture, heif_channel_interleaved, image.width(), image.height(), 8);
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
  for (int y = 0; y < image.height(); ++y) {
    // Rows are copied one at a time because the heif plane's stride can be wider than width * 3.
    std::copy_n(image.constScanLine(y), image.width() * 3, plane + y * stride);
  }
  heif_encoder_set_lossy_quality(encoder, 80);
  const heif_error encoded = heif_context_encode_image(context, picture, encoder, nullptr, nullptr);
  platform::Data out;
  heif_writer writer{};
  writer.writer_api_version = 1;
  // A captureless lambda converts to the plain function pointer libheif expects, and it appends
  // each block to the Data passed in as userdata.
  writer.write = [](heif_context*, const void* data, size_t size, void* userdata) {
    static_cast<platform::Data*>(userdata)->append(data, size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
  };
  // The image is written only after a successful encode, and the heif objects are released before
  // any throw.
  if (encoded.code == heif_error_Ok) heif_context_write(context, &writer, &out);
  heif_image_release(picture);
  heif_encoder_release(encoder);
  heif_context_free(context);
  if (encoded.code != heif_error_Ok || out.empty()) throw std::runtime_error("cannot make HEIC");
  return out;
}

// A PDF whose pages hold the given lines, one text line each, in a standard font that needs
// no embedding. Text must not contain "(", ")" or "\". No pages gives a PDF of zero pages.
// Every page has the media box given as its four numbers (a US letter page by default).
inline std::string makeTextPDF(const std::vector<std::vector<std::string>>& pages,
                               const std::string& mediaBox = "0 0 612 792") {
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  // Object numbers come from call order: 1 is the catalog, 2 the page tree, 3 the font, then page
  // i is 4 + 2i with its content stream at 5 + 2i, which the kids list and the /Contents
  // references assume.
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
  object("<< /Type /Catalog /Pages 2 0 R >>");
  object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  for (std::size_t i = 0; i < pages.size(); ++i) {
    object("<< /Type /Page /Parent 2 0 R /MediaBox [" + mediaBox +
           "] /Resources << /Font << /F1 3 0 R >> >> /Contents " + std::to_string(5 + 2 * i) +
           " 0 R >>");
    // Helvetica at 6 points with 8 points of leading, starting at (20, 770); T* after each line
    // moves down one line.
    std::string content = "BT /F1 6 Tf 8 TL 20 770 Td";
    for (const std::string& line : pages[i]) content += " (" + line + ") Tj T*";
    content += " ET";
    // /Length must equal the exact byte count between "stream\n" and "\nendstream".
    object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
           "\nendstream");
  }
  const std::size_t xref = pdf.size();
  // Entry 0 is the head of the free list, and each xref entry is exactly 20 bytes, so entry[21]
  // leaves room for snprintf's null.
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

// A zip archive holding the named entries.
inline void writeZip(const std::filesystem::path& path,
                     const std::vector<std::pair<std::string, platform::Data>>& entries) {
  int error = 0;
  // ZIP_TRUNCATE replaces any archive already at the path.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("cannot create " + path.string());
  for (const auto& [name, data] : entries) {
    // With freep set to 0, libzip neither copies nor frees the buffer and reads it at zip_close,
    // so entries must stay alive until the archive is closed.
    zip_source_t* source = zip_source_buffer(archive, data.bytes(), data.size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0) {
      zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("cannot add " + name);
    }
  }
  // A failed zip_close leaves the archive open, so it is discarded to release it before throwing.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    throw std::runtime_error("cannot write " + path.string());
  }
}

}  // namespace rename_fixtures
