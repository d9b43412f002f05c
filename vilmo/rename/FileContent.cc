#include "vilmo/rename/FileContent.h"

#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

#include "platform/dispatch.h"
#include "platform/files.h"
#include "platform/shared_library.h"
#include "platform/text.h"
#include "vilmo/rename/DocumentReaders.h"
#include "vilmo/rename/FileTypes.h"

namespace {

constexpr const char* kUnableToOpenPDF = "Unable to open PDF file";
// Pictures are decoded whole before they are re-encoded; this lets a photo of 100 megapixels
// through where the image reader's default of 128 MB stops at about 32.
constexpr int kDecodeAllocationLimitMB = 512;
constexpr int kLargestJPEGSide = 65500;
// An embedded preview larger than this is not a preview.
constexpr zip_uint64_t kLargestEmbeddedPreview = 64u << 20;
// A picture file larger than this is not read: its pixels could not be decoded within the
// budget above, and it is far too large to be sent as it is.
constexpr std::size_t kLargestPictureFile = std::size_t{kDecodeAllocationLimitMB} << 20;
// Text files are read in pieces of this size, so that a file of any size is checked for UTF-8
// without being held whole; the prefix sent is taken from the first piece, which holds the
// prefix's characters unless they average hundreds of bytes each.
constexpr std::size_t kTextPiece = 1u << 20;

bool contains(const std::vector<ContentType>& types, const ContentType& type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

struct CloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, CloseFile>;

// The whole file, or none when it cannot be read or holds more than `limit` bytes.
std::optional<platform::Data> readFileAtMost(const std::filesystem::path& path, std::size_t limit) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  // Refused before anything is held; the reads below keep to the limit if the file grows.
  struct stat status {};
  if (::fstat(::fileno(file.get()), &status) != 0 || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) > limit) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(static_cast<std::size_t>(status.st_size));
  std::uint8_t piece[1 << 16];
  while (const std::size_t read = std::fread(piece, 1, sizeof piece, file.get())) {
    if (read > limit - bytes.size()) return std::nullopt;
    bytes.insert(bytes.end(), piece, piece + read);
  }
  if (std::ferror(file.get())) return std::nullopt;
  return platform::Data(std::move(bytes));
}

// Where the bytes stop being whole characters: before a sequence the end cuts short.
std::size_t wholeCharactersEnd(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? bytes.size() - back : bytes.size();
  }
  return bytes.size();
}

// The text file's first kTextPiece bytes (cut at a character), none when the file cannot be
// read or any part of it is not UTF-8.
std::optional<std::string> readTextFileStart(const std::filesystem::path& path) {
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return std::nullopt;
  std::optional<std::string> start;
  std::string pending;
  std::string piece(kTextPiece, '\0');
  while (const std::size_t read = std::fread(piece.data(), 1, piece.size(), file.get())) {
    pending.append(piece, 0, read);
    // A character cut by the piece's end is checked whole with the next piece.
    const std::size_t whole = wholeCharactersEnd(pending);
    if (!platform::text::isValidUTF8(std::string_view(pending).substr(0, whole))) {
      return std::nullopt;
    }
    if (!start) start = pending.substr(0, whole);
    pending.erase(0, whole);
  }
  if (std::ferror(file.get()) || !platform::text::isValidUTF8(pending)) return std::nullopt;
  return start.value_or(std::string());
}

// An empty reduced image says nothing about the file.
std::optional<FileContent> imageContent(platform::Data jpeg) {
  if (jpeg.empty()) return std::nullopt;
  return FileContent{"image", std::move(jpeg)};
}

std::optional<FileContent> reducedImageContent(platform::Data jpeg) {
  if (jpeg.size() <= kImageSizeLimit) return imageContent(std::move(jpeg));
  return imageContent(shrinkJPEGData(jpeg));
}

FileContent textContent(std::string_view text, std::size_t prefix) {
  return FileContent{"text",
                     platform::Data::fromString(platform::text::characterPrefix(text, prefix))};
}

// --- Images ---

void allowLargeImages() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (QImageReader::allocationLimit() < kDecodeAllocationLimitMB) {
      QImageReader::setAllocationLimit(kDecodeAllocationLimitMB);
    }
  });
}

