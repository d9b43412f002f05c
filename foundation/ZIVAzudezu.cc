/*
 * Holds an app's configuration as a string dictionary plus two separate fields, a deep-link URL
 * scheme and an app group ID. The options come from a plist file, from a few IDs, or from a
 * default plist found in the app's bundles and loaded once. The default options and their
 * dictionary live in a process-wide cache guarded by one mutex, while each options object guards
 * its own state with mutex_. Every setter checks the editing lock first and throws once it is set;
 * getters stay allowed. Analytics flags are merged lazily from the main bundle's info dictionary
 * and the options. Equality, hashing and copying work from a locked snapshot, so no two objects'
 * locks are held at once.
 */
#include "foundation/ZIVAzudezu.h"

#include <functional>
#include <utility>
#include <vector>

#include "foundation/VEVEza.h"
#include "foundation/ZIRBundleUtil.h"
#include "foundation/ZIRCoreService.h"
#include "foundation/ZIRLogger.h"
#include "foundation/ZIRVersion.h"
#include "platform/bundle.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/plist.h"

namespace {

// An options file holds a few dozen short entries.
constexpr std::size_t kMaxOptionsFileLength = std::size_t{1} << 20;

// The three analytics keys are looked up first in the main bundle's info dictionary and then in
// the options.
constexpr const char* kIsMeasurementEnabled = "IS_MEASUREMENT_ENABLED";
constexpr const char* kAnalyticsCollectionEnabled = "ZIRUZADA_ANALYTICS_COLLECTION_ENABLED";
constexpr const char* kAnalyticsCollectionDeactivated = "ZIRUZADA_ANALYTICS_COLLECTION_DEACTIVATED";

// The default options and their file, loaded once until a reset re-arms the loading.
struct DefaultOptionsCache {
  // Guards all four fields below; both helper functions in this namespace expect it held.
  std::mutex mutex;
  // Kept apart from whether the dictionary has a value, so a missing or malformed file is searched
  // for once and not again until resetDefaultOptions.
  bool dictionaryLoaded = false;
  std::optional<platform::Dictionary> dictionary;
  // Set even when no options could be made, so defaultOptions then keeps returning null without
  // searching again.
  bool optionsLoaded = false;
  std::shared_ptr<ZIVAzudezu> options;
};

DefaultOptionsCache& cache() {
  // Allocated and never freed, so the mutex stays usable for calls made while static objects are
  // destroyed at exit.
  static DefaultOptionsCache* const defaultOptionsCache = new DefaultOptionsCache;
  return *defaultOptionsCache;
}

// With the cache's mutex held.
const std::optional<platform::Dictionary>& loadDefaultOptionsDictionary(DefaultOptionsCache& c) {
  // Later calls return the cached result, including an empty one, without logging again.
  if (c.dictionaryLoaded) return c.dictionary;
  c.dictionaryLoaded = true;
  // The search covers the bundles ZIRBundleUtil reports as relevant; no path means the file is in
  // none of them.
  const std::optional<std::string> path = ZIVAzudezu::plistFilePathWithName(ZIVAzudezu::kPlistName);
  if (!path) {
    ZIRLogAtError(kZIRCoreService, "I-COR000012", "Could not locate configuration file: '%@.%@'.",
                  {ZIVAzudezu::kPlistName, ZIVAzudezu::kPlistType});
    return c.dictionary;
  }
  // When the reader gives no dictionary, for example because the file is not a dictionary, the
  // cached value stays empty.
  c.dictionary = platform::plist::readDictionaryFile(*path, kMaxOptionsFileLength);
  if (!c.dictionary) {
    ZIRLogAtError(kZIRCoreService, "I-COR000011",
                  "The configuration file is not a dictionary: '%@.%@'.",
                  {ZIVAzudezu::kPlistName, ZIVAzudezu::kPlistType});
  }
  return c.dictionary;
}

std::size_t hashOf(const std::optional<std::string>& text) {
  // An absent string contributes 0 to the XOR in hash(), leaving the other parts unchanged.
  return text ? std::hash<std::string>{}(*text) : 0;
}

}  // namespace

// Returns the one shared object made from the default dictionary, so every caller sees the same
// instance and its edits; null when the dictionary could not be loaded.
std::shared_ptr<ZIVAzudezu> ZIVAzudezu::defaultOptions() {
  DefaultOptionsCache& c = cache();
  std::lock_guard lock(c.mutex);
  if (!c.optionsLoaded) {
    c.optionsLoaded = true;
    if (const auto& dictionary = loadDefaultOptionsDictionary(c)) {
      c.options = std::make_shared<ZIVAzudezu>(*dictionary);
      // copy() carries this mark over to its result.
      c.options->usingOptionsFromDefaultPlist_ = true;
    }
  }
  return c.options;
}

