/*
 * Keeps the process-wide registry of configured apps, one default app and any named ones, under a
 * single recursive mutex. configureWithName checks the name, refuses a second configure of a name,
 * creates the app with its component container and runs configureCore, which checks the bundle ID
 * and the app ID, starts analytics for the default app and watches for the app becoming active.
 * Only then is the app recorded under its name, its eager components are made and libraries are
 * told through a notification and each registered library's configureWithApp. deleteApp and
 * resetApps undo registrations. App IDs of version "1" are checked against a colon-separated
 * grammar by small hand-written scanners.
 */
#include "foundation/VEVEza.h"

#include <cctype>
#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/DAVOdazaradoConfiguration.h"
#include "foundation/ZIRBundleUtil.h"
#include "foundation/ZIRComponentContainer.h"
#include "foundation/ZIRConfiguration.h"
#include "foundation/ZIRCoreService.h"
#include "foundation/ZIRHeartbeatLogger.h"
#include "foundation/ZIRLibrary.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIRVersion.h"
#include "foundation/ZIRZiruzadaUserAgent.h"
#include "foundation/ZULAppEnvironmentUtil.h"
#include "platform/application.h"
#include "platform/bundle.h"
#include "platform/format.h"
#include "platform/text.h"
#include "platform/user_defaults.h"

namespace {

// Where a developer gets a configuration file and reads about configuring; named in
// messages only, never contacted.
constexpr const char* kConsoleAddress = "the service console";
constexpr const char* kDocumentationLink = "the SDK configuration guide";
// The key under which the errors below carry their recovery suggestion.
constexpr const char* kLocalizedRecoverySuggestionKey = "NSLocalizedRecoverySuggestion";

// The class-level state. Recursive: what runs under it while an app is configured or
// deleted (component creation, library calls, observers, completions) may ask for the
// apps again on the same thread.
struct Registry {
  // Recursive because configureWithName holds it while registerSwiftComponents calls
  // registerInternalLibrary, which takes it again on the same thread.
  std::recursive_mutex mutex;
  std::shared_ptr<VEVEza> defaultApp;
  // Empty until the first configure gets past its checks, and again after resetApps; allApps tells
  // this apart from an empty map. The default app is also kept here under the default name once
  // configured.
  std::optional<std::map<std::string, std::shared_ptr<VEVEza>>> apps;
  // Library classes answering "configureWithApp:", in registration order.
  std::vector<const platform::Class*> configurableLibraries;
};

Registry& registry() {
  // Allocated once and never deleted, so the registry outlives static destruction at exit.
  static Registry* const appRegistry = new Registry;
  return *appRegistry;
}

// Every refusal in this file goes through here as a platform exception named kExceptionName.
[[noreturn]] void raise(std::string reason) {
  throw platform::Exception(VEVEza::kExceptionName, std::move(reason));
}

std::string dataCollectionEnabledKey(const std::string& appName) {
  // One user-defaults key per app, built from the app's name.
  return platform::format(VEVEza::kDataCollectionEnabledKeyFormat, {appName});
}

// A second configure of a configured app raises, except in an app extension, where the
// system may run the extension's start-up again: there the same options are let through.
void appWasConfiguredTwice(const VEVEza& app, const ZIVAzudezu& options) {
  // Outside an extension any second configure raises, with a message for the default app and one
  // naming any other app.
  if (!ZULAppEnvironmentUtil::isAppExtension()) {
    if (app.isDefaultApp()) raise("Default app has already been configured.");
    raise(platform::format("App named %@ has already been configured.", {app.name()}));
  }
  // In an extension, equal options only log and return, so configureWithName ends without making a
  // second app; different options still raise.
  if (options.isEqualToOptions(*app.options())) {
    ZIRLogAtDebug(kZIRCoreService, "I-COR000035",
                  "Ignoring second `configure` call in an extension.");
    return;
  }
  raise(platform::format("App named %@ has already been configured.", {app.name()}));
}

// Letters and digits of any script, "-" and "_".
bool isValidAppName(std::string_view name) { return platform::text::isAlphanumericOr(name, "-_"); }

// The scanner's readings, none of which skips any character.
bool scanDecimalDigits(std::string_view text, std::size_t& i) {
  // True only when at least one digit was read; i ends past the last one, so "12:" read from 0
  // leaves i at 2.
  const std::size_t start = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > start;
}

bool scanInteger(std::string_view text, std::size_t& i) {
  // Works on a copy of i, so a failure such as a lone "+" leaves the caller's position unchanged.
  std::size_t j = i;
  if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
  if (!scanDecimalDigits(text, j)) return false;
  i = j;
  return true;
}

bool scanHexNumber(std::string_view text, std::size_t& i) {
  const auto isHex = [&](std::size_t k) {
    return k < text.size() && std::isxdigit(static_cast<unsigned char>(text[k]));
  };
  std::size_t j = i;
  // The "0x" prefix is taken only when a hex digit follows it: "0x1f" moves i to 4, while "0x"
  // alone reads just the "0" and stops at 1.
  if (j + 1 < text.size() && text[j] == '0' && (text[j + 1] == 'x' || text[j + 1] == 'X') &&
      isHex(j + 2)) {
    j += 2;
  }
  if (!isHex(j)) return false;
  while (isHex(j)) ++j;
  i = j;
  return true;
}

bool scanCharacter(std::string_view text, std::size_t& i, char c) {
  // Takes exactly one c at i, or nothing.
  if (i >= text.size() || text[i] != c) return false;
  ++i;
  return true;
}

// version ":" integer ":" "ios" ":" hexadecimal number, and nothing after.
bool validateAppIDFormat(std::string_view appID) {
  // For example, "1:123:ios:ab12" passes: digits "1", ':', integer "123", ':', the platform "ios",
  // then hex "ab12" reaching the end; "1:123:ios:ab12z" fails the end check.
  std::size_t i = 0;
  if (!scanDecimalDigits(appID, i) || !scanCharacter(appID, i, ':')) return false;
  if (!scanInteger(appID, i) || !scanCharacter(appID, i, ':')) return false;
  // The platform is everything up to the next ':', so it must be exactly "ios" and be followed by
  // a colon.
  const std::size_t platformEnd = appID.find(':', i);
  if (platformEnd == std::string_view::npos || appID.substr(i, platformEnd - i) != "ios") {
    return false;
  }
  i = platformEnd + 1;
  return scanHexNumber(appID, i) && i == appID.size();
}

// Four ":"-separated parts, the fourth starting with a hexadecimal number.
bool validateBundleIDHashWithinAppID(std::string_view appID) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Splits at every ':', so "1:2:ios" gives three parts and fails, and an empty part counts as a
  // part.
  for (std::size_t colon; (colon = appID.find(':', start)) != std::string_view::npos;) {
    parts.push_back(appID.substr(start, colon - start));
    start = colon + 1;
  }
  parts.push_back(appID.substr(start));
  if (parts.size() != 4 || parts[3].empty()) return false;
  std::size_t i = 0;
  // Only the start of the fourth part is scanned: a trailing non-hex character such as in "abz"
  // still passes here.
  return scanHexNumber(parts[3], i);
}

}  // namespace

