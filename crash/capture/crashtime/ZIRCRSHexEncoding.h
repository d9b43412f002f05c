// Lower-case hex digits of bytes, written into the caller's buffer: the record writer's and the
// image walk's encoder, safe in a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>

// The two lower-case hex digits of the byte, high nibble first; nothing for an absent output.
// Signal-safe.
void ZIRCRSHexEncodeByte(std::uint8_t byte, char* output);
// Zeroes all 2 × length + 1 bytes of the output, then writes two digits per byte when bytes are
// given; the result is NUL-terminated. Signal-safe.
void ZIRCRSHexEncodeBytes(const std::uint8_t* bytes, std::size_t length, char* output);
