/*
 * Turns a file into preview content and shows it in a small top-level window. A PDF gives its
 * first page as an image, and a picture Qt can read gives the picture. A plain-text file gives its
 * leading bytes. Anything else carries only the file's name. present() loads the content, picks
 * the matching page of the stack and shows the window, while showImage() refits the kept full
 * image to the label on every resize. Closing the window also orders out the platform's shared
 * preview panel.
 */
#include "vilmo/shell/PreviewWindow.h"

#include <QCloseEvent>
#include <QFile>
#include <QFontDatabase>
#include <QImageReader>
#include <QLabel>
#include <QMimeDatabase>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <memory>

#include "platform/preview_panel.h"
#include "vilmo/rename/DocumentReaders.h"

namespace shell {
namespace {

// Pictures larger than this are read scaled down: the window is small.
constexpr int kLargestImageSide = 2048;
constexpr double kPdfRenderDpi = 96;

std::optional<QImage> renderFirstPdfPage(const std::filesystem::path& file) {
  const PdfReader* reader = pdfReader();
  if (!reader) return std::nullopt;
  // The reader's own close function frees the document on every return below, including the one
  // for an empty document.
  std::unique_ptr<PdfDocument, void (*)(PdfDocument*)> document(reader->openFile(file.string()),
                                                                reader->close);
  if (!document || reader->pageCount(*document) < 1) return std::nullopt;
  QImage page = reader->renderPage(*document, 0, kPdfRenderDpi);
  if (page.isNull()) return std::nullopt;
  return page;
}

std::optional<QImage> readImage(const QString& path) {
  QImageReader reader(path);
  reader.setAutoTransform(true);
  if (!reader.canRead()) return std::nullopt;
  QSize size = reader.size();
  // An invalid size (the format does not tell it beforehand) reads the picture whole; a 4000×3000
  // picture is read as 2048×1536.
  if (size.isValid() && (size.width() > kLargestImageSide || size.height() > kLargestImageSide)) {
    reader.setScaledSize(size.scaled(kLargestImageSide, kLargestImageSide, Qt::KeepAspectRatio));
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  return image;
}

}  // namespace

PreviewContent loadPreviewContent(const std::filesystem::path& file) {
  PreviewContent content;
  content.name = QString::fromStdString(file.filename().string());
  const QString path = QString::fromStdString(file.string());
  const QMimeType type = QMimeDatabase().mimeTypeForFile(path);

  // A PDF that cannot be rendered is not passed to the image or text readers: it stays a name-only
  // preview.
  if (type.inherits(QStringLiteral("application/pdf"))) {
    if (auto page = renderFirstPdfPage(file)) {
      content.kind = PreviewContent::Kind::Image;
      content.image = std::move(*page);
    }
    return content;
  }
  // Tried before the text type is checked, so any format Qt can read is shown as a picture
  // whatever its MIME type.
  if (auto image = readImage(path)) {
    content.kind = PreviewContent::Kind::Image;
    content.image = std::move(*image);
    return content;
  }
  if (type.inherits(QStringLiteral("text/plain"))) {
    QFile input(path);
    if (input.open(QIODevice::ReadOnly)) {
      content.kind = PreviewContent::Kind::Text;
      // Only the first kTextPreviewBytes are read; a UTF-8 sequence cut at that end comes out as a
      // replacement character.
      content.text = QString::fromUtf8(input.read(kTextPreviewBytes));
    }
  }
  return content;
}

PreviewWindow::PreviewWindow()
    : QWidget(nullptr, Qt::Window), pages_(new QStackedWidget(this)), image_(new QLabel),
      text_(new QPlainTextEdit), name_(new QLabel) {
  image_->setAlignment(Qt::AlignCenter);
  // Lets the label shrink below the pixmap it shows, so the picture can be scaled down when the
  // window gets smaller.
  image_->setMinimumSize(1, 1);
  text_->setReadOnly(true);
  text_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  name_->setAlignment(Qt::AlignCenter);
  name_->setWordWrap(true);
  pages_->addWidget(image_);
  pages_->addWidget(text_);
  pages_->addWidget(name_);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pages_);
  resize(480, 360);
  // The main window's closing ends the application, whether or not a preview is open.
  setAttribute(Qt::WA_QuitOnClose, false);
}

void PreviewWindow::present(bool visible, const std::optional<std::filesystem::path>& item) {
  if (!visible) {
    hide();
    return;
  }
  // Without an item the content is empty, so the title is empty too.
  content_ = item ? loadPreviewContent(*item) : PreviewContent{};
  setWindowTitle(content_.name);
  switch (content_.kind) {
  case PreviewContent::Kind::Image:
    pages_->setCurrentWidget(image_);
    showImage();
    break;
  case PreviewContent::Kind::Text:
    text_->setPlainText(content_.text);
    pages_->setCurrentWidget(text_);
    break;
  case PreviewContent::Kind::Name:
    name_->setText(content_.name);
    pages_->setCurrentWidget(name_);
    break;
  }
  show();
  raise();
  activateWindow();
}

void PreviewWindow::showImage() {
  // resizeEvent calls this for every kind of content, so text and name pages are left alone here.
  if (content_.kind != PreviewContent::Kind::Image || content_.image.isNull()) return;
  QSize room = image_->size();
  QImage shown = content_.image;
  // Only scales down, always from the full image so repeated resizes do not blur it: 1000×500 in a
  // 480×340 label shows as 480×240, and 300×200 stays as it is.
  if (shown.width() > room.width() || shown.height() > room.height()) {
    shown = shown.scaled(room, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  }
  image_->setPixmap(QPixmap::fromImage(shown));
}

void PreviewWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  showImage();
}

void PreviewWindow::closeEvent(QCloseEvent* event) {
  auto panel = platform::PreviewPanel::sharedPreviewPanel();
  if (panel && panel->isVisible()) panel->orderOut();
  event->accept();
}

}  // namespace shell