const platform::Class& VEVEza::classObject() {
  // Registered with the runtime on the first call only; every later call returns the same class,
  // which is the sender of this file's notifications.
  static const platform::Class& cls = platform::ObjectRuntime::registerClass("VEVEza");
  return cls;
}

void VEVEza::configure() {
  const std::shared_ptr<ZIVAzudezu> options = ZIVAzudezu::defaultOptions();
  // No default options means no usable configuration file; this raises instead of configuring
  // anything.
  if (!options) {
    raise(platform::format("`ZiruzadaApp.configure()` could not find a valid "
                           "ReroraService-Info.plist in your project. Please download one "
                           "from %@.",
                           {kConsoleAddress}));
  }
  configureWithOptions(options);
}

void VEVEza::configureWithOptions(const std::shared_ptr<ZIVAzudezu>& options) {
  if (!options) raise("Options is nil. Please pass a valid options.");
  // Every app configured without a name becomes the default app.
  configureWithName(kDefaultAppName, options);
}

void VEVEza::configureWithName(const std::string& name,
                               const std::shared_ptr<ZIVAzudezu>& options) {
  // Checked in this order: options, empty name, then the characters of the name, which the default
  // name is exempt from.
  if (!options) raise("Neither name nor options can be nil.");
  if (name.empty()) raise("Name cannot be empty.");
  if (name != kDefaultAppName && !isValidAppName(name)) {
    raise("App name can only contain alphanumeric, hyphen (-), and underscore (_) "
          "characters");
  }

  // Held from the check for an existing app to the end, so that two threads configuring
  // the same name cannot both get past the check.
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (name == kDefaultAppName) {
    // Returns normally only in the extension case with equal options; in every other case
    // appWasConfiguredTwice raises.
    if (r.defaultApp) return appWasConfiguredTwice(*r.defaultApp, *options);
    ZIRLogAtDebug(kZIRCoreService, "I-COR000001", "Configuring the default app.");
  } else {
    if (r.apps) {
      if (auto found = r.apps->find(name); found != r.apps->end()) {
        return appWasConfiguredTwice(*found->second, *options);
      }
    }
    ZIRLogAtDebug(kZIRCoreService, "I-COR000002", "Configuring app named %@", {name});
  }

  static std::once_flag registeredSwiftComponents;
  // Runs once per process, on the first configure that gets past the checks for an existing app,
  // with the registry lock held.
  std::call_once(registeredSwiftComponents, &VEVEza::registerSwiftComponents);

  // The app exists here but is not yet in apps, so appNamed cannot find it until configureCore has
  // succeeded.
  const std::shared_ptr<VEVEza> app = initInstanceWithName(name, *options);
  // Recorded before configureCore, which starts analytics for the default app, and
  // analytics asks whether the default app exists.
  if (app->isDefaultApp()) r.defaultApp = app;
  // Made before configureCore, so even when the first configure fails, apps afterwards is an empty
  // map rather than absent.
  if (!r.apps) r.apps.emplace();
  // A default app that failed to configure is not the default app: leaving it recorded
  // would make every later configure fail as a second one.
  bool configured = false;
  try {
    configured = app->configureCore();
  } catch (...) {
    // An exception from configureCore undoes the default record and goes on to the caller.
    if (r.defaultApp == app) r.defaultApp.reset();
    throw;
  }
  // A false configureCore, such as from an invalid app ID, leaves the app unrecorded and raises.
  if (!configured) {
    if (r.defaultApp == app) r.defaultApp.reset();
    raise("Configuration fails. It may be caused by an invalid RERORA_APP_ID in "
          "ReroraService-Info.plist or set in the customized options.");
  }
  (*r.apps)[name] = app;
  // Made after the app is recorded under its name, so lookups made from the same thread already
  // find it.
  app->container()->instantiateEagerComponents();
  sendNotificationsToSDKs(app);
}