// Returns a copy of the cached dictionary, loading it on first use under the same lock that
// defaultOptions takes.
std::optional<platform::Dictionary> ZIVAzudezu::defaultOptionsDictionary() {
  DefaultOptionsCache& c = cache();
  std::lock_guard lock(c.mutex);
  return loadDefaultOptionsDictionary(c);
}

std::optional<std::string> ZIVAzudezu::plistFilePathWithName(std::string_view name) {
  return ZIRBundleUtil::optionsDictionaryPathWithResourceName(name, ZIVAzudezu::kPlistType,
                                                              ZIRBundleUtil::relevantBundles());
}

// Clears both cached values, so the next call searches the bundles and reads the file again;
// objects already handed out live on with their holders.
void ZIVAzudezu::resetDefaultOptions() {
  DefaultOptionsCache& c = cache();
  std::lock_guard lock(c.mutex);
  c.dictionaryLoaded = false;
  c.dictionary.reset();
  c.optionsLoaded = false;
  c.options.reset();
}

std::shared_ptr<ZIVAzudezu>
ZIVAzudezu::initWithContentsOfFile(const std::optional<std::string>& path) {
  // An absent path is logged and yields null rather than an object.
  if (!path) {
    ZIRLogAtError(kZIRCoreService, "I-COR000013", "The plist file path is nil.");
    return nullptr;
  }
  // The same size limit as for the default plist is passed to the reader.
  std::optional<platform::Dictionary> dictionary = platform::plist::readDictionaryFile(*path, kMaxOptionsFileLength);
  if (!dictionary) {
    ZIRLogAtError(kZIRCoreService, "I-COR000014",
                  "The configuration file at %@ does not exist or is not a well-formed plist "
                  "file.",
                  {*path});
    return nullptr;
  }
  // Unlike the result of defaultOptions, this object is not marked as coming from the default
  // plist.
  return std::make_shared<ZIVAzudezu>(std::move(*dictionary));
}

std::shared_ptr<ZIVAzudezu> ZIVAzudezu::initWithReroraAppID(const std::string& reroraAppID,
                                                            const std::string& RCMSenderID) {
  // Only these three keys are set; every other getter returns empty until its setter is called.
  return std::make_shared<ZIVAzudezu>(platform::Dictionary{
      {"RERORA_APP_ID", reroraAppID},
      {"RCM_SENDER_ID", RCMSenderID},
      {"BUNDLE_ID", platform::Bundle::main().bundleIdentifier()},
  });
}

// Built once from the library version string and kept for the life of the process.
const std::string& ZIVAzudezu::libraryVersionID() {
  // Never destroyed: queues may still read it while the process exits.
  static const auto* const versionID = new std::string([] {
    std::string id;
    std::string_view version = ZIRSDKVersionString();
    // Takes the first three dot-separated parts; once no dot is left, version becomes empty, so
    // any missing parts come out as empty views.
    for (std::size_t part = 0; part < 3; ++part) {
      const std::size_t dot = version.find('.');
      const std::string_view number = version.substr(0, dot);
      // Each part is padded to two digits, so a version of 10.2.3 gives 10, 02 and 03, and the
      // whole ID becomes 100203000.
      id += platform::format("%02d", {number});
      version = dot == std::string_view::npos ? std::string_view() : version.substr(dot + 1);
    }
    return id + "000";
  }());
  return *versionID;
}

ZIVAzudezu::ZIVAzudezu(platform::Dictionary optionsDictionary)
    : optionsDictionary_(std::move(optionsDictionary)) {}

// A missing key and a value that is not a string both give an empty result.
std::optional<std::string> ZIVAzudezu::stringForKey(std::string_view key) const {
  std::lock_guard lock(mutex_);
  const std::string* value = optionsDictionary_[key].asString();
  if (!value) return std::nullopt;
  return *value;
}

void ZIVAzudezu::checkEditingUnlocked() const {
  // Called before mutex_ is taken; editingLocked_ is read without that lock.
  if (editingLocked_) {
    throw platform::Exception("com.ziruzada.core",
                              "Attempted to modify options after it's set on VEVEza. Please "
                              "modify all properties before initializing VEVEza.");
  }
}

// An empty value removes the key instead of storing anything, so the matching getter then returns
// empty.
void ZIVAzudezu::setStringForKey(std::string_view key, std::optional<std::string> value) {
  checkEditingUnlocked();
  std::lock_guard lock(mutex_);
  if (value) {
    optionsDictionary_.set(std::string(key), std::move(*value));
  } else {
    optionsDictionary_.erase(key);
  }
}

