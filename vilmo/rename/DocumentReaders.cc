#include "vilmo/rename/DocumentReaders.h"

#include <dlfcn.h>

namespace {

// Where the build lays the modules out: beside the application.
const std::filesystem::path& moduleDirectory() {
  static const std::filesystem::path directory = VILMO_READER_MODULE_DIR;
  return directory;
}

}  // namespace

const void* loadModuleTable(const std::filesystem::path& module, const char* entry) {
  // RTLD_LOCAL: the libraries' symbols stay out of the way of anything loaded later.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  using Entry = const void* (*)();
  auto function = reinterpret_cast<Entry>(::dlsym(handle, entry));
  return function ? function() : nullptr;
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
