// A dropped file of any bytes, named with one of the extensions the rename flow reads (chosen by
// the input's first byte), through the content extraction the flow asks the naming service
// with: text, PDF (the PDF module), HEIC (the HEIF module), TIFF and other pictures, documents
// and the previews zipped into them. Nothing crashes, hangs or fills memory, and what comes
// back is a non-empty text cut at its prefix or a picture.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"
#include "platform/text.h"
#include "vilmo/rename/FileContent.h"

// Kept for the process's life by the font look-up behind PDF rendering.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace rename_file_content_fuzz {

namespace fs = std::filesystem;

// Every kind of file extraction treats its own way; ".pages" is a zipped document here.
constexpr const char* kExtensions[] = {"txt",  "md",   "pdf", "docx", "pages", "doc",
                                       "heic", "tiff", "png", "jpg",  "gif",   "webp"};
constexpr std::size_t kExtensionCount = sizeof kExtensions / sizeof kExtensions[0];

// The layer takes no zip entry larger than this for a preview, however well it compresses.
constexpr std::size_t kLargestPreview = 64u << 20;

// A folder of the target's own, removed at exit.
const fs::path& folder() { return fuzz::temporaryFolder("vilmo-fuzz-file-content"); }

bool isRawPicture(std::string_view extension) {
  return extension == "png" || extension == "jpg" || extension == "gif" || extension == "webp";
}

void checkContent(const FileContent& content, std::string_view extension,
                  const platform::Data& bytes) {
  if (content.kind == "text") {
    const std::string_view text(reinterpret_cast<const char*>(content.data.bytes()),
                                content.data.size());
    fuzz::fuzzCheck(platform::text::isValidUTF8(text), "text content is UTF-8");
    const std::size_t prefix = extension == "pdf"                          ? kPDFFileTextPrefix
                               : (extension == "txt" || extension == "md") ? kPlainTextPrefix
                                                                           : kDocumentTextPrefix;
    fuzz::fuzzCheck(platform::text::characterCount(text) <= prefix,
                    "text content is cut at its prefix");
    return;
  }
  fuzz::fuzzCheck(content.kind == "image", "content is text or an image");
  if (isRawPicture(extension) && bytes.size() <= kImageSizeLimit) {
    fuzz::fuzzCheck(content.data == bytes, "a small picture is sent as its own bytes");
  } else {
    fuzz::fuzzCheck(!content.data.empty(), "a picture made by the layer is never empty");
  }
}

}  // namespace rename_file_content_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace rename_file_content_fuzz;
  fuzz::FuzzInput input(data, size);
  const std::string_view extension = kExtensions[input.byte() % kExtensionCount];
  const platform::Data bytes = platform::Data::fromString(input.rest());

  const fs::path file = folder() / ("dropped." + std::string(extension));
  fuzz::fuzzCheck(platform::writeFileAtomically(file, bytes), "the file is written");
  if (const std::optional<FileContent> content = extractFileContent(file)) {
    checkContent(*content, extension, bytes);
  }
  if (extension == "docx" || extension == "pages") {
    // The preview alone: extraction only sees it once it has been decoded and drawn.
    const std::optional<platform::Data> preview = embeddedDocumentPreview(file);
    fuzz::fuzzCheck(!preview || preview->size() <= kLargestPreview,
                    "a preview is within the size a preview can have");
  }
  fs::remove(file);
  return 0;
}
