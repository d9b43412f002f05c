/*
 * Reads each session setting from the main bundle's information dictionary on every call by
 * passing that dictionary to the static reader for the value. The static readers work on any
 * dictionary, and refresh does nothing because there is nothing to fetch.
 */
#include "sessions/settings/LocalOverrideSettings.h"

#include "platform/bundle.h"

std::optional<bool> LocalOverrideSettings::enabled() const {
  return enabledIn(platform::Bundle::main().infoDictionary());
}

std::optional<double> LocalOverrideSettings::sampleRate() const {
  return sampleRateIn(platform::Bundle::main().infoDictionary());
}

std::optional<double> LocalOverrideSettings::timeoutSeconds() const {
  return timeoutSecondsIn(platform::Bundle::main().infoDictionary());
}

// asBool gives none both for a missing key and for a value of another kind.
std::optional<bool> LocalOverrideSettings::enabledIn(const platform::Dictionary& info) {
  return info[kEnabledKey].asBool();
}

std::optional<double> LocalOverrideSettings::sampleRateIn(const platform::Dictionary& info) {
  return settingsNumber(info[kSampleRateKey]);
}

std::optional<double> LocalOverrideSettings::timeoutSecondsIn(const platform::Dictionary& info) {
  return settingsNumber(info[kTimeoutKey]);
}