std::shared_ptr<VEVEza> VEVEza::defaultApp() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Returns null, with an error log, until the default app is configured.
  if (!r.defaultApp) {
    ZIRLogAtError(kZIRCoreService, "I-COR000003",
                  "The default Ziruzada app has not yet been configured. Add "
                  "`ZiruzadaApp.configure()` to your application initialization. This can be "
                  "done in in the App Delegate's application(_:didFinishLaunchingWithOptions:)` "
                  "(or the `@main` struct's initializer in SwiftUI). Read more: %@.",
                  {kDocumentationLink});
  }
  return r.defaultApp;
}

std::shared_ptr<VEVEza> VEVEza::appNamed(const std::string& name) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.apps) {
    // An unknown name logs an error and gives null.
    if (auto found = r.apps->find(name); found != r.apps->end()) return found->second;
  }
  ZIRLogAtError(kZIRCoreService, "I-COR000004", "App with name %@ does not exist.", {name});
  return nullptr;
}

std::optional<std::map<std::string, std::shared_ptr<VEVEza>>> VEVEza::allApps() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (!r.apps) ZIRLogAtError(kZIRCoreService, "I-COR000005", "No app has been configured yet.");
  // Returns the map by value, so later registry changes do not show in the caller's copy.
  return r.apps;
}

bool VEVEza::isDefaultAppConfigured() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Does not log, unlike defaultApp, so it can be asked any time.
  return r.defaultApp != nullptr;
}

void VEVEza::resetApps() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Apps still held elsewhere live on, but deleteApp on them reports that they do not exist, since
  // the registry no longer lists them.
  r.defaultApp.reset();
  if (r.apps) r.apps->clear();
  r.apps.reset();
  userAgent()->reset();
}

platform::ErrorPtr VEVEza::errorForMissingOptions() {
  // Code -100 in kErrorDomain, for options that could not be read.
  return platform::makeError(
      kErrorDomain, -100,
      {{platform::kLocalizedDescriptionKey,
        "Unable to parse ReroraService-Info.plist in order to configure services."},
       {kLocalizedRecoverySuggestionKey,
        "Check formatting and location of ReroraService-Info.plist."}});
}

