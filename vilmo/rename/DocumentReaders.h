// DocumentReaders: PDF and HEIF reading, kept in modules of their own (built beside the
// application) that are loaded the first time a file of that kind is read. The libraries
// under them and their codecs are a large share of what a process maps; the application
// starts without them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

class QImage;

// An open PDF document of the PDF module.
struct PdfDocument;

// A page drawn larger than this many pixels draws as a null image: a few bytes of PDF can ask
// for a page of any size, which would take gigabytes and many seconds to draw. An A0 poster at
// one pixel per point takes half of it.
inline constexpr long long kLargestRenderedPagePixels = 1LL << 24;

// The PDF module's functions. A page that cannot be made reads as no text and draws as a
// null image.
struct PdfReader {
  // Null for a file that cannot be opened or is locked; the library's complaints stay quiet.
  PdfDocument* (*openFile)(const std::string& path);
  // The same for bytes in memory, which must outlive the document.
  PdfDocument* (*openData)(const char* bytes, int size);
  void (*close)(PdfDocument* document);
  int (*pageCount)(const PdfDocument& document);
  // The page's text as UTF-8, each line closed by a newline and the page by a form feed.
  std::optional<std::string> (*pageText)(const PdfDocument& document, int index);
  // The page's media box at one pixel per point (sizes truncated), antialiased, in ARGB32.
  QImage (*renderMediaBox)(const PdfDocument& document, int index);
  // The whole page at the given resolution, antialiased, in the library's own pixel format.
  QImage (*renderPage)(const PdfDocument& document, int index, double dpi);
};

// The HEIF module's functions.
struct HeifReader {
  // Whether the first bytes of a file are those of a HEIF image the library decodes.
  bool (*isSupported)(const std::uint8_t* bytes, std::size_t size);
  // The primary image as RGB, none when it cannot be decoded.
  std::optional<QImage> (*decode)(const std::uint8_t* bytes, std::size_t size);
};

// The modules' tables, each loaded on its first use; null when the module cannot be loaded
// (its file is missing or its libraries are), which callers treat as a file they cannot read.
const PdfReader* pdfReader();
const HeifReader* heifReader();

// The table a module exports under the name `entry`, or null when the file cannot be loaded
// or has no such entry. A loaded module stays loaded.
const void* loadModuleTable(const std::filesystem::path& module, const char* entry);

// The module entries' names.
inline constexpr char kPdfReaderEntry[] = "vilmoPdfReader";
inline constexpr char kHeifReaderEntry[] = "vilmoHeifReader";
