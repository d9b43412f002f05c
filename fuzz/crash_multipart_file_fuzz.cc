// A file handed to the multipart form-data encoder as outside input: any bytes of any length
// (across the encoder's file buffer), or a folder where the file should be, with field, file and
// MIME-type texts of any bytes, encoded beside a value part onto a memory stream. Nothing
// crashes, hangs or fills memory; the body is the version line, the value part, the file part
// with the file's bytes exactly as they are on disk (none for an empty file, a folder or an empty
// name) and the closing boundary, and its length is the count the encoder gives.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "crash/reports/upload/ZIRCRSMultipartMimeStreamEncoder.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZULLogger.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/files.h"
#include "platform/output_stream.h"
#include "platform/system_log.h"

namespace {

namespace fs = std::filesystem;
using fuzz::FuzzInput;

const fs::path& partFileFolder() {
  static const fs::path* const made = [] {
    const std::string path = fuzz::temporaryFolder("vilmo-fuzz-multipart").string();
    // Refused parts are logged; none of it is the point here.
    ZIRLoggerSetLevel(ZULLoggerLevelError);
    fuzz::silenceSystemLog();
    return new fs::path(path);
  }();
  return *made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint8_t shape = input.byte();
  const std::string fieldName = input.shortText();
  const std::string fileName = input.shortText();
  std::optional<std::string> mimeType;
  if (shape & 1) mimeType = input.shortText();
  // Repeated, so that a small input makes a file larger than the buffer.
  const std::size_t repeats = (shape & 2) ? 1 + input.integer(2) % 64 : 1;
  const std::string piece = input.rest();
  std::string contents;
  for (std::size_t i = 0; i < repeats; ++i) contents += piece;

  const fs::path file = partFileFolder() / "input";
  std::error_code error;
  fs::remove_all(file, error);
  if (shape & 4) {
    fs::create_directory(file, error);
  } else {
    std::ofstream(file, std::ios::binary) << contents;
  }

  auto stream = std::make_shared<platform::MemoryOutputStream>();
  auto encoder = ZIRCRSMultipartMimeStreamEncoder::encoderWithStream(stream, "BOUNDARY");
  encoder->encode([&] {
    encoder->addFile(file, fileName, mimeType, fieldName);
    encoder->addValue(platform::Value("after"), "next");
  });

  std::string expected = "MIME-Version: 1.0\r\n";
  if (!(shape & 4) && !contents.empty() && !fieldName.empty() && !fileName.empty()) {
    expected += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + fieldName +
                "\"; filename=\"" + fileName + "\"\r\n";
    expected += mimeType
                    ? "Content-Type: " + *mimeType + "\r\nContent-Transfer-Encoding: binary\r\n\r\n"
                    : std::string("Content-Type: application/octet-stream\r\n\r\n");
    expected += contents + "\r\n";
  }
  expected += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"next\"\r\n"
              "Content-Type: text/plain\r\n\r\nafter\r\n--BOUNDARY--\r\n";
  fuzz::fuzzCheck(stream->data().toString() == expected, "the body holds the file as it is");
  fuzz::fuzzCheck(encoder->length() == stream->data().size(), "the count is the body's length");
  return 0;
}
