// Reads property lists, XML or binary, as settings files and archives arrive from disk, and
// writes back what it read in both formats (the XML byte for byte as the library would; the
// binary list reading back as the value through our reader and the library's, and refused
// where the library's writer refuses, with the same error). XML is also read by the library
// underneath: both must give the same values or both refuse.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fuzz/fuzz_input.h"
#include "platform/plist.h"

namespace plist_fuzz {

using platform::Value;

// Two values alike in every place, their dates (seconds since 2001) compared by `sameDate` and
// everything else as read.
template <typename SameDate>
bool sameTrees(const Value& a, const Value& b, const SameDate& sameDate) {
  if (a.type() == Value::Type::Date && b.type() == Value::Type::Date) {
    return sameDate(a.asDate()->timeIntervalSinceReferenceDate(),
                    b.asDate()->timeIntervalSinceReferenceDate());
  }
  if (a.type() == Value::Type::Array && b.type() == Value::Type::Array) {
    if (a.count() != b.count()) return false;
    for (std::size_t i = 0; i < a.count(); ++i) {
      if (!sameTrees(a[i], b[i], sameDate)) return false;
    }
    return true;
  }
  if (a.type() == Value::Type::Dictionary && b.type() == Value::Type::Dictionary) {
    const auto& first = *a.asDictionary();
    const auto& second = *b.asDictionary();
    if (first.size() != second.size()) return false;
    auto other = second.begin();
    for (const auto& [key, item] : first) {
      if (key != other->first || !sameTrees(item, other->second, sameDate)) return false;
      ++other;
    }
    return true;
  }
  return platform::plist::detail::sameReading(a, b);
}

// The library narrows a date's seconds since 2001 to 32 bits unchecked, which on this machine
// gives the least 32-bit number for any date outside them; our reader keeps the date the text
// says. Every other value must be the same.
bool sameAsLibrary(const Value& ours, const Value& library) {
  return sameTrees(ours, library, [](double seconds, double libraryRead) {
    const bool outside = seconds < std::numeric_limits<std::int32_t>::min() ||
                         seconds > std::numeric_limits<std::int32_t>::max();
    return outside ? libraryRead == std::numeric_limits<std::int32_t>::min()
                   : seconds == libraryRead;
  });
}

// What a binary list written from `value` reads back as: the value itself, but for dates,
// which keep whole microseconds. The library's reader also cuts the microseconds short and
// loses the sign of a date in the second before 2001 (it keeps them as a magnitude).
bool sameAfterWriting(const Value& value, const Value& reread, bool byLibrary = false) {
  return sameTrees(value, reread, [byLibrary](double written, double read) {
    return byLibrary ? std::abs(std::abs(written) - std::abs(read)) <= 2e-6
                     : std::abs(written - read) <= 1e-6;
  });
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
    ErrorPtr writeError;
    const auto written = plist::write(*value, format, &writeError);
    if (format == plist::Format::XML) {
      const auto library = plist::detail::writeXMLThroughLibrary(*value);
      fuzz::fuzzCheck(written.has_value() == library.has_value() &&
                          (!written || *written == *library),
                      "the XML is what the library would write");
    }
    if (format == plist::Format::Binary) {
      ErrorPtr libraryError;
      const auto library = plist::detail::writeBinaryThroughLibrary(*value, &libraryError);
      fuzz::fuzzCheck(written.has_value() == library.has_value(),
                      "the binary writer refuses what the library's refuses");
      fuzz::fuzzCheck(written || (writeError->code() == libraryError->code() &&
                                  writeError->userInfo() == libraryError->userInfo()),
                      "and with the same error");
    }
    if (!written) continue;
    const auto reread = plist::parse(*written);
    fuzz::fuzzCheck(reread.has_value(), "what was written reads back");
    fuzz::fuzzCheck(reread->type() == value->type() && reread->count() == value->count(),
                    "what was written reads back as the same kind and size");
    if (format == plist::Format::Binary) {
      fuzz::fuzzCheck(plist_fuzz::sameAfterWriting(*value, *reread),
                      "the binary list reads back as the value written");
      const auto byLibrary = plist::detail::parseBinaryThroughLibrary(*written);
      fuzz::fuzzCheck(byLibrary && plist_fuzz::sameAfterWriting(*value, *byLibrary, true),
                      "the library's reader reads the binary list back as the value written");
    }
  }
  return 0;
}
