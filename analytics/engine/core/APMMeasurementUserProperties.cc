// The measurement core's writes of user properties and default event parameters.
#include <utility>

#include "analytics/data/configuration/APMPersistedConfig.h"
#include "analytics/data/configuration/APMRemoteConfig.h"
#include "analytics/data/database/APMDatabase.h"
#include "analytics/data/identity/APMIdentity.h"
#include "analytics/data/model/APMDataTypeValidator.h"
#include "analytics/data/model/APMLogUtilities.h"
#include "analytics/data/model/APMParameterSanitizer.h"
#include "analytics/data/model/APMUserAttribute.h"
#include "analytics/data/model/APMValue.h"
#include "analytics/data/seams/APMDataServices.h"
#include "analytics/engine/core/APMEngineNames.h"
#include "analytics/engine/core/APMEngineSupport.h"
#include "analytics/engine/core/APMMeasurement.h"
#include "analytics/engine/core/APMScheduler.h"
#include "analytics/engine/core/APMWaitingWrites.h"
#include "analytics/messages/APMServices.h"

namespace {


// Properties the application does not name itself, per origin.
constexpr std::int64_t kMaxInternalUserPropertiesPerOrigin = 25;

// Codes passed to APMLogErrorEvent. They mark a refused new property, defaults trimmed to the
// limit, and an array offered as a default.
constexpr std::int64_t kErrorUserPropertyLimitReached = 9;
constexpr std::int64_t kErrorTooManyDefaultEventParameters = 26;
constexpr std::int64_t kErrorArrayDefaultEventParameter = 27;

// The core's own configuration once it is set up; the process-wide one before.
std::shared_ptr<APMRemoteConfig> configurationOf(const APMMeasurement& core) {
  if (auto config = core.remoteConfigInstance()) return config;
  return APMMeasurementRemoteConfig();
}

// A property without a value still gets a log context, in the form of an empty Value.
platform::Value valueContext(const APMUserAttribute& attribute) {
  return attribute.value() ? platform::Value(APMDescriptionForLog(attribute.value()->value()))
                           : platform::Value();
}

std::string propertyNameForLog(const std::string& name) {
  return APMUserPropertyNameForLog(platform::Value(name));
}

// Only a string or a number is a default; a name must be one an event may carry.
bool isValidDefault(const std::string& name, const platform::Value& value) {
  return (value.isNumber() || value.isString()) &&
         APMDataTypeValidator::isValidPublicEventParameterName(platform::Value(name));
}

// The largest parameter limit the configuration accepts: no more defaults are ever stored.
constexpr std::size_t kMaxStoredDefaults = 100;

// The stored defaults, read back as they were written: the file may have been changed behind
// our back, so entries that could not have been stored are left out, and a dictionary larger
// than any that is stored counts as none.
std::optional<platform::Dictionary> storedDefaults(APMPersistedConfig& persisted) {
  // Two outcomes differ here: nullopt means nothing is stored, while an empty dictionary means the
  // stored one was oversized. For example, 101 stored entries give an empty dictionary, so every
  // stored default is dropped.
  std::optional<platform::Dictionary> stored = persisted.defaultEventParameters();
  if (!stored) return std::nullopt;
  if (stored->size() > kMaxStoredDefaults) return platform::Dictionary{};
  platform::Dictionary kept;
  // The values are moved out of the local copy that defaultEventParameters() returned, which no
  // one reads again.
  for (auto& [name, value] : *stored) {
    if (isValidDefault(name, value)) kept.set(name, std::move(value));
  }
  return kept;
}

// The text a stored value and a new one are compared by.
std::optional<std::string> textOf(const APMUserAttribute* attribute) {
  if (!attribute || !attribute->value()) return std::nullopt;
  return attribute->value()->value().description();
}

}  // namespace

// The update only hops to the worker queue. If the core is destroyed before the block runs, the
// update is dropped.
void APMMeasurement::setDefaultEventParameters(
    const std::optional<platform::Dictionary>& parameters) {
  scheduleOnWorkerQueueBlockID("APMMeasurement:2518", [weak = weak_from_this(), parameters] {
    if (auto self = weak.lock()) self->handleSetDefaultEventParametersOnWorkerQueue(parameters);
  });
}

