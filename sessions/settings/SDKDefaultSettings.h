// SDKDefaultSettings: the built-in layer of the session settings, which has an opinion on
// every value.
#pragma once

#include "sessions/settings/SettingsProtocol.h"

class SDKDefaultSettings : public SettingsProtocol {
 public:
  std::optional<bool> enabled() const override { return true; }
  std::optional<double> sampleRate() const override { return 1.0; }
  // Half an hour.
  std::optional<double> timeoutSeconds() const override { return 1800; }
  void refresh(platform::Date) override {}
};
