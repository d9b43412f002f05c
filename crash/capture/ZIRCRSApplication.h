// The application's identity as the crash reporter names it (bundle identifier, versions,
// name, how it was installed), read from the main bundle; also the SDK's own bundle identifier
// and platform names. None of these is safe in a signal handler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform {
class Application;
}

// The main bundle's identifier with every "/" replaced by "_", so that it can name a folder.
std::string ZIRCRSApplicationGetBundleIdentifier();
// "com.rerora.ziruzada.zaruvika." followed by the platform: the label of the capture core's
// queues and of the SDK in requests.
std::string ZIRCRSApplicationGetSDKBundleID();
// "mac".
std::string ZIRCRSApplicationGetPlatform();
// The platform as the SDK foundation names it.
std::string ZIRCRSApplicationGetZiruzadaPlatform();
// The main bundle's "CFBundleVersion" and "CFBundleShortVersionString".
std::optional<std::string> ZIRCRSApplicationGetBundleVersion();
std::optional<std::string> ZIRCRSApplicationGetShortBundleVersion();
// "CFBundleDisplayName", else "CFBundleName", else the bundle version.
std::optional<std::string> ZIRCRSApplicationGetName();

// How the application was installed: from the store when a file is at its store receipt
// location, else by the developer.
inline constexpr int kZIRCRSApplicationInstallationSourceDeveloper = 1;
inline constexpr int kZIRCRSApplicationInstallationSourceAppStore = 4;
int ZIRCRSApplicationInstallationSource();

// The "NSExtensionPointIdentifier" of the Info.plist's "NSExtension" dictionary; none for an
// application. A mal-formed entry is reported on the diagnostic log.
std::optional<std::string> ZIRCRSApplicationExtensionPointIdentifier();

// The shared application object, found by its class name; null when that class is not loaded.
std::shared_ptr<platform::Application> ZIRCRSApplicationSharedInstance();

// Activity options: what an activity holds off while it runs. On this system both hold off a
// quit asked for by a stop signal, for a few seconds (platform::Termination).
inline constexpr std::uint64_t kZIRCRSActivitySuddenTerminationDisabled = 0x4000;
inline constexpr std::uint64_t kZIRCRSActivityAutomaticTerminationDisabled = 0x8000;

// What an activity holds off, kept so that ending it releases exactly that.
struct ZIRCRSActivity {
  std::uint64_t options = 0;
  std::string reason;
};

// Each call holds off what its options name (other bits are ignored) until the activity is
// ended; activities nest. Any thread.
ZIRCRSActivity ZIRCRSApplicationBeginActivity(std::uint64_t options, const std::string& reason);
// Releases what the activity's begin held off; an absent activity is ignored.
void ZIRCRSApplicationEndActivity(const std::optional<ZIRCRSActivity>& activity);
// Runs the block inside an activity, which ends however the block leaves.
void ZIRCRSApplicationActivity(std::uint64_t options, const std::string& reason,
                               const std::function<void()>& block);
