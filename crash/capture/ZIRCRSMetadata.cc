/*
 * Writes the report's metadata record into the given directory. The path is built, any earlier
 * file is removed, and a fresh file is opened. Four sections are then written in order: identity,
 * host, application and the main executable. Identity and application are assembled here from the
 * init data and the application queries; host and executable are delegated, and their failure only
 * logs a warning, so the record can lack those two sections and still count as written.
 */
#include "crash/capture/ZIRCRSMetadata.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "crash/capture/ZIRCRSApplication.h"
#include "crash/capture/ZIRCRSBinaryImageLoader.h"
#include "crash/capture/ZIRCRSByteUtility.h"
#include "crash/capture/ZIRCRSContextSetUp.h"
#include "crash/capture/ZIRCRSHost.h"
#include "crash/capture/ZIRCRSUtility.h"
#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "crash/capture/crashtime/ZIRCRSFile.h"
#include "platform/clock.h"

namespace {

// An absent value becomes nullptr. The pointer is into the optional's own string, so it lives only
// as long as the caller's local; here every local outlives the write calls that use it.
const char* textOrNull(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

void writeIdentity(ZIRCRSFile* file, const ZIRCRSContextInitData& initData) {
  // Both versions are held in locals so that their c_str pointers stay valid through the whole
  // section; display_version and build_version both take the same SDK version text.
  const std::string generator = ZIRCRSSDKProductVersion();
  const std::string version = ZIRCRSSDKVersion();
  const double now = platform::Clock::current().now().timeIntervalSince1970();
  ZIRCRSFileBeginSection(file, "identity");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyString(file, "generator", generator.c_str());
  ZIRCRSFileWriteKeyString(file, "display_version", version.c_str());
  ZIRCRSFileWriteKeyString(file, "build_version", version.c_str());
  // A time that is zero, negative or not a number is written as 0; fractions are cut off, so 12.9
  // becomes 12.
  ZIRCRSFileWriteKeyUnsigned(file, "started_at", now > 0 ? static_cast<std::uint64_t>(now) : 0);
  ZIRCRSFileWriteKeyString(file, "session_id", textOrNull(initData.sessionId));
  ZIRCRSFileWriteKeyString(file, "app_quality_session_id",
                           textOrNull(initData.appQualitySessionId));
  ZIRCRSFileWriteKeyString(file, "install_id", "");
  ZIRCRSFileWriteKeyString(file, "beta_token", textOrNull(initData.betaToken));
  ZIRCRSFileWriteKeyBool(file, "absolute_log_timestamps", true);
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

void writeApplication(ZIRCRSFile* file, const ZIRCRSContextInitData& initData) {
  const std::string bundleID = ZIRCRSApplicationGetBundleIdentifier();
  const std::optional<std::string> buildVersion = ZIRCRSApplicationGetBundleVersion();
  const std::optional<std::string> displayVersion = ZIRCRSApplicationGetShortBundleVersion();
  const std::optional<std::string> extensionID = ZIRCRSApplicationExtensionPointIdentifier();
  ZIRCRSFileBeginSection(file, "application");
  ZIRCRSFileBeginObject(file);
  ZIRCRSFileWriteKeyString(file, "bundle_id", bundleID.c_str());
  ZIRCRSFileWriteKeyString(file, "custom_bundle_id", textOrNull(initData.customBundleId));
  ZIRCRSFileWriteKeyString(file, "build_version", textOrNull(buildVersion));
  ZIRCRSFileWriteKeyString(file, "display_version", textOrNull(displayVersion));
  ZIRCRSFileWriteKeyString(file, "extension_id", textOrNull(extensionID));
  ZIRCRSFileEndObject(file);
  ZIRCRSFileEndSection(file);
}

}  // namespace

bool ZIRCRSContextRecordMetadata(const char* rootPath, const ZIRCRSContextInitData* initData) {
  if (rootPath == nullptr || initData == nullptr) return false;
  // For example, a root of "/r" gives "/r/metadata.clsrecord".
  const std::string path = (std::filesystem::path(rootPath) / "metadata.clsrecord").string();
  // A rewrite (a new app-quality session) replaces the record rather than adding to it.
  if (!ZIRCRSUnlinkIfExists(path.c_str())) {
    // A failed unlink is only logged, and opening still goes ahead.
    ZIRCRSSDKLogWarn("Unable to unlink existing metadata file %s\n", std::strerror(errno));
  }
  ZIRCRSFile file{};
  // Only a failure to open makes the whole call return false.
  if (!ZIRCRSFileInitWithPath(&file, path.c_str(), false)) {
    ZIRCRSSDKLogWarn("Unable to open metadata file %s\n", std::strerror(errno));
    return false;
  }
  writeIdentity(&file, *initData);
  // A missing host section is tolerated: the application and executable sections still follow.
  if (!ZIRCRSHostRecord(&file)) {
    ZIRCRSSDKLogWarn("Unable to write out host metadata\n");
  }
  writeApplication(&file, *initData);
  if (!ZIRCRSBinaryImageRecordMainExecutable(&file)) {
    ZIRCRSSDKLogWarn("Unable to write out executable metadata\n");
  }
  ZIRCRSFileClose(&file);
  // True even when the host or executable section could not be written.
  return true;
}
