#include "crash/capture/ZIRCRSFileReader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "platform/json.h"
#include "platform/text.h"

namespace {

// Files of the previous run are read whole; nothing the capture core writes comes near this.
constexpr std::size_t kZIRCRSFileMaxReadBytes = std::size_t{64} << 20;
// Every line, member and element becomes a value in memory several times its size in the file,
// so their number is bounded too (counted from "\n", ",", "[" and "{", a bound from above).
constexpr std::size_t kZIRCRSFileMaxReadElements = std::size_t{1} << 20;

// The whole file, or none when it cannot be opened or read or is larger than the bound.
std::optional<std::string> readBoundedFile(const char* path) {
  // Without blocking: a pipe left where a record file belongs must not hang the reader.
  int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::uint64_t>(info.st_size) > kZIRCRSFileMaxReadBytes) {
    close(fd);
    return std::nullopt;
  }
  std::string contents(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t length = 0;
  // The file may still grow after the size was taken: read at most one byte past the bound.
  for (;;) {
    if (length == contents.size()) {
      if (contents.size() > kZIRCRSFileMaxReadBytes) break;
      contents.resize(contents.size() + 4096);
    }
    ssize_t count = read(fd, contents.data() + length, contents.size() - length);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      close(fd);
      return std::nullopt;
    }
    if (count == 0) break;
    length += static_cast<std::size_t>(count);
  }
  close(fd);
  if (length > kZIRCRSFileMaxReadBytes) return std::nullopt;
  contents.resize(length);
  return contents;
}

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
                       const ZIRCRSSectionTransform& transform) {
  if (!ZIRCRSPointerIsValid(path)) {
    ZIRCRSSDKLogError("Error: input path is invalid\n");
    return std::nullopt;
  }
  std::optional<std::string> contents = readBoundedFile(path);
  if (!contents || !platform::text::isValidUTF8(*contents) || !withinElementBound(*contents)) {
    if (deleteOnFailure) unlink(path);
    ZIRCRSSDKLogWarn("Unable to read file %s\n", path);
    return std::nullopt;
  }
  std::vector<platform::Value> sections;
  std::string_view rest(*contents);
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    std::optional<platform::Value> parsed = platform::json::parse(line);
    if (!parsed || !parsed->isDictionary()) continue;
    if (!transform) {
      sections.push_back(std::move(*parsed));
      continue;
    }
    std::optional<platform::Value> transformed = transform(*parsed);
    if (transformed) sections.push_back(std::move(*transformed));
  }
  return sections;
}

namespace {

std::uint8_t ZIRCRSHexValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  return 255;
}

}  // namespace

std::optional<std::string> ZIRCRSFileHexDecodeString(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    std::uint8_t high = ZIRCRSHexValue(text[i]);
    std::uint8_t low = ZIRCRSHexValue(text[i + 1]);
    if (high == 255 || low == 255) break;
    std::uint8_t byte = static_cast<std::uint8_t>((high << 4) | low);
    // The text ends at the first NUL.
    if (byte == 0) break;
    decoded.push_back(static_cast<char>(byte));
  }
  if (!platform::text::isValidUTF8(decoded)) return std::nullopt;
  return decoded;
}
