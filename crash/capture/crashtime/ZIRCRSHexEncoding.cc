#include "crash/capture/crashtime/ZIRCRSHexEncoding.h"

#include <cstring>

#include "crash/capture/crashtime/ZIRCRSMemory.h"

void ZIRCRSHexEncodeByte(std::uint8_t byte, char* output) {
  static constexpr char kDigits[] = "0123456789abcdef";
  if (output == nullptr) return;
  output[0] = kDigits[byte >> 4];
  output[1] = kDigits[byte & 0x0F];
}

void ZIRCRSHexEncodeBytes(const std::uint8_t* bytes, std::size_t length, char* output) {
  if (output == nullptr) return;
  std::memset(output, 0, 2 * length + 1);
  if (!ZIRCRSPointerIsValid(bytes)) return;
  for (std::size_t i = 0; i < length; ++i) ZIRCRSHexEncodeByte(bytes[i], output + 2 * i);
}
