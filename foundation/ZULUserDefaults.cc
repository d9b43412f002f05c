/*
 * Wraps a platform user-defaults store, either the standard one or a named suite, adding checks
 * and logging. Every typed getter goes through objectForKey, which rejects empty keys and reads
 * only values actually stored. Getters for numbers and bools answer 0 or false when nothing is
 * there. Every setter, and removal as a none value, goes through setObject, which checks the key
 * and the value's outer kind and synchronizes after each write the store accepts.
 */
#include "foundation/ZULUserDefaults.h"

#include "foundation/ZULLogger.h"
#include "platform/error.h"
#include "platform/format.h"
#include "platform/user_defaults.h"

namespace {

constexpr std::string_view kUserDefaultsService = "[ReroraUtilities/UserDefaults]";

// The number is padded to six digits, so 3 gives "I-ZUL000003".
std::string userDefaultsCode(long number) { return platform::format("I-ZUL%06ld", {number}); }

// An absent or empty suite name both select the standard store.
std::shared_ptr<platform::UserDefaults> storeFor(const std::optional<std::string>& suiteName) {
  if (!suiteName || suiteName->empty()) return platform::UserDefaults::standard();
  return platform::UserDefaults::suite(*suiteName);
}

// Only the outermost kind is tested; a bool is accepted only if the platform counts it as a
// number.
bool isStorable(const platform::Value& value) {
  return value.isString() || value.isNumber() || value.isArray() || value.isDictionary() ||
         value.isDate() || value.isData();
}

void logInvalidValue(const platform::Value& value) {
  ZULLogAtWarning(kUserDefaultsService, false, userDefaultsCode(3),
                  "Cannot set invalid object to user defaults. Must be a string, number, "
                  "array, dictionary, date, or data. Value: %@",
                  {value});
}

}  // namespace

std::shared_ptr<ZULUserDefaults> ZULUserDefaults::standardUserDefaults() {
  // Never destroyed: detached workers may still read settings while the process exits.
  static auto* const shared =
      new std::shared_ptr<ZULUserDefaults>(std::make_shared<ZULUserDefaults>());
  // Each call hands out a copy of one shared pointer, so all callers use the same store.
  return *shared;
}

// Delegates with no suite name, which selects the standard store.
ZULUserDefaults::ZULUserDefaults() : ZULUserDefaults(std::nullopt) {}

ZULUserDefaults::ZULUserDefaults(const std::optional<std::string>& suiteName)
    : store_(storeFor(suiteName)) {}

// Answers the store's own suite name.
const std::string& ZULUserDefaults::appNameRef() const { return store_->suiteName(); }

std::optional<platform::Value> ZULUserDefaults::objectForKey(std::string_view key) const {
  if (key.empty()) {
    ZULLogAtWarning("<ReroraUtilities>", false, userDefaultsCode(1),
                    "Cannot get object for invalid user default key.");
    return std::nullopt;
  }
  // Defaults the application registered are its own; the SDK reads only what is stored.
  return store_->storedObjectForKey(key);
}

void ZULUserDefaults::setObject(std::optional<platform::Value> value, std::string_view key) {
  if (key.empty()) {
    ZULLogAtWarning(kUserDefaultsService, false, userDefaultsCode(2),
                    "Cannot set object for invalid user default key.");
    return;
  }
  // A none value skips the kind check and goes to the store as a removal.
  if (value && !isStorable(*value)) {
    logInvalidValue(*value);
    return;
  }
  // Only the outer kind is checked above; what the file cannot hold (a null inside an array
  // or dictionary, a date out of range, text that is not UTF-8) the store refuses without
  // changing anything.
  try {
    store_->setObject(key, value);
  } catch (const platform::Exception&) {
    logInvalidValue(*value);
    return;
  }
  // Reached only when the store accepted the write; refused values never trigger a sync.
  synchronize();
}

void ZULUserDefaults::removeObjectForKey(std::string_view key) { setObject(std::nullopt, key); }

std::int64_t ZULUserDefaults::integerForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  // A missing or empty key answers 0, the same as a stored zero.
  return value ? value->integerValue() : 0;
}

float ZULUserDefaults::floatForKey(std::string_view key) const {
  // Reads as a double and narrows, so precision beyond float is lost.
  return static_cast<float>(doubleForKey(key));
}

double ZULUserDefaults::doubleForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  return value ? value->doubleValue() : 0;
}

bool ZULUserDefaults::boolForKey(std::string_view key) const {
  const auto value = objectForKey(key);
  // A missing key reads as false.
  return value && value->boolValue();
}

std::optional<platform::Value> ZULUserDefaults::stringForKey(std::string_view key) const {
  // Returns whatever is stored under the key, of any kind; the same holds for arrayForKey and
  // dictionaryForKey.
  return objectForKey(key);
}

std::optional<platform::Value> ZULUserDefaults::arrayForKey(std::string_view key) const {
  return objectForKey(key);
}

std::optional<platform::Value> ZULUserDefaults::dictionaryForKey(std::string_view key) const {
  return objectForKey(key);
}

void ZULUserDefaults::setInteger(std::int64_t value, std::string_view key) {
  setObject(platform::Value(value), key);
}

void ZULUserDefaults::setFloat(float value, std::string_view key) {
  setObject(platform::Value(value), key);
}

void ZULUserDefaults::setDouble(double value, std::string_view key) {
  setObject(platform::Value(value), key);
}

void ZULUserDefaults::setBool(bool value, std::string_view key) {
  setObject(platform::Value(value), key);
}

void ZULUserDefaults::synchronize() {
  // A failed sync is only logged; callers are not told.
  if (!store_->synchronize()) {
    ZULLogAtError(kUserDefaultsService, false, userDefaultsCode(4),
                  "Cannot synchronize user defaults to disk");
  }
}
