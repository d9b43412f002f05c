// ZIRCRSApplicationIdentifierModel: the running application as the reporting side describes it
// (identifier, names, versions, platform, install source) and the build instance identifier that
// tells one build of its executable from another.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "crash/capture/ZIRCRSMachO.h"

class ZIRCRSApplicationIdentifierModel {
 public:
  // The model of the main executable; none when its file cannot be read.
  static std::shared_ptr<ZIRCRSApplicationIdentifierModel> init();
  // The same over the executable file at the path: an ELF file gives its build id under this
  // machine's architecture name, a Mach-O file (thin or universal) one UUID per slice.
  static std::shared_ptr<ZIRCRSApplicationIdentifierModel>
  initWithExecutablePath(const std::string& path);

  // Read from the main bundle at each call.
  std::string bundleID() const;
  std::optional<std::string> displayName() const;
  std::string platform() const;
  std::optional<std::string> buildVersion() const;
  std::optional<std::string> displayVersion() const;
  // "<display version> (<build version>)".
  std::string synthesizedVersion() const;
  std::int64_t installSource() const;

  // Fixed when the model is made. Architecture name → that slice's UUID as 32 lower-case hex
  // digits.
  const std::map<std::string, std::string>& architectureUUIDMap() const {
    return architectureUUIDMap_;
  }
  // 40 lower-case hex digits: the SHA-1 of the UUIDs in the order of their architecture names.
  const std::string& buildInstanceID() const { return buildInstanceID_; }
  ZIRCRSMachOVersion builtSDK() const { return builtSDK_; }
  ZIRCRSMachOVersion minimumSDK() const { return minimumSDK_; }
  std::string builtSDKString() const;
  std::string minimumSDKString() const;

 private:
  ZIRCRSApplicationIdentifierModel() = default;
  // Reads the file and closes it.
  static std::shared_ptr<ZIRCRSApplicationIdentifierModel> withOpenFile(ZIRCRSMachOFile* file);
  void computeExecutableInfo(const ZIRCRSMachOFile& file);
  void computeInstanceIdentifier();

  std::map<std::string, std::string> architectureUUIDMap_;
  std::string buildInstanceID_;
  ZIRCRSMachOVersion builtSDK_{};
  ZIRCRSMachOVersion minimumSDK_{};
};
