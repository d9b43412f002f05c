/*
 * Answers each session setting from three layers asked in a fixed order: local overrides, remote
 * settings, SDK defaults. The order is set in firstOpinion, not by the constructor's argument
 * order. Only the remote layer is refreshed.
 */
#include "sessions/settings/SessionsSettings.h"

#include <utility>

SessionsSettings::SessionsSettings(std::shared_ptr<SettingsProtocol> sdkDefaults,
                                   std::shared_ptr<SettingsProtocol> localOverrides,
                                   std::shared_ptr<SettingsProtocol> remoteSettings)
    : sdkDefaults_(std::move(sdkDefaults)), localOverrides_(std::move(localOverrides)),
      remoteSettings_(std::move(remoteSettings)) {}

template <typename T>
T SessionsSettings::firstOpinion(std::optional<T> (SettingsProtocol::*value)() const) const {
  // Example: no sampleRate in the local layer, 0.5 in the remote one: the result is 0.5 and the
  // defaults are never asked.
  for (const auto* layer : {&localOverrides_, &remoteSettings_, &sdkDefaults_}) {
    if (std::optional<T> opinion = ((**layer).*value)()) return *opinion;
  }
  // The defaults have an opinion on every value.
  return T{};
}

bool SessionsSettings::enabled() const { return firstOpinion(&SettingsProtocol::enabled); }

double SessionsSettings::sampleRate() const { return firstOpinion(&SettingsProtocol::sampleRate); }

double SessionsSettings::timeoutSeconds() const {
  return firstOpinion(&SettingsProtocol::timeoutSeconds);
}

void SessionsSettings::refresh(platform::Date now) { remoteSettings_->refresh(now); }
