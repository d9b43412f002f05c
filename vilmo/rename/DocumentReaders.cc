#include "vilmo/rename/DocumentReaders.h"

#include <type_traits>

#include "platform/shared_library.h"

namespace {

// Where the build lays the modules out: beside the application.
const std::filesystem::path& moduleDirectory() {
  static const std::filesystem::path directory = VILMO_READER_MODULE_DIR;
  return directory;
}

}  // namespace

const void* loadModuleTable(const std::filesystem::path& module, const char* entry) {
  // The module stays loaded after the handle goes, as the table it hands back needs.
  static_assert(std::is_same_v<std::filesystem::path::value_type, char>);
  const platform::SharedLibrary library(module.native());
  const void* (*function)() = nullptr;
  return library.resolve(function, entry) ? function() : nullptr;
}

const PdfReader* pdfReader() {
  static const auto* const reader = static_cast<const PdfReader*>(
      loadModuleTable(moduleDirectory() / "libvilmo_pdf_reader.so", kPdfReaderEntry));
  return reader;
}

const HeifReader* heifReader() {
  static const auto* const reader = static_cast<const HeifReader*>(
      loadModuleTable(moduleDirectory() / "libvilmo_heif_reader.so", kHeifReaderEntry));
  return reader;
}