// The result starts from the stored defaults, new entries overwrite them, and a null value erases
// one. For example, stored {a:1, b:"x"} with new {b:null, c:2} gives {a:1, c:2}. A nullopt
// argument leaves the result empty, which clears every default.
void APMMeasurement::handleSetDefaultEventParametersOnWorkerQueue(
    const std::optional<platform::Dictionary>& parameters) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "handleSetDefaultEventParametersOnWorkerQueue:");
  if (!isEnabled()) {
    log(7, 23211, "Analytics is disabled. Default event parameters not updated");
    return;
  }
  if (!persistedConfig_) return;
  platform::Dictionary result;
  if (parameters) {
    if (auto stored = storedDefaults(*persistedConfig_)) result = std::move(*stored);
    for (const auto& [name, value] : *parameters) {
      // Any kind other than null, number or string is skipped. Arrays are also counted with error
      // event 27.
      if (!value.isNull() && !value.isNumber() && !value.isString()) {
        log(4, 23213, "Invalid key in default event parameters. Parameter ignored.");
        if (value.isArray()) APMLogErrorEvent(kErrorArrayDefaultEventParameter);
        continue;
      }
      if (!APMDataTypeValidator::isValidPublicEventParameterName(platform::Value(name))) {
        log(4, 23214, "Invalid default event parameter name. Name", {name});
        continue;
      }
      // The null check comes after the name check, so a null under an invalid name erases nothing.
      if (value.isNull()) {
        result.erase(name);
        continue;
      }
      // A value that fails conversion or validation is skipped without a log line, and any stored
      // value under that name stays.
      const APMValuePtr typed = APMValue::valueFromObject(value);
      if (typed && APMDataTypeValidator::isValidPublicEventParameterValue(platform::Value(typed))) {
        result.set(name, value);
      }
    }
  }
  // The limit applies to the merged result, so stored and new defaults count together. For
  // example, with a limit of 25, merging 20 stored defaults and 10 new names leaves 30 entries.
  // They are trimmed to 25 and event 26 is logged.
  const std::int32_t limit = configurationOf(*this)->maxPublicEventParams();
  if (result.size() > static_cast<std::size_t>(limit)) {
    APMTrimPublicParameters(result, limit);
    APMLogErrorEvent(kErrorTooManyDefaultEventParameters);
    log(4, 23215, "Too many default event parameters set. Discarding beyond event parameter limit");
  }
  log(7, 23216, "Updating default event parameters. Parameters",
      {APMDescriptionForLog(platform::Value(result))});
  // The result is written even when nothing in it changed.
  persistedConfig_->setDefaultEventParameters(result);
}

// Every stored default is added, but an event parameter with the same name overrides it. For
// example, defaults {a:1, b:2} with parameters {b:3} give {a:1, b:3}. With no persisted config or
// nothing stored, the parameters come back unchanged.
platform::Dictionary APMMeasurement::parametersWithAddedDefaultEventParameters(
    const platform::Dictionary& parameters) const {
  if (!persistedConfig_) return parameters;
  std::optional<platform::Dictionary> defaults = storedDefaults(*persistedConfig_);
  if (!defaults) return parameters;
  for (const auto& [name, value] : parameters) defaults->set(name, value);
  return std::move(*defaults);
}

// A null attribute is refused on the calling thread. The recorder is told on the worker queue
// before the weak check, so it hears of the write even when the core is already gone. A missing
// origin reaches it as "".
void APMMeasurement::setUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute) {
  if (!attribute) {
    log(3, 23079, "Attempted to set nil user property");
    return;
  }
  scheduleOnWorkerQueueBlockID("APMMeasurement:2745", [weak = weak_from_this(), attribute] {
    if (auto recorder = APMMeasurement::recorder()) {
      recorder->didSetUserAttribute(attribute->name(), attribute->value()->value(),
                                    attribute->origin().value_or(""));
    }
    if (auto self = weak.lock()) self->setUserAttributeOnWorkerQueue(attribute);
  });
}

// The recorder gets nullopt as the value, which marks the property as removed.
void APMMeasurement::removeUserAttribute(const std::shared_ptr<const APMUserAttribute>& attribute) {
  if (!attribute) {
    log(3, 23074, "Attempted to remove nil user property");
    return;
  }
  scheduleOnWorkerQueueBlockID("APMMeasurement:2700", [weak = weak_from_this(), attribute] {
    if (auto recorder = APMMeasurement::recorder()) {
      recorder->didSetUserAttribute(attribute->name(), std::nullopt,
                                    attribute->origin().value_or(""));
    }
    if (auto self = weak.lock()) self->removeUserAttributeOnWorkerQueue(attribute);
  });
}

// A disabled core drops the write. The result of setUserPropertyInDatabaseOnWorkerQueue is not
// passed on: the transaction callback returns true, so a property refused for its limit still ends
// the transaction normally.
void APMMeasurement::setUserAttributeOnWorkerQueue(
    const std::shared_ptr<const APMUserAttribute>& attribute) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setUserAttributeOnWorkerQueue:");
  if (!isEnabled()) {
    log(7, 23081, "Analytics is disabled. User property not set");
    return;
  }
  // One transaction, so that a busy file is found before anything is written and the whole
  // write waits for it.
  writeWhenDatabaseFree(0, [weak = weak_from_this(), attribute] {
    const auto self = weak.lock();
    const auto database = self ? self->database() : nullptr;
    // If the core is gone or has no database when the write finally runs, the write reports
    // Failed.
    if (!database) return APMTransactionResult::Failed;
    return database->attemptTransaction([&] {
      self->setUserPropertyInDatabaseOnWorkerQueue(attribute);
      return true;
    });
  });
}

