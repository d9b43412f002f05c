/*
 * Builds and parses the names under which the store keeps events, batches and hand-over files, and
 * encodes the small batch-ID counter record. An event name joins the ID, QoS tier, expiry seconds
 * and a percent-encoded mapping ID with "-". Because "-" is left unencoded, parsers take
 * everything after the third dash as the mapping ID. RDTCOREventFileName and
 * RDTCORBatchDirectoryName build names that the FromFilename parsers read back, and
 * RDTCOREventNameProblem rejects IDs that would not survive that round trip. Hidden ".pending" and
 * ".commit" names wrap a valid event name, and commit-record targets are checked before they are
 * used as paths.
 */
#include "ReroraDataTransport/RDTCORLibrary/RDTCORFlatFileStorageFormat.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "ReroraDataTransport/RDTCORLibrary/RDTCORConsoleLogger.h"
#include "platform/files.h"
#include "platform/hex.h"
#include "platform/text.h"
#include "platform/value.h"

namespace {

// Each byte gets its own "%XX" escape, so a two-byte UTF-8 character with bytes C3 A9 becomes
// "%C3%A9".
void appendPercentEncoded(std::string& out, std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out.push_back('%');
    out += platform::hex::encode(bytes.substr(i, 1), platform::hex::Case::Upper);
  }
}

bool staysUnencoded(UChar32 c) {
  // Of ASCII only the letters and digits are letters, marks or numbers: told apart without the
  // property tables, whose pages a store of events with plain names then never touches.
  if (c >= 0 && c < 0x80) {
    // Setting bit 0x20 folds upper-case ASCII onto lower case, e.g. 'Q' 0x51 to 'q' 0x71, so one
    // range test covers both cases; punctuation such as '[' 0x5B lands on '{' 0x7B, which is
    // outside the range.
    const UChar32 lower = c | 0x20;
    return c == '-' || (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z');
  }
  // Beyond ASCII the ICU general-category mask decides: letters (L), marks (M) and numbers (N) of
  // any script are kept as they are.
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The platform's lenient readings: leading whitespace and digits, nothing read as 0.
std::int64_t integerValueOf(std::string_view text) {
  return platform::Value(std::string(text)).integerValue();
}

double doubleValueOf(std::string_view text) {
  return platform::Value(std::string(text)).doubleValue();
}

}  // namespace

std::string RDTCORPercentEncodeMappingID(std::string_view mappingID) {
  std::string encoded;
  encoded.reserve(mappingID.size());
  // ICU walks 32-bit offsets; no name gets near that, but whatever lies beyond is still
  // encoded byte by byte rather than cut off.
  const auto length = static_cast<std::int32_t>(
      std::min<std::size_t>(mappingID.size(), std::numeric_limits<std::int32_t>::max()));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(mappingID.data());
  // U8_NEXT moves i past one code point, or past the ill-formed bytes with c set negative, so the
  // loop always advances and each byte falls into exactly one character slice.
  for (std::int32_t i = 0; i < length;) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    const std::string_view character = mappingID.substr(start, i - start);
    // A negative c marks ill-formed UTF-8; those bytes are escaped one by one rather than dropped,
    // so the encoding keeps every input byte.
    if (c >= 0 && staysUnencoded(c)) {
      encoded.append(character);
    } else {
      appendPercentEncoded(encoded, character);
    }
  }
  // Normally this tail is empty and appends nothing.
  appendPercentEncoded(encoded, mappingID.substr(static_cast<std::size_t>(length)));
  return encoded;
}

std::optional<std::string> RDTCORPercentDecodeMappingID(std::string_view encoded) {
  return platform::text::percentDecodedBytes(encoded);
}

