// The PDF module: the PDF library behind the table the extraction layer and the preview
// window read PDF files through.
#include <QImage>
#include <memory>
#include <mutex>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include "vilmo/rename/DocumentReaders.h"

// Wraps the library's document so that the table's functions can pass it as a plain pointer;
// whoever opened it owns it, and only close frees it.
struct PdfDocument {
  std::unique_ptr<poppler::document> document;
};

namespace pdf_module {

// Failures are silent here; the library would otherwise print them.
void quietLibrary() {
  // call_once installs the silent handler once per process, even when documents are opened on
  // several threads.
  static std::once_flag once;
  std::call_once(
      once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// Takes ownership of whatever the loader returned: a null or password-locked document is freed
// here and reported as nullptr.
PdfDocument* adopt(poppler::document* opened) {
  std::unique_ptr<poppler::document> document(opened);
  if (!document || document->is_locked()) return nullptr;
  return new PdfDocument{std::move(document)};
}

PdfDocument* openFile(const std::string& path) {
  quietLibrary();
  return adopt(poppler::document::load_from_file(path));
}

PdfDocument* openData(const char* bytes, int size) {
  quietLibrary();
  return adopt(poppler::document::load_from_raw_data(bytes, size));
}

void close(PdfDocument* document) { delete document; }

// Expects a document from openFile or openData, whose wrapped document is never null.
int pageCount(const PdfDocument& document) { return document.document->pages(); }

std::optional<std::string> pageText(const PdfDocument& document, int index) {
  std::unique_ptr<poppler::page> page(document.document->create_page(index));
  // An index with no page, as create_page reports it, gives nullopt.
  if (!page) return std::nullopt;
  const poppler::byte_array utf8 = page->text().to_utf8();
  return std::string(utf8.data(), utf8.size());
}

// Pages are drawn only within the pixel budget; the library would try any size it is asked.
bool fitsPixelBudget(double width, double height) {
  // The product is taken in double, so 100000 by 100000 pixels cannot overflow an int before the
  // comparison.
  return width * height <= static_cast<double>(kLargestRenderedPagePixels);
}

// An area of -1s is the whole page.
poppler::image render(const poppler::page& page, poppler::page_renderer& renderer, double dpi,
                      int x, int y, int width, int height) {
  renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
  renderer.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  return renderer.render_page(&page, dpi, dpi, x, y, width, height);
}

// Renders the media box at 72 DPI, one pixel per point, so a 612 by 792 point page gives a 612 by
// 792 image. Sizes are truncated to whole pixels, and an empty page, one over the budget, or
// output that is not ARGB32 gives a null image.
QImage renderMediaBox(const PdfDocument& document, int index) {
  std::unique_ptr<poppler::page> page(document.document->create_page(index));
  if (!page) return {};
  const poppler::rectf box = page->page_rect(poppler::media_box);
  const int width = static_cast<int>(box.width());
  const int height = static_cast<int>(box.height());
  if (width <= 0 || height <= 0 || !fitsPixelBudget(width, height)) return {};
  poppler::page_renderer renderer;
  renderer.set_image_format(poppler::image::format_argb32);
  poppler::image rendered = render(*page, renderer, 72, 0, 0, width, height);
  // The format set on the renderer is checked again, since the pixels are read as ARGB32 below.
  if (!rendered.is_valid() || rendered.format() != poppler::image::format_argb32) return {};
  // The renderer owns the pixels: copy them out.
  return QImage(reinterpret_cast<const uchar*>(rendered.const_data()), rendered.width(),
                rendered.height(), rendered.bytes_per_row(), QImage::Format_ARGB32)
      .copy();
}

QImage renderPage(const PdfDocument& document, int index, double dpi) {
  std::unique_ptr<poppler::page> page(document.document->create_page(index));
  if (!page) return {};
  // The whole page is its crop box, at the resolution's pixels per point.
  const poppler::rectf box = page->page_rect(poppler::crop_box);
  // A point is 1/72 inch: at 144 DPI a 612 by 792 point crop box becomes 1224 by 1584 pixels, and
  // that size is what the budget is checked against.
  const double scale = dpi / 72;
  // The negated test also rejects a NaN resolution, which fails every comparison.
  if (!(scale > 0) || !fitsPixelBudget(box.width() * scale, box.height() * scale)) return {};
  poppler::page_renderer renderer;
  // No image format is set here, so the renderer chooses one, and the switch maps each handled
  // format onto a QImage format.
  poppler::image rendered = render(*page, renderer, dpi, -1, -1, -1, -1);
  if (!rendered.is_valid()) return {};
  QImage::Format format;
  switch (rendered.format()) {
  case poppler::image::format_argb32:
    format = QImage::Format_ARGB32;
    break;
  case poppler::image::format_rgb24:
    format = QImage::Format_RGB888;
    break;
  case poppler::image::format_bgr24:
    format = QImage::Format_BGR888;
    break;
  case poppler::image::format_gray8:
    format = QImage::Format_Grayscale8;
    break;
  case poppler::image::format_mono:
    format = QImage::Format_Mono;
    break;
  // A format with no QImage match gives a null image rather than misread pixels.
  default:
    return {};
  }
  return QImage(reinterpret_cast<const uchar*>(rendered.const_data()), rendered.width(),
                rendered.height(), rendered.bytes_per_row(), format)
      .copy();
}

// The entries must follow the order of PdfReader's fields, since aggregate initialization assigns
// them by position.
constexpr PdfReader kReader = {&openFile, &openData,       &close,     &pageCount,
                               &pageText, &renderMediaBox, &renderPage};

}  // namespace pdf_module

extern "C" __attribute__((visibility("default"))) const void* vilmoPdfReader() {
  return &pdf_module::kReader;
}
