// Reads property lists, XML or binary, as settings files and archives arrive from disk, and
// writes back what it read in both formats (the XML byte for byte as the library would). XML is
// also read by the library underneath: both must give the same values or both refuse.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fuzz/fuzz_input.h"
#include "platform/plist.h"

namespace plist_fuzz {

using platform::Value;

// The library narrows a date's seconds since 2001 to 32 bits unchecked, which on this machine
// gives the least 32-bit number for any date outside them; our reader keeps the date the text
// says. Every other value must be the same.
bool sameAsLibrary(const Value& ours, const Value& library) {
  if (ours.type() == Value::Type::Date && library.type() == Value::Type::Date) {
    const double seconds = ours.asDate()->timeIntervalSinceReferenceDate();
    const bool outside = seconds < std::numeric_limits<std::int32_t>::min() ||
                         seconds > std::numeric_limits<std::int32_t>::max();
    if (outside) {
      return library.asDate()->timeIntervalSinceReferenceDate() ==
             std::numeric_limits<std::int32_t>::min();
    }
    return *ours.asDate() == *library.asDate();
  }
  if (ours.type() == Value::Type::Array && library.type() == Value::Type::Array) {
    if (ours.count() != library.count()) return false;
    for (std::size_t i = 0; i < ours.count(); ++i) {
      if (!sameAsLibrary(ours[i], library[i])) return false;
    }
    return true;
  }
  if (ours.type() == Value::Type::Dictionary && library.type() == Value::Type::Dictionary) {
    const auto& a = *ours.asDictionary();
    const auto& b = *library.asDictionary();
    if (a.size() != b.size()) return false;
    auto other = b.begin();
    for (const auto& [key, value] : a) {
      if (key != other->first || !sameAsLibrary(value, other->second)) return false;
      ++other;
    }
    return true;
  }
  if (ours.type() != library.type()) return false;
  return platform::plist::detail::sameReading(ours, library);
}

}  // namespace plist_fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace platform;
  const Data input = fuzz::dataOf(data, size);
  ErrorPtr error;
  const auto value = plist::parse(input, &error);
  fuzz::fuzzCheck(value.has_value() != (error != nullptr), "a read fails exactly with an error");
  if (!(size >= 8 && std::memcmp(data, "bplist00", 8) == 0)) {
    const auto library = plist::detail::parseXMLThroughLibrary(input);
    fuzz::fuzzCheck(value.has_value() == library.has_value(),
                    "XML that one reader refuses, the library's refuses too");
    fuzz::fuzzCheck(!value || plist_fuzz::sameAsLibrary(*value, *library),
                    "XML reads to the values the library's reader gives");
  }
  if (!value) return 0;
  for (const auto format : {plist::Format::XML, plist::Format::Binary}) {
    // A read value can still be one the writer refuses (text with NUL, a far date).
    const auto written = plist::write(*value, format);
    if (format == plist::Format::XML) {
      const auto library = plist::detail::writeXMLThroughLibrary(*value);
      fuzz::fuzzCheck(written.has_value() == library.has_value() &&
                          (!written || *written == *library),
                      "the XML is what the library would write");
    }
    if (!written) continue;
    const auto reread = plist::parse(*written);
    fuzz::fuzzCheck(reread.has_value(), "what was written reads back");
    fuzz::fuzzCheck(reread->type() == value->type() && reread->count() == value->count(),
                    "what was written reads back as the same kind and size");
  }
  return 0;
}
