// SessionsSettings: the session settings the tracker acts on, each value taken from the first
// layer that has one: the Info.plist, then the downloaded settings, then the built-in defaults.
#pragma once

#include <memory>
#include <optional>

#include "sessions/settings/SettingsProtocol.h"
#include "sessions/settings/SettingsProvider.h"

class SessionsSettings : public SettingsProvider {
 public:
  SessionsSettings(std::shared_ptr<SettingsProtocol> sdkDefaults,
                   std::shared_ptr<SettingsProtocol> localOverrides,
                   std::shared_ptr<SettingsProtocol> remoteSettings);

  bool enabled() const override;
  double sampleRate() const override;
  double timeoutSeconds() const override;
  // Refreshes the remote layer only; the other two have nothing to fetch.
  void refresh(platform::Date now) override;

 private:
  // The first of local, remote and default layers that has an opinion on the value; each
  // layer is asked only when those before it have none.
  template <typename T> T firstOpinion(std::optional<T> (SettingsProtocol::*value)() const) const;

  const std::shared_ptr<SettingsProtocol> sdkDefaults_;
  const std::shared_ptr<SettingsProtocol> localOverrides_;
  const std::shared_ptr<SettingsProtocol> remoteSettings_;
};
