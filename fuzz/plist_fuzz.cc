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

// What a binary list written from `value` reads back as: the value itself, but for dates,
// which keep whole microseconds. The library's reader also cuts the microseconds short and
// loses the sign of a date in the second before 2001 (it keeps them as a magnitude).
bool sameAfterWriting(const Value& value, const Value& reread, bool byLibrary = false) {
  if (value.type() == Value::Type::Date && reread.type() == Value::Type::Date) {
    const double written = value.asDate()->timeIntervalSinceReferenceDate();
    const double read = reread.asDate()->timeIntervalSinceReferenceDate();
    return byLibrary ? std::abs(std::abs(written) - std::abs(read)) <= 2e-6
                     : std::abs(written - read) <= 1e-6;
  }
  if (value.type() == Value::Type::Array && reread.type() == Value::Type::Array) {
    if (value.count() != reread.count()) return false;
    for (std::size_t i = 0; i < value.count(); ++i) {
      if (!sameAfterWriting(value[i], reread[i], byLibrary)) return false;
    }
    return true;
  }
  if (value.type() == Value::Type::Dictionary && reread.type() == Value::Type::Dictionary) {
    const auto& a = *value.asDictionary();
    const auto& b = *reread.asDictionary();
    if (a.size() != b.size()) return false;
    auto other = b.begin();
    for (const auto& [key, item] : a) {
      if (key != other->first || !sameAfterWriting(item, other->second, byLibrary)) return false;
      ++other;
    }
    return true;
  }
  return platform::plist::detail::sameReading(value, reread);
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