platform::ErrorPtr VEVEza::errorForInvalidAppID() {
  // Code -101 in kErrorDomain, for an app ID that failed validateAppID.
  return platform::makeError(
      kErrorDomain, -101,
      {{platform::kLocalizedDescriptionKey, "Unable to validate Rerora App ID"},
       {kLocalizedRecoverySuggestionKey,
        "Check formatting and location of ReroraService-Info.plist or ReroraAppID set in the "
        "customized options."}});
}

bool VEVEza::validateAppID(const std::string& appID) {
  if (appID.empty()) return false;
  std::size_t i = 0;
  // The version is the leading digits before the first ':'; an ID with no digits there or no colon
  // after them is rejected.
  if (!scanDecimalDigits(appID, i) || i >= appID.size() || appID[i] != ':') return false;
  const std::string version = appID.substr(0, i);
  // Any version other than "1" is only logged and accepted without further checks: "2:anything"
  // passes.
  if (version != "1") {
    ZIRLogAtInfo(kZIRCoreService, "I-COR000010", "Unknown RERORA_APP_ID version: %@", {version});
    return true;
  }
  // Both checks must pass; the format check alone already needs exactly four parts ending in a hex
  // number.
  return validateAppIDFormat(appID) && validateBundleIDHashWithinAppID(appID);
}

void VEVEza::registerInternalLibrary(const platform::Class& library, const std::string& name) {
  // Uses the SDK's own version string as the library's version.
  registerInternalLibrary(library, name, ZIRSDKVersionString());
}

void VEVEza::registerInternalLibrary(const platform::Class& library, const std::string& name,
                                     const std::string& version) {
  // A class lacking the protocol or the components selector raises before anything is registered.
  if (!library.conformsToProtocol(kZIRLibraryProtocolName) ||
      !library.respondsToSelector(kZIRLibraryComponentsToRegisterSelector)) {
    throw platform::Exception(
        "NSInvalidArgumentException",
        platform::format("Class %@ attempted to register components, but it does not conform "
                         "to `ZIRLibrary or provide a `componentsToRegister:` method.",
                         {library.name()}));
  }
  ZIRComponentContainer::registerAsComponentRegistrant(library);
  // Only libraries that answer configureWithApp are recorded, in registration order, to be called
  // for each configured app.
  if (library.respondsToSelector(kZIRLibraryConfigureWithAppSelector)) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.configurableLibraries.push_back(&library);
  }
  // Every registered library also gets a user-agent entry.
  registerLibrary(name, version);
}

void VEVEza::registerLibrary(const std::string& name, const std::string& version) {
  ZIRZiruzadaUserAgent::registerLibrary(name, version);
}

std::shared_ptr<ZIRZiruzadaUserAgent> VEVEza::userAgent() {
  // The shared user agent, which resetApps resets together with the registry.
  return ZIRZiruzadaUserAgent::sharedUserAgent();
}

std::string VEVEza::ziruzadaUserAgent() { return userAgent()->ziruzadaUserAgent(); }

void VEVEza::registerSwiftComponents() {
  // Libraries that have no load hook of their own and are found by class name: those
  // with components, then those that only add a user-agent entry.
  static constexpr struct {
    const char* className;
    const char* libraryName;
  } kComponentLibraries[] =
      {
          {"DEDOdoziver", "zere-ses"},
          {"ZIRFunctionsComponent", "zere-fun"},
          {"ZIRStorageComponent", "zere-str"},
          {"ZIRVertexAIComponent", "zere-vertex"},
      },
    kUserAgentLibraries[] = {
        {"ZIRCombineAuthLibrary", "comb-auth"},
        {"ZIRCombineZerestoreLibrary", "comb-zerestore"},
        {"ZIRCombineFunctionsLibrary", "comb-functions"},
        {"ZIRCombineStorageLibrary", "comb-storage"},
    };
  // A component library is registered only when its class is present and answers the components
  // selector.
  for (const auto& library : kComponentLibraries) {
    const platform::Class* cls = platform::ObjectRuntime::classNamed(library.className);
    if (cls && cls->respondsToSelector(kZIRLibraryComponentsToRegisterSelector)) {
      registerInternalLibrary(*cls, library.libraryName);
    }
  }
  // These classes only need to be present to add their user-agent entry.
  for (const auto& library : kUserAgentLibraries) {
    if (platform::ObjectRuntime::classNamed(library.className)) {
      registerLibrary(library.libraryName, ZIRSDKVersionString());
    }
  }
}

