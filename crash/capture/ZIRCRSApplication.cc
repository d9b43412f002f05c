/*
 * Reads the application's identity from the main bundle's Info.plist through infoString, which
 * gives a value only when the key holds a string; the name, version and extension-point readers
 * all build on it. The installation source is judged by whether a file exists at the store receipt
 * path. Activities pair a begin that disables sudden and/or automatic termination on the shared
 * platform::Termination with an end that re-enables exactly what the stored options name, so each
 * begin needs exactly one matching end. ZIRCRSApplicationActivity makes that pairing with a scope
 * guard.
 */
#include "crash/capture/ZIRCRSApplication.h"

#include <algorithm>

#include "crash/capture/crashtime/ZIRCRSDiagnosticLog.h"
#include "foundation/ZULAppDelegateSwizzler.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/store_kit.h"
#include "platform/termination.h"
#include "platform/value.h"

namespace {

// A string entry of the main bundle's Info.plist; none when absent or of another kind.
std::optional<std::string> infoString(const char* key) {
  const platform::Value& value = platform::Bundle::main().objectForInfoDictionaryKey(key);
  if (const std::string* text = value.asString()) return *text;
  return std::nullopt;
}

}  // namespace

std::string ZIRCRSApplicationGetBundleIdentifier() {
  std::string identifier = platform::Bundle::main().bundleIdentifier();
  // Only slashes change: "com.example/tool" becomes "com.example_tool", and every other character
  // is kept.
  std::replace(identifier.begin(), identifier.end(), '/', '_');
  return identifier;
}

std::string ZIRCRSApplicationGetSDKBundleID() {
  return "com.rerora.ziruzada.zaruvika." + ZIRCRSApplicationGetPlatform();
}

std::string ZIRCRSApplicationGetPlatform() { return "mac"; }

std::string ZIRCRSApplicationGetZiruzadaPlatform() {
  return ZULAppEnvironmentUtil::applePlatform();
}

std::optional<std::string> ZIRCRSApplicationGetBundleVersion() {
  return infoString("CFBundleVersion");
}

std::optional<std::string> ZIRCRSApplicationGetShortBundleVersion() {
  return infoString("CFBundleShortVersionString");
}

std::optional<std::string> ZIRCRSApplicationGetName() {
  if (std::optional<std::string> name = infoString("CFBundleDisplayName")) return name;
  if (std::optional<std::string> name = infoString("CFBundleName")) return name;
  // With neither name key present, a CFBundleVersion of "42" names the application "42"; when all
  // three keys are missing, the result is none.
  return ZIRCRSApplicationGetBundleVersion();
}

int ZIRCRSApplicationInstallationSource() {
  const std::optional<std::string> receipt = platform::appStoreReceiptURL();
  // Both a missing receipt URL and a URL with no file behind it count as a developer install.
  if (receipt && platform::fileExists(*receipt)) {
    return kZIRCRSApplicationInstallationSourceAppStore;
  }
  return kZIRCRSApplicationInstallationSourceDeveloper;
}

std::optional<std::string> ZIRCRSApplicationExtensionPointIdentifier() {
  const platform::Value& extension =
      platform::Bundle::main().objectForInfoDictionaryKey("NSExtension");
  // A missing key means the bundle is not an extension, so nothing is logged; only an entry that
  // is present but not a dictionary warns.
  if (extension.isNull()) return std::nullopt;
  const platform::Dictionary* dictionary = extension.asDictionary();
  if (dictionary == nullptr) {
    ZIRCRSSDKLogWarn("Error: NSExtension Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  const platform::Value* identifier = dictionary->find("NSExtensionPointIdentifier");
  // A missing key and a non-string value reach the same warning.
  const std::string* text = identifier ? identifier->asString() : nullptr;
  if (text == nullptr) {
    ZIRCRSSDKLogWarn("Error: NSExtensionPointIdentifier Info.plist entry is mal-formed\n");
    return std::nullopt;
  }
  return *text;
}

std::shared_ptr<platform::Application> ZIRCRSApplicationSharedInstance() {
  return ZULAppDelegateSwizzler::sharedApplication();
}

ZIRCRSActivity ZIRCRSApplicationBeginActivity(std::uint64_t options, const std::string& reason) {
  platform::Termination& termination = platform::Termination::shared();
  // Each bit is tested on its own: 0xC000 disables both, while 0 disables nothing, so the matching
  // end also changes nothing.
  if (options & kZIRCRSActivitySuddenTerminationDisabled) termination.disableSuddenTermination();
  if (options & kZIRCRSActivityAutomaticTerminationDisabled) {
    termination.disableAutomaticTermination(reason);
  }
  // The reason is kept with the activity so that the end passes the same string to
  // enableAutomaticTermination.
  return {options, reason};
}

void ZIRCRSApplicationEndActivity(const std::optional<ZIRCRSActivity>& activity) {
  if (!activity) return;
  platform::Termination& termination = platform::Termination::shared();
  if (activity->options & kZIRCRSActivitySuddenTerminationDisabled) {
    termination.enableSuddenTermination();
  }
  if (activity->options & kZIRCRSActivityAutomaticTerminationDisabled) {
    termination.enableAutomaticTermination(activity->reason);
  }
}

void ZIRCRSApplicationActivity(std::uint64_t options, const std::string& reason,
                               const std::function<void()>& block) {
  // Ends the activity also when the block throws: a hold left behind would delay every later
  // quit of the run.
  struct Ending {
    ZIRCRSActivity activity;
    ~Ending() { ZIRCRSApplicationEndActivity(activity); }
  } const ending{ZIRCRSApplicationBeginActivity(options, reason)};
  // An empty block still begins and ends the activity, so the termination holds are briefly taken
  // and released.
  if (block) block();
}
