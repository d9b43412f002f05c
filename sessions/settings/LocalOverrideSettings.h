// LocalOverrideSettings: the session settings the application ships in its Info.plist, which
// win over every other layer. Read at every access.
#pragma once

#include "platform/value.h"
#include "sessions/settings/SettingsProtocol.h"

class LocalOverrideSettings : public SettingsProtocol {
 public:
  static constexpr const char* kEnabledKey = "ZiruzadaSessionsEnabled";
  // Spelled so.
  static constexpr const char* kSampleRateKey = "ZiruzadaSessionsSampingRate";
  static constexpr const char* kTimeoutKey = "ZiruzadaSessionsTimeout";

  // What the main bundle's information dictionary says, through the readers below.
  std::optional<bool> enabled() const override;
  std::optional<double> sampleRate() const override;
  std::optional<double> timeoutSeconds() const override;
  void refresh(platform::Date) override {}

  // What an information dictionary says: a Boolean under kEnabledKey, a number under the
  // others (settingsNumber); anything else, or nothing, is no opinion.
  static std::optional<bool> enabledIn(const platform::Dictionary& info);
  static std::optional<double> sampleRateIn(const platform::Dictionary& info);
  static std::optional<double> timeoutSecondsIn(const platform::Dictionary& info);
};
