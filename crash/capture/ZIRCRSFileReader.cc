#include "crash/capture/ZIRCRSFileReader.h"

#include <unistd.h>

#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "platform/data.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

// Files of the previous run are read whole; nothing the capture core writes comes near this.
constexpr std::size_t kZIRCRSFileMaxReadBytes = std::size_t{64} << 20;
// Every line, member and element becomes a value in memory several times its size in the file,
// so their number is bounded too (counted from "\n", ",", "[" and "{", a bound from above).
constexpr std::size_t kZIRCRSFileMaxReadElements = std::size_t{1} << 20;

bool withinElementBound(std::string_view contents) {
  std::size_t elements = 0;
  for (char c : contents) {
    if (c == '\n' || c == ',' || c == '[' || c == '{') {
      if (++elements > kZIRCRSFileMaxReadElements) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<platform::Value>>
ZIRCRSFileReadSections(const char* path, bool deleteOnFailure,
                       const ZIRCRSSectionTransform& transform, std::size_t limit) {
  if (!ZIRCRSPointerIsValid(path)) {
    ZIRCRSSDKLogError("Error: input path is invalid\n");
    return std::nullopt;
  }
  // The platform's one bounded reader: it never blocks on what stands where a record file
  // belongs, and refuses a file that holds more than the bound, whatever size it claims.
  const std::optional<platform::Data> data = platform::readFile(path, kZIRCRSFileMaxReadBytes);
  const std::string_view contents =
      data ? std::string_view(reinterpret_cast<const char*>(data->bytes()), data->length())
           : std::string_view();
  if (!data || !platform::text::isValidUTF8(contents) || !withinElementBound(contents)) {
    if (deleteOnFailure) unlink(path);
    ZIRCRSSDKLogWarn("Unable to read file %s\n", path);
    return std::nullopt;
  }
  std::vector<platform::Value> sections;
  std::string_view rest = contents;
  while (!rest.empty() && sections.size() < limit) {
    std::size_t end = rest.find('\n');
    // A last line without its newline was cut short (by a full disk, or a process that died
    // writing it), even where what is left happens to parse.
    if (end == std::string_view::npos) break;
    std::string_view line = rest.substr(0, end);
    rest = rest.substr(end + 1);
    if (line.empty()) continue;
    std::optional<platform::Value> parsed = platform::json::parse(line);
    if (!parsed || !parsed->isDictionary()) continue;
    if (!transform) {
      sections.push_back(std::move(*parsed));
      continue;
    }
    std::optional<platform::Value> transformed = transform(std::move(*parsed));
    if (transformed) sections.push_back(std::move(*transformed));
  }
  return sections;
}

const platform::Value* ZIRCRSSectionMember(const platform::Value& section, std::string_view key) {
  const platform::Dictionary* members = section.asDictionary();
  return members == nullptr ? nullptr : members->find(key);
}

platform::Value* ZIRCRSSectionMember(platform::Value& section, std::string_view key) {
  platform::Dictionary* members = section.asDictionary();
  return members == nullptr ? nullptr : members->find(key);
}

std::optional<std::string> ZIRCRSFileHexDecodeString(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const std::optional<std::uint8_t> byte = platform::hex::decodeByte(text[i], text[i + 1]);
    // The text ends at the first NUL.
    if (!byte || *byte == 0) break;
    decoded.push_back(static_cast<char>(*byte));
  }
  if (!platform::text::isValidUTF8(decoded)) return std::nullopt;
  return decoded;
}
