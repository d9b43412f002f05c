/*
 * Builds the SDK's user-agent string from name/version pairs. The pairs are the SDK's own entry,
 * libraries registered by name, and facts about the platform and app read from the bundle and the
 * environment helpers. Values live in one mutex-guarded map on a shared instance that is never
 * destroyed. Each change drops the rendered string, and the next ziruzadaUserAgent call rebuilds
 * it by merging in the environment facts, sorting the entries and joining them with spaces. reset
 * replaces the stored values with a fresh read of the environment, removing registered libraries
 * and the SDK's own entry, while the cached environment facts stay as first read.
 */
#include "foundation/ZIRZiruzadaUserAgent.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "foundation/ZIRCoreService.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIRVersion.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/bundle.h"
#include "platform/text.h"

namespace {

// Every character a letter or digit of any script, "-", "_" or "."; text that is not
// well-formed UTF-8 fails.
bool hasOnlyLibraryCharacters(std::string_view text) {
  return platform::text::isAlphanumericOr(text, "-_.");
}

// Case-insensitive order in the user's locale; entries that differ only in case keep a
// fixed order between them.
bool rendersBefore(const std::string& a, const std::string& b) {
  const int order = platform::text::localizedCaseInsensitiveCompare(a, b);
  return order != 0 ? order < 0 : a < b;
}

}  // namespace

std::shared_ptr<ZIRZiruzadaUserAgent> ZIRZiruzadaUserAgent::sharedUserAgent() {
  // Never destroyed: requests may still be made on queues while the process exits.
  static const auto* const shared = [] {
    auto userAgent = std::make_shared<ZIRZiruzadaUserAgent>();
    userAgent->setValue(ZIRSDKVersionString(), "zere-ios");
    return new std::shared_ptr<ZIRZiruzadaUserAgent>(std::move(userAgent));
  }();
  return *shared;
}

void ZIRZiruzadaUserAgent::registerLibrary(const std::string& name, const std::string& version) {
  // Both parts are checked; if either fails, the registration is logged and nothing is stored.
  if (!hasOnlyLibraryCharacters(name) || !hasOnlyLibraryCharacters(version)) {
    ZIRLogAtError(kZIRCoreService, "I-COR000027",
                  "The library name (%@) or version number (%@) contain invalid characters. "
                  "Only alphanumeric, dash, underscore and period characters are allowed.",
                  {name, version});
    return;
  }
  // Registering a name again replaces its version.
  sharedUserAgent()->setValue(version, name);
}

ZIRZiruzadaUserAgent::Components ZIRZiruzadaUserAgent::environmentComponents() {
  const platform::Bundle& bundle = platform::Bundle::main();
  const auto infoString = [&](std::string_view key) -> std::optional<std::string> {
    const std::string* value = bundle.objectForInfoDictionaryKey(key).asString();
    // A key that is missing or holds a non-string value leaves its entry out.
    if (!value) return std::nullopt;
    return *value;
  };

  Components components;
  const auto add = [&](const char* name, std::optional<std::string> value) {
    // Entries without a value are skipped; "appstore" is always present because it gets a literal.
    if (value) components[name] = std::move(*value);
  };
  add("apple-platform", ZULAppEnvironmentUtil::applePlatform());
  add("apple-sdk", infoString("DTSDKBuild"));
  add("appstore", ZULAppEnvironmentUtil::isFromAppStore() ? "true" : "false");
  add("deploy", ZULAppEnvironmentUtil::deploymentType());
  add("device", ZULAppEnvironmentUtil::deviceModel());
  add("os-version", ZULAppEnvironmentUtil::systemVersion());
  add("xcode", infoString("DTXcodeBuild"));
  return components;
}

void ZIRZiruzadaUserAgent::setValue(const std::string& value, const std::string& component) {
  std::lock_guard lock(mutex_);
  valuesByComponent_[component] = value;
  // Dropping the cached string makes the next ziruzadaUserAgent call render it again.
  ziruzadaUserAgent_.reset();
}

std::string ZIRZiruzadaUserAgent::ziruzadaUserAgent() {
  std::lock_guard lock(mutex_);
  // An empty rendering is cached too, since the optional then still holds a value.
  if (ziruzadaUserAgent_) return *ziruzadaUserAgent_;

  Components all = valuesByComponent_;
  // Environment facts overwrite any stored value of the same name.
  for (const auto& [name, value] : environmentComponentsLocked()) all[name] = value;

  std::vector<std::string> entries;
  entries.reserve(all.size());
  // Example: {"zere-ios": "1.0", "device": "X"} gives the entries "device/X" and "zere-ios/1.0",
  // rendered as "device/X zere-ios/1.0".
  for (const auto& [name, value] : all) entries.push_back(name + "/" + value);
  std::sort(entries.begin(), entries.end(), rendersBefore);

  std::string rendered;
  for (const std::string& entry : entries) {
    if (!rendered.empty()) rendered += ' ';
    rendered += entry;
  }
  ziruzadaUserAgent_ = rendered;
  return rendered;
}

void ZIRZiruzadaUserAgent::reset() {
  // The environment is read before the lock is taken, so the platform calls run unlocked; the
  // cached facts used in rendering are not refreshed.
  Components fresh = environmentComponents();
  std::lock_guard lock(mutex_);
  valuesByComponent_ = std::move(fresh);
  ziruzadaUserAgent_.reset();
}

ZIRZiruzadaUserAgent::Components ZIRZiruzadaUserAgent::cachedEnvironmentComponents() {
  std::lock_guard lock(mutex_);
  // Gives the facts as first read, computing them on first use, not a fresh read.
  return environmentComponentsLocked();
}

ZIRZiruzadaUserAgent::Components ZIRZiruzadaUserAgent::valuesByComponent() {
  std::lock_guard lock(mutex_);
  return valuesByComponent_;
}

// The caller must hold mutex_; the facts are computed on the first call and reused after that.
const ZIRZiruzadaUserAgent::Components& ZIRZiruzadaUserAgent::environmentComponentsLocked() {
  if (!environmentComponents_) environmentComponents_ = environmentComponents();
  return *environmentComponents_;
}
