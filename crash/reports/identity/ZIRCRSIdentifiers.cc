/*
 * Turns random UUIDs and raw 16-byte identifiers into text.
 */
#include "crash/reports/identity/ZIRCRSIdentifiers.h"

#include <span>

#include "platform/hex.h"
#include "platform/uuid.h"

std::string ZIRCRSNewUUIDString() { return platform::UUID::random().string(); }

std::string ZIRCRSUUIDBytesToHexString(const std::uint8_t* bytes) {
  // A null pointer yields "" instead of reading memory.
  if (bytes == nullptr) return {};
  return platform::hex::encode(std::span<const std::uint8_t, 16>(bytes, 16));
}