void APMMeasurement::removeUserAttributeOnWorkerQueue(
    const std::shared_ptr<const APMUserAttribute>& attribute) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("removeUserAttributeOnWorkerQueue:");
  if (!isEnabled()) {
    log(7, 23076, "Analytics is disabled. User property not removed");
    return;
  }
  if (!attribute) return;
  const std::string& name = attribute->name();
  // Removing the user ID resets the session stitching token first, even if the deletion below
  // later fails.
  if (name == kUserIDProperty) {
    if (auto identity = this->identity()) identity->resetSessionStitchingToken();
  }
  const auto database = this->database();
  if (!database) return;
  // The name is copied into the closure because the write may run after the attribute reference is
  // gone.
  writeWhenDatabaseFree(0, [database, name] {
    return database->attemptTransaction([&] {
      platform::ErrorPtr error;
      // A false return that carries no error counts as a removal and is logged as one.
      if (!database->deleteUserAttributeWithName(name, &error) && error) {
        log(1, 23077, "Unable to remove user property. Name, error",
            {propertyNameForLog(name), APMErrorDescriptionContext(error)});
        return true;  // nothing was changed, and the line says why
      }
      log(7, 23078, "User property removed. Name", {propertyNameForLog(name)});
      return true;
    });
  });
}

// The steps run in order: the existence query, the user-ID change check, the ad-consent update,
// the limit check for new names only, and then the write. It returns false on a query failure, a
// reached limit, or a write error.
bool APMMeasurement::setUserPropertyInDatabaseOnWorkerQueue(
    const std::shared_ptr<const APMUserAttribute>& attribute) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setUserPropertyInDatabaseOnWorkerQueue:");
  const auto database = this->database();
  if (!attribute || !attribute->value() || !database) return false;
  const std::string& name = attribute->name();

  platform::ErrorPtr error;
  const std::optional<bool> contains = database->containsUserAttributeWithName(name, &error);
  if (!contains && error) {
    log(1, 23082, "Unable to query existence of user property. Name, error",
        {propertyNameForLog(name), APMErrorDescriptionContext(error)});
    return false;
  }
  // An existence query that answers nothing without an error counts as a new name, so the limit
  // check still applies.
  const bool exists = contains.value_or(false);

  // This applies only when an existing user ID is replaced by one whose text differs, or whose
  // stored text cannot be read. For example, stored "u1" and new "u2" reset the stitching token
  // and delete the advertising-ID reset marker, ignoring any delete error. Storing "u1" again does
  // neither.
  if (name == kUserIDProperty && exists) {
    platform::ErrorPtr readError;
    const auto stored = database->userAttributeWithName(name, &readError);
    const std::optional<std::string> storedText = textOf(stored.get());
    if (!storedText || *storedText != *textOf(attribute.get())) {
      if (auto identity = this->identity()) identity->resetSessionStitchingToken();
      platform::ErrorPtr deleteError;
      database->deleteUserAttributeWithName(kLastAdvertisingIDResetProperty, &deleteError);
    }
  }

  const auto config = configurationOf(*this);
  // The consent update happens before the limit check, so it takes effect even if the write below
  // is refused.
  if (name == kNonPersonalizedAdsProperty && config->DMAConsentEnabled()) {
    updateAdPersonalizationConsentFromNPAValue(
        platform::Value(attribute->value()->value().longLongValue()));
  }

  // Public properties count against the configured public maximum across all origins. Any other
  // property counts against 25 per origin. For example, an origin that already holds 25 is refused
  // a 26th name, though it may still update one it already holds.
  if (!exists) {
    std::optional<std::int64_t> count;
    std::int64_t limit = kMaxInternalUserPropertiesPerOrigin;
    const std::string origin = attribute->origin().value_or("");
    platform::ErrorPtr countError;
    if (attribute->isPublic()) {
      count = database->publicUserAttributeCount(&countError);
      limit = config->maxPublicUserProperties();
    } else {
      count = database->userAttributeCountForOrigin(origin, &countError);
    }
    // A count that answers nothing without an error is reported as a reached limit, with event 9.
    if (!count || *count >= limit) {
      if (countError) {
        log(1, 23083, "Unable to query user property count. Origin, error",
            {origin, APMErrorDescriptionContext(countError)});
      } else {
        log(3, 23084,
            "Unable to set user property. Reached limit on set user properties for origin. "
            "Origin, name, value",
            {origin, propertyNameForLog(name), valueContext(*attribute)});
        APMLogErrorEvent(kErrorUserPropertyLimitReached);
      }
      return false;
    }
  }

  platform::ErrorPtr writeError;
  // A false return that carries no error counts as written and is logged as set.
  if (!database->updateUserAttribute(attribute, &writeError) && writeError) {
    log(1, 23085, "Unable to set user property. Name, value, error",
        {propertyNameForLog(name), valueContext(*attribute),
         APMErrorDescriptionContext(writeError)});
    return false;
  }
  log(7, 23087, "User property set. Name, value",
      {propertyNameForLog(name), valueContext(*attribute)});
  return true;
}
