// A record file of the previous run as any bytes, read back through the section reader with and
// without a transform and with and without deletion; the same bytes as hex text through the hex
// decoder, and as a plain text through the writer and back. Nothing crashes or fills memory; a
// reading keeps only objects and fails exactly for text that is not UTF-8, deleting the file only
// then and only when asked, and one limited to a count keeps the first of them; a decoded text is
// UTF-8 without NUL, at most half the hex's length, and its hex form decodes back to it; a written
// text stays on its one line and reads back as it was when it is UTF-8. The same bytes as the
// exception record of a report being processed: only the lines that are "c++" exception records
// change, and no line is added or lost.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash/capture/ZIRCRSFileReader.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "crash/reports/processing/ZIRCRSProcessReportOperation.h"
#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/data.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

const std::string& recordFolder() {
  static const std::string* const folder =
      new std::string(fuzz::temporaryFolder("vilmo-fuzz-crash-record").string());
  return *folder;
}

void readSections(const std::string& path, std::string_view bytes, std::uint8_t flags) {
  fuzz::writeFile(path, bytes);
  const bool deleteOnFailure = (flags & 1) != 0;
  const bool transformed = (flags & 2) != 0;
  // Read first: the file may be gone after a failed read below.
  const std::size_t limit = flags >> 4;
  const std::optional<std::vector<platform::Value>> limited =
      ZIRCRSFileReadSections(path.c_str(), false, nullptr, limit);
  std::optional<std::vector<platform::Value>> sections;
  if (transformed) {
    // Keeps the value of each line's first member when it is an object, as the readers of
    // "threads" and "kv" lines do.
    sections = ZIRCRSFileReadSections(
        path.c_str(), deleteOnFailure,
        [](const platform::Value& section) -> std::optional<platform::Value> {
          fuzz::fuzzCheck(section.isDictionary(), "a transform is handed objects");
          const platform::Dictionary& members = *section.asDictionary();
          if (members.empty() || !members.begin()->second.isDictionary()) return std::nullopt;
          return members.begin()->second;
        });
  } else {
    sections = ZIRCRSFileReadSections(path.c_str(), deleteOnFailure);
  }
  const bool utf8 = platform::text::isValidUTF8(bytes);
  if (!utf8) fuzz::fuzzCheck(!sections, "text that is not UTF-8 is refused");
  // Short inputs are well within the size and element bounds.
  if (utf8 && bytes.size() < 4096) fuzz::fuzzCheck(sections.has_value(), "UTF-8 text is read");
  if (sections) {
    for (const platform::Value& section : *sections) {
      fuzz::fuzzCheck(section.isDictionary(), "only objects are kept");
    }
  }
  fuzz::fuzzCheck(limited.has_value() == sections.has_value(),
                  "a limited read refuses exactly what a whole read refuses");
  if (limited && !transformed) {
    fuzz::fuzzCheck(std::equal(limited->begin(), limited->end(), sections->begin(),
                               sections->begin() + std::min(limit, sections->size())) &&
                        limited->size() == std::min(limit, sections->size()),
                    "a limited read keeps the first objects of a whole read");
  }
  fuzz::fuzzCheck(std::filesystem::exists(path) == (sections || !deleteOnFailure),
                  "a file is deleted only on failure and only when asked");
}

void decodeHex(std::string_view bytes) {
  const std::optional<std::string> text = ZIRCRSFileHexDecodeString(bytes);
  if (!text) return;
  fuzz::fuzzCheck(platform::text::isValidUTF8(*text), "a decoded text is UTF-8");
  fuzz::fuzzCheck(text->find('\0') == std::string::npos, "a decoded text ends at a NUL");
  fuzz::fuzzCheck(text->size() <= bytes.size() / 2, "two digits make each byte");
  const std::string hex = platform::hex::encode(*text);
  fuzz::fuzzCheck(ZIRCRSFileHexDecodeString(hex) == text, "a text's hex decodes back to it");
}

void writeAndReadBack(const std::string& path, std::string_view text, bool buffered) {
  ZIRCRSFile file;
  fuzz::fuzzCheck(ZIRCRSFileInitWithPathMode(&file, path.c_str(), false, buffered),
                  "a record file opens");
  ZIRCRSFileBeginSection(&file, "s");
  ZIRCRSFileBeginObject(&file);
  ZIRCRSFileWriteKeyObjCString(&file, "text", text);
  ZIRCRSFileEndObject(&file);
  ZIRCRSFileEndSection(&file);
  std::uint64_t length = 0;
  fuzz::fuzzCheck(ZIRCRSFileCloseWithOffset(&file, &length), "a record file closes");
  fuzz::fuzzCheck(std::filesystem::file_size(path) == length, "every byte written is counted");

  const auto sections = ZIRCRSFileReadSections(path.c_str(), false);
  fuzz::fuzzCheck(sections && sections->size() == 1, "a written line reads back as one section");
  const platform::Value& members = (*sections)[0]["s"];
  if (text.empty()) {
    fuzz::fuzzCheck(members == platform::Value(platform::Dictionary{}),
                    "an empty text writes nothing");
    return;
  }
  const std::string* read = members["text"].asString();
  fuzz::fuzzCheck(read != nullptr, "a written text reads back as text");
  if (platform::text::isValidUTF8(text)) {
    fuzz::fuzzCheck(*read == text, "a UTF-8 text reads back as it was");
  }
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return lines;
    text.remove_prefix(end + 1);
  }
}

bool isCppExceptionRecord(std::string_view line) {
  const std::optional<platform::Value> parsed = platform::json::parse(line);
  if (!parsed) return false;
  const std::string* type = (*parsed)["exception"]["type"].asString();
  return type != nullptr && *type == "c++";
}

void demangleExceptionNames(const std::string& path, std::string_view bytes) {
  fuzz::writeFile(path, bytes);
  ZIRCRSProcessReportOperation::demangleExceptionNames(path);
  const std::optional<platform::Data> read = platform::readFile(path, std::size_t{1} << 20);
  fuzz::fuzzCheck(read.has_value(), "the record stays");
  const std::string after(reinterpret_cast<const char*>(read->bytes()), read->length());
  if (after == bytes) return;
  const std::vector<std::string_view> before = linesOf(bytes);
  const std::vector<std::string_view> processed = linesOf(after);
  fuzz::fuzzCheck(before.size() == processed.size(), "no line is added or lost");
  for (std::size_t i = 0; i < before.size() && i < processed.size(); ++i) {
    if (before[i] == processed[i]) continue;
    fuzz::fuzzCheck(isCppExceptionRecord(before[i]) && isCppExceptionRecord(processed[i]),
                    "only a c++ exception record changes, and stays one");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput in(data, size);
  const std::uint8_t flags = in.byte();
  const std::string bytes = in.rest();
  const std::string path = recordFolder() + "/record.clsrecord";

  readSections(path, bytes, flags);
  decodeHex(bytes);
  writeAndReadBack(path, bytes, (flags & 4) != 0);
  demangleExceptionNames(path, bytes);
  std::filesystem::remove(path);
  return 0;
}