// The first image in the bytes, as stored: no rotation from metadata is applied.
std::optional<QImage> decodeImage(const platform::Data& bytes) {
  allowLargeImages();
  QByteArray array = QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.bytes()),
                                             static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&array);
  if (!buffer.open(QIODevice::ReadOnly)) return std::nullopt;
  QImageReader reader(&buffer);
  reader.setAutoTransform(false);
  const QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  // Only the pixels are re-encoded: the encoder would otherwise carry the file's text chunks
  // and comments, of any size, into every JPEG.
  QImage pixels =
      QImage(image.constBits(), image.width(), image.height(), image.bytesPerLine(), image.format())
          .copy();
  pixels.setColorTable(image.colorTable());
  pixels.setColorSpace(image.colorSpace());
  return pixels;
}

std::optional<QImage> decodeHEIF(const platform::Data& bytes) {
  const HeifReader* reader = heifReader();
  if (!reader) return std::nullopt;
  return reader->decode(bytes.bytes(), bytes.size());
}

// Every HEIF file starts with its file-type box; other pictures are told apart without
// loading the HEIF library.
bool isHEIF(const platform::Data& bytes) {
  static constexpr std::string_view kFileTypeBox = "ftyp";
  if (bytes.size() < 8 ||
      std::string_view(reinterpret_cast<const char*>(bytes.bytes()) + 4, 4) != kFileTypeBox) {
    return false;
  }
  const HeifReader* reader = heifReader();
  return reader && reader->isSupported(bytes.bytes(), bytes.size());
}

// Quality from 0.0 to 1.0 as the encoder's 0 to 100; below zero, the encoder's default.
std::optional<platform::Data> encodeJPEG(const QImage& image, double quality) {
  QByteArray encoded;
  QBuffer buffer(&encoded);
  if (!buffer.open(QIODevice::WriteOnly)) return std::nullopt;
  // Larger pictures are refused by the encoder, which would also say so on standard error.
  if (image.width() > kLargestJPEGSide || image.height() > kLargestJPEGSide) return std::nullopt;
  QImageWriter writer(&buffer, "jpeg");
  if (quality >= 0) {
    writer.setQuality(static_cast<int>(std::clamp<long>(std::lround(quality * 100), 0, 100)));
  }
  if (!writer.write(image)) return std::nullopt;
  return platform::Data(encoded.constData(), static_cast<std::size_t>(encoded.size()));
}

// --- PDF ---

struct ClosePDF {
  void operator()(PdfDocument* document) const { pdfReader()->close(document); }
};
using PDF = std::unique_ptr<PdfDocument, ClosePDF>;

PDF openPDF(const std::filesystem::path& url) {
  const PdfReader* reader = pdfReader();
  if (!reader) return nullptr;
  return PDF(reader->openFile(url.string()));
}

// The bytes must outlive the document.
PDF openPDF(const platform::Data& pdf) {
  const PdfReader* reader = pdfReader();
  if (!reader || pdf.empty() || pdf.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  return PDF(
      reader->openData(reinterpret_cast<const char*>(pdf.bytes()), static_cast<int>(pdf.size())));
}

std::string pdfDocumentText(const PdfDocument& document) {
  const PdfReader& reader = *pdfReader();
  std::string text;
  const int pages = std::min(kPDFPagesReadForText, reader.pageCount(document));
  for (int index = 0; index < pages; ++index) {
    const std::optional<std::string> utf8 = reader.pageText(document, index);
    if (!utf8) continue;
    std::string_view pageText(*utf8);
    // The library closes every line with a newline and the page with a form feed; the page's
    // own text ends before them.
    while (!pageText.empty() && (pageText.back() == '\f' || pageText.back() == '\n')) {
      pageText.remove_suffix(1);
    }
    text.append(pageText);
  }
  return text;
}

std::optional<FileContent> firstPageContent(const PdfDocument& document) {
  const PdfReader& reader = *pdfReader();
  if (reader.pageCount(document) < 1) return std::nullopt;
  // The page drawn at one pixel per point over its media box, as a JPEG at the encoder's
  // default quality.
  const QImage page = reader.renderMediaBox(document, 0);
  if (page.isNull()) return std::nullopt;
  std::optional<platform::Data> jpeg = encodeJPEG(page, -1);
  if (!jpeg) return std::nullopt;
  return reducedImageContent(std::move(*jpeg));
}

// Opaque RGB rows of the image, transparent parts laid over white paper.
QByteArray rgbSamples(const QImage& image) {
  const int width = image.width();
  const int height = image.height();
  QByteArray samples;
  samples.resize(static_cast<qsizetype>(width) * height * 3);
  auto* out = reinterpret_cast<uchar*>(samples.data());
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < width; ++x) {
      const QRgb pixel = row[x];
      const int alpha = qAlpha(pixel);
      for (int channel : {qRed(pixel), qGreen(pixel), qBlue(pixel)}) {
        *out++ = static_cast<uchar>((channel * alpha + 255 * (255 - alpha) + 127) / 255);
      }
    }
  }
  return samples;
}

