/*
 * Formats identifiers as text: a new random UUID, or 16 raw bytes as 32 hex characters.
 */
#include "crash/reports/ZIRCRSIdentifiers.h"

#include "crash/capture/ZIRCRSByteUtility.h"
#include "platform/uuid.h"

std::string ZIRCRSNewUUIDString() { return platform::UUID::random().string(); }

std::string ZIRCRSUUIDBytesToHexString(const std::uint8_t* bytes) {
  constexpr std::size_t kLength = 16;
  // A null pointer gives an empty string.
  if (bytes == nullptr) return {};
  std::string hex(2 * kLength, '\0');
  // The string's own terminator takes the encoder's NUL.
  ZIRCRSHexEncodeBytes(bytes, kLength, hex.data());
  return hex;
}