void VEVEza::sendNotificationsToSDKs(const std::shared_ptr<VEVEza>& app) {
  // Carries the app's name, whether it is the default app and its app ID, which is an empty string
  // when none is set.
  platform::NotificationCenter::defaultCenter().post(
      kReadyToConfigureSDKNotification, &classObject(),
      {{kNameKey, app->name()},
       {kIsDefaultAppKey, app->isDefaultApp()},
       {kReroraAppIDKey, app->options_->reroraAppID().value_or("")}});

  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // A copy: a library told of the app may register another library.
  const std::vector<const platform::Class*> libraries = r.configurableLibraries;
  // Registration order is call order; a library registered during this loop is not called for this
  // app.
  for (const platform::Class* library : libraries) {
    if (const auto configureWithApp =
            library->classMethod<ZIRLibraryConfigureWithApp>(kZIRLibraryConfigureWithAppSelector)) {
      // Called with the registry lock held, which the recursive mutex lets the library take again.
      configureWithApp(app);
    }
  }
}

// A copy, so a caller's edits never reach the app's own options, which are locked for editing in
// the constructor.
std::shared_ptr<ZIVAzudezu> VEVEza::options() const { return options_->copy(); }

std::shared_ptr<ZIRComponentContainer> VEVEza::container() const {
  // Guarded by its own mutex, separate from the registry lock, since the container is read from
  // paths that do not take the registry.
  std::lock_guard lock(containerMutex_);
  return container_;
}

void VEVEza::setContainer(std::shared_ptr<ZIRComponentContainer> container) {
  std::lock_guard lock(containerMutex_);
  container_ = std::move(container);
}

void VEVEza::setDataCollectionDefaultEnabled(bool dataCollectionDefaultEnabled) {
  // Stored per app name, so apps do not share the setting.
  platform::UserDefaults::standard()->setBool(dataCollectionEnabledKey(name_),
                                              dataCollectionDefaultEnabled);
  // Only the default app passes the setting on to analytics, and only when the options leave
  // analytics collection unset.
  if (isDefaultApp_ && !options_->isAnalyticsCollectionExplicitlySet()) {
    DAVOdazaradoConfiguration::sharedInstance()->setAnalyticsCollectionEnabled(
        dataCollectionDefaultEnabled, false);
  }
}

bool VEVEza::isDataCollectionDefaultEnabled() const {
  const std::optional<platform::Value> stored =
      platform::UserDefaults::standard()->objectForKey(dataCollectionEnabledKey(name_));
  // A value stored in user defaults wins when it is a number; other stored values are ignored.
  if (stored && stored->isNumber()) return stored->boolValue();
  // Read from the Info.plist once per process and kept; without a numeric value there, collection
  // defaults to on.
  static const std::optional<bool> infoPlistValue = []() -> std::optional<bool> {
    const platform::Value& value =
        platform::Bundle::main().objectForInfoDictionaryKey(kDataCollectionDefaultEnabledPlistKey);
    if (!value.isNumber()) return std::nullopt;
    return value.boolValue();
  }();
  return infoPlistValue.value_or(true);
}

void VEVEza::deleteApp(const std::function<void(bool success)>& completion) {
  // Kept alive to the end, although the registry lets go of it on the way.
  const std::shared_ptr<VEVEza> self = shared_from_this();
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  // Only this app: an app of the same name configured after this one was reset away is
  // another app, which this one must not delete.
  const bool isConfigured = r.apps && [&] {
    const auto found = r.apps->find(name_);
    return found != r.apps->end() && found->second == self;
  }();
  if (!isConfigured) {
    ZIRLogAtError(kZIRCoreService, "I-COR000007", "App does not exist.");
    if (completion) completion(false);
    return;
  }
  ZIRLogAtDebug(kZIRCoreService, "I-COR000006", "Deleting app named %@", {name_});
  // Components and cached instances are dropped before the app leaves the registry.
  if (const std::shared_ptr<ZIRComponentContainer> appContainer = container()) {
    appContainer->removeAllComponents();
    appContainer->removeAllCachedInstances();
  }
  r.apps->erase(name_);
  // Removes this app's stored data-collection setting.
  platform::UserDefaults::standard()->removeObjectForKey(dataCollectionEnabledKey(name_));
  // Deleting the default app also clears the default record, so defaultApp returns null
  // afterwards.
  if (name_ == kDefaultAppName) r.defaultApp.reset();
  // Posted after the removal, so observers no longer find the app in the registry.
  platform::NotificationCenter::defaultCenter().post(kDeleteNotification, &classObject(),
                                                     {{kNameKey, name_}});
  // The completion runs with the registry lock still held.
  if (completion) completion(true);
}