// --- Document thumbnails ---

std::vector<std::string> previewEntryNames(const ContentType& type) {
  if (type == ContentType::docx()) {
    return {"docProps/thumbnail.jpeg", "docProps/thumbnail.jpg", "docProps/thumbnail.png"};
  }
  if (type == ContentType::pages()) return {"preview.jpg", "QuickLook/Thumbnail.jpg"};
  return {};
}

constexpr const char* kZipLibraryName = "libzip.so.4";

// The archive reader's entry points, from the library loaded the first time a document's
// embedded preview is looked for: linked, it and the libraries under it (libcrypto among
// them) would be loaded and relocated at every start.
struct ZipRoutines {
  decltype(&::zip_open) open;
  decltype(&::zip_discard) discard;
  decltype(&::zip_name_locate) nameLocate;
  decltype(&::zip_stat_init) statInit;
  decltype(&::zip_stat_index) statIndex;
  decltype(&::zip_fopen_index) fopenIndex;
  decltype(&::zip_fread) fread;
  decltype(&::zip_fclose) fclose;
};

// None when the library is missing: documents then have no embedded preview.
const ZipRoutines* zipRoutines() {
  static const ZipRoutines* const loaded = []() -> const ZipRoutines* {
    static const platform::SharedLibrary library(kZipLibraryName);
    static ZipRoutines found;
    const bool complete =
        library.resolve(found.open, "zip_open") && library.resolve(found.discard, "zip_discard") &&
        library.resolve(found.nameLocate, "zip_name_locate") &&
        library.resolve(found.statInit, "zip_stat_init") &&
        library.resolve(found.statIndex, "zip_stat_index") &&
        library.resolve(found.fopenIndex, "zip_fopen_index") &&
        library.resolve(found.fread, "zip_fread") && library.resolve(found.fclose, "zip_fclose");
    return complete ? &found : nullptr;
  }();
  return loaded;
}

std::optional<platform::Data> readZipEntry(const ZipRoutines& zip, zip_t* archive,
                                           const std::string& name) {
  const zip_int64_t index = zip.nameLocate(archive, name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  zip_stat_t stat;
  zip.statInit(&stat);
  if (zip.statIndex(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0 ||
      !(stat.valid & ZIP_STAT_SIZE) || stat.size > kLargestEmbeddedPreview) {
    return std::nullopt;
  }
  std::unique_ptr<zip_file_t, decltype(zip.fclose)> file(
      zip.fopenIndex(archive, static_cast<zip_uint64_t>(index), 0), zip.fclose);
  if (!file) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(stat.size));
  if (zip.fread(file.get(), bytes.data(), bytes.size()) != static_cast<zip_int64_t>(bytes.size())) {
    return std::nullopt;
  }
  return platform::Data(std::move(bytes));
}

std::optional<QImage> fittedThumbnail(const platform::Data& encoded) {
  std::optional<QImage> image = decodeImage(encoded);
  if (!image) return std::nullopt;
  if (image->width() > kThumbnailSide || image->height() > kThumbnailSide) {
    *image = image->scaled(kThumbnailSide, kThumbnailSide, Qt::KeepAspectRatio,
                           Qt::SmoothTransformation);
  }
  return image;
}

void previewThumbnailGenerator(const std::filesystem::path& url, ThumbnailCompletion completion) {
  platform::Queue::global(platform::Queue::QoS::UserInitiated)
      ->async([url, completion = std::move(completion)] {
        std::optional<platform::Data> preview = embeddedDocumentPreview(url);
        std::optional<QImage> image = preview ? fittedThumbnail(*preview) : std::nullopt;
        completion(image.value_or(QImage()));
      });
}

std::mutex& generatorMutex() {
  static std::mutex mutex;
  return mutex;
}

// Never destroyed: a thumbnail may still be under way on a worker while the process exits.
ThumbnailGenerator& installedGenerator() {
  static auto* const generator = new ThumbnailGenerator;
  return *generator;
}

ThumbnailGenerator currentGenerator() {
  std::lock_guard<std::mutex> lock(generatorMutex());
  if (installedGenerator()) return installedGenerator();
  return &previewThumbnailGenerator;
}

}  // namespace

