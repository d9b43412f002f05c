/*
 * Wraps one platform preference suite behind the config-store interface. The suite is chosen once,
 * at construction. Empty keys are refused, and values are filtered to storable kinds before they
 * reach the suite. synchronize flushes the suite, then tries to exclude its preference file from
 * backup until one attempt succeeds. The exclusion flag is the only state guarded by the mutex,
 * and once it is set no further attempt is made. The shared instance starts with the flag set, so
 * it never touches the app's own file.
 */
#include "analytics/data/configuration/APMUserDefaults.h"

#include "analytics/data/configuration/APMPersistentDictionary.h"
#include "analytics/data/model/APMLogSupport.h"
#include "foundation/ZULLogger.h"
#include "platform/error.h"
#include "platform/files.h"
#include "platform/format.h"

namespace {

// An engaged but empty name is treated like no name, so "" never selects a suite.
std::shared_ptr<platform::UserDefaults> domainFor(const std::optional<std::string>& suiteName) {
  if (suiteName && !suiteName->empty()) return platform::UserDefaults::suite(*suiteName);
  return platform::UserDefaults::standard();
}

void logInvalidValue(const platform::Value& value) {
  ZULLogAtWarning(kAPMLogService, false, APMLogMessageCode(41003),
                  "Cannot set invalid object to user defaults. Must be a string or number or an "
                  "array. Value %@",
                  {value});
}

}  // namespace

std::shared_ptr<APMUserDefaults> APMUserDefaults::sharedUserDefaults() {
  // Never destroyed: worker queues may still read settings while the process exits.
  static const std::shared_ptr<APMUserDefaults>& shared = *new std::shared_ptr([] {
    auto made = std::make_shared<APMUserDefaults>();
    // The app's preference file is the app's to manage.
    made->setIsPreferenceFileExcluded(true);
    return made;
  }());
  return shared;
}

APMUserDefaults::APMUserDefaults() : APMUserDefaults(std::nullopt) {}

APMUserDefaults::APMUserDefaults(const std::optional<std::string>& suiteName)
    : suiteName_(suiteName), domain_(domainFor(suiteName)) {}

bool APMUserDefaults::isPreferenceFileExcluded() const {
  std::lock_guard lock(mutex_);
  return isPreferenceFileExcluded_;
}

void APMUserDefaults::setIsPreferenceFileExcluded(bool excluded) {
  std::lock_guard lock(mutex_);
  isPreferenceFileExcluded_ = excluded;
}

std::optional<platform::Value> APMUserDefaults::objectForKey(const std::string& key) {
  // An empty key is logged and answered with nullopt, which the caller cannot tell apart from a
  // key that was never stored.
  if (key.empty()) {
    ZULLogAtWarning(kAPMLogService, false, APMLogMessageCode(41001),
                    "Cannot get object for invalid user default key.");
    return std::nullopt;
  }
  return domain_->objectForKey(key);
}

void APMUserDefaults::setObject(const std::optional<platform::Value>& value,
                                const std::string& key) {
  if (key.empty()) {
    ZULLogAtWarning(kAPMLogService, false, APMLogMessageCode(41002),
                    "Cannot set object for invalid user default key.");
    return;
  }
  // A missing value means removal, and it skips the kind check.
  if (!value) {
    domain_->removeObjectForKey(key);
    return;
  }
  // A rejected value leaves whatever was stored under the key untouched.
  if (!APMConfigStore::isStorableKind(*value)) {
    logInvalidValue(*value);
    return;
  }
  try {
    domain_->setObject(key, *value);
  } catch (const platform::Exception&) {
    // A container holding something the preference file cannot keep: refused the same way,
    // and the suite stays as it was.
    logInvalidValue(*value);
  }
}

void APMUserDefaults::clearAllData() {
  // Iterating a copy keeps removals from disturbing the loop; entries in the representation with
  // no stored object in this suite are skipped, so only what the suite itself holds is removed.
  const platform::Dictionary stored = domain_->dictionaryRepresentation();
  for (const auto& [key, value] : stored) {
    if (domain_->storedObjectForKey(key)) domain_->removeObjectForKey(key);
  }
}

void APMUserDefaults::synchronize() {
  // A failed flush is only logged; the backup exclusion is still attempted.
  if (!domain_->synchronize()) {
    ZULLogAtError(kAPMLogService, false, APMLogMessageCode(41004),
                  "Cannot synchronize user defaults to disk");
  }
  // Holding the lock through the exclusion means a second concurrent synchronize sees the flag the
  // first one set.
  std::lock_guard lock(mutex_);
  if (isPreferenceFileExcluded_) return;
  const std::string path = APMPreferencesPlistPath(suiteName_.value_or(""));
  // When the file does not exist yet, the flag stays clear, so a later synchronize tries again.
  if (path.empty() || !platform::fileExists(path)) return;
  platform::ErrorPtr error;
  // Only success sets the flag; after a failure the next synchronize retries.
  if (APMExcludePathFromBackup(path, &error)) {
    isPreferenceFileExcluded_ = true;
  } else {
    ZULLogAtWarning(kAPMLogService, false, APMLogMessageCode(41000),
                    "Failed to exclude preferences file from backup. Error code %@",
                    {error ? error->description() : std::string("(null)")});
  }
}
