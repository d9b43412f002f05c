/*
 * Thin wrappers over the platform library: lower-case hex of a data object and of its SHA-1 or
 * SHA-256 digest, a one-range walk over a data object, and the SDK and host texts built from the
 * SDK's version string, a sysctl entry, the process's operating-system version and the
 * environment's model lookup.
 */
#include "crash/capture/ZIRCRSByteUtility.h"

#include <cstdint>
#include <cstring>

#include "foundation/ZIRVersion.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/crypto.h"
#include "platform/format.h"
#include "platform/hex.h"
#include "platform/process_info.h"

std::string ZIRCRSHexStringFromData(const platform::Data& data) {
  return platform::hex::encode(data);
}

std::string ZIRCRSSHA1HexFromBytes(const void* bytes, std::size_t length) {
  return platform::hex::encode(platform::crypto::sha1(platform::Data(bytes, length)));
}

std::string ZIRCRSSHA1HexFromData(const platform::Data& data) {
  return platform::hex::encode(platform::crypto::sha1(data));
}

std::string ZIRCRSSHA256HexFromBytes(const void* bytes, std::size_t length) {
  return platform::hex::encode(platform::crypto::sha256(platform::Data(bytes, length)));
}

std::string ZIRCRSSHA256HexFromData(const platform::Data& data) {
  return platform::hex::encode(platform::crypto::sha256(data));
}

// The stop flag is handed to the block but never read afterwards: with one contiguous range there
// is nothing left to stop.
void ZIRCRSEnumerateDataRanges(const platform::Data& data, const ZIRCRSDataRangeBlock& block) {
  bool stop = false;
  block(data.bytes(), ZIRCRSByteRange{0, data.length()}, &stop);
}

std::string ZIRCRSSDKProductVersion() {
  return platform::format("%s/%s", {"Zaruvika macOS SDK", ZIRCRSSDKVersion()});
}

std::string ZIRCRSSDKVersion() { return ZIRSDKVersionString(); }

std::optional<std::string> ZIRCRSHostOSBuildVersion() {
  return ZULAppEnvironmentUtil::getSysctlEntry("kern.osversion");
}

std::string ZIRCRSHostOSDisplayVersion() {
  platform::OperatingSystemVersion version =
      platform::ProcessInfo::processInfo().operatingSystemVersion();
  // Each part goes through the same pattern, so a version of 12, 4 and 1 becomes "12.4.1".
  return platform::format("%ld.%ld.%ld",
                          {version.majorVersion, version.minorVersion, version.patchVersion});
}

std::optional<std::string> ZIRCRSHostModelInfo() {
  return ZULAppEnvironmentUtil::deviceSimulatorModel();
}