std::optional<FileContent> extractFileContent(const std::filesystem::path& url) {
  const std::optional<ContentType> type = contentTypeOfFile(url);
  if (!type) return std::nullopt;

  if (contains(imageFileTypes(), *type)) {
    std::optional<platform::Data> bytes = readFileAtMost(url, kLargestPictureFile);
    if (!bytes) return std::nullopt;
    if (bytes->size() <= kImageSizeLimit) return FileContent{"image", std::move(*bytes)};
    return imageContent(shrinkJPEGData(*bytes));
  }
  if (contains(convertibleImageTypes(), *type)) {
    std::optional<platform::Data> jpeg = jpegDataFromImageFile(url);
    if (!jpeg) return std::nullopt;
    return reducedImageContent(std::move(*jpeg));
  }
  if (type->conformsTo(ContentType::plainText())) {
    const std::optional<std::string> text = readTextFileStart(url);
    if (!text) return std::nullopt;
    return textContent(*text, kPlainTextPrefix);
  }
  if (contains(pdfFileTypes(), *type)) return pdfContentFromURL(url);
  if (contains(documentFileTypes(), *type)) {
    std::optional<platform::Data> thumbnail = generateThumbnail(url);
    if (!thumbnail) return std::nullopt;
    return pdfContentFromData(*thumbnail);
  }
  return std::nullopt;
}

platform::Data shrinkJPEGData(const platform::Data& input, std::size_t sizeLimit) {
  platform::Data current = input;
  double quality = kStartQuality;
  // Every pass encodes the same decoded input, so it is decoded once.
  bool decoded = false;
  std::optional<QImage> image;
  while (current.size() > sizeLimit && quality > 0) {
    if (!decoded) {
      image = decodeImage(input);
      decoded = true;
    }
    current = image ? encodeJPEG(*image, quality).value_or(platform::Data()) : input;
    quality -= kQualityStep;
  }
  return current;
}

std::optional<platform::Data> jpegDataFromImageFile(const std::filesystem::path& url) {
  std::optional<platform::Data> bytes = readFileAtMost(url, kLargestPictureFile);
  if (!bytes) return std::nullopt;
  std::optional<QImage> image = isHEIF(*bytes) ? decodeHEIF(*bytes) : decodeImage(*bytes);
  if (!image) return std::nullopt;
  return encodeJPEG(*image, -1);
}

std::string pdfText(const std::filesystem::path& url) {
  PDF document = openPDF(url);
  if (!document) return kUnableToOpenPDF;
  return pdfDocumentText(*document);
}

std::optional<FileContent> pdfContentFromURL(const std::filesystem::path& url) {
  const std::string text = pdfText(url);
  if (platform::text::characterCount(text) > kPDFTextThreshold) {
    return textContent(text, kPDFFileTextPrefix);
  }
  PDF document = openPDF(url);
  if (!document) return std::nullopt;
  return firstPageContent(*document);
}

