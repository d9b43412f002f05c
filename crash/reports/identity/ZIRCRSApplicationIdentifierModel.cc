/*
 * Builds the application's identity model from an executable file and reads the application's
 * names and versions from the running application. A factory opens the file, computeExecutableInfo
 * collects one identifier per architecture plus the SDK versions, the file is closed, and
 * computeInstanceIdentifier hashes the collected identifiers into the build instance ID. The other
 * getters only read the application or format stored versions.
 */
#include "crash/reports/identity/ZIRCRSApplicationIdentifierModel.h"

#include <cstring>

#include "crash/capture/ZIRCRSApplication.h"
#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSELFImage.h"
#include "crash/reports/identity/ZIRCRSIdentifiers.h"
#include "platform/format.h"
#include "platform/value.h"

namespace {

// Files shorter than the four magic bytes are not ELF, and memcmp never reads past the mapping.
bool isELFFile(const ZIRCRSMachOFile& file) {
  static constexpr char kELFMagic[] = {0x7f, 'E', 'L', 'F'};
  return file.mappedSize >= sizeof kELFMagic &&
         std::memcmp(file.mappedFile, kELFMagic, sizeof kELFMagic) == 0;
}

// The running program's own architecture: an ELF executable has one, the machine's.
std::string localArchitectureName() {
  std::int32_t cputype = 0;
  std::int32_t cpusubtype = 0;
  ZIRCRSMachOLocalArch(&cputype, &cpusubtype);
  const char* name = ZIRCRSMachOArchNameFromCpuType(cputype, cpusubtype);
  // An unrecognised CPU type still gives a key, so the build id is never dropped.
  return name != nullptr ? name : "unknown";
}

platform::Value valueOf(const std::optional<std::string>& text) {
  return text ? platform::Value(*text) : platform::Value();
}

std::string versionText(const ZIRCRSMachOVersion& version) {
  return platform::format("%d.%d.%d", {version.major, version.minor, version.bugfix});
}

}  // namespace

std::shared_ptr<ZIRCRSApplicationIdentifierModel> ZIRCRSApplicationIdentifierModel::init() {
  // No descriptor and nothing mapped until an open call fills these in.
  ZIRCRSMachOFile file{-1, 0, nullptr};
  if (!ZIRCRSMachOFileOpenMainExecutable(&file)) return nullptr;
  return withOpenFile(&file);
}

std::shared_ptr<ZIRCRSApplicationIdentifierModel>
ZIRCRSApplicationIdentifierModel::initWithExecutablePath(const std::string& path) {
  ZIRCRSMachOFile file{-1, 0, nullptr};
  if (!ZIRCRSMachOFileOpen(&file, path.c_str())) return nullptr;
  return withOpenFile(&file);
}

std::shared_ptr<ZIRCRSApplicationIdentifierModel>
ZIRCRSApplicationIdentifierModel::withOpenFile(ZIRCRSMachOFile* file) {
  auto model =
      std::shared_ptr<ZIRCRSApplicationIdentifierModel>(new ZIRCRSApplicationIdentifierModel());
  model->computeExecutableInfo(*file);
  // The file is closed before hashing, which needs only the map computeExecutableInfo filled in.
  ZIRCRSMachOFileClose(file);
  model->computeInstanceIdentifier();
  return model;
}

void ZIRCRSApplicationIdentifierModel::computeExecutableInfo(const ZIRCRSMachOFile& file) {
  if (isELFFile(file)) {
    // The linker's build id is this platform's identity of a build, written as the reports
    // write the executable's UUID.
    ZIRCRSELFImage image{};
    const std::uint8_t* buildID = nullptr;
    std::size_t length = 0;
    if (ZIRCRSELFFileFindBuildID(file.mappedFile, static_cast<std::size_t>(file.mappedSize),
                                 &buildID, &length)) {
      // A longer id is cut to ZIRCRSELFBuildIDCapacity bytes, so the memcpy stays inside
      // image.buildID.
      image.buildIDLength = length < ZIRCRSELFBuildIDCapacity ? length : ZIRCRSELFBuildIDCapacity;
      std::memcpy(image.buildID, buildID, image.buildIDLength);
      // Room for 32 hex digits and the terminating NUL.
      char text[33];
      ZIRCRSELFBuildIDUUIDString(&image, text);
      architectureUUIDMap_[localArchitectureName()] = text;
    }
    return;
  }
  // Each slice of a universal file adds its own entry; a thin file has one slice.
  ZIRCRSMachOFileForEachSlice(&file, [&](ZIRCRSMachOSliceRecord* slice) {
    std::optional<std::string> uuid;
    ZIRCRSMachOSliceForEachLoadCommand(
        slice, [&](std::uint32_t type, std::uint32_t, const void* command) {
          if (type == ZIRCRSMachOCommandUUID) {
            if (const std::uint8_t* bytes = ZIRCRSMachOUUIDBytes(command)) {
              uuid = ZIRCRSUUIDBytesToHexString(bytes);
            }
          } else if (type == ZIRCRSMachOCommandVersionMinMacOS ||
                     type == ZIRCRSMachOCommandVersionMinIOS) {
            // Every version command overwrites both values, so the last one walked over all slices
            // wins.
            minimumSDK_ = ZIRCRSMachOMinOSVersion(command);
            builtSDK_ = ZIRCRSMachOSDKVersion(command);
          }
        });
    // The walk has read the slice's own header for its CPU type, which names it.
    if (uuid) architectureUUIDMap_[ZIRCRSMachOSliceArchName(slice)] = *uuid;
  });
}

void ZIRCRSApplicationIdentifierModel::computeInstanceIdentifier() {
  // The map is ordered by plain comparison of the architecture names.
  std::string uuids;
  // With "arm64" and "x86_64" keys, the arm64 UUID text comes first whatever the slice order in
  // the file.
  for (const auto& [architecture, uuid] : architectureUUIDMap_) uuids += uuid;
  // An empty map, such as an ELF file without a build id, hashes zero bytes.
  buildInstanceID_ = ZIRCRSSHA1HexFromBytes(uuids.data(), uuids.size());
}

std::string ZIRCRSApplicationIdentifierModel::bundleID() const {
  return ZIRCRSApplicationGetBundleIdentifier();
}

std::optional<std::string> ZIRCRSApplicationIdentifierModel::displayName() const {
  return ZIRCRSApplicationGetName();
}

std::string ZIRCRSApplicationIdentifierModel::platform() const {
  return ZIRCRSApplicationGetPlatform();
}

std::optional<std::string> ZIRCRSApplicationIdentifierModel::buildVersion() const {
  return ZIRCRSApplicationGetBundleVersion();
}

std::optional<std::string> ZIRCRSApplicationIdentifierModel::displayVersion() const {
  return ZIRCRSApplicationGetShortBundleVersion();
}

std::string ZIRCRSApplicationIdentifierModel::synthesizedVersion() const {
  // A display version "1.2" with build "45" gives "1.2 (45)".
  return platform::format("%@ (%@)", {valueOf(displayVersion()), valueOf(buildVersion())});
}

std::int64_t ZIRCRSApplicationIdentifierModel::installSource() const {
  return ZIRCRSApplicationInstallationSource();
}

std::string ZIRCRSApplicationIdentifierModel::builtSDKString() const {
  // Zero when no version command was found, giving "0.0.0".
  return versionText(builtSDK_);
}

std::string ZIRCRSApplicationIdentifierModel::minimumSDKString() const {
  return versionText(minimumSDK_);
}
