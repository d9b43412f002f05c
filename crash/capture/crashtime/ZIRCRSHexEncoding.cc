#include "crash/capture/crashtime/ZIRCRSHexEncoding.h"

#include <cstring>

#include "crash/capture/crashtime/ZIRCRSMemory.h"
#include "platform/hex.h"

// platform::hex::encodeInto is inline, noexcept, allocates nothing and calls nothing: it may run
// in the signal handler.

void ZIRCRSHexEncodeByte(std::uint8_t byte, char* output) {
  if (output != nullptr) platform::hex::encodeInto({&byte, 1}, {output, 2});
}

void ZIRCRSHexEncodeBytes(const std::uint8_t* bytes, std::size_t length, char* output) {
  if (output == nullptr) return;
  std::memset(output, 0, 2 * length + 1);
  if (ZIRCRSPointerIsValid(bytes)) platform::hex::encodeInto({bytes, length}, {output, 2 * length});
}