std::optional<FileContent> pdfContentFromData(const platform::Data& pdf) {
  PDF document = openPDF(pdf);
  if (!document) return std::nullopt;
  const std::string text = pdfDocumentText(*document);
  if (platform::text::characterCount(text) > kPDFTextThreshold) {
    return textContent(text, kDocumentTextPrefix);
  }
  return firstPageContent(*document);
}

std::optional<platform::Data> pdfDataFromImage(const QImage& image) {
  if (image.isNull() || image.width() <= 0 || image.height() <= 0) return std::nullopt;
  const std::string width = std::to_string(image.width());
  const std::string height = std::to_string(image.height());
  // The compressor's output starts with four bytes of length; a PDF stream takes the zlib
  // data that follows.
  const QByteArray compressed = qCompress(rgbSamples(image)).mid(4);
  const std::string drawing = "q\n" + width + " 0 0 " + height + " 0 0 cm\n/Im0 Do\nQ\n";

  std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  auto beginObject = [&] {
    offsets.push_back(pdf.size());
    pdf += std::to_string(offsets.size()) + " 0 obj\n";
  };
  beginObject();
  pdf += "<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
  beginObject();
  pdf += "<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n";
  beginObject();
  pdf += "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + " " + height +
         "] /Resources << /XObject << /Im0 4 0 R >> >> /Contents 5 0 R >>\nendobj\n";
  beginObject();
  pdf += "<< /Type /XObject /Subtype /Image /Width " + width + " /Height " + height +
         " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
         std::to_string(compressed.size()) + " >>\nstream\n";
  pdf.append(compressed.constData(), static_cast<std::size_t>(compressed.size()));
  pdf += "\nendstream\nendobj\n";
  beginObject();
  pdf += "<< /Length " + std::to_string(drawing.size()) + " >>\nstream\n" + drawing +
         "endstream\nendobj\n";

  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) {
    char entry[21];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
    pdf += entry;
  }
  pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return platform::Data::fromString(pdf);
}

std::optional<platform::Data> embeddedDocumentPreview(const std::filesystem::path& url) {
  const std::optional<ContentType> type = contentTypeOfFile(url);
  if (!type) return std::nullopt;
  const std::vector<std::string> names = previewEntryNames(*type);
  if (names.empty()) return std::nullopt;

  bool isPackage = false;
  if (platform::fileExists(url, &isPackage) && isPackage) {
    for (const std::string& name : names) {
      if (std::optional<platform::Data> bytes =
              readFileAtMost(url / name, kLargestEmbeddedPreview)) {
        return bytes;
      }
    }
    return std::nullopt;
  }

  const ZipRoutines* zip = zipRoutines();
  if (zip == nullptr) return std::nullopt;
  int error = 0;
  std::unique_ptr<zip_t, decltype(zip->discard)> archive(zip->open(url.c_str(), ZIP_RDONLY, &error),
                                                         zip->discard);
  if (!archive) return std::nullopt;
  for (const std::string& name : names) {
    if (std::optional<platform::Data> bytes = readZipEntry(*zip, archive.get(), name)) {
      return bytes;
    }
  }
  return std::nullopt;
}

ThumbnailGenerator setThumbnailGenerator(ThumbnailGenerator generator) {
  std::lock_guard<std::mutex> lock(generatorMutex());
  ThumbnailGenerator previous = std::move(installedGenerator());
  installedGenerator() = std::move(generator);
  return previous;
}

std::optional<platform::Data> generateThumbnail(const std::filesystem::path& url,
                                                double timeoutSeconds) {
  // Shared with the completion, which may come after this call has stopped waiting.
  struct ResultBox {
    std::mutex mutex;
    std::optional<platform::Data> pdf;
  };
  auto box = std::make_shared<ResultBox>();
  platform::Semaphore done(0);

  currentGenerator()(url, [box, done](const QImage& thumbnail) mutable {
    std::optional<platform::Data> pdf = pdfDataFromImage(thumbnail);
    {
      std::lock_guard<std::mutex> lock(box->mutex);
      box->pdf = std::move(pdf);
    }
    done.signal();
  });

  if (!done.wait(timeoutSeconds)) return std::nullopt;
  std::lock_guard<std::mutex> lock(box->mutex);
  return std::move(box->pdf);
}