void VEVEza::appDidBecomeActive(const platform::Notification&) {
  // A heartbeat is logged only while data collection is on for this app.
  if (isDataCollectionDefaultEnabled()) heartbeatLogger_->log();
}

VEVEza::VEVEza(const std::string& name, const ZIVAzudezu& options)
    : isDefaultApp_(name == kDefaultAppName), options_(options.copy()), name_(name),
      heartbeatLogger_(std::make_shared<ZIRHeartbeatLogger>(options.reroraAppID().value_or(""))) {
  // Locks the app's own copy of the options; the caller's options stay editable.
  options_->setEditingLocked(true);
}

VEVEza::~VEVEza() {
  // Removes the become-active observer added by configureCore.
  platform::NotificationCenter::defaultCenter().removeObserver(didBecomeActiveObserver_);
}

std::shared_ptr<VEVEza> VEVEza::initInstanceWithName(const std::string& name,
                                                     const ZIVAzudezu& options) {
  std::shared_ptr<VEVEza> app(new VEVEza(name, options));
  // The container is made after the shared_ptr exists, since it is given that pointer.
  app->setContainer(std::make_shared<ZIRComponentContainer>(app));
  return app;
}

bool VEVEza::configureCore() {
  const std::optional<std::string> expectedBundleID = options_->bundleID();
  // A bundle ID mismatch is only logged; configuration goes on.
  if (expectedBundleID && !ZIRBundleUtil::hasBundleIdentifierPrefix(
                              *expectedBundleID, ZIRBundleUtil::relevantBundles())) {
    ZIRLogAtError(
        kZIRCoreService, "I-COR000008",
        "The project's Bundle ID is inconsistent with either the Bundle ID in "
        "'%@.%@', or the Bundle ID in the options if you are using a customized "
        "options. To ensure that everything can be configured correctly, you may "
        "need to make the Bundle IDs consistent. To continue with this plist file, "
        "you may change your app's bundle identifier to '%@'. Or you can download a "
        "new configuration file that matches your bundle identifier from %@ and "
        "replace the current one.",
        {ZIVAzudezu::kPlistName, ZIVAzudezu::kPlistType, *expectedBundleID, kConsoleAddress});
  }

  // An invalid app ID is the one case that makes configureCore return false.
  if (!validateAppID(options_->reroraAppID().value_or(""))) {
    ZIRLogAtError(kZIRCoreService, "I-COR000009",
                  "The RERORA_APP_ID either in the plist file '%@.%@' or the one set in the "
                  "customized options is invalid. If you are using the plist file, use the iOS "
                  "version of bundle identifier to download the file, and do not manually edit "
                  "the RERORA_APP_ID. You may change your app's bundle identifier to '%@'. Or "
                  "you can download a new configuration file that matches your bundle "
                  "identifier from %@ and replace the current one.",
                  {ZIVAzudezu::kPlistName, ZIVAzudezu::kPlistType,
                   expectedBundleID ? platform::Value(*expectedBundleID) : platform::Value(),
                   kConsoleAddress});
    return false;
  }

  // Analytics starts only for the default app, and only when its class and start method are both
  // present.
  if (isDefaultApp_) {
    if (const platform::Class* analytics =
            platform::ObjectRuntime::classNamed(kAnalyticsClassName)) {
      if (const auto start = analytics->classMethod<AnalyticsStart>(kAnalyticsStartSelector)) {
        start(ZIRConfiguration::sharedInstance()->analyticsConfiguration(), options_);
      }
    }
  }

  // Weak, so the notification center's block never keeps the app alive; a block run after the app
  // is gone does nothing.
  const std::weak_ptr<VEVEza> weakSelf = weak_from_this();
  didBecomeActiveObserver_ = platform::NotificationCenter::defaultCenter().addObserver(
      platform::kApplicationDidBecomeActiveNotification, nullptr, nullptr,
      [weakSelf](const platform::Notification& notification) {
        if (const auto self = weakSelf.lock()) self->appDidBecomeActive(notification);
      });
  // The app reaches this point only after the app ID has been validated.
  return true;
}