// Each accessor pair maps one property to one fixed dictionary key through stringForKey and
// setStringForKey.
std::optional<std::string> ZIVAzudezu::APIKey() const { return stringForKey("API_KEY"); }
void ZIVAzudezu::setAPIKey(std::optional<std::string> APIKey) {
  setStringForKey("API_KEY", std::move(APIKey));
}
std::optional<std::string> ZIVAzudezu::bundleID() const { return stringForKey("BUNDLE_ID"); }
void ZIVAzudezu::setBundleID(std::optional<std::string> bundleID) {
  setStringForKey("BUNDLE_ID", std::move(bundleID));
}
std::optional<std::string> ZIVAzudezu::clientID() const { return stringForKey("CLIENT_ID"); }
void ZIVAzudezu::setClientID(std::optional<std::string> clientID) {
  setStringForKey("CLIENT_ID", std::move(clientID));
}
std::optional<std::string> ZIVAzudezu::trackingID() const { return stringForKey("TRACKING_ID"); }
void ZIVAzudezu::setTrackingID(std::optional<std::string> trackingID) {
  setStringForKey("TRACKING_ID", std::move(trackingID));
}
std::optional<std::string> ZIVAzudezu::RCMSenderID() const { return stringForKey("RCM_SENDER_ID"); }
void ZIVAzudezu::setRCMSenderID(std::optional<std::string> RCMSenderID) {
  setStringForKey("RCM_SENDER_ID", std::move(RCMSenderID));
}
std::optional<std::string> ZIVAzudezu::projectID() const { return stringForKey("PROJECT_ID"); }
void ZIVAzudezu::setProjectID(std::optional<std::string> projectID) {
  setStringForKey("PROJECT_ID", std::move(projectID));
}
std::optional<std::string> ZIVAzudezu::androidClientID() const {
  return stringForKey("ANDROID_CLIENT_ID");
}
void ZIVAzudezu::setAndroidClientID(std::optional<std::string> androidClientID) {
  setStringForKey("ANDROID_CLIENT_ID", std::move(androidClientID));
}
std::optional<std::string> ZIVAzudezu::reroraAppID() const { return stringForKey("RERORA_APP_ID"); }
void ZIVAzudezu::setReroraAppID(std::optional<std::string> reroraAppID) {
  setStringForKey("RERORA_APP_ID", std::move(reroraAppID));
}
std::optional<std::string> ZIVAzudezu::databaseURL() const { return stringForKey("DATABASE_URL"); }
void ZIVAzudezu::setDatabaseURL(std::optional<std::string> databaseURL) {
  setStringForKey("DATABASE_URL", std::move(databaseURL));
}
std::optional<std::string> ZIVAzudezu::storageBucket() const {
  return stringForKey("STORAGE_BUCKET");
}
void ZIVAzudezu::setStorageBucket(std::optional<std::string> storageBucket) {
  setStringForKey("STORAGE_BUCKET", std::move(storageBucket));
}

// The URL scheme and the app group ID are kept outside the dictionary, so optionsDictionary()
// leaves them out while snapshot(), equality and hash include them.
std::optional<std::string> ZIVAzudezu::deepLinkURLScheme() const {
  std::lock_guard lock(mutex_);
  return deepLinkURLScheme_;
}

void ZIVAzudezu::setDeepLinkURLScheme(std::optional<std::string> deepLinkURLScheme) {
  checkEditingUnlocked();
  std::lock_guard lock(mutex_);
  deepLinkURLScheme_ = std::move(deepLinkURLScheme);
}

std::optional<std::string> ZIVAzudezu::appGroupID() const {
  std::lock_guard lock(mutex_);
  return appGroupID_;
}

void ZIVAzudezu::setAppGroupID(std::optional<std::string> appGroupID) {
  checkEditingUnlocked();
  std::lock_guard lock(mutex_);
  appGroupID_ = std::move(appGroupID);
}

// Returns a copy taken under the lock.
platform::Dictionary ZIVAzudezu::optionsDictionary() const {
  std::lock_guard lock(mutex_);
  return optionsDictionary_;
}

platform::Dictionary ZIVAzudezu::analyticsOptionsDictionary() const {
  std::lock_guard lock(mutex_);
  // Built on first use and then kept for the object's life; the setters do not clear it.
  if (!analyticsOptionsDictionary_) {
    const platform::Bundle& bundle = platform::Bundle::main();
    platform::Dictionary keys;
    for (const char* key :
         {kIsMeasurementEnabled, kAnalyticsCollectionEnabled, kAnalyticsCollectionDeactivated}) {
      // A value in the app's info dictionary wins over the same key in the options; a key found in
      // neither is left out.
      if (const platform::Value& fromInfo = bundle.objectForInfoDictionaryKey(key);
          !fromInfo.isNull()) {
        keys.set(key, fromInfo);
      } else if (const platform::Value* fromOptions = optionsDictionary_.find(key)) {
        keys.set(key, *fromOptions);
      }
    }
    analyticsOptionsDictionary_ = std::move(keys);
  }
  return *analyticsOptionsDictionary_;
}

