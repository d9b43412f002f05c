// SettingsProtocol: one layer of the session settings. Each value is absent where the layer has
// no opinion, so that the next layer down decides.
#pragma once

#include <cmath>
#include <optional>

#include "platform/date.h"
#include "platform/value.h"

class SettingsProtocol {
 public:
  virtual ~SettingsProtocol() = default;
  virtual std::optional<bool> enabled() const = 0;
  // A fraction in [0, 1].
  virtual std::optional<double> sampleRate() const = 0;
  virtual std::optional<double> timeoutSeconds() const = 0;
  // Brings the layer up to date as of `now`, where it has anything to bring.
  virtual void refresh(platform::Date now) = 0;
};

// A setting's number: any number (a Boolean counts, as the platform's numbers include it),
// except NaN and the infinities, which no setting means: a stored or served one would pin a
// cache or a session for good. Anything else is no opinion.
inline std::optional<double> settingsNumber(const platform::Value& value) {
  if (!value.isNumber()) return std::nullopt;
  const std::optional<double> number = value.asDouble();
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}
