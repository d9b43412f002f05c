// A file naming the local time zone (/etc/timezone) of any bytes, read as the time zone reads
// it: a name, when there is one, is short text without control bytes or blanks around it,
// taken from the first line, and reads back as itself; the file read from disk names what its
// first bytes within the read bound name.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_folder.h"
#include "fuzz/fuzz_input.h"
#include "platform/locale.h"
#include "platform/text.h"

namespace {

using platform::TimeZone;

const std::filesystem::path& zoneFile() {
  static const std::filesystem::path* const file =
      new std::filesystem::path(fuzz::temporaryFolder("vilmo-fuzz-zone-file") / "timezone");
  return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::textOf(data, size);
  const std::optional<std::string> name = TimeZone::zoneNameFromFile(bytes);

  if (name) {
    const std::string_view firstLine = bytes.substr(0, bytes.find('\n'));
    fuzz::fuzzCheck(!name->empty() && name->size() <= TimeZone::kMaxZoneNameLength,
                    "a name is neither empty nor long");
    fuzz::fuzzCheck(firstLine.find(*name) != std::string_view::npos,
                    "the name comes from the first line");
    fuzz::fuzzCheck(
        std::none_of(name->begin(), name->end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }),
        "a name holds no control bytes");
    fuzz::fuzzCheck(name->front() != ' ' && name->back() != ' ', "no blanks around a name");
    fuzz::fuzzCheck(platform::text::isValidUTF8(*name), "a name is text");
    fuzz::fuzzCheck(TimeZone::zoneNameFromFile(*name + "\n" + std::string(bytes)) == name,
                    "a name written as a file reads back as itself");
  }

  fuzz::writeFile(zoneFile(), bytes);
  fuzz::fuzzCheck(TimeZone::zoneNameInFile(zoneFile().string()) ==
                      TimeZone::zoneNameFromFile(bytes.substr(0, TimeZone::kZoneFileReadLength)),
                  "the file names what its first bytes name");
  return 0;
}