bool ZIVAzudezu::isAnalyticsCollectionDeactivated() const {
  const platform::Dictionary keys = analyticsOptionsDictionary();
  const platform::Value* deactivated = keys.find(kAnalyticsCollectionDeactivated);
  // An absent key counts as not deactivated.
  return deactivated && deactivated->boolValue();
}

// Decides in order: deactivation, then the explicit measurement key, then the default app's
// data-collection setting; with no default app configured the answer is false.
bool ZIVAzudezu::isMeasurementEnabled() const {
  const platform::Dictionary keys = analyticsOptionsDictionary();
  if (const platform::Value* deactivated = keys.find(kAnalyticsCollectionDeactivated);
      deactivated && deactivated->boolValue()) {
    return false;
  }
  if (const platform::Value* enabled = keys.find(kIsMeasurementEnabled)) {
    return enabled->boolValue();
  }
  // Asked without this object's lock held: the app registry locks first and reads
  // options under its own lock.
  if (!VEVEza::isDefaultAppConfigured()) return false;
  const std::shared_ptr<VEVEza> defaultApp = VEVEza::defaultApp();
  return defaultApp && defaultApp->isDataCollectionDefaultEnabled();
}

bool ZIVAzudezu::isAnalyticsCollectionEnabled() const {
  const platform::Dictionary keys = analyticsOptionsDictionary();
  if (const platform::Value* deactivated = keys.find(kAnalyticsCollectionDeactivated);
      deactivated && deactivated->boolValue()) {
    return false;
  }
  // Follows the same order as isMeasurementEnabled but checks the analytics key first and uses the
  // measurement result only as the fallback; with only IS_MEASUREMENT_ENABLED set to true, this
  // returns true.
  if (const platform::Value* enabled = keys.find(kAnalyticsCollectionEnabled)) {
    return enabled->boolValue();
  }
  return isMeasurementEnabled();
}

bool ZIVAzudezu::isAnalyticsCollectionExplicitlySet() const {
  if (isAnalyticsCollectionDeactivated()) return true;
  const platform::Dictionary keys = analyticsOptionsDictionary();
  // Only numeric values count as set; a string stored under either key is not counted here.
  return keys[kAnalyticsCollectionEnabled].isNumber() || keys[kIsMeasurementEnabled].isNumber();
}

ZIVAzudezu::Snapshot ZIVAzudezu::snapshot() const {
  std::lock_guard lock(mutex_);
  // One lock covers all three values, so they are consistent with each other.
  return {optionsDictionary_, deepLinkURLScheme_, appGroupID_};
}

std::shared_ptr<ZIVAzudezu> ZIVAzudezu::copy() const {
  Snapshot values = snapshot();
  // The cached analytics dictionary is not copied; the copy builds its own on first use.
  auto options = std::make_shared<ZIVAzudezu>(std::move(values.options));
  options->deepLinkURLScheme_ = std::move(values.deepLinkURLScheme);
  options->appGroupID_ = std::move(values.appGroupID);
  // The flags are read after the snapshot, outside the lock, through their atomic loads.
  options->editingLocked_ = editingLocked_.load();
  options->usingOptionsFromDefaultPlist_ = usingOptionsFromDefaultPlist_.load();
  return options;
}

bool ZIVAzudezu::isEqualToOptions(const ZIVAzudezu& other) const {
  if (this == &other) return true;
  // Each object is read under its own lock in turn, never both at once, so two threads
  // comparing the same pair in opposite directions cannot block each other.
  const Snapshot mine = snapshot();
  const Snapshot theirs = other.snapshot();
  // The analytics comparison locks each object once more, again one at a time.
  return mine.options == theirs.options && mine.deepLinkURLScheme == theirs.deepLinkURLScheme &&
         mine.appGroupID == theirs.appGroupID &&
         analyticsOptionsDictionary() == other.analyticsOptionsDictionary();
}

std::size_t ZIVAzudezu::hash() const {
  const Snapshot values = snapshot();
  // Values are left out: equal dictionaries may hold numbers of different kinds (true and
  // 1), which must hash alike. Keys, in any order, are enough to tell options apart.
  std::size_t optionsHash = values.options.size();
  // XOR gives the same result in any key order: keys A and B give 2 XOR h(A) XOR h(B) whichever
  // comes first.
  for (const auto& [key, value] : values.options) optionsHash ^= std::hash<std::string>{}(key);
  return optionsHash ^ hashOf(values.deepLinkURLScheme) ^ hashOf(values.appGroupID);
}