std::uint64_t RDTCORNameSeconds(std::optional<platform::Date> date) {
  if (!date) return 0;
  const double seconds = date->timeIntervalSince1970();
  // NaN fails every comparison, hence the explicit check; a date before 1970, e.g. -5.5 seconds,
  // also gives 0.
  if (std::isnan(seconds) || seconds <= 0) return 0;
  // 2^64 is exactly representable; everything from it up saturates.
  if (seconds >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // The conversion truncates toward zero, so 1.9 seconds appears in a name as 1.
  return static_cast<std::uint64_t>(seconds);
}

std::string RDTCOREventFileName(std::string_view eventID, RDTCOREventQoS qosTier,
                                std::optional<platform::Date> expirationDate,
                                std::string_view mappingID) {
  // The ID is not escaped: it is expected to have passed RDTCOREventNameProblem and so holds no
  // "-" that would shift the fields. For example, ID "e1", tier 2, expiry 300 s and mapping "a/b"
  // give "e1-2-300-a%2Fb".
  std::string name(eventID);
  name += '-';
  name += std::to_string(qosTier);
  name += '-';
  name += std::to_string(RDTCORNameSeconds(expirationDate));
  name += '-';
  name += RDTCORPercentEncodeMappingID(mappingID);
  return name;
}

std::string RDTCORBatchDirectoryName(RDTCORTarget target, std::int64_t batchID,
                                     platform::Date expirationDate) {
  return std::to_string(target) + "-" + std::to_string(batchID) + "-" +
         std::to_string(RDTCORNameSeconds(expirationDate));
}

std::optional<std::string> RDTCOREventNameProblem(std::string_view eventID,
                                                  RDTCOREventQoS qosTier) {
  if (eventID.empty()) return "The event has no ID.";
  if (eventID.front() == '.') return "The event's ID would hide its file.";
  // The explicit length 3 keeps the NUL in the set; the literal alone would end at it.
  if (eventID.find_first_of(std::string_view("-/\0", 3)) != std::string_view::npos) {
    return "The event's ID holds a character that cannot be part of its file name.";
  }
  if (qosTier < 0) return "The event's QoS tier is negative.";
  return std::nullopt;
}

bool RDTCORIsEventFileName(std::string_view name) {
  const auto isNumber = [](std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const std::size_t first = name.find('-');
  if (first == std::string_view::npos) return false;
  const std::size_t second = name.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  const std::size_t third = name.find('-', second + 1);
  if (third == std::string_view::npos) return false;
  // Tier 0 is passed so that only the ID rules apply; the tier field is checked as digits instead.
  // "e1-2-300-a%2Fb" passes, "e1-2-x-a" fails on the expiry, and "e1-2-300-%G1" fails on the
  // decode.
  return !RDTCOREventNameProblem(name.substr(0, first), 0) &&
         isNumber(name.substr(first + 1, second - first - 1)) &&
         isNumber(name.substr(second + 1, third - second - 1)) &&
         RDTCORPercentDecodeMappingID(name.substr(third + 1)).has_value();
}

namespace {
constexpr std::string_view kPendingEventSuffix = ".pending";
constexpr std::string_view kCommitRecordSuffix = ".commit";
}  // namespace

std::string RDTCORPendingEventFileName(std::string_view eventName) {
  return "." + std::string(eventName) + std::string(kPendingEventSuffix);
}

std::string RDTCORCommitRecordName(std::string_view eventName) {
  return "." + std::string(eventName) + std::string(kCommitRecordSuffix);
}

std::optional<RDTCORHandOverName> RDTCORHandOverNameFrom(std::string_view name) {
  if (!name.starts_with('.')) return std::nullopt;
  for (const bool pending : {true, false}) {
    const std::string_view suffix = pending ? kPendingEventSuffix : kCommitRecordSuffix;
    // The size test keeps a bare ".pending" from yielding an empty event name. A name with a
    // matching suffix that does not wrap a valid event name is refused outright, since it cannot
    // end in the other suffix as well.
    if (!name.ends_with(suffix) || name.size() < 1 + suffix.size()) continue;
    const std::string_view eventName = name.substr(1, name.size() - 1 - suffix.size());
    if (!RDTCORIsEventFileName(eventName)) return std::nullopt;
    return RDTCORHandOverName{pending, std::string(eventName)};
  }
  return std::nullopt;
}

std::optional<std::string> RDTCORCommittingPathFromRecord(std::string_view target) {
  if (target.empty() || target.front() != '/' || target.size() >= PATH_MAX ||
      target.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // Walks the components between slashes, starting after the leading "/". "/a/../b" is refused at
  // "..", while the empty components from "//" or a trailing "/" are accepted.
  for (std::size_t from = 1; from <= target.size();) {
    const std::size_t end = std::min(target.find('/', from), target.size());
    const std::string_view component = target.substr(from, end - from);
    if (component == "." || component == "..") return std::nullopt;
    from = end + 1;
  }
  return std::string(target);
}

std::optional<RDTCOREventComponents> RDTCOREventComponentsFromFilename(std::string_view name) {
  std::array<std::size_t, 3> dashes{};
  std::size_t from = 0;
  for (std::size_t& dash : dashes) {
    // Only the first three dashes split the name, because mapping IDs keep their own "-":
    // "e1-2-300-a-b" gives the mapping ID "a-b".
    dash = name.find('-', from);
    if (dash == std::string_view::npos) {
      RDTCORLogDebug("The event filename could not be split: %@", {std::string(name)});
      return std::nullopt;
    }
    from = dash + 1;
  }
  RDTCOREventComponents components;
  components.eventID = std::string(name.substr(0, dashes[0]));
  // These are lenient reads: a field "12x" reads as 12 and an empty one as 0, so a malformed name
  // still yields components.
  components.qosTier = integerValueOf(name.substr(dashes[0] + 1, dashes[1] - dashes[0] - 1));
  components.expiration = platform::Date::fromTimeIntervalSince1970(
      static_cast<double>(integerValueOf(name.substr(dashes[1] + 1, dashes[2] - dashes[1] - 1))));
  components.mappingID = std::string(name.substr(dashes[2] + 1));
  return components;
}

std::optional<RDTCORBatchComponents> RDTCORBatchComponentsFromFilename(std::string_view name) {
  const std::size_t first = name.find('-');
  const std::size_t second =
      first == std::string_view::npos ? std::string_view::npos : name.find('-', first + 1);
  // The name needs exactly two dashes; a third one anywhere refuses it.
  if (second == std::string_view::npos || name.find('-', second + 1) != std::string_view::npos) {
    RDTCORLogDebug("The batch filename could not be split: %@", {std::string(name)});
    return std::nullopt;
  }
  RDTCORBatchComponents components;
  components.target = integerValueOf(name.substr(0, first));
  components.batchID = integerValueOf(name.substr(first + 1, second - first - 1));
  components.expiration =
      platform::Date::fromTimeIntervalSince1970(doubleValueOf(name.substr(second + 1)));
  return components;
}

std::optional<std::int32_t> RDTCORBatchIDCounterFromData(const platform::Data& data) {
  if (data.length() != 4) return std::nullopt;
  const std::uint8_t* b = data.bytes();
  // The bytes are little-endian: 01 02 00 00 reads as 0x0201 = 513.
  const std::uint32_t raw =
      static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
      static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
  const auto value = static_cast<std::int32_t>(raw);
  // A set top bit, e.g. bytes 00 00 00 80, reads as negative and is refused.
  if (value < 0) return std::nullopt;
  return value;
}

platform::Data RDTCORBatchIDCounterData(std::int32_t nextBatchID) {
  // Uses the reader's layout; a negative ID such as -1 is written as FF FF FF FF, which the reader
  // then refuses.
  const auto raw = static_cast<std::uint32_t>(nextBatchID);
  const std::uint8_t bytes[4] = {
      static_cast<std::uint8_t>(raw), static_cast<std::uint8_t>(raw >> 8),
      static_cast<std::uint8_t>(raw >> 16), static_cast<std::uint8_t>(raw >> 24)};
  return platform::Data(bytes, sizeof bytes);
}

std::optional<platform::Data> RDTCORReadLibraryDataFile(const std::filesystem::path& path,
                                                        platform::ErrorPtr* error) {
  // The size cap is handed to the platform read, which decides the outcome for larger files.
  return platform::readFile(path, kRDTCORMaxLibraryDataFileSize, error);
}
