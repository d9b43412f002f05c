// Bytes, digests and host texts of the crash reporter: lower-case hex of a data object (the
// signal-safe encoders are in ZIRCRSHexEncoding.h), SHA-1 and SHA-256 as hex text, a walk over a
// data object's bytes, and the texts that name the SDK and the host in records and request headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "crash/capture/crashtime/ZIRCRSHexEncoding.h"
#include "platform/data.h"

std::string ZIRCRSHexStringFromData(const platform::Data& data);

// 40 lower-case hex digits.
std::string ZIRCRSSHA1HexFromBytes(const void* bytes, std::size_t length);
std::string ZIRCRSSHA1HexFromData(const platform::Data& data);
// 64 lower-case hex digits.
std::string ZIRCRSSHA256HexFromBytes(const void* bytes, std::size_t length);
std::string ZIRCRSSHA256HexFromData(const platform::Data& data);

// Where a range of a data object's bytes lies in the whole.
struct ZIRCRSByteRange {
  std::size_t location;
  std::size_t length;
};
using ZIRCRSDataRangeBlock =
    std::function<void(const std::uint8_t* bytes, ZIRCRSByteRange range, bool* stop)>;
// Calls the block for each range of the object's bytes; a Data is contiguous, so once with all
// of them.
void ZIRCRSEnumerateDataRanges(const platform::Data& data, const ZIRCRSDataRangeBlock& block);

// "Zaruvika macOS SDK/<version>".
std::string ZIRCRSSDKProductVersion();
std::string ZIRCRSSDKVersion();
// The system's build; none when it cannot be read.
std::optional<std::string> ZIRCRSHostOSBuildVersion();
// "major.minor.patch" of the operating-system version.
std::string ZIRCRSHostOSDisplayVersion();
std::optional<std::string> ZIRCRSHostModelInfo();
