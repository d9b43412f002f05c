#include "vilmo/rename/DocumentReaders.h"

#include <dlfcn.h>

#include <QImage>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/files.h"
#include "tests/support/temp_home.h"
#include "vilmo/rename/FileContent.h"
#include "vilmo/tests/rename_fixtures.h"

// Kept for the process's life by libraries underneath: the HEVC encoder that makes the HEIC
// fixture, and the font look-up behind PDF rendering.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libx265.so\nleak:libfontconfig.so\n";
}

namespace document_readers_test {

namespace fs = std::filesystem;
using namespace rename_fixtures;

// Whether a file whose name holds the text is mapped into this process.
bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream all;
  all << maps.rdbuf();
  return all.str().find(name) != std::string::npos;
}

fs::path moduleFile(const void* table) {
  Dl_info info{};
  if (table == nullptr || ::dladdr(table, &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

class DocumentReadersTest : public testing_support::TemporaryHomeTest {
 protected:
  fs::path write(const std::string& name, const platform::Data& data) {
    const fs::path path = home_.path() / name;
    writeFile(path, data);
    return path;
  }
};

// Each case runs in a process of its own, so nothing was read before it starts.
TEST_F(DocumentReadersTest, LibrariesAreLoadedWhenAFileOfTheirKindIsFirstRead) {
  EXPECT_FALSE(mapped("libvilmo_pdf_reader"));
  EXPECT_FALSE(mapped("libpoppler"));
  EXPECT_FALSE(mapped("libvilmo_heif_reader"));

  const std::string text = "A letter about the garden shed and its new roof";
  EXPECT_EQ(pdfText(write("letter.pdf", platform::Data::fromString(makeTextPDF({{text}})))), text);
  EXPECT_TRUE(mapped("libvilmo_pdf_reader"));
  EXPECT_TRUE(mapped("libpoppler"));
  EXPECT_FALSE(mapped("libvilmo_heif_reader"));

  // Other pictures are told apart from HEIF without its library.
  QImage picture(40, 30, QImage::Format_RGB32);
  picture.fill(Qt::darkGreen);
  EXPECT_TRUE(jpegDataFromImageFile(write("scan.tiff", encodeImage(picture, "tiff"))));
  EXPECT_FALSE(mapped("libvilmo_heif_reader"));

  const auto jpeg = jpegDataFromImageFile(write("photo.heic", encodeHEIC(picture)));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(QImage::fromData(jpeg->bytes(), static_cast<int>(jpeg->size())).size(), picture.size());
  EXPECT_TRUE(mapped("libvilmo_heif_reader"));
}

TEST_F(DocumentReadersTest, AModuleThatCannotBeLoadedGivesNoTable) {
  const fs::path pdfModule = moduleFile(pdfReader());
  const fs::path heifModule = moduleFile(heifReader());
  ASSERT_FALSE(pdfModule.empty());
  ASSERT_FALSE(heifModule.empty());
  EXPECT_EQ(loadModuleTable(pdfModule, kPdfReaderEntry), pdfReader());

  struct Case {
    const char* what;
    fs::path module;
    const char* entry;
  };
  const Case cases[] = {
      {"missing file", home_.path() / "libnothing.so", kPdfReaderEntry},
      {"not a library",
       write("libfake.so", platform::Data::fromString("\x7f"
                                                      "ELF but no more")),
       kHeifReaderEntry},
      {"no such entry", heifModule, kPdfReaderEntry},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loadModuleTable(c.module, c.entry), nullptr) << c.what;
  }
}

// Pages are drawn up to a pixel budget, whatever size the file asks for.
TEST_F(DocumentReadersTest, PagesBeyondThePixelBudgetAreNotDrawn) {
  const PdfReader* reader = pdfReader();
  ASSERT_NE(reader, nullptr);
  struct Case {
    const char* mediaBox;
    double dpi;
    QSize drawn;  // invalid: not drawn
  };
  // At 72 dpi the media box is drawn, as extraction draws it; otherwise the whole page at the
  // resolution, as the preview window draws it.
  const Case cases[] = {
      {"0 0 612 792", 72, {612, 792}},
      {"0 0 4096 4096", 72, {4096, 4096}},
      {"0 0 4097 4096", 72, {}},
      {"0 0 40000 40000", 72, {}},
      {"0 0 1000000000 1000000000", 72, {}},
      {"0 0 612 792", 144, {1224, 1584}},
      {"0 0 612 792", 432, {}},
  };
  for (const Case& c : cases) {
    const platform::Data pdf = platform::Data::fromString(makeTextPDF({{"x"}}, c.mediaBox));
    std::unique_ptr<PdfDocument, void (*)(PdfDocument*)> document(
        reader->openData(reinterpret_cast<const char*>(pdf.bytes()), static_cast<int>(pdf.size())),
        reader->close);
    ASSERT_NE(document, nullptr) << c.mediaBox;
    const QImage page = c.dpi == 72 ? reader->renderMediaBox(*document, 0)
                                    : reader->renderPage(*document, 0, c.dpi);
    EXPECT_EQ(page.isNull() ? QSize() : page.size(), c.drawn)
        << c.mediaBox << " at " << c.dpi << " dpi";
  }
}

}  // namespace document_readers_test
