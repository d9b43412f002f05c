// Identifier strings of the crash reporter: fresh random identifiers (execution and install
// identifiers, multipart boundaries) and raw 16-byte identifiers as text.
#pragma once

#include <cstdint>
#include <string>

// A new random UUID in canonical form: 36 characters, upper-case hexadecimal groups of 8, 4,
// 4, 4 and 12 digits joined by "-".
std::string ZIRCRSNewUUIDString();

// The 32 lower-case hexadecimal digits of the 16 bytes at `bytes`, high nibble first (an
// image's UUID as the Mach-O reader hands it over); "" when there are none.
std::string ZIRCRSUUIDBytesToHexString(const std::uint8_t* bytes);
